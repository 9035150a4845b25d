// The behaviour's media services (see MediaOutputServices.h).
#include "app/MediaOutputServices.h"

#include "web/streaming/StreamPushes.h"

IDisconnectable* CMediaOutputServices::StartStreamingToServer(
    INetworkConnectionsProvider* pProvider, const std::string& sAddress, int iDeviceID, int iVideoChannel,
    int iAudioChannel, const std::wstring& wsUserName, const std::wstring& wsPassword,
    ETransportLayerProtocol eProtocol) {
  // The caller also gets null if the push front itself returns null, as its result is passed on
  // unchanged; PushesToServers() tells whether there is a front at all.
  if (!m_pPushes) return nullptr;
  return m_pPushes->StartStreamingToServer(pProvider, sAddress, iDeviceID, iVideoChannel, iAudioChannel,
                                           wsUserName, wsPassword, eProtocol);
}
