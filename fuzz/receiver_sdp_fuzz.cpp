// Arbitrary bytes as the SDP body of a DESCRIBE reply: the reader stays
// inside the given length, and control URLs are only ever completed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/receivers/MediaSessionDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  // A copy of exactly the input's size, so a read past it is caught.
  std::string sText(reinterpret_cast<const char*>(pData), uSize);
  SMediaSessionDescription d;
  d.ParseSDP(sText.data(), static_cast<int>(sText.size()));
  const std::string sVideo = d.m_sVideoControlURL;
  d.ApplyContentBasePrefix("rtsp://cam/");
  if (!sVideo.empty() && d.m_bHasVideo && d.m_sVideoControlURL.find(sVideo) == std::string::npos)
    __builtin_trap();
  if (d.m_vAACConfig.size() * 2 > uSize || d.m_vSPS.size() > uSize) __builtin_trap();
  d.PrintInfo(nullptr, IBaseLogger::Warning);
  return 0;
}
