// What the conversation fuzz targets share: the byte stream they feed (an
// IInternetConnection that hands out what was fed, at most m_iLimit bytes
// per report, takes every send, and ends, disconnected and input dropped,
// on Disconnect), the hub and the idle web front they stand on (the web
// page benchmark server stands on them too), and a context holding one
// conversation over the fed stream, stepped read event by read event. For
// the packet and stream targets: packets lent from a pool of their own, a
// datagram sender that takes everything, a clock the target moves and a
// hub whose sending jobs run on a scheduler of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/Scheduler.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "transport/ConnectionInterfaces.h"

// A byte stream that hands out what was fed, at most iLimit bytes per report.
class CFeedConnection : public IInternetConnection {
 public:
  void Feed(const uint8_t* p, size_t u) { m_sPending.append(reinterpret_cast<const char*>(p), u); }
  int Send(const void*, int iLength, IDataTransportHandler*) override { return iLength; }
  int Receive(void* pBuffer, int iSize) override {
    const int iCount = std::min(iSize, Readable());
    memcpy(pBuffer, m_sPending.data(), static_cast<size_t>(iCount));
    m_sPending.erase(0, static_cast<size_t>(iCount));
    return iCount;
  }
  EConnectionStatus GetConnectionStatus() override { return m_eStatus; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override {
    if (Readable() > 0) return ReadQueueHasInput;
    return m_eStatus == ConnectionConnected ? ReadQueueEmpty : ReadQueueEnded;
  }
  int GetAvailableReadQueueLength() override { return Readable(); }
  int GetAvailableWriteQueueLength() override { return 0; }
  int GetMaxWriteQueueLength() override { return 0; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  void Disconnect() override {
    m_eStatus = ConnectionDisconnected;
    m_sPending.clear();
  }
  std::string GetLocalAddress() const override { return ""; }
  int GetLocalPort() const override { return 0; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
  bool HasTimePassedSincePeerNotification(long long) override { return false; }
  int m_iLimit = 0;

 private:
  int Readable() const {
    if (m_eStatus != ConnectionConnected) return 0;
    const int iSize = static_cast<int>(std::min<size_t>(m_sPending.size(), 1 << 30));
    return m_iLimit > 0 ? std::min(iSize, m_iLimit) : iSize;
  }
  std::string m_sPending;
  EConnectionStatus m_eStatus = ConnectionConnected;
};

// A feed connection kept on the stack that keeps what is sent through it.
class CCollectConnection : public CFeedConnection {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    m_sSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  std::string m_sSent;
};

// A pool packet lent under a tag, as the hub lends one: status "Lock", the
// tag as its type; null when the pool is empty.
inline SBinaryPacketFields* LendPoolPacket(CBinaryPacketsPool& pool,
                                           SBinaryPacketFields::EBinaryPacketType eTag) {
  SBinaryPacketFields* p = pool.GetAvailable();
  if (p) {
    p->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
    p->m_bptPacketType = eTag;
  }
  return p;
}

// iCount pool packets lent as LendPoolPacket lends one, or none (false).
inline bool LendPoolPackets(CBinaryPacketsPool& pool, int iCount, SBinaryPacketFields** ppPackets,
                            SBinaryPacketFields::EBinaryPacketType eType) {
  if (iCount < 1 || pool.GetMultipleAvailable(iCount, iCount, ppPackets) != iCount) return false;
  for (int i = 0; i < iCount; ++i) {
    ppPackets[i]->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
    ppPackets[i]->m_bptPacketType = eType;
  }
  return true;
}

// The stream packet types, in the order the stream targets' inputs pick
// them by number.
constexpr int kStreamPacketTypeCount = 9;
constexpr SBinaryPacketFields::EBinaryPacketType kStreamPacketTypes[kStreamPacketTypeCount] = {
    SBinaryPacketFields::BPT_STREAM_DATA,         SBinaryPacketFields::BPT_STREAM_ACK,
    SBinaryPacketFields::BPT_STREAM_RESET,        SBinaryPacketFields::BPT_STREAM_CLIENT_START,
    SBinaryPacketFields::BPT_STREAM_SERVER_START, SBinaryPacketFields::BPT_STREAM_END,
    SBinaryPacketFields::BPT_STREAM_MULTI_ACK,    SBinaryPacketFields::BPT_STREAM_FEATURES,
    SBinaryPacketFields::BPT_STREAM_ALIVE};

// Runs the jobs that are due, at most iMost of them, so that a job that
// keeps scheduling itself cannot hold a target forever.
inline void RunDueJobs(IScheduler& scheduler, int iMost) {
  for (int i = 0; i < iMost && scheduler.Poll() == IScheduler::PollTookEntries; ++i) {
  }
}

// A clock that stands still until the target moves it.
class CFixedClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  long long m_llNow = 1000000;
};

// Takes every datagram and tells its handler at once; while m_bRefuse is
// set it refuses them, telling the handler of the failure.
class CSinkSender : public IPacketsSender {
 public:
  void Disconnect() override {}
  bool SetTarget(const char*, bool, bool, int) override { return true; }
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
           ITrailingBuffersProvider*) override {
    const bool bRefuse = m_bRefuse;
    if (pHandler) pHandler->HandleTransportDone(pData, bRefuse ? 0 : iLength, bRefuse ? -789 : 0);
    return bRefuse ? 0 : iLength;
  }
  const char* GetPreciseRemoteAddress() override { return "127.0.0.1"; }
  int GetLocalPortNumber() override { return 1; }
  bool IsReadyToSend() override { return true; }
  bool m_bRefuse = false;
};

// A web front that takes every request and answers none, for targets that
// answer only some of them.
class CIdleWebFront : public IWebStreamingFront {
 public:
  void HandleHttpGetQuery(CMessagingConnnectionContext*, const char*, bool) override {}
  void HandleHttpPost(CMessagingConnnectionContext*, const char*, const void*, int) override {}
  bool AcceptLargePostContent(CMessagingConnnectionContext*, const char*, long long) override {
    return false;
  }
  bool HandleCookieMonitorIdentification(CMessagingConnnectionContext*, const char*) override {
    return false;
  }
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext*, const void*, int,
                                    const SSocialNetwork1ConnectionParams*) override {}
  void HandleRTSPOptionsQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPDescribeQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPSetupQuery(CMessagingConnnectionContext*, const char*, const char*) override {}
  void HandleRTSPPlayQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPTearDownQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPGetParameterQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPSetParameterQuery(CMessagingConnnectionContext*, const char*) override {}
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext*,
                                    const SSocialNetwork1ConnectionParams*) override {
    return false;
  }
  bool HandleRTSPClientConnect(CMessagingConnnectionContext*) override { return false; }
  bool HandleRTMPClientConnect(CMessagingConnnectionContext*) override { return false; }
  void HandleRTSPServerReply(CMessagingConnnectionContext*, int, const char*) override {}
  void HandleRTMPPacket(CMessagingConnnectionContext*, SRTMPPacket*) override {}
};

