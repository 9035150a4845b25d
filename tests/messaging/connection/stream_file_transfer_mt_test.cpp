// A 20 MB file from a client conversation to a server conversation over the
// loss-less stream, on real UDP sockets on 127.0.0.1 through a seeded relay
// that drops, duplicates, reorders and delays datagrams.
//
// The client context is set up as the automatic connection sets up a
// stream session; the server context is created as the hub creates one
// when a client start arrives from a peer it has no context for. Each side
// has its own hub (pool, sending scheduler and scheduler thread); one
// thread serves the sockets for both.
//
// The bytes' path: the writer cuts the file into pieces and sends each as a
// message with the piece attached behind its zero byte (SendXMLTextMessage:
// one compressed binary chunk, written with SendMessage on the client's
// current connection, its packet stream), sending only when the stream's
// write queue has room for the whole chunk. The stream's data packets go
// out through the client's packets sender, cross the relay and reach the
// server's datagram listener, whose parser stands in for the hub's intake
// and hands each stream packet to the server context (HandleConnectionPacket
// under the conversation mutex). The server's stream orders them, its
// conversation reads the chunk, inflates it and hands the message to the
// hub, whose handler takes the piece with ReadAdditionalData into a SHA-256.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/Scheduler.h"
#include "support/core/recording_xml_logger.h"
#include "support/messaging/connection_test_support.h"
#include "support/transport/stream_udp_support.h"
#include "support/transport/udp_relay.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "transport/UdpDatagrams.h"

namespace {

constexpr size_t kFileSize = 20u << 20;
constexpr size_t kPieceSize = 32u << 10;
constexpr int kPieceRoom = static_cast<int>(kPieceSize) + 4096;  // chunk header, text, zlib

using vrxstream::OtherReferences;

// One unit's hub as far as a stream conversation needs it: a pool any
// thread may take from, a sending scheduler on the real clock, packets
// senders from the unit's datagram listener, and (on the server) the file
// pieces hashed in order as the conversation hands them over.
class CFileHub : public vrxtest::CTestHub {
 public:
  CFileHub() {
    m_pool.SetNumPackets(2048);
    m_uiStreamWindow = 512;
    m_iReservedPackets = 16;
  }
  ~CFileHub() { m_scheduler.AbortAll(); }

  IScheduler* GetSendingScheduler() override { return &m_scheduler; }
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    SBinaryPacketFields* pPacket = m_pool.GetAvailable();
    if (!pPacket) return nullptr;
    pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
    pPacket->m_bptPacketType = eTag;
    return pPacket;
  }
  IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider*, const wchar_t*,
                                      const char*) override {
    return m_pReceiver ? m_pReceiver->CreatePacketsSender() : nullptr;
  }
  // One piece of the file: its number in the message, its bytes behind the
  // message's zero byte.
  void HandleCaptureDeviceEvent(CMessagingConnnectionContext* pContext,
                                SConnectionChannelContext* pChannel) override {
    std::wstring wsPiece;
    pContext->GetMessageChildNode(pChannel).GetAttributeValue(L"vrx:Piece", wsPiece);
    std::string sPiece(kPieceSize + 1, '\0');
    const int iRead = pContext->ReadAdditionalData(pChannel, &sPiece[0], static_cast<int>(sPiece.size()));
    // The counts are set before the bytes count, so a reader that waited
    // for the bytes sees them.
    std::lock_guard<std::mutex> lock(m_mtxFile);
    if (wsPiece != std::to_wstring(m_iPieces) || iRead <= 0) ++m_iBadPieces;
    ++m_iPieces;
    if (iRead > 0) m_file.Add(sPiece.data(), static_cast<size_t>(iRead));
  }

  CStaticStickyImpl<CScheduler> m_scheduler;
  IPacketsReceiver* m_pReceiver = nullptr;
  std::mutex m_mtxFile;  // the pieces in the order they are hashed
  vrxstream::CHashedBytes m_file;
  int m_iPieces = 0;
  int m_iBadPieces = 0;
};

