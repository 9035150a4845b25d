// A wireless sensor's reported properties (see WSDevicePropsMap.h).
#include "sensors/wireless/WSDevicePropsMap.h"

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"

namespace wsensor {

// Keeps the raw bytes of each property a wireless sensor reports, by id, and hands them out as
// integers or text. SetValue takes a report apart and passes single values to StoreValue, which
// stores them under the map's lock and appends what changed to the caller's list. A different
// hardware id throws out the earlier values and raises two marks that a caller polls and clears.
// Getters take the lock per call, so two calls in a row may see different reports.
const uint8_t kMissingPropertiesList[33] = {1,  2,  3,  4,  5,  6,  12, 14, 15, 16, 17, 19, 26, 21, 22, 23, 24,
                                            25, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 38, 39, 42, 43, 44};

// 0 stands for both an absent value and a stored empty one; HasValue tells them apart.
int CWSDevicePropsMap::GetValue(int iID, TPropValue& vOut) {
  CMutexProtection lock(m_mtx);
  auto it = m_mValues.find(static_cast<uint32_t>(iID));
  if (it == m_mValues.end()) {
    vOut.clear();
    return 0;
  }
  vOut = it->second;
  return static_cast<int>(vOut.size());
}

bool CWSDevicePropsMap::HasValue(int iID) {
  CMutexProtection lock(m_mtx);
  return m_mValues.count(static_cast<uint32_t>(iID)) != 0;
}

uint8_t CWSDevicePropsMap::GetUInt8(int iID, uint8_t ucDefault) {
  TPropValue v;
  return GetValue(iID, v) == 1 ? v[0] : ucDefault;
}

uint16_t CWSDevicePropsMap::GetUInt16(int iID, uint16_t usDefault) {
  TPropValue v;
  return GetValue(iID, v) == 2 ? static_cast<uint16_t>(mu::TwoBytesToIntLE(v.data())) : usDefault;
}

uint32_t CWSDevicePropsMap::GetUInt32(int iID, uint32_t uDefault) {
  TPropValue v;
  return GetValue(iID, v) == 4 ? mu::FourBytesToIntLE(v.data()) : uDefault;
}

bool CWSDevicePropsMap::GetInt8(int iID, int8_t& cOut) {
  TPropValue v;
  // On failure cOut keeps what the caller put there.
  if (GetValue(iID, v) != 1) return false;
  cOut = static_cast<int8_t>(v[0]);
  return true;
}

bool CWSDevicePropsMap::GetString(int iID, std::string& sOut) {
  sOut.clear();
  TPropValue v;
  {
    // Looks the value up itself because GetValue's 0 could not tell an empty text from an absent
    // one.
    CMutexProtection lock(m_mtx);
    auto it = m_mValues.find(static_cast<uint32_t>(iID));
    if (it == m_mValues.end()) return false;
    v = it->second;
  }
  size_t n = 0;
  while (n < v.size() && v[n] != 0) ++n;
  sOut.assign(reinterpret_cast<const char*>(v.data()), n);
  return true;
}

bool CWSDevicePropsMap::GetString(int iID, std::wstring& wsOut) {
  std::string s;
  wsOut.clear();
  if (!GetString(iID, s)) return false;
  mu::ConvertString(s.c_str(), static_cast<int>(s.size()), wsOut);
  return true;
}

bool CWSDevicePropsMap::GetAccelerometerName(std::wstring& wsOut) {
  if (!GetString(WSP_DEVICE_NAME, wsOut)) return false;
  wsOut += L"-Accelerometer";
  return true;
}

bool CWSDevicePropsMap::GetLowSignalName(std::wstring& wsOut) {
  if (!GetString(WSP_DEVICE_NAME, wsOut)) return false;
  wsOut += L"-Low-Signal";
  return true;
}

bool CWSDevicePropsMap::IsSignalLow() {
  int8_t cRSSI = 0, cMinimum = 0;
  // The bytes are signed: 0xB0 (-80) is below a minimum of 0xBA (-70), so the signal is low. Until
  // both are stored the answer is false.
  return GetInt8(WSP_RSSI, cRSSI) && GetInt8(WSP_MIN_RSSI, cMinimum) && cRSSI < cMinimum;
}

int CWSDevicePropsMap::GetRSSIProbeTimeSeconds() {
  const int iPeriod = GetUInt16(WSP_PRESENCE_PERIOD, 0);
  // Five seconds short of the presence period, and 5 when that is under 6 or absent: 60 gives 55,
  // 6 gives 1, 0 gives 5.
  return iPeriod >= 6 ? iPeriod - 5 : 5;
}

int CWSDevicePropsMap::GetMissingVarsList(uint8_t* pIDs, int iCapacity) {
  CMutexProtection lock(m_mtx);
  int n = 0;
  for (uint8_t ucID : kMissingPropertiesList) {
    if (n >= iCapacity) break;
    if (m_mValues.count(ucID) == 0) pIDs[n++] = ucID;
  }
  return n;
}

void CWSDevicePropsMap::SetValue(int iID, int iLength, const uint8_t* pBytes, CPropChangesVector& changes) {
  FUNC_STATE_ENTRY("WSPM::SetV");
  if (iLength < 0 || (iLength > 0 && !pBytes)) return;
  if (iID == WSP_SHORT_ADDRESS && iLength == 2) m_usShortAddress.store(static_cast<uint16_t>(mu::TwoBytesToIntLE(pBytes)));
  if (iID == WSP_LIST) {
    // Items: length n, id, n bytes; one that runs past the end stops the walk.
    int i = 0;
    // With 2, 3, 0x34, 0x12, 1, 41, 0xB0 the walk stores 0x1234 for id 3, moves i to 4, stores
    // 0xB0 for id 41 and ends at 7.
    while (i + 2 <= iLength) {
      const int n = pBytes[i];
      if (i + 2 + n > iLength) break;
      // The recursion ends even for a list inside a list, as an item's value is at least two bytes
      // shorter than what holds it.
      SetValue(pBytes[i + 1], n, pBytes + i + 2, changes);
      i += 2 + n;
    }
    return;
  }
  StoreValue(iID, iLength, pBytes, changes);
}

void CWSDevicePropsMap::StoreValue(int iID, int iLength, const uint8_t* pBytes, CPropChangesVector& changes) {
  TPropValue vNew(pBytes, pBytes + iLength);
  CMutexProtection lock(m_mtx);
  const uint32_t uID = static_cast<uint32_t>(iID);
  auto it = m_mValues.find(uID);
  SPropChangeEntry entry;
  entry.m_iID = iID;
  entry.m_bHasNew = true;
  // Copied, since vNew itself is moved into the map below.
  entry.m_vNew = vNew;
  if (it == m_mValues.end()) {
    m_mValues.emplace(uID, std::move(vNew));
    if (iID == WSP_HARDWARE_ID) m_bHardwareIDChanged.store(true);
  } else if (iID != WSP_HARDWARE_ID || it->second == vNew) {
    entry.m_bHasOld = true;
    entry.m_vOld = std::move(it->second);
    it->second = std::move(vNew);
  } else {
    // Another sensor now has this address: everything known is stale.
    FillExpired_Unprotected(changes);
    m_mValues.clear();
    m_bMissingProperties.store(true);
    m_mValues.emplace(uID, std::move(vNew));
    m_bHardwareIDChanged.store(true);
  }
  changes.m_vEntries.push_back(std::move(entry));
}

void CWSDevicePropsMap::FillExpired_Unprotected(CPropChangesVector& changes) {
  m_mtx.AssertHeld();
  for (const auto& kv : m_mValues) {
    SPropChangeEntry entry;
    entry.m_iID = static_cast<int>(kv.first);
    entry.m_bHasOld = true;
    entry.m_vOld = kv.second;
    changes.m_vEntries.push_back(std::move(entry));
  }
}

void CWSDevicePropsMap::FillExpiredProperties(CPropChangesVector& changes) {
  CMutexProtection lock(m_mtx);
  FillExpired_Unprotected(changes);
}

void CWSDevicePropsMap::Clear() {
  CMutexProtection lock(m_mtx);
  m_mValues.clear();
  m_bMissingProperties.store(true);
}

}  // namespace wsensor
