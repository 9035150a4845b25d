// The first forms of hub operations whose full behaviour belongs to the
// identification and access levels, the device record, monitor and
// maintenance message handlers, the introductions, packet intake and command
// routing; each group moves to its own file as it is completed. Until then
// the hub reads the message of a context and leaves it, gives every datagram
// and context packet back, and routes commands made on this unit to its
// local capture devices only.

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"

// ==== Identification and access levels ==========================================================

void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(
    CMessagingConnnectionContext*, SConnectionChannelContext*) {}

EDeviceAccessLevel CMessagingProtocolManagement::GetDeviceAccessLevel(
    CMessagingConnnectionContext* pContext, int iDeviceID) {
  // A connection this unit opened holds the administrative level; the
  // others hold the public level of the tables.
  if (pContext && !pContext->IsAccepted()) return DAL_ADMINISTRATIVE;
  return m_pAccessTables ? m_pAccessTables->GetPublicDeviceAccessLevel(iDeviceID) : DAL_UNDEFINED;
}

bool CMessagingProtocolManagement::IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext,
                                                            int iDeviceID,
                                                            EDeviceAccessLevel eLevel) {
  return CAccessPermissionTables::IsAccessPermitted(GetDeviceAccessLevel(pContext, iDeviceID),
                                                    eLevel);
}

CCaptureDeviceChannel* CMessagingProtocolManagement::VerifyContextForDevice(
    int iDeviceID, CMessagingConnnectionContext* pContext, CStickyScope& scope) {
  if (!pContext || IsLocalDevice(iDeviceID) || !m_pCaptureDeviceChannels) return nullptr;
  CStickyScope found;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, found);
  if (!pChannel || !pChannel->IsDeviceContext(pContext)) return nullptr;
  scope.Assign(pChannel);
  return pChannel;
}

bool CMessagingProtocolManagement::VerifyContextForDevice(int iDeviceID,
                                                          CMessagingConnnectionContext* pContext) {
  CStickyScope scope;
  return VerifyContextForDevice(iDeviceID, pContext, scope) != nullptr;
}

// ==== Device record messages =====================================================================

void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext*,
                                                                    SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext*,
                                                                    SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext*,
                                                                   SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnnectionContext*,
                                                            SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(
    CMessagingConnnectionContext*, SConnectionChannelContext*) {}

void CMessagingProtocolManagement::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) {
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleDeviceEvent(event);
}

bool CMessagingProtocolManagement::SetDeviceImageAddress(const SMaintenanceMessage&,
                                                         CMessagingConnnectionContext*) {
  return false;
}

void CMessagingProtocolManagement::GetVideoResendStats(const CCaptureDeviceStatus&, bool) {
  // The streams of remote devices come with media distribution.
}

// ==== Monitor and maintenance messages ===========================================================

void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnnectionContext*,
                                                        SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext*,
                                                            SConnectionChannelContext*) {}

int CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage& message,
                                                           unsigned int /*uSendFlags*/) {
  FUNC_STATE_ENTRY("MPM::DMM");
  if (!m_pMonitorHandlers) return 0;
  bool bExhausted = false;
  SMonitorMessage copy = message;
  const int iFirst = copy.RemoveFirstMonitorFromChain(bExhausted);
  return m_pMonitorHandlers->SendMonitorMessage(iFirst, message) ? 1 : 0;
}

int CMessagingProtocolManagement::GetNumMonitorChannels() {
  return m_pMonitorChannels ? m_pMonitorChannels->GetCount() : 0;
}

void CMessagingProtocolManagement::SendMessageToMonitors(const std::string& sText,
                                                         unsigned int uSendFlags) {
  if (!m_pMonitorChannels || sText.empty()) return;
  (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                  nullptr, uSendFlags);
}

bool CMessagingProtocolManagement::GetDeviceUserMaintenanceMessage(int, std::string&) {
  return false;
}

bool CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnnectionContext*) {
  return false;
}

bool CMessagingProtocolManagement::CreateXMLMessageString(IXMLAble& record, std::string& sText) {
  CEasyXML document;
  CEasyXMLNode xnRoot;
  CreateXMLMessage(document, xnRoot);
  if (!xnRoot.IsValid()) return false;
  record.ToXML(xnRoot);
  sText.clear();
  return document.GetXML(sText) && !sText.empty();
}

// ==== Packet intake, reserved packets and command routing ========================================

// ---- Commands --------------------------------------------------------------------------------

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command,
                                                       bool bAcknowledged) {
  return SendCommandToDevice(command, nullptr, bAcknowledged);
}

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command,
                                                       CMessagingConnnectionContext* pContext,
                                                       bool /*bAcknowledged*/) {
  FUNC_STATE_ENTRY("MPM::SCTD");
  if (m_bReleasing.load() || !m_pCaptureDeviceHandlers) return false;
  std::vector<CStickyPtr<ICaptureDeviceHandler>> vHandlers;
  m_pCaptureDeviceHandlers->Snapshot(vHandlers);
  for (auto& pHandler : vHandlers) {
    if (pHandler->GetDeviceConfig().m_iDeviceID != command.m_iDeviceID) continue;
    (void)pHandler->HandleCommand(pContext, command);
    return true;
  }
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
    CXMLLogMessage message(L"No connection to the command's device");
    message.AddParameter(L"Device ID", command.m_iDeviceID);
    message.AddParameter(L"Command", command.GetCommandName());
    message.Send(pLogger.Get(), IBaseLogger::Warning);
  }
  return false;
}

// ---- Packets ---------------------------------------------------------------------------------

void CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnnectionContext*,
                                                        SBinaryPacketFields*, bool&) {}

void CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*,
                                                 const char*, int, const void*, int,
                                                 IReturnablePacket* pPacket) {
  if (pPacket) pPacket->ReturnPacket();
}

IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(void**, int*) {
  return nullptr;  // the listener reads into its own buffer
}

void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext*,
                                                                     SConnectionChannelContext*) {}

void CMessagingProtocolManagement::RemoveAllDeviceMediaPacketsFromReservedMap(int) {}
