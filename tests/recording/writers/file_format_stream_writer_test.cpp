// The container writers' base: the ".mif" records in their three layouts,
// time-stamp ordering of audio and video, ADTS frames, scrambling, signing
// and the index of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/MemBlock.h"
#include "core/Numbers.h"
#include "core/Sticky.h"
#include "recording/writers/FileFormatStreamWriter.h"
#include "recording/writers/MediaFileIndexRecord.h"
#include "support/core/scoped_test_logger.h"
#include "support/recording/mp4_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// ---- Index records ----------------------------------------------------------------------------

TEST(MediaFileIndexRecord, SizesCountsAndPositions) {
  // A row gives a version and file size with the record count they must yield, then a record
  // number with its byte position. Version 2 has a 4-byte header and 25-byte records, so (104 - 4)
  // / 25 is 4 and record 3 starts at 4 + 3 * 25 = 79. Version 0 has no header and 5-byte records.
  // The versions 7 and -1 are reckoned like version 1, with 21-byte records, and a file of 3
  // bytes, shorter than the header, counts as empty.
  struct SCase {
    int iVersion;
    uint64_t ullFileSize;
    uint64_t ullCount;
    uint64_t ullRecord;
    uint64_t ullPosition;
  } aCases[] = {
      {2, 104, 4, 3, 79}, {0, 10, 2, 3, 15}, {1, 3, 0, 1, 25}, {1, 46, 2, 0, 4}, {7, 46, 2, 1, 25}, {-1, 4, 0, 0, 4},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iVersion);
    EXPECT_EQ(SMediaFileIndexRecord::GetRecordsCount(c.iVersion, c.ullFileSize), c.ullCount);
    EXPECT_EQ(SMediaFileIndexRecord::GetRecordFilePosition(c.iVersion, c.ullRecord), c.ullPosition);
  }
}

TEST(MediaFileIndexRecord, EachLayoutReadsBackWhatItHolds) {
  // The position needs more than 32 bits, so a layout that keeps only the low half shows it:
  // 0x123456789A comes back from version 0 as 0x3456789A.
  SMediaFileIndexRecord written;
  written.m_iChannelType = SCT_AUDIO;
  written.m_ullFilePosition = 0x123456789AULL;
  written.m_ullTimeOffset = 0x1122334455ULL;
  written.m_dwSize = 777;
  written.m_dwFlags = SMediaFileIndexRecord::MFIR_KEY_FRAME;
  // The byte counts are the 4-byte version, absent in version 0, plus one record. 21 bytes are
  // time (8), position (8), size (4) and channel type (1); version 2 adds 4 bytes of flags.
  struct SCase {
    int iVersion;
    size_t uBytes;
    uint64_t ullPosition, ullTime;
    uint32_t dwSize, dwFlags;
  } aCases[] = {
      {0, 5, 0x3456789AULL, 0, 0, 0xEE},  // 32-bit position only; flags as they were
      {1, 4 + 21, 0x123456789AULL, 0x1122334455ULL, 777, 0xEE},
      {2, 4 + 25, 0x123456789AULL, 0x1122334455ULL, 777, SMediaFileIndexRecord::MFIR_KEY_FRAME},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iVersion);
    CMemBlockPtr file;
    written.m_iVersion = c.iVersion;
    ASSERT_TRUE(written.WriteVersion(file));
    ASSERT_TRUE(written.WriteToFile(file));
    EXPECT_EQ(file.GetPosition(), c.uBytes);
    const unsigned uLength = static_cast<unsigned>(file.GetPosition());
    // The input block covers just the bytes written, so the last read of the loop finds nothing
    // left and has to fail.
    CMemBlockPtr input(file.m_pData, uLength);
    SMediaFileIndexRecord read;
    // Values that were not written show what a read does with fields its layout lacks: the flags
    // keep 0xEE in versions 0 and 1, while version 0 sets the time offset from 99 to 0.
    read.m_dwFlags = 0xEE;
    read.m_ullTimeOffset = 99;
    // Version 0 puts no version number in the file, so there is none to read, and the fresh
    // record's own default has to select that layout.
    if (c.iVersion != 0) {
      ASSERT_TRUE(read.ReadVersion(input));
      EXPECT_EQ(read.m_iVersion, c.iVersion);
    }
    ASSERT_TRUE(read.ReadFromFile(input));
    EXPECT_EQ(read.m_iChannelType, SCT_AUDIO);
    EXPECT_EQ(read.m_ullFilePosition, c.ullPosition);
    EXPECT_EQ(read.m_ullTimeOffset, c.ullTime);
    EXPECT_EQ(read.m_dwSize, c.dwSize);
    EXPECT_EQ(read.m_dwFlags, c.dwFlags);
    EXPECT_FALSE(read.ReadFromFile(input));  // nothing more
  }
}

