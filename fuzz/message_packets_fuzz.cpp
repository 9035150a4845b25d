// Feeds arbitrary datagrams, as a peer of a plain UDP packet session sends
// them, to a session context that has messages of its own queued: each
// record of the input is a 16-bit little-endian length and that many bytes.
// Type-18 and type-13 packets go to HandleCompressedMessagePacket the way
// the hub hands them over, and the sending jobs run after each one. Checks
// that every pool packet comes back, that no job keeps the context, and
// that the queue counters stay within the window.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/TextConversion.h"
#include "fuzz/feed_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  CScheduledFuzzHub hub(8);
  CMessagingConnnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetUDPContextParameters(&hub, true, "127.0.0.1", "127.0.0.1", 2, nullptr, nullptr,
                                      CF_VRX_BIN);
  }
  pContext->SetRemoteSoftwareParams(VAT_MONITOR_APPLICATION, HSP_UNDEFINED, 1, false, false, true);
  bool bTarget = false;
  pContext->InitPacketsSender(bTarget);
  // Messages of our own, so that acknowledgements have pieces to match.
  const std::string sOwn(
      "<vrx:Message xmlns:vrx=\"x\"><vrx:CaptureDeviceEvent vrx:Text=\"" + std::string(700, 'q') +
      "0123456789abcdefghijklmnopqrstuvwxyz\"/></vrx:Message>");
  for (int i = 0; i < 3; ++i)
    pContext->SendXMLTextMessage(sOwn.data(), static_cast<int>(sOwn.size()), nullptr, 4);
  RunDueJobs(hub.m_scheduler, 64);

  size_t uPos = 0;
  while (uPos + 2 <= uSize) {
    size_t uLength = pData[uPos] | (static_cast<size_t>(pData[uPos + 1]) << 8);
    uPos += 2;
    if (uLength > uSize - uPos) uLength = uSize - uPos;
    SBinaryPacketFields packet;
    if (packet.ReadItemsFromPacket(pData + uPos, static_cast<int>(uLength)) == 0 && packet.m_bValid) {
      const uint32_t uType = packet.m_bptPacketType;
      if (uType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE) packet.m_dwFlags = 0;
      if ((uType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE && !(packet.m_dwFlags & 0x12)) ||
          uType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE) {
        CMutexProtection lock(pContext->GetConversationMutex());
        pContext->HandleCompressedMessagePacket(packet);
      }
    }
    uPos += uLength;
    hub.m_clock.m_llNow += 250000;
    RunDueJobs(hub.m_scheduler, 64);
  }
  CMessagingConnnectionContext::SMessageQueueCounters counters;
  if (pContext->GetMessageQueueCounters(counters) &&
      (counters.iSlotsInUse < 0 || counters.iSlotsInUse > SDatagramWindow::SLOTS))
    __builtin_trap();
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->Disconnect();
  }
  // Every job is gone with its reference: ours is the last one.
  if (pContext->AddRef() != 2) __builtin_trap();
  pContext->Release();
  pContext->Release();
  if (!hub.AllReturned()) __builtin_trap();
  return 0;
}
