// Two units in one process talk over real sockets on 127.0.0.1: a client
// unit opens a conversation to a server unit over TCP (XML text and binary
// chunks) and over a plain UDP packet session. They exchange XML messages
// and binary packets, keep the conversation alive (maintenance messages on
// TCP, pings and pongs on UDP), measure the round trip of an acknowledged
// message piece, and, once the server falls silent, the client times the
// conversation out after exactly the disconnection time and reconnects (TCP)
// or starts its session over (UDP). Every second is a step of the injected
// clock; only the sockets run in real time.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "core/UnitPaths.h"
#include "messaging/connection/ConnectionsSet.h"
#include "support/messaging/dialled_conversation.h"
#include "support/messaging/maintenance_test_support.h"
#include "records/CaptureDeviceEvent.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/socket_test_support.h"


using vrxtest::CInjectedClock;

namespace {

using MCC = CMessagingConnnectionContext;

// One unit: its hub (with the sending scheduler on the injected clock), its
// connections set, a UDP receiver, and what it heard.
class CPeerUnit : public vrxtest::CTickHub,
                  public IConnectionProtocolManagement,
                  public IPacketParser {
 public:
  explicit CPeerUnit(CSocketConnectionsProvider& provider) : m_provider(provider) {}
  ~CPeerUnit() {
    m_set.DisconnectAll();
    if (m_pReceiver) {
      m_pReceiver->Disconnect();
      m_pReceiver->Release();
    }
  }

  bool StartDatagrams() {
    m_pReceiver = m_provider.AcceptPackets(nullptr, "127.0.0.1", &m_iUdpPort, false, this);
    if (!m_pReceiver) return false;
    m_pReceiver->AddRef();
    return true;
  }

  // ---- The hub's side of the byte streams ----
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override {
    CStickyScope scope;
    if (eExtent == ExtentOpened && bAccepted) {
      CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
      MCC* p = held.GetAs<MCC>();
      p->SetTCPContextParameters(this, pConnection, true, szRemoteHost, szRemoteAddress,
                                 iRemotePort, false, &m_logger, pProvider, CF_UNKNOWN, false);
      p->SetDisconnectionTime(60, true);
      m_set.AddConnectionContext(p);
      p->SetLocalTCPContextParameters(szLocalAddress, iLocalPort);
      p->LogReliableConnectionBeginning();
      p->ReportConnectionState(true);
      return;
    }
    MCC* p = m_set.FindContext(pConnection, scope);
    if (!p) return;
    CMutexProtection lock(p->GetConversationMutex());
    switch (eExtent) {
      case ExtentOpened:  // an outgoing connect completed
        ++m_iClientOpens;
        vrxtest::BeginDialledConversation(p, szLocalAddress, iLocalPort);
        break;
      case ExtentInput:
        if (m_bDeaf) break;  // reads nothing: the bytes stay in the socket
        p->Conversation();
        break;
      case ExtentOutput:
        p->ContinueWriteReliableBuffer();
        break;
      case ExtentClosed:
        vrxtest::EndConversation(p);
        if (p->IsAccepted()) {
          lock.Unlock();
          m_set.Disconnect(p);
        }
        // The unit's own conversation is reconnected by the tick.
        break;
      default:
        break;
    }
  }

  // ---- The hub's side of the datagrams ----
  IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }
  void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider* pProvider,
                     const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                     IReturnablePacket*) override {
    if (m_bDeaf) return;
    SBinaryPacketFields packet;
    if (packet.ReadItemsFromPacket(pData, iLength) != 0) {
      ++m_iInvalidDatagrams;
      return;
    }
    const uint32_t uType = packet.m_bptPacketType;
    const bool bSessionStart =
        uType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE && (packet.m_dwFlags & 1) != 0;
    CStickyScope scope;
    MCC* p = m_set.HandlePacketArrival(pProvider, nullptr, nullptr, szRemoteAddress, iRemotePort,
                                       iLength, scope);
    if (bSessionStart && (!p || p->IsAccepted())) {
      // A session opens (or opens again): the source gets a fresh one.
      if (!p) {
        CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
        p = held.GetAs<MCC>();
        p->SetUDPContextParameters(this, true, szRemoteAddress, szRemoteAddress, iRemotePort,
                                   &m_logger, pProvider, CF_VRX_BIN);
        p->SetLocalUDPContextParameters("127.0.0.1", m_iUdpPort);
        bool bTargetSet = false;
        p->InitPacketsSender(bTargetSet);
        p->SetDisconnectionTime(60, true);
        m_set.AddConnectionContext(p);
        ++m_iSessionsOpened;
      } else {
        CMutexProtection lock(p->GetConversationMutex());
        p->SetUDPContextParameters(this, true, szRemoteAddress, szRemoteAddress, iRemotePort,
                                   &m_logger, pProvider, CF_VRX_BIN);
        ++m_iSessionsRestarted;
      }
      p->ReportConnectionState(true);
      p = m_set.HandlePacketArrival(pProvider, nullptr, nullptr, szRemoteAddress, iRemotePort,
                                    iLength, scope);
    }
    if (!p) return;
    CMutexProtection lock(p->GetConversationMutex());
    switch (uType) {
      case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE:
        packet.m_dwFlags = 0;
        p->HandleCompressedMessagePacket(packet);
        break;
      case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE:
        if ((packet.m_dwFlags & (2 | 16)) == 0) p->HandleCompressedMessagePacket(packet);
        break;
      case SBinaryPacketFields::BPT_PING:
        ++m_iPingsHeard;
        if (p->SetContextPingTokenReceived(packet.m_dwExchangeID)) {
          SBinaryPacketFields* pPong = AllocateBinaryPacket(SBinaryPacketFields::BPT_PONG);
          if (!pPong) break;
          pPong->m_dwExchangeID = packet.m_dwExchangeID;
          pPong->m_pPayloadPtr = nullptr;
          pPong->m_iPayloadLength = 0;
          if (pPong->CreatePacketFromItems())
            p->ScheduleSendPacket(pPong, true);
          else
            ReturnPacket(pPong);
        }
        break;
      case SBinaryPacketFields::BPT_PONG:
        if (p->SetContextPongTokenReceived(packet.m_dwExchangeID)) ++m_iPongsAccepted;
        break;
      case SBinaryPacketFields::BPT_MAINTENANCE_REQUEST:
        p->HandleMaintenanceRequestPacket();
        break;
      case SBinaryPacketFields::BPT_MAINTENANCE:
      case SBinaryPacketFields::BPT_CONNECTION_TOKEN_TEST:
        break;
      default: {
        bool bReturn = true;
        ProcessContextPacket(p, &packet, bReturn);
        break;
      }
    }
  }

  // ---- Hub services ----
  IConnectionProtocolManagement* GetConnectionProtocolManagement() override { return this; }
  // The node attributes name the transport the conversation runs on.
  bool BuildNodeAttributesMessage(std::string& sText, MCC* pContext) override {
    SMaintenanceMessage message;
    message.m_eType = MNT_NODE_ATTRIBUTES;
    message.m_eTransportProtocol = pContext->GetTransportProtocol();
    return PrepareText(message, sText);
  }
  IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider*, const wchar_t*,
                                      const char*) override {
    return m_pReceiver ? m_pReceiver->CreatePacketsSender() : nullptr;
  }
  // Maintenance messages are answered as a hub does: "Test Message" with
  // "Test Message Received", the node attributes with "Ready"; "Ready"
  // marks the peer ready.
  void HandleMaintenanceMessage(MCC* pContext, SConnectionChannelContext* pChannel) override {
    CTestHub::HandleMaintenanceMessage(pContext, pChannel);
    CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
    SMaintenanceMessage message;
    if (!message.FromXML(xnNode)) return;
    const wchar_t* wszType =
        mu::EnumValueToText(message.m_eType, g_MaintenanceMessageTypeEnums, 27);
    m_vMaintenance.emplace_back(pContext, wszType ? vrxtest::Narrow(wszType) : "?");
    m_mapLastHeard[pContext] = CInjectedClock::Now();
    SMaintenanceMessage answer;
    if (message.m_eType == MNT_TEST_MESSAGE) {
      answer.m_eType = MNT_TEST_MESSAGE_RECEIVED;
      pContext->SendMessage(answer, 0);
    } else if (message.m_eType == MNT_NODE_ATTRIBUTES) {
      if (pContext->IsAccepted() && message.m_eTransportProtocol != TLP_ANY)
        pContext->SetTransportProtocol(message.m_eTransportProtocol);
      answer.m_eType = MNT_READY;
      pContext->SendMessage(answer, 4);
    } else if (message.m_eType == MNT_READY) {
      pContext->SetPeerReady(true);
    }
  }
  void HandleCaptureDeviceEvent(MCC* pContext, SConnectionChannelContext* pChannel) override {
    CTestHub::HandleCaptureDeviceEvent(pContext, pChannel);
    SCaptureDeviceEvent event;
    CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
    if (event.FromXML(xnNode)) m_vEvents.push_back(event.m_iDeviceID);
    m_mapLastHeard[pContext] = CInjectedClock::Now();
  }

  // The maintenance types this unit heard from one context, in order.
  std::vector<std::string> MaintenanceFrom(MCC* pContext) const {
    std::vector<std::string> v;
    for (auto& entry : m_vMaintenance)
      if (entry.first == pContext) v.push_back(entry.second);
    return v;
  }
  int CountMaintenance(const std::string& sType) const {
    int iCount = 0;
    for (auto& entry : m_vMaintenance) iCount += entry.second == sType ? 1 : 0;
    return iCount;
  }
  // The only context of the set (null unless there is exactly one).
  MCC* OnlyContext(CStickyScope& scope) {
    if (m_set.GetNumConnections() != 1) return nullptr;
    for (int i = 1; i <= m_set.GetLastConnectionIndex(); ++i)
      if (MCC* p = m_set.FindContextByIndex(i, scope)) return p;
    return nullptr;
  }

  CSocketConnectionsProvider& m_provider;
  vrxtest::CRecordingXMLLogger m_logger;  // outlives the contexts of the set
  CConnectionsSet m_set;
  IPacketsReceiver* m_pReceiver = nullptr;
  int m_iUdpPort = 0;
  bool m_bDeaf = false;
  bool m_bTicking = true;
  int m_iClientOpens = 0;
  int m_iSessionsOpened = 0;
  int m_iSessionsRestarted = 0;
  int m_iPingsHeard = 0;
  int m_iPongsAccepted = 0;
  int m_iInvalidDatagrams = 0;
  std::vector<std::pair<const void*, std::string>> m_vMaintenance;
  std::vector<int> m_vEvents;
  std::map<const void*, long long> m_mapLastHeard;
};

class TwoConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_pServer.reset(new CPeerUnit(m_provider));
    m_pClient.reset(new CPeerUnit(m_provider));
    m_pTcpServer = m_provider.AcceptConnections("127.0.0.1", &m_iTcpPort, m_pServer.get());
    ASSERT_NE(m_pTcpServer, nullptr);
    m_keepServer.Assign(m_pTcpServer);
    ASSERT_TRUE(m_pServer->StartDatagrams());
    ASSERT_TRUE(m_pClient->StartDatagrams());
  }
  void TearDown() override {
    if (m_pTcpServer) m_pTcpServer->Disconnect();
    m_pClient.reset();
    m_pServer.reset();
    // Whatever the units still had queued has left the multiplexer.
    for (int i = 0; i < 5; ++i) m_listener.Wait(1);
  }

  // Serves the sockets and both sending schedulers until the condition
  // holds (real time bounds only the sockets).
  bool PumpUntil(const std::function<bool()>& condition, int iTimeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    for (;;) {
      m_pServer->RunJobs();
      m_pClient->RunJobs();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      m_listener.Wait(5);
    }
  }
  // Serves the sockets for a short while (lets in-flight bytes land).
  void Settle() {
    for (int i = 0; i < 4; ++i) {
      m_pServer->RunJobs();
      m_pClient->RunJobs();
      m_listener.Wait(2);
    }
    m_pServer->RunJobs();
    m_pClient->RunJobs();
  }
  // One second of the injected clock: the ticking units tick, then the
  // sockets are served until quiet.
  void Second() {
    CInjectedClock::AdvanceSeconds(1);
    ++m_iSecond;
    if (m_pClient->m_bTicking) m_pClient->m_set.OneSecondPassed();
    if (m_pServer->m_bTicking) m_pServer->m_set.OneSecondPassed();
    Settle();
  }

  CSocketTrafficListener m_listener;
  CSocketConnectionsProvider m_provider;
  std::unique_ptr<CPeerUnit> m_pServer;
  std::unique_ptr<CPeerUnit> m_pClient;
  IConnectionsListener* m_pTcpServer = nullptr;
  CStickyScope m_keepServer;
  int m_iTcpPort = 0;
  int m_iSecond = 0;
};

