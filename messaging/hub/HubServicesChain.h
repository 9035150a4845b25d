// CHubServicesChain: a hub services factory that hands every object to the
// factory below it. The layers' factories (distribution, web, application)
// derive from it and override only what they make themselves, so a chain
// of them gives the hub each object from the layer that owns it.
#pragma once

#include "messaging/hub/HubServices.h"

class CHubServicesChain : public IHubServicesFactory {
 public:
  // pBelow: the factory the other objects come from (kept, not owned; null
  // makes none of them). It outlives the hub's use of this factory.
  explicit CHubServicesChain(IHubServicesFactory* pBelow) : m_pBelow(pBelow) {}
  CHubServicesChain(const CHubServicesChain&) = delete;
  CHubServicesChain& operator=(const CHubServicesChain&) = delete;

  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage* pHub) override;
  IPlaybackAgentsCollection* CreatePlaybackAgents(IHubStorage* pHub) override;
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage* pHub) override;
  IRecordingHistory* CreateLocationsHistory(IHubStorage* pHub) override;
  IRecordingHistory* CreateEventsHistory(IHubStorage* pHub) override;
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution* pHub) override;
  IFileTransferAgents* CreateUploadAgents(IHubStorage* pHub) override;
  IFileTransferAgents* CreateDownloadAgents(IHubStorage* pHub) override;
  IRemoteFilePublishers* CreateRemoteFilePublishers(IHubStorage* pHub, IHubServerLookup* pServers) override;
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels* pHub) override;
  IWebServerExtensionsSet* CreateWebServerExtensionsSet(IHubWebAndChannels* pHub) override;
  IUserSessionCookies* CreateUserSessionCookies(IHubWebAndChannels* pHub) override;
  ISoftwareUpdates* CreateSoftwareUpdates(IHubBase* pHub) override;
  IAddressInformation* CreateAddressInformation(IHubBase* pHub) override;
  ILocalStorageCommands* CreateLocalStorageCommands(IHubStorage* pHub) override;
  // Without a factory below, the hub's own connections.
  IPushMessagingConnections* CreatePushMessagingConnections(IHubWebAndChannels* pHub) override;

 protected:
  ~CHubServicesChain() = default;
  IHubServicesFactory* Below() const { return m_pBelow; }

 private:
  IHubServicesFactory* const m_pBelow;
};
