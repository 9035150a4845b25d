// The vocabulary in which the program talks about connections, whatever
// carries them (TCP sockets, the loss-less packet stream over UDP, secure
// layers, Bluetooth and USB links, files and pipes): byte streams
// (IInternetConnection), listening servers (IConnectionsListener), datagram
// endpoints (IPacketsReceiver, IPacketsSender), their consumers
// (IConnectionProtocolManagement, IPacketParser) and their source
// (INetworkConnectionsProvider, declared with IDisconnectable in
// core/TransportInterfaces.h so that the core library can use them). The
// packet buffer hand-overs (IReturnablePacket, ITrailingBuffersProvider) are
// in core/PacketBufferInterfaces.h, shared with the packet library.
//
// Every interface derived from IDisconnectable is reference counted; the
// managers, parsers and providers are not. Creations start with a count of
// 0 and the caller takes the first reference.
#pragma once

#include <string>
#include <vector>

#include "core/PacketBufferInterfaces.h"  // IReturnablePacket, ITrailingBuffersProvider
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "core/TransportInterfaces.h"

// An ordered list of narrow texts (name servers, complete message texts).
class CStringsVector : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};

// What a transport tells IDataTransportHandler::HandleTransportDone about a
// block: success, the system error number of a failed send (any positive
// value, see TransportDoneFromErrno), or one of the named codes below. The
// handler receives the plain value (TransportDoneValue).
enum class ETransportDone : int {
  Success = 0,
  // The file connections' "fewer bytes were written than asked"; their
  // handlers only tell it from 0.
  FileShortWrite = 1,
  TcpBlockDropped = -787,      // a queued TCP block was dropped: its connection closed
  UdpNothingSent = -789,       // a UDP send wrote nothing
  UdpTargetUnresolved = -797,  // the UDP target address is still unresolved
};

// The done code of a send that failed with this errno.
constexpr ETransportDone TransportDoneFromErrno(int iErrno) {
  return static_cast<ETransportDone>(iErrno);
}
// The value a handler receives.
constexpr int TransportDoneValue(ETransportDone eDone) { return static_cast<int>(eDone); }

// The named codes as handlers receive them.
constexpr int TDE_TcpBlockDropped = TransportDoneValue(ETransportDone::TcpBlockDropped);
constexpr int TDE_UdpNothingSent = TransportDoneValue(ETransportDone::UdpNothingSent);
constexpr int TDE_UdpTargetUnresolved = TransportDoneValue(ETransportDone::UdpTargetUnresolved);

// Tells the handler, when there is one, that the transport has finished
// with pData after iBytes bytes.
inline void TellTransportDone(IDataTransportHandler* pHandler, const void* pData, int iBytes,
                              ETransportDone eDone) {
  if (pHandler) pHandler->HandleTransportDone(pData, iBytes, TransportDoneValue(eDone));
}

// A channel with a send queue.
class ILink : public IDisconnectable {
 public:
  // Bytes accepted for sending and not yet sent.
  virtual int GetCurrentWriteQueueLength() = 0;
};

// A byte stream.
class IConnection : public ILink {
 public:
  enum EConnectionStatus : int {
    ConnectionDisconnected = 1,
    ConnectionConnecting = 2,  // resolving the host or waiting for the connect
    ConnectionConnected = 3,
  };
  // GetReadQueueStatus values.
  enum EReadQueueStatus : int {
    ReadQueueNotReadable = 0,  // still connecting
    ReadQueueEnded = 2,        // no more input will come
    ReadQueueEmpty = 3,        // open, nothing to read now
    ReadQueueHasInput = 4,     // input is waiting
  };
  // Reconnect results.
  enum EReconnectResult : int {
    ReconnectStarted = 0,
    ReconnectFailed = 1,
    ReconnectNotPossible = 2,
  };

  // Queues or sends iLength bytes; returns the bytes accepted (0: none, and
  // the data stays the caller's to send again or drop).
  // The handler, when given, is told when the transport has finished with
  // the data (pData is passed back to it).
  [[nodiscard]] virtual int Send(const void* pData, int iLength,
                                 IDataTransportHandler* pHandler) = 0;
  // Bytes read now (0: nothing available, or the channel closed).
  virtual int Receive(void* pBuffer, int iSize) = 0;
  virtual EConnectionStatus GetConnectionStatus() = 0;
  virtual EReconnectResult Reconnect() = 0;
  virtual EReadQueueStatus GetReadQueueStatus() = 0;
  // Bytes that can be read now.
  virtual int GetAvailableReadQueueLength() = 0;
  // The largest length Send accepts now.
  virtual int GetAvailableWriteQueueLength() = 0;
  // The largest length Send can ever accept.
  virtual int GetMaxWriteQueueLength() = 0;
  // How long the oldest unsent data has waited, raw nanoseconds.
  virtual long long GetOutputQueueDelayTime() = 0;
};

