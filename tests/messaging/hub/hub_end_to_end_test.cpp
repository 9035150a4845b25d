// The hub end to end over real sockets of 127.0.0.1: a monitor written in
// python3 (xml_monitor.py) logs in and is introduced to this unit's device
// as far as its level reaches; a second hub registers its own device on the
// first, whose monitors get that device's records without passwords and
// its disconnection before the disconnection event.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "support/messaging/connection_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestHubServices;
using vrxtest::CTestMonitor;
using vrxtest::CXmlMonitor;
using vrxtest::Children;

constexpr int UNIT_DEVICE = 7;
constexpr int SECOND_DEVICE = 21;

void AddUser(CAccessPermissionTables& tables, const std::wstring& wsName, const std::wstring& wsPassword,
             EDeviceAccessLevel eLevel) {
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({wsName, wsPassword, L""});
  });
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDefaultUserAccessPermissionsTable.push_back({wsName, eLevel});
  });
}

// The position of the marker in the text (npos when absent).
size_t At(const std::string& sText, const std::string& sMarker, size_t nFrom = 0) {
  return sText.find(sMarker, nFrom);
}

const char kAnswered[] = "vrx:Type=\"Test Message Received\"";
const char kMonitorID[] = "<vrx:MonitorID>";
const char kConfig[] = "<vrx:CaptureDeviceConfig ";
const char kLevel[] = "DeviceAccessLevel";
const char kStatus[] = "<vrx:CaptureDeviceStatus ";
const char kRules[] = "<vrx:CaptureDeviceRules ";
const char kExtension[] = "<vrx:CaptureDeviceStatusExtension ";
const char kFences[] = "Device Geo-fences";

// A hub serving TCP on 127.0.0.1 with its own provider, a test factory and
// the unit's device (7) with full records and one geo-fence; the users
// "guest" (Searchable), "aware" (Aware), "watch" (Passive) and "admin"
// (Administrative); unlisted
// users are refused.
struct SServingHub {
  SServingHub() : hub(&clock, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    AddUser(tables, L"guest", L"guestpw", DAL_SEARCHABLE);
    AddUser(tables, L"aware", L"awarepw", DAL_AWARE);
    AddUser(tables, L"watch", L"watchpw", DAL_PASSIVE);
    AddUser(tables, L"admin", L"adminpw", DAL_ADMINISTRATIVE);
    pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(UNIT_DEVICE, L"Unit"));
    pDevice->m_Rules.m_iDeviceID = UNIT_DEVICE;
    pDevice->m_Extension.m_iDeviceID = UNIT_DEVICE;
    pDevice->m_Config.m_wsDevicePassword = L"unitpw7";
    SGeoFence fence;
    fence.m_wsName = L"Depot";
    pDevice->m_Fences.m_vFences.push_back(fence);
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
    iPort = vrxtest::FreeTcpPort();
    bServing = hub->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SServingHub() {
    hub->DisconnectEverything();
    hub->UnregisterCaptureDevices();
  }
  // Serves the sockets and runs the due jobs until the condition holds
  // (false after a minute).
  bool PumpUntil(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        provider.Listener(),
        [&] {
          (void)hub->GetScheduler()->Poll();
          return fnCondition();
        },
        60000);
  }

  CPlainSocketsProvider provider;  // outlives the hub
  vrxtest::CHubTestClock clock;    // moved by nobody: jobs run when due at once
  CTestHubServices services;
  CTestHubInstance hub;
  CStickyPtr<CTestCaptureDevice> pDevice;
  int iPort = 0;
  bool bServing = false;
};

