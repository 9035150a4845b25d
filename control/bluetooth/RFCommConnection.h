// One accepted RFCOMM client as a byte stream: the conversation of its
// server's manager reads and writes it like an accepted TCP connection.
//
// Sending never waits. Send writes what the non-blocking socket takes at
// once and keeps the rest, whole, in a bounded output buffer that the
// multiplexer flushes when the socket is writable; a Send that does not fit
// is refused (0) and nothing of it is kept. A peer that takes nothing of a
// waiting buffer for kSendWaitMs (no credits) has its socket shut down, so
// that the multiplexer ends the conversation as failed (extent 4): neither
// a conversation thread nor the multiplexer's thread is held by it.
//
// Threads: accepting, input reports, flushing and HandleError on the
// multiplexer's thread; Send, Receive and the queries from any conversation
// thread; Close from any. m_mx guards the socket, its server and the count
// of calls using the socket; the socket is closed only when no call uses it
// (the last one closes it), so a descriptor is never written after it was
// reused. m_mxSend guards the output buffer and keeps whole Sends in order;
// it is taken after m_mx is released (UseSocket) and never while the
// multiplexer or the manager is called.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

class CRFCommServer;

class CRFCommConnection : public IInternetConnection, public ISocketTrafficHandler {
 public:
  // How long a waiting output buffer may stay undrained.
  static constexpr int kSendWaitMs = 2000;
  // Output bytes kept while the socket is full.
  static constexpr int kOutputBufferBytes = 256 * 1024;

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
  // Input, and output while bytes wait. Called under the multiplexer's map
  // lock: shuts the socket of a peer that has not drained for kSendWaitMs
  // down (so that the poll reports the hang-up) and takes no lock.
  int GetEventFlags() override;
  int GetSocket() override { return m_iKey.load(std::memory_order_acquire); }
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  // Flushes the output buffer.
  void HandleOutput() override;
  void HandleError() override;

  // IInternetConnection
  void Disconnect() override { Close(); }
  // Bytes waiting in the output buffer; 0 once closed.
  int GetCurrentWriteQueueLength() override;
  // -1 when closed; 0 (nothing kept) when the bytes do not fit the output
  // buffer; otherwise iLength: what the socket did not take waits whole.
  // The handler, when given, is told at once with the result.
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  // -1 (a Send of any size is taken whole) while nothing waits and the
  // socket is writable; 0 when closed or the socket is full; else the room
  // left in the output buffer.
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return kOutputBufferBytes; }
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
  // Writes waiting bytes while the socket takes them; false on a socket
  // error (in iError).
  bool Flush_Unprotected(int iSocket, int& iError) REQUIRES(m_mxSend);
  // Whether waiting bytes have not moved for kSendWaitMs.
  bool IsStalled() const;

  mutable CMutualExclusion m_mx;
  int m_iSocket GUARDED_BY(m_mx) = -1;
  int m_iUsers GUARDED_BY(m_mx) = 0;
  // A socket closed while in use: the last user closes it.
  int m_iClosing GUARDED_BY(m_mx) = -1;
  CStickyPtr<CRFCommServer> m_pServer GUARDED_BY(m_mx);
  CMutualExclusion m_mxSend;
  // Waiting bytes are m_vOutput[m_nOutputHead..].
  std::vector<unsigned char> m_vOutput GUARDED_BY(m_mxSend);
  size_t m_nOutputHead GUARDED_BY(m_mxSend) = 0;
  std::atomic<int> m_iBuffered{0};
  // Raw time since when waiting bytes have not moved; 0 while none wait.
  std::atomic<long long> m_llStallSince{0};
  // Set once the socket was shut down for a stalled peer.
  std::atomic<bool> m_bStallDropped{false};
  std::atomic<bool> m_bStallLogged{false};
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
