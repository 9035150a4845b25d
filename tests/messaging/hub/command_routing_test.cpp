// Device commands through a real hub: a monitor's command message as bytes
// on a real context (answered with "Device Command Rejected" carrying the
// command's XML when it does not go through), routing to a local device, a
// remote device's default connection or a server by index, the stream
// viewers kept in the streaming map ("Start Streaming" reaches the device
// only for a new stream, later viewers refresh the encoder), local-storage
// commands by machine role and connection, and the user-access requests of
// remote devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "messaging/hub/MonitorChannel.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/connection_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/routing_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::SPeer;

constexpr int kLocal = 11;
constexpr int kRemote = 5;
constexpr int kOtherRemote = 6;
constexpr int kUnknown = 77;

using ECommand = SCaptureDeviceCommand::ECommandType;

SCaptureDeviceCommand Command(ECommand eType, int iDeviceID, ESourceChannelType eMedia = SCT_VIDEO,
                              int iIndex = 0) {
  SCaptureDeviceCommand command;
  command.m_eType = eType;
  command.m_iDeviceID = iDeviceID;
  command.m_eMediaType = eMedia;
  command.m_iIndex = iIndex;
  return command;
}

size_t CountOf(const std::string& sText, const std::string& sWhat) {
  size_t uCount = 0;
  for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + 1)) ++uCount;
  return uCount;
}

std::vector<ECommand> TypesOf(const std::vector<SCaptureDeviceCommand>& vCommands) {
  std::vector<ECommand> v;
  for (const auto& command : vCommands) v.push_back(command.m_eType);
  return v;
}

// A hub with the routing streaming map and recorders, its local device 11
// (video 0 and 1 enabled, 2 disabled; audio 0 enabled), the remote device 5
// over an accepted connection (video 0 enabled) and the users "ann"
// (Active), "vic" (Passive) and "root" (Administrative); unidentified
// peers hold Passive.
struct SRoutingRig {
  explicit SRoutingRig(ISchedulerClock* pClock = nullptr) : hub(pClock, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(true);
    tables.SetDefaultDeviceAccessLevel(DAL_PASSIVE);
    AddUser(L"ann", DAL_ACTIVE);
    AddUser(L"vic", DAL_PASSIVE);
    AddUser(L"root", DAL_ADMINISTRATIVE);
    pLocal.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kLocal, L"Front"));
    CCaptureDeviceStatus& status = pLocal->m_Status;
    status.m_vVideoChannels.resize(3);
    status.m_vVideoChannels[2].m_bEnabled = false;
    status.m_vAudioChannels.resize(1);
    hub->RegisterCaptureDeviceHandler(pLocal.Get());
    pRemote = AddRemote(kRemote, devicePeer);
  }
  ~SRoutingRig() {
    for (SPeer* pPeer : vPeersWithChannels) (*pPeer)->SetMonitorChannel(nullptr);
    hub->GetMonitorChannels()->LoseAllMonitors();
    hub->GetCaptureDeviceChannels()->LoseAllDevices();
    hub->UnregisterCaptureDevices();
    for (CCaptureDeviceChannel* p : vRemotes) p->Release();
  }
  void AddUser(const std::wstring& wsName, EDeviceAccessLevel eLevel) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({wsName, wsName + L"pw", L""});
    });
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDefaultUserAccessPermissionsTable.push_back({wsName, eLevel});
    });
  }
  // A remote device whose only (so default) connection is the peer's,
  // with its video channel 0 enabled.
  CCaptureDeviceChannel* AddRemote(int iDeviceID, SPeer& peer) {
    CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(iDeviceID);
    pDevice->ChangeRecords([](SCaptureDeviceRecords& records) { records.m_Status.m_vVideoChannels.resize(1); });
    pDevice->AddConnectionContext(peer.Get());
    bool bNewContext = false;
    bool bNewDevice = false;
    EXPECT_TRUE(hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
        pDevice, peer.Get(), bNewContext, bNewDevice));
    vRemotes.push_back(pDevice);
    return pDevice;
  }
  // The user logs in on the peer, which gets a monitor channel; its ID.
  uint32_t Login(SPeer& peer, const std::wstring& wsUser) {
    CMonitorIdentification identification;
    identification.m_wsUserName = wsUser;
    identification.m_wsPassword = wsUser + L"pw";
    EXPECT_EQ(1, hub->HandleMonitorIdentification(peer.Get(), identification, true));
    vPeersWithChannels.push_back(&peer);
    CStickyScope scope;
    auto* pChannel = dynamic_cast<CMonitorChannel*>(peer->GetMonitorChannel(scope));
    return pChannel ? pChannel->GetMonitorChannelID() : 0;
  }
  std::string Text(IXMLAble& record) {
    std::string sText;
    EXPECT_TRUE(hub->CreateXMLMessageString(record, sText));
    return sText;
  }
  // The commands the remote device's connection was sent.
  std::vector<SCaptureDeviceCommand> SentCommands(SPeer& peer) {
    std::vector<SCaptureDeviceCommand> v;
    const std::string sSent = peer.Sent();
    for (size_t nAt = sSent.find("<vrx:CaptureDeviceCommand"); nAt != std::string::npos;
         nAt = sSent.find("<vrx:CaptureDeviceCommand", nAt + 1)) {
      const size_t nOpen = sSent.rfind("<vrx:Message", nAt);
      const size_t nEnd = sSent.find("</vrx:Message>", nAt);
      if (nOpen == std::string::npos || nEnd == std::string::npos) break;
      const std::string sText = sSent.substr(nOpen, nEnd + 14 - nOpen);
      CEasyXML document;
      CEasyXMLNode xnRoot = document.LoadFromText(sText.data(), static_cast<int>(sText.size()));
      SCaptureDeviceCommand command;
      CEasyXMLNode xnCommand = xnRoot.GetChildByName(L"vrx:CaptureDeviceCommand");
      if (xnCommand.IsValid() && command.FromXML(xnCommand)) v.push_back(command);
    }
    return v;
  }

  vrxtest::CRoutingServices services;
  vrxtest::CTestHubInstance hub;
  SPeer devicePeer{true, "10.0.0.5", hub.Get()};
  CStickyPtr<CTestCaptureDevice> pLocal;
  CCaptureDeviceChannel* pRemote = nullptr;
  std::vector<CCaptureDeviceChannel*> vRemotes;
  std::vector<SPeer*> vPeersWithChannels;
};

