// The pace of fetched transport streams: see PESPacer.h.
#include "web/receivers/PESPacer.h"

#include "core/FunctionState.h"

namespace {

// PES times are 33-bit counters at 90 kHz.
constexpr long long kTimeWrap = 1LL << 33;

// The difference is folded to within half a cycle either side of zero, so a counter wrap between
// the two times counts as a short step: from 2^33 - 900 to 900 gives 1800, not a jump back.
long long TicksSince(long long llFrom, long long llTo) {
  long long llDiff = (llTo - llFrom) % kTimeWrap;
  if (llDiff < 0) llDiff += kTimeWrap;
  if (llDiff >= kTimeWrap / 2) llDiff -= kTimeWrap;
  return llDiff;
}

}  // namespace

void CPESPacer::WaitForFrame(int iPID, long long llTime90kHz) {
  FUNC_STATE_ENTRY("PESP::WFF");
  if (llTime90kHz < 0) return;
  const long long llNow = m_fnClock();
  if (m_iPacePID < 0) {
    m_iPacePID = iPID;
    Anchor(llTime90kHz, llNow);
    return;
  }
  if (iPID != m_iPacePID) return;
  // Ticks become microseconds by 100/9: 3600 ticks are 40000.
  const long long llDue = m_llBaseClock + TicksSince(m_llBaseTime, llTime90kHz) * 100 / 9;
  if (llDue < llNow - kMaxLateMicroseconds || llDue > llNow + kMaxAheadMicroseconds) {
    Anchor(llTime90kHz, llNow);
    return;
  }
  if (llDue > llNow) (void)m_fnWait(llDue - llNow);
}
