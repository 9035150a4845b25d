// Monitor messages: what the hub takes from a monitor message that arrives
// over a connection, the filter that keeps the hub's mirrors of remote
// devices current, and the distribution of a message along its chain of
// monitors to the local monitor handlers or to the monitor channels. Also
// the hub's reading of a message with its extra data, the chain parser and
// the delayed message job.
//
// A device's mirrors (status, extension, geo-fences) and its temperature
// events are taken from a peer only over one of that device's own
// connections; this unit's own device is never changed by a peer.

#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "records/CaptureDeviceCommand.h"

namespace {

// Marks a stream header that came in over a connection. FilterMonitorMessages stops a header
// without it, so HandleMonitorMessage sets it before distributing.
constexpr int RECEIVED_FROM_CONNECTION = 0x1;
constexpr unsigned int DISTRIBUTION_SEND_FLAGS = 4;
constexpr int DOWNLOAD_CLOSED_BY_REJECTION = 7;

bool IsStreamHeader(int iType) {
  return iType == SMonitorMessage::MMT_SET_STREAM_HEADER ||
         iType == SMonitorMessage::MMT_SET_MP4_STREAM_HEADER;
}

// A chain of exactly one ID (no comma, not empty).
bool IsSingleHopChain(const std::wstring& wsChain) {
  // "7" passes; "7,9", "7," and the empty chain do not.
  return !wsChain.empty() && wsChain.find(L',') == std::wstring::npos;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------

bool CMessagingProtocolManagement::ReadMessage(CMessagingConnnectionContext* pContext,
                                               IXMLAble* pRecord, CMemBlockPtr& block,
                                               SConnectionChannelContext* pChannel) {
  // Works in two steps: the record is filled from the message's XML node, then as many raw bytes
  // as the record declares are read from the connection. A record that declares none is a success,
  // with the block untouched. Otherwise the record ends up pointing into the block, so the caller
  // must keep the block alive and unresized for as long as it uses the record's data.
  FUNC_STATE_ENTRY("MPM::RM");
  if (!pContext || !pRecord || !pChannel) return false;
  CEasyXMLNode xnChild = pContext->GetMessageChildNode(pChannel);
  if (!xnChild.IsValid() || !pRecord->FromXML(xnChild)) return false;
  void** ppData = nullptr;
  // Hands out the address of the record's own data pointer, so the writes to *ppData below change
  // the record itself. The size is asked for only now because FromXML has to fill the record
  // first.
  const int iSize = pRecord->GetExtraBinaryData(&ppData);
  if (iSize <= 0 || !ppData) return true;
  *ppData = nullptr;  // nothing read yet: never point at stale bytes
  if (!block.ResizeIfNeeded(static_cast<size_t>(iSize))) return false;
  // This method does not take the conversation mutex: the caller must already hold it when a
  // record comes with extra data.
  pContext->GetConversationMutex().AssertHeld();
  const int iRead = pContext->ReadAdditionalData(pChannel, block.m_pData, iSize);
  // A short read fails with the record's pointer still null, so partly read bytes are never
  // reachable through the record.
  if (iRead != iSize) return false;
  *ppData = block.m_pData;
  return true;
}

// ---- Receiving -------------------------------------------------------------------------------

void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnnectionContext* pContext,
                                                        SConnectionChannelContext* pChannel) {
  // Cases that return are finished here; those that break go on to DistributeMonitorMessage with
  // this connection as the origin, which limits what the filter lets the message change.
  FUNC_STATE_ENTRY("MPM::HMM");
  if (!pContext || !pContext->IsMediaMessagesEnabled()) return;
  SMonitorMessage message;
  // Owns the bytes message.m_pExtraData points to after ReadMessage, so it has to live until the
  // message has been handled and distributed.
  CMemBlockPtr block;
  if (!ReadMessage(pContext, &message, block, pChannel)) return;

  switch (message.m_iType) {
    case SMonitorMessage::MMT_SET_MONITOR_ID: {
      pContext->SetRemoteMonitorID(message.m_iMonitorID);
      CStickyPtr<IXMLLogger> pLogger = GetLogger();
      CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Status,
                                   L"Local monitor accepted remotely", [&](CXMLLogMessage& log) {
                                     log.AddParameter(L"Local ID", message.m_iMonitorID);
                                     pContext->AppendMinimalConnectionParameters(log);
                                   });
      return;
    }
    case SMonitorMessage::MMT_DEVICE_DISCONNECTION:
      HandleDeviceDisconnectionMessage(pContext, message);
      return;
    case SMonitorMessage::MMT_SET_STREAM_HEADER:
    case SMonitorMessage::MMT_SET_MP4_STREAM_HEADER:
      message.m_iFlags |= RECEIVED_FROM_CONNECTION;
      break;
    case SMonitorMessage::MMT_PACKET: {
      // A packet message is only a wrapper: its bytes go to ProcessPacket with this connection's
      // provider and address, and the message itself is not distributed. The address stays empty
      // when the lookup gives none.
      if (!message.m_pExtraData || message.m_iDataSize <= 0) return;
      std::string sRemote;
      (void)pContext->GetAnyRemoteAddress(sRemote);
      ProcessPacket(nullptr, pContext->GetNetworkProvider(), sRemote.c_str(), 0,
                    message.m_pExtraData, message.m_iDataSize, nullptr);
      return;
    }
    case SMonitorMessage::MMT_DEVICE_GEO_FENCES: {
      CStickyScope scope;
      // The check decides only whether the fences are taken over here. The message is distributed
      // to the monitors either way.
      CCaptureDeviceChannel* pDevice = VerifyContextForDevice(message.m_iDeviceID, pContext, scope);
      if (pDevice && message.m_pExtraData && message.m_iDataSize > 0) {
        CEasyXML document;
        CEasyXMLNode xnFences = document.LoadFromText(
            static_cast<const char*>(message.m_pExtraData), message.m_iDataSize);
        SGeoFences fences;
        // Both the XML and the fences must parse before anything is set, so malformed text leaves
        // the device's current fences in place.
        if (xnFences.IsValid() && fences.SyncXML(xnFences, false)) pDevice->SetGeoFences(fences);
      }
      break;
    }
    case SMonitorMessage::MMT_DEVICE_COMMAND_REJECTED:
      // A rejection with a single ID left in its chain, such as "7", ends at this unit. One with
      // "7,9" or with an empty chain is distributed like other messages.
      if (IsSingleHopChain(message.m_wsMonitorsChain)) {
        HandleCommandRejectedMessage(pContext, message);
        return;
      }
      break;
    default:
      break;
  }
  (void)DistributeMonitorMessage(message, DISTRIBUTION_SEND_FLAGS, pContext);
}

