// The file commands of a monitor that claims the server's role (server
// indexed): each stored file is checked against what the monitor's user
// may do with the file's device, as the hub's own access tables give it
// (a default level per user and a level per user and device). The python
// monitor logs in over 127.0.0.1 as one of three users; every case runs on
// a fresh tree and ends with a list of another folder, which the storage
// queue answers only after the case's command has run. The same commands
// in the device's role are not checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/distribution/file_commands_rig.h"

namespace {

using vrxtest::SFileCommandsUnit;
using Cmd = SCaptureDeviceCommand;

// Devices whose files the tree holds: the viewer may see device 11 only as
// "Aware", play back device 12 ("Passive") and change device 13's
// recordings ("Active"); rec0 belongs to no device.
constexpr int kHidden = 11;
constexpr int kPlayable = 12;
constexpr int kChangeable = 13;

void AddUsers(CAccessPermissionTables& tables) {
  tables.Change([](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({L"viewer", L"viewerpw", L""});
    lists.m_vUserPasswordTable.push_back({L"manager", L"managerpw", L""});
    lists.m_vDefaultUserAccessPermissionsTable.push_back({L"viewer", DAL_PASSIVE});
    lists.m_vDefaultUserAccessPermissionsTable.push_back({L"manager", DAL_ACTIVE});
    // The unit's own device, which the commands name: the hub lets every
    // command through to the storage.
    lists.m_vUserDeviceAccessPermissionsTable.push_back({L"viewer", vrxtest::kUnitDevice, DAL_ACTIVE});
    lists.m_vUserDeviceAccessPermissionsTable.push_back({L"viewer", kHidden, DAL_AWARE});
    lists.m_vUserDeviceAccessPermissionsTable.push_back({L"viewer", kPlayable, DAL_PASSIVE});
    lists.m_vUserDeviceAccessPermissionsTable.push_back({L"viewer", kChangeable, DAL_ACTIVE});
  });
}

const char* const kLogFiles[] = {"DebugLog_2024_01_05.txt", "DeviceEvents_11.txt",  "DeviceEvents_12.txt",
                                 "DeviceLocations_11.txt",  "DeviceLocations_12.txt", "DeviceLog_13.txt",
                                 "transfers_list_11.txt",   "transfers_list_12.txt",  "Motion_11_0001.jpg",
                                 "Motion_12_0001.jpg",      "DIAG0001.log",           "notes.txt",
                                 "orphan.mp4"};

bool PlantTree(const std::string& sRoot) {
  std::error_code error;
  std::filesystem::remove_all(sRoot, error);
  const std::string sDay = sRoot + "/2024/01";
  std::filesystem::create_directories(sDay + "/old", error);
  bool bDone = vrxtest::WriteFile(sDay + "/old/kept.txt", "x");
  for (int iDevice : {0, kHidden, kPlayable, kChangeable}) {
    const std::string sBase = sDay + "/rec" + std::to_string(iDevice);
    bDone = bDone && vrxtest::WriteFile(sBase + ".mfd", vrxtest::PeerDescription(iDevice)) &&
            vrxtest::WriteFile(sBase + ".mif", "") && vrxtest::WriteFile(sBase + ".mp4", "media");
  }
  for (const char* szName : kLogFiles) bDone = bDone && vrxtest::WriteFile(sDay + "/" + szName, "log line\n");
  return bDone;
}

// The list of 2024/01 as each user sees it when checked, and unchecked.
const std::string kDay = "2024/01:";
const std::string kAllLogs =
    " 8/DebugLog_2024_01_05.txt 7/DeviceEvents_11.txt 7/DeviceEvents_12.txt 5/DeviceLocations_11.txt"
    " 5/DeviceLocations_12.txt 8/DeviceLog_13.txt 9/transfers_list_11.txt 9/transfers_list_12.txt"
    " 6/Motion_11_0001.jpg 6/Motion_12_0001.jpg 10/DIAG0001.log";
const std::string kViewerLogs =
    " 7/DeviceEvents_12.txt 5/DeviceLocations_12.txt 9/transfers_list_12.txt 6/Motion_12_0001.jpg";
// The manager holds "Active" on every device: all but the debug and modem
// logs ("View Log" is administrative).
const std::string kManagerLogs =
    " 7/DeviceEvents_11.txt 7/DeviceEvents_12.txt 5/DeviceLocations_11.txt 5/DeviceLocations_12.txt"
    " 9/transfers_list_11.txt 9/transfers_list_12.txt 6/Motion_11_0001.jpg 6/Motion_12_0001.jpg";

// The refusals a case may log.
const char* const kRejectedFromList = "Media file with no permission rejected from list";
const char* const kUploadRefused = "File access for upload was not allowed at server side";
const char* const kByFeature = "Server file access denied by device feature";
const char* const kByDefault = "Server file access denied by default permission";
const char* const kUnidentified = "Server file access denied of unidentified file";
const char* const kDirectoryRefused = "Delete directory permission denied";
const char* const kRefusals[] = {kRejectedFromList, kByFeature, kByDefault, kUnidentified, kUploadRefused,
                                 kDirectoryRefused};

struct SCase {
  const char* szUser;
  EMachineRole eRole;
  Cmd::ECommandType eType;
  const wchar_t* wszDirectory;
  const wchar_t* wszName;
  const wchar_t* wszNewName;
  std::string sLists;                 // the lists sent back, joined by " | "
  std::set<std::string> setRefusals;  // exactly these refusals logged
  const char* szGone;                 // a path below 2024/01 that must be gone ("" none)
  const char* szKept;                 // one that must still be there
  bool bFetched;                      // file blocks came for the file content command
};

std::string CaseName(const SCase& c) {
  return std::string(c.szUser) + (c.eRole == MR_SERVER ? " server " : " device ") +
         std::to_string(static_cast<int>(c.eType)) + " " + vrxtest::Narrow(c.wszDirectory) + "/" +
         vrxtest::Narrow(c.wszName);
}

bool HasFileBlock(const vrxtest::CMediaMonitor& monitor) {
  for (const std::string& sBody : monitor.Parsed().vOther)
    if (sBody.size() > 3 && (sBody[3] == SBinaryPacketFields::BPT_FILE_BLOCK ||
                             sBody[3] == SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK))
      return true;
  return false;
}

TEST(RecordingFilePermissionsPeer, ServerIndexedCommandsFollowTheUsersDeviceLevels) {
  SFileCommandsUnit rig;
  ASSERT_TRUE(rig.unit.bServing);
  AddUsers(*rig.unit.hub->GetAccessPermissionTables());
  const std::string sViewerList = kDay + " 4/old" + kViewerLogs + " 2/rec0 2/rec12 2/rec13";
  const SCase cases[] = {
      // Lists: refused recordings are logged, refused logs and images left
      // out silently, folders always listed.
      {"viewer", MR_SERVER, Cmd::CMD_GET_RECORDINGS_LIST, L"2024/01", L"", L"", sViewerList, {kRejectedFromList},
       "", "", false},
      {"manager", MR_SERVER, Cmd::CMD_GET_RECORDINGS_LIST, L"2024/01", L"", L"",
       kDay + " 4/old" + kManagerLogs + " 2/rec0 2/rec11 2/rec12 2/rec13", {}, "", "", false},
      {"admin", MR_SERVER, Cmd::CMD_GET_RECORDINGS_LIST, L"2024/01", L"", L"",
       kDay + " 4/old" + kAllLogs + " 2/rec0 2/rec11 2/rec12 2/rec13", {}, "", "", false},
      // File content: the file's own feature, at "Passive" for a file of no
      // device.
      {"viewer", MR_SERVER, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"rec11.mp4", L"", "",
       {kByFeature, kUploadRefused}, "", "", false},
      {"viewer", MR_SERVER, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"rec12.mp4", L"", "", {}, "", "", true},
      {"viewer", MR_SERVER, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"rec0.mp4", L"", "", {}, "", "", true},
      {"viewer", MR_SERVER, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"DeviceLocations_11.txt", L"", "",
       {kByFeature, kUploadRefused}, "", "", false},
      {"viewer", MR_SERVER, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"DeviceLocations_12.txt", L"", "", {}, "",
       "", true},
      {"viewer", MR_SERVER, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"orphan.mp4", L"", "",
       {kUnidentified, kUploadRefused}, "", "", false},
      {"viewer", MR_SERVER, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"notes.txt", L"", "",
       {kUnidentified, kUploadRefused}, "", "", false},
      // Delete and rename: "Modify Recordings" at "Active" on the device, or
      // the default level "Active" for a file of no device.
      {"viewer", MR_SERVER, Cmd::CMD_DELETE_RECORDING, L"2024/01", L"rec12", L"", "", {kByFeature}, "",
       "rec12.mfd", false},
      {"viewer", MR_SERVER, Cmd::CMD_DELETE_RECORDING, L"2024/01", L"rec0", L"", "", {kByDefault}, "", "rec0.mfd",
       false},
      {"viewer", MR_SERVER, Cmd::CMD_DELETE_RECORDING, L"2024/01", L"rec13", L"",
       kDay + " 4/old" + kViewerLogs + " 2/rec0 2/rec12", {kRejectedFromList}, "rec13.mfd", "", false},
      {"manager", MR_SERVER, Cmd::CMD_DELETE_RECORDING, L"2024/01", L"rec0", L"",
       kDay + " 4/old" + kManagerLogs + " 2/rec11 2/rec12 2/rec13", {}, "rec0.mp4", "", false},
      {"viewer", MR_SERVER, Cmd::CMD_RENAME_RECORDING, L"2024/01", L"rec12", L"trip", "", {kByFeature}, "trip.mfd",
       "rec12.mfd", false},
      {"viewer", MR_SERVER, Cmd::CMD_RENAME_RECORDING, L"2024/01", L"rec13", L"trip",
       kDay + " 4/old" + kViewerLogs + " 2/rec0 2/rec12 2/trip", {kRejectedFromList}, "rec13.mfd", "trip.mfd",
       false},
      // Delete directory: the user's default level against the command's.
      {"viewer", MR_SERVER, Cmd::CMD_DELETE_DIRECTORY, L"2024/01/old", L"", L"", "", {kDirectoryRefused}, "",
       "old/kept.txt", false},
      {"manager", MR_SERVER, Cmd::CMD_DELETE_DIRECTORY, L"2024/01/old", L"", L"",
       kDay + kManagerLogs + " 2/rec0 2/rec11 2/rec12 2/rec13", {}, "old", "", false},
      // The device's role: nothing checked per file.
      {"viewer", MR_DEVICE, Cmd::CMD_GET_RECORDINGS_LIST, L"2024/01", L"", L"",
       kDay + " 4/old" + kAllLogs + " 2/rec0 2/rec11 2/rec12 2/rec13", {}, "", "", false},
      {"viewer", MR_DEVICE, Cmd::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"rec11.mp4", L"", "", {}, "", "", true},
      {"viewer", MR_DEVICE, Cmd::CMD_DELETE_RECORDING, L"2024/01", L"rec11", L"",
       kDay + " 4/old" + kAllLogs + " 2/rec0 2/rec12 2/rec13", {}, "rec11.mfd", "", false},
      {"viewer", MR_DEVICE, Cmd::CMD_RENAME_RECORDING, L"2024/01", L"rec0", L"trip",
       kDay + " 4/old" + kAllLogs + " 2/rec11 2/rec12 2/rec13 2/trip", {}, "rec0.mfd", "trip.mfd", false},
      {"viewer", MR_DEVICE, Cmd::CMD_DELETE_DIRECTORY, L"2024/01/old", L"", L"",
       kDay + kAllLogs + " 2/rec0 2/rec11 2/rec12 2/rec13", {}, "old", "", false},
  };
  IScheduler* pStorage = rig.unit.hub->GetLocalStorageScheduler();
  const std::string sDay = rig.sRoot + "/2024/01";
  for (const SCase& c : cases) {
    SCOPED_TRACE(CaseName(c));
    ASSERT_TRUE(PlantTree(rig.sRoot));
    rig.unit.hub.Logger().Clear();
    vrxtest::CMediaMonitor monitor;
    // The list of another folder comes after the case's command has run
    // (one storage queue, in order).
    ASSERT_TRUE(monitor.Start(rig.unit.iPort, c.szUser, std::string(c.szUser) + "pw",
                              {rig.Command(c.eType, c.wszDirectory, c.wszName, c.wszNewName, c.eRole),
                               rig.Command(Cmd::CMD_GET_RECORDINGS_LIST, L"mark")}));
    auto lists = [&] {
      std::vector<std::string> vLists = vrxtest::ListsReceived(monitor);
      const bool bMarked = !vLists.empty() && vLists.back() == "mark:";
      if (bMarked) vLists.pop_back();
      return std::make_pair(bMarked, vLists);
    };
    ASSERT_TRUE(rig.unit.Pump([&] {
      if (pStorage) (void)pStorage->Poll();
      return lists().first && (!c.bFetched || HasFileBlock(monitor));
    })) << rig.unit.hub.Logger().Dump();
    std::string sLists;
    for (const std::string& sList : lists().second) sLists += (sLists.empty() ? "" : " | ") + sList;
    EXPECT_EQ(sLists, c.sLists);
    std::set<std::string> setRefusals;
    for (const char* szRefusal : kRefusals)
      if (rig.unit.hub.Logger().Count(szRefusal) > 0) setRefusals.insert(szRefusal);
    EXPECT_EQ(setRefusals, c.setRefusals) << rig.unit.hub.Logger().Dump();
    if (*c.szGone) {
      EXPECT_FALSE(std::filesystem::exists(sDay + "/" + c.szGone));
    }
    if (*c.szKept) {
      EXPECT_TRUE(std::filesystem::exists(sDay + "/" + c.szKept));
    }
    EXPECT_EQ(HasFileBlock(monitor), c.bFetched);
    // A refused recording is named in its log line.
    for (const auto& logged : rig.unit.hub.Logger().Find(kRejectedFromList))
      EXPECT_EQ(logged.vParameters, (std::vector<std::pair<std::string, std::string>>{{"Directory", "2024/01"},
                                                                                      {"File", "rec11"}}));
  }
}

}  // namespace
