// The process-wide randomizer (see Randomizer.h).
#include "core/Randomizer.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"

// Serves the process's random numbers through one shared object, or through a replacement
// installed on it, and fills secret bytes from the kernel apart from both.
CRandomizer* CRandomizer::Get() {
  static CRandomizer s_Randomizer;
  return &s_Randomizer;
}

IRandomizer* CRandomizer::GetInterface() {
  // Acquire pairs with the release store in SetReplacement, so a thread that sees the pointer also
  // sees the object as it was before installation.
  IRandomizer* pReplacement = m_pReplacement.load(std::memory_order_acquire);
  return pReplacement ? pReplacement : static_cast<IRandomizer*>(this);
}

void CRandomizer::SetReplacement(IRandomizer* pReplacement) {
  m_pReplacement.store(pReplacement, std::memory_order_release);
}

int CRandomizer::GetRandomNumber() { return rand(); }

int CRandomizer::GetTimeBasedRandomNumber() {
  return static_cast<int>(mu::GetCurrentTimestampInteger());
}

int CRandomizer::GetRandomFromRandom(int iValue) { return iValue; }

bool CRandomizer::GetSecretBytes(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("Rnd::GSB");
  FUNC_STATE_PARAM(iSize);
  if (iSize < 0 || (iSize > 0 && !pBuffer)) return false;
  unsigned char* p = static_cast<unsigned char*>(pBuffer);
  int iDone = 0;
  while (iDone < iSize) {
    // getrandom may deliver fewer bytes than asked: after 256 of 300, the next round asks for 44
    // at offset 256.
    ssize_t n = getrandom(p + iDone, static_cast<size_t>(iSize - iDone), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    iDone += static_cast<int>(n);
  }
  return true;
}
