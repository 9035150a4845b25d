// A browser on the running unit's "/admin" pages (python3 requests), as the
// e2e tests use it: the one-time password the first start leaves, and a
// session that logs in, changes the password and adds users.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/e2e/unit_run.h"
#include "support/test_tools.h"

namespace vrxtest {

constexpr const char* kAdminPasswordFile = "/etc/velmarix/data/VRX/AdminPassword.txt";
constexpr size_t kOneTimePasswordLength = 20;

// The one-time administrator password under the unit root; empty when none.
inline std::string OneTimeAdminPassword(const std::string& sRoot) {
  std::string s = ReadFile(sRoot + kAdminPasswordFile);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The start-up of a run whose administration pages a test drives: started,
// at its nRun-th main loop, and the one-time password the root's first
// start left (kOneTimePasswordLength characters) in *psPassword.
[[nodiscard]] inline ::testing::AssertionResult ReadyForAdmin(const CUnitRun& run, size_t nRun,
                                                              std::string* psPassword) {
  ::testing::AssertionResult started = run.ReachedLoop(nRun);
  if (!started) return started;
  *psPassword = OneTimeAdminPassword(run.Root());
  if (psPassword->size() != kOneTimePasswordLength)
    return ::testing::AssertionFailure() << "a one-time password of " << psPassword->size() << " characters, not "
                                         << kOneTimePasswordLength << ", in " << run.Root() << kAdminPasswordFile;
  return ::testing::AssertionSuccess();
}

// The python lines before a test's own steps: `s` is the session, `pw` the
// password given and `step` the test's word for what to do; each helper
// answers the requests response, and page(r) names where it leads (the
// page a redirect sends the browser to) or the error it shows.
constexpr const char* kAdminClientPrelude =
    "import sys, re, requests\n"
    "port, pw, step = open(sys.argv[1]).read().split('\\n')\n"
    "base = 'http://127.0.0.1:%s/admin/' % port\n"
    "s = requests.Session()\n"
    "def login(password, redirect='main_menu'):\n"
    "    return s.post(base + 'login', data={'password': password, 'redirect': redirect})\n"
    "def page(r):\n"
    "    m = re.search(\"<h1>Error: ([^<]*)</h1>|url=([^']*)'\", r.text)\n"
    "    return (m.group(1) or m.group(2)) if m else r.text[:200]\n"
    "def change_password(old, new):\n"
    "    return s.post(base + 'password_change', data={'oldpass': old, 'newpass1': new, 'newpass2': new})\n"
    "def add_user(name, password, save_text=False):\n"
    "    form = {'username': name, 'newpass1': password, 'newpass2': password}\n"
    "    if save_text: form['save_text'] = 'on'\n"
    "    return s.post(base + 'set_user', data=form)\n";

// How often sPart occurs in sText (a monitor's received bytes, a log).
inline int Occurrences(const std::string& sText, const std::string& sPart) {
  int n = 0;
  for (size_t at = sText.find(sPart); !sPart.empty() && at != std::string::npos; at = sText.find(sPart, at + 1)) ++n;
  return n;
}

// Runs the prelude and then szSteps against the unit on iPort; what the
// script printed. No secret is on a command line: they go in its input file.
inline std::string AdminClient(int iPort, const std::string& sPassword, const std::string& sStep,
                               const char* szSteps) {
  return RunPython(std::string(kAdminClientPrelude) + szSteps,
                   std::to_string(iPort) + "\n" + sPassword + "\n" + sStep);
}

}  // namespace vrxtest
