// The monitor login record in XML and as web login parameters.
#include "records/MonitorIdentification.h"

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/WebHelpers.h"

namespace {

// Overwrites the characters before the string lets its memory go, so that
// a freed buffer does not keep the secret.
void WipeText(std::wstring& wsText) {
  volatile wchar_t* pChars = &wsText[0];
  for (size_t i = 0; i < wsText.size(); ++i) pChars[i] = L'\0';
  wsText.clear();
}

// The wide text as URL-encoded UTF-8 (letters, digits, '-', '.', '/' and
// '_' kept, every other byte as "%XX").
std::string EncodedParameter(std::wstring const& wsText) {
  std::string sText;
  mu::ConvertString(wsText.data(), static_cast<int>(wsText.size()), sText);
  mu::EncodeURL(sText);
  return sText;
}

}  // namespace

CMonitorIdentification& CMonitorIdentification::operator=(CMonitorIdentification const& other) {
  if (this != &other) {
    m_wsUserName = other.m_wsUserName;
    WipeText(m_wsPassword);
    m_wsPassword = other.m_wsPassword;
  }
  return *this;
}

CMonitorIdentification::~CMonitorIdentification() { WipeText(m_wsPassword); }

bool CMonitorIdentification::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("CMI::TX");
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnElement = xnParent.AppendChild(L"vrx:MonitorIdentification", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnElement, true);
}

bool CMonitorIdentification::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("CMI::FX");
  return SyncXML(xnNode, false);
}

int CMonitorIdentification::GetExtraBinaryData(void*** pppData) {
  if (pppData) *pppData = nullptr;
  return 0;
}

bool CMonitorIdentification::SyncXML(CEasyXMLNode& xnElement, bool bWrite) {
  // The state report names the operation only; neither field is shown.
  FUNC_STATE_ENTRY("CMI::SX");
  FUNC_STATE_PARAM(bWrite);
  if (!xnElement.IsValid()) return false;
  mu::SyncXMLChild(xnElement, L"vrx:UserName", m_wsUserName, bWrite);
  if (bWrite) {
    mu::SyncXMLChild(xnElement, L"vrx:Password", m_wsPassword, true);
  } else {
    std::wstring wsPassword;
    if (mu::SyncXMLChild(xnElement, L"vrx:Password", wsPassword, false)) {
      WipeText(m_wsPassword);
      m_wsPassword.swap(wsPassword);
    }
  }
  return true;
}

void CMonitorIdentification::Reset() {
  m_wsUserName.clear();
  WipeText(m_wsPassword);
}

bool CMonitorIdentification::operator==(CMonitorIdentification const& other) const {
  return m_wsUserName == other.m_wsUserName && m_wsPassword == other.m_wsPassword;
}

bool CMonitorIdentification::GetDefaultURLParams(std::string& sParams, bool bWithPassword) const {
  FUNC_STATE_ENTRY("CMI::GDUP");
  FUNC_STATE_PARAM(bWithPassword);
  if (m_wsUserName.empty()) return false;
  std::string sUser = EncodedParameter(m_wsUserName);
  if (sUser.empty()) return false;
  sParams = "username=" + sUser;
  if (bWithPassword && !m_wsPassword.empty()) {
    std::string sPassword = EncodedParameter(m_wsPassword);
    if (!sPassword.empty()) sParams += "&password=" + sPassword;
  }
  return true;
}

std::wstring CMonitorIdentification::GetLogText() const {
  return L"user \"" + m_wsUserName + (m_wsPassword.empty() ? L"\", no password" : L"\", password ***");
}