bool IsStreamPacket(int iType) {
  switch (iType) {
    case SBinaryPacketFields::BPT_STREAM_DATA:
    case SBinaryPacketFields::BPT_STREAM_ACK:
    case SBinaryPacketFields::BPT_STREAM_RESET:
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
    case SBinaryPacketFields::BPT_STREAM_END:
    case SBinaryPacketFields::BPT_STREAM_MULTI_ACK:
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
    case SBinaryPacketFields::BPT_STREAM_ALIVE:
      return true;
    default:
      return false;
  }
}

// The hub's intake of one unit's datagrams: each is read into a packet of
// the hub's pool; a stream packet goes to the unit's context. On the server
// a client start from a peer without a context first creates the accepted
// context, with a packets sender of the listener aimed at the peer.
// Anything else without a context is dropped.
class CHubIntake : public IPacketParser {
 public:
  CHubIntake(CFileHub* pHub, bool bServer) : m_pHub(pHub), m_bServer(bServer) {}
  ~CHubIntake() { ReleaseContext(); }
  CHubIntake(const CHubIntake&) = delete;
  CHubIntake& operator=(const CHubIntake&) = delete;

  bool Listen(CSocketConnectionsProvider& provider) {
    m_pReceiver = vrxstream::ListenForDatagrams(provider, "127.0.0.1", &m_iPort, this);
    m_pHub->m_pReceiver = m_pReceiver;
    return m_pReceiver != nullptr;
  }
  int Port() const { return m_iPort; }
  // The relay's two sockets stand for one path: the server answers the
  // client through the relay socket that leads back to it.
  void SetReplyPort(int iPort) { m_iReplyPort = iPort; }

  void SetContext(CMessagingConnnectionContext* pContext) {
    pContext->AddRef();
    std::lock_guard<std::mutex> lock(m_mtx);
    m_pContext = pContext;
  }
  CMessagingConnnectionContext* Context() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_pContext;
  }
  void StopListening() {
    if (m_pReceiver) m_pReceiver->Disconnect();
  }
  void ReleaseContext() {
    CMessagingConnnectionContext* pContext;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      pContext = m_pContext;
      m_pContext = nullptr;
    }
    if (pContext) pContext->Release();
  }
  void ReleaseListener() {
    m_pHub->m_pReceiver = nullptr;
    if (!m_pReceiver) return;
    m_pReceiver->Disconnect();
    m_pReceiver->Release();
    m_pReceiver = nullptr;
  }

  // Waits for the peer to acknowledge something, or a short while.
  void WaitForProgress() {
    std::unique_lock<std::mutex> lock(m_mtxProgress);
    const long long llSeen = m_llAcks;
    m_cvProgress.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_llAcks != llSeen; });
  }

  // ---- IPacketParser ----
  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override {
    SBinaryPacketFields* p = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_RECEIVE_BUFFER);
    if (!p) return nullptr;
    *ppBuffer = p->m_Block.m_pData;
    const int iRoom = static_cast<int>(p->m_Block.m_uiLength);
    if (*piSize > iRoom) *piSize = iRoom;
    return p;
  }
  void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider* pProvider, const char*, int,
                     const void* pData, int iLength, IReturnablePacket* pPacket) override {
    // Without a packet of the pool the datagram is lost; the peer resends.
    if (!pPacket) return;
    auto* p = static_cast<SBinaryPacketFields*>(pPacket);
    if (p->ReadItemsFromPacket(pData, iLength) != SBinaryPacketFields::BPR_OK ||
        !IsStreamPacket(static_cast<int>(p->m_bptPacketType))) {
      m_pHub->ReturnPacket(p);
      return;
    }
    // The packet may be back in the pool, and taken again, once handed over.
    const int iType = static_cast<int>(p->m_bptPacketType);
    CStickyPtr<CMessagingConnnectionContext> pContext(Context());
    if (!pContext && m_bServer && iType == SBinaryPacketFields::BPT_STREAM_CLIENT_START)
      pContext.Reset(AcceptPeer(pProvider));
    bool bReturnPacket = true;
    if (pContext) {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->HandleConnectionPacket(p, bReturnPacket);
    }
    if (bReturnPacket) m_pHub->ReturnPacket(p);
    if (iType == SBinaryPacketFields::BPT_STREAM_ACK || iType == SBinaryPacketFields::BPT_STREAM_MULTI_ACK) {
      std::lock_guard<std::mutex> lock(m_mtxProgress);
      ++m_llAcks;
      m_cvProgress.notify_all();
    }
  }

  std::atomic<int> m_iAccepted{0};

 private:
  CMessagingConnnectionContext* AcceptPeer(INetworkConnectionsProvider* pProvider) {
    CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    CStickyPtr<CMessagingConnnectionContext> pHeld(p);
    {
      CMutexProtection lock(p->GetConversationMutex());
      p->SetUDPContextParameters(m_pHub, true, "127.0.0.1", "127.0.0.1", m_iReplyPort, &m_logger,
                                 pProvider, CF_UNKNOWN);
      p->SetLocalAddress("127.0.0.1");
      bool bTarget = false;
      if (!p->InitPacketsSender(bTarget) || !bTarget) {
        p->Disconnect();
        return nullptr;
      }
    }
    ++m_iAccepted;
    SetContext(p);
    return p;
  }

  CFileHub* m_pHub;
  const bool m_bServer;
  vrxtest::CRecordingXMLLogger m_logger;
  IPacketsReceiver* m_pReceiver = nullptr;
  int m_iPort = 0;
  int m_iReplyPort = 0;
  std::mutex m_mtx;
  CMessagingConnnectionContext* m_pContext = nullptr;
  std::mutex m_mtxProgress;
  std::condition_variable m_cvProgress;
  long long m_llAcks = 0;
};

