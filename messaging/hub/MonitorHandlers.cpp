// The default local monitor and the list of local monitors.

#include "messaging/hub/MonitorHandlers.h"

void CMonitorBehaviorBase::HandleMonitorMessage(SMonitorMessage const&) {}
void CMonitorBehaviorBase::HandleBinaryPacket(SBinaryPacketFields const&) {}
void CMonitorBehaviorBase::SetMessagingProtocol(IMessagingHub* pHub) {
  if (pHub == m_pMessagingProtocol) return;
  if (pHub) pHub->AddRef();
  IMessagingHub* pPrevious = m_pMessagingProtocol;
  m_pMessagingProtocol = pHub;
  if (pPrevious) pPrevious->Release();
}
void CMonitorBehaviorBase::ReleaseResources() {
  IMessagingHub* pHub = m_pMessagingProtocol;
  m_pMessagingProtocol = nullptr;
  if (pHub) pHub->Release();
}
CMonitorBehaviorBase::~CMonitorBehaviorBase() { ReleaseResources(); }
bool CMonitorBehaviorBase::SendCommandToDevice(SCaptureDeviceCommand&, bool) { return false; }
CMonitorHandlersVector::~CMonitorHandlersVector() { Clear(); }
int CMonitorHandlersVector::AddMonitorHandler(IMonitorHandler* pHandler) {
  if (!pHandler) return 0;
  pHandler->AddRef();
  CMutexProtection lock(m_mtxList);
  m_vHandlers.push_back(pHandler);
  return ++m_iRegistrations;
}
void CMonitorHandlersVector::Clear() {
  std::vector<IMonitorHandler*> vTaken;
  {
    CMutexProtection lock(m_mtxList);
    vTaken.swap(m_vHandlers);
  }
  for (IMonitorHandler* p : vTaken) p->Release();
}
bool CMonitorHandlersVector::IsEmpty() const {
  CMutexProtection lock(m_mtxList);
  return m_vHandlers.empty();
}
int CMonitorHandlersVector::GetCount() const {
  CMutexProtection lock(m_mtxList);
  return static_cast<int>(m_vHandlers.size());
}
void CMonitorHandlersVector::Snapshot(std::vector<CStickyPtr<IMonitorHandler>>& vHandlers) const {
  vHandlers.clear();
  CMutexProtection lock(m_mtxList);
  for (IMonitorHandler* p : m_vHandlers) vHandlers.emplace_back(p);
}
void CMonitorHandlersVector::AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const&) const {}
void CMonitorHandlersVector::AcceptCaptureDeviceStatus(CCaptureDeviceStatus const&) const {}
void CMonitorHandlersVector::AcceptCaptureDeviceRules(CCaptureDeviceRules const&) const {}
void CMonitorHandlersVector::AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&) const {}
void CMonitorHandlersVector::HandleMediaPacket(SMediaPacket const&) const {}
void CMonitorHandlersVector::HandleLocationPacket(SLocationPacket const&) const {}
void CMonitorHandlersVector::HandleDeviceEvent(SCaptureDeviceEvent const&) const {}
void CMonitorHandlersVector::HandleSignalQualityData(SSignalQualityPacket const&) const {}
void CMonitorHandlersVector::HandleGPSSatellitesCount(int, int) const {}
void CMonitorHandlersVector::HandleBatteryStatusReport(SBatteryStatusReport const&) const {}
void CMonitorHandlersVector::HandleNodeRecordingStatusChange(int, SMediaRecorderStatus const&) const {}
void CMonitorHandlersVector::HandleLocalRecordingStatusChange(SMediaRecorderStatus const&) const {}
void CMonitorHandlersVector::HandleDeviceAliveTime(int, int) const {}
void CMonitorHandlersVector::HandleWifiStatus(SWifiStatusPacket const&) const {}
void CMonitorHandlersVector::DisplayErrorMessage(std::wstring const&) const {}
void CMonitorHandlersVector::HandleDeviceAccessLevelChange(int, EDeviceAccessLevel) const {}
void CMonitorHandlersVector::IntroduceLocalDevice(ICaptureDeviceHandler*) const {}
void CMonitorHandlersVector::HandleMissingDeviceLocation(int) const {}
void CMonitorHandlersVector::HandleVisualMotionSensing(SVisualMotionSensing const&) const {}
void CMonitorHandlersVector::PassPacketToAllMonitors(SBinaryPacketFields const&) const {}
bool CMonitorHandlersVector::SendMonitorMessage(int, SMonitorMessage const&) const { return false; }
bool CMonitorHandlersVector::PassPacketToMonitor(int, SBinaryPacketFields const&) const { return false; }
bool CMonitorHandlersVector::SendPlaybackPacket(SPlaybackMediaPacket const&, unsigned int) const { return false; }
bool CMonitorHandlersVector::SendPlaybackLocationPacket(SLocationPlaybackPacket const&, unsigned int) const { return false; }
