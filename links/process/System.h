// CSystem: one external command built word by word and run through the
// machine-actions seam. Each word is one argument of the program (the first
// its full path); no shell reads them, so a word such as "a; touch x" is
// only text. The command either runs to its end (ExecuteCommand()) or its
// standard output is collected as "\r\n"-ended lines while it keeps
// talking (ExecuteCommand with an output text and a time-out).
//
// The collecting form polls every 100 ms; after 16 silent polls in a row it
// logs "Waiting for ..." and when the silence passes the time-out it logs
// "Timeout waiting for ...", stops reading and ends the command (SIGKILL),
// so a command that hangs never holds its caller. The child is always
// reaped. The caller's thread is blocked for the whole command.
//
// No lock: one object belongs to one thread; the static form has no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/Scheduler.h"

class CSystem {
 public:
  // pClock (not owned; null: real waits on the output pipe) times the idle
  // polls; tests hand in a clock of their own.
  explicit CSystem(ISchedulerClock* pClock = nullptr) : m_pClock(pClock) {}

  // Appends one argument.
  CSystem& operator<<(const std::string& sWord);
  // The words, each followed by one blank: the command as logged.
  const std::string& GetCommand() const { return m_strCommand; }

  // Runs the command and waits for it; logs its status. True only for the
  // exit status 0. The command is cleared either way.
  [[nodiscard]] bool ExecuteCommand();
  // Runs the command and appends its output lines (each with "\r\n") to
  // sOutput; see the static form. The command is cleared either way.
  [[nodiscard]] bool ExecuteCommand(std::string& sOutput, int iTimeoutSeconds, size_t uMaxBytes = 0);
  // Runs vArgs (vArgs[0] a full path) and appends each non-empty output
  // line, cut at MAX_LINE bytes, with "\r\n" to sOutput. With a positive
  // time-out, a silence of more than that many seconds ends the reading;
  // with uMaxBytes, so does a line that would take the text's new part
  // past it (whole lines only). What was read stays in sOutput in every
  // case. False when the command did not start or its output could not be
  // read; true otherwise, also after a time-out.
  [[nodiscard]] static bool ExecuteCommand(const std::vector<std::string>& vArgs, std::string& sOutput,
                                           int iTimeoutSeconds, size_t uMaxBytes = 0,
                                           ISchedulerClock* pClock = nullptr);

  // The longest piece of an output line taken at once.
  static constexpr int MAX_LINE = 1024;
  // One idle poll, and the first wait before reading.
  static constexpr long long POLL_US = 100 * 1000;
  static constexpr long long FIRST_WAIT_US = 10 * 1000;
  // Silent polls in a row between two "Waiting for" lines.
  static constexpr int POLLS_PER_WAITING_LINE = 16;

 private:
  void Clear();

  ISchedulerClock* const m_pClock;
  std::vector<std::string> m_vWords;
  std::string m_strCommand;
};
