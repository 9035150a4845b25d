// gzip streams and zlib buffers: the exact bytes of a member, files checked
// by gzip(1), files made by gzip(1) and by hand with every header field,
// concatenated members, transparent input, damaged input (CRC, length,
// header, cuts anywhere), seeking both ways, writers that fail, and zlib
// buffers exchanged with Python's zlib module in both directions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/GzipFile.h"
#include "core/MemBlock.h"
#include "core/ZlibBuffers.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::ReadFile;
using vrxtest::RunTool;
using vrxtest::Wide;
using vrxtest::WriteFile;

// Text runs mixed with pseudo-random bytes: compresses, but not trivially.
std::string TestData(size_t nSize, unsigned int uiSeed = 1) {
  std::string s;
  s.reserve(nSize);
  unsigned int x = uiSeed * 2654435761u + 1;
  while (s.size() < nSize) {
    x = x * 1103515245u + 12345u;
    if ((x >> 16) % 3 == 0) {
      for (int i = 0; i < 16 && s.size() < nSize; i++) {
        x = x * 1103515245u + 12345u;
        s.push_back(char(x >> 24));
      }
    } else {
      const char* sz = (x >> 20) % 2 ? "recording channel 1 " : "status of the unit ";
      s.append(sz, std::min(strlen(sz), nSize - s.size()));
    }
  }
  return s;
}

// The whole stream read in pieces of iPiece; the last result (0 or -1) in
// *piLast.
std::string ReadAll(CGZFile& gz, int iPiece, int* piLast = nullptr) {
  std::string sOut;
  std::vector<char> v(size_t(iPiece) + 1);
  int n;
  while ((n = gz.Read(v.data(), iPiece)) > 0) sOut.append(v.data(), size_t(n));
  if (piLast) *piLast = n;
  return sOut;
}

// A gzip member written by CGZFile into memory.
std::string Compress(const std::string& sData) {
  CMemBlockPtr block;
  CGZFile gz;
  EXPECT_TRUE(gz.SetWriter(&block));
  EXPECT_EQ(gz.Write(sData.data(), int(sData.size())), int(sData.size()));
  EXPECT_TRUE(gz.Close());
  return std::string(reinterpret_cast<char*>(block.m_pData), size_t(block.GetPosition()));
}

// Raw deflate data of sData (for members built by hand).
std::string RawDeflate(const std::string& sData) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string sOut(deflateBound(&zs, uLong(sData.size())) + 16, '\0');
  zs.next_in = (Bytef*)sData.data();
  zs.avail_in = uInt(sData.size());
  zs.next_out = (Bytef*)&sOut[0];
  zs.avail_out = uInt(sOut.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  sOut.resize(zs.total_out);
  deflateEnd(&zs);
  return sOut;
}

std::string Le32(uint32_t u) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[size_t(i)] = char(u >> (8 * i));
  return s;
}

uint32_t Crc(const std::string& s) { return uint32_t(crc32(0, (const Bytef*)s.data(), uInt(s.size()))); }

// Reads from a memory copy of the given bytes.
struct SMemInput {
  explicit SMemInput(const std::string& s) : m_s(s), m_block(m_s.data(), unsigned(m_s.size())) {}
  std::string m_s;
  CMemBlockPtr m_block;
};

std::string ReadBytes(const std::string& sInput, int iPiece, int* piLast = nullptr) {
  SMemInput in(sInput);
  CGZFile gz;
  EXPECT_TRUE(gz.SetReader(&in.m_block));
  return ReadAll(gz, iPiece, piLast);
}

// A writer that takes the first m_iRoom bytes and then only part of a call
// (or nothing).
class CFailingWriter : public IFileWriter {
 public:
  explicit CFailingWriter(int iRoom) : m_iRoom(iRoom) {}
  int Write(void const* pData, int iLength) override {
    int n = std::min(iLength, m_iRoom);
    m_sData.append(static_cast<const char*>(pData), size_t(n));
    m_iRoom -= n;
    return n;
  }
  bool Flush() override { return true; }
  int m_iRoom;
  std::string m_sData;
};

class GzipFiles : public testing::Test {
 protected:
  std::string Path(const std::string& sName) const { return m_dir.File(sName); }
  vrxtest::TempDir m_dir;
};

}  // namespace

// ---- What is written ----------------------------------------------------------

