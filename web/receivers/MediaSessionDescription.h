// SMediaSessionDescription: what the RTSP client takes from a DESCRIBE
// reply's SDP body (media present, encoding names, control URLs, picture
// size, rates, bandwidths, H.264 parameter sets, the AAC configuration).
// A reader of its own: line by line, the first format of each media line,
// attributes matched by prefix; everything else is ignored.
#pragma once

#include <string>
#include <vector>

#include "core/TextLogger.h"

struct SMediaSessionDescription {
  bool m_bHasVideo = false;
  bool m_bHasAudio = false;
  int m_iWidth = 0;
  int m_iHeight = 0;
  int m_iFrameRate = 0;
  int m_iSampleRate = 0;
  int m_iChannels = 0;
  int m_iVideoBandwidth = 0;  // kb/s
  int m_iAudioBandwidth = 0;  // kb/s
  std::string m_sVideoEncodingName;
  std::string m_sAudioEncodingName;
  std::string m_sVideoControlURL;
  std::string m_sAudioControlURL;
  std::vector<unsigned char> m_vSPS;
  std::vector<unsigned char> m_vPPS;
  std::vector<unsigned char> m_vAACConfig;

  SMediaSessionDescription() { Clear(); }
  void Clear();
  // Adds what the text holds to the fields (the caller clears first). Never
  // reads past iLength; malformed lines are skipped.
  void ParseSDP(const char* pText, int iLength);
  // Completes the control URLs of the media present with the base (which
  // should end in "/").
  void ApplyContentBasePrefix(const std::string& sBase);
  // Empty stays empty, an "rtsp://" URL stays, anything else gets the base
  // in front.
  static void ApplyContentBasePrefixOnString(const std::string& sBase, std::string& sURL);
  void PrintInfo(ITextLogger* pLogger, IBaseLogger::Severity eSeverity) const;

 private:
  // One "a=" value inside the current medium (video, audio or neither).
  void ParseAttribute(const std::string& sValue, bool bVideo, bool bAudio, int iPayloadType);
};
