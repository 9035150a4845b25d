// The guest devices registry (see GuestDevices.h).
#include "admin/GuestDevices.h"

#include "core/FunctionState.h"
#include "core/TextConversion.h"

// ---- The records of one guest ---------------------------------------------------------------------

void CAutoCaptureDeviceInformation::FromGuestDeviceInformation(const std::string& sHardwareID,
                                                               const SGuestDeviceInformation& info) {
  // Converted before the lock is taken, so the mutex covers only the assignments.
  std::wstring wsHardwareID;
  (void)mu::ConvertString(sHardwareID.data(), static_cast<int>(sHardwareID.size()), wsHardwareID);
  CMutexProtection lock(m_mtx);
  // The four records carry the same device ID and are changed under one lock, so a reader does not
  // meet a mix of old and new IDs.
  m_Records.m_Config.m_iDeviceID = info.m_iDeviceID;
  m_Records.m_Status.m_iDeviceID = info.m_iDeviceID;
  m_Records.m_Rules.m_iDeviceID = info.m_iDeviceID;
  m_Records.m_Extension.m_iDeviceID = info.m_iDeviceID;
  m_Records.m_Config.m_wsHardwareID = wsHardwareID;
  m_Records.m_Status.m_wsName = info.m_wsName;
  // The one location flag of the guest fills both the configured and the active GPS state.
  m_Records.m_Config.m_bGPSEnable = info.m_bLocation;
  m_Records.m_Status.m_bGPSActive = info.m_bLocation;
}

int CAutoCaptureDeviceInformation::GetDeviceID() const {
  CMutexProtection lock(m_mtx);
  return m_Records.m_Config.m_iDeviceID;
}

// The callback runs with the lock held and sees all records in one state. It should be brief and
// must not keep the reference, which is unprotected once the call returns.
void CAutoCaptureDeviceInformation::ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const {
  CMutexProtection lock(m_mtx);
  fnRead(m_Records);
}

// Several fields changed in one callback appear to readers together; separate calls would let them
// see the steps between.
void CAutoCaptureDeviceInformation::ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) {
  CMutexProtection lock(m_mtx);
  fnChange(m_Records);
}

// ---- The map --------------------------------------------------------------------------------------

int CGuestDevicesMap::GetNumDevices() {
  CMutexProtection lock(m_mtx);
  return static_cast<int>(m_Devices.size());
}

void CGuestDevicesMap::Clear() {
  CMutexProtection lock(m_mtx);
  Clear_Unprotected();
}

// The caller must hold m_mtx. FromXML relies on this to clear and refill the map under a single
// lock.
void CGuestDevicesMap::Clear_Unprotected() {
  m_mtx.AssertHeld();
  m_Devices.clear();
}

bool CGuestDevicesMap::FindDevice(const std::string& sHardwareID, SGuestDeviceInformation& info) {
  CMutexProtection lock(m_mtx);
  auto it = m_Devices.find(sHardwareID);
  if (it == m_Devices.end()) return false;
  // Hands out a copy, so the caller holds nothing that a later SetDevice or RemoveDevice could
  // change or free. When nothing is found, info keeps its old content.
  info = *it->second;
  return true;
}

void CGuestDevicesMap::SetDevice(const std::string& sHardwareID, const SGuestDeviceInformation& info) {
  CMutexProtection lock(m_mtx);
  // A new ID first gets an empty pointer here and its record on the next line; a known ID has its
  // record overwritten in place.
  std::unique_ptr<SGuestDeviceInformation>& pRecord = m_Devices[sHardwareID];
  if (!pRecord) pRecord.reset(new SGuestDeviceInformation());
  *pRecord = info;
}

bool CGuestDevicesMap::RemoveDevice(const std::string& sHardwareID) {
  CMutexProtection lock(m_mtx);
  return m_Devices.erase(sHardwareID) > 0;
}

void CGuestDevicesMap::ForEachInRange(
    int iFirst, int iEnd, const std::function<void(const std::string&, const SGuestDeviceInformation&)>& fnVisit) {
  // Matches are copied under the lock and visited after it, so the visitor may call this map,
  // though it may see entries that have changed since.
  std::map<std::string, SGuestDeviceInformation> shown;
  {
    CMutexProtection lock(m_mtx);
    int iIndex = 0;
    for (const auto& item : m_Devices) {
      // The range excludes iEnd: with five devices, 2 and 4 show the entries at index 2 and 3. An
      // end beyond the map stops at its last entry.
      if (iIndex >= iEnd) break;
      if (iIndex++ >= iFirst) shown.emplace(item.first, *item.second);
    }
  }
  for (const auto& item : shown) fnVisit(item.first, item.second);
}

