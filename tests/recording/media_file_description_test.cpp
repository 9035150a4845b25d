// Stored recordings as groups of companion files: their status from the
// description and the index times, base names, renaming and deleting, and
// requests that try to leave the storage root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/FileSystem.h"
#include "core/PreciseTimer.h"
#include "core/RootedDirectory.h"
#include "recording/MediaRecorder.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Runs the static file functions of CMediaRecorder, mostly on real files in temporary folders.
// Description wraps a body in a UTF-8 document with a byte order mark, and the tests store that as
// the .mfd file next to the index and media files sharing its base name. The recorder is then
// asked for status, extension, owning device, renaming or deletion, and the results are compared
// with returned values and with what is left on disk. Base names, log names and image names are
// parsed from text alone, so those tests create no files.
std::string Description(const std::string& sBody) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<vrx:MediaFileDescription xmlns:vrx=\"http://www.velmarix.com/VRX\" vrx:LocalDevice=\"True\">" +
         sBody + "</vrx:MediaFileDescription>";
}

std::vector<std::string> Listing(const std::string& sFolder) {
  std::vector<std::string> v;
  // The single quotes let folders with spaces, such as "03 March", reach the shell as one
  // argument, so the path itself must not contain a single quote. The -A option also lists hidden
  // files, which makes an unexpected leftover show up in the comparison.
  for (const std::string& s : vrxtest::SplitLines(vrxtest::ShellOutput("ls -1A '" + sFolder + "'"))) {
    if (!s.empty()) v.push_back(s);
  }
  // Sorting by byte value makes the order independent of the locale ls runs in. Expected lists
  // must follow it: capitals come before small letters, so "Z.WAV" precedes "Z.header" and
  // "other.txt" comes last.
  std::sort(v.begin(), v.end());
  return v;
}

// access follows symbolic links, so for a link this tells whether its target exists.
bool FileExists(const std::string& sPath) { return access(sPath.c_str(), F_OK) == 0; }

// Sets the modification time of a file llSeconds after its status change.
// The touch itself stamps a new change time from the kernel's coarse clock,
// which can still be in the second before the one read here, so the result is
// read back and set again until the two are llSeconds apart.
void SetModifiedAfterChange(const std::string& sPath, long long llSeconds) {
  for (int iTry = 0; iTry < 5; ++iTry) {
    struct stat st {};
    ASSERT_EQ(stat(sPath.c_str(), &st), 0);
    // The target is counted from the change time just read. If that is 1000 and llSeconds is 600,
    // touch sets 1600; should the touch itself move the change time to 1001, the difference is 599
    // and another round is needed.
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/touch", "-m", "-d", "@" + std::to_string(st.st_ctime + llSeconds), sPath}),
              0);
    ASSERT_EQ(stat(sPath.c_str(), &st), 0);
    if (st.st_mtime - st.st_ctime == llSeconds) return;
  }
  // A fatal failure here or in the loop returns from this helper only; the calling test carries
  // on.
  FAIL() << "could not set the modification time of " << sPath;
}

