// The behaviour behind a hub, over real sockets of 127.0.0.1: the python
// monitor (tests/messaging/hub/xml_monitor.py) logs in to a hub whose
// local capture device is the behaviour on the scripted board and sends
// device commands as XML. What reaches the monitor on the wire (events,
// status and rules updates, "Device Command Rejected" with the command),
// the parameters-file saves and the board's calls are what each command
// must give; stream viewers, and sleep with the modems off, the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/device/test_board.h"
#include "support/messaging/routing_test_support.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CFixedWallClock;
using vrxtest::CHubTestClock;
using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using vrxtest::CRoutingServices;
using vrxtest::CTestModem;
using vrxtest::CXmlMonitor;
using C = SCaptureDeviceCommand;
using B = CCaptureDeviceBehaviorBase;

constexpr int UNIT_DEVICE = 7;
constexpr long long kSecond = 1000000LL;
constexpr long long kMinute = 60 * kSecond;

const char kAnswered[] = "vrx:Type=\"Test Message Received\"";
const char kStatus[] = "<vrx:CaptureDeviceStatus ";
const char kRules[] = "<vrx:CaptureDeviceRules ";
const char kExtension[] = "<vrx:CaptureDeviceStatusExtension ";
const char kRejected[] = "Device Command Rejected";

// 2026-06-01 12:00:00 UTC: a clock the sleep commands take as sane.
unsigned long long SaneNow() {
  return static_cast<unsigned long long>(mu::STimeComponents(2026, 6, 1, 12, 0, 0).GetStandardTimeValue());
}

int Count(const std::string& sText, const std::string& sMarker) {
  int iCount = 0;
  for (size_t u = sText.find(sMarker); u != std::string::npos; u = sText.find(sMarker, u + 1)) ++iCount;
  return iCount;
}

// The value of an attribute in an element's start tag ("" when absent).
std::string Attribute(const std::string& sTag, const std::string& sName) {
  const std::string sKey = " " + sName + "=\"";
  const size_t nStart = sTag.find(sKey);
  if (nStart == std::string::npos) return "";
  const size_t nValue = nStart + sKey.size();
  return sTag.substr(nValue, sTag.find('"', nValue) - nValue);
}

// The unit's device events as they came over the wire, each as
// "Type(index,value,name)" from its attributes.
std::vector<std::string> WireEvents(const std::string& sReceived) {
  std::vector<std::string> vEvents;
  const std::string sElement = "<vrx:CaptureDeviceEvent ";
  for (size_t u = sReceived.find(sElement); u != std::string::npos; u = sReceived.find(sElement, u + 1)) {
    const std::string sTag = sReceived.substr(u, sReceived.find('>', u) - u);
    if (Attribute(sTag, "vrx:DeviceID") != std::to_string(UNIT_DEVICE)) continue;
    vEvents.push_back(Attribute(sTag, "vrx:Type") + "(" + Attribute(sTag, "vrx:Index") + "," +
                      Attribute(sTag, "vrx:Value") + "," + Attribute(sTag, "vrx:Name") + ")");
  }
  return vEvents;
}

// The first status record on the wire, whole.
std::string FirstStatus(const std::string& sReceived) {
  const size_t nStart = sReceived.find(kStatus);
  if (nStart == std::string::npos) return "";
  const std::string sEnd = "</vrx:CaptureDeviceStatus>";
  const size_t nEnd = sReceived.find(sEnd, nStart);
  return nEnd == std::string::npos ? "" : sReceived.substr(nStart, nEnd + sEnd.size() - nStart);
}

void AddUser(CAccessPermissionTables& tables, const std::wstring& wsName, const std::wstring& wsPassword,
             EDeviceAccessLevel eLevel) {
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({wsName, wsPassword, L""});
    lists.m_vDefaultUserAccessPermissionsTable.push_back({wsName, eLevel});
  });
}

