// The session description reader of the RTSP client.
#include "web/receivers/MediaSessionDescription.h"

#include <cstdlib>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "web/receivers/ReceiverText.h"

namespace {

enum ESdpMedium { SDP_NONE, SDP_VIDEO, SDP_AUDIO };

// base64 text into bytes; what the decoder produced stays on bad text.
void DecodeParameterSet(const std::string& sText, std::vector<unsigned char>& vOut) {
  vOut.assign(sText.size() * 3 / 4 + 4, 0);
  const int iBytes = mu::base64_decode(sText.c_str(), static_cast<int>(sText.size()), vOut.data(),
                                       static_cast<int>(vOut.size()));
  vOut.resize(iBytes > 0 ? static_cast<size_t>(iBytes) : 0);
}

}  // namespace

void SMediaSessionDescription::Clear() {
  m_bHasVideo = m_bHasAudio = false;
  m_iWidth = m_iHeight = m_iFrameRate = m_iSampleRate = m_iChannels = 0;
  m_iVideoBandwidth = m_iAudioBandwidth = 0;
  m_sVideoEncodingName.clear();
  m_sAudioEncodingName.clear();
  m_sVideoControlURL.clear();
  m_sAudioControlURL.clear();
  m_vSPS.clear();
  m_vPPS.clear();
  m_vAACConfig.clear();
}

void SMediaSessionDescription::ParseSDP(const char* pText, int iLength) {
  FUNC_STATE_ENTRY("MSD::PrsSDP");
  if (!pText || iLength <= 0) return;
  ESdpMedium eMedium = SDP_NONE;
  int iPayloadType = -1;
  size_t i = 0;
  const size_t uLength = static_cast<size_t>(iLength);
  while (i < uLength) {
    while (i < uLength && (pText[i] == '\r' || pText[i] == '\n')) ++i;
    size_t uEnd = i;
    while (uEnd < uLength && pText[uEnd] != '\r' && pText[uEnd] != '\n') ++uEnd;
    const std::string sLine(pText + i, uEnd - i);
    i = uEnd;
    if (sLine.size() <= 2 || sLine[1] != '=') continue;
    const std::string sValue = sLine.substr(2);
    switch (sLine[0]) {
      case 'b':
        if (sValue.size() >= 4 && msr::StartsWith(sValue, "AS:")) {
          const int iKbps = msr::TextToInt(sValue.substr(3));
          if (eMedium == SDP_VIDEO) m_iVideoBandwidth = iKbps;
          if (eMedium == SDP_AUDIO) m_iAudioBandwidth = iKbps;
        }
        break;
      case 'm': {
        size_t aSpaces[4];
        int iSpaces = 0;
        for (size_t k = 0; k < sValue.size() && iSpaces < 4; ++k)
          if (sValue[k] == ' ') aSpaces[iSpaces++] = k;
        if (iSpaces < 3) {
          eMedium = SDP_NONE;
          iPayloadType = -1;
          break;
        }
        const std::string sKind = sValue.substr(0, aSpaces[0]);
        if (sKind == "video") {
          m_bHasVideo = true;
          eMedium = SDP_VIDEO;
        } else if (sKind == "audio") {
          m_bHasAudio = true;
          eMedium = SDP_AUDIO;
        } else {
          eMedium = SDP_NONE;
        }
        const size_t uEndType = iSpaces == 4 ? aSpaces[3] : sValue.size();
        iPayloadType = msr::TextToInt(sValue.substr(aSpaces[2] + 1, uEndType - aSpaces[2] - 1));
        break;
      }
      case 'a':
        ParseAttribute(sValue, eMedium == SDP_VIDEO, eMedium == SDP_AUDIO, iPayloadType);
        break;
      default:
        break;
    }
  }
}

