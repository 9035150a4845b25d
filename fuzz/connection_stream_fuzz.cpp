// Feeds sequences of stream packets (data, acknowledge, reset, client and
// server start, end, multiple acknowledge, features, alive) to a UDP packet
// session the way the hub hands them over: each read in place into a packet
// of the hub's pool and given to HandleConnectionPacket under the
// conversation mutex, the sending jobs run after each one.
//
// Input: byte 0 picks the side (bit 0: an accepted session; else a client
// whose stream is opened first) and whether it queues messages of its own
// (bit 1). Then records: a kind byte (bit 7: the rest of the record is one
// raw datagram of the length in the next byte; else kind % 9 picks the
// type), a session byte, a 16-bit serial or window, and a length byte
// followed by that many payload bytes (data payload, or serials of a
// multiple acknowledge, 4 bytes each).
//
// Checks that every pool packet comes back and that no job keeps the
// context once it is disconnected.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/feed_connection.h"

namespace {

class CFuzzHub : public CScheduledFuzzHub {
 public:
  CFuzzHub() : CScheduledFuzzHub(48) {}
  bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                     SBinaryPacketFields::EBinaryPacketType eType) override {
    return LendPoolPackets(m_pool, iCount, ppPackets, eType);
  }
  int GetBinaryPacketsAvailableCount() override { return m_pool.GetNumAvailablePackets(); }
  int GetPotentiallyAvailableBinaryPacketsCount() override {
    return m_pool.GetNumAvailablePackets();
  }
  int GetMinimalReservedPacketsNumber() override { return 2; }
  unsigned int GetStreamWindowSize() override { return 8; }
  bool BuildNodeAttributesMessage(std::string& sText, CMessagingConnnectionContext*) override {
    sText = "<vrx:Message xmlns:vrx=\"x\"><vrx:MaintenanceMessage vrx:Type=\"5\"/></vrx:Message>";
    return true;
  }

  // A datagram read in place into a pool packet, as the hub's listener
  // does; null when the pool is empty or the bytes are no packet.
  SBinaryPacketFields* Receive(const unsigned char* pBytes, size_t uLength) {
    if (uLength > CBinaryPacketsPool::PACKET_BLOCK_SIZE) return nullptr;
    SBinaryPacketFields* p = AllocateBinaryPacket(SBinaryPacketFields::BPT_STREAM_DATA);
    if (!p) return nullptr;
    unsigned char* pBlock = p->m_Block.ResizeIfNeeded(static_cast<unsigned int>(uLength + 1));
    if (!pBlock) {
      m_pool.ReturnPacket(p);
      return nullptr;
    }
    if (uLength > 0) memcpy(pBlock, pBytes, uLength);
    if (p->ReadItemsFromPacket(pBlock, static_cast<int>(uLength)) != SBinaryPacketFields::BPR_OK) {
      m_pool.ReturnPacket(p);
      return nullptr;
    }
    return p;
  }
};

void RunJobs(CFuzzHub& hub) { RunDueJobs(hub.m_scheduler, 256); }

// The wire bytes of a stream packet made from the record's fields.
std::string MakePacket(uint8_t byKind, uint8_t bySession, uint32_t uValue, const uint8_t* pMore,
                       size_t uMore) {
  SBinaryPacketFields packet;
  packet.m_bptPacketType = kStreamPacketTypes[byKind % kStreamPacketTypeCount];
  packet.m_byStreamSession = bySession;
  packet.m_dwPacketIndex = uValue;
  packet.m_dwStreamWindow = uValue;
  packet.m_dwFrameSize = uValue ? 1100 : 0;
  packet.m_dwFlags = uValue;
  std::vector<uint32_t> vSerials;
  for (size_t i = 0; i + 4 <= uMore; i += 4)
    vSerials.push_back(pMore[i] | (pMore[i + 1] << 8) | (pMore[i + 2] << 16) |
                       (static_cast<uint32_t>(pMore[i + 3]) << 24));
  packet.m_iSerialsCount = static_cast<int>(vSerials.size());
  packet.m_pSerials = vSerials.empty() ? nullptr : vSerials.data();
  packet.m_pPayloadPtr = pMore;
  packet.m_iPayloadLength = static_cast<int>(uMore);
  if (!packet.CreatePacketFromItems()) return std::string();
  return std::string(reinterpret_cast<const char*>(packet.m_pPacketBytes),
                     static_cast<size_t>(packet.m_iPacketLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  const bool bAccepted = (pData[0] & 1) != 0;
  const bool bOwnMessages = (pData[0] & 2) != 0;
  CFuzzHub hub;
  CMessagingConnnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetUDPContextParameters(&hub, bAccepted, "127.0.0.1", "127.0.0.1", 2, nullptr,
                                      nullptr, CF_VRX_BIN);
    pContext->SetDisconnectionTime(60, bAccepted);
    bool bTarget = false;
    pContext->InitPacketsSender(bTarget);
    if (!bAccepted && pContext->SetPacketStream()) {
      CStickyScope scope;
      CBiPacketStream* pStream = pContext->GetPacketStream(scope);
      if (pStream) pStream->Connect("127.0.0.1", false, 2, nullptr);
    }
  }
  const std::string sOwn(
      "<vrx:Message xmlns:vrx=\"x\"><vrx:CaptureDeviceEvent vrx:Text=\"" + std::string(1500, 'q') +
      "\"/></vrx:Message>");
  RunJobs(hub);

  size_t uPos = 1;
  while (uPos + 5 <= uSize) {
    const uint8_t byKind = pData[uPos];
    std::string sDatagram;
    if (byKind & 0x80) {
      size_t uLength = pData[uPos + 1];
      uPos += 2;
      if (uLength > uSize - uPos) uLength = uSize - uPos;
      sDatagram.assign(reinterpret_cast<const char*>(pData + uPos), uLength);
      uPos += uLength;
    } else {
      const uint8_t bySession = pData[uPos + 1];
      const uint32_t uValue = pData[uPos + 2] | (pData[uPos + 3] << 8);
      size_t uMore = pData[uPos + 4];
      uPos += 5;
      if (uMore > uSize - uPos) uMore = uSize - uPos;
      sDatagram = MakePacket(byKind, bySession, uValue, pData + uPos, uMore);
      uPos += uMore;
    }
    SBinaryPacketFields* pPacket =
        hub.Receive(reinterpret_cast<const unsigned char*>(sDatagram.data()), sDatagram.size());
    if (pPacket) {
      bool bReturnPacket = true;
      {
        CMutexProtection lock(pContext->GetConversationMutex());
        pContext->HandleConnectionPacket(pPacket, bReturnPacket);
      }
      if (bReturnPacket) hub.ReturnPacket(pPacket);
    }
    if (bOwnMessages && (byKind & 0x40))
      pContext->SendXMLTextMessage(sOwn.data(), static_cast<int>(sOwn.size()), nullptr, 4);
    hub.m_clock.m_llNow += 150000;
    RunJobs(hub);
  }
  {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->Disconnect();
  }
  RunJobs(hub);
  hub.m_scheduler.AbortAll();
  // Every job is gone with its reference: ours is the last one.
  if (pContext->AddRef() != 2) __builtin_trap();
  pContext->Release();
  pContext->Release();
  if (!hub.AllReturned()) __builtin_trap();
  return 0;
}
