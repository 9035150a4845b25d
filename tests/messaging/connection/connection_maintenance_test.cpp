// The one-second tick of a messaging conversation under the injected clock:
// the maintenance times, near-disconnection at three quarters and the
// timeout at the full time on the TCP and the UDP path, the reconnect
// spacing of a client, the keep-alive traffic of each format, the peer's
// pings, pongs and maintenance requests, the closing context and the
// connection probe. No test waits: every second is a step of the clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/UnitPaths.h"
#include "support/messaging/maintenance_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

using vrxtest::CInjectedClock;
using vrxtest::CFakePacketsSender;
using vrxtest::CFakeConnection;
using vrxtest::CTickHub;
using vrxtest::InflateChunks;
using vrxtest::MaintenanceTypes;

namespace {

using Times = CMessagingConnnectionContext::SConnectionMaintenanceTimes;
using MCC = CMessagingConnnectionContext;

// A manager the reconnects report to (only its address is compared).
class CNullManager : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                IInternetConnection*, EConversationExtent,
                                INetworkConnectionsProvider*) override {}
};

// A context with a hub, a logger and (for TCP) a driven connection; ticks
// advance the injected clock by one second and run the due sending jobs.
struct SRig {
  CTickHub hub;
  vrxtest::CRecordingXMLLogger logger;
  CFakeConnection* pConnection = nullptr;
  MCC* pContext = nullptr;

  SRig() {
    pContext = new AutoDeleteThreadObjectImpl<MCC>();
    pContext->AddRef();
  }
  ~SRig() {
    hub.m_scheduler.AbortAll();
    if (pContext) pContext->Disconnect();
    pContext->Release();
    if (pConnection) pConnection->Release();
    hub.ReleaseSenders();
  }
  SRig(const SRig&) = delete;
  SRig& operator=(const SRig&) = delete;

  void SetUpTCP(bool bAccepted, EConnectionFormat eFormat, const char* szNumeric = "10.1.2.3") {
    pConnection = vrxtest::NewTickConnection();
    pConnection->AddRef();
    pContext->SetTCPContextParameters(&hub, pConnection, bAccepted, "peer.example", szNumeric,
                                      12654, false, &logger, nullptr, eFormat, false);
    pContext->SetDisconnectionTime(60, bAccepted);
  }
  // A UDP packet session with its (recording) packets sender.
  CFakePacketsSender* SetUpUDP(bool bAccepted, const char* szRemote = "10.1.2.3") {
    pContext->SetUDPContextParameters(&hub, bAccepted, szRemote, szRemote, 12655, &logger, nullptr,
                                      CF_VRX_BIN);
    pContext->SetDisconnectionTime(60, bAccepted);
    bool bTargetSet = false;
    EXPECT_TRUE(pContext->InitPacketsSender(bTargetSet));
    EXPECT_TRUE(bTargetSet);
    return hub.LastSender();
  }
  int Tick() {
    CInjectedClock::AdvanceSeconds(1);
    const int iResult = pContext->OneSecondPassed();
    hub.RunJobs();
    return iResult;
  }
  // Ticks until the given second (counted from the set-up) and returns the
  // last result.
  int TickTo(int iSecond, int& iNow) {
    int iResult = 0;
    while (iNow < iSecond) {
      ++iNow;
      iResult = Tick();
    }
    return iResult;
  }
};

// A wire packet parsed back.
struct SParsed {
  int iType = -1;
  uint32_t dwExchangeID = 0;
  uint32_t dwToken = 0;
  uint32_t dwFlags = 0;
};
SParsed Parse(const std::string& sDatagram) {
  SBinaryPacketFields packet;
  SParsed parsed;
  if (packet.ReadItemsFromPacket(sDatagram.data(), static_cast<int>(sDatagram.size())) != 0)
    return parsed;
  parsed.iType = static_cast<int>(packet.m_bptPacketType);
  parsed.dwExchangeID = packet.m_dwExchangeID;
  parsed.dwToken = packet.m_dwConnectionToken;
  parsed.dwFlags = packet.m_dwFlags;
  return parsed;
}

// ---- Maintenance times ----------------------------------------------------------------------------

TEST(MaintenanceTimesTest, DerivedPeriodsAreTruncatedProducts) {
  struct SCase {
    int iSeconds;
    bool bAccepted;
    int iNear, iKeepAlive, iRequest;
  } cases[] = {
      {60, false, 45, 18, 36}, {60, true, 45, 21, 30}, {7, true, 5, 2, 3},
      {10, false, 7, 3, 6},    {3600, true, 2700, 1260, 1800}, {1, false, 0, 0, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.iSeconds) + (c.bAccepted ? " accepted" : " client"));
    Times times;
    times.Set(c.iSeconds, c.bAccepted);
    EXPECT_EQ(times.m_iDisconnectionTime, c.iSeconds);
    EXPECT_EQ(times.m_iNearDisconnectionTime, c.iNear);
    EXPECT_EQ(times.m_iKeepAliveTime, c.iKeepAlive);
    EXPECT_EQ(times.m_iRequestTime, c.iRequest);
  }
  SRig rig;
  const Times& defaults = rig.pContext->GetMaintenanceTimes();
  EXPECT_EQ(defaults.m_iDisconnectionTime, 60);
  EXPECT_EQ(defaults.m_iNearDisconnectionTime, 45);
  EXPECT_EQ(defaults.m_iKeepAliveTime, 18);
  EXPECT_EQ(defaults.m_iRequestTime, 36);
}

