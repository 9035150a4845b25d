// What the behaviour uses of the layers above it for its media streams:
// receivers of the rules' media input streams come from web/receivers, the
// pushes of its media output streams to outside servers from the streaming
// front, the recordings' HTTP replies from the web front's built-in pages.
#pragma once

#include "device/behaviour/MediaStreamServices.h"

class CBuiltInWebPages;
class CStreamPushes;

class CUnitMediaServices final : public IDeviceMediaServices {
 public:
  // pPushes: the web front's (kept; null: no push starts). pPages: the
  // built-in pages (kept).
  CUnitMediaServices(CStreamPushes* pPushes, CBuiltInWebPages* pPages) : m_pPushes(pPushes), m_pPages(pPages) {}
  IMediaStreamReceiver* CreateMediaStreamReceiver(const SMediaStreamReceiverParams& params) override;
  IDisconnectable* StartStreamingToServer(INetworkConnectionsProvider* pProvider, const std::string& sAddress,
                                          int iDeviceID, int iVideoChannel, int iAudioChannel,
                                          const std::wstring& wsUserName, const std::wstring& wsPassword,
                                          ETransportLayerProtocol eProtocol) override;
  bool PushesToServers() const { return m_pPushes != nullptr; }
  bool ServesRecordingFiles() const { return m_pPages != nullptr; }
  bool DoHTTPUpload(IWebServerExtContext* pContext, EFileTransferCategory eCategory, const std::wstring& wsPath,
                    bool bSendBody) override;

 private:
  CStreamPushes* const m_pPushes;
  CBuiltInWebPages* const m_pPages;
};
