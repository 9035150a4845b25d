// Servers, listeners, connection events and outgoing connections.

#include "messaging/hub/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::StartServer(INetworkConnectionsProvider*, const char*, int, int) { return false; }
IDisconnectable* CMessagingProtocolManagement::StartConnectionsServer(INetworkConnectionsProvider*, const char*, int) { return nullptr; }
bool CMessagingProtocolManagement::StartDatagramsListener(INetworkConnectionsProvider*, const wchar_t*, const char*, int) { return false; }
IPacketsSender* CMessagingProtocolManagement::VerifyDatagramsListener(INetworkConnectionsProvider*, const wchar_t*, const char*) { return nullptr; }
IPacketsSender* CMessagingProtocolManagement::CreatePacketsSender(INetworkConnectionsProvider*, const wchar_t*, const char*) { return nullptr; }
IDisconnectable* CMessagingProtocolManagement::StartConnectionToServer(INetworkConnectionsProvider*, const char*, int, int, IConnectionProbe*, bool, ETransportLayerProtocol, const CMonitorIdentification*) { return nullptr; }
IDisconnectable* CMessagingProtocolManagement::StartConnectionToReferenceServer(INetworkConnectionsProvider*, const char*, int) { return nullptr; }
IDisconnectable* CMessagingProtocolManagement::StartRequestToSocialNetwork1(INetworkConnectionsProvider*, const SSocialNetwork1ConnectionParams*) { return nullptr; }
void CMessagingProtocolManagement::AddAutoConnectionObject(CAutomaticConnection*) {}
void CMessagingProtocolManagement::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection*, EConversationExtent, INetworkConnectionsProvider*) {}
bool CMessagingProtocolManagement::HandleConnectionTermination(CMessagingConnnectionContext*) { return false; }
void CMessagingProtocolManagement::ProceedWithConnectionParametersReady(CMessagingConnnectionContext*) {}
bool CMessagingProtocolManagement::DisconnectRemoteClients() { return false; }
void CMessagingProtocolManagement::DisconnectEverything() {}
void CMessagingProtocolManagement::HandleNetworkChanges() {}
void CMessagingProtocolManagement::LogPortResult(const char*, int, bool) {}
CMessagingConnnectionContext* CMessagingProtocolManagement::CreateContext() { return nullptr; }
void CMessagingProtocolManagement::StartEarthTime(INetworkConnectionsProvider*) {}
void CMessagingProtocolManagement::SetNTPServerAddress(const std::string&) {}