// ---- A monitor's command message ----------------------------------------------------------------

TEST(HubCommandRouting, AMonitorsCommandIsRoutedOrAnsweredWithItsXML) {
  struct SRow {
    const char* szName;
    const wchar_t* wszUser;  // null: the peer never logs in
    bool bMediaMessages;
    SCaptureDeviceCommand command;
    int iLocalCommands;      // reaching the local device
    int iRemoteCommands;     // sent to the remote device
    bool bRejected;          // "Device Command Rejected" to the monitor
    const char* szLogged;    // a warning logged, or null
    bool bRouted = true;     // it passed the checks and was routed
  };
  SCaptureDeviceCommand bitrate = Command(SCaptureDeviceCommand::CMD_SET_BIT_RATE, kLocal);
  bitrate.m_iBitrate = 512;
  SCaptureDeviceCommand remote = Command(SCaptureDeviceCommand::CMD_REFRESH_ENCODER, kRemote);
  const std::vector<SRow> rows = {
      {"a local device's command", L"root", true, bitrate, 1, 0, false, nullptr},
      {"a remote device's command", L"root", true, remote, 0, 1, false, nullptr},
      {"below the sender's level", L"vic", true, bitrate, 0, 0, true,
       "Command Rejection (internal permissions)", false},
      {"an unknown device", L"root", true, Command(SCaptureDeviceCommand::CMD_SET_BIT_RATE, kUnknown),
       0, 0, true, "Failed to find channel for device command"},
      {"device ID 0", L"root", true, Command(SCaptureDeviceCommand::CMD_SET_BIT_RATE, 0), 0, 0, false,
       nullptr},
      {"device ID below 0", L"root", true, Command(SCaptureDeviceCommand::CMD_SET_BIT_RATE, -4), 0, 0,
       false, nullptr},
      {"media messages off", L"root", false, bitrate, 0, 0, false, nullptr},
      {"no monitor channel", nullptr, true, Command(SCaptureDeviceCommand::CMD_REFRESH_ENCODER, kLocal),
       0, 0, true, "Command Rejection (no monitor channel)", false},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szName);
    SRoutingRig rig;
    SPeer monitor(true, "10.0.0.9", rig.hub.Get());
    const uint32_t uID = row.wszUser ? rig.Login(monitor, row.wszUser) : 0;
    monitor->SetMediaMessagesEnabled(row.bMediaMessages);
    SCaptureDeviceCommand command = row.command;
    command.m_wsMonitorsChain = L"40";  // the monitor's own forwarders
    const std::string sBefore = monitor.Sent();
    monitor.Receive(rig.Text(command));

    const auto vLocal = rig.pLocal->Commands();
    ASSERT_EQ(static_cast<int>(vLocal.size()), row.iLocalCommands);
    const auto vRemote = rig.SentCommands(rig.devicePeer);
    ASSERT_EQ(static_cast<int>(vRemote.size()), row.iRemoteCommands);
    // What goes on carries the sender's monitor ID first.
    const std::wstring wsChain = std::to_wstring(uID) + L",40";
    for (const auto& sent : vLocal) EXPECT_EQ(sent.m_wsMonitorsChain, wsChain);
    for (const auto& sent : vRemote) EXPECT_EQ(sent.m_wsMonitorsChain, wsChain);
    if (!vLocal.empty()) {
      EXPECT_EQ(vLocal[0].m_iBitrate, 512);
      EXPECT_EQ(rig.pLocal->CommandContexts()[0], static_cast<INetworkCommandContext*>(monitor.Get()));
    }

    const std::string sAnswer = monitor.Sent().substr(sBefore.size());
    const auto vRejected = vrxtest::RejectedCommands(sAnswer);
    ASSERT_EQ(vRejected.size(), row.bRejected ? 1u : 0u) << sAnswer;
    if (row.bRejected) {
      const auto vMessages = vrxtest::SentMonitorMessages(sAnswer);
      ASSERT_EQ(vMessages.size(), 1u);
      EXPECT_NE(vMessages[0].m_wsValue.find(L"<vrx:CaptureDeviceCommand"), std::wstring::npos);
      EXPECT_EQ(vRejected[0].m_eType, command.m_eType);
      EXPECT_EQ(vRejected[0].m_iDeviceID, command.m_iDeviceID);
      // The chain of the command as it was refused: with the sender's ID
      // once it was routed.
      const std::wstring wsExpected = row.bRouted ? wsChain : L"40";
      EXPECT_EQ(vMessages[0].m_wsMonitorsChain, wsExpected);
      EXPECT_EQ(vRejected[0].m_wsMonitorsChain, wsExpected);
    } else if (row.iLocalCommands + row.iRemoteCommands == 0) {
      EXPECT_EQ(sAnswer, "");  // dropped without a word
    }
    if (row.szLogged) {
      EXPECT_EQ(rig.hub.Logger().Count(row.szLogged), 1) << rig.hub.Logger().Dump();
    }
  }
}