TEST(HubEndToEnd, APythonMonitorIsIntroducedToTheUnitsDeviceAsFarAsItsLevelReaches) {
  struct SCase {
    const char* szUser;
    bool bIntroduced;
    bool bFences;
  } const cases[] = {
      {"guest", false, false},  // Searchable: nothing is queued for it
      {"aware", true, false},
      {"watch", true, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szUser);
    SServingHub rig;
    ASSERT_TRUE(rig.bServing);
    CXmlMonitor monitor;
    ASSERT_TRUE(monitor.Start(rig.iPort, c.szUser, std::string(c.szUser) + "pw"));
    ASSERT_TRUE(rig.PumpUntil([&] { return monitor.Has(kAnswered); })) << rig.hub.Logger().Dump();
    if (c.bIntroduced) {
      // The introduction follows "Ready"; the answer to the test message
      // may come before it is written.
      ASSERT_TRUE(rig.PumpUntil([&] { return monitor.Has(kExtension); })) << monitor.Received();
      if (c.bFences) {
        ASSERT_TRUE(rig.PumpUntil([&] { return monitor.Has("</vrx:Fences>"); }));
      }
    }
    const std::string sReceived = monitor.Received();
    // The unit's device password goes only to a server the unit connected to.
    EXPECT_EQ(At(sReceived, "unitpw7"), std::string::npos);
    const size_t nMonitorID = At(sReceived, kMonitorID);
    ASSERT_NE(nMonitorID, std::string::npos) << sReceived;
    if (!c.bIntroduced) {
      EXPECT_EQ(At(sReceived, kConfig), std::string::npos) << sReceived;
      EXPECT_EQ(At(sReceived, kStatus), std::string::npos) << sReceived;
      EXPECT_EQ(At(sReceived, kFences), std::string::npos) << sReceived;
      continue;
    }
    // Set Monitor ID, then the records in their fixed order.
    std::vector<size_t> vOrder = {nMonitorID, At(sReceived, kConfig), At(sReceived, kLevel),
                                  At(sReceived, kStatus), At(sReceived, kRules),
                                  At(sReceived, kExtension)};
    const size_t nFences = At(sReceived, kFences);
    if (c.bFences) vOrder.push_back(nFences);
    for (size_t i = 0; i < vOrder.size(); ++i) {
      ASSERT_NE(vOrder[i], std::string::npos) << i << "\n" << sReceived;
      if (i > 0) {
        EXPECT_LT(vOrder[i - 1], vOrder[i]) << i;
      }
    }
    EXPECT_NE(At(sReceived, c.bFences ? ">Passive<" : ">Aware<", vOrder[2]), std::string::npos);
    if (!c.bFences) {
      EXPECT_EQ(nFences, std::string::npos);
      EXPECT_EQ(At(sReceived, "Depot"), std::string::npos);
      continue;
    }
    // The fences message: its text, one zero byte, then the document.
    const size_t nZero = sReceived.find('\0', nFences);
    ASSERT_NE(nZero, std::string::npos);
    EXPECT_EQ(sReceived.compare(nZero + 1, 11, "<vrx:Fences"), 0) << sReceived.substr(nZero + 1, 40);
    EXPECT_NE(At(sReceived, "Depot", nZero), std::string::npos);
  }
}

// The second hub: its own provider, the device 21 whose configuration
// carries its login to the first hub (which it presents only there) and a
// configuration password.
struct SSecondHub {
  SSecondHub() : hub(&clock) {
    pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(SECOND_DEVICE, L"Second"));
    pDevice->m_Config.m_wsDevicePassword = L"devpw21";
    pDevice->m_Config.m_wsConfigPassword = L"cfgpw21";
    pDevice->m_Rules.m_iDeviceID = SECOND_DEVICE;
    pDevice->m_Extension.m_iDeviceID = SECOND_DEVICE;
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
  }
  ~SSecondHub() { hub->UnregisterCaptureDevices(); }

  CPlainSocketsProvider provider;  // outlives the hub
  vrxtest::CHubTestClock clock;
  CTestHubInstance hub;
  CStickyPtr<CTestCaptureDevice> pDevice;
};

// The position of the first call in the list, or -1.
int IndexOf(const std::vector<std::string>& vCalls, const std::string& sCall) {
  for (size_t i = 0; i < vCalls.size(); ++i)
    if (vCalls[i] == sCall) return static_cast<int>(i);
  return -1;
}

