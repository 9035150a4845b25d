// A real dnsmasq for the name-resolution tests: found among the usual
// places, started in the foreground on a loopback address and a free port
// with its own configuration (no system files: its hosts come from the
// test folder's "hosts" file, plus recorder.test.lan = 10.20.30.41 and
// alias.test.lan, a CNAME of camera.test.lan), and stopped when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/dns_test_support.h"

extern char** environ;

namespace vrxtest {

inline const char* FindDnsmasq() {
  for (const char* sz : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"})
    if (access(sz, X_OK) == 0) return sz;
  return nullptr;
}

// A port free for UDP and TCP on the address (dnsmasq takes both).
inline int FindFreePort(const char* szAddress) {
  for (int iTry = 0; iTry < 20; ++iTry) {
    CLoopbackUdp udp(szAddress);
    if (!udp.IsBound()) return 0;
    int iTcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(udp.Port()));
    inet_pton(AF_INET, szAddress, &address.sin_addr);
    bool bFree = bind(iTcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(iTcp);
    if (bFree) return udp.Port();
  }
  return 0;
}

// dnsmasq in the foreground with its own configuration, stopped (SIGTERM,
// then waited for) when the object goes.
class CDnsmasq {
 public:
  ~CDnsmasq() { Stop(); }

  // Starts it and waits until it answers on the address and port; false
  // (with its log in *psLog) when it exited or never answered.
  bool Start(const char* szProgram, const TempDir& dir, const char* szAddress, int iPort,
             std::string* psLog) {
    const std::string sConf = dir.File("dnsmasq.conf");
    const std::string sLog = dir.File("dnsmasq.log");
    std::string sConfText = "port=" + std::to_string(iPort) + "\n"
                            "listen-address=" + szAddress + "\n"
                            "bind-interfaces\n"
                            "no-resolv\n"
                            "no-hosts\n"
                            "no-poll\n"
                            "local=/test.lan/\n"
                            "addn-hosts=" + dir.File("hosts") + "\n"
                            "host-record=recorder.test.lan,10.20.30.41\n"
                            "cname=alias.test.lan,camera.test.lan\n"
                            "pid-file=\n";
    if (geteuid() == 0) sConfText += "user=root\n";
    WriteFile(sConf, sConfText);
    std::vector<std::string> vArgs = {szProgram, "--keep-in-foreground", "--conf-file=" + sConf,
                                      "--log-facility=-"};
    std::vector<char*> vArgv;
    for (std::string& s : vArgs) vArgv.push_back(&s[0]);
    vArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int iSpawn = posix_spawn(&m_pid, szProgram, &actions, nullptr, vArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (iSpawn != 0) {
      m_pid = -1;
      return false;
    }
    // Ready once it answers a query of its own hosts file.
    CLoopbackUdp probe("127.0.0.1");
    const std::string sQuery = DnsHeader(0x0101, 0x0100, 1, 0) + DnsQuestion("camera.test.lan");
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < tEnd) {
      int iStatus = 0;
      if (waitpid(m_pid, &iStatus, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      probe.SendTo(szAddress, iPort, sQuery);
      std::string sAnswer;
      int iFrom = 0;
      if (probe.Receive(sAnswer, iFrom, 100) && QueryId(sAnswer) == 0x0101) return true;
    }
    Stop();
    if (psLog) *psLog = ReadFile(sLog);
    return false;
  }

  // Starts it on a free port of the address (a few tries: another program
  // may take the port meanwhile); the port, or 0 with its log in *psLog.
  int StartOnFreePort(const char* szProgram, const TempDir& dir, const char* szAddress,
                      std::string* psLog) {
    for (int iTry = 0; iTry < 3; ++iTry) {
      const int iCandidate = FindFreePort(szAddress);
      if (iCandidate == 0) return 0;
      if (Start(szProgram, dir, szAddress, iCandidate, psLog)) return iCandidate;
    }
    return 0;
  }

  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int iStatus = 0;
    while (waitpid(m_pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace vrxtest
