// System information functions against independent tools, and the restart
// through the machine-actions seam.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "core/SystemFunctions.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::ShellOutput;

TEST(SystemFunctions, MemoryAndProcessorsMatchTheSystemsTools) {
  // MemTotal in kB from the kernel, the same quantity sysconf counts in pages.
  std::string sMemKb = ShellOutput("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
  ASSERT_FALSE(sMemKb.empty());
  // The kernel reports kB, the function bytes, hence the factor 1024.
  long long llExpected = std::stoll(sMemKb) * 1024;
  long long llSize = mu::GetPhysicalMemorySize();
  EXPECT_GT(llSize, 0);
  // The larger value minus the smaller gives the absolute difference, which may be up to 65536
  // bytes.
  EXPECT_LE(llSize > llExpected ? llSize - llExpected : llExpected - llSize, 65536) << llSize;

  EXPECT_EQ(std::to_string(mu::GetNumProcessors()), ShellOutput("getconf _NPROCESSORS_ONLN"));
}

TEST(SystemFunctions, OsNameIsSystemAndReleaseCutToTheBuffer) {
  char ac[256];
  mu::GetOSName(ac, sizeof ac);
  EXPECT_EQ(std::string(ac), ShellOutput("uname -s -r"));
  // The buffer is one byte larger than the size passed below, and the '#' in the last place shows
  // whether anything is written past that size.
  char acSmall[4] = {'#', '#', '#', '#'};
  mu::GetOSName(acSmall, 3);
  // A size of 3 leaves room for two characters and the terminator, so "Linux" becomes "Li".
  EXPECT_EQ(std::string(acSmall), ShellOutput("uname -s").substr(0, 2));
  EXPECT_EQ(acSmall[3], '#');
}

TEST(SystemFunctions, ErrorTextsAsNewWideStrings) {
  // The caller owns the returned array, and the array form of unique_ptr frees it with delete[].
  std::unique_ptr<wchar_t[]> pText(mu::GetWindowsErrorString(ENOENT));
  ASSERT_NE(pText, nullptr);
  EXPECT_EQ(std::wstring(pText.get()), L"No such file or directory");
  std::unique_ptr<wchar_t[]> pUnknown(mu::GetWindowsErrorString(123456));
  ASSERT_NE(pUnknown, nullptr);
  EXPECT_EQ(std::wstring(pUnknown.get()), L"Unknown error 123456");
}

TEST(SystemFunctions, ThreadIdIsTheFullPosixId) {
  EXPECT_EQ(mu::GetCurrentThreadID(), static_cast<unsigned long>(pthread_self()));
  unsigned long ulOther = 0, ulOtherSelf = 0;
  // The lambda writes to locals of this function by reference; join makes both values complete
  // before they are compared.
  std::thread([&] {
    ulOther = mu::GetCurrentThreadID();
    ulOtherSelf = static_cast<unsigned long>(pthread_self());
  }).join();
  EXPECT_EQ(ulOther, ulOtherSelf);
  EXPECT_NE(ulOther, mu::GetCurrentThreadID());
  // A narrower return type could cut ids and make two threads look alike.
  static_assert(sizeof(mu::GetCurrentThreadID()) == sizeof(pthread_t), "a full thread id");
}

TEST(SystemFunctions, RestartGoesThroughTheMachineActions) {
  vrxtest::CRecordingSystemActions& rRecorder = vrxtest::Recorder();
  rRecorder.Clear();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mu::RestartSystem());
  // With this switch off, the restart is requested as a direct reboot and no longer through the
  // shutdown command.
  mu::g_bEnableFileSystemSync = false;
  EXPECT_TRUE(mu::RestartSystem());
  // A nonzero result from the recorder stands for a failed action, and RestartSystem must report
  // it as false.
  rRecorder.SetResult(1);
  EXPECT_FALSE(mu::RestartSystem());
  // The recorder and the switch are shared beyond this test, so both are put back before the
  // checks.
  rRecorder.SetResult(0);
  mu::g_bEnableFileSystemSync = true;
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sOut, "Calling shutdown (restart) command.\r"
                  "Calling shutdown (restart) command.\r"
                  "Calling shutdown (restart) command.\r");
  // The third call failed but is still recorded, since the action was attempted.
  EXPECT_EQ(rRecorder.Actions(),
            (std::vector<std::string>{"run /sbin/shutdown -r now", "reboot", "reboot"}));
  rRecorder.Clear();
}

}  // namespace
