// The process shell of mediaunit: command line, crash handling, signals,
// start-up of the application object, the main loop with its liveness
// alarm, and the orderly exit that returns the chosen exit code (2 reset
// the device, 3 shut it down, 4 exit, 5 restart the program).
#pragma once

#include <cstddef>
#include <functional>

class CRevarazApplication;
class ISensorExtensionsFactory;
class IWirelessSensorExtensionFactory;
class IControlLinks;
namespace BT {
class IStack;
}

struct SMainHooks {
  // The liveness alarm's running period; tests shorten it.
  int iAlarmSeconds = 30;
  // Told every stage text of the main function, on the main thread.
  std::function<void(const char*)> fnStage;
  // Run on the main thread once start-up is done, before the loop.
  std::function<void(CRevarazApplication&)> fnStarted;
  // The sensors layer's maker of the capture device's sensor extensions (not
  // owned; it outlives the run). Without one the device makes none.
  ISensorExtensionsFactory* pSensorsFactory = nullptr;
  // The maker of the wireless-sensor dongle's extension (not owned); null:
  // a dongle found gets none.
  IWirelessSensorExtensionFactory* pWirelessSensorFactory = nullptr;
  // The control links (the binary control carriers), made by the
  // executable's main; null: the unit runs without them.
  IControlLinks* pControlLinks = nullptr;
  // The Bluetooth stack (not owned; it outlives the run), handed to the
  // capture device; null: no controller is looked for.
  BT::IStack* pBluetoothStack = nullptr;
};

// Runs the program; returns the exit code. SIGINT and SIGTERM end the
// process with status 2 after a termination report; a stalled main loop
// ends it through the liveness alarm. A reset asked while an upgrade is
// programmed leaves the objects running and ends the process with the code
// (_exit) instead of returning, as does a child that outlived its
// termination.
int RunMediaUnit(int argc, char** argv, const SMainHooks& hooks);

// Binds the codec engine's trace module to standard output; with the
// trace switch ("-trace") its "pvrx" mask prints every class.
void SetDVSDKTrace(bool bTrace);
extern "C" int printfCaller(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
extern "C" void* myMalloc(size_t uSize);
extern "C" void myFree(void* p);

// A software upgrade is being written to flash (true) or that ended.
void SetProgrammingState(bool bProgramming);
bool IsProgrammingState();
