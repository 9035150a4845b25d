// A real hub serving HTTP on 127.0.0.1 with the web front wired the way the
// device application wires it (CWebServices as the hub's factory, the front
// given through SetWebFront), its socket multiplexer and main scheduler run
// by one pump thread, and users the test adds to its access tables. Real
// clients (curl, python3) talk to its port.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/Digests.h"
#include "support/messaging/hub_test_support.h"
#include "support/test_tools.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/transport/serve_round.h"
#include "web/http/WebServices.h"

namespace vrxtest {

class CWebFrontRig {
 public:
  // iInputThreads: 0 reads the connections on the pump thread; more starts
  // the hub's own input threads on the multiplexer. pBelow: the factory of
  // the hub's other objects (kept; null: none).
  explicit CWebFrontRig(IWebPages* pPages = nullptr, int iInputThreads = 0, IHubServicesFactory* pBelow = nullptr)
      : m_services(pBelow, pPages), m_iInputThreads(iInputThreads) {
    m_hub->SetWebFront(m_services.CreateFront(m_hub.Get()));
    m_iPort = FreeTcpPort();
    m_iUdpPort = FreeTcpPort();
    m_bStarted = m_hub->StartServer(&m_provider, "127.0.0.1", m_iPort, m_iUdpPort);
    if (m_iInputThreads > 0)
      m_bStarted = m_bStarted && m_hub->StartInputThreads(&m_provider.Listener(), m_iInputThreads) ==
                                     m_iInputThreads;
    m_pump = std::thread([this] {
      while (!m_bStop.load()) {
        if (m_iInputThreads == 0)
          vrxtest::ServeRound(m_provider.Listener(), 5);
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the scheduler's pace
        m_hub->Poll();
      }
    });
  }
  ~CWebFrontRig() {
    m_bStop.store(true);
    m_pump.join();
    if (m_iInputThreads > 0) m_hub->StopInputThreads();
    m_hub->SetWebFront(nullptr);
  }
  CWebFrontRig(const CWebFrontRig&) = delete;
  CWebFrontRig& operator=(const CWebFrontRig&) = delete;

  bool Started() const { return m_bStarted; }
  int Port() const { return m_iPort; }
  // The hub's datagram port on 127.0.0.1.
  int UdpPort() const { return m_iUdpPort; }
  std::string Url(const std::string& sPath) const {
    return "http://127.0.0.1:" + std::to_string(m_iPort) + sPath;
  }
  CWebServices& Services() { return m_services; }
  CPlainSocketsProvider& Provider() { return m_provider; }
  CMessagingProtocolManagement* Hub() { return m_hub.Get(); }
  // A user with a plain password, or with its MD5 hash only.
  void AddUser(const std::wstring& wsUser, const std::wstring& wsPassword, bool bHashed = false) {
    m_hub->GetAccessPermissionTables()->Change([&](CAccessPermissionTables::STables& tables) {
      CAccessPermissionTables::SUserPasswordEntry entry;
      entry.m_wsUserName = wsUser;
      if (bHashed) {
        std::string sHex;
        const std::string sPassword = Narrow(wsPassword);
        mu::GetMD5Hash(sPassword.data(), static_cast<unsigned int>(sPassword.size()),
                       mu::eLetterCaseUpper, sHex);
        entry.m_wsPasswordHash = Wide(sHex);
      } else {
        entry.m_wsPassword = wsPassword;
      }
      tables.m_vUserPasswordTable.push_back(entry);
    });
  }

 private:
  CPlainSocketsProvider m_provider;  // outlives the hub
  CWebServices m_services;           // outlives the hub's use of it
  CTestHubInstance m_hub{nullptr, &m_services};
  const int m_iInputThreads;
  int m_iPort = 0;
  int m_iUdpPort = 0;
  bool m_bStarted = false;
  std::atomic<bool> m_bStop{false};
  std::thread m_pump;
};

}  // namespace vrxtest
