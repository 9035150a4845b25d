// The counters of real-time media feedback that a receiver reports back to
// the sender (carried in the feedback packet of the messaging connections),
// with their diagnostic line. No lock: its owner guards it.
#pragma once

#include <cstdint>

struct SRTMediaFeedbackReport {
  SRTMediaFeedbackReport() = default;

  // Every field back to 0.
  void Reset();
  // "#arrived: %d ; #missing: %d ; data: %lld bytes ; tspan: %d seconds\r\n"
  // (the span is last minus first time in whole seconds); returns what
  // SNPrintF returns.
  int DiagnosticInformation(char* szBuffer, int iSize) const;

  uint32_t m_dwFlags = 0;
  int32_t m_iArrived = 0;      // packets that arrived
  int32_t m_iMissing = 0;      // packets that were missing
  int32_t m_iFourthCounter = 0;
  int64_t m_llFirstTime = 0;   // microseconds (mu::GetTimestamp)
  int64_t m_llLastTime = 0;
  int64_t m_llData = 0;        // bytes
};
