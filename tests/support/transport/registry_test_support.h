// Test helpers for the network providers registry: a provider whose
// datagram listeners are fakes (each open one recorded with its interface,
// address and port; port 0 gets the next of a run of made-up ports), and a
// recording stand-in for the conversations a lost address disconnects.
// Both keep their records under a lock, so threaded tests may use them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "core/TextConversion.h"
#include "support/transport/fake_packets_sender.h"
#include "support/transport/fake_provider.h"
#include "transport/LocalAddressConnections.h"

namespace vrxtest {

class CFakeListenersProvider;

// A datagram listener that is only a record: its provider lists it as open
// until it is disconnected.
class CFakeDatagramsReceiver : public IPacketsReceiver {
 public:
  CFakeDatagramsReceiver(CFakeListenersProvider* pProvider, std::wstring wsInterface,
                         std::string sAddress, int iPort)
      : m_pProvider(pProvider),
        m_wsInterface(std::move(wsInterface)),
        m_sAddress(std::move(sAddress)),
        m_iPort(iPort) {}

  inline void Disconnect() override;
  // A sender that records what it is asked to send, on this listener's port.
  IPacketsSender* CreatePacketsSender() override {
    return new AutoDeleteThreadObjectImpl<CFakePacketsSender>(m_iPort);
  }
  int GetPortNumber() override { return m_iPort; }
  std::string GetListenAddress() override { return m_sAddress; }
  std::wstring GetInterfaceName() override { return m_wsInterface; }

 private:
  CFakeListenersProvider* const m_pProvider;
  const std::wstring m_wsInterface;
  const std::string m_sAddress;
  const int m_iPort;
};

class CFakeListenersProvider : public CFakeProvider {
 public:
  using CFakeProvider::CFakeProvider;

  IPacketsReceiver* AcceptPackets(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                  int* piPort, bool bMulticast, IPacketParser* pParser) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iAccepts;
    if (m_bFail) return nullptr;
    int iPort = piPort ? *piPort : 0;
    if (iPort == 0) iPort = m_iNextPort++;
    if (piPort) *piPort = iPort;
    std::string sRecord = Record(wszInterfaceName, szLocalAddress, iPort);
    m_vOpen.push_back(sRecord);
    return new AutoDeleteThreadObjectImpl<CFakeDatagramsReceiver>(
        this, wszInterfaceName ? wszInterfaceName : L"", szLocalAddress ? szLocalAddress : "",
        iPort);
  }
  void UpdateLocalIPAddresses() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iAddressUpdates;
  }

  // The open listeners as "interface|address|port", in opening order.
  std::vector<std::string> Open() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vOpen;
  }
  int Accepts() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iAccepts;
  }
  int AddressUpdates() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iAddressUpdates;
  }
  void SetFail(bool bFail) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bFail = bFail;
  }

  void Closed(const std::wstring& wsInterface, const std::string& sAddress, int iPort) {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::string sRecord = Record(wsInterface.c_str(), sAddress.c_str(), iPort);
    for (auto it = m_vOpen.begin(); it != m_vOpen.end(); ++it) {
      if (*it != sRecord) continue;
      m_vOpen.erase(it);
      return;
    }
    ++m_iUnknownCloses;
  }
  int UnknownCloses() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iUnknownCloses;
  }

 private:
  static std::string Record(const wchar_t* wszInterface, const char* szAddress, int iPort) {
    return mu::WideStringToNarrow(wszInterface ? wszInterface : L"") + "|" +
           (szAddress ? szAddress : "") + "|" + std::to_string(iPort);
  }

  std::mutex m_mtx;
  std::vector<std::string> m_vOpen;
  int m_iNextPort = 41000;
  int m_iAccepts = 0;
  int m_iAddressUpdates = 0;
  int m_iUnknownCloses = 0;
  bool m_bFail = false;
};

inline void CFakeDatagramsReceiver::Disconnect() {
  m_pProvider->Closed(m_wsInterface, m_sAddress, m_iPort);
}

// The conversations of the tests: records every disconnection asked of it
// as "address" and answers with the number the test sets.
class CRecordingLocalConnections : public ILocalAddressConnections {
 public:
  int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                               const char* szLocalAddress) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(szLocalAddress ? szLocalAddress : "(null)");
    m_pLastProvider = pProvider;
    return m_iAnswer;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<std::string> v;
    v.swap(m_vCalls);
    return v;
  }
  INetworkConnectionsProvider* LastProvider() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_pLastProvider;
  }
  void SetAnswer(int iAnswer) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_iAnswer = iAnswer;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  INetworkConnectionsProvider* m_pLastProvider = nullptr;
  int m_iAnswer = 0;
};

}  // namespace vrxtest
