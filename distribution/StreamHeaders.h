// The codec headers of one destination of a live stream: the last H.264
// parameter sets seen and the MP4 decoder configuration built from them
// (the AVC decoder configuration record of ISO/IEC 14496-15), or the AAC
// AudioSpecificConfig of ISO/IEC 14496-3 built from an ADTS header. The
// owning stream's lock guards it.
#pragma once

#include <cstdint>

#include "core/MemBlock.h"
#include "messaging/connection/packets/MediaPacket.h"

struct SBinaryPacketFields;

struct SStreamEncoderVars {
  CMemBlockPtr m_HeaderStorage;  // the MP4 header bytes
  CMemBlockPtr m_SPS;            // without start code
  CMemBlockPtr m_PPS;
  int m_iRawHeaderSize = 0;      // always 0 (reported)
  int m_iMP4HeaderSize = 0;
  bool m_bReady = false;         // the MP4 header is valid

  // Parameter sets of a first fragment; a binary packet given gets the
  // parameter-set flag when the payload holds one.
  void ExtractH264Header(const SMediaPacket& media, SBinaryPacketFields* pPacket);
  // The AudioSpecificConfig from an ADTS header (a packet other than the
  // first changes nothing once ready).
  void ExtractAACHeader(const SMediaPacket& media);
  // The destination lost its last target: the header must be seen again.
  void ClearHeaders() { m_bReady = false; }
  // The MP4 header's bytes (null and 0 when not ready).
  const uint8_t* GetMP4Header(int& iSize) const;

 private:
  void SetMP4VideoStreamHeader();
};
