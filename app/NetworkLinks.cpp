/*
 * Starts programs through the external process tracker, logging a warning when one does not start,
 * and wraps the Wi-Fi name parser so that callers get the names as a returned list.
 */
#include "app/NetworkLinks.h"

#include <string>

#include "core/TextLogger.h"
#include "links/process/TrackExtProcess.h"
#include "links/wifi/WifiAccess.h"

bool CSeamProcessLauncher::RunAndForget(const char* szLogName, const std::vector<std::string>& vArgs) {
  // This must come first, since vArgs[0] is both the fallback name and part of the warning.
  if (vArgs.empty()) return false;
  const std::string sName = szLogName ? szLogName : vArgs[0];
  if (CTrackExtProcess::RunAndForget(sName.c_str(), vArgs)) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: %s did not start", sName.c_str(),
                  vArgs[0].c_str());
  return false;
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
