// Signing from several threads: the first two signings of a process start
// at once and build the field tables once; contexts run side by side; a
// file that arrives in short reads (a pipe written piece by piece) is read
// to its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security/signatures/DigitalSignature.h"
#include "security/signatures/GaloisField.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kMtKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abc";

std::string SignOnce(const std::string& sData, unsigned short wSession) {
  void* pContext = digisign::CreateSignatureContext();
  digisign::SignBuffer(pContext, sData.data(), static_cast<int>(sData.size()));
  std::string sText;
  return digisign::CompleteSignatureContext(pContext, kMtKey, sText, wSession) ? sText : std::string();
}

// In a fresh process: both threads wait for each other, then sign; 0 when
// the tables were built once and both texts agree.
int SignOnTwoThreadsAtOnce() {
  if (digisign::gfTableBuilds() != 0) return 3;  // something built them already
  std::mutex mtx;
  std::condition_variable cv;
  int iWaiting = 0;
  std::string sTexts[2];
  auto fnSign = [&](int i) {
    {
      std::unique_lock<std::mutex> lock(mtx);
      ++iWaiting;
      cv.notify_all();
      cv.wait(lock, [&] { return iWaiting == 2; });
    }
    sTexts[i] = SignOnce("the same bytes", 77);
  };
  std::thread a(fnSign, 0), b(fnSign, 1);
  a.join();
  b.join();
  const bool bSame = !sTexts[0].empty() && sTexts[0] == sTexts[1];
  return digisign::gfTableBuilds() == 1 && bSame ? 0 : 4;
}

TEST(SignaturesThreadsDeathTest, TheFirstTwoSigningsBuildTheTablesOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(SignOnTwoThreadsAtOnce()), ::testing::ExitedWithCode(0), "");
}

TEST(SignaturesThreads, ContextsOnTwoThreadsGiveTheirOwnTexts) {
  const std::string sFirst(50000, 'a'), sSecond(70000, 'b');
  const std::string sExpectFirst = SignOnce(sFirst, 1), sExpectSecond = SignOnce(sSecond, 2);
  std::atomic<int> iWrong{0};
  auto fnRun = [&](const std::string& sData, unsigned short wSession, const std::string& sExpect) {
    for (int iRound = 0; iRound < 20; ++iRound) {
      void* pContext = digisign::CreateSignatureContext();
      for (size_t u = 0; u < sData.size(); u += 1000)
        digisign::SignBuffer(pContext, sData.data() + u, static_cast<int>(std::min<size_t>(1000, sData.size() - u)));
      std::string sText;
      if (!digisign::CompleteSignatureContext(pContext, kMtKey, sText, wSession) || sText != sExpect) ++iWrong;
    }
  };
  std::thread a(fnRun, std::cref(sFirst), 1, std::cref(sExpectFirst));
  std::thread b(fnRun, std::cref(sSecond), 2, std::cref(sExpectSecond));
  a.join();
  b.join();
  EXPECT_EQ(iWrong.load(), 0);
}

TEST(SignaturesThreads, AFileArrivingInShortReadsIsReadToItsEnd) {
  vrxtest::TempDir dir;
  const std::string sPipe = dir.File("arriving.mp4");
  ASSERT_EQ(mkfifo(sPipe.c_str(), 0600), 0);
  std::string sData;
  for (int i = 0; i < 5000; ++i) sData += static_cast<char>('A' + i % 26);
  // The writer hands over 1000 bytes, then waits until the reader has
  // them before the next piece: every read but the last is short.
  std::thread writer([&] {
    const int fd = open(sPipe.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (size_t u = 0; u < sData.size(); u += 1000) {
      if (write(fd, sData.data() + u, 1000) != 1000) break;
      // The pipe drains when the reader took the piece.
      int iQueued = 1;
      (void)vrxtest::WaitUntil([&] { return ioctl(fd, FIONREAD, &iQueued) == 0 && iQueued == 0; }, 30);
    }
    close(fd);
  });
  std::string sText;
  const bool bSigned = digisign::SignFile(vrxtest::Wide(sPipe).c_str(), kMtKey, sText, 9);
  writer.join();
  ASSERT_TRUE(bSigned);
  EXPECT_EQ(sText, SignOnce(sData, 9)) << "signed only the first piece";
}

}  // namespace
