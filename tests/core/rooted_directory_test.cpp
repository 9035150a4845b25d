// Directories below a storage root, opened name by name: outside paths and
// symbolic links are refused, files inside are opened, renamed, deleted,
// timed and listed through the directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/RootedDirectory.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(RootedDirectory, OutsidePathsAndLinksAreRefused) {
  vrxtest::TempDir root, outside;
  vrxtest::MakeParentFolders(root.File("a/b/x"));
  ASSERT_TRUE(vrxtest::WriteFile(outside.File("secret"), "outside"));
  // One link replaces a folder on the way and the other a file at the end, since Open and OpenFile
  // each have to refuse links.
  ASSERT_EQ(symlink(outside.Path().c_str(), root.File("a/out").c_str()), 0);
  ASSERT_EQ(symlink(outside.File("secret").c_str(), root.File("a/b/file").c_str()), 0);
  const std::wstring wsRoot = vrxtest::Wide(root.Path());
  CRootedDirectory directory;
  // The names are judged as written, not by where they lead: "a/.." and "a/./b" would stay below
  // the root and are refused all the same, as are a leading slash and an empty name between two
  // slashes. Open does not create the missing folder either.
  for (const wchar_t* wsz : {L"..", L"a/..", L"a/../..", L"/a", L"a//b", L"a/out", L"a/missing", L"a/./b"}) {
    EXPECT_FALSE(directory.Open(wsRoot, wsz)) << vrxtest::Narrow(wsz);
    EXPECT_FALSE(directory.IsOpen());
  }
  // The same object can be opened after failed tries. A backslash separates names too, and a
  // trailing slash is dropped, so the path reads back with single forward slashes.
  ASSERT_TRUE(directory.Open(wsRoot, L"a\\b/"));
  EXPECT_EQ(directory.GetPath(), wsRoot + L"/a/b");
  CFileAccess file;
  // A link in place of a file is not followed.
  EXPECT_FALSE(directory.OpenFile(L"file", CFileAccess::FM_ReadOnly, file));
  EXPECT_FALSE(directory.FileExists(L"file"));
  // File calls take one plain name, so anything with a separator of either kind, a dot name or an
  // empty name is refused, even in the mode that would create the file.
  for (const wchar_t* wsz : {L"../x", L"..", L".", L"", L"x/y", L"x\\y"}) {
    EXPECT_FALSE(directory.OpenFile(wsz, CFileAccess::FM_CreateOrTruncate, file)) << vrxtest::Narrow(wsz);
    EXPECT_FALSE(directory.RenameFile(L"file", wsz));
    EXPECT_FALSE(directory.DeleteFile(wsz));
  }
  // Deleting the link removes the link only.
  EXPECT_TRUE(directory.DeleteFile(L"file"));
  EXPECT_EQ(vrxtest::ReadFile(outside.File("secret")), "outside");
}

TEST(RootedDirectory, FilesInsideTheDirectory) {
  vrxtest::TempDir root;
  vrxtest::MakeParentFolders(root.File("d/x"));
  CRootedDirectory directory;
  ASSERT_TRUE(directory.Open(vrxtest::Wide(root.Path()), L"d"));
  CFileAccess file;
  ASSERT_TRUE(directory.OpenFile(L"one.mfd", CFileAccess::FM_CreateOrTruncate, file));
  ASSERT_EQ(file.Write("abc", 3), 3);
  file.Close();
  EXPECT_TRUE(directory.FileExists(L"one.mfd"));
  EXPECT_TRUE(directory.RenameFile(L"one.mfd", L"two.mfd"));
  EXPECT_FALSE(directory.FileExists(L"one.mfd"));
  EXPECT_EQ(vrxtest::ReadFile(root.File("d/two.mfd")), "abc");
  // A second file with another extension, so the count of 1 shows that the listing filters by
  // ending.
  ASSERT_TRUE(vrxtest::WriteFile(root.File("d/three.mif"), "x"));
  std::vector<std::wstring> vNames;
  EXPECT_EQ(directory.FindFiles(L".mfd", vNames), 1);
  EXPECT_EQ(vNames, std::vector<std::wstring>{L"two.mfd"});
  // Access time comes first, then modification time. They differ by 600 seconds so that a swap
  // would show. The change time is set by the system itself, so it is read but not compared.
  EXPECT_TRUE(directory.SetFileTimes(L"two.mfd", 1400000000, 1400000600));
  unsigned long long ullChange = 0, ullAccess = 0, ullModified = 0;
  ASSERT_TRUE(directory.GetFileTimes(L"two.mfd", ullChange, ullAccess, ullModified));
  EXPECT_EQ(ullAccess, 1400000000u);
  EXPECT_EQ(ullModified, 1400000600u);
  EXPECT_TRUE(directory.DeleteFile(L"two.mfd"));
  EXPECT_TRUE(directory.DeleteFile(L"two.mfd"));  // already gone counts as deleted
}

}  // namespace
