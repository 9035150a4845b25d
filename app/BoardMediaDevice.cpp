/*
 * Turns calls from the capture, encode and decode code into short lookups on the owning device.
 * Per-channel answers are copied out of the behaviour records inside a ReadRecords callback,
 * changes go through ChangeRecords, and the remaining calls are forwarded to the device, its
 * hardware context or its messaging hub. Each call takes its own snapshot, so two calls in a row,
 * such as image size and then frame rate, can see the records before and after a change. The one
 * state kept here that alters an answer is m_pPublishing, which redirects GetDeviceConfig while
 * PublishInto runs.
 */
#include "app/BoardMediaDevice.h"

#include "app/HardwareContext.h"
#include "app/RevarazCaptureDevice.h"

// The motion host is given the device itself, not this adapter, so it does not depend on the
// methods below.
CBoardMediaDevice::CBoardMediaDevice(CRevarazCaptureDevice& device)
    : m_Device(device), m_MotionHost(&device) {}

CBoardMediaDevice::~CBoardMediaDevice() = default;

namespace {

// One value of the records, read under the behaviour's lock.
template <typename T, typename F>
T Read(CRevarazCaptureDevice& device, F fnRead) {
  // T appears only in the return type, so callers must name it, as in Read<int>. The callback
  // writes to this local by reference, which relies on ReadRecords running it before returning;
  // value{} makes the starting value false or 0.
  T value{};
  device.ReadRecords([&](const SBehaviourRecords& records) { value = fnRead(records); });
  return value;
}

}  // namespace

int CBoardMediaDevice::GetDeviceID() { return m_Device.GetDeviceID(); }

void CBoardMediaDevice::PublishInto(CCaptureDeviceConfiguration& config, const std::function<void()>& fnPublish) {
  // Set before fnPublish and cleared after it, so config has to stay alive only for this call.
  // Calls must not be nested: the inner one would leave null behind instead of restoring the outer
  // configuration.
  m_pPublishing = &config;
  fnPublish();
  m_pPublishing = nullptr;
}

CCaptureDeviceConfiguration& CBoardMediaDevice::GetDeviceConfig() {
  // Answered before ChangeRecords is reached, because the caller of PublishInto already holds the
  // behaviour's lock.
  if (CCaptureDeviceConfiguration* pPublishing = m_pPublishing.load()) return *pPublishing;
  CCaptureDeviceConfiguration* pConfig = nullptr;
  m_Device.ChangeRecords([&](SBehaviourRecords& records) { pConfig = &records.m_Config; });
  return *pConfig;
}

bool CBoardMediaDevice::HasHDCapacity() {
  CHardwareContext* pContext = m_Device.GetHardwareContext();
  // Without a hardware context the answer is false, the same as for a board lacking the capacity.
  return pContext && pContext->HasHDCapacity();
}

bool CBoardMediaDevice::IsVideoFormatFlagSet() {
  CHardwareContext* pContext = m_Device.GetHardwareContext();
  // The && reduces the format value to a flag: zero gives false, anything else true.
  return pContext && pContext->GetVideoFormat();
}

bool CBoardMediaDevice::IsLightAdjustmentEnabled() { return m_Device.IsLightAdjustEnabled(); }

bool CBoardMediaDevice::GetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int& iWidth,
                                          int& iHeight) {
  bool bFound = false;
  // Work on copies, so the caller's size changes only when one is found. A caller passing 704 by
  // 576 for an unknown channel gets false and still has 704 by 576, whatever the lookup wrote to
  // iW and iH.
  int iW = iWidth, iH = iHeight;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) {
    bFound = records.m_Status.GetVideoImageSize(iChannel, eDestination, iW, iH);
  });
  if (bFound) {
    iWidth = iW;
    iHeight = iH;
  }
  return bFound;
}

int CBoardMediaDevice::GetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination) {
  return Read<int>(m_Device, [&](const SBehaviourRecords& r) {
    return r.m_Status.GetVideoFrameRate(iChannel, eDestination);
  });
}

bool CBoardMediaDevice::IsSingleVideoChannelEncoder(int iChannel) {
  return Read<bool>(m_Device,
                    [&](const SBehaviourRecords& r) { return r.m_Status.IsSingleVideoChannelEncoder(iChannel); });
}

bool CBoardMediaDevice::IsDetectingVisualMotion(int iChannel) {
  return Read<bool>(m_Device,
                    [&](const SBehaviourRecords& r) { return r.m_Status.IsDetectingVisualMotion(iChannel); });
}

int CBoardMediaDevice::GetVideoFrameRotation(int iChannel) {
  // Rotation comes from m_Rules, unlike the size and rate, which come from m_Status.
  return Read<int>(m_Device, [&](const SBehaviourRecords& r) { return r.m_Rules.GetVideoFrameRotation(iChannel); });
}