TEST(MaintenanceTimesTest, PeerDisconnectionTimeOnlyGrowsAndIsCapped) {
  struct SCase {
    bool bAccepted;
    int iAnnounced;
    int iExpected;
    int iExpectedKeepAlive;
    bool bLogged;
  } cases[] = {
      {false, 5000, 3600, 1080, true},
      {false, 30, 60, 18, false},
      {false, 60, 60, 18, false},
      {true, 90, 90, 31, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iAnnounced);
    SRig rig;
    rig.SetUpTCP(c.bAccepted, CF_VRX_XML);
    rig.logger.Clear();
    rig.pContext->SetPeerDisconnectionTime(c.iAnnounced);
    EXPECT_EQ(rig.pContext->GetMaintenanceTimes().m_iDisconnectionTime, c.iExpected);
    EXPECT_EQ(rig.pContext->GetMaintenanceTimes().m_iKeepAliveTime, c.iExpectedKeepAlive);
    auto vLogged = rig.logger.Find("Disconnection time change");
    ASSERT_EQ(vLogged.size(), c.bLogged ? 1u : 0u) << rig.logger.Dump();
    if (c.bLogged) {
      EXPECT_EQ(vLogged[0].Param("Disconnection time"), std::to_string(c.iExpected));
      EXPECT_EQ(vLogged[0].Param("Remote Address"), "peer.example");
    }
  }
}

// ---- TCP path ---------------------------------------------------------------------------------------

// Near at 45 s, keep-alive at K and "Test Message" once the peer was silent
// for R, timeout at 60 s: a client reconnects, an accepted context is cut.
TEST(ConnectionMaintenanceTest, TcpKeepAliveNearStateAndTimeoutByRole) {
  struct SCase {
    const char* szName;
    bool bAccepted;
    EConnectionFormat eFormat;
    std::vector<std::pair<int, std::string>> vKeepAlive;  // second, message type
  } cases[] = {
      {"client XML", false, CF_VRX_XML, {{18, "Alive"}, {36, "Test Message"}, {54, "Test Message"}}},
      {"client chunks", false, CF_VRX_BIN, {{18, "Alive"}, {36, "Test Message"}, {54, "Test Message"}}},
      {"accepted XML", true, CF_VRX_XML, {{21, "Alive"}, {42, "Test Message"}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SRig rig;
    rig.SetUpTCP(c.bAccepted, c.eFormat);
    if (c.bAccepted) {
      // An accepted stream learns its format from its first message.
      rig.pConnection->Feed(vrxtest::Message(""));
      CMutexProtection lock(rig.pContext->GetConversationMutex());
      ASSERT_TRUE(rig.pContext->Conversation());
      ASSERT_EQ(rig.pContext->GetFormat(), CF_VRX_XML);
    }
    rig.pConnection->HearPeer();
    rig.pConnection->ClearSent();
    int iNow = 0;
    std::vector<std::pair<int, std::string>> vSeen;
    size_t iSentBefore = 0;
    int iNearAt = -1;
    int iTimeoutResult = -1;
    while (iNow < 60) {
      ++iNow;
      const int iResult = rig.Tick();
      if (iNow < 60) {
        ASSERT_EQ(iResult, MCC::TR_KEEP) << iNow;
      }
      if (iNow == 60) iTimeoutResult = iResult;
      if (iNearAt < 0 && rig.pContext->GetTCPNearState() == MCC::NS_NEAR) iNearAt = iNow;
      const std::string& sSent = rig.pConnection->Sent();
      if (sSent.size() != iSentBefore) {
        const std::string sNew = sSent.substr(iSentBefore);
        iSentBefore = sSent.size();
        std::vector<std::string> vTexts =
            c.eFormat == CF_VRX_BIN ? InflateChunks(sNew) : std::vector<std::string>{sNew};
        for (const std::string& sType : MaintenanceTypes(vTexts)) vSeen.emplace_back(iNow, sType);
      }
    }
    EXPECT_EQ(vSeen, c.vKeepAlive);
    EXPECT_EQ(iNearAt, 45);
    EXPECT_EQ(rig.logger.Count("Near disconnection state (TCP)"), 1);
    EXPECT_EQ(iTimeoutResult, MCC::TR_ABANDONED);
    EXPECT_EQ(rig.pContext->GetTCPNearState(), MCC::NS_TIMED_OUT);
    auto vTimeout = rig.logger.Find("TCP Connection Receive Timeout");
    ASSERT_EQ(vTimeout.size(), 1u);
    EXPECT_EQ(vTimeout[0].iSeverity, IBaseLogger::Error);
    EXPECT_EQ(vTimeout[0].Param("TCP Timeout"), "60");
    EXPECT_EQ(rig.pConnection->m_iReconnects, c.bAccepted ? 0 : 1);
    EXPECT_EQ(rig.pConnection->m_iDisconnects, c.bAccepted ? 1 : 0);
    EXPECT_TRUE(rig.pContext->IsInUse());
  }
}

TEST(ConnectionMaintenanceTest, ConnectionThatHeardThePeerHoldsTheTimeoutOff) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML);
  int iNow = 0;
  rig.TickTo(50, iNow);
  // Bytes came (no whole message yet): the connection's own clock restarts.
  rig.pConnection->HearPeer();
  EXPECT_EQ(rig.TickTo(109, iNow), MCC::TR_KEEP);
  EXPECT_EQ(rig.pContext->GetTCPSilence(), 109);
  EXPECT_EQ(rig.pConnection->m_iReconnects, 0);
  EXPECT_EQ(rig.TickTo(110, iNow), MCC::TR_ABANDONED);
  EXPECT_EQ(rig.pConnection->m_iReconnects, 1);
}

