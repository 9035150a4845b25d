// The running unit with the wireless-sensor dongle's model
// (scripts/divu_dongle_model.py) on its temporary root, as the e2e tests
// drive them: the model with its control pipe and frame log, and a unit
// that found the dongle, with the user "keeper" for pages and monitors.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace vrxtest {

// The dongle's model with its control pipe; ended with the test.
class CDongleModel {
 public:
  CDongleModel(const std::string& sRoot, const std::string& sFolder, const std::vector<std::string>& vExtra)
      : m_sLog(sFolder + "/model.log"), m_sControl(sFolder + "/model.ctl") {
    std::vector<std::string> vArgs = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/divu_dongle_model.py",
                                      "--root", sRoot, "--log", m_sLog, "--control", m_sControl};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    m_pid = SpawnWithOutput(vArgs, sFolder + "/model.out");
  }
  ~CDongleModel() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  CDongleModel(const CDongleModel&) = delete;
  CDongleModel& operator=(const CDongleModel&) = delete;
  bool WaitReady() const {
    return WaitUntil([&] { return Log().find(" ready") != std::string::npos; }, 30);
  }
  std::string Log() const { return ReadFile(m_sLog); }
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

// A unit with the model's dongle and the user "keeper" (password "k33per";
// the administrator's is then "n3w pass").
struct SDongleUnit {
  static constexpr const char* kParamsFile = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = FreeTcpPort();
  std::unique_ptr<CDongleModel> pModel;
  std::unique_ptr<CUnitRun> pRun;
  std::string sID;

  bool Start(const std::vector<std::string>& vModel) {
    pModel.reset(new CDongleModel(sRoot, dir.File(""), vModel));
    if (!pModel->WaitReady()) return false;
    pRun.reset(new CUnitRun(sRoot, iPort, sOut, {"-nousbroleio"}));
    if (!pRun->Started() || !pRun->WaitForLoop(1)) return false;
    sID = AttributeValue(ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
    return AdminClient(iPort, OneTimeAdminPassword(sRoot), "",
                       "login(pw)\n"
                       "print(page(change_password(pw, 'n3w pass')))\n"
                       "print(page(add_user('keeper', 'k33per')))\n") == "main_menu\nusers\n";
  }
};

}  // namespace vrxtest
