#include "app/MediaUnitMain.h"

#include <alsa/asoundlib.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "app/AppAdminControl.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/ProgParams.h"
#include "app/RevarazApplication.h"
#include "app/RevarazCaptureDevice.h"
#include "app/RevarazWatchdog.h"
#include "core/CrashReports.h"
#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "core/SystemActions.h"
#include "core/SystemFunctions.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "links/process/TrackExtProcess.h"
#include "platform/CodecTrace.h"
#include "transport/SocketTrafficListener.h"

// The codec modules' print and allocation hooks: standard output, flushed
// at once so a trace line is seen before a crash; plain malloc and free.
extern "C" int printfCaller(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  const int iResult = vprintf(szFormat, args);
  va_end(args);
  (void)fflush(stdout);
  return iResult;
}
extern "C" void* myMalloc(size_t uSize) { return malloc(uSize); }
extern "C" void myFree(void* p) { free(p); }

void SetDVSDKTrace(bool bTrace) {
  codectrace::SetPrintFunction(&printfCaller);
  codectrace::SetAllocationHooks(&myMalloc, &myFree);
  GT_init();
  if (!bTrace) return;
  static codectrace::SMask s_mask;
  codectrace::CreateMask(s_mask, "pvrx");
  codectrace::SetConfiguration("*=7;pvrx=01234567");
  codectrace::Print(s_mask, 4, "main> pvrx\n");
}

namespace {

// alsa-lib's own messages into the log, when the log takes warnings.
void AlsaLibErrorHandler(const char* szFile, int iLine, const char* szFunction, int iError, const char* szFormat, ...)
    __attribute__((format(printf, 5, 6)));
void AlsaLibErrorHandler(const char* szFile, int iLine, const char* szFunction, int iError, const char* szFormat,
                         ...) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (!mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) return;
  char acMessage[300] = {0};
  if (szFormat) {
    va_list args;
    va_start(args, szFormat);
    (void)vsnprintf(acMessage, sizeof(acMessage), szFormat, args);
    va_end(args);
  }
  char acLine[600];
  (void)snprintf(acLine, sizeof(acLine), "ALSA lib %s:%i:(%s) err %d %s", szFile ? szFile : "", iLine,
                 szFunction ? szFunction : "", iError, acMessage);
  LogTextMessageF(pLogger, IBaseLogger::Warning, "%s", acLine);
}

const char kVersion[] = "6.5.0.1";

std::atomic<bool> g_bProgramming{false};
std::atomic<bool> g_bAlarmTimerCreated{false};
timer_t g_AlarmTimer;
std::atomic<int> g_iAlarmSeconds{30};
std::atomic<int> g_iMissedAlarms{0};
std::atomic<CRevarazApplication*> g_pApplication{nullptr};
std::atomic<int> g_iExitCode{0};

// What the signal handlers note; nothing else happens in them.
volatile sig_atomic_t g_iTerminationSignal = 0;
sem_t g_semAlarm;
std::atomic<bool> g_bWatcherStop{false};

char g_acThreadReport[32768];

// The hardware watchdog: made and deleted by main; the alarm's watcher uses
// it under the lock, so it never sees one being deleted.
std::mutex g_mtxWatchdog;
CRevarazWatchdog* g_pWatchdog = nullptr;

// Keeps the hardware watchdog armed and stops feeding it: the board resets
// even if the restart below does not happen.
void LeaveWatchdogArmed() {
  std::lock_guard<std::mutex> lock(g_mtxWatchdog);
  if (!g_pWatchdog) return;
  g_pWatchdog->TerminateThread();
  g_pWatchdog->SetDisableOnDestruction(false);
}

void IntSigHandler(int) { g_iTerminationSignal = SIGINT; }
void TermSigHandler(int) { g_iTerminationSignal = SIGTERM; }
void AlarmSigHandler(int) { sem_post(&g_semAlarm); }

void ArmAlarm(int iSeconds) {
  if (!g_bAlarmTimerCreated.load()) return;
  struct itimerspec its = {};
  its.it_value.tv_sec = iSeconds;
  (void)timer_settime(g_AlarmTimer, 0, &its, nullptr);
}

void Log(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* szFormat, ...) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  va_list args;
  va_start(args, szFormat);
  if (pLogger) {
    pLogger->LogMessageV(IBaseLogger::Warning, szFormat, args);
  } else {
    vfprintf(stderr, szFormat, args);
    fputc('\n', stderr);
  }
  va_end(args);
}

