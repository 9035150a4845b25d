// The register models' state file: what is on disk after a fresh start,
// and which files are kept as a model or written anew.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/RegisterModelFile.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Builds the expected bytes by hand with Header and Body, puts a file or an obstacle in a
// temporary folder, calls OpenRegisterModelFile and compares what the disk then holds. The tests
// share kFormat, whose magic, version 3 and count 2 have to match the header of a file that is
// kept. Where a descriptor is returned, it is closed before the file is read back by its path.
const plat::SRegisterModelFormat kFormat = {"VRXTEST1", 3, 2, 7};

// The shifts take the lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33
// 22 11.
std::string LittleEndian(uint32_t dw) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((dw >> (8 * i)) & 0xFF));
  return s;
}

// Copies exactly 8 magic bytes and no terminator, so szMagic must hold at least 8. With the two
// words after it the header is 16 bytes.
std::string Header(const char* szMagic, uint32_t dwVersion, uint32_t dwCount) {
  return std::string(szMagic, 8) + LittleEndian(dwVersion) + LittleEndian(dwCount);
}

std::string Body(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t dw : v) s += LittleEndian(dw);
  return s;
}

TEST(RegisterModelFile, AFreshModelIsTheHeaderAndTheGivenWordsLittleEndianInANewFolder) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("deep/er/model.bin");
  const int fd = plat::OpenRegisterModelFile(sPath, kFormat, "test", {0x11223344u, 5, 0xFFFFFFFFu});
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(vrxtest::ReadFile(sPath), Header("VRXTEST1", 3, 2) + Body({0x11223344u, 5, 0xFFFFFFFFu}));
}

TEST(RegisterModelFile, OnlyAWholeModelOfTheFormatIsKept) {
  // 28 bytes: 16 of header and three words. The header's count of 2 is a field to match, not the
  // number of words that follow.
  const std::string sModel = Header("VRXTEST1", 3, 2) + Body({7, 8, 9});
  struct SCase {
    const char* szWhat;
    std::string sOnDisk;
    bool bKept;
  };
  const SCase aCases[] = {
      {"a whole model", sModel, true},
      {"a model with more after it", sModel + "tail", true},
      {"one byte short", sModel.substr(0, sModel.size() - 1), false},
      {"the header alone", Header("VRXTEST1", 3, 2), false},
      {"another model's magic", Header("VRXOTHER", 3, 2) + Body({7, 8, 9}), false},
      {"another version", Header("VRXTEST1", 4, 2) + Body({7, 8, 9}), false},
      {"another count", Header("VRXTEST1", 3, 6) + Body({7, 8, 9}), false},
      {"an empty file", "", false},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    vrxtest::TempDir dir;
    const std::string sPath = dir.File("model.bin");
    ASSERT_TRUE(vrxtest::WriteFile(sPath, c.sOnDisk));
    // The words 1, 2, 3 differ from the stored 7, 8, 9, so the bytes on disk tell a kept file from
    // one written anew.
    const int fd = plat::OpenRegisterModelFile(sPath, kFormat, "test", {1, 2, 3});
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(vrxtest::ReadFile(sPath), c.bKept ? c.sOnDisk : Header("VRXTEST1", 3, 2) + Body({1, 2, 3}));
  }
}

TEST(RegisterModelFile, AFileThatCannotBeMadeIsLoggedAndGivesNoDescriptor) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("plain"), "x"));
  // A plain file where the model's folder should be.
  EXPECT_EQ(plat::OpenRegisterModelFile(dir.File("plain/model.bin"), kFormat, "test", {}), -1);
  bool bLogged = false;
  for (const std::string& sLine : logger.TakeLines())
    bLogged = bLogged || sLine.find("Failed to open the test model " + dir.File("plain/model.bin")) != std::string::npos;
  EXPECT_TRUE(bLogged);
}

}  // namespace
