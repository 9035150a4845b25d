// Sending on a conversation: XML messages and binary packets over real TCP
// connections on 127.0.0.1 in both formats, decoded by an independent
// python3 reader; transport-done told exactly once per send on every path
// (held back, at the transport's completion, refused with the result code,
// dropped on close); copies for providers that keep no caller data; device
// information for monitor peers; the output-queue queries.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>

#include "core/Numbers.h"
#include "support/messaging/connection_test_support.h"
#include "support/messaging/sending_test_support.h"
#include "records/MaintenanceMessage.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "support/transport/fake_connection.h"
#include "support/transport/fake_provider.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxsend::CSendingHub;
using MCC = CMessagingConnnectionContext;

// Reads binary chunks as a peer would: each body inflated (or taken as
// plain text or a packet), one line per chunk.
const char kChunkReader[] = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
pos = 0
while pos < len(data):
    assert data[pos:pos + 4] == b'\x01\x2a\x53\xe8', 'bad token at %d' % pos
    (length,) = struct.unpack('<I', data[pos + 4:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    assert len(body) == length, 'short chunk'
    pos += 8 + length
    if body[:3] == b'VRX':
        print('P:' + body.hex())
    elif body[:5] == b'<vrx:':
        print('T:' + body.decode())
    else:
        print('Z:' + zlib.decompress(body).decode())
)";

// ---- Real TCP ------------------------------------------------------------------------------------

// The unit's side connects out to a plain socket of the test.
class TcpSendingTest : public ::testing::Test {
 protected:
  struct SOpened : IConnectionProtocolManagement {
    void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                  IInternetConnection*, EConversationExtent eExtent,
                                  INetworkConnectionsProvider*) override {
      if (eExtent == ExtentOpened) ++iOpened;
    }
    int iOpened = 0;
  };

  void Open(EConnectionFormat eFormat) {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_iListen = vrxtest::ListenRaw(m_iPort);
    ASSERT_GE(m_iListen, 0);
    IInternetConnection* pConnection = m_provider.CreateConnectionObject();
    ASSERT_NE(pConnection, nullptr);
    m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    m_pContext->AddRef();
    m_pContext->SetTCPContextParameters(&m_hub, pConnection, false, "127.0.0.1", "127.0.0.1",
                                        m_iPort, false, &m_logger, &m_provider, eFormat, false);
    m_pContext->SetTransportProtocol(TLP_TCP);
    ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, m_iPort, &m_manager));
    ASSERT_TRUE(vrxtest::PumpUntil(m_listener, [&] { return m_manager.iOpened == 1; }));
    m_iPeer = accept(m_iListen, nullptr, nullptr);
    ASSERT_GE(m_iPeer, 0);
  }
  void TearDown() override {
    if (m_pContext) {
      m_pContext->Disconnect();
      m_pContext->Release();
    }
    if (m_iPeer >= 0) close(m_iPeer);
    if (m_iListen >= 0) close(m_iListen);
  }
  // Reads what the peer got until iBytes arrived.
  std::string PeerRead(size_t uBytes) {
    std::string s;
    char aBuffer[65536];
    vrxtest::PumpUntil(m_listener, [&] {
      for (;;) {
        ssize_t n = recv(m_iPeer, aBuffer, sizeof(aBuffer), MSG_DONTWAIT);
        if (n <= 0) break;
        s.append(aBuffer, static_cast<size_t>(n));
      }
      return s.size() >= uBytes;
    });
    return s;
  }

  CSocketConnectionsProvider m_provider;
  CSocketTrafficListener m_listener;
  CSendingHub m_hub;
  vrxtest::CRecordingXMLLogger m_logger;
  SOpened m_manager;
  CMessagingConnnectionContext* m_pContext = nullptr;
  int m_iListen = -1;
  int m_iPeer = -1;
  int m_iPort = 0;
};

TEST_F(TcpSendingTest, XmlFormatSendsTheTextUnchanged) {
  Open(CF_VRX_XML);
  SMaintenanceMessage alive;
  alive.m_eType = MNT_ALIVE;
  ASSERT_TRUE(m_pContext->SendMessage(alive, 0));
  vrxtest::CRecordingTransportHandler handler;
  const std::string sText = vrxtest::Message("<vrx:CaptureDeviceEvent vrx:Index=\"2\"/>");
  ASSERT_TRUE(m_pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()), &handler, 4));

  uint32_t dwNumber = 0;
  std::string sFirst;
  ASSERT_TRUE(m_pContext->GetSentMessage(0, dwNumber, sFirst));
  const std::string sPeer = PeerRead(sFirst.size() + sText.size());
  EXPECT_EQ(sPeer, sFirst + sText);
  EXPECT_NE(sFirst.find("vrx:Type=\"Alive\""), std::string::npos) << sFirst;
  ASSERT_TRUE(vrxtest::PumpUntil(m_listener, [&] { return handler.Count() > 0; }));
  ASSERT_EQ(handler.Count(), 1);
  EXPECT_EQ(handler.Done()[0].iError, 0);
  EXPECT_EQ(handler.Done()[0].iBytes, static_cast<int>(sText.size()));
  // The send was logged by the record's element and type.
  auto vSent = m_logger.Find("Sent: vrx:MaintenanceMessage");
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].Param("Type"), "Alive");
  EXPECT_EQ(m_pContext->GetSentSummary().GetTotalItems(), 2);
  EXPECT_EQ(m_pContext->GetSentSummary().GetTotalBytes(),
            static_cast<long long>(sFirst.size() + sText.size() + 80));
}

