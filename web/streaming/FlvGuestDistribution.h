// CFlvGuestDistribution: the guest media distribution's FLV family. Each
// whole frame of a stream reaches an RTMP player as an RTMP message (the
// FLV tag body behind a chunk header, one chunk) and an HTTP-FLV reader as
// an FLV tag; before the first one a player gets the play start, the
// sample access, the data start, the buffer-ready event and the metadata,
// and both get the AVC and AAC sequence headers. With both tracks the
// channel's pending queue keeps audio and video in timestamp order; video
// starts at parameter sets, so that a viewer begins at a key frame.
//
// Everything goes through the channel's send ring, whole messages only, so
// that the reading thread's own replies (queued behind the ring) never cut
// into a message. No lock of its own; it runs on the distributing thread.
#pragma once

#include <cstdint>

#include "messaging/connection/packets/MediaPacket.h"
#include "records/SharedEnumerations.h"
#include "web/streaming/GuestFlvState.h"

class CGuestMediaDistribution;
class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;
class CMediaStream;
class CMessagingConnnectionContext;

class CFlvGuestDistribution {
 public:
  // pMap, pHeaders: the owners (kept).
  CFlvGuestDistribution(CGuestMonitorChannelsMap* pMap, CGuestMediaDistribution* pHeaders)
      : m_pMap(pMap), m_pHeaders(pHeaders) {}

  // Whether the channel is one of the family (RTMP or HTTP-FLV).
  static bool IsFlvChannel(CGuestMonitorChannel* pChannel);

  // One packet for one channel of the family. pFrame/iFrame: the whole
  // frame (the packet or the stitched frame), null while a frame is being
  // stitched. bParameterSets: a parameter-set packet (lets video start,
  // sent in no tag). pStream: the packet's stream (null for none).
  void DistributeToChannel(CGuestMonitorChannel* pChannel, const SMediaPacket& media, const uint8_t* pFrame,
                           int iFrame, bool bParameterSets, CMediaStream* pStream);

  // The metadata message of the channel on the RTMP stream; false when the
  // status, the attributes or a header is missing, or it does not fit.
  bool SendRTMPChannelMetaData(CMessagingConnnectionContext* pContext, CGuestMonitorChannel* pChannel,
                               uint32_t dwStreamID);
  // The AVC or AAC sequence header of the channel's track at dwTimeMs;
  // true for a channel without that track, false while the header is
  // missing or the ring has no room.
  bool SendGuestMP4Header(CGuestMonitorChannel* pChannel, ESourceChannelType eType, uint32_t dwTimeMs);

 private:
  // Sends the announcements and headers not yet sent; false when one is
  // still missing.
  bool SendHeadersIfNeeded(CMessagingConnnectionContext* pContext, CGuestMonitorChannel* pChannel);
  // Writes one whole message (an optional header, then the bytes) into the
  // send ring and lets it drain; false (nothing written) without room.
  bool WriteToRing(CGuestMonitorChannel* pChannel, const uint8_t* pHeader, int iHeader, const uint8_t* pBytes,
                   int iLength);
  // A packet as it goes out: an RTMP message gets its chunk header now.
  bool WritePacket(CGuestMonitorChannel* pChannel, const CGuestFlvState::SPendingPacket& packet, bool bRTMP);

  CGuestMonitorChannelsMap* const m_pMap;
  CGuestMediaDistribution* const m_pHeaders;
};