// The hub every conversation fuzz target stands on: both kinds of connection
// allowed, no scheduler, no TLS, no packets; the records a conversation
// hands over go to HandleRecord, which traps unless a target takes them.
class CFuzzHubBase : public IMessagingProtocolManagement {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool IsSecureConnectionAllowed() override { return true; }
  bool IsInsecureConnectionAllowed() override { return true; }
  bool IsRemoteDeviceBroadcastToServersAllowed() override { return false; }
  bool IsShuttingDown() override { return false; }
  IScheduler* GetSendingScheduler() override { return nullptr; }
  bool GetTLSHandshakeDump() override { return false; }
  ISecureLayersFactory* GetSecureLayersFactory() override { return nullptr; }
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType) override {
    return nullptr;
  }
  void ReturnPacket(SBinaryPacketFields*) override {}
  void ProcessContextPacket(CMessagingConnnectionContext*, SBinaryPacketFields*, bool&) override {}
#define VRX_FUZZ_RECORD(Name)                                                            \
  void Name(CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) \
      override {                                                                         \
    HandleRecord(pContext, pChannel);                                                    \
  }
  VRX_FUZZ_RECORD(HandleCaptureDeviceConfigMessage)
  VRX_FUZZ_RECORD(HandleCaptureDeviceStatusMessage)
  VRX_FUZZ_RECORD(HandleCaptureDeviceRulesMessage)
  VRX_FUZZ_RECORD(HandleCaptureDeviceEvent)
  VRX_FUZZ_RECORD(HandleMonitorIdentificationMessage)
  VRX_FUZZ_RECORD(HandleCaptureDeviceCommandMessage)
  VRX_FUZZ_RECORD(HandleMonitorMessage)
  VRX_FUZZ_RECORD(HandleMaintenanceMessage)
  VRX_FUZZ_RECORD(HandleCaptureDeviceStatusExtensionMessage)
#undef VRX_FUZZ_RECORD
  bool HandleConnectionTermination(CMessagingConnnectionContext*) override { return true; }
  EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext*, int) override {
    return DAL_UNDEFINED;
  }
  bool IsDeviceAccessSufficient(CMessagingConnnectionContext*, int, EDeviceAccessLevel) override {
    return false;
  }

 protected:
  virtual void HandleRecord(CMessagingConnnectionContext*, SConnectionChannelContext*) {
    __builtin_trap();
  }
};

