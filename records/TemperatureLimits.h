// Temperature limits of a field unit: per named temperature reading an
// optional minimum and an optional maximum, which the unit compares its
// readings with. A nested record of the capture-device rules
// (CCaptureDeviceRules::STemperatureLimits, records/CaptureDeviceRules.h).
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"

namespace cdr {

struct STemperatureLimits {
  struct STemperatureLimitsEntry {
    enum : int { TLE_MINIMUM_SET = 1, TLE_MAXIMUM_SET = 2 };

    int m_iFlags = 0;
    std::wstring m_wsName;
    int m_iMinimum = 0;  // degrees
    int m_iMaximum = 0;  // degrees

    // True when the limit was unset or had another value; the limit is set
    // either way.
    bool SetMinTemperature(int iValue);
    bool SetMaxTemperature(int iValue);
    // The stored value stays.
    void UnsetMinTemperature() { m_iFlags &= ~TLE_MINIMUM_SET; }
    void UnsetMaxTemperature() { m_iFlags &= ~TLE_MAXIMUM_SET; }
    bool GetMinTemperature(int& iValue) const;
    bool GetMaxTemperature(int& iValue) const;

    // One "vrx:TemperatureLimitsEntry" element.
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // Entries in insertion order, found by their exact (case-sensitive) name.
  class CTemperatureLimitsVector : public std::vector<STemperatureLimitsEntry> {
   public:
    iterator FindByName(std::wstring const& wsName);
    const_iterator FindByName(std::wstring const& wsName) const;
    // On the named entry; without one, bAdd appends an entry holding only
    // this limit (true), otherwise nothing changes (false).
    bool SetMinTemperature(std::wstring const& wsName, int iValue, bool bAdd);
    bool SetMaxTemperature(std::wstring const& wsName, int iValue, bool bAdd);
    void UnsetMinTemperature(std::wstring const& wsName);
    void UnsetMaxTemperature(std::wstring const& wsName);
    bool GetMinTemperature(std::wstring const& wsName, int& iValue) const;
    bool GetMaxTemperature(std::wstring const& wsName, int& iValue) const;
  };

  CTemperatureLimitsVector m_vLimits;

  void Reset() { *this = STemperatureLimits(); }
  // On the "vrx:TemperatureLimits" element itself; reading with an invalid
  // element leaves the list empty.
  bool SyncXML(CEasyXMLNode& xnTemperatureLimits, bool bWrite);
};

}  // namespace cdr