TEST(HubCommandRouting, AnUnreadableCommandIsDroppedUnanswered) {
  SRoutingRig rig;
  SPeer monitor(true, "10.0.0.9", rig.hub.Get());
  rig.Login(monitor, L"root");
  SCaptureDeviceCommand send = Command(SCaptureDeviceCommand::CMD_SEND, kLocal);
  send.m_iExtraDataSize = 5;
  std::string sText = rig.Text(send);
  const size_t nSize = sText.find(">5<");
  ASSERT_NE(nSize, std::string::npos) << sText;
  sText.replace(nSize, 3, ">-1<");  // a size no reader may take
  const std::string sBefore = monitor.Sent();
  monitor.Receive(sText);
  EXPECT_TRUE(rig.pLocal->Commands().empty());
  EXPECT_EQ(monitor.Sent(), sBefore);
}

TEST(HubCommandRouting, AServerIndexCountsOnlyFromThisUnitOrAConnectionItOpened) {
  SRoutingRig rig;
  // Device IDs of server-indexed commands name connections of this unit;
  // the set holds none here.
  // ("Text Message" carries its machine role on the wire.)
  SCaptureDeviceCommand indexed = Command(SCaptureDeviceCommand::CMD_TEXT_MESSAGE, kLocal);
  indexed.m_eMachineRole = MR_SERVER;
  indexed.m_wsText = L"hello";
  ASSERT_TRUE(indexed.IsServerIndexed());

  // From this unit: a server's index, and there is no such connection.
  EXPECT_FALSE(rig.hub->SendCommandToDevice(indexed, nullptr, true));
  EXPECT_EQ(rig.hub.Logger().Count("Failed to find connection for server indexed device command"), 1);
  EXPECT_TRUE(rig.pLocal->Commands().empty());

  // A server this unit connected to: the same, and its monitor hears of it.
  SPeer server(false, "10.0.0.20", rig.hub.Get());
  rig.Login(server, L"");
  {
    vrxtest::SHandledMessage message(rig.Text(indexed));
    CMutexProtection lock(server->GetConversationMutex());
    rig.hub->HandleCaptureDeviceCommandMessage(server.Get(), message.Get());
  }
  EXPECT_EQ(rig.hub.Logger().Count("Failed to find connection for server indexed device command"), 2);
  const auto vRejected = vrxtest::RejectedCommands(server.Sent());
  ASSERT_EQ(vRejected.size(), 1u);
  EXPECT_EQ(vRejected[0].m_eMachineRole, MR_SERVER);
  EXPECT_TRUE(rig.pLocal->Commands().empty());

  // A peer that connected here claims the role: the command is its
  // device's, checked and routed as any other.
  SPeer accepted(true, "10.0.0.21", rig.hub.Get());
  rig.Login(accepted, L"root");
  accepted.Receive(rig.Text(indexed));
  EXPECT_EQ(rig.hub.Logger().Count("Failed to find connection for server indexed device command"), 2);
  ASSERT_EQ(rig.pLocal->Commands().size(), 1u);
  EXPECT_EQ(rig.pLocal->Commands()[0].m_wsText, L"hello");
  EXPECT_TRUE(vrxtest::RejectedCommands(accepted.Sent()).empty());
}

TEST(HubCommandRouting, ARemoteDeviceWithoutADefaultConnectionIsLoggedAndRefused) {
  SRoutingRig rig;
  SPeer other(true, "10.0.0.6", rig.hub.Get());
  CCaptureDeviceChannel* pDevice = rig.AddRemote(kOtherRemote, other);
  pDevice->RemoveConnectionContext(other.Get());
  SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_SET_BIT_RATE, kOtherRemote);
  EXPECT_FALSE(rig.hub->SendCommandToDevice(command, nullptr, true));
  EXPECT_EQ(rig.hub.Logger().Count("Failed to find connection context for device command"), 1);
  EXPECT_EQ(other.Sent().find("CaptureDeviceCommand"), std::string::npos);
}

// ---- Stream viewers ---------------------------------------------------------------------------

// A viewer's command over the peer's connection, with the viewer's monitor
// ID first in its chain.
bool View(SRoutingRig& rig, SPeer& peer, ECommand eType, int iViewer, int iDeviceID,
          ESourceChannelType eMedia = SCT_VIDEO, int iIndex = 0) {
  SCaptureDeviceCommand command = Command(eType, iDeviceID, eMedia, iIndex);
  command.m_wsMonitorsChain = std::to_wstring(iViewer);
  return rig.hub->SendCommandToDevice(command, peer.Get(), true);
}

TEST(HubCommandRouting, LaterViewersRefreshTheEncoderUpToFiveTargetsAndNeverRestartTheStream) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  auto& map = rig.services.Map();
  for (int iViewer = 1; iViewer <= 7; ++iViewer)
    EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, iViewer, kLocal));
  // The first viewer's command started the stream; viewers 2 to 5 each
  // asked for a fresh key frame of the broadcast encoder; 6 and 7 nothing.
  const auto vCommands = rig.pLocal->Commands();
  std::vector<ECommand> vExpected = {SCaptureDeviceCommand::CMD_START_STREAMING};
  vExpected.insert(vExpected.end(), 4, SCaptureDeviceCommand::CMD_REFRESH_ENCODER);
  ASSERT_EQ(TypesOf(vCommands), vExpected);
  for (size_t i = 1; i < vCommands.size(); ++i) {
    EXPECT_EQ(vCommands[i].m_eStreamDestination, MSD_BROADCAST);
    EXPECT_EQ(vCommands[i].m_eMediaType, SCT_VIDEO);
    EXPECT_EQ(vCommands[i].m_iIndex, 0);
  }
  EXPECT_EQ(vCommands[0].m_wsMonitorsChain, L"1");
  // Each viewer was connected and got the stream's headers.
  const auto vNotes = map.Notes();
  for (int iViewer = 1; iViewer <= 7; ++iViewer) {
    const std::string sTarget = "11:1:0 1/" + std::to_string(iViewer);
    EXPECT_EQ(std::count(vNotes.begin(), vNotes.end(), "connect " + sTarget), 1);
    EXPECT_EQ(std::count(vNotes.begin(), vNotes.end(), "headers " + sTarget), 1);
  }
  SStreamSource source;
  source.m_iDeviceID = kLocal;
  source.m_eChannelType = SCT_VIDEO;
  ASSERT_TRUE(map.Stream(source));
  EXPECT_EQ(map.Stream(source)->GetNumEncoderTargets(MSD_BROADCAST), 7);
}

