// The built mediaunit of hardware version 13 on a temporary root, its
// action button driven by scripts/gpio_model.py as a person would: a short
// press starts a recording through the hub's storage commands, a long one
// stops it, and the file left in the default video format is raw H.264
// that ffprobe reads with the capture stand-in's moving pattern. The
// storage state the unit logs is the one its file system gives, and a
// "TestFile.tmp" link planted at the recordings root leaves its target
// whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/app/recorded_file_check.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kGpioModel[] = "/var/lib/vrx-platform/gpio-registers.bin";
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";
const char kActionButtonPin[] = "29";  // hardware version 13; pressed is low

// What the analysis must find for the file system holding sPath.
std::string ExpectedStorageState(const std::string& sPath) {
  struct statvfs st;
  if (statvfs(sPath.c_str(), &st) != 0) return "Missing";
  const unsigned long long ullTotal = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
  const unsigned long long ullFree = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  if (ullFree < (ullTotal >> 8)) return "Full";
  return ullTotal > 1073741823ULL ? "OK" : "Limited";
}

class StorageCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sRoot = m_dir.File("root");
    m_iPort = vrxtest::FreeTcpPort();
    // The first start writes the factory settings and the GPIO model.
    CUnitRun run(m_sRoot, m_iPort, m_dir.File("out1.txt"), {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(m_dir.File("out1.txt"));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return Log().find("Setting recording directory: ") != std::string::npos; },
                                   60))
        << Log();
    EXPECT_EQ(run.Terminate(), 2);
    ASSERT_EQ(Drive("1"), 0);
  }

  int Drive(const char* szLevel) {
    return vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/gpio_model.py",
                             m_sRoot + kGpioModel, "drive", kActionButtonPin, szLevel});
  }
  // Held for the given time; the unit polls the pin every 50 ms.
  void Press(std::chrono::milliseconds held) {
    ASSERT_EQ(Drive("0"), 0);
    std::this_thread::sleep_for(held);
    ASSERT_EQ(Drive("1"), 0);
  }
  std::vector<std::string> Recorded(const std::string& sSuffix) const {
    std::vector<std::string> vFiles;
    vrxtest::FindFiles(m_sRoot + "/media", sSuffix, vFiles);
    return vFiles;
  }
  std::string Log() const { return vrxtest::ReadFile(m_sRoot + CUnitRun::kLogFile); }

  vrxtest::TempDir m_dir;
  std::string m_sRoot;
  int m_iPort = 0;
};

TEST_F(StorageCommandsEndToEnd, ShortPressRecordsRawH264AndLongPressStopsIt) {
  const std::string sRecordings = m_sRoot + kRecordings;
  ASSERT_EQ(access(sRecordings.c_str(), F_OK), 0) << "no recordings root after the first start";
  // A stale link of the test file's name, pointing outside the storage.
  const std::string sCanary = m_dir.File("canary.txt");
  ASSERT_TRUE(vrxtest::WriteFile(sCanary, "canary stays"));
  ASSERT_EQ(symlink(sCanary.c_str(), (sRecordings + "/TestFile.tmp").c_str()), 0);

  const std::string sOut = m_dir.File("out2.txt");
  CUnitRun run(m_sRoot, m_iPort, sOut, {"-hwver", "13"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
  const std::string sState = "Recording storage state: " + ExpectedStorageState(sRecordings);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Log().find(sState) != std::string::npos; }, 60)) << Log();

  Press(std::chrono::milliseconds(300));
  std::vector<std::string> vFiles;
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        vFiles = Recorded(".H264");
        return vFiles.size() == 1 && vrxtest::FileSize(vFiles[0]) >= 128 * 1024;
      },
      90))
      << vFiles.size() << " files\n" << vrxtest::ReadFile(sOut);

  // Held past three seconds: the recording ends while the unit runs on.
  Press(std::chrono::milliseconds(3500));
  unsigned long long ullSize = 0;
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        const unsigned long long ullNow = vrxtest::FileSize(vFiles[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ullSize = vrxtest::FileSize(vFiles[0]);
        return ullNow == ullSize;
      },
      60))
      << "the recording did not stop\n" << Log();
  EXPECT_EQ(Recorded(".H264").size(), 1u);

  // The link went, never followed: its target is whole, and no test file
  // is left behind.
  EXPECT_EQ(vrxtest::ReadFile(sCanary), "canary stays");
  struct stat st;
  EXPECT_NE(lstat((sRecordings + "/TestFile.tmp").c_str(), &st), 0);

  std::string sFormat;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-f", "h264", "-show_entries",
                              "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1", vFiles[0]},
                             &sFormat),
            0);
  EXPECT_EQ(sFormat.substr(0, 4), "h264") << sFormat;
  vrxtest::CheckRecordedPatternFile(vFiles[0], 10);
  EXPECT_EQ(run.Terminate(), 2);
  EXPECT_EQ(vrxtest::FileSize(vFiles[0]), ullSize);
}

}  // namespace
