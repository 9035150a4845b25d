// CMediaStream: one live stream source (device, channel type, channel
// index) as the hub distributes it, with its targets, its codec headers per
// destination and its resend store.
//
// This unit's own media reach it twice: for local recording through
// UpdateLocal (the Recording headers), and cut into binary packets by the
// splitter through Update without a connection (the Broadcast headers, and
// each sent packet kept for resending). A relayed remote device's packets
// come through Update with their connection: the stream then passes them on
// in serial order, holds back what arrives ahead of a gap, asks the sender
// for the missing ones (a type-41 report 100 ms after the gap), gives up on
// a gap that grows too long or too old and reports the loss.
//
// Locks: the stream's lock guards everything but the targets, which have a
// lock of their own that nothing else is taken under (the streaming map
// takes it under the map's lock). The stream's lock is released around
// every call that may reach another stream: the hub's reserved map and
// packet supply take packets back from streams (this unit's own fragment
// is kept with the lock held, the hub telling the stream of the packet it
// gave up for it only once the lock is released), and the local and guest
// targets of relayed packets (the guest distribution reads this stream and
// its companions). Relayed packets are therefore copied, in order, while
// the lock is held, and passed on after it is given up by one thread at a
// time, so that they still reach the targets in serial order.
//
// Made as AutoDeleteThreadObjectImpl<CMediaStream>. The hub is not counted:
// it owns the streaming map, which owns the streams, and outlives them.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "distribution/StreamHeaders.h"
#include "distribution/StreamReservedPacketsMap.h"
#include "messaging/hub/HubServices.h"
#include "recording/writers/MediaPacketsStitcher.h"

class IHubMediaDistribution;

// Orders targets by kind, then receiver ID.
struct SStreamTargetLess {
  bool operator()(const SStreamTarget& a, const SStreamTarget& b) const {
    if (a.m_eType != b.m_eType) return a.m_eType < b.m_eType;
    return static_cast<int32_t>(a.m_dwID) < static_cast<int32_t>(b.m_dwID);
  }
};

// The numbers of targets of kind 0 (local recording), 1 (peers) and 2
// (guests) in a snapshot; other kinds are not counted.
void CountStreamTargets(const CStreamTargetsVector& vTargets, int& iLocal, int& iPeers, int& iGuests);

class CMediaStream : public IMediaStream {
 public:
  // The largest (timestamp, serial, channel index) Update has seen,
  // compared in that order.
  struct SMediaPacketTimeID {
    uint64_t ullTimestamp = 0;
    uint32_t dwSerial = 0;
    int32_t iChannel = 0;
  };

  // Before the first period the maximum delay a gap may hold packets back.
  static constexpr uint64_t DEFAULT_MAX_DELAY_US = 3000000;
  static constexpr uint64_t INITIAL_RESEND_BUFFER_US = 1000000;
  static constexpr long long MISSING_PACKETS_DELAY_US = 100000;
  static constexpr uint32_t MANY_MISSING_PACKETS = 50;

  CMediaStream();
  ~CMediaStream() override;
  CMediaStream(const CMediaStream&) = delete;
  CMediaStream& operator=(const CMediaStream&) = delete;

  // ---- Set-up (the streaming map, at creation) ----
  void SetManagement(IHubMediaDistribution* pHub) EXCLUDES(m_mtxStream);
  void SetLogger(IXMLLogger* pLogger) EXCLUDES(m_mtxStream);
  void SetSendingScheduler(IScheduler* pScheduler) EXCLUDES(m_mtxStream);
  void SetSource(const SStreamSource& source) EXCLUDES(m_mtxStream);
  void SetMaxDelay(uint64_t ullMicroseconds) EXCLUDES(m_mtxStream);
  // The channel's codec as the hub reports it.
  void UpdateCodec() EXCLUDES(m_mtxStream);
  // Sizes the resend store from the channel's packet rate (3 s worth, 32
  // to 500 packets); replaced only when the size moves by more than half.
  void UpdatePacketsMap() EXCLUDES(m_mtxStream);

  SStreamSource GetSource() EXCLUDES(m_mtxStream);
  // The store's capacity, 0 without a store.
  int GetStoreCapacity() EXCLUDES(m_mtxStream);
  uint64_t GetResendBufferTime() EXCLUDES(m_mtxStream);

