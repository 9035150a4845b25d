// The listening L2CAP socket of a server on the multiplexer (the SDP server,
// each GATT server): its descriptor, which is the multiplexer's key, and an
// accept under the lock its close takes too, so that no client is accepted
// on a descriptor closed (or reused) meanwhile.
//
// Threads: Set and Close on the main thread, Accept on the multiplexer's;
// m_mx is never held while the multiplexer is called.
#pragma once

#include <atomic>
#include <string>

#include "core/Locks.h"
#include "platform/BluetoothSockets.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

class CL2CAPListener {
 public:
  // The sockets are borrowed and outlive the object.
  explicit CL2CAPListener(btsock::IBluetoothSockets& sockets) : m_Sockets(sockets) {}
  ~CL2CAPListener();
  CL2CAPListener(const CL2CAPListener&) = delete;
  CL2CAPListener& operator=(const CL2CAPListener&) = delete;

  int Get() const { return m_iSocket.load(std::memory_order_acquire); }
  // Keeps iSocket, closing one kept before.
  void Set(int iSocket);
  // One client: its descriptor and address text, or -1 after logging
  // "Failed to accept socket %d from <szServer> server ..."; a success logs
  // "New <szClient> client from <address>".
  int Accept(btsock::SL2CAPAddress& peer, std::string& sPeer, const char* szServer, const char* szClient);
  // Unregisters pHandler while the descriptor is still its key, then shuts
  // the socket down (a poll under way lets go of it) and closes it.
  void Close(CSocketTrafficListener* pListener, ISocketTrafficHandler* pHandler);

 private:
  btsock::IBluetoothSockets& m_Sockets;
  CMutualExclusion m_mx;
  // Written under m_mx; read without it as the multiplexer's key.
  std::atomic<int> m_iSocket{-1};
};

}  // namespace BT
