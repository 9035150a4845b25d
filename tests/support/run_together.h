// Programs a test runs side by side: players that each need some seconds
// of a live stream take those seconds at once instead of one after another.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vrxtest {

// One program of RunTogether: its arguments (argv[0] a full path, no shell;
// "/bin/sh", "-c", ... for a command line) and, once run, its exit status
// (-1 when it could not run or was killed) and what it wrote.
struct SToolRun {
  SToolRun(std::vector<std::string> vArguments) : vArgs(std::move(vArguments)) {}  // NOLINT: {{...}} makes one
  std::vector<std::string> vArgs;
  int iStatus = -1;
  std::string sOut;
  std::string sErrors;
};

// Starts every program at once (standard input from /dev/null, the
// machine's own program runner, not the recorder) and waits for all.
void RunTogether(std::vector<SToolRun>& vRuns);

}  // namespace vrxtest
