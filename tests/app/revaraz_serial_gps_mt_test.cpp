// The serial GPS receiver of hardware version 13 on a pseudo-terminal
// standing for /dev/ttyS1: "Serial GPS Processor" reads the line at 9600
// baud, each chunk is parsed on the sending scheduler (polled here by a
// thread of the test, as the broadcast thread does), and the positions it
// gives are the ones python3-nmea2 reads from the same sentences; the
// thread ends at termination, also while a chunk waits for a scheduler
// that nobody polls any more.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/RevarazCaptureDevice.h"
#include "core/Locks.h"
#include "support/app/peripheral_rig.h"
#include "support/device/test_board.h"
#include "support/test_tools.h"

namespace {

using Rig = vrxtest::SPeripheralsRig<>;

// The location calculator's view: every fix the parser gives.
class CFixObserver : public IGPSObserver {
 public:
  void HandleGPSStatusChange(const char*) override {}
  void HandleGPSLocation(double dLatitude, double dLongitude, double, double) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vFixes.emplace_back(dLatitude, dLongitude);
    m_cv.notify_all();
  }
  void HandleSatellitesCount(int) override {}
  void HandleEmptyReads(int) override {}
  void HandleMissingGPSInformation() override {}
  // True once at least uCount fixes came (within a minute).
  bool AwaitFixes(size_t uCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_vFixes.size() >= uCount; });
  }
  std::vector<std::pair<double, double>> Fixes() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vFixes;
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::vector<std::pair<double, double>> m_vFixes;
};

