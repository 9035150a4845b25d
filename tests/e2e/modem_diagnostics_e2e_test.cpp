// The running mediaunit with a Quectel modem (2c7c:0125 in the USB sysfs
// model under its root) and modem diagnostics on: it runs the diagnostics
// tool of its program folder (a script here) on the tracker "Quectel DM
// Log", whose lines reach mediaunit.log. A tool that ends is reaped (no
// zombie child of the unit); at the unit's SIGTERM a running tool gets
// SIGTERM too.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kParamsFolder[] = "/etc/velmarix/data/VRX/";

// The children of a process as "<pid> <state>", from /proc.
std::vector<std::string> ChildrenOf(pid_t pidParent) {
  std::vector<std::string> v;
  DIR* pDir = opendir("/proc");
  if (!pDir) return v;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string sName = pEntry->d_name;
    if (sName.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> vFields = vrxtest::ProcStatFields("/proc/" + sName + "/stat");
    if (vFields.size() < 2) continue;
    if (std::atoi(vFields[1].c_str()) == static_cast<int>(pidParent)) v.push_back(sName + " " + vFields[0]);
  }
  closedir(pDir);
  return v;
}

bool HasZombie(const std::vector<std::string>& vChildren) {
  for (const std::string& s : vChildren)
    if (s.size() > 2 && s.compare(s.size() - 2, 2, " Z") == 0) return true;
  return false;
}

size_t Count(const std::string& sText, const std::string& sPart) {
  size_t nCount = 0;
  for (size_t n = sText.find(sPart); n != std::string::npos; n = sText.find(sPart, n + 1)) ++nCount;
  return nCount;
}

class MediaUnitModemDiagnostics : public testing::Test {
 protected:
  MediaUnitModemDiagnostics() : m_sRoot(m_Dir.File("root")), m_iPort(vrxtest::FreeTcpPort()) {}

  // The settings of a first run with diagnostics switched on, the modem in
  // the USB model and the tool in the program folder: it prints two lines,
  // notes its id and a SIGTERM, and stays (at most two minutes).
  void SetUpUnit() {
    ASSERT_TRUE(vrxtest::WriteFactorySettings(m_sRoot, m_iPort, m_Dir.File("out0.txt"), {}))
        << vrxtest::ReadFile(m_Dir.File("out0.txt"));
    bool bSwitched = false;
    for (const char* szFile : {"DeviceApplicationParameters.xml", "ConnectionParameters.xml"}) {
      const std::string sPath = m_sRoot + kParamsFolder + szFile;
      // The AT manager: without its ports it ends at once at shutdown.
      bSwitched = bSwitched || vrxtest::ReplaceInFile(sPath, {{"vrx:ModemInterfaceType=\"Default\"",
                                                               "vrx:ModemInterfaceType=\"AT+PPP\""},
                                                              {"vrx:ModemDiagnostics=\"False\"",
                                                               "vrx:ModemDiagnostics=\"True\""}});
    }
    ASSERT_TRUE(bSwitched) << "no vrx:ModemDiagnostics in the parameters";
    for (const auto& file : {std::make_pair("idVendor", "2c7c\n"), std::make_pair("idProduct", "0125\n")}) {
      const std::string sPath = m_sRoot + "/sys/bus/usb/devices/1-1/" + file.first;
      vrxtest::MakeParentFolders(sPath);
      ASSERT_TRUE(vrxtest::WriteFile(sPath, file.second));
    }
    const std::string sTool = m_sRoot + "/usr/velmarix/bin/QXDM.exe";
    vrxtest::MakeParentFolders(sTool);
    vrxtest::MakeParentFolders(PidFile());
    ASSERT_TRUE(vrxtest::WriteFile(
        sTool, "#!/bin/sh\n"
               "echo \"QXDM capture $*\"\n"
               "echo 'QXDM line two'\n"
               "trap 'echo stopped > " + StoppedFile() + "; exit 0' TERM\n"
               "echo $$ > " + PidFile() + ".part && mv " + PidFile() + ".part " + PidFile() + "\n"
               "i=0\n"
               "while [ $i -lt 120 ]; do sleep 1 >/dev/null 2>&1 & wait $!; i=$((i+1)); done\n"));
    ASSERT_EQ(chmod(sTool.c_str(), 0755), 0);
  }

