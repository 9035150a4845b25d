// What the set reads of a context while the context's conversation goes on
// on another thread: a device that goes away is forgotten while the hub
// queues device information, and a context is looked up by its addresses
// while its peer tells its datagram address. Both touch members of the
// conversation, so nothing may race (ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "messaging/connection/ConnectionsSet.h"
#include "support/messaging/maintenance_test_support.h"

namespace {

using MCC = CMessagingConnnectionContext;

TEST(SetConversationStateMtTest, ForgettingADeviceDoesNotRaceWithQueueingIt) {
  vrxtest::CTickHub hub;
  vrxtest::CRecordingXMLLogger logger(IBaseLogger::Error);
  CConnectionsSet set;
  CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
  MCC* pContext = held.GetAs<MCC>();
  pContext->SetUDPContextParameters(&hub, true, "10.9.0.1", "10.9.0.1", 12655, &logger, nullptr,
                                    CF_VRX_BIN);
  set.AddConnectionContext(pContext);
  constexpr int kRounds = 2000;

  std::thread hubThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      // As the hub does: device information is queued inside the conversation.
      CMutexProtection conversation(pContext->GetConversationMutex());
      pContext->QueueDeviceToSend(i % 16);
    }
  });
  std::thread devices([&] {
    for (int i = 0; i < kRounds; ++i) set.HandleDeviceDisconnection(i % 16);
  });
  hubThread.join();
  devices.join();

  for (int i = 0; i < 16; ++i) set.HandleDeviceDisconnection(i);
  {
    CMutexProtection conversation(pContext->GetConversationMutex());
    EXPECT_TRUE(pContext->GetDevicesToSend().empty());
  }
  set.DisconnectAll();
  EXPECT_EQ(set.GetNumConnections(), 0);
  hub.m_scheduler.AbortAll();
}

// One thread compares every context's addresses through the set (the
// lookup returns true when it found one) while the contexts' peers tell
// their datagram addresses again, inside their conversations.
void LookUpWhilePeersTellTheirAddresses(
    const std::function<bool(CConnectionsSet&, const std::string&)>& fnLookUp) {
  vrxtest::CTickHub hub;
  vrxtest::CRecordingXMLLogger logger(IBaseLogger::Error);
  CConnectionsSet set;
  constexpr int kContexts = 200;
  std::atomic<bool> bDone{false};
  std::atomic<int> iFound{0};

  std::thread lookups([&] {
    for (int i = 0; !bDone.load() || i < 100; ++i)
      if (fnLookUp(set, "10.8.0." + std::to_string(i % kContexts + 1))) ++iFound;
  });
  for (int i = 0; i < kContexts; ++i) {
    CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
    MCC* p = held.GetAs<MCC>();
    const std::string sAddress = "10.8.0." + std::to_string(i + 1);
    p->SetUDPContextParameters(&hub, true, sAddress.c_str(), sAddress.c_str(), 12655, &logger,
                               nullptr, CF_VRX_BIN);
    p->SetInterfacePriority(1);
    set.AddConnectionContext(p);
    for (int j = 0; j < 50; ++j) {
      // The peer's maintenance message tells its datagram address again.
      CMutexProtection conversation(p->GetConversationMutex());
      p->SetUDPTarget(sAddress.c_str(), 12655, false);
    }
  }
  bDone = true;
  lookups.join();
  EXPECT_EQ(set.GetNumConnections(), kContexts);
  set.DisconnectAll();
  hub.m_scheduler.AbortAll();
}

TEST(SetConversationStateMtTest, FindingByAddressDoesNotRaceWithANewPeerAddress) {
  LookUpWhilePeersTellTheirAddresses([](CConnectionsSet& set, const std::string& sAddress) {
    CStickyScope scope;
    return set.FindMatchingContext(nullptr, nullptr, nullptr, sAddress.c_str(), 0, 12655, scope) !=
           nullptr;
  });
}

TEST(SetConversationStateMtTest, DisconnectingByPriorityDoesNotRaceWithANewPeerAddress) {
  LookUpWhilePeersTellTheirAddresses([](CConnectionsSet& set, const std::string& sAddress) {
    // The addresses are compared; no context uses that port, so none goes.
    return set.DisconnectByPriority(nullptr, 0, sAddress.c_str(), 0, 1, nullptr) > 0;
  });
}

}  // namespace
