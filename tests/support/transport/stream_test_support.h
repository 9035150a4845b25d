// What the loss-less stream's tests (and its benchmark) share: the packet
// supply over a pool of their own (which can refuse packets), a scheduler
// that can refuse jobs, a clock the test moves, and helpers that make
// incoming stream packets, hand them to a stream as its owner does and read
// the datagrams a stream sent.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "transport/stream/BiPacketStream.h"
#include "transport/stream/StreamPacketsSupply.h"

namespace vrxstream {

// A datagram as the hub's listener hands it over: read in place into a
// packet of the pool (status "Lock"). Null when the pool is empty or the
// bytes are no valid packet (the packet is then back in the pool).
inline SBinaryPacketFields* ReadDatagramIntoPool(CBinaryPacketsPool& pool, const std::string& sDatagram) {
  if (sDatagram.size() > CBinaryPacketsPool::PACKET_BLOCK_SIZE) return nullptr;
  SBinaryPacketFields* p = pool.GetAvailable();
  if (!p) return nullptr;
  p->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
  unsigned char* pBlock = p->m_Block.ResizeIfNeeded(static_cast<unsigned int>(sDatagram.size() + 1));
  if (!pBlock) {
    pool.ReturnPacket(p);
    return nullptr;
  }
  memcpy(pBlock, sDatagram.data(), sDatagram.size());
  if (p->ReadItemsFromPacket(pBlock, static_cast<int>(sDatagram.size())) != SBinaryPacketFields::BPR_OK) {
    pool.ReturnPacket(p);
    return nullptr;
  }
  return p;
}

// A scheduler that refuses new jobs while m_bRefuse is set.
class CRefusingScheduler : public CScheduler {
 public:
  explicit CRefusingScheduler(ISchedulerClock* pClock = nullptr) : CScheduler(pClock) {}
  bool Schedule(long long llDelay, const char* szName, IScheduledTask* pTask,
                PFN_SCHED_TIME_ARRIVED pfnTimeArrived, PFN_SCHED_ABORT pfnAbort, void* pContext,
                int iParam) override {
    if (m_bRefuse) return false;
    return CScheduler::Schedule(llDelay, szName, pTask, pfnTimeArrived, pfnAbort, pContext, iParam);
  }
  // Runs every job that is due now.
  void RunDue() {
    while (Poll() == PollTookEntries) {
    }
  }
  std::atomic<bool> m_bRefuse{false};
};

// The hub's packet supply as the stream sees it, over a pool of its own.
class CTestPacketsSupply : public IStreamPacketsSupply {
 public:
  CTestPacketsSupply(int iPoolSize, IScheduler* pScheduler, unsigned int uWindow = 512)
      : m_pool(iPoolSize), m_pScheduler(pScheduler), m_uWindow(uWindow) {}

  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    if (m_bRefuse) return nullptr;
    SBinaryPacketFields* p = m_pool.GetAvailable();
    if (!p) return nullptr;
    p->m_iPoolStatus.store(SBinaryPacketFields::PPS_LOCKED);
    p->m_bptPacketType = eTag;
    return p;
  }
  bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                     SBinaryPacketFields::EBinaryPacketType eType) override {
    if (m_bRefuse || iCount < 1) return false;
    if (m_pool.GetMultipleAvailable(iCount, iCount, ppPackets) != iCount) return false;
    for (int i = 0; i < iCount; ++i) {
      ppPackets[i]->m_iPoolStatus.store(SBinaryPacketFields::PPS_LOCKED);
      ppPackets[i]->m_bptPacketType = eType;
    }
    return true;
  }
  void ReturnPacket(SBinaryPacketFields* pPacket) override { m_pool.ReturnPacket(pPacket); }
  int GetBinaryPacketsAvailableCount() override { return m_pool.GetNumAvailablePackets(); }
  int GetPotentiallyAvailableBinaryPacketsCount() override { return m_pool.GetNumAvailablePackets(); }
  int GetMinimalReservedPacketsNumber() override { return 1; }
  unsigned int GetStreamWindowSize() override { return m_uWindow; }
  IScheduler* GetSendingScheduler() override { return m_pScheduler; }

  // Every packet is back in the pool.
  bool IsPoolFull() { return m_pool.GetNumAvailablePackets() == m_pool.GetNumPackets(); }
  int PacketsOut() { return m_pool.GetNumPackets() - m_pool.GetNumAvailablePackets(); }

  // A received datagram as the hub's listener would hand it over.
  SBinaryPacketFields* Receive(const std::string& sDatagram) { return ReadDatagramIntoPool(m_pool, sDatagram); }

  CBinaryPacketsPool m_pool;
  IScheduler* m_pScheduler;
  unsigned int m_uWindow;
  std::atomic<bool> m_bRefuse{false};
};

// The bytes of one stream packet as a peer sends it.
struct SPeerPacket {
  SBinaryPacketFields::EBinaryPacketType eType = SBinaryPacketFields::BPT_STREAM_DATA;
  uint8_t bySession = 0;
  uint32_t uSerial = 0;  // data and acknowledge
  std::string sPayload;  // data
  uint32_t uWindow = 0;  // starts
  uint32_t uFrameSize = 0;
  uint32_t uFlags = 0;   // features
  std::vector<uint32_t> vSerials;  // multiple acknowledge
};

