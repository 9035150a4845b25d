// The input-ports table per hardware version and the change detection.
#include "app/PortsProbe.h"

#include "app/Gpio.h"
#include "core/FunctionState.h"

// {pin, initial last value}; a negative pin is the owner's special state.
const CPortsProbeThread::SInputPortsRow CPortsProbeThread::s_vipInputPorts[7] = {
    {5, {{23, 1}, {29, 1}, {45, 1}, {44, 1}, {46, 1}}},                                  // version 1
    {5, {{23, 1}, {29, 1}, {62, 1}, {61, 1}, {63, 1}}},                                  // 2, 3
    {1, {{91, 1}}},                                                                      // 4
    {6, {{23, 1}, {35, 1}, {62, 1}, {80, 0}, {71, 0}, {66, 1}}},                         // 5, 6, 7, 12
    {8, {{23, 1}, {29, 1}, {62, 1}, {61, 1}, {63, 1}, {91, 0}, {71, 0}, {66, 1}}},       // 8, 9
    {1, {{26, 1}}},                                                                      // 11
    {2, {{23, 1}, {-1, 0}}},                                                             // 13
};

namespace {

// The versions whose table rows contain both pin 66 and pin 71; the trigger checks read no pin on
// other boards.
bool HasPowerTriggerPins(int iHWVer) {
  switch (iHWVer) {
    case 5: case 6: case 7: case 8: case 9: case 12:
      return true;
    default:
      return false;
  }
}

}  // namespace

CPortsProbeThread::CPortsProbeThread(IPortsProbeOwner* pOwner, CGpio* pGpio)
    : m_pOwner(pOwner), m_pGpio(pGpio), m_iHWVer(0), m_iRow(-1), m_iPortsCount(0), m_aiLastValues{} {}

// Maps a version to its index in s_vipInputPorts, so the cases must follow the order of the
// table's rows. Version 12 shares row 3 with 5 to 7, and version 10 gives -1.
int CPortsProbeThread::RowOfVersion(int iHWVer) {
  switch (iHWVer) {
    case 1: return 0;
    case 2: case 3: return 1;
    case 4: return 2;
    case 5: case 6: case 7: case 12: return 3;
    case 8: case 9: return 4;
    case 11: return 5;
    case 13: return 6;
    default: return -1;
  }
}

void CPortsProbeThread::SetGPIO(CGpio* pGpio) {
  CMutexProtection lock(m_mtxLock);
  m_pGpio = pGpio;
}

void CPortsProbeThread::SetHWVer(int iHWVer) {
  CMutexProtection lock(m_mtxLock);
  m_iHWVer = iHWVer;
  m_iRow = RowOfVersion(iHWVer);
  m_iPortsCount = m_iRow < 0 ? 0 : s_vipInputPorts[m_iRow].m_iCount;
  // Covers all eight slots, so nothing remains from an earlier version; entries a row leaves out
  // are zero. Version 5 gives 1, 1, 1, 0, 0, 1, 0, 0.
  for (int i = 0; i < kMaxPorts; ++i)
    m_aiLastValues[i] = m_iRow < 0 ? 0 : s_vipInputPorts[m_iRow].m_aPorts[i].m_iInitialValue;
}

int CPortsProbeThread::GetHWVer() const {
  CMutexProtection lock(m_mtxLock);
  return m_iHWVer;
}

int CPortsProbeThread::GetPortsCount() const {
  CMutexProtection lock(m_mtxLock);
  return m_iPortsCount;
}

// Copies the pointer under the lock and reads after releasing it, so the CGpio object must outlive
// any read in progress.
int CPortsProbeThread::ReadPin(int iPin) {
  CGpio* pGpio;
  {
    CMutexProtection lock(m_mtxLock);
    pGpio = m_pGpio;
  }
  return pGpio ? pGpio->Read(iPin) : -1;
}

int CPortsProbeThread::ReadPort(int iPin) {
  if (iPin >= 0) return ReadPin(iPin);
  IPortsProbeOwner* pOwner;
  {
    CMutexProtection lock(m_mtxLock);
    pOwner = m_pOwner;
  }
  // The table stores special states negated: version 13's second port has pin -1 and asks the
  // owner for state 1.
  return pOwner ? pOwner->GetSpecialStateAsPortValue(-iPin) : -1;
}

