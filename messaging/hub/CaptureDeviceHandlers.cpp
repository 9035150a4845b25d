// The list of local capture-device handlers.

#include "messaging/hub/CaptureDeviceHandlers.h"

#include "core/FunctionState.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "messaging/hub/MonitorHandlers.h"

namespace {

// Calls fn on each handler from a referenced copy of the list, so that the
// list lock is never held while a handler runs.
template <class TFunction>
void ForEachHandler(const CCaptureDeviceHandlersVector& list, TFunction fn) {
  // The references in this copy keep each handler alive until the walk ends, even if Clear empties
  // the list meanwhile. A handler added during the walk is not visited.
  std::vector<CStickyPtr<ICaptureDeviceHandler>> vHandlers;
  list.Snapshot(vHandlers);
  for (auto& pHandler : vHandlers) fn(pHandler.Get());
}

}  // namespace

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector() { Clear(); }

void CCaptureDeviceHandlersVector::AddCaptureDeviceHandler(ICaptureDeviceHandler* pHandler) {
  if (!pHandler) return;
  // The list's reference is taken before the handler becomes visible to other threads. Duplicates
  // are not filtered: a handler added twice is called twice in each walk and released twice by
  // Clear.
  pHandler->AddRef();
  CMutexProtection lock(m_mtxList);
  m_vHandlers.push_back(pHandler);
}

void CCaptureDeviceHandlersVector::Snapshot(
    std::vector<CStickyPtr<ICaptureDeviceHandler>>& vHandlers) const {
  // Whatever the caller's vector held is released before the lock is taken, so a last release does
  // not run under it.
  vHandlers.clear();
  CMutexProtection lock(m_mtxList);
  vHandlers.reserve(m_vHandlers.size());
  // Each reference is added while the lock still holds off Clear, which could otherwise drop the
  // last one first.
  for (ICaptureDeviceHandler* p : m_vHandlers) vHandlers.emplace_back(p);
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindHandler(int iDeviceID) const {
  CMutexProtection lock(m_mtxList);
  // The walk follows registration order, so of two handlers with the same ID the one added earlier
  // wins. The returned pointer relies on the list's own reference, which lasts until Clear; a
  // caller that needs it longer takes its own reference.
  for (ICaptureDeviceHandler* p : m_vHandlers)
    if (p->GetDeviceID() == iDeviceID) return p;
  return nullptr;
}

IHasCaptureDeviceInformation* CCaptureDeviceHandlersVector::FindDevice(int iDeviceID) const {
  return FindHandler(iDeviceID);
}

IHasCaptureDeviceInformation* CCaptureDeviceHandlersVector::GetFirstDevice() const {
  CMutexProtection lock(m_mtxList);
  // The front is the handler registered earliest. As in FindHandler, the pointer carries no
  // reference of its own.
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
    // After the swap the list is already empty for other threads, and the releases run without the
    // lock. A second Clear, such as the destructor's after an explicit one, finds nothing left to
    // release.
    vTaken.swap(m_vHandlers);
  }
  for (ICaptureDeviceHandler* p : vTaken) p->Release();
}

// ---- Walks over the devices ------------------------------------------------------------------

int CCaptureDeviceHandlersVector::GetDevices(SConnectedDeviceEntry* pRows, int iMax) const {
  FUNC_STATE_ENTRY("CDHV::GD");
  // The count returned here may exceed a later iMax, while a filling call returns only the rows
  // written.
  if (!pRows || iMax <= 0) return GetCount();
  int iFilled = 0;
  ForEachHandler(*this, [&](ICaptureDeviceHandler* pHandler) {
    // The walk cannot be stopped early, so the handlers past the limit are passed over one by one.
    // With three handlers and iMax 2, rows 0 and 1 are filled, the third handler is skipped and
    // the result is 2.
    if (iFilled >= iMax) return;
    // A local device has no traffic of its own and no remote address.
    SConnectedDeviceEntry& row = pRows[iFilled++];
    // The reset clears anything left in the caller's row, so the traffic counts are zero and the
    // address is empty.
    row = SConnectedDeviceEntry();
    // One read under the owner's lock takes all three fields from the same moment. The reader only
    // copies fields, as ReadRecords requires.
    pHandler->ReadRecords([&](const SCaptureDeviceRecords& records) {
      row.m_iDeviceID = records.m_Status.m_iDeviceID;
      row.m_wsName = records.m_Status.m_wsName;
      row.m_bCanSleep = records.m_Status.m_bCanSleep;
    });
  });
  return iFilled;
}

