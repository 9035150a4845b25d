// Name/value map of narrow strings: typed lookups and the Cookie header parser.
#include "core/StringsMap.h"

#include <climits>
#include <cstdlib>

#include "core/FunctionState.h"
#include "core/Numbers.h"

// A null or unknown name returns false and leaves sValue untouched, so a missing entry differs
// from one stored empty.
bool CBasicStringsMap::GetParam(const char* szName, std::string& sValue) const {
  FUNC_STATE_ENTRY("BSM::GP");
  if (!szName) return false;
  auto it = m_mapParams.find(szName);
  if (it == m_mapParams.end()) return false;
  sValue = it->second;
  return true;
}

bool CBasicStringsMap::GetParamBool(const char* szName, bool bDefault) const {
  FUNC_STATE_ENTRY("BSM::GPB");
  std::string sValue;
  // The default serves only a missing name; an entry with an empty value still goes to
  // StringToBool.
  if (!GetParam(szName, sValue)) return bDefault;
  return mu::StringToBool(sValue);
}

int CBasicStringsMap::GetParamInt(const char* szName, int iDefault) const {
  FUNC_STATE_ENTRY("BSM::GPI");
  std::string sValue;
  if (!GetParam(szName, sValue)) return iDefault;
  // A leading '#' selects hexadecimal: "#1F" gives 31, "12abc" gives 12, and text with no leading
  // number gives 0, not iDefault.
  long lValue = (!sValue.empty() && sValue[0] == '#') ? strtol(sValue.c_str() + 1, nullptr, 16)
                                                      : strtol(sValue.c_str(), nullptr, 10);
  // Values beyond 32 bits saturate rather than wrap.
  if (lValue > INT_MAX) return INT_MAX;
  if (lValue < INT_MIN) return INT_MIN;
  return int(lValue);
}

// Adds to the map without clearing it, and reads by length, so the header needs no terminating
// zero.
void CBasicStringsMap::FromCookieHeader(const char* pHeader, int iLength) {
  FUNC_STATE_ENTRY("BSM::FCH");
  FUNC_STATE_PARAM(iLength);
  if (!pHeader || iLength <= 0) return;
  const char* p = pHeader;
  const char* pEnd = pHeader + iLength;
  while (p < pEnd) {
    while (p < pEnd && *p == ' ') ++p;
    const char* pItemEnd = p;
    while (pItemEnd < pEnd && *pItemEnd != ';') ++pItemEnd;
    // The search stops at the first '=', so "a=1; b=x=y" stores "x=y" under b.
    const char* pEqual = p;
    while (pEqual < pItemEnd && *pEqual != '=') ++pEqual;
    // Items without '=' or with an empty name are skipped; an empty value is stored.
    if (pEqual < pItemEnd && pEqual > p) {
      // emplace keeps an entry already present: the first cookie of a name wins.
      m_mapParams.emplace(std::string(p, pEqual), std::string(pEqual + 1, pItemEnd));
    }
    if (pItemEnd >= pEnd) break;
    p = pItemEnd + 1;
  }
}