class IConnectionProtocolManagement;

// A byte stream over IP.
class IInternetConnection : public IConnection {
 public:
  // Dotted local address text, copied: the polling thread may fill it in
  // while the caller reads it.
  virtual std::string GetLocalAddress() const = 0;
  virtual int GetLocalPort() const = 0;
  // The local address for the next outgoing connect (null or empty: any).
  virtual void SetLocalAddress(const char* szAddress) = 0;
  // The interface for the next outgoing connect (null or empty: none).
  virtual void SetInterfaceName(const wchar_t* wszName) = 0;
  // True when connected or on the way (completion is reported as extent
  // 1), false when the attempt failed at once. A host that is not dotted
  // IPv4 text is resolved only when bResolveNames is set.
  virtual bool Connect(const char* szHost, bool bResolveNames, int iPort,
                       IConnectionProtocolManagement* pManager) = 0;
  // At least this long since the peer was last heard of.
  virtual bool HasTimePassedSincePeerNotification(long long llMicroseconds) = 0;
  // For a manager about to go away: the connection calls pManager no more,
  // and a call already under way on another thread has returned when this
  // returns. The caller must hold no lock that the manager's calls take.
  // A connection that calls its manager only on the caller's own thread
  // has nothing to do.
  virtual void ReleaseManager(IConnectionProtocolManagement* pManager) {}
  // For a manager whose own buffer is full: while held, waiting input is
  // not reported (extent 2) and stays in the socket; releasing reports it
  // again. Without this, input the manager leaves unread is reported again
  // at once, round after round. False: this connection cannot hold its
  // input (it is not served by readiness).
  virtual bool HoldInput(bool bHold) { return false; }
};

// A listening server.
class IConnectionsListener : public IDisconnectable {
 public:
  virtual int GetPortNumber() = 0;
};

class IPacketsSender;

// A bound UDP socket that hands datagrams to an IPacketParser.
class IPacketsReceiver : public IDisconnectable {
 public:
  // A new sender on this receiver's socket (so answers come back here).
  virtual IPacketsSender* CreatePacketsSender() = 0;
  virtual int GetPortNumber() = 0;
  // The local address given when starting (empty: any), copied: a restart
  // after a socket error sets it again on a polling thread.
  virtual std::string GetListenAddress() = 0;
  // The interface bound to (empty: none), copied for the same reason.
  virtual std::wstring GetInterfaceName() = 0;
};

// A UDP sender aimed at one target.
class IPacketsSender : public IDisconnectable {
 public:
  // True when the target address is known at once.
  virtual bool SetTarget(const char* szHost, bool bResolveNames, bool bBroadcast, int iPort) = 0;
  // Bytes sent; 0 or -1 when nothing was sent.
  virtual int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                   ITrailingBuffersProvider* pTrailing) = 0;
  // The dotted target address once known.
  virtual const char* GetPreciseRemoteAddress() = 0;
  virtual int GetLocalPortNumber() = 0;
  // A socket exists and the target address is known.
  virtual bool IsReadyToSend() = 0;
};

// The consumer of received datagrams.
class IPacketParser {
 public:
  // One datagram. With a packet, the data lies in its buffer and the parser
  // owns it (keeps it or gives it back with ReturnPacket).
  virtual void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                             const char* szRemoteAddress, int iRemotePort, const void* pData,
                             int iLength, IReturnablePacket* pPacket) = 0;
  // A packet whose buffer the next datagram is read into (*piSize: room in
  // and out), or null to let the receiver use its own buffer.
  virtual IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) = 0;

 protected:
  ~IPacketParser() = default;
};

// The receiver of a connection's events.
class IConnectionProtocolManagement {
 public:
  enum EConversationExtent : int {
    ExtentSetUp = 0,     // prepare the conversation, no input or output yet
    ExtentOpened = 1,    // outgoing connect completed, or accepted
    ExtentInput = 2,     // input can be read now with Receive
    ExtentOutput = 3,    // everything queued was sent, more may be queued
    ExtentClosed = 4,    // the connection has closed (already closed)
    ExtentConverse = 5,  // converse to the end on the calling thread
  };

  // Called on the thread that noticed the event, with no lock of the
  // connection held; the manager may call back into the connection.
  // bAccepted: a server of this unit accepted it. szRemoteHost: the text the
  // connection was opened with (the peer's dotted address when accepted);
  // szRemoteAddress: the dotted address used.
  virtual void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                        const char* szRemoteAddress, int iRemotePort,
                                        const char* szLocalAddress, int iLocalPort,
                                        IInternetConnection* pConnection,
                                        EConversationExtent eExtent,
                                        INetworkConnectionsProvider* pProvider) = 0;

 protected:
  ~IConnectionProtocolManagement() = default;
};