void CCaptureDeviceHandlersVector::FillDevicesToSend(CMessagingProtocolManagement* pHub,
                                                     CMessagingConnnectionContext* pContext) const {
  FUNC_STATE_ENTRY("CDHV::FDTS");
  if (!pHub || !pContext) return;
  ForEachHandler(*this, [&](ICaptureDeviceHandler* pHandler) {
    const int iDeviceID = pHandler->GetDeviceID();
    // With null in place of a text list, only the result matters: it decides whether the device's
    // ID is queued on the context.
    if (pHub->BuildDeviceConnectionMessagesForMonitor(iDeviceID, nullptr, pContext))
      (void)pContext->QueueDeviceToSend(iDeviceID);
  });
}

void CCaptureDeviceHandlersVector::AddDevicesSummary(SDevicesSummaryMessage& summary,
                                                     CMessagingConnnectionContext* pContext,
                                                     CAccessPermissionTables* pTables) const {
  FUNC_STATE_ENTRY("CDHV::ADS");
  ForEachHandler(*this, [&](ICaptureDeviceHandler* pHandler) {
    const int iDeviceID = pHandler->GetDeviceID();
    // A given context decides alone and pTables is then ignored. Without a context the public
    // access in pTables decides, and with neither the device is left out.
    const bool bAware =
        pContext ? pContext->IsDeviceAccessSufficient(iDeviceID, DAL_AWARE)
                 : pTables && pTables->IsPublicDeviceAccessSufficient(iDeviceID, DAL_AWARE);
    // Access is settled before ReadRecords, because the context and the tables must not be called
    // under the owner's lock.
    if (!bAware) return;
    pHandler->ReadRecords([&](const SCaptureDeviceRecords& records) {
      records.m_Status.AddDeviceSummary(records.m_Config, records.m_Extension, summary);
    });
  });
}

void CCaptureDeviceHandlersVector::BuildConnectionMessages(CMessagingProtocolManagement* pHub,
                                                           CStringsVector& vTexts,
                                                           CMessagingConnnectionContext* pContext) const {
  FUNC_STATE_ENTRY("CDHV::BCM");
  if (!pHub) return;
  // The result is ignored, so a device that cannot be introduced does not stop the ones after it.
  ForEachHandler(*this, [&](ICaptureDeviceHandler* pHandler) {
    (void)pHub->BuildDeviceConnectionMessagesForMonitor(pHandler->GetDeviceID(), vTexts, pContext);
  });
}

void CCaptureDeviceHandlersVector::DistributeMonitorMessage(CMessagingProtocolManagement* pHub,
                                                            SMonitorMessage& message,
                                                            unsigned int uSendFlags) const {
  FUNC_STATE_ENTRY("CDHV::DMM");
  if (!pHub) return;
  // The same message for each device, only its device ID replaced.
  ForEachHandler(*this, [&](ICaptureDeviceHandler* pHandler) {
    // This writes to the caller's own message, so its former device ID is overwritten unless the
    // list is empty. With devices 5 and 9 the hub gets the message first with ID 5, then with ID
    // 9.
    message.m_iDeviceID = pHandler->GetDeviceID();
    pHub->DistributeMonitorMessage(message, uSendFlags);
  });
}

void CCaptureDeviceHandlersVector::IntroduceDevicesToLocalMonitors(
    CMonitorHandlersVector* pMonitors) const {
  FUNC_STATE_ENTRY("CDHV::IDTLM");
  if (!pMonitors) return;
  ForEachHandler(*this,
                 [&](ICaptureDeviceHandler* pHandler) { pMonitors->IntroduceLocalDevice(pHandler); });
}

void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(EStorageFunctionalState eState) const {
  ForEachHandler(*this,
                 [&](ICaptureDeviceHandler* pHandler) { pHandler->HandleStorageFunctionalState(eState); });
}

void CCaptureDeviceHandlersVector::HandlePacketSendFailures(int iFailures) const {
  // A count of zero or less returns before the list is copied.
  if (iFailures <= 0) return;
  ForEachHandler(*this, [&](ICaptureDeviceHandler* pHandler) {
    // Each handler gets all its calls in a row: for two failures and handlers A and B the order is
    // A, A, B, B.
    for (int i = 0; i < iFailures; ++i) pHandler->HandlePacketSendFailure();
  });
}

void CCaptureDeviceHandlersVector::HandleLocalRecorderStatusChange(bool bRecording) const {
  // The handlers run one after another on the calling thread, so a slow one delays both those
  // after it and the caller.
  ForEachHandler(*this, [&](ICaptureDeviceHandler* pHandler) {
    pHandler->HandleLocalRecorderStatusChange(bRecording);
  });
}
