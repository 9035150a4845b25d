// CAppHubServices: the application's hub services factory. It makes the
// hub's whois map of peer addresses (the administration's) and hands every
// other object to the factory below it (the web services).
#pragma once

#include "admin/AddressInformation.h"
#include "messaging/hub/HubServices.h"

class CAppHubServices final : public IHubServicesFactory {
 public:
  // pBelow: the factory of the other objects (kept, not owned).
  explicit CAppHubServices(IHubServicesFactory* pBelow) : m_pBelow(pBelow) {}
  CAppHubServices(const CAppHubServices&) = delete;
  CAppHubServices& operator=(const CAppHubServices&) = delete;
  ~CAppHubServices() = default;

  IAddressInformation* CreateAddressInformation(CMessagingProtocolManagement* pHub) override;
  // The map made for the hub (null before), kept here for start-up's wires.
  CAddressInformationMap* GetAddressInformation() const { return m_pAddresses.Get(); }

  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage* pHub) override;
  IPlaybackAgentsCollection* CreatePlaybackAgents(IHubStorage* pHub) override;
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage* pHub) override;
  IRecordingHistory* CreateLocationsHistory(IHubStorage* pHub) override;
  IRecordingHistory* CreateEventsHistory(IHubStorage* pHub) override;
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution* pHub) override;
  IFileTransferAgents* CreateUploadAgents(IHubStorage* pHub) override;
  IFileTransferAgents* CreateDownloadAgents(IHubStorage* pHub) override;
  IRemoteFilePublishers* CreateRemoteFilePublishers(IHubStorage* pHub) override;
  IGuestMonitorChannels* CreateGuestMonitorChannels(CMessagingProtocolManagement* pHub) override;
  IWebServerExtensionsSet* CreateWebServerExtensionsSet(CMessagingProtocolManagement* pHub) override;
  IUserSessionCookies* CreateUserSessionCookies(CMessagingProtocolManagement* pHub) override;
  ISoftwareUpdates* CreateSoftwareUpdates(CMessagingProtocolManagement* pHub) override;
  ILocalStorageCommands* CreateLocalStorageCommands(IHubStorage* pHub) override;
  IPushMessagingConnections* CreatePushMessagingConnections(CMessagingProtocolManagement* pHub) override;

 private:
  IHubServicesFactory* const m_pBelow;
  CStickyPtr<CAddressInformationMap> m_pAddresses;
};