TEST(HubCommandRouting, OnlyTheLastViewersStopReachesTheDevice) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  rig.services.Recorders().m_bRecordTraffic = true;
  ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kLocal));
  ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 2, kLocal));
  rig.pLocal->ClearCalls();
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_STOP_STREAMING, 1, kLocal));
  EXPECT_EQ(rig.pLocal->Commands().size(), 2u);  // start and refresh only
  EXPECT_TRUE(rig.pLocal->Calls().empty());      // broadcast still has a viewer
  EXPECT_EQ(rig.services.Recorders().Notes(),
            (std::vector<std::string>{"setup 11 v0 a-1 r8", "stop 11:1:0"}));
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_STOP_STREAMING, 2, kLocal));
  const auto vCommands = rig.pLocal->Commands();
  ASSERT_EQ(vCommands.size(), 3u);
  EXPECT_EQ(vCommands[2].m_eType, SCaptureDeviceCommand::CMD_STOP_STREAMING);
  // A stop for a stream that is not there goes on as well.
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_STOP_STREAMING, 2, kLocal, SCT_AUDIO));
  EXPECT_EQ(rig.pLocal->Commands().size(), 4u);
}

TEST(HubCommandRouting, ANewStreamsTrafficIsRecordedAndTheRecorderKeptInTheStream) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  rig.services.Recorders().m_bRecordTraffic = true;
  ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kLocal, SCT_AUDIO, 0));
  ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kRemote));
  EXPECT_EQ(rig.services.Recorders().Notes(),
            (std::vector<std::string>{"setup 11 v-1 a0 r8", "setup 5 v0 a-1 r8"}));
  SStreamSource audio;
  audio.m_iDeviceID = kLocal;
  audio.m_eChannelType = SCT_AUDIO;
  ASSERT_TRUE(rig.services.Map().Stream(audio));
  EXPECT_EQ(rig.services.Map().Stream(audio)->RecorderID(), 1);
  // The remote device's stream was started over its default connection.
  const auto vSent = rig.SentCommands(rig.devicePeer);
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].m_eType, SCaptureDeviceCommand::CMD_START_STREAMING);
}

TEST(HubCommandRouting, AFirstViewerOfADestinationIsToldToTheLocalDeviceInsteadOfARefresh) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  // This unit records the channel: the recording destination's viewer.
  SCaptureDeviceCommand record = Command(SCaptureDeviceCommand::CMD_START_STREAMING, kLocal);
  ASSERT_TRUE(rig.hub->SendCommandToDevice(record, nullptr, true));
  EXPECT_EQ(rig.services.Map().Notes().front(), "connect 11:1:0 0/0");
  rig.pLocal->ClearCalls();
  ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 3, kLocal));
  EXPECT_EQ(rig.pLocal->Commands().size(), 1u);  // only the first start
  EXPECT_EQ(rig.pLocal->Calls(), std::vector<std::string>{"destination"});
  // The broadcast loses its only viewer: told again; the stream stays.
  rig.pLocal->ClearCalls();
  ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_STOP_STREAMING, 3, kLocal));
  EXPECT_EQ(rig.pLocal->Calls(), std::vector<std::string>{"destination"});
  EXPECT_EQ(rig.pLocal->Commands().size(), 1u);
}

