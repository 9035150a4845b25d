// The fixed node pool of a map: nodes come from the pool once it is sized
// for them, erased nodes are taken again, a request beyond the pool goes to
// the heap and comes back there, and the map's order is unaffected.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/StaticItemsStdAllocator.h"

namespace {

using TAllocator = CStaticItemsStdAllocator<std::pair<const int, int>>;
using TMap = std::map<int, int, std::less<int>, TAllocator>;

TEST(StaticItemsStdAllocator, MapNodesComeFromThePoolAndGoBackToIt) {
  CStaticItemsPool nodes(3);
  {
    TMap map{std::less<int>(), TAllocator(&nodes)};
    for (int i : {30, 10, 20}) map.emplace(i, i * 2);
    EXPECT_EQ(nodes.GetUsed(), 3u);
    for (const auto& entry : map) EXPECT_TRUE(nodes.Owns(&entry));
    // Full: the next node is the heap's, and goes back there.
    map.emplace(40, 80);
    EXPECT_EQ(nodes.GetUsed(), 3u);
    EXPECT_FALSE(nodes.Owns(&*map.find(40)));
    map.erase(40);
    map.erase(10);
    EXPECT_EQ(nodes.GetUsed(), 2u);
    map.emplace(5, 10);  // the freed node again
    EXPECT_TRUE(nodes.Owns(&*map.find(5)));
    int iPrevious = -1;
    for (const auto& entry : map) {
      EXPECT_LT(iPrevious, entry.first);
      EXPECT_EQ(entry.second, entry.first * 2);
      iPrevious = entry.first;
    }
  }
  EXPECT_EQ(nodes.GetUsed(), 0u);
}

TEST(StaticItemsStdAllocator, AnEmptyPoolServesFromTheHeap) {
  CStaticItemsPool none(0);
  TMap map{std::less<int>(), TAllocator(&none)};
  map.emplace(1, 2);
  EXPECT_EQ(none.GetUsed(), 0u);
  EXPECT_EQ(map.at(1), 2);
  TMap unpooled{std::less<int>(), TAllocator(nullptr)};
  unpooled.emplace(3, 6);
  EXPECT_EQ(unpooled.size(), 1u);
}

}  // namespace
