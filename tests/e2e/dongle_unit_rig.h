// A running mediaunit on a temporary root with the wireless-sensor dongle's
// model (scripts/divu_dongle_model.py) on a pseudo-terminal, its control
// pipe and log, and a user "keeper" for pages and monitors.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace dongletest {

inline bool Has(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

inline std::string Tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

// The last reply of curl to the target, as keeper, with extra arguments
// (headers, a body) before the URL.
inline std::string Curl(int iPort, const std::string& sTarget, const std::vector<std::string>& vExtra = {}) {
  std::vector<std::string> vArgs = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "--anyauth", "-u", "keeper:k33per"};
  vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
  vArgs.push_back("http://127.0.0.1:" + std::to_string(iPort) + sTarget);
  std::string sOut;
  (void)vrxtest::RunTool(vArgs, &sOut);
  const size_t nLast = sOut.rfind("HTTP/1.1 ");
  return nLast == std::string::npos ? sOut : sOut.substr(nLast);
}

// The dongle's model with its control pipe; ended with the test.
class CDongleModel {
 public:
  CDongleModel(const std::string& sRoot, const std::string& sFolder, const std::vector<std::string>& vExtra)
      : m_sLog(sFolder + "/model.log"), m_sControl(sFolder + "/model.ctl") {
    std::vector<std::string> vArgs = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/divu_dongle_model.py",
                                      "--root", sRoot, "--log", m_sLog, "--control", m_sControl};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    m_pid = vrxtest::SpawnWithOutput(vArgs, sFolder + "/model.out");
  }
  ~CDongleModel() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  bool WaitReady() const {
    return vrxtest::WaitUntil([&] { return Has(Log(), " ready"); }, 30);
  }
  std::string Log() const { return vrxtest::ReadFile(m_sLog); }
  const std::string& LogPath() const { return m_sLog; }
  // One command line on the model's pipe.
  bool Command(const std::string& sLine) const {
    FILE* pFile = fopen(m_sControl.c_str(), "w");
    if (!pFile) return false;
    const bool bWritten = fputs((sLine + "\n").c_str(), pFile) >= 0;
    return fclose(pFile) == 0 && bWritten;
  }

 private:
  std::string m_sLog, m_sControl;
  pid_t m_pid = -1;
};

// A unit with the model's dongle, a user for pages and monitors.
struct SDongleUnit {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = vrxtest::FreeTcpPort();
  std::unique_ptr<CDongleModel> pModel;
  std::unique_ptr<vrxtest::CUnitRun> pRun;
  std::string sID;

  bool Start(const std::vector<std::string>& vModel) {
    static const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
    static const char kAddUserSteps[] =
        "login(pw)\n"
        "print(page(change_password(pw, 'n3w pass')))\n"
        "print(page(add_user('keeper', 'k33per')))\n";
    pModel.reset(new CDongleModel(sRoot, dir.File(""), vModel));
    if (!pModel->WaitReady()) return false;
    pRun.reset(new vrxtest::CUnitRun(sRoot, iPort, sOut, {"-nousbroleio"}));
    if (!pRun->Started() || !pRun->WaitForLoop(1)) return false;
    sID = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
    return vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps) ==
           "main_menu\nusers\n";
  }
  // The "DIVU" interface's path below the unit.
  std::string Base() const { return "/DeviceInterface/" + sID + "/DIVU"; }
};

}  // namespace dongletest
