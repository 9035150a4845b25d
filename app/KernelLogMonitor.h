// CKernelLogMonitor copies the kernel's log lines into the application's log
// and hands each kept line to a line filter, through which the application
// reacts to USB failures the kernel reports. It is a handler of the main
// thread's socket multiplexer on the kernel log's descriptor
// (platform/KernelLogSource.h), so it reads only on the main thread when
// the descriptor is readable. While it holds the descriptor the kernel's
// printing of messages to the console is off (through the machine-actions
// seam, core/SystemActions.h).
#pragma once

#include <functional>

#include "transport/SocketTrafficListener.h"

// Receives every kept kernel-log line; the text is not terminated.
class IKernelLogLineFilter {
 public:
  virtual void HandleKernelLogLine(const char* szLine, int iLength) = 0;

 protected:
  ~IKernelLogLineFilter() = default;
};

namespace klm {

// Splits a block read from the kernel log into the lines worth keeping and
// calls fnLine with each (a pointer into pData and a length above 0), in
// order. A line ends at a newline or at the end of the block; trailing bytes
// below 0x21 are cut; empty lines are skipped. A line of more than two bytes
// that starts with the kernel's priority prefix "<d>" is dropped when d is
// above 5 (informational and debug), else passed on without the prefix.
// Returns the number of lines passed on.
int SplitKernelLogLines(const char* pData, int iSize, const std::function<void(const char*, int)>& fnLine);

}  // namespace klm

class CKernelLogMonitor : public ISocketTrafficHandler {
 public:
  static constexpr int kBufferSize = 4096;

  // Opens the unit's kernel log and, when that worked, switches console
  // logging off; a failure is logged and the monitor keeps descriptor -1
  // and never reads. The filter is borrowed and may be null.
  explicit CKernelLogMonitor(IKernelLogLineFilter* pFilter);
  // Closes the descriptor and switches console logging back on.
  ~CKernelLogMonitor() override;
  CKernelLogMonitor(const CKernelLogMonitor&) = delete;
  CKernelLogMonitor& operator=(const CKernelLogMonitor&) = delete;

  bool IsOpen() const { return m_fdKernelLog >= 0; }

  // ---- ISocketTrafficHandler (main thread) ----
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_fdKernelLog; }
  // Reads one block and splits it; always null.
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override;

  // Logs each kept line of the block at severity 2 and hands it to the
  // filter.
  void SplitLines(const char* pData, int iSize);

 private:
  int m_fdKernelLog;
  char m_acBuffer[kBufferSize];
  IKernelLogLineFilter* const m_pFilter;
};
