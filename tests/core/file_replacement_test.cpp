// Whole-file replacement with a given mode: the new content under the mode
// asked for whatever the old file's mode, and no file left beside it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/FileReplacement.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Replaces a file for several pairs of old and new mode, then checks content, mode and the number
// of entries in the folder. Both helpers return -1 when the path cannot be examined, a value no
// check expects, so a failed query fails the test too.
int ModeOfFile(const std::string& sPath) {
  struct stat st {};
  return stat(sPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

int EntriesIn(const std::string& sFolder) {
  int iCount = 0;
  DIR* pDir = opendir(sFolder.c_str());
  if (!pDir) return -1;
  // Skipping names with a leading dot leaves out "." and "..", so a folder with one file counts as
  // 1.
  while (dirent* pEntry = readdir(pDir))
    if (pEntry->d_name[0] != '.') ++iCount;
  closedir(pDir);
  return iCount;
}

TEST(FileReplacementWithMode, TheFileGetsTheModeAskedFor) {
  struct SCase {
    int iOldMode;  // -1: no old file
    mode_t mode;
  } cases[] = {{-1, 0600}, {-1, 0644}, {0644, 0600}, {0600, 0644}, {0666, 0600}};
  for (const SCase& c : cases) {
    vrxtest::TempDir dir;
    const std::string sPath = dir.File("key.txt");
    if (c.iOldMode >= 0) {
      ASSERT_TRUE(vrxtest::WriteFile(sPath, "old content"));
      // chmod sets the exact mode, which the umask could have reduced at creation.
      ASSERT_EQ(chmod(sPath.c_str(), static_cast<mode_t>(c.iOldMode)), 0);
    }
    ASSERT_TRUE(mu::ReplaceFileWithMode(sPath, "new", c.mode));
    EXPECT_EQ(vrxtest::ReadFile(sPath), "new");
    EXPECT_EQ(ModeOfFile(sPath), static_cast<int>(c.mode)) << c.iOldMode;
    EXPECT_EQ(EntriesIn(dir.Path()), 1) << "a file left beside";
  }
}

TEST(FileReplacementWithMode, AMissingFolderFailsAndLeavesNothing) {
  vrxtest::TempDir dir;
  EXPECT_FALSE(mu::ReplaceFileWithMode(dir.File("no/such/key.txt"), "new", 0600));
  // The missing parent folders are not created either.
  EXPECT_EQ(EntriesIn(dir.Path()), 0);
}

}  // namespace
