// The codec engine and the algorithm lookup: which codecs are found, and the
// memory records they report into a map and as text.
#include "media/CodecEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// The map the board sizes its codec memory with, as far as AddToMap uses it.
struct SBlockMap {
  void AddBlock(int32_t iSize, int32_t iCount) { mapBlocks[iSize] += iCount; }
  int64_t Blocks() const {
    int64_t ll = 0;
    for (const auto& e : mapBlocks) ll += e.second;
    return ll;
  }
  std::map<int32_t, int32_t> mapBlocks;
};

}  // namespace

TEST(CodecEngine, OpensTheEncodeEngineForItsLife) {
  int iBefore = plat::CountOpenEngines();
  {
    CCodecEngine engine;
    EXPECT_NE(engine.GetHandle(), nullptr);
    EXPECT_EQ(plat::CountOpenEngines(), iBefore + 1);
  }
  EXPECT_EQ(plat::CountOpenEngines(), iBefore);
  int iError = 0;
  EXPECT_EQ(plat::Engine_open("decode", nullptr, &iError), nullptr);
  EXPECT_EQ(iError, plat::Engine_ENOTFOUND);
}

TEST(CodecAlgorithm, FindsEachCodecByNameAndInterfaceType) {
  CCodecEngine engine;
  struct SCase {
    const char* szName;
    const char* szType;
    bool bFound;
  } const cases[] = {{"h264enc", "IVIDENC1", true}, {"jpegenc", "IIMGENC1", true}, {"h264dec", "IVIDDEC2", true},
                     {"aacenc", "IAUDENC1", true},  {"aacdec", "IAUDDEC1", true},  {"h264enc", "IVIDDEC2", false},
                     {"mpeg4enc", "IVIDENC1", false}};
  for (const SCase& c : cases) {
    CCodecAlgorithm alg;
    EXPECT_EQ(alg.Init(engine, c.szName, c.szType), c.bFound) << c.szName << " " << c.szType;
    EXPECT_EQ(alg.IsInitialized(), c.bFound);
  }
}

TEST(CodecAlgorithm, LookupFailsWithoutAnOpenEngine) {
  CCodecEngine engine;
  plat::Engine_close(engine.GetHandle());  // closed under it (the destructor's close is then ignored)
  CCodecAlgorithm alg;
  EXPECT_FALSE(alg.Init(engine, "h264enc", "IVIDENC1"));
  SBlockMap map;
  EXPECT_FALSE(alg.AddToMap(nullptr, map, 1));
  EXPECT_TRUE(map.mapBlocks.empty());
}

TEST(CodecAlgorithm, AddsEveryRecordTimesTheCount) {
  CCodecEngine engine;
  CCodecAlgorithm h264;
  ASSERT_TRUE(h264.Init(engine, "h264enc", "IVIDENC1"));
  plat::IALG_Params params = {sizeof(plat::IALG_Params), 1280, 720};
  SBlockMap map;
  ASSERT_TRUE(h264.AddToMap(&params, map, 2));
  EXPECT_EQ(map.Blocks(), 12);  // six records, twice
  EXPECT_EQ(map.mapBlocks[1280 * 720 * 3], 2);
  EXPECT_EQ(map.mapBlocks[1280 * 720 * 3 / 2], 2);
  // Larger pictures ask for more.
  plat::IALG_Params large = {sizeof(plat::IALG_Params), 1920, 1088};
  SBlockMap mapLarge;
  ASSERT_TRUE(h264.AddToMap(&large, mapLarge, 1));
  EXPECT_EQ(mapLarge.mapBlocks[1920 * 1088 * 3], 1);
}

TEST(CodecAlgorithm, WithoutACountTheAlgorithmIsAskedForFourRecords) {
  CCodecEngine engine;
  CCodecAlgorithm aac;
  ASSERT_TRUE(aac.Init(engine, "aacdec", "IAUDDEC1"));
  std::vector<plat::IALG_MemRec> vecRecords;
  ASSERT_TRUE(aac.GetMemoryRecords(nullptr, &vecRecords, nullptr));
  EXPECT_EQ(vecRecords.size(), 4u);
  SBlockMap map;
  ASSERT_TRUE(aac.AddToMap(nullptr, map, 3));
  EXPECT_EQ(map.Blocks(), 12);
}

TEST(CodecAlgorithm, ReportsTheRecordsAsLinesThatFit) {
  CCodecEngine engine;
  CCodecAlgorithm jpeg;
  char szText[256];
  EXPECT_EQ(jpeg.ReportAllocationRequirements(nullptr, szText, sizeof(szText)),
            static_cast<int>(strlen("Codec algorithm not initialized or not found!\r\n")));
  EXPECT_STREQ(szText, "Codec algorithm not initialized or not found!\r\n");
  ASSERT_TRUE(jpeg.Init(engine, "jpegenc", "IIMGENC1"));
  plat::IALG_Params params = {sizeof(plat::IALG_Params), 640, 480};
  int iLength = jpeg.ReportAllocationRequirements(&params, szText, sizeof(szText));
  const std::string sAll = "1. size=2048 align=128\r\n2. size=460800 align=128\r\n3. size=16384 align=128\r\n";
  EXPECT_EQ(std::string(szText, static_cast<size_t>(iLength)), sAll);
  // Room for the first line and part of the second: only the first is written.
  char szSmall[40];
  iLength = jpeg.ReportAllocationRequirements(&params, szSmall, sizeof(szSmall));
  EXPECT_EQ(iLength, 24);
  EXPECT_STREQ(szSmall, "1. size=2048 align=128\r\n");
  // Exactly the first line and its terminating zero.
  char szExact[25];
  EXPECT_EQ(jpeg.ReportAllocationRequirements(&params, szExact, sizeof(szExact)), 24);
  EXPECT_EQ(jpeg.ReportAllocationRequirements(&params, szExact, 24), 0);
}
