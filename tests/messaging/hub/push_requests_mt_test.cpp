// The "/fcm" request from many logged-in peers at once: the number of push
// contexts never passes the hub's cap, and every request above it is
// refused rather than silently added.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "messaging/connection/ConnectionsSet.h"
#include "messaging/hub/PushMessagingConnections.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xmpp_test_support.h"

namespace {

// Overrides nothing, so the hub gets what the interface itself provides by default.
struct SPushFactory : IHubServicesFactory {};

// Counts the contexts in the hub's own set, independently of the replies the peers were sent. The
// set can hold contexts of other formats, so the format is checked.
int CountPushContexts(CConnectionsSet& set) {
  CMessagingContextsVector vContexts(set);
  int iCount = 0;
  for (CMessagingConnnectionContext* pContext : vContexts)
    if (pContext->GetFormat() == CF_FCM) ++iCount;
  return iCount;
}

TEST(FCMRequestCapTest, SimultaneousConnectsNeverPassTheCap) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;  // 320 distinct tokens for 256 places
  // Without more requests than places no request would be refused, and the test would pass without
  // ever reaching the cap.
  static_assert(kThreads * kPerThread > CMessagingProtocolManagement::kMaxFCMConnections, "");
  SPushFactory servicesFactory;
  vrxtest::CTestHubInstance hub(nullptr, &servicesFactory);
  vrxtest::CScriptedSessionFactory factory;
  hub->SetSecureLayersFactory(&factory);
  CStickyScope scope;
  IPushMessagingConnections* pPush = hub->GetPushMessagingConnections(scope);
  ASSERT_NE(nullptr, pPush);
  pPush->RegisterAppServerEntry("app", 7, "key");
  vrxtest::CFakeTcpProvider tcpProvider;
  ASSERT_TRUE(pPush->Connect(&tcpProvider, "app"));
  CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({L"ann", L"annpw", L""});
    lists.m_vDefaultUserAccessPermissionsTable.push_back({L"ann", DAL_ACTIVE});
  });
  std::vector<std::unique_ptr<vrxtest::SPeer>> vPeers;
  std::vector<size_t> vLoginReplies;  // bytes each peer was sent before the requests
  for (int i = 0; i < kThreads; ++i) {
    const std::string sAddress = "10.0.1." + std::to_string(i + 1);
    vPeers.push_back(std::make_unique<vrxtest::SPeer>(true, sAddress.c_str(), hub.Get()));
    CMonitorIdentification ann;
    ann.m_wsUserName = L"ann";
    ann.m_wsPassword = L"annpw";
    // The logins are done one after another on this thread, so the threads below compete only over
    // the push requests.
    ASSERT_EQ(1, hub->HandleMonitorIdentification(vPeers.back()->Get(), ann, false));
    vLoginReplies.push_back(vPeers.back()->Sent().size());
  }

  // Holds the threads back until all of them have been started. Otherwise the first could finish
  // its 40 requests before the last begins.
  std::atomic<bool> bGo{false};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value because the loop changes it. Everything else is captured
    // by reference and outlives the threads, which are joined below.
    vThreads.emplace_back([&, t] {
      while (!bGo.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // Thread 3 sends "t3-0" to "t3-39". No token occurs twice, so each accepted request needs
        // a place of its own.
        const std::string sQuery =
            "action=connect&appname=app&token=t" + std::to_string(t) + "-" + std::to_string(i);
        CURLParamsMap params;
        params.FromBuffer(sQuery.c_str(), static_cast<int>(sQuery.size()));
        // Each thread uses only its own peer. The result is ignored here, since the outcome is
        // read from the replies after the join.
        hub->HandleFCMRequest(*vPeers[static_cast<size_t>(t)]->Get(), params);
      }
    });
  }
  bGo = true;
  for (std::thread& thread : vThreads) thread.join();

  int iAccepted = 0;
  int iRefused = 0;
  for (size_t p = 0; p < vPeers.size(); ++p) {
    // Leaves out the reply to the login, which would otherwise be searched for status lines too.
    const std::string sSent = vPeers[p]->Sent().substr(vLoginReplies[p]);
    for (size_t u = sSent.find("HTTP/1.1 200 OK"); u != std::string::npos;
         u = sSent.find("HTTP/1.1 200 OK", u + 1))
      ++iAccepted;
    for (size_t u = sSent.find("HTTP/1.1 503 "); u != std::string::npos;
         u = sSent.find("HTTP/1.1 503 ", u + 1))
      ++iRefused;
  }
  // The cap is checked from both sides: the contexts present, and the replies. With 256 places,
  // 256 requests are accepted and 320 - 256 = 64 refused, so none goes unanswered.
  EXPECT_EQ(CMessagingProtocolManagement::kMaxFCMConnections,
            CountPushContexts(*hub->GetConnectionsSet()));
  EXPECT_EQ(CMessagingProtocolManagement::kMaxFCMConnections, iAccepted);
  EXPECT_EQ(kThreads * kPerThread - CMessagingProtocolManagement::kMaxFCMConnections, iRefused);
  // Each login's channel holds its peer's context, so it is let go before the peers and the hub
  // are destroyed.
  for (auto& pPeer : vPeers) (*pPeer)->SetMonitorChannel(nullptr);
  hub->GetMonitorChannels()->LoseAllMonitors();
}

}  // namespace
