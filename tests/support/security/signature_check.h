// The independent checker of media signatures: pari-gp runs
// tests/security/signatures/media_signature_check.gp, then the test's own
// lines, which call its report(...) and print "<name> ok" or "<name> FAIL".
#pragma once

#include <gmpxx.h>

#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

constexpr const char* GP_PATH = "/usr/bin/gp";

// The gp literal of a number.
inline std::string GpNumber(const mpz_class& value) { return value.get_str(10); }

// gp's output for the lines (the script's own report of the curve first);
// "exit <code>" appended when gp fails.
inline std::string RunSignatureChecker(const TempDir& dir, const std::string& sLines) {
  const std::string sData = dir.File("check-data.gp");
  WriteFile(sData, sLines + "\nquit\n");
  std::string sOut;
  const int iCode = RunTool({GP_PATH, "-q", "-s", "64000000", "-D", "colors=no",
                             std::string(VRX_SOURCE_DIR) + "/tests/security/signatures/media_signature_check.gp",
                             sData},
                            &sOut);
  if (iCode != 0) sOut += "exit " + std::to_string(iCode);
  return sOut;
}

}  // namespace vrxtest
