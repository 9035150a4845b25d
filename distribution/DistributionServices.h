// CDistributionServices: the hub services factory of this unit's
// application. It makes the streaming map itself and hands every other
// object to the factory of the layers below (the recording services), so
// that each layer makes only its own parts.
#pragma once

#include "messaging/hub/HubServicesChain.h"

class CDistributionServices final : public CHubServicesChain {
 public:
  // pBelow: the factory the other objects come from (kept, not owned; null
  // makes none of them). It outlives this factory's use by the hub.
  explicit CDistributionServices(IHubServicesFactory* pBelow) : CHubServicesChain(pBelow) {}
  CDistributionServices(const CDistributionServices&) = delete;
  CDistributionServices& operator=(const CDistributionServices&) = delete;
  ~CDistributionServices() = default;

  // A new streaming map bound to the hub, with one reference for the hub.
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution* pHub) override;

  // The upload agents collection bound to the hub, one reference for it.
  IFileTransferAgents* CreateUploadAgents(IHubStorage* pHub) override;

  // The storage commands on the real file system, one reference for the hub.
  ILocalStorageCommands* CreateLocalStorageCommands(IHubStorage* pHub) override;

  IFileTransferAgents* CreateDownloadAgents(IHubStorage* pHub) override;
  IRemoteFilePublishers* CreateRemoteFilePublishers(IHubStorage* pHub, IHubServerLookup* pServers) override;
};
