// The latest fixes of every device (see DeviceLocationMap.h).
#include "recording/DeviceLocationMap.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "messaging/hub/HubCommandsAndRecords.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceStatus.h"

namespace {

// Slots run from 0 to 4, and 4 is followed by 0.
int NextLocationSlot(int iSlot) { return (iSlot + 1) % SDifferentialLocationInfo::kSlots; }

}  // namespace

// Both indices are -1 while the ring is empty. The oldest moves only when the newest lands on it:
// five fixes fill slots 0 to 4 with the oldest at 0, and the sixth overwrites slot 0 and moves the
// oldest to 1.
void SDifferentialLocationInfo::SetLocation(const SLocationPacket& location) {
  ++m_iCount;
  m_iNewest = m_iNewest < 0 ? 0 : NextLocationSlot(m_iNewest);
  SLocationPacket& slot = m_aSlots[m_iNewest];
  slot = location;
  // Stamps are in microseconds. A fix with its own stamp may be out of order with its neighbours,
  // which EstimateSpeed allows for.
  if ((slot.m_iFlags & kOwnTimestampFlag) == 0) slot.m_ullTimeStamp = mu::GetTimestamp();
  if (m_iOldest < 0)
    m_iOldest = m_iNewest;
  else if (m_iNewest == m_iOldest)
    m_iOldest = NextLocationSlot(m_iOldest);
}

// The first-fix flag goes on the copy handed out, not on the stored fix. m_iCount counts fixes
// stored, not slots in use, so the flag ends with the second fix and does not return when the ring
// wraps.
bool SDifferentialLocationInfo::GetLastLocation(SLocationPacket& location) const {
  if (m_iNewest < 0) return false;
  location = m_aSlots[m_iNewest];
  if (m_iCount == 1) location.m_iFlags |= kFirstFixFlag;
  return true;
}

// Measures from the oldest fix still within the span to the newest, since a longer stretch evens
// out jitter. dSpeed is untouched when the result is false.
bool SDifferentialLocationInfo::EstimateSpeed(double& dSpeed) const {
  if (m_iOldest < 0 || m_iOldest == m_iNewest) return false;
  const SLocationPacket& newest = m_aSlots[m_iNewest];
  int iSlot = m_iOldest;
  while (iSlot != m_iNewest) {
    const unsigned long long ullStamp = m_aSlots[iSlot].m_ullTimeStamp;
    // The first test keeps the unsigned subtraction from wrapping when an older slot has a later
    // stamp. With stamps at 0, 2, 3 and 5 seconds, the first is 5000000 back and passed over, and
    // the one at 2 seconds is taken.
    if (ullStamp <= newest.m_ullTimeStamp && newest.m_ullTimeStamp - ullStamp <= kSpeedSpan) break;
    iSlot = NextLocationSlot(iSlot);
  }
  if (iSlot == m_iNewest) return false;
  const SLocationPacket& from = m_aSlots[iSlot];
  const double dTime = static_cast<double>(newest.m_ullTimeStamp - from.m_ullTimeStamp) * 0.000001;
  // Two fixes with almost the same stamp would give a division by zero or an absurd speed.
  if (dTime <= 0.0001) return false;
  // Metres per second times 3.6 are km/h: 50 m in 2 s give 90.
  dSpeed = mu::GetDistance(newest, from) * 3.6 / dTime;
  return true;
}

CDeviceLocationMap::~CDeviceLocationMap() { RemoveAllEntries(); }

void CDeviceLocationMap::SetDeviceLocation(const SLocationPacket& location, bool& bNewDevice) {
  FUNC_STATE_ENTRY("DLM::SDL");
  CMutexProtection lock(m_mtxMap);
  // The index operator adds a null pointer for an unknown device, and that null is what marks it
  // as new. Lookup, creation and storing share one hold of the lock, so two threads reporting the
  // same new device make one entry.
  std::unique_ptr<SDifferentialLocationInfo>& pInfo = m_mapDevices[location.m_iDeviceID];
  bNewDevice = !pInfo;
  if (!pInfo) pInfo = std::make_unique<SDifferentialLocationInfo>();
  pInfo->SetLocation(location);
}

// Returns true when the device was known before, the reverse of bNewDevice; the fix is stored
// either way.
bool CDeviceLocationMap::SetDeviceLocation(const SLocationPacket& location) {
  bool bNewDevice = false;
  SetDeviceLocation(location, bNewDevice);
  return !bNewDevice;
}

