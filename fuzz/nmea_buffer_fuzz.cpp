// The serial GPS receiver's bytes as the GPS thread hands them on: cut into
// chunks (the first byte picks their size), each chunk alone in the 4096-byte
// NMEA buffer, read with the context the chunks share and the time of the
// last fix. The buffer is exactly the chunk's length, so a read past it is
// caught; a reading stays within what its sentences can hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/behaviour/NMEAReader.h"

namespace {

void Check(bool b) {
  if (!b) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1 || uSize > 64 * 1024) return 0;
  const size_t uChunk = 1 + static_cast<size_t>(pData[0]) * 16;
  SNMEAContext context;
  unsigned int uLastGlobalTime = 0;
  for (size_t uAt = 1; uAt < uSize; uAt += uChunk) {
    const size_t uLength = std::min(std::min(uChunk, uSize - uAt), static_cast<size_t>(SNMEAContext::BUFFER_SIZE));
    std::vector<char> vChunk(pData + uAt, pData + uAt + uLength);
    nmea::SNMEAReading reading;
    nmea::ReadNMEABuffer(vChunk.data(), static_cast<int>(vChunk.size()), context, uLastGlobalTime, reading);
    // Two satellite systems of at most 99 each.
    Check(reading.m_iSatellites >= 0 && reading.m_iSatellites <= 198);
    for (const nmea::SRejectedFix& fix : reading.m_vRejectedFixes)
      Check(fix.m_sSentence.size() <= vChunk.size());
    if (reading.m_Location.m_iFlags & SLocationPacket::LPF_POSITION)
      Check(!std::isnan(reading.m_Location.m_dLatitude) && !std::isnan(reading.m_Location.m_dLongitude));
    uLastGlobalTime = reading.m_Location.m_uGlobalTime;
  }
  return 0;
}
