// Real-time media feedback counters (see RTMediaFeedbackReport.h).
#include "messaging/connection/packets/RTMediaFeedbackReport.h"

#include "core/Numbers.h"

void SRTMediaFeedbackReport::Reset() { *this = SRTMediaFeedbackReport(); }

int SRTMediaFeedbackReport::DiagnosticInformation(char* szBuffer, int iSize) const {
  // Computed in unsigned arithmetic so that odd times cannot overflow.
  int64_t llSpan = static_cast<int64_t>(static_cast<uint64_t>(m_llLastTime) -
                                        static_cast<uint64_t>(m_llFirstTime)) /
                   1000000;
  return mu::SNPrintF(szBuffer, iSize,
                      "#arrived: %d ; #missing: %d ; data: %lld bytes ; tspan: %d seconds\r\n",
                      m_iArrived, m_iMissing, static_cast<long long>(m_llData),
                      static_cast<int>(llSpan));
}