TEST(MediaFileDescription, StatusFromTheDescriptionTheIndexTimesAndTheName) {
  vrxtest::TempDir dir;
  // Both names get the same description, so any difference in device or channels between the two
  // results comes from the name.
  const std::string sNamed = dir.File("14_05_09_Car 7_Front");
  const std::string sNumeric = dir.File("14_05_09_0012_1");
  const std::string sBody =
      "<vrx:MediaFileExtension>.mp4</vrx:MediaFileExtension>"
      "<vrx:StartingTime>2014/03/15 14:05:09</vrx:StartingTime><vrx:MediaFileType>Mixed File</vrx:MediaFileType>";
  ASSERT_TRUE(vrxtest::WriteFile(sNumeric + ".mfd", Description(sBody)));
  ASSERT_TRUE(vrxtest::WriteFile(sNamed + ".mfd", Description(sBody)));
  SMediaFileStatus status;
  // No device ID: the numeric name gives it, and the channels of a mixed file.
  ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sNumeric), status));
  // The field "0012" is read as decimal 12. The last field counts channels from 1, so its 1
  // becomes channel 0, for video and audio alike because the file is mixed.
  EXPECT_EQ(status.m_iDeviceID, 12);
  EXPECT_EQ(status.m_iVideoChannel, 0);
  EXPECT_EQ(status.m_iAudioChannel, 0);
  EXPECT_EQ(status.m_eType, MFT_MIXED_FILE);
  EXPECT_TRUE(status.m_bLocalDevice);
  EXPECT_TRUE(status.m_wsEndTime.empty());  // no index file
  ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sNamed), status));
  // The same status object still held device 12 and channel 0 from the call before, so these
  // values also show that a call overwrites old results. Device 0 and channel -1 are what remains
  // when neither description nor name tells more.
  EXPECT_EQ(status.m_iDeviceID, 0);
  EXPECT_EQ(status.m_iVideoChannel, -1);
  EXPECT_EQ(status.m_iAudioChannel, -1);

  // Each row sets how far the index file's modification time lies after its change time. A gap of
  // 600 seconds becomes the duration, and the end is the start plus that. A gap of zero or of a
  // whole day (86400) gives duration 0, and the end is then the modification time itself.
  struct {
    long long llAfter;
    const char* szIndex;
    int iDuration;
    bool bEndFromStart;
  } aCases[] = {
      {600, ".mif", 600, true},
      {600, ".index", 600, true},  // no .mif: the other name
      {0, ".mif", 0, false},
      {86400, ".mif", 0, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(std::to_string(c.llAfter) + c.szIndex);
    // Both index names are cleared so that a file from the round before cannot answer for this
    // one. The results are ignored because either file may be absent.
    unlink((sNumeric + ".mif").c_str());
    unlink((sNumeric + ".index").c_str());
    // The explicit length is needed: without it the string would end at the first zero byte and
    // the file would hold one byte instead of four.
    ASSERT_TRUE(vrxtest::WriteFile(sNumeric + c.szIndex, std::string("\x02\0\0\0", 4)));
    if (c.llAfter != 0) SetModifiedAfterChange(sNumeric + c.szIndex, c.llAfter);
    ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sNumeric), status));
    EXPECT_EQ(status.m_iDuration, c.iDuration);
    if (c.bEndFromStart) {
      // 14:05:09 plus 600 seconds is 14:15:09.
      EXPECT_EQ(status.m_wsEndTime, L"2014/03/15 14:15:09");
    } else {
      unsigned long long ullChange = 0, ullAccess = 0, ullModified = 0;
      // The expected text is built from the file's real modification time in local time, so the
      // check holds in any time zone.
      ASSERT_TRUE(mu::GetFileTimesByPath(vrxtest::Wide(sNumeric + c.szIndex).c_str(), ullChange, ullAccess,
                                         ullModified));
      mu::STimeComponents tc;
      mu::GetLocalTimeComponents(ullModified, tc);
      std::wstring wsExpected;
      mu::GetTimeComponentsAsString(tc, wsExpected);
      EXPECT_EQ(status.m_wsEndTime, wsExpected);
    }
  }
}

TEST(MediaFileDescription, UnreadableDescriptionsAndUnsafeExtensions) {
  vrxtest::TempDir dir;
  struct {
    const char* szContent;
    // Expected result of GetMediaFileStatus, which needs a known media file type but tolerates a
    // bad extension.
    bool bStatus;
    // Expected result of GetMediaFileExtension, which needs a leading dot and no path parts but
    // does not look for a type. The two results are therefore independent of each other.
    bool bExtension;
  } aCases[] = {
      {"not xml", false, false},
      {"<vrx:MediaFileExtension>.mp4</vrx:MediaFileExtension>", false, true},  // no type
      {"<vrx:MediaFileType>Movie</vrx:MediaFileType>", false, false},           // unknown type
      {"<vrx:MediaFileExtension>.mp4/../../x</vrx:MediaFileExtension><vrx:MediaFileType>Video File</vrx:MediaFileType>",
       true, false},
      {"<vrx:MediaFileExtension>mp4</vrx:MediaFileExtension><vrx:MediaFileType>Video File</vrx:MediaFileType>", true,
       false},
      {"<vrx:MediaFileExtension>.H264</vrx:MediaFileExtension><vrx:MediaFileType>Video File</vrx:MediaFileType>", true,
       true},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szContent);
    const std::string sBase = dir.File("rec");
    // Content starting with '<' is wrapped into a full document; "not xml" is written bare, so
    // that the file as a whole cannot be parsed.
    ASSERT_TRUE(vrxtest::WriteFile(sBase + ".mfd", std::string(c.szContent).find('<') == 0 ? Description(c.szContent)
                                                                                           : c.szContent));
    SMediaFileStatus status;
    EXPECT_EQ(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sBase), status), c.bStatus);
    std::wstring wsExtension;
    EXPECT_EQ(CMediaRecorder::GetMediaFileExtension(vrxtest::Wide(sBase), wsExtension), c.bExtension);
    if (c.bStatus && !c.bExtension) {
      // A refused extension does not fail the status, but it must not be passed on to the caller
      // either: the field stays empty.
      EXPECT_TRUE(status.m_wsExtension.empty());
    }
  }
}