TEST(HubEndToEnd, ASecondHubRegistersItsDeviceWithoutPasswordsAndItsEndIsToldBeforeItsEvent) {
  SServingHub first;
  ASSERT_TRUE(first.bServing);
  first.hub->GetAccessPermissionTables()->Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDevicePasswordTable.push_back({SECOND_DEVICE, L"devpw21", L""});
  });
  CStickyPtr<CTestMonitor> pLocal(new AutoDeleteThreadObjectImpl<CTestMonitor>());
  ASSERT_GE(first.hub->RegisterMonitorHandler(pLocal.Get()), 0);
  CXmlMonitor monitor;
  ASSERT_TRUE(monitor.Start(first.iPort, "watch", "watchpw"));
  ASSERT_TRUE(first.PumpUntil([&] { return monitor.Has(kAnswered); })) << first.hub.Logger().Dump();

  auto second = std::make_unique<SSecondHub>();
  ASSERT_NE(second->hub->StartConnectionToServer(&second->provider, "127.0.0.1", first.iPort, 0, nullptr,
                                                 false, TLP_TCP, nullptr),
            nullptr);
  // Both hubs' sockets are served: the second's on every round of the first's.
  auto Pump = [&](const std::function<bool()>& fnCondition) {
    return first.PumpUntil([&] {
      if (second) {
        second->provider.Listener().Wait(1);
        (void)second->hub->GetScheduler()->Poll();
      }
      return fnCondition();
    });
  };
  CCaptureDeviceStatus status;
  ASSERT_TRUE(Pump([&] { return first.hub->GetDeviceStatus(SECOND_DEVICE, status); }))
      << first.hub.Logger().Dump() << second->hub.Logger().Dump();
  EXPECT_EQ(status.m_wsName, L"Second");
  CCaptureDeviceConfiguration config;
  ASSERT_TRUE(first.hub->GetDeviceConfig(SECOND_DEVICE, config));
  EXPECT_TRUE(config.m_wsDevicePassword.empty());
  EXPECT_TRUE(config.m_wsConfigPassword.empty());
  // The first hub's monitors get the device's records; none carries a password.
  ASSERT_TRUE(Pump([&] {
    const std::string sReceived = monitor.Received();
    return sReceived.find("Second") != std::string::npos &&
           sReceived.find(kConfig, sReceived.find(kAnswered)) != std::string::npos;
  })) << monitor.Received();
  ASSERT_TRUE(Pump([&] { return IndexOf(pLocal->Calls(), "status 21") >= 0; }));
  const std::string sIntroduced = monitor.Received();
  EXPECT_EQ(sIntroduced.find("devpw21"), std::string::npos);
  EXPECT_EQ(sIntroduced.find("cfgpw21"), std::string::npos);
  EXPECT_NE(IndexOf(pLocal->Calls(), "config 21"), -1);

  // The second hub goes: every monitor is told of the disconnection, then
  // the event is applied here (local monitors get it; monitor channels are
  // sent nothing more).
  const size_t nBefore = sIntroduced.size();
  second.reset();
  const std::string sDisconnected =
      "21:" + std::to_string(static_cast<int>(SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED));
  ASSERT_TRUE(first.PumpUntil([&] {
    const std::vector<std::string> vEvents = pLocal->Events();
    return monitor.Received().find("Device Disconnection", nBefore) != std::string::npos &&
           !vEvents.empty() && vEvents.back() == sDisconnected;
  })) << monitor.Received().substr(nBefore) << first.hub.Logger().Dump();
  EXPECT_NE(monitor.Received().find("<vrx:DeviceID>21</vrx:DeviceID>", nBefore), std::string::npos);
  const std::vector<std::string> vCalls = pLocal->Calls();
  const int iDisconnection = IndexOf(vCalls, "disconnection 21");
  ASSERT_GE(iDisconnection, 0);
  int iLastEvent = -1;
  for (size_t i = 0; i < vCalls.size(); ++i)
    if (vCalls[i] == "event") iLastEvent = static_cast<int>(i);
  EXPECT_LT(iDisconnection, iLastEvent);
  CStickyScope scope;
  EXPECT_EQ(first.hub->GetCaptureDeviceChannels()->FindChannel(SECOND_DEVICE, scope), nullptr);
  first.hub->UnregisterMonitors();
}

