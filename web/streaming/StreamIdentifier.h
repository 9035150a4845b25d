// The stream identifier a player names in "/stream/<identifier>.sdp" (and
// the RTMP and HTTP-FLV fronts in their own paths): the device, its video
// and audio channels and the transport, as "_"-separated tokens such as
// device_1_camera_1_mic_1_tcp or device_3_mic_1_udp_no_multicast.
#pragma once

#include <string>

#include "records/SharedEnumerations.h"  // ETransportLayerProtocol

struct SStreamStringParameters {
  int m_iDeviceID = 0;
  int m_iVideoChannel = -1;  // -1: no video (cameras count from 1 in the text)
  int m_iAudioChannel = -1;  // -1: no audio
  bool m_bMulticastAllowed = true;
  ETransportLayerProtocol m_eTransport = TLP_ANY;
};

namespace streaming {

// True when the whole text is made of known tokens; params keeps its
// initial values for tokens not given (and is partly filled on failure).
bool ParseStringStreamIdentifier(const char* szText, int iLength, SStreamStringParameters& params);

// The identifier of an RTSP path "/stream/<identifier>.sdp", compared
// without case (the identifier is returned lower-cased); false for any
// other path.
bool StreamIdentifierFromPath(const std::string& sPath, std::string& sIdentifier);

}  // namespace streaming