TEST(GzipStream, WritesOneMemberWithFixedHeaderAndTrailer) {
  const std::string s = Compress("abc");
  ASSERT_GE(s.size(), 18u);
  const unsigned char abHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
  EXPECT_EQ(0, memcmp(s.data(), abHeader, 10));
  const unsigned char abTrailer[8] = {0xC2, 0x41, 0x24, 0x35, 0x03, 0, 0, 0};
  EXPECT_EQ(0, memcmp(s.data() + s.size() - 8, abTrailer, 8));
  // The body is raw deflate data of "abc".
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
  char ac[16];
  zs.next_in = (Bytef*)s.data() + 10;
  zs.avail_in = uInt(s.size() - 18);
  zs.next_out = (Bytef*)ac;
  zs.avail_out = sizeof(ac);
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  EXPECT_EQ(std::string(ac, zs.total_out), "abc");
  inflateEnd(&zs);
}

TEST_F(GzipFiles, FilesWeWritePassGzipTestAndDecompressExactly) {
  // Piece sizes around the 16384-byte buffer, a flush in the middle and a
  // forward seek that inserts zeros.
  struct {
    const char* szName;
    size_t nSize;
    int iPiece;
    bool bFlushHalfway;
    unsigned long long ullSeekGap;
  } const aCases[] = {
      {"empty", 0, 1, false, 0},        {"one", 1, 1, false, 0},
      {"small", 1000, 7, false, 0},     {"exact", 16384 * 4, 16384, false, 0},
      {"big", 300000, 4093, true, 0},   {"gap", 5000, 1000, false, 70000},
      {"flushed", 40000, 40000, true, 0},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szName);
    const std::string sData = TestData(c.nSize);
    const std::string sPath = Path(std::string(c.szName) + ".gz");
    std::string sExpected;
    {
      CGZFile gz;
      ASSERT_TRUE(gz.Open(Wide(sPath).c_str(), CFileAccess::FM_CreateOrTruncate));
      EXPECT_TRUE(gz.IsValid());
      for (size_t i = 0; i < sData.size(); i += size_t(c.iPiece)) {
        const int n = int(std::min(sData.size() - i, size_t(c.iPiece)));
        ASSERT_EQ(gz.Write(sData.data() + i, n), n);
        sExpected.append(sData, i, size_t(n));
        if (c.bFlushHalfway && i <= sData.size() / 2 && i + size_t(n) > sData.size() / 2) {
          EXPECT_TRUE(gz.Flush());
        }
      }
      if (c.ullSeekGap) {
        const unsigned long long ullTarget = gz.GetPosition() + c.ullSeekGap;
        EXPECT_EQ(gz.Seek(ullTarget), (long long)ullTarget);
        sExpected.append(size_t(c.ullSeekGap), '\0');
        EXPECT_EQ(gz.Write("tail", 4), 4);
        sExpected += "tail";
      }
      EXPECT_EQ(gz.GetPosition(), sExpected.size());
      EXPECT_EQ(gz.GetSize(), 0u);
      EXPECT_TRUE(gz.Close());
      EXPECT_FALSE(gz.IsValid());
    }
    EXPECT_EQ(RunTool({"/usr/bin/gzip", "-t", sPath}), 0);
    std::string sOut;
    EXPECT_EQ(RunTool({"/usr/bin/gzip", "-dc", sPath}, &sOut), 0);
    WriteFile(Path("expected"), sExpected);
    WriteFile(Path("actual"), sOut);
    EXPECT_EQ(RunTool({"/usr/bin/cmp", Path("expected"), Path("actual")}), 0);
    // And we read back what we wrote.
    CGZFile gz;
    ASSERT_TRUE(gz.Open(Wide(sPath).c_str(), CFileAccess::FM_ReadOnly));
    int iLast = 1;
    EXPECT_TRUE(ReadAll(gz, 3000, &iLast) == sExpected);
    EXPECT_EQ(iLast, 0);
  }
}

TEST_F(GzipFiles, OpenModes) {
  const std::wstring wsPath = Wide(Path("m.gz"));
  CGZFile gz;
  // Any mode but 1, 2 and 3 is refused without touching the file system.
  EXPECT_FALSE(gz.Open(wsPath.c_str(), CFileAccess::FM_ReadWriteExisting));
  EXPECT_FALSE(gz.Open(wsPath.c_str(), CFileAccess::FileMode(0)));
  EXPECT_NE(access(Path("m.gz").c_str(), F_OK), 0);
  EXPECT_FALSE(gz.Open(wsPath.c_str(), CFileAccess::FM_ReadOnly));  // missing
  EXPECT_FALSE(gz.IsValid());
  // Calls on a closed stream.
  char c;
  EXPECT_EQ(gz.Read(&c, 1), -2);
  EXPECT_EQ(gz.Write("x", 1), -2);
  EXPECT_FALSE(gz.Flush());
  EXPECT_EQ(gz.Rewind(), -1);
  EXPECT_EQ(gz.Seek(0), -1);
  EXPECT_TRUE(gz.Close());

  // Mode 3 keeps the file and writes from its start; the old tail after
  // the new member is ignored by the reader since it starts no member.
  WriteFile(Path("m.gz"), std::string(5000, 'z'));
  ASSERT_TRUE(gz.Open(wsPath.c_str(), CFileAccess::FM_OpenOrCreate));
  EXPECT_EQ(gz.Write("new", 3), 3);
  EXPECT_EQ(gz.Read(&c, 1), -2);
  EXPECT_TRUE(gz.Close());
  EXPECT_EQ(ReadFile(Path("m.gz")).size(), 5000u);
  ASSERT_TRUE(gz.Open(wsPath.c_str(), CFileAccess::FM_ReadOnly));
  EXPECT_EQ(gz.Write("x", 1), -2);
  EXPECT_EQ(ReadAll(gz, 100), "new");
  // Open again on the same object closes the first stream.
  ASSERT_TRUE(gz.Open(wsPath.c_str(), CFileAccess::FM_CreateOrTruncate));
  EXPECT_TRUE(gz.Close());
  EXPECT_EQ(RunTool({"/usr/bin/gzip", "-t", Path("m.gz")}), 0);
}

