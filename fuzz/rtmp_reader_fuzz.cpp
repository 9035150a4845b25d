// Feeds arbitrary bytes, as a player's RTMP chunk stream behind a whole
// handshake, to an accepted messaging connection context, cut into read
// events of sizes taken from the first input byte; a front reads the AMF0
// values of every command and data message and writes them back. The same
// bytes are also read as AMF0 values directly. Checks that the payload
// block stays within the message bound, that values read are written and
// read back to the same length, and that an ended conversation leaves its
// connection closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/RtmpCodec.h"
#include "messaging/connection/WebFront.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"

namespace {

// Reads values, writes them, reads what was written: the same length.
void CheckValues(const unsigned char* pData, int iSize) {
  CRTMPValuesVector values;
  // Bytes that do not read as values end the check here, since only a successful read leaves
  // something to write back.
  if (values.Read(pData, 0, iSize) < 0) return;
  // The output gets twice the input plus 64 bytes, so 10 bytes read have 84 to be written into.
  // Write is told that size as its limit.
  std::vector<unsigned char> vOut(static_cast<size_t>(iSize) * 2 + 64);
  const int iWritten = values.Write(vOut.data(), 0, static_cast<int>(vOut.size()));
  if (iWritten < 0) return;  // e.g. an ECMA array read without its end
  // The second read has to use up exactly the bytes written and find the same number of values.
  // The input length is not compared, because the written form may differ from the form that was
  // read.
  CRTMPValuesVector again;
  if (again.Read(vOut.data(), 0, iWritten) != iWritten || again.size() != values.size())
    __builtin_trap();
  // The copy is written only after its source has been freed, so a copy that still leaned on the
  // source's storage would show here. The lengths are compared, not the bytes.
  CRTMPValuesVector copy = values;
  values.Free();
  std::vector<unsigned char> vCopy(vOut.size());
  if (copy.Write(vCopy.data(), 0, static_cast<int>(vCopy.size())) != iWritten) __builtin_trap();
}

// A byte stream that hands out what was fed, at most iLimit bytes per report.
class CFeedConnection : public IInternetConnection {
 public:
  // Appends behind whatever has not been received yet, so bytes left over from one event are read
  // before those of the next.
  void Feed(const uint8_t* p, size_t u) { m_sPending.append(reinterpret_cast<const char*>(p), u); }
  // Reports the whole length as sent and drops the data, without calling the transport handler.
  int Send(const void*, int iLength, IDataTransportHandler*) override { return iLength; }
  // Hands out and removes the oldest bytes, bounded by the caller's buffer and by Readable(). It
  // returns 0 when nothing is pending or the connection is closed.
  int Receive(void* pBuffer, int iSize) override {
    const int iCount = std::min(iSize, Readable());
    memcpy(pBuffer, m_sPending.data(), static_cast<size_t>(iCount));
    m_sPending.erase(0, static_cast<size_t>(iCount));
    return iCount;
  }
  EConnectionStatus GetConnectionStatus() override { return m_eStatus; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  // Pending input is reported first. An empty queue counts as ended only once Disconnect() has
  // run, so running out of fed bytes looks like a quiet peer, not a closed one.
  EReadQueueStatus GetReadQueueStatus() override {
    if (Readable() > 0) return ReadQueueHasInput;
    return m_eStatus == ConnectionConnected ? ReadQueueEmpty : ReadQueueEnded;
  }
  int GetAvailableReadQueueLength() override { return Readable(); }
  int GetAvailableWriteQueueLength() override { return 0; }
  int GetMaxWriteQueueLength() override { return 0; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  // Closing also throws away unread bytes. Together with the status test in Readable() this makes
  // the queue report its end from here on.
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
  // The most bytes shown as readable at one time; 0 means no limit.
  int m_iLimit = 0;

 private:
  int Readable() const {
    if (m_eStatus != ConnectionConnected) return 0;
    // The cap of 1 << 30 keeps the cast to int in range.
    const int iSize = static_cast<int>(std::min<size_t>(m_sPending.size(), 1 << 30));
    // With 20 bytes pending and a limit of 7, successive full reads get 7, 7 and 6 bytes.
    return m_iLimit > 0 ? std::min(iSize, m_iLimit) : iSize;
  }
  std::string m_sPending;
  EConnectionStatus m_eStatus = ConnectionConnected;
};

// Refuses or ignores every call except HandleRTMPPacket, where the checks on messages are made.
class CFuzzFront : public IWebStreamingFront {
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
  void HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket* pMessage) override {
    // The context must call in with its conversation mutex held; the answer sent below relies on
    // the same lock.
    pContext->GetConversationMutex().AssertHeld();
    const uint32_t dwLength = pMessage->m_Params.m_dwMessageLength;
    // The length is tested before the payload is touched, so a message over the bound stops here
    // and not in a stray read.
    if (dwLength > SRTMPPacket::MAX_MESSAGE_LENGTH) __builtin_trap();
    const int iType = pMessage->m_Params.m_byMessageTypeID;
    // Type 18 is an AMF0 data message and type 20 an AMF0 command. Other types are only checked
    // for length, and an empty message has no values to read.
    if ((iType == 18 || iType == 20) && dwLength > 0)
      CheckValues(pMessage->GetPayload(), static_cast<int>(dwLength));
    // Answer as a front does, so that the senders run too.
    if (iType == 20) pContext->InvokeBWDone(pMessage->m_Params.m_dwMessageStreamID);
  }
};

class CFuzzHub : public IMessagingProtocolManagement {
 public:
  CFuzzHub() : m_pool(4) {}
  IWebStreamingFront* GetWebFront() override { return &m_front; }
  CFuzzFront m_front;
  // The counts are fixed because the hub is a local of the fuzz entry point: its scope ends its
  // life, not its references.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool IsSecureConnectionAllowed() override { return true; }
  bool IsInsecureConnectionAllowed() override { return true; }
  bool IsRemoteDeviceBroadcastToServersAllowed() override { return false; }
  bool IsShuttingDown() override { return false; }
  IScheduler* GetSendingScheduler() override { return nullptr; }
  bool GetTLSHandshakeDump() override { return false; }
  ISecureLayersFactory* GetSecureLayersFactory() override { return nullptr; }
  // Takes a packet from the pool of four, then marks it locked and tags it with the type asked
  // for. The result is null when the pool has none available, so callers must be ready for that.
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    SBinaryPacketFields* p = m_pool.GetAvailable();
    if (p) {
      p->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
      p->m_bptPacketType = eTag;
    }
    return p;
  }
  void ReturnPacket(SBinaryPacketFields* p) override { m_pool.ReturnPacket(p); }
  void ProcessContextPacket(CMessagingConnnectionContext*, SBinaryPacketFields* p,
                            bool&) override {
    // Touch every payload byte the packet claims.
    volatile unsigned uSum = 0;
    // The volatile sum keeps these reads from being optimised away, so a length that claims more
    // than the block holds leads to a real access that a memory checker can see.
    for (int i = 0; i < p->m_iPayloadLength; ++i) uSum += p->m_pPayloadPtr[i];
    (void)uSum;
  }
// Gives each handler named below the same body, a call to Handle(), which traps. A record that
// reaches the hub by any of them therefore ends the run.
#define VRX_FUZZ_HANDLER(Name)                                                           \
  void Name(CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) \
      override {                                                                         \
    Handle(pContext, pChannel);                                                          \
  }
  VRX_FUZZ_HANDLER(HandleCaptureDeviceConfigMessage)
  VRX_FUZZ_HANDLER(HandleCaptureDeviceStatusMessage)
  VRX_FUZZ_HANDLER(HandleCaptureDeviceRulesMessage)
  VRX_FUZZ_HANDLER(HandleCaptureDeviceEvent)
  VRX_FUZZ_HANDLER(HandleMonitorIdentificationMessage)
  VRX_FUZZ_HANDLER(HandleCaptureDeviceCommandMessage)
  VRX_FUZZ_HANDLER(HandleMonitorMessage)
  VRX_FUZZ_HANDLER(HandleMaintenanceMessage)
  VRX_FUZZ_HANDLER(HandleCaptureDeviceStatusExtensionMessage)
#undef VRX_FUZZ_HANDLER
  bool HandleConnectionTermination(CMessagingConnnectionContext*) override { return true; }
  EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext*, int) override {
    return DAL_UNDEFINED;
  }
  bool IsDeviceAccessSufficient(CMessagingConnnectionContext*, int, EDeviceAccessLevel) override {
    return false;
  }
  CBinaryPacketsPool m_pool;