TEST(HubCommandRouting, StartsThatFindNoEnabledChannelAreSwallowedAndOtherFormatsPassUntouched) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kLocal, SCT_VIDEO, 2));
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kLocal, SCT_VIDEO, 9));
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kUnknown));
  EXPECT_TRUE(rig.pLocal->Commands().empty());
  EXPECT_TRUE(rig.services.Map().Notes().empty());
  EXPECT_EQ(rig.hub.Logger().Count("Failed to find channel for device command"), 0);

  // A viewer on a web or RTMP connection (here ones this unit opened, whose
  // format is known from the start) is a guest monitor.
  for (EConnectionFormat eFormat : {CF_RTMP, CF_HTTP, CF_RTSP}) {
    vrxtest::CRecordingXMLLogger logger;
    vrxtest::CFakeProvider provider;
    CStickyPtr<vrxtest::CFakeConnection> pConnection(vrxtest::NewFakeConnection());
    CStickyPtr<CMessagingConnnectionContext> pContext(
        new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>());
    {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->SetTCPContextParameters(rig.hub.Get(), pConnection.Get(), false, "10.0.0.32",
                                        "10.0.0.32", 40002, false, &logger, &provider, eFormat, false);
    }
    ASSERT_EQ(pContext->GetFormat(), eFormat);
    SCaptureDeviceCommand start = Command(SCaptureDeviceCommand::CMD_START_STREAMING, kLocal, SCT_AUDIO, 0);
    start.m_wsMonitorsChain = std::to_wstring(static_cast<int>(eFormat)) + L",1";
    EXPECT_TRUE(rig.hub->SendCommandToDevice(start, pContext.Get(), true));
    pContext->Disconnect();
  }
  EXPECT_EQ(rig.services.Map().Notes(),
            (std::vector<std::string>{"connect 11:2:0 2/3", "headers 11:2:0 2/3", "connect 11:2:0 2/4",
                                      "headers 11:2:0 2/4", "connect 11:2:0 2/5", "headers 11:2:0 2/5"}));
  ASSERT_EQ(rig.pLocal->Commands().size(), 3u);  // a start, then two refreshes
  rig.services.Map().ClearNotes();
  const size_t uBefore = rig.pLocal->Commands().size();

  // A WebSocket or tracker connection keeps no viewers: the command goes
  // to the device as it is.
  for (EConnectionFormat eFormat : {CF_WEBSOCKET, CF_TRACKER_UDP}) {
    vrxtest::CRecordingXMLLogger logger;
    vrxtest::CFakeProvider provider;
    CStickyPtr<vrxtest::CFakeConnection> pConnection(vrxtest::NewFakeConnection());
    CStickyPtr<CMessagingConnnectionContext> pContext(
        new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>());
    {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->SetTCPContextParameters(rig.hub.Get(), pConnection.Get(), false, "10.0.0.31",
                                        "10.0.0.31", 40001, false, &logger, &provider, eFormat, false);
    }
    ASSERT_EQ(pContext->GetFormat(), eFormat);
    SCaptureDeviceCommand start = Command(SCaptureDeviceCommand::CMD_START_STREAMING, kLocal, SCT_VIDEO, 2);
    EXPECT_TRUE(rig.hub->SendCommandToDevice(start, pContext.Get(), true));
    pContext->Disconnect();
  }
  const auto vCommands = rig.pLocal->Commands();
  ASSERT_EQ(vCommands.size(), uBefore + 2);
  EXPECT_EQ(vCommands[uBefore].m_eType, SCaptureDeviceCommand::CMD_START_STREAMING);
  EXPECT_EQ(vCommands[uBefore + 1].m_eType, SCaptureDeviceCommand::CMD_START_STREAMING);
  EXPECT_EQ(vCommands[uBefore].m_iIndex, 2);  // the disabled channel
  EXPECT_TRUE(rig.services.Map().Notes().empty());
}

TEST(HubCommandRouting, MultipleChannelsGoToTheDeviceOnlyForNewStreams) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  rig.services.Recorders().m_bRecordTraffic = true;
  SCaptureDeviceCommand multiple =
      Command(SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS, kLocal);
  multiple.m_viIndices = {0, 1, 2};  // 2 is disabled
  multiple.m_wsMonitorsChain = L"4";
  EXPECT_TRUE(rig.hub->SendCommandToDevice(multiple, peer.Get(), true));
  ASSERT_EQ(rig.pLocal->Commands().size(), 1u);
  EXPECT_EQ(rig.services.Recorders().Notes(),
            (std::vector<std::string>{"setup 11 v0 a-1 r8", "setup 11 v1 a-1 r8"}));
  EXPECT_EQ(rig.services.Map().Notes(),
            (std::vector<std::string>{"connect 11:1:0 1/4", "headers 11:1:0 1/4", "connect 11:1:1 1/4",
                                      "headers 11:1:1 1/4"}));
  // A second viewer makes no new stream: the command stops here.
  multiple.m_wsMonitorsChain = L"5";
  EXPECT_TRUE(rig.hub->SendCommandToDevice(multiple, peer.Get(), true));
  EXPECT_EQ(rig.pLocal->Commands().size(), 1u);
  // Nor does a device that is not known.
  multiple.m_iDeviceID = kUnknown;
  EXPECT_TRUE(rig.hub->SendCommandToDevice(multiple, peer.Get(), true));
  EXPECT_EQ(rig.hub.Logger().Count("Failed to find channel for device command"), 0);
}

TEST(HubCommandRouting, MediaHeadersOfALocalDeviceAreSentHereAndARemoteOnesRequestGoesOn) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_SEND_MEDIA_HEADERS, 6, kLocal));
  EXPECT_EQ(rig.services.Map().Notes(), std::vector<std::string>{"headers 11:1:0 1/6"});
  EXPECT_TRUE(rig.pLocal->Commands().empty());
  EXPECT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_SEND_MEDIA_HEADERS, 6, kRemote));
  ASSERT_EQ(rig.SentCommands(rig.devicePeer).size(), 1u);
}

TEST(HubCommandRouting, AnEndedCallLeavesTheMonitorChannelAndStillReachesTheDevice) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  rig.Login(peer, L"ann");
  CStickyScope scope;
  auto* pChannel = dynamic_cast<CMonitorChannel*>(peer->GetMonitorChannel(scope));
  ASSERT_NE(pChannel, nullptr);
  pChannel->AddDeviceCall(kLocal);
  SCaptureDeviceCommand call = Command(SCaptureDeviceCommand::CMD_CALL_REQUEST, kLocal);
  call.m_bEnable = true;
  EXPECT_TRUE(rig.hub->SendCommandToDevice(call, peer.Get(), true));
  EXPECT_EQ(pChannel->GetDeviceCalls().count(kLocal), 1u);
  call.m_bEnable = false;
  EXPECT_TRUE(rig.hub->SendCommandToDevice(call, peer.Get(), true));
  EXPECT_TRUE(pChannel->GetDeviceCalls().empty());
  EXPECT_EQ(rig.pLocal->Commands().size(), 2u);
}

