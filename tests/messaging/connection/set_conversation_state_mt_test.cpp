// What the set reads of a context while the context's conversation goes on
// on another thread: a device that goes away is forgotten while the hub
// queues device information, and a context is looked up by its addresses
// while its peer tells its datagram address. Both touch members of the
// conversation: nothing may race (ThreadSanitizer), every queueing answers
// as it would alone, a lookup finds every context that is in the set, and
// a rule that matches none disconnects none.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "messaging/connection/ConnectionsSet.h"
#include "support/messaging/maintenance_test_support.h"

namespace {

using MCC = CMessagingConnnectionContext;

TEST(SetConversationStateMtTest, DevicesForgottenWhileTheyAreQueuedEndForgotten) {
  vrxtest::CTickHub hub;
  vrxtest::CRecordingXMLLogger logger(IBaseLogger::Error);
  CConnectionsSet set;
  CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
  MCC* pContext = held.GetAs<MCC>();
  pContext->SetUDPContextParameters(&hub, true, "10.9.0.1", "10.9.0.1", 12655, &logger, nullptr,
                                    CF_VRX_BIN);
  set.AddConnectionContext(pContext);
  constexpr int kRounds = 2000;

  // No packets sender: nothing is sent, so a device is queued (2) or
  // already queued (3), never "sent" (0 or 1), however the set forgets it.
  std::atomic<int> iUnexpected{0};
  std::thread hubThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      // As the hub does: device information is queued inside the conversation.
      CMutexProtection conversation(pContext->GetConversationMutex());
      const int iResult = pContext->QueueDeviceToSend(i % 16);
      if (iResult != 2 && iResult != 3) ++iUnexpected;
    }
  });
  std::thread devices([&] {
    for (int i = 0; i < kRounds; ++i) set.HandleDeviceDisconnection(i % 16);
  });
  hubThread.join();
  devices.join();
  EXPECT_EQ(iUnexpected.load(), 0);

  for (int i = 0; i < 16; ++i) set.HandleDeviceDisconnection(i);
  {
    CMutexProtection conversation(pContext->GetConversationMutex());
    EXPECT_TRUE(pContext->GetDevicesToSend().empty());
    EXPECT_TRUE(pContext->GetDevicesSent().empty());
    // A device forgotten is queued afresh.
    EXPECT_EQ(pContext->QueueDeviceToSend(3), 2);
  }
  set.DisconnectAll();
  EXPECT_EQ(set.GetNumConnections(), 0);
  hub.m_scheduler.AbortAll();
}

// One thread compares every context's addresses through the set while the
// contexts' peers tell their (unchanged) datagram addresses again, inside
// their conversations. Every lookup of a context already in the set must
// answer bInSet: a torn or half-written address would make it miss.
void LookUpWhilePeersTellTheirAddresses(
    const std::function<bool(CConnectionsSet&, const std::string&)>& fnLookUp, bool bInSet) {
  vrxtest::CTickHub hub;
  vrxtest::CRecordingXMLLogger logger(IBaseLogger::Error);
  CConnectionsSet set;
  constexpr int kContexts = 200;
  std::atomic<bool> bDone{false};
  std::atomic<int> iAdded{0};
  std::atomic<int> iChecked{0};
  std::atomic<int> iWrong{0};

  std::thread lookups([&] {
    auto fnCheck = [&](int iContext) {
      const bool bAdded = iContext < iAdded.load();
      const bool bFound = fnLookUp(set, "10.8.0." + std::to_string(iContext + 1));
      if (!bAdded) return;
      ++iChecked;
      if (bFound != bInSet) ++iWrong;
    };
    for (int i = 0; !bDone.load(); ++i) fnCheck(i % kContexts);
    // Once more over every context, all in the set by now: a thread that
    // was not scheduled meanwhile still checks something.
    for (int i = 0; i < kContexts; ++i) fnCheck(i);
  });
  for (int i = 0; i < kContexts; ++i) {
    CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
    MCC* p = held.GetAs<MCC>();
    const std::string sAddress = "10.8.0." + std::to_string(i + 1);
    p->SetUDPContextParameters(&hub, true, sAddress.c_str(), sAddress.c_str(), 12655, &logger,
                               nullptr, CF_VRX_BIN);
    p->SetInterfacePriority(1);
    set.AddConnectionContext(p);
    ++iAdded;
    for (int j = 0; j < 50; ++j) {
      // The peer's maintenance message tells its datagram address again.
      CMutexProtection conversation(p->GetConversationMutex());
      p->SetUDPTarget(sAddress.c_str(), 12655, false);
    }
  }
  bDone = true;
  lookups.join();
  EXPECT_GT(iChecked.load(), 0);
  EXPECT_EQ(iWrong.load(), 0);
  EXPECT_EQ(set.GetNumConnections(), kContexts);
  set.DisconnectAll();
  hub.m_scheduler.AbortAll();
}

TEST(SetConversationStateMtTest, LookupFindsEveryContextWhileItsPeerTellsItsAddress) {
  LookUpWhilePeersTellTheirAddresses([](CConnectionsSet& set, const std::string& sAddress) {
    CStickyScope scope;
    return set.FindMatchingContext(nullptr, nullptr, nullptr, sAddress.c_str(), 0, 12655, scope) !=
           nullptr;
  }, true);
}

TEST(SetConversationStateMtTest, RuleForAnotherPortDisconnectsNoneWhilePeersTellTheirAddress) {
  LookUpWhilePeersTellTheirAddresses([](CConnectionsSet& set, const std::string& sAddress) {
    // The addresses are compared; no context uses that port, so none goes.
    return set.DisconnectByPriority(nullptr, 0, sAddress.c_str(), 0, 1, nullptr) > 0;
  }, false);
}

}  // namespace