TEST_F(TcpSendingTest, BinaryFormatSendsCompressedChunksAndPackets) {
  Open(CF_VRX_BIN);
  const std::string sText = vrxtest::Message("<vrx:MonitorMessage vrx:Type=\"Compressed\"/>");
  vrxtest::CRecordingTransportHandler textHandler;
  ASSERT_TRUE(m_pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                             &textHandler, 0));
  // A media packet whose payload travels as a trailing buffer, and a ping.
  SBinaryPacketFields* pVideo = m_hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
  ASSERT_NE(pVideo, nullptr);
  const std::string sFrame = "frame-payload-0001";
  SMediaPacket media;
  media.iDeviceID = 4242;
  media.eChannelType = SCT_VIDEO;
  media.pData = reinterpret_cast<const unsigned char*>(sFrame.data());
  media.iDataLength = static_cast<int>(sFrame.size());
  pVideo->m_bPayloadInline = false;
  ASSERT_TRUE(pVideo->AllocateMediaPacket(media));
  const std::string sVideoWire =
      std::string(reinterpret_cast<const char*>(pVideo->m_pPacketBytes),
                  static_cast<size_t>(pVideo->m_iPacketLength)) + sFrame;
  vrxtest::CRecordingTransportHandler videoHandler;
  pVideo->m_pChainedTransportHandler = &videoHandler;
  pVideo->m_iPoolStatus = SBinaryPacketFields::PPS_SEND_ONCE;
  pVideo->m_iOutstandingTransports = 1;
  const int iFreeBefore = m_hub.m_pool.GetNumAvailablePackets();
  ASSERT_TRUE(m_pContext->SendPacketWithHandler(pVideo, pVideo, false));
  // Held back: the provider keeps its own copy, so the packet is back at once.
  EXPECT_EQ(videoHandler.OnlyResult(), 0);
  EXPECT_EQ(m_hub.m_pool.GetNumAvailablePackets(), iFreeBefore + 1);

  SBinaryPacketFields ping;
  ASSERT_TRUE(ping.AllocateTestPacketToMonitor(5));
  ping.m_bNeedsTransportCompletion = true;  // told only when the bytes have left
  vrxtest::CRecordingTransportHandler pingHandler;
  ASSERT_TRUE(m_pContext->SendPacketWithHandler(&ping, &pingHandler, false));
  ASSERT_TRUE(vrxtest::PumpUntil(m_listener, [&] { return pingHandler.Count() > 0; }));
  EXPECT_EQ(pingHandler.OnlyResult(), 0);
  ASSERT_TRUE(vrxtest::PumpUntil(m_listener, [&] { return textHandler.Count() > 0; }));
  EXPECT_EQ(textHandler.OnlyResult(), 0);

  const std::string sPingWire(reinterpret_cast<const char*>(ping.m_pPacketBytes),
                              static_cast<size_t>(ping.m_iPacketLength));
  const size_t uTotal = 3 * 8 + vrxsend::Compress(sText).size() + sVideoWire.size() + sPingWire.size();
  const std::string sBytes = PeerRead(uTotal);
  ASSERT_EQ(sBytes.size(), uTotal);
  const std::vector<std::string> vLines = vrxtest::SplitLines(vrxtest::RunPython(kChunkReader, sBytes));
  ASSERT_EQ(vLines.size(), 3u);
  EXPECT_EQ(vLines[0], "Z:" + sText);
  auto Hex = [](const std::string& s) {
    std::string sHex;
    char sz[3];
    for (unsigned char c : s) {
      snprintf(sz, sizeof(sz), "%02x", c);
      sHex += sz;
    }
    return sHex;
  };
  EXPECT_EQ(vLines[1], "P:" + Hex(sVideoWire));
  EXPECT_EQ(vLines[2], "P:" + Hex(sPingWire));
}

// Sends that the connection accepted are told when their bytes left or when
// the connection dropped them on close; sends refused for want of room are
// told at once with -789. Every handler hears exactly once.
TEST_F(TcpSendingTest, EveryPacketSendIsToldOnceWhenTheQueueFillsAndTheConnectionCloses) {
  Open(CF_VRX_BIN);
  // The peer does not read: the kernel buffers fill, then the send queue.
  const std::string sPayload(60000, 'x');
  std::vector<std::unique_ptr<SBinaryPacketFields>> vPackets;
  std::vector<std::unique_ptr<vrxtest::CRecordingTransportHandler>> vHandlers;
  int iAccepted = 0;
  int iRefused = 0;
  for (int i = 0; i < 400 && iRefused < 3; ++i) {
    vPackets.emplace_back(new SBinaryPacketFields());
    vHandlers.emplace_back(new vrxtest::CRecordingTransportHandler());
    SBinaryPacketFields& packet = *vPackets.back();
    ASSERT_TRUE(packet.AllocateCompressedMessagePacket(sPayload.data(),
                                                       static_cast<int>(sPayload.size())));
    packet.m_bNeedsTransportCompletion = true;
    if (m_pContext->SendPacketWithHandler(&packet, vHandlers.back().get(), false)) {
      ++iAccepted;
    } else {
      ++iRefused;
      EXPECT_EQ(vHandlers.back()->OnlyResult(), MCC::SR_QUEUE_TOO_SHORT);
    }
    m_listener.Wait(0);
  }
  ASSERT_EQ(iRefused, 3);
  ASSERT_GT(iAccepted, 4);
  EXPECT_GE(m_logger.Count("Write queue not long enough"), 3);
  // Close while blocks still wait: they are dropped and told so.
  m_pContext->Disconnect();
  ASSERT_TRUE(vrxtest::PumpUntil(m_listener, [&] {
    for (auto& p : vHandlers)
      if (p->Count() == 0) return false;
    return true;
  }));
  int iDropped = 0;
  for (auto& p : vHandlers) {
    ASSERT_EQ(p->Count(), 1);
    const int iResult = p->Done()[0].iError;
    EXPECT_TRUE(iResult == 0 || iResult == TDE_TcpBlockDropped ||
                iResult == MCC::SR_QUEUE_TOO_SHORT)
        << iResult;
    if (iResult == TDE_TcpBlockDropped) ++iDropped;
  }
  EXPECT_GT(iDropped, 0);
  for (int i = 0; i < 5; ++i) m_listener.Wait(5);
  for (auto& p : vHandlers) EXPECT_EQ(p->Count(), 1);
}

// ---- Fake connections ------------------------------------------------------------------------------

