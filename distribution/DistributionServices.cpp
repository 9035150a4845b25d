// The application's hub services: the streaming map and the upload agents
// from here, the rest from the layers below.
#include "distribution/DistributionServices.h"

#include "distribution/DownloadAgentsCollection.h"
#include "distribution/FilePublishing.h"
#include "distribution/LocalStorageCommands.h"
#include "distribution/StreamingMap.h"
#include "distribution/UploadAgentsCollection.h"
#include "messaging/hub/HubStorage.h"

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

IRemoteFilePublishers* CDistributionServices::CreateRemoteFilePublishers(IHubStorage* pHub) {
  return CreateHubRemoteFilePublishers(pHub);
}

ILocalStorageCommands* CDistributionServices::CreateLocalStorageCommands(IHubStorage* pHub) {
  return CreateHubLocalStorageCommands(pHub);
}

#define VRX_FORWARD_TO_BELOW(Type, Name, Role)          \
  Type* CDistributionServices::Name(Role* pHub) {        \
    return m_pBelow ? m_pBelow->Name(pHub) : nullptr;    \
  }

VRX_FORWARD_TO_BELOW(IMediaRecordersCollection, CreateRecordersCollection, IHubStorage)
VRX_FORWARD_TO_BELOW(IPlaybackAgentsCollection, CreatePlaybackAgents, IHubStorage)
VRX_FORWARD_TO_BELOW(IDeviceLocationMap, CreateDeviceLocationMap, IHubStorage)
VRX_FORWARD_TO_BELOW(IRecordingHistory, CreateLocationsHistory, IHubStorage)
VRX_FORWARD_TO_BELOW(IRecordingHistory, CreateEventsHistory, IHubStorage)
VRX_FORWARD_TO_BELOW(IGuestMonitorChannels, CreateGuestMonitorChannels, CMessagingProtocolManagement)
VRX_FORWARD_TO_BELOW(IWebServerExtensionsSet, CreateWebServerExtensionsSet, CMessagingProtocolManagement)
VRX_FORWARD_TO_BELOW(IUserSessionCookies, CreateUserSessionCookies, CMessagingProtocolManagement)
VRX_FORWARD_TO_BELOW(ISoftwareUpdates, CreateSoftwareUpdates, CMessagingProtocolManagement)
VRX_FORWARD_TO_BELOW(IAddressInformation, CreateAddressInformation, CMessagingProtocolManagement)

#undef VRX_FORWARD_TO_BELOW

IPushMessagingConnections* CDistributionServices::CreatePushMessagingConnections(
    CMessagingProtocolManagement* pHub) {
  return m_pBelow ? m_pBelow->CreatePushMessagingConnections(pHub)
                  : IHubServicesFactory::CreatePushMessagingConnections(pHub);
}
