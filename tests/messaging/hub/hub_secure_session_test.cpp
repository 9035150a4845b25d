// Two hubs on 127.0.0.1 over the own secure packet session: the second
// hub's outgoing context runs over a client-role wrapper that the test lays
// before the connection opens (the unit never opens such a conversation
// itself), the first hub's server detects the 0xCE byte and lays its own
// wrapper. Each hub identifies itself to the other, the second hub's device
// records reach the first, and the first reads the connection's security as
// "Random XOR".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "security/SecureLayersFactory.h"
#include "support/messaging/connection_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;

constexpr int SERVING_DEVICE = 7;
constexpr int SECOND_DEVICE = 21;

struct SSecureHub {
  explicit SSecureHub(int iDevice, const wchar_t* wszName) : hub(&clock) {
    hub->SetSecureLayersFactory(&CSecureLayersFactory::Get());
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(iDevice, wszName));
    pDevice->m_Rules.m_iDeviceID = iDevice;
    pDevice->m_Extension.m_iDeviceID = iDevice;
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
  }
  ~SSecureHub() {
    hub->DisconnectEverything();
    hub->UnregisterCaptureDevices();
  }
  void Serve() {
    provider.Listener().Wait(1);
    (void)hub->GetScheduler()->Poll();
  }

  CPlainSocketsProvider provider;  // outlives the hub
  vrxtest::CHubTestClock clock;
  CTestHubInstance hub;
  CStickyPtr<CTestCaptureDevice> pDevice;
};

// The first accepted (or opened) context of the hub, held by the scope.
CMessagingConnnectionContext* FirstContext(CMessagingProtocolManagement* pHub, CStickyScope& scope) {
  for (int i = 0; i <= 1000; ++i)
    if (CMessagingConnnectionContext* p = pHub->GetContextByIndex(i, scope)) return p;
  return nullptr;
}

TEST(HubSecureSession, TwoHubsExchangeIdentificationAndDeviceMessagesOverTheOwnSession) {
  SSecureHub first(SERVING_DEVICE, L"Serving");
  first.hub->GetAccessPermissionTables()->Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDevicePasswordTable.push_back({SECOND_DEVICE, L"devpw21", L""});
  });
  const int iPort = vrxtest::FreeTcpPort();
  ASSERT_NE(first.hub->StartConnectionsServer(&first.provider, "127.0.0.1", iPort), nullptr);

  auto second = std::make_unique<SSecureHub>(SECOND_DEVICE, L"Second");
  second->pDevice->m_Config.m_wsDevicePassword = L"devpw21";
  IDisconnectable* pStarted =
      second->hub->StartConnectionToServer(&second->provider, "127.0.0.1", iPort, 0, nullptr, false, TLP_TCP, nullptr);
  ASSERT_NE(pStarted, nullptr);
  CStickyScope held(pStarted);
  auto* pOutgoing = dynamic_cast<CMessagingConnnectionContext*>(pStarted);
  ASSERT_NE(pOutgoing, nullptr);
  {
    // Before the connection opens, so that its first byte is the session's.
    CMutexProtection conversation(pOutgoing->GetConversationMutex());
    ASSERT_TRUE(pOutgoing->SetSecureConnection());
  }
  auto Pump = [&](const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        first.provider.Listener(),
        [&] {
          (void)first.hub->GetScheduler()->Poll();
          second->Serve();
          return fnCondition();
        },
        60000);
  };
  // The second hub's device, introduced over the session, is known here.
  CCaptureDeviceStatus status;
  ASSERT_TRUE(Pump([&] { return first.hub->GetDeviceStatus(SECOND_DEVICE, status); }))
      << first.hub.Logger().Dump() << second->hub.Logger().Dump();
  EXPECT_EQ(status.m_wsName, L"Second");
  EXPECT_EQ(first.hub.Logger().Count("New VRX Binary Secure TCP Connection"), 1) << first.hub.Logger().Dump();
  EXPECT_EQ(first.hub.Logger().Count("Secure session encryption confirmed"), 1);
  EXPECT_EQ(second->hub.Logger().Count("Secure session connection confirmed"), 1) << second->hub.Logger().Dump();
  {
    CStickyScope scope;
    CMessagingConnnectionContext* pAccepted = FirstContext(first.hub.Get(), scope);
    ASSERT_NE(pAccepted, nullptr);
    std::wstring wsSecurity;
    pAccepted->GetConnectionSecurity(wsSecurity);
    EXPECT_EQ(wsSecurity, L"Random XOR");
  }
  // Each hub identified itself to the other, through the two wrappers.
  EXPECT_EQ(first.hub.Logger().Count("Local monitor accepted remotely"), 1) << first.hub.Logger().Dump();
  EXPECT_EQ(second->hub.Logger().Count("Remote monitor accepted locally"), 1) << second->hub.Logger().Dump();
  EXPECT_TRUE(first.hub.Logger().Find("Device Rejection (internal permissions)").empty());
  EXPECT_TRUE(first.hub.Logger().Find("Fetch buffer overflow").empty());
  EXPECT_TRUE(second->hub.Logger().Find("Checksum failed - droping packet").empty());
  second.reset();
}

}  // namespace
