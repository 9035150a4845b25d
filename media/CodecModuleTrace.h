// The trace output of the codec modules (the H.264 and image encoder
// modules): their own texts, on standard error when the trace mask is on,
// never in the application log.
#pragma once

// Any non-zero mask turns the trace on; it is off at start.
void SetCodecModuleTraceMask(unsigned uMask);
unsigned GetCodecModuleTraceMask();
void CodecModuleTrace(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