TEST(ConnectionMaintenanceTest, TcpProgressLeavesTheNearState) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML);
  int iNow = 0;
  rig.TickTo(46, iNow);
  ASSERT_EQ(rig.pContext->GetTCPNearState(), MCC::NS_NEAR);
  // A whole message arrives and is read by the tick itself.
  rig.pConnection->Feed(vrxtest::Message("<vrx:CaptureDeviceEvent vrx:Type=\"x\"/>"));
  rig.Tick();
  EXPECT_EQ(rig.hub.Elements(), std::vector<std::string>{"vrx:CaptureDeviceEvent"});
  EXPECT_EQ(rig.pContext->GetTCPNearState(), MCC::NS_NORMAL);
  EXPECT_EQ(rig.pContext->GetTCPSilence(), 0);
  auto vLeft = rig.logger.Find("Leaving near disconnection state (TCP)");
  ASSERT_EQ(vLeft.size(), 1u);
  EXPECT_EQ(vLeft[0].Param("Remote Address"), "peer.example");
  EXPECT_EQ(vLeft[0].Param("Local Port"), "<none>");
}

TEST(ConnectionMaintenanceTest, ReaderTroubleEndsTheTickAndLeavesTheContextToItsOwner) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML);
  rig.pConnection->m_iReadQueueStatusOverride = IConnection::ReadQueueEnded;
  EXPECT_EQ(rig.Tick(), MCC::TR_ENDED);
  EXPECT_TRUE(rig.pContext->IsInUse());
  auto vLogged = rig.logger.Find("Read queue status: error");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].iSeverity, IBaseLogger::Warning);
  // Nothing else was attempted: no keep-alive went out.
  EXPECT_TRUE(rig.pConnection->Sent().empty());
}

TEST(ConnectionMaintenanceTest, FullWriteQueueSendsNoKeepAlive) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML);
  rig.pConnection->m_iAvailable = 0;
  int iNow = 0;
  rig.TickTo(18, iNow);
  EXPECT_TRUE(rig.pConnection->Sent().empty());
  EXPECT_FALSE(rig.pContext->PollConnectionMaintenanceMessages());
  rig.pConnection->m_iAvailable = 100000;
  EXPECT_TRUE(rig.pContext->PollConnectionMaintenanceMessages());
  EXPECT_EQ(MaintenanceTypes({rig.pConnection->Sent()}), std::vector<std::string>{"Alive"});
}

// ---- Reconnects --------------------------------------------------------------------------------------

TEST(ConnectionMaintenanceTest, ClosedClientReconnectsAtOnceThenEveryTenSeconds) {
  struct SCase {
    const char* szNumeric;
    const char* szTarget;
  } cases[] = {{"10.1.2.3", "10.1.2.3"}, {"", "peer.example"}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szTarget);
    SRig rig;
    CNullManager manager;
    rig.hub.m_pManager = &manager;
    rig.SetUpTCP(false, CF_VRX_XML, c.szNumeric);
    rig.pContext->ReportConnectionState(true);
    rig.pConnection->m_eStatus = IConnection::ConnectionDisconnected;
    std::vector<int> vConnectSeconds;
    for (int iNow = 1; iNow <= 31; ++iNow) {
      const size_t iBefore = rig.pConnection->Connects().size();
      EXPECT_EQ(rig.Tick(), MCC::TR_KEEP);
      if (rig.pConnection->Connects().size() != iBefore) vConnectSeconds.push_back(iNow);
    }
    EXPECT_EQ(vConnectSeconds, (std::vector<int>{1, 11, 21, 31}));
    EXPECT_EQ(rig.pContext->GetConnectAttempts(), 4);
    for (auto& connect : rig.pConnection->Connects()) {
      EXPECT_EQ(connect.sHost, c.szTarget);
      EXPECT_EQ(connect.iPort, 12654);
      EXPECT_FALSE(connect.bResolveNames);
      EXPECT_EQ(connect.pManager, &manager);
    }
    // The hub heard of the end once, when the state changed.
    EXPECT_EQ(rig.hub.m_iTerminations, 1);
    EXPECT_FALSE(rig.pContext->IsActive());
  }
}