TEST(MediaFileIndexRecord, ShortAndUnknownInputIsRefused) {
  uint8_t abBytes[30] = {3, 0, 0, 0};
  CMemBlockPtr input(abBytes, sizeof(abBytes));
  SMediaFileIndexRecord record;
  // ReadVersion takes a number it has no layout for; the refusal comes with the record itself, on
  // reading and on writing alike.
  ASSERT_TRUE(record.ReadVersion(input));
  EXPECT_EQ(record.m_iVersion, 3);
  EXPECT_FALSE(record.ReadFromFile(input));
  EXPECT_FALSE(record.WriteToFile(input));
  CMemBlockPtr shortVersion(abBytes, 3);
  EXPECT_FALSE(record.ReadVersion(shortVersion));
  CMemBlockPtr shortRecord(abBytes, 4 + 24);
  record.m_iVersion = 2;
  ASSERT_TRUE(record.ReadVersion(shortRecord));
  EXPECT_FALSE(record.ReadFromFile(shortRecord));
}

// ---- The writer base ----------------------------------------------------------------------------

// A container that keeps what reaches it, and writes it with index records.
class CCapturingWriter : public CFileFormatStreamWriter {
 public:
  struct SFrame {
    ESourceChannelType eChannel;
    uint64_t ullTimestamp;
    uint32_t dwFlags;
    std::string sData;
  };
  // The base class cuts the packet and orders the pieces, and they come back through
  // WriteDelayedPacket, at once or with a later packet. The result is the full size whatever
  // becomes of the pieces.
  int Write(const void* pData, int iSize) override {
    SplitMultiFramePacket(static_cast<const uint8_t*>(pData), iSize);
    return iSize;
  }
  bool WriteFileHeader() override { return true; }
  void WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel, uint64_t ullTimestamp,
                          uint32_t dwFlags) override {
    // The index stores times relative to this stamp, so it has to be set before the first index
    // record is written.
    if (m_vFrames.empty()) m_ullFirstTimestamp = ullTimestamp;
    m_vFrames.push_back(SFrame{eChannel, ullTimestamp, dwFlags, std::string(reinterpret_cast<const char*>(pData),
                                                                            static_cast<size_t>(iLength))});
    // Without a successful Create the frames are kept in memory only. With files, the index record
    // goes first because it takes the current media position, which must still be the start of
    // this frame.
    if (IsValid()) {
      WriteIndexRecord(eChannel, dwFlags, 0, ullTimestamp, static_cast<uint32_t>(iLength));
      WriteMediaFile(pData, iLength);
    }
  }
  // Write receives bytes only, so channel, stamp and flags travel in members and have to be set
  // before each call.
  void Put(ESourceChannelType eChannel, uint64_t ullTimestamp, const std::string& sData, uint32_t dwFlags = 3) {
    m_eCurrentChannelType = eChannel;
    m_ullCurrentTimestamp = ullTimestamp;
    m_dwCurrentFlags = dwFlags;
    Write(sData.data(), static_cast<int>(sData.size()));
  }
  // Gives the frames in order of arrival, stamps cut to milliseconds and a space after each: video
  // at 960,000 us is "v960 ".
  std::string Order() const {
    std::string s;
    for (const SFrame& f : m_vFrames) {
      s += (f.eChannel == SCT_VIDEO ? "v" : "a") + std::to_string(f.ullTimestamp / 1000) + " ";
    }
    return s;
  }
  std::vector<SFrame> m_vFrames;
};

using CWriterPtr = CStickyPtr<CCapturingWriter>;
// A channel number of -1 leaves that kind out, so (-1, 0) is video only and (0, -1) audio only.
// The sample rate decides how far apart the ADTS frames of one packet are stamped.
CWriterPtr MakeWriter(int iAudio, int iVideo) {
  CWriterPtr p(new AutoDeleteThreadObjectImpl<CCapturingWriter>());
  p->SetChannels(3, iAudio, iVideo);
  p->m_AudioAttributes.m_iSampleRate = 48000;
  p->m_VideoAttributes.m_iFrameRate = 25;
  p->Prepare();
  return p;
}

