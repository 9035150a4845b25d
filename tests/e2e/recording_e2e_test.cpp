// The built mediaunit on a temporary root, as a power cut leaves it: the
// settings a new unit writes cut its own recordings by size, and its log is
// on disk when the process is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "support/e2e/unit_run.h"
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
  return sOut;
}

TEST(RecordingEndToEnd, ANewUnitCutsItsRecordingsAtFiftyMillionBytes) {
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

}  // namespace
