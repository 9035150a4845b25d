// The first forms of hub operations whose full behaviour belongs to the
// monitor and maintenance message handlers, the introductions, packet intake
// and command routing; each group moves to its own file as it is completed.
// Until then the hub reads the message of a context and leaves it, gives
// every datagram and context packet back, and routes commands made on this
// unit to its local capture devices only.

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"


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

// The resend job comes with the reserved packets: until then a report of
// missing packets goes back to the pool.
bool CMessagingProtocolManagement::ScheduleResendMissingPackets(CMessagingConnnectionContext*,
                                                                SBinaryPacketFields*) {
  return false;
}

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
