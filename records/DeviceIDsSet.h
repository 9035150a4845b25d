// The set of device IDs that a search or a selection names, kept in
// ascending order.
#pragma once

#include <set>

class CDeviceIDsSet : public std::set<int> {
 public:
  // True when the device ID is in the set.
  bool Find(int iDeviceID) const { return find(iDeviceID) != end(); }
  // The smallest ID; 0 for an empty set (so 0 cannot be told from empty).
  int First() const { return empty() ? 0 : *begin(); }
  // Removes and returns the smallest ID; 0 for an empty set.
  int GetAndRemoveFirst() {
    if (empty()) return 0;
    int iDeviceID = *begin();
    erase(begin());
    return iDeviceID;
  }
};