// The unit serving TCP on 127.0.0.1: the behaviour on the scripted board as
// its device 7 with one video channel (two encoders), two output ports (the
// second pulsed for a minute), a thermometer "Engine" in the rules; a unit
// that connects to a server and resets after 30 minutes without a
// connection. Users: "admin" (Administrative), "watch" (Passive) and
// "guest" (Searchable); unlisted users are refused. The scheduler's clock moves only when the
// test moves it; the calendar clock is held at a sane time.
struct SBoardServer {
  SBoardServer() : wall(SaneNow()), rig(UNIT_DEVICE, &clock, &services) {
    CAccessPermissionTables& tables = *rig.Hub()->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    AddUser(tables, L"admin", L"adminpw", DAL_ADMINISTRATIVE);
    AddUser(tables, L"watch", L"watchpw", DAL_PASSIVE);
    AddUser(tables, L"guest", L"guestpw", DAL_SEARCHABLE);
    params.m_eConnectionType = CT_CONNECTION_TO_SERVER;
    params.m_bMaxIdleTimeEnabled = true;
    params.m_iMaxIdleTime = 30;
    CTestBoard& board = Board();
    board.SetConnectionParams(&params);
    board.ChangeRecords([](SBehaviourRecords& records) {
      CCaptureDeviceConfiguration& config = records.m_Config;
      config.m_iNumVideoChannels = 1;
      config.m_iNumEncodersPerVideoChannel = 2;
      config.m_vImageSizes = {{L"CIF", 352, 288, 30}};
      config.m_DefaultImageSize = config.m_vImageSizes[0];
      config.m_iMaxVideoBitrate = 2000000;
      config.m_iDefaultVideoBitrate = 500000;
      config.m_iMaxVideoFrameRate = 30;
      config.m_iDefaultVideoFrameRate = 25;
      config.m_vOutPorts.resize(2);
      config.m_vOutPorts[1].m_iPulseTimeMS = 60000;
    });
    board.PrepareDevice();
    board.ChangeRecords([](SBehaviourRecords& records) {
      records.m_Status.m_wsName = L"Unit";
      CCaptureDeviceRules::STemperatureLimits::STemperatureLimitsEntry engine;
      engine.m_wsName = L"Engine";
      records.m_Rules.m_TemperatureLimits.m_vLimits.push_back(engine);
    });
    Forget();
    iPort = vrxtest::FreeTcpPort();
    bServing = rig.Hub()->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SBoardServer() { rig.Hub()->DisconnectEverything(); }

  CTestBoard& Board() { return rig.Board(); }
  IScheduler* Main() { return rig.Hub()->GetScheduler(); }
  void Forget() {
    Board().ClearCalls();
    rig.Saveable().Clear();
    vrxtest::Recorder().Clear();
  }
  // The board's calls, without the figures read.
  std::vector<std::string> BoardCalls() {
    std::vector<std::string> vCalls;
    for (const std::string& sCall : Board().Calls())
      if (sCall.compare(0, 3, "Get") != 0) vCalls.push_back(sCall);
    return vCalls;
  }
  // Serves the sockets and runs the due jobs until the condition holds
  // (false after a minute).
  bool PumpUntil(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        provider.Listener(),
        [&] {
          (void)Main()->Poll();
          return fnCondition();
        },
        60000);
  }
  // Moves the scheduler's clock on and runs what became due.
  void Advance(long long llMicroseconds) {
    clock.Advance(llMicroseconds);
    (void)Main()->Poll();
  }
  // A monitor logged in as the user that sends the messages, once all it
  // sent has been answered and its introduction has arrived (null on
  // failure, with the reason reported).
  std::unique_ptr<CXmlMonitor> Monitor(const std::string& sUser, const std::vector<std::string>& vMessages) {
    auto pMonitor = std::make_unique<CXmlMonitor>();
    if (!pMonitor->Start(iPort, sUser, sUser + "pw", vMessages)) {
      ADD_FAILURE() << "the python monitor did not start";
      return nullptr;
    }
    if (!PumpUntil([&] { return pMonitor->Has(kAnswered) && pMonitor->Has(kExtension); })) {
      ADD_FAILURE() << pMonitor->Received() << rig.Hub().Logger().Dump();
      return nullptr;
    }
    return pMonitor;
  }
  std::string CommandText(const C& command) {
    std::string sText;
    EXPECT_TRUE(rig.Hub()->CreateXMLMessageString(const_cast<C&>(command), sText));
    return vrxtest::Children(sText);
  }

  CPlainSocketsProvider provider;  // outlives the hub
  CHubTestClock clock;
  CFixedWallClock wall;
  CRoutingServices services;  // a streaming map that keeps its viewers
  SApplicationConnectionParams params;  // outlives the board, which reads it
  CTestBoardHub rig;
  int iPort = 0;
  bool bServing = false;
};

