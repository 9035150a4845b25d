// The unit's media services (see UnitMediaServices.h).
#include "app/UnitMediaServices.h"

#include "web/pages/BuiltInPages.h"
#include "web/receivers/MediaStreamReceiver.h"
#include "web/streaming/StreamPushes.h"

// Passes the behaviour's media requests on to the web layer: each call here makes a new receiver,
// while pushes and HTTP replies go to the objects given at construction. Either of those may be
// null, and its requests are then refused. The new receiver is handed out as a raw pointer and
// nothing here keeps it.
IMediaStreamReceiver* CUnitMediaServices::CreateMediaStreamReceiver(const SMediaStreamReceiverParams& params) {
  return new CMediaStreamReceiver(params);
}

IDisconnectable* CUnitMediaServices::StartStreamingToServer(INetworkConnectionsProvider* pProvider,
                                                            const std::string& sAddress, int iDeviceID,
                                                            int iVideoChannel, int iAudioChannel,
                                                            const std::wstring& wsUserName,
                                                            const std::wstring& wsPassword,
                                                            ETransportLayerProtocol eProtocol) {
  if (!m_pPushes) return nullptr;
  return m_pPushes->StartStreamingToServer(pProvider, sAddress, iDeviceID, iVideoChannel, iAudioChannel,
                                           wsUserName, wsPassword, eProtocol);
}

bool CUnitMediaServices::DoHTTPUpload(IWebServerExtContext* pContext, EFileTransferCategory eCategory,
                                      const std::wstring& wsPath, bool bSendBody) {
  // Without the pages the answer is false and the context has not been touched.
  return m_pPages && m_pPages->DoHTTPUpload(pContext, eCategory, wsPath, bSendBody);
}