// ---- What is read -------------------------------------------------------------

TEST_F(GzipFiles, ReadsFilesMadeByGzipAndConcatenatedMembers) {
  const std::string sA = TestData(70000, 2);
  const std::string sB = TestData(123, 3);
  WriteFile(Path("a"), sA);
  WriteFile(Path("b"), sB);
  // gzip stores the file name (flag 0x08) and its time.
  ASSERT_EQ(RunTool({"/usr/bin/gzip", "-6", "-k", Path("a")}), 0);
  ASSERT_EQ(RunTool({"/usr/bin/gzip", "-9", "-k", Path("b")}), 0);
  const std::string sGzA = ReadFile(Path("a.gz"));
  ASSERT_EQ(sGzA[3] & 0x08, 0x08);
  WriteFile(Path("ab.gz"), sGzA + ReadFile(Path("b.gz")) + Compress("our own"));
  for (int iPiece : {1, 511, 16384, 100000}) {
    SCOPED_TRACE(iPiece);
    CGZFile gz;
    ASSERT_TRUE(gz.Open(Wide(Path("a.gz")).c_str(), CFileAccess::FM_ReadOnly));
    EXPECT_TRUE(ReadAll(gz, iPiece) == sA);
    ASSERT_TRUE(gz.Open(Wide(Path("ab.gz")).c_str(), CFileAccess::FM_ReadOnly));
    int iLast = 1;
    EXPECT_TRUE(ReadAll(gz, iPiece, &iLast) == sA + sB + "our own");
    EXPECT_EQ(iLast, 0);
  }
}

TEST(GzipStream, SkipsEveryOptionalHeaderField) {
  const std::string sData = "optional header fields";
  const std::string sBody = RawDeflate(sData) + Le32(Crc(sData)) + Le32(uint32_t(sData.size()));
  // FHCRC, FEXTRA (length 5), FNAME, FCOMMENT; then a member with FTEXT only.
  std::string sMember("\x1F\x8B\x08\x1E\x01\x02\x03\x04\x00\xFF", 10);
  sMember += std::string("\x05\x00" "extra", 7) + std::string("name\0", 5) + std::string("comment\0", 8);
  sMember += Le32(Crc(sMember)).substr(0, 2);
  std::string sSecond("\x1F\x8B\x08\x01\x00\x00\x00\x00\x00\x03", 10);
  EXPECT_EQ(ReadBytes(sMember + sBody + sSecond + sBody, 5), sData + sData);
}

