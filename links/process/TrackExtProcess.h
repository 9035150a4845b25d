// CTrackExtProcess: starts one external program and follows it to its end.
// The program is started through the machine-actions seam
// (mu::SystemActions().StartProgram, an argument vector, no shell) with its
// standard output piped back and its standard input at end of file, so a
// question it asks cannot block its tracker. Every non-empty output line (cut
// into pieces of at most MAX_LINE bytes) goes to HandleProcessTextLine, the
// end of the program to HandleEndOfProcess; both run on the thread that
// follows the program: the caller's, which returns when the program has
// ended, or a thread of the tracker's own named after the program.
//
// Terminate is one step of stopping it, to be repeated by the owner: SIGTERM
// first, SIGKILL once it has been terminating for TERMINATION_PERIOD, and a
// failure (g_bSuspectingProcessTerminationTroubles set) when it is still
// alive another period later. The process is reaped only after its id has
// been cleared under the lock, so a signal never reaches a reused id.
//
// Locks: m_mtxProcess guards the id, the tracking state and the termination
// timer; the slots are called without it.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/ThreadSafety.h"

// Set when a tracked child was still alive after its second termination
// period; read by the supervision reports.
extern std::atomic<bool> g_bSuspectingProcessTerminationTroubles;

class CTrackExtProcess {
 public:
  // Where a termination step left the process.
  enum ETerminationState : int {
    TS_NOT_RUNNING = 0,  // no process is tracked, or it has ended
    TS_TERMINATING = 1,  // a signal was sent; it is given time to end
    TS_FAILED = 2,       // still alive two periods after the first signal
  };
  // The time a terminating process gets before the next, harder step.
  static constexpr long long TERMINATION_PERIOD_US = 60LL * 1000 * 1000;
  // The longest piece of an output line handed on at once.
  static constexpr int MAX_LINE = 1024;

  // pClock (not owned; null: the monotonic clock) times the termination
  // periods; tests hand in a clock of their own.
  explicit CTrackExtProcess(ISchedulerClock* pClock = nullptr);
  // Stops a running program at once (SIGKILL) and waits for its tracking to
  // end. A derived class calls StopTracking in its own destructor, since the
  // slots are its own.
  virtual ~CTrackExtProcess();
  CTrackExtProcess(const CTrackExtProcess&) = delete;
  CTrackExtProcess& operator=(const CTrackExtProcess&) = delete;

  // Starts the program vArgs[0] (a full path) with the arguments that
  // follow; szProcessName names it in the log. Without bStartThread the
  // program is tracked in the calling thread and the call returns when it
  // has ended (true); with it, a thread named after the program tracks it
  // and the call returns at once. False, nothing started, when a program is
  // tracked already, a software upgrade is being written
  // (mu::g_bEnableFileSystemSync false), the vector is empty or the program
  // cannot be started.
  [[nodiscard]] bool StartTracking(const char* szProcessName, const std::vector<std::string>& vArgs,
                                   bool bStartThread) EXCLUDES(m_mtxProcess);
  // Starts the program on a tracker of its own that logs its lines and
  // deletes itself once the program has ended; false when it did not start
  // (nothing is left behind).
  static bool RunAndForget(const char* szProcessName, const std::vector<std::string>& vArgs);
  // "<name> #Launches=<n> LastError=<errno>\r\n" into the buffer; its length.
  int ResourcesReport(char* szBuffer, int iSize) const EXCLUDES(m_mtxProcess);
  // One termination step: bInstant sends SIGKILL at once.
  ETerminationState Terminate(bool bInstant) EXCLUDES(m_mtxProcess);
  // True when no program is tracked any more within iMilliseconds (0: now).
  bool WaitForProcess(unsigned long ulMilliseconds);
  // The tracked program's id; positive while it runs, else -1.
  int GetProcessID() const EXCLUDES(m_mtxProcess);
  // Whether a program is being tracked (started and its end not yet handled).
  bool IsTracking() const EXCLUDES(m_mtxProcess);

 protected:
  // One output line without its line end, 1 to MAX_LINE bytes; not
  // zero-terminated. By default logged as "<name>: <line>".
  virtual void HandleProcessTextLine(const char* pText, int iLength);
  // The program has ended (its output is all handed on) and was reaped.
  virtual void HandleEndOfProcess() {}
  // Kills a running program and waits for its tracking to end (and for the
  // tracker's own thread to be done with the object).
  void StopTracking() EXCLUDES(m_mtxProcess);
  // A self-deleting tracker (RunAndForget) is deleted by its own thread.
  void SetDeleteWhenDone() { m_bDeleteWhenDone = true; }

 private:
  // Reads the output to its end, waits for the program and reaps it.
  void TrackProcess(int fdOutput);
  long long Now();

  ISchedulerClock* const m_pClock;
  mutable CMutualExclusion m_mtxProcess;
  int m_iPid GUARDED_BY(m_mtxProcess) = -1;
  bool m_bTracking GUARDED_BY(m_mtxProcess) = false;
  std::string m_sProcessName GUARDED_BY(m_mtxProcess);
  // When the first signal went (clock microseconds); -1 while none did.
  long long m_llTerminationStart GUARDED_BY(m_mtxProcess) = -1;
  bool m_bKillSent GUARDED_BY(m_mtxProcess) = false;
  int m_iLaunches GUARDED_BY(m_mtxProcess) = 0;
  int m_iLastError GUARDED_BY(m_mtxProcess) = 0;
  // The tracker's own following thread; joined before a new start and by
  // StopTracking, detached by a self-deleting tracker.
  std::thread m_thFollow;
  bool m_bDeleteWhenDone = false;
  CWinEvent m_evThreadStored;  // set once m_thFollow holds the thread
  CWinEvent m_evIdle;  // signalled (under the lock) while no program is tracked
};