// Works in three steps: copy the pins under the lock, read them unlocked, then compare and store
// under the lock again. A failed read of -1 counts as a value, so a port last at 1 is reported as
// changed once and then stays quiet while it keeps reading -1.
int CPortsProbeThread::GetPortValues(int iCount, int* piValues, bool* pbChanged) {
  FUNC_STATE_ENTRY("PPT::GPV");
  FUNC_STATE_PARAM(iCount);
  if (iCount <= 0) return iCount;
  int aiPins[kMaxPorts];
  {
    CMutexProtection lock(m_mtxLock);
    // Without a row the count is 0, which keeps the loop below from indexing the table with m_iRow
    // at -1.
    if (iCount > m_iPortsCount) iCount = m_iPortsCount;
    for (int i = 0; i < iCount; ++i) aiPins[i] = s_vipInputPorts[m_iRow].m_aPorts[i].m_iPin;
  }
  // The pins and the owner are read without this lock: the owner calls back in.
  int aiValues[kMaxPorts];
  for (int i = 0; i < iCount; ++i) aiValues[i] = ReadPort(aiPins[i]);
  CMutexProtection lock(m_mtxLock);
  for (int i = 0; i < iCount; ++i) {
    if (piValues) piValues[i] = aiValues[i];
    if (pbChanged) pbChanged[i] = aiValues[i] != m_aiLastValues[i];
    // Storing the value consumes the change: whoever calls this first sees it, and a later Poll no
    // longer reports it to the owner.
    m_aiLastValues[i] = aiValues[i];
  }
  return iCount;
}

void CPortsProbeThread::Poll() {
  FUNC_STATE_ENTRY("PPT::Poll");
  int aiValues[kMaxPorts];
  bool abChanged[kMaxPorts];
  // Asking for kMaxPorts yields the row's own count, and only that many entries of the two arrays
  // are filled.
  const int iCount = GetPortValues(kMaxPorts, aiValues, abChanged);
  IPortsProbeOwner* pOwner;
  {
    CMutexProtection lock(m_mtxLock);
    pOwner = m_pOwner;
  }
  if (!pOwner) return;
  for (int i = 0; i < iCount; ++i)
    if (abChanged[i]) pOwner->HandleInPortValue(i, aiValues[i]);
}

int CPortsProbeThread::GetLastPortValue(int iIndex) const {
  CMutexProtection lock(m_mtxLock);
  if (iIndex < 0 || iIndex >= m_iPortsCount) return -1;
  return m_aiLastValues[iIndex];
}

// Moves the baseline for the next comparison without calling the owner. Setting a port to 0 while
// its pin reads 1 makes the next Poll report a change to 1.
void CPortsProbeThread::SetPortLastValues(int iCount, const int* piValues) {
  if (!piValues) return;
  CMutexProtection lock(m_mtxLock);
  if (iCount > m_iPortsCount) iCount = m_iPortsCount;
  for (int i = 0; i < iCount; ++i) m_aiLastValues[i] = piValues[i];
}

bool CPortsProbeThread::Is12VTriggerActive() {
  if (!HasPowerTriggerPins(GetHWVer())) return false;
  // The trigger is active low, so an unreadable pin (-1) counts as inactive. The direct read
  // leaves the last values alone, and Poll still sees the change.
  return ReadPin(66) == 0;
}

bool CPortsProbeThread::IsPIRInterruptActive() {
  if (!HasPowerTriggerPins(GetHWVer())) return false;
  return ReadPin(71) == 1;  // -1 (no layout yet) is no interrupt
}

// The interrupt's pin depends on the board: 80 for versions 5 to 7 and 12, 91 for 8 and 9. Version
// 4 also has pin 91 as a port, but it is not treated as this interrupt.
bool CPortsProbeThread::IsAccelerometerInterruptActive() {
  switch (GetHWVer()) {
    case 5: case 6: case 7: case 12:
      return ReadPin(80) == 1;
    case 8: case 9:
      return ReadPin(91) == 1;
    default:
      return false;
  }
}
