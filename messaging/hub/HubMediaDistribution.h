// IHubMediaDistribution: what the media path above the hub uses of it: this
// unit's and remote devices' media handed to the hub's streams and peers,
// the packets a stream keeps for resending, the figures broadcast pacing
// reads, and the monitor channels a stream's targets are. The hub
// implements it.
#pragma once

#include <string>
#include <vector>

#include "core/MemBlock.h"
#include "core/XmlDocument.h"  // IXMLAble
#include "messaging/connection/packets/MediaPacket.h"
#include "messaging/hub/HubPacketSupply.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/ReservedPacketsMap.h"
#include "records/CaptureDeviceStatus.h"

class CMessagingConnnectionContext;
class CMonitorChannel;
class CMonitorChannelsMap;

// A media packet's way out of the hub, resolved once for all its fragments:
// its stream, a copy of the stream's targets, the monitor channels of its
// peers and the connection each sends over, each held by a reference until
// Clear or the destructor, and whether the source is this unit's. A target
// that comes while the packet goes gets the next packet; one that leaves,
// or changes connection, gets the rest of this one over the connection it
// had.
class CMediaRoute {
 public:
  CMediaRoute();
  ~CMediaRoute();
  CMediaRoute(const CMediaRoute&) = delete;
  CMediaRoute& operator=(const CMediaRoute&) = delete;

  // Lets go of the stream and the channels.
  void Clear();
  bool IsResolved() const { return m_pStream.Get() != nullptr; }

 private:
  friend class CMessagingProtocolManagement;
  SStreamSource m_source;
  CStickyPtr<IMediaStream> m_pStream;
  CStreamTargetsVector m_vTargets;
  int m_iPeers = 0;
  int m_iGuests = 0;
  std::vector<CStickyPtr<CMonitorChannel>> m_vChannels;
  // The preferred connection of each channel (null: the channel had none).
  std::vector<CStickyPtr<CMessagingConnnectionContext>> m_vContexts;
  std::vector<uint32_t> m_vMissingChannels;  // peers listed without a channel
  bool m_bLocalSource = false;
};

class IHubMediaDistribution : public virtual IHubPacketSupply {
 public:
  // This unit's own media: the local-recording path and the remote
  // broadcast path. False without a stream or while releasing.
  virtual bool DistributeLocalDeviceMedia(const SMediaPacket& media) = 0;
  virtual bool DistributeRemoteDeviceMedia(const SMediaPacket& media, SBinaryPacketFields* pPacket) = 0;
  // The broadcast of one media packet cut into fragments: the route of the
  // packet's source found once (false, route cleared, without a stream or
  // while releasing), then each fragment sent along it; false for a
  // fragment when the route's stream has been let go, or while releasing.
  virtual bool ResolveMediaRoute(const SMediaPacket& media, CMediaRoute& route) = 0;
  virtual bool DistributeRemoteDeviceMedia(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                                           const CMediaRoute& route) = 0;
  // A remote device's media its stream releases in order, to the stream's
  // local and guest targets.
  virtual void DistributeSequentiallyRequestedDeviceMedia(IMediaStream* pStream, const SMediaPacket& media,
                                                          const CStreamTargetsVector& vTargets) = 0;
  // Figures read by broadcast pacing and by a stream's setup.
  virtual unsigned long long GetMediaPacketLongestRemoteQueueDelayMicroseconds(const SMediaPacket& media) = 0;
  virtual int EstimatePacketRate(const SStreamSource& source) = 0;
  virtual EMediaCodec GetCodec(const SStreamSource& source) = 0;
  virtual int GetNumDeviceConnections(int iDeviceID) = 0;
  // A stream's losses, counted in the hub's statistics.
  virtual void HandleMediaPackesLoss(int iLost, bool bLongDelay, bool bLongQueue, bool bTooManyPackets) = 0;
  // A stream keeps the packet for resending; false, nothing kept, without a
  // key for it or with its key already kept. ppRecord (when given) gets the
  // map's record of the packet, which the caller then holds and hands back
  // (FreeDeviceMediaPacketFromReservedMap or LetGoOfReservedRecord) to drop
  // it, with no lookup.
  // pKey (when given) is the packet's key, which the caller made already.
  // pEviction (when given) gets the entry a full map gave up, whose stream
  // is not told before the caller settles it (SettleReservedEviction) with
  // its own lock released: so the caller may store with its lock held.
  // apFreeFirst: iFreeFirst records the caller let go of, freed first (as
  // FreeDeviceMediaPacketFromReservedMap frees one) under the same hold of
  // the map's lock.
  virtual bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket,
                                                   SReservedPacket** ppRecord = nullptr,
                                                   const SMediaPacketTimeID* pKey = nullptr,
                                                   SReservedEviction* pEviction = nullptr,
                                                   SReservedPacket* const* apFreeFirst = nullptr,
                                                   int iFreeFirst = 0) = 0;
  virtual void SettleReservedEviction(const SReservedEviction& eviction) = 0;
  // A stream drops a kept packet: by its media (a lookup), or through the
  // record it holds, which it holds no more (the map frees the packet only
  // while the record is still in it).
  virtual void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& media) = 0;
  virtual void FreeDeviceMediaPacketFromReservedMap(SReservedPacket* pRecord) = 0;
  // The same for iCount records at once, under one hold of the map's lock.
  virtual void FreeDeviceMediaPacketsFromReservedMap(SReservedPacket* const* apRecords, int iCount) = 0;
  // The holder lets go of a record without freeing its packet: one the map
  // took back, or one the map keeps on its own.
  virtual void LetGoOfReservedRecord(SReservedPacket* pRecord) = 0;
  // The registry of remote monitors (null before the resources exist).
  virtual CMonitorChannelsMap* GetMonitorChannels() = 0;
  // The record as the text of a message, and its attached data.
  virtual bool PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr& block,
                              const void** ppData, int* piLength) = 0;
  // Writes the local recordings' buffered data out.
  virtual void FlushLocalRecordings() = 0;

 protected:
  ~IHubMediaDistribution() override = default;
};
