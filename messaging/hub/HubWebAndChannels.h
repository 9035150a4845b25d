// IHubWebAndChannels: what the web and streaming front uses of the hub: the
// logins of web peers and the access tables they are checked against, the
// ends of monitor connections, devices looked up for guest channels and
// commands sent in a guest viewer's name, the messages of the device
// summaries, the streams guest channels take media from, the outgoing
// conversations of stream pushes, and the "/fcm" request. The hub
// implements it; the services factory hands it to the front's makers.
#pragma once

#include <string>

#include "core/TransportInterfaces.h"  // INetworkConnectionsProvider, IPacketsSender
#include "core/WebInterfaces.h"        // CURLParamsMap
#include "core/XmlDocument.h"
#include "messaging/connection/HubInterfaces.h"  // IMessagingProtocolManagement
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/GuestClientConnections.h"
#include "messaging/hub/HubCommandsAndRecords.h"
#include "messaging/hub/HubServices.h"
#include "records/AccessPermissionTables.h"
#include "records/MonitorIdentification.h"

class IHubWebAndChannels : public virtual IHubCommandsAndRecords, public virtual IGuestClientConnections {
 public:
  // ---- Logins and access ----
  // Logs a user in or out on the context (1 logged in or out, 0 refused or
  // nothing to log out); with bReply web peers are answered here and the
  // result is that of the answer.
  virtual int HandleMonitorIdentification(CMessagingConnnectionContext* pContext,
                                          const CMonitorIdentification& identification, bool bReply) = 0;
  // Attaches the user to the context's monitor channel, creating and
  // registering the channel (with "Set Monitor ID") when there is none.
  virtual void AddMonitoringUserFromConnection(CMessagingConnnectionContext* pContext,
                                               const CMonitorIdentification& identification) = 0;
  // Failed identifications of monitor logins and the web front, per peer
  // address: from the tenth in a minute the address is refused unchecked
  // for a minute (core/FailedAttempts.h).
  [[nodiscard]] virtual bool IsIdentificationBlocked(const std::string& sAddress) = 0;
  virtual void NoteFailedIdentification(const std::string& sAddress) = 0;
  // The permission tables (null before the resources exist); they lock
  // themselves.
  virtual CAccessPermissionTables* GetAccessPermissionTables() = 0;

  // ---- Connections ----
  // "Node Connection" / "Node Disconnection" to the local monitors; nothing
  // when the context has no remote address.
  virtual void SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnnectionContext* pContext,
                                                               bool bConnected) = 0;
  // A monitor or guest viewer's connection ended: its monitor channel or
  // its guest channel (or the channel's hold on it) goes, and the streams
  // left without targets stop.
  virtual void HandleMonitorsConnectionTermination(CMessagingConnnectionContext* pContext) = 0;
  // A new sender (count 0) on the datagram listener of that address, which
  // is started when missing; null when there is none.
  virtual IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                              const wchar_t* wszInterfaceName,
                                              const char* szLocalAddress) = 0;

  // ---- Devices, streams and commands ----
  // The local handlers first, else the remote registry; the scope holds
  // the device.
  virtual IHasCaptureDeviceInformation* FindDevice(int iDeviceID, CStickyScope& scope) = 0;
  // The local capture-device handlers (they lock themselves).
  virtual CCaptureDeviceHandlersVector& GetCaptureDeviceHandlers() = 0;
  // Referenced copies of the streaming map and the device location map
  // (empty when there is none).
  virtual CStickyPtr<IStreamingMap> GetStreamingMap() = 0;
  virtual CStickyPtr<IDeviceLocationMap> GetDeviceLocationMap() = 0;
  // Routes a command: pContext is the connection it came over (null for
  // commands made on this unit); bAcknowledged asks for an acknowledged
  // send. False (logged) when the command went nowhere.
  virtual bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext,
                                   bool bAcknowledged) = 0;
  using IHubCommandsAndRecords::SendCommandToDevice;
  bool SendCommandToDevice(SCaptureDeviceCommand& command) { return SendCommandToDevice(command, nullptr, true); }
  // The main scheduler (null before the resources exist); no reference is
  // taken for the caller.
  virtual IScheduler* GetScheduler() = 0;

  // ---- Messages ----
  // The root element "vrx:Message" in the product's namespace, and the
  // record as a "vrx:Message" document text.
  virtual void CreateXMLMessage(CEasyXML& document, CEasyXMLNode& xnRoot) = 0;
  virtual bool CreateXMLMessageString(IXMLAble& record, std::string& sText) = 0;

  // ---- Push messaging ----
  // A request to "/fcm" ("action" connect or disconnect, "appname",
  // "token"); the result of sending the reply. Served only to a peer that
  // logged in.
  virtual bool HandleFCMRequest(CMessagingConnnectionContext& context, const CURLParamsMap& params) = 0;
  // The hub as its push-messaging clients report to it and ask it for the
  // secure layers factory; no reference is taken for the caller.
  virtual IFCMAppCallback* GetPushMessagingCallback() = 0;
  virtual IMessagingProtocolManagement* GetConnectionsManagement() = 0;

 protected:
  ~IHubWebAndChannels() override = default;
};
