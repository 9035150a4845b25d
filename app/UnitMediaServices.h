// What the behaviour uses of the layers above it for its media streams:
// receivers of the rules' media input streams come from web/receivers, the
// pushes of its media output streams to outside servers from the streaming
// front. The recordings' HTTP replies are not in this unit: that call
// answers nothing, as without services.
#pragma once

#include "device/behaviour/MediaStreamServices.h"

class CStreamPushes;

class CUnitMediaServices final : public IDeviceMediaServices {
 public:
  // pPushes: the web front's (kept; null: no push starts).
  explicit CUnitMediaServices(CStreamPushes* pPushes) : m_pPushes(pPushes) {}
  IMediaStreamReceiver* CreateMediaStreamReceiver(const SMediaStreamReceiverParams& params) override;
  IDisconnectable* StartStreamingToServer(INetworkConnectionsProvider* pProvider, const std::string& sAddress,
                                          int iDeviceID, int iVideoChannel, int iAudioChannel,
                                          const std::wstring& wsUserName, const std::wstring& wsPassword,
                                          ETransportLayerProtocol eProtocol) override;
  bool PushesToServers() const { return m_pPushes != nullptr; }
  bool DoHTTPUpload(IWebServerExtContext*, EFileTransferCategory, const std::wstring&, bool) override {
    return false;
  }

 private:
  CStreamPushes* const m_pPushes;
};
