// One accepted RFCOMM client as a byte stream: the conversation of its
// server's manager reads and writes it like an accepted TCP connection.
//
// The socket is non-blocking. Send writes at once from the sending thread
// and waits for room at most kSendWaitMs in all; a peer that takes nothing
// for that long (no credits) has its connection shut down, so that the
// multiplexer ends it as failed (extent 4) and no thread is held.
//
// Threads: accepting, input reports and HandleError on the multiplexer's
// thread; Send, Receive and the queries from any conversation thread; Close
// from any. m_mx guards the socket, its server and the count of Sends in
// progress; the socket is closed only when no Send uses it (the last one
// closes it), so a descriptor is never written after it was reused.
// m_mxSend keeps whole Sends in order; neither lock is held while the
// other is taken, nor while the multiplexer or the manager is called.
#pragma once

#include <atomic>
#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

class CRFCommServer;

class CRFCommConnection : public IInternetConnection, public ISocketTrafficHandler {
 public:
  static constexpr int kSendWaitMs = 2000;

  CRFCommConnection() = default;
  ~CRFCommConnection() override;
  CRFCommConnection(const CRFCommConnection&) = delete;
  CRFCommConnection& operator=(const CRFCommConnection&) = delete;

  // Accepts a client on the server's socket; reports extent 1. False
  // (logged) when the accept failed.
  bool Accept(CRFCommServer& server);
  // Unregisters through the server, lets the server go and closes.
  void Close();

  // ISocketTrafficHandler
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_iKey.load(std::memory_order_acquire); }
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override;

  // IInternetConnection
  void Disconnect() override { Close(); }
  int GetCurrentWriteQueueLength() override { return 0; }
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return 0; }
  long long GetOutputQueueDelayTime() override { return 0; }
  std::string GetLocalAddress() const override;
  int GetLocalPort() const override;
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override;

  std::string GetPeerAddress() const { return m_sPeerAddress; }
  int GetPeerChannel() const { return m_iPeerChannel; }

 private:
  // The socket for one call, counted as in use; -1 when closed.
  int UseSocket();
  void EndUse(int iSocket);
  void Report(IConnectionProtocolManagement::EConversationExtent eExtent);
  void NotePeer();

  mutable CMutualExclusion m_mx;
  int m_iSocket GUARDED_BY(m_mx) = -1;
  int m_iUsers GUARDED_BY(m_mx) = 0;
  // A socket closed while in use: the last user closes it.
  int m_iClosing GUARDED_BY(m_mx) = -1;
  CStickyPtr<CRFCommServer> m_pServer GUARDED_BY(m_mx);
  CMutualExclusion m_mxSend;
  // The multiplexer's key: the socket from the accept until unregistered.
  std::atomic<int> m_iKey{-1};
  std::atomic<bool> m_bInputPending{false};
  std::atomic<long long> m_llPeerTime{0};
  // Written by Accept before the connection is reported, then only read.
  std::string m_sPeerAddress;
  int m_iPeerChannel = -1;
  std::string m_sLocalAddress;
  int m_iLocalPort = 0;
};

}  // namespace BT
