// The forwarding of a chain of hub services factories (see HubServicesChain.h).
#include "messaging/hub/HubServicesChain.h"

// Calls travel down the chain one factory at a time: a method not overridden by a derived factory
// repeats the call on the one below, until some factory makes the object or the chain ends.
// Nothing is cached, so a second call goes down again.
#define VRX_FORWARD_TO_BELOW(Type, Name, Role)         \
  Type* CHubServicesChain::Name(Role* pHub) {           \
    return m_pBelow ? m_pBelow->Name(pHub) : nullptr;   \
  }

// The one name serves both the definition and the forwarded call, so the two IRecordingHistory
// methods cannot be crossed. Role must match the header's parameter type, or the definition
// matches no declaration.
VRX_FORWARD_TO_BELOW(IMediaRecordersCollection, CreateRecordersCollection, IHubStorage)
VRX_FORWARD_TO_BELOW(IPlaybackAgentsCollection, CreatePlaybackAgents, IHubStorage)
VRX_FORWARD_TO_BELOW(IDeviceLocationMap, CreateDeviceLocationMap, IHubStorage)
VRX_FORWARD_TO_BELOW(IRecordingHistory, CreateLocationsHistory, IHubStorage)
VRX_FORWARD_TO_BELOW(IRecordingHistory, CreateEventsHistory, IHubStorage)
VRX_FORWARD_TO_BELOW(IStreamingMap, CreateStreamingMap, IHubMediaDistribution)
VRX_FORWARD_TO_BELOW(IFileTransferAgents, CreateUploadAgents, IHubStorage)
VRX_FORWARD_TO_BELOW(IFileTransferAgents, CreateDownloadAgents, IHubStorage)
VRX_FORWARD_TO_BELOW(IGuestMonitorChannels, CreateGuestMonitorChannels, IHubWebAndChannels)
VRX_FORWARD_TO_BELOW(IWebServerExtensionsSet, CreateWebServerExtensionsSet, IHubWebAndChannels)
VRX_FORWARD_TO_BELOW(IUserSessionCookies, CreateUserSessionCookies, IHubWebAndChannels)
VRX_FORWARD_TO_BELOW(ISoftwareUpdates, CreateSoftwareUpdates, IHubBase)
VRX_FORWARD_TO_BELOW(IAddressInformation, CreateAddressInformation, IHubBase)
VRX_FORWARD_TO_BELOW(ILocalStorageCommands, CreateLocalStorageCommands, IHubStorage)

#undef VRX_FORWARD_TO_BELOW

IRemoteFilePublishers* CHubServicesChain::CreateRemoteFilePublishers(IHubStorage* pHub, IHubServerLookup* pServers) {
  // Written out because the macro passes a single argument.
  return m_pBelow ? m_pBelow->CreateRemoteFilePublishers(pHub, pServers) : nullptr;
}

// The end of the chain gives the base class's result here, not null. The qualified name bypasses
// virtual dispatch; an unqualified call would re-enter this method and recurse.
IPushMessagingConnections* CHubServicesChain::CreatePushMessagingConnections(IHubWebAndChannels* pHub) {
  return m_pBelow ? m_pBelow->CreatePushMessagingConnections(pHub)
                  : IHubServicesFactory::CreatePushMessagingConnections(pHub);
}
