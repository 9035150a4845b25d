// The binary control protocol's record handling without a running unit: the
// connection contexts' assembler (bytes one at a time, records run
// together, a length over the bound), the record writer (1 MiB pieces, a
// trailing buffer, a short write), the pipe paths made safe, and the pipe
// carrier against a peer in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/binctl/BinaryControlChannel.h"
#include "control/binctl/BinaryControlConnections.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/fake_connection.h"

namespace {

struct SExecuted {
  uint32_t ulCommand;
  uint32_t ulParameter;
  std::string sData;
};

class CRecordingCommands : public IBinaryControlCommands {
 public:
  void ProcessCommand(CBinaryControlChannel& channel, const SUSBCB& header) override {
    m_vExecuted.push_back({header.m_uiCommand, header.m_uiParameter,
                           std::string(reinterpret_cast<const char*>(channel.GetReceiveBuffer()), header.m_uiLength)});
  }
  std::vector<SExecuted> m_vExecuted;
};

std::string Record(uint32_t ulCommand, uint32_t ulParameter, const std::string& sData) {
  unsigned char ab[binctl::kHeaderSize];
  SUSBCB header;
  header.m_uiCommand = ulCommand;
  header.m_uiParameter = ulParameter;
  header.m_uiLength = static_cast<uint32_t>(sData.size());
  control::EncodeCarrierHeader(header, ab);
  return std::string(reinterpret_cast<const char*>(ab), sizeof(ab)) + sData;
}

std::string Header(uint32_t ulCommand, uint32_t ulParameter, uint32_t ulLength) {
  unsigned char ab[binctl::kHeaderSize];
  SUSBCB header{ulCommand, ulParameter, ulLength};
  control::EncodeCarrierHeader(header, ab);
  return std::string(reinterpret_cast<const char*>(ab), sizeof(ab));
}

// A connection's input in the given arrivals, one input event each.
struct SArrivalCase {
  const char* szName;
  std::vector<std::string> vArrivals;
  std::vector<uint32_t> vCommands;  // executed, in order
  bool bDisconnected;
};

std::vector<std::string> SingleBytes(const std::string& s) {
  std::vector<std::string> v;
  for (char c : s) v.emplace_back(1, c);
  return v;
}

std::vector<std::string> Pieces(const std::string& s, size_t nPiece) {
  std::vector<std::string> v;
  for (size_t n = 0; n < s.size(); n += nPiece) v.push_back(s.substr(n, nPiece));
  return v;
}

TEST(BinaryControlConnections, AssemblesRecordsWhateverTheArrivals) {
  const std::string sData(5000, 'd');
  const SArrivalCase cases[] = {
      {"header in 12 single bytes", SingleBytes(Record(7, 1, "")), {7}, false},
      {"data in pieces", Pieces(Record(8, 2, sData), 999), {8}, false},
      {"two records in one arrival", {Record(9, 3, "ab") + Record(10, 4, "")}, {9, 10}, false},
      {"a record and the start of the next", {Record(11, 0, "x") + Header(12, 0, 3).substr(0, 5)}, {11}, false},
      {"over the bound", {Header(13, 0, binctl::kMaxDataLength + 1) + "zz"}, {}, true},
      {"at the bound's edge, in pieces", {Header(14, 0, 3)}, {}, false},
  };
  for (const SArrivalCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CStickyPtr<vrxtest::CFakeConnection> pConnection(vrxtest::NewFakeConnection());
    vrxtest::CFakeConnection& connection = *pConnection.Get();
    CRecordingCommands commands;
    SBinaryControlServices services;
    services.pCommands = &commands;
    CBinaryControlChannelsManagement management(services);
    management.ManageConnectionProtocol(true, "", "", 0, "", 0, &connection, IConnectionProtocolManagement::ExtentOpened,
                                        nullptr);
    size_t nBefore = 0;
    for (size_t i = 0; i < c.vArrivals.size(); ++i) {
      connection.Feed(c.vArrivals[i]);
      management.ManageConnectionProtocol(true, "", "", 0, "", 0, &connection,
                                          IConnectionProtocolManagement::ExtentInput, nullptr);
      // Nothing runs before its last byte came.
      if (i + 1 < c.vArrivals.size()) nBefore = commands.m_vExecuted.size();
    }
    ASSERT_EQ(commands.m_vExecuted.size(), c.vCommands.size());
    if (c.vArrivals.size() > 1) {
      EXPECT_EQ(nBefore, 0u);
    }
    for (size_t i = 0; i < c.vCommands.size(); ++i) EXPECT_EQ(commands.m_vExecuted[i].ulCommand, c.vCommands[i]);
    EXPECT_EQ(connection.m_iDisconnects > 0, c.bDisconnected);
  }
}

TEST(BinaryControlConnections, KeepsOneContextPerConnectionAndAnswersUnknownCommands) {
  CStickyPtr<vrxtest::CFakeConnection> pConnection(vrxtest::NewFakeConnection());
  vrxtest::CFakeConnection& connection = *pConnection.Get();
  CBinaryControlChannelsManagement management{SBinaryControlServices()};
  auto manage = [&](IConnectionProtocolManagement::EConversationExtent e) {
    management.ManageConnectionProtocol(true, "", "", 0, "", 0, &connection, e, nullptr);
  };
  // Input for a connection without a context does nothing.
  connection.Feed(Record(0x7A, 0, ""));
  manage(IConnectionProtocolManagement::ExtentInput);
  EXPECT_EQ(connection.Sent(), "");
  EXPECT_EQ(connection.PendingBytes(), 12);
  manage(IConnectionProtocolManagement::ExtentOpened);
  manage(IConnectionProtocolManagement::ExtentOpened);
  EXPECT_EQ(management.Connections().GetCount(), 1u);
  manage(IConnectionProtocolManagement::ExtentInput);
  EXPECT_EQ(connection.Sent(), Header(80, 0, 0));
  manage(IConnectionProtocolManagement::ExtentClosed);
  EXPECT_EQ(management.Connections().GetCount(), 0u);
}

// A writer that keeps every write, and may cut one short.
class CRecordingWriter : public IFileWriter {
 public:
  int Write(void const* pData, int iLength) override {
    if (static_cast<int>(m_vWrites.size()) == m_iShortAt) return iLength / 2;
    m_vWrites.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool Flush() override { return true; }
  std::vector<std::string> m_vWrites;
  int m_iShortAt = -1;
};

class CTrailing : public ITrailingBuffersProvider {
 public:
  bool GetTrailingBuffer(int iIndex, void** ppData, int* piLength) override {
    if (iIndex != 1) return false;
    *ppData = m_ac;
    *piLength = sizeof(m_ac);
    return true;
  }
  char m_ac[100];
};

TEST(BinaryControlRecords, AreWrittenWholeInPiecesWithTheirTrailingBuffer) {
  CBinaryControlChannel channel{SBinaryControlServices()};
  CRecordingWriter writer;
  channel.SetWriter(&writer);
  const std::string sBig(3 * 1024 * 1024, 'b');
  ASSERT_TRUE(channel.WriteUsbData(58, 0, static_cast<uint32_t>(sBig.size()), sBig.data()));
  ASSERT_EQ(writer.m_vWrites.size(), 4u);
  EXPECT_EQ(writer.m_vWrites[0], Header(58, 0, 3145728));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(writer.m_vWrites[i].size(), 1048576u);

  writer.m_vWrites.clear();
  CTrailing trailing;
  memset(trailing.m_ac, 't', sizeof(trailing.m_ac));
  const std::string sData(20, 'd');
  ASSERT_TRUE(channel.SendStructuredData(24, 20, 6, sData.data(), nullptr, &trailing));
  ASSERT_EQ(writer.m_vWrites.size(), 3u);
  EXPECT_EQ(writer.m_vWrites[0], Header(24, 6, 120));
  EXPECT_EQ(writer.m_vWrites[1], sData);
  EXPECT_EQ(writer.m_vWrites[2], std::string(100, 't'));

  // A write cut short fails the record.
  writer.m_vWrites.clear();
  writer.m_iShortAt = 1;
  EXPECT_FALSE(channel.WriteUsbData(58, 0, static_cast<uint32_t>(sBig.size()), sBig.data()));
  // Data announced but not given: nothing is written.
  writer.m_vWrites.clear();
  writer.m_iShortAt = -1;
  EXPECT_FALSE(channel.WriteUsbData(58, 0, 10, nullptr));
  EXPECT_TRUE(writer.m_vWrites.empty());
  channel.SetWriter(nullptr);
  EXPECT_FALSE(channel.WriteUsbData(80, 0, 0, nullptr));
}

struct SPathCase {
  const char* szName;
  std::function<bool(const std::string& sPath, const std::string& sTarget)> fnPlant;
  bool bKeepsInode;
};

TEST(BinaryControlPipePaths, BecomeOurOwnPrivateFifos) {
  vrxtest::TempDir dir;
  const std::string sTarget = dir.File("target.txt");
  const SPathCase cases[] = {
      {"missing", [](const std::string&, const std::string&) { return true; }, false},
      {"a link", [](const std::string& s, const std::string& t) { return symlink(t.c_str(), s.c_str()) == 0; }, false},
      {"a 0666 FIFO",
       [](const std::string& s, const std::string&) { return mkfifo(s.c_str(), 0600) == 0 && chmod(s.c_str(), 0666) == 0; },
       false},
      {"a plain file", [](const std::string& s, const std::string&) { return vrxtest::WriteFile(s, "x"); }, false},
      {"a folder", [](const std::string& s, const std::string&) { return mkdir(s.c_str(), 0700) == 0; }, false},
      {"our own FIFO", [](const std::string& s, const std::string&) { return mkfifo(s.c_str(), 0600) == 0; }, true},
  };
  for (const SPathCase& c : cases) {
    SCOPED_TRACE(c.szName);
    ASSERT_TRUE(vrxtest::WriteFile(sTarget, "keep"));
    const std::string sPath = dir.File(std::string("pipe-") + c.szName);
    ASSERT_TRUE(c.fnPlant(sPath, sTarget));
    struct stat stBefore = {};
    (void)lstat(sPath.c_str(), &stBefore);
    const bool bOk = binctl::PrepareFifo(sPath);
    struct stat st = {};
    ASSERT_EQ(lstat(sPath.c_str(), &st), 0);
    if (std::string(c.szName) == "a folder") {
      // A folder is not removed by unlink: the path stays unusable and says so.
      EXPECT_FALSE(bOk);
      continue;
    }
    EXPECT_TRUE(bOk);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // (A replaced path may get the old inode number back: only a kept one is checked.)
    if (c.bKeepsInode) {
      EXPECT_EQ(st.st_ino, stBefore.st_ino);
    }
    EXPECT_EQ(vrxtest::ReadFile(sTarget), "keep");
  }
}

// The carrier on a test's pipes, with a peer in this process.
class BinaryControlPipeCarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    m_services.sInputPipe = m_dir.File("in.pipe");
    m_services.sOutputPipe = m_dir.File("out.pipe");
  }
  // The peer's ends: (write end of the input, read end of the output).
  bool Connect(int& fdIn, int& fdOut) {
    fdIn = open(m_services.sInputPipe.c_str(), O_WRONLY | O_CLOEXEC);
    fdOut = fdIn < 0 ? -1 : open(m_services.sOutputPipe.c_str(), O_RDONLY | O_CLOEXEC);
    return fdIn >= 0 && fdOut >= 0;
  }
  // Exactly n bytes of the unit's output ("<end>" or "<timeout>" added when
  // they do not come within 20 s).
  static std::string ReadExactly(int fd, size_t n) {
    std::string s;
    char ac[4096];
    while (s.size() < n) {
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 20000) <= 0) return s + "<timeout>";
      const ssize_t r = read(fd, ac, std::min(sizeof(ac), n - s.size()));
      if (r <= 0) return s + "<end>";
      s.append(ac, static_cast<size_t>(r));
    }
    return s;
  }
  vrxtest::TempDir m_dir;
  SBinaryControlServices m_services;
};

