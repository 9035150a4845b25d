// Feeds arbitrary bytes, as a peer's binary chunk stream, to an accepted
// messaging connection context, cut into read events of sizes taken from
// the first input byte. Record handlers read binary data behind their
// messages; packets are taken from and given back to a pool. Checks that no
// packet is lost, that the blocks stay within the bounds the reader sets,
// and that a refused or ended conversation leaves its connection closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "fuzz/feed_connection.h"

namespace {

class CFuzzHub : public IMessagingProtocolManagement {
 public:
  CFuzzHub() : m_pool(4) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool IsSecureConnectionAllowed() override { return true; }
  bool IsInsecureConnectionAllowed() override { return true; }
  bool IsRemoteDeviceBroadcastToServersAllowed() override { return false; }
  bool IsShuttingDown() override { return false; }
  IScheduler* GetSendingScheduler() override { return nullptr; }
  bool GetTLSHandshakeDump() override { return false; }
  ISecureLayersFactory* GetSecureLayersFactory() override { return nullptr; }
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
    for (int i = 0; i < p->m_iPayloadLength; ++i) uSum += p->m_pPayloadPtr[i];
    (void)uSum;
  }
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
  void Handle(CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
    // As a record with attached data would: its length from the record.
    int iLength = 0;
    pContext->GetMessageChildNode(pChannel).GetAttributeValue(L"vrx:DataSize", iLength);
    iLength = std::max(0, std::min(iLength, 4096));
    unsigned char abyData[4096];
    // The conversation calls the hub with its mutex held.
    pContext->GetConversationMutex().AssertHeld();
    const int iRead = pContext->ReadAdditionalData(pChannel, abyData, iLength);
    if (iRead < 0 || iRead > iLength) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  CFuzzHub hub;
  CFeedConnection* pConnection = new AutoDeleteThreadObjectImpl<CFeedConnection>();
  pConnection->AddRef();
  CMessagingConnnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetTCPContextParameters(&hub, pConnection, true, "fuzz", "127.0.0.1", 1, false,
                                      nullptr, nullptr, CF_UNKNOWN, false);
  }
  // The first byte picks the size of each read event and of each read.
  const size_t uEvent = (pData[0] & 0x3F) + 1;
  pConnection->m_iLimit = (pData[0] & 0x40) ? 7 : 0;
  const uint8_t byChunkStart = 0x01;
  pConnection->Feed(&byChunkStart, 1);
  for (size_t uPosition = 1; uPosition <= uSize; uPosition += uEvent) {
    const size_t uCount = std::min(uEvent, uSize - uPosition);
    pConnection->Feed(pData + uPosition, uCount);
    CMutexProtection lock(pContext->GetConversationMutex());
    const bool bGoesOn = pContext->Conversation();
    if (!bGoesOn && pContext->IsInUse()) __builtin_trap();
    if (!pContext->IsInUse()) {
      // Ended: the connection must be closed, never left readable.
      if (pConnection->GetConnectionStatus() != IConnection::ConnectionDisconnected) __builtin_trap();
      break;
    }
    SConnectionChannelContext* pChannel = pContext->GetChannel(0);
    if (pChannel->m_mbRawBody.m_uiLength > CMessagingConnnectionContext::MAX_CHUNK_BODY_LENGTH ||
        pChannel->m_mbDecompressed.m_uiLength > CMessagingConnnectionContext::MAX_DECOMPRESSED_LENGTH)
      __builtin_trap();
  }
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->Disconnect();
  }
  pContext->Release();
  pConnection->Release();
  if (hub.m_pool.GetNumAvailablePackets() != hub.m_pool.GetNumPackets()) __builtin_trap();
  return 0;
}
