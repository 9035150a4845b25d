// System information and restart (see SystemFunctions.h).
#include "core/SystemFunctions.h"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/SystemActions.h"
#include "core/TextConversion.h"

namespace mu {

// Wraps operating system queries and the unit's restart. The queries ask the C library or kernel
// afresh on each call and keep nothing, while this atomic flag is the shared state that
// RestartSystem reads to choose its route through SystemActions().
std::atomic<bool> g_bEnableFileSystemSync{true};

long long GetPhysicalMemorySize() {
  long long llPages = sysconf(_SC_PHYS_PAGES);
  long long llPageSize = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which becomes a size of 0 here.
  if (llPages < 0 || llPageSize < 0) return 0;
  return llPages * llPageSize;
}

int GetNumProcessors() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

void GetOSName(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("::GOSN");
  struct utsname un;
  if (uname(&un) != 0) {
    SNPrintF(szBuffer, iSize, "unknown");
    return;
  }
  SNPrintF(szBuffer, iSize, "%s %s", un.sysname, un.release);
}

wchar_t* GetWindowsErrorString(unsigned long ulError) {
  FUNC_STATE_ENTRY("::GWES");
  char acText[256];
  // The GNU form returns the text, in acText or in static storage.
  const char* szText = strerror_r(static_cast<int>(ulError), acText, sizeof acText);
  // A missing or empty text gives null, so callers must check before use.
  if (!szText || !*szText) return nullptr;
  int iLength = static_cast<int>(strlen(szText));
  // UTF-8 never needs fewer bytes than characters.
  wchar_t* wszText = new (std::nothrow) wchar_t[static_cast<size_t>(iLength) + 1]();
  if (!wszText) return nullptr;
  // The capacity counts the terminator: a 12-byte text gets 13 wide characters.
  ConvertString(szText, iLength, wszText, iLength + 1);
  return wszText;
}

unsigned long GetCurrentThreadID() { return static_cast<unsigned long>(pthread_self()); }

bool RestartSystem() {
  FUNC_STATE_ENTRY("::RS");
  printf("Calling shutdown (restart) command.\r");
  // The message ends in a carriage return, not a newline, so it could sit in the buffer when the
  // restart comes.
  fflush(stdout);
  int iResult;
  if (g_bEnableFileSystemSync.load())
    iResult = SystemActions().RunProgram({"/sbin/shutdown", "-r", "now"}, nullptr);
  else
    iResult = SystemActions().Reboot();
  // Both routes return 0 on success, so a nonzero exit status, -1 or an errno value all become
  // false.
  return iResult == 0;
}

}  // namespace mu
