// The USB writing test of the recording storage.
#include "control/usb/USBWritingTest.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {

// Writes a numbered pattern to a file block by block, then reads the counted blocks back and
// compares them, sending a running byte total after each good block. Start queues the object as a
// scheduler job and TimeArrived runs the whole test in one call on the scheduler's thread.
// TimeArrived, or Abort for a job taken off, clears m_bRunning and then sets m_evIdle, which the
// destructor waits for. The stop and switch flags are the way other threads steer a running test.
constexpr const char* kFileName = "test.tmp";

// Gives the same bytes as PatternByte: 2345 bytes plus one step per block is 2346, which is 42 mod
// 256. Block 7 starts at 294 mod 256 = 38.
void FillBlock(unsigned char* p, uint64_t ullBlock) {
  const unsigned char bFirst = static_cast<unsigned char>(42u * ullBlock);
  for (int i = 0; i < usbtest::kBlockSize; ++i) p[i] = static_cast<unsigned char>(bFirst + i);
}

// Opens the test file in the folder without following a link at its name.
int OpenInFolder(const std::string& sFolder, int iFlags) {
  const int fdFolder = open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdFolder < 0) return -1;
  const int fd = openat(fdFolder, kFileName, iFlags | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(fdFolder);
  return fd;
}

// Carries on after partial writes and EINTR. An error is not returned as -1 but as a count below
// n, so callers compare the result with n.
ssize_t WriteAll(int fd, const unsigned char* p, size_t n) {
  size_t nDone = 0;
  while (nDone < n) {
    const ssize_t r = write(fd, p + nDone, n - nDone);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    nDone += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(nDone);
}

ssize_t ReadAll(int fd, unsigned char* p, size_t n) {
  size_t nDone = 0;
  while (nDone < n) {
    const ssize_t r = read(fd, p + nDone, n - nDone);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    nDone += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(nDone);
}

}  // namespace

CUSBWritingTestThread::CUSBWritingTestThread(IStructuredProtocolSender* pReporter) : m_pReporter(pReporter) {
  // Idle from the start, so destroying an object that was never started does not block.
  m_evIdle.Signal();
}

CUSBWritingTestThread::~CUSBWritingTestThread() {
  m_bStop = true;
  IScheduler* pScheduler = nullptr;
  {
    // The pointer is copied and the lock let go before the waiting, because RunTest takes m_mtx as
    // it begins.
    CMutexProtection lock(m_mtx);
    pScheduler = m_pScheduler;
  }
  // A job not started yet is taken off (its Abort marks the test idle); a
  // running one sees the stop after its block.
  if (pScheduler) (void)pScheduler->RemoveTask(this, nullptr);
  (void)m_evIdle.Wait(INFINITE_TIMEOUT);
}

void CUSBWritingTestThread::SetFolder(const std::string& sFolder) {
  CMutexProtection lock(m_mtx);
  m_sFolder = sFolder;
}

bool CUSBWritingTestThread::Start(IScheduler* pScheduler) {
  CMutexProtection lock(m_mtx);
  if (m_bRunning.load()) return true;
  if (!pScheduler) return false;
  m_bStop = false;
  m_bSwitch = false;
  m_bRunning = true;
  // Must come before Schedule: the job can finish on the other thread before Schedule returns, and
  // a later Reset would wipe its signal and leave the destructor waiting forever.
  m_evIdle.Reset();
  m_pScheduler = pScheduler;
  if (!pScheduler->Schedule(0, "file writing test", this, nullptr, nullptr, nullptr, 0)) {
    m_bRunning = false;
    m_evIdle.Signal();
    return false;
  }
  return true;
}

bool CUSBWritingTestThread::SwitchToRead() {
  CMutexProtection lock(m_mtx);
  if (!m_bRunning.load()) return false;
  m_bSwitch = true;
  return true;
}

void CUSBWritingTestThread::TimeArrived(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  RunTest();
  // Cleared before the signal, since the object may be destroyed once m_evIdle is set.
  m_bRunning = false;
  m_evIdle.Signal();
}

void CUSBWritingTestThread::Abort(IScheduler*, void*, int) {
  m_bRunning = false;
  m_evIdle.Signal();
}

void CUSBWritingTestThread::Report(uint32_t uCommand, uint64_t ullBytes) {
  (void)m_pReporter->SendStructuredData(uCommand, 0, static_cast<uint32_t>(ullBytes), nullptr, nullptr, nullptr);
}

void CUSBWritingTestThread::RunTest() {
  FUNC_STATE_ENTRY("WTT::thMain");
  std::string sFolder;
  {
    CMutexProtection lock(m_mtx);
    sFolder = m_sFolder;
  }
  if (sFolder.empty()) return;
  int fd = OpenInFolder(sFolder, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Writing test: cannot create %s/%s: %s", sFolder.c_str(),
                    kFileName, strerror(errno));
    return;
  }
  Report(usbtest::kReplyWritten, 0);
  unsigned char abBlock[usbtest::kBlockSize];
  uint64_t ullWritten = 0;
  for (uint64_t k = 0;; ++k) {
    FillBlock(abBlock, k);
    if (m_bStop.load() || m_bSwitch.load()) break;
    if (WriteAll(fd, abBlock, sizeof abBlock) != static_cast<ssize_t>(sizeof abBlock)) break;
    // A block written while a request came in is not counted, so the reading leaves it out.
    if (m_bStop.load() || m_bSwitch.load()) break;
    ullWritten += sizeof abBlock;
    Report(usbtest::kReplyWritten, ullWritten);
    sched_yield();
  }
  close(fd);
  // A switch goes on to the reading; a stop, or no counted block at all, ends the test here.
  if (ullWritten == 0 || m_bStop.load()) return;
  fd = OpenInFolder(sFolder, O_RDONLY);
  if (fd < 0) return;
  Report(usbtest::kReplyRead, 0);
  uint64_t ullRead = 0;
  unsigned char abExpected[usbtest::kBlockSize];
  for (uint64_t k = 0; ullRead < ullWritten; ++k) {
    // The total grows by whole blocks, so three blocks leave 7035, 4690, then 2345, and n is a
    // full block each time.
    const uint64_t ullLeft = ullWritten - ullRead;
    const size_t n = ullLeft < sizeof abBlock ? static_cast<size_t>(ullLeft) : sizeof abBlock;
    memset(abBlock, 0, sizeof abBlock);
    if (ReadAll(fd, abBlock, n) != static_cast<ssize_t>(n) || m_bStop.load()) break;
    FillBlock(abExpected, k);
    if (memcmp(abBlock, abExpected, n) != 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Writing test: block %llu read back differs",
                      static_cast<unsigned long long>(k));
      break;
    }
    ullRead += n;
    Report(usbtest::kReplyRead, ullRead);
    sched_yield();
  }
  close(fd);
}
