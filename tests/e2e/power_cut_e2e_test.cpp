// The built mediaunit on a temporary root, as a power cut leaves it: the
// settings a new unit writes cut its own recordings by size, and its log is
// on disk when the process is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

using vrxtest::CUnitRun;

// The text of the first element of that local name, read by xmllint.
std::string XPathText(const std::string& sFile, const std::string& sLocalName) {
  std::string sOut;
  const std::string sPath = "string(//*[local-name()='" + sLocalName + "'])";
  if (vrxtest::RunTool({"/usr/bin/xmllint", "--xpath", sPath, sFile}, &sOut) != 0) return "";
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return sOut;
}

TEST(PowerCutEndToEnd, ANewUnitCutsItsRecordingsAtFiftyMillionBytes) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  CUnitRun run(sRoot, iPort, dir.File("out.txt"));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out.txt"));
  const std::string sFile = sRoot + kParamsFile;
  EXPECT_EQ(XPathText(sFile, "FileSizeSplitThreshold"), "50000000") << vrxtest::ReadFile(sFile);
  EXPECT_EQ(run.Terminate(), 2);
}

TEST(PowerCutEndToEnd, TheLogOfTheLastTenSecondsSurvivesAKill) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sLog = sRoot + CUnitRun::kLogFile;
  const std::string sLine = "User Rejection (internal permissions) User Name=\"admin\" Remote Address=\"127.0.0.1\"";
  {
    const int iPort = vrxtest::FreeTcpPort();
    CUnitRun run(sRoot, iPort, dir.File("out.txt"));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out.txt"));
    // A monitor comes and is turned away: the unit logs it on its console
    // and, within ten seconds, in its log file.
    vrxtest::CXmlMonitor monitor;
    ASSERT_TRUE(monitor.Start(iPort, "admin", "admin"));
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] { return vrxtest::ReadFile(dir.File("out.txt")).find(sLine) != std::string::npos; }, 30))
        << vrxtest::ReadFile(dir.File("out.txt"));
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sLog).find(sLine) != std::string::npos; }, 11));
  }  // SIGKILL
  EXPECT_NE(vrxtest::ReadFile(sLog).find(sLine), std::string::npos) << vrxtest::ReadFile(sLog);
}

}  // namespace
