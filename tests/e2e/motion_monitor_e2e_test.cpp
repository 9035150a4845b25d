// The running mediaunit on a temporary root that holds the motion sensors'
// model (scripts/i2c_sensors_model.py), spoken to by a monitor user of the
// unit's own (tests/distribution/media_monitor.py); the packets it
// receives are read from their wire layout by tests/e2e/motion_packets.py.
// The accelerometer's "Raw Acceleration" stream: about ten type-42 packets
// a second whose samples ("<hhh") are ones the model served, and a packet
// counter that runs on from one streaming session to the next. Dead
// reckoning (hardware version 13, its serial GPS a pseudo-terminal fed by
// scripts/nmea_pty_feeder.py): the model carries the unit north-east at
// 1.5 m/s, shaking in proportion to its speed; after six fixes 3 s apart
// the GPS loses its fix, and the estimator's positions reach the monitor
// once a second as type-29 packets with flags 0x8C, no missing-location
// report among them, along the walk's course and at the pace its fixes
// showed at the moments the unit read them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
#include "support/transport/child_program.h"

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

// The decoder's lines for the bytes the monitor received so far (also left
// in received.bin for the track's check).
std::string Decoded(const vrxtest::CMediaMonitor& monitor, const vrxtest::TempDir& dir) {
  const std::string sReceived = dir.File("received.bin");
  std::string sOut;
  if (!vrxtest::WriteFile(sReceived, monitor.Received())) return sOut;
  (void)vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/motion_packets.py", sReceived},
                         &sOut);
  return sOut;
}

// The lines of that kind the decoder printed, in arrival order, as words.
std::vector<std::vector<std::string>> DecodedLines(const vrxtest::CMediaMonitor& monitor, const vrxtest::TempDir& dir,
                                                   const std::string& sKind) {
  std::vector<std::vector<std::string>> v;
  for (const std::string& sLine : vrxtest::SplitLines(Decoded(monitor, dir))) {
    std::istringstream in(sLine);
    std::vector<std::string> vWords;
    for (std::string sWord; in >> sWord;) vWords.push_back(sWord);
    if (!vWords.empty() && vWords[0] == sKind) v.push_back(vWords);
  }
  return v;
}

