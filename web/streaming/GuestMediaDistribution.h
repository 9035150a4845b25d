// CGuestMediaDistribution: every media packet of a stream with guest
// targets passes here once (the map's DistributeMedia, on the thread that
// distributes the stream). For each RTSP channel of the targets it makes
// the session description when it is due, then sends the packet as RTP:
// interleaved in the RTSP connection through the channel's send ring, or
// over UDP through the track's sender.
//
// Video goes out in whole frames (the stream stitches fragments), each NAL
// unit as one RTP packet or as FU-A units where it does not fit (1400
// bytes over UDP, the 16-bit interleaved length over TCP); each ADTS frame
// of an audio packet is one RTP packet, 1024 samples after the one before.
// Sequence numbers count the packets sent per track of the channel.
//
// No lock of its own: the channels and rings lock themselves, and the
// stream's guest members take the stream's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/MemBlock.h"
#include "messaging/hub/HubServices.h"
#include "web/streaming/FlvGuestDistribution.h"

class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;

class CGuestMediaDistribution {
 public:
  static constexpr int kMaxUDPPayload = 1400;

  // pMap: the owner (kept).
  explicit CGuestMediaDistribution(CGuestMonitorChannelsMap* pMap) : m_pMap(pMap), m_Flv(pMap, this) {}

  void DistributeGuestDeviceMedia(const SMediaPacket& media, IMediaStream* pStream,
                                  const CStreamTargetsVector& vTargets);

  // The SDP of the channel's tracks from the device status and the
  // streams' headers; false while one is missing or unreadable.
  bool BuildSessionDescription(CGuestMonitorChannel* pChannel, std::string& sSDP);

  // The RTP packets of one whole frame of the track (video: Annex B units
  // with start codes; audio: ADTS frames), each handed to fnPacket with its
  // RTP bytes; iMaxPayload bounds a packet's payload. The number of packets.
  static int ForEachRTPPacket(CGuestMonitorChannel* pChannel, ESourceChannelType eType, const uint8_t* pFrame,
                              int iLength, uint64_t ullTimestamp, uint32_t dwSSRC, int iMaxPayload,
                              const std::function<void(const uint8_t* pRTP, int iLength)>& fnPacket);

  // The MP4 header of the source for broadcast; its size, 0 or less when
  // missing. bAvailable: last seen state, changed (and logged) on a change.
  int RequestMP4StreamHeader(const SStreamSource& source, CMemBlockPtr& block, bool& bAvailable);

 private:
  void SendToChannel(CGuestMonitorChannel* pChannel, const SMediaPacket& media, const uint8_t* pFrame,
                     int iLength);

  CGuestMonitorChannelsMap* const m_pMap;
  // RTMP and HTTP-FLV channels.
  CFlvGuestDistribution m_Flv;
};