TEST(MediaFileDescription, NumericBaseNames) {
  // A numeric name has exactly five fields: two-digit hour, minute and second, then device and
  // channel, digits only. The channel is returned counting from 0, so "10" gives 9. Empty fields,
  // a sixth field and a device number too large for an int are refused.
  struct {
    const wchar_t* wszName;
    bool bResult;
    int iHour, iMinute, iSecond, iDevice, iChannel;
  } aCases[] = {
      {L"14_05_09_0012_1", true, 14, 5, 9, 12, 0},
      {L"00_00_00_1_10", true, 0, 0, 0, 1, 9},
      {L"14_05_09_0012_1_2", false, 0, 0, 0, 0, 0},
      {L"14_05_09_0012", false, 0, 0, 0, 0, 0},
      {L"4_05_09_0012_1", false, 0, 0, 0, 0, 0},
      {L"14_05_09_00a2_1", false, 0, 0, 0, 0, 0},
      {L"14_05_09__1", false, 0, 0, 0, 0, 0},
      {L"14_05_09_12_", false, 0, 0, 0, 0, 0},
      {L"14_05_09_99999999999_1", false, 0, 0, 0, 0, 0},
      {L"", false, 0, 0, 0, 0, 0},
      {L"14_05_09_Car 7_Front", false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(vrxtest::Narrow(c.wszName));
    // None of these start values is an expected result, so an output left unset would be noticed.
    int iHour = -1, iMinute = -1, iSecond = -1, iDevice = -1, iChannel = -2;
    ASSERT_EQ(CMediaRecorder::GetMediaInformationFromBaseFileName(c.wszName, iHour, iMinute, iSecond, iDevice,
                                                                  iChannel),
              c.bResult);
    // The zeros in the refused rows are only filler; the outputs of a failed call are not
    // compared.
    if (!c.bResult) continue;
    EXPECT_EQ(iHour, c.iHour);
    EXPECT_EQ(iMinute, c.iMinute);
    EXPECT_EQ(iSecond, c.iSecond);
    EXPECT_EQ(iDevice, c.iDevice);
    EXPECT_EQ(iChannel, c.iChannel);
  }
}

// Builds one recording "A" among files with similar names. The fixture is constructed anew for
// each test, so a rename or deletion in one does not affect the next.
class CompanionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sFolder = m_Root.File("2014/03 March/15");
    // The last path part only serves to make m_sFolder itself count as a parent folder; no "x"
    // appears in the listings.
    vrxtest::MakeParentFolders(m_sFolder + "/x");
    const std::string sBody = "<vrx:MediaFileExtension>.mp4</vrx:MediaFileExtension>"
                              "<vrx:MediaFileType>Video File</vrx:MediaFileType>";
    ASSERT_TRUE(vrxtest::WriteFile(File("A.mfd"), Description(sBody)));
    // Every file here holds its own name as content. AB.mfd is thus not a readable description,
    // which leaves A as the only recording, while AB.* and the bare "A" check that matching is not
    // done by prefix.
    for (const char* sz : {"A.mif", "A.mp4", "A.sig", "A.header", "A.WAV", "A.mp4.partial", "A.mif.partial",
                           "AB.mp4", "AB.mfd", "A", "other.txt"}) {
      ASSERT_TRUE(vrxtest::WriteFile(File(sz), sz));
    }
  }
  std::string File(const std::string& sName) const { return m_sFolder + "/" + sName; }
  std::wstring Root() const { return vrxtest::Wide(m_Root.Path()); }

  vrxtest::TempDir m_Root;
  // Absolute path, for the direct checks on disk. The recorder gets the same place as Root() plus
  // a relative folder.
  std::string m_sFolder;
};