TEST(FileFormatStreamWriter, AudioAndVideoReachTheFileInTimeStampOrder) {
  CWriterPtr pOnly = MakeWriter(-1, 0);
  pOnly->Put(SCT_VIDEO, 1000000, "v1");
  EXPECT_EQ(pOnly->Order(), "v1000 ");  // video only: at once

  CWriterPtr p = MakeWriter(0, 0);
  p->Put(SCT_AUDIO, 1000000, "a1");
  p->Put(SCT_AUDIO, 1021000, "a2");
  EXPECT_EQ(p->Order(), "");  // audio waits for video
  p->Put(SCT_VIDEO, 960000, "v0");
  EXPECT_EQ(p->Order(), "v960 ");  // earlier than what waits: at once
  p->Put(SCT_VIDEO, 1000000, "v1");
  // a1 is due first; a2 is later, so v1 goes at once behind a1.
  EXPECT_EQ(p->Order(), "v960 a1000 v1000 ");
  // a2 at 1021 ms is now known to come before the next video, so it is written. v2 is held, since
  // audio between 1021 and 1040 ms could still arrive.
  p->Put(SCT_VIDEO, 1040000, "v2");
  EXPECT_EQ(p->Order(), "v960 a1000 v1000 a1021 ");  // v2 now waits for audio
  // A flush writes what is held without waiting for the other channel.
  p->FlushDelayedPackets();
  EXPECT_EQ(p->Order(), "v960 a1000 v1000 a1021 v1040 ");
  char szState[400];
  EXPECT_GT(p->ReportState(szState, sizeof(szState)), 0);
  EXPECT_NE(std::string(szState).find("Pending: "), std::string::npos);
}

TEST(FileFormatStreamWriter, OversizedPendingPacketIsDroppedAndLogged) {
  vrxtest::CScopedTestLogger logger;
  CWriterPtr p = MakeWriter(0, 0);
  // The payload alone is as large as the ring, which leaves no room for what is stored beside it.
  // With audio enabled too, video has to pass through the ring instead of going straight out.
  p->Put(SCT_VIDEO, 0, std::string(CFileFormatStreamWriter::PENDING_RING_SIZE, 'x'));
  p->Put(SCT_VIDEO, 40000, "v");
  p->FlushDelayedPackets();
  EXPECT_EQ(p->Order(), "v40 ");
  bool bLogged = false;
  for (const std::string& sLine : logger.Lines()) {
    // 1,048,592 is 1,048,576 plus 16, so this text changes with the ring size and with the space
    // taken beside the payload.
    bLogged |= sLine.find("failed to allocate 1048592 bytes for pending packet of channel") != std::string::npos;
  }
  EXPECT_TRUE(bLogged);
}

// Builds a frame of iLength bytes, at least 2, whose filler cannot be taken for a sync word.
// iHeaderLengthField puts a different length into the header than the frame really has.
std::string Adts(int iLength, bool bCrc = false, int iHeaderLengthField = -1) {
  std::string s(static_cast<size_t>(iLength), '\x11');
  const unsigned uField = static_cast<unsigned>(iHeaderLengthField >= 0 ? iHeaderLengthField : iLength);
  s[0] = '\xFF';
  // The lowest bit set means no CRC and a 7-byte header; cleared, the header has 9 bytes.
  s[1] = static_cast<char>(bCrc ? 0xF0 : 0xF1);
  // The 13-bit length is spread over three bytes as 2, 8 and 3 bits. For 180 they are 0, 22 and 4,
  // the last shifted to the top of its byte as 0x80. A shorter frame has no room for the field.
  if (iLength > 5) {
    s[3] = static_cast<char>((uField >> 11) & 0x03);
    s[4] = static_cast<char>((uField >> 3) & 0xFF);
    s[5] = static_cast<char>((uField & 0x07) << 5);
  }
  return s;
}

