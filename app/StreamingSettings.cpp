// The streaming front's parameters-file settings (see StreamingSettings.h).
#include "app/StreamingSettings.h"

#include "core/XmlDocument.h"

namespace {
// Writes the cap on guest channels to the parameters file and reads it back, holding the lock only
// while the value is copied and not during the XML work.
const wchar_t kStreamingElement[] = L"vrx:StreamingFront";
const wchar_t kMaxGuestChannels[] = L"vrx:MaxGuestChannels";
}  // namespace

bool CStreamingSettings::ToXML(CEasyXMLNode& xnParent) {
  int iMax = GetMaxGuestChannels();
  CEasyXMLNode xn = xnParent.AppendChild(kStreamingElement, mu::g_wszSystemNamespaceURI);
  return xn.IsValid() && mu::SyncXMLChild(xn, kMaxGuestChannels, iMax, true);
}

bool CStreamingSettings::FromXML(CEasyXMLNode& xnElement) {
  // A missing, unreadable or non-positive cap is the default.
  int iMax = kDefaultMaxGuestChannels;
  // A stored 0 or -5 becomes 128, while 1 is kept; a bad value does not fail the load.
  if (!mu::SyncXMLChild(xnElement, kMaxGuestChannels, iMax, false) || iMax < 1) iMax = kDefaultMaxGuestChannels;
  CMutexProtection lock(m_mtx);
  m_iMaxGuestChannels = iMax;
  return true;
}

int CStreamingSettings::GetMaxGuestChannels() const {
  CMutexProtection lock(m_mtx);
  return m_iMaxGuestChannels;
}
