// Trace output of the codec modules.
#include "media/CodecModuleTrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
// Codec module text goes straight to standard error while one process-wide atomic mask is
// non-zero; a zero mask returns before any formatting is done.
std::atomic<unsigned> g_uTraceMask{0};
}  // namespace

void SetCodecModuleTraceMask(unsigned uMask) { g_uTraceMask = uMask; }

unsigned GetCodecModuleTraceMask() { return g_uTraceMask.load(); }

void CodecModuleTrace(const char* szFormat, ...) {
  if (g_uTraceMask.load() == 0) return;
  va_list args;
  va_start(args, szFormat);
  std::vfprintf(stderr, szFormat, args);
  va_end(args);
}