void SMediaSessionDescription::ParseAttribute(const std::string& sValue, bool bVideo, bool bAudio,
                                              int iPayloadType) {
  const size_t w = sValue.find(' ');
  const bool bSpace = w != std::string::npos;
  if (bSpace && w > 7 && msr::StartsWith(sValue, "rtpmap:")) {
    if (msr::TextToInt(sValue.substr(7, w - 7)) != iPayloadType) return;
    const std::string sRest = sValue.substr(w + 1);
    const size_t uSlash = sRest.find('/');
    const std::string sName = sRest.substr(0, uSlash);
    if (bVideo) m_sVideoEncodingName = sName;
    if (!bAudio) return;
    m_sAudioEncodingName = sName;
    if (uSlash == std::string::npos) return;
    const size_t uSecond = sRest.find('/', uSlash + 1);
    m_iSampleRate = msr::TextToInt(sRest.substr(uSlash + 1, uSecond == std::string::npos
                                                                ? std::string::npos
                                                                : uSecond - uSlash - 1));
    m_iChannels = uSecond == std::string::npos ? 1 : msr::TextToInt(sRest.substr(uSecond + 1));
  } else if (bSpace && w > 5 && msr::StartsWith(sValue, "fmtp:")) {
    if (msr::TextToInt(sValue.substr(5, w - 5)) != iPayloadType) return;
    const std::string sParams = sValue.substr(w + 1);
    size_t uStart = 0;
    for (int iSeparators = 0; uStart <= sParams.size(); ++iSeparators) {
      size_t uStop = iSeparators < 10 ? sParams.find(';', uStart) : std::string::npos;
      if (uStop == std::string::npos) uStop = sParams.size();
      size_t uFirst = uStart;
      while (uFirst < uStop && static_cast<unsigned char>(sParams[uFirst]) < '!') ++uFirst;
      const std::string sParam = sParams.substr(uFirst, uStop - uFirst);
      if (bVideo && sParam.size() > 21 && msr::StartsWith(sParam, "sprop-parameter-sets=")) {
        const size_t uComma = sParam.find(',');
        if (uComma != std::string::npos) {
          DecodeParameterSet(sParam.substr(21, uComma - 21), m_vSPS);
          DecodeParameterSet(sParam.substr(uComma + 1), m_vPPS);
        }
      } else if (bAudio && sParam.size() > 7 && msr::StartsWith(sParam, "config=")) {
        const std::string sHex = sParam.substr(7);
        if (sHex.size() > 1) {
          m_vAACConfig.assign(sHex.size() / 2, 0);
          (void)mu::HexToBin(sHex.c_str(), static_cast<int>(sHex.size()), m_vAACConfig.data());
        }
      }
      if (uStop >= sParams.size()) break;
      uStart = uStop + 1;
    }
  } else if (bVideo && bSpace && w > 10 && msr::StartsWith(sValue, "framesize:")) {
    if (msr::TextToInt(sValue.substr(10, w - 10)) != iPayloadType) return;
    const std::string sSize = sValue.substr(w + 1);
    const size_t uDash = sSize.find('-');
    if (uDash == std::string::npos || sSize.find(' ') < uDash) return;
    if (sSize.find_first_of(" -", uDash + 1) != std::string::npos) return;
    m_iWidth = msr::TextToInt(sSize.substr(0, uDash));
    m_iHeight = msr::TextToInt(sSize.substr(uDash + 1));
  } else if (msr::StartsWith(sValue, "control:")) {
    if (bVideo) m_sVideoControlURL = sValue.substr(8);
    if (bAudio) m_sAudioControlURL = sValue.substr(8);
  } else if (bVideo && msr::StartsWith(sValue, "framerate:")) {
    const double dRate = std::strtod(sValue.c_str() + 10, nullptr);
    m_iFrameRate = dRate > 0 && dRate < 1e6 ? static_cast<int>(dRate) : 0;
  }
}

void SMediaSessionDescription::ApplyContentBasePrefix(const std::string& sBase) {
  if (m_bHasVideo) ApplyContentBasePrefixOnString(sBase, m_sVideoControlURL);
  if (m_bHasAudio) ApplyContentBasePrefixOnString(sBase, m_sAudioControlURL);
}

void SMediaSessionDescription::ApplyContentBasePrefixOnString(const std::string& sBase,
                                                              std::string& sURL) {
  if (sURL.empty()) return;
  if (sURL.size() > 6 && msr::StartsWith(sURL, "rtsp://")) return;
  sURL = sBase + sURL;
}

void SMediaSessionDescription::PrintInfo(ITextLogger* pLogger,
                                         IBaseLogger::Severity eSeverity) const {
  FUNC_STATE_ENTRY("MSD::PI");
  if (!mu::IsLoggerAccepting(pLogger, eSeverity)) return;
  if (m_bHasVideo)
    LogTextMessageF(pLogger, eSeverity, "SDP Video %s %dx%d %d fps %d kb/s",
                    m_sVideoEncodingName.c_str(), m_iWidth, m_iHeight, m_iFrameRate,
                    m_iVideoBandwidth);
  else
    LogTextMessageF(pLogger, eSeverity, "SDP: No video.");
  if (m_bHasAudio)
    LogTextMessageF(pLogger, eSeverity, "SDP Audio %s %d hz %d ch %d kb/s",
                    m_sAudioEncodingName.c_str(), m_iSampleRate, m_iChannels, m_iAudioBandwidth);
  else
    LogTextMessageF(pLogger, eSeverity, "SDP: No audio.");
}
