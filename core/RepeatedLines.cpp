// Repeated log lines counted instead of stored (see RepeatedLines.h).
#include "core/RepeatedLines.h"

#include <cstring>

// Decides whether a log line is stored or counted, using a fixed table of recently seen lines.
// Admit matches or replaces a slot, TakeEnded flushes the counts of lines that stopped coming, and
// both turn a count into text through Summarize, which zeroes it so that no repeat is reported
// twice.
void CRepeatedLines::Summarize(SSlot& slot, std::vector<std::string>& vSummaries) {
  if (slot.iRepeats <= 0) return;
  vSummaries.push_back(slot.sLine + " \xE2\x80\xA6 repeated " + std::to_string(slot.iRepeats) +
                       (slot.iRepeats == 1 ? " time" : " times"));
  slot.iRepeats = 0;
}

bool CRepeatedLines::Admit(const char* pLine, size_t nLength, long long llNow, std::vector<std::string>& vSummaries) {
  if (pLine == nullptr || nLength == 0 || nLength > MAX_LINE) return true;
  SSlot* pFree = nullptr;
  SSlot* pOldest = nullptr;
  for (SSlot& slot : m_aSlots) {
    if (!slot.bUsed) {
      if (pFree == nullptr) pFree = &slot;
      continue;
    }
    if (slot.sLine.size() == nLength && std::memcmp(slot.sLine.data(), pLine, nLength) == 0) {
      slot.llLastSeen = llNow;
      // The window runs from the last storing, not the last sight: stored at 0, repeats at 400000
      // and 900000 are counted, and one at 1000000 brings the summary and is stored.
      if (llNow - slot.llStart < WINDOW_MICROSECONDS) {
        ++slot.iRepeats;
        return false;
      }
      Summarize(slot, vSummaries);
      slot.llStart = llNow;
      return true;
    }
    if (pOldest == nullptr || slot.llLastSeen < pOldest->llLastSeen) pOldest = &slot;
  }
  SSlot* pSlot = pFree != nullptr ? pFree : pOldest;
  // An evicted line's count would be lost without this; a free slot has no repeats and adds
  // nothing.
  Summarize(*pSlot, vSummaries);
  pSlot->sLine.assign(pLine, nLength);
  pSlot->llStart = pSlot->llLastSeen = llNow;
  pSlot->iRepeats = 0;
  pSlot->bUsed = true;
  return true;
}

void CRepeatedLines::TakeEnded(long long llNow, std::vector<std::string>& vSummaries) {
  for (SSlot& slot : m_aSlots) {
    if (slot.bUsed && slot.iRepeats > 0 && llNow - slot.llStart >= WINDOW_MICROSECONDS) {
      Summarize(slot, vSummaries);
      // The next repeat is stored again, as the first of a new second.
      slot.llStart = llNow - WINDOW_MICROSECONDS;
    }
  }
}