 private:
  // An RTMP conversation hands no records to the hub.
  void Handle(CMessagingConnnectionContext*, SConnectionChannelContext*) { __builtin_trap(); }
};

}  // namespace

// Runs the input twice: whole, as AMF0 values, and then from its second byte on as the chunk
// stream of one conversation. Hub, connection and context are made anew for each input, so no
// state carries over from one to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  // The first byte is included here although it also serves as the flags byte below. Staying under
  // 1 MiB keeps the cast to int in range and the output buffer in CheckValues() to about 2 MiB.
  if (uSize < (1u << 20)) CheckValues(pData, static_cast<int>(uSize));
  CFuzzHub hub;
  CFeedConnection* pConnection = new AutoDeleteThreadObjectImpl<CFeedConnection>();
  // This reference keeps the connection alive for the status check in the loop, whatever the
  // context does with its own.
  pConnection->AddRef();
  CMessagingConnnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    // The hub is handed over as a plain pointer, so it has to outlive the context's work. It is
    // declared first and goes out of scope last.
    pContext->SetTCPContextParameters(&hub, pConnection, true, "fuzz", "127.0.0.1", 1, false,
                                      nullptr, nullptr, CF_UNKNOWN, false);
  }
  // The first byte picks the size of each read event and of each read.
  const size_t uEvent = (pData[0] & 0x3F) + 1;
  // A first byte of 0x45 gives events of 6 bytes and reads of at most 7; 0x05 gives the same
  // events with unlimited reads. Bit 0x80 has no effect.
  pConnection->m_iLimit = (pData[0] & 0x40) ? 7 : 0;
  // The version byte, C1 and C2.
  const std::string sHandshake = std::string(1, '\x03') + std::string(2 * 1536, '\x5A');
  // The handshake is 3073 bytes and falls under the read limit too: at 7 bytes a read it takes at
  // least 439 reads.
  pConnection->Feed(reinterpret_cast<const uint8_t*>(sHandshake.data()), sHandshake.size());
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->Conversation();
  }
  // The bound is inclusive, so an input of one byte still gets one turn with nothing fed. For 9
  // bytes and events of 4, the turns start at 1, 5 and 9 and feed 4, 4 and 0 bytes; for 10 bytes
  // the last feeds 1.
  for (size_t uPosition = 1; uPosition <= uSize; uPosition += uEvent) {
    // The loop condition keeps uPosition at or below uSize, so the subtraction cannot wrap.
    const size_t uCount = std::min(uEvent, uSize - uPosition);
    pConnection->Feed(pData + uPosition, uCount);
    CMutexProtection lock(pContext->GetConversationMutex());
    const bool bGoesOn = pContext->Conversation();
    // A conversation that says it does not go on must no longer be in use. The reverse is allowed:
    // one that returned true but is out of use just leaves the loop below.
    if (!bGoesOn && pContext->IsInUse()) __builtin_trap();
    if (!pContext->IsInUse()) {
      // Ended: the connection must be closed, never left readable.
      if (pConnection->GetConnectionStatus() != IConnection::ConnectionDisconnected) __builtin_trap();
      break;
    }
  }
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    // Runs on both ways out of the loop, so Disconnect() is also called on a conversation that has
    // already ended.
    pContext->Disconnect();
  }
  // The context is released before the connection it was given, and both while the hub still
  // exists.
  pContext->Release();
  pConnection->Release();
  return 0;
}
