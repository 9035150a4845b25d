// The device's faces for the objects it is handed to: each forwards to the
// device, whose parts keep the state.
#include "app/DeviceAddressListener.h"
#include "app/DeviceCommonContext.h"
#include "app/DeviceMediaDataHandler.h"
#include "app/DeviceMediaWriterView.h"
#include "app/DevicePortsOwner.h"
#include "app/DeviceSendingContext.h"
#include "app/RevarazCaptureDevice.h"

// iIndex is passed by reference, so a change the device makes to it reaches the caller.
IScheduler* CDeviceSendingContext::GetSendingScheduler(int& iIndex) { return m_Device.GetSendingScheduler(iIndex); }

// The listener has no count of its own: a reference left unreleased here is one left on the
// device.
int CDeviceAddressListener::AddRef() { return m_Device.AddRef(); }
// The listener belongs to the device, so it must not be touched after a call that gives up the
// last reference.
int CDeviceAddressListener::Release() { return m_Device.Release(); }
// Runs on the reporting thread with no lock or queue in between, so the device's hook has to cope
// with that thread.
void CDeviceAddressListener::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                                     const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                                                     int iPriority, const char* szAddress) {
  m_Device.HandleNewNetworkAddress(pProvider, wszInterfaceName, eType, iPriority, szAddress);
}
void CDeviceAddressListener::HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider,
                                                      const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                                                      int iPriority, const char* szAddress) {
  m_Device.HandleNetworkAddressLoss(pProvider, wszInterfaceName, eType, iPriority, szAddress);
}

// The stream index goes through unchanged; numbering is left to the device.
void CDeviceMediaDataHandler::HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight,
                                                          int iBitrate, int iFrameRate) {
  m_Device.HandleVideoStreamAttributes(iIndex, eCodec, iWidth, iHeight, iBitrate, iFrameRate);
}
void CDeviceMediaDataHandler::HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate,
                                                          int iChannels, int iSampleSize, int iBitrate) {
  m_Device.HandleAudioStreamAttributes(iIndex, eCodec, iSampleRate, iChannels, iSampleSize, iBitrate);
}
// No copy is made at this step: the device gets the caller's own pointer and size, and the
// receiving thread waits until it returns.
void CDeviceMediaDataHandler::HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                                              unsigned int uSize) {
  m_Device.HandleMediaData(iIndex, eCodec, pData, uSize);
}
void CDeviceMediaDataHandler::HandleMediaAvailability(int iIndex, bool bAvailable) {
  m_Device.HandleMediaAvailability(iIndex, bAvailable);
}

// The same device call as in CDeviceSendingContext, so the writer and the holders of that context
// are served by one choice of scheduler.
IScheduler* CDeviceMediaWriterView::GetSendingScheduler(int& iIndex) { return m_Device.GetSendingScheduler(iIndex); }
// Both counts are outputs, passed by reference straight to the device.
void CDeviceMediaWriterView::GetMediaChannelCounts(int& iVideoChannels, int& iAudioChannels) {
  m_Device.GetMediaChannelCounts(iVideoChannels, iAudioChannels);
}
void CDeviceMediaWriterView::HandleLocalRecordingConfigChange() { m_Device.HandleLocalRecordingConfigChange(); }
void CDeviceMediaWriterView::SetRecordableStorageExistence(bool bExists) {
  m_Device.SetRecordableStorageExistence(bExists);
}

// These three ask the device on each call and keep nothing, so a holder of the context sees what
// the device returns at that moment.
CHardwareContext* CDeviceCommonContext::GetHardwareContext() { return m_Device.GetHardwareContext(); }
CGpio* CDeviceCommonContext::GetGPIO() { return m_Device.GetGPIO(); }
IScheduler* CDeviceCommonContext::GetScheduler() { return m_Device.GetScheduler(); }

int CDevicePortsOwner::GetSpecialStateAsPortValue(int iState) { return m_Device.GetSpecialStateAsPortValue(iState); }
// The device's result goes back to the probe as it is, so its meaning is settled between those
// two.
int CDevicePortsOwner::HandleInPortValue(int iPortIndex, int iValue) {
  return m_Device.HandleInPortValue(iPortIndex, iValue);
}
