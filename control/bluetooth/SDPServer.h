// The SDP server: an L2CAP listener on PSM 1 and one request context per
// connected client, answering from the records the start-up adds (see
// SDPRecords.h for the answers themselves).
//
// Threads: Start, the Add calls and Disconnect on the main thread;
// accepting and every request on the multiplexer's thread. m_mx guards the
// records (a client may connect before the last one is added); the
// listening socket has its own lock (L2CAPListener.h). Neither is held
// while the multiplexer is called.
#pragma once

#include <atomic>
#include <vector>

#include "app/BluetoothStack.h"
#include "control/bluetooth/L2CAPListener.h"
#include "control/bluetooth/SDPRecords.h"
#include "core/Locks.h"
#include "platform/BluetoothSockets.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

class CBTSDPServer : public ISDPServer, public ISocketTrafficHandler {
 public:
  // The sockets and the listener are borrowed and outlive the server.
  CBTSDPServer(btsock::IBluetoothSockets& sockets, CSocketTrafficListener* pListener);
  ~CBTSDPServer() override;
  CBTSDPServer(const CBTSDPServer&) = delete;
  CBTSDPServer& operator=(const CBTSDPServer&) = delete;

  // Opens, binds PSM 1, listens and registers; false (logged) on failure.
  [[nodiscard]] bool Start();
  // Unregisters and closes the listening socket; open contexts go on.
  void Disconnect() override;

  bool AddSDPService() override;
  // The record as stored: vendor ID source, vendor ID, product ID and
  // version, 16 bits each, little-endian.
  bool AddDeviceInformationService(const unsigned char* pRecord, int iLength) override;
  bool AddGATTService() override;
  bool AddRFCommService(const char* szName, const unsigned char* pServiceID, int iChannel) override;

  // The answer to one request PDU (false: none); under the records' lock.
  bool Answer(const unsigned char* pPDU, size_t nLength, std::vector<unsigned char>& answer, int iRoomLimit);
  // A copy of the records.
  CBTServicesVector Services() const;
  void RemoveContext(ISocketTrafficHandler* pContext);
  btsock::IBluetoothSockets& Sockets() { return m_Sockets; }

  // ISocketTrafficHandler: accepts one client per readable event.
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_Listening.Get(); }
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override {}

 private:
  btsock::IBluetoothSockets& m_Sockets;
  CSocketTrafficListener* const m_pListener;
  mutable CMutualExclusion m_mx;
  CBTServicesVector m_Services GUARDED_BY(m_mx);
  CL2CAPListener m_Listening;
};

// One connected SDP client: one request per readable event.
class CBTSDPRequestContext : public ISocketTrafficHandler {
 public:
  // Owns the accepted socket from now on; holds the server.
  CBTSDPRequestContext(int iSocket, CBTSDPServer& server, const btsock::SL2CAPAddress& peer);
  ~CBTSDPRequestContext() override;
  CBTSDPRequestContext(const CBTSDPRequestContext&) = delete;
  CBTSDPRequestContext& operator=(const CBTSDPRequestContext&) = delete;

  // Reads one request and answers it.
  void Perform();
  // Unregisters and closes the socket.
  void Close();

  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_iKey.load(std::memory_order_acquire); }
  void* ReadInput() override {
    Perform();
    return nullptr;
  }
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override { Close(); }

 private:
  CMutualExclusion m_mx;
  int m_iSocket GUARDED_BY(m_mx);
  std::atomic<int> m_iKey;
  CStickyPtr<CBTSDPServer> m_pServer;
  btsock::SL2CAPAddress m_Peer;
  std::vector<unsigned char> m_vRequest;
  std::vector<unsigned char> m_vAnswer;
};

}  // namespace BT