struct SSendRig {
  explicit SSendRig(EConnectionFormat eFormat, int iBufferingFlags = 0, bool bWithConnection = true)
      : provider(iBufferingFlags) {
    pConnection = vrxtest::NewFakeConnection();
    pConnection->AddRef();
    pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    pContext->SetTCPContextParameters(&hub, bWithConnection ? pConnection : nullptr, false,
                                      "peer.example", "10.1.2.3", 40001, false, &logger, &provider,
                                      eFormat, false);
    pContext->SetTransportProtocol(TLP_TCP);
  }
  ~SSendRig() {
    pContext->Release();
    pConnection->Release();
  }
  SSendRig(const SSendRig&) = delete;
  SSendRig& operator=(const SSendRig&) = delete;
  // The context's reference count now (taken and given back).
  int References() {
    const int iCount = pContext->AddRef() - 1;
    pContext->Release();
    return iCount;
  }

  CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CFakeProvider provider;
  vrxtest::CFakeConnection* pConnection;
  CMessagingConnnectionContext* pContext;
};

// A small ping-like packet of iLength bytes in total.
std::unique_ptr<SBinaryPacketFields> MakePacket(int iPayload) {
  std::unique_ptr<SBinaryPacketFields> p(new SBinaryPacketFields());
  const std::string sPayload(static_cast<size_t>(iPayload), 'p');
  p->AllocateCompressedMessagePacket(sPayload.data(), iPayload);
  return p;
}

// Every refusal of a packet tells its handler once, with the result that
// names the reason, whether the handler was held back or went with the send.
TEST(SendingTest, RefusedPacketSendsTellTheirReasonOnce) {
  struct SCase {
    const char* szName;
    EConnectionFormat eFormat;
    std::function<void(SSendRig&)> fnSetUp;
    int iResult;
    const char* szLog;
  } cases[] = {
      {"no connection", CF_VRX_BIN,
       [](SSendRig& rig) {
         rig.pContext->SetTCPContextParameters(&rig.hub, nullptr, false, "p", "10.1.2.3", 1, false,
                                               &rig.logger, &rig.provider, CF_VRX_BIN, false);
       },
       MCC::SR_NO_CONNECTION, nullptr},
      {"connection not open", CF_VRX_BIN,
       [](SSendRig& rig) { rig.pConnection->m_eStatus = IConnection::ConnectionConnecting; },
       MCC::SR_NOT_OPEN, nullptr},
      {"write queue too short", CF_VRX_BIN, [](SSendRig& rig) { rig.pConnection->m_iAvailable = 100; },
       MCC::SR_QUEUE_TOO_SHORT, "Write queue not long enough"},
      {"format without packets", CF_VRX_XML, [](SSendRig&) {}, MCC::SR_NO_PACKET_FORMAT, nullptr},
      {"stream send failed", CF_VRX_BIN,
       [](SSendRig& rig) { rig.pConnection->FailSends({1}); }, MCC::SR_STREAM_SEND_FAILED,
       nullptr},
      {"websocket send failed", CF_WEBSOCKET,
       [](SSendRig& rig) { rig.pConnection->FailSends({1, 2}); },
       MCC::SR_CHANNEL_SEND_FAILED, nullptr},
      {"push refused", CF_FCM,
       [](SSendRig& rig) {
         rig.pContext->SetFCMContextParameters(&rig.hub, &rig.logger, "id1", "id2");
         rig.hub.m_bRefuseChannel = true;
       },
       MCC::SR_CHANNEL_SEND_FAILED, nullptr},
      {"no packets sender", CF_VRX_BIN,
       [](SSendRig& rig) {
         rig.pContext->SetUDPContextParameters(&rig.hub, false, "10.1.2.3", "10.1.2.3", 12655,
                                               &rig.logger, &rig.provider, CF_VRX_BIN);
       },
       MCC::SR_NO_CONNECTION, "Packet sending failed - missing packet sender object!"},
  };
  for (const SCase& c : cases) {
    for (bool bHeldBack : {true, false}) {
      SCOPED_TRACE(std::string(c.szName) + (bHeldBack ? " (held back)" : " (with the send)"));
      SSendRig rig(c.eFormat);
      c.fnSetUp(rig);
      auto pPacket = MakePacket(200);
      pPacket->m_bNeedsTransportCompletion = !bHeldBack;
      vrxtest::CRecordingTransportHandler handler;
      EXPECT_FALSE(rig.pContext->SendPacketWithHandler(pPacket.get(), &handler, false));
      ASSERT_EQ(handler.Count(), 1);
      EXPECT_EQ(handler.Done()[0].iError, c.iResult);
      EXPECT_EQ(handler.Done()[0].iBytes, 0);
      if (c.szLog) {
        EXPECT_EQ(rig.logger.Count(c.szLog), 1) << rig.logger.Dump();
      }
      EXPECT_EQ(rig.References(), 1);  // nothing of the context stays held
    }
  }
}

// Binary chunks of different lengths sent in turn over two conversations
// from one thread each carry their own header and packet, whether the
// provider copies what it is sent or reads the caller's bytes later.
TEST(SendingTest, ChunksSentInTurnOverTwoConversationsCarryTheirOwnPackets) {
  for (int iFlags : {0, static_cast<int>(EBF_StreamNeedsCopy)}) {
    SCOPED_TRACE(iFlags);
    SSendRig first(CF_VRX_BIN, iFlags);
    SSendRig second(CF_VRX_BIN, iFlags);
    const int aiPayloads[] = {900, 10, 300, 2000};
    for (int i = 0; i < 4; ++i) {
      SSendRig& rig = i % 2 ? second : first;
      auto pPacket = MakePacket(aiPayloads[i]);
      vrxtest::CRecordingTransportHandler handler;
      ASSERT_TRUE(rig.pContext->SendPacketWithHandler(pPacket.get(), &handler, false));
      rig.pConnection->CompleteHeld();
      EXPECT_EQ(handler.OnlyResult(), 0);
      const std::string sPacket(reinterpret_cast<const char*>(pPacket->m_pPacketBytes),
                                static_cast<size_t>(pPacket->m_iPacketLength));
      std::string sLength(4, '\0');
      mu::IntToFourBytesLE(static_cast<uint32_t>(sPacket.size()), &sLength[0]);
      ASSERT_FALSE(rig.pConnection->Sends().empty());
      EXPECT_EQ(rig.pConnection->Sends().back(), std::string("\x01\x2a\x53\xe8", 4) + sLength + sPacket);
    }
  }
}

