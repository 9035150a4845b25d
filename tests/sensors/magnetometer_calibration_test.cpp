// The magnetometer's calibration extension on the test's unit root: Read3 on
// small files, the pages of a fresh and of a calibrated unit, a calibration
// paced sample by sample (the six axis samples, four coplanar ones, "Done"
// after the first, a second start while one runs), the delete, the refusal
// of cross-site requests, and a calibration against the sensors' model
// turning the unit over a sphere, checked with numpy.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sensors/motion/MagnetometerCalibrationExtension.h"
#include "sensor_pages.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using sensortest::GetPage;
using sensortest::Has;

// Both this path and that of the offsets file lie below the test's unit root, so the extension
// works on files that the tests can create, change and remove.
std::string DeviceFile(const std::string& sName) {
  return vrxtest::UnitRoot() + "/sys/bus/i2c/devices/1-000e/" + sName;
}
std::string OffsetsFile() { return vrxtest::UnitRoot() + "/etc/velmarix/data/VRX/MagnetometerOffsets.txt"; }

void WriteSample(const magnetometer::SFieldSample& s) {
  const std::string sPath = DeviceFile("axis_field_strengths");
  char acText[64];
  snprintf(acText, sizeof acText, "%d %d %d\n", s.iX, s.iY, s.iZ);
  // Written under another name and then renamed over the real one, so the calibration thread reads
  // either the old sample or the new one in full, never an empty or half-written file.
  ASSERT_TRUE(vrxtest::WriteFile(sPath + ".new", acText));
  ASSERT_EQ(0, rename((sPath + ".new").c_str(), sPath.c_str()));
}

// Serves the listed samples one per pause and holds the thread in each pause
// until the test lets it go; after the last sample the file goes, which ends
// the collection.
class CPacedCalibration : public CMagnetometerCalibrationExtension {
 public:
  explicit CPacedCalibration(std::vector<magnetometer::SFieldSample> vSamples, bool bHold = false)
      : m_vSamples(std::move(vSamples)), m_bHold(bHold) {
    // The first sample must be there before a calibration starts, because the thread reads once
    // before its first pause. The member is used here, as the parameter has already been moved
    // from.
    if (!m_vSamples.empty()) WriteSample(m_vSamples[0]);
  }
  // The thread calls the pause of this class and uses its mutex and its lists, so it has to be
  // stopped here, while they still exist. The end flag comes first, since a thread held in a pause
  // would not see the stop; the lock is released before stopping, because the thread needs it to
  // wake up.
  ~CPacedCalibration() override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_bEnd = true;
    }
    m_cv.notify_all();
    StopCalibrationThread();
  }
  // Waits until the thread paused iCount times.
  bool WaitForPauses(int iCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    // The condition is checked before waiting, so pauses that came before the call count as well.
    // After 60 seconds the answer is false, and the test fails instead of hanging.
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_iPauses >= iCount; });
  }
  void Go() {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      // A count and not a flag: pause n ends once there were n calls, so a call that comes before
      // its pause is not lost.
      ++m_iGo;
    }
    m_cv.notify_all();
  }
  std::set<pthread_t> Threads() {
    // Returns a copy made under the lock, as the thread may be adding to the set at the same time.
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_Threads;
  }

 protected:
  void PauseBetweenSamples() override {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_Threads.insert(pthread_self());
    // Pauses count from 1 and samples from 0, so pause 1 lays out the second sample. With six
    // samples, pauses 1 to 5 write the remaining five and pause 6 removes the file.
    const int iPause = ++m_iPauses;
    if (static_cast<size_t>(iPause) < m_vSamples.size()) WriteSample(m_vSamples[iPause]);
    else unlink(DeviceFile("axis_field_strengths").c_str());
    // Comes after the file was changed, so when WaitForPauses returns the next sample is already
    // in place.
    m_cv.notify_all();
    // Waiting gives the mutex back, which lets Go and the destructor take it while the thread is
    // held.
    if (m_bHold) m_cv.wait(lock, [&] { return m_iGo >= iPause || m_bEnd; });
  }

 private:
  std::vector<magnetometer::SFieldSample> m_vSamples;
  // Without it the pauses return at once and the samples run through without any help from the
  // test.
  bool m_bHold;
  std::mutex m_mtx;
  std::condition_variable m_cv;
  int m_iPauses = 0;
  int m_iGo = 0;
  bool m_bEnd = false;
  std::set<pthread_t> m_Threads;
};

