// Device record messages: the configuration, status, rules, status
// extension and events of remote devices as their connections deliver them,
// the records of this unit's own device as its behaviour publishes them,
// and the queries on any device's records.
//
// A record is mirrored only from one of its device's own connections, and
// never onto this unit's own device from a peer. Texts reach monitor
// channels through the monitor registry, which checks each monitor's level
// for the device (this unit's own device included).

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// The value monitors' texts are sent with.
constexpr unsigned int RECORD_SEND_FLAGS = 4;

}  // namespace

// ---- Messages of remote devices --------------------------------------------------------------

void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDCM");
  if (!pContext || !m_pCaptureDeviceChannels || !m_pAccessTables) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  CStickyPtr<CCaptureDeviceChannel> pNew(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
  pNew->AddConnectionContext(pContext);
  if (!pNew->SetConfiguration(xnNode)) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  pNew->SetLogger(pLogger.Get());
  pNew->SetEarthTime(m_pEarthTime.Get());
  const int iDeviceID = pNew->GetDeviceID();
  if (iDeviceID < 1) {
    if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Invalid device identifier");
      message.AddParameter(L"Device ID", iDeviceID);
      message.Send(pLogger.Get(), IBaseLogger::Warning);
    }
    return;
  }
  if (IsLocalDevice(iDeviceID)) {
    if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Handling config for a local device");
      message.AddParameter(L"Device ID", iDeviceID);
      message.Send(pLogger.Get(), IBaseLogger::Warning);
    }
    return;
  }
  CCaptureDeviceConfiguration config = pNew->CopyConfiguration();
  if (pContext->IsAccepted() && !m_pAccessTables->AcceptDevice(iDeviceID, config.m_wsDevicePassword)) {
    if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Device Rejection (internal permissions)");
      message.AddParameter(L"Device ID", iDeviceID);
      pContext->AppendMinimalConnectionParameters(message);
      message.Send(pLogger.Get(), IBaseLogger::Warning);
    }
    return;
  }
  // Passwords stay with the device that sent them, whichever side opened
  // the connection: neither the registry nor any monitor sees them.
  (void)config.ClearPasswords();
  pNew->SetConfiguration(config);
  bool bNewContext = true;
  bool bNewDevice = true;
  if (!m_pCaptureDeviceChannels->AcceptNewCaptureDeviceChannel(pNew.Get(), pContext, bNewContext,
                                                               bNewDevice))
    return;
  if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Status)) {
    CXMLLogMessage message(L"Found Capture Device");
    message.AddParameter(L"ID", iDeviceID);
    message.Send(pLogger.Get(), IBaseLogger::Status);
  }
  if (bNewDevice) {
    SCaptureDeviceEvent event;
    event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_CONNECTED;
    event.m_iDeviceID = iDeviceID;
    ApplyCaptureDeviceEvent(event);
  }
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceConfiguration(config);
  if (!pContext->IsAccepted() && !m_bShareDevicesAmongServers.load()) return;
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  std::string sText;
  if (pDevice && m_pMonitorChannels && CreateXMLMessageString(config, sText))
    (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                    pDevice, RECORD_SEND_FLAGS);
}

namespace {

// Forwards the received text to the monitors that may see the device.
void ForwardReceivedText(CMonitorChannelsMap* pMonitors, CMessagingConnnectionContext& context,
                         SConnectionChannelContext* pChannel, CCaptureDeviceChannel* pDevice) {
  if (!pMonitors || !pDevice) return;
  const std::string& sText = context.GetXMLMessageText(pChannel);
  if (sText.empty()) return;
  (void)pMonitors->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()), pDevice,
                                         RECORD_SEND_FLAGS);
}

// The device channel the scope holds after a mirrored record.
CCaptureDeviceChannel* ScopedDevice(CStickyScope& scope) {
  return dynamic_cast<CCaptureDeviceChannel*>(scope.Get());
}

}  // namespace

void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDSM");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  CStickyScope scope;
  if (!m_pCaptureDeviceChannels->AcceptCaptureDeviceStatus(pContext, xnNode, scope, nullptr)) return;
  CCaptureDeviceChannel* pDevice = ScopedDevice(scope);
  if (!pDevice) return;
  const CCaptureDeviceStatus status = pDevice->CopyStatus();
  ApplyCaptureDeviceStatus(status, false);
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceStatus(status);
  if (pContext->IsAccepted() || m_bShareDevicesAmongServers.load())
    ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
}