// The fix is copied out under the lock, so the caller keeps no reference into a ring that may be
// overwritten or removed.
bool CDeviceLocationMap::FindDeviceLocation(int iDeviceID, SLocationPacket& location) {
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapDevices.find(iDeviceID);
  return it != m_mapDevices.end() && it->second->GetLastLocation(location);
}

// False covers both an unknown device and one whose fixes allow no estimate.
bool CDeviceLocationMap::FindDeviceSpeed(int iDeviceID, double& dSpeed) {
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapDevices.find(iDeviceID);
  return it != m_mapDevices.end() && it->second->EstimateSpeed(dSpeed);
}

void CDeviceLocationMap::ToXML(IHubCommandsAndRecords* pHub, CMessagingConnnectionContext* pContext,
                               const CAccessPermissionTables* pTables, CEasyXMLNode& xnParent) {
  const wchar_t* wszURI = mu::g_wszSystemNamespaceURI;
  CEasyXMLNode xnSummary = xnParent.AppendChild(L"vrx:LocationsSummary", wszURI);
  CEasyXMLNode xnLocations = xnSummary.AppendChild(L"vrx:DeviceLocations", wszURI);
  // The newest fixes are copied out first: the hub's lookups take its
  // own locks, never under the map's.
  std::vector<SLocationPacket> vNewest;
  {
    CMutexProtection lock(m_mtxMap);
    for (const auto& entry : m_mapDevices) {
      SLocationPacket location;
      if (!entry.second->GetLastLocation(location)) continue;
      location.m_iDeviceID = entry.first;
      vNewest.push_back(location);
    }
  }
  for (const SLocationPacket& location : vNewest) {
    const int iDeviceID = location.m_iDeviceID;
    // A given context decides alone; the tables are asked only without one. Without a hub no
    // device is listed, though the two enclosing elements are still appended.
    const bool bVisible = pContext ? pHub && pHub->IsDeviceAccessSufficient(pContext, iDeviceID, DAL_PASSIVE)
                                   : pTables && pTables->IsPublicDeviceAccessSufficient(iDeviceID, DAL_PASSIVE);
    CCaptureDeviceStatus status;
    if (!bVisible || !pHub || !pHub->GetDeviceStatus(iDeviceID, status)) continue;
    CEasyXMLNode xnDevice = xnLocations.AppendChild(L"vrx:DeviceLocation", wszURI);
    xnDevice.SetAttributeValue(L"vrx:DeviceID", wszURI, iDeviceID);
    if (!status.m_wsName.empty()) xnDevice.SetAttributeValue(L"vrx:Name", wszURI, status.m_wsName);
    if (!status.m_wsModemIMEI.empty()) xnDevice.SetAttributeValue(L"vrx:IMEI", wszURI, status.m_wsModemIMEI);
    char szText[64];
    // A value the fix does not carry is left out, so a reader can tell it from a real zero.
    if (location.m_iFlags & SLocationPacket::LPF_POSITION) {
      snprintf(szText, sizeof(szText), "%.6f", location.m_dLatitude);
      xnDevice.SetAttributeValue(L"vrx:Latitude", wszURI, szText);
      snprintf(szText, sizeof(szText), "%.6f", location.m_dLongitude);
      xnDevice.SetAttributeValue(L"vrx:Longitude", wszURI, szText);
    }
    if (location.m_iFlags & SLocationPacket::LPF_HEIGHT)
      xnDevice.SetAttributeValue(L"vrx:Height", wszURI, location.m_dHeight);
    // Times within the first day of 1970 count as no date at all; 86399 is the last second of that
    // day.
    if ((location.m_iFlags & SLocationPacket::LPF_GLOBAL_TIME) && location.m_uGlobalTime > 86399) {
      const time_t tTime = static_cast<time_t>(location.m_uGlobalTime);
      struct tm tmUtc;
      // gmtime_r fills a local record, where gmtime would share one between threads. Years count
      // from 1900 and months from 0, hence the additions below.
      gmtime_r(&tTime, &tmUtc);
      snprintf(szText, sizeof(szText), "%04d/%02d/%02d", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1, tmUtc.tm_mday);
      xnDevice.SetAttributeValue(L"vrx:GlobalDate", wszURI, szText);
      snprintf(szText, sizeof(szText), "%02d:%02d:%02d", tmUtc.tm_hour, tmUtc.tm_min, tmUtc.tm_sec);
      xnDevice.SetAttributeValue(L"vrx:GlobalTime", wszURI, szText);
    }
  }
}

// The counts go with the rings, so a device's next fix is again reported as new and as its first.
void CDeviceLocationMap::RemoveAllEntries() {
  CMutexProtection lock(m_mtxMap);
  m_mapDevices.clear();
}
