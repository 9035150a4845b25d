// The GATT servers: one L2CAP listener on BR/EDR (PSM 31) and one on LE
// (the ATT fixed channel, CID 4), serving the same attribute table to
// their clients (CBTAttRequest); CBTTwoAttServers is the pair the start-up
// keeps and the store its clients take the name and the manager from.
//
// Threads: Start, the setters and Disconnect on the main thread; accepting
// on the multiplexer's thread. A server's listening socket has its own lock
// (L2CAPListener.h); CBTTwoAttServers::m_mx guards the name, the manager
// and the pair. No lock is held while the multiplexer is called.
#pragma once

#include <atomic>
#include <string>

#include "app/BluetoothStack.h"
#include "control/bluetooth/AttRequest.h"
#include "control/bluetooth/L2CAPListener.h"
#include "core/Locks.h"
#include "platform/BluetoothSockets.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

class CBTAttServer : public ISocketTrafficHandler {
 public:
  enum ETransport { TransportBREDR = 1, TransportLE = 2 };

  // The sockets and the listener are borrowed; the store is held.
  CBTAttServer(btsock::IBluetoothSockets& sockets, CSocketTrafficListener* pListener, const unsigned char abAddress[6],
               IBTAttStore* pStore);
  ~CBTAttServer() override;
  CBTAttServer(const CBTAttServer&) = delete;
  CBTAttServer& operator=(const CBTAttServer&) = delete;

  // Open the socket for PSM 31 or CID 4; false (logged) on failure.
  bool InitBREDR();
  bool InitBLE();
  // Binds, listens, registers; false (logged) on failure.
  [[nodiscard]] bool Start();
  void Close();

  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_Listening.Get(); }
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override {}

 private:
  bool Init(ETransport eTransport);

  btsock::IBluetoothSockets& m_Sockets;
  CSocketTrafficListener* const m_pListener;
  CStickyPtr<IBTAttStore> m_pStore;
  btsock::SL2CAPAddress m_Address;
  ETransport m_eTransport = TransportBREDR;
  CL2CAPListener m_Listening;
};

class CBTTwoAttServers : public IAttServer, public IBTAttStore {
 public:
  CBTTwoAttServers(btsock::IBluetoothSockets& sockets, CSocketTrafficListener* pListener, const unsigned char abAddress[6]);
  ~CBTTwoAttServers() override;
  CBTTwoAttServers(const CBTTwoAttServers&) = delete;
  CBTTwoAttServers& operator=(const CBTTwoAttServers&) = delete;

  // Both servers started; false when either failed (or already exists).
  [[nodiscard]] bool Start();
  // Closes both servers and lets them go; their clients go on.
  void Disconnect() override;
  void SetDeviceName(const char* szName) override;
  void SetConnectionManagement(IConnectionProtocolManagement* pManagement) override;

  bool GetLocalAddress(std::string& sAddress) override;
  bool GetDeviceName(std::string& sName) override;
  IConnectionProtocolManagement* GetConnectionManagement() override;

 private:
  btsock::IBluetoothSockets& m_Sockets;
  CSocketTrafficListener* const m_pListener;
  unsigned char m_abAddress[6];
  CMutualExclusion m_mx;
  std::string m_sName GUARDED_BY(m_mx);
  IConnectionProtocolManagement* m_pManager GUARDED_BY(m_mx) = nullptr;
  CStickyPtr<CBTAttServer> m_pBREDR GUARDED_BY(m_mx);
  CStickyPtr<CBTAttServer> m_pLE GUARDED_BY(m_mx);
};

}  // namespace BT