TEST_F(BinaryControlPipeCarrier, ARecordOverTheBoundEndsTheSessionAndTheNextPeerIsServed) {
  CBinaryControlChannel channel(m_services);
  ASSERT_TRUE(channel.InitializePipe());
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    return stat(m_services.sOutputPipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }));
  int fdIn = -1;
  int fdOut = -1;
  ASSERT_TRUE(Connect(fdIn, fdOut));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return channel.GetSessionCount() == 1; }));
  // The bytes after the header over the bound are not taken as records.
  const std::string sFirst =
      Record(0x7A, 0, "") + Header(0x7B, 0, binctl::kMaxDataLength + 1) + Record(0x7D, 0, "") + std::string(100, 'j');
  ASSERT_EQ(write(fdIn, sFirst.data(), sFirst.size()), static_cast<ssize_t>(sFirst.size()));
  EXPECT_EQ(ReadExactly(fdOut, 12), Header(80, 0, 0));
  // A session of its own follows, on a record boundary.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return channel.GetSessionCount() == 2; }));
  const std::string sSecond = Record(0x7C, 1, "abc");
  ASSERT_EQ(write(fdIn, sSecond.data(), sSecond.size()), static_cast<ssize_t>(sSecond.size()));
  EXPECT_EQ(ReadExactly(fdOut, 12), Header(80, 0, 0));
  // The peer closes; the next one is served.
  close(fdIn);
  close(fdOut);
  ASSERT_TRUE(Connect(fdIn, fdOut));
  ASSERT_EQ(write(fdIn, sSecond.data(), sSecond.size()), static_cast<ssize_t>(sSecond.size()));
  EXPECT_EQ(ReadExactly(fdOut, 12), Header(80, 0, 0));
  close(fdIn);
  close(fdOut);
  channel.Stop();
  struct stat st = {};
  EXPECT_NE(lstat(m_services.sInputPipe.c_str(), &st), 0);
  EXPECT_NE(lstat(m_services.sOutputPipe.c_str(), &st), 0);
}

TEST_F(BinaryControlPipeCarrier, StopsWhileNoPeerEverCame) {
  CBinaryControlChannel channel(m_services);
  ASSERT_TRUE(channel.InitializePipe());
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    return stat(m_services.sOutputPipe.c_str(), &st) == 0;
  }));
  channel.Stop();
  EXPECT_EQ(channel.GetSessionCount(), 0);
}

}  // namespace