class MagnetometerCalibration : public ::testing::Test {
 protected:
  MagnetometerCalibration() {
    // All tests of this fixture share one unit root, so the device files and offsets left by an
    // earlier test are removed first.
    vrxtest::RemoveTree(vrxtest::UnitRoot() + "/sys");
    vrxtest::RemoveTree(OffsetsFile());
    vrxtest::MakeParentFolders(DeviceFile("ctrl_reg2"));
    vrxtest::MakeParentFolders(OffsetsFile());
    // Starts with a value of its own, so a test can tell whether the calibration wrote to the
    // register file. The sample file is not made here: it exists only when a test or the model
    // provides it.
    EXPECT_TRUE(vrxtest::WriteFile(DeviceFile("ctrl_reg2"), "0\n"));
  }
  // Waits for the collection's end (the thread has no event of its own).
  static bool WaitForEnd(CMagnetometerCalibrationExtension& ext) {
    return vrxtest::WaitUntil([&] { return !ext.IsCalibrationRunning(); }, 60);
  }
};

// Two points on each axis at a distance of 100 from the centre (10, -20, 30): for x, 10 + 100 =
// 110 and 10 - 100 = -90.
const std::vector<magnetometer::SFieldSample> kSixAxes = {{110, -20, 30}, {-90, -20, 30}, {10, 80, 30},
                                                          {10, -120, 30}, {10, -20, 130}, {10, -20, -70}};

TEST_F(MagnetometerCalibration, Read3CountsTheIntegersOfASmallFile) {
  struct {
    std::string sContent;
    // The number of integers read, or a negative value for an empty or missing file. Outputs
    // beyond that number keep what they held, which the 9 in the expected values shows.
    int iResult;
    int a, b, c;
  } cases[] = {
      {"1 2 3\n", 3, 1, 2, 3},
      {"-5 6", 2, -5, 6, 9},
      {"7 8 9 10", 3, 7, 8, 9},
      {"abc", 0, 9, 9, 9},
      {"", -1, 9, 9, 9},
      // Only 49 bytes are read: the third number is cut after its first digit.
      {std::string(44, ' ') + "1 2 345", 3, 1, 2, 3},
  };
  const std::string sPath = vrxtest::UnitRoot() + "/read3.txt";
  for (const auto& c : cases) {
    ASSERT_TRUE(vrxtest::WriteFile(sPath, c.sContent));
    // Set again for each case, so an untouched output can be told from one that was written.
    int a = 9, b = 9, x = 9;
    EXPECT_EQ(c.iResult, CMagnetometerCalibrationExtension::Read3(sPath.c_str(), a, b, x)) << c.sContent;
    EXPECT_EQ(c.a, a) << c.sContent;
    EXPECT_EQ(c.b, b) << c.sContent;
    EXPECT_EQ(c.c, x) << c.sContent;
  }
  int a = 9, b = 9, x = 9;
  EXPECT_LT(CMagnetometerCalibrationExtension::Read3((sPath + ".missing").c_str(), a, b, x), 0);
  EXPECT_EQ(9, a);
}

