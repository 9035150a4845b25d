// What the behaviour uses of the layers above it for its media output
// streams: the pushes to outside servers come from the streaming front.
// The stream receivers and the recordings' HTTP uploads are not in this
// unit (the absent layers' list names them): those calls answer nothing.
#pragma once

#include "device/behaviour/MediaStreamServices.h"

class CStreamPushes;

class CMediaOutputServices final : public IDeviceMediaServices {
 public:
  // pPushes: the web front's (kept; null: no stream starts).
  explicit CMediaOutputServices(CStreamPushes* pPushes) : m_pPushes(pPushes) {}
  IMediaStreamReceiver* CreateMediaStreamReceiver(const SMediaStreamReceiverParams&) override {
    return nullptr;
  }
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