// A video packet of the hub's pool, sent from the sending scheduler.
bool SendVideoPacket(CPeerUnit& unit, MCC* pContext, int iDevice, const std::string& sPayload) {
  SBinaryPacketFields* pPacket = unit.AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
  if (!pPacket) return false;
  SMediaPacket media;
  media.iDeviceID = iDevice;
  media.eChannelType = SCT_VIDEO;
  media.iPacketNumber = 1;
  media.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
  media.iDataLength = static_cast<int32_t>(sPayload.size());
  if (!pPacket->AllocateMediaPacket(media)) {
    unit.ReturnPacket(pPacket);
    return false;
  }
  return pContext->ScheduleSendPacket(pPacket, false);
}

bool SendEvent(MCC* pContext, int iValue, unsigned int uFlags) {
  SCaptureDeviceEvent event;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_CONNECTED;
  event.m_iDeviceID = iValue;
  return pContext->SendMessage(event, uFlags);
}

TEST_F(TwoConversationsTest, TcpConversationKeepsAliveTimesOutAndReconnects) {
  for (EConnectionFormat eFormat : {CF_VRX_XML, CF_VRX_BIN}) {
    SCOPED_TRACE(eFormat == CF_VRX_XML ? "XML text" : "binary chunks");
    TearDown();
    SetUp();
    CPeerUnit& server = *m_pServer;
    CPeerUnit& client = *m_pClient;

    // The client's conversation: the first tick connects.
    CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
    MCC* pClient = held.GetAs<MCC>();
    CStickyScope connection(m_provider.CreateConnectionObject());
    pClient->SetTransportProtocol(TLP_TCP);  // a client that knows it runs TCP
    pClient->SetTCPContextParameters(&client, connection.GetAs<IInternetConnection>(), false,
                                     "127.0.0.1", "127.0.0.1", m_iTcpPort, false,
                                     &client.m_logger, &m_provider, eFormat, false);
    pClient->SetDisconnectionTime(60, false);
    client.m_set.AddConnectionContext(pClient);
    Second();
    ASSERT_TRUE(PumpUntil([&] { return pClient->IsPeerReady(); }))
        << client.m_logger.Dump() << server.m_logger.Dump();
    CStickyScope serverScope;
    MCC* pServer = server.OnlyContext(serverScope);
    ASSERT_NE(pServer, nullptr);
    EXPECT_EQ(pServer->GetFormat(), eFormat);  // learnt from the first byte
    EXPECT_EQ(server.MaintenanceFrom(pServer), std::vector<std::string>{"Node Attributes"});

    // XML messages both ways; binary packets where the format carries them.
    ASSERT_TRUE(SendEvent(pClient, 101, 4));
    ASSERT_TRUE(SendEvent(pServer, 202, 4));
    if (eFormat == CF_VRX_BIN) {
      ASSERT_TRUE(SendVideoPacket(client, pClient, 41, "frame-from-client"));
      ASSERT_TRUE(SendVideoPacket(server, pServer, 42, "frame-from-server"));
    }
    const size_t uPackets = eFormat == CF_VRX_BIN ? 1u : 0u;
    ASSERT_TRUE(PumpUntil([&] {
      return server.m_vEvents.size() == 1 && client.m_vEvents.size() == 1 &&
             server.m_vPackets.size() == uPackets && client.m_vPackets.size() == uPackets;
    }));
    EXPECT_EQ(server.m_vEvents[0], 101);
    EXPECT_EQ(client.m_vEvents[0], 202);
    if (eFormat == CF_VRX_BIN) {
      EXPECT_EQ(server.m_vPackets[0].dwDeviceID, 41u);
      EXPECT_EQ(server.m_vPackets[0].sPayload, "frame-from-client");
      EXPECT_EQ(client.m_vPackets[0].sPayload, "frame-from-server");
    }

    // Keep-alive: both tick for 40 s; each side's "Alive" reaches the other
    // (client after 18 s without sending, accepted server after 21 s) and
    // nobody comes near a timeout.
    for (int i = 0; i < 40; ++i) Second();
    EXPECT_GE(server.CountMaintenance("Alive"), 2);
    EXPECT_GE(client.CountMaintenance("Alive"), 1);
    EXPECT_EQ(client.m_logger.Count("Near disconnection state (TCP)"), 0);
    EXPECT_EQ(server.m_logger.Count("Near disconnection state (TCP)"), 0);
    EXPECT_EQ(client.m_set.GetActiveCount(), 1);
    EXPECT_EQ(server.m_set.GetActiveCount(), 1);

    // The server falls silent: it stops ticking and reading, while the
    // client goes on sending its keep-alives. Those leave the client's
    // socket writable, which says nothing about the peer: counted from the
    // last message the client heard, it enters the near state 45 s later,
    // times out at 60 s and reconnects.
    ASSERT_TRUE(SendEvent(pServer, 303, 4));
    ASSERT_TRUE(PumpUntil([&] { return client.m_vEvents.size() == 2; }));
    server.m_bTicking = false;
    server.m_bDeaf = true;
    const long long llLastHeard = CInjectedClock::Now();
    long long llNearAt = 0, llTimeoutAt = 0;
    for (int i = 0; i < 90 && llTimeoutAt == 0; ++i) {
      Second();
      if (!llNearAt && client.m_logger.Count("Near disconnection state (TCP)") == 1)
        llNearAt = CInjectedClock::Now();
      if (client.m_logger.Count("TCP Connection Receive Timeout") == 1)
        llTimeoutAt = CInjectedClock::Now();
    }
    ASSERT_NE(llTimeoutAt, 0) << client.m_logger.Dump();
    EXPECT_EQ(llNearAt - llLastHeard, 45000000000LL);
    EXPECT_EQ(llTimeoutAt - llLastHeard, 60000000000LL);
    EXPECT_GE(std::stoi(client.m_logger.Find("TCP Connection Receive Timeout")[0].Param("TCP Timeout")), 60);
    // The server listens again; the old accepted conversation ends with the
    // socket the client closed, the new one starts with the node attributes.
    server.m_bDeaf = false;
    server.m_bTicking = true;
    for (int i = 0; i < 10 && !(client.m_iClientOpens == 2 &&
                                server.CountMaintenance("Node Attributes") == 2 &&
                                server.m_set.GetNumConnections() == 1);
         ++i)
      Second();
    ASSERT_EQ(client.m_iClientOpens, 2) << client.m_logger.Dump();
    ASSERT_EQ(server.CountMaintenance("Node Attributes"), 2);
    ASSERT_EQ(server.m_set.GetNumConnections(), 1);
    pServer = server.OnlyContext(serverScope);
    ASSERT_NE(pServer, nullptr);
    ASSERT_TRUE(SendEvent(pClient, 303, 4));
    ASSERT_TRUE(PumpUntil([&] { return server.m_vEvents.size() == 2; }));
    EXPECT_EQ(server.m_vEvents[1], 303);
    EXPECT_EQ(pClient->GetTCPNearState(), MCC::NS_NORMAL);
    EXPECT_TRUE(pClient->IsInUse());
  }
}

