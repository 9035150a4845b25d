// What the hub says when peers meet and what it does when they part: the
// handshake messages it adds to a new connection (node attributes, the
// datagram port, the connection token, the monitor identification and
// "Ready"), the introduction of a device to a monitor connection (its
// records in a fixed order, cut to the level the connection holds for the
// device), the node notifications of the local monitors, and the clean-up
// of devices, monitor channels, guest channels and streams when a
// connection ends.

#include "messaging/hub/MessagingProtocolManagement.h"

#include <string>
#include <vector>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"
#include "core/XmlDocument.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "transport/EarthTime.h"

namespace {

// The protocol version this unit speaks, told in its node attributes.
const wchar_t g_wszProtocolVersion[] = L"6.5.0.1";

// A "vrx:Message" document whose content fnWrite adds under the root.
template <class TWrite>
bool MessageText(CMessagingProtocolManagement& hub, std::string& sText, TWrite fnWrite) {
  CEasyXML document;
  CEasyXMLNode xnRoot;
  hub.CreateXMLMessage(document, xnRoot);
  if (!xnRoot.IsValid() || !fnWrite(xnRoot)) return false;
  sText.clear();
  return document.GetXML(sText) && !sText.empty();
}

void AddRecord(CMessagingProtocolManagement& hub, IXMLAble& record, CStringsVector& vTexts) {
  std::string sText;
  if (hub.CreateXMLMessageString(record, sText)) vTexts.push_back(std::move(sText));
}

void AddEvent(CMessagingProtocolManagement& hub, SCaptureDeviceEvent::EEventType eType,
              int iDeviceID, double dValue, CStringsVector& vTexts) {
  SCaptureDeviceEvent event;
  event.m_eType = eType;
  event.m_iDeviceID = iDeviceID;
  event.m_dValue = dValue;
  AddRecord(hub, event, vTexts);
}

// The "Device Geo-fences" message with the fences document after one zero
// byte.
bool BuildGeoFencesText(CMessagingProtocolManagement& hub, int iDeviceID, SGeoFences& fences,
                        std::string& sText) {
  CEasyXML document;
  CEasyXMLNode xnFences = document.AddRoot(L"vrx:Fences", mu::g_wszSystemNamespaceURI);
  std::string sFences;
  if (!xnFences.IsValid() || !fences.SyncXML(xnFences, true) || !document.GetXML(sFences))
    return false;
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_DEVICE_GEO_FENCES;
  message.m_iDeviceID = iDeviceID;
  message.m_iDataSize = static_cast<int>(sFences.size());
  if (!hub.CreateXMLMessageString(message, sText)) return false;
  sText.push_back('\0');
  sText += sFences;
  return true;
}

// What an introduction marked in the records it was built from.
struct SIntroductionMarks {
  bool m_bTimestamp = false;       // the configuration's timestamp
  bool m_bTimeSync = false;        // the extension's network time
  bool m_bConnectionType = false;  // the extension's connection type
};

// Builds from a copy of the device's records and marks that copy.
bool BuildIntroduction(CMessagingProtocolManagement& hub, int iDeviceID, SCaptureDeviceRecords& records,
                       bool bLocal, CStringsVector* pTexts, CMessagingConnnectionContext* pContext,
                       SIntroductionMarks& marks) {
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  bool bGeoFences = false;
  if (pContext) {
    eLevel = hub.GetDeviceAccessLevel(pContext, iDeviceID);
    if (eLevel < DAL_SEARCHABLE) return false;
    // Queueing asks for more than a search result needs.
    if (!pTexts) return eLevel >= DAL_AWARE;
    bGeoFences = eLevel >= DAL_PASSIVE;
  }
  if (!pTexts) return true;
  CStringsVector& vTexts = *pTexts;

  marks.m_bTimestamp = true;
  records.m_Config.m_iTimestamp = static_cast<int>(mu::GetCurrentTimestampInteger());
  // This unit's own device logs in to a server this unit connected to with
  // its device password; no other peer ever sees it.
  const bool bLogin = bLocal && pContext && !pContext->IsAccepted();
  std::string sText;
  if (MessageText(hub, sText, [&](CEasyXMLNode& xnRoot) {
        return records.m_Config.ToMinRemoteXML(xnRoot, bLogin);
      }))
    vTexts.push_back(sText);

  if (pContext) {
    if (hub.GetDeviceUserMaintenanceMessage(iDeviceID, sText)) vTexts.push_back(sText);
    SMaintenanceMessage level;
    level.m_eType = MNT_SET_DEVICE_ACCESS_LEVEL;
    level.m_iDeviceID = iDeviceID;
    level.m_eDeviceAccessLevel = eLevel;
    AddRecord(hub, level, vTexts);
  }

  // A record still holding another device's ID has not come yet.
  if (records.m_Status.m_iDeviceID == iDeviceID) AddRecord(hub, records.m_Status, vTexts);
  if (records.m_Rules.m_iDeviceID == iDeviceID &&
      MessageText(hub, sText,
                  [&](CEasyXMLNode& xnRoot) { return records.m_Rules.ToRemoteXML(xnRoot); }))
    vTexts.push_back(sText);

  CCaptureDeviceStatusExtension& extension = records.m_Extension;
  if (extension.m_iDeviceID == iDeviceID) {
    if (bLocal) {
      uint64_t ullNTPTime = 0;
      long long llTimestamp = 0;
      CEarthTime* pEarthTime = hub.GetEarthTime();
      if (pEarthTime && pEarthTime->GetTimeSync(ullNTPTime, llTimestamp)) {
        extension.SetTimestampSync(static_cast<uint64_t>(llTimestamp), ullNTPTime);
        marks.m_bTimeSync = true;
      }
      if (pContext) {
        extension.m_eConnectionType = pContext->GetInterfaceType();
        marks.m_bConnectionType = true;
      }
    }
    AddRecord(hub, extension, vTexts);
  }

  if (records.m_Status.m_bPortWakeup)
    AddEvent(hub, SCaptureDeviceEvent::EVT_INPUT_PORT_WAKEUP, iDeviceID, 0.0, vTexts);
  const double dPower = extension.GetPartialBatteryPower();
  double dMinPower = 0.0;
  if (dPower >= 0.0 && records.m_Rules.GetMinPartialBatteryPower(dMinPower) && dPower < dMinPower)
    AddEvent(hub, SCaptureDeviceEvent::EVT_BATTERY_POWER_TOO_LOW, iDeviceID, dPower, vTexts);

  if (bGeoFences && !records.m_Fences.m_vFences.empty() &&
      BuildGeoFencesText(hub, iDeviceID, records.m_Fences, sText))
    vTexts.push_back(sText);
  return true;
}

}  // namespace

