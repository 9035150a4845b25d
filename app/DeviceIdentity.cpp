/*
 * Reads the unit's hardware identifier and fills the default identity values into the device's
 * records. The rules for the values are in the board functions; this class supplies the hardware
 * version and applies the results through ChangeRecords. A newly given SMS command code is saved
 * at once, or flagged until a saveable exists.
 */
#include "app/DeviceIdentity.h"

#include "app/BoardIdentity.h"
#include "app/RevarazCaptureDevice.h"
#include "core/FunctionState.h"
#include "core/LimitedTextLogger.h"
#include "core/TextConversion.h"
#include "platform/FactoryArea.h"

CDeviceIdentity::CDeviceIdentity(CRevarazCaptureDevice& device) : m_Device(device) {}

// Defined here, where IFactoryArea is a complete type for the unique_ptr to delete.
CDeviceIdentity::~CDeviceIdentity() = default;

void CDeviceIdentity::SetFactoryArea(std::unique_ptr<IFactoryArea> pArea) { m_pFactoryArea = std::move(pArea); }

ITextLogger* CDeviceIdentity::Log() const {
  return m_Device.m_Links.m_pTextLog ? static_cast<ITextLogger*>(m_Device.m_Links.m_pTextLog) : nullptr;
}

bool CDeviceIdentity::GetFlashFactoryID(std::wstring& wsID) {
  std::unique_ptr<IFactoryArea> pOwnArea;
  IFactoryArea* pArea = m_pFactoryArea.get();
  // Without an area set by the application, one is opened for this call only and closed on return.
  if (!pArea) {
    pOwnArea = plat::OpenUnitFactoryArea();
    pArea = pOwnArea.get();
  }
  if (!pArea) return false;
  // A failed read returns before the kept text or the records change.
  if (!board::GetFlashFactoryID(m_Device.m_iHWVersion, *pArea, wsID, Log())) return false;
  m_szHardwareID = mu::WideStringToNarrow(wsID);
  bool bFilled = false;
  m_Device.ChangeRecords([&](SBehaviourRecords& records) {
    records.m_Config.m_wsHardwareID = wsID;
    bFilled = board::SetDefaultSMSCommandCode(records.m_Config);
  });
  if (bFilled) {
    // The unit keeps the code it was given from now on.
    ISaveable* pSaveable = nullptr;
    {
      // Only the pointer is read under the lock; Save runs after it is released.
      CMutexProtection lock(m_Device.m_mtxState);
      pSaveable = m_Device.m_pSaveable;
    }
    if (pSaveable) {
      (void)pSaveable->Save();
    } else {
      m_bIdentityUnsaved = true;
    }
  }
  return true;
}

void CDeviceIdentity::SetDefaultDeviceID() {
  FUNC_STATE_ENTRY("DCD::SDDID");
  const int iHWVersion = m_Device.m_iHWVersion;
  // ChangeRecords mirrors the configuration's id into the base's own field.
  m_Device.ChangeRecords([&](SBehaviourRecords& records) {
    (void)board::SetDefaultDeviceID(iHWVersion, records.m_Config, records.m_Status, records.m_Rules);
  });
}

void CDeviceIdentity::SetDefaultProductName() {
  FUNC_STATE_ENTRY("DCD::SDPN");
  const int iHWVersion = m_Device.m_iHWVersion;
  m_Device.ChangeRecords(
      [&](SBehaviourRecords& records) { board::SetDefaultProductName(iHWVersion, records.m_Config); });
}