// Members with a header CRC, built by hand: each optional field before it
// counts, and a wrong CRC fails the read before any data, for the first
// member as for a later one.
TEST(GzipStream, HeaderCrcIsCompared) {
  const std::string sData = "header crc";
  const std::string sBody = RawDeflate(sData) + Le32(Crc(sData)) + Le32(uint32_t(sData.size()));
  struct {
    const char* szWhat;
    std::string sHeader;  // up to the header CRC
    int iFlip;            // XOR into the stored CRC
  } const aCases[] = {
      {"bare", std::string("\x1F\x8B\x08\x02\0\0\0\0\0\x03", 10), 0},
      {"bare, low byte wrong", std::string("\x1F\x8B\x08\x02\0\0\0\0\0\x03", 10), 0x0001},
      {"bare, high byte wrong", std::string("\x1F\x8B\x08\x02\0\0\0\0\0\x03", 10), 0x8000},
      {"all fields", std::string("\x1F\x8B\x08\x1E\x01\x02\x03\x04\x00\xFF\x02\x00xyname\0note\0", 24), 0},
      {"all fields, wrong", std::string("\x1F\x8B\x08\x1E\x01\x02\x03\x04\x00\xFF\x02\x00xyname\0note\0", 24),
       0x0100},
      // The time stamp is covered as well: the CRC of another header.
      {"CRC of the time-0 header on time 1", std::string("\x1F\x8B\x08\x02\x01\0\0\0\0\x03", 10), -1},
  };
  const std::string sTimeZero("\x1F\x8B\x08\x02\0\0\0\0\0\x03", 10);
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    const uint32_t uCrc = c.iFlip < 0 ? Crc(sTimeZero) : Crc(c.sHeader) ^ uint32_t(c.iFlip);
    const std::string sMember = c.sHeader + Le32(uCrc).substr(0, 2) + sBody;
    const bool bGood = c.iFlip == 0;
    for (const std::string& sInput : {sMember, Compress("first") + sMember}) {
      int iLast = 1;
      const std::string sOut = ReadBytes(sInput, 7, &iLast);
      const bool bSecond = sInput.size() > sMember.size();
      EXPECT_EQ(sOut, (bSecond ? "first" : "") + (bGood ? sData : std::string()));
      EXPECT_EQ(iLast, bGood ? 0 : -1);
    }
    // A cut CRC is a cut header.
    int iLast = 1;
    EXPECT_EQ(ReadBytes(c.sHeader + Le32(uCrc).substr(0, 1), 7, &iLast), "");
    EXPECT_EQ(iLast, -1);
  }
}

// Members built by Python with a fixed seed: random optional fields, always
// a header CRC, and some damaged in the CRC or in a fixed header byte it
// covers.
// gzip(1) is the judge of which are good; we must agree and, for the good
// ones, give what it decompresses.
const char kHeaderCrcScript[] = R"PY(
import os, random, struct, sys, zlib
out = open(sys.argv[1]).read().strip()
rng = random.Random(1952)
for i in range(40):
    data = bytes(rng.randrange(256) if rng.random() < 0.3 else rng.choice(b'unit status ')
                 for _ in range(rng.randrange(0, 3000)))
    flags = 0x02 | rng.choice([0, 0x01]) | rng.choice([0, 0x04]) | rng.choice([0, 0x08]) | rng.choice([0, 0x10])
    head = b'\x1f\x8b\x08' + bytes([flags]) + struct.pack('<I', rng.randrange(1 << 32)) + bytes([rng.choice([0, 2, 4]), 3])
    if flags & 0x04:
        extra = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        head += struct.pack('<H', len(extra)) + extra
    if flags & 0x08:
        head += bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 30))) + b'\0'
    if flags & 0x10:
        head += bytes(rng.randrange(1, 256) for _ in range(rng.randrange(0, 30))) + b'\0'
    crc = zlib.crc32(head) & 0xffff
    damage = rng.choice(['none', 'none', 'crc', 'covered'])
    if damage == 'crc':
        crc ^= 1 << rng.randrange(16)
    elif damage == 'covered':
        # time, extra flags or operating system: the layout stays the same
        at = rng.randrange(4, 10)
        head = head[:at] + bytes([head[at] ^ (1 << rng.randrange(8))]) + head[at + 1:]
    c = zlib.compressobj(rng.choice([1, 6, 9]), zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    name = os.path.join(out, 'm%02d.gz' % i)
    with open(name, 'wb') as f:
        f.write(head + struct.pack('<H', crc) + body + struct.pack('<II', zlib.crc32(data), len(data)))
    print(name, damage)
)PY";

TEST_F(GzipFiles, HeaderCrcAgreesWithGzip) {
  const std::vector<std::string> vLines = vrxtest::SplitLines(vrxtest::RunPython(kHeaderCrcScript, m_dir.Path()));
  ASSERT_EQ(vLines.size(), 40u);
  int iGood = 0, iBad = 0;
  for (const std::string& sLine : vLines) {
    SCOPED_TRACE(sLine);
    const std::string sFile = sLine.substr(0, sLine.find(' '));
    const bool bDamaged = sLine.substr(sLine.find(' ') + 1) != "none";
    const bool bGzipGood = RunTool({"/usr/bin/gzip", "-t", sFile}) == 0;
    EXPECT_EQ(bGzipGood, !bDamaged);
    CGZFile gz;
    ASSERT_TRUE(gz.Open(Wide(sFile).c_str(), CFileAccess::FM_ReadOnly));
    int iLast = 1;
    const std::string sOurs = ReadAll(gz, 1000, &iLast);
    EXPECT_EQ(iLast == 0, bGzipGood);
    if (bGzipGood) {
      std::string sGzip;
      EXPECT_EQ(RunTool({"/usr/bin/gzip", "-dc", sFile}, &sGzip), 0);
      EXPECT_TRUE(sOurs == sGzip);
      iGood++;
    } else {
      EXPECT_EQ(sOurs, "");
      iBad++;
    }
  }
  // The seed gives both kinds.
  EXPECT_GT(iGood, 5);
  EXPECT_GT(iBad, 5);
}

