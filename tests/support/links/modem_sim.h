// The modem simulator of the tests (scripts/modem_sim.py) as a child
// process: started with its arguments, waited for until its terminal is
// linked, ended by closing its input. And the port provider a manager under
// test gets: the simulator's terminal as the AT port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "links/modems/ModemInterfaces.h"
#include "app/UsbSerialPortConnection.h"

extern char** environ;

namespace vrxtest {

class CModemSimulator {
 public:
  CModemSimulator() = default;
  ~CModemSimulator() { Stop(); }
  CModemSimulator(const CModemSimulator&) = delete;
  CModemSimulator& operator=(const CModemSimulator&) = delete;

  // True once the terminal is linked at sLink (within 30 s).
  bool Start(const std::string& sLink, const std::vector<std::string>& vExtra) {
    std::vector<std::string> vArgs = {"--link", sLink};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    return StartScript("modem_sim.py", vArgs);
  }
  // Any simulator of scripts/ that prints "ready" once it serves.
  bool StartScript(const std::string& sScript, const std::vector<std::string>& vExtra) {
    int aiIn[2], aiOut[2];
    if (pipe(aiIn) != 0 || pipe(aiOut) != 0) return false;
    std::vector<std::string> vArgs = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/" + sScript};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    std::vector<char*> vArgv;
    for (std::string& s : vArgs) vArgv.push_back(&s[0]);
    vArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aiIn[0], 0);
    posix_spawn_file_actions_adddup2(&actions, aiOut[1], 1);
    posix_spawn_file_actions_addclose(&actions, aiIn[1]);
    posix_spawn_file_actions_addclose(&actions, aiOut[0]);
    const int iResult = posix_spawn(&m_iPid, vArgv[0], &actions, nullptr, vArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(aiIn[0]);
    close(aiOut[1]);
    m_iInput = aiIn[1];
    fcntl(m_iInput, F_SETFD, FD_CLOEXEC);
    if (iResult != 0) {
      m_iPid = -1;
      close(aiOut[0]);
      return false;
    }
    // Its output stays open until it ends: it never writes to a closed pipe.
    m_iOutput = aiOut[0];
    fcntl(m_iOutput, F_SETFD, FD_CLOEXEC);
    return ReadLine() == "ready";
  }
  // One line to the simulator's input (its commands).
  bool Command(const std::string& sLine) {
    const std::string s = sLine + "\n";
    return m_iInput >= 0 && write(m_iInput, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // The next line the simulator prints (without its end), within 30 s;
  // empty when none came.
  std::string ReadLine() {
    std::string sLine;
    pollfd pfd{m_iOutput, POLLIN, 0};
    char c = 0;
    for (;;) {
      const int iReady = poll(&pfd, 1, 30000);
      if (iReady < 0 && errno == EINTR) continue;
      if (iReady <= 0 || read(m_iOutput, &c, 1) != 1 || c == '\n') break;
      sLine += c;
    }
    return sLine;
  }
  // Ends the simulator and waits for it; its exit status.
  int Stop() {
    if (m_iInput >= 0) close(m_iInput);
    m_iInput = -1;
    if (m_iPid <= 0) return -1;
    int iStatus = 0;
    while (waitpid(m_iPid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    m_iPid = -1;
    if (m_iOutput >= 0) close(m_iOutput);
    m_iOutput = -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }

 private:
  pid_t m_iPid = -1;
  int m_iInput = -1;
  int m_iOutput = -1;
};

// The lines of a transcript file.
inline std::vector<std::string> ReadLines(const std::string& sPath) {
  std::vector<std::string> v;
  std::ifstream in(sPath);
  for (std::string s; std::getline(in, s);) v.push_back(s);
  return v;
}

// The unit's USB devices file with one 1199:683C (an AT modem with PPP on
// its data port), for the running-unit tests.
inline const char* ATModemUSBDevices() {
  return "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
         "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
         "P:  Vendor=1199 ProdID=683c Rev= 0.06\n"
         "S:  Manufacturer=Sierra Wireless, Incorporated\n"
         "C:* #Ifs= 7 Cfg#= 1 Atr=e0 MxPwr=500mA\n"
         "I:* If#= 3 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=sierra\n"
         "\n";
}

// A modem whose AT port is the terminal at sPath.
class CSimulatedModemPorts : public IModemInterfacesManager {
 public:
  CSimulatedModemPorts(EModemDeviceType eType, std::string sPath) : m_eType(eType), m_sPath(std::move(sPath)) {}
  ~CSimulatedModemPorts() override {
    if (m_pAT) m_pAT->Release();
    if (m_pNMEA) m_pNMEA->Release();
  }
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  EModemDeviceType GetModemDeviceType() override { return m_eType; }
  bool HasATInterface() override { return true; }
  IConnection* GetATConnection() override { return OpenPort(m_sPath, m_pAT); }
  bool HasDataInterface() override { return false; }
  IConnection* GetDataConnection() override { return nullptr; }
  // The modem's NMEA port at that terminal (none: empty).
  void SetNMEAPath(const std::string& sPath) { m_sNMEAPath = sPath; }
  bool HasNMEAInterface() override { return !m_sNMEAPath.empty(); }
  IConnection* GetNMEAConnection() override { return m_sNMEAPath.empty() ? nullptr : OpenPort(m_sNMEAPath, m_pNMEA); }
  bool IsValid() override { return true; }
  bool StartPPP(const SApplicationConnectionParams&) override { return false; }
  void StopPPP() override {}
  bool IsPPPOK() override { return false; }
  bool Reset() override {
    ++m_iResets;
    return true;
  }
  int m_iResets = 0;

 private:
  // The port at the path, made on first use and opened unless it is.
  static IConnection* OpenPort(const std::string& sPath, IUSBSerialPortConnection*& pPort) {
    if (!pPort) {
      pPort = new AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>();
      pPort->AddRef();
    }
    if (pPort->GetConnectionStatus() != IConnection::ConnectionConnected && !pPort->Open(sPath.c_str())) return nullptr;
    return pPort;
  }

  const EModemDeviceType m_eType;
  const std::string m_sPath;
  IUSBSerialPortConnection* m_pAT = nullptr;
  std::string m_sNMEAPath;
  IUSBSerialPortConnection* m_pNMEA = nullptr;
};

}  // namespace vrxtest
