// SMediaPacket: one unit of media or other stream data as producers hand it
// on and as a media-type binary packet carries it. A plain record: the
// payload is borrowed, never owned.
#pragma once

#include <cstdint>

#include "records/SharedEnumerations.h"  // ESourceChannelType

struct SMediaPacket {
  // Bits of dwFlags.
  enum {
    MPF_FIRST_FRAGMENT = 0x01,
    MPF_LAST_FRAGMENT = 0x02,
    MPF_KEY_FRAME = 0x08,
    MPF_PARAMETER_SETS = 0x10,
  };

  int32_t iDeviceID = 0;
  ESourceChannelType eChannelType = SCT_UNDEFINED;
  int32_t iChannel = 0;
  int32_t iPacketNumber = 0;
  uint32_t dwFlags = 0;
  uint64_t ullTimestamp = 0;  // microseconds, monotonic clock
  const unsigned char* pData = nullptr;
  int32_t iDataLength = 0;
  uint32_t dwDestinations = 0;  // 1 Broadcast, 2 Recording
  int32_t iDistributionState = 0;
};