// An answer that arrives later, on the resolver's thread, is taken by the
// next tick: the attempts start over, so the connect to the address goes at
// once instead of after the spacing.
TEST(ConnectionMaintenanceTest, LaterNameAnswerIsTakenByTheNextTickAndConnectsAtOnce) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML, "");
  rig.pConnection->m_eStatus = IConnection::ConnectionDisconnected;
  EXPECT_EQ(rig.Tick(), MCC::TR_KEEP);
  ASSERT_EQ(rig.pConnection->Connects().size(), 1u);
  EXPECT_EQ(rig.pConnection->Connects()[0].sHost, "peer.example");
  in_addr address;
  ASSERT_EQ(inet_pton(AF_INET, "10.9.8.7", &address), 1);
  std::thread([&] { rig.pContext->HandleAddressResolved("10.9.8.7", &address); }).join();
  EXPECT_EQ(rig.pContext->GetRemoteTCPNumeric(), "");  // not before the tick
  EXPECT_EQ(rig.Tick(), MCC::TR_KEEP);
  ASSERT_EQ(rig.pConnection->Connects().size(), 2u);
  EXPECT_EQ(rig.pConnection->Connects()[1].sHost, "10.9.8.7");
  EXPECT_EQ(rig.pContext->GetRemoteTCPNumeric(), "10.9.8.7");
  EXPECT_EQ(rig.pContext->GetConnectAttempts(), 1);
  auto vLogged = rig.logger.Find("Target address resolved");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].Param("Original Address"), "peer.example");
  EXPECT_EQ(vLogged[0].Param("Resolved Address"), "10.9.8.7");
}

// A client session whose peer is known by name: a name of the unit's hosts
// file aims the packets sender at its address at once; an answer that comes
// later is taken by the next tick, which aims the sender and, for a session
// of datagrams alone, opens the session with the node attributes.
TEST(ConnectionMaintenanceTest, NamedUdpPeerIsAimedAtItsAddressBeforeTheSessionOpens) {
  mkdir((vrxtest::UnitRoot() + "/etc").c_str(), 0755);
  const std::string sHosts = mu::UnitPath(std::string("/etc/hosts"));
  ASSERT_TRUE(vrxtest::WriteFile(sHosts, "127.0.0.1\tpeerhost\n"));
  {
    SCOPED_TRACE("hosts file");
    SRig rig;
    rig.pContext->SetUDPContextParameters(&rig.hub, false, "peerhost", "", 12655, &rig.logger,
                                          nullptr, CF_VRX_BIN);
    bool bTargetSet = false;
    ASSERT_TRUE(rig.pContext->InitPacketsSender(bTargetSet));
    EXPECT_TRUE(bTargetSet);
    EXPECT_EQ(rig.hub.LastSender()->Target(), "127.0.0.1");
    EXPECT_EQ(rig.pContext->GetRemoteUDPNumeric(), "127.0.0.1");
  }
  {
    SCOPED_TRACE("later answer");
    SRig rig;
    rig.pContext->SetUDPContextParameters(&rig.hub, false, "later.example", "", 12655,
                                          &rig.logger, nullptr, CF_VRX_BIN);
    bool bTargetSet = false;
    ASSERT_TRUE(rig.pContext->InitPacketsSender(bTargetSet));
    CFakePacketsSender* pSender = rig.hub.LastSender();
    EXPECT_EQ(pSender->Target(), "later.example");
    in_addr address;
    ASSERT_EQ(inet_pton(AF_INET, "10.9.8.7", &address), 1);
    std::thread([&] { rig.pContext->HandleAddressResolved("10.9.8.7", &address); }).join();
    EXPECT_TRUE(pSender->Datagrams().empty());
    rig.Tick();
    EXPECT_EQ(pSender->Target(), "10.9.8.7");
    EXPECT_EQ(pSender->TargetPort(), 12655);
    EXPECT_EQ(rig.pContext->GetRemoteUDPNumeric(), "10.9.8.7");
    auto vDatagrams = pSender->Datagrams();
    ASSERT_EQ(vDatagrams.size(), 1u);
    const SParsed opening = Parse(vDatagrams[0]);
    EXPECT_EQ(opening.iType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
    EXPECT_EQ(opening.dwFlags & (MCC::MPF_SESSION_START | MCC::MPF_MESSAGE_PIECE),
              static_cast<uint32_t>(MCC::MPF_SESSION_START | MCC::MPF_MESSAGE_PIECE));
    EXPECT_EQ(rig.logger.Find("Target address resolved").size(), 1u);
  }
  unlink(sHosts.c_str());
}

// A context of TCP alone that also holds a packets sender aimed at the
// same name: the answer gives the TCP address and leaves the UDP side as
// it was (no address taken, the sender's target unchanged, nothing opened).
TEST(ConnectionMaintenanceTest, AnswerForAContextOfTcpAloneLeavesTheUdpSideAlone) {
  SRig rig;
  rig.pContext->SetTransportProtocol(TLP_TCP);
  rig.SetUpTCP(false, CF_VRX_XML, "");
  rig.pContext->SetSimilarReliableAndPacketAddresses();
  bool bTargetSet = false;
  ASSERT_TRUE(rig.pContext->InitPacketsSender(bTargetSet));
  CFakePacketsSender* pSender = rig.hub.LastSender();
  ASSERT_NE(pSender, nullptr);
  const std::string sTarget = pSender->Target();
  rig.pConnection->m_eStatus = IConnection::ConnectionDisconnected;
  in_addr address;
  ASSERT_EQ(inet_pton(AF_INET, "10.9.8.7", &address), 1);
  std::thread([&] { rig.pContext->HandleAddressResolved("10.9.8.7", &address); }).join();
  rig.Tick();
  EXPECT_EQ(rig.pContext->GetRemoteTCPNumeric(), "10.9.8.7");
  EXPECT_EQ(rig.pContext->GetRemoteUDPNumeric(), "");
  EXPECT_EQ(pSender->Target(), sTarget);
  rig.hub.RunJobs();
  EXPECT_TRUE(pSender->Datagrams().empty());
  auto vLogged = rig.logger.Find("Target address resolved");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].Param("Resolved UDP Address"), "<none>");
}