  // ---- Targets ----
  // False (nothing added) for a kind outside 0..2; a target present stays
  // once. bFirstOfDestination: its destination had no target before.
  bool AddTarget(const SStreamTarget& target, bool& bFirstOfDestination) EXCLUDES(m_mtxTargets);
  // bLastOfDestination: its destination has none left (its headers must be
  // seen again); true for a kind outside 0..2.
  void RemoveTarget(const SStreamTarget& target, bool& bLastOfDestination) EXCLUDES(m_mtxTargets);
  bool IsNotRequired() EXCLUDES(m_mtxTargets);
  int GetTargetsCount() EXCLUDES(m_mtxTargets);
  void CountTargets(int& iLocal, int& iPeers, int& iGuests) EXCLUDES(m_mtxTargets);
  // Marks a destination's headers not ready.
  void ClearHeaders(EMediaStreamDestination eDestination) EXCLUDES(m_mtxStream);

  // ---- Packets ----
  void UpdateLocal(const SMediaPacket& media) override EXCLUDES(m_mtxStream);
  bool Update(const SMediaPacket& media, SBinaryPacketFields* pPacket,
              CMessagingConnnectionContext* pContext) override EXCLUDES(m_mtxStream);
  bool UpdateOwnFragment(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                         const ::SMediaPacketTimeID& key) override EXCLUDES(m_mtxStream);
  void GetTargets(CStreamTargetsVector& vTargets) override EXCLUDES(m_mtxTargets);
  void RemovePacketFromMap(uint32_t dwSerialIndex) override EXCLUDES(m_mtxStream);
  void RemoveTakenPacket(uint32_t dwSerialIndex, const SBinaryPacketFields* pPacket) override
      EXCLUDES(m_mtxStream);
  int SendStoredPackets(uint32_t dwFirst, uint32_t dwCount,
                        CMessagingConnnectionContext* pContext) override EXCLUDES(m_mtxStream);
  int GetNumEncoderTargets(EMediaStreamDestination eDestination) override EXCLUDES(m_mtxTargets);
  void SetMediaTrafficRecorderID(int iRecorderID) override EXCLUDES(m_mtxStream);
  int GetMediaTrafficRecorderID() EXCLUDES(m_mtxStream);

  // ---- Headers and figures ----
  // The destination's MP4 header copied into the block; its size, 0 when
  // not ready (or for a destination other than 0 and 1).
  int GetMP4StreamHeader(EMediaStreamDestination eDestination, CMemBlockPtr& block) EXCLUDES(m_mtxStream);
  // The store's counts; with bPeriodEnd the resend buffer time adapts first
  // and the counts restart. False, outputs untouched, without a store.
  bool GetResendingStats(unsigned int& uInserted, unsigned int& uResent, unsigned int& uFailed,
                         bool bPeriodEnd) EXCLUDES(m_mtxStream);
  void HandlePeriodComplete() EXCLUDES(m_mtxStream);
  int GetLastPeriodFrameStarts() EXCLUDES(m_mtxStream);
  bool GetLastSerialIndex(uint32_t& dwSerial) EXCLUDES(m_mtxStream);
  bool GetLastTimestamp(uint64_t& ullTimestamp) EXCLUDES(m_mtxStream);
  bool GetLatestPacketTimeID(SMediaPacketTimeID& id) EXCLUDES(m_mtxStream);
  int ReportState(char* szBuffer, int iSize) EXCLUDES(m_mtxStream, m_mtxTargets);