// Cleans up only once the device is lost altogether: while another connection still reaches it,
// LoseDeviceFromConnection returns false and neither the streams, the kept packets nor the
// monitors hear of it. A message about this unit's own device is ignored.
void CMessagingProtocolManagement::HandleDeviceDisconnectionMessage(
    CMessagingConnnectionContext* pContext, SMonitorMessage& message) {
  FUNC_STATE_ENTRY("MPM::HDDM");
  const int iDeviceID = message.m_iDeviceID;
  if (IsLocalDevice(iDeviceID) || !m_pCaptureDeviceChannels) return;
  // False: not registered, or still reachable over another connection.
  if (!m_pCaptureDeviceChannels->LoseDeviceFromConnection(pContext, iDeviceID)) return;
  if (m_pStreamingMap) m_pStreamingMap->DisconnectDevice(iDeviceID);
  RemoveAllDeviceMediaPacketsFromReservedMap(iDeviceID);
  SCaptureDeviceEvent event;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED;
  event.m_iDeviceID = iDeviceID;
  ApplyCaptureDeviceEvent(event);
  if (m_pConnections) m_pConnections->HandleDeviceDisconnection(iDeviceID);
  (void)DistributeMonitorMessage(message, DISTRIBUTION_SEND_FLAGS, pContext);
}

// The rejected command travels as XML text in the message's value. Every rejection that parses is
// offered to the log, but only a file content request has a further effect: its download is
// closed.
void CMessagingProtocolManagement::HandleCommandRejectedMessage(
    CMessagingConnnectionContext* pContext, SMonitorMessage& message) {
  FUNC_STATE_ENTRY("MPM::HCRM");
  CEasyXML document;
  CEasyXMLNode xnCommand = document.LoadFromText(message.m_wsValue.c_str());
  SCaptureDeviceCommand command;
  if (!xnCommand.IsValid() || !command.SyncXML(xnCommand, false)) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Command Rejection Received",
                               [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Command", command.GetCommandName());
                               });
  if (command.m_eType != SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT || !m_pDownloadAgents)
    return;
  // The command names its device itself, so that ID is checked against the connection: it must be
  // the connection's own index or a device verified for it. Otherwise a rejection over one
  // connection could close another device's download.
  if (command.m_iDeviceID != pContext->GetConnectionIndex() &&
      !VerifyContextForDevice(command.m_iDeviceID, pContext))
    return;
  CStickyScope scope;
  IDownloadAgent* pAgent = m_pDownloadAgents->GetDownloadAgent(command.m_iReceiveToken, scope);
  // The token alone finds the agent, so the device is compared too; a token belonging to another
  // device's download leaves that one open.
  if (pAgent && pAgent->GetDeviceID() == command.m_iDeviceID)
    m_pDownloadAgents->CloseDownloadAgent(pAgent, DOWNLOAD_CLOSED_BY_REJECTION);
}

