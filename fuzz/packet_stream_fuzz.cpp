// Feeds sequences of stream packets (data, acknowledge, reset, client and
// server start, end, multiple acknowledge, features, alive) into a
// loss-less stream, between writes, reads, reconnects and runs of its jobs
// on a clock the input moves. Each record is an operation byte, a 16-bit
// little-endian length and that many bytes. A datagram record is read as a
// packet and handed to the handler of its type the way the owning context
// does; a packet record builds one stream packet from a few fields (mostly
// of the current session, serials near the current ones), so the session
// logic is reached quickly. Checks that reads only ever hand out the bytes
// in order, that every pool packet comes back and that no job keeps the
// stream once it is disconnected.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "fuzz/feed_connection.h"
#include "transport/stream/BiPacketStream.h"

namespace {

std::atomic<long long> g_llNow{1000000000000LL};
long long ReadClock() { return g_llNow.load(); }

class CFuzzClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return g_llNow.load() / 1000; }
};

class CFuzzSupply : public IStreamPacketsSupply {
 public:
  CFuzzSupply(int iPackets, unsigned int uWindow) : m_pool(iPackets), m_scheduler(&m_clock), m_uWindow(uWindow) {}
  ~CFuzzSupply() override { m_scheduler.AbortAll(); }
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    return LendPoolPacket(m_pool, eTag);
  }
  bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** pp,
                                     SBinaryPacketFields::EBinaryPacketType eType) override {
    return LendPoolPackets(m_pool, iCount, pp, eType);
  }
  void ReturnPacket(SBinaryPacketFields* p) override { m_pool.ReturnPacket(p); }
  int GetBinaryPacketsAvailableCount() override { return m_pool.GetNumAvailablePackets(); }
  int GetPotentiallyAvailableBinaryPacketsCount() override { return m_pool.GetNumAvailablePackets(); }
  int GetMinimalReservedPacketsNumber() override { return 1; }
  unsigned int GetStreamWindowSize() override { return m_uWindow; }
  IScheduler* GetSendingScheduler() override { return &m_scheduler; }

  CBinaryPacketsPool m_pool;
  CFuzzClock m_clock;
  CStaticStickyImpl<CScheduler> m_scheduler;
  unsigned int m_uWindow;
};

void RunJobs(CFuzzSupply& supply) { RunDueJobs(supply.m_scheduler, 256); }

// One received packet to the handler of its type, as the owning context
// hands it over; the packet goes back unless the stream kept it.
// What the reader checks: the peer's byte j of a session is
// static_cast<char>(j) for the packets the input builds (100 bytes of each
// serial); raw data packets carry anything, and end the check.
struct SReadCheck {
  bool bChecked = true;
};