// ---- Handshake ---------------------------------------------------------------------------------

bool CMessagingProtocolManagement::BuildNodeAttributesMessage(std::string& sText,
                                                              CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::BNAM");
  SMaintenanceMessage message;
  message.m_eType = MNT_NODE_ATTRIBUTES;
  message.m_wsApplicationName = GetApplicationName();
  message.m_wsProductName = GetProductName();
  message.m_wsVersion = g_wszProtocolVersion;
  message.m_eTransportProtocol = pContext ? pContext->GetTransportProtocol() : TLP_ANY;
  mu::STimeComponents now;
  mu::GetCurrentLocalTimeComponents(now);
  mu::GetTimeComponentsAsString(now, message.m_wsTime);
  message.m_eApplicationType = m_eApplicationType;
  message.m_ePlatform = m_ePlatformType;
  message.m_iVersionNumber = m_iVersion;
  message.m_bCanUpgradeSoftware = HasSoftwareInstaller();
  message.m_bUsesLocalAddresses = true;
  message.m_bSplitMessagePackets = true;
  message.m_iDisconnectionTime = m_iDefaultDisconnectionTime;
  return CreateXMLMessageString(message, sText);
}

bool CMessagingProtocolManagement::BuildMixedConnectionMessages(
    CStringsVector& vTexts, CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::BMCM");
  if (!pContext) return false;
  std::string sText;
  if (!BuildNodeAttributesMessage(sText, pContext)) return false;
  vTexts.push_back(sText);
  if (pContext->IsAccepted()) {
    SMaintenanceMessage port;
    port.m_eType = MNT_SET_UDP_PORT_NUMBER;
    port.m_iPortNumber = GetServerUDPPort();
    if (!CreateXMLMessageString(port, sText)) return false;
    vTexts.push_back(sText);
  }
  SMaintenanceMessage token;
  token.m_eType = MNT_SET_CONNECTION_TOKEN;
  token.m_iConnectionToken = static_cast<int>(pContext->GetLocalConnectionToken());
  if (!CreateXMLMessageString(token, sText)) return false;
  vTexts.push_back(sText);
  return true;
}