// A format that carries no packets is refused before the connection is
// asked anything: not its state, not its room (so no room warning either),
// and nothing is sent.
// A packet for a peer whose format carries none fails as the connection's
// own checks say first (not open, no room, with its warning), else for its
// format; nothing is sent.
TEST(SendingTest, PacketForAFormatWithoutPacketsIsRefusedAfterTheConnectionsChecks) {
  struct SCase {
    std::function<void(SSendRig&)> fnSetUp;
    int iResult;
    int iRoomWarnings;
  };
  const SCase aCases[] = {
      {[](SSendRig&) {}, MCC::SR_NO_PACKET_FORMAT, 0},
      {[](SSendRig& rig) { rig.pConnection->m_eStatus = IConnection::ConnectionConnecting; }, MCC::SR_NOT_OPEN, 0},
      {[](SSendRig& rig) { rig.pConnection->m_iAvailable = 100; }, MCC::SR_QUEUE_TOO_SHORT, 1},
  };
  for (EConnectionFormat eFormat : {CF_VRX_XML, CF_HTTP}) {
    for (const SCase& c : aCases) {
      SSendRig rig(eFormat);
      c.fnSetUp(rig);
      auto pPacket = MakePacket(200);
      vrxtest::CRecordingTransportHandler handler;
      EXPECT_EQ(rig.pContext->SendBinaryPacketAsMessage(pPacket->m_pPacketBytes, pPacket->m_iPacketLength,
                                                        &handler, pPacket.get()),
                0);
      EXPECT_EQ(handler.OnlyResult(), c.iResult);
      EXPECT_LE(rig.pConnection->m_iRoomQueries.load(), 1);
      EXPECT_EQ(rig.pConnection->m_iSendCalls.load(), 0);
      EXPECT_EQ(rig.logger.Count("Write queue not long enough"), c.iRoomWarnings);
    }
  }
}

TEST(SendingTest, WriteQueueRefusalIsLoggedWithTheLengths) {
  SSendRig rig(CF_VRX_BIN);
  rig.pConnection->m_iAvailable = 100;
  auto pPacket = MakePacket(200 - 7);  // a type-13 header is 7 bytes
  ASSERT_EQ(pPacket->m_iPacketLength, 200);
  vrxtest::CRecordingTransportHandler handler;
  EXPECT_FALSE(rig.pContext->SendPacketWithHandler(pPacket.get(), &handler, false));
  auto vLogged = rig.logger.Find("Write queue not long enough");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].Param("Rem-Queue-Length"), "100");
  EXPECT_EQ(vLogged[0].Param("Write-Length"), "208");
  EXPECT_EQ(vLogged[0].iSeverity, IBaseLogger::Warning);
  // Exactly room for the chunk: it goes.
  rig.pConnection->m_iAvailable = 208;
  vrxtest::CRecordingTransportHandler second;
  EXPECT_TRUE(rig.pContext->SendPacketWithHandler(pPacket.get(), &second, false));
  EXPECT_EQ(second.OnlyResult(), 0);
}

// An unmasked RFC 6455 frame, written out bit by bit for the checks.
std::string WebSocketFrame(int iOpcode, const std::string& sPayload) {
  std::string sFrame(1, static_cast<char>(0x80 | iOpcode));
  const uint64_t uLength = sPayload.size();
  if (uLength <= 125) {
    sFrame += static_cast<char>(uLength);
  } else if (uLength <= 0xFFFF) {
    sFrame += '\x7e';
    for (int iShift = 8; iShift >= 0; iShift -= 8) sFrame += static_cast<char>(uLength >> iShift);
  } else {
    sFrame += '\x7f';
    for (int iShift = 56; iShift >= 0; iShift -= 8) sFrame += static_cast<char>(uLength >> iShift);
  }
  return sFrame + sPayload;
}

// WebSocket conversations send unmasked frames: text for XML messages,
// binary for packets (the body without the chunk header), each frame in
// one send.
TEST(SendingTest, WebSocketFramesCarryTextAndPackets) {
  SSendRig rig(CF_WEBSOCKET);
  const std::string sShort = vrxtest::Message("<vrx:MonitorMessage/>");
  vrxtest::CRecordingTransportHandler handler;
  ASSERT_TRUE(rig.pContext->SendXMLTextMessage(sShort.data(), static_cast<int>(sShort.size()),
                                               &handler, 0));
  EXPECT_EQ(handler.OnlyResult(), 0);
  ASSERT_EQ(rig.pConnection->Sends().size(), 1u);
  ASSERT_LT(sShort.size(), 126u);
  EXPECT_EQ(rig.pConnection->Sends()[0],
            std::string("\x81", 1) + static_cast<char>(sShort.size()) + sShort);

  const std::string sLong(300, 'a');
  ASSERT_TRUE(rig.pContext->SendXMLTextMessage(sLong.data(), 300, nullptr, 0));
  ASSERT_EQ(rig.pConnection->Sends().size(), 2u);
  EXPECT_EQ(rig.pConnection->Sends()[1], std::string("\x81\x7e\x01\x2c", 4) + sLong);

  auto pPacket = MakePacket(10);
  vrxtest::CRecordingTransportHandler packetHandler;
  ASSERT_TRUE(rig.pContext->SendPacketWithHandler(pPacket.get(), &packetHandler, false));
  EXPECT_EQ(packetHandler.OnlyResult(), 0);
  const std::string sWire(reinterpret_cast<const char*>(pPacket->m_pPacketBytes),
                          static_cast<size_t>(pPacket->m_iPacketLength));
  ASSERT_EQ(rig.pConnection->Sends().size(), 3u);
  EXPECT_EQ(rig.pConnection->Sends()[2], std::string("\x82", 1) + static_cast<char>(sWire.size()) + sWire);
}

