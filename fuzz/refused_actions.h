// The machine actions of the hub's fuzz targets: every one refused, so a
// fuzzed message that asks for a restart, a clock or a program changes
// nothing on the machine running the fuzzer.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "core/SystemActions.h"

class CRefusedActions : public mu::ISystemActions {
 public:
  int Reboot() override { return EPERM; }
  int PowerOff() override { return EPERM; }
  int SetSystemClock(const struct timespec&) override { return EPERM; }
  int SetHardwareClock(const struct tm&) override { return EPERM; }
  int SetConsoleLogging(bool) override { return EPERM; }
  int Mount(const std::string&, const std::string&, const std::string&, unsigned long,
            const std::string&) override {
    return EPERM;
  }
  int Unmount(const std::string&) override { return EPERM; }
  int MakeDeviceNode(const std::string&, unsigned int, unsigned int, unsigned int) override { return EPERM; }
  int RunProgram(const std::vector<std::string>&, std::string*) override { return -1; }
  int StartProgram(const std::vector<std::string>&, int* pfdStdin, int* pfdStdout) override {
    if (pfdStdin) *pfdStdin = -1;
    if (pfdStdout) *pfdStdout = -1;
    return -1;
  }
  int WaitProgram(int) override { return -1; }
  int ReplaceProcess(const std::vector<std::string>&) override { return EPERM; }
};
