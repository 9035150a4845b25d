// The benchmarks' reference programs: the input written to a file in a
// fresh temporary folder, a command that reads it and prints one number
// (its rate), and the folder removed again.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace vrxbench {

// fnWrite fills the file (false: nothing is run); fnCommand gives the
// command line for the file's path. The number printed, 0 when the command
// could not run or printed none.
inline double RunReferenceOnFile(const char* szName, const std::function<bool(FILE*)>& fnWrite,
                                 const std::function<std::string(const std::string&)>& fnCommand) {
  char szFolder[] = "/tmp/vrx-bench-reference.XXXXXX";
  if (!mkdtemp(szFolder)) return 0.0;
  const std::string sInput = std::string(szFolder) + "/" + szName;
  double dResult = 0;
  if (FILE* pFile = fopen(sInput.c_str(), "wb")) {
    const bool bWritten = fnWrite(pFile);
    fclose(pFile);
    FILE* pPipe = bWritten ? popen(fnCommand(sInput).c_str(), "r") : nullptr;
    if (pPipe) {
      if (fscanf(pPipe, "%lf", &dResult) != 1) dResult = 0;
      pclose(pPipe);
    }
  }
  (void)remove(sInput.c_str());
  (void)rmdir(szFolder);
  return dResult;
}

}  // namespace vrxbench