TEST(ConnectionMaintenanceTest, ReconnectThatOpensAtOnceRestartsTheConversation) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML);
  rig.pConnection->m_bConnectResult = true;
  rig.pConnection->m_eStatusAfterConnect = IConnection::ConnectionConnected;
  int iNow = 0;
  rig.TickTo(5, iNow);  // silence before the close
  rig.logger.Clear();
  rig.pConnection->ClearSent();
  rig.pConnection->m_eStatus = IConnection::ConnectionDisconnected;
  EXPECT_EQ(rig.pContext->GetConnectAttempts(), 0);
  EXPECT_EQ(rig.Tick(), MCC::TR_KEEP);
  EXPECT_EQ(rig.pConnection->Connects().size(), 1u);
  EXPECT_EQ(rig.pContext->GetTCPSilence(), 0);
  EXPECT_EQ(rig.pContext->GetLocalAddress(), "127.0.0.9");
  EXPECT_EQ(rig.pContext->GetLocalTCPPort(), 51000);
  EXPECT_EQ(rig.logger.Count("Reliable Connection Beginning"), 1);
  // The start job ran on the sending scheduler: the node attributes went out.
  EXPECT_EQ(MaintenanceTypes({rig.pConnection->Sent()}), std::vector<std::string>{"Node Attributes"});
}

TEST(ConnectionMaintenanceTest, ClosedAcceptedConversationIsReleased) {
  SRig rig;
  rig.SetUpTCP(true, CF_UNKNOWN);
  rig.pContext->ReportConnectionState(true);
  rig.pConnection->m_eStatus = IConnection::ConnectionDisconnected;
  EXPECT_EQ(rig.Tick(), MCC::TR_ENDED);
  EXPECT_FALSE(rig.pContext->IsInUse());
  EXPECT_EQ(rig.hub.m_iTerminations, 1);
  EXPECT_TRUE(rig.pConnection->Connects().empty());
  EXPECT_EQ(rig.Tick(), MCC::TR_ENDED);
}

// ---- UDP path ----------------------------------------------------------------------------------------

