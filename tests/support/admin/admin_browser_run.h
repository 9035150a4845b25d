// The new administrator's run in headless Chromium (Debian's
// chromium-headless-shell driven by playwright-core; tests/admin/
// admin_browser.js) as the browser tests drive it, against the "/admin"
// pages of a rig in the test or of a spawned mediaunit, and what the run
// must have seen.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

constexpr const char* kAdminBrowser = "/usr/bin/chromium-headless-shell";

// The global node_modules folder that holds playwright-core; empty when none.
inline std::string NodeModulesWithPlaywright() {
  std::string sOut;
  if (RunShell("npm root -g 2>/dev/null", &sOut) != 0) return "";
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return access((sOut + "/playwright-core/package.json").c_str(), R_OK) == 0 ? sOut : "";
}

// Why the browser run cannot be made here; empty when it can.
inline std::string AdminBrowserMissing() {
  if (access(kAdminBrowser, X_OK) != 0) return "chromium-headless-shell is not installed";
  if (NodeModulesWithPlaywright().empty()) return "playwright-core is not installed (scripts/install-deps.sh installs it)";
  return "";
}

// What the run saw, one line a check: no dialog and no image; the pages each
// step led to; the cookie's path, HttpOnly and SameSite; the users added
// (names that look like markup shown as text), each opened with Edit; the
// list once the first is deleted; the devices, with the one added (no name
// known for it).
constexpr const char* kAdminBrowserSeen =
    "0 0\n['asked login_page', 'login change_password_page', 'changed main_menu', 'added users']\n"
    "/admin true Strict\n['\"><img src=x onerror=alert(1)>', \"x';alert(1);'\", 'plain']\nTrue\n"
    "[\"x';alert(1);'\", 'plain']\n['4242', '']\n";

// Runs the administrator's steps on the pages under sAdminUrl (ending in
// "/admin/") from the one-time password; the check lines of what the
// browser saw (compare with kAdminBrowserSeen), or the browser's output and
// errors when it failed.
inline std::string RunAdminBrowser(const std::string& sAdminUrl, const std::string& sOneTime) {
  TempDir dir;
  std::string sOut;
  RunShell("NODE_PATH='" + NodeModulesWithPlaywright() + "' HOME='" + dir.Path() + "' timeout 240 node '" +
               VRX_SOURCE_DIR + "/tests/admin/admin_browser.js' " + kAdminBrowser + " '" + sAdminUrl + "' '" +
               sOneTime + "' 2>" + dir.File("browser.err"),
           &sOut);
  const std::string sChecks = RunPython(
      "import json, sys\n"
      "seen = json.loads(open(sys.argv[1]).read())\n"
      "print(seen['dialogs'], seen['images'])\n"
      "print(seen['steps'])\n"
      "print(seen['cookie'])\n"
      "print(seen['cells'])\n"
      "print(seen['edited'] == [c for c in seen['cells']])\n"
      "print(seen['after'])\n"
      "print(seen['devices'])\n",
      sOut);
  if (sChecks == kAdminBrowserSeen) return sChecks;
  return sChecks + "\n--- browser output:\n" + sOut + "\n--- browser errors:\n" +
         ReadFile(dir.File("browser.err")).substr(0, 3000);
}

// s as a JSON string, quotes included.
inline std::string JsonString(const std::string& s) {
  std::string sOut = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      sOut += '\\';
      sOut += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char sz[8];
      (void)snprintf(sz, sizeof(sz), "\\u%04x", static_cast<unsigned char>(c));
      sOut += sz;
    } else {
      sOut += c;
    }
  }
  return sOut + "\"";
}

// Runs a scenario of tests/admin/admin_pages_browser.js ("devices" or
// "server") with its arguments (a JSON object's members, without the
// braces) on the pages under sAdminUrl, logged in with sPassword; the lines
// the run printed, or its output and errors when it failed. The password
// goes in a file, not on a command line.
inline std::string RunAdminPagesBrowser(const std::string& sScenario, const std::string& sAdminUrl,
                                        const std::string& sPassword, const std::string& sArguments) {
  TempDir dir;
  const std::string sFile = dir.File("arguments.json");
  if (!WriteFile(sFile, "{\"scenario\": " + JsonString(sScenario) + ", \"base\": " + JsonString(sAdminUrl) +
                            ", \"password\": " + JsonString(sPassword) + ", " + sArguments + "}"))
    return "cannot write the arguments";
  std::string sOut;
  const int iResult = RunShell("NODE_PATH='" + NodeModulesWithPlaywright() + "' HOME='" + dir.Path() +
                                   "' timeout 280 node '" + VRX_SOURCE_DIR + "/tests/admin/admin_pages_browser.js' " +
                                   kAdminBrowser + " '" + sFile + "' 2>" + dir.File("browser.err"),
                               &sOut);
  if (iResult == 0) return sOut;
  return sOut + "\n--- browser errors:\n" + ReadFile(dir.File("browser.err")).substr(0, 3000);
}

}  // namespace vrxtest
