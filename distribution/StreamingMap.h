// CStreamingMap: the hub's one registry of live media streams, by source
// (device, channel type, channel index). Each stream (CMediaStream) knows
// its receivers: this unit's local recorders, messaging peers and guest
// monitors. The hub connects and disconnects receivers as monitors ask for
// streams or go away, drops streams when a device disables a channel or
// leaves, and looks a stream up for every media packet it distributes.
//
// The map holds one reference on each stream; a lookup hands the caller
// another through its CStickyScope. A stream stays while it has a target,
// except that channel events, device statuses and a device's departure drop
// it whatever its targets.
//
// Lock: the map's lock guards the map. Under it only a stream's targets
// lock is taken (a leaf): every other call into a stream is made on a
// referenced stream with the map's lock released, since a stream's own lock
// may be held by a thread that is about to look a stream up here (the hub's
// reserved map takes packets back from their streams).
//
// Made as AutoDeleteThreadObjectImpl<CStreamingMap>; the hub keeps it.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/ThreadSafety.h"
#include "distribution/MediaStream.h"
#include "messaging/hub/HubServices.h"

class IHubMediaDistribution;

class CStreamingMap : public IStreamingMap {
 public:
  // The longest a relayed stream holds packets back behind a gap.
  static constexpr uint64_t HUB_MAX_DELAY_US = 3000000;

  explicit CStreamingMap(IHubMediaDistribution* pHub = nullptr);
  ~CStreamingMap() override;
  CStreamingMap(const CStreamingMap&) = delete;
  CStreamingMap& operator=(const CStreamingMap&) = delete;

  // The hub every stream is made with (not counted: it owns the map).
  void SetMessagingProtocol(IHubMediaDistribution* pHub) EXCLUDES(m_mtxMap);
  bool IsEmpty() EXCLUDES(m_mtxMap);
  size_t GetCount() EXCLUDES(m_mtxMap);

  // ---- IStreamingMap ----
  bool RemoveTakenPacket(const SStreamSource& source, uint32_t dwSerial,
                         const SBinaryPacketFields* pPacket) override EXCLUDES(m_mtxMap);
  IMediaStream* GetMediaStream(const SStreamSource& source, CStickyScope& scope) override EXCLUDES(m_mtxMap);
  // The concrete stream (its targets, headers and figures), held by the scope.
  CMediaStream* FindStream(const SStreamSource& source, CStickyScope& scope) EXCLUDES(m_mtxMap);
  IMediaStream* Connect(const SStreamSource& source, const SStreamTarget& target, bool& bNewStream,
                        bool& bFirstOfDestination, CStickyScope& scope) override EXCLUDES(m_mtxMap);
  // As above with the logger and the maximum delay of a stream it makes.
  CMediaStream* Connect(const SStreamSource& source, const SStreamTarget& target, bool& bNewStream,
                        bool& bFirstOfDestination, IXMLLogger* pLogger, uint64_t ullMaxDelay,
                        CStickyScope& scope) EXCLUDES(m_mtxMap);
  void Disconnect(const SStreamSource& source, const SStreamTarget& target, bool& bNotRequired,
                  bool& bDestinationEmptied) override EXCLUDES(m_mtxMap);
  void Disconnect(EStreamTargetType eType, uint32_t dwTargetID,
                  std::vector<SStreamSource>& vOrphans) override EXCLUDES(m_mtxMap);
  // Drops the source's stream whatever its targets; the number it had.
  int Disconnect(const SStreamSource& source) EXCLUDES(m_mtxMap);
  void DisconnectDevice(int iDeviceID) override EXCLUDES(m_mtxMap);
  void DisconnectEverything() EXCLUDES(m_mtxMap);
  void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) override EXCLUDES(m_mtxMap);
  void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, CCaptureDeviceChannelsMap* pDevices,
                                bool bRequest) override EXCLUDES(m_mtxMap);
  bool CountTargets(const SStreamSource& source, int& iRecording, int& iPeers, int& iGuests) override
      EXCLUDES(m_mtxMap);
  bool GetResendingStats(const SStreamSource& source, unsigned int& uInserted, unsigned int& uResent,
                         unsigned int& uFailed, bool bAdapt) override EXCLUDES(m_mtxMap);
  void GetDeviceStreamSources(int iDeviceID, std::vector<SStreamSource>& vSources) override EXCLUDES(m_mtxMap);
  // The destination's MP4 header of the source's stream; its size or 0.
  int GetMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination eDestination,
                         CMemBlockPtr& block) override EXCLUDES(m_mtxMap);
  void SendStreamHeadersToTarget(const SStreamSource& source, const SStreamTarget& target) override
      EXCLUDES(m_mtxMap);
  int GetDeviceLastFrameStartCountSummary(int iDeviceID) override EXCLUDES(m_mtxMap);
  void HandlePeriodComplete() override EXCLUDES(m_mtxMap);
  int ReportState(char* szBuffer, int iSize) override EXCLUDES(m_mtxMap);

 private:
  using TStreams = std::map<SStreamSource, CMediaStream*>;
  // A stream that left the map: its kept packets go back to the hub, it
  // leaves the leaving list, then the map's reference goes (the map's lock
  // released).
  void ReleaseRemoved(std::vector<CMediaStream*>& vRemoved) EXCLUDES(m_mtxMap);
  // Takes the entry out onto the leaving list and into vRemoved; the next entry.
  TStreams::iterator Remove_Unprotected(TStreams::iterator it, std::vector<CMediaStream*>& vRemoved)
      REQUIRES(m_mtxMap);
  // Referenced copies of the streams in map order (of one device, or all
  // with iDeviceID < 0 and bAll).
  void Snapshot(std::vector<std::pair<SStreamSource, CStickyPtr<CMediaStream>>>& vStreams, bool bAll,
                int iDeviceID) EXCLUDES(m_mtxMap);
  // Takes the source's entry out (Remove_Unprotected), when there is one.
  void Erase_Unprotected(const SStreamSource& source, std::vector<CMediaStream*>& vRemoved)
      REQUIRES(m_mtxMap);

  CMutualExclusion m_mtxMap;
  TStreams m_mapStreams GUARDED_BY(m_mtxMap);
  // Streams out of the map whose kept packets are not given back yet: the
  // hub taking one of their packets back must still reach them.
  std::vector<std::pair<SStreamSource, CMediaStream*>> m_vLeaving GUARDED_BY(m_mtxMap);
  IHubMediaDistribution* m_pHub GUARDED_BY(m_mtxMap) = nullptr;
};