void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDRM");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  CStickyScope scope;
  if (!m_pCaptureDeviceChannels->AcceptCaptureDeviceRules(pContext, xnNode, scope, nullptr)) return;
  CCaptureDeviceChannel* pDevice = ScopedDevice(scope);
  if (!pDevice) return;
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceRules(pDevice->CopyRules());
  ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
}

void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDSEM");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  CStickyScope scope;
  if (!m_pCaptureDeviceChannels->AcceptCaptureDeviceStatusExtension(pContext, xnNode, scope, nullptr))
    return;
  CCaptureDeviceChannel* pDevice = ScopedDevice(scope);
  if (!pDevice) return;
  if (m_pMonitorHandlers)
    m_pMonitorHandlers->AcceptCaptureDeviceStatusExtension(pDevice->CopyStatusExtension());
  ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
}

void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnnectionContext* pContext,
                                                            SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDE");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  int iDeviceID = 0;
  if (!xnNode.IsValid() || !xnNode.GetAttributeValue(L"vrx:DeviceID", iDeviceID)) return;
  SCaptureDeviceEvent event;
  if (!event.FromXML(xnNode)) return;
  event.m_iDeviceID = iDeviceID;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  auto reject = [&](const wchar_t* wszWhy) {
    if (!mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) return;
    CXMLLogMessage message(wszWhy);
    message.AddParameter(L"Device ID", iDeviceID);
    message.AddParameter(L"Event Type", static_cast<int>(event.m_eType));
    pContext->AppendMinimalConnectionParameters(message);
    message.Send(pLogger.Get(), IBaseLogger::Warning);
  };
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (pDevice) {
    if (!pDevice->IsDeviceContext(pContext)) {
      reject(L"Event rejected because of no device context");
      return;
    }
    pDevice->ApplyEvent(event);
    ApplyCaptureDeviceEvent(event);
    ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
    return;
  }
  // A peer speaks for this unit's own device in no event.
  if (event.m_eType == SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP && !IsLocalDevice(iDeviceID)) {
    ApplyCaptureDeviceEvent(event);
    return;
  }
  reject(L"Event rejected because device is offline");
}

// ---- Events ---------------------------------------------------------------------------------

void CMessagingProtocolManagement::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) {
  FUNC_STATE_ENTRY("MPM::ACDE");
  if (CStickyPtr<IRecordingHistory> pHistory = m_pEventsHistory)
    pHistory->LogEvent(event, !m_bLocalStorageCommands.load());
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleDeviceEvent(event);
}

bool CMessagingProtocolManagement::SetDeviceImageAddress(const SMaintenanceMessage&,
                                                         CMessagingConnnectionContext*) {
  return false;
}

void CMessagingProtocolManagement::GetVideoResendStats(const CCaptureDeviceStatus&, bool) {
  // The streams of remote devices come with media distribution.
}

// ---- This unit's own records ------------------------------------------------------------------

void CMessagingProtocolManagement::DistributeDeviceEvent(const SCaptureDeviceEvent& event) {
  FUNC_STATE_ENTRY("MPM::DDE");
  ApplyCaptureDeviceEvent(event);
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels ? m_pCaptureDeviceChannels->FindChannel(event.m_iDeviceID, scope)
                               : nullptr;
  SCaptureDeviceEvent copy = event;
  std::string sText;
  if (CreateXMLMessageString(copy, sText))
    (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                    pDevice, RECORD_SEND_FLAGS);
}

void CMessagingProtocolManagement::DistributeDeviceStatus(const CCaptureDeviceStatus& status) {
  FUNC_STATE_ENTRY("MPM::DDS");
  ApplyCaptureDeviceStatus(status, false);
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceStatus(status);
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CCaptureDeviceStatus copy = status;
  std::string sText;
  if (CreateXMLMessageString(copy, sText))
    (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                    nullptr, RECORD_SEND_FLAGS);
}

void CMessagingProtocolManagement::DistributeDeviceRules(CCaptureDeviceRules& rules) {
  FUNC_STATE_ENTRY("MPM::DDR");
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceRules(rules);
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CEasyXML document;
  CEasyXMLNode xnRoot;
  CreateXMLMessage(document, xnRoot);
  std::string sText;
  if (!xnRoot.IsValid() || !rules.ToRemoteXML(xnRoot) || !document.GetXML(sText)) return;
  (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                  nullptr, RECORD_SEND_FLAGS);
}

