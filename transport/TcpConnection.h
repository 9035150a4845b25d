// CReliableConnection: the TCP byte stream behind IInternetConnection, for
// outgoing connections (Connect) and for connections accepted by the TCP
// server (Attach). The descriptor is non-blocking and served by the socket
// multiplexer, with the connection as its own handler.
//
// Outgoing data is copied into a 256 KiB ring of blocks (a 40-byte header in
// front of each copy) and written whenever the descriptor takes data; every
// block's sender hears HandleTransportDone exactly once, when the block has
// left or was dropped because the connection closed (-787). Incoming data is
// not buffered: the protocol manager hears that input is waiting (extent 2)
// and reads it with Receive. A host name is resolved without blocking by the
// connection's own CHostAddressResolution; the connect starts when the
// answer arrives.
//
// Lifetime: like the multiplexer while the descriptor is registered, the
// resolver holds a reference on the connection while its answer is awaited
// and during the call that hands it over, so an answer on its way never
// reaches a freed connection. Releasing a connection that waits for a name
// therefore does not end the attempt: Disconnect does (as does the 5-second
// give-up in GetConnectionStatus).
//
// Locks: the connection lock guards the send path, the close step and the
// texts; no lock is held while the manager or a transport handler runs, so
// either may call back into the connection. GetEventFlags, which the
// multiplexer calls with its map lock held, reads only atomics and the
// ring's own lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/HostAddressResolution.h"
#include "transport/SocketTrafficListener.h"

class CSocketConnectionsProvider;

// The header in front of each block in the send queue (memory only, never
// on the wire). The payload follows the header; its offset is stored instead
// of a pointer so that the header keeps its 40-byte budget on 64-bit builds.
struct SPacketHeader {
  const void* m_pSource;         // the caller's data pointer, returned to the handler
  int m_iPayloadOffset;          // from the header's start to the copy
  int m_iLength;                 // payload bytes
  int m_iBytesSent;
  ETransportDone m_eDone;        // success, the errno of a failed send, or TcpBlockDropped
  long long m_llQueuedTime;      // raw nanoseconds
  IDataTransportHandler* m_pHandler;  // not counted, may be null
};
static_assert(sizeof(SPacketHeader) == 40, "the send queue budgets 40 bytes per block header");