void Deliver(CBiPacketStream* pStream, CFuzzSupply& supply, SBinaryPacketFields* p,
             SReadCheck& check) {
  bool bReturn = true, b1 = false, b2 = false, b3 = false;
  switch (p->m_bptPacketType) {
    case SBinaryPacketFields::BPT_STREAM_DATA:
      if (supply.GetPotentiallyAvailableBinaryPacketsCount() >= supply.GetMinimalReservedPacketsNumber())
        pStream->HandleDataPacket(p, bReturn, b1, b2);
      break;
    case SBinaryPacketFields::BPT_STREAM_ACK:
      pStream->HandleAcknowledgePacket(p, b1, b2, b3);
      break;
    case SBinaryPacketFields::BPT_STREAM_MULTI_ACK:
      pStream->HandleMultiAckPacket(p, b1, b2, b3);
      break;
    case SBinaryPacketFields::BPT_STREAM_RESET:
      pStream->HandleResetPacket(p->m_byStreamSession);
      break;
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
      pStream->HandleClientStartPacket(p);
      break;
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
      pStream->HandleServerStartPacket(p);
      break;
    case SBinaryPacketFields::BPT_STREAM_END:
      pStream->HandleEndPacket(p->m_byStreamSession);
      break;
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
      pStream->HandleFeaturesPacket(p);
      break;
    case SBinaryPacketFields::BPT_STREAM_ALIVE:
      pStream->MatchAlivePacket(p, bReturn);
      break;
    default:
      break;
  }
  if (bReturn) supply.ReturnPacket(p);
  // Reads of whole packets: the position is where the next serial begins.
  uint32_t uAt = pStream->GetNextInputSerial() * 100;
  char aBuffer[700];
  for (;;) {
    const int iRead = pStream->Receive(aBuffer, sizeof aBuffer);
    if (iRead <= 0) break;
    for (int i = 0; i < iRead && check.bChecked; ++i)
      if (aBuffer[i] != static_cast<char>(uAt++)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CPreciseTimer::SetRawClockSource(&ReadClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2) return 0;
  const unsigned int uWindow = 1 + pData[0] % 16;
  CStaticStickyImpl<CFuzzSupply> supply(48, uWindow);
  CStaticStickyImpl<CSinkSender> sender;
  CBiPacketStream* pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
  pStream->AddRef();
  pStream->SetProtocolManagement(&supply);
  pStream->SetPacketsSender(&sender);
  if (!pStream->AllocatePacketsMap(uWindow)) __builtin_trap();
  if (pData[1] & 1) pStream->Connect("127.0.0.1", false, 1, nullptr);
  RunJobs(supply);

  SReadCheck check;
  uint32_t uPeerSerial = 0;
  size_t uPos = 2;
  unsigned int uWritten = 0;
  while (uPos + 3 <= uSize) {
    const uint8_t byOp = pData[uPos];
    size_t uLength = pData[uPos + 1] | (static_cast<size_t>(pData[uPos + 2]) << 8);
    uPos += 3;
    if (uLength > uSize - uPos) uLength = uSize - uPos;
    const uint8_t* pRecord = pData + uPos;
    uPos += uLength;
    switch (byOp % 8) {
      case 0: {  // a datagram as it came
        SBinaryPacketFields* p = supply.AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_RECEIVE_BUFFER);
        if (!p) break;
        unsigned char* pBlock = p->m_Block.m_pData;
        const size_t uCopy = uLength < p->m_Block.m_uiLength ? uLength : p->m_Block.m_uiLength;
        memcpy(pBlock, pRecord, uCopy);
        if (p->ReadItemsFromPacket(pBlock, static_cast<int>(uCopy)) != SBinaryPacketFields::BPR_OK) {
          supply.ReturnPacket(p);
          break;
        }
        if (p->m_bptPacketType == SBinaryPacketFields::BPT_STREAM_DATA) check.bChecked = false;
        Deliver(pStream, supply, p, check);
        break;
      }
      case 1: {  // a stream packet built from a few fields
        if (uLength < 4) break;
        SBinaryPacketFields* p = supply.AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_RECEIVE_BUFFER);
        if (!p) break;
        const uint8_t byType = pRecord[0];
        p->m_bptPacketType = kStreamPacketTypes[byType % kStreamPacketTypeCount];
        p->m_byStreamSession = (byType & 0x80) ? pRecord[1] : pStream->GetSessionNumber();
        const uint32_t uNear = (byType & 0x40) ? pStream->GetNextOutputSerial() : uPeerSerial;
        p->m_dwPacketIndex = uNear + static_cast<uint32_t>(static_cast<int8_t>(pRecord[2]));
        p->m_dwStreamWindow = pRecord[3] % 20;
        p->m_dwFrameSize = (pRecord[1] & 1) ? 0 : 200 + pRecord[1] * 4;
        p->m_dwFlags = pRecord[3] & 3;
        std::vector<uint32_t> vSerials;
        std::string sPayload;
        if (p->m_bptPacketType == SBinaryPacketFields::BPT_STREAM_MULTI_ACK) {
          for (size_t i = 4; i < uLength; ++i)
            vSerials.push_back(pStream->GetNextOutputSerial() - 20 + pRecord[i] % 24);
          p->m_iSerialsCount = static_cast<int>(vSerials.size());
          p->m_pSerials = vSerials.empty() ? nullptr : vSerials.data();
        } else if (p->m_bptPacketType == SBinaryPacketFields::BPT_STREAM_DATA) {
          // The peer's bytes of that serial: 100 a packet.
          for (uint32_t i = 0; i < 100; ++i)
            sPayload.push_back(static_cast<char>(p->m_dwPacketIndex * 100 + i));
          p->m_pPayloadPtr = reinterpret_cast<const unsigned char*>(sPayload.data());
          p->m_iPayloadLength = static_cast<int>(sPayload.size());
          if (p->m_dwPacketIndex == uPeerSerial) ++uPeerSerial;
        }
        const bool bBuilt = p->CreatePacketFromItems();
        p->m_pSerials = nullptr;
        p->m_iSerialsCount = 0;
        if (!bBuilt ||
            p->ReadItemsFromPacket(p->m_pPacketBytes, p->m_iPacketLength) != SBinaryPacketFields::BPR_OK) {
          supply.ReturnPacket(p);
          break;
        }
        Deliver(pStream, supply, p, check);
        break;
      }
      case 2: {  // a write of our own
        std::string sBytes(uLength * 37 % 4000 + 1, '\0');
        for (size_t i = 0; i < sBytes.size(); ++i) sBytes[i] = static_cast<char>(uWritten + i);
        const int iSent = pStream->Send(sBytes.data(), static_cast<int>(sBytes.size()), nullptr);
        if (iSent != 0 && iSent != static_cast<int>(sBytes.size())) __builtin_trap();
        if (iSent > 0) uWritten += static_cast<unsigned int>(iSent);
        break;
      }
      case 3:  // time passes
        g_llNow += (uLength + 1) * 3000000LL;
        break;
      case 4:
        sender.m_bRefuse = !sender.m_bRefuse;
        break;
      case 5:
        if (uLength & 1)
          pStream->Reconnect();
        else
          pStream->Connect("127.0.0.1", false, 1, nullptr);
        uPeerSerial = 0;
        break;
      case 6:
        pStream->ScheduleSendAlivePacket();
        pStream->GetAvailableWriteQueueLength();
        pStream->GetOutputQueueDelayTime();
        pStream->IsTimeToReconnect();
        break;
      case 7: {
        char szReport[1024];
        pStream->DebugReport(szReport, sizeof szReport);
        break;
      }
    }
    RunJobs(supply);
  }
  pStream->Disconnect();
  RunJobs(supply);
  // Every job is gone with its reference: ours is the last one.
  if (pStream->AddRef() != 2) __builtin_trap();
  pStream->Release();
  pStream->Release();
  if (supply.m_pool.GetNumAvailablePackets() != supply.m_pool.GetNumPackets()) __builtin_trap();
  return 0;
}
