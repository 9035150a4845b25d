// The services the administration pages call on the extension: the device
// search over the device password table and the devices' last names, the
// server restart on the ports the unit serves, and the delayed disconnect
// of remote clients on the main scheduler (a real hub on 127.0.0.1 and the
// python monitor as its client).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/AdminPageTables.h"
#include "support/core/hand_clock.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/test_tools.h"
#include "support/transport/serve_round.h"

namespace {

using vrxtest::CTestCaptureDevice;

// A hub serving messaging on 127.0.0.1 with its sockets served by a thread,
// and the extension wired to it with a main scheduler of its own on a hand
// clock, run only when the test polls it.
struct SAdminOnHub {
  SAdminOnHub() {
    pExtension.Reset(new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), &clock));
    pScheduler.Reset(new AutoDeleteThreadObjectImpl<CScheduler>(&clock));
    pExtension->SetProtocolManagement(hub.Get());
    pExtension->SetConnectionsProvider(&provider);
    pExtension->ScheduleTasks(pScheduler.Get());
    iPort = vrxtest::FreeTcpPort();
  }
  bool Serve() {
    if (!hub->StartServer(&provider, "127.0.0.1", iPort, vrxtest::FreeTcpPort())) return false;
    pump = std::thread([this] {
      while (!bStop.load()) {
        vrxtest::ServeRound(provider.Listener(), 5);
        hub->Poll();
      }
    });
    return true;
  }
  ~SAdminOnHub() {
    bStop.store(true);
    if (pump.joinable()) pump.join();
    pExtension->ReleaseResources();
    hub->DisconnectEverything();
    hub->UnregisterCaptureDevices();
  }
  void AddDevice(int iDeviceID, const std::wstring& wsName) {
    CStickyPtr<CTestCaptureDevice> pDevice(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(iDeviceID, wsName));
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
  }

  vrxtest::CPlainSocketsProvider provider;  // outlives the hub
  vrxtest::CHandClock clock;
  vrxtest::CTestHubInstance hub;
  CStickyPtr<IScheduler> pScheduler;
  CStickyPtr<CServerAdminWebExtension> pExtension;
  int iPort = 0;
  std::atomic<bool> bStop{false};
  std::thread pump;
};

TEST(AdminServices, DeviceSearch) {
  SAdminOnHub admin;
  admin.AddDevice(12, L"Truck 12");
  admin.AddDevice(9, L"Gate 12");
  admin.AddDevice(7, L"North gate");
  admin.AddDevice(30, L"Van 120");
  admin.AddDevice(40, L"Truck 40");
  admin.AddDevice(50, L"Truck 50");  // named, but not in the password table
  admin.pExtension->GetAccessPermissionTablesPtr()->Change([](CAccessPermissionTables::STables& tables) {
    for (int iID : {12, 9, 7, 30, 5}) tables.m_vDevicePasswordTable.push_back({iID, L"pw", L""});
    tables.m_vDevicePasswordTable.push_back({-1, L"pw", L""});  // read without an ID: the table ends here
    tables.m_vDevicePasswordTable.push_back({40, L"pw", L""});
  });
  const struct {
    const wchar_t* wszText;
    std::vector<int> viFound;
  } aCases[] = {
      {L"12", {9, 12}},          // the ID, and the names holding the word
      {L"TRUCK", {12}},          // case ignored; 40 is after the table's end, 50 not in it
      {L"gate", {7, 9}},
      {L"5", {5}},               // an ID without a known name
      {L"1", {}},                // no whole word
      {L"", {}},
      {L"nobody", {}},
      {L"99999999999999", {}},  // past an int
  };
  for (const auto& c : aCases) {
    CDeviceIDsSet found;
    found.insert(77);  // what was in the set before goes
    admin.pExtension->SearchDevices(c.wszText, found);
    EXPECT_EQ(std::vector<int>(found.begin(), found.end()), c.viFound) << vrxtest::Narrow(c.wszText);
  }
}

TEST(AdminServices, RestartServesTheUnitsPortAgain) {
  SAdminOnHub admin;
  ASSERT_TRUE(admin.Serve());
  const int iNewPort = vrxtest::FreeTcpPort();
  admin.pExtension->SetServerPorts(iNewPort, vrxtest::FreeTcpPort());
  ASSERT_TRUE(admin.pExtension->RestartServer());
  // A monitor logs in on the port the restart served.
  admin.hub->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
    tables.m_vUserPasswordTable.push_back({L"watch", L"watchpw", L""});
  });
  vrxtest::CXmlMonitor monitor;
  ASSERT_TRUE(monitor.Start(iNewPort, "watch", "watchpw"));
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return monitor.Has("Test Message Received"); }, 60)) << monitor.Received();
}

TEST(AdminServices, RemoteClientsAreDisconnectedAtTheSchedulersNextRun) {
  for (const bool bRecover : {false, true}) {
    SCOPED_TRACE(bRecover ? "with packets recovery" : "plain");
    SAdminOnHub admin;
    ASSERT_TRUE(admin.Serve());
    admin.hub->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
      tables.m_vUserPasswordTable.push_back({L"watch", L"watchpw", L""});
    });
    vrxtest::CXmlMonitor monitor;
    ASSERT_TRUE(monitor.Start(admin.iPort, "watch", "watchpw"));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return monitor.Has("Test Message Received"); }, 60));
    ASSERT_GE(admin.hub->GetNumConnections(), 1);
    if (bRecover)
      admin.pExtension->ScheduleDisconnectAndRecoverPackets(0);
    else
      admin.pExtension->ScheduleDisconnectRemoteClients(0);
    // Not at once: the job waits for the scheduler.
    EXPECT_GE(admin.hub->GetNumConnections(), 1);
    (void)admin.pScheduler->Poll();
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return admin.hub->GetNumConnections() == 0; }, 60));
  }
}

}  // namespace
