// The reserved-packets map: every media packet a media stream keeps for
// resending, by its time on this unit's clock, oldest first, so the oldest
// kept media is the first one taken back when the pool runs dry. The hub
// guards it with its pool mutex.
//
// One record per kept packet (SReservedPacket): the map links it into its
// time order, and the stream's resend store that keeps the packet holds the
// same record by pointer, so the store gives the packet back through it
// without a lookup and the hub never looks a packet up twice. A record
// lives while the map links it or a store holds it; the map gives it back
// to its pool when both have let go. Records come from chunks the map
// makes (pool size + 1 at first, another chunk only when more records are
// alive than that), so keeping a packet allocates nothing in the common
// case and a record a store still holds survives a pool resize.
//
// New packets are the newest nearly always, so a record is linked at the
// newest end in one step; otherwise by a walk from the record linked last
// (a few steps for relayed streams whose clocks interleave, one for a
// source whose time stepped back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "messaging/connection/packets/BinaryPacket.h"
#include "records/SharedEnumerations.h"

// The key of a kept media packet: its time, its stream serial and its
// channel, then its device and channel type, so that two devices' packets
// never share a key and one stream never frees another device's packet.
struct SMediaPacketTimeID {
  uint64_t m_ullLocalTimestamp = 0;  // microseconds on this unit's clock
  uint32_t m_dwPacketIndex = 0;      // the stream's serial index
  int32_t m_iChannelIndex = 0;
  int32_t m_iDeviceID = 0;
  ESourceChannelType m_eChannelType = SCT_UNDEFINED;

  bool operator<(const SMediaPacketTimeID& other) const {
    if (m_ullLocalTimestamp != other.m_ullLocalTimestamp)
      return m_ullLocalTimestamp < other.m_ullLocalTimestamp;
    if (m_dwPacketIndex != other.m_dwPacketIndex) return m_dwPacketIndex < other.m_dwPacketIndex;
    if (m_iChannelIndex != other.m_iChannelIndex) return m_iChannelIndex < other.m_iChannelIndex;
    if (m_iDeviceID != other.m_iDeviceID) return m_iDeviceID < other.m_iDeviceID;
    return m_eChannelType < other.m_eChannelType;
  }
};

// One kept packet. Every field is the map's, read and written under the
// hub's pool mutex; a store only keeps the pointer and hands it back.
struct SReservedPacket {
  SBinaryPacketFields* m_pPacket = nullptr;
  SMediaPacketTimeID m_key;
  SReservedPacket* m_pOlder = nullptr;
  SReservedPacket* m_pNewer = nullptr;
  bool m_bInMap = false;  // linked in the time order
  bool m_bHeld = false;   // a stream's store holds it
};

// A kept packet a full map gave up to make room, whose stream is still to be
// told (and which then goes back to the pool when its sends are done). A
// caller that stores with its own lock held is handed it, to settle once it
// has let its lock go.
struct SReservedEviction {
  SBinaryPacketFields* m_pPacket = nullptr;  // null: nothing was given up
  SMediaPacketTimeID m_key;
  bool m_bReturn = false;
};

class CReservedPacketsMap {
 public:
  // A map whose first chunk serves a pool of iPoolSize packets.
  explicit CReservedPacketsMap(int iPoolSize);
  CReservedPacketsMap(const CReservedPacketsMap&) = delete;
  CReservedPacketsMap& operator=(const CReservedPacketsMap&) = delete;

  size_t Size() const { return m_uSize; }
  bool Empty() const { return m_uSize == 0; }
  SReservedPacket* Oldest() const { return m_pOldest; }
  // Records made so far (the records a pool of that size needs at least).
  size_t GetNodesCapacity() const { return m_uMade; }
  // Makes sure a pool of iPoolSize packets finds its records made.
  void Reserve(int iPoolSize);

  // A free record for the packet under the key, not yet linked.
  SReservedPacket* NewRecord(SBinaryPacketFields* pPacket, const SMediaPacketTimeID& key);
  // Links the record in key order; false (nothing linked) when a record of
  // an equal key is linked, which pExisting (when given) gets.
  bool Link(SReservedPacket* pRecord, SReservedPacket** ppExisting = nullptr);
  // Unlinks the record; the next newer one. The record stays while a store
  // holds it (Forget gives it back).
  SReservedPacket* Unlink(SReservedPacket* pRecord);
  // The store lets go of the record; it goes back to the free list once
  // unlinked too.
  void Forget(SReservedPacket* pRecord);
  // The linked record of the key, null without one (a walk from the newest
  // end: for holders that keep no record).
  SReservedPacket* Find(const SMediaPacketTimeID& key) const;

 private:
  void Recycle(SReservedPacket* pRecord);
  void MakeChunk(size_t uCount);

  std::vector<std::unique_ptr<SReservedPacket[]>> m_vChunks;
  std::vector<SReservedPacket*> m_vFree;
  size_t m_uMade = 0;
  size_t m_uSize = 0;
  SReservedPacket* m_pOldest = nullptr;
  SReservedPacket* m_pNewest = nullptr;
  SReservedPacket* m_pLastLinked = nullptr;  // where the next search starts
};
