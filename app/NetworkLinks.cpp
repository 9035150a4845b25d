#include "app/NetworkLinks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/SystemActions.h"
#include "core/TextLogger.h"
#include "links/wifi/WifiAccess.h"

namespace {

constexpr size_t kMaxTrackedLine = 1024;

void LogTrackedLine(const std::string& sName, const std::string& sLine) {
  if (sLine.empty()) return;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: %.*s", sName.c_str(),
                  static_cast<int>(sLine.size()), sLine.data());
}

}  // namespace

void TrackProcessOutput(const std::string& sName, int iPid, int fdOutput) {
  std::string sLine;
  char achBlock[512];
  for (;;) {
    const ssize_t n = read(fdOutput, achBlock, sizeof achBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = achBlock[i];
      if (c == '\n' || sLine.size() >= kMaxTrackedLine) {
        LogTrackedLine(sName, sLine);
        sLine.clear();
        if (c == '\n') continue;
      }
      if (c != '\r') sLine.push_back(c);
    }
  }
  LogTrackedLine(sName, sLine);
  close(fdOutput);
  const int iStatus = mu::SystemActions().WaitProgram(iPid);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: process %d ended with %d", sName.c_str(),
                  iPid, iStatus);
}

bool CSeamProcessLauncher::RunAndForget(const char* szLogName, const std::vector<std::string>& vArgs) {
  if (vArgs.empty()) return false;
  const std::string sName = szLogName ? szLogName : vArgs[0];
  int fdOutput = -1;
  const int iPid = mu::SystemActions().StartProgram(vArgs, nullptr, &fdOutput);
  if (iPid <= 0) {
    if (fdOutput >= 0) close(fdOutput);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: %s did not start", sName.c_str(),
                    vArgs[0].c_str());
    return false;
  }
  if (fdOutput < 0) {
    // Nothing to track but its end.
    std::thread([iPid] { (void)mu::SystemActions().WaitProgram(iPid); }).detach();
    return true;
  }
  // The tracker lives as long as the program's output is open and then ends
  // by itself; the caller does not wait for it.
  std::thread([sName, iPid, fdOutput] { TrackProcessOutput(sName, iPid, fdOutput); }).detach();
  return true;
}

CSeamProcessLauncher& CSeamProcessLauncher::Instance() {
  static CSeamProcessLauncher s_Launcher;
  return s_Launcher;
}

std::vector<std::string> ParseWirelessInterfaces(const char* pText, size_t uLength) {
  std::vector<std::string> vNames;
  (void)WIFI::ParseWirelessInterfaces(pText, uLength, vNames);
  return vNames;
}
