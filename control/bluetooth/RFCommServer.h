// A listening RFCOMM channel whose accepted clients converse with a
// connection manager (the messaging hub on channel 1, the device-control
// connections on channel 2).
//
// Threads: Start and Disconnect on the main thread; accepting, and the
// removal of its connections, on the multiplexer's thread. m_mx guards the
// listening socket across an accept and its close, and the manager; it is
// never held while the multiplexer or a manager is called. The local
// address and port are written once by Start, before the server is
// registered, and only read afterwards.
#pragma once

#include <atomic>
#include <string>

#include "app/BluetoothStack.h"
#include "core/Locks.h"
#include "platform/BluetoothSockets.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

class CRFCommConnection;

class CRFCommServer : public IRFCommServer, public IDisconnectable, public ISocketTrafficHandler {
 public:
  // The sockets and the listener are borrowed and outlive the server.
  CRFCommServer(btsock::IBluetoothSockets& sockets, IConnectionProtocolManagement* pManager, CSocketTrafficListener* pListener);
  ~CRFCommServer() override;
  CRFCommServer(const CRFCommServer&) = delete;
  CRFCommServer& operator=(const CRFCommServer&) = delete;

  // Binds, listens and registers with the multiplexer; false (logged) when
  // any step fails, the socket then closed.
  bool Start(const unsigned char abAddress[6], int iChannel, int iBacklog);
  // Unregisters and closes the listening socket; accepted connections go on.
  void Disconnect() override;
  void SetProtocolManagement(IConnectionProtocolManagement* pManager);
  IConnectionProtocolManagement* GetProtocolManagement();
  // Unregisters a connection from the multiplexer.
  void RemoveConnection(CRFCommConnection* pConnection);
  // Accepts one client on the listening socket: its descriptor, or -1 with
  // errno (EBADF once disconnected).
  int AcceptClient(btsock::SRFCommAddress& peer);

  std::string GetLocalAddress() const { return m_sLocalAddress; }
  // A connection's local port is the server's channel.
  int GetLocalPort() const { return m_iLocalPort; }
  btsock::IBluetoothSockets& Sockets() { return m_Sockets; }

  // ISocketTrafficHandler: accepts one client per readable event.
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_iSocket.load(std::memory_order_acquire); }
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override {}

 private:
  btsock::IBluetoothSockets& m_Sockets;
  CSocketTrafficListener* const m_pListener;
  CMutualExclusion m_mx;
  IConnectionProtocolManagement* m_pManager GUARDED_BY(m_mx);
  // Written under m_mx; read without it as the multiplexer's key.
  std::atomic<int> m_iSocket{-1};
  std::string m_sLocalAddress;
  int m_iLocalPort = 0;
};

}  // namespace BT