C Command(C::ECommandType eType, const std::function<void(C&)>& fnFill = nullptr) {
  C command;
  command.m_eType = eType;
  command.m_iDeviceID = UNIT_DEVICE;
  if (fnFill) fnFill(command);
  return command;
}

// ---- The table of commands --------------------------------------------------------------------

struct SRow {
  const char* szName;
  const char* szUser;
  C command;
  const char* szRefused;  // the board operation that refuses, or null
  const char* szRejectedType;  // the command's type in the rejection, or null when not rejected
  std::vector<std::string> vEvents;  // on the wire, in order
  int iStatuses;  // status records distributed after the introduction's
  int iRules;     // rules records likewise
  int iSaves;
  std::vector<std::string> vCalls;
  int iStatusChanged;  // what a monitor that logs in next is given: 1 changed, 0 not, -1 either
  std::function<void(SBoardServer&, CXmlMonitor&)> fnCheck;  // may be empty
};

TEST(BehaviourEndToEnd, EachCommandOverTheWireGivesItsEventsUpdatesSavesAndBoardCalls) {
  auto Bitrate = [](C& c) {
    c.m_eMediaType = SCT_VIDEO;
    c.m_iIndex = 0;
    c.m_eStreamDestination = MSD_BROADCAST;
    c.m_iBitrate = 800000;
  };
  auto Temperature = [](C::ECommandType eType, int iValue) {
    return Command(eType, [=](C& c) {
      c.m_bEnable = true;
      c.m_wsName = L"Engine";
      c.m_iValue = iValue;
    });
  };
  const std::vector<SRow> rows = {
      {"device name", "admin", Command(C::CMD_SET_DEVICE_NAME, [](C& c) { c.m_wsName = L"Van 3"; }),
       nullptr, nullptr, {"Device Rename(,,Van 3)"}, 0, 0, 1, {}, 1, nullptr},
      {"bit rate the board takes", "admin", Command(C::CMD_SET_BIT_RATE, Bitrate), nullptr, nullptr,
       {"Video Bitrate Change(0,800000,)"}, 0, 0, 1, {"ApplyVideoChannelParams(0,0,1)"}, 1, nullptr},
      // The whole channel entry stays as it was: nothing told, nothing saved.
      {"bit rate the board refuses", "admin", Command(C::CMD_SET_BIT_RATE, Bitrate),
       "ApplyVideoChannelParams", nullptr, {}, 0, 0, 0, {"ApplyVideoChannelParams(0,0,1)"}, 0,
       [](SBoardServer& server, CXmlMonitor&) {
         CCaptureDeviceStatus status;
         ASSERT_TRUE(server.rig.Hub()->GetDeviceStatus(UNIT_DEVICE, status));
         ASSERT_FALSE(status.m_vVideoChannels.empty());
         EXPECT_EQ(status.m_vVideoChannels[0].m_aEncoderParams[0].m_iBitrate, 500000);
         EXPECT_EQ(status.m_vVideoChannels[0].m_aEncoderParams[0].m_iRequestedBitrate, 500000);
       }},
      // A pulse is never saved; a minute later the port is put back.
      {"output port pulse", "admin",
       Command(C::CMD_SET_PORT_VALUE, [](C& c) {
         c.m_iIndex = 1;
         c.m_iValue = 1;
       }),
       nullptr, nullptr, {"Output Port Value Set(1,1,)"}, 0, 0, 0, {"SetPortValue(1,1)"}, -1,
       [](SBoardServer& server, CXmlMonitor& monitor) {
         server.Advance(kMinute - 1);
         EXPECT_EQ(server.Board().CallsOf("SetPortValue").size(), 1u);
         server.Advance(1);
         EXPECT_EQ(server.Board().CallsOf("SetPortValue"),
                   (std::vector<std::string>{"SetPortValue(1,1)", "SetPortValue(1,0)"}));
         EXPECT_TRUE(server.PumpUntil([&] { return WireEvents(monitor.Received()).size() == 2u; }))
             << monitor.Received();
         EXPECT_EQ(WireEvents(monitor.Received()).back(), "Output Port Value Set(1,0,)");
         EXPECT_EQ(server.rig.Saveable().Saves(), 0);
       }},
      {"minimum temperature (94)", "admin", Temperature(C::CMD_SET_MINIMUM_TEMPERATURE, -5), nullptr,
       nullptr, {"Minimal Temperature Change(,-5,Engine)"}, 0, 1, 1, {}, -1, nullptr},
      {"maximum temperature (95)", "admin", Temperature(C::CMD_SET_MAXIMUM_TEMPERATURE, 90), nullptr,
       nullptr, {"Maximal Temperature Change(,90,Engine)"}, 0, 1, 1, {}, -1, nullptr},
      // Restarting is above a passive user: the board never hears of it.
      {"restart below the sender's level", "watch", Command(C::CMD_RESTART_MACHINE), nullptr,
       "Restart Machine", {}, 0, 0, 0, {}, 0, nullptr},
      {"unknown device", "admin",
       Command(C::CMD_SET_DEVICE_NAME, [](C& c) {
         c.m_iDeviceID = 99;
         c.m_wsName = L"Nobody";
       }),
       nullptr, "Set Device Name", {}, 0, 0, 0, {}, 0, nullptr},
      {"time the hub takes", "admin",
       Command(C::CMD_SET_TIME, [](C& c) { c.m_wsTime = L"2026/12/18 10:00:00"; }), nullptr, nullptr,
       {"Device Time Set(,,2026/12/18 10:00:00)"}, 0, 0, 0, {}, -1,
       [](SBoardServer&, CXmlMonitor&) {
         const std::vector<std::string> vActions = vrxtest::Recorder().Actions();
         EXPECT_NE(std::find(vActions.begin(), vActions.end(), "rtc 2026-12-18 10:00:00"), vActions.end())
             << ::testing::PrintToString(vActions);
       }},
      {"time the hub cannot take", "admin",
       Command(C::CMD_SET_TIME, [](C& c) { c.m_wsTime = L"2026/02/30 10:00:00"; }), nullptr, nullptr, {},
       0, 0, 0, {}, -1,
       [](SBoardServer&, CXmlMonitor&) { EXPECT_TRUE(vrxtest::Recorder().Actions().empty()); }},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szName);
    SBoardServer server;
    ASSERT_TRUE(server.bServing);
    // What a monitor is given before the command.
    std::unique_ptr<CXmlMonitor> pBefore = server.Monitor("watch", {});
    ASSERT_TRUE(pBefore);
    const std::string sStatusBefore = FirstStatus(pBefore->Received());
    ASSERT_FALSE(sStatusBefore.empty()) << pBefore->Received();
    // A monitor whose level gives it nothing of the unit is there as well.
    CXmlMonitor guest;
    ASSERT_TRUE(guest.Start(server.iPort, "guest", "guestpw"));
    ASSERT_TRUE(server.PumpUntil([&] { return guest.Has(kAnswered); })) << guest.Received();
    if (row.szRefused) server.Board().Refuse(row.szRefused);
    server.Forget();

    std::unique_ptr<CXmlMonitor> pSender = server.Monitor(row.szUser, {server.CommandText(row.command)});
    ASSERT_TRUE(pSender);
    if (!row.vEvents.empty()) {
      EXPECT_TRUE(server.PumpUntil([&] { return WireEvents(pSender->Received()).size() >= row.vEvents.size(); }))
          << pSender->Received();
    }
    const std::string sReceived = pSender->Received();
    EXPECT_EQ(WireEvents(sReceived), row.vEvents) << sReceived;
    EXPECT_EQ(Count(sReceived, kStatus) - 1, row.iStatuses);
    EXPECT_EQ(Count(sReceived, kRules) - 1, row.iRules);
    EXPECT_EQ(server.rig.Saveable().Saves(), row.iSaves);
    EXPECT_EQ(server.BoardCalls(), row.vCalls);
    const size_t nRejected = sReceived.find(kRejected);
    if (row.szRejectedType) {
      ASSERT_NE(nRejected, std::string::npos) << sReceived;
      // The rejection carries the command's XML.
      const size_t nCommand = sReceived.find("vrx:CaptureDeviceCommand", nRejected);
      EXPECT_NE(nCommand, std::string::npos) << sReceived.substr(nRejected);
      EXPECT_NE(sReceived.find(row.szRejectedType, nRejected), std::string::npos) << sReceived.substr(nRejected);
    } else {
      EXPECT_EQ(nRejected, std::string::npos) << sReceived.substr(nRejected);
    }
    if (row.fnCheck) row.fnCheck(server, *pSender);
    const std::string sGuest = guest.Received();
    EXPECT_EQ(sGuest.find("<vrx:CaptureDeviceEvent "), std::string::npos) << sGuest;
    EXPECT_EQ(sGuest.find(kStatus), std::string::npos) << sGuest;
    EXPECT_EQ(sGuest.find(kRules), std::string::npos) << sGuest;
    if (row.iStatusChanged >= 0) {
      std::unique_ptr<CXmlMonitor> pAfter = server.Monitor("watch", {});
      ASSERT_TRUE(pAfter);
      const std::string sStatusAfter = FirstStatus(pAfter->Received());
      EXPECT_EQ(sStatusAfter != sStatusBefore, row.iStatusChanged == 1) << sStatusBefore << "\n" << sStatusAfter;
    }
  }
}

