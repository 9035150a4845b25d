/*
 * Lets six fixed slots compete over whether the program ends, and publishes the winner as a number
 * in an atomic the caller supplies. A change to a slot is evaluated under the same lock that
 * stored it: slots are asked in index order, the first interest that counts wins, and its number
 * goes to the target. Methods ending in _Unprotected expect m_mtx to be held; their public
 * counterparts take it once and call down.
 */
#include "app/AppAdminControl.h"

#include "core/TextLogger.h"

CAppAdminControl::CAppAdminControl() = default;

void CAppAdminControl::SetExitCodeTarget(std::atomic<int>* pExitCode) {
  CMutexProtection lock(m_mtx);
  m_pExitCode = pExitCode;
}

// The exit code target stays tied and keeps its last value until something evaluates again.
void CAppAdminControl::Reset() {
  CMutexProtection lock(m_mtx);
  for (SSlot& slot : m_aSlots) slot = SSlot();
}

void CAppAdminControl::SetInterest(EDeviceAdminController eSlot,
                                   EAdminControllerInterest eInterest, const char* szMessage) {
  if (eSlot < 0 || eSlot >= DAC_COUNT) return;
  CMutexProtection lock(m_mtx);
  SSlot& slot = m_aSlots[eSlot];
  slot.szMessage = szMessage ? szMessage : "Unknown";
  // The message is replaced even when the interest is unchanged, so a later evaluation logs the
  // newer text.
  if (slot.eInterest == eInterest) return;
  slot.eInterest = eInterest;
  EvaluateBestInterest_Unprotected();
}

void CAppAdminControl::SetController(EDeviceAdminController eSlot,
                                     IDeviceAdminController* pController) {
  if (eSlot < 0 || eSlot >= DAC_COUNT) return;
  CMutexProtection lock(m_mtx);
  m_aSlots[eSlot].pController = pController;
  EvaluateBestInterest_Unprotected();
}

EAdminControllerInterest CAppAdminControl::GetControllerInterest(EDeviceAdminController eSlot) {
  if (eSlot < 0 || eSlot >= DAC_COUNT) return ACI_NONE;
  CMutexProtection lock(m_mtx);
  return GetControllerInterest_Unprotected(eSlot);
}

EAdminControllerInterest CAppAdminControl::GetControllerInterest_Unprotected(int iSlot) {
  const SSlot& slot = m_aSlots[iSlot];
  // An explicit interest hides the controller; setting ACI_NONE lets it answer again. The
  // controller is called with m_mtx held.
  if (slot.eInterest != ACI_NONE) return slot.eInterest;
  if (slot.pController) return slot.pController->GetInterest(this);
  return ACI_NONE;
}

EAdminControllerInterest CAppAdminControl::GetBestInterest(const char*& szMessage) {
  CMutexProtection lock(m_mtx);
  return GetBestInterest_Unprotected(szMessage);
}

EAdminControllerInterest CAppAdminControl::GetBestInterest_Unprotected(const char*& szMessage) {
  szMessage = "Undefined";
  bool bShutdownVetoed = false;
  for (int i = 0; i < DAC_COUNT; ++i) {
    const EAdminControllerInterest eInterest = GetControllerInterest_Unprotected(i);
    if (eInterest == ACI_NONE) continue;
    // A veto reaches only higher slots. With a veto in slot 1, shutdown in slot 3 and exit in slot
    // 4 the result is 4; a shutdown in slot 0 would already have returned 3.
    if (eInterest == ACI_VETO_SHUTDOWN) {
      bShutdownVetoed = true;
      continue;
    }
    if (eInterest == ACI_SHUTDOWN_DEVICE && bShutdownVetoed) continue;
    szMessage = m_aSlots[i].szMessage;
    return eInterest;
  }
  return ACI_NONE;
}

void CAppAdminControl::EvaluateBestInterest() {
  CMutexProtection lock(m_mtx);
  EvaluateBestInterest_Unprotected();
}

void CAppAdminControl::EvaluateBestInterest_Unprotected() {
  const char* szMessage = "Undefined";
  const EAdminControllerInterest eBest = GetBestInterest_Unprotected(szMessage);
  const char* szFormat = nullptr;
  switch (eBest) {
    case ACI_RESET_DEVICE: szFormat = "%s -> Best interest is to reset the device."; break;
    case ACI_SHUTDOWN_DEVICE: szFormat = "%s -> Best interest is to shut down the device."; break;
    case ACI_EXIT_PROGRAM: szFormat = "%s -> Best interest is to exit program."; break;
    case ACI_RESTART_PROGRAM: szFormat = "%s -> Best interest is to restart the program."; break;
    // None and hold are stored as 0 and 1 without an interest being logged.
    default: break;
  }
  if (szFormat) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, szFormat, szMessage);
  if (m_pExitCode) {
    m_pExitCode->store(static_cast<int>(eBest));
  } else {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: No one to update.",
                        "EvaluateBestInterest");
  }
}