// A provider that keeps no caller data takes one copy at a time: every
// frame, of each length form, goes whole as that one copy while it is
// still on its way, and the context is held only meanwhile.
TEST(SendingTest, WebSocketFrameGoesWholeThroughACopyingProvider) {
  for (int iLength : {1, 125, 126, 65535, 65536, 70000}) {
    SCOPED_TRACE(iLength);
    SSendRig rig(CF_WEBSOCKET, 0x01);
    rig.pConnection->m_bHold = true;
    std::string sText = vrxtest::Message("<vrx:MonitorMessage/>");
    sText.resize(static_cast<size_t>(iLength), 'x');
    ASSERT_TRUE(rig.pContext->SendXMLTextMessage(sText.data(), iLength, nullptr, 0));
    ASSERT_EQ(rig.pConnection->Sends().size(), 1u);
    EXPECT_EQ(rig.pConnection->Sends()[0], WebSocketFrame(1, sText));
    EXPECT_EQ(rig.pContext->GetTransportSource(), 2);
    EXPECT_EQ(rig.pConnection->CompleteHeld(), 1);
    EXPECT_EQ(rig.References(), 1);

    // A packet piece stays below the largest datagram.
    auto pPacket = MakePacket(std::min(iLength, 60000));
    const std::string sWire(reinterpret_cast<const char*>(pPacket->m_pPacketBytes),
                            static_cast<size_t>(pPacket->m_iPacketLength));
    ASSERT_TRUE(rig.pContext->SendPacketForget(pPacket.get(), false));
    ASSERT_EQ(rig.pConnection->Sends().size(), 2u);
    EXPECT_EQ(rig.pConnection->Sends()[1], WebSocketFrame(2, sWire));
    EXPECT_EQ(rig.pConnection->CompleteHeld(), 1);
    EXPECT_EQ(rig.References(), 1);
  }
}

// Push and outside channels get the compressed body without the chunk
// header.
TEST(SendingTest, PushAndOutsideChannelsGetTheCompressedBody) {
  struct SWriter : IBinaryMessageWriter {
    int WriteMessage(const void* pData, int iLength) override {
      vBodies.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
      return iLength;
    }
    std::vector<std::string> vBodies;
  } writer;
  const std::string sText = vrxtest::Message("<vrx:MonitorMessage vrx:Type=\"Push\"/>");
  {
    SSendRig rig(CF_FCM);
    rig.pContext->SetFCMContextParameters(&rig.hub, &rig.logger, "id1", "id2");
    vrxtest::CRecordingTransportHandler handler;
    ASSERT_TRUE(rig.pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                                 &handler, 0));
    EXPECT_EQ(handler.OnlyResult(), 0);
    ASSERT_EQ(rig.hub.m_vPushed.size(), 1u);
    EXPECT_EQ(rig.hub.m_vPushed[0], "id1/id2:" + vrxsend::Compress(sText));
  }
  {
    SSendRig rig(CF_EXTERNAL_MESSAGING);
    rig.pContext->SetExternalMessagingContextParameters(&rig.hub, &rig.logger, &writer);
    ASSERT_TRUE(rig.pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                                 nullptr, 0));
    ASSERT_EQ(writer.vBodies.size(), 1u);
    EXPECT_EQ(writer.vBodies[0], vrxsend::Compress(sText));
  }
}

// A provider that keeps no caller data gets a copy; a second copy while the
// first is on its way is refused, and the context is held only meanwhile.
TEST(SendingTest, StreamCopyIsRefusedWhileAnotherIsOnItsWay) {
  SSendRig rig(CF_VRX_XML, 0x01);
  rig.pConnection->m_bHold = true;
  std::string sText = "first";
  ASSERT_TRUE(rig.pContext->SendMessage(sText.data(), 5, nullptr));
  sText = "XXXXX";  // the caller's bytes may change at once
  EXPECT_EQ(rig.pConnection->Sends()[0], "first");
  EXPECT_EQ(rig.pContext->GetTransportSource(), 2);
  EXPECT_EQ(rig.References(), 2);
  EXPECT_FALSE(rig.pContext->SendMessage("second", 6, nullptr));
  // With a handler no copy is needed, so nothing waits for one.
  vrxtest::CRecordingTransportHandler handler;
  EXPECT_TRUE(rig.pContext->SendMessage("third", 5, &handler));
  EXPECT_EQ(rig.pConnection->CompleteHeld(), 2);
  EXPECT_EQ(handler.OnlyResult(), 0);
  EXPECT_EQ(rig.pContext->GetTransportSource(), 0);
  EXPECT_EQ(rig.References(), 1);
  EXPECT_TRUE(rig.pContext->SendMessage("fourth", 6, nullptr));
  rig.pConnection->CompleteHeld();
  // A copy the connection refuses gives the context back at once.
  rig.pConnection->FailSends({rig.pConnection->m_iSendCalls + 1});
  EXPECT_FALSE(rig.pContext->SendMessage("fifth", 5, nullptr));
  EXPECT_EQ(rig.pContext->GetTransportSource(), 0);
  EXPECT_EQ(rig.References(), 1);
}