bool CMessagingProtocolManagement::BuildInitialFeatureMessages(
    CStringsVector& vTexts, CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::BIFM");
  std::string sText;
  if (pContext) {
    // An accepting side has nobody to log in as; an opened connection logs
    // in with its own identification when it has one.
    CMonitorIdentification identification;
    const CMonitorIdentification* pOwn = pContext->GetLocalMonitorIdentification();
    if (!pContext->IsAccepted() && pOwn) identification = *pOwn;
    if ((pContext->IsAccepted() || pOwn) && CreateXMLMessageString(identification, sText))
      vTexts.push_back(sText);
  }
  SMaintenanceMessage ready;
  ready.m_eType = MNT_READY;
  ready.m_bHasRecordableStorage = m_pRecorders && m_pRecorders->AllowToRecordRemoteDevices();
  ready.m_bHasDownloadsFolder = m_pRecorders && m_pRecorders->HasSeparateDownloadsDirectory();
  if (!CreateXMLMessageString(ready, sText)) return false;
  vTexts.push_back(sText);
  return true;
}

void CMessagingProtocolManagement::SendInitialFeatureMessages(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::SIFM");
  if (!pContext) return;
  CStringsVector vTexts;
  if (BuildInitialFeatureMessages(vTexts, pContext)) (void)pContext->SendXMLTextMessages(vTexts, 4);
}

// ---- Device introductions ----------------------------------------------------------------------

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(
    IHasCaptureDeviceInformation& device, CStringsVector* pTexts,
    CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::BDCMFM");
  // A level check alone (no texts asked) reads no record.
  const int iDeviceID = device.GetDeviceID();
  SCaptureDeviceRecords records;
  if (pTexts) device.ReadRecords([&](const SCaptureDeviceRecords& owned) { records = owned; });
  const bool bLocal = IsLocalDevice(iDeviceID);
  SIntroductionMarks marks;
  const bool bBuilt = BuildIntroduction(*this, iDeviceID, records, bLocal, pTexts, pContext, marks);
  if (!bLocal || !marks.m_bTimestamp) return bBuilt;
  // The marks stay in this unit's records; only the marked fields are
  // written back, so what the device changed meanwhile stays.
  uint64_t ullTimestamp = 0;
  uint64_t ullNTPTime = 0;
  const bool bSync =
      marks.m_bTimeSync && records.m_Extension.GetTimestampSync(ullTimestamp, ullNTPTime);
  device.ChangeRecords([&](SCaptureDeviceRecords& owned) {
    owned.m_Config.m_iTimestamp = records.m_Config.m_iTimestamp;
    if (owned.m_Extension.m_iDeviceID != iDeviceID) return;
    if (bSync) owned.m_Extension.SetTimestampSync(ullTimestamp, ullNTPTime);
    if (marks.m_bConnectionType)
      owned.m_Extension.m_eConnectionType = records.m_Extension.m_eConnectionType;
  });
  return bBuilt;
}

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(
    int iDeviceID, CStringsVector* pTexts, CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::BDCMFM");
  if (m_pCaptureDeviceHandlers) {
    CStickyScope scope;
    IHasCaptureDeviceInformation* pLocal = m_pCaptureDeviceHandlers->FindDevice(iDeviceID);
    if (pLocal) {
      scope.Assign(pLocal);
      return BuildDeviceConnectionMessagesForMonitor(*pLocal, pTexts, pContext);
    }
  }
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pChannel) return false;
  // The channel's own thread writes its records: introduce from a copy.
  SCaptureDeviceRecords records;
  if (pTexts) pChannel->ReadRecords([&](const SCaptureDeviceRecords& owned) { records = owned; });
  SIntroductionMarks marks;
  return BuildIntroduction(*this, iDeviceID, records, false, pTexts, pContext, marks);
}