// ---- Stream viewers ---------------------------------------------------------------------------

// Two monitors view the unit's first video channel through the hub: the
// first one's start reaches the board, the second one's refreshes the
// encoder and restarts nothing; only the last viewer's stop reaches the
// board.
TEST(BehaviourEndToEnd, ASecondViewerRefreshesTheEncoderAndOnlyTheLastStopReachesTheBoard) {
  SBoardServer server;
  ASSERT_TRUE(server.bServing);
  const std::string sStart = server.CommandText(Command(C::CMD_START_STREAMING, [](C& c) {
    c.m_eMediaType = SCT_VIDEO;
    c.m_iIndex = 0;
  }));
  const std::string sStop = server.CommandText(Command(C::CMD_STOP_STREAMING, [](C& c) {
    c.m_eMediaType = SCT_VIDEO;
    c.m_iIndex = 0;
  }));
  CXmlMonitor first;
  ASSERT_TRUE(first.Start(server.iPort, "admin", "adminpw", {sStart, first.Wait("stop"), sStop}));
  ASSERT_TRUE(server.PumpUntil([&] { return first.Has(kAnswered); })) << first.Received();
  EXPECT_EQ(server.BoardCalls(), std::vector<std::string>{"StartStreamingVideo(0)"});

  CXmlMonitor second;
  ASSERT_TRUE(second.Start(server.iPort, "admin", "adminpw", {sStart, second.Wait("stop"), sStop}));
  ASSERT_TRUE(server.PumpUntil([&] { return second.Has(kAnswered); })) << second.Received();
  EXPECT_EQ(server.BoardCalls(), (std::vector<std::string>{"StartStreamingVideo(0)", "RefreshVideoEncoder(0,0)"}));

  // The first viewer leaves: the stream goes on for the second.
  first.Go("stop");
  ASSERT_TRUE(server.PumpUntil([&] { return Count(first.Received(), kAnswered) == 2; })) << first.Received();
  EXPECT_EQ(server.BoardCalls(), (std::vector<std::string>{"StartStreamingVideo(0)", "RefreshVideoEncoder(0,0)"}));

  second.Go("stop");
  ASSERT_TRUE(server.PumpUntil([&] { return Count(second.Received(), kAnswered) == 2; })) << second.Received();
  EXPECT_EQ(server.BoardCalls(), (std::vector<std::string>{"StartStreamingVideo(0)", "RefreshVideoEncoder(0,0)",
                                                           "StopStreamingVideo(0)"}));
  for (const std::string& sCall : server.Board().Calls())
    EXPECT_EQ(sCall.find("Restart"), std::string::npos) << sCall;
}