TEST(SendingTest, DatagramCopyIsRefusedWhileAnotherIsOnItsWay) {
  SSendRig rig(CF_VRX_BIN, 0x02);
  vrxtest::CFakePacketsSender* pSender = vrxtest::NewFakePacketsSender();
  pSender->m_bHold = true;
  rig.hub.m_fnCreateSender = [&] { return pSender; };
  rig.pContext->SetUDPContextParameters(&rig.hub, false, "10.1.2.3", "10.1.2.3", 12655,
                                        &rig.logger, &rig.provider, CF_VRX_BIN);
  bool bTarget = false;
  ASSERT_TRUE(rig.pContext->InitPacketsSender(bTarget));
  auto pFirst = MakePacket(20);
  auto pSecond = MakePacket(20);
  EXPECT_TRUE(rig.pContext->SendPacketForget(pFirst.get(), false));
  EXPECT_FALSE(rig.pContext->SendPacketForget(pSecond.get(), false));
  auto vBusy = rig.logger.Find("Packet sending rejected - busy");
  ASSERT_EQ(vBusy.size(), 1u);
  EXPECT_EQ(vBusy[0].Param("Current-Source"), "3");
  EXPECT_EQ(pSender->CompleteHeld(), 1);
  EXPECT_EQ(rig.pContext->GetTransportSource(), 0);
  EXPECT_TRUE(rig.pContext->SendPacketForget(pSecond.get(), true));
  EXPECT_EQ(pSender->CompleteHeld(), 1);
  EXPECT_EQ(pSender->Datagrams().size(), 2u);
  EXPECT_EQ(rig.pContext->GetDatagramsSent(), 2);
  EXPECT_EQ(rig.References(), 1);
}

TEST(SendingTest, MessageListStopsAtTheFirstFailure) {
  SSendRig rig(CF_VRX_XML);
  rig.pConnection->FailSends({2});
  CStringsVector vTexts = {"<a/>", "<b/>", "<c/>"};
  EXPECT_FALSE(rig.pContext->SendXMLTextMessages(vTexts, 4));
  EXPECT_EQ(rig.pConnection->m_iSendCalls, 2);
  EXPECT_EQ(rig.pConnection->Sent(), "<a/>");
  EXPECT_EQ(rig.pContext->GetSentMessagesCount(), 2);
  EXPECT_TRUE(rig.pContext->SendXMLTextMessages(CStringsVector(), 4));
  // A format without a text encoding sends nothing and tells no handler.
  SSendRig http(CF_HTTP);
  vrxtest::CRecordingTransportHandler handler;
  EXPECT_FALSE(http.pContext->SendXMLTextMessage("<a/>", 4, &handler, 0));
  EXPECT_EQ(handler.Count(), 0);
  EXPECT_TRUE(http.pConnection->Sends().empty());
}

TEST(SendingTest, RecordSendIsLoggedAndRefusedWhenTheHubCannotWrapIt) {
  SSendRig rig(CF_VRX_XML);
  SMaintenanceMessage message;
  message.m_eType = MNT_TEST_MESSAGE;
  rig.pConnection->FailSends({1});
  EXPECT_FALSE(rig.pContext->SendMessage(message, 0));
  auto vFailed = rig.logger.Find("Failed to send: vrx:MaintenanceMessage");
  ASSERT_EQ(vFailed.size(), 1u);
  EXPECT_EQ(vFailed[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(vFailed[0].Param("Type"), "Test Message");
  rig.hub.m_bRefusePrepare = true;
  rig.logger.Clear();
  EXPECT_FALSE(rig.pContext->SendMessage(message, 0));
  EXPECT_TRUE(rig.logger.Messages().empty());
  EXPECT_EQ(rig.pConnection->m_iSendCalls, 1);
  // A logger that takes only warnings does not hear of sent records.
  rig.hub.m_bRefusePrepare = false;
  rig.logger.SetLowest(IBaseLogger::Warning);
  EXPECT_TRUE(rig.pContext->SendMessage(message, 0));
  EXPECT_TRUE(rig.logger.Messages().empty());
}

TEST(SendingTest, SendingBufferKeepsTheOrderOfQueuedBytes) {
  SSendRig rig(CF_VRX_XML);
  CSafeStreamBuffer* pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
  pBuffer->AddRef();
  ASSERT_TRUE(pBuffer->SetBufferSize(1024));
  rig.pContext->SetReliableSendingBuffer(pBuffer);
  vrxtest::CRecordingTransportHandler handler;
  // An empty buffer: straight to the connection.
  ASSERT_TRUE(rig.pContext->SendWithSendingBuffer("direct", 6, &handler));
  EXPECT_EQ(rig.pConnection->Sent(), "direct");
  ASSERT_EQ(pBuffer->Write("queued-", 7), 7);
  ASSERT_TRUE(rig.pContext->SendWithSendingBuffer("behind", 6, &handler));
  EXPECT_EQ(rig.pConnection->Sent(), "direct");
  EXPECT_EQ(handler.Count(), 2);
  char aRead[32] = {};
  EXPECT_EQ(pBuffer->Read(aRead, 13, 13), 13);
  EXPECT_EQ(std::string(aRead, 13), "queued-behind");
  rig.pContext->SetReliableSendingBuffer(nullptr);
  pBuffer->Release();
}

// ---- Device information --------------------------------------------------------------------------

TEST(SendingTest, DevicesAreQueuedOnceAndSentOnePerCall) {
  SSendRig rig(CF_VRX_XML);
  EXPECT_EQ(rig.pContext->QueueDeviceToSend(5), 2);  // not write-ready yet
  EXPECT_EQ(rig.pContext->QueueDeviceToSend(5), 3);
  EXPECT_EQ(rig.pContext->QueueDeviceToSend(3), 2);
  EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), 1);  // the lowest first
  EXPECT_EQ(rig.hub.m_mapBuilds[3], 1);
  EXPECT_EQ(rig.hub.m_mapBuilds.count(5), 0u);
  EXPECT_EQ(rig.pContext->QueueDeviceToSend(3), 0);  // already introduced
  EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), 1);
  EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), 3);
  EXPECT_EQ(rig.pContext->GetDevicesSentCount(), 2);
  EXPECT_EQ(rig.pConnection->Sends().size(), 4u);
  // Room to write: a queued device goes at once.
  rig.pContext->ContinueWriteReliableBuffer();
  EXPECT_TRUE(rig.pContext->IsWriteReady());
  EXPECT_EQ(rig.pContext->QueueDeviceToSend(9), 1);
  EXPECT_FALSE(rig.pContext->IsWriteReady());  // the send used the room
  // A device whose messages cannot be built is skipped with a log line; a
  // failed send reports 2.
  rig.hub.m_setUnbuildable = {11};
  rig.pContext->QueueDeviceToSend(11);
  rig.pContext->QueueDeviceToSend(12);
  rig.pConnection->FailSends({rig.pConnection->m_iSendCalls + 1});
  EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), 2);
  EXPECT_EQ(rig.logger.Find("Build Device Connection Messages Failure")[0].Param("Device ID"), "11");
  EXPECT_EQ(rig.logger.Find("Send Device Connection Messages Failure")[0].Param("Device ID"), "12");
}

