// Helpers shared by the stream's source files: the clock, the session a job
// was scheduled for (carried as its context), and the labels of its jobs.
#pragma once

#include <cstdint>

#include "core/PreciseTimer.h"

namespace bips {

inline long long Now() { return CPreciseTimer::GetCurrentRawTime(); }

// A job's context that names a session.
inline void* SessionContext(uint8_t bySession) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(bySession));
}
inline uint8_t SessionOf(void* pContext) {
  return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pContext) & 0xFF);
}

// The completion result of a packet whose send job never ran.
constexpr int JOB_NOT_RUN = -786;

constexpr const char* LABEL_RESEND = "resend stream packets";
constexpr const char* LABEL_SEND_PENDING = "send pending packets";
constexpr const char* LABEL_CLIENT_START = "send client start packet";
constexpr const char* LABEL_ACKNOWLEDGE = "acknowledge stream packet";
constexpr const char* LABEL_MULTIPLE_ACKNOWLEDGE = "multiple acknowledge stream packet";
constexpr const char* LABEL_ALIVE = "send alive packet";

}  // namespace bips
