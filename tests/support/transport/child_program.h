// A program a test starts in the background and stops when done.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <string>
#include <vector>

namespace vrxtest {

// Starts a program (argv[0] a full path) with its standard output in the
// file and its standard error in the other one when given (the same name:
// both into one file); -1 when it cannot be started.
inline pid_t SpawnWithOutput(const std::vector<std::string>& vArguments, const std::string& sOutput,
                             const std::string& sErrors = std::string()) {
  std::vector<char*> vArgv;
  for (const std::string& s : vArguments) vArgv.push_back(const_cast<char*>(s.c_str()));
  vArgv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, sOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (sErrors == sOutput)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else if (!sErrors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, sErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = -1;
  const int iError = posix_spawn(&pid, vArgv[0], &actions, nullptr, vArgv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return iError == 0 ? pid : -1;
}

// A program started in the background (in the calling thread's network
// namespace), stopped with SIGTERM and waited for when the object goes.
// With pipes, its standard input and output are the test's to write and read.
class CChildProgram {
 public:
  ~CChildProgram() { Stop(); }

  // Starts it; standard output and error go to sLog when no pipes are asked for.
  bool Start(std::vector<std::string> vArgs, bool bPipes, const std::string& sLog = "") {
    if (!bPipes) {
      m_pid = SpawnWithOutput(vArgs, sLog, sLog);
      return m_pid > 0;
    }
    int aiIn[2] = {-1, -1};
    int aiOut[2] = {-1, -1};
    if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aiIn[0], 0);
    posix_spawn_file_actions_adddup2(&actions, aiOut[1], 1);
    std::vector<char*> vArgv;
    for (std::string& s : vArgs) vArgv.push_back(&s[0]);
    vArgv.push_back(nullptr);
    const int iSpawn = posix_spawn(&m_pid, vArgv[0], &actions, nullptr, vArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(aiIn[0]);
    close(aiOut[1]);
    m_iIn = aiIn[1];
    m_iOut = aiOut[0];
    if (iSpawn != 0) m_pid = -1;
    return iSpawn == 0;
  }
  // The program's process id (-1 when not started or ended).
  pid_t Pid() const { return m_pid; }
  // True while it runs.
  bool IsRunning() {
    if (m_pid <= 0) return false;
    int iStatus = 0;
    if (waitpid(m_pid, &iStatus, WNOHANG) != m_pid) return true;
    m_pid = -1;
    return false;
  }
  // One line of its output (without the line end); false when none came
  // within the time-out or the output ended.
  bool ReadLine(std::string& sLine, int iTimeoutMs = 20000) {
    sLine.clear();
    for (;;) {
      pollfd fd = {m_iOut, POLLIN, 0};
      if (poll(&fd, 1, iTimeoutMs) <= 0) return false;
      char c;
      if (read(m_iOut, &c, 1) != 1) return false;
      if (c == '\n') return true;
      sLine += c;
    }
  }
  // True when output is waiting to be read.
  bool HasOutput() {
    pollfd fd = {m_iOut, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }
  bool WriteLine(const std::string& sLine) {
    const std::string s = sLine + "\n";
    return write(m_iIn, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  void Stop() {
    if (m_iIn >= 0) close(m_iIn);
    if (m_iOut >= 0) close(m_iOut);
    m_iIn = m_iOut = -1;
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int iStatus = 0;
    while (waitpid(m_pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_iIn = -1;
  int m_iOut = -1;
};

}  // namespace vrxtest