TEST(GzipStream, TransparentAndEmptyInput) {
  struct {
    std::string sInput;
  } const aCases[] = {{"plain text that is not gzip"}, {"x"}, {std::string("\x1F", 1)},
                      {std::string("\x1F\x8C", 2) + std::string(40000, 'q')}};
  for (const auto& c : aCases) {
    int iLast = 1;
    EXPECT_TRUE(ReadBytes(c.sInput, 999, &iLast) == c.sInput) << c.sInput.size();
    EXPECT_EQ(iLast, 0);
  }
  int iLast = 1;
  EXPECT_EQ(ReadBytes("", 10, &iLast), "");
  EXPECT_EQ(iLast, 0);

  // Seeking in transparent input goes straight to the reader.
  SMemInput in("0123456789");
  CGZFile gz;
  ASSERT_TRUE(gz.SetReader(&in.m_block));
  char ac[4];
  EXPECT_EQ(gz.Read(ac, 2), 2);
  EXPECT_TRUE(gz.SetPosition(7));
  EXPECT_EQ(gz.Read(ac, 4), 3);
  EXPECT_EQ(std::string(ac, 3), "789");
  EXPECT_EQ(gz.Seek(1), 1);
  EXPECT_EQ(gz.GetPosition(), 1u);
  EXPECT_EQ(gz.Read(ac, 2), 2);
  EXPECT_EQ(std::string(ac, 2), "12");
}

TEST(GzipStream, DamagedTrailerFailsTheReadAfterTheData) {
  const std::string sData = TestData(3000, 4);
  const std::string sGood = Compress(sData);
  struct {
    const char* szWhat;
    size_t nOffset;  // from the end
  } const aCases[] = {{"crc", 8}, {"crc high byte", 5}, {"length", 4}, {"length high byte", 1}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    std::string sBad = sGood;
    sBad[sBad.size() - c.nOffset] ^= 0x01;
    SMemInput in(sBad);
    CGZFile gz;
    ASSERT_TRUE(gz.SetReader(&in.m_block));
    std::vector<char> v(10000);
    // The call that reaches the end of the member returns what it decoded...
    EXPECT_EQ(gz.Read(v.data(), 10000), 3000);
    EXPECT_EQ(std::string(v.data(), 3000), sData);
    // ...and the error shows on the next one, and stays.
    EXPECT_EQ(gz.Read(v.data(), 10000), -1);
    EXPECT_EQ(gz.Read(v.data(), 1), -1);
  }
  // A damaged second member fails after the first member's data.
  const std::string sTwo = sGood + sGood.substr(0, sGood.size() - 8) + Le32(0) + Le32(3000);
  int iLast = 0;
  EXPECT_EQ(ReadBytes(sTwo, 1000, &iLast).size(), 6000u);
  EXPECT_EQ(iLast, -1);
}

TEST(GzipStream, BadHeadersAreDataErrors) {
  const std::string sGood = Compress("payload");
  struct {
    const char* szWhat;
    std::string sInput;
  } const aCases[] = {
      {"method 7", std::string("\x1F\x8B\x07", 3) + sGood.substr(3)},
      {"flag 0x20", std::string("\x1F\x8B\x08\x20", 4) + sGood.substr(4)},
      {"flag 0x80", std::string("\x1F\x8B\x08\x80", 4) + sGood.substr(4)},
      {"cut header", sGood.substr(0, 6)},
      {"cut extra field", std::string("\x1F\x8B\x08\x04\0\0\0\0\0\x03\xFF\x00", 12) + "abc"},
      {"second member bad", sGood + std::string("\x1F\x8B\x09", 3) + sGood.substr(3)},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    SMemInput in(c.sInput);
    CGZFile gz;
    ASSERT_TRUE(gz.SetReader(&in.m_block));
    int iLast = 0;
    const std::string sOut = ReadAll(gz, 100, &iLast);
    EXPECT_EQ(iLast, -1);
    EXPECT_TRUE(sOut.empty() || sOut == "payload") << sOut;
    // Reading again from the start fails the same way, not past the header.
    gz.Rewind();
    EXPECT_EQ(ReadAll(gz, 100, &iLast), sOut);
    EXPECT_EQ(iLast, -1);
  }
}

