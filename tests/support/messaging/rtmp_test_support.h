// RTMP test helpers: builders of the bytes a player sends (AMF0 commands,
// chunked messages). The stub front that answers a player is the shared one
// of web_front_stub.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/connection/RtmpCodec.h"
#include "support/messaging/web_front_stub.h"

namespace vrxtest {

// ---- What a player sends ------------------------------------------------------------------------

// The AMF0 encoding of the values (empty when they do not fit 65536 bytes).
inline std::string Amf(const CRTMPValuesVector& values) {
  std::string s(65536, '\0');
  const int iLength = values.Write(reinterpret_cast<unsigned char*>(&s[0]), 0, 65536);
  s.resize(iLength > 0 ? static_cast<size_t>(iLength) : 0);
  return s;
}

// A command: name, transaction id, a null command object, then the strings.
inline std::string AmfCommand(const std::string& sName, double dTransaction,
                              const std::vector<std::string>& vArguments = {}) {
  CRTMPValuesVector values;
  values.emplace_back(sName);
  values.emplace_back(dTransaction);
  values.emplace_back(SRTMPValue::RVT_NULL);
  for (const std::string& s : vArguments) values.emplace_back(s);
  return Amf(values);
}

// A message as chunks of the given size: a format-0 header on the chunk
// stream, then one-byte format-3 headers.
inline std::string Chunked(uint32_t dwChunkStream, uint8_t byType, uint32_t dwMessageStream,
                           const std::string& sPayload, size_t uChunkSize = 128,
                           uint32_t dwTimestamp = 0) {
  const SRTMPPacket header(dwChunkStream, dwTimestamp, static_cast<uint32_t>(sPayload.size()),
                           byType, dwMessageStream);
  unsigned char abyHeader[SRTMPPacket::MAX_HEADER_BYTES];
  const int iHeader = header.WriteHeader(abyHeader);
  std::string s(reinterpret_cast<const char*>(abyHeader), static_cast<size_t>(iHeader));
  for (size_t u = 0; u < sPayload.size(); u += uChunkSize) {
    if (u > 0) s.push_back(static_cast<char>(0xC0 | dwChunkStream));
    s += sPayload.substr(u, uChunkSize);
  }
  return s;
}

}  // namespace vrxtest