// ---- Sleep with the modems off ------------------------------------------------------------------

// "Send SMS" over the wire lands in the modems' queue as written; an SMS
// "status" command (as a modem hands it over) answers its sender with a
// summary with the hub's connection counts.
TEST(BehaviourEndToEnd, SendSmsOverTheWireIsQueuedAndTheStatusSmsGivesTheHubsCounts) {
  SBoardServer server;
  ASSERT_TRUE(server.bServing);
  CTestBoard& board = server.Board();
  board.ChangeRecords(
      [](SBehaviourRecords& records) { records.m_Config.m_wsSMSCommandAuthCode = L"c0de"; });
  const C send = Command(C::CMD_SEND_SMS, [](C& c) {
    c.m_wsPhoneNumber = L"+4477";
    c.m_wsText = L"Back at 5";
  });
  std::unique_ptr<CXmlMonitor> pAdmin = server.Monitor("admin", {server.CommandText(send)});
  ASSERT_TRUE(pAdmin);
  EXPECT_EQ(pAdmin->Received().find(kRejected), std::string::npos);

  std::wstring wsNumber;
  EPhoneNumberType eType = PNT_LOCAL;
  std::wstring wsText;
  ASSERT_TRUE(board.GetNextSMSMessageToSend(wsNumber, eType, wsText));
  EXPECT_EQ(wsNumber, L"+4477");
  EXPECT_EQ(eType, PNT_FROM_NUMBER);
  EXPECT_EQ(wsText, L"Back at 5");
  EXPECT_FALSE(board.GetNextSMSMessageToSend(wsNumber, eType, wsText));

  const int iActive = server.rig.Hub()->GetNumActiveConnections();
  const int iAll = server.rig.Hub()->GetNumConnections();
  EXPECT_EQ(board.VerifyAndProcessTextCommand(L"555", false, L"c0de status"), 1);
  ASSERT_TRUE(board.GetNextSMSMessageToSend(wsNumber, eType, wsText));
  EXPECT_EQ(wsNumber, L"555");
  EXPECT_EQ(eType, PNT_LOCAL);
  const std::wstring wsConnections =
      L"\nConnections: " + std::to_wstring(iActive) + L"/" + std::to_wstring(iAll) + L"\n";
  EXPECT_NE(wsText.find(wsConnections), std::wstring::npos);
  EXPECT_EQ(wsText.find(L"ID: 7\n"), 0u);
}

