// The plain name-to-value map of narrow strings behind request parameters
// and cookies. No lock: the one request handler that owns a map uses it.
#pragma once

#include <map>
#include <string>

class CBasicStringsMap {
 public:
  CBasicStringsMap() = default;

  // True with the value copied out when the name is present (exact,
  // case-sensitive); false with sValue untouched otherwise.
  bool GetParam(const char* szName, std::string& sValue) const;
  // mu::StringToBool of the value (T, t, Y or y first), else bDefault.
  bool GetParamBool(const char* szName, bool bDefault) const;
  // The value as a number ("#" followed by hex digits, or decimal, both
  // strtol-style), else iDefault.
  int GetParamInt(const char* szName, int iDefault) const;

  // Adds the cookies of a Cookie header value: items separated by ";",
  // blanks in front of an item skipped, name and value split at the first
  // "="; items without "=" or with an empty name are skipped. The first
  // entry of a name wins, also over entries already present. Names and
  // values are taken byte for byte.
  void FromCookieHeader(const char* pHeader, int iLength);

  std::map<std::string, std::string> m_mapParams;
};