TEST(HubCommandRouting, ARemoteDevicesStreamsAreAskedForAgainVideoFirst) {
  SRoutingRig rig;
  SPeer peer(true, "10.0.0.30", rig.hub.Get());
  rig.pRemote->ChangeRecords([](SCaptureDeviceRecords& records) {
    records.m_Status.m_vVideoChannels.resize(3);
    records.m_Status.m_vAudioChannels.resize(1);
  });
  for (int iIndex : {0, 2})
    ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kRemote, SCT_VIDEO, iIndex));
  ASSERT_TRUE(View(rig, peer, SCaptureDeviceCommand::CMD_START_STREAMING, 1, kRemote, SCT_AUDIO, 0));
  const size_t uBefore = rig.SentCommands(rig.devicePeer).size();
  rig.hub->RequestActiveStreamsFromRemoteDevice(kRemote);
  const auto vSent = rig.SentCommands(rig.devicePeer);
  ASSERT_EQ(vSent.size(), uBefore + 2);
  EXPECT_EQ(vSent[uBefore].m_eType, SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS);
  EXPECT_EQ(vSent[uBefore].m_eMediaType, SCT_VIDEO);
  EXPECT_EQ(vSent[uBefore].m_viIndices, (std::vector<int>{0, 2}));
  EXPECT_EQ(vSent[uBefore + 1].m_eMediaType, SCT_AUDIO);
  EXPECT_EQ(vSent[uBefore + 1].m_viIndices, std::vector<int>{0});
  // A device without streams here is asked nothing.
  rig.hub->RequestActiveStreamsFromRemoteDevice(kLocal);
  rig.hub->RequestActiveStreamsFromRemoteDevice(kUnknown);
  EXPECT_EQ(rig.SentCommands(rig.devicePeer).size(), uBefore + 2);
}

// ---- Local storage ------------------------------------------------------------------------------

TEST(HubCommandRouting, StorageCommandsRunHereByRoleCountedOnlyOnConnectionsThisUnitOpened) {
  struct SRow {
    const char* szName;
    EMachineRole eRole;
    int iConnection;  // 0 none, 1 accepted, 2 opened by this unit
    int iDeviceID;
    bool bHere;       // run on this unit, else sent to the device
  } const rows[] = {
      {"local role, made here", MR_LOCAL, 0, kRemote, true},
      {"local role, from a server this unit reached", MR_LOCAL, 2, kRemote, true},
      {"local role claimed by a peer that connected here", MR_LOCAL, 1, kRemote, false},
      {"server role from a server this unit reached", MR_SERVER, 2, kRemote, true},
      {"server role claimed by a peer that connected here", MR_SERVER, 1, kRemote, false},
      {"device role, a remote device", MR_DEVICE, 1, kRemote, false},
      {"device role, this unit's device", MR_DEVICE, 1, kLocal, true},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szName);
    SRoutingRig rig;
    SPeer accepted(true, "10.0.0.40", rig.hub.Get());
    SPeer opened(false, "10.0.0.41", rig.hub.Get());
    CMessagingConnnectionContext* pContext =
        row.iConnection == 0 ? nullptr : (row.iConnection == 1 ? accepted.Get() : opened.Get());
    // (Recording start and stop go to the recorders: recording_commands_test.cpp.)
    for (ECommand eType : {SCaptureDeviceCommand::CMD_DELETE_RECORDING,
                           SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST}) {
      SCaptureDeviceCommand command = Command(eType, row.iDeviceID);
      command.m_eMachineRole = row.eRole;
      EXPECT_TRUE(rig.hub->SendCommandToDevice(command, pContext, true));
    }
    // Run here without a storage thread: at once, by the local device when
    // it is this unit's (else the storage side logs it has none).
    const bool bLocalDevice = row.iDeviceID == kLocal;
    EXPECT_EQ(rig.pLocal->Commands().size(), bLocalDevice ? 2u : 0u);
    EXPECT_EQ(rig.hub.Logger().Count("No local device for the storage command"),
              row.bHere && !bLocalDevice ? 2 : 0);
    EXPECT_EQ(rig.SentCommands(rig.devicePeer).size(), row.bHere ? 0u : 2u);
  }
}

TEST(HubCommandRouting, QueuedStorageCommandsScheduleOneDrainAndAFullQueueIsRefused) {
  vrxtest::CHubTestClock clock;
  SRoutingRig rig(&clock);
  rig.hub->EnqueueLocalStorageCommands(true);
  IScheduler* pStorage = rig.hub->GetLocalStorageScheduler();
  ASSERT_NE(pStorage, rig.hub->GetScheduler());
  const ECommand aTypes[] = {SCaptureDeviceCommand::CMD_DELETE_RECORDING,
                             SCaptureDeviceCommand::CMD_RENAME_RECORDING,
                             SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT,
                             SCaptureDeviceCommand::CMD_DELETE_DIRECTORY};
  for (ECommand eType : aTypes) {
    SCaptureDeviceCommand command = Command(eType, kLocal);
    command.m_eMachineRole = MR_DEVICE;
    EXPECT_TRUE(rig.hub->SendCommandToDevice(command, nullptr, true));
  }
  EXPECT_TRUE(rig.pLocal->Commands().empty());
  // Without a role the command is not taken for this unit's storage: it
  // goes to the device at once.
  SCaptureDeviceCommand roleless = Command(SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST, kLocal);
  EXPECT_TRUE(rig.hub->SendCommandToDevice(roleless, nullptr, true));
  ASSERT_EQ(rig.pLocal->Commands().size(), 1u);
  EXPECT_EQ(rig.hub->GetCommandsQueue().GetCount(), 4);
  EXPECT_EQ(pStorage->CountPresentPendingTasks(), 1);
  (void)pStorage->Poll();
  std::vector<ECommand> vExpected = {SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST};
  vExpected.insert(vExpected.end(), std::begin(aTypes), std::end(aTypes));
  EXPECT_EQ(TypesOf(rig.pLocal->Commands()), vExpected);

  // A full queue loses the command: the monitor that sent it is told.
  SPeer monitor(true, "10.0.0.50", rig.hub.Get());
  rig.Login(monitor, L"root");
  SCaptureDeviceCommand filler = Command(SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST, kLocal);
  filler.m_eMachineRole = MR_DEVICE;
  while (rig.hub->GetCommandsQueue().GetCount() < rig.hub->GetCommandsQueue().GetCapacity())
    ASSERT_TRUE(rig.hub->SendCommandToDevice(filler, nullptr, true));
  SCaptureDeviceCommand refused = Command(SCaptureDeviceCommand::CMD_DELETE_RECORDING, kLocal);
  refused.m_eMachineRole = MR_DEVICE;
  monitor.Receive(rig.Text(refused));
  const auto vRejected = vrxtest::RejectedCommands(monitor.Sent());
  ASSERT_EQ(vRejected.size(), 1u);
  EXPECT_EQ(vRejected[0].m_eType, SCaptureDeviceCommand::CMD_DELETE_RECORDING);
  EXPECT_EQ(rig.hub.Logger().Count("Local storage commands queue full"), 1);
}