// An HTTP conversation with room to write again continues its upload; a
// closing one does nothing more.
TEST(SendingTest, RoomToWriteContinuesTheUpload) {
  struct SAgent : IFileUploadAgent {
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void ContinueWriteReliableBuffer() override { ++iCalls; }
    int iCalls = 0;
  } agent;
  SSendRig rig(CF_HTTP);
  rig.pContext->SetUploadAgent(&agent);
  rig.pContext->QueueDeviceToSend(4);
  rig.pContext->ContinueWriteReliableBuffer();
  EXPECT_EQ(agent.iCalls, 1);
  EXPECT_TRUE(rig.hub.m_mapBuilds.empty());  // HTTP peers get no device messages
  rig.pContext->DisconnectGracefully();
  rig.pContext->ContinueWriteReliableBuffer();
  EXPECT_EQ(agent.iCalls, 1);
  rig.pContext->SetUploadAgent(nullptr);
}

TEST(SendingTest, PushPeerGetsEveryQueuedDeviceInOneCall) {
  SSendRig rig(CF_FCM);
  rig.pContext->SetFCMContextParameters(&rig.hub, &rig.logger, "a", "b");
  for (int i : {4, 2, 8}) rig.pContext->QueueDeviceToSend(i);
  EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), 3);
  EXPECT_EQ(rig.pContext->GetDevicesSentCount(), 3);
  EXPECT_EQ(rig.hub.m_vPushed.size(), 6u);
}

TEST(SendingTest, NothingIsSentWithoutAWayToSend) {
  SSendRig rig(CF_VRX_XML, 0, false);
  rig.pContext->QueueDeviceToSend(1);
  EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), 3);
  EXPECT_TRUE(rig.hub.m_mapBuilds.empty());
  EXPECT_FALSE(rig.pContext->SendMessage("x", 1, nullptr));
}

TEST(SendingTest, ApplicationAddressesFillTheMaintenanceMessage) {
  SSendRig rig(CF_VRX_BIN);
  rig.pContext->MergeRemoteAppAddress(L"10.0.0.2", 12655);
  rig.pContext->MergeRemoteAppAddress(L"10.0.0.1", 12656);
  SMaintenanceMessage message;
  message.m_vNetworkAppAddresses.resize(4);
  rig.pContext->FillMessageWithNetworkAppAddresses(message);
  ASSERT_EQ(message.m_vNetworkAppAddresses.size(), 2u);
  EXPECT_EQ(message.m_vNetworkAppAddresses[0].m_wsAddress, L"10.0.0.1");
  EXPECT_EQ(message.m_vNetworkAppAddresses[0].m_iPortNumber, 12656);
  EXPECT_EQ(message.m_vNetworkAppAddresses[1].m_wsAddress, L"10.0.0.2");
}

// ---- Output state ---------------------------------------------------------------------------------

TEST(SendingTest, QueueSaturationAndDelay) {
  SSendRig none(CF_VRX_BIN, 0, false);
  EXPECT_EQ(none.pContext->GetQueueSaturation(), -1.0);
  EXPECT_EQ(none.pContext->GetOutputQueueDelayTime(), 0);
  EXPECT_EQ(none.pContext->GetAvailableReliableWriteQueueLength(), 0);

  SSendRig rig(CF_VRX_BIN);
  rig.pConnection->m_iMax = 262144;
  rig.pConnection->m_iAvailable = 65536;
  EXPECT_DOUBLE_EQ(rig.pContext->GetQueueSaturation(), 0.75);
  EXPECT_DOUBLE_EQ(rig.pContext->GetAverageQueueSaturation(), 0.75);
  rig.pConnection->m_iAvailable = 262145;
  EXPECT_EQ(rig.pContext->GetQueueSaturation(), -1.0);
  rig.pConnection->m_iMax = 0;
  EXPECT_EQ(rig.pContext->GetQueueSaturation(), -1.0);
  rig.pConnection->m_llDelayNanoseconds = 2500000;
  EXPECT_EQ(rig.pContext->GetOutputQueueDelayTime(), 2500);
  rig.pConnection->m_iQueued = 77;
  EXPECT_EQ(rig.pContext->GetCurrentWriteQueueLength(), 77);

  // The owning automatic connection answers for its contexts.
  struct SOwner : IHasPreferredConnectionContext {
    CMessagingConnnectionContext* GetPreferredConnectionContext(CMessagingConnnectionContext*,
                                                                CStickyScope&) override {
      return nullptr;
    }
    double GetAverageQueueSaturation() override { return 0.5; }
    long long GetShortestOutputQueueDelayTime() override { return 42; }
  } owner;
  rig.pContext->SetAutomaticConnection(&owner);
  EXPECT_DOUBLE_EQ(rig.pContext->GetAverageQueueSaturation(), 0.5);
  EXPECT_EQ(rig.pContext->GetShortestOutputQueueDelayTime(), 42);
  rig.pContext->SetAutomaticConnection(nullptr);
}