inline std::string MakeDatagram(const SPeerPacket& peer) {
  SBinaryPacketFields packet;
  packet.m_bptPacketType = peer.eType;
  packet.m_byStreamSession = peer.bySession;
  packet.m_dwPacketIndex = peer.uSerial;
  packet.m_dwStreamWindow = peer.uWindow;
  packet.m_dwFrameSize = peer.uFrameSize;
  packet.m_dwFlags = peer.uFlags;
  packet.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(peer.sPayload.data());
  packet.m_iPayloadLength = static_cast<int>(peer.sPayload.size());
  packet.m_iSerialsCount = static_cast<int>(peer.vSerials.size());
  packet.m_pSerials = peer.vSerials.empty() ? nullptr : peer.vSerials.data();
  if (!packet.CreatePacketFromItems()) return std::string();
  return std::string(reinterpret_cast<const char*>(packet.m_pPacketBytes),
                     static_cast<size_t>(packet.m_iPacketLength));
}

// A sent datagram read back.
struct SSentPacket {
  int iType = -1;
  int iSession = -1;
  uint32_t uSerial = 0;
  uint32_t uWindow = 0;
  uint32_t uFrameSize = 0;
  uint32_t uFlags = 0;
  std::string sPayload;
  std::vector<uint32_t> vSerials;
};

inline SSentPacket ParseDatagram(const std::string& sDatagram) {
  SSentPacket sent;
  SBinaryPacketFields packet;
  if (packet.ReadItemsFromPacket(sDatagram.data(), static_cast<int>(sDatagram.size())) !=
      SBinaryPacketFields::BPR_OK)
    return sent;
  sent.iType = static_cast<int>(packet.m_bptPacketType);
  sent.iSession = packet.m_byStreamSession;
  sent.uSerial = packet.m_dwPacketIndex;
  sent.uWindow = packet.m_dwStreamWindow;
  sent.uFrameSize = packet.m_dwFrameSize;
  sent.uFlags = packet.m_dwFlags;
  if (packet.m_iPayloadLength > 0)
    sent.sPayload.assign(reinterpret_cast<const char*>(packet.m_pPayloadPtr),
                         static_cast<size_t>(packet.m_iPayloadLength));
  for (int i = 0; i < packet.m_iSerialsCount; ++i) sent.vSerials.push_back(packet.GetSerial(i));
  return sent;
}

inline std::vector<SSentPacket> ParseDatagrams(const std::vector<std::string>& vDatagrams) {
  std::vector<SSentPacket> v;
  for (auto& s : vDatagrams) v.push_back(ParseDatagram(s));
  return v;
}

// Replaces the raw clock of every CPreciseTimer while it exists, and is the
// scheduler's clock: the stream's round trips, resend waits and jobs all run
// on the test's time.
class CStreamClock : public ISchedulerClock {
 public:
  CStreamClock() { m_pfnPrevious = CPreciseTimer::SetRawClockSource(&Read); }
  ~CStreamClock() { CPreciseTimer::SetRawClockSource(m_pfnPrevious); }
  CStreamClock(const CStreamClock&) = delete;
  CStreamClock& operator=(const CStreamClock&) = delete;

  static long long Read() { return s_llNow.load(); }
  static void AdvanceMilliseconds(long long llMilliseconds) { s_llNow += llMilliseconds * 1000000; }
  long long GetMonotonicMicroseconds() override { return s_llNow.load() / 1000; }

 private:
  static inline std::atomic<long long> s_llNow{1000000000000LL};
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
};

// What a handler call reported.
struct SDelivery {
  bool bResult = false;
  bool bReturnPacket = true;
  bool bAccepted = false;
  bool bNextArrived = false;
  bool bOutputEmpty = false;
  bool bProgress = false;
  bool bHalfFree = false;
};

// Hands one received packet to the stream's handler for its type, as the
// owning context does, and gives the packet back when the stream did not
// keep it.
inline SDelivery DeliverPacket(CBiPacketStream* pStream, CTestPacketsSupply& supply,
                               SBinaryPacketFields* p) {
  SDelivery d;
  switch (p->m_bptPacketType) {
    case SBinaryPacketFields::BPT_STREAM_DATA:
      d.bResult = pStream->HandleDataPacket(p, d.bReturnPacket, d.bAccepted, d.bNextArrived);
      break;
    case SBinaryPacketFields::BPT_STREAM_ACK:
      d.bResult = pStream->HandleAcknowledgePacket(p, d.bOutputEmpty, d.bProgress, d.bHalfFree);
      break;
    case SBinaryPacketFields::BPT_STREAM_MULTI_ACK:
      d.bResult = pStream->HandleMultiAckPacket(p, d.bOutputEmpty, d.bProgress, d.bHalfFree);
      break;
    case SBinaryPacketFields::BPT_STREAM_RESET:
      d.bResult = pStream->HandleResetPacket(p->m_byStreamSession);
      break;
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
      d.bResult = pStream->HandleClientStartPacket(p);
      break;
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
      d.bResult = pStream->HandleServerStartPacket(p);
      break;
    case SBinaryPacketFields::BPT_STREAM_END:
      d.bResult = pStream->HandleEndPacket(p->m_byStreamSession);
      break;
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
      d.bResult = pStream->HandleFeaturesPacket(p);
      break;
    case SBinaryPacketFields::BPT_STREAM_ALIVE:
      d.bResult = pStream->MatchAlivePacket(p, d.bReturnPacket);
      break;
    default:
      break;
  }
  if (d.bReturnPacket) supply.ReturnPacket(p);
  return d;
}

inline SDelivery Deliver(CBiPacketStream* pStream, CTestPacketsSupply& supply,
                         const std::string& sDatagram) {
  SBinaryPacketFields* p = supply.Receive(sDatagram);
  if (!p) return SDelivery();
  return DeliverPacket(pStream, supply, p);
}

inline SDelivery Deliver(CBiPacketStream* pStream, CTestPacketsSupply& supply,
                         const SPeerPacket& peer) {
  return Deliver(pStream, supply, MakeDatagram(peer));
}

}  // namespace vrxstream