// ---- Filter ----------------------------------------------------------------------------------

void CMessagingProtocolManagement::ApplyTemperatureReading(const SMonitorMessage& message,
                                                           IHasCaptureDeviceInformation* pDevice) {
  // Works on a copy, so both limits come from the same set of rules even if the device's rules
  // change meanwhile.
  const CCaptureDeviceRules rules = pDevice->CopyDeviceRules();
  int iLimit = 0;
  auto apply = [&](SCaptureDeviceEvent::EEventType eType) {
    SCaptureDeviceEvent event;
    event.m_eType = eType;
    event.m_iDeviceID = message.m_iDeviceID;
    event.m_wsName = message.m_wsName;
    event.m_iValue = message.m_iValue;
    ApplyCaptureDeviceEvent(event);
  };
  // Each limit on its own: crossed limits give both events.
  if (rules.GetMinTemperature(message.m_wsName, iLimit) && message.m_iValue < iLimit)
    apply(SCaptureDeviceEvent::EVT_TEMPERATURE_TOO_LOW);
  // The getter's result tells whether a limit exists for this sensor name, and the comparisons are
  // strict: with limits 5 and 30, readings of 5 and 30 raise nothing, 4 is too low and 31 too
  // high.
  if (rules.GetMaxTemperature(message.m_wsName, iLimit) && message.m_iValue > iLimit)
    apply(SCaptureDeviceEvent::EVT_TEMPERATURE_TOO_HIGH);
}

// True stops the message, false lets it go on. It is more than a test: on the way it raises
// temperature events, records calls on monitor channels and updates the device's mirror, so it
// should run once per message. A null pFrom means the message did not come from a connection.
bool CMessagingProtocolManagement::FilterMonitorMessages(const SMonitorMessage& message,
                                                         CMessagingConnnectionContext* pFrom) {
  FUNC_STATE_ENTRY("MPM::FMM");
  if (IsStreamHeader(message.m_iType)) return (message.m_iFlags & RECEIVED_FROM_CONNECTION) == 0;

  // A peer changes only the devices it carries, never this unit's own.
  CStickyScope remoteScope;
  CCaptureDeviceChannel* pRemote = nullptr;
  // Stays true for a message without an origin connection. For this unit's own device pRemote then
  // stays null, so the mirror update at the end is skipped while temperature events are still
  // raised.
  bool bMayApply = true;
  if (pFrom) {
    pRemote = VerifyContextForDevice(message.m_iDeviceID, pFrom, remoteScope);
    bMayApply = pRemote != nullptr;
  } else if (m_pCaptureDeviceChannels && !IsLocalDevice(message.m_iDeviceID)) {
    pRemote = m_pCaptureDeviceChannels->FindChannel(message.m_iDeviceID, remoteScope);
  }

  if (message.m_iType == SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING) {
    CStickyScope scope;
    IHasCaptureDeviceInformation* pDevice = FindDevice(message.m_iDeviceID, scope);
    // A reading for an unknown device stops here. For a known one the message goes on even when
    // its origin may not raise events for the device.
    if (!pDevice) return true;
    if (bMayApply) ApplyTemperatureReading(message, pDevice);
  }

  if (message.m_iType == SMonitorMessage::MMT_CALL_RESPONSE && m_pMonitorChannels) {
    std::unique_ptr<unsigned int[]> pIDs;
    const int iCount = ParseMonitorsChain(message.m_wsMonitorsChain, pIDs);
    bool bExhausted = false;
    SMonitorMessage copy;
    // Taking an ID off the chain changes the message, and the caller still needs its chain whole,
    // so a scratch message carrying just the chain is used.
    copy.m_wsMonitorsChain = message.m_wsMonitorsChain;
    const int iFirst = copy.RemoveFirstMonitorFromChain(bExhausted);
    // Calls are recorded only when the chain leads on past its first monitor: with "5,9" the
    // channel of monitor 5 gains or loses the device's call, with "5" alone nothing is recorded.
    if (iFirst > 0 && iCount > 1) {
      CStickyScope scope;
      CMonitorChannel* pMonitor =
          m_pMonitorChannels->FindMonitorChannel(static_cast<uint32_t>(iFirst), scope);
      if (pMonitor) {
        if (message.m_bEnable)
          pMonitor->AddDeviceCall(message.m_iDeviceID);
        else
          pMonitor->RemoveDeviceCall(message.m_iDeviceID);
      }
    }
  }

  if (pRemote && bMayApply) {
    bool bStatusChanged = false;
    bool bExtensionChanged = false;
    // The handlers are told only of what this message really changed, and they get a copy taken
    // after the change.
    pRemote->ApplyMonitorMessage(message, bStatusChanged, bExtensionChanged);
    if (bStatusChanged && m_pMonitorHandlers)
      m_pMonitorHandlers->AcceptCaptureDeviceStatus(pRemote->CopyDeviceStatus());
    if (bExtensionChanged && m_pMonitorHandlers)
      m_pMonitorHandlers->AcceptCaptureDeviceStatusExtension(pRemote->CopyDeviceStatusExtension());
  }
  return false;
}

