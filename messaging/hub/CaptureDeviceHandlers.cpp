// The list of local capture-device handlers.

#include "messaging/hub/CaptureDeviceHandlers.h"

#include "core/FunctionState.h"

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector() { Clear(); }

void CCaptureDeviceHandlersVector::AddCaptureDeviceHandler(ICaptureDeviceHandler* pHandler) {
  if (!pHandler) return;
  pHandler->AddRef();
  CMutexProtection lock(m_mtxList);
  m_vHandlers.push_back(pHandler);
}

void CCaptureDeviceHandlersVector::Snapshot(
    std::vector<CStickyPtr<ICaptureDeviceHandler>>& vHandlers) const {
  vHandlers.clear();
  CMutexProtection lock(m_mtxList);
  vHandlers.reserve(m_vHandlers.size());
  for (ICaptureDeviceHandler* p : m_vHandlers) vHandlers.emplace_back(p);
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindHandler(int iDeviceID) const {
  CMutexProtection lock(m_mtxList);
  for (ICaptureDeviceHandler* p : m_vHandlers)
    if (p->GetDeviceConfig().m_iDeviceID == iDeviceID) return p;
  return nullptr;
}

IHasCaptureDeviceInformation* CCaptureDeviceHandlersVector::FindDevice(int iDeviceID) const {
  return FindHandler(iDeviceID);
}

IHasCaptureDeviceInformation* CCaptureDeviceHandlersVector::GetFirstDevice() const {
  CMutexProtection lock(m_mtxList);
  return m_vHandlers.empty() ? nullptr : m_vHandlers.front();
}

bool CCaptureDeviceHandlersVector::IsEmpty() const {
  CMutexProtection lock(m_mtxList);
  return m_vHandlers.empty();
}

int CCaptureDeviceHandlersVector::GetCount() const {
  CMutexProtection lock(m_mtxList);
  return static_cast<int>(m_vHandlers.size());
}

void CCaptureDeviceHandlersVector::Clear() {
  std::vector<ICaptureDeviceHandler*> vTaken;
  {
    CMutexProtection lock(m_mtxList);
    vTaken.swap(m_vHandlers);
  }
  for (ICaptureDeviceHandler* p : vTaken) p->Release();
}

int CCaptureDeviceHandlersVector::GetDevices(SConnectedDeviceEntry*, int) const { return 0; }
void CCaptureDeviceHandlersVector::FillDevicesToSend(CMessagingProtocolManagement*, CMessagingConnnectionContext*) const {}
void CCaptureDeviceHandlersVector::AddDevicesSummary(SDevicesSummaryMessage&, CMessagingConnnectionContext*, CAccessPermissionTables*) const {}
void CCaptureDeviceHandlersVector::BuildConnectionMessages(CMessagingProtocolManagement*, CStringsVector&, CMessagingConnnectionContext*) const {}
void CCaptureDeviceHandlersVector::DistributeMonitorMessage(CMessagingProtocolManagement*, SMonitorMessage&, unsigned int) const {}
void CCaptureDeviceHandlersVector::IntroduceDevicesToLocalMonitors(CMonitorHandlersVector*) const {}
void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(EStorageFunctionalState) const {}
void CCaptureDeviceHandlersVector::HandlePacketSendFailure() const {}
void CCaptureDeviceHandlersVector::HandleLocalRecorderStatusChange(bool) const {}
