// Test helpers for the terminal tools: a program typed at in a private tmux
// server (send-keys, capture-pane), and a background helper process (the
// python3 modem or unit peer) ended by its own id.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tools.h"

extern char** environ;

namespace vrxtest {

// A shell-quoted word.
inline std::string ShellQuote(const std::string& s) {
  std::string sOut = "'";
  for (char c : s) sOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return sOut + "'";
}

// The folder of this build's programs, from the test program's own path
// (<build>/tests/<program>).
inline std::string BuildDir() {
  char acExe[4096] = {};
  const ssize_t iLength = readlink("/proc/self/exe", acExe, sizeof(acExe) - 1);
  std::string s(acExe, iLength > 0 ? static_cast<size_t>(iLength) : 0);
  s = s.substr(0, s.rfind('/'));
  return s.substr(0, s.rfind('/'));
}

// Polls fnDone every few milliseconds (for checks that start a process).
template <class F>
bool WaitFor(F fnDone, int iSeconds = 60) {
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class CChildProcess {
 public:
  CChildProcess() = default;
  ~CChildProcess() { Stop(); }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  bool Start(const std::vector<std::string>& vArgs) {
    std::vector<char*> vArgv;
    for (const std::string& s : vArgs) vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);
    return posix_spawn(&m_iPid, vArgv[0], nullptr, nullptr, vArgv.data(), environ) == 0;
  }
  // Ends the process (SIGTERM) unless it has ended; returns its wait status.
  int Stop() {
    if (m_iPid <= 0) return m_iStatus;
    kill(m_iPid, SIGTERM);
    return Wait();
  }
  int Wait() {
    if (m_iPid <= 0) return m_iStatus;
    while (waitpid(m_iPid, &m_iStatus, 0) < 0 && errno == EINTR) {
    }
    m_iPid = -1;
    return m_iStatus;
  }
  // True once the process has ended (reaped here).
  bool HasEnded() {
    if (m_iPid <= 0) return true;
    if (waitpid(m_iPid, &m_iStatus, WNOHANG) == m_iPid) m_iPid = -1;
    return m_iPid <= 0;
  }

 private:
  pid_t m_iPid = -1;
  int m_iStatus = 0;
};

// One program in a private tmux server (its socket in sDir), 200 columns
// wide. The command runs through /bin/sh; its exit status goes to a file and
// the pane stays open afterwards so what it printed can still be read.
class CTmuxSession {
 public:
  explicit CTmuxSession(const std::string& sDir) : m_sSocket(sDir + "/tmux.sock"), m_sStatus(sDir + "/exit.status") {}
  ~CTmuxSession() { Tmux({"kill-server"}); }
  CTmuxSession(const CTmuxSession&) = delete;
  CTmuxSession& operator=(const CTmuxSession&) = delete;

  bool Start(const std::string& sCommand) {
    const std::string sWrapped = sCommand + "; echo $? > " + ShellQuote(m_sStatus) + "; exec sleep 3600";
    return Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50", "-s", "t", "/bin/sh", "-c",
                 sWrapped}) == 0;
  }
  // Keys as tmux names them ("Enter", "C-h") or words typed as they are.
  void Keys(const std::vector<std::string>& vKeys) {
    std::vector<std::string> v{"send-keys", "-t", "t"};
    v.insert(v.end(), vKeys.begin(), vKeys.end());
    Tmux(v);
  }
  // Text typed literally, then Enter.
  void Line(const std::string& sText) {
    if (!sText.empty()) Tmux({"send-keys", "-t", "t", "-l", sText});
    Tmux({"send-keys", "-t", "t", "Enter"});
  }
  // The pane with its history, wrapped lines joined.
  std::string Screen() {
    std::string sOut;
    Tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "t"}, &sOut);
    return sOut;
  }
  bool WaitForText(const std::string& sText, int iSeconds = 60) {
    return WaitFor([&] { return Screen().find(sText) != std::string::npos; }, iSeconds);
  }
  // The exit status once the program has ended; -1 when it has not in time.
  int WaitExit(int iSeconds = 60) {
    if (!WaitFor([&] { return !ReadFile(m_sStatus).empty(); }, iSeconds)) return -1;
    return std::stoi(ReadFile(m_sStatus));
  }

 private:
  int Tmux(std::vector<std::string> vArgs, std::string* pOut = nullptr) {
    vArgs.insert(vArgs.begin(), {"/usr/bin/tmux", "-S", m_sSocket});
    return RunTool(vArgs, pOut);
  }
  std::string m_sSocket;
  std::string m_sStatus;
};

}  // namespace vrxtest
