// Test helper: a change listener that writes every report as one line,
// "+eth0 2 1 10.0.0.2" for a new address and "-eth0 2 1 10.0.0.2" for a loss.
// The lines are kept under a lock, so reports may come from several threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "transport/NetworkInterfaces.h"

namespace vrxtest {

class CAddressChangesRecorder : public INetworkAddressChangesListener {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void Disconnect() override { ++m_iDisconnects; }
  void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszName,
                               ENetworkInterfaceType eType, int iPriority,
                               const char* szAddress) override {
    Record('+', pProvider, wszName, eType, iPriority, szAddress);
  }
  void HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider, const wchar_t* wszName,
                                ENetworkInterfaceType eType, int iPriority,
                                const char* szAddress) override {
    Record('-', pProvider, wszName, eType, iPriority, szAddress);
  }

  // The lines since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> v;
    std::lock_guard<std::mutex> lock(m_mtx);
    v.swap(m_vLines);
    return v;
  }
  // Written under the lock; read it once the reports are over.
  INetworkConnectionsProvider* m_pLastProvider = nullptr;
  std::atomic<int> m_iDisconnects{0};
  // Called inside each report (after it is recorded), e.g. to read the list.
  void (*m_pfnInside)(CAddressChangesRecorder*) = nullptr;
  void* m_pContext = nullptr;

 private:
  void Record(char cSign, INetworkConnectionsProvider* pProvider, const wchar_t* wszName,
              ENetworkInterfaceType eType, int iPriority, const char* szAddress) {
    std::string sLine(1, cSign);
    sLine += mu::WideStringToNarrow(wszName ? wszName : L"(null)");
    sLine += " " + std::to_string(static_cast<int>(eType)) + " " + std::to_string(iPriority) + " ";
    sLine += szAddress ? szAddress : "(null)";
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_pLastProvider = pProvider;
      m_vLines.push_back(sLine);
    }
    if (m_pfnInside) m_pfnInside(this);
  }
  std::mutex m_mtx;
  std::vector<std::string> m_vLines;
};

}  // namespace vrxtest
