// Test support for the RFCOMM servers: the controller model, a socket
// multiplexer served on its own thread, a manager that records every
// report (and can echo what it reads), and clients on the model's stream
// sockets.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/bluetooth/BTHostControl.h"
#include "control/bluetooth/BluetoothStack.h"
#include "control/bluetooth/RFCommConnection.h"
#include "control/bluetooth/RFCommServer.h"
#include "support/control/bt_controller_rig.h"
#include "support/transport/serve_round.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

struct SRFCommReport {
  std::string sRemote;
  int iRemotePort;
  std::string sLocal;
  int iLocalPort;
  IInternetConnection* pConnection;
  int iExtent;
};

class CRFCommRecordingManager final : public IConnectionProtocolManagement {
 public:
  // Echo: every extent 2 reads what there is and sends it back.
  explicit CRFCommRecordingManager(bool bEcho) : m_bEcho(bEcho) {}
  void ManageConnectionProtocol(bool, const char* szHost, const char*, int iRemotePort, const char* szLocal, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider*) override {
    std::vector<int> vReads;
    if (eExtent == ExtentInput) {
      char ab[4096];
      const int n = pConnection->Receive(ab, sizeof(ab));
      vReads.push_back(n);
      if (m_bEcho && n > 0) (void)pConnection->Send(ab, n, nullptr);
    }
    std::lock_guard<std::mutex> lock(m_mtx);
    // The test looks at a connection after it closed: it keeps it.
    if (eExtent == ExtentOpened) m_vHeld.emplace_back(pConnection);
    m_vReports.push_back(SRFCommReport{szHost, iRemotePort, szLocal, iLocalPort, pConnection, eExtent});
    m_vReads.insert(m_vReads.end(), vReads.begin(), vReads.end());
    m_cv.notify_all();
  }
  // Waits until iCount reports of the extent have come.
  bool WaitFor(int iExtent, size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return Count_Unprotected(iExtent) >= nCount; });
  }
  std::vector<SRFCommReport> Reports() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReports;
  }
  std::vector<int> Reads() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReads;
  }

 private:
  size_t Count_Unprotected(int iExtent) const {
    size_t n = 0;
    for (const SRFCommReport& r : m_vReports) n += r.iExtent == iExtent;
    return n;
  }
  const bool m_bEcho;
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::vector<SRFCommReport> m_vReports;
  std::vector<int> m_vReads;
  std::vector<CStickyPtr<IInternetConnection>> m_vHeld;
};

// The multiplexer served on a thread until the object goes.
class CRFCommServedListener {
 public:
  CRFCommServedListener() : m_thread([this] {
      while (!m_bStop.load()) (void)vrxtest::ServeRound(m_Listener, 20);
    }) {}
  ~CRFCommServedListener() {
    m_bStop.store(true);
    m_thread.join();
  }
  CSocketTrafficListener* Get() { return &m_Listener; }

 private:
  CSocketTrafficListener m_Listener;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// A client on channel N: connects and sends its address (lowest byte first).
inline int ConnectRFComm(int iChannel, const unsigned char abAddress[6]) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sPath = btsock::ModelFolder() + "/rfcomm-" + std::to_string(iChannel);
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sPath.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || send(fd, abAddress, 6, MSG_NOSIGNAL) != 6) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes (or until the end or 20 s): what came.
inline std::string ReadRFCommBytes(int fd, size_t n) {
  std::string s;
  while (s.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0) break;
    char ab[4096];
    const ssize_t r = recv(fd, ab, std::min(sizeof(ab), n - s.size()), 0);
    if (r <= 0) break;
    s.append(ab, static_cast<size_t>(r));
  }
  return s;
}

// The model, a served multiplexer and a server on channel 1.
class CRFCommRig {
 public:
  explicit CRFCommRig(bool bEcho, int iChannel = 1)
      : m_Model(btsock::ModelFolder(), R"({"adapters": [{"id": 0, "address": "00:1A:7D:DA:71:13", "up": true}]})"),
        m_Manager(bEcho) {
    BT::CHostControlInterface control(m_Stack.Sockets());
    if (m_Model.IsReady() && control.Open())
      m_pServer.Reset(static_cast<BT::CRFCommServer*>(control.StartRFCommServer(0, iChannel, 1, &m_Manager, m_Listener.Get())));
    if (m_pServer) m_pServer->Release();
  }
  ~CRFCommRig() {
    if (m_pServer) m_pServer->Disconnect();
  }
  CBTControllerRig m_Model;
  BT::CStack m_Stack;
  CRFCommRecordingManager m_Manager;
  CRFCommServedListener m_Listener;
  CStickyPtr<BT::CRFCommServer> m_pServer;
};

}  // namespace vrxtest
