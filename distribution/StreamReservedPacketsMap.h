// CStreamReservedPacketsMap: a live stream's resend store. It keeps the
// binary packets the stream passed on, by serial index, so that a peer's
// missing-packets report can be answered (at most RESEND_LIMIT packets a
// report), hands them on in serial order for the stream's sequential mode,
// and counts the figures the stream adapts its resend buffer time from.
//
// The packets are the hub's (kept in its reserved map): the store never
// frees one. It holds, with each packet, the hub's record of it, and hands
// each one it drops back to the hub through that record, without a lookup
// and without reading the packet, which the hub may already have taken
// back for a new holder. Its entries lie in a ring of capacity + 1 slots in
// serial order (distribution/SerialRing.h), made with the store, so keeping
// a packet allocates nothing and the newest in, oldest out of a live stream
// take one step each. The owning stream's lock guards every operation.
#pragma once

#include <cstdint>
#include <functional>

#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/Sticky.h"
#include "distribution/SerialRing.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/ReservedPacketsMap.h"  // SReservedPacket

class CMessagingConnnectionContext;
class IHubMediaDistribution;
struct SBinaryPacketFields;

class CStreamReservedPacketsMap {
 public:
  // A report is answered with at most this many packets.
  static constexpr uint32_t RESEND_LIMIT = 50;
  static constexpr int MIN_CAPACITY = 32;
  static constexpr int MAX_CAPACITY = 500;

  // A kept packet and, once the hub has filed it, the hub's record of it.
  struct SKept {
    SBinaryPacketFields* m_pPacket = nullptr;
    SReservedPacket* m_pRecord = nullptr;
  };
  // Its iterators are positions: an insert or erase moves those behind it.
  using TMap = CSerialRing<SKept>;

  // The figures of one statistics period.
  struct SCounts {
    unsigned int uInserted = 0;
    unsigned int uResent = 0;
    unsigned int uFailedRequests = 0;
    uint32_t dwLargestResendLag = 0;  // microseconds
    unsigned int uLateArrivals = 0;
    unsigned int uDroppedArrivals = 0;
  };

  CStreamReservedPacketsMap(int iCapacity, IXMLLogger* pLogger);
  CStreamReservedPacketsMap(const CStreamReservedPacketsMap&) = delete;
  CStreamReservedPacketsMap& operator=(const CStreamReservedPacketsMap&) = delete;

  int GetCapacity() const { return m_iCapacity; }
  TMap& Packets() { return m_mapPackets; }
  bool Empty() const { return m_mapPackets.empty(); }
  size_t Size() const { return m_mapPackets.size(); }
  void SetLogger(IXMLLogger* pLogger) { m_pLogger.Reset(pLogger); }

  // Keeps the packet under its serial (inserted += 1, then the largest
  // resend lag follows it). False, nothing kept, for a serial already kept
  // or with the pool full (the stream's skipping keeps it from that).
  [[nodiscard]] bool Insert(uint32_t dwSerial, SBinaryPacketFields* pPacket);
  // The same, giving the new entry's place; a serial above every kept one
  // (nearly every packet) goes in at the end without a search.
  [[nodiscard]] bool Insert(uint32_t dwSerial, SBinaryPacketFields* pPacket, TMap::iterator& itAt);
  // Whether the serial's entry is that packet.
  bool Holds(uint32_t dwSerial, const SBinaryPacketFields* pPacket) const;
  // Notes the hub's record of the serial's packet; false (nothing noted)
  // when the entry is no longer that packet.
  bool File(uint32_t dwSerial, const SBinaryPacketFields* pPacket, SReservedPacket* pRecord);
  // The same for the entry Insert placed at it, the store untouched since.
  bool File(TMap::iterator it, const SBinaryPacketFields* pPacket, SReservedPacket* pRecord);
  // Drops the serial's entry, only while it is that packet (the hub took it
  // back, or never kept it), letting go of its record; whether it was.
  bool Drop(uint32_t dwSerial, const SBinaryPacketFields* pPacket, IHubMediaDistribution* pHub);
  // Hands every kept packet back to the hub and empties the store.
  void ReleaseAllPackets(IHubMediaDistribution* pHub);
  // Hands the kept packet back to the hub through its record (nothing
  // before it was filed) and erases the entry; the next entry.
  TMap::iterator ReleasePacket(TMap::iterator it, IHubMediaDistribution* pHub);
  // Erases the entry the hub has taken back, letting go of its record; the
  // next entry.
  TMap::iterator ForgetPacket(TMap::iterator it, IHubMediaDistribution* pHub);

  // Asks the processor early for the memory that dropping the two oldest
  // entries touches (each packet's time and status, the hub's records): a
  // live stream drops one an insert, written a whole store ago, and each
  // drop would otherwise wait on memory several times in a row. Reads
  // nothing and writes nothing.
  void PrefetchOldest() const;

  // Passes the entry of the last passed serial and the ones directly
  // following it to fnPass, moving dwLastPassed along; nothing when that
  // entry is not kept. Passed packets stay kept.
  void DistributePacketsSequence(uint32_t& dwLastPassed,
                                 const std::function<void(const SMediaPacket&)>& fnPass);
  // Passes every entry from it to the end.
  void DistributeAllSequentialPacketsFrom(TMap::iterator it,
                                          const std::function<void(const SMediaPacket&)>& fnPass);

  // Resends the kept packets of the range over the context (the newest
  // RESEND_LIMIT of a longer one); the number sent.
  int ReturnRandomSequence(uint32_t dwFirst, uint32_t dwCount, CMessagingConnnectionContext* pContext);
  // The largest resend lag follows the packet's distance behind the newest.
  void CompareResendLatency(const SBinaryPacketFields* pPacket);

  void CountLateArrival() { ++m_counts.uLateArrivals; }
  void CountDroppedArrival() { ++m_counts.uDroppedArrivals; }
  // The period's figures; with bReset they start again from 0.
  SCounts GetPacketsCountStats(bool bReset);

 private:
  const int m_iCapacity;
  TMap m_mapPackets;
  SCounts m_counts;
  CStickyPtr<IXMLLogger> m_pLogger;
};
