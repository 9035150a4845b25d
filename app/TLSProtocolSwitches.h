// The parameters-file switches of the TLS layer: SSL 3.0 and the 3DES
// suite, both off unless the file turns them on. The element
// "vrx:TLSProtocolOptions" holds "vrx:AllowSSL3" and "vrx:Allow3DES".
// The application hands what was read to the TLS layer once, at start-up;
// a later document changes what the next start uses.
//
// Locks: m_mtxOptions guards the values (the storage reads and writes them
// from whichever thread saves or loads).
#pragma once

#include "app/AppParamsStorage.h"
#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "security/tls/TLSHandshake.h"

class CTLSProtocolSwitches final : public IParamsFileSection {
 public:
  static constexpr wchar_t const* ELEMENT_NAME = L"vrx:TLSProtocolOptions";

  bool ToXML(CEasyXMLNode& xnParent) override;
  bool FromXML(CEasyXMLNode& xnElement) override;

  STLSProtocolOptions GetOptions() const;

 private:
  mutable CMutualExclusion m_mtxOptions;
  STLSProtocolOptions m_Options GUARDED_BY(m_mtxOptions);
};
