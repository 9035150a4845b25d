// CConnectionsServer: a listening TCP socket served by the socket
// multiplexer. Every input readiness accepts one connection, wraps it in a
// CReliableConnection and hands it to the server's protocol manager, which
// hears extent 1 for it on the accepting thread.
#pragma once

#include <atomic>

#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

class CReliableConnection;
class CSocketConnectionsProvider;

class CConnectionsServer : public IConnectionsListener, public ISocketTrafficHandler {
 public:
  CConnectionsServer();
  ~CConnectionsServer() override;
  CConnectionsServer(const CConnectionsServer&) = delete;
  CConnectionsServer& operator=(const CConnectionsServer&) = delete;

  // Set by the provider before StartServer. The provider registers the
  // server with the multiplexer; neither pointer is counted.
  void SetProvider(CSocketConnectionsProvider* pProvider) { m_pProvider.store(pProvider); }
  void SetProtocolManager(IConnectionProtocolManagement* pManager) { m_pManager.store(pManager); }

  // Listens on the local address (null or empty: any) and *piPort (0: any;
  // the port obtained is written back). False on failure (logged).
  [[nodiscard]] bool StartServer(const char* szLocalAddress, int* piPort);
  // Accepts one connection and announces it; null when none was accepted.
  // The connection lives by its registration and the manager's references:
  // the pointer is only safe to use when pKeep is given (it then holds one
  // reference).
  CReliableConnection* Accept(CStickyScope* pKeep = nullptr);

  // ---- IConnectionsListener ----
  void Disconnect() override;
  int GetPortNumber() override { return m_iPort.load(std::memory_order_relaxed); }

  // ---- ISocketTrafficHandler ----
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_iSocket.load(std::memory_order_acquire); }
  void* ReadInput() override;
  void ProcessInputObject(void* pObject) override {}
  void HandleOutput() override {}
  void HandleError() override {}

  bool IsListening() const { return m_bListening.load(std::memory_order_relaxed); }
  int GetLastError() const { return m_iLastError.load(std::memory_order_relaxed); }

 private:
  // Unregisters and closes the listening socket; accepted connections stay.
  void SafeCloseSocket();
  // Closes a descriptor left by a failed start.
  void CloseFailedSocket();

  std::atomic<CSocketConnectionsProvider*> m_pProvider;
  std::atomic<IConnectionProtocolManagement*> m_pManager;
  std::atomic<int> m_iSocket;
  std::atomic<int> m_iPort;
  std::atomic<int> m_iLastError;
  std::atomic<bool> m_bListening;
};