// What a peer on a connection it opened to this unit may not do, over real
// sockets: the python peer logs in as the row's user on the first hub, on
// which the second hub has registered its device 21 (mirrored rules: the
// "Core" temperature below 50 is an event), sends the row's message and a
// test message; once that is answered, the row's check runs. Rows for
// connections this unit opened, where the same messages count, are covered
// with real contexts by the unit tests:
//  - Software Upgrade Available, Change Server Address, Disconnect and Start
//    New Connections: hub_messages_test.cpp,
//    RedirectionDisconnectionNewConnectionsAndOffersOnlyOnConnectionsThisUnitOpened;
//  - the clock from Node Attributes: TheClockFollowsNodeAttributesOnlyFromAServerThisUnitOpened;
//  - a machine role in a command: hub_identification_test.cpp,
//    AServerRoleCountsOnlyOnAConnectionThisUnitOpened;
//  - geo-fences (29), allowed features (19) and records over a device's own
//    connections only: hub_messages_test.cpp,
//    GeoFencesAfterTheTextReplaceTheDevicesFencesOnlyOverItsOwnConnection and
//    DeviceRecordsComeOnlyOverTheDevicesOwnConnections; hub_device_records_test.cpp,
//    RecordsAreTakenOnlyFromTheDevicesOwnConnections;
//  - Request File Content on opened connections and under the category's root:
//    AFileRequestReachesAnAgentOnlyAtTheLevelAndUnderTheRoot.
TEST(HubEndToEnd, WhatAPeerThatConnectedToThisUnitMayNotDo) {
  struct SRow {
    const char* szName;
    const char* szUser;
    std::function<std::string(CMessagingProtocolManagement&)> fnMessage;
    std::function<void(SServingHub&, CTestMonitor&, int iConnections)> fnCheck;
  };
  auto Maintenance = [](EMaintenanceMessageType eType) {
    SMaintenanceMessage message;
    message.m_eType = eType;
    return message;
  };
  auto FileRequest = [&](CMessagingProtocolManagement& hub) {
    SMaintenanceMessage request = Maintenance(MNT_REQUEST_FILE_CONTENT);
    request.m_eFileTransferCategory = FTC_RECORDING;
    request.m_wsDirectory = L"2026";
    request.m_wsFileName = L"a.mp4";
    request.m_iReceiveToken = 8;
    request.m_iSize = 10;
    std::string sText;
    EXPECT_TRUE(hub.CreateXMLMessageString(request, sText));
    return sText;
  };
  auto Text = [](CMessagingProtocolManagement& hub, IXMLAble& record) {
    std::string sText;
    EXPECT_TRUE(hub.CreateXMLMessageString(record, sText));
    return sText;
  };
  const std::vector<SRow> rows = {
      {"this unit's own device's status", "admin",
       [&](CMessagingProtocolManagement& hub) {
         CCaptureDeviceStatus status;
         status.m_iDeviceID = UNIT_DEVICE;
         status.m_wsName = L"Spoof";
         return Text(hub, status);
       },
       [](SServingHub& rig, CTestMonitor& local, int) {
         CCaptureDeviceStatus status;
         ASSERT_TRUE(rig.hub->GetDeviceStatus(UNIT_DEVICE, status));
         EXPECT_EQ(status.m_wsName, L"Unit");
         EXPECT_EQ(IndexOf(local.Calls(), "status 7"), -1);
       }},
      {"another device's status", "admin",
       [&](CMessagingProtocolManagement& hub) {
         CCaptureDeviceStatus status;
         status.m_iDeviceID = SECOND_DEVICE;
         status.m_wsName = L"Spoof";
         return Text(hub, status);
       },
       [](SServingHub& rig, CTestMonitor&, int) {
         CCaptureDeviceStatus status;
         ASSERT_TRUE(rig.hub->GetDeviceStatus(SECOND_DEVICE, status));
         EXPECT_EQ(status.m_wsName, L"Second");
       }},
      {"another device's temperature", "admin",
       [&](CMessagingProtocolManagement& hub) {
         SMonitorMessage reading;
         reading.m_iType = SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING;
         reading.m_iDeviceID = SECOND_DEVICE;
         reading.m_wsName = L"Core";
         reading.m_iValue = 30;
         return Text(hub, reading);
       },
       [](SServingHub&, CTestMonitor& local, int) {
         for (const std::string& sEvent : local.Events()) EXPECT_NE(sEvent.rfind("21:4", 0), 0u) << sEvent;
       }},
      {"recording file below the command's level", "aware", FileRequest,
       [](SServingHub& rig, CTestMonitor&, int) { EXPECT_TRUE(rig.services.Uploads().Calls().empty()); }},
      {"recording file at the command's level", "admin", FileRequest,
       [](SServingHub& rig, CTestMonitor&, int) {
         const auto vCalls = rig.services.Uploads().Calls();
         ASSERT_FALSE(vCalls.empty());
         EXPECT_EQ(vCalls.front(), "create upload 1 8");
       }},
      {"software upgrade available", "admin",
       [&](CMessagingProtocolManagement& hub) {
         SMaintenanceMessage offer = Maintenance(MNT_SOFTWARE_UPGRADE_AVAILABLE);
         offer.m_wsDirectory = L"up";
         offer.m_wsFileName = L"unit-9.pkg";
         offer.m_iSize = 100;
         return Text(hub, offer);
       },
       [](SServingHub& rig, CTestMonitor&, int) {
         EXPECT_TRUE(rig.services.Downloads().Calls().empty());
       }},
      {"change server address", "admin",
       [&](CMessagingProtocolManagement& hub) {
         SMaintenanceMessage redirect = Maintenance(MNT_CHANGE_SERVER_ADDRESS);
         redirect.m_wsAddress = L"127.0.0.1";
         redirect.m_eTransportProtocol = TLP_TCP;
         return Text(hub, redirect);
       },
       [](SServingHub& rig, CTestMonitor&, int iConnections) {
         // The answer came over the same connection, which stays.
         EXPECT_EQ(rig.hub->GetNumConnections(), iConnections);
         EXPECT_EQ(rig.hub.Logger().Count("Connecting to server"), 0);
       }},
      {"disconnect", "admin",
       [&](CMessagingProtocolManagement& hub) {
         SMaintenanceMessage message = Maintenance(MNT_DISCONNECT);
         return Text(hub, message);
       },
       [](SServingHub& rig, CTestMonitor&, int iConnections) {
         EXPECT_EQ(rig.hub->GetNumConnections(), iConnections);
       }},
      {"start new connections", "admin",
       [&](CMessagingProtocolManagement& hub) {
         SMaintenanceMessage message = Maintenance(MNT_START_NEW_CONNECTIONS);
         SMaintenanceMessage::SNetworkAppAddressParams address;
         address.m_wsAddress = L"127.0.0.1";
         address.m_iPortNumber = 9;
         message.m_vNetworkAppAddresses.push_back(address);
         return Text(hub, message);
       },
       [](SServingHub& rig, CTestMonitor&, int iConnections) {
         EXPECT_EQ(rig.hub->GetNumConnections(), iConnections);
         EXPECT_EQ(rig.hub.Logger().Count("Connecting to server"), 0);
       }},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szName);
    SServingHub first;
    ASSERT_TRUE(first.bServing);
    first.hub->GetAccessPermissionTables()->Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable.push_back({SECOND_DEVICE, L"devpw21", L""});
    });
    CStickyPtr<vrxtest::CTestInstaller> pInstaller(new AutoDeleteThreadObjectImpl<vrxtest::CTestInstaller>());
    first.hub->SetProgramInstaller(pInstaller.Get());
    CStickyPtr<CTestMonitor> pLocal(new AutoDeleteThreadObjectImpl<CTestMonitor>());
    ASSERT_GE(first.hub->RegisterMonitorHandler(pLocal.Get()), 0);
    auto second = std::make_unique<SSecondHub>();
    second->pDevice->m_Rules.SetMinTemperature(L"Core", 50, true);
    ASSERT_NE(second->hub->StartConnectionToServer(&second->provider, "127.0.0.1", first.iPort, 0, nullptr,
                                                   false, TLP_TCP, nullptr),
              nullptr);
    auto Pump = [&](const std::function<bool()>& fnCondition) {
      return first.PumpUntil([&] {
        second->provider.Listener().Wait(1);
        (void)second->hub->GetScheduler()->Poll();
        return fnCondition();
      });
    };
    CCaptureDeviceStatus status;
    ASSERT_TRUE(Pump([&] { return first.hub->GetDeviceStatus(SECOND_DEVICE, status); }));
    CXmlMonitor peer;
    ASSERT_TRUE(peer.Start(first.iPort, row.szUser, std::string(row.szUser) + "pw",
                           {Children(row.fnMessage(*first.hub.Get()))}));
    ASSERT_TRUE(Pump([&] { return peer.Has(kAnswered); })) << first.hub.Logger().Dump();
    row.fnCheck(first, *pLocal.Get(), 2);
    EXPECT_TRUE(pInstaller->Offered().empty());
    first.hub->UnregisterMonitors();
    first.hub->DisconnectEverything();
    first.hub->SetProgramInstaller(nullptr);
    second.reset();
  }
}

