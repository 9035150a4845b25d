// The recordings list and file commands of a hub serving 127.0.0.1, sent
// by a python monitor (media_monitor.py, written apart from the unit) that
// logs in as a test user: it lists a folder, renames and deletes a
// recording and deletes a directory; each change brings the new list of
// its folder, in the list order folders, logs, recordings by name, and a
// directory that leaves the root changes nothing; and a peer fetches a
// stored file with the file content command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/distribution/file_commands_rig.h"

namespace {

using vrxtest::ListsReceived;
using vrxtest::PeerDescription;
using vrxtest::SFileCommandsUnit;

TEST(RecordingFileCommandsPeer, AMonitorListsRenamesAndDeletesOverLoopback) {
  SFileCommandsUnit rig;
  ASSERT_TRUE(rig.unit.bServing);
  const std::string sDay = rig.sRoot + "/2024/01";
  std::error_code error;
  std::filesystem::create_directories(sDay + "/old", error);
  std::filesystem::create_directories(rig.sRoot + "/2023/12", error);
  for (const char* szBase : {"rec1", "rec2"}) {
    ASSERT_TRUE(vrxtest::WriteFile(sDay + "/" + szBase + ".mfd", PeerDescription(vrxtest::kUnitDevice)));
    ASSERT_TRUE(vrxtest::WriteFile(sDay + "/" + szBase + ".mif", ""));
    ASSERT_TRUE(vrxtest::WriteFile(sDay + "/" + szBase + ".mp4", "media"));
  }
  ASSERT_TRUE(vrxtest::WriteFile(sDay + "/DebugLog_2024_01_05.txt", "log"));

  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(
      rig.unit.iPort, "admin", "adminpw",
      {rig.Command(SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST, L"2024/01"),
       rig.Command(SCaptureDeviceCommand::CMD_RENAME_RECORDING, L"2024/01", L"rec1", L"trip"),
       rig.Command(SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"2024/01", L"rec2"),
       rig.Command(SCaptureDeviceCommand::CMD_DELETE_RECORDING, L"..", L"rec2"),
       rig.Command(SCaptureDeviceCommand::CMD_DELETE_DIRECTORY, L"2023/12")}));
  // The storage commands run on the storage scheduler (the main one here).
  IScheduler* pStorage = rig.unit.hub->GetLocalStorageScheduler();
  ASSERT_TRUE(rig.unit.Pump([&] {
    if (pStorage) (void)pStorage->Poll();
    return ListsReceived(monitor).size() >= 4 && monitor.Answered();
  })) << [&] {
    std::string s;
    for (const auto& m : rig.unit.hub.Logger().Messages()) {
      s += m.sText;
      for (const auto& p : m.vParameters) s += " " + p.first + "=" + p.second;
      s += "\n";
    }
    return s;
  }();
  EXPECT_EQ(ListsReceived(monitor),
            (std::vector<std::string>{"2024/01: 4/old 8/DebugLog_2024_01_05.txt 2/rec1 2/rec2",
                                      "2024/01: 4/old 8/DebugLog_2024_01_05.txt 2/rec2 2/trip",
                                      "2024/01: 4/old 8/DebugLog_2024_01_05.txt 2/trip", "2023:"}));
  EXPECT_FALSE(std::filesystem::exists(rig.sRoot + "/2023/12"));
  EXPECT_TRUE(std::filesystem::exists(rig.sRoot + "/2023"));
}

// A file fetched with the file content command by a python peer that
// acknowledges each block (file_request_peer.py): the file it writes is
// sha256-equal to the stored one, also under a unit root moved away from
// "/" as in every test.
TEST(RecordingFileCommandsPeer, AMonitorFetchesAStoredFileOverLoopback) {
  SFileCommandsUnit rig;
  ASSERT_TRUE(rig.unit.bServing);
  const std::string sDay = rig.sRoot + "/2024/01";
  std::error_code error;
  std::filesystem::create_directories(sDay, error);
  std::string sMedia;
  for (int i = 0; i < 30000; ++i) sMedia.push_back(static_cast<char>((i * 7919) % 251));
  ASSERT_TRUE(vrxtest::WriteFile(sDay + "/rec1.mp4", sMedia));

  const std::string sRequest = rig.Command(SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT, L"2024/01", L"rec1.mp4");
  ASSERT_FALSE(sRequest.empty());
  const std::string sOutput = rig.temp.File("fetched.mp4");
  const std::string sLog = rig.temp.File("peer.txt");
  const pid_t pid = vrxtest::SpawnWithOutput(
      {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/distribution/file_request_peer.py",
       std::to_string(rig.unit.iPort), vrxtest::Narrow(mu::g_wszSystemNamespaceURI), "admin", "adminpw", "Recording",
       "2024/01", "rec1.mp4", std::to_string(sMedia.size()), "31", sOutput, "50", "", sRequest.substr(5), "9"},
      sLog, sLog);
  ASSERT_GT(pid, 0);
  IScheduler* pStorage = rig.unit.hub->GetLocalStorageScheduler();
  const int iExit = vrxtest::WaitForPeer(pid, [&](const std::function<bool()>& fnEnded) {
    return rig.unit.Pump([&] {
      if (pStorage) (void)pStorage->Poll();
      return fnEnded();
    });
  });
  ASSERT_EQ(iExit, 0) << vrxtest::ReadFile(sLog);
  auto sha256 = [](const std::string& sPath) {
    const std::string sLine = vrxtest::ShellOutput("sha256sum '" + sPath + "'");
    return sLine.substr(0, sLine.find(' '));
  };
  EXPECT_EQ(sha256(sDay + "/rec1.mp4").size(), 64u);
  EXPECT_EQ(sha256(sOutput), sha256(sDay + "/rec1.mp4"));
}

}  // namespace
