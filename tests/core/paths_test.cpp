// Paths, file names and file lists: splitting, comparing, name tests, the
// checks for paths that come from outside, directory-tree creation and file
// lists sorted by name and by time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Paths.h"
#include "core/TextConversion.h"
#include "core/TransportInterfaces.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::Wide;

// Follows symbolic links, so a link to a directory counts. A failed stat, for whatever reason,
// counts as no directory.
bool IsDirectory(const std::string& sPath) {
  struct stat st;
  return stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not follow links, so even a link whose target is gone counts as existing.
bool Exists(const std::string& sPath) {
  struct stat st;
  return lstat(sPath.c_str(), &st) == 0;
}

void Touch(const std::string& sPath) { vrxtest::WriteFile(sPath, "x"); }

TEST(PathsSplit, FileExtension) {
  // The extension starts at the last dot behind the last separator of either kind, and includes
  // the dot. In "dir.d/file" the dot belongs to the folder, so nothing is found; "file." gives
  // just the dot, and ".profile" is all extension.
  struct {
    const wchar_t* wszPath;
    const wchar_t* wszExtension;
  } aCases[] = {
      {L"dir/file.txt", L".txt"}, {L"dir.d/file", L""},   {L"file.", L"."},
      {L".profile", L".profile"}, {L"a\\b.c", L".c"},      {L"a.b\\c", L""},
      {L"archive.tar.gz", L".gz"}, {L"", L""},
  };
  for (const auto& c : aCases) {
    // Old content that must be gone afterwards, also when the path has no extension.
    std::wstring wsExtension = L"stale";
    mu::GetFileExtension(c.wszPath, wsExtension);
    EXPECT_EQ(wsExtension, c.wszExtension) << c.wszPath;
  }
}

TEST(PathsSplit, RemoveLastFolderNameSection) {
  // The cut falls right behind the last separator, which stays with the left part. A path that
  // already ends in one therefore stays whole and gives an empty name, so repeated calls make no
  // progress until the separator is removed.
  struct {
    const wchar_t* wszPath;
    const wchar_t* wszLeft;
    const wchar_t* wszName;
  } aCases[] = {
      {L"a/b/c", L"a/b/", L"c"}, {L"abc", L"", L"abc"},  {L"a/b/", L"a/b/", L""},
      {L"a\\b", L"a\\", L"b"},   {L"/x", L"/", L"x"},     {L"", L"", L""},
  };
  for (const auto& c : aCases) {
    std::wstring wsPath = c.wszPath, wsName = L"stale";
    mu::RemoveLastFolderNameSection(wsPath, wsName);
    EXPECT_EQ(wsPath, c.wszLeft) << c.wszPath;
    EXPECT_EQ(wsName, c.wszName) << c.wszPath;
  }
}

TEST(PathsSplit, TrailingSeparatorsOnStringsAndArrays) {
  // An empty text stays empty when a separator is added, since "/" would turn it into the root. An
  // existing slash or backslash is accepted as it is, and removal takes away just one, so "a//"
  // becomes "a/".
  struct {
    const wchar_t* wszIn;
    const wchar_t* wszAdded;
    const wchar_t* wszRemoved;
  } aCases[] = {
      {L"", L"", L""},          {L"a", L"a/", L"a"},     {L"a/", L"a/", L"a"},
      {L"a\\", L"a\\", L"a"},   {L"a//", L"a//", L"a/"},
  };
  for (const auto& c : aCases) {
    std::wstring ws = c.wszIn;
    mu::AddFolderSeparator(ws);
    EXPECT_EQ(ws, c.wszAdded) << c.wszIn;
    ws = c.wszIn;
    mu::RemoveLastFolderSeparator(ws);
    EXPECT_EQ(ws, c.wszRemoved) << c.wszIn;

    // The array forms work in place, so the array needs room for the added separator and the
    // terminator.
    wchar_t awc[16];
    wcscpy(awc, c.wszIn);
    mu::AddFolderSeparator(awc);
    EXPECT_STREQ(awc, c.wszAdded);
    wcscpy(awc, c.wszIn);
    mu::RemoveLastFolderSeparator(awc);
    EXPECT_STREQ(awc, c.wszRemoved);
  }
}

TEST(PathsCompare, SeparatorsAndAsciiCaseAreIgnored) {
  EXPECT_EQ(mu::CompareDirectoryPaths(L"C:\\Media\\A", L"c:/media/a"), 0);
  EXPECT_EQ(mu::CompareDirectoryPaths("C:\\Media\\A", "c:/media/a"), 0);
  // The size of the result is the position of the first difference, counted from 1, and the sign
  // tells which path is lower there: b against c at the third character gives -3.
  EXPECT_EQ(mu::CompareDirectoryPaths(L"a/b", L"a/c"), -3);
  EXPECT_EQ(mu::CompareDirectoryPaths("a/c", "a\\b"), 3);
  // A shorter path differs at its terminator.
  EXPECT_EQ(mu::CompareDirectoryPaths(L"a/b", L"a/b/"), -4);
  // The trailing separator is not ignored: it meets the other path's terminator at position 4.
  EXPECT_EQ(mu::CompareDirectoryPaths(L"a/b/", L"a/b"), 4);
  // Only ASCII letters fold: other characters compare by value.
  EXPECT_NE(mu::CompareDirectoryPaths(L"\u00e9", L"\u00c9"), 0);
}

TEST(PathsNames, IsNameValid) {
  // Refused are a leading blank, control characters and the listed ASCII punctuation, while '-',
  // '.' and '_' pass. The refused range reaches up to 0x80: 0x7F and 0x80 fail, 0x81 and letters
  // such as U+00DC pass. The flag decides whether an empty name is accepted.
  struct {
    const wchar_t* wszName;
    bool bAllowEmpty;
    bool bValid;
  } aCases[] = {
      {L"My Device-1.mp4", false, true}, {L"under_score", false, true},
      {L"\u00dcberwachung", false, true}, {L"", true, true},
      {L"", false, false},               {L" leading", false, false},
      {L"what?", false, false},          {L"star*", false, false},
      {L"a/b", false, false},            {L"a\\b", false, false},
      {L"tab\there", false, false},      {L"quote\"", false, false},
      {L"back`quote", false, false},     {L"brace{", false, false},
      {L"del\x7f", false, false},        {L"c128\x80", false, false},
      {L"c129\x81", false, true},
  };
  for (const auto& c : aCases)
    EXPECT_EQ(mu::IsNameValid(c.wszName, c.bAllowEmpty), c.bValid) << c.wszName;
}

TEST(PathsNames, ReplaceCharsForFileName) {
  // Each replaced character becomes one underscore, so the length stays the same: in "Cam 1:
  // front.x" the blanks, the colon and the dot give "Cam_1__front_x". This is stricter than
  // IsNameValid, which accepts '-' and '.'.
  struct {
    const wchar_t* wszIn;
    const wchar_t* wszOut;
  } aCases[] = {
      {L"Cam 1: front.x", L"Cam_1__front_x"},
      {L"a-b/c\\d", L"a_b_c_d"},
      {L"[x]{y}`@~", L"_x__y____"},
      {L"Z9z\u00e9\x80", L"Z9z\u00e9_"},
  };
  for (const auto& c : aCases) {
    std::wstring ws = c.wszIn;
    mu::ReplaceCharsForFileName(ws);
    EXPECT_EQ(ws, c.wszOut);
    // Starts again from the input, as the first call changed it. Both functions must give the same
    // text for the whole table.
    ws = c.wszIn;
    mu::ReplaceCharsForIdentifier(ws);
    EXPECT_EQ(ws, c.wszOut);
  }
}

// Folder names from peers and web pages: the cases the system relies on,
// plus the hardening (".", control characters, characters UTF-8 cannot hold).
TEST(PathsNames, OneWayRelativeFolderAndPlainFileName) {
  // The strings carry their length, so the case with an embedded zero reaches the check whole and
  // is not cut to "a".
  struct {
    std::wstring wsFolder;
    bool bValid;
  } aFolders[] = {
      {L"2014/05", true},  {L"2014/05/", true},   {L"", true},         {L"2014\\05\\", true},
      {L"a..b/...", true}, {L"/2014", false},     {L"2014//05", false}, {L"../x", false},
      {L"a/../b", false},  {L"..", false},        {L"a/..", false},     {L"a/../", false},
      {L"..\\x", false},   {L"\\2014", false},    {L"a/./b", false},    {L".", false},
      {L"a/\x01", false},  {std::wstring(L"a\0b", 3), false},
  };
  for (const auto& c : aFolders)
    EXPECT_EQ(mu::IsValidOneWayRelativeFolder(c.wsFolder), c.bValid) << mu::WideStringToNarrow(c.wsFolder);

  struct {
    std::wstring wsName;
    bool bValid;
  } aNames[] = {
      {L"clip.mp4", true}, {L"", false},  {L"a/b", false},   {L"a\\b", false},
      {L".", false},       {L"..", false}, {L"\x1f", false}, {std::wstring(L"x\0", 2), false},
  };
  for (const auto& c : aNames)
    EXPECT_EQ(mu::IsValidNonPathFileName(c.wsName), c.bValid) << mu::WideStringToNarrow(c.wsName);
}

// Hostile paths as they arrive on the wire (UTF-8 bytes): none may pass, and
// none may be joined to a root.
TEST(PathsOutside, HostileUtf8PathsAreRefused) {
  // An overlong form spreads a small code over more bytes than it needs: 0xC0 0xAE carries the
  // bits of 0x2E, a dot. A lenient decoder would turn the pair into ".." after a check on the raw
  // bytes had found no dots.
  const std::string aHostile[] = {
      "../x",
      "a/../../b",
      "/etc/passwd",
      std::string("a\0b", 3),
      "a\x01" "b",
      "",
      ".",
      "..",
      "..\\x",
      "a\\..\\..\\b",
      "a//b",
      "a/./b",
      "\xC0\xAE\xC0\xAE",              // overlong "..", 2 bytes each
      "\xE0\x80\xAE\xE0\x80\xAE/x",    // overlong "..", 3 bytes each
      "\xF0\x80\x80\xAE\xF0\x80\x80\xAE",  // overlong "..", 4 bytes each
      "a\xC0\xAF..\xC0\xAF" "b",       // overlong "/" around ".."
      "\xC0\x80",                      // overlong NUL
      "a/\xED\xA0\x80",                // a surrogate
      "a/\xF4\x90\x80\x80",            // above 0x10FFFF
      "a/\xC3",                        // cut sequence
      "a/\x80x",                       // stray continuation byte
  };
  for (const std::string& s : aHostile) {
    // A refused path must clear the output, so a caller cannot go on with an older value.
    std::wstring wsPath = L"stale";
    EXPECT_FALSE(mu::ConvertOutsideRelativePath(s.data(), static_cast<int>(s.size()), wsPath))
        << "accepted: " << s;
    EXPECT_TRUE(wsPath.empty());
  }
}

TEST(PathsOutside, GoodUtf8PathsConvertAndJoin) {
  // Backslashes come out as slashes and a trailing separator is kept. The second part of the
  // umlaut case is a literal of its own because b and e are hex digits and would otherwise extend
  // the escape.
  struct {
    std::string sIn;
    std::wstring wsJoined;
  } aCases[] = {
      {"2024/03 March/07", L"/media/rec/2024/03 March/07"},
      {"a\\b\\", L"/media/rec/a/b/"},
      {"\xC3\x9C" "berwachung/clip.mp4", L"/media/rec/\u00dcberwachung/clip.mp4"},
      {"a..b/...", L"/media/rec/a..b/..."},
  };
  for (const auto& c : aCases) {
    std::wstring wsPath, wsJoined;
    // Stops on failure, since the join below needs the converted path.
    ASSERT_TRUE(mu::ConvertOutsideRelativePath(c.sIn.data(), static_cast<int>(c.sIn.size()), wsPath))
        << c.sIn;
    // This root ends in a slash and the one after the loop does not; in both cases exactly one
    // separator stands between root and path.
    ASSERT_TRUE(mu::JoinOutsideRelativePath(L"/media/rec/", wsPath, wsJoined));
    EXPECT_EQ(wsJoined, c.wsJoined);
  }
  std::wstring wsJoined;
  ASSERT_TRUE(mu::JoinOutsideRelativePath(L"/media/rec", L"x", wsJoined));
  EXPECT_EQ(wsJoined, L"/media/rec/x");
}

TEST(PathsOutside, WideTextThatConversionWouldTurnIntoDots) {
  // Values above 0x10FFFF vanish when the path is converted for the system
  // call, so ".<bad>." would become "..": such characters are refused.
  const std::wstring wsSneaky = std::wstring(L".") + wchar_t(0x110000) + L".";
  // Confirms the premise of the test. If the conversion kept or replaced the character, the
  // refusals below would no longer guard against this route to "..".
  ASSERT_EQ(mu::WideStringToNarrow(wsSneaky), "..");
  // The dangerous name is tried alone and as a middle section, followed by two more values that
  // are not characters: a lone surrogate and -1.
  const std::wstring aRefused[] = {
      wsSneaky,
      L"a/" + wsSneaky + L"/b",
      std::wstring(L"a") + wchar_t(0xD800),
      std::wstring(L"a") + wchar_t(-1),
  };
  for (const std::wstring& ws : aRefused) {
    EXPECT_FALSE(mu::IsSafeOutsideRelativePath(ws));
    EXPECT_FALSE(mu::IsValidOneWayRelativeFolder(ws));
    // A refused join leaves the output as it was, whereas ConvertOutsideRelativePath empties it.
    std::wstring wsJoined = L"untouched";
    EXPECT_FALSE(mu::JoinOutsideRelativePath(L"/root", ws, wsJoined));
    EXPECT_EQ(wsJoined, L"untouched");
  }
  EXPECT_FALSE(mu::IsSafeOutsideName(wsSneaky));
  // Empty text is refused here, although IsValidOneWayRelativeFolder accepts it.
  EXPECT_FALSE(mu::IsSafeOutsideRelativePath(L""));
  // Within the Unicode limit of 0x10FFFF, so large values as such are not refused.
  EXPECT_TRUE(mu::IsSafeOutsideName(L"\U0010FFFD"));
}

// The framework builds a new fixture object for each test, so each has a directory object of its
// own and tests can reuse names such as "a".
class PathsOnDisk : public ::testing::Test {
 protected:
  vrxtest::TempDir m_dir;
  std::string Path(const std::string& sRelative) const { return m_dir.Path() + "/" + sRelative; }
};

TEST_F(PathsOnDisk, CreateDirectoriesPathBuildsMissingLevels) {
  // One level exists already, so the call below has to accept it and create only b and c.
  ASSERT_EQ(mkdir(Path("a").c_str(), 0777), 0);
  EXPECT_TRUE(mu::CreateDirectoriesPath(Wide(Path("a/b/c/")).c_str()));
  EXPECT_TRUE(IsDirectory(Path("a/b")));
  EXPECT_TRUE(IsDirectory(Path("a/b/c")));
  // Existing, with and without trailing separators.
  EXPECT_TRUE(mu::CreateDirectoriesPath(Wide(Path("a/b/c")).c_str()));
  EXPECT_TRUE(mu::CreateDirectoriesPath(Wide(Path("a/b/c//")).c_str()));
  // Several missing levels.
  EXPECT_TRUE(mu::CreateDirectoriesPath(Wide(Path("x/y/z")).c_str()));
  EXPECT_TRUE(IsDirectory(Path("x/y/z")));
  // A null pointer and an empty path both report failure.
  EXPECT_FALSE(mu::CreateDirectoriesPath(nullptr));
  EXPECT_FALSE(mu::CreateDirectoriesPath(L""));
}

// An ordinary file in place of a folder cannot hold entries, so the call must fail and not report
// success for the levels below it.
TEST_F(PathsOnDisk, CreateDirectoriesPathBelowAFileCreatesNothing) {
  Touch(Path("file"));
  EXPECT_FALSE(mu::CreateDirectoriesPath(Wide(Path("file/b/c/")).c_str()));
  EXPECT_FALSE(Exists(Path("file/b")));
}

TEST_F(PathsOnDisk, CreateDirectoriesPathWalksOnlyPathsShorterThan300) {
  // Several missing levels: a path of 299 characters is created level by
  // level, one of 300 characters gets a single attempt and fails.
  for (size_t uLength : {299u, 300u}) {
    // The length is part of the name, so the second round does not find a parent left by the
    // first.
    std::string sParent = Path("p" + std::to_string(uLength));
    // Leaves at least 110 characters below the parent, enough for one or more separators. With a
    // single missing level, the one attempt made for the long path could succeed.
    ASSERT_LT(sParent.size() + 110, uLength);
    // Names of at most 100 characters below the missing parent.
    std::string sBelow(uLength - sParent.size() - 1, 'n');
    // Separators at 100, 201 and so on keep each name at 100 characters, well below the usual
    // limit of 255. The condition i + 1 < size keeps the last character from becoming a separator.
    for (size_t i = 100; i + 1 < sBelow.size(); i += 101) sBelow[i] = '/';
    std::string sPath = sParent + "/" + sBelow;
    ASSERT_EQ(sPath.size(), uLength);
    bool bCreated = mu::CreateDirectoriesPath(Wide(sPath).c_str());
    EXPECT_EQ(bCreated, uLength < 300) << uLength;
    EXPECT_EQ(IsDirectory(sPath), uLength < 300);
    // The failed attempt must not leave the upper levels behind.
    EXPECT_EQ(Exists(sParent), uLength < 300);
  }
}

// The directory is given without and with a trailing slash, and each rename takes up the name the
// previous one produced. A missing source file gives false.
TEST_F(PathsOnDisk, RenameFileInDirectory) {
  Touch(Path("old.txt"));
  EXPECT_TRUE(mu::RenameFileInDirectory(Wide(m_dir.Path()).c_str(), L"old.txt", L"new.txt"));
  EXPECT_TRUE(Exists(Path("new.txt")));
  EXPECT_TRUE(mu::RenameFileInDirectory(Wide(m_dir.Path() + "/").c_str(), L"new.txt", L"again.txt"));
  EXPECT_TRUE(Exists(Path("again.txt")));
  EXPECT_FALSE(mu::RenameFileInDirectory(Wide(m_dir.Path()).c_str(), L"missing", L"x"));
}

// Order is by character value: 'B' (0x42) comes before 'a' (0x61), and a text comes before a
// longer one that starts with it.
TEST(PathsSort, ByNameBothWaysAndPrefix) {
  std::vector<std::wstring> v = {L"b", L"a", L"B", L"ab"};
  mu::SortFileNames(v);
  EXPECT_EQ(v, (std::vector<std::wstring>{L"B", L"a", L"ab", L"b"}));
  mu::SortFileNamesDescending(v);
  EXPECT_EQ(v, (std::vector<std::wstring>{L"b", L"ab", L"a", L"B"}));
  EXPECT_TRUE(mu::IsAlphabeticallyLaterString(L"ab", L"a"));
  // Equal texts are not later than each other, as a sort's ordering function requires.
  EXPECT_FALSE(mu::IsAlphabeticallyLaterString(L"a", L"a"));
  EXPECT_TRUE(mu::IsAlphabeticallyLaterString(L"\u00e9", L"z"));

  // The names change in place and keep their order.
  mu::AddPrefixToFileNames(L"2024/", v);
  EXPECT_EQ(v, (std::vector<std::wstring>{L"2024/b", L"2024/ab", L"2024/a", L"2024/B"}));
}

TEST_F(PathsOnDisk, SortByFileTimeOldestFirstUnreadableFirst) {
  // A fresh file, a link to a file installed long ago (the time is read
  // through the link) and a name that does not exist.
  Touch(Path("fresh"));
  // The test compares change times, which a program cannot set to a chosen value, so it borrows a
  // file that is already old.
  ASSERT_EQ(symlink("/usr/bin/env", Path("old").c_str()), 0);
  struct stat stOld, stFresh;
  ASSERT_EQ(stat(Path("old").c_str(), &stOld), 0);
  ASSERT_EQ(stat(Path("fresh").c_str(), &stFresh), 0);
  // On a freshly installed system both times may fall into the same second or be reversed. The
  // expected order would then be wrong, so the test is skipped, not failed.
  if (stOld.st_ctime >= stFresh.st_ctime) GTEST_SKIP() << "/usr/bin/env is not older than a new file";

  std::vector<std::wstring> v = {L"fresh", L"old", L"gone"};
  mu::SortFileNamesByFileTime(v, Wide(m_dir.Path()).c_str());
  EXPECT_EQ(v, (std::vector<std::wstring>{L"gone", L"old", L"fresh"}));
  // The list is already sorted here; this call checks that a directory with a trailing slash gives
  // the same result.
  mu::SortFileNamesByFileTime(v, Wide(m_dir.Path() + "/").c_str());
  EXPECT_EQ(v, (std::vector<std::wstring>{L"gone", L"old", L"fresh"}));

  // Times are compared as unsigned 64-bit numbers. Read as signed, the largest value would be -1
  // and would come before 1.
  mu::SFileAndTime ftSmall{L"a", 1}, ftHuge{L"b", 0xFFFFFFFFFFFFFFFFull};
  EXPECT_TRUE(mu::IsTimeBefore(ftSmall, ftHuge));
  EXPECT_FALSE(mu::IsTimeBefore(ftHuge, ftSmall));
}

// Plays both the provider and the list it hands out, so one object can stand for an interface list
// in any state.
class CFakeInterfaces : public INetworkInterfaces, public INetworkConnectionsProvider {
 public:
  std::vector<std::wstring> m_vNames;
  // When false, the provider returns null in place of a list.
  bool m_bHasList = true;
  int GetNumInterfaces() override { return static_cast<int>(m_vNames.size()); }
  // An index outside the list gives null. The returned pointer refers into m_vNames and is valid
  // only until that vector changes.
  const wchar_t* GetName(int iIndex) override {
    if (iIndex < 0 || iIndex >= GetNumInterfaces()) return nullptr;
    return m_vNames[iIndex].c_str();
  }
  std::vector<std::wstring> GetNames() override { return m_vNames; }
  bool Update() override { return false; }
  bool EnableUpdate(bool) override { return true; }
  std::vector<SInterfaceAddressRow> GetAddressRows() override { return {}; }
  INetworkInterfaces* GetNetworkInterfaces() override { return m_bHasList ? this : nullptr; }
};

TEST(PathsInterfaces, IndexByExactName) {
  CFakeInterfaces provider;
  // The name eth0 occurs twice, and the lower index, 1, has to be returned.
  provider.m_vNames = {L"usb0", L"eth0", L"eth0"};
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, L"eth0"), 1);
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, L"usb0"), 0);
  // Neither a different case nor a mere beginning of a name matches, unlike the path comparison,
  // which folds ASCII case.
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, L"ETH0"), -1);
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, L"eth"), -1);
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, nullptr), -1);
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(nullptr, L"eth0"), -1);
  // A missing list gives -1, the same answer as a null provider or name, and so does an empty list
  // further down. Callers cannot tell these cases from a name that was not found.
  provider.m_bHasList = false;
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, L"eth0"), -1);
  provider.m_bHasList = true;
  provider.m_vNames.clear();
  EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, L"eth0"), -1);
}

}  // namespace