TEST_F(MagnetometerCalibration, FreshUnitAsksForCalibrationAndAnswersOnlyItsPaths) {
  CMagnetometerCalibrationExtension ext;
  EXPECT_FALSE(ext.AreOffsetsValid());
  const std::string sMain = GetPage(ext, "/main_page");
  EXPECT_TRUE(Has(sMain, "<title>Magnetometer Settings</title>"));
  EXPECT_TRUE(Has(sMain, "<p>Your magnetometer needs calibration.</p>"));
  EXPECT_FALSE(Has(sMain, "<table"));
  EXPECT_FALSE(Has(sMain, "Delete Calibration"));
  EXPECT_TRUE(Has(sMain, "action='start_calibration'"));
  EXPECT_TRUE(Has(GetPage(ext, "/"), "0; url=main_page"));
  EXPECT_EQ("", GetPage(ext, "/other"));
  // A path must match as a whole; a known page with something after it is not answered.
  EXPECT_EQ("", GetPage(ext, "/main_page/x"));
  sensortest::CPageContext context;
  EXPECT_FALSE(ext.Post(&context, "/main_page", "a", 1));
  EXPECT_FALSE(ext.AcceptLargePostContent(&context, "/main_page", 100000));
}

TEST_F(MagnetometerCalibration, SixAxisSamplesAreStoredAsTheirCentre) {
  CPacedCalibration ext(kSixAxes);
  // The request itself starts the collection and answers with the calibration page while the
  // thread works on.
  EXPECT_TRUE(Has(GetPage(ext, "/start_calibration"), "<title>Magnetometer Calibration</title>"));
  ASSERT_TRUE(WaitForEnd(ext));
  // The seventh read finds no file, which ends the collection, and the six samples gathered so far
  // are still used.
  EXPECT_EQ(6, ext.GetSampleCount());
  EXPECT_EQ("10 -20 30\n", vrxtest::ReadFile(OffsetsFile()));
  // The calibration replaced the 0 that the fixture had put there.
  EXPECT_EQ("0xA0\n", vrxtest::ReadFile(DeviceFile("ctrl_reg2")));
  const std::string sMain = GetPage(ext, "/main_page");
  EXPECT_TRUE(Has(sMain, "<p>Your magnetometer is calibrated with the following values:</p>"));
  EXPECT_TRUE(Has(sMain, "<tr><th>Axis</th><th>Value</th></tr><tr><td>X</td><td>10</td></tr>"
                         "<tr><td>Y</td><td>-20</td></tr><tr><td>Z</td><td>30</td></tr>"));
  EXPECT_TRUE(Has(sMain, "Delete Calibration"));
  // A new unit reads the file.
  CMagnetometerCalibrationExtension next;
  int x = 0, y = 0, z = 0;
  next.GetOffsets(x, y, z);
  EXPECT_TRUE(next.AreOffsetsValid());
  EXPECT_EQ(10, x);
  EXPECT_EQ(-20, y);
  EXPECT_EQ(30, z);
}

TEST_F(MagnetometerCalibration, CoplanarSamplesKeepThePreviousOffsets) {
  ASSERT_TRUE(vrxtest::WriteFile(OffsetsFile(), "1 2 3\n"));
  // Four samples would be enough for a sphere's centre and radius, but all of these have z = 5.
  // The spheres through them can have their centre at any height, so no z offset follows, and the
  // calibration must not store one.
  CPacedCalibration ext({{0, 0, 5}, {100, 0, 5}, {0, 100, 5}, {100, 100, 5}});
  ASSERT_TRUE(ext.AreOffsetsValid());
  (void)GetPage(ext, "/start_calibration");
  ASSERT_TRUE(WaitForEnd(ext));
  EXPECT_EQ(4, ext.GetSampleCount());
  // A calibration without a result leaves both the file and the offsets in memory as they were.
  EXPECT_EQ("1 2 3\n", vrxtest::ReadFile(OffsetsFile()));
  EXPECT_TRUE(ext.AreOffsetsValid());
  EXPECT_TRUE(Has(GetPage(ext, "/main_page"), "<tr><td>Z</td><td>3</td></tr>"));
}