// The watcher thread the liveness alarm wakes.
void AlarmWatcher() {
  for (;;) {
    while (sem_wait(&g_semAlarm) != 0 && errno == EINTR) {
    }
    if (g_bWatcherStop.load()) return;
    CFunctionSwitch fs("AlarmSignal");
    Log("Received alarm signal.");
    if (g_bProgramming.load()) continue;
    const int iMissed = ++g_iMissedAlarms;
    ArmAlarm(g_iAlarmSeconds.load());
    if (iMissed == 1 && mu::g_bEnableFileSystemSync.load())
      FatalProgramState("Alarm was not reset on time");
    // Programming has stopped file-system work: restart the board.
    LeaveWatchdogArmed();
    (void)mu::SystemActions().Reboot();
    exit(2);
  }
}

void ReArmMainThreadAlarm(IScheduler*, void*, int, bool& bReschedule) {
  CFunctionSwitch fs("TTRAAl");
  ArmAlarm(g_iAlarmSeconds.load());
  bReschedule = true;
}

bool IsEndingCode(int iCode) { return iCode >= 2 && iCode <= 5; }

// Runs the flush on a helper thread and waits for it at most that long, so
// a stuck log file cannot hold the termination.
void FlushLogsBounded(CRevarazApplication* pApp, int iMilliseconds) {
  struct SShared {
    std::mutex mtx;
    std::condition_variable cv;
    bool bDone = false;
  };
  auto pShared = std::make_shared<SShared>();
  std::thread([pApp, pShared] {
    pApp->FlushLogs(true);
    std::lock_guard<std::mutex> lock(pShared->mtx);
    pShared->bDone = true;
    pShared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(pShared->mtx);
  pShared->cv.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] { return pShared->bDone; });
}

void HandleTerminationSignal(CRevarazApplication* pApp, int iSignal) {
  CFunctionSwitch fs(iSignal == SIGINT ? "IntSigHandler" : "TermSigHandler");
  if (pApp) {
    // The carriers' threads end and the pipes go before the process does.
    pApp->StopControlLinks();
    // The adapter is not left up and discoverable by a unit that is gone.
    pApp->StopBluetooth();
    // A modem's data call is not left up by a unit that is gone.
    pApp->StopModems(5000);
    pApp->CloseAllFiles();
    FlushLogsBounded(pApp, 3000);
  }
  FatalProgramError(iSignal == SIGINT ? "Received interrupt signal" : "Received termination signal");
}

}  // namespace

bool IsProgrammingState() { return g_bProgramming.load(); }

void SetProgrammingState(bool bProgramming) {
  static std::mutex s_mtx;
  std::lock_guard<std::mutex> lock(s_mtx);
  if (g_bProgramming.load() == bProgramming) return;
  if (bProgramming) {
    ArmAlarm(3600);
    if (mu::g_bEnableFileSystemSync.load()) {
      Log("Starting to program a software upgrade...");
      if (CRevarazApplication* pApp = g_pApplication.load()) pApp->FlushLogs(true);
      mu::g_bEnableFileSystemSync = false;
    }
  } else {
    ArmAlarm(120);
  }
  g_bProgramming = bProgramming;
}

