// The connections set under threads: one thread ticks it every "second" of
// the injected clock while others add, close and disconnect contexts, look
// them up, hand them datagrams and close summary periods. Nothing may race
// (ThreadSanitizer), no context may be lost or kept alive (every reference
// on the hub comes back), and the set must end empty.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "messaging/connection/ConnectionsSet.h"
#include "support/messaging/maintenance_test_support.h"
#include "support/messaging/web_front_stub.h"

namespace {

using MCC = CMessagingConnnectionContext;

// A hub that counts the references its contexts hold and the endings it hears.
class CCountingHub : public vrxtest::CTickHub {
 public:
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  bool HandleConnectionTermination(CMessagingConnnectionContext*) override {
    ++m_iEndings;
    return true;
  }
  std::atomic<int> m_iRefs{0};
  std::atomic<int> m_iEndings{0};
};

std::string AddressOf(int i) { return "10.9." + std::to_string((i / 200) % 250) + "." + std::to_string(i % 200 + 1); }

TEST(ConnectionsSetMtTest, TickChurnLookupsAndArrivalsTogether) {
  CCountingHub hub;
  vrxtest::CRecordingXMLLogger logger(IBaseLogger::Error);
  CConnectionsSet set;
  constexpr int kContexts = 400;
  constexpr int kTicks = 300;
  std::atomic<bool> bChurnDone{false};
  std::atomic<int> iFound{0};

  std::thread ticker([&] {
    for (int i = 0; i < kTicks || !bChurnDone.load(); ++i) {
      vrxtest::CInjectedClock::AdvanceSeconds(1);
      set.OneSecondPassed();
      std::this_thread::yield();
    }
  });
  std::thread churn([&] {
    for (int i = 0; i < kContexts; ++i) {
      CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
      MCC* p = held.GetAs<MCC>();
      p->SetUDPContextParameters(&hub, i % 4 != 0, AddressOf(i).c_str(), AddressOf(i).c_str(),
                                 12655, &logger, nullptr, CF_VRX_BIN);
      p->SetLocalConnectionToken(static_cast<uint32_t>(i + 1));
      p->SetLocalAddress(i % 2 ? "192.168.0.1" : "192.168.0.2");
      p->SetInterfacePriority(i % 5);
      set.AddConnectionContext(p);
      if (i % 3 == 0) {
        CMutexProtection conversation(p->GetConversationMutex());
        p->DisconnectGracefully();  // the tick ends it
      } else if (i % 5 == 0) {
        set.Disconnect(p);
      } else if (i % 7 == 0) {
        set.DisconnectIfMember(static_cast<ILink*>(p));
      } else if (i % 11 == 0) {
        p->SetPeerReady(true);
      }
    }
    bChurnDone = true;
  });
  std::thread lookups([&] {
    CStickyScope scope;
    for (int i = 0; !bChurnDone.load() || i < 200; ++i) {
      const std::string sAddress = AddressOf(i % kContexts);
      if (set.HandlePacketArrival(nullptr, nullptr, nullptr, sAddress.c_str(), 12655, 64, scope))
        ++iFound;
      set.FindMatchingContext(nullptr, nullptr, nullptr, sAddress.c_str(), 0, 12655, scope);
      set.FindContextByIndex(i % kContexts, scope);
      set.GetContextByToken(static_cast<uint32_t>(i % kContexts), scope);
      set.FindClientServerContext(true, scope);
      set.IsExpectingNetworkInput();
      if (i % 10 == 0) set.HandleSummaryPeriodComplete();
      int64_t llBytes, llPackets;
      int32_t iBytes, iPackets;
      set.GetReceivedSummary(llBytes, llPackets, iBytes, iPackets);
      scope.Assign(nullptr);
    }
  });
  std::thread rules([&] {
    for (int i = 0; !bChurnDone.load(); ++i) {
      if (i % 3 == 0) set.DisconnectIfServer(false);
      if (i % 3 == 1) set.DisconnectByPriority(nullptr, 4, AddressOf(i % kContexts).c_str(), 0, 12655, nullptr);
      if (i % 3 == 2) set.DisconnectByLocalAddress(nullptr, "192.168.0.2");
      std::this_thread::yield();
    }
  });
  churn.join();
  lookups.join();
  rules.join();
  ticker.join();

  // Whatever is left is still in use; the tick took every closed one out.
  for (int i = 0; i < 4; ++i) set.OneSecondPassed();
  int64_t llBytes = 0, llPackets = 0;
  int32_t iBytes = 0, iPackets = 0;
  set.HandleSummaryPeriodComplete();
  set.GetReceivedSummary(llBytes, llPackets, iBytes, iPackets);
  EXPECT_LE(llPackets, static_cast<int64_t>(iFound.load()));
  EXPECT_EQ(set.GetLastConnectionIndex(), kContexts);
  set.DisconnectAll();
  EXPECT_EQ(set.GetNumConnections(), 0);
  // Every context gave its hub reference back: none is lost or kept alive.
  EXPECT_EQ(hub.m_iRefs.load(), 0);
  hub.m_scheduler.AbortAll();
}

// The set's tick counts the active contexts and its state report shows
// whether each is active, while the conversations' input (on other threads,
// under each conversation mutex) changes that: the set reads it under the
// same mutex, or leaves it out of the report, and never races.
TEST(ConnectionsSetMtTest, ActiveCountAndReportWhileInputChangesTheState) {
  CCountingHub hub;
  vrxtest::CRecordingXMLLogger logger(IBaseLogger::Error);
  CConnectionsSet set;
  constexpr int kContexts = 4;
  constexpr int kRounds = 400;
  std::vector<MCC*> vContexts;
  for (int i = 0; i < kContexts; ++i) {
    CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
    MCC* p = held.GetAs<MCC>();
    {
      CMutexProtection conversation(p->GetConversationMutex());
      p->SetUDPContextParameters(&hub, true, AddressOf(i).c_str(), AddressOf(i).c_str(), 12655,
                                 &logger, nullptr, CF_VRX_BIN);
      p->SetDisconnectionTime(3600, true);
    }
    set.AddConnectionContext(p);
    vContexts.push_back(p);
  }
  std::atomic<bool> bInputDone{false};
  std::thread input([&] {
    for (int i = 0; i < kRounds; ++i) {
      for (MCC* p : vContexts) {
        CMutexProtection conversation(p->GetConversationMutex());
        p->ReportConnectionState(i % 2 == 0);
        p->HandleTCPProgress();
      }
    }
    bInputDone = true;
  });
  int iReports = 0;
  for (int i = 0; !bInputDone.load() || i < 20; ++i) {
    if (i % 50 == 0) vrxtest::CInjectedClock::AdvanceSeconds(1);
    set.OneSecondPassed();
    char szReport[4096];
    if (set.ReportState(szReport, sizeof(szReport)) > 0) ++iReports;
  }
  input.join();
  EXPECT_GT(iReports, 0);
  // The input ended with every context inactive; the tick counts none.
  set.OneSecondPassed();
  EXPECT_EQ(set.GetActiveCount(), 0);
  set.DisconnectAll();
  EXPECT_EQ(hub.m_iRefs.load(), 0);
  hub.m_scheduler.AbortAll();
}

// A conversation that hangs holding its mutex (here: a thread that keeps
// it) does not hold up the state report: the report goes on without what
// that mutex guards, and shows it again once the mutex is free.
TEST(ConnectionsSetMtTest, StateReportDoesNotWaitForAHangingConversation) {
  CCountingHub hub;
  CConnectionsSet set;
  CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
  MCC* p = held.GetAs<MCC>();
  {
    CMutexProtection conversation(p->GetConversationMutex());
    p->SetUDPContextParameters(&hub, true, "10.9.0.7", "10.9.0.7", 12655, nullptr, nullptr,
                               CF_VRX_BIN);
  }
  set.AddConnectionContext(p);
  std::promise<void> taken;
  std::promise<void> release;
  std::thread hanging([&] {
    CMutexProtection conversation(p->GetConversationMutex());
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  char szReport[4096];
  ASSERT_GT(set.ReportState(szReport, sizeof(szReport)), 0);
  EXPECT_NE(std::string(szReport).find(" Active=? "), std::string::npos) << szReport;
  release.set_value();
  hanging.join();
  ASSERT_GT(set.ReportState(szReport, sizeof(szReport)), 0);
  EXPECT_NE(std::string(szReport).find(" Active=No "), std::string::npos) << szReport;
  set.DisconnectAll();
  EXPECT_EQ(hub.m_iRefs.load(), 0);
  hub.m_scheduler.AbortAll();
}

}  // namespace

// An upload's progress is asked for from another conversation while the
// uploading one may be reading: a conversation another thread holds is
// passed over, never waited for.
TEST(ConnectionsSetThreads, DownloadProgressDoesNotWaitForABusyConversation) {
  vrxtest::SContextRig uploading;
  vrxtest::CStubWebFront front;
  uploading.hub.m_pWebFront = &front;
  uploading.pConnection->m_iAvailable = 1000000;
  EXPECT_TRUE(uploading.Step("POST /up?context_id=7 HTTP/1.1\r\nContent-Length: 400\r\n\r\n" +
                             std::string(100, 'u')));
  CConnectionsSet set;
  set.AddConnectionContext(uploading.pContext);
  CWinEvent held, done;
  std::thread reader([&] {
    CMutexProtection busy(uploading.pContext->GetConversationMutex());
    held.Signal();
    done.Wait(INFINITE_TIMEOUT);
  });
  held.Wait(INFINITE_TIMEOUT);
  int iPercent = -1;
  EXPECT_FALSE(set.GetHTTPDownloadProgress(7, iPercent));
  done.Signal();
  reader.join();
  EXPECT_TRUE(set.GetHTTPDownloadProgress(7, iPercent));
  EXPECT_EQ(iPercent, 25);
  set.ReleaseAll();
}
