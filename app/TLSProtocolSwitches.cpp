/*
 * Keeps the two TLS switches between the parameters file and the code that asks for them through
 * GetOptions.
 */
#include "app/TLSProtocolSwitches.h"

#include "core/XmlDocument.h"

namespace {
const wchar_t kAllowSSL3[] = L"vrx:AllowSSL3";
const wchar_t kAllow3DES[] = L"vrx:Allow3DES";
}  // namespace

bool CTLSProtocolSwitches::ToXML(CEasyXMLNode& xnParent) {
  STLSProtocolOptions options = GetOptions();
  CEasyXMLNode xn = xnParent.AppendChild(ELEMENT_NAME, mu::g_wszSystemNamespaceURI);
  if (!xn.IsValid()) return false;
  // Both are written before the results are joined, so a failure of the first does not keep the
  // second out of the file.
  const bool bSSL3 = mu::SyncXMLChild(xn, kAllowSSL3, options.bAllowSSL3, true);
  const bool b3DES = mu::SyncXMLChild(xn, kAllow3DES, options.bAllow3DES, true);
  return bSSL3 && b3DES;
}

bool CTLSProtocolSwitches::FromXML(CEasyXMLNode& xnElement) {
  // A missing or unreadable switch is off: neither is ever on by accident.
  STLSProtocolOptions options;
  if (!mu::SyncXMLChild(xnElement, kAllowSSL3, options.bAllowSSL3, false)) options.bAllowSSL3 = false;
  if (!mu::SyncXMLChild(xnElement, kAllow3DES, options.bAllow3DES, false)) options.bAllow3DES = false;
  // Both switches change under one lock, so GetOptions cannot return a mix of two documents.
  CMutexProtection lock(m_mtxOptions);
  m_Options = options;
  return true;
}

STLSProtocolOptions CTLSProtocolSwitches::GetOptions() const {
  CMutexProtection lock(m_mtxOptions);
  return m_Options;
}
