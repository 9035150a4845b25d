// The running mediaunit on a temporary root that holds the motion sensors'
// model (scripts/i2c_sensors_model.py), spoken to by a monitor user of the
// unit's own (tests/distribution/media_monitor.py); the packets it
// receives are read from their wire layout by tests/e2e/motion_packets.py.
// The accelerometer's "Raw Acceleration" stream: about ten type-42 packets
// a second whose samples ("<hhh") are ones the model served, and a packet
// counter that runs on from one streaming session to the next.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/distribution/distribution_test_support.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/sensors_model_run.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kAddUserSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('watcher', 'w4tch')))\n";

bool Has(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

// A diagnostic packet as the decoder printed it.
struct SDiagLine {
  int iChannel = -1;
  long long llSerial = -1;
  long long llTimestamp = 0;
  int x = 0, y = 0, z = 0;
};

// The diagnostic packets the monitor received, in arrival order.
std::vector<SDiagLine> DiagPackets(const vrxtest::CMediaMonitor& monitor, const vrxtest::TempDir& dir) {
  const std::string sReceived = dir.File("received.bin");
  std::vector<SDiagLine> v;
  if (!vrxtest::WriteFile(sReceived, monitor.Received())) return v;
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/motion_packets.py", sReceived},
                         &sOut);
  for (const std::string& sLine : vrxtest::SplitLines(sOut)) {
    std::istringstream in(sLine);
    std::string sKind;
    SDiagLine d;
    if (in >> sKind >> d.iChannel >> d.llSerial >> d.llTimestamp >> d.x >> d.y >> d.z && sKind == "diag") v.push_back(d);
  }
  return v;
}

// The accelerometer samples the model served ("sample N acc X Y Z ...").
std::set<std::tuple<int, int, int>> ServedSamples(const std::string& sLog) {
  std::set<std::tuple<int, int, int>> served;
  for (const std::string& sLine : vrxtest::SplitLines(vrxtest::ReadFile(sLog))) {
    std::istringstream in(sLine);
    std::string sWord, sAcc;
    long lN = 0;
    int x = 0, y = 0, z = 0;
    if (in >> sWord >> lN >> sAcc >> x >> y >> z && sWord == "sample" && sAcc == "acc") served.emplace(x, y, z);
  }
  return served;
}

// How many received message texts hold the marker.
size_t CountTexts(const vrxtest::CMediaMonitor& monitor, const std::string& sMarker) {
  size_t n = 0;
  for (const std::string& sText : monitor.Parsed().vTexts)
    if (Has(sText, sMarker)) ++n;
  return n;
}

// Polls the monitor's bytes at a pace that leaves the machine to the unit.
bool WaitForPackets(const std::function<bool(const std::vector<SDiagLine>&)>& fnDone, const vrxtest::CMediaMonitor& monitor,
                    const vrxtest::TempDir& dir, int iSeconds) {
  return vrxtest::WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return fnDone(DiagPackets(monitor, dir));
      },
      iSeconds);
}

SCaptureDeviceCommand DiagnosticCommand(int iDeviceID, SCaptureDeviceCommand::ECommandType eType) {
  SCaptureDeviceCommand command;
  command.m_eType = eType;
  command.m_eMediaType = SCT_DIAGNOSTIC_STREAM;
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = 0;  // "Raw Acceleration", the one diagnostic channel of this unit
  return command;
}

