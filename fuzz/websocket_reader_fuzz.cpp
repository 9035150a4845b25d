// Feeds arbitrary bytes as the frames of a browser's WebSocket to a
// messaging connection context that has just been upgraded, cut into read
// events of sizes taken from the first input byte, with the tick between
// them when asked. Checks that frame lengths (all 64 bits) stay bounded,
// that the JSON messages and cookie logins are handled without fault, and
// that an ended conversation leaves its connection closed.
#include "fuzz/web_fuzz_support.h"

namespace {

const char g_szUpgrade[] =
    "GET /websocket HTTP/1.1\r\nHost: unit\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: vrx\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  const uint8_t byMode = pData[0];
  RunWebConversation(pData + 1, uSize - 1, CF_HTTP, true, (byMode & 0x3F) + 1,
                     (byMode & 0x80) != 0, g_szUpgrade);
  return 0;
}
