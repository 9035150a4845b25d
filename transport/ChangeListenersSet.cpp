// The listeners of a provider's address changes (see ChangeListenersSet.h).
#include "transport/ChangeListenersSet.h"

#include "core/FunctionState.h"

// Keeps reference-counted listeners in a locked set and hands them out as snapshots. ToVec gives
// the snapshot its own references, so a listener removed meanwhile stays alive until the snapshot
// lets go; TakeAll moves the set's references instead.
CChangeListenersVec::~CChangeListenersVec() { ReleaseAll(); }

void CChangeListenersVec::Add(INetworkAddressChangesListener* pListener) {
  if (!pListener) return;
  pListener->AddRef();
  m_vListeners.push_back(pListener);
}

void CChangeListenersVec::DisconnectAll() {
  FUNC_STATE_ENTRY("ACV::DisAll");
  for (INetworkAddressChangesListener* pListener : m_vListeners) pListener->Disconnect();
}

void CChangeListenersVec::ReleaseAll() {
  for (INetworkAddressChangesListener* pListener : m_vListeners) pListener->Release();
  m_vListeners.clear();
}

CChangeListenersSet::~CChangeListenersSet() {
  // The snapshot's destructor releases the listeners, after TakeAll has dropped the lock.
  CChangeListenersVec vTaken;
  TakeAll(vTaken);
}

bool CChangeListenersSet::Add(INetworkAddressChangesListener* pListener) {
  if (!pListener) return false;
  CMutexProtection lock(m_mtxSet);
  // A repeated Add takes no second reference, so one Remove undoes it.
  if (!m_setListeners.insert(pListener).second) return false;
  // Still under the lock, so no Remove can release the reference before it is taken.
  pListener->AddRef();
  return true;
}

bool CChangeListenersSet::Remove(INetworkAddressChangesListener* pListener) {
  {
    CMutexProtection lock(m_mtxSet);
    if (m_setListeners.erase(pListener) == 0) return false;
  }
  pListener->Release();
  return true;
}

void CChangeListenersSet::ToVec(CChangeListenersVec& vListeners) {
  FUNC_STATE_ENTRY("ACS::ToVec");
  CMutexProtection lock(m_mtxSet);
  for (INetworkAddressChangesListener* pListener : m_setListeners) vListeners.Add(pListener);
}

void CChangeListenersSet::TakeAll(CChangeListenersVec& vListeners) {
  FUNC_STATE_ENTRY("ACS::RelAll");
  std::set<INetworkAddressChangesListener*> setTaken;
  {
    CMutexProtection lock(m_mtxSet);
    // The swap empties the set in one step; a listener added afterwards stays in the set.
    setTaken.swap(m_setListeners);
  }
  for (INetworkAddressChangesListener* pListener : setTaken) vListeners.Adopt(pListener);
}

int CChangeListenersSet::GetCount() {
  CMutexProtection lock(m_mtxSet);
  return static_cast<int>(m_setListeners.size());
}