TEST(GzipStream, InputCutAnywhereNeverReadsAsComplete) {
  const std::string sData = TestData(40000, 5);
  const std::string sGood = Compress(sData);
  for (size_t nCut = 2; nCut < sGood.size(); nCut += (nCut < 40 || nCut > sGood.size() - 40) ? 1 : 997) {
    SCOPED_TRACE(nCut);
    int iLast = 0;
    const std::string sOut = ReadBytes(sGood.substr(0, nCut), 4096, &iLast);
    EXPECT_EQ(iLast, -1);
    EXPECT_LT(sOut.size(), sData.size() + 1);
    EXPECT_EQ(sOut, sData.substr(0, sOut.size()));
  }
}

TEST(GzipStream, SeekWhileReadingRewindsAndSkips) {
  const std::string sData = TestData(100000, 6);
  // Start the member in the middle of the reader: positions are relative.
  const std::string sPrefix = "PREFIX";
  SMemInput in(sPrefix + Compress(sData));
  ASSERT_TRUE(in.m_block.SetPosition(sPrefix.size()));
  CGZFile gz;
  ASSERT_TRUE(gz.SetReader(&in.m_block));
  std::vector<char> v(100);
  EXPECT_EQ(gz.Seek(50000), 50000);
  EXPECT_EQ(gz.Read(v.data(), 100), 100);
  EXPECT_EQ(std::string(v.data(), 100), sData.substr(50000, 100));
  // Backwards: decompressed again from the start.
  EXPECT_TRUE(gz.SetPosition(10));
  EXPECT_EQ(gz.GetPosition(), 10u);
  EXPECT_EQ(gz.Read(v.data(), 100), 100);
  EXPECT_EQ(std::string(v.data(), 100), sData.substr(10, 100));
  EXPECT_EQ(gz.Rewind(), (long long)(sPrefix.size() + 10));
  EXPECT_TRUE(ReadAll(gz, 7777) == sData);
  // Beyond the end.
  EXPECT_EQ(gz.Seek(sData.size() + 1), -1);
  EXPECT_EQ(gz.Seek(sData.size() - 1), (long long)sData.size() - 1);
  EXPECT_EQ(gz.GetSize(), 0u);
}

TEST(GzipStream, SeekWhileWritingGoesForwardOnly) {
  CMemBlockPtr block;
  CGZFile gz;
  ASSERT_TRUE(gz.SetWriter(&block));
  EXPECT_EQ(gz.Write("ab", 2), 2);
  EXPECT_EQ(gz.Seek(1), -1);
  EXPECT_FALSE(gz.SetPosition(0));
  EXPECT_EQ(gz.Seek(2), 2);
  EXPECT_EQ(gz.Seek(40000), 40000);
  EXPECT_EQ(gz.Write("cd", 2), 2);
  EXPECT_EQ(gz.Rewind(), -1);
  EXPECT_TRUE(gz.Close());
  const std::string s(reinterpret_cast<char*>(block.m_pData), size_t(block.GetPosition()));
  EXPECT_TRUE(ReadBytes(s, 5000) == "ab" + std::string(40000 - 2, '\0') + "cd");
}

namespace {

// A writer into memory that counts its flushes and answers them as told.
class CFlushCountingWriter : public IFileWriter {
 public:
  int Write(void const* pData, int iLength) override {
    m_sData.append(static_cast<const char*>(pData), size_t(iLength));
    return iLength;
  }
  bool Flush() override {
    ++m_iFlushes;
    return m_bFlushResult;
  }
  std::string m_sData;
  int m_iFlushes = 0;
  bool m_bFlushResult = true;
};

// Inflates the raw deflate data after the 10-byte header as far as it goes.
std::string InflateAfterHeader(const std::string& s) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::string sOut(1 << 20, '\0');
  zs.next_in = (Bytef*)s.data() + 10;
  zs.avail_in = uInt(s.size() - 10);
  zs.next_out = (Bytef*)&sOut[0];
  zs.avail_out = uInt(sOut.size());
  int iResult = inflate(&zs, Z_SYNC_FLUSH);
  EXPECT_TRUE(iResult == Z_OK || iResult == Z_BUF_ERROR) << iResult;
  EXPECT_EQ(zs.avail_in, 0u);
  sOut.resize(zs.total_out);
  inflateEnd(&zs);
  return sOut;
}

}  // namespace

TEST(GzipStream, FlushHandsEverythingWrittenToTheWriterAndFlushesIt) {
  struct {
    const char* szName;
    size_t nSize;
    bool bWriterFlushes;
  } const aCases[] = {
      {"small", 100, true}, {"over a buffer", 40000, true}, {"nothing", 0, true},
      {"writer refuses", 100, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szName);
    const std::string sData = TestData(c.nSize, 3);
    CFlushCountingWriter writer;
    writer.m_bFlushResult = c.bWriterFlushes;
    CGZFile gz;
    ASSERT_TRUE(gz.SetWriter(&writer));
    ASSERT_EQ(gz.Write(sData.data(), int(sData.size())), int(sData.size()));
    EXPECT_EQ(gz.Flush(), c.bWriterFlushes);
    EXPECT_EQ(writer.m_iFlushes, 1);
    // Before Close, the bytes the writer holds already decompress to all
    // that was written.
    EXPECT_TRUE(InflateAfterHeader(writer.m_sData) == sData);
    EXPECT_TRUE(gz.Close());
    int iLast = 1;
    EXPECT_TRUE(ReadBytes(writer.m_sData, 4096, &iLast) == sData);
    EXPECT_EQ(iLast, 0);
  }
}