// A fuzz hub that lends packets from a pool of its own and reads every
// payload byte a packet handed to it claims.
class CPooledFuzzHub : public CFuzzHubBase {
 public:
  explicit CPooledFuzzHub(int iPackets) : m_pool(iPackets) {}
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    return LendPoolPacket(m_pool, eTag);
  }
  void ReturnPacket(SBinaryPacketFields* p) override { m_pool.ReturnPacket(p); }
  void ProcessContextPacket(CMessagingConnnectionContext*, SBinaryPacketFields* p,
                            bool&) override {
    volatile unsigned uSum = 0;
    for (int i = 0; i < p->m_iPayloadLength; ++i) uSum += p->m_pPayloadPtr[i];
    (void)uSum;
  }
  // Every packet lent has come back.
  bool AllReturned() { return m_pool.GetNumAvailablePackets() == m_pool.GetNumPackets(); }

  CBinaryPacketsPool m_pool;
};

// A pooled fuzz hub whose sending jobs run on a scheduler of its own, on a
// clock the target moves, whose datagram sessions send into a sink, and
// which counts the records conversations hand over.
class CScheduledFuzzHub : public CPooledFuzzHub {
 public:
  explicit CScheduledFuzzHub(int iPackets) : CPooledFuzzHub(iPackets), m_scheduler(&m_clock) {}
  ~CScheduledFuzzHub() override { m_scheduler.AbortAll(); }
  IScheduler* GetSendingScheduler() override { return &m_scheduler; }
  ISchedulerClock* GetSendingSchedulerClock() override { return &m_clock; }
  unsigned int GetMaxPacketDataSize() override { return 300; }
  IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider*, const wchar_t*,
                                      const char*) override {
    return new AutoDeleteThreadObjectImpl<CSinkSender>();
  }

  CFixedClock m_clock;
  CStaticStickyImpl<CScheduler> m_scheduler;
  int m_iRecords = 0;

 private:
  void HandleRecord(CMessagingConnnectionContext*, SConnectionChannelContext*) override {
    ++m_iRecords;
  }
};

// A context holding one conversation over a fed connection, as the hub
// holds an accepted or dialled one; ended and released with the object.
class CFedConversation {
 public:
  CFedConversation(IMessagingProtocolManagement* pHub, bool bAccepted, EConnectionFormat eFormat)
      : m_pConnection(new AutoDeleteThreadObjectImpl<CFeedConnection>()),
        m_pContext(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>()) {
    m_pConnection->AddRef();
    m_pContext->AddRef();
    CMutexProtection lock(m_pContext->GetConversationMutex());
    m_pContext->SetTCPContextParameters(pHub, m_pConnection, bAccepted, "fuzz", "127.0.0.1", 1,
                                        false, nullptr, nullptr, eFormat, false);
  }
  CFedConversation(const CFedConversation&) = delete;
  CFedConversation& operator=(const CFedConversation&) = delete;
  ~CFedConversation() { End(); }

  CFeedConnection& Connection() { return *m_pConnection; }
  CMessagingConnnectionContext& Context() { return *m_pContext; }

  // Feeds the bytes as read events of uEvent bytes (the last one possibly
  // empty), each followed by a conversation step under the conversation
  // mutex, fnStep(bGoesOn) with the mutex still held, and a tick when
  // bTick. Stops once the conversation has ended, which must have closed
  // the connection.
  template <typename FStep>
  void FeedEvents(const uint8_t* pData, size_t uSize, size_t uEvent, bool bTick, FStep fnStep) {
    for (size_t uPosition = 0; uPosition <= uSize; uPosition += uEvent) {
      m_pConnection->Feed(pData + uPosition, std::min(uEvent, uSize - uPosition));
      {
        CMutexProtection lock(m_pContext->GetConversationMutex());
        fnStep(m_pContext->Conversation());
      }
      if (bTick) m_pContext->OneSecondPassed();
      if (!m_pContext->IsInUse()) {
        if (m_pConnection->GetConnectionStatus() != IConnection::ConnectionDisconnected)
          __builtin_trap();
        break;
      }
    }
  }

  // Disconnects the context and lets both go; once.
  void End() {
    if (!m_pContext) return;
    {
      CMutexProtection lock(m_pContext->GetConversationMutex());
      m_pContext->Disconnect();
    }
    m_pContext->Release();
    m_pConnection->Release();
    m_pContext = nullptr;
    m_pConnection = nullptr;
  }

 private:
  CFeedConnection* m_pConnection;
  CMessagingConnnectionContext* m_pContext;
};
