// RTMP messages the RTMP fuzz targets feed a context: AMF0 strings and
// whole messages cut into chunks of 128 bytes on chunk stream 3.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

inline void AppendAMFString(std::vector<uint8_t>& v, const std::string& s) {
  v.push_back(2);
  v.push_back(static_cast<uint8_t>(s.size() >> 8));
  v.push_back(static_cast<uint8_t>(s.size()));
  v.insert(v.end(), s.begin(), s.end());
}

inline void AppendMessage(std::vector<uint8_t>& vOut, uint8_t byType, uint32_t dwStream,
                          const std::vector<uint8_t>& vBody) {
  const size_t uLength = vBody.size();
  const uint8_t abyHeader[12] = {0x03, 0, 0, 0, static_cast<uint8_t>(uLength >> 16), static_cast<uint8_t>(uLength >> 8),
                                 static_cast<uint8_t>(uLength), byType, static_cast<uint8_t>(dwStream), 0, 0, 0};
  vOut.insert(vOut.end(), abyHeader, abyHeader + 12);
  for (size_t u = 0; u < uLength; u += 128) {
    if (u > 0) vOut.push_back(0xC3);
    vOut.insert(vOut.end(), vBody.begin() + static_cast<long>(u), vBody.begin() + static_cast<long>(std::min(uLength, u + 128)));
  }
}