TEST(MotionMonitorEndToEnd, RawAccelerationStreamsTheServedSamplesAndItsCounterRunsOn) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root"), sOut = dir.File("out.txt"), sModelLog = dir.File("model.log");
  // A new sample every 20 ms, each axis with its own noise: every read of
  // the unit finds a sample of its own.
  vrxtest::CSensorsModel model(sRoot, sModelLog, {"--acc-noise", "300", "--period-ms", "20"});
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sModelLog), "model ready"); }, 60));
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOut);
  const int iDeviceID = std::atoi(vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID").c_str());
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps), "main_menu\nusers\n");

  using C = SCaptureDeviceCommand;
  SCaptureDeviceCommand start = DiagnosticCommand(iDeviceID, C::CMD_START_STREAMING);
  SCaptureDeviceCommand stop = DiagnosticCommand(iDeviceID, C::CMD_STOP_STREAMING);
  const std::string sStart = "@MSG=" + vrxtest::CommandChildren(start);
  vrxtest::CMediaMonitor monitor;
  // The stream's thread may still be on its last steps when a start comes
  // right after a stop, which then refuses it: a few starts in reserve.
  std::vector<std::string> vActions = {sStart, monitor.Wait("first"), "@MSG=" + vrxtest::CommandChildren(stop),
                                       monitor.Wait("stopped")};
  const int kRestarts = 4;
  for (int i = 0; i < kRestarts; ++i) {
    vActions.push_back(sStart);
    vActions.push_back(monitor.Wait("restart" + std::to_string(i)));
  }
  ASSERT_TRUE(monitor.Start(iPort, "watcher", "w4tch", vActions));

  const size_t kFirst = 20;
  ASSERT_TRUE(WaitForPackets([&](const std::vector<SDiagLine>& v) { return v.size() >= kFirst; }, monitor, dir, 60))
      << vrxtest::ReadFile(sOut);
  monitor.Go("first");
  // The stop is answered; then the packets cease.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return CountTexts(monitor, "Test Message Received") >= 2; }, 60));
  size_t nFirstSession = 0;
  int iQuietPolls = 0;
  ASSERT_TRUE(WaitForPackets(
      [&](const std::vector<SDiagLine>& v) {
        iQuietPolls = v.size() == nFirstSession ? iQuietPolls + 1 : 0;
        nFirstSession = v.size();
        return iQuietPolls >= 4;
      },
      monitor, dir, 60));
  monitor.Go("stopped");
  size_t nAll = 0;
  for (int i = 0; i < kRestarts && nAll < nFirstSession + 10; ++i) {
    (void)WaitForPackets(
        [&](const std::vector<SDiagLine>& v) {
          nAll = v.size();
          return nAll >= nFirstSession + 10;
        },
        monitor, dir, 10);
    monitor.Go("restart" + std::to_string(i));
  }
  const std::vector<SDiagLine> vPackets = DiagPackets(monitor, dir);
  ASSERT_GE(vPackets.size(), nFirstSession + 10) << "the stream did not start again";

  const auto served = ServedSamples(sModelLog);
  std::set<std::tuple<int, int, int>> seen;
  for (size_t i = 0; i < vPackets.size(); ++i) {
    const SDiagLine& d = vPackets[i];
    EXPECT_EQ(0, d.iChannel);
    // One counter over both sessions.
    EXPECT_EQ(vPackets[0].llSerial + static_cast<long long>(i), d.llSerial) << i;
    EXPECT_EQ(1u, served.count({d.x, d.y, d.z})) << d.x << " " << d.y << " " << d.z << " was not served";
    seen.emplace(d.x, d.y, d.z);
  }
  EXPECT_EQ(0, vPackets[0].llSerial);
  // The samples follow the model, not one reading repeated.
  EXPECT_GE(seen.size(), vPackets.size() / 2);
  // About ten a second while streaming (the thread pauses 100 ms after each).
  const double dSeconds = (vPackets[nFirstSession - 1].llTimestamp - vPackets[0].llTimestamp) / 1e6;
  const double dRate = (nFirstSession - 1) / dSeconds;
  printf("first session: %zu packets at %.2f a second\n", nFirstSession, dRate);
  EXPECT_GT(dRate, 5.0);
  EXPECT_LE(dRate, 10.5);
  // The second session began after a pause.
  EXPECT_GT(vPackets[nFirstSession].llTimestamp - vPackets[nFirstSession - 1].llTimestamp, 150000);
}

}  // namespace
