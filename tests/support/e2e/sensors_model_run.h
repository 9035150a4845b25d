// The motion sensors' model (scripts/i2c_sensors_model.py) on a unit root,
// with its log; ended (SIGTERM) with the object or on Stop.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace vrxtest {

class CSensorsModel {
 public:
  // vExtra: the model's options after --root (and --noise 0, which they may
  // override).
  CSensorsModel(const std::string& sRoot, const std::string& sLog, const std::vector<std::string>& vExtra) {
    std::vector<std::string> vArgs = {"/usr/bin/python3", std::string(SourceDir()) + "/scripts/i2c_sensors_model.py",
                                      "--root", sRoot, "--noise", "0"};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    m_pid = SpawnWithOutput(vArgs, sLog);
  }
  ~CSensorsModel() { Stop(); }
  CSensorsModel(const CSensorsModel&) = delete;
  CSensorsModel& operator=(const CSensorsModel&) = delete;
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

}  // namespace vrxtest