class CReliableConnection : public IInternetConnection,
                            public IAddressResolutionHandler,
                            public ISocketTrafficHandler {
 public:
  enum { SendQueueSize = 262144, BlockHeaderSize = 40 };
  // A name whose answer has not come this long after the last query is
  // given up (GetConnectionStatus).
  enum { ResolutionTimeOutMicroseconds = 5000000 };
  // Results of one send step.
  enum ESendStepResult {
    SendNothingQueued = 1,
    SendFailed = 2,
    SendIncomplete = 3,
    SendBlockComplete = 4,
  };
  // Who opened the connection.
  enum ERole { RoleNone = 0, RoleOutgoing = 1, RoleAccepted = 2 };

  // The provider registers the connection with the multiplexer (may be null:
  // the connection is then never polled).
  explicit CReliableConnection(CSocketConnectionsProvider* pProvider);
  ~CReliableConnection() override;
  CReliableConnection(const CReliableConnection&) = delete;
  CReliableConnection& operator=(const CReliableConnection&) = delete;

  // ---- IInternetConnection ----
  std::string GetLocalAddress() const override;
  int GetLocalPort() const override { return m_iLocalPort.load(std::memory_order_relaxed); }
  void SetLocalAddress(const char* szAddress) override;
  void SetInterfaceName(const wchar_t* wszName) override;
  bool Connect(const char* szHost, bool bResolveNames, int iPort,
               IConnectionProtocolManagement* pManager) override;
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override;
  void ReleaseManager(IConnectionProtocolManagement* pManager) override;
  // Leaves input out of the poll while held (GetEventFlags); a close
  // clears it.
  bool HoldInput(bool bHold) override;

  // ---- IConnection ----
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override;
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return SendQueueSize - BlockHeaderSize; }
  long long GetOutputQueueDelayTime() override;

  // ---- ILink, IDisconnectable ----
  int GetCurrentWriteQueueLength() override;
  void Disconnect() override;

  // ---- ISocketTrafficHandler ----
  int GetEventFlags() override;
  int GetSocket() override { return m_iSocket.load(std::memory_order_acquire); }
  void* ReadInput() override;
  void ProcessInputObject(void* pObject) override {}
  void HandleOutput() override;
  void HandleError() override;

  // Adopts a descriptor accepted by a server: reports extent 1 to the
  // manager, then registers with the multiplexer. Used by the TCP server.
  void Attach(int iSocket, const char* szPeerAddress, int iPeerPort, bool bAccepted,
              IConnectionProtocolManagement* pManager);
  // ---- IAddressResolutionHandler ----
  // The answer of a host-name lookup: connects when still waiting for it.
  // The resolver calls it holding a reference on the connection.
  void HandleAddressResolved(const char* szAddress, const in_addr* pAddress) override;

  // Keep-alive, 256 KiB buffers each way, 1 s linger; results ignored.
  static void SetSocketOptions(int iSocket);

  // Diagnostics.
  int GetLastError() const { return m_iLastError.load(std::memory_order_relaxed); }
  ERole GetRole() const { return m_eRole.load(std::memory_order_relaxed); }
  int GetBlocksSent();

 private:
  // The texts a notification passes, copied under the lock.
  struct SPeerTexts {
    std::string sRemoteHost;
    std::string sRemoteAddress;
    std::string sLocalAddress;
    int iRemotePort = 0;
    int iLocalPort = 0;
  };

  bool ConnectToResolvedAddress();
  // Asks the resolver for the host; true when its address is known now
  // (then stored as the remote address).
  bool ResolveHost(const std::string& sHost, int iPort);
  // Cancels the resolver's query; with bRelease the resolver goes too.
  void CancelResolver(bool bRelease);
  void HandleConnectionOpen();
  // Calls the manager, counted, so that ReleaseManager can wait for it.
  void NotifyManager(IConnectionProtocolManagement::EConversationExtent eExtent);
  void SetManager(IConnectionProtocolManagement* pManager);
  void GetPeerTexts(SPeerTexts& texts);
  // Send steps, with the connection lock held.
  ESendStepResult SendNextPacket_Unprotected() REQUIRES(m_mtxConnection);
  ESendStepResult ContinueSendCurrentPacket_Unprotected() REQUIRES(m_mtxConnection);
  ESendStepResult SendCurrentRest_Unprotected() REQUIRES(m_mtxConnection);
  // Consumes the current block and tells its handler, with the lock given
  // up for the call; false when there was none.
  bool AckCurrentPacket_Unprotected() REQUIRES(m_mtxConnection);
  // Closes the descriptor and drops every queued block (-787). True when
  // this call closed a descriptor. Takes the connection lock.
  bool SafeCloseSocket();
  // The failure of a connect that was in progress, or an error or hang-up.
  void CloseOnError(int iError, bool bRequestFailed);
  bool HasCurrentBlock_Unprotected() const REQUIRES(m_mtxConnection) {
    m_mtxConnection.AssertHeld();
    return m_currentBlock.m_iLength != 0;
  }
  void RestartPeerActivityTimer();

  std::atomic<int> m_iSocket;
  std::atomic<int> m_iLastError;
  std::string m_sLocalAddress GUARDED_BY(m_mtxConnection);
  std::string m_sRemoteHost GUARDED_BY(m_mtxConnection);
  std::string m_sRemoteAddress GUARDED_BY(m_mtxConnection);
  std::wstring m_wsInterfaceName GUARDED_BY(m_mtxConnection);
  std::atomic<int> m_iLocalPort;
  std::atomic<int> m_iRemotePort;
  std::atomic<int> m_iReadEvents;
  int m_iBlocksSent GUARDED_BY(m_mtxConnection);
  std::atomic<bool> m_bInputArrived;
  std::atomic<bool> m_bWritable;
  std::atomic<bool> m_bInputHeld;
  bool m_bResolveNames GUARDED_BY(m_mtxConnection);
  // Mutable: the const text getters copy under it.
  mutable CMutualExclusion m_mtxConnection;
  sockaddr_in m_remoteSocketAddress GUARDED_BY(m_mtxConnection);
  // Raw time of the last readiness report (the peer-activity timer).
  std::atomic<long long> m_llPeerActivityTime;
  std::atomic<ERole> m_eRole;
  // All zero when none.
  SPacketHeader m_currentBlock GUARDED_BY(m_mtxConnection);
  std::atomic<EConnectionStatus> m_eStatus;
  CSocketConnectionsProvider* const m_pProvider;
  // The manager and its calls under way; the mutex is taken alone.
  CMutualExclusion m_mtxManager;
  IConnectionProtocolManagement* m_pManager GUARDED_BY(m_mtxManager);
  int m_iManagerCalls GUARDED_BY(m_mtxManager);
  CWinEvent m_evManagerCallEnded;  // set when one of them returns
  bool m_bSending GUARDED_BY(m_mtxConnection);
  void* m_pCurrentBlockPosition GUARDED_BY(m_mtxConnection);
  int m_iQueuedBlocks GUARDED_BY(m_mtxConnection);  // blocks in the ring
  // Set once at construction; the ring has its own lock.
  const CStickyPtr<CSafeStreamBuffer> m_pSendQueue;
  // Present while a host name is (or was last) resolved. The pointer is
  // guarded by the connection lock; its calls are made without, on a copy.
  CStickyPtr<CHostAddressResolution> m_pResolver GUARDED_BY(m_mtxConnection);
};

static_assert(sizeof(SPacketHeader) == CReliableConnection::BlockHeaderSize,
              "every queued block costs exactly one header of the send queue's budget");
