// The control channel's carrier shared by threads: emulated connections
// sending from two threads while the carrier's thread hands the provider
// the host's records, and the writing test's progress beside 3 MiB
// replies of another thread. The channel's output must parse into whole
// records, each sender's in its own order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/binctl/BinaryControlChannel.h"
#include "control/usb/USBNetworkEmulation.h"
#include "control/usb/USBWritingTest.h"
#include "core/Numbers.h"
#include "core/Scheduler.h"
#include "support/temp_root.h"

namespace {

struct SRecord {
  uint32_t uType, uParameter;
  std::string sData;
};

// The channel's writer: one stream, read back once the threads are done.
class CStreamWriter final : public IFileWriter {
 public:
  int Write(void const* pData, int iLength) override {
    m_s.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool Flush() override { return true; }
  // The records; false when the stream does not end on a whole one.
  bool Parse(std::vector<SRecord>& v) const {
    size_t n = 0;
    while (m_s.size() - n >= 12) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(m_s.data()) + n;
      const uint32_t uLength = mu::FourBytesToIntLE(p + 8);
      if (m_s.size() - n - 12 < uLength) return false;
      v.push_back({mu::FourBytesToIntLE(p), mu::FourBytesToIntLE(p + 4), m_s.substr(n + 12, uLength)});
      n += 12 + uLength;
    }
    return n == m_s.size();
  }
  std::string m_s;  // the channel's m_mxSend guards it while threads run
};

class CReadingManager final : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection* pConnection,
                                EConversationExtent eExtent, INetworkConnectionsProvider*) override {
    if (eExtent == ExtentOpened) m_vOpened.push_back(pConnection);
    if (eExtent != ExtentInput) return;
    char ab[512];
    int iGot;
    while ((iGot = pConnection->Receive(ab, sizeof ab)) > 0) m_iRead += iGot;
  }
  std::vector<IInternetConnection*> m_vOpened;  // the carrier thread's
  long m_iRead = 0;
};

TEST(USBEmulationThreads, ConnectionsSendFromTwoThreadsWhileTheCarrierTakesRecords) {
  constexpr int kMessages = 1500;
  CBinaryControlChannel channel{SBinaryControlServices()};
  CStreamWriter writer;
  channel.SetWriter(&writer);
  CSimpleUSBNetworkConnectionProvider provider;
  provider.SetSender(&channel);
  CReadingManager manager;
  int iPort = 12654;
  ASSERT_NE(provider.AcceptConnections(nullptr, &iPort, &manager), nullptr);
  ASSERT_TRUE(provider.HandleStructuredData(25, 0, (12654u << 16) | 1u, nullptr));
  ASSERT_TRUE(provider.HandleStructuredData(25, 0, (12654u << 16) | 2u, nullptr));
  ASSERT_EQ(manager.m_vOpened.size(), 2u);
  std::vector<std::thread> vSenders;
  for (int t = 0; t < 2; ++t) {
    IInternetConnection* pConnection = manager.m_vOpened[t];
    vSenders.emplace_back([pConnection, t] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string s = std::to_string(t) + ":" + std::to_string(i);
        EXPECT_EQ(pConnection->Send(s.data(), static_cast<int>(s.size()), nullptr), static_cast<int>(s.size()));
      }
    });
  }
  // The carrier's side meanwhile: data for both, a third one opened and
  // closed again and again.
  const std::string sData(100, 'd');
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(provider.HandleStructuredData(29, 100, (12654u << 16) | (1u + (i & 1)), sData.data()));
    if (i % 10 == 0) {
      ASSERT_TRUE(provider.HandleStructuredData(25, 0, (12654u << 16) | 3u, nullptr));
      ASSERT_TRUE(provider.HandleStructuredData(28, 0, (12654u << 16) | 3u, nullptr));
    }
  }
  for (std::thread& t : vSenders) t.join();
  channel.SetWriter(nullptr);
  EXPECT_EQ(manager.m_iRead, 100L * kMessages);
  std::vector<SRecord> v;
  ASSERT_TRUE(writer.Parse(v));
  std::map<uint32_t, int> mapNext;  // the host's session number -> next message
  for (const SRecord& r : v) {
    if (r.uType != 29) continue;
    const uint32_t uSession = r.uParameter >> 16;
    ASSERT_TRUE(uSession == 1 || uSession == 2);
    EXPECT_EQ(r.sData, std::to_string(uSession - 1) + ":" + std::to_string(mapNext[uSession]++));
  }
  EXPECT_EQ(mapNext[1], kMessages);
  EXPECT_EQ(mapNext[2], kMessages);
}

TEST(USBEmulationThreads, WritingTestProgressAndBigRepliesNeverInterleave) {
  vrxtest::TempDir dir;
  CBinaryControlChannel channel{SBinaryControlServices()};
  CStreamWriter writer;
  channel.SetWriter(&writer);
  CStaticStickyImpl<CScheduler> scheduler;
  std::atomic<bool> bEnd{false};
  // The local-storage thread: runs the test when it is due.
  std::thread storage([&] {
    CWinEvent evPause;
    while (!bEnd.load()) {
      (void)scheduler.Poll();
      (void)evPause.Wait(1);
    }
  });
  const std::string sReply(3 * 1024 * 1024, 'r');
  {
    CUSBWritingTestThread test(&channel);
    test.SetFolder(dir.Path());
    ASSERT_TRUE(test.Start(&scheduler));
    std::thread replies([&] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(channel.WriteUsbData(68, 0, static_cast<uint32_t>(sReply.size()), sReply.data()));
    });
    replies.join();
    (void)test.SwitchToRead();
    CWinEvent evPause;
    while (test.IsRunning()) (void)evPause.Wait(5);
  }
  bEnd = true;
  storage.join();
  channel.SetWriter(nullptr);
  std::vector<SRecord> v;
  ASSERT_TRUE(writer.Parse(v));
  int iReplies = 0;
  uint32_t uLast95 = 0, uLast96 = 0;
  bool bSeen95 = false, bSeen96 = false;
  for (const SRecord& r : v) {
    if (r.uType == 68) {
      ++iReplies;
      EXPECT_TRUE(r.sData == sReply);
    } else if (r.uType == 95) {
      EXPECT_EQ(r.uParameter, bSeen95 ? uLast95 + 2345 : 0u);
      uLast95 = r.uParameter;
      bSeen95 = true;
    } else if (r.uType == 96) {
      EXPECT_EQ(r.uParameter, bSeen96 ? uLast96 + 2345 : 0u);
      uLast96 = r.uParameter;
      bSeen96 = true;
    } else {
      ADD_FAILURE() << r.uType;
    }
  }
  EXPECT_EQ(iReplies, 3);
  EXPECT_TRUE(bSeen95);
  if (bSeen96) {
    EXPECT_EQ(uLast96, uLast95);
  }
}

}  // namespace