// "Sleep Minutes" with limit 3 over the wire on a unit with one modem: the
// modem is switched off, "enable modems" waits the minutes on the main
// scheduler and switches it on again; the unit itself never sleeps, shuts
// down or restarts.
TEST(BehaviourEndToEnd, SleepWithTheModemsOffSwitchesTheModemOffAndOnAfterTheMinutes) {
  CTestModem modem;  // outlives the board that holds it
  SBoardServer server;
  ASSERT_TRUE(server.bServing);
  server.Board().RegisterModem(&modem);
  server.Board().RegisterModem(&modem);
  EXPECT_EQ(modem.RefCount(), 1);
  const C sleep = Command(C::CMD_SLEEP_MINUTES, [](C& c) {
    c.m_iValue = 2;
    c.m_eOperationLimit = DOL_WIRELESS_MODEMS_DISABLED;
  });
  std::unique_ptr<CXmlMonitor> pMonitor = server.Monitor("admin", {server.CommandText(sleep)});
  ASSERT_TRUE(pMonitor);
  EXPECT_EQ(modem.Calls(), std::vector<std::string>{"modem off"});
  EXPECT_FALSE(server.Board().AreModemsEnabled());
  EXPECT_EQ(vrxtest::QueuedJobs(server.Main(), B::ENABLE_MODEMS_JOB), 1);
  EXPECT_EQ(vrxtest::QueuedJobs(server.Main(), B::CONNECTIONLESS_RESET_JOB), 0);

  server.Advance(2 * kMinute - 1);
  EXPECT_EQ(modem.Calls(), std::vector<std::string>{"modem off"});
  server.Advance(1);
  EXPECT_EQ(modem.Calls(), (std::vector<std::string>{"modem off", "modem on"}));
  EXPECT_TRUE(server.Board().AreModemsEnabled());
  EXPECT_EQ(vrxtest::QueuedJobs(server.Main(), B::ENABLE_MODEMS_JOB), 0);

  EXPECT_TRUE(server.Board().CallsOf("SleepUntil").empty());
  EXPECT_TRUE(server.Board().CallsOf("Shutdown").empty());
  EXPECT_TRUE(server.Board().CallsOf("RestartSystem").empty());
  for (const std::string& sAction : vrxtest::Recorder().Actions()) {
    EXPECT_NE(sAction, "poweroff");
    EXPECT_NE(sAction, "reboot");
  }
  EXPECT_EQ(pMonitor->Received().find(kRejected), std::string::npos);
  server.Board().ReleaseModem(&modem);
  EXPECT_EQ(modem.RefCount(), 0);
}

}  // namespace