bool CMessagingProtocolManagement::BuildDeviceConnectionMessagesForMonitor(
    int iDeviceID, CStringsVector& vTexts, CMessagingConnnectionContext* pContext) {
  return BuildDeviceConnectionMessagesForMonitor(iDeviceID, &vTexts, pContext);
}

// ---- Node notifications ------------------------------------------------------------------------

void CMessagingProtocolManagement::SendNodeConnectionNotificationToMonitorHandlers(
    CMessagingConnnectionContext* pContext, bool bConnected) {
  FUNC_STATE_ENTRY("MPM::SNCNTMH");
  if (!pContext || !m_pMonitorHandlers) return;
  SMonitorMessage message;
  message.m_iType = bConnected ? SMonitorMessage::MMT_NODE_CONNECTION
                               : SMonitorMessage::MMT_NODE_DISCONNECTION;
  message.m_iIndex = pContext->GetConnectionIndex();
  message.m_bHasRecordableStorage = pContext->PeerHasRecordableStorage();
  message.m_bHasDownloadsFolder = pContext->PeerHasDownloadsFolder();
  const std::string& sReliable = !pContext->GetRemoteTCPNumeric().empty()
                                     ? pContext->GetRemoteTCPNumeric()
                                     : pContext->GetRemoteTCPName();
  const std::string& sPacket = !pContext->GetRemoteUDPNumeric().empty()
                                   ? pContext->GetRemoteUDPNumeric()
                                   : pContext->GetRemoteUDPName();
  if (!sReliable.empty()) {
    mu::ConvertString(sReliable.data(), static_cast<int>(sReliable.size()), message.m_wsNodeAddress);
    message.m_iPort = pContext->GetRemoteTCPPort();
    message.m_iPacketPort = pContext->GetRemoteUDPPort();
  } else if (!sPacket.empty()) {
    mu::ConvertString(sPacket.data(), static_cast<int>(sPacket.size()), message.m_wsNodeAddress);
    message.m_iPort = pContext->GetRemoteUDPPort();
    message.m_iPacketPort = pContext->GetRemoteUDPPort();
  } else {
    return;  // a node nobody could name
  }
  message.m_wsApplicationName = pContext->GetPeerApplicationName();
  message.m_wsVersion = pContext->GetPeerVersionText();
  pContext->GetConnectionFormat(message.m_wsConnectionFormat);
  pContext->GetConnectionSecurity(message.m_wsConnectionSecurity);
  message.m_bSecure = pContext->IsSecureConnection();
  const std::string& sLocal = pContext->GetLocalAddress();
  mu::ConvertString(sLocal.data(), static_cast<int>(sLocal.size()), message.m_wsLocalAddress);
  (void)m_pMonitorHandlers->SendMonitorMessage(0, message);
}

// ---- Ends of connections -----------------------------------------------------------------------

