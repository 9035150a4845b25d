// The onMetaData message an RTMP player gets before the media of a guest
// channel: the AMF0 values built from what the device status and the
// streams' headers say, and the whole message (12-byte chunk header and
// body) laid out in a buffer of the caller's. Pure functions, so the tests
// read the exact values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/connection/RtmpCodec.h"

namespace streaming {

struct SRTMPMetaDataSource {
  std::string m_sTitle;          // the video channel's name, else the audio channel's
  std::string m_sCreationDate;   // "YYYY/MM/DD hh:mm:ss\n", local time
  bool m_bAudio = false;
  int m_iAudioChannels = 0;
  int m_iAudioSampleRate = 0;
  bool m_bAAC = false;
  int m_iAudioBitrate = 0;       // bits per second
  int m_iAudioRTPRate = 0;
  std::vector<uint8_t> m_vAudioHeader;  // AudioSpecificConfig
  bool m_bVideo = false;
  std::string m_sDeviceName;
  int m_iFrameRate = 0;
  int m_iWidth = 0;
  int m_iHeight = 0;
  std::string m_sVideoCodec;     // "avc1" for H.264, else the codec's name
  int m_iVideoBitrate = 0;
  std::vector<uint8_t> m_vVideoHeader;  // AVC decoder configuration record
  int m_iChannelID = 0;
  int m_iVersion = 0;
  std::string m_sLocalAddress;
};

// The current local time as the metadata's creation date.
std::string RTMPCreationDate();

// "onMetaData" and its properties (an ECMA array).
void BuildRTMPMetaData(const SRTMPMetaDataSource& source, CRTMPValuesVector& values);

// Header and body of the AMF0 data message on chunk stream 4 (video) or 5
// (audio only), timestamp 0, into pOut (iSize bytes, the body from byte
// 12): the message's length, or -1 when it does not fit.
int WriteRTMPMetaDataMessage(const CRTMPValuesVector& values, bool bVideo, uint32_t dwStreamID, uint8_t* pOut,
                             int iSize);

}  // namespace streaming