// ---- Access between the users of two devices ----------------------------------------------------

// The source device 5 asks over its own connection (devicePeer, user
// "sam" logged in there) for the user of device 6's default connection
// ("tara") to be given or refused access; "sam" holds Passive on 6.
struct SAccessRig : SRoutingRig {
  SAccessRig() {
    AddRemote(kOtherRemote, targetPeer);
    AddUser(L"sam", DAL_PASSIVE);
    AddUser(L"tara", DAL_SEARCHABLE);
    Tables().Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vUserDeviceAccessPermissionsTable.push_back({L"sam", kOtherRemote, DAL_PASSIVE});
    });
    Login(devicePeer, L"sam");
    Login(targetPeer, L"tara");
  }
  CAccessPermissionTables& Tables() { return *hub->GetAccessPermissionTables(); }
  SCaptureDeviceCommand Request(bool bGrant, const std::wstring& wsUser = L"sam") {
    SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_ALLOW_USER_DEVICE_ACCESS, kOtherRemote);
    command.m_iSourceDeviceID = kRemote;
    command.m_wsName = wsUser;
    command.m_bEnable = bGrant;
    return command;
  }
  EDeviceAccessLevel Entry(const std::wstring& wsUser, int iDeviceID) {
    const int iEntry = Tables().FindUserDeviceAccessPermissionEntry(wsUser, iDeviceID);
    std::wstring wsName;
    int iDevice = 0;
    EDeviceAccessLevel eLevel = DAL_UNDEFINED;
    if (iEntry < 0 || !Tables().GetUserDeviceAccessPermissionEntry(iEntry, wsName, iDevice, eLevel))
      return DAL_UNDEFINED;
    return eLevel;
  }
  size_t Entries() { return Tables().Copy().m_vUserDeviceAccessPermissionsTable.size(); }

  SPeer targetPeer{true, "10.0.0.6", hub.Get()};
};

TEST(HubCommandRouting, AnAccessGrantOnlyRaisesTheTargetUsersLevelAndIntroducesTheSource) {
  SAccessRig rig;
  const size_t uPasswords = rig.Tables().Copy().m_vUserPasswordTable.size();
  const size_t uDevicePasswords = rig.Tables().Copy().m_vDevicePasswordTable.size();
  const size_t uEntries = rig.Entries();
  const std::string sTargetBefore = rig.targetPeer.Sent();
  const std::string sSourceBefore = rig.devicePeer.Sent();

  SCaptureDeviceCommand grant = rig.Request(true);
  EXPECT_FALSE(rig.hub->FilterAllowUserDeviceAccessRequest(grant, rig.devicePeer.Get()));
  EXPECT_EQ(rig.Entry(L"tara", kRemote), DAL_ACTIVE);
  EXPECT_EQ(rig.Entries(), uEntries + 1);
  // No password of either side is written into the tables.
  EXPECT_EQ(rig.Tables().Copy().m_vUserPasswordTable.size(), uPasswords);
  EXPECT_EQ(rig.Tables().Copy().m_vDevicePasswordTable.size(), uDevicePasswords);
  // The target's connection learns its level for the source and then the
  // source device itself.
  // (The introduction carries the level once more, after the configuration.)
  const std::string sTarget = rig.targetPeer.Sent().substr(sTargetBefore.size());
  const size_t nLevel = sTarget.find("Set Device Access Level");
  ASSERT_NE(nLevel, std::string::npos) << sTarget;
  EXPECT_LT(nLevel, sTarget.find("<vrx:CaptureDeviceConfig")) << sTarget;
  EXPECT_EQ(CountOf(sTarget, "Set Device Access Level"), 2u);
  EXPECT_NE(sTarget.find("<vrx:DeviceID>5</vrx:DeviceID>", nLevel), std::string::npos) << sTarget;
  EXPECT_EQ(rig.devicePeer.Sent(), sSourceBefore);  // the asking side's level is unchanged

  // Granting again changes nothing and tells no level beyond the
  // introduction's.
  const size_t nAgain = rig.targetPeer.Sent().size();
  EXPECT_FALSE(rig.hub->FilterAllowUserDeviceAccessRequest(grant, rig.devicePeer.Get()));
  EXPECT_EQ(rig.Entries(), uEntries + 1);
  const std::string sAgain = rig.targetPeer.Sent().substr(nAgain);
  EXPECT_EQ(CountOf(sAgain, "Set Device Access Level"), 1u);
  EXPECT_LT(sAgain.find("<vrx:CaptureDeviceConfig"), sAgain.find("Set Device Access Level")) << sAgain;

  // A user already Active on the target: the grant stops here.
  const int iOld = rig.Tables().FindUserDeviceAccessPermissionEntry(L"sam", kOtherRemote);
  ASSERT_GE(iOld, 0);
  rig.Tables().Change([&](CAccessPermissionTables::STables& lists) {
    auto& vEntries = lists.m_vUserDeviceAccessPermissionsTable;
    vEntries.push_back({L"sam", kOtherRemote, DAL_ACTIVE});
    vEntries.erase(vEntries.begin() + iOld);
  });
  EXPECT_TRUE(rig.hub->FilterAllowUserDeviceAccessRequest(grant, rig.devicePeer.Get()));
}

