// The recorder configuration: its XML in both directions (checked by
// xmllint), the 64-bit size threshold, roots from outside, the parts that
// travel only when switched on, and the folder layout of the storage areas.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/UnitPaths.h"
#include "recording/MediaRecorderConfiguration.h"
#include "support/records/xml_record_checks.h"
#include "support/temp_root.h"

using namespace recchk;

namespace {

using MRC = CMediaRecorderConfiguration;

// Exercises CMediaRecorderConfiguration as an XML record and as the source of storage paths.
// ConfigDoc builds a document from attributes and body, ReadConfig reads it over a given
// configuration, and the result is compared field by field or through its written text. The later
// tests turn a category, time and device into a relative and a full folder path, and the last one
// also creates that folder on disk.
std::wstring ConfigDoc(std::wstring const& wsAttributes, std::wstring const& wsBody) {
  return ElementDoc(L"vrx:MediaRecorderConfig", wsAttributes, wsBody);
}

// The configuration is taken by value, so the caller's baseline stays unchanged and can be used
// again. The check is an EXPECT because a fatal assertion cannot be used in a function that
// returns a value.
MRC ReadConfig(std::wstring const& wsDoc, MRC cfg = MRC()) {
  EXPECT_TRUE(ReadInto(cfg, wsDoc, L"vrx:MediaRecorderConfig")) << N(wsDoc);
  return cfg;
}

TEST(MediaRecorderConfigurationTest, TablesAndDefaults) {
  ExpectRows(g_MediaFileFormatEnums, 6, {{0, L"Any"}, {1, L"Raw"}, {2, L"FLV"}, {3, L"AVI"}, {4, L"MP4"}, {5, L"WAV"}});
  ExpectRows(g_RemoteFileSystemTypeEnums, 4, {{0, L"None"}, {1, L"SMB"}, {2, L"NFS"}, {3, L"USB"}});
  MRC cfg;
  EXPECT_EQ(cfg.m_iRecordingEventTime, 60);
  EXPECT_TRUE(cfg.m_bRecordIfMotionDetected && cfg.m_bDeleteOldFiles && cfg.m_bRecordLocations && cfg.m_bRecordEvents);
  EXPECT_EQ(cfg.m_eAudioFileFormat, MFF_RAW);
  EXPECT_EQ(cfg.m_eAudioVideoFileFormat, MFF_FLV);
  EXPECT_EQ(cfg.GetXMLMessageType(), 8);
  // A plain number and a member of a nested record are changed first, to show that Reset reaches
  // both.
  cfg.m_llFileSizeSplitThreshold = 7;
  cfg.m_Encryption.m_wsKey = L"k";
  cfg.Reset();
  EXPECT_EQ(cfg.m_llFileSizeSplitThreshold, 0);
  EXPECT_TRUE(cfg.m_Encryption.m_wsKey.empty());
}

// A full configuration with a 5 GiB threshold survives a round trip, and the
// written document is well-formed for an independent parser.
TEST(MediaRecorderConfigurationTest, RoundTripWithLargeThresholdPassesXmllint) {
  MRC cfg;
  cfg.m_wsRootDirectory = L"/media/sda1/VRX";
  cfg.m_wsDownloadsRootDirectory = L"/media/sdb1";
  // 5368709120 is above 4294967295, the largest unsigned 32-bit value, so any narrowing on the way
  // would change it. The LL suffix makes the multiplication itself run in 64 bits.
  cfg.m_llFileSizeSplitThreshold = 5LL * 1024 * 1024 * 1024;
  cfg.m_iFileTimeSplitThreshold = 600;
  cfg.m_iBufferSize = 1 << 20;
  cfg.m_iRecordingEventTime = 15;
  cfg.m_bSignFiles = cfg.m_bUseNamesInFiles = cfg.m_bRecordMediaTraffic = true;
  cfg.m_bDeleteOldFiles = false;
  cfg.m_bSeparateDeviceFolders = cfg.m_bSeparateDownloadsDeviceFolders = true;
  cfg.m_eAudioFileFormat = MFF_WAV;
  cfg.m_eVideoFileFormat = MFF_AVI;
  cfg.m_eAudioVideoFileFormat = MFF_MP4;
  // The password contains characters that XML must escape; unescaped, the document would fail
  // xmllint or come back altered. A type other than None is needed for the details to be written
  // at all.
  cfg.m_RemoteFileSystem = {RFST_SMB, L"//nas/rec", L"rec", L"pw<&>"};
  // The key is written only while encryption is enabled, so it has to be on here for the key to
  // survive the round trip.
  cfg.m_Encryption = {true, L"0123abcd"};

  CEasyXML xml;
  WriteUnderRoot(xml, cfg);
  EXPECT_EQ(XmlLint(xml), 0);
  const std::wstring wsText = DocText(xml);
  EXPECT_NE(wsText.find(L"<vrx:FileSizeSplitThreshold>5368709120</vrx:FileSizeSplitThreshold>"), std::wstring::npos)
      << N(wsText);

  // Reading starts from a default configuration, so the non-default values compared below can only
  // have come from the document.
  MRC back = ReadConfig(wsText);
  EXPECT_EQ(back.m_llFileSizeSplitThreshold, 5368709120LL);
  EXPECT_EQ(back.m_wsRootDirectory, cfg.m_wsRootDirectory);
  EXPECT_EQ(back.m_wsDownloadsRootDirectory, cfg.m_wsDownloadsRootDirectory);
  EXPECT_EQ(back.m_RemoteFileSystem.m_wsPassword, L"pw<&>");
  EXPECT_EQ(back.m_Encryption.m_wsKey, L"0123abcd");
  EXPECT_EQ(back.m_eAudioVideoFileFormat, MFF_MP4);
  EXPECT_TRUE(back.m_bSeparateDownloadsDeviceFolders);
  // The default is true, so this shows that a false is really written and read back.
  EXPECT_FALSE(back.m_bDeleteOldFiles);
  // Comparing the full written text covers the written settings not checked one by one above.
  EXPECT_EQ(Written(back), Written(cfg));

  // The order of a new document.
  CEasyXML order;
  EXPECT_EQ(ChildNames(WriteUnderRoot(order, cfg).GetChildByName(L"vrx:MediaRecorderConfig")),
            (std::vector<std::wstring>{
                L"vrx:RootDirectory", L"vrx:FileSizeSplitThreshold", L"vrx:FileTimeSplitThreshold", L"vrx:BufferSize",
                L"vrx:EnableFileSystemOptimizations", L"vrx:VerifyWrites", L"vrx:RecordIfMotionDetected",
                L"vrx:DeleteOldFiles", L"vrx:SignFiles", L"vrx:RecordLocations", L"vrx:RecordEvents",
                L"vrx:RecordVideoOnAlarm", L"vrx:RecordAudioOnAlarm", L"vrx:RecordingEventTime",
                L"vrx:UseNamesInFiles", L"vrx:RecordMediaTraffic", L"vrx:AudioFileFormat", L"vrx:VideoFileFormat",
                L"vrx:AudioVideoFileFormat", L"vrx:Encryption", L"vrx:RemoteFileSystem", L"vrx:Downloads"}));
}

// Reading leaves what the document does not say (or says wrongly) as it was.
TEST(MediaRecorderConfigurationTest, ReadingKeepsWhatIsMissingOrRefused) {
  MRC before;
  // Both roots are filled in, so a refused root that was stored, or emptied instead of kept, would
  // change the written text.
  before.m_wsRootDirectory = L"/media/a";
  before.m_wsDownloadsRootDirectory = L"/media/d";
  before.m_bSeparateDownloadsDeviceFolders = true;
  before.m_eVideoFileFormat = MFF_AVI;
  before.m_Encryption = {false, L"oldkey"};
  before.m_RemoteFileSystem = {RFST_NONE, L"addr", L"user", L"pass"};

  // Each body holds something that must have no effect. Roots have to be absolute, without "..",
  // empty parts or control characters; format names must match in case; a key or remote details
  // count only when their feature is switched on.
  struct SCase {
    const wchar_t* wszBody;
    const wchar_t* wszWhat;
  } const cases[] = {
      {L"<vrx:VideoFileFormat>avi</vrx:VideoFileFormat>", L"a format text in the wrong case"},
      {L"<vrx:Encryption vrx:Enable=\"False\" vrx:Key=\"new\"/>", L"a key while disabled"},
      {L"<vrx:RemoteFileSystem><vrx:RemoteFileSystemType>None</vrx:RemoteFileSystemType>"
       L"<vrx:Address>x</vrx:Address><vrx:UserName>y</vrx:UserName><vrx:Password>z</vrx:Password>"
       L"</vrx:RemoteFileSystem>",
       L"remote details with type None"},
      {L"<vrx:RootDirectory>../../etc</vrx:RootDirectory>", L"a relative root"},
      {L"<vrx:RootDirectory>/media/../etc</vrx:RootDirectory>", L"a root that climbs out"},
      {L"<vrx:RootDirectory>/media//x</vrx:RootDirectory>", L"a root with an empty name"},
      {L"<vrx:Downloads vrx:RootDirectory=\"/tmp/\x01\"/>", L"a downloads root with a control character"},
      {L"", L"no vrx:Downloads"},
  };
  for (SCase const& c : cases) {
    // ReadConfig also expects the read to succeed: a refused value is skipped without failing the
    // document.
    MRC cfg = ReadConfig(ConfigDoc(L"", c.wszBody), before);
    EXPECT_EQ(Written(cfg), Written(before)) << N(c.wszWhat);
  }

  // Accepted roots, an empty one included (no storage).
  for (const wchar_t* wszRoot : {L"", L"/", L"/media/mmcblk0p1", L"/media/usb 1/"}) {
    // An empty element replaces the earlier "/media/a", whereas a missing element keeps it. The
    // text is stored as given, including a trailing slash.
    MRC cfg = ReadConfig(ConfigDoc(L"", std::wstring(L"<vrx:RootDirectory>") + wszRoot + L"</vrx:RootDirectory>"),
                         before);
    EXPECT_EQ(cfg.m_wsRootDirectory, wszRoot);
  }
}

TEST(MediaRecorderConfigurationTest, SecretsTravelOnlyWhenSwitchedOn) {
  MRC cfg;
  // Both features are off while their details are filled in, so the searches below would find
  // anything written regardless of the switch.
  cfg.m_Encryption = {false, L"k1"};
  cfg.m_RemoteFileSystem = {RFST_NONE, L"a", L"u", L"p"};
  const std::wstring wsText = Written(cfg);
  EXPECT_EQ(wsText.find(L"vrx:Key"), std::wstring::npos) << N(wsText);
  EXPECT_EQ(wsText.find(L"vrx:Password"), std::wstring::npos) << N(wsText);
  EXPECT_EQ(wsText.find(L"vrx:Address"), std::wstring::npos) << N(wsText);

  // Read over the disabled configuration, the document both turns encryption on and replaces "k1"
  // with "k2".
  MRC on = ReadConfig(ConfigDoc(L"", L"<vrx:Encryption vrx:Enable=\"True\" vrx:Key=\"k2\"/>"), cfg);
  EXPECT_TRUE(on.m_Encryption.IsActive());
  EXPECT_EQ(on.m_Encryption.m_wsKey, L"k2");
  // Enabling alone is not enough: without a key, encryption is not active.
  EXPECT_FALSE(SFileEncryption({true, L""}).IsActive());
}

TEST(MediaRecorderConfigurationTest, RootsOfTheAreas) {
  MRC cfg;
  cfg.m_wsRootDirectory = L"/media/a";
  // With no downloads root set, downloads fall back to the main root.
  EXPECT_EQ(cfg.GetRootDir(FTC_DOWNLOADS), L"/media/a");
  EXPECT_FALSE(cfg.HasSeparateDownloadsDirectory());
  // Naming the main root again does not count as a separate directory. The comparison is
  // case-sensitive, so "/media/A" below does.
  cfg.m_wsDownloadsRootDirectory = L"/media/a";
  EXPECT_FALSE(cfg.HasSeparateDownloadsDirectory());
  cfg.m_wsDownloadsRootDirectory = L"/media/A";
  EXPECT_TRUE(cfg.HasSeparateDownloadsDirectory());
  EXPECT_EQ(cfg.GetRootDir(FTC_DOWNLOADS), L"/media/A");
  EXPECT_EQ(cfg.GetRootDir(FTC_RECORDING), L"/media/a");
  EXPECT_EQ(cfg.GetRootDir(FTC_SOFTWARE_UPDATE), L"/media/a");
}

// The dated folders under the device folder, for each area.
TEST(MediaRecorderConfigurationTest, DirectoryForTime) {
  MRC cfg;
  // One root ends in a slash and the other does not; the expected paths have exactly one separator
  // in both cases.
  cfg.m_wsRootDirectory = L"/media/rec/";
  cfg.m_wsDownloadsRootDirectory = L"/media/dl";
  cfg.m_bSeparateDeviceFolders = true;
  const mu::STimeComponents tc(2014, 3, 15, 10, 20, 30);
  // Full paths lie under the unit root. The first row, for example, expects this prefix, then
  // "/rec/", then "Device 12/2014/03 March/15".
  const std::wstring wsUnit = mu::UnitPath(std::wstring(L"/media"));

  // For recordings and downloads the caller's text is replaced, so "x" disappears. A software
  // update keeps it and appends the date, which turns "keep/" into "keep/2014/03 March/15". Device
  // IDs of zero or below get no device folder even when separation is on.
  struct SCase {
    EFileTransferCategory eCategory;
    int iDeviceID;
    const wchar_t* wszStart;  // the relative text the caller passes
    const wchar_t* wszRelative;
    const wchar_t* wszRoot;
  } const cases[] = {
      {FTC_RECORDING, 12, L"x", L"Device 12/2014/03 March/15", L"/rec/"},
      {FTC_RECORDING, 0, L"x", L"2014/03 March/15", L"/rec/"},
      {FTC_RECORDING, -4, L"", L"2014/03 March/15", L"/rec/"},
      {FTC_DOWNLOADS, 12, L"x", L"2014/03 March/15", L"/dl/"},  // no device folders for downloads
      {FTC_SOFTWARE_UPDATE, 12, L"keep/", L"keep/2014/03 March/15", L"/rec/"},
  };
  for (SCase const& c : cases) {
    std::wstring wsRelative = c.wszStart, wsFull;
    ASSERT_TRUE(cfg.GetDirectoryForTime(c.eCategory, tc, c.iDeviceID, wsRelative, wsFull));
    EXPECT_EQ(wsRelative, c.wszRelative);
    EXPECT_EQ(wsFull, wsUnit + c.wszRoot + c.wszRelative);
  }

  // Downloads have their own switch; m_bSeparateDeviceFolders, on since the start of the test, did
  // not affect them.
  cfg.m_bSeparateDownloadsDeviceFolders = true;
  std::wstring wsFolder = L"untouched";
  cfg.GetDevicePrefixFolder(3, FTC_DOWNLOADS, wsFolder);
  EXPECT_EQ(wsFolder, L"Device 3/");
  wsFolder = L"untouched";
  cfg.GetDevicePrefixFolder(3, FTC_SOFTWARE_UPDATE, wsFolder);
  // This category leaves the folder text alone, which is why "keep/" survived above.
  EXPECT_EQ(wsFolder, L"untouched");

  // Without a root directory there is nowhere to store: both calls fail and leave the caller's
  // strings as they were.
  MRC none;
  std::wstring wsRelative = L"r", wsFull = L"f";
  EXPECT_FALSE(none.GetDirectoryForTime(FTC_RECORDING, tc, 12, wsRelative, wsFull));
  EXPECT_FALSE(none.CreateDirectoryForNewFile(FTC_RECORDING, tc, 12, wsRelative, wsFull));
  EXPECT_EQ(wsRelative, L"r");
  EXPECT_EQ(wsFull, L"f");
}

TEST(MediaRecorderConfigurationTest, CreatesTheFolderUnderTheUnitRoot) {
  MRC cfg;
  cfg.m_wsRootDirectory = L"/media/created";
  cfg.m_bSeparateDeviceFolders = true;
  std::wstring wsRelative, wsFull;
  // Unlike GetDirectoryForTime, this call also makes the folder on disk.
  ASSERT_TRUE(cfg.CreateDirectoryForNewFile(FTC_RECORDING, mu::STimeComponents(2014, 3, 15, 0, 0, 0), 12, wsRelative,
                                            wsFull));
  const std::string sExpected = vrxtest::UnitRoot() + "/media/created/Device 12/2014/03 March/15";
  EXPECT_EQ(N(wsFull), sExpected);
  struct stat st;
  // The path is checked on disk independently of the returned text, and it has to be a directory,
  // not just an existing entry.
  ASSERT_EQ(stat(sExpected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