TEST(ConnectionMaintenanceTest, UdpNearStateAndTimeoutByRole) {
  for (bool bAccepted : {true, false}) {
    SCOPED_TRACE(bAccepted ? "accepted" : "client");
    SRig rig;
    CFakePacketsSender* pSender = rig.SetUpUDP(bAccepted);
    ASSERT_NE(pSender, nullptr);
    rig.pContext->ReportConnectionState(true);
    int iNow = 0;
    rig.TickTo(44, iNow);
    EXPECT_EQ(rig.pContext->GetUDPNearState(), MCC::NS_NORMAL);
    rig.TickTo(45, iNow);
    EXPECT_EQ(rig.pContext->GetUDPNearState(), MCC::NS_NEAR);
    auto vNear = rig.logger.Find("Near disconnection state (UDP)");
    ASSERT_EQ(vNear.size(), 1u);
    EXPECT_EQ(vNear[0].Param("Local Port"), "40404");
    EXPECT_EQ(rig.TickTo(59, iNow), MCC::TR_KEEP);
    const int iResult = rig.TickTo(60, iNow);
    auto vTimeout = rig.logger.Find("Connection Receive Timeouts (UDP)");
    ASSERT_EQ(vTimeout.size(), 1u);
    EXPECT_EQ(vTimeout[0].iSeverity, IBaseLogger::Error);
    EXPECT_EQ(vTimeout[0].Param("UDP Timeout"), "60");
    EXPECT_EQ(rig.hub.m_iTerminations, 1);
    if (bAccepted) {
      // A server-side session is given up.
      EXPECT_EQ(iResult, MCC::TR_ABANDONED);
      EXPECT_FALSE(rig.pContext->IsInUse());
    } else {
      // A client session starts over: fresh counters, same peer, and the
      // opening message goes again (flags 1|4: it opens the session).
      EXPECT_EQ(iResult, MCC::TR_KEEP);
      EXPECT_TRUE(rig.pContext->IsInUse());
      EXPECT_EQ(rig.pContext->GetUDPSilence(), 0);
      EXPECT_EQ(rig.pContext->GetUDPNearState(), MCC::NS_NORMAL);
      EXPECT_EQ(rig.pContext->GetRemoteUDPPort(), 12655);
      std::vector<std::string> vDatagrams = pSender->Datagrams();
      ASSERT_FALSE(vDatagrams.empty());
      SParsed opening = Parse(vDatagrams.back());
      EXPECT_EQ(opening.iType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
      EXPECT_EQ(opening.dwFlags & 0x05u, 0x05u);
      // And it times out again a full period later, not at once.
      EXPECT_EQ(rig.TickTo(119, iNow), MCC::TR_KEEP);
      EXPECT_EQ(rig.logger.Count("Connection Receive Timeouts (UDP)"), 1);
    }
  }
}

TEST(ConnectionMaintenanceTest, UdpProgressLeavesTheNearStateAndDatagramsCountAsProgress) {
  SRig rig;
  rig.SetUpUDP(true);
  int iNow = 0;
  rig.TickTo(46, iNow);
  ASSERT_EQ(rig.pContext->GetUDPNearState(), MCC::NS_NEAR);
  // A datagram from another port is someone else's.
  EXPECT_FALSE(rig.pContext->HandlePacketArrival(nullptr, nullptr, nullptr, "10.1.2.3", 999, 50));
  EXPECT_EQ(rig.pContext->GetUDPSilence(), 46);
  // So is one through an interface the session is not bound to.
  EXPECT_FALSE(rig.pContext->HandlePacketArrival(nullptr, L"eth9", nullptr, "10.1.2.3", 12655, 50));
  EXPECT_TRUE(rig.pContext->HandlePacketArrival(nullptr, nullptr, nullptr, "10.1.2.3", 12655, 50));
  EXPECT_EQ(rig.pContext->GetUDPSilence(), 0);
  EXPECT_EQ(rig.pContext->GetUDPNearState(), MCC::NS_NORMAL);
  EXPECT_EQ(rig.pContext->GetDatagramsReceived(), 1);
  EXPECT_EQ(rig.pContext->GetReceivedSummary().GetTotalBytes(), 78);
  EXPECT_EQ(rig.logger.Count("Leaving near disconnection state (UDP)"), 1);
  // Once the peer pings, only its pings count as progress.
  rig.pContext->SetContextPingTokenReceived(1);
  rig.TickTo(50, iNow);
  EXPECT_TRUE(rig.pContext->HandlePacketArrival(nullptr, nullptr, nullptr, "10.1.2.3", 12655, 50));
  EXPECT_EQ(rig.pContext->GetUDPSilence(), 4);
}

// The packets of a UDP session's keep-alive: nothing before datagrams went
// both ways (no token to offer), then ping, maintenance, maintenance request
// once the peer is silent for R, and pings only after the peer pinged.
TEST(ConnectionMaintenanceTest, UdpKeepAlivePacketsFollowThePingState) {
  SRig rig;
  CFakePacketsSender* pSender = rig.SetUpUDP(true);  // K = 21, R = 30
  int iNow = 0;
  rig.TickTo(25, iNow);
  EXPECT_TRUE(pSender->Datagrams().empty());
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_FALSE(rig.pContext->SendMaintenancePacket());
  }
  // Datagrams both ways: one from the peer, one ping of ours.
  rig.pContext->HandlePacketArrival(nullptr, nullptr, nullptr, "10.1.2.3", 12655, 40);
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    ASSERT_TRUE(rig.pContext->Ping());
  }
  rig.hub.RunJobs();
  ASSERT_EQ(rig.pContext->GetDatagramsSent(), 1);
  EXPECT_EQ(rig.pContext->GetPingState(), MCC::PS_SENT);
  const int iStart = iNow;
  rig.TickTo(iStart + 20, iNow);
  EXPECT_EQ(pSender->Datagrams().size(), 1u);
  rig.TickTo(iStart + 21, iNow);  // keep-alive time, peer silent 21 s < R
  rig.TickTo(iStart + 42, iNow);  // peer silent 42 s >= R
  rig.pContext->SetContextPingTokenReceived(9);
  rig.TickTo(iStart + 63, iNow);
  std::vector<SParsed> vSent;
  for (const std::string& s : pSender->Datagrams()) vSent.push_back(Parse(s));
  ASSERT_EQ(vSent.size(), 4u);
  const int aTypes[] = {SBinaryPacketFields::BPT_PING, SBinaryPacketFields::BPT_MAINTENANCE,
                        SBinaryPacketFields::BPT_MAINTENANCE_REQUEST, SBinaryPacketFields::BPT_PING};
  for (size_t i = 0; i < vSent.size(); ++i) EXPECT_EQ(vSent[i].iType, aTypes[i]) << i;
  // Every keep-alive packet takes the next token; pings carry theirs.
  EXPECT_EQ(vSent[0].dwExchangeID, 1u);
  EXPECT_EQ(vSent[3].dwExchangeID, 4u);
  EXPECT_EQ(rig.pContext->GetLastPingTokenSent(), 4u);
  // Every keep-alive packet went back to the pool.
  EXPECT_TRUE(rig.hub.ReturnKeptAndCheckPool());
}

