// The board's capture device as the behaviour's sink for the media of the
// input streams: the receivers' threads call it, the device's media stream
// control numbers and forwards what comes. Owned by the device.
#pragma once

#include "device/behaviour/MediaStreamServices.h"  // IMediaDataHandler

class CRevarazCaptureDevice;

class CDeviceMediaDataHandler final : public IMediaDataHandler {
 public:
  explicit CDeviceMediaDataHandler(CRevarazCaptureDevice& device) : m_Device(device) {}
  void HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight, int iBitrate,
                                   int iFrameRate) override;
  void HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate, int iChannels,
                                   int iSampleSize, int iBitrate) override;
  void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData, unsigned int uSize) override;
  void HandleMediaAvailability(int iIndex, bool bAvailable) override;

 private:
  CRevarazCaptureDevice& m_Device;
};
