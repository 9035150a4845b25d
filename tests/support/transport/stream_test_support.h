// What the loss-less stream's tests share: the packet supply over a pool of
// the test's own (which can refuse packets), a scheduler that can refuse
// jobs, and helpers that make incoming stream packets and read the
// datagrams a stream sent.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "support/core/recording_xml_logger.h"
#include "support/transport/fake_packets_sender.h"
#include "transport/stream/BiPacketStream.h"
#include "transport/stream/StreamPacketsSupply.h"

namespace vrxstream {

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

  // A received datagram as the hub's listener would hand it over: read in
  // place into a pool packet. Null when the pool is empty or the bytes are
  // no valid packet (the packet is then back in the pool).
  SBinaryPacketFields* Receive(const std::string& sDatagram) {
    SBinaryPacketFields* p = m_pool.GetAvailable();
    if (!p) return nullptr;
    p->m_iPoolStatus.store(SBinaryPacketFields::PPS_LOCKED);
    unsigned char* pBlock = p->m_Block.ResizeIfNeeded(static_cast<unsigned int>(sDatagram.size() + 1));
    if (!pBlock || sDatagram.size() > CBinaryPacketsPool::PACKET_BLOCK_SIZE) {
      m_pool.ReturnPacket(p);
      return nullptr;
    }
    memcpy(pBlock, sDatagram.data(), sDatagram.size());
    if (p->ReadItemsFromPacket(pBlock, static_cast<int>(sDatagram.size())) !=
        SBinaryPacketFields::BPR_OK) {
      m_pool.ReturnPacket(p);
      return nullptr;
    }
    return p;
  }

  CBinaryPacketsPool m_pool;
  IScheduler* m_pScheduler;
  unsigned int m_uWindow;
  std::atomic<bool> m_bRefuse{false};
};

// The bytes of one stream packet as a peer sends it.
struct SStreamPacketSpec {
  SBinaryPacketFields::EBinaryPacketType eType = SBinaryPacketFields::BPT_STREAM_DATA;
  uint8_t bySession = 0;
  uint32_t uSerial = 0;  // data and acknowledge
  std::string sPayload;  // data
  uint32_t uWindow = 0;  // starts
  uint32_t uFrameSize = 0;
  uint32_t uFlags = 0;   // features
  std::vector<uint32_t> vSerials;  // multiple acknowledge
};