TEST_F(CompanionFiles, RenameTouchesExactlyTheRecordingsCompanions) {
  EXPECT_TRUE(CMediaRecorder::RenameMediaFiles(Root(), L"2014/03 March/15", L"A", L"Z"));
  // The .partial files keep the old name, as do the bare "A" and the AB files.
  EXPECT_EQ(Listing(m_sFolder), (std::vector<std::string>{"A", "A.mif.partial", "A.mp4.partial", "AB.mfd", "AB.mp4",
                                                          "Z.WAV", "Z.header", "Z.mfd", "Z.mif", "Z.mp4", "Z.sig",
                                                          "other.txt"}));
  // No description: nothing renamed.
  EXPECT_FALSE(CMediaRecorder::RenameMediaFiles(Root(), L"2014/03 March/15", L"AB", L"Y"));
  // AB.mfd exists but contains only its own name, so the request fails and the media file stays.
  EXPECT_TRUE(FileExists(File("AB.mp4")));
  // Only the other index name: still a recording.
  ASSERT_EQ(rename(File("Z.mif").c_str(), File("Z.index").c_str()), 0);
  EXPECT_TRUE(CMediaRecorder::RenameMediaFiles(Root(), L"2014/03 March/15", L"Z", L"Q"));
  EXPECT_TRUE(FileExists(File("Q.index")));
  EXPECT_TRUE(FileExists(File("Q.mp4")));
}

TEST_F(CompanionFiles, DeleteTouchesExactlyTheRecordingsCompanions) {
  EXPECT_TRUE(CMediaRecorder::DeleteMediaFiles(Root(), L"2014/03 March/15", L"A"));
  // Unlike renaming, deletion takes the .partial files along as well.
  EXPECT_EQ(Listing(m_sFolder), (std::vector<std::string>{"A", "AB.mfd", "AB.mp4", "other.txt"}));
  // A name without a description is a file of its own.
  EXPECT_TRUE(CMediaRecorder::DeleteMediaFiles(Root(), L"2014/03 March/15", L"other.txt"));
  EXPECT_EQ(Listing(m_sFolder), (std::vector<std::string>{"A", "AB.mfd", "AB.mp4"}));
}

