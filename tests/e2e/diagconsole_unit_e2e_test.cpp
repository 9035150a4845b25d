// The diagnostic console on the running mediaunit's pipes, typed at in
// tmux: the parameters load, "diag list" numbers the unit's own diagnostic
// types, "diag N" fetches the resources report and the location estimation
// history (motion estimation on, over the sensors' model) and "log" the
// crash and application logs; a python3 client on the same pipes then reads
// the same texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "tools/terminals/tmux_session.h"

namespace {

using vrxtest::CUnitRun;
using vrxtest::ShellQuote;

bool IsFifo(const std::string& s) {
  struct stat st = {};
  return lstat(s.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The number "diag list" gave the type: "NN: Name" on the screen.
std::string Numbered(const std::string& sScreen, const std::string& sName) {
  const size_t n = sScreen.find(": " + sName + "\n");
  return n == std::string::npos || n < 2 ? "" : sScreen.substr(n - 2, 2);
}

// A line of the location history: "x, y" in metres (%.3f, %.2f).
bool IsPositionLine(const std::string& sLine) {
  const size_t n = sLine.find(", ");
  if (n == std::string::npos || n == 0 || n + 2 >= sLine.size()) return false;
  for (size_t i = 0; i < sLine.size(); ++i) {
    if (i == n || i == n + 1) continue;
    const char c = sLine[i];
    if (!(isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  return true;
}

std::string FirstLine(const std::string& s) {
  const size_t n = s.find_first_of("\r\n");
  return n == std::string::npos ? s : s.substr(0, n);
}

TEST(MediaUnitDiagConsole, ListsFetchesAndPrintsTheLogsAsAPythonClientReadsThem) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  // The accelerometer and magnetometer the location estimation needs, and
  // the estimation switched on in the parameters file a first run wrote.
  const std::string sModelLog = dir.File("model.log");
  vrxtest::MakeParentFolders(sRoot + "/etc/velmarix/data/VRX/MagnetometerOffsets.txt");
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/etc/velmarix/data/VRX/MagnetometerOffsets.txt", "0 0 0\n"));
  vrxtest::CChildProgram model;
  ASSERT_TRUE(model.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/i2c_sensors_model.py", "--root",
                           sRoot, "--noise", "0", "--centre", "0", "0", "0", "--radius", "1000"},
                          false, sModelLog));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sModelLog).find("model ready") != std::string::npos; }, 60));
  const int iPort = vrxtest::FreeTcpPort();
  ASSERT_TRUE(vrxtest::WriteFactorySettings(sRoot, iPort, dir.File("out0.txt"), {}))
      << vrxtest::ReadFile(dir.File("out0.txt"));
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml",
                                     {{"<vrx:MotionEstimation vrx:Enable=\"False\"/>",
                                       "<vrx:MotionEstimation vrx:Enable=\"True\"/>"}}));
  CUnitRun run(sRoot, iPort, dir.File("out.txt"));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out.txt"));
  const std::string sLogFile = sRoot + CUnitRun::kLogFile;
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    return vrxtest::ReadFile(sLogFile).find("Starting motion estimation thread.") != std::string::npos;
  }, 60)) << vrxtest::ReadFile(sLogFile);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return IsFifo(sRoot + "/tmp/vrx_app_in.pipe") && IsFifo(sRoot + "/tmp/vrx_app_out.pipe"); }, 30));
  // A crash log for "log" to show.
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/etc/velmarix/data/VRX/Crashes.txt", "crash one\ncrash two\n"));

  vrxtest::CTmuxSession tmux(dir.Path());
  ASSERT_TRUE(tmux.Start("VRX_ROOT=" + ShellQuote(sRoot) + " " +
                         ShellQuote(vrxtest::BuildDir() + "/tools/diagconsole/main/diagconsole")));
  ASSERT_TRUE(tmux.WaitForText("Parameters Loaded.")) << tmux.Screen();
  tmux.Line("diag list");
  ASSERT_TRUE(tmux.WaitForText(": Resources\n")) << tmux.Screen();
  const std::string sNumber = Numbered(tmux.Screen(), "Resources");
  const std::string sHistoryNumber = Numbered(tmux.Screen(), "Location Estimation History");
  ASSERT_FALSE(sNumber.empty()) << tmux.Screen();
  ASSERT_FALSE(sHistoryNumber.empty()) << tmux.Screen();
  EXPECT_EQ(Numbered(tmux.Screen(), "Crashes"), "01");
  tmux.Line("diag " + std::to_string(atoi(sNumber.c_str())));
  // The estimator keeps its first position a second or more after its
  // thread starts: the history is asked again until the console shows one,
  // so that the python3 client below reads the positions the console showed.
  // A command typed while the one before still prints is echoed inside that
  // output, so the answers are counted by their own lines.
  const std::string sAskHistory = "diag " + std::to_string(atoi(sHistoryNumber.c_str()));
  const auto Answers = [&](size_t* pnEmpty) {  // whether a position is on the screen
    *pnEmpty = 0;
    bool bPosition = false;
    for (const std::string& sLine : vrxtest::SplitLines(tmux.Screen())) {
      if (sLine == "No positions history written.") ++*pnEmpty;
      bPosition = bPosition || IsPositionLine(sLine);
    }
    return bPosition;
  };
  for (size_t nAsked = 1;; ++nAsked) {
    tmux.Line(sAskHistory);
    size_t nEmpty = 0;
    bool bPosition = false;
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return (bPosition = Answers(&nEmpty)) || nEmpty >= nAsked; }, 30))
        << tmux.Screen();
    if (bPosition) break;
    ASSERT_LT(nAsked, 100u) << "no position kept\n" << tmux.Screen();
    usleep(300000);
  }
  // The whole history printed before the next command is typed.
  std::string sBefore = tmux.Screen();
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    usleep(300000);
    const std::string sNow = tmux.Screen();
    const bool bSettled = sNow == sBefore;
    sBefore = sNow;
    return bSettled;
  }, 30));
  tmux.Line("log");
  ASSERT_TRUE(tmux.WaitForText("crash two")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitForText("Application Log")) << tmux.Screen();
  tmux.Line("exit");
  EXPECT_EQ(tmux.WaitExit(), 0) << tmux.Screen();
  const std::string sScreen = tmux.Screen();

  // The same requests from python3 after the console let the pipes go.
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("steps.txt"), "send 71\nexpect 72 0 save min.xml\nsend 100 " +
                                                            std::to_string(atoi(sNumber.c_str()) - 1) +
                                                            "\nexpect 101 * save resources.txt\nsend 100 " +
                                                            std::to_string(atoi(sHistoryNumber.c_str()) - 1) +
                                                            "\nexpect 101 * save history.txt\nsend 67\nexpect 68 0 save log.txt\n"));
  std::string sTool;
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/binctl_commands_client.py",
                              sRoot + "/tmp/vrx_app_in.pipe", sRoot + "/tmp/vrx_app_out.pipe", dir.Path(),
                              dir.File("steps.txt")},
                             &sTool),
            0)
      << sTool;
  const std::string sResources = FirstLine(vrxtest::ReadFile(dir.File("resources.txt")));
  ASSERT_FALSE(sResources.empty());
  EXPECT_NE(sScreen.find(sResources), std::string::npos) << sResources << "\n" << sScreen;
  // The history as the python3 client read it, each line on the console.
  const std::string sHistory = vrxtest::ReadFile(dir.File("history.txt"));
  ASSERT_FALSE(sHistory.empty());
  for (std::string sLine : vrxtest::SplitLines(sHistory)) {
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    if (sLine.empty()) continue;
    EXPECT_NE(sScreen.find(sLine), std::string::npos) << sLine << "\n" << sScreen;
  }
  const std::string sLog = vrxtest::ReadFile(dir.File("log.txt"));
  EXPECT_NE(sLog.find("Crashes Log\r\n===========\r\ncrash one\r\ncrash two\r\n"), std::string::npos) << sLog;
  EXPECT_NE(sScreen.find("Crashes Log"), std::string::npos);
  EXPECT_NE(run.Terminate(), -1);
}

}  // namespace