inline std::string MakeDatagram(const SStreamPacketSpec& spec) {
  SBinaryPacketFields packet;
  packet.m_bptPacketType = spec.eType;
  packet.m_byStreamSession = spec.bySession;
  packet.m_dwPacketIndex = spec.uSerial;
  packet.m_dwStreamWindow = spec.uWindow;
  packet.m_dwFrameSize = spec.uFrameSize;
  packet.m_dwFlags = spec.uFlags;
  packet.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(spec.sPayload.data());
  packet.m_iPayloadLength = static_cast<int>(spec.sPayload.size());
  packet.m_iSerialsCount = static_cast<int>(spec.vSerials.size());
  packet.m_pSerials = spec.vSerials.empty() ? nullptr : spec.vSerials.data();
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

// Hands one received datagram to the stream's handler for its type, as the
// owning context does, and gives the packet back when the stream did not
// keep it.
inline SDelivery Deliver(CBiPacketStream* pStream, CTestPacketsSupply& supply,
                         const std::string& sDatagram) {
  SDelivery d;
  SBinaryPacketFields* p = supply.Receive(sDatagram);
  if (!p) return d;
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
                         const SStreamPacketSpec& spec) {
  return Deliver(pStream, supply, MakeDatagram(spec));
}

// One stream with everything it talks to on the test's clock: a scheduler
// the test polls, a pool of its own, a sender that keeps the datagrams and a
// logger that keeps the messages. Going away, it disconnects the stream,
// lets it go and checks that no job and no packet is left behind.
class CStreamBench {
 public:
  explicit CStreamBench(unsigned int uWindow = 512, int iPoolSize = 1200)
      : m_scheduler(&m_clock), m_supply(iPoolSize, &m_scheduler, uWindow) {
    m_pSender = vrxtest::NewFakePacketsSender(40000);
    m_pSender->AddRef();
    m_pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    m_pStream->AddRef();
    m_pStream->SetProtocolManagement(&m_supply);
    m_pStream->SetPacketsSender(m_pSender);
    m_pStream->SetLocalAddress("127.0.0.1");
    m_pStream->SetRemoteAddress("127.0.0.2");
    m_pStream->SetRemotePort(12655);
    m_pStream->SetLogger(&m_logger);
    m_bMaps = m_pStream->AllocatePacketsMap(uWindow);
  }
  ~CStreamBench() {
    m_pStream->Disconnect();
    m_scheduler.RunDue();
    EXPECT_EQ(JobReferences(), 0) << "a job of the stream was left behind";
    m_pStream->Release();
    m_scheduler.AbortAll();
    EXPECT_EQ(m_supply.PacketsOut(), 0) << "packets were not given back to the pool";
    m_pSender->Release();
  }
  CStreamBench(const CStreamBench&) = delete;
  CStreamBench& operator=(const CStreamBench&) = delete;

  // The references on the stream beyond the bench's own: those its
  // waiting jobs hold.
  int JobReferences() {
    const int iCount = m_pStream->AddRef();
    m_pStream->Release();
    return iCount - 2;
  }

  CBiPacketStream* operator->() { return m_pStream; }
  CBiPacketStream* Stream() { return m_pStream; }

  SDelivery Deliver(const SStreamPacketSpec& spec) {
    return vrxstream::Deliver(m_pStream, m_supply, spec);
  }
  // Runs the jobs due now, then those due within llMilliseconds, step by
  // step.
  void Run(long long llMilliseconds = 0, long long llStep = 1) {
    m_scheduler.RunDue();
    for (long long t = 0; t < llMilliseconds; t += llStep) {
      CStreamClock::AdvanceMilliseconds(llStep);
      m_scheduler.RunDue();
    }
  }
  // The datagrams sent since the last call, read back.
  std::vector<SSentPacket> Sent() { return ParseDatagrams(m_pSender->TakeDatagrams()); }
  // Sent packets of one type.
  std::vector<SSentPacket> Sent(int iType) {
    std::vector<SSentPacket> v;
    for (auto& p : Sent())
      if (p.iType == iType) v.push_back(p);
    return v;
  }

  // A server in session bySession, its answers taken.
  bool MakeServer(uint8_t bySession, uint32_t uPeerWindow = 512, uint32_t uFeatures = 0) {
    SStreamPacketSpec start;
    start.eType = SBinaryPacketFields::BPT_STREAM_CLIENT_START;
    start.bySession = bySession;
    start.uWindow = uPeerWindow;
    start.uFrameSize = 1100;
    bool bOk = Deliver(start).bResult;
    if (uFeatures) bOk = Features(uFeatures) && bOk;
    Run();
    m_pSender->TakeDatagrams();
    return bOk && m_pStream->GetConnectionStatus() == IConnection::ConnectionConnected;
  }
  // A client connected in its next session, its handshake packets taken.
  bool MakeClient(uint32_t uPeerWindow = 512, uint32_t uFeatures = 0) {
    if (!m_pStream->Connect("127.0.0.2", false, 12655, nullptr)) return false;
    Run();
    SStreamPacketSpec start;
    start.eType = SBinaryPacketFields::BPT_STREAM_SERVER_START;
    start.bySession = m_pStream->GetSessionNumber();
    start.uWindow = uPeerWindow;
    start.uFrameSize = 1100;
    bool bOk = Deliver(start).bResult;
    if (uFeatures) bOk = Features(uFeatures) && bOk;
    Run();
    m_pSender->TakeDatagrams();
    return bOk && m_pStream->GetConnectionStatus() == IConnection::ConnectionConnected;
  }
  bool Features(uint32_t uFeatures) {
    SStreamPacketSpec features;
    features.eType = SBinaryPacketFields::BPT_STREAM_FEATURES;
    features.bySession = m_pStream->GetSessionNumber();
    features.uFlags = uFeatures;
    return Deliver(features).bResult;
  }
  SStreamPacketSpec Data(uint32_t uSerial, const std::string& sPayload) {
    SStreamPacketSpec data;
    data.bySession = m_pStream->GetSessionNumber();
    data.uSerial = uSerial;
    data.sPayload = sPayload;
    return data;
  }
  SStreamPacketSpec Ack(uint32_t uSerial) {
    SStreamPacketSpec ack;
    ack.eType = SBinaryPacketFields::BPT_STREAM_ACK;
    ack.bySession = m_pStream->GetSessionNumber();
    ack.uSerial = uSerial;
    return ack;
  }
  int Write(const std::string& sBytes) {
    return m_pStream->Send(sBytes.data(), static_cast<int>(sBytes.size()), nullptr);
  }
  std::string Read(int iSize) {
    std::string s(static_cast<size_t>(iSize), '\0');
    const int iRead = m_pStream->Receive(&s[0], iSize);
    s.resize(static_cast<size_t>(iRead > 0 ? iRead : 0));
    return s;
  }

  CStreamClock m_clock;
  CStaticStickyImpl<CRefusingScheduler> m_scheduler;
  CStaticStickyImpl<CTestPacketsSupply> m_supply;
  vrxtest::CFakePacketsSender* m_pSender = nullptr;
  vrxtest::CRecordingXMLLogger m_logger;
  CBiPacketStream* m_pStream = nullptr;
  bool m_bMaps = false;
};

}  // namespace vrxstream
