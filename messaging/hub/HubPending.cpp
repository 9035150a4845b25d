// The first forms of hub operations whose full behaviour belongs to the
// device record, monitor and maintenance message handlers, identification
// and access levels, packet intake and command routing. Until those are in
// place the hub reads the message of a context and leaves it, gives every
// datagram and context packet back, and routes commands made on this unit
// to its local capture devices only.

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"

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

void CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage& message,
                                                            unsigned int /*uSendFlags*/) {
  FUNC_STATE_ENTRY("MPM::DMM");
  if (!m_pMonitorHandlers) return;
  bool bExhausted = false;
  SMonitorMessage copy = message;
  const int iFirst = copy.RemoveFirstMonitorFromChain(bExhausted);
  (void)m_pMonitorHandlers->SendMonitorMessage(iFirst, message);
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

// ---- Messages of a context -------------------------------------------------------------------

void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext*,
                                                                    SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext*,
                                                                    SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext*,
                                                                   SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnnectionContext*,
                                                            SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(
    CMessagingConnnectionContext*, SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext*,
                                                                     SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnnectionContext*,
                                                        SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext*,
                                                            SConnectionChannelContext*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(
    CMessagingConnnectionContext*, SConnectionChannelContext*) {}

// ---- Access levels and introductions ---------------------------------------------------------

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

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(
    int iDeviceID, CStringsVector* pTexts, CMessagingConnnectionContext* pContext) {
  // Without a list: whether the context may be introduced to the device.
  if (!pTexts) return !pContext || IsDeviceAccessSufficient(pContext, iDeviceID, DAL_AWARE);
  return false;
}

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(
    int iDeviceID, CStringsVector& vTexts, CMessagingConnnectionContext* pContext) {
  return BuildDeviceConnectionMessagesForMonitor(iDeviceID, &vTexts, pContext);
}

// ---- Monitors and device links ---------------------------------------------------------------

void CMessagingProtocolManagement::GetVideoResendStats(const CCaptureDeviceStatus&, bool) {
  // The streams of remote devices come with media distribution.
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

void CMessagingProtocolManagement::HandleMonitorsConnectionTermination(CMessagingConnnectionContext*) {}

void CMessagingProtocolManagement::HandleDevicesConnectionTermination(CMessagingConnnectionContext*) {}

void CMessagingProtocolManagement::SendNodeConnectionNotificationToMonitorHandlers(
    CMessagingConnnectionContext*, bool) {}

void CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnnectionContext*) {}

void CMessagingProtocolManagement::SendInitialFeatureMessages(CMessagingConnnectionContext*) {}