  // ---- What the guest distribution keeps on the stream ----
  // Whether guests may be given the stream's packets: set by the guest
  // distribution, kept by Update only while serials follow each other (the
  // first packet, or the last serial + 1), so after a gap video waits for
  // the next parameter sets.
  void SetGuestReady() EXCLUDES(m_mtxStream);
  bool IsGuestReady() EXCLUDES(m_mtxStream);
  // The timestamp of the last complete frame given to guests; false while
  // none was set.
  bool GetLastCompletePacketTimestamp(uint64_t& ullTimestamp) EXCLUDES(m_mtxStream);
  void SetLastCompletePacketTimestamp(uint64_t ullTimestamp) EXCLUDES(m_mtxStream);
  // Adds a fragment to the stream's stitcher; true, with the frame copied
  // into block, when this fragment completed a frame (at most
  // CMediaPacketsStitcher::MAX_FRAME_SIZE). The block is untouched otherwise.
  bool StitchMediaPacket(const SMediaPacket& media, CMemBlockPtr& block) EXCLUDES(m_mtxStream);
  // One byte of the stitcher's frame (in progress or complete); false for
  // an offset below 0 or at or past the bytes it holds.
  bool GetByteFromCompletePacketOffset(int iOffset, uint8_t& byValue) EXCLUDES(m_mtxStream);

  // Gives the kept packets back to the hub, cancels the pending requests and
  // lets the hub, scheduler and logger go; the stream is released from then on.
  void ReleaseResources() EXCLUDES(m_mtxStream);
  bool IsReleased() override { return m_bReleased.load(std::memory_order_acquire); }

  // ---- The "request missing packets" job ----
  void TimeToRequestMissingPackets(IScheduler* pScheduler, void* pContext, int iFirstMissing,
                                   bool& bReschedule) EXCLUDES(m_mtxStream);
  void AbortMissingPacketsRequest(IScheduler* pScheduler, void* pContext, int iParam);

 private:
  void ExtractStreamHeader_Unprotected(const SMediaPacket& media, EMediaStreamDestination eDestination,
                                       SBinaryPacketFields* pPacket) REQUIRES(m_mtxStream);
  // A new store of the channel's packet rate when the size moved enough;
  // the old one's packets go back to the hub.
  void UpdatePacketsMap_Unprotected() REQUIRES(m_mtxStream);
  // Queues a copy of a relayed packet for the local and guest targets
  // (PassQueued passes it on).
  void PassOn_Unprotected(const SMediaPacket& media, const CStreamTargetsVector& vTargets)
      REQUIRES(m_mtxStream);
  // Drops the serial's entry (only while it is pPacket, when one is given),
  // first passing on what it held back.
  void RemovePacketFromMap_Unprotected(uint32_t dwSerialIndex, const SBinaryPacketFields* pPacket)
      REQUIRES(m_mtxStream);
  // Passes the kept packet of the last passed serial and those right after it.
  void PassSequence_Unprotected() REQUIRES(m_mtxStream);
  // Drops the old kept packets before an insert (step "skip old packets").
  // bFreeLater: the records of the packets let go are gathered for the hub
  // to free as it keeps the new one.
  void SkipOldPackets_Unprotected(uint32_t dwSerial, uint64_t ullTimestamp, bool& bInSequence,
                                  bool bFreeLater) REQUIRES(m_mtxStream);
  // Erases the kept packet's entry; its record goes back to the hub at
  // once, or with bFreeLater to m_vFreeLater.
  void ReleaseKept_Unprotected(CStreamReservedPacketsMap::TMap::iterator it, bool bFreeLater)
      REQUIRES(m_mtxStream);
  // Hands the gathered records back to the hub, under one hold of its lock.
  void FreeGathered_Unprotected() REQUIRES(m_mtxStream);
  void ScheduleMissingPacketsRequest_Unprotected(uint32_t dwSerial, CMessagingConnnectionContext* pContext)
      REQUIRES(m_mtxStream);
  void SnapshotTargets(CStreamTargetsVector& vTargets) EXCLUDES(m_mtxTargets);
  void RebuildTargetsInOrder_Unprotected() REQUIRES(m_mtxTargets);
  // Update, RemovePacketFromMap and RemoveTakenPacket, before what they
  // queued is passed on.
  // What an update leaves for after its lock: whether relayed packets wait
  // to be passed on, and the hub's eviction to settle.
  struct SUpdateTail {
    bool bQueued = false;
    IHubMediaDistribution* pHub = nullptr;
    SReservedEviction eviction;
  };
  // pKey: the packet's reserved-map key when the caller made it; the hub
  // then keeps the packet with the stream's lock held (a key needs no
  // lookup), and its eviction is settled after.
  bool UpdateAndQueue(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                      CMessagingConnnectionContext* pContext, const ::SMediaPacketTimeID* pKey,
                      SUpdateTail& tail) EXCLUDES(m_mtxStream);
  // Settles the tail with the stream's lock released.
  void FinishUpdate(const SUpdateTail& tail) EXCLUDES(m_mtxStream);
  // Passes the queued relayed packets on with the stream's lock released;
  // a thread that finds another passing leaves its packets to that one.
  void PassQueued() EXCLUDES(m_mtxStream);

