// One encoded access unit on its way from an encoder entry to the write
// thread: the entry's stream state, the output buffer holding the unit
// (bytes used = its length), the frame time, the entry's output enable code
// when it was made, and whether the encoder made an intra-coded picture.
// The pool the item comes from belongs to the encoder entry.
#pragma once

#include <cstdint>

#include "platform/CodecKit.h"

struct SVideoEncodingVars;
struct SVideoWriterDataPool;

struct SVideoWriterData {
  SVideoEncodingVars* m_pEncodingVars = nullptr;
  plat::Buffer_Handle m_hOutBuf = nullptr;
  SVideoWriterDataPool* m_pPool = nullptr;
  int64_t m_llTimestamp = 0;  // microseconds
  int32_t m_iOutputEnableCode = 0;
  bool m_bKeyFrame = false;
};