// ---- Distribution ----------------------------------------------------------------------------

int CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage& message,
                                                           unsigned int uSendFlags) {
  return DistributeMonitorMessage(message, uSendFlags, nullptr);
}

// Returns 0 when the message was stopped or reached nobody, 1 when a single addressed monitor took
// it, and otherwise what the channel map reports. The caller's message is changed: its chain loses
// its first ID.
int CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage& message,
                                                           unsigned int uSendFlags,
                                                           CMessagingConnnectionContext* pFrom) {
  FUNC_STATE_ENTRY("MPM::DMM");
  // Has to come before the chain is shortened, because the filter reads the first hop of a call
  // response from the full chain.
  if (FilterMonitorMessages(message, pFrom)) return 0;
  bool bExhausted = false;
  const int iID = message.RemoveFirstMonitorFromChain(bExhausted);

  if (bExhausted) {
    // With an ID, a used-up chain ends at the local handlers and their answer is the result. With
    // ID 0 they are offered the message too, but it then goes on to the monitor channels and their
    // answer is not counted.
    const bool bDelivered = m_pMonitorHandlers && m_pMonitorHandlers->SendMonitorMessage(iID, message);
    if (iID != 0) return bDelivered ? 1 : 0;
  }
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return 0;
  // With neither a monitor nor a device named, there is nothing to choose the receivers by.
  if (iID == 0 && message.m_iDeviceID == 0) return 0;

  std::string sText;
  CMemBlockPtr block;
  const void* pData = nullptr;
  int iLength = 0;
  // The text is made after the first ID was taken off, so the next unit gets only the rest of the
  // way: a message with chain "5,9" goes to monitor 5 carrying "9".
  if (!PrepareMessage(message, sText, block, &pData, &iLength) || !pData || iLength <= 0) return 0;
  const char* szBytes = static_cast<const char*>(pData);

  if (iID != 0) {
    CStickyScope scope;
    CMonitorChannel* pMonitor = m_pMonitorChannels->FindMonitorChannel(static_cast<uint32_t>(iID), scope);
    return pMonitor && pMonitor->SendMessageToMonitor(szBytes, iLength, uSendFlags) ? 1 : 0;
  }
  if (IsLocalDevice(message.m_iDeviceID))
    return m_pMonitorChannels->SendLocalDeviceMessageToMonitors(szBytes, iLength,
                                                                message.m_iDeviceID, uSendFlags);
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels ? m_pCaptureDeviceChannels->FindChannel(message.m_iDeviceID, scope)
                               : nullptr;
  if (pDevice) return m_pMonitorChannels->SendMessageToMonitors(szBytes, iLength, pDevice, uSendFlags);
  // A disconnected device may have lost its channel before its message gets here, so the message
  // is sent with no device given instead of being logged as missing one.
  if (message.m_iType == SMonitorMessage::MMT_DEVICE_DISCONNECTION)
    return m_pMonitorChannels->SendMessageToMonitors(szBytes, iLength, nullptr, uSendFlags);
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                               L"Missing device for monitor message", [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Device", message.m_iDeviceID);
                                 log.AddParameter(L"Message", message.m_iType);
                               });
  return 0;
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

