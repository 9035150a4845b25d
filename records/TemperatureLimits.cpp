// Named temperature limits; see TemperatureLimits.h.
#include "records/TemperatureLimits.h"

#include "core/FunctionState.h"
#include "records/RecordSync.h"

namespace cdr {

using SEntry = STemperatureLimits::STemperatureLimitsEntry;
using CVector = STemperatureLimits::CTemperatureLimitsVector;

// The change is worked out before the value and flag are overwritten. On a fresh entry, setting 0
// gives true although the stored minimum is already 0, because the flag was clear; setting 0 again
// gives false.
bool SEntry::SetMinTemperature(int iValue) {
  bool const bChanged = (m_iFlags & TLE_MINIMUM_SET) == 0 || m_iMinimum != iValue;
  m_iMinimum = iValue;
  m_iFlags |= TLE_MINIMUM_SET;
  return bChanged;
}

bool SEntry::SetMaxTemperature(int iValue) {
  bool const bChanged = (m_iFlags & TLE_MAXIMUM_SET) == 0 || m_iMaximum != iValue;
  m_iMaximum = iValue;
  m_iFlags |= TLE_MAXIMUM_SET;
  return bChanged;
}

// An unset limit leaves iValue untouched, so a caller can preload a default.
bool SEntry::GetMinTemperature(int& iValue) const {
  if ((m_iFlags & TLE_MINIMUM_SET) == 0) return false;
  iValue = m_iMinimum;
  return true;
}

bool SEntry::GetMaxTemperature(int& iValue) const {
  if ((m_iFlags & TLE_MAXIMUM_SET) == 0) return false;
  iValue = m_iMaximum;
  return true;
}

// Reading only ever adds flag bits, so an entry used before keeps a limit that the element lacks.
// Any valid element gives true, even without a name or limits.
bool SEntry::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  if (!xnEntry.IsValid()) return false;
  mu::SyncXMLAttribute(xnEntry, L"vrx:Name", m_wsName, bWrite);
  // Writing skips an unset limit, so absence in the XML stands for "not set". With m_iFlags at 2,
  // only the maximum is written.
  if (!bWrite || (m_iFlags & TLE_MINIMUM_SET) != 0) {
    if (mu::SyncXMLAttribute(xnEntry, L"vrx:MinimumTemperature", m_iMinimum, bWrite)) {
      m_iFlags |= TLE_MINIMUM_SET;
    }
  }
  if (!bWrite || (m_iFlags & TLE_MAXIMUM_SET) != 0) {
    if (mu::SyncXMLAttribute(xnEntry, L"vrx:MaximumTemperature", m_iMaximum, bWrite)) {
      m_iFlags |= TLE_MAXIMUM_SET;
    }
  }
  return true;
}

// Gives the first entry of that name, or end() when there is none; callers must test for end()
// before using it.
CVector::iterator CVector::FindByName(std::wstring const& wsName) {
  iterator it = begin();
  while (it != end() && it->m_wsName != wsName) ++it;
  return it;
}

CVector::const_iterator CVector::FindByName(std::wstring const& wsName) const {
  const_iterator it = begin();
  while (it != end() && it->m_wsName != wsName) ++it;
  return it;
}

namespace {

// Shared by both limits; pSet selects which one. For an existing entry the result says whether the
// limit changed, and bAdd has no effect.
bool SetLimit(CVector& vLimits, std::wstring const& wsName, int iValue, bool bAdd,
              bool (SEntry::*pSet)(int)) {
  CVector::iterator it = vLimits.FindByName(wsName);
  if (it != vLimits.end()) return ((*it).*pSet)(iValue);
  if (!bAdd) return false;
  SEntry entry;
  entry.m_wsName = wsName;
  (entry.*pSet)(iValue);
  // The setter's result was not needed, as a limit on a fresh entry is always a change. Appending
  // may move the entries, which invalidates iterators found earlier.
  vLimits.push_back(entry);
  return true;
}

}  // namespace

bool CVector::SetMinTemperature(std::wstring const& wsName, int iValue, bool bAdd) {
  FUNC_STATE_ENTRY("CDR::CTLV::SMinT");
  return SetLimit(*this, wsName, iValue, bAdd, &SEntry::SetMinTemperature);
}

bool CVector::SetMaxTemperature(std::wstring const& wsName, int iValue, bool bAdd) {
  FUNC_STATE_ENTRY("CDR::CTLV::SMaxT");
  return SetLimit(*this, wsName, iValue, bAdd, &SEntry::SetMaxTemperature);
}

// The entry stays in the list even when neither limit is set any more; an unknown name is ignored.
void CVector::UnsetMinTemperature(std::wstring const& wsName) {
  iterator it = FindByName(wsName);
  if (it != end()) it->UnsetMinTemperature();
}

void CVector::UnsetMaxTemperature(std::wstring const& wsName) {
  iterator it = FindByName(wsName);
  if (it != end()) it->UnsetMaxTemperature();
}

// False covers both an unknown name and an unset minimum; iValue is unchanged in either case.
bool CVector::GetMinTemperature(std::wstring const& wsName, int& iValue) const {
  const_iterator it = FindByName(wsName);
  return it != end() && it->GetMinTemperature(iValue);
}

bool CVector::GetMaxTemperature(std::wstring const& wsName, int& iValue) const {
  const_iterator it = FindByName(wsName);
  return it != end() && it->GetMaxTemperature(iValue);
}

bool STemperatureLimits::SyncXML(CEasyXMLNode& xnTemperatureLimits, bool bWrite) {
  FUNC_STATE_ENTRY("CDR::STL::SX");
  // Emptied first, so entries from an earlier read do not survive beside the new ones.
  if (!bWrite) m_vLimits.clear();
  if (bWrite) mu::SetEraseChildrenOnMerge(xnTemperatureLimits);
  return mu::SyncXMLList(xnTemperatureLimits, L"vrx:TemperatureLimitsEntry", m_vLimits, bWrite);
}

}  // namespace cdr
