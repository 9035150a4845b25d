// CUSBWritingTestThread: the check of the recording storage a host tool
// starts over the binary control protocol. It fills "test.tmp" in the
// recordings folder with a counting pattern (blocks of 2345 bytes, block k
// starting at 42·k mod 256, each byte one more) until asked to stop or to
// switch, or until the storage is full, then reads the file back, and
// reports both phases as records 95 (bytes written) and 96 (bytes read)
// through its reporter.
//
// The file is opened in the recordings folder without following a link
// (one planted there would otherwise be truncated and filled). A block read
// back unlike the pattern ends the reading; the last 96 counts the blocks
// that matched.
//
// Threads: Start, Stop and SwitchToRead on the channel's thread; the test
// runs as a job on the given scheduler (the local-storage thread). The
// requests are atomic flags the test polls before and after each block;
// m_mtx makes SwitchToRead's look at the running state and its request one
// step. The destructor takes the job off its scheduler and waits for a
// running test to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "control/carrier/StructuredProtocol.h"
#include "core/Locks.h"
#include "core/Scheduler.h"

namespace usbtest {
constexpr int kBlockSize = 2345;
constexpr uint32_t kReplyWritten = 95;
constexpr uint32_t kReplyRead = 96;
// The pattern's byte at file offset p.
inline unsigned char PatternByte(uint64_t p) { return static_cast<unsigned char>(p + p / kBlockSize); }
}  // namespace usbtest

class CUSBWritingTestThread final : public IScheduledTask {
 public:
  // pReporter: not owned, outlives this object.
  explicit CUSBWritingTestThread(IStructuredProtocolSender* pReporter);
  ~CUSBWritingTestThread();
  CUSBWritingTestThread(const CUSBWritingTestThread&) = delete;
  CUSBWritingTestThread& operator=(const CUSBWritingTestThread&) = delete;

  // The folder the test file goes in (a path as the system sees it); empty:
  // the test does not run. Before Start.
  void SetFolder(const std::string& sFolder);
  // True when running already or scheduled now; nothing else when running.
  bool Start(IScheduler* pScheduler);
  void Stop() { m_bStop = true; }
  // True, and the switch asked for, when running.
  bool SwitchToRead();
  bool IsRunning() const { return m_bRunning.load(); }

  // IScheduledTask
  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) override;
  void Abort(IScheduler* pScheduler, void* pContext, int iParam) override;

 private:
  void RunTest();
  void Report(uint32_t uCommand, uint64_t ullBytes);

  IStructuredProtocolSender* const m_pReporter;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bSwitch{false};
  CMutualExclusion m_mtx;
  std::string m_sFolder GUARDED_BY(m_mtx);
  IScheduler* m_pScheduler GUARDED_BY(m_mtx) = nullptr;
  CWinEvent m_evIdle;  // set while no test is scheduled or running
};
