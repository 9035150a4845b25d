// The memory requirements map: accumulation, multiplication, 64-bit totals
// and the report within a bounded buffer.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "app/MemoryRequirementsMap.h"

namespace {

// The buffer starts full of '#', so a zero byte at the returned length must have been written by
// Report. The length leaves out the terminator and stays below iSize.
std::string ReportOf(const CMemoryRequirementsMap& map, bool bTotals, int iSize = 256) {
  std::string sBuffer(static_cast<size_t>(iSize), '#');
  const int iLength = map.Report(&sBuffer[0], iSize, bTotals);
  EXPECT_GE(iLength, 0);
  EXPECT_LT(iLength, iSize);
  EXPECT_EQ(sBuffer[static_cast<size_t>(iLength)], '\0');
  return sBuffer.substr(0, static_cast<size_t>(iLength));
}

TEST(MemoryRequirementsMap, AddsCountsPerSizeAndReportsInAscendingSize) {
  CMemoryRequirementsMap map;
  map.AddBlock(4177920, 3);
  map.AddBlock(4177920, 2);
  map.AddBlock(1024, 2);
  // Each of these pairs has a size or a count below one and must leave no entry, so two sizes
  // remain.
  for (auto [iSize, iCount] : {std::pair{0, 5}, {-4, 5}, {1024, 0}, {1024, -3}}) map.AddBlock(iSize, iCount);
  EXPECT_EQ(map.GetBlocks().size(), 2u);
  EXPECT_EQ(map.GetBlocks().at(4177920), 5);
  EXPECT_EQ(map.CountBlocks(), 7);
  EXPECT_EQ(ReportOf(map, false), "2x1024,5x4177920");
  // 2 * 1024 + 5 * 4177920 = 20891648.
  EXPECT_EQ(ReportOf(map, true), "2x1024,5x4177920\r\n# Total: 20891648 bytes in 7 blocks.\r\n");
}

TEST(MemoryRequirementsMap, AddMapMultipliesAndIgnoresMultipliersBelowOne) {
  CMemoryRequirementsMap codec;
  codec.AddBlock(1024, 2);
  codec.AddBlock(65536, 1);
  CMemoryRequirementsMap all;
  all.AddBlock(1024, 1);
  all.AddMap(codec, 0);
  all.AddMap(codec, -2);
  EXPECT_EQ(ReportOf(all, false), "1x1024");
  // 1 + 3 * 2 = 7 blocks of 1024 and 3 * 1 = 3 of 65536.
  all.AddMap(codec, 3);
  EXPECT_EQ(ReportOf(all, false), "7x1024,3x65536");
  all.AddMap(all, 1);  // the map itself: doubled once
  EXPECT_EQ(ReportOf(all, false), "14x1024,6x65536");
}

TEST(MemoryRequirementsMap, TotalsPastTwoGigabytesAndCountsStayExact) {
  CMemoryRequirementsMap map;
  map.AddBlock(4177920, 1000);
  map.AddBlock(INT_MAX, 2);
  // 4177920000 + 4294967294 = 8472887294; both terms are already past 32 bits, hence the LL
  // factors.
  EXPECT_EQ(map.CountBytes(), 4177920LL * 1000 + 2LL * INT_MAX);
  EXPECT_EQ(ReportOf(map, true), "1000x4177920,2x2147483647\r\n# Total: 8472887294 bytes in 1002 blocks.\r\n");
  // A count that would pass the 32-bit maximum stays at it.
  CMemoryRequirementsMap many;
  many.AddBlock(16, INT_MAX);
  many.AddBlock(16, 5);
  // Both products, 1000 * INT_MAX and 2 * INT_MAX, are held at INT_MAX. With size 16 that makes
  // three full counts, which CountBlocks adds in 64 bits.
  many.AddMap(map, INT_MAX);
  EXPECT_EQ(many.GetBlocks().at(16), INT_MAX);
  EXPECT_EQ(many.GetBlocks().at(4177920), INT_MAX);
  EXPECT_EQ(many.CountBlocks(), 3LL * INT_MAX);
}

TEST(MemoryRequirementsMap, ReportStopsAtThePieceThatDoesNotFit) {
  CMemoryRequirementsMap map;
  map.AddBlock(1024, 2);
  map.AddBlock(4177920, 5);
  struct {
    int m_iSize;
    bool m_bTotals;
    // Each piece goes in whole or not at all, and the terminator needs one byte more. "2x1024" has
    // 6 characters and fits from 7, the second entry brings the text to 16 and fits from 17, and
    // the 40 characters of totals end at 56 and fit from 57.
    std::string m_sExpected;
  } aCases[] = {
      {1, true, ""},
      {6, true, ""},
      {7, true, "2x1024"},
      {16, true, "2x1024"},
      {17, true, "2x1024,5x4177920"},
      {56, true, "2x1024,5x4177920"},
      {57, true, "2x1024,5x4177920\r\n# Total: 20891648 bytes in 7 blocks.\r\n"},
  };
  for (const auto& c : aCases) EXPECT_EQ(ReportOf(map, c.m_bTotals, c.m_iSize), c.m_sExpected) << c.m_iSize;
  char sz[4] = "abc";
  EXPECT_EQ(map.Report(sz, 0, true), 0);
  EXPECT_EQ(map.Report(nullptr, 10, true), 0);
  CMemoryRequirementsMap empty;
  // With no entries the totals still come, line break first.
  EXPECT_EQ(ReportOf(empty, true), "\r\n# Total: 0 bytes in 0 blocks.\r\n");
}

}  // namespace