// A client that knows its server by a name of the unit's hosts file
// resolves it before it connects, and connects again once the server has
// restarted: its conversation closes, the server listens anew on the same
// port, and the client's tick opens a new conversation there.
TEST_F(TwoConversationsTest, ClientNamedInTheHostsFileReconnectsAfterItsServerRestarts) {
  mkdir((vrxtest::UnitRoot() + "/etc").c_str(), 0755);
  const std::string sHosts = mu::UnitPath(std::string("/etc/hosts"));
  ASSERT_TRUE(vrxtest::WriteFile(sHosts, "# test hosts\n127.0.0.1\tpeerhost\n"));
  CPeerUnit& server = *m_pServer;
  CPeerUnit& client = *m_pClient;
  CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
  MCC* pClient = held.GetAs<MCC>();
  CStickyScope connection(m_provider.CreateConnectionObject());
  pClient->SetTransportProtocol(TLP_TCP);
  pClient->SetTCPContextParameters(&client, connection.GetAs<IInternetConnection>(), false,
                                   "peerhost", "", m_iTcpPort, false, &client.m_logger,
                                   &m_provider, CF_VRX_BIN, false);
  pClient->SetDisconnectionTime(60, false);
  client.m_set.AddConnectionContext(pClient);
  Second();
  ASSERT_TRUE(PumpUntil([&] { return pClient->IsPeerReady(); }))
      << client.m_logger.Dump() << server.m_logger.Dump();
  EXPECT_EQ(pClient->GetRemoteTCPNumeric(), "127.0.0.1");
  auto vResolved = client.m_logger.Find("Target address resolved");
  ASSERT_EQ(vResolved.size(), 1u);
  EXPECT_EQ(vResolved[0].Param("Original Address"), "peerhost");
  EXPECT_EQ(vResolved[0].Param("Resolved Address"), "127.0.0.1");
  EXPECT_EQ(client.m_iClientOpens, 1);

  // The server stops: its listener and its conversation close.
  m_pTcpServer->Disconnect();
  m_keepServer.Assign(nullptr);
  m_pTcpServer = nullptr;
  server.m_set.DisconnectAll();
  ASSERT_TRUE(PumpUntil([&] { return !pClient->IsActive(); })) << client.m_logger.Dump();
  // It starts again on the same port; within the reconnect spacing the
  // client is there again with its node attributes.
  int iPort = m_iTcpPort;
  m_pTcpServer = m_provider.AcceptConnections("127.0.0.1", &iPort, m_pServer.get());
  ASSERT_NE(m_pTcpServer, nullptr);
  m_keepServer.Assign(m_pTcpServer);
  ASSERT_EQ(iPort, m_iTcpPort);
  // The first tick after the close connects; the sockets may need longer
  // than the ticks to open it.
  for (int i = 0; i < 12 && client.m_iClientOpens < 2; ++i) Second();
  ASSERT_TRUE(PumpUntil([&] {
    return client.m_iClientOpens == 2 && pClient->IsActive() &&
           server.CountMaintenance("Node Attributes") == 2;
  })) << client.m_logger.Dump();
  ASSERT_TRUE(SendEvent(pClient, 601, 4));
  ASSERT_TRUE(PumpUntil([&] { return server.m_vEvents == std::vector<int>{601}; }));
  unlink(sHosts.c_str());
}