void CMessagingProtocolManagement::DistributeDeviceConfiguration(CCaptureDeviceConfiguration& config) {
  FUNC_STATE_ENTRY("MPM::DDC");
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceConfiguration(config);
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CEasyXML document;
  CEasyXMLNode xnRoot;
  CreateXMLMessage(document, xnRoot);
  std::string sText;
  if (!xnRoot.IsValid() || !config.ToMinRemoteXML(xnRoot) || !document.GetXML(sText)) return;
  (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                  nullptr, RECORD_SEND_FLAGS);
}

// ---- Queries ----------------------------------------------------------------------------------

namespace {

// Runs the reader on the local device's handler, else on a copy-taking
// reader of the remote channel; false when neither knows the device.
template <class TLocal, class TRemote>
bool ReadDevice(CMessagingProtocolManagement& hub, int iDeviceID, TLocal local, TRemote remote) {
  if (hub.IsLocalDevice(iDeviceID)) {
    CStickyScope scope;
    IHasCaptureDeviceInformation* pDevice = hub.FindDevice(iDeviceID, scope);
    if (!pDevice) return false;
    return local(*pDevice);
  }
  CCaptureDeviceChannelsMap* pDevices = hub.GetCaptureDeviceChannels();
  if (!pDevices) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = pDevices->FindChannel(iDeviceID, scope);
  return pChannel && remote(*pChannel);
}

}  // namespace

bool CMessagingProtocolManagement::GetDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) {
  CCaptureDeviceStatus copy;
  if (!GetLastDeviceStatus(iDeviceID, copy) || copy.m_iDeviceID != iDeviceID) return false;
  status = copy;
  return true;
}

bool CMessagingProtocolManagement::GetDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) {
  return GetLastDeviceConfig(iDeviceID, config);
}

bool CMessagingProtocolManagement::GetDeviceRules(int iDeviceID, CCaptureDeviceRules& rules) {
  return ReadDevice(
      *this, iDeviceID,
      [&](IHasCaptureDeviceInformation& device) { rules = device.GetDeviceRules(); return true; },
      [&](CCaptureDeviceChannel& channel) { rules = channel.CopyRules(); return true; });
}

bool CMessagingProtocolManagement::GetDeviceStatusExtension(int iDeviceID,
                                                            CCaptureDeviceStatusExtension& extension) {
  return ReadDevice(
      *this, iDeviceID,
      [&](IHasCaptureDeviceInformation& device) {
        extension = device.GetDeviceStatusExtension();
        return true;
      },
      [&](CCaptureDeviceChannel& channel) {
        extension = channel.CopyStatusExtension();
        return true;
      });
}

bool CMessagingProtocolManagement::GetDeviceGeoFences(int iDeviceID, SGeoFences& fences) {
  return GetLastDeviceGeoFences(iDeviceID, fences);
}

bool CMessagingProtocolManagement::GetDeviceName(int iDeviceID, std::wstring& wsName) {
  return GetLastDeviceName(iDeviceID, wsName);
}

bool CMessagingProtocolManagement::GetDeviceZoneName(int iDeviceID, int iZoneIndex,
                                                     std::wstring& wsName) {
  return GetLastDeviceZoneName(iDeviceID, iZoneIndex, wsName);
}

bool CMessagingProtocolManagement::GetDeviceUserName(int iDeviceID, std::wstring& wsName) {
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pChannel) return false;
  std::wstring wsUser = pChannel->GetUserName();
  if (wsUser.empty()) return false;
  wsName = wsUser;
  return true;
}

int CMessagingProtocolManagement::GetNumDeviceConnections(int iDeviceID) {
  if (!m_pCaptureDeviceChannels) return 0;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  return pChannel ? pChannel->GetNumContexts() : 0;
}

bool CMessagingProtocolManagement::GetDeviceImageAddress(int iDeviceID, std::wstring& wsAddress) {
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pChannel) return false;
  std::wstring wsStored = pChannel->GetImageAddress();
  if (wsStored.empty()) return false;
  wsAddress = wsStored;
  return true;
}

bool CMessagingProtocolManagement::WasDeviceWokenUpByPort(int iDeviceID) {
  CCaptureDeviceStatus status;
  return GetLastDeviceStatus(iDeviceID, status) && status.m_bPortWakeup;
}

void CMessagingProtocolManagement::FindSearchableDevices(const std::wstring& wsSearch) {
  if (!m_pConnections) return;
  CStickyScope scope;
  CMessagingConnnectionContext* pServer = m_pConnections->FindClientServerContext(false, scope);
  if (!pServer) return;
  SMaintenanceMessage message;
  message.m_eType = MNT_FIND_DEVICES;
  message.m_wsName = wsSearch;
  (void)pServer->SendMessage(message, RECORD_SEND_FLAGS);
}
