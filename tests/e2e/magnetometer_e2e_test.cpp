// The running mediaunit on a temporary root that holds the sensors' model
// (scripts/i2c_sensors_model.py turning the unit over a sphere around its
// hard-iron centre): start-up finds the magnetometer by its folder, and its
// "Magnetometer" interface under "/DeviceInterface/" calibrates it to the
// model's centre, through curl and in headless Chromium (Calibrate, the
// page's own refresh); another site's request to delete the calibration is
// refused and leaves the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/admin/admin_browser_run.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

// Both paths start with a slash and are appended to sRoot, so the test reads the unit's files
// under the temporary root and not the host's own /etc.
const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kOffsetsFile[] = "/etc/velmarix/data/VRX/MagnetometerOffsets.txt";
// StartUnit has AdminClient run these steps with the one-time password as pw. The two printed
// pages are the text it compares with. The name and password of the added user must match those in
// Fetch and in the browser script's arguments.
const char kAddUserSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('keeper', 'k33per')))\n";

std::string Fetch(int iPort, const std::string& sTarget, const std::vector<std::string>& vHeaders = {}) {
  // With --anyauth curl asks first without using the credentials and repeats the request with the
  // method the server offers. As -i keeps the headers, the output can hold several responses.
  std::vector<std::string> vArgs = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "--anyauth", "-u", "keeper:k33per"};
  for (const std::string& s : vHeaders) vArgs.insert(vArgs.end(), {"-H", s});
  vArgs.push_back("http://127.0.0.1:" + std::to_string(iPort) + sTarget);
  std::string sOut;
  (void)vrxtest::RunTool(vArgs, &sOut);
  // The last status line starts the final answer, so a 401 challenge followed by a 200 yields only
  // the 200 part. Without a status line the whole output is returned, which keeps curl's text for
  // the failure message.
  const size_t nLast = sOut.rfind("HTTP/1.1 ");
  return nLast == std::string::npos ? sOut : sOut.substr(nLast);
}

bool Has(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

// The sensors' model on the root, ended with the test.
class CSensorsModel {
 public:
  CSensorsModel(const std::string& sRoot, const std::string& sLog) {
    // The centre 10, -20, 30 is the truth both tests compare the offsets with; change them
    // together.
    m_pid = vrxtest::SpawnWithOutput({"/usr/bin/python3", std::string(vrxtest::SourceDir()) + "/scripts/i2c_sensors_model.py",
                                      "--root", sRoot, "--motion", "sphere", "--on-read", "--centre", "10", "-20", "30",
                                      "--radius", "100", "--noise", "2", "--seed", "75"},
                                     sLog);
  }
  ~CSensorsModel() {
    // A pid of -1 must not reach kill, which would signal every process the test may signal.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    // Reaps the model, so it is gone before the temporary folder it works in is removed.
    waitpid(m_pid, nullptr, 0);
  }
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

// The model on a fresh root, then the unit on it with the user "keeper".
class MagnetometerEndToEnd : public ::testing::Test {
 protected:
  MagnetometerEndToEnd()
      : sRoot(dir.File("root")), sOut(dir.File("out.txt")), sModelLog(dir.File("model.log")), model(sRoot, sModelLog) {}
  // False, with the failure reported, when the model or the unit did not start.
  bool StartUnit() {
    EXPECT_TRUE(model.Started());
    // The unit looks for the magnetometer at start-up, so the model must be ready before the unit
    // is started.
    if (!vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sModelLog), "model ready"); }, 60)) return false;
    pRun.reset(new vrxtest::CUnitRun(sRoot, iPort, sOut, {"-nousbroleio"}));
    if (!pRun->Started() || !pRun->WaitForLoop(1)) {
      ADD_FAILURE() << vrxtest::ReadFile(sOut);
      return false;
    }
    // The ID comes from the parameters file and forms part of the interface's address. A missing
    // or non-numeric value gives 0 in atoi and fails the check below.
    sID = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
    EXPECT_GT(atoi(sID.c_str()), 0);
    return vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps) == "main_menu\nusers\n";
  }

  // Members are built in this order and destroyed in reverse: the paths need dir, the model needs
  // the paths, and pRun goes before the model and the folder.
  vrxtest::TempDir dir;
  const std::string sRoot, sOut, sModelLog;
  CSensorsModel model;
  const int iPort = vrxtest::FreeTcpPort();
  std::unique_ptr<vrxtest::CUnitRun> pRun;
  std::string sID;
};

