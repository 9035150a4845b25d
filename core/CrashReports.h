// Crash reports and fatal errors. When the program crashes (a fault signal)
// or decides it cannot go on (a fatal error, a stalled main thread, a
// termination signal) it writes one report and ends with a known exit code.
// The report names the application, its version and the local time, gives
// the reason and shows where the threads were from their function-state
// chains: the failing thread's chain and a backtrace, or every registered
// thread's chain. It goes to standard output, to the text logger, to the
// crash log (appended) and to a dated file of its own
// (<root>/YYYY/MM Month/DD/Exception_hh_mm_ss.txt).
//
// The report is assembled in one process-wide buffer that exists before any
// fault. The first reporter owns it until the process ends; other threads
// that fail meanwhile wait, and a thread that faults again while it reports
// ends the process at once with the exit code. The crash handlers run on the
// thread's alternate signal stack, so a stack overflow is reported too: every
// thread that may crash calls SetThreadCrashSignalStack once (the calling
// thread of SetPosixExceptionHandler gets one by itself).
#pragma once

class CWinEvent;

// Stores the application name and version (kept as pointers: pass texts that
// live for the whole run) and the crash log path (copied) when they are not
// null, and the restart value with the argument vector when the value is not
// 0; then, once per process, InitExceptions_Once. Paths are used as given:
// a fixed path of the unit is passed through mu::UnitPath by the caller, as in
//   SetPosixExceptionHandler("VRX Revaraz Application", szVersion,
//       mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX/Crashes.txt")).c_str(),
//       argc, argv);
// An empty crash log path turns the crash log off.
void SetPosixExceptionHandler(const char* szApplicationName, const char* szVersion,
                              const wchar_t* wszCrashLogPath, int iRestartValue, char** ppArgv);
// The exit code of every fatal end (1 until set).
void SetPosixExceptionProcessExitCode(int iExitCode);
// The root folder of the dated report files (at most 255 characters are
// kept); empty or null turns the dated files off.
void SetRootExceptionFilesFolder(const wchar_t* wszFolder);
// Creates the thread-states map (and the tracing key) when missing, gives the
// calling thread its alternate signal stack and installs OnCrashSignal for
// SIGABRT, SIGFPE, SIGILL, SIGSEGV and SIGBUS.
void InitExceptions_Once();

// Gives the calling thread an alternate signal stack on which the crash
// handlers run, so that a stack overflow can still be reported; it is freed
// when the thread ends. False when it could not be set up.
bool SetThreadCrashSignalStack();

// Writes the report of the calling thread (header, its function-state chain,
// its backtrace) and ends the program.
[[noreturn]] void FatalProgramError(const char* szMessage);
// Writes the all-threads report and ends the program.
[[noreturn]] void FatalProgramState(const char* szText);

// The all-threads report into the buffer; its length, 0 when there is no
// thread-states map. No terminating zero.
int WriteThreadsStateReport(char* szBuffer, int iSize);
// The calling thread's backtrace ("Backtrace:" and up to 16 frames, each line
// ending "\r\n") while the lines fit; its length, no terminating zero.
int Backtrace(char* szBuffer, int iSize);
// Delivers a finished report to standard output, the text logger (severity
// Error), the crash log and the dated file; each destination is skipped on
// its own when it is not set or fails.
void ReportException(char* szReport, int iLength);

// The crash handlers.
void OnCrashSignal(int iSignal);
void OnRepeatedCrashSignal(int iSignal);

// After a report: with restart enabled and a restart value given, the program
// is run again through mu::SystemActions() with the stored argument vector
// before the process exits with the exit code.
void EnableProgramRestart(bool bEnable);
// Signalled after a report, followed by a pause of one second, before the end.
void SetCrashEvent(CWinEvent* pEvent);
