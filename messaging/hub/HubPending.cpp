// The first forms of hub operations whose full behaviour belongs to the
// packet supply, distribution and command routing; each group moves to its
// own file as it is completed. Until then the hub gives context packets
// back, takes back no lost packets, hands a location to the local monitors
// only, and routes commands made on this unit to its local capture devices
// only.

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"


// ==== Reserved packets, distribution and command routing ========================================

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

void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext*,
                                                                     SConnectionChannelContext*) {}

