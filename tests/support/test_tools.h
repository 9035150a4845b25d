// Test support shared by every test program: running real tools and python3,
// waiting on other threads, and small file and text helpers. The text
// logger of the tests is in support/core/scoped_test_logger.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vrxtest {

// Runs a program for real (argv[0] is its path; no shell), even while the
// recorder stands in for the machine's actions. Its standard output goes to
// *pOut when given. Returns the exit status, -1 when it could not run.
int RunTool(const std::vector<std::string>& vArgs, std::string* pOut = nullptr);

// Runs a command line through /bin/sh -c the same way (for pipes,
// redirections and variables); same results as RunTool.
int RunShell(const std::string& sCommand, std::string* pOut = nullptr);
// The standard output of RunShell without the line ends at its end.
std::string ShellOutput(const std::string& sCommand);

// Runs a python3 script (Debian's /usr/bin/python3) with the given text as
// the contents of the file named by sys.argv[1]; returns its standard output
// and reports a test failure when it exits with an error.
std::string RunPython(const std::string& sScript, const std::string& sInput = std::string());

// Polls fnDone until it is true; false when it is still false after
// iSeconds. For threads that have no event to wait on. It looks every
// millisecond at first and, once the wait has lasted, every 10 ms.
bool WaitUntil(const std::function<bool()>& fnDone, int iSeconds = 20);

// Inflates the zlib stream (RFC 1950) at pData into *psOut, up to 1 MiB of
// output; false when the bytes are not a whole stream of that size. The
// room starts near the usual ratio of a text and doubles as needed, so a
// poll that parses a peer's messages again and again does not clear a
// mebibyte for each of them.
bool InflateZlib(const char* pData, size_t nData, std::string* psOut);

// Makes every folder on the way to the file sPath (the file itself is left
// alone); folders that exist already are fine.
void MakeParentFolders(const std::string& sPath);

// Whole-file helpers; ReadFile gives "" for a missing file.
bool WriteFile(const std::string& sPath, const std::string& sData);
std::string ReadFile(const std::string& sPath);

// UTF-8 <-> wide text through the core conversion.
std::wstring Wide(const std::string& s);
std::string Narrow(const std::wstring& ws);

// The lines of a text, split at '\n' (which is left out); a last line
// without '\n' counts, an empty text has none.
std::vector<std::string> SplitLines(const std::string& s);
// The fields of a /proc stat file ("pid (name) state ..."), from the state
// (field 3) on: [0] the state, [1] the parent, [11] utime, [12] stime (clock
// ticks); empty when it cannot be read (the process or thread has gone).
std::vector<std::string> ProcStatFields(const std::string& sPath);

}  // namespace vrxtest
