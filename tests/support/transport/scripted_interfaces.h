// Test helper: an interface list whose rescan finds the rows the test gives
// it (name, address, mask, broadcast), through the list's own rescan steps.
// The rows are kept under the list's mutex, so one thread may script the
// next scan while another rescans.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "transport/NetworkInterfaces.h"

namespace vrxtest {

struct SRow {
  const wchar_t* wszName;
  const char* szAddress;
  const char* szMask;
  const char* szBroadcast;
};

class CScriptedInterfaces : public CNetworkInterfacesVector {
 public:
  using CNetworkInterfacesVector::CNetworkInterfacesVector;

  // What the next scans find.
  void SetScan(std::vector<SRow> vRows) {
    CMutexProtection lock(GetMutex());
    m_vScan = std::move(vRows);
  }
  // Rescans so far.
  int Scans() const { return m_iScans.load(); }

  bool InternalUpdate() override {
    ++m_iScans;
    CMutexProtection lock(GetMutex());
    UnMark();
    bool bChanged = false;
    for (const SRow& r : m_vScan)
      if (Set(r.wszName, r.szAddress, r.szMask, r.szBroadcast)) bChanged = true;
    return RemoveUnmarked() > 0 || bChanged;
  }

 private:
  std::vector<SRow> m_vScan GUARDED_BY(GetMutex());
  std::atomic<int> m_iScans{0};
};

}  // namespace vrxtest
