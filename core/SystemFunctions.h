// System information and actions of the namespace mu that wrap the
// operating system: memory, processors, OS name, error texts, the calling
// thread's id and the restart of the unit.
#pragma once

#include <atomic>

namespace mu {

// Physical pages times the page size.
long long GetPhysicalMemorySize();
// Processors on line.
int GetNumProcessors();
// "<system name> <release>" of the kernel, "unknown" when it cannot be
// asked; cut to the buffer as SNPrintF does.
void GetOSName(char* szBuffer, int iSize);
// The C library's text for an error number as a newly allocated wide string
// (release it with delete[]); null when there is none.
wchar_t* GetWindowsErrorString(unsigned long ulError);
// The calling thread's POSIX id (64-bit).
unsigned long GetCurrentThreadID();
// Restarts the unit: through "/sbin/shutdown -r now" while file-system sync
// is enabled, else at once by the kernel's restart command. True when the
// command was accepted.
bool RestartSystem();

// True at program start; cleared once a software upgrade starts writing the
// flash, so that a restart from then on reboots at once.
extern std::atomic<bool> g_bEnableFileSystemSync;

}  // namespace mu