TEST_F(MagnetometerEndToEnd, TheUnitFindsTheModelsMagnetometerAndCalibratesIt) {
  ASSERT_TRUE(StartUnit());
  EXPECT_TRUE(Has(vrxtest::ReadFile(sOut), "Found magnetometer by variables path: " + sRoot + "/sys/bus/i2c/devices/1-000e"))
      << vrxtest::ReadFile(sOut);
  const std::string sBase = "/DeviceInterface/" + sID + "/Magnetometer";

  const std::string sFresh = Fetch(iPort, sBase + "/main_page");
  EXPECT_TRUE(Has(sFresh, "HTTP/1.1 200 OK")) << sFresh;
  EXPECT_TRUE(Has(sFresh, "<p>Your magnetometer needs calibration.</p>")) << sFresh;

  // Another site's page may not start a calibration.
  const std::string sRefused = Fetch(iPort, sBase + "/start_calibration", {"Origin: http://elsewhere.example"});
  EXPECT_TRUE(Has(sRefused, "Error: Cross-site request refused")) << sRefused;
  // The space after the number keeps "sample 10 " from matching.
  EXPECT_FALSE(Has(vrxtest::ReadFile(sModelLog), "sample 1 "));

  EXPECT_TRUE(Has(Fetch(iPort, sBase + "/start_calibration"), "Move the device in all directions"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sModelLog), "sample 100 "); }, 120));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !vrxtest::ReadFile(sRoot + kOffsetsFile).empty(); }, 60));
  int x = 0, y = 0, z = 0;
  ASSERT_EQ(3, sscanf(vrxtest::ReadFile(sRoot + kOffsetsFile).c_str(), "%d %d %d", &x, &y, &z));
  // One unit either way is accepted, so X may be 9, 10 or 11.
  EXPECT_NEAR(10, x, 1);
  EXPECT_NEAR(-20, y, 1);
  EXPECT_NEAR(30, z, 1);
  const std::string sDone = Fetch(iPort, sBase + "/main_page");
  // Compared with the file's value rather than the centre, since the two may differ by one.
  EXPECT_TRUE(Has(sDone, "<tr><td>X</td><td>" + std::to_string(x) + "</td></tr>")) << sDone;

  // Each header is sent alone, so either one must be enough for the refusal.
  for (const char* szHeader : {"Origin: http://elsewhere.example", "Sec-Fetch-Site: cross-site"}) {
    const std::string sCross = Fetch(iPort, sBase + "/delete_calibration", {szHeader});
    EXPECT_TRUE(Has(sCross, "Error: Cross-site request refused")) << szHeader << "\n" << sCross;
    EXPECT_FALSE(vrxtest::ReadFile(sRoot + kOffsetsFile).empty()) << szHeader;
  }
  // The same request without a foreign header succeeds, which ties the refusals above to the
  // headers.
  EXPECT_TRUE(Has(Fetch(iPort, sBase + "/delete_calibration"), "url=main_page"));
  EXPECT_TRUE(vrxtest::ReadFile(sRoot + kOffsetsFile).empty());
  EXPECT_TRUE(Has(Fetch(iPort, sBase + "/main_page"), "needs calibration"));
  (void)pRun->Terminate();
}

TEST_F(MagnetometerEndToEnd, ChromiumCalibratesThroughTheDeviceInterface) {
  // Checked before the unit starts, so a machine without the browser skips at once.
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  ASSERT_TRUE(StartUnit());
  const std::string sUrl = "http://127.0.0.1:" + std::to_string(iPort) + "/DeviceInterface/" + sID + "/Magnetometer/";
  // Receives only the script's standard output, as its errors go to browser.err; stray text would
  // break the exact comparison below.
  std::string sSeen;
  (void)vrxtest::RunShell("NODE_PATH='" + vrxtest::NodeModulesWithPlaywright() + "' HOME='" + dir.Path() +
                              "' timeout 240 node '" + VRX_SOURCE_DIR + "/tests/e2e/magnetometer_browser.js' " +
                              vrxtest::kAdminBrowser + " '" + sUrl + "' keeper k33per 2>" + dir.File("browser.err"),
                          &sSeen);
  int x = 0, y = 0, z = 0;
  // An empty file makes sscanf return EOF instead of 3, so a calibration that never finished stops
  // the test here with the script's output.
  ASSERT_EQ(3, sscanf(vrxtest::ReadFile(sRoot + kOffsetsFile).c_str(), "%d %d %d", &x, &y, &z))
      << sSeen << vrxtest::ReadFile(dir.File("browser.err"));
  EXPECT_NEAR(10, x, 1);
  EXPECT_NEAR(-20, y, 1);
  EXPECT_NEAR(30, z, 1);
  // For offsets 10, -20 and 30 this is ["X","10","Y","-20","Z","30"].
  const std::string sValues = "[\"X\",\"" + std::to_string(x) + "\",\"Y\",\"" + std::to_string(y) + "\",\"Z\",\"" +
                              std::to_string(z) + "\"]";
  // The cross-site step reports status 200, so the status alone proves no refusal; the same values
  // under "after" show that the calibration stayed.
  const std::string sExpected = "{\"dialogs\":0,\"fresh\":\"Your magnetometer needs calibration.\","
                                "\"calibrating\":\"Magnetometer Calibration\",\"values\":" + sValues +
                                ",\"crossSite\":[200,\"sent\"],\"after\":" + sValues + "}\n";
  EXPECT_EQ(sExpected, sSeen) << vrxtest::ReadFile(dir.File("browser.err"));
  (void)pRun->Terminate();
}

}  // namespace