  // A relayed packet waiting to be passed on: its record, its bytes (the
  // store may let the packet go once the lock is released) and its targets.
  struct SQueuedPass {
    SMediaPacket media;
    std::vector<unsigned char> vData;
    CStreamTargetsVector vTargets;
  };

  CMutualExclusion m_mtxTargets;
  std::set<SStreamTarget, SStreamTargetLess> m_setLocal GUARDED_BY(m_mtxTargets);
  std::set<SStreamTarget, SStreamTargetLess> m_setRemote GUARDED_BY(m_mtxTargets);
  // Both sets in their order (local first), rebuilt when a target comes or
  // goes: every media packet's route copies it.
  CStreamTargetsVector m_vTargetsInOrder GUARDED_BY(m_mtxTargets);

  // Set by ReleaseResources, read without a lock by a route holding the stream.
  std::atomic<bool> m_bReleased{false};
  CMutualExclusion m_mtxStream;
  CStreamReservedPacketsMap* m_pStore GUARDED_BY(m_mtxStream) = nullptr;
  IHubMediaDistribution* m_pHub GUARDED_BY(m_mtxStream) = nullptr;
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxStream);
  CScheduledTaskMethod<CMediaStream> m_stMissingPackets;
  CStickyPtr<IScheduler> m_pSendingScheduler GUARDED_BY(m_mtxStream);
  SStreamSource m_source GUARDED_BY(m_mtxStream);
  EMediaCodec m_eCodec GUARDED_BY(m_mtxStream) = MEDIA_CODEC_UNDEFINED;
  SStreamEncoderVars m_aHeaders[2] GUARDED_BY(m_mtxStream);  // by EMediaStreamDestination
  SMediaPacketTimeID m_latest GUARDED_BY(m_mtxStream);
  uint64_t m_ullLastTimestamp GUARDED_BY(m_mtxStream) = 0;
  uint64_t m_ullLastCompleteTimestamp GUARDED_BY(m_mtxStream) = 0;
  bool m_bLastCompleteValid GUARDED_BY(m_mtxStream) = false;
  uint64_t m_ullResendBufferTime GUARDED_BY(m_mtxStream) = INITIAL_RESEND_BUFFER_US;
  uint64_t m_ullMaxDelay GUARDED_BY(m_mtxStream) = DEFAULT_MAX_DELAY_US;
  uint32_t m_dwLastSerial GUARDED_BY(m_mtxStream) = 0;
  int m_iFrameStarts GUARDED_BY(m_mtxStream) = 0;
  int m_iLastPeriodFrameStarts GUARDED_BY(m_mtxStream) = 0;
  uint32_t m_dwLastPassed GUARDED_BY(m_mtxStream) = 0;
  bool m_bSeen GUARDED_BY(m_mtxStream) = false;
  bool m_bSequenceStarted GUARDED_BY(m_mtxStream) = false;
  bool m_bSequentialMode GUARDED_BY(m_mtxStream) = false;
  bool m_bGuestReady GUARDED_BY(m_mtxStream) = false;
  int m_iMediaTrafficRecorderID GUARDED_BY(m_mtxStream) = -1;
  // The targets of the Update being handled, for passing on in order.
  CStreamTargetsVector m_vPassTargets GUARDED_BY(m_mtxStream);
  std::vector<SQueuedPass> m_vQueuedPasses GUARDED_BY(m_mtxStream);
  // The records of the packets an update of this unit's own fragment let
  // go, freed by the hub as it keeps the new one (room for a whole store).
  std::vector<SReservedPacket*> m_vFreeLater GUARDED_BY(m_mtxStream);
  bool m_bPassing GUARDED_BY(m_mtxStream) = false;
  // Joins guests' fragments into frames; it calls nothing outside itself.
  CMediaPacketsStitcher m_stitcher GUARDED_BY(m_mtxStream);
};