IHasCaptureDeviceInformation* CGuestDevicesMap::GetGuestDeviceInformation(const char* szHardwareID,
                                                                          CStickyScope& scope) {
  FUNC_STATE_ENTRY("GDM::GGDI");
  SGuestDeviceInformation info;
  // A null ID is looked up as an empty one instead of being used to build a string, which would be
  // undefined.
  const std::string sHardwareID = szHardwareID ? szHardwareID : "";
  if (!FindDevice(sHardwareID, info)) return nullptr;
  CAutoCaptureDeviceInformation* pDevice = new AutoDeleteThreadObjectImpl<CAutoCaptureDeviceInformation>();
  // The scope takes the object before it is filled and returned, so the plain pointer is good only
  // while the scope holds it. It is a snapshot that later changes to the guest do not reach.
  scope.Assign(pDevice);
  pDevice->FromGuestDeviceInformation(sHardwareID, info);
  return pDevice;
}

bool CGuestDevicesMap::ToXML(CEasyXMLNode& xnDevices) {
  FUNC_STATE_ENTRY("GDM::ToXML");
  if (!xnDevices.IsValid()) return false;
  CMutexProtection lock(m_mtx);
  (void)xnDevices.RemoveChildrenByName(kEntryName);
  bool bOk = true;
  for (const auto& item : m_Devices) {
    CEasyXMLNode xn = xnDevices.AppendChild(kEntryName, mu::g_wszSystemNamespaceURI);
    std::wstring wsHardwareID;
    (void)mu::ConvertString(item.first.data(), static_cast<int>(item.first.size()), wsHardwareID);
    // The same sync function also reads into its argument in FromXML, so it gets a copy and the
    // stored record stays untouched.
    SGuestDeviceInformation info = *item.second;
    // The earlier result comes last in the chain, so each entry is still written after another
    // failed, while one failure makes the final result false. Within an entry the first failing
    // attribute skips the rest.
    bOk = xn.IsValid() && mu::SyncXMLAttribute(xn, L"vrx:HardwareID", wsHardwareID, true) &&
          mu::SyncXMLAttribute(xn, L"vrx:DeviceID", info.m_iDeviceID, true) &&
          mu::SyncXMLAttribute(xn, L"vrx:Name", info.m_wsName, true) &&
          mu::SyncXMLAttribute(xn, L"vrx:Location", info.m_bLocation, true) && bOk;
  }
  return bOk;
}

bool CGuestDevicesMap::FromXML(CEasyXMLNode& xnDevices) {
  FUNC_STATE_ENTRY("GDM::FromXML");
  // An invalid node leaves the map as it was, whereas a valid one without entries empties it.
  if (!xnDevices.IsValid()) return false;
  CMutexProtection lock(m_mtx);
  Clear_Unprotected();
  std::wstring wsName, wsHardwareID;
  for (CEasyXMLNode xn = xnDevices.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    // Children with another name or without a hardware ID are passed over, and loading goes on
    // with the next.
    if (!xn.GetName(wsName) || wsName != kEntryName || !xn.GetAttributeValue(L"vrx:HardwareID", wsHardwareID))
      continue;
    const std::string sHardwareID = mu::WideStringToNarrow(wsHardwareID);
    if (m_Devices.count(sHardwareID)) continue;  // the first one stays
    // The results of the three reads are ignored, so an entry with a missing attribute is still
    // kept under its hardware ID.
    std::unique_ptr<SGuestDeviceInformation> pRecord(new SGuestDeviceInformation());
    (void)mu::SyncXMLAttribute(xn, L"vrx:DeviceID", pRecord->m_iDeviceID, false);
    (void)mu::SyncXMLAttribute(xn, L"vrx:Name", pRecord->m_wsName, false);
    (void)mu::SyncXMLAttribute(xn, L"vrx:Location", pRecord->m_bLocation, false);
    m_Devices.emplace(sHardwareID, std::move(pRecord));
  }
  return true;
}
