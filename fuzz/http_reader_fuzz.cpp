// Feeds arbitrary bytes as the requests of an HTTP or RTSP client (or the
// replies to the unit's own requests) to a messaging connection context,
// cut into read events of sizes taken from the first input byte, with the
// web front answering, upgrading to WebSocket and echoing bodies. Checks
// that every length from the wire stays bounded, that the request's headers
// can be read during each call, and that an ended conversation leaves its
// connection closed.
#include "fuzz/web_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  // The first byte: event size, format, side, ticks.
  const uint8_t byMode = pData[0];
  static const EConnectionFormat s_aFormats[] = {CF_HTTP, CF_HTTP, CF_RTSP, CF_WEB_REQUEST_1};
  RunWebConversation(pData + 1, uSize - 1, s_aFormats[(byMode >> 4) & 3], (byMode & 0x40) == 0,
                     (byMode & 0x0F) * 7 + 1, (byMode & 0x80) != 0, std::string());
  return 0;
}