TEST(HubCommandRouting, ARefusalLowersTheAskingUserAndRemovesTheTargetUsersEntry) {
  SAccessRig rig;
  rig.Tables().Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserDeviceAccessPermissionsTable.push_back({L"tara", kRemote, DAL_ADVANCED});
  });
  SCaptureDeviceCommand refuse = rig.Request(false);
  // Through the routing: swallowed, the target device never sees it.
  EXPECT_TRUE(rig.hub->SendCommandToDevice(refuse, rig.devicePeer.Get(), true));
  EXPECT_EQ(rig.Entry(L"sam", kOtherRemote), DAL_SEARCHABLE);
  EXPECT_EQ(rig.Entry(L"tara", kRemote), DAL_UNDEFINED);
  EXPECT_EQ(CountOf(rig.devicePeer.Sent(), "Set Device Access Level"), 1u);
  EXPECT_EQ(CountOf(rig.targetPeer.Sent(), "Set Device Access Level"), 1u);
  EXPECT_EQ(rig.targetPeer.Sent().find("CaptureDeviceCommand"), std::string::npos);
  // Refusing again lowers nothing and removes nothing: nobody is told.
  EXPECT_TRUE(rig.hub->SendCommandToDevice(refuse, rig.devicePeer.Get(), true));
  EXPECT_EQ(CountOf(rig.devicePeer.Sent(), "Set Device Access Level"), 1u);
  EXPECT_EQ(CountOf(rig.targetPeer.Sent(), "Set Device Access Level"), 1u);
}

TEST(HubCommandRouting, AccessRequestsThatFailACheckChangeNothingAndGoNoFurther) {
  struct SRow {
    const char* szName;
    std::function<void(SAccessRig&)> fnSetUp;
    std::function<SCaptureDeviceCommand(SAccessRig&)> fnRequest;
    int iAsking;  // 0 the source's connection, 1 the target's, 2 a connection this unit opened
    bool bFiltered;
    const char* szLogged;
  };
  const std::vector<SRow> rows = {
      {"a connection this unit opened", [](SAccessRig&) {},
       [](SAccessRig& rig) { return rig.Request(true); }, 2, false, nullptr},
      {"an unknown source", [](SAccessRig&) {},
       [](SAccessRig& rig) {
         auto command = rig.Request(true);
         command.m_iSourceDeviceID = kUnknown;
         return command;
       },
       0, true, "Source device not found for access"},
      {"another device's connection", [](SAccessRig&) {},
       [](SAccessRig& rig) { return rig.Request(true); }, 1, true,
       "Source device does not belong to requesting peer"},
      {"an unknown target", [](SAccessRig&) {},
       [](SAccessRig& rig) {
         auto command = rig.Request(true);
         command.m_iDeviceID = kUnknown;
         return command;
       },
       0, true, "Target device not found for access"},
      {"no target monitor channel", [](SAccessRig& rig) { rig.targetPeer->SetMonitorChannel(nullptr); },
       [](SAccessRig& rig) { return rig.Request(true); }, 0, true, "No target monitor channel"},
      {"no target user",
       [](SAccessRig& rig) {
         CStickyScope scope;
         dynamic_cast<CMonitorChannel*>(rig.targetPeer->GetMonitorChannel(scope))->Logout();
       },
       [](SAccessRig& rig) { return rig.Request(true); }, 0, true, "No target monitor identification"},
      {"a grant for a user not logged in on the asking connection", [](SAccessRig&) {},
       [](SAccessRig& rig) { return rig.Request(true, L"root"); }, 0, true,
       "Source user identification could not be verified"},
      {"a refusal for a user not logged in on the asking connection", [](SAccessRig&) {},
       [](SAccessRig& rig) { return rig.Request(false, L"tara"); }, 0, true,
       "Source user identification could not be verified"},
      {"no monitor channel on the asking connection",
       [](SAccessRig& rig) { rig.devicePeer->SetMonitorChannel(nullptr); },
       [](SAccessRig& rig) { return rig.Request(false); }, 0, true, "No source monitor channel"},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szName);
    SAccessRig rig;
    SPeer opened(false, "10.0.0.60", rig.hub.Get());
    row.fnSetUp(rig);
    const auto vBefore = rig.Tables().Copy().m_vUserDeviceAccessPermissionsTable;
    const std::string sTargetBefore = rig.targetPeer.Sent();
    SPeer* apAsking[] = {&rig.devicePeer, &rig.targetPeer, &opened};
    SCaptureDeviceCommand command = row.fnRequest(rig);
    EXPECT_EQ(rig.hub->FilterAllowUserDeviceAccessRequest(command, apAsking[row.iAsking]->Get()),
              row.bFiltered);
    const auto vAfter = rig.Tables().Copy().m_vUserDeviceAccessPermissionsTable;
    ASSERT_EQ(vAfter.size(), vBefore.size());
    for (size_t i = 0; i < vAfter.size(); ++i) EXPECT_EQ(vAfter[i].m_eLevel, vBefore[i].m_eLevel);
    EXPECT_EQ(rig.targetPeer.Sent(), sTargetBefore);
    if (row.szLogged) {
      const auto vLogged = rig.hub.Logger().Find(row.szLogged);
      ASSERT_EQ(vLogged.size(), 1u);
      EXPECT_EQ(vLogged[0].Param("Source user name"), vrxtest::Narrow(command.m_wsName));
    }
  }
}

}  // namespace
