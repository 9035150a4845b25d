// One frame the capture hands to a frames processor (the encode thread, the
// video decoders) and takes back with Put.
#pragma once

#include <cstdint>

#include "platform/CodecKit.h"

struct SCapturedVideoFrameEntry {
  int iChannel = 0;
  // The capture's image-size generation when the frame was taken; frames of
  // another generation are dropped by the encoder.
  int iParamsGeneration = 0;
  // Monotonic microseconds when the capture handed the frame over; 0 when
  // unknown (the encoder then stamps it as it starts on it). Stamped here,
  // an encoder that fell behind does not crowd the frames' times together.
  unsigned long long ullCaptureTime = 0;
  bool bOddField = false;     // completed by a line of field 1
  bool bWovenFields = false;  // both fields of an interlaced source woven
  bool bProgressive = false;  // the inverse of bWovenFields
  plat::Buffer_Handle hBuffer = nullptr;  // NV12 picture
  // Planes to use instead of the buffer's own memory; null in captured
  // frames (the decoders set them).
  uint8_t* pLumaData = nullptr;
  uintptr_t pChromaData = 0;
};
