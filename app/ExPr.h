// ExPr: starts an external program as a child with pipes on its standard
// input and output (popen2), and collects a child's whole standard output
// (RunProcessGetOutput). Both go through the machine-actions seam
// (core/SystemActions.h): argument vectors, no shell; the child keeps only
// descriptors 0-2; under a unit root other than "/" only programs under
// that root run.
//
// No state, no lock: any thread may call them.
#pragma once

#include <string>

class CMemBlockPtr;

class ExPr {
 public:
  // Starts argv[0] with argv (null-terminated) as its arguments. With
  // pfdStdin the child's standard input is a pipe whose write end comes
  // back there; with pfdStdout its standard output is a pipe whose read end
  // comes back there (-1 in both when the start failed). The caller closes
  // the ends it got and reaps the child with Wait. The child's process id,
  // or a negative value when no child was started.
  static int popen2(int* pfdStdin, int* pfdStdout, const char* const* argv);
  // Reaps a child of popen2 (interrupted waits are retried): its exit
  // status, or -1 when it ended by a signal.
  static int Wait(int iPid);
  // Runs the program and reads its whole standard output into the block
  // from its start; the block grows by 1024 bytes while below 1024 bytes,
  // else doubles, and reading stops when it cannot grow. The child is
  // always reaped. The number of bytes read; 0 when it did not start.
  static int RunProcessGetOutput(const char* const* argv, CMemBlockPtr& block);
};