  std::string PidFile() const { return m_sRoot + "/var/tmp/qxdm.pid"; }
  std::string StoppedFile() const { return m_sRoot + "/var/tmp/qxdm.stopped"; }
  std::string Log() const { return vrxtest::ReadFile(m_sRoot + CUnitRun::kLogFile); }

  // Starts the unit; the tool's id once it has logged its lines the
  // iRun-th time, else 0.
  pid_t WaitForTool(CUnitRun& run, size_t nRun) {
    if (!run.Started()) return 0;
    const bool bSeen = vrxtest::WaitUntil(
        [&] {
          return Count(Log(), "Quectel DM Log: QXDM line two") >= nRun && Exists(PidFile());
        },
        60);
    return bSeen ? static_cast<pid_t>(std::atoi(vrxtest::ReadFile(PidFile()).c_str())) : 0;
  }
  static bool Exists(const std::string& s) {
    struct stat st;
    return stat(s.c_str(), &st) == 0;
  }

  vrxtest::TempDir m_Dir;
  const std::string m_sRoot;
  const int m_iPort;
};

TEST_F(MediaUnitModemDiagnostics, TheToolsLinesReachTheLogAndItIsReapedThenStoppedAtSigterm) {
  ASSERT_NO_FATAL_FAILURE(SetUpUnit());
  {
    // A tool that ends during the run is reaped by its tracker.
    CUnitRun run(m_sRoot, m_iPort, m_Dir.File("out1.txt"));
    const pid_t pidTool = WaitForTool(run, 1);
    ASSERT_GT(pidTool, 0) << Log() << vrxtest::ReadFile(m_Dir.File("out1.txt"));
    const std::string sLog = Log();
    EXPECT_NE(sLog.find("Starting Quectel DM Log"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("Quectel DM Log: QXDM capture -f " + m_sRoot + "/usr/velmarix/bin/diag_start_ec25.dat -s "),
              std::string::npos)
        << sLog;
    // It runs as the unit's child (the scan sees it), not a zombie.
    const std::vector<std::string> vBefore = ChildrenOf(run.Pid());
    EXPECT_FALSE(HasZombie(vBefore)) << testing::PrintToString(vBefore);
    bool bListed = false;
    for (const std::string& s : vBefore) bListed = bListed || s.rfind(std::to_string(pidTool) + " ", 0) == 0;
    EXPECT_TRUE(bListed) << testing::PrintToString(vBefore);
    ASSERT_EQ(kill(pidTool, SIGTERM), 0);
    EXPECT_TRUE(vrxtest::WaitUntil(
        [&] { return Log().find("Quectel DM Log exited with exit code = 0") != std::string::npos; }, 60))
        << Log();
    // Gone from /proc altogether: reaped, not left a zombie.
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return !Exists("/proc/" + std::to_string(pidTool)); }, 30));
    EXPECT_FALSE(HasZombie(ChildrenOf(run.Pid()))) << testing::PrintToString(ChildrenOf(run.Pid()));
    EXPECT_EQ(run.Terminate(), 2);
  }
  ASSERT_EQ(std::remove(StoppedFile().c_str()), 0);
  ASSERT_EQ(std::remove(PidFile().c_str()), 0);
  {
    // A tool still running when the unit is told to stop gets SIGTERM.
    CUnitRun run(m_sRoot, m_iPort, m_Dir.File("out2.txt"));
    const pid_t pidTool = WaitForTool(run, 2);
    ASSERT_GT(pidTool, 0) << Log() << vrxtest::ReadFile(m_Dir.File("out2.txt"));
    EXPECT_FALSE(Exists(StoppedFile()));
    EXPECT_EQ(run.Terminate(), 2);
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return Exists(StoppedFile()); }, 30)) << Log();
    EXPECT_NE(Log().find("Terminating Quectel DM Log PID " + std::to_string(pidTool)), std::string::npos)
        << Log() << vrxtest::ReadFile(m_Dir.File("out2.txt"));
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return kill(pidTool, 0) != 0; }, 30));
  }
}

}  // namespace