TEST(GzipStream, WriterFailureIsReportedAndNoTrailerFollows) {
  const std::string sData = TestData(200000, 7);
  struct {
    int iRoom;
  } const aCases[] = {{0}, {5}, {10}, {16384 + 10}, {40000}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.iRoom);
    CFailingWriter writer(c.iRoom);
    CGZFile gz;
    if (c.iRoom < 10) {
      // Not even the header fits.
      EXPECT_FALSE(gz.SetWriter(&writer));
      EXPECT_FALSE(gz.IsValid());
      continue;
    }
    ASSERT_TRUE(gz.SetWriter(&writer));
    int iResult = 0;
    for (size_t i = 0; i < sData.size() && iResult >= 0; i += 10000) iResult = gz.Write(sData.data() + i, 10000);
    if (iResult >= 0) {
      EXPECT_FALSE(gz.Flush());
    }
    EXPECT_EQ(gz.Write("x", 1), -1);
    EXPECT_FALSE(gz.Close());
    // What reached the writer never reads as a complete stream.
    int iLast = 0;
    ReadBytes(writer.m_sData, 4096, &iLast);
    EXPECT_EQ(iLast, -1);
  }
}

// ---- zlib buffers -------------------------------------------------------------

class ZlibBuffers : public GzipFiles {
 protected:
  // Python's zlib on a file: "c" compresses at level 9, "cd" with a preset
  // dictionary, "d" decompresses.
  std::string Python(const char* szMode, const std::string& sInput) {
    static const char* s_szScript =
        "import sys, zlib\n"
        "data = open(sys.argv[2], 'rb').read()\n"
        "m = sys.argv[1]\n"
        "if m == 'c': out = zlib.compress(data, 9)\n"
        "elif m == 'cd':\n"
        "    c = zlib.compressobj(zdict=b'dictionary'); out = c.compress(data) + c.flush()\n"
        "else: out = zlib.decompress(data)\n"
        "open(sys.argv[3], 'wb').write(out)\n";
    WriteFile(Path("in"), sInput);
    EXPECT_EQ(RunTool({"/usr/bin/python3", "-c", s_szScript, szMode, Path("in"), Path("out")}), 0);
    return ReadFile(Path("out"));
  }
};

TEST_F(ZlibBuffers, RoundTripWithPython) {
  for (size_t nSize : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
    SCOPED_TRACE(nSize);
    const std::string sData = TestData(nSize, 8);
    // Ours to Python.
    std::vector<unsigned char> vDest(sData.size() + sData.size() / 100 + 64);
    unsigned int uiLength = unsigned(vDest.size());
    ASSERT_EQ(mu::ZlibCompressBuffer(vDest.data(), &uiLength, sData.data(), unsigned(sData.size())), 0);
    ASSERT_LE(uiLength, vDest.size());
    EXPECT_TRUE(Python("d", std::string((char*)vDest.data(), uiLength)) == sData);
    // Level 1: the second byte of the zlib header says "fastest".
    EXPECT_EQ(vDest[1] >> 6, 0);
    // Python to ours.
    std::string sPacked = Python("c", sData);
    CMemBlockPtr block;
    unsigned int uiOut = 12345;
    ASSERT_EQ(mu::ZlibUncompressBuffer(&sPacked[0], unsigned(sPacked.size()), block, &uiOut, 1u << 20), 0);
    EXPECT_EQ(uiOut, sData.size());
    EXPECT_TRUE(std::string((char*)block.m_pData, uiOut) == sData);
    EXPECT_EQ(block.GetPosition(), 0u);
  }
}

TEST_F(ZlibBuffers, CompressReportsTooLittleRoom) {
  const std::string sData = TestData(1000, 9);
  unsigned char ac[5];
  for (unsigned int uiRoom : {0u, 1u, 5u}) {
    unsigned int uiLength = uiRoom;
    EXPECT_EQ(mu::ZlibCompressBuffer(ac, &uiLength, sData.data(), 1000), 1) << uiRoom;
  }
  // Room enough for everything but the end of the stream.
  std::vector<unsigned char> v(2000);
  unsigned int uiFull = 2000;
  ASSERT_EQ(mu::ZlibCompressBuffer(v.data(), &uiFull, sData.data(), 1000), 0);
  unsigned int uiShort = uiFull - 1;
  EXPECT_EQ(mu::ZlibCompressBuffer(v.data(), &uiShort, sData.data(), 1000), 1);
  unsigned int uiExact = uiFull;
  EXPECT_EQ(mu::ZlibCompressBuffer(v.data(), &uiExact, sData.data(), 1000), 0);
  EXPECT_EQ(uiExact, uiFull);
}

