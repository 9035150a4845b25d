// The factory area's sources: the MTD reader's failures, the stand-in made
// once and kept, and the choice between them under the unit root.
#include "platform/FactoryArea.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"

namespace {

std::vector<unsigned char> ReadWhole(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening for output truncates, so the new content replaces all of an existing file. The folder
// must exist already, as the stream doesn't make it.
void WriteWhole(const std::string& sPath, const std::string& sContent) {
  std::ofstream out(sPath, std::ios::binary);
  out << sContent;
}

// Everything the area gives through its own reader.
std::vector<unsigned char> ReadArea(IFactoryArea& area) {
  // A failed open is recorded but doesn't end the helper, so Close still runs and the caller gets
  // whatever the read gave.
  int iError = 0;
  EXPECT_EQ(IFactoryArea::FAO_OK, area.Open(iError));
  // The 16 spare bytes let an area that is too long show up as a wrong size; a buffer of the exact
  // size would hide the surplus.
  std::vector<unsigned char> vBytes(plat::FACTORY_AREA_STAND_IN_SIZE + 16);
  const int iRead = area.ReadAt(0, vBytes.data(), static_cast<int>(vBytes.size()), iError);
  area.Close();
  // A failed read gives -1, which would become a huge size if cast, so it is turned into an empty
  // vector.
  vBytes.resize(iRead < 0 ? 0 : static_cast<size_t>(iRead));
  return vBytes;
}

TEST(FactoryAreaMtd, MissingNodeFailsToOpen) {
  vrxtest::TempDir dir;
  auto pArea = plat::CreateMtdFactoryArea(dir.File("mtd0"));
  int iError = 0;
  EXPECT_EQ(IFactoryArea::FAO_OPEN_FAILED, pArea->Open(iError));
  EXPECT_EQ(ENOENT, iError);
  char c;
  EXPECT_EQ(-1, pArea->ReadAt(0, &c, 1, iError));
}

TEST(FactoryAreaMtd, FileWithoutOtpFailsToSelectAndClosesAgain) {
  vrxtest::TempDir dir;
  // A regular file opens without trouble but doesn't know the MTD request that selects the OTP
  // area, so the failure comes at the second step, with ENOTTY.
  WriteWhole(dir.File("mtd0"), std::string(1024, '\x5A'));
  auto pArea = plat::CreateMtdFactoryArea(dir.File("mtd0"));
  int iError = 0;
  EXPECT_EQ(IFactoryArea::FAO_SELECT_FAILED, pArea->Open(iError));
  EXPECT_EQ(ENOTTY, iError);
  char c;
  EXPECT_EQ(-1, pArea->ReadAt(0, &c, 1, iError)) << "a failed selection leaves nothing open";
}

TEST(FactoryAreaFile, ReadsAtOffsetsAndShortAtTheEnd) {
  vrxtest::TempDir dir;
  WriteWhole(dir.File("area"), "0123456789");
  auto pArea = plat::CreateFileFactoryArea(dir.File("area"));
  int iError = 0;
  ASSERT_EQ(IFactoryArea::FAO_OK, pArea->Open(iError));
  char ab[8] = {};
  EXPECT_EQ(3, pArea->ReadAt(2, ab, 3, iError));
  EXPECT_EQ("234", std::string(ab, 3));
  // Eight bytes are asked for at offset 8 of 10, so two come back. An offset past the end gives 0,
  // not an error.
  EXPECT_EQ(2, pArea->ReadAt(8, ab, 8, iError));
  EXPECT_EQ(0, pArea->ReadAt(100, ab, 8, iError));
  pArea->Close();
  // A second Close must do no harm.
  pArea->Close();
}

TEST(FactoryAreaStandIn, MadeOnceUnderTheRootAndKeptAcrossRestarts) {
  vrxtest::CFreshUnitRoot root;
  const std::string sFile = mu::UnitPath(std::string(plat::FACTORY_AREA_STAND_IN));
  // A search backwards from position 0 can match only there, so this is a prefix test. The added
  // slash keeps a sibling folder whose name merely begins the same from matching.
  ASSERT_EQ(0u, sFile.rfind(root.Path() + "/", 0));

  std::vector<unsigned char> vFirst;
  {
    // The block ends the first area's life before the next one is opened, as a restart would.
    auto pArea = plat::OpenUnitFactoryArea();
    EXPECT_EQ(sFile, pArea->GetPath());
    vFirst = ReadArea(*pArea);
  }
  ASSERT_EQ(static_cast<size_t>(plat::FACTORY_AREA_STAND_IN_SIZE), vFirst.size());
  EXPECT_EQ(vFirst, ReadWhole(sFile));

  // A later start finds it and reads the same bytes.
  auto pAgain = plat::OpenUnitFactoryArea();
  EXPECT_EQ(vFirst, ReadArea(*pAgain));

  struct stat st {};
  ASSERT_EQ(0, stat(sFile.c_str(), &st));
  // The mask drops the file type bits, so only the permissions are compared.
  EXPECT_EQ(0644u, st.st_mode & 0777u);
  // Nothing is left beside it from the making.
  std::string sFolder = sFile.substr(0, sFile.rfind('/'));
  int iEntries = 0;
  DIR* pDir = opendir(sFolder.c_str());
  ASSERT_NE(nullptr, pDir);
  while (const dirent* pEntry = readdir(pDir)) {
    // Names that begin with a dot are skipped, which leaves out the entries for the folder itself
    // and its parent.
    if (pEntry->d_name[0] != '.') ++iEntries;
  }
  closedir(pDir);
  EXPECT_EQ(1, iEntries);
}

TEST(FactoryAreaStandIn, AnExistingFileIsNeverReplaced) {
  vrxtest::TempDir dir;
  const std::string sFile = dir.File("kept/area.otp");
  // The folder "kept" doesn't exist yet, so this call has to make it as well as the file.
  ASSERT_TRUE(plat::MakeFactoryAreaStandIn(sFile));
  WriteWhole(sFile, "short and damaged");
  // A file already there counts as success whatever it holds, so a true result says nothing about
  // the content.
  EXPECT_TRUE(plat::MakeFactoryAreaStandIn(sFile));
  const std::vector<unsigned char> vKept = ReadWhole(sFile);
  EXPECT_EQ("short and damaged", std::string(vKept.begin(), vKept.end()));
}

TEST(FactoryAreaStandIn, FreshRootsGetDifferentAreas) {
  std::vector<unsigned char> vA, vB;
  {
    // Each root lives only for its own block, so the second area is made anew and not found from
    // the first.
    vrxtest::CFreshUnitRoot root;
    vA = ReadArea(*plat::OpenUnitFactoryArea());
  }
  {
    vrxtest::CFreshUnitRoot root;
    vB = ReadArea(*plat::OpenUnitFactoryArea());
  }
  ASSERT_EQ(vA.size(), vB.size());
  EXPECT_NE(vA, vB);
}

TEST(FactoryAreaStandIn, ARegularFileAtTheDeviceNodeIsNoDevice) {
  vrxtest::CFreshUnitRoot root;
  // The folder has to be there first: WriteWhole reports no failure, and without the node the test
  // would pass for the wrong reason.
  ASSERT_EQ(0, mkdir((root.Path() + "/dev").c_str(), 0755));
  WriteWhole(mu::UnitPath(std::string(plat::FACTORY_AREA_DEVICE)), std::string(1024, '\0'));
  auto pArea = plat::OpenUnitFactoryArea();
  EXPECT_EQ(mu::UnitPath(std::string(plat::FACTORY_AREA_STAND_IN)), pArea->GetPath());
}

TEST(FactoryAreaStandIn, NoFileWhereTheFolderCannotBeMade) {
  vrxtest::TempDir dir;
  WriteWhole(dir.File("plain"), "x");
  // "plain" is a file, so no folder of that name can be made. A relative path is refused as well.
  EXPECT_FALSE(plat::MakeFactoryAreaStandIn(dir.File("plain/area.otp")));
  EXPECT_FALSE(plat::MakeFactoryAreaStandIn("relative/area.otp"));
}

}  // namespace
