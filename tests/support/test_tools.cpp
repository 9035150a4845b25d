#include "support/test_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/SystemActions.h"
#include "support/temp_root.h"

namespace vrxtest {

int RunTool(const std::vector<std::string>& vArgs, std::string* pOut) {
  // The machine's own implementation, whatever stands in for it now.
  mu::ISystemActions* pPrevious = mu::SetSystemActions(nullptr);
  std::string sIgnored;
  int iStatus = mu::SystemActions().RunProgram(vArgs, pOut ? pOut : &sIgnored);
  mu::SetSystemActions(pPrevious);
  return iStatus;
}

int RunShell(const std::string& sCommand, std::string* pOut) {
  return RunTool({"/bin/sh", "-c", sCommand}, pOut);
}

std::string ShellOutput(const std::string& sCommand) {
  std::string sOut;
  RunShell(sCommand, &sOut);
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return sOut;
}

std::string RunPython(const std::string& sScript, const std::string& sInput) {
  TempDir dir;
  WriteFile(dir.File("script.py"), sScript);
  WriteFile(dir.File("input"), sInput);
  std::string sOut;
  int iStatus = RunTool({"/usr/bin/python3", dir.File("script.py"), dir.File("input")}, &sOut);
  EXPECT_EQ(iStatus, 0) << "python3 failed on:\n" << sScript;
  return sOut;
}

bool WaitUntil(const std::function<bool()>& fnDone, int iSeconds) {
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void MakeParentFolders(const std::string& sPath) {
  for (size_t u = sPath.find('/', 1); u != std::string::npos; u = sPath.find('/', u + 1))
    mkdir(sPath.substr(0, u).c_str(), 0755);
}

bool WriteFile(const std::string& sPath, const std::string& sData) {
  std::ofstream f(sPath, std::ios::binary | std::ios::trunc);
  f.write(sData.data(), static_cast<std::streamsize>(sData.size()));
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& sPath) {
  std::ifstream f(sPath, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string sLine; std::getline(in, sLine);) v.push_back(sLine);
  return v;
}

}  // namespace vrxtest