TEST_F(CompanionFiles, RequestsThatLeaveTheRootAreRefused) {
  vrxtest::TempDir outside;
  // The outside folder holds a valid recording "A", so a request that did reach it would find
  // something to rename or delete. A refusal therefore cannot be explained by a missing file.
  ASSERT_TRUE(vrxtest::WriteFile(outside.File("A.mfd"), vrxtest::ReadFile(File("A.mfd"))));
  ASSERT_TRUE(vrxtest::WriteFile(outside.File("A.mp4"), "outside"));
  ASSERT_EQ(symlink(outside.Path().c_str(), (m_Root.Path() + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.File("A.mp4").c_str(), File("L.mp4").c_str()), 0);
  // The rows cover climbing with "..", an absolute folder, an empty path part, a link leading out
  // of the root, and names that are empty, ".." or contain a slash.
  struct {
    const wchar_t* wszDirectory;
    const wchar_t* wszName;
  } aCases[] = {
      {L"..", L"A"},           {L"2014/../..", L"A"},     {L"/etc", L"A"},
      {L"2014//03 March", L"A"}, {L"2014/03 March/15", L"../A"}, {L"2014/03 March/15", L"x/A"},
      {L"link", L"A"},         {L"2014/03 March/15", L".."},  {L"2014/03 March/15", L""},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(vrxtest::Narrow(c.wszDirectory) + " | " + vrxtest::Narrow(c.wszName));
    EXPECT_FALSE(CMediaRecorder::DeleteMediaFiles(Root(), c.wszDirectory, c.wszName));
    EXPECT_FALSE(CMediaRecorder::RenameMediaFiles(Root(), c.wszDirectory, c.wszName, L"Z"));
    // Bad names are also tried as the new name of a good recording. Rows where only the folder is
    // bad are skipped, since their name would be a valid target.
    if (!CRootedDirectory::IsAcceptableName(c.wszName)) {
      EXPECT_FALSE(CMediaRecorder::RenameMediaFiles(Root(), L"2014/03 March/15", L"A", c.wszName));
    }
  }
  EXPECT_TRUE(FileExists(outside.File("A.mp4")));
  EXPECT_TRUE(FileExists(File("A.mp4")));
  // A link in place of a file is removed itself, never its target.
  EXPECT_TRUE(CMediaRecorder::DeleteMediaFiles(Root(), L"2014/03 March/15", L"L.mp4"));
  EXPECT_TRUE(FileExists(outside.File("A.mp4")));
}

TEST(MediaFileDescription, StoredFilesBelongToTheirDescriptionsDevice) {
  vrxtest::TempDir dir;
  // The dot in the folder name matters: "file" has no extension, and cutting the path at its last
  // dot would give "a/b" instead of the base name.
  const std::string sFolder = dir.File("a/b.c");
  vrxtest::MakeParentFolders(sFolder + "/x");
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/file.mfd",
                                 Description("<vrx:DeviceID>7</vrx:DeviceID><vrx:MediaFileType>Audio File"
                                             "</vrx:MediaFileType>")));
  int iDevice = -1;
  EDeviceFeature eFeature = DF_WATCH_VIDEO;
  ASSERT_TRUE(CMediaRecorder::GetFileAssociatedDeviceAndFeatures(vrxtest::Wide(sFolder + "/file"), iDevice, eFeature));
  EXPECT_EQ(iDevice, 7);
  EXPECT_EQ(eFeature, DF_PLAYBACK);
  // file.mp4 is never created. The device is found through file.mfd, which shares the base name;
  // "none.mp4" below has no such description and fails.
  ASSERT_TRUE(
      CMediaRecorder::GetFileAssociatedDeviceAndFeatures(vrxtest::Wide(sFolder + "/file.mp4"), iDevice, eFeature));
  EXPECT_EQ(iDevice, 7);
  EXPECT_FALSE(
      CMediaRecorder::GetFileAssociatedDeviceAndFeatures(vrxtest::Wide(sFolder + "/none.mp4"), iDevice, eFeature));
}

// Logs and motion images are placed by their names alone (no file is
// read); other text and image names are not identified.
TEST(MediaFileDescription, LogsAndImagesBelongToTheDeviceTheirNamesCarry) {
  // The device is the first number after the known prefix, so "DeviceEvents_12_2024" gives 12.
  // Server and debug logs belong to device 0, and the numbers in "DebugLog_2024_01_05" are not
  // taken for a device. The extension is case-sensitive, as the .TXT row shows.
  struct SCase {
    const wchar_t* wszPath;
    bool bKnown;
    int iDevice;
    EDeviceFeature eFeature;
  } const cases[] = {
      {L"/x/2024/DeviceLocations_5.txt", true, 5, DF_VIEW_LOCATION},
      {L"/x/ServerLocations.txt", true, 0, DF_VIEW_LOCATION},
      {L"/x/DeviceEvents_12_2024.txt", true, 12, DF_VIEW_EVENTS},
      {L"/x/DeviceLog_9.txt", true, 9, DF_VIEW_LOG},
      {L"/x/DebugLog_2024_01_05.txt", true, 0, DF_VIEW_LOG},
      {L"/x/transfers_list_3.txt", true, 3, DF_VIEW_FILE_TRANSFERS},
      {L"/x/Motion_11_0001.jpg", true, 11, DF_WATCH_VIDEO},
      {L"/x/notes.txt", false, 0, DF_UNDEFINED},
      {L"/x/holiday.jpg", false, 0, DF_UNDEFINED},
      {L"/x/DeviceLocations_5.TXT", false, 0, DF_UNDEFINED},
  };
  for (const SCase& c : cases) {
    int iDevice = -1;
    EDeviceFeature eFeature = DF_UNDEFINED;
    EXPECT_EQ(CMediaRecorder::GetFileAssociatedDeviceAndFeatures(c.wszPath, iDevice, eFeature), c.bKnown)
        << vrxtest::Narrow(c.wszPath);
    // An unidentified path has no device or feature to compare.
    if (!c.bKnown) continue;
    EXPECT_EQ(iDevice, c.iDevice) << vrxtest::Narrow(c.wszPath);
    EXPECT_EQ(eFeature, c.eFeature) << vrxtest::Narrow(c.wszPath);
  }
}

}  // namespace
