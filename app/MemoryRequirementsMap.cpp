// The memory requirements map and its report.
#include "app/MemoryRequirementsMap.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/FunctionState.h"

namespace {

// Only the upper end is clamped, as the callers pass positive counts: 2147483647 + 1 comes back as
// 2147483647.
int32_t SaturatedCount(int64_t llCount) {
  return llCount > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(llCount);
}

// Appends one printf piece when it fits whole; false (nothing written) when not.
template <class... Args>
bool AppendPiece(char* szBuffer, int iSize, int& iLength, const char* szFormat, Args... args) {
  // The room includes the byte for the terminating zero.
  const int iRoom = iSize - iLength;
  if (iRoom <= 0) return false;
  const int iWritten = snprintf(szBuffer + iLength, static_cast<size_t>(iRoom), szFormat, args...);
  // snprintf returns the length the full text needs, without its zero. With 5 bytes of room
  // "12x34" returns 5 and was cut, so equality counts as not fitting; the zero put back at iLength
  // then drops the partial text.
  if (iWritten < 0 || iWritten >= iRoom) {
    szBuffer[iLength] = '\0';
    return false;
  }
  iLength += iWritten;
  return true;
}

}  // namespace

void CMemoryRequirementsMap::AddBlock(int32_t iSize, int32_t iCount) {
  FUNC_STATE_ENTRY("MRM::AB");
  FUNC_STATE_PARAM(iSize);
  FUNC_STATE_PARAM(iCount);
  if (iSize <= 0 || iCount <= 0) return;
  // A new size starts at 0 through operator[]. The check above keeps sizes and counts of 0 or less
  // from creating entries.
  int32_t& iEntry = m_mapBlocks[iSize];
  iEntry = SaturatedCount(static_cast<int64_t>(iEntry) + iCount);
}

void CMemoryRequirementsMap::AddMap(const CMemoryRequirementsMap& other, int32_t iMultiplier) {
  FUNC_STATE_ENTRY("MRM::AM");
  FUNC_STATE_PARAM(iMultiplier);
  if (iMultiplier < 1) return;
  // A copy first: the other map may be this one.
  const std::map<int32_t, int32_t> mapOther = other.m_mapBlocks;
  // Both factors are 32-bit, so the 64-bit product cannot overflow before it is clamped. A map
  // added to itself with multiplier 4 turns a count of 3 into 3 + 12 = 15.
  for (const auto& entry : mapOther)
    AddBlock(entry.first, SaturatedCount(static_cast<int64_t>(entry.second) * iMultiplier));
}

int64_t CMemoryRequirementsMap::CountBlocks() const {
  int64_t llBlocks = 0;
  for (const auto& entry : m_mapBlocks) llBlocks += entry.second;
  return llBlocks;
}

int64_t CMemoryRequirementsMap::CountBytes() const {
  int64_t llBytes = 0;
  // The size is widened before the multiplication; a 32-bit product could overflow.
  for (const auto& entry : m_mapBlocks) llBytes += static_cast<int64_t>(entry.first) * entry.second;
  return llBytes;
}

int CMemoryRequirementsMap::Report(char* szBuffer, int iSize, bool bTotals) const {
  FUNC_STATE_ENTRY("MRM::Rep");
  if (!szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  int iLength = 0;
  const char* szSeparator = "";
  for (const auto& entry : m_mapBlocks) {
    // Two blocks of 1024 and three of 4096 give "2x1024,3x4096". The separator belongs to the
    // piece after it, so a report cut short does not end in a comma, and it leaves out the totals
    // too.
    if (!AppendPiece(szBuffer, iSize, iLength, "%s%dx%d", szSeparator, entry.second, entry.first))
      return iLength;
    szSeparator = ",";
  }
  // The totals cover the whole map and are written completely or not at all.
  if (bTotals)
    AppendPiece(szBuffer, iSize, iLength, "\r\n# Total: %" PRId64 " bytes in %" PRId64 " blocks.\r\n", CountBytes(),
                CountBlocks());
  return iLength;
}