TEST(ConnectionMaintenanceTest, UnconfirmedTokenIsOfferedEveryTickUntilThePeerIsReady) {
  SRig rig;
  CFakePacketsSender* pSender = rig.SetUpUDP(false);
  rig.pContext->SetRemoteConnectionToken(0x5EED);
  rig.Tick();
  rig.Tick();
  std::vector<std::string> vDatagrams = pSender->Datagrams();
  ASSERT_EQ(vDatagrams.size(), 2u);
  for (const std::string& s : vDatagrams) {
    SParsed parsed = Parse(s);
    EXPECT_EQ(parsed.iType, SBinaryPacketFields::BPT_CONNECTION_TOKEN_TEST);
    EXPECT_EQ(parsed.dwToken, 0x5EEDu);
  }
  EXPECT_EQ(rig.pContext->GetSecondsSinceAliveDatagram(), 0);
  rig.pContext->SetPeerReady(true);
  rig.Tick();
  EXPECT_EQ(pSender->Datagrams().size(), 2u);
}

TEST(ConnectionMaintenanceTest, ConnectionTokenNeedsATokenAndASender) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML);
  EXPECT_FALSE(rig.pContext->SendConnectionTokenPacket());
  EXPECT_EQ(rig.logger.Count("Missing remote connection token"), 1);
  rig.pContext->SetRemoteConnectionToken(7);
  EXPECT_FALSE(rig.pContext->SendConnectionTokenPacket());
  EXPECT_EQ(rig.logger.Count("Missing datagram sending object"), 1);
  // No packet was taken from the pool for either.
  EXPECT_TRUE(rig.hub.m_vTags.empty());
}

TEST(ConnectionMaintenanceTest, MaintenanceRequestWithoutQueuedMessageAnswersWithMaintenance) {
  SRig rig;
  CFakePacketsSender* pSender = rig.SetUpUDP(true);
  rig.pContext->SetRemoteConnectionToken(77);
  // Datagrams have not gone both ways: the answer is the token.
  EXPECT_TRUE(rig.pContext->HandleMaintenanceRequestPacket());
  rig.hub.RunJobs();
  ASSERT_EQ(pSender->Datagrams().size(), 1u);
  EXPECT_EQ(Parse(pSender->Datagrams()[0]).dwToken, 77u);
}

// While a message piece waits for its acknowledgement, the peer's
// maintenance request and its ping are answered by that piece, sent again.
TEST(ConnectionMaintenanceTest, QueuedMessagePieceAnswersRequestsAndPings) {
  SRig rig;
  CFakePacketsSender* pSender = rig.SetUpUDP(false);
  const std::string sText = vrxtest::Message("<vrx:CaptureDeviceEvent/>");
  ASSERT_TRUE(rig.pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                               nullptr, 4));
  rig.hub.RunJobs();
  ASSERT_TRUE(rig.pContext->IsMessagePacketQueued());
  EXPECT_TRUE(rig.pContext->HandleMaintenanceRequestPacket());
  rig.hub.RunJobs();
  EXPECT_FALSE(rig.pContext->SetContextPingTokenReceived(1));
  rig.hub.RunJobs();
  std::vector<std::string> vDatagrams = pSender->Datagrams();
  ASSERT_EQ(vDatagrams.size(), 3u);
  SBinaryPacketFields first;
  ASSERT_EQ(first.ReadItemsFromPacket(vDatagrams[0].data(), static_cast<int>(vDatagrams[0].size())), 0);
  for (const std::string& s : vDatagrams) {
    SBinaryPacketFields packet;
    ASSERT_EQ(packet.ReadItemsFromPacket(s.data(), static_cast<int>(s.size())), 0);
    EXPECT_EQ(packet.m_bptPacketType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
    EXPECT_EQ(packet.m_dwPacketIndex, first.m_dwPacketIndex);  // the same piece
  }
  // Neither answer took a keep-alive packet from the pool.
  EXPECT_TRUE(rig.hub.m_vTags.empty());
}

// ---- Pings and pongs ------------------------------------------------------------------------------

TEST(ConnectionMaintenanceTest, PingTokensMustMoveOnOrWrap) {
  struct SCase {
    uint32_t dwLast;  // 0 = none since the reset
    uint32_t dwToken;
    bool bAccepted;
  } cases[] = {
      {0, 1, true},           {0, 0x8FFFFFFEu, true}, {7, 8, true},
      {7, 7, false},          {7, 3, false},          {0xFFFFFFF0u, 5, true},
      {0x90000000u, 0x10000001u, true}, {0x80000000u, 0x10000001u, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.dwLast) + " then " + std::to_string(c.dwToken));
    SRig rig;
    rig.SetUpUDP(true);
    // Tokens that only grow are always taken: 1 first, then the last one.
    if (c.dwLast != 0) {
      ASSERT_TRUE(rig.pContext->SetContextPingTokenReceived(1));
    }
    if (c.dwLast > 1) {
      ASSERT_TRUE(rig.pContext->SetContextPingTokenReceived(c.dwLast));
    }
    rig.logger.Clear();
    EXPECT_EQ(rig.pContext->SetContextPingTokenReceived(c.dwToken), c.bAccepted);
    EXPECT_EQ(rig.pContext->GetPingState(), MCC::PS_PEER_PINGS);
    EXPECT_EQ(rig.pContext->GetLastPingTokenReceived(), c.bAccepted ? c.dwToken : c.dwLast);
    auto vInvalid = rig.logger.Find("Invalid ping context token");
    ASSERT_EQ(vInvalid.size(), c.bAccepted ? 0u : 1u);
    if (!c.bAccepted) {
      EXPECT_EQ(vInvalid[0].Param("Input"), std::to_string(c.dwToken));
      EXPECT_EQ(vInvalid[0].Param("Last"), std::to_string(c.dwLast));
    }
  }
}