struct SFaultCase {
  int iLossPerMille;
  uint32_t uSeed;
};

class StreamFileTransfer : public ::testing::TestWithParam<SFaultCase> {};

TEST_P(StreamFileTransfer, FileCrossesFromClientToServerConversationByteForByte) {
  const SFaultCase c = GetParam();
  const std::string sFile = vrxstream::RandomBytes(kFileSize, c.uSeed);

  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  CFileHub clientHub;
  CFileHub serverHub;
  ASSERT_EQ(clientHub.m_pool.GetNumPackets(), 2048);
  CHubIntake clientIntake(&clientHub, false);
  CHubIntake serverIntake(&serverHub, true);
  vrxtest::CUdpRelay relay(c.uSeed, vrxstream::RelayFaults(c.iLossPerMille, c.iLossPerMille / 2, 500));
  ASSERT_TRUE(vrxstream::ListenThroughRelay(provider, relay, clientIntake, serverIntake));
  serverIntake.SetReplyPort(relay.Port(1));

  // The client's stream session, as the automatic connection opens one.
  vrxtest::CRecordingXMLLogger clientLogger;
  CMessagingConnnectionContext* pClient = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  CStickyPtr<CMessagingConnnectionContext> clientHeld(pClient);
  {
    CMutexProtection lock(pClient->GetConversationMutex());
    pClient->SetUDPContextParameters(&clientHub, false, "127.0.0.1", "", relay.Port(0), &clientLogger,
                                     &provider, CF_VRX_BIN);
    pClient->SetLocalAddress("127.0.0.1");
    bool bTarget = false;
    ASSERT_TRUE(pClient->InitPacketsSender(bTarget));
    ASSERT_TRUE(bTarget);
    ASSERT_TRUE(pClient->SetPacketStream());
  }
  clientIntake.SetContext(pClient);
  CStickyScope clientStreamScope;
  CBiPacketStream* pClientStream = pClient->GetPacketStream(clientStreamScope);
  ASSERT_NE(pClientStream, nullptr);

  std::atomic<bool> bGiveUp{false};
  relay.Start();
  vrxstream::CServiceThreads threads(listener, {&clientHub.m_scheduler, &serverHub.m_scheduler});
  // A generous give-up, so that a stuck transfer fails instead of hanging.
  std::thread watchdog([&] {
    for (int i = 0; i < 2400 && !threads.Stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bGiveUp = true;
  });

  pClient->OneSecondPassed();  // starts connecting
  int iFailedSends = 0;
  std::thread writer([&] {
    while (pClientStream->GetConnectionStatus() != IConnection::ConnectionConnected && !bGiveUp)
      clientIntake.WaitForProgress();
    for (size_t uOffset = 0, i = 0; uOffset < sFile.size() && !bGiveUp; uOffset += kPieceSize, ++i) {
      std::string sMessage = vrxtest::Message("<vrx:CaptureDeviceEvent vrx:Piece=\"" + std::to_string(i) + "\"/>");
      sMessage.push_back('\0');
      sMessage.append(sFile, uOffset, kPieceSize);
      while (pClient->GetAvailableReliableWriteQueueLength() < kPieceRoom && !bGiveUp)
        clientIntake.WaitForProgress();
      if (bGiveUp) break;
      if (!pClient->SendXMLTextMessage(sMessage.data(), static_cast<int>(sMessage.size()), nullptr, 4))
        ++iFailedSends;
    }
  });
  const bool bArrived = serverHub.m_file.WaitFor(kFileSize, bGiveUp);
  writer.join();

  EXPECT_EQ(iFailedSends, 0);
  EXPECT_TRUE(bArrived) << serverHub.m_file.Bytes() << " of " << kFileSize << " bytes arrived";
  EXPECT_EQ(serverHub.m_file.Bytes(), kFileSize);
  EXPECT_EQ(serverHub.m_iBadPieces, 0) << "a piece came twice, out of order or empty";
  EXPECT_TRUE(serverHub.m_file.Digest() == vrxstream::Sha256(sFile)) << "the file differs";
  EXPECT_EQ(serverIntake.m_iAccepted.load(), 1) << "one server conversation for the one client";
  if (c.iLossPerMille > 0) {
    EXPECT_GT(relay.m_llDropped.load(), 0);
    EXPECT_GT(relay.m_llDuplicated.load(), 0);
    EXPECT_GT(relay.m_llHeldBack.load(), 0);
  }

  // Both conversations end with the threads still running.
  CStickyPtr<CMessagingConnnectionContext> pServer(serverIntake.Context());
  ASSERT_TRUE(pServer);
  CStickyScope serverStreamScope;
  CBiPacketStream* pServerStream = pServer->GetPacketStream(serverStreamScope);
  ASSERT_NE(pServerStream, nullptr);
  for (CMessagingConnnectionContext* p : {pClient, pServer.Get()}) {
    CMutexProtection lock(p->GetConversationMutex());
    p->Disconnect();
  }
  clientIntake.StopListening();
  serverIntake.StopListening();
  threads.Stop();
  watchdog.join();
  relay.Stop();
  // Jobs scheduled while the conversations went down run out.
  for (CFileHub* pHub : {&clientHub, &serverHub})
    while (pHub->m_scheduler.Poll() == IScheduler::PollTookEntries) {
    }
  clientIntake.ReleaseContext();
  serverIntake.ReleaseContext();
  EXPECT_EQ(OtherReferences(pClientStream), 0) << "a job holds the client's stream";
  EXPECT_EQ(OtherReferences(pServerStream), 0) << "a job holds the server's stream";
  EXPECT_EQ(OtherReferences(pClient), 0) << "a job holds the client context";
  EXPECT_EQ(OtherReferences(pServer.Get()), 0) << "a job holds the server context";
  clientStreamScope.Assign(nullptr);
  serverStreamScope.Assign(nullptr);
  clientHeld.Reset(nullptr);
  pServer.Reset(nullptr);
  clientIntake.ReleaseListener();
  serverIntake.ReleaseListener();
  for (CFileHub* pHub : {&clientHub, &serverHub}) {
    pHub->m_scheduler.AbortAll();
    EXPECT_EQ(pHub->m_pool.GetNumAvailablePackets(), pHub->m_pool.GetNumPackets())
        << "packets were not given back to the pool";
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, StreamFileTransfer,
                         ::testing::Values(SFaultCase{0, 21}, SFaultCase{10, 22}, SFaultCase{50, 23}),
                         [](const ::testing::TestParamInfo<SFaultCase>& info) {
                           return "PerMille" + std::to_string(info.param.iLossPerMille);
                         });

}  // namespace
