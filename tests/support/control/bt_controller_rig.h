// Test support: the Bluetooth controller model (scripts/bt_controller_model.py)
// running in a folder for as long as the rig lives, with its state and event
// injection through its ctl socket.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/test_tools.h"

namespace vrxtest {

class CBTControllerRig {
 public:
  // Starts the model in sFolder with the JSON configuration; its btsnoop
  // capture goes to sSnoop when given.
  CBTControllerRig(const std::string& sFolder, const std::string& sConfig = "{}", const std::string& sSnoop = std::string())
      : m_sFolder(sFolder) {
    MakeParentFolders(sFolder + "/x");
    const std::string sConfigFile = sFolder + ".json";
    (void)WriteFile(sConfigFile, sConfig);
    std::vector<std::string> vArgs = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/bt_controller_model.py", sFolder,
                                      "--config", sConfigFile};
    if (!sSnoop.empty()) {
      vArgs.push_back("--btsnoop");
      vArgs.push_back(sSnoop);
    }
    // Built before the fork: the child of a threaded process may not
    // allocate (another thread may have held the allocator's lock).
    std::vector<char*> vArgv;
    for (std::string& s : vArgs) vArgv.push_back(&s[0]);
    vArgv.push_back(nullptr);
    int afd[2];
    if (pipe(afd) != 0) return;
    m_iPid = fork();
    if (m_iPid == 0) {
      // The model goes with the test, even one that is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(afd[1], 1);
      close(afd[0]);
      execv(vArgv[0], vArgv.data());
      _exit(127);
    }
    close(afd[1]);
    char szLine[16] = {};
    // The model says "ready" once its sockets listen.
    size_t nHave = 0;
    while (m_iPid > 0 && nHave < 5) {
      const ssize_t n = read(afd[0], szLine + nHave, 5 - nHave);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      nHave += static_cast<size_t>(n);
    }
    m_bReady = nHave == 5 && std::strncmp(szLine, "ready", 5) == 0;
    // Open until the model ends: what it still writes does not break it.
    m_iOutput = afd[0];
  }
  ~CBTControllerRig() { Stop(); }
  CBTControllerRig(const CBTControllerRig&) = delete;
  CBTControllerRig& operator=(const CBTControllerRig&) = delete;

  bool IsReady() const { return m_bReady; }
  void Stop() {
    if (m_iPid <= 0) return;
    kill(m_iPid, SIGTERM);
    int iStatus = 0;
    (void)waitpid(m_iPid, &iStatus, 0);
    m_iPid = -1;
    close(m_iOutput);
    m_iOutput = -1;
  }

  // One JSON request on the ctl socket; the answer.
  std::string Request(const std::string& sJson) const {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sPath = m_sFolder + "/ctl";
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sPath.c_str());
    std::string sAnswer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && send(fd, sJson.data(), sJson.size(), 0) > 0) {
      std::vector<char> v(1 << 20);
      const ssize_t n = recv(fd, v.data(), v.size(), 0);
      if (n > 0) sAnswer.assign(v.data(), static_cast<size_t>(n));
    }
    close(fd);
    return sAnswer;
  }
  std::string State() const { return Request("{\"op\": \"state\"}"); }
  void Inject(const std::string& sHex, int iAdapter = 0) const {
    (void)Request("{\"op\": \"inject\", \"adapter\": " + std::to_string(iAdapter) + ", \"hex\": \"" + sHex + "\"}");
  }
  // The commands the model saw, as "OPCODE params-hex", in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> v;
    const std::string s = State();
    const std::regex re("\"opcode\": \"([0-9A-F]{4})\", \"params\": \"([0-9a-f]*)\"");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
      v.push_back((*it)[1].str() + " " + (*it)[2].str());
    return v;
  }
  // The opcodes alone.
  std::vector<std::string> Opcodes() const {
    std::vector<std::string> v;
    for (const std::string& s : Commands()) v.push_back(s.substr(0, 4));
    return v;
  }

 private:
  std::string m_sFolder;
  pid_t m_iPid = -1;
  int m_iOutput = -1;
  bool m_bReady = false;
};

}  // namespace vrxtest