// The diagnostic packets the monitor received, in arrival order.
std::vector<SDiagLine> DiagPackets(const vrxtest::CMediaMonitor& monitor, const vrxtest::TempDir& dir) {
  std::vector<SDiagLine> v;
  for (const auto& w : DecodedLines(monitor, dir, "diag")) {
    if (w.size() != 7) continue;
    SDiagLine d;
    d.iChannel = std::atoi(w[1].c_str());
    d.llSerial = std::atoll(w[2].c_str());
    d.llTimestamp = std::atoll(w[3].c_str());
    d.x = std::atoi(w[4].c_str());
    d.y = std::atoi(w[5].c_str());
    d.z = std::atoi(w[6].c_str());
    v.push_back(d);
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
    // Each session counts on by one.
    if (i > 0 && i != nFirstSession) {
      EXPECT_EQ(vPackets[i - 1].llSerial + 1, d.llSerial) << i;
    }
    EXPECT_EQ(1u, served.count({d.x, d.y, d.z})) << d.x << " " << d.y << " " << d.z << " was not served";
    seen.emplace(d.x, d.y, d.z);
  }
  EXPECT_EQ(0, vPackets[0].llSerial);
  // One counter over both sessions, not reset by the stop: the second runs
  // on from the first. The one sample the thread may take after the monitor
  // has left the stream, before it sees the stop, is counted and reaches
  // nobody.
  EXPECT_GT(vPackets[nFirstSession].llSerial, vPackets[nFirstSession - 1].llSerial);
  EXPECT_LE(vPackets[nFirstSession].llSerial, vPackets[nFirstSession - 1].llSerial + 2);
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

// The dead-reckoning positions' timestamps (µs): location lines with flags
// 0x8C (140).
std::vector<long long> EstimateTimes(const std::vector<std::vector<std::string>>& vLocations) {
  std::vector<long long> v;
  for (const auto& w : vLocations)
    if (w.size() == 6 && w[2] == "140") v.push_back(std::atoll(w[3].c_str()));
  return v;
}

TEST(MotionMonitorEndToEnd, DeadReckoningAfterTheGPSIsLostFollowsTheWalk) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root"), sOut = dir.File("out1.txt");
  const std::string sModelLog = dir.File("model.log"), sFeederLog = dir.File("feeder.log"), sGo = dir.File("go");
  const int iPort = vrxtest::FreeTcpPort();
  const std::vector<std::string> vOptions = {"-hwver", "13", "-nousbroleio"};
  ASSERT_TRUE(vrxtest::WriteFactorySettings(sRoot, iPort, dir.File("out0.txt"), vOptions));
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParamsFile,
                                     {{"<vrx:Standalone vrx:Enable=\"False\"/>", "<vrx:Standalone vrx:Enable=\"True\"/>"},
                                      {"<vrx:MotionEstimation vrx:Enable=\"False\"/>",
                                       "<vrx:MotionEstimation vrx:Enable=\"True\"/>"}}))
      << vrxtest::ReadFile(sRoot + kParamsFile);
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/etc/velmarix/data/VRX/MagnetometerOffsets.txt", "0 0 0\n"));
  vrxtest::CSensorsModel model(sRoot, sModelLog,
                               {"--motion", "walk", "--heading", "45", "--speed", "1.5", "--centre", "0", "0", "0",
                                "--radius", "1000", "--period-ms", "33"});
  vrxtest::CChildProgram feeder;
  ASSERT_TRUE(feeder.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/nmea_pty_feeder.py", "--link",
                                 sRoot + "/dev/ttyS1", "--go", sGo, "--heading", "45", "--speed", "1.5", "--fixes", "6",
                                 "--period", "3", "--log", sFeederLog},
                                false, dir.File("feeder.out")));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sModelLog), "model ready"); }, 60));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sFeederLog), "ready"); }, 60));

  vrxtest::CUnitRun run(sRoot, iPort, sOut, vOptions);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
  const auto logs = [&] { return vrxtest::ReadFile(sOut) + vrxtest::ReadFile(sRoot + vrxtest::CUnitRun::kLogFile); };
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(logs(), "Starting motion estimation thread."); }, 60)) << logs();
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps), "main_menu\nusers\n");
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(iPort, "watcher", "w4tch", {monitor.Wait("done")}));
  // No fix yet: the unit reports its location missing.
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return !DecodedLines(monitor, dir, "missing").empty();
      },
      60))
      << logs();
  ASSERT_TRUE(vrxtest::WriteFile(sGo, ""));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sFeederLog), "lost"); }, 60));
  // A minute of estimates.
  const long long kMinute = 60000000;
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto v = EstimateTimes(DecodedLines(monitor, dir, "location"));
        return !v.empty() && v.back() - v.front() >= kMinute;
      },
      150))
      << logs();
  monitor.Go("done");

  const auto vLocations = DecodedLines(monitor, dir, "location");
  const auto vTimes = EstimateTimes(vLocations);
  std::vector<long long> vFirstMinute;
  for (long long ll : vTimes)
    if (ll - vTimes.front() <= kMinute) vFirstMinute.push_back(ll);
  // Once a second (an estimation second is 30 samples of the thread).
  const double dPerSecond = (vFirstMinute.size() - 1) / ((vFirstMinute.back() - vFirstMinute.front()) / 1e6);
  printf("%zu estimates in the first minute, %.2f a second\n", vFirstMinute.size(), dPerSecond);
  EXPECT_GT(dPerSecond, 0.6);
  EXPECT_LT(dPerSecond, 1.1);
  for (size_t i = 1; i < vFirstMinute.size(); ++i) EXPECT_GT(vFirstMinute[i] - vFirstMinute[i - 1], 500000) << i;
  // Estimation on, the missing-location reports have stopped: none after the
  // first estimate.
  const std::string sOrder = Decoded(monitor, dir);
  const size_t nFirstEstimate = sOrder.find("location 29 140 ");
  ASSERT_NE(std::string::npos, nFirstEstimate);
  EXPECT_EQ(std::string::npos, sOrder.find("missing", nFirstEstimate)) << sOrder;

  std::string sTrack;
  (void)vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/motion_packets.py", "track",
                          dir.File("received.bin"), sFeederLog, "60"},
                         &sTrack);
  printf("%s", sTrack.c_str());
  double dCourse = 0, dSpeed = 0, dTrueCourse = 0, dTrueSpeed = 0, dReadSpeed = 0;
  int iCount = 0;
  ASSERT_EQ(6, sscanf(sTrack.c_str(), "course %lf speed %lf count %d\ntrue_course %lf true_speed %lf read_speed %lf",
                      &dCourse, &dSpeed, &iCount, &dTrueCourse, &dTrueSpeed, &dReadSpeed))
      << sTrack << vrxtest::ReadFile(sFeederLog);
  EXPECT_EQ(static_cast<int>(vFirstMinute.size()), iCount);
  double dOff = std::fabs(dCourse - dTrueCourse);
  if (dOff > 180) dOff = 360 - dOff;
  EXPECT_LE(dOff, 10.0) << sTrack;
  // The unit learns the pace from the fixes as it handles them, each step
  // over the time between two of them, and takes the median step. Its GPS
  // thread polls the line once a second, so a step lasts whole polls (on a
  // busy machine a poll of more than a second turns the fixes' 3 s steps
  // into alternating shorter and longer ones): the speed it can learn is
  // the one of its reads. A fix handled late besides (the thread hands
  // each read to the sending scheduler and waits) makes one step short and
  // the next long, which can move the median of three steps by a fifth
  // but not the median of five: six fixes.
  EXPECT_NEAR(dReadSpeed, dSpeed, 0.2 * dReadSpeed) << sTrack << vrxtest::ReadFile(sFeederLog);
  EXPECT_NEAR(dTrueSpeed, dReadSpeed, 0.5 * dTrueSpeed) << sTrack << vrxtest::ReadFile(sFeederLog);
}

}  // namespace