bool CBoardMediaDevice::IsAnyVideoFrameRotationRequired() {
  return Read<bool>(m_Device, [&](const SBehaviourRecords& r) { return r.m_Rules.IsAnyVideoFrameRotationRequired(); });
}

bool CBoardMediaDevice::EnableCameraPower(int iChannel, bool bOn) { return m_Device.EnableCameraPower(iChannel, bOn); }

bool CBoardMediaDevice::SetVideoSignalState(int iChannel, EVideoDetectionState eState) {
  return m_Device.SetVideoSignalState(iChannel, eState);
}

// Forwarded outside any records callback, so this adapter does not hold the behaviour's lock
// during the wait.
bool CBoardMediaDevice::WaitForTermination(int iMilliseconds) { return m_Device.WaitForTermination(iMilliseconds); }

int CBoardMediaDevice::GetVideoBitrate(int iChannel, EMediaStreamDestination eDestination) {
  return Read<int>(m_Device,
                   [&](const SBehaviourRecords& r) { return r.m_Status.GetVideoBitrate(iChannel, eDestination); });
}

int CBoardMediaDevice::GetVideoMaxFrameRate(int iChannel, EMediaStreamDestination eDestination) {
  return Read<int>(m_Device, [&](const SBehaviourRecords& r) {
    return r.m_Status.GetVideoMaxFrameRate(iChannel, eDestination);
  });
}

bool CBoardMediaDevice::IsInterlacedChannel(int iChannel, bool bDefault) {
  return Read<bool>(m_Device,
                    [&](const SBehaviourRecords& r) { return r.m_Status.IsInterlacedChannel(iChannel, bDefault); });
}

bool CBoardMediaDevice::IsDisplayingFrameText(int iChannel) {
  return Read<bool>(m_Device,
                    [&](const SBehaviourRecords& r) { return r.m_Status.IsDisplayingFrameText(iChannel); });
}

int CBoardMediaDevice::GetFrameText(int iChannel, wchar_t* wszBuffer, int iCapacity) {
  return m_Device.GetFrameText(iChannel, wszBuffer, iCapacity);
}

std::wstring CBoardMediaDevice::GetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                                            int iControl) {
  // The lookup's result is dropped, so a control that yields no text and one whose text is empty
  // look the same to the caller.
  std::wstring wsValue;
  m_Device.ReadRecords([&](const SBehaviourRecords& r) {
    (void)r.m_Status.GetVideoEncoderControlValue(iChannel, eDestination, iControl, wsValue);
  });
  return wsValue;
}

bool CBoardMediaDevice::IsInputStreamsMode() { return m_Device.IsInputStreamsMode(); }

void CBoardMediaDevice::StartMediaFeedbackSession() { m_Device.StartMediaFeedbackSession(); }

bool CBoardMediaDevice::SendSMSFile(const std::wstring& wsFileName, const void* pData, int iSize) {
  return m_Device.SendSMSFile(wsFileName, pData, iSize);
}

EStreamProcessingAction CBoardMediaDevice::GetVideoInputStreamProcessingAction(int iChannel) {
  return Read<EStreamProcessingAction>(m_Device, [&](const SBehaviourRecords& r) {
    return r.m_Rules.GetVideoInputStreamProcessingAction(iChannel);
  });
}

bool CBoardMediaDevice::AddVideoAttributes(int iWidth, int iHeight, int iFrameRate) {
  // Reports whether the records changed, not whether the call succeeded; a repeat that alters
  // nothing leaves it false.
  bool bChanged = false;
  m_Device.ChangeRecords([&](SBehaviourRecords& r) {
    r.m_Config.AddVideoAttributes(nullptr, iWidth, iHeight, iFrameRate, bChanged);
  });
  return bChanged;
}

bool CBoardMediaDevice::SetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int iWidth,
                                          int iHeight) {
  // The setter's own result is discarded, so false covers both an unchanged size and a refused
  // one. Nothing is applied here: ApplyReconfigurationSettings is a separate call.
  bool bChanged = false;
  m_Device.ChangeRecords([&](SBehaviourRecords& r) {
    (void)r.m_Status.SetVideoImageSize(iChannel, eDestination, iWidth, iHeight, bChanged);
  });
  return bChanged;
}

void CBoardMediaDevice::ApplyReconfigurationSettings() { m_Device.ApplyReconfigurationSettings(); }

void CBoardMediaDevice::UpdateDeviceStatusFlag(unsigned long ulFlags) { m_Device.UpdateDeviceStatusFlag(ulFlags); }

CStickyPtr<IStreamingMap> CBoardMediaDevice::GetStreamingMap() {
  // The local sticky pointer keeps the hub referenced while its map is fetched. Without a hub the
  // result is empty, so callers must test it before use.
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  return pHub ? pHub->GetStreamingMap() : CStickyPtr<IStreamingMap>();
}