TEST(ConnectionMaintenanceTest, PongMustCarryTheLastPingToken) {
  SRig rig;
  rig.SetUpUDP(true);
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    ASSERT_TRUE(rig.pContext->Ping());
    ASSERT_TRUE(rig.pContext->Ping());
  }
  rig.hub.RunJobs();
  int iNow = 0;
  rig.TickTo(10, iNow);
  EXPECT_FALSE(rig.pContext->SetContextPongTokenReceived(1));
  auto vInvalid = rig.logger.Find("Invalid pong context token");
  ASSERT_EQ(vInvalid.size(), 1u);
  EXPECT_EQ(vInvalid[0].Param("Input"), "1");
  EXPECT_EQ(vInvalid[0].Param("Ping"), "2");
  EXPECT_EQ(rig.pContext->GetUDPSilence(), 10);
  EXPECT_TRUE(rig.pContext->SetContextPongTokenReceived(2));
  EXPECT_EQ(rig.pContext->GetUDPSilence(), 0);
  EXPECT_EQ(rig.pContext->GetPingState(), MCC::PS_PEER_PINGS);
}

// ---- Closing and the probe ------------------------------------------------------------------------

TEST(ConnectionMaintenanceTest, ClosingContextIsReleasedOnItsThirdTick) {
  SRig rig;
  rig.SetUpTCP(false, CF_VRX_XML);
  rig.pContext->DisconnectGracefully();
  EXPECT_EQ(rig.Tick(), MCC::TR_KEEP);
  EXPECT_EQ(rig.Tick(), MCC::TR_KEEP);
  EXPECT_TRUE(rig.pContext->IsInUse());
  EXPECT_EQ(rig.Tick(), MCC::TR_ENDED);
  EXPECT_FALSE(rig.pContext->IsInUse());
  // Its reader went with it: the connection was closed once.
  EXPECT_EQ(rig.pConnection->m_iDisconnects, 1);
  // A closing context sends no keep-alive.
  EXPECT_TRUE(rig.pConnection->Sent().empty());
}

class CRecordingProbe : public IConnectionProbe {
 public:
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  void HandleConnectionStateChange(CMessagingConnnectionContext* pContext, const char* szLocal,
                                   int iPriority, bool bConnected) override {
    m_vCalls.push_back({pContext, szLocal ? szLocal : "", iPriority, bConnected});
  }
  struct SCall {
    void* pContext;
    std::string sLocal;
    int iPriority;
    bool bConnected;
  };
  std::vector<SCall> m_vCalls;
  int m_iRefs = 0;
};

TEST(ConnectionMaintenanceTest, ProbeHearsOnlyChangesWithAddressAndPriority) {
  SRig rig;
  CRecordingProbe probe;
  rig.SetUpTCP(false, CF_VRX_XML);
  rig.pContext->SetConnectionProbe(&probe);
  rig.pContext->SetLocalAddress("192.168.7.2");
  rig.pContext->SetInterfacePriority(3);
  EXPECT_FALSE(rig.pContext->ReportConnectionState(false));
  EXPECT_TRUE(rig.pContext->ReportConnectionState(true));
  EXPECT_FALSE(rig.pContext->ReportConnectionState(true));
  CInjectedClock::AdvanceSeconds(5);
  EXPECT_EQ(rig.pContext->GetActiveConnectionRawTime(), 5000000000LL);
  EXPECT_TRUE(rig.pContext->ReportConnectionState(false));
  ASSERT_EQ(probe.m_vCalls.size(), 2u);
  EXPECT_EQ(probe.m_vCalls[0].pContext, rig.pContext);
  EXPECT_EQ(probe.m_vCalls[0].sLocal, "192.168.7.2");
  EXPECT_EQ(probe.m_vCalls[0].iPriority, 3);
  EXPECT_TRUE(probe.m_vCalls[0].bConnected);
  EXPECT_FALSE(probe.m_vCalls[1].bConnected);
  rig.pContext->SetConnectionProbe(nullptr);
  EXPECT_EQ(probe.m_iRefs, 0);
}

// ---- A connection the tick reads --------------------------------------------------------------------

std::vector<int> g_vSleeps;
void RecordSleep(int iMilliseconds) { g_vSleeps.push_back(iMilliseconds); }

TEST(ConnectionMaintenanceTest, ContinuationConnectionPausesTheTickUnlessTheHubStops) {
  SRig rig;
  rig.pConnection = vrxtest::NewTickConnection();
  rig.pConnection->AddRef();
  rig.pContext->SetTCPContextParameters(&rig.hub, rig.pConnection, false, "peer.example",
                                        "10.1.2.3", 12654, true, &rig.logger, nullptr, CF_VRX_XML,
                                        false);
  g_vSleeps.clear();
  MCC::PFNTickSleep pfnPrevious = MCC::SetTickSleepFunction(&RecordSleep);
  rig.Tick();
  rig.hub.m_bShuttingDown = true;
  rig.Tick();
  MCC::SetTickSleepFunction(pfnPrevious);
  EXPECT_EQ(g_vSleeps, std::vector<int>{1000});
}

}  // namespace