// ---- Texts -----------------------------------------------------------------------------------

bool CMessagingProtocolManagement::GetDeviceUserMaintenanceMessage(int iDeviceID,
                                                                   std::string& sText) {
  // Follows the device to its default connection, that connection's monitor channel and the user
  // name there. A missing link returns false with sText untouched, as does this unit's own device.
  FUNC_STATE_ENTRY("MPM::GDUMM");
  if (!m_pCaptureDeviceChannels || IsLocalDevice(iDeviceID)) return false;
  CStickyScope deviceScope;
  CCaptureDeviceChannel* pDevice = m_pCaptureDeviceChannels->FindChannel(iDeviceID, deviceScope);
  if (!pDevice) return false;
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = pDevice->GetDefaultConnectionContext(contextScope);
  if (!pContext) return false;
  CStickyScope monitorScope;
  IMonitorChannel* pMonitor = pContext->GetMonitorChannel(monitorScope);
  std::wstring wsUser;
  if (!pMonitor || !pMonitor->GetAnyUserName(wsUser)) return false;
  SMaintenanceMessage message;
  message.m_eType = MNT_DEVICE_USER;
  message.m_iDeviceID = iDeviceID;
  message.m_wsName = wsUser;
  return CreateXMLMessageString(message, sText);
}

// Replaces the text rather than adding to it. On false it may be unchanged (no root node) or
// already cleared, so callers should not use it then.
bool CMessagingProtocolManagement::CreateXMLMessageString(IXMLAble& record, std::string& sText) {
  CEasyXML document;
  CEasyXMLNode xnRoot;
  CreateXMLMessage(document, xnRoot);
  if (!xnRoot.IsValid()) return false;
  record.ToXML(xnRoot);
  sText.clear();
  return document.GetXML(sText) && !sText.empty();
}

// Gives the count and an array of that length; with a count of 0 the array is null. IDs that are
// not positive are left out, so "12,0,7" gives 12 and 7 with a count of 2, and an index in the
// array need not match a position in the chain.
int IHubCommandsAndRecords::ParseMonitorsChain(const std::wstring& wsChain,
                                          std::unique_ptr<unsigned int[]>& pIDs) {
  pIDs.reset();
  if (wsChain.empty()) return 0;
  std::vector<unsigned int> vIDs;
  size_t uStart = 0;
  // After a trailing comma uStart equals the size: substr then gives an empty string instead of
  // throwing, and the failed search for a comma ends the loop.
  while (uStart <= wsChain.size()) {
    // Gets the whole rest of the chain, not one entry, so the parse relies on the conversion
    // stopping at the comma.
    const int iID = mu::StringToInt(wsChain.substr(uStart));
    if (iID > 0) vIDs.push_back(static_cast<unsigned int>(iID));
    const size_t uComma = wsChain.find(L',', uStart);
    if (uComma == std::wstring::npos) break;
    uStart = uComma + 1;
  }
  if (vIDs.empty()) return 0;
  pIDs.reset(new unsigned int[vIDs.size()]);
  std::memcpy(pIDs.get(), vIDs.data(), vIDs.size() * sizeof(unsigned int));
  return static_cast<int>(vIDs.size());
}

// ---- Delayed message job ---------------------------------------------------------------------

SDelayedMessageTask* SDelayedMessageTask::Create(CMessagingConnnectionContext* pContext,
                                                 const std::string& sText) {
  // The task lives on the heap and deletes itself in TimeArrived or Abort, so whoever schedules it
  // must not delete it afterwards. Null means there is nothing to schedule.
  if (!pContext || sText.empty()) return nullptr;
  return new SDelayedMessageTask(pContext, sText);
}

SDelayedMessageTask::SDelayedMessageTask(CMessagingConnnectionContext* pContext,
                                         const std::string& sText)
    : m_pContext(pContext), m_sText(sText) {}

// Sends once and ends: rescheduling is turned off because the task no longer exists after this
// call. Nothing may touch a member after the delete. The result of the send is ignored, so a
// failed message is not tried again.
void SDelayedMessageTask::TimeArrived(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  if (m_pContext)
    (void)m_pContext->SendMessage(m_sText.data(), static_cast<int>(m_sText.size()), nullptr);
  delete this;
}

// Drops the message unsent; this is the other end of the task's life, so only one of the two calls
// may ever reach it.
void SDelayedMessageTask::Abort(IScheduler*, void*, int) { delete this; }