void CMessagingProtocolManagement::StopStreaming(const SStreamSource& source) {
  FUNC_STATE_ENTRY("MPM::SS");
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_STOP_STREAMING;
  command.m_iDeviceID = source.m_iDeviceID;
  command.m_eMediaType = source.m_eChannelType;
  if (source.m_eChannelType == SCT_VIDEO) command.m_iVideoChannel = source.m_iChannelIndex;
  if (source.m_eChannelType == SCT_AUDIO) command.m_iAudioChannel = source.m_iChannelIndex;
  (void)SendCommandToDevice(command, false);
}

void CMessagingProtocolManagement::HandleDevicesConnectionTermination(
    CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::HDCT");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  std::vector<int> vLost;
  m_pCaptureDeviceChannels->LoseBrokenConnectionDevices(pContext, vLost);
  for (const int iDeviceID : vLost) {
    if (m_pStreamingMap) m_pStreamingMap->DisconnectDevice(iDeviceID);
    RemoveAllDeviceMediaPacketsFromReservedMap(iDeviceID);
    // Monitors hear of the disconnection before the event is applied.
    SMonitorMessage message;
    message.m_iType = SMonitorMessage::MMT_DEVICE_DISCONNECTION;
    message.m_iDeviceID = iDeviceID;
    (void)DistributeMonitorMessage(message, 4);
    SCaptureDeviceEvent event;
    event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED;
    event.m_iDeviceID = iDeviceID;
    ApplyCaptureDeviceEvent(event);
    if (m_pConnections) m_pConnections->HandleDeviceDisconnection(iDeviceID);
  }
}

void CMessagingProtocolManagement::HandleMonitorsConnectionTermination(
    CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::HMCT");
  if (!pContext) return;
  // The streams the target leaves without targets stop.
  auto fnDisconnectTarget = [&](EStreamTargetType eType, uint32_t dwTargetID) {
    if (!m_pStreamingMap) return;
    std::vector<SStreamSource> vOrphans;
    m_pStreamingMap->Disconnect(eType, dwTargetID, vOrphans);
    for (const SStreamSource& source : vOrphans) StopStreaming(source);
  };

  uint32_t dwMonitorID = 0;
  bool bHadMonitor = false;
  {
    CStickyScope scope;
    IMonitorChannel* pChannel = pContext->GetMonitorChannel(scope);
    if (pChannel) {
      bHadMonitor = true;
      dwMonitorID = static_cast<uint32_t>(pChannel->GetRemoteMonitorID());
    }
  }
  if (bHadMonitor) {
    if (m_pMonitorChannels) (void)m_pMonitorChannels->LoseMonitorChannel(this, dwMonitorID);
    fnDisconnectTarget(STT_MESSAGING_PEER, dwMonitorID);
    pContext->SetMonitorChannel(nullptr);
    pContext->SetAcceptsDeviceMedia(false);
  }

  const uint32_t dwGuestID = pContext->GetGuestMonitorID();
  if (dwGuestID == 0) return;
  const bool bStreaming = pContext->IsStreamingToGuestMonitor();
  // A second termination of the same context (a viewer's logout, then its
  // connection's end) must not count the channel down twice.
  pContext->SetGuestMonitorID(0);
  pContext->SetStreamingToGuestMonitor(false);
  if (pContext->IsAccepted()) {
    if (m_pGuestChannels) m_pGuestChannels->RemoveChannel(dwGuestID);
    fnDisconnectTarget(STT_GUEST_MONITOR, dwGuestID);
    return;
  }
  int iAttached = 0;
  int iStreamingLeft = 0;
  const bool bFound = m_pGuestChannels && m_pGuestChannels->ReleaseConnectionContext(
                                              dwGuestID, pContext, bStreaming, iAttached,
                                              iStreamingLeft);
  // Another connection of the channel still carries its streams.
  if (bFound && iAttached > 0 && (!bStreaming || iStreamingLeft > 0)) return;
  fnDisconnectTarget(STT_GUEST_MONITOR, dwGuestID);
}