TEST(FileFormatStreamWriter, AudioPacketsAreCutIntoAdtsFrames) {
  // A rest without a sync word is passed on as it is. A rest with one is dropped when its length
  // is 0, runs past the packet or is smaller than its own header (5 against 7, 8 against 9), or
  // when the header is incomplete. A CRC frame of 9 bytes, all header, still counts.
  struct SCase {
    const char* szName;
    std::string sPacket;
    std::vector<size_t> vFrames;
  } aCases[] = {
      {"two frames", Adts(200) + Adts(180), {200, 180}},
      {"no sync: whole", std::string(50, '\x22'), {50}},
      {"short rest without sync: whole", Adts(30) + "\x01\x02", {30, 2}},
      {"length beyond the packet: rest dropped", Adts(30) + Adts(40, false, 90), {30}},
      {"length 0", Adts(30) + Adts(20, false, 0), {30}},
      {"length shorter than the header", Adts(30) + Adts(20, false, 5), {30}},
      {"CRC header longer than the length", Adts(30) + Adts(20, true, 8), {30}},
      {"CRC frame", Adts(30, true) + Adts(9, true), {30, 9}},
      {"header cut short", Adts(30) + Adts(5), {30}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    CWriterPtr p = MakeWriter(0, -1);
    p->Put(SCT_AUDIO, 1000000, c.sPacket);
    ASSERT_EQ(p->m_vFrames.size(), c.vFrames.size());
    for (size_t i = 0; i < c.vFrames.size(); ++i) {
      EXPECT_EQ(p->m_vFrames[i].sData.size(), c.vFrames[i]);
      // Each frame one AAC frame later (1,024,000,000 / 48,000 us).
      EXPECT_EQ(p->m_vFrames[i].ullTimestamp, 1000000 + 21333 * i);
    }
  }
}

TEST(FileFormatStreamWriter, IndexOfAFileAndScrambledBytes) {
  vrxtest::TempDir dir;
  CWriterPtr p = MakeWriter(-1, 0);
  ASSERT_TRUE(p->Create(vrxtest::Wide(dir.File("f")), L".bin", L".mif"));
  // Zero bytes come out as the key itself, so three of them at position 0 are stored as "aba".
  p->EncryptFile(true, L"ab");
  p->Put(SCT_VIDEO, 5000000, std::string(3, '\0'), 0x0B);
  p->Put(SCT_VIDEO, 5040000, "\x13", 0x13);
  // Goes back over the one byte just written. The next frame replaces it, so two index records
  // name position 3, and the key must follow the position to give "b" there.
  ASSERT_TRUE(p->SetMediaFilePosition(3));
  p->Put(SCT_VIDEO, 5080000, std::string(1, '\0'), 0x03);
  // Reading back at 0 descrambles with the key position of that place.
  ASSERT_TRUE(p->SetMediaFilePosition(0));
  char acBack[4] = {};
  ASSERT_EQ(p->ReadMediaFile(acBack, 4), 4);
  EXPECT_EQ(std::string(acBack, 4), std::string("\0\0\0\0", 4));
  // Close adds a last index record with this stamp: 5,120,000 - 5,000,000 gives time 120,000, at
  // the end of the media, position 4.
  p->m_ullCurrentTimestamp = 5120000;
  p->Close();
  EXPECT_EQ(vrxtest::ReadFile(dir.File("f.bin")), "aba" + std::string(1, 'b'));
  EXPECT_TRUE(vrxtest::ReadFile(dir.File("f.sig")).empty());

  const std::string sIndex = vrxtest::ReadFile(dir.File("f.mif"));
  ASSERT_EQ(sIndex.size(), 4u + 4u * 25u);
  EXPECT_EQ(mu::FourBytesToIntLE(sIndex.data()), 2u);
  // Three frames and the closing record, which has channel 8 and size 0. Of the packet flags, 0x0B
  // is stored as 1, 0x13 as 2 and 0x03 as 0.
  struct SExpected {
    uint64_t ullTime, ullPosition;
    uint32_t dwSize, dwFlags;
    int iChannel;
  } aExpected[] = {{0, 0, 3, 1, 1}, {40000, 3, 1, 2, 1}, {80000, 3, 1, 0, 1}, {120000, 4, 0, 0, 8}};
  for (size_t i = 0; i < 4; ++i) {
    const char* pRecord = sIndex.data() + 4 + 25 * i;
    EXPECT_EQ(mu::EightBytesToIntLE(pRecord), aExpected[i].ullTime);
    EXPECT_EQ(mu::EightBytesToIntLE(pRecord + 8), aExpected[i].ullPosition);
    EXPECT_EQ(mu::FourBytesToIntLE(pRecord + 16), aExpected[i].dwSize);
    EXPECT_EQ(mu::FourBytesToIntLE(pRecord + 20), aExpected[i].dwFlags);
    EXPECT_EQ(pRecord[24], aExpected[i].iChannel);
  }
}

using vrxtest::CRecordingSignatureService;

TEST(FileFormatStreamWriter, SignedFilesGetTheirSignatureFile) {
  vrxtest::TempDir dir;
  CRecordingSignatureService service;
  CWriterPtr p = MakeWriter(-1, 0);
  p->SetSignatureService(&service);
  // The same writer makes two files, which shows that each gets a signing context of its own and
  // nothing of the first is carried into the second.
  for (int iFile = 0; iFile < 2; ++iFile) {
    SCOPED_TRACE(iFile);
    service.m_sSigned.clear();
    const std::string sBase = dir.File("s" + std::to_string(iFile));
    ASSERT_TRUE(p->Create(vrxtest::Wide(sBase), L".bin", L".mif"));
    p->m_bSign = true;
    p->EncryptFile(true, L"k");
    ASSERT_TRUE(p->Prepare());
    p->Put(SCT_VIDEO, 0, "hello", 0x0B);
    p->Close();
    // The plain bytes are signed, the scrambled ones written.
    EXPECT_EQ(service.m_sSigned, "hello");
    EXPECT_NE(vrxtest::ReadFile(sBase + ".bin"), "hello");
    EXPECT_EQ(vrxtest::ReadFile(sBase + ".sig"), "sig:5");
  }
  EXPECT_EQ(service.m_iContexts, 2);

  // A media file that cannot be read back whole (a pipe: no going back to
  // its start) gets no signature of what could be read.
  {
    vrxtest::CScopedTestLogger fifoLogger;
    const std::string sPipeBase = dir.File("p");
    // The pipe must exist before Create, which then opens it under the media file's name.
    ASSERT_EQ(mkfifo((sPipeBase + ".bin").c_str(), 0600), 0);
    service.m_sSigned.clear();
    ASSERT_TRUE(p->Create(vrxtest::Wide(sPipeBase), L".bin", L".mif"));
    p->m_bSign = true;
    p->EncryptFile(false, L"");
    ASSERT_TRUE(p->Prepare());
    p->Put(SCT_VIDEO, 0, "hello", 0x0B);
    p->Close();
    struct stat st {};
    // stat fails only if there is no such file, so an empty signature file would not pass.
    EXPECT_NE(stat((sPipeBase + ".sig").c_str(), &st), 0) << vrxtest::ReadFile(sPipeBase + ".sig");
    bool bSaid = false;
    for (const std::string& sLine : fifoLogger.Lines()) bSaid = bSaid || sLine.find("it is not signed") != std::string::npos;
    EXPECT_TRUE(bSaid);
  }

  // Signing asked for without a service: said so, and no signature file.
  vrxtest::CScopedTestLogger logger;
  CWriterPtr pUnsigned = MakeWriter(-1, 0);
  const std::string sBase = dir.File("u");
  ASSERT_TRUE(pUnsigned->Create(vrxtest::Wide(sBase), L".bin", L".mif"));
  pUnsigned->m_bSign = true;
  // Prepare reports the missing service, yet the writer goes on: the media is still stored, plain
  // because this writer was given no key.
  EXPECT_FALSE(pUnsigned->Prepare());
  pUnsigned->Put(SCT_VIDEO, 0, "hello", 0x0B);
  pUnsigned->Close();
  EXPECT_EQ(vrxtest::ReadFile(sBase + ".bin"), "hello");
  EXPECT_FALSE(vrxtest::RunShell("test -e '" + sBase + ".sig'") == 0);
  ASSERT_FALSE(logger.Lines().empty());
}

TEST(FileFormatStreamWriter, CreateFailsWhereTheFilesCannotBeMade) {
  vrxtest::TempDir dir;
  CWriterPtr p = MakeWriter(-1, 0);
  // Create does not make the directory, so neither file can be opened and the writer stays
  // invalid.
  EXPECT_FALSE(p->Create(vrxtest::Wide(dir.File("missing/f")), L".bin", L".mif"));
  EXPECT_FALSE(p->IsValid());
}

}  // namespace
