// The reserved-packets map: every media packet a media stream keeps for
// resending, by its time on this unit's clock, oldest first, so the oldest
// kept media is the first one taken back when the pool runs dry. Its nodes
// come from a node pool made with the map (pool size + 1 nodes, so an
// insertion after an eviction never needs memory). The hub guards it with
// its pool mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/StaticItemsStdAllocator.h"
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

class CReservedPacketsMap {
 public:
  using TAllocator =
      CStaticItemsStdAllocator<std::pair<const SMediaPacketTimeID, SBinaryPacketFields*>>;
  using TMap = std::map<SMediaPacketTimeID, SBinaryPacketFields*, std::less<SMediaPacketTimeID>,
                        TAllocator>;

  // A map for a pool of iPoolSize packets.
  explicit CReservedPacketsMap(int iPoolSize)
      : m_nodes(iPoolSize > 0 ? static_cast<size_t>(iPoolSize) + 1 : 1),
        m_map(std::less<SMediaPacketTimeID>(), TAllocator(&m_nodes)) {}
  CReservedPacketsMap(const CReservedPacketsMap&) = delete;
  CReservedPacketsMap& operator=(const CReservedPacketsMap&) = delete;

  TMap& Map() { return m_map; }
  size_t GetNodesCapacity() const { return m_nodes.GetCapacity(); }

 private:
  CStaticItemsPool m_nodes;  // declared first: the map goes before its nodes
  TMap m_map;
};
