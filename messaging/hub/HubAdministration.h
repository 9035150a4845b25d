// IHubAdministration: what the administration's extensions use of the hub:
// the web face (logins, devices, access tables), storage, resources,
// monitoring and device-state roles together, and the server controls
// only the administration has: restarting the server, dropping the remote
// clients, taking lost packets back, the secure and insecure sessions
// allowed, the recorders' status, media downloads for device backups and
// the last unknown tracker. The hub implements it.
#pragma once

#include <string>

#include "core/TransportInterfaces.h"  // INetworkConnectionsProvider
#include "messaging/hub/DeviceStateQueries.h"
#include "messaging/hub/HubMonitoring.h"
#include "messaging/hub/HubResources.h"
#include "messaging/hub/HubStorage.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "messaging/hub/MediaDownloads.h"
#include "records/MediaRecorderStatus.h"

class IHubAdministration : public virtual IHubWebAndChannels,
                           public virtual IHubStorage,
                           public virtual IHubResources,
                           public virtual IHubMonitoring,
                           public virtual IDeviceStateQueries {
 public:
  // ---- The server ----
  // The datagram listener, then the TCP server on the provider (null or
  // empty address: every address); false, with neither left open, when one
  // of them fails.
  [[nodiscard]] virtual bool StartServer(INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
                                         int iTCPPort, int iUDPPort) = 0;
  // Closes the connections peers made to this unit's server; false before
  // the resources exist.
  virtual bool DisconnectRemoteClients() = 0;
  // Closes the server, the listeners, every connection and the
  // push-messaging clients.
  virtual void DisconnectEverything() = 0;
  // Empties the kept-packets map and puts every packet that is not free
  // back into the pool; the number put back.
  virtual int RecoverLostPackets() = 0;
  virtual void SetAcceptInsecurePacketSessions(bool bAccept) = 0;
  // The switch for TLS and the own secure session; it needs the secure
  // layers factory as well.
  virtual void SetAllowSecureConnections(bool bAllow) = 0;

  // ---- Devices and recordings ----
  // The name of a device the hub knows now; false when unknown.
  virtual bool GetLastDeviceName(int iDeviceID, std::wstring& wsName) = 0;
  // The IMEI of the last tracker that no guest device has (empty: none).
  virtual std::string GetLastUnregisteredTrackerID() = 0;
  // The local recorders' status; false without recorders.
  virtual bool GetLocalRecordersStatus(SMediaRecorderStatus& status) = 0;
  // A new media download agent of the download agents for the area,
  // reporting to pOwner; null when the unit makes none.
  virtual CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(const SMediaDownloadsArea& area,
                                                              IMediaDownloadOwner* pOwner) = 0;

 protected:
  ~IHubAdministration() override = default;
};