TEST_F(MagnetometerCalibration, DoneAfterTheFirstSampleLeavesTheOffsetsAlone) {
  CPacedCalibration ext(kSixAxes, true);
  (void)GetPage(ext, "/start_calibration");
  // The thread has taken one sample and is now held, so the pages below are asked for at a known
  // point of the run.
  ASSERT_TRUE(ext.WaitForPauses(1));
  // While it runs the main page is the calibration page.
  EXPECT_TRUE(Has(GetPage(ext, "/main_page"), "Move the device in all directions and click the button when done."));
  EXPECT_TRUE(Has(GetPage(ext, "/stop_calibration"), "1; url=main_page"));
  // Only after the stop request: let go before it, the thread could read the second sample and the
  // count of 1 would no longer be certain.
  ext.Go();
  ASSERT_TRUE(WaitForEnd(ext));
  EXPECT_EQ(1, ext.GetSampleCount());
  EXPECT_FALSE(ext.AreOffsetsValid());
  EXPECT_EQ("", vrxtest::ReadFile(OffsetsFile()));
  EXPECT_TRUE(Has(GetPage(ext, "/main_page"), "needs calibration"));
}

TEST_F(MagnetometerCalibration, SecondStartWhileRunningOnlyShowsThePage) {
  CPacedCalibration ext(kSixAxes, true);
  // The thread's first sample may come before the page counts them: 100
  // samples to go reload in 11 s, 99 in 10 s.
  const std::string sFirst = GetPage(ext, "/start_calibration");
  EXPECT_TRUE(Has(sFirst, "content='11;url=main_page'") || Has(sFirst, "content='10;url=main_page'")) << sFirst;
  // From here on the thread is held after exactly one sample, so the reload time of the second
  // page has only one possible value.
  ASSERT_TRUE(ext.WaitForPauses(1));
  const std::string sAgain = GetPage(ext, "/start_calibration");
  EXPECT_TRUE(Has(sAgain, "content='10;url=main_page'"));
  EXPECT_TRUE(Has(sAgain, "action='stop_calibration'"));
  // The second start neither cleared the samples nor began a new count.
  EXPECT_EQ(1, ext.GetSampleCount());
  // One call for each pause, the last one included, in which the sample file goes.
  for (int i = 1; i <= 6; ++i) ext.Go();
  ASSERT_TRUE(WaitForEnd(ext));
  // Every pause notes the thread it ran on, so a second collection would have left a second entry.
  EXPECT_EQ(1u, ext.Threads().size());
  EXPECT_EQ(6, ext.GetSampleCount());
  EXPECT_EQ("10 -20 30\n", vrxtest::ReadFile(OffsetsFile()));
}

TEST_F(MagnetometerCalibration, DeleteRemovesTheFileAndAsksAgain) {
  ASSERT_TRUE(vrxtest::WriteFile(OffsetsFile(), "4 5 6\n"));
  CMagnetometerCalibrationExtension ext;
  EXPECT_TRUE(Has(GetPage(ext, "/main_page"), "<tr><td>X</td><td>4</td></tr>"));
  EXPECT_TRUE(Has(GetPage(ext, "/delete_calibration"), "0; url=main_page"));
  struct stat st;
  // The file itself must be gone; forgetting the offsets in memory alone would bring them back
  // with the next start.
  EXPECT_NE(0, stat(OffsetsFile().c_str(), &st));
  EXPECT_FALSE(ext.AreOffsetsValid());
  EXPECT_TRUE(Has(GetPage(ext, "/main_page"), "<p>Your magnetometer needs calibration.</p>"));
}

TEST_F(MagnetometerCalibration, CrossSiteRequestsChangeNothing) {
  ASSERT_TRUE(vrxtest::WriteFile(OffsetsFile(), "4 5 6\n"));
  // The samples are ready, so a start that got through would really run and leave its thread in
  // the set checked below.
  CPacedCalibration ext(kSixAxes);
  for (const char* szPath : {"/start_calibration", "/stop_calibration", "/delete_calibration"}) {
    // The third argument marks the request as coming from another site.
    const std::string sPage = GetPage(ext, szPath, true);
    EXPECT_TRUE(Has(sPage, "<h1>Error: Cross-site request refused</h1>")) << szPath;
    EXPECT_FALSE(ext.IsCalibrationRunning()) << szPath;
  }
  EXPECT_EQ("4 5 6\n", vrxtest::ReadFile(OffsetsFile()));
  EXPECT_TRUE(ext.AreOffsetsValid());
  // No thread reached a pause, which also covers a collection that had begun and ended between two
  // checks.
  EXPECT_TRUE(ext.Threads().empty());
  // Pages that only show are served to any site.
  EXPECT_TRUE(Has(GetPage(ext, "/main_page", true), "<tr><td>Y</td><td>5</td></tr>"));
}

