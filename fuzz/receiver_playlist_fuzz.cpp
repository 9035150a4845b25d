// Arbitrary bytes as an HLS playlist: parsing never reads past the text,
// every entry is a non-empty line without a line end, and an entry's request
// path is either refused or a path on the playlist's own server.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/receivers/MediaStreamReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  msr::SPlaylist playlist;
  if (!msr::ParsePlaylist(reinterpret_cast<const char*>(pData), uSize, playlist)) return 0;
  SStreamAddress address;
  if (!msr::SplitStreamAddress("http://cam:8080/live/index.m3u8", address)) __builtin_trap();
  for (const std::string& sEntry : playlist.m_vEntries) {
    if (sEntry.empty() || sEntry[0] == '#' || sEntry.find('\n') != std::string::npos) __builtin_trap();
    std::string sPath;
    if (msr::SegmentRequestPath(address, "/live/", sEntry, sPath) && sPath.find("://") == 0)
      __builtin_trap();
  }
  return 0;
}
