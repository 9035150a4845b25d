// CTrackExtProcess: starts one external program and follows it to its end.
// The program is started through the machine-actions seam
// (mu::SystemActions().StartProgram, an argument vector, no shell) with its
// standard output piped back and its standard input at end of file, so a
// question it asks cannot block its tracker. Every non-empty output line (cut
// into pieces of at most MAX_LINE bytes) goes to HandleProcessTextLine, the
// end of following to HandleEndOfProcess; both run on the thread that
// follows the program: the caller's, which returns when following has
// ended, or a thread of the tracker's own named after the program.
//
// Terminate is one step of stopping it, to be repeated by the owner: from
// running SIGTERM (terminating), SIGKILL once it has been terminating for
// TERMINATION_PERIOD (killing), and a failure (g_bSuspectingProcessTermination
// Troubles set) when it is still alive another period later. An instant step
// also ends following at once; a program still alive then is reaped later by
// a waiter of its own, so no child is left a zombie. The process is reaped
// only after its id has been cleared under the lock, so a signal never
// reaches a reused id.
//
// Locks: m_mtxProcess guards the id, the status and its timer; the slots are
// called without it.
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
  // Where the tracked program is in its life; stored and shown as these
  // numbers.
  enum EProcStatus : int {
    epsIdle = 0,         // no program is followed
    epsRunning = 1,      // followed, no termination step yet
    epsTerminating = 2,  // SIGTERM sent
    epsKilling = 3,      // SIGKILL sent
    epsFailure = 4,      // still alive TERMINATION_PERIOD after SIGKILL
  };
  // The time a terminating process gets before the next, harder step.
  static constexpr long long TERMINATION_PERIOD_US = 60LL * 1000 * 1000;
  // The longest piece of an output line handed on at once.
  static constexpr int MAX_LINE = 1024;

  // pClock (not owned; null: the monotonic clock) times the termination
  // periods; tests hand in a clock of their own.
  explicit CTrackExtProcess(ISchedulerClock* pClock = nullptr);
  // An instant termination step, then waits until following has ended. A
  // derived class calls StopTracking in its own destructor, since the slots
  // are its own.
  virtual ~CTrackExtProcess();
  CTrackExtProcess(const CTrackExtProcess&) = delete;
  CTrackExtProcess& operator=(const CTrackExtProcess&) = delete;

  // Starts the program vArgs[0] (a full path) with the arguments that
  // follow; szProcessName names it in the log. Without bStartThread the
  // program is tracked in the calling thread and the call returns when it
  // has ended (true); with it, a thread named after the program tracks it
  // and the call returns at once. False, nothing started, when the status is
  // not idle, a software upgrade is being written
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
  // One step of the termination table (see above); with bInstant following
  // also ends without waiting for the program. False only when the status
  // is, or has just become, epsFailure; true also on an idle tracker.
  bool Terminate(bool bInstant) EXCLUDES(m_mtxProcess);
  EProcStatus GetStatus() const EXCLUDES(m_mtxProcess);
  // Whether the current status has lasted at least llMicroseconds.
  bool HasTimePassed(long long llMicroseconds) EXCLUDES(m_mtxProcess);
  // True when following has ended within ulMilliseconds (0: now).
  bool WaitForProcess(unsigned long ulMilliseconds);
  // The tracked program's id; positive while it runs, else -1.
  int GetProcessID() const EXCLUDES(m_mtxProcess);
  // Whether a program is being followed (status not idle).
  bool IsTracking() const EXCLUDES(m_mtxProcess);

 protected:
  // One output line without its line end, 1 to MAX_LINE bytes; not
  // zero-terminated. By default logged as "<name>: <line>".
  virtual void HandleProcessTextLine(const char* pText, int iLength);
  // Following has ended: the program ended and its output is all handed
  // on, or an instant step or a failure stopped following.
  virtual void HandleEndOfProcess() {}
  // An instant termination step; waits for following to end (and for the
  // tracker's own thread to be done with the object).
  void StopTracking() EXCLUDES(m_mtxProcess);
  // A self-deleting tracker (RunAndForget) is deleted by its own thread.
  void SetDeleteWhenDone() { m_bDeleteWhenDone = true; }

 private:
  // Hands the output on until the program has ended and its output is
  // drained, or following is stopped; then reaps it or leaves it to a waiter.
  void TrackProcess(int fdOutput);
  // Waits for the program's output, its end or a wake-up, up to 1 s.
  void WaitForActivity(int fdOutput, int fdProcess);
  void SetStatus_Unprotected(EProcStatus eStatus) REQUIRES(m_mtxProcess);
  // The table row of the current status; false at a failure.
  bool TerminationStep_Unprotected() REQUIRES(m_mtxProcess);
  // Sends the signal to the known id; a failure is kept and logged.
  void Signal_Unprotected(int iSignal, const char* szKind) REQUIRES(m_mtxProcess);
  void StopFollowing();
  long long Now() const;

  ISchedulerClock* const m_pClock;
  mutable CMutualExclusion m_mtxProcess;
  int m_iPid GUARDED_BY(m_mtxProcess) = -1;
  EProcStatus m_epsStatus GUARDED_BY(m_mtxProcess) = epsIdle;
  // When the status last changed (clock microseconds).
  long long m_llStatusSince GUARDED_BY(m_mtxProcess) = 0;
  std::string m_sProcessName GUARDED_BY(m_mtxProcess);
  int m_iLaunches GUARDED_BY(m_mtxProcess) = 0;
  int m_iLastError GUARDED_BY(m_mtxProcess) = 0;
  // The tracker's own following thread; joined before a new start and by
  // StopTracking, detached by a self-deleting tracker.
  std::thread m_thFollow;
  bool m_bDeleteWhenDone = false;
  // The following loop runs while this is set; cleared by an instant step
  // or a failure, with a write to m_fdWakeUp to end its wait.
  std::atomic<bool> m_bFollowOutput{false};
  int m_fdWakeUp = -1;  // eventfd
  CWinEvent m_evThreadStored;  // set once m_thFollow holds the thread
  CWinEvent m_evIdle;  // signalled (under the lock) while the status is idle
};