TEST_F(MagnetometerCalibration, TurnedOverASphereTheOffsetsMatchNumpysFitOfTheModel) {
  const std::string sLog = vrxtest::UnitRoot() + "/model.log";
  // A log of an earlier run could already hold the ready line and end the wait below before this
  // model has started.
  unlink(sLog.c_str());
  const std::string sModel = std::string(vrxtest::SourceDir()) + "/scripts/i2c_sensors_model.py";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/usr/bin/python3", "python3", sModel.c_str(), "--root", vrxtest::UnitRoot().c_str(), "--motion", "sphere",
          "--centre", "10", "-20", "30", "--radius", "100", "--noise", "2", "--on-read", "--seed", "7",
          "--log", sLog.c_str(), static_cast<char*>(nullptr));
    // Reached only when the program could not be started. It ends the child at once, without
    // running the exit handlers or the remaining tests of the copied process.
    _exit(127);
  }
  // The calibration may start only when the model serves samples, since a read without a sample
  // file would end the collection at once.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sLog), "model ready"); }, 60));
  {
    CMagnetometerCalibrationExtension ext;
    (void)GetPage(ext, "/start_calibration");
    ASSERT_TRUE(WaitForEnd(ext));
    // The model is stopped and waited for before its log is read, so the log no longer grows
    // during the checks.
    kill(pid, SIGTERM);
    int iStatus = 0;
    (void)waitpid(pid, &iStatus, 0);
    // Nothing ends the supply of samples here, so the collection stopped by itself at its full
    // number of 100.
    EXPECT_EQ(100, ext.GetSampleCount());
    // Each read got a sample of its own: the model served exactly those.
    EXPECT_TRUE(Has(vrxtest::ReadFile(sLog), "sample 100 "));
    EXPECT_FALSE(Has(vrxtest::ReadFile(sLog), "sample 101 "));
    ASSERT_TRUE(ext.AreOffsetsValid());
    int x = 0, y = 0, z = 0;
    ext.GetOffsets(x, y, z);
    // For a sphere with centre c and radius r, the squared length of a sample s is 2c times s plus
    // the constant r*r - c*c. This is linear in the unknowns, so least squares solves it, and half
    // of the first three results is the centre.
    const std::string sOut = vrxtest::RunPython(
        "import sys, numpy as np\n"
        "rows = [l.split()[-3:] for l in open(sys.argv[1]) if l.startswith('sample ')]\n"
        "s = np.array(rows, dtype=float)\n"
        "A = np.column_stack([s, np.ones(len(s))])\n"
        "p = np.linalg.lstsq(A, (s ** 2).sum(axis=1), rcond=None)[0]\n"
        "print('%.6f %.6f %.6f' % tuple(p[:3] / 2))\n",
        vrxtest::ReadFile(sLog));
    double nx = 0, ny = 0, nz = 0;
    ASSERT_EQ(3, sscanf(sOut.c_str(), "%lf %lf %lf", &nx, &ny, &nz)) << sOut;
    // The stored offsets are whole numbers while the fit has fractions, so they may differ by up
    // to one unit.
    EXPECT_NEAR(nx, x, 1.0);
    EXPECT_NEAR(ny, y, 1.0);
    EXPECT_NEAR(nz, z, 1.0);
    char acExpected[64];
    snprintf(acExpected, sizeof acExpected, "%d %d %d\n", x, y, z);
    EXPECT_EQ(acExpected, vrxtest::ReadFile(OffsetsFile()));
  }
  // The model's pipe would hold up a later writer of the sample file.
  vrxtest::RemoveTree(vrxtest::UnitRoot() + "/sys");
}

}  // namespace
