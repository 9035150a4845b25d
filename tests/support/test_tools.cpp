/*
 * Helpers for tests that run outside programs, wait for a condition, unpack zlib data and handle
 * files and text. The shell and Python helpers all end in RunTool, which bypasses an installed
 * recorder, so their programs really run and leave no recorded line. ReadFile gives an empty
 * string for a file it cannot open, and ProcStatFields turns that into an empty list.
 */
#include "support/test_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <zlib.h>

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

// The exit status is dropped, so a caller sees a failed command only through its output.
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
  // The script finds the path of its input as sys.argv[1]. A failing exit is reported as a test
  // failure, yet the output so far is still returned.
  int iStatus = RunTool({"/usr/bin/python3", dir.File("script.py"), dir.File("input")}, &sOut);
  EXPECT_EQ(iStatus, 0) << "python3 failed on:\n" << sScript;
  return sOut;
}

bool WaitUntil(const std::function<bool()>& fnDone, int iSeconds) {
  const auto tStart = std::chrono::steady_clock::now();
  const auto tEnd = tStart + std::chrono::seconds(iSeconds);
  // The condition is tested before the clock, so it gets at least one look even with iSeconds 0.
  while (!fnDone()) {
    const auto tNow = std::chrono::steady_clock::now();
    if (tNow > tEnd) return false;
    // Most waits end within milliseconds; a long one (a unit's minute, a
    // monitor's output parsed at each look) kept a processor busy when it
    // looked every millisecond all along.
    std::this_thread::sleep_for(tNow - tStart < std::chrono::milliseconds(50) ? std::chrono::milliseconds(1)
                                                                                : std::chrono::milliseconds(10));
  }
  return true;
}

bool InflateZlib(const char* pData, size_t nData, std::string* psOut) {
  const size_t nMax = 1 << 20;
  // The unpacked size is unknown, so the buffer starts at eight times the input, at least 4096,
  // and doubles up to 1 MiB. For 1000 bytes of input the tries are 8000, 16000 and so on to
  // 1024000, then 1048576.
  for (size_t nRoom = std::min(nMax, std::max<size_t>(4096, nData * 8));; nRoom = std::min(nMax, nRoom * 2)) {
    std::string sOut(nRoom, '\0');
    uLongf ulOut = nRoom;
    const int iResult =
        uncompress(reinterpret_cast<Bytef*>(&sOut[0]), &ulOut, reinterpret_cast<const Bytef*>(pData), nData);
    if (iResult == Z_OK) {
      sOut.resize(ulOut);
      *psOut = std::move(sOut);
      return true;
    }
    // Only a buffer that was too small is worth another try. On false, *psOut is untouched.
    if (iResult != Z_BUF_ERROR || nRoom == nMax) return false;
  }
}

void MakeParentFolders(const std::string& sPath) {
  // The search starts at 1 to pass over a leading slash. "/a/b/c.txt" makes "/a" and "/a/b"; the
  // part after the last slash is not created. A folder that already exists just makes its mkdir
  // fail, which is ignored.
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
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string sLine; std::getline(in, sLine);) v.push_back(sLine);
  return v;
}

std::vector<std::string> ProcStatFields(const std::string& sPath) {
  const std::string sStat = ReadFile(sPath);
  // The name may hold blanks and parentheses: the state follows the last ')'.
  const size_t nEnd = sStat.rfind(')');
  std::vector<std::string> vFields;
  if (nEnd == std::string::npos) return vFields;
  std::istringstream fields(sStat.substr(nEnd + 1));
  // Index 0 is the state, the third field of the stat line, so field n is at index n - 3: "7 (a b)
  // S 1" gives "S" and "1".
  for (std::string sField; fields >> sField;) vFields.push_back(sField);
  return vFields;
}

}  // namespace vrxtest
