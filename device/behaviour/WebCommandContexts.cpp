// Device web command contexts, the registry of their long replies' writers
// and the recordings extension.
#include "device/behaviour/WebCommandContexts.h"

#include <string>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/WebHelpers.h"
#include "device/behaviour/MediaStreamServices.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "records/MonitorMessage.h"

namespace {
// Device records and monitor messages of the hub go acknowledged.
constexpr unsigned int ACKNOWLEDGED_SEND = 4;
}  // namespace

// ---- The context ------------------------------------------------------------------------------

CDeviceCommandWebServerExtContext::~CDeviceCommandWebServerExtContext() = default;

void CDeviceCommandWebServerExtContext::SetHub(CMessagingProtocolManagement* pHub) {
  m_pHub.Reset(pHub);
}

int CDeviceCommandWebServerExtContext::Write(const void* pData, int iLength) {
  FUNC_STATE_ENTRY("DCWSEC::W");
  if (!m_pHub || iLength < 0 || (iLength > 0 && !pData)) return 0;
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_WEB_CONTENT;
  message.m_iDeviceID = m_Command.m_iDeviceID;
  message.m_wsMonitorsChain = m_Command.m_wsMonitorsChain;
  message.m_iReceiveToken = m_Command.m_iReceiveToken;
  // The message only reads the bytes while it is sent.
  message.m_pExtraData = const_cast<void*>(pData);
  message.m_iDataSize = iLength;
  return m_pHub->DistributeMonitorMessage(message, ACKNOWLEDGED_SEND) > 0 ? 1 : 0;
}

bool CDeviceCommandWebServerExtContext::IsCrossSiteRequest() {
  using C = SCaptureDeviceCommand;
  return (m_Command.m_eType == C::CMD_WEB_SERVICE_GET || m_Command.m_eType == C::CMD_WEB_SERVICE_POST) &&
         m_Command.m_bEnable;
}

bool CDeviceCommandWebServerExtContext::GetHTTPRange(unsigned long long& ullFirst,
                                                     unsigned long long& ullSize) {
  // Figures from the wire: a negative one asks for nothing special.
  ullFirst = m_Command.m_llPosition > 0 ? static_cast<unsigned long long>(m_Command.m_llPosition) : 0;
  ullSize = m_Command.m_llSize > 0 ? static_cast<unsigned long long>(m_Command.m_llSize) : 0;
  return true;
}

void CDeviceCommandWebServerExtContext::SetFileUploadAgent(IWebReplyWriter* pWriter) {
  if (m_pAgents) m_pAgents->Set(this, pWriter);
}

bool CDeviceCommandWebServerExtContext::MatchesCommand(const SCaptureDeviceCommand& command) const {
  return command.m_iDeviceID == m_Command.m_iDeviceID &&
         command.m_wsMonitorsChain == m_Command.m_wsMonitorsChain &&
         command.m_iReceiveToken == m_Command.m_iReceiveToken;
}

// ---- The writers of long replies --------------------------------------------------------------

CWebContextUploadAgents::~CWebContextUploadAgents() = default;

void CWebContextUploadAgents::Set(CDeviceCommandWebServerExtContext* pContext,
                                  IWebReplyWriter* pWriter) {
  if (!pContext) return;
  CMutexProtection lock(m_mtxPairs);
  if (pWriter) {
    m_vPairs.emplace_back(pContext, pWriter);
    return;
  }
  for (auto it = m_vPairs.begin(); it != m_vPairs.end(); ++it) {
    if (it->first != pContext) continue;
    m_vPairs.erase(it);
    return;
  }
}

IWebReplyWriter* CWebContextUploadAgents::Find(const SCaptureDeviceCommand& command,
                                               CStickyScope& scope) {
  CMutexProtection lock(m_mtxPairs);
  for (const auto& pair : m_vPairs) {
    if (!pair.first->MatchesCommand(command)) continue;
    // Referenced before the lock goes: the writer may unregister and end
    // on its own thread while the caller drives it.
    scope.Assign(pair.second);
    return pair.second;
  }
  return nullptr;
}

// ---- The recordings extension -----------------------------------------------------------------

bool CLocalRecordingsWebExtension::ConfineRequestPath(const char* szRequest, std::wstring& wsPath) {
  wsPath.clear();
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szRequest, sPath, params);
  mu::DecodeURL(sPath);
  if (!sPath.empty() && sPath[0] == '/') sPath.erase(0, 1);
  // The root's own listing.
  if (sPath.empty()) return true;
  // Checked after decoding, so "%2e%2e/" or an encoded NUL cannot slip by.
  return mu::ConvertOutsideRelativePath(sPath.data(), static_cast<int>(sPath.size()), wsPath);
}

bool CLocalRecordingsWebExtension::Get(IWebServerExtContext* pContext, const char* szPath,
                                       bool bSendBody) {
  FUNC_STATE_ENTRY("LRWE::G");
  if (!pContext || !m_pServices) return false;
  std::wstring wsPath;
  if (!ConfineRequestPath(szPath, wsPath)) return false;
  return m_pServices->DoHTTPUpload(pContext, FTC_RECORDING, wsPath, bSendBody);
}