int RunMediaUnit(int argc, char** argv, const SMainHooks& hooks) {
  CProgParams params;
  params.ParseCommandLine(argc, argv);
  g_iAlarmSeconds = hooks.iAlarmSeconds > 0 ? hooks.iAlarmSeconds : 30;
  g_iExitCode = 0;
  g_iMissedAlarms = 0;
  g_iTerminationSignal = 0;

  mu::SelectSystemActionsForUnitRoot();
  (void)mu::CreateDirectoriesPath(mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX")).c_str());
  static std::wstring s_wsCrashLog;
  s_wsCrashLog = mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX/Crashes.txt"));
  SetPosixExceptionHandler("VRX Revaraz Application", kVersion, s_wsCrashLog.c_str(), 0, argv);
  SetPosixExceptionProcessExitCode(2);

  sem_init(&g_semAlarm, 0, 0);
  g_bWatcherStop = false;
  std::thread watcher(AlarmWatcher);
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = IntSigHandler;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = TermSigHandler;
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = AlarmSigHandler;
  sigaction(SIGALRM, &sa, nullptr);

  CFunctionSwitch fsMain("Main_mediaunit");
  const char* szStage = "initial";
  SFuncStateParam stageParam;
  fsMain.AddParam(stageParam, "szStage", szStage);
  auto stage = [&](const char* sz) {
    szStage = sz;
    if (hooks.fnStage) hooks.fnStage(sz);
  };
  stage("initial");
  mu::InitTimersSet();
  // The pins of the board, or their model under a unit root of its own.
  std::unique_ptr<CGpio> pGpio(new CGpio());

  {
    CFunctionSwitch fs("SVSS");
    stage("print values to paths");
    static const struct {
      const char* szPath;
      const char* szText;
    } kTuning[] = {
        {"/proc/sys/kernel/printk", "8\n"},
        {"/proc/asound/card0/pcm0c/xrun_debug", "1\n"},
        {"/proc/asound/card0/pcm0p/xrun_debug", "1\n"},
        {"/proc/sys/vm/dirty_ratio", "0\n"},
        {"/proc/sys/vm/dirty_background_ratio", "0\n"},
        {"/proc/sys/vm/vfs_cache_pressure", "0\n"},
        {"/proc/sys/vm/swappiness", "0\n"},
    };
    for (const auto& t : kTuning)
      (void)CFileAccess::SetStrFileContent(mu::UnitPath(std::string(t.szPath)).c_str(), t.szText);
    stage("mount debugfs");
    const int iMount = mu::SystemActions().Mount("debugfs", mu::UnitPath(std::string("/sys/kernel/debug")),
                                                 "debugfs", 0, "");
    printf("Mount debugfs result=%d\r\n", iMount);
    fflush(stdout);
  }

  CRevarazApplication* pApp = new AutoDeleteThreadObjectImpl<CRevarazApplication>();
  pApp->AddRef();
  g_pApplication = pApp;
  pApp->SetProgParams(&params);
  pApp->SetGPIO(pGpio.get());
  pApp->SetSensorExtensionsFactory(hooks.pSensorsFactory);
  pApp->SetWirelessSensorFactory(hooks.pWirelessSensorFactory);
  pApp->SetControlLinks(hooks.pControlLinks);
  pApp->SetBluetoothStack(hooks.pBluetoothStack);
  pApp->InitLog();
  pApp->ReportTime();
  SetDVSDKTrace(params.m_bTrace);
  (void)snd_lib_error_set_handler(&AlsaLibErrorHandler);
  // The log outlives the application object: main lets it go last.
  CStickyPtr<ITextLogger> pTextLogger(static_cast<ITextLogger*>(mu::g_ptlTextLogger));

  stage("init VRX objects");
  pApp->InitVRXObjects();
  pApp->GetAppAdminControl()->SetExitCodeTarget(&g_iExitCode);
  pApp->GetAppAdminControl()->EvaluateBestInterest();
  // The hardware watchdog is enabled unless "-debug" or "-videosensor" was
  // given; disabled, it still exists and main drives its pins at the exit.
  const bool bWatchdogEnabled = !params.m_bDebug && !params.m_bVideoSensor;
  ICommonContext* pCommonContext = pApp->GetCommonContext();
  CRevarazWatchdog* pWatchdog = new CRevarazWatchdog(pCommonContext);
  {
    std::lock_guard<std::mutex> lock(g_mtxWatchdog);
    g_pWatchdog = pWatchdog;
  }
  if (bWatchdogEnabled) {
    (void)pWatchdog->Start();
  } else {
    pWatchdog->Disable();
  }

  stage("connect");
  // The main scheduler is not polled while an upgrade is programmed: the
  // long-time watchdog's job then waits, and main pulses by itself.
  CHardwareContext* pHardware = pCommonContext ? pCommonContext->GetHardwareContext() : nullptr;
  const bool bPulseWhileProgramming = pHardware && pHardware->HasLongTimeWDog();
  (void)pApp->Connect();

  IScheduler* pScheduler = pApp->GetScheduler();
  {
    CFunctionSwitch fs("IMTT");
    struct sigevent sev = {};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGALRM;
    const int iResult = timer_create(CLOCK_MONOTONIC, &sev, &g_AlarmTimer);
    if (iResult != 0) {
      Log("Failed to create main thread alarm timer (%d): (%d) %s", iResult, errno, strerror(errno));
    } else {
      g_bAlarmTimerCreated = true;
      struct itimerspec its = {};
      its.it_value.tv_sec = g_iAlarmSeconds.load();
      if (timer_settime(g_AlarmTimer, 0, &its, nullptr) != 0) {
        Log("Failed to set initial main thread timer (%d): (%d) %s", -1, errno, strerror(errno));
      } else if (pScheduler) {
        (void)pScheduler->Schedule(1000000, "Main Thread ReArm Alarm", nullptr, ReArmMainThreadAlarm,
                                   nullptr, nullptr, 0);
      }
    }
  }

  pApp->ReportMinimalAliveStatus();
  if (hooks.fnStarted) hooks.fnStarted(*pApp);
  stage("main loop");
  Log("[Main Thread Loop]");
  pApp->FlushLogs(false);

  CSocketTrafficListener* pListener = pApp->GetSocketTrafficListener();
  int iExitCode = 0;
  for (;;) {
    if (g_iTerminationSignal) HandleTerminationSignal(pApp, g_iTerminationSignal);
    iExitCode = g_iExitCode.load();
    if (IsEndingCode(iExitCode)) break;
    if (g_bProgramming.load()) {
      stage("sleep for programming");
      usleep(500000);
      pApp->ToggleProgrammingLEDIndication();
      if (bWatchdogEnabled && bPulseWhileProgramming) pWatchdog->Pulse();
      continue;
    }
    long long llMicroseconds = 0;
    unsigned int uiWait = 100;
    if (pScheduler && pScheduler->GetTimeToNextTask(llMicroseconds)) {
      const long long llMs = llMicroseconds / 1000;
      uiWait = llMs < 0 ? 0 : (llMs > 100 ? 100 : static_cast<unsigned int>(llMs));
    }
    stage("waiting for socket input");
    const int iWait = pListener ? pListener->Wait(uiWait) : 0;
    stage("polling the scheduler");
    if (pScheduler) (void)pScheduler->Poll();
    if (iWait != 1 && iWait != 2) usleep(uiWait * 1000);
  }

  SetPosixExceptionProcessExitCode(iExitCode);
  pApp->ReportTime();
  Log("Quitting application.");
  usleep(50000);
  stage("termination 1");
  pApp->Terminate1();
  stage("wait for threads to end");
  usleep(500000);
  if (mu::g_bEnableFileSystemSync.load()) {
    stage("termination 2");
    pApp->Terminate2();
    if (bWatchdogEnabled) pWatchdog->Pulse();
    usleep(500000);
    stage("dump remaining thread stacks");
    const int iLength = WriteThreadsStateReport(g_acThreadReport, sizeof(g_acThreadReport));
    if (mu::g_ptlTextLogger && iLength > 0 && iLength < static_cast<int>(sizeof(g_acThreadReport))) {
      g_acThreadReport[iLength] = '\0';
      mu::g_ptlTextLogger->LogMessage(IBaseLogger::Error, g_acThreadReport);
    }
    stage("save logs");
    Log("Saving log files.");
    pApp->SaveLogFiles();
    puts("Syncing data to file system.\r");
    stage("sync");
    sync();
    stage("drop caches");
    (void)CFileAccess::SetStrFileContent(mu::UnitPath(std::string("/proc/sys/vm/drop_caches")).c_str(),
                                         "3\n");
    stage("termination 3");
    pApp->Terminate3();
    stage("terminate watchdog thread");
    pWatchdog->TerminateThread();
    // The main scheduler goes with the application below.
    pWatchdog->RemovePulseJob();
    if (bWatchdogEnabled) pWatchdog->Pulse();
    if (iExitCode == 2) (void)pApp->PerformResetDeviceWithOutputPort();
    if (iExitCode == 3) (void)pApp->PerformShutdownDeviceWithOutputPort();
    puts("Releasing objects.\r");
    g_pApplication = nullptr;
    stage("release application object");
    pApp->Release();
    pApp = nullptr;
    puts("Releasing SDK objects.\r");
    stage("release SDK objects");
    if (bWatchdogEnabled) pWatchdog->Pulse();
    if (iExitCode == 2) {
      // The hardware watchdog stays armed through the reset.
      pWatchdog->SetDisableOnDestruction(false);
    } else {
      stage("disable watchdog");
      puts("Disabling watchdog.\r");
      pWatchdog->Disable();
    }
    stage("delete timers set");
    mu::DeleteTimersSet();
  } else if (iExitCode == 2) {
    stage("restart system with reboot API");
    puts("Restarting system directly.\r");
    (void)mu::SystemActions().Reboot();
  }
  if (g_bAlarmTimerCreated.exchange(false)) {
    stage("delete timer");
    timer_delete(g_AlarmTimer);
  }
  if (!pApp) {
    // Its thread has been told to end and its job is off the scheduler; the
    // destructor waits for the thread and disables unless told otherwise.
    {
      std::lock_guard<std::mutex> lock(g_mtxWatchdog);
      g_pWatchdog = nullptr;
    }
    delete pWatchdog;
    pWatchdog = nullptr;
  }
  stage("end of main function before return");
  fflush(stdout);
  g_bWatcherStop = true;
  sem_post(&g_semAlarm);
  watcher.join();
  signal(SIGALRM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sem_destroy(&g_semAlarm);
  // After programming the objects are left as they are: their threads may
  // still write (the watchdog's pulse thread too) and they use what this
  // function and the executable's main own (the program's parameters, the
  // pins, the control links), so returning would free those under them. A
  // child that outlived its termination may hold what the exit path would
  // wait for. Either way the process ends here, with the code chosen.
  if (pApp || g_bSuspectingProcessTerminationTroubles.load()) {
    fflush(stdout);
    fflush(stderr);
    _exit(iExitCode);
  }
  (void)snd_lib_error_set_handler(nullptr);
  return iExitCode;
}