TEST_F(ZlibBuffers, UncompressGrowsByDoublingUpToTheMaximum) {
  // 100 times its size.
  const std::string sData(100 * 1000, 'A');
  std::string sPacked = Python("c", sData);
  ASSERT_LT(sPacked.size() * 100, sData.size() + 10000);
  struct {
    unsigned int uiBlock;
  } const aCases[] = {{0}, {7}, {5000}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.uiBlock);
    CMemBlockPtr block(c.uiBlock);
    unsigned int uiOut = 0;
    ASSERT_EQ(mu::ZlibUncompressBuffer(&sPacked[0], unsigned(sPacked.size()), block, &uiOut, 1u << 24), 0);
    EXPECT_EQ(uiOut, sData.size());
    EXPECT_TRUE(std::string((char*)block.m_pData, uiOut) == sData);
    unsigned int uiCapacity = std::max(c.uiBlock, unsigned(sPacked.size()));
    while (uiCapacity < uiOut) uiCapacity *= 2;
    EXPECT_EQ(block.m_uiLength, uiCapacity);
  }
  // Exactly at the maximum is fine; one byte less is refused.
  CMemBlockPtr block;
  unsigned int uiOut = 1;
  EXPECT_EQ(mu::ZlibUncompressBuffer(&sPacked[0], unsigned(sPacked.size()), block, &uiOut, 100000), 0);
  EXPECT_EQ(uiOut, 100000u);
  EXPECT_EQ(mu::ZlibUncompressBuffer(&sPacked[0], unsigned(sPacked.size()), block, &uiOut, 99999), Z_BUF_ERROR);
  EXPECT_EQ(uiOut, 0u);
  EXPECT_LE(block.m_uiLength, 100000u);
  EXPECT_EQ(mu::ZlibUncompressBuffer(&sPacked[0], unsigned(sPacked.size()), block, &uiOut, 0), Z_BUF_ERROR);
}

TEST_F(ZlibBuffers, StaticBlockKeepsWhatWasDecompressedWhenReplaced) {
  const std::string sData = TestData(50000, 10);
  std::string sPacked = Python("c", sData);
  std::vector<unsigned char> vCaller(100, 0xEE);
  CMemBlockPtr block(CMemBlockPtr::Static, vCaller.data(), unsigned(vCaller.size()));
  unsigned int uiOut = 0;
  ASSERT_EQ(mu::ZlibUncompressBuffer(&sPacked[0], unsigned(sPacked.size()), block, &uiOut, 1u << 20), 0);
  EXPECT_TRUE(std::string((char*)block.m_pData, uiOut) == sData);
  EXPECT_NE(block.m_pData, vCaller.data());
}

TEST_F(ZlibBuffers, DamagedInputIsAnErrorNeverAPartialSuccess) {
  const std::string sData = TestData(20000, 11);
  std::string sPacked = Python("c", sData);
  CMemBlockPtr block;
  unsigned int uiOut = 0;
  // Cut anywhere, the checksum included.
  for (size_t nCut = 0; nCut < sPacked.size(); nCut += nCut < 8 || nCut > sPacked.size() - 8 ? 1 : 331) {
    uiOut = 1;
    EXPECT_EQ(mu::ZlibUncompressBuffer(&sPacked[0], unsigned(nCut), block, &uiOut, 1u << 20), Z_DATA_ERROR)
        << nCut;
    EXPECT_EQ(uiOut, 0u);
  }
  // A wrong checksum, a bad header, a preset dictionary.
  std::string sBadSum = sPacked;
  sBadSum.back() ^= 1;
  std::string sBadHeader = sPacked;
  sBadHeader[0] = 0x79;
  std::string sDict = Python("cd", sData);
  for (std::string* p : {&sBadSum, &sBadHeader, &sDict}) {
    EXPECT_EQ(mu::ZlibUncompressBuffer(&(*p)[0], unsigned(p->size()), block, &uiOut, 1u << 20), Z_DATA_ERROR);
  }
  // Raw gzip data is not the zlib format.
  std::string sGz = Compress(sData);
  EXPECT_LT(mu::ZlibUncompressBuffer(&sGz[0], unsigned(sGz.size()), block, &uiOut, 1u << 20), 0);
}