TEST_F(TwoConversationsTest, UdpSessionPingsMeasuresRoundTripTimesOutAndStartsOver) {
  CPeerUnit& server = *m_pServer;
  CPeerUnit& client = *m_pClient;
  CStickyScope held(new AutoDeleteThreadObjectImpl<MCC>());
  MCC* pClient = held.GetAs<MCC>();
  pClient->SetUDPContextParameters(&client, false, "127.0.0.1", "127.0.0.1", server.m_iUdpPort,
                                   &client.m_logger, &m_provider, CF_VRX_BIN);
  pClient->SetDisconnectionTime(60, false);
  bool bTargetSet = false;
  ASSERT_TRUE(pClient->InitPacketsSender(bTargetSet));
  ASSERT_TRUE(bTargetSet);
  client.m_set.AddConnectionContext(pClient);
  pClient->ReportConnectionState(true);

  // The session opens with the node attributes (flags 1|4); the server
  // makes a session for the new source and answers "Ready".
  ASSERT_TRUE(pClient->ScheduleStartClientConversation());
  ASSERT_TRUE(PumpUntil([&] { return pClient->IsPeerReady() && !pClient->IsMessagePacketQueued(); }))
      << client.m_logger.Dump() << server.m_logger.Dump();
  EXPECT_EQ(server.m_iSessionsOpened, 1);
  CStickyScope serverScope;
  MCC* pServer = server.OnlyContext(serverScope);
  ASSERT_NE(pServer, nullptr);
  EXPECT_EQ(pServer->GetRemoteUDPPort(), client.m_iUdpPort);

  // Round trip: the acknowledgement of a piece arrives 250 ms (injected)
  // after the piece left; that becomes the estimate.
  ASSERT_TRUE(SendEvent(pClient, 501, 4));
  client.RunJobs();  // the piece leaves now
  CInjectedClock::AdvanceMicroseconds(250000);
  ASSERT_TRUE(PumpUntil([&] { return !pClient->IsMessagePacketQueued(); }));
  EXPECT_EQ(pClient->GetRoundTripEstimate(), 250000);
  ASSERT_TRUE(PumpUntil([&] { return server.m_vEvents == std::vector<int>{501}; }));

  // Messages and binary packets both ways on the session.
  ASSERT_TRUE(SendEvent(pServer, 502, 4));
  ASSERT_TRUE(SendVideoPacket(client, pClient, 51, "udp-frame"));
  ASSERT_TRUE(PumpUntil([&] {
    return client.m_vEvents == std::vector<int>{502} && server.m_vPackets.size() == 1;
  }));
  EXPECT_EQ(server.m_vPackets[0].sPayload, "udp-frame");
  EXPECT_EQ(server.m_vPackets[0].dwDeviceID, 51u);

  // Keep-alive: with both ticking, the client pings whenever it has sent
  // nothing for 18 s and the server answers each ping with a pong (which in
  // turn keeps the server from needing pings of its own).
  for (int i = 0; i < 50; ++i) Second();
  EXPECT_GE(server.m_iPingsHeard, 2);
  EXPECT_GE(client.m_iPongsAccepted, 2);
  EXPECT_EQ(pClient->GetPingState(), MCC::PS_PEER_PINGS);
  EXPECT_EQ(client.m_logger.Count("Near disconnection state (UDP)"), 0);
  EXPECT_EQ(server.m_logger.Count("Near disconnection state (UDP)"), 0);
  EXPECT_EQ(server.m_iInvalidDatagrams + client.m_iInvalidDatagrams, 0);

  // The server falls silent: the client times the session out 60 s after
  // it last heard it and starts the session over.
  server.m_bTicking = false;
  server.m_bDeaf = true;
  int iTimeoutTick = 0;
  int iLastProgressTick = -pClient->GetUDPSilence();
  for (int i = 1; i <= 90 && iTimeoutTick == 0; ++i) {
    if (pClient->GetUDPSilence() == 0) iLastProgressTick = i - 1;
    Second();
    if (client.m_logger.Count("Connection Receive Timeouts (UDP)") == 1) iTimeoutTick = i;
  }
  ASSERT_NE(iTimeoutTick, 0) << client.m_logger.Dump();
  EXPECT_EQ(iTimeoutTick - iLastProgressTick, 60);
  EXPECT_EQ(client.m_logger.Count("Near disconnection state (UDP)"), 1);
  EXPECT_EQ(client.m_logger.Find("Connection Receive Timeouts (UDP)")[0].Param("UDP Timeout"), "60");
  EXPECT_TRUE(pClient->IsInUse());
  // The opening piece went while the server was deaf: it is repeated after
  // five round-trip estimates without an answer.
  server.m_bDeaf = false;
  server.m_bTicking = true;
  for (int i = 0; i < 20 && !(server.m_iSessionsRestarted == 1 && pClient->IsPeerReady()); ++i)
    Second();
  ASSERT_TRUE(server.m_iSessionsRestarted == 1 && pClient->IsPeerReady()) << server.m_logger.Dump();
  EXPECT_EQ(server.m_set.GetNumConnections(), 1);
  ASSERT_TRUE(SendEvent(pClient, 503, 4));
  ASSERT_TRUE(PumpUntil([&] { return server.m_vEvents.size() == 2; }));
  EXPECT_EQ(server.m_vEvents[1], 503);
}

}  // namespace
