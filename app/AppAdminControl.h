// CAppAdminControl decides when and how the device application ends. Each
// part of the unit that may want the program to end (or to keep running)
// owns one slot and states its interest there with a short message; every
// change evaluates the best interest over all slots and writes it to the
// process exit code that the main loop polls (2 reset the device, 3 shut it
// down, 4 exit the program, 5 restart it; anything else keeps it running).
#pragma once

#include <atomic>

#include "core/Locks.h"
#include "core/ThreadSafety.h"

enum EAdminControllerInterest : int {
  ACI_NONE = 0,
  ACI_HOLD = 1,              // keep running; wins like any interest
  ACI_RESET_DEVICE = 2,
  ACI_SHUTDOWN_DEVICE = 3,   // passed over once an earlier slot vetoed it
  ACI_EXIT_PROGRAM = 4,
  ACI_RESTART_PROGRAM = 5,
  ACI_VETO_SHUTDOWN = 6,     // never wins; later shutdowns are passed over
};

// Lower slots take precedence.
enum EDeviceAdminController : int {
  DAC_INSTALLER = 0,         // software upgrade
  DAC_POWER = 1,             // power button, power-on sleep policy
  DAC_UNUSED_2 = 2,
  DAC_BINARY_CONTROL = 3,    // the USB / pipe control channel
  DAC_DEVICE_OPERATIONS = 4, // the capture device, kernel-log reactions
  DAC_UNUSED_5 = 5,
  DAC_COUNT = 6,
};

class CAppAdminControl;

// A controller that answers for its slot while the slot holds no explicit
// interest.
class IDeviceAdminController {
 public:
  virtual EAdminControllerInterest GetInterest(CAppAdminControl* pControl) = 0;

 protected:
  ~IDeviceAdminController() = default;
};

class CAppAdminControl {
 public:
  CAppAdminControl();
  CAppAdminControl(const CAppAdminControl&) = delete;
  CAppAdminControl& operator=(const CAppAdminControl&) = delete;

  // The exit code written by every evaluation (null: none).
  void SetExitCodeTarget(std::atomic<int>* pExitCode);
  // Every slot back to no controller, no interest, "Unknown"; no evaluation.
  void Reset();
  // Stores the message (a text that outlives its use, in practice a
  // literal); a changed interest is stored and evaluated. A slot outside
  // 0..5 is ignored.
  void SetInterest(EDeviceAdminController eSlot, EAdminControllerInterest eInterest,
                   const char* szMessage);
  void SetController(EDeviceAdminController eSlot, IDeviceAdminController* pController);
  EAdminControllerInterest GetControllerInterest(EDeviceAdminController eSlot);
  // The arbitration over all slots; the message of the winning slot, or
  // "Undefined" when none wins.
  EAdminControllerInterest GetBestInterest(const char*& szMessage);
  // Evaluates, logs and writes the exit code target.
  void EvaluateBestInterest();

 private:
  struct SSlot {
    IDeviceAdminController* pController = nullptr;
    EAdminControllerInterest eInterest = ACI_NONE;
    const char* szMessage = "Unknown";
  };
  EAdminControllerInterest GetControllerInterest_Unprotected(int iSlot) REQUIRES(m_mtx);
  EAdminControllerInterest GetBestInterest_Unprotected(const char*& szMessage) REQUIRES(m_mtx);
  void EvaluateBestInterest_Unprotected() REQUIRES(m_mtx);

  // One lock over the slots, the evaluation and the write of the exit code,
  // so concurrent controllers never leave a stale best interest behind.
  CMutualExclusion m_mtx;
  std::atomic<int>* m_pExitCode GUARDED_BY(m_mtx) = nullptr;
  SSlot m_aSlots[DAC_COUNT] GUARDED_BY(m_mtx);
};
