// An interface list of fixed rows, for tests that give a provider or a
// resolver the interfaces they walk.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/TransportInterfaces.h"

namespace vrxtest {

class CFixedInterfaces : public INetworkInterfaces {
 public:
  explicit CFixedInterfaces(std::vector<SInterfaceAddressRow> vRows) : m_vRows(std::move(vRows)) {}
  int GetNumInterfaces() override { return static_cast<int>(m_vRows.size()); }
  const wchar_t* GetName(int iIndex) override {
    return iIndex >= 0 && iIndex < GetNumInterfaces() ? m_vRows[static_cast<size_t>(iIndex)].m_wsName.c_str()
                                                      : nullptr;
  }
  std::vector<std::wstring> GetNames() override {
    std::vector<std::wstring> v;
    for (const auto& row : m_vRows) v.push_back(row.m_wsName);
    return v;
  }
  bool Update() override { return false; }
  bool EnableUpdate(bool) override { return true; }
  std::vector<SInterfaceAddressRow> GetAddressRows() override { return m_vRows; }

 private:
  std::vector<SInterfaceAddressRow> m_vRows;
};

}  // namespace vrxtest
