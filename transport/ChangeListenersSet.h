// The listeners of one provider's address changes, and the snapshot from
// which they are told: the set's lock is held only to copy or change the
// set, never while a listener runs, so a listener may add or remove
// listeners (itself too) from inside a notification.
#pragma once

#include <set>
#include <vector>

#include "core/Locks.h"
#include "core/PredictedAllocator.h"
#include "core/ThreadSafety.h"
#include "transport/NetworkInterfaces.h"

// A snapshot of listeners, one reference each, used by one thread. Neither
// copied nor moved: the first three pointers live inside the object.
class CChangeListenersVec {
 public:
  CChangeListenersVec() { m_vListeners.reserve(3); }
  // ReleaseAll.
  ~CChangeListenersVec();
  CChangeListenersVec(const CChangeListenersVec&) = delete;
  CChangeListenersVec& operator=(const CChangeListenersVec&) = delete;

  // Appends the listener with a reference of its own.
  void Add(INetworkAddressChangesListener* pListener);
  // Appends the listener, taking over a reference the caller held.
  void Adopt(INetworkAddressChangesListener* pListener) { m_vListeners.push_back(pListener); }
  // Disconnect on every element, in order.
  void DisconnectAll();
  // Releases every element and empties the snapshot.
  void ReleaseAll();

  int GetCount() const { return static_cast<int>(m_vListeners.size()); }
  INetworkAddressChangesListener* At(int iIndex) const {
    return m_vListeners[static_cast<size_t>(iIndex)];
  }

 private:
  std::vector<INetworkAddressChangesListener*,
              PredictedAllocator<INetworkAddressChangesListener*, 3>>
      m_vListeners;
};

// The listeners of one provider, ordered by object address, each held with
// one reference. Nothing relies on that order.
class CChangeListenersSet {
 public:
  CChangeListenersSet() = default;
  // Releases every listener (none is disconnected).
  ~CChangeListenersSet();
  CChangeListenersSet(const CChangeListenersSet&) = delete;
  CChangeListenersSet& operator=(const CChangeListenersSet&) = delete;

  // Adds the listener with one reference; false (nothing taken) when it is
  // already a member or null.
  bool Add(INetworkAddressChangesListener* pListener);
  // Takes the listener out and gives up the set's reference (after the
  // set's lock is released); false for a non-member.
  bool Remove(INetworkAddressChangesListener* pListener);
  // Appends every member to the snapshot with a reference of its own.
  void ToVec(CChangeListenersVec& vListeners);
  // Empties the set into the snapshot, which takes over the set's
  // references.
  void TakeAll(CChangeListenersVec& vListeners);
  int GetCount();

 private:
  CMutualExclusion m_mtxSet;
  std::set<INetworkAddressChangesListener*> m_setListeners GUARDED_BY(m_mtxSet);
};
