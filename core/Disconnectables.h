// Sets of disconnectable objects (connections, listeners, senders) that are
// disconnected all at once. Every member holds one reference. No lock: the
// owner guards the set.
#pragma once

#include <set>
#include <vector>

#include "core/PredictedAllocator.h"
#include "core/TransportInterfaces.h"

// An array of disconnectables, each element holding one reference; up to
// three elements live inside the object. Not copyable or movable.
class CDisconnectablesVector
    : public std::vector<IDisconnectable*, PredictedAllocator<IDisconnectable*, 3>> {
 public:
  CDisconnectablesVector() = default;
  ~CDisconnectablesVector();
  CDisconnectablesVector(const CDisconnectablesVector&) = delete;
  CDisconnectablesVector& operator=(const CDisconnectablesVector&) = delete;

  // Disconnect() on each element in order.
  void DisconnectEverything();
  // Release() on each element, then empties the vector.
  void ReleaseAll();
};

// An ordered set (by address, no duplicates) of disconnectables.
class CDisconnectablesSet {
 public:
  CDisconnectablesSet() = default;
  // DisconnectEverything().
  ~CDisconnectablesSet();
  CDisconnectablesSet(const CDisconnectablesSet&) = delete;
  CDisconnectablesSet& operator=(const CDisconnectablesSet&) = delete;

  // Adds the object with one reference; an object already in the set (or
  // null) changes nothing.
  void AddConnection(IDisconnectable* pConnection);
  // Empties the set first, then disconnects the former members in address
  // order and gives up their references, so a Disconnect that comes back to
  // the owner finds an empty set.
  void DisconnectEverything();
  // Moves every member with its reference to the end of the vector, in
  // address order, and empties the set.
  void ToVector(CDisconnectablesVector& vConnections);

  bool IsEmpty() const { return m_setConnections.empty(); }

 private:
  std::set<IDisconnectable*> m_setConnections;
};
