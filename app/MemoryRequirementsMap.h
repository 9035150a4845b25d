// How many contiguous memory blocks of each size the media pipeline needs,
// so the codec memory pools can be sized and reported. An ordered map from
// block size to block count; counts saturate at the 32-bit maximum and the
// totals are 64-bit, so no sum of large codec buffers wraps.
#pragma once

#include <cstdint>
#include <map>

class CMemoryRequirementsMap {
 public:
  // Ignored when either is 0 or less; else adds the count to that size.
  void AddBlock(int32_t iSize, int32_t iCount);
  // Ignored when the multiplier is below 1; else AddBlock of every entry of
  // the other map with its count times the multiplier.
  void AddMap(const CMemoryRequirementsMap& other, int32_t iMultiplier);
  // The sum of all counts.
  int64_t CountBlocks() const;
  // The sum of count x size.
  int64_t CountBytes() const;
  // The entries in ascending size as "COUNTxSIZE" separated by ",", and
  // with bTotals the line "\r\n# Total: N bytes in M blocks.\r\n". Pieces
  // are written in order until one does not fit (with its terminating
  // zero); returns the length written.
  int Report(char* szBuffer, int iSize, bool bTotals) const;

  const std::map<int32_t, int32_t>& GetBlocks() const { return m_mapBlocks; }

 private:
  std::map<int32_t, int32_t> m_mapBlocks;  // size -> count
};