// The broadcast thread's part: polls the device's sending scheduler until
// stopped.
class CSendingPoller {
 public:
  explicit CSendingPoller(IScheduler* pScheduler)
      : m_pScheduler(pScheduler), m_Thread([this] {
          while (!m_bStop.load()) m_pScheduler->Wait(m_evWake);
        }) {}
  ~CSendingPoller() { Stop(); }
  void Stop() {
    m_bStop.store(true);
    m_evWake.Signal();
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  IScheduler* m_pScheduler;
  CWinEvent m_evWake;
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};

std::string Sentence(const std::string& sBody) {
  unsigned char uSum = 0;
  for (char c : sBody) uSum ^= static_cast<unsigned char>(c);
  char szSum[8];
  std::snprintf(szSum, sizeof(szSum), "*%02X\r\n", uSum);
  return "$" + sBody + szSum;
}

struct SFix {
  const char* szLatitude;
  const char* szNorthSouth;
  const char* szLongitude;
  const char* szEastWest;
};

// One receiver report a second: the time, then the position.
std::vector<std::string> Reports(const std::vector<SFix>& vFixes) {
  std::vector<std::string> v;
  int iSecond = 10;
  for (const SFix& f : vFixes) {
    char szTime[32];
    std::snprintf(szTime, sizeof(szTime), "1230%02d.00", iSecond++);
    const std::string sPosition = std::string(f.szLatitude) + "," + f.szNorthSouth + "," + f.szLongitude + "," +
                                  f.szEastWest;
    v.push_back(Sentence(std::string("GPRMC,") + szTime + ",A," + sPosition + ",0.5,54.7,191226,,,A") +
                Sentence(std::string("GPGGA,") + szTime + "," + sPosition + ",1,08,0.9,545.4,M,46.9,M,,"));
  }
  return v;
}

struct SGPSRig {
  SGPSRig() {
    EXPECT_TRUE(line.IsOpen());
    EXPECT_TRUE(line.LinkAsBoardLine());
    rig->ChangeRecords([](SBehaviourRecords& r) {
      r.m_Config.m_bGPSEnable = true;
      r.m_Config.m_bStandaloneGPSEnable = true;
    });
    rig->SetGPSObserver(&observer);
  }
  ~SGPSRig() {
    rig->Terminate();
    // As the termination's last step does.
    (void)rig.Sending()->AbortAll();
    EXPECT_TRUE(rig->Peripherals().WaitForGPSThreadEnd(60000));
    rig->SetGPSObserver(nullptr);
  }
  Rig rig{13};
  vrxtest::CSerialLinePty line;
  CFixObserver observer;
};

TEST(SerialGPS, PositionsMatchWhatPynmea2ReadsFromTheSameSentences) {
  SGPSRig gps;
  CSendingPoller poller(gps.rig.Sending());
  const std::vector<std::string> vReports = Reports({
      {"4807.038", "N", "01131.000", "E"},
      {"3352.123456", "S", "15112.654321", "E"},
      {"4042.6142", "N", "07400.4168", "W"},
      {"0001.0000", "S", "00000.5000", "W"},
      {"8959.9999", "N", "17959.9999", "W"},
  });
  ASSERT_TRUE(gps.rig->Peripherals().StartSerialGPS());
  EXPECT_TRUE(gps.rig->Peripherals().IsSerialGPS());
  EXPECT_FALSE(gps.rig->Peripherals().StartSerialGPS());  // one thread
  EXPECT_EQ(gps.line.LineBaudRate(), 9600);
  for (size_t i = 0; i < vReports.size(); ++i) {
    ASSERT_TRUE(gps.line.Write(vReports[i]));
    ASSERT_TRUE(gps.observer.AwaitFixes(i + 1)) << "report " << i;
  }
  std::string sLog;
  for (const std::string& s : vReports) sLog += s;
  const std::string sPython = vrxtest::RunPython(
      "import sys, pynmea2\n"
      "for line in open(sys.argv[1], newline=''):\n"
      "    line = line.strip()\n"
      "    if line.startswith('$GPGGA'):\n"
      "        m = pynmea2.parse(line, check=True)\n"
      "        print(repr(m.latitude), repr(m.longitude))\n",
      sLog);
  std::vector<std::pair<double, double>> vExpected;
  size_t uAt = 0;
  while (uAt < sPython.size()) {
    const size_t uEnd = sPython.find('\n', uAt);
    const std::string sLine = sPython.substr(uAt, uEnd - uAt);
    const size_t uSpace = sLine.find(' ');
    if (uSpace != std::string::npos)
      vExpected.emplace_back(std::stod(sLine.substr(0, uSpace)), std::stod(sLine.substr(uSpace + 1)));
    uAt = uEnd == std::string::npos ? sPython.size() : uEnd + 1;
  }
  ASSERT_EQ(vExpected.size(), vReports.size()) << sPython;
  const auto vFixes = gps.observer.Fixes();
  ASSERT_EQ(vFixes.size(), vReports.size());
  for (size_t i = 0; i < vFixes.size(); ++i) {
    EXPECT_NEAR(vFixes[i].first, vExpected[i].first, 1e-6) << "fix " << i;
    EXPECT_NEAR(vFixes[i].second, vExpected[i].second, 1e-6) << "fix " << i;
  }
  // The last fix is the device's location.
  SLocationPacket location;
  ASSERT_TRUE(gps.rig->GetLastLocation(location));
  EXPECT_NEAR(location.m_dLatitude, vExpected.back().first, 1e-6);

  // With the serial receiver the GPS switch drives its pin and the flag.
  gps.rig->EnableGPS(true);
  EXPECT_EQ(gps.rig.m_World.GetOutputLevel(36), 1);
  gps.rig->ReadRecords([](const SBehaviourRecords& r) { EXPECT_TRUE(r.m_Status.m_bGPSActive); });
  gps.rig->EnableGPS(false);
  EXPECT_EQ(gps.rig.m_World.GetOutputLevel(36), 0);
  gps.rig->ReadRecords([](const SBehaviourRecords& r) { EXPECT_FALSE(r.m_Status.m_bGPSActive); });
}

TEST(SerialGPS, TerminationWhileAChunkWaitsEndsTheThread) {
  SGPSRig gps;
  // Nobody polls the sending scheduler: the chunk's job stays queued and
  // the thread waits for it.
  ASSERT_TRUE(gps.rig->Peripherals().StartSerialGPS());
  ASSERT_TRUE(gps.line.Write(Reports({{"4807.038", "N", "01131.000", "E"}}).front()));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return vrxtest::QueuedJobs(gps.rig.Sending(), "process NMEA buffer") == 1; },
                                 60));
  EXPECT_FALSE(gps.rig->Peripherals().WaitForGPSThreadEnd(0));
  gps.rig->Terminate();
  // The termination's last step aborts the sending scheduler's jobs; the
  // aborted job wakes the thread, which ends.
  (void)gps.rig.Sending()->AbortAll();
  EXPECT_TRUE(gps.rig->Peripherals().WaitForGPSThreadEnd(60000));
  EXPECT_TRUE(gps.observer.Fixes().empty());
  // The job's reference and the thread's are given back.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return gps.rig.OtherReferences() == 0; }, 60));
}

TEST(SerialGPS, TerminationWhileTheReceiverTalksAndTheSchedulerRuns) {
  // The second report arrives as the device terminates: the thread may be
  // reading it, waiting for its parsing or sleeping.
  const std::vector<std::string> vReports =
      Reports({{"4807.038", "N", "01131.000", "E"}, {"4042.6142", "N", "07400.4168", "W"}});
  for (int iRun = 0; iRun < 3; ++iRun) {
    SCOPED_TRACE(iRun);
    SGPSRig gps;
    CSendingPoller poller(gps.rig.Sending());
    ASSERT_TRUE(gps.rig->Peripherals().StartSerialGPS());
    ASSERT_TRUE(gps.line.Write(vReports[0]));
    ASSERT_TRUE(gps.observer.AwaitFixes(1));
    ASSERT_TRUE(gps.line.Write(vReports[1]));
    for (int i = 0; i < iRun * 1000; ++i) std::this_thread::yield();
    gps.rig->Terminate();
    EXPECT_TRUE(gps.rig->Peripherals().WaitForGPSThreadEnd(60000));
    poller.Stop();
    (void)gps.rig.Sending()->AbortAll();
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return gps.rig.OtherReferences() == 0; }, 60));
  }
}

}  // namespace
