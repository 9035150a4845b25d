// CGuestMonitorChannelsMap: the hub's guest monitor channels by their small
// positive IDs (IGuestMonitorChannels), the UDP ports handed to SDP media
// lines, and the hub operations that register a channel and ask the device
// for its streams. The hub gets it from the web services factory; the RTSP
// server makes channels, the guest media distribution fills them.
//
// Lock: m_mtx guards the map, the last ID and the next port; it is a leaf
// (nothing is called under it but the channels' reference counts).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/HubServices.h"
#include "web/streaming/GuestMonitorChannel.h"

class CGuestMediaDistribution;

class CGuestMonitorChannelsMap : public IGuestMonitorChannels {
 public:
  static constexpr int kDefaultMaxChannels = 128;
  static constexpr int kFirstUDPPort = 5432;
  static constexpr int kLastUDPPort = 5998;

  // pHub: kept, not counted (the hub owns the map and outlives it); null
  // makes a map without hub operations (tests of the map alone).
  explicit CGuestMonitorChannelsMap(IHubWebAndChannels* pHub);
  ~CGuestMonitorChannelsMap() override;
  CGuestMonitorChannelsMap(const CGuestMonitorChannelsMap&) = delete;
  CGuestMonitorChannelsMap& operator=(const CGuestMonitorChannelsMap&) = delete;

  void SetMaxChannels(int iMax) EXCLUDES(m_mtx);
  int GetMaxChannels() EXCLUDES(m_mtx);

  // ---- The map ----
  // References the channel, gives it the next ID and returns it; 0 (not
  // added) when the map is full.
  int AddChannel(CGuestMonitorChannel* pChannel) EXCLUDES(m_mtx);
  CGuestMonitorChannel* FindChannel(int iID, CStickyScope& scope) EXCLUDES(m_mtx);
  bool RemoveChannelByID(int iID) EXCLUDES(m_mtx);
  int GetChannelsCount() EXCLUDES(m_mtx);
  // 5432, 5434, ... 5998, then 5432 again.
  int GetUDPPort() EXCLUDES(m_mtx);

  // ---- Hub operations ----
  // State "set up", the device's rates, then AddChannel; the ID or 0.
  int AddGuestMonitorChannel(CGuestMonitorChannel* pChannel);
  // Start or Stop Streaming of the channel's tracks for the context's
  // guest ID; false when no command went.
  bool StartStopStreamingGuestMonitor(CMessagingConnnectionContext* pContext, CGuestMonitorChannel* pChannel,
                                      bool bStart);
  void StopStreaming(const SStreamSource& source);
  IHubWebAndChannels* GetHub() const { return m_pHub; }

  // ---- IGuestMonitorChannels ----
  bool FlushSendingBuffer(uint32_t dwChannelID) override;
  void ReleaseAllChannels() override EXCLUDES(m_mtx);
  int ReportState(char* szBuffer, int iSize) override EXCLUDES(m_mtx);
  void RemoveChannel(uint32_t dwChannelID) override;
  bool ReleaseConnectionContext(uint32_t dwChannelID, CMessagingConnnectionContext* pContext, bool bStreaming,
                                int& iAttachedLeft, int& iStreamingLeft) override;
  void DistributeMedia(const SMediaPacket& media, IMediaStream* pStream,
                       const CStreamTargetsVector& vTargets) override;

 private:
  IHubWebAndChannels* const m_pHub;
  std::unique_ptr<CGuestMediaDistribution> m_pDistribution;
  CMutualExclusion m_mtx;
  std::map<int, CStickyPtr<CGuestMonitorChannel>> m_mapChannels GUARDED_BY(m_mtx);
  int m_iLastID GUARDED_BY(m_mtx) = 0;
  int m_iNextPort GUARDED_BY(m_mtx) = kFirstUDPPort;
  int m_iMaxChannels GUARDED_BY(m_mtx) = kDefaultMaxChannels;
};
