// The unit's media services: the input stream receivers.
#include "app/UnitMediaServices.h"

#include "web/receivers/MediaStreamReceiver.h"

namespace {

class CUnitMediaServices final : public IDeviceMediaServices {
 public:
  IMediaStreamReceiver* CreateMediaStreamReceiver(const SMediaStreamReceiverParams& params) override {
    return new CMediaStreamReceiver(params);
  }
  IDisconnectable* StartStreamingToServer(INetworkConnectionsProvider*, const std::string&, int, int,
                                          int, const std::wstring&, const std::wstring&,
                                          ETransportLayerProtocol) override {
    return nullptr;
  }
  bool DoHTTPUpload(IWebServerExtContext*, EFileTransferCategory, const std::wstring&, bool) override {
    return false;
  }
};

}  // namespace

IDeviceMediaServices* GetUnitMediaServices() {
  static CUnitMediaServices s_Services;
  return &s_Services;
}