// A monitor's command for the second hub's device, sent to the first hub
// by the python monitor, reaches that device over the second hub's
// connection (the device's default connection on the first hub); one below
// the monitor's level never leaves the first hub and comes back rejected.
TEST(HubEndToEnd, AMonitorsCommandReachesASecondHubsDeviceOverItsDefaultConnection) {
  SServingHub first;
  ASSERT_TRUE(first.bServing);
  first.hub->GetAccessPermissionTables()->Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDevicePasswordTable.push_back({SECOND_DEVICE, L"devpw21", L""});
  });
  auto second = std::make_unique<SSecondHub>();
  ASSERT_NE(second->hub->StartConnectionToServer(&second->provider, "127.0.0.1", first.iPort, 0, nullptr,
                                                 false, TLP_TCP, nullptr),
            nullptr);
  auto Pump = [&](const std::function<bool()>& fnCondition) {
    return first.PumpUntil([&] {
      second->provider.Listener().Wait(1);
      (void)second->hub->GetScheduler()->Poll();
      return fnCondition();
    });
  };
  CCaptureDeviceStatus status;
  ASSERT_TRUE(Pump([&] { return first.hub->GetDeviceStatus(SECOND_DEVICE, status); }))
      << first.hub.Logger().Dump() << second->hub.Logger().Dump();

  SCaptureDeviceCommand bitrate;
  bitrate.m_eType = SCaptureDeviceCommand::CMD_SET_BIT_RATE;
  bitrate.m_iDeviceID = SECOND_DEVICE;
  bitrate.m_eMediaType = SCT_VIDEO;
  bitrate.m_iBitrate = 777;
  SCaptureDeviceCommand restart;
  restart.m_eType = SCaptureDeviceCommand::CMD_RESTART_MACHINE;
  restart.m_iDeviceID = SECOND_DEVICE;
  std::string sBitrate;
  std::string sRestart;
  ASSERT_TRUE(first.hub->CreateXMLMessageString(bitrate, sBitrate));
  ASSERT_TRUE(first.hub->CreateXMLMessageString(restart, sRestart));
  // "watch" (Passive) may not restart the device; "admin" sets its bit rate.
  CXmlMonitor watcher;
  ASSERT_TRUE(watcher.Start(first.iPort, "watch", "watchpw", {Children(sRestart)}));
  ASSERT_TRUE(Pump([&] { return watcher.Has(kAnswered); })) << first.hub.Logger().Dump();
  CXmlMonitor admin;
  ASSERT_TRUE(admin.Start(first.iPort, "admin", "adminpw", {Children(sBitrate)}));
  ASSERT_TRUE(Pump([&] { return !second->pDevice->Commands().empty(); }))
      << first.hub.Logger().Dump() << second->hub.Logger().Dump();

  const auto vCommands = second->pDevice->Commands();
  ASSERT_EQ(vCommands.size(), 1u);
  EXPECT_EQ(vCommands[0].m_eType, SCaptureDeviceCommand::CMD_SET_BIT_RATE);
  EXPECT_EQ(vCommands[0].m_iBitrate, 777);
  // The chain leads the answers back: the first hub's monitor ID of the
  // admin's connection, then the second hub's of the first hub's connection.
  EXPECT_EQ(std::count(vCommands[0].m_wsMonitorsChain.begin(), vCommands[0].m_wsMonitorsChain.end(), L','),
            1)
      << vrxtest::Narrow(vCommands[0].m_wsMonitorsChain);
  const std::string sWatcher = watcher.Received();
  const size_t nRejected = sWatcher.find("Device Command Rejected");
  ASSERT_NE(nRejected, std::string::npos) << sWatcher;
  EXPECT_NE(sWatcher.find("Restart Machine", nRejected), std::string::npos);
  EXPECT_EQ(first.hub.Logger().Count("Command Rejection (internal permissions)"), 1);
  first.hub->DisconnectEverything();
  second.reset();
}

}  // namespace
