// The application's hub services: the streaming map and the upload agents
// from here, the rest from the layers below.
#include "distribution/DistributionServices.h"

#include "distribution/DownloadAgentsCollection.h"
#include "distribution/FilePublishing.h"
#include "distribution/LocalStorageCommands.h"
#include "distribution/StreamingMap.h"
#include "distribution/UploadAgentsCollection.h"
#include "messaging/hub/HubStorage.h"

// Makes the objects a hub works with, each bound to the hub passed in. Only the streaming map is
// constructed here; the other calls go to the free creation functions of their own modules and
// return what those give. The map takes its reference before it is returned as a bare pointer, so
// the receiver must release that reference.
IStreamingMap* CDistributionServices::CreateStreamingMap(IHubMediaDistribution* pHub) {
  CStreamingMap* pMap = new AutoDeleteThreadObjectImpl<CStreamingMap>(pHub);
  pMap->AddRef();
  return pMap;
}

IFileTransferAgents* CDistributionServices::CreateUploadAgents(IHubStorage* pHub) {
  return CreateHubUploadAgents(pHub);
}

IFileTransferAgents* CDistributionServices::CreateDownloadAgents(IHubStorage* pHub) {
  return CreateHubDownloadAgents(pHub);
}

IRemoteFilePublishers* CDistributionServices::CreateRemoteFilePublishers(IHubStorage* pHub, IHubServerLookup* pServers) {
  return CreateHubRemoteFilePublishers(pHub, pServers);
}

ILocalStorageCommands* CDistributionServices::CreateLocalStorageCommands(IHubStorage* pHub) {
  return CreateHubLocalStorageCommands(pHub);
}