TEST(SendingTest, FreeDatagramAdmission) {
  {
    SSendRig rig(CF_VRX_BIN);
    rig.pConnection->m_iAvailable = 3300;
    EXPECT_TRUE(rig.pContext->IsAvailableForFreeDatagrams());
    rig.pConnection->m_iAvailable = 3299;
    EXPECT_FALSE(rig.pContext->IsAvailableForFreeDatagrams());
    rig.pConnection->m_iAvailable = -1;
    EXPECT_TRUE(rig.pContext->IsAvailableForFreeDatagrams());
    EXPECT_FALSE(rig.pContext->IsAvailableForDeviceDatagrams());
    rig.pContext->SetAcceptsDeviceMedia(true);
    EXPECT_TRUE(rig.pContext->IsAvailableForDeviceDatagrams());
    // Device information waits: media waits behind it, and follows once it
    // has gone.
    rig.pConnection->m_iAvailable = 100000;
    rig.pContext->QueueDeviceToSend(3);
    EXPECT_FALSE(rig.pContext->IsAvailableForFreeDatagrams());
    EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), PDR_ONE_SENT);
    EXPECT_TRUE(rig.pContext->IsAvailableForFreeDatagrams());
    rig.pContext->QueueDeviceToSend(4);
    rig.pContext->HandleDeviceDisconnection(4);
    EXPECT_TRUE(rig.pContext->IsAvailableForFreeDatagrams());
    rig.pContext->QueueDeviceToSend(5);
    rig.pContext->MarkDeviceSent(5);
    EXPECT_TRUE(rig.pContext->IsAvailableForFreeDatagrams());
    rig.pContext->QueueDeviceToSend(6);
    rig.pContext->ResetConversation();
    EXPECT_TRUE(rig.pContext->IsAvailableForFreeDatagrams());
  }
  {
    SSendRig rig(CF_FCM);
    rig.pContext->SetFCMContextParameters(&rig.hub, &rig.logger, "a", "b");
    rig.pContext->QueueDeviceToSend(3);
    EXPECT_TRUE(rig.pContext->IsAvailableForFreeDatagrams());
  }
}

// A device datagram is admitted and sent in one call: refused before any
// send (handler not told, nothing on the wire) exactly where the admission
// refuses; admitted, it goes on the connection and its handler hears once.
// A peer whose format carries no packets is admitted by the same rule and
// then refused for its format without a copy going anywhere. The
// connection's room is asked once per datagram.
TEST(SendingTest, DeviceDatagramIsAdmittedAndSentInOneCall) {
  struct SCase {
    const char* szName;
    EConnectionFormat eFormat;
    std::function<void(SSendRig&)> fnSetUp;
    EDeviceDatagramSend eExpected;
    int iResult;  // told on DDS_FAILED
  } cases[] = {
      {"sent", CF_VRX_BIN, [](SSendRig&) {}, DDS_SENT, 0},
      {"no device media", CF_VRX_BIN, [](SSendRig& rig) { rig.pContext->SetAcceptsDeviceMedia(false); },
       DDS_NOT_AVAILABLE, 0},
      {"write queue short of room", CF_VRX_BIN, [](SSendRig& rig) { rig.pConnection->m_iAvailable = 3299; },
       DDS_NOT_AVAILABLE, 0},
      {"device information owed", CF_VRX_BIN, [](SSendRig& rig) { rig.pContext->QueueDeviceToSend(3); },
       DDS_NOT_AVAILABLE, 0},
      {"send fails", CF_VRX_BIN,
       [](SSendRig& rig) { rig.pConnection->FailSends({rig.pConnection->m_iSendCalls + 1}); }, DDS_FAILED,
       MCC::SR_STREAM_SEND_FAILED},
      {"XML peer", CF_VRX_XML, [](SSendRig&) {}, DDS_FAILED, MCC::SR_NO_PACKET_FORMAT},
      {"XML peer short of room", CF_VRX_XML, [](SSendRig& rig) { rig.pConnection->m_iAvailable = 3299; },
       DDS_NOT_AVAILABLE, 0},
      {"XML peer without device media", CF_VRX_XML,
       [](SSendRig& rig) { rig.pContext->SetAcceptsDeviceMedia(false); }, DDS_NOT_AVAILABLE, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SSendRig rig(c.eFormat);
    rig.pContext->SetAcceptsDeviceMedia(true);
    c.fnSetUp(rig);
    const size_t nSendsBefore = rig.pConnection->Sends().size();
    const int64_t llSentBefore = rig.pContext->GetSentSummary().GetTotalBytes();
    const int iQueriesBefore = rig.pConnection->m_iRoomQueries.load();
    auto pPacket = MakePacket(200);
    pPacket->m_bNeedsTransportCompletion = true;
    vrxtest::CRecordingTransportHandler handler;
    EXPECT_EQ(rig.pContext->SendDeviceDatagram(pPacket.get(), &handler), c.eExpected);
    const int64_t llCounted = rig.pContext->GetSentSummary().GetTotalBytes() - llSentBefore;
    EXPECT_LE(rig.pConnection->m_iRoomQueries.load() - iQueriesBefore, 1);
    switch (c.eExpected) {
      case DDS_SENT:
        ASSERT_EQ(rig.pConnection->Sends().size(), nSendsBefore + 1);
        EXPECT_EQ(rig.pConnection->Sends().back().size(),
                  static_cast<size_t>(pPacket->m_iPacketLength + MCC::CHUNK_HEADER_SIZE));
        EXPECT_EQ(rig.pConnection->Sends().back().substr(MCC::CHUNK_HEADER_SIZE),
                  std::string(reinterpret_cast<const char*>(pPacket->m_pPacketBytes),
                              static_cast<size_t>(pPacket->m_iPacketLength)));
        EXPECT_EQ(handler.OnlyResult(), 0);
        EXPECT_EQ(llCounted, pPacket->m_iPacketLength + MCC::CHUNK_HEADER_SIZE + 40);
        break;
      case DDS_FAILED:
        ASSERT_EQ(handler.Count(), 1);
        EXPECT_EQ(handler.Done()[0].iError, c.iResult);
        EXPECT_EQ(handler.Done()[0].iBytes, 0);
        EXPECT_EQ(llCounted, 0);
        if (c.eFormat == CF_VRX_XML) {
          EXPECT_EQ(rig.pConnection->Sends().size(), nSendsBefore);
        }
        break;
      default:
        EXPECT_EQ(rig.pConnection->Sends().size(), nSendsBefore);
        EXPECT_EQ(handler.Count(), 0);
        EXPECT_EQ(llCounted, 0);
        break;
    }
    EXPECT_EQ(rig.References(), 1);  // the connection's reference went back too
  }
}

}  // namespace
