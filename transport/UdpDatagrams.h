// UDP datagrams. CDatagramsListener is a bound UDP socket that the socket
// multiplexer polls; every datagram goes to the IPacketParser it was
// started with, read straight into a packet buffer that the parser lends
// (or into the listener's own buffer when it lends none). CDatagramSender
// sends to one target from its own socket or from a listener's socket, so
// that answers come back to that listener. CSocketRef is the counted
// descriptor a listener shares with the senders made from it.
//
// Every socket here is non-blocking: a datagram that vanishes between poll
// and the read never holds up a polling thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

class CHostAddressResolution;
class CSocketConnectionsProvider;

// A descriptor shared by a listener and its senders; the last Release
// closes it. Live objects are AutoDeleteThreadObjectImpl<CSocketRef>.
class CSocketRef : public virtual ISticky {
 public:
  explicit CSocketRef(int iSocket) : m_iSocket(iSocket) {}
  CSocketRef(const CSocketRef&) = delete;
  CSocketRef& operator=(const CSocketRef&) = delete;
  int GetSocket() const { return m_iSocket; }

 protected:
  ~CSocketRef() override;

 private:
  const int m_iSocket;  // -1 when none
};

// One datagram read but not yet processed.
struct SInPacketAttributes {
  struct sockaddr_in m_addrSource;
  int m_iAddressLength;
  int m_iDataLength;
  void* m_pData;  // inside the packet's buffer
  IReturnablePacket* m_pPacket;
};

// A fixed set of attribute records with a free list; bounds how many
// datagrams of one listener are between reading and processing at once.
class CDatagramAttributesPool {
 public:
  explicit CDatagramAttributesPool(int iCapacity = 5);
  CDatagramAttributesPool(const CDatagramAttributesPool&) = delete;
  CDatagramAttributesPool& operator=(const CDatagramAttributesPool&) = delete;

  // A free record marked in use, or null (counted as a failed allocation).
  [[nodiscard]] SInPacketAttributes* Allocate();
  // Gives a record back; a pointer that is not an in-use record of this
  // pool is ignored.
  void Free(SInPacketAttributes* pRecord);

  int GetCapacity() const { return m_iCapacity; }
  int GetUsed();
  int GetMostUsed();
  int GetFailedAllocations();

 private:
  struct SRecord {
    int m_iNextFree;  // -1 ends the list
    bool m_bInUse;
    SInPacketAttributes m_attributes;
  };

  int m_iFreeHead GUARDED_BY(m_mtxPool);
  const int m_iCapacity;
  int m_iUsed GUARDED_BY(m_mtxPool);
  int m_iMostUsed GUARDED_BY(m_mtxPool);
  int m_iFailedAllocations GUARDED_BY(m_mtxPool);
  std::vector<SRecord> m_vRecords GUARDED_BY(m_mtxPool);
  CMutualExclusion m_mtxPool;
};

// A UDP listener. Live objects are AutoDeleteThreadObjectImpl<
// CDatagramsListener> (count 0 at creation); the multiplexer holds one
// reference while the listener is registered.
class CDatagramsListener : public IPacketsReceiver, public ISocketTrafficHandler {
 public:
  enum { ReceiveBufferSize = 4096 };

  // Neither the provider nor the parser is counted; both must outlive the
  // listener's activity (until Disconnect or a failed restart).
  // Datagrams are handed to the parser without the listener's lock.
  CDatagramsListener(CSocketConnectionsProvider* pProvider, IPacketParser* pParser);
  CDatagramsListener(const CDatagramsListener&) = delete;
  CDatagramsListener& operator=(const CDatagramsListener&) = delete;

  // Opens, binds and (multicast) joins; see the .cpp. An empty or null
  // interface name binds to no device, an empty or null listen address to
  // any address (for multicast it names the group). Port 0 takes a port the
  // system chooses (GetPortNumber). The caller registers the listener with
  // the multiplexer afterwards.
  [[nodiscard]] bool StartListener(const wchar_t* wszInterfaceName, const char* szListenAddress,
                                   int iPort, bool bBlocking, bool bMulticast);

  // ---- IPacketsReceiver ----
  // Closes the socket and forgets provider and parser. It returns once no
  // call into the parser is under way on another thread, so the parser may
  // go as soon as it has returned; a call on the calling thread (Disconnect
  // from inside the parser) goes on. The caller must not hold a lock that
  // the parser's ProcessPacket waits for.
  void Disconnect() override;
  // A new sender (count 0) sharing this listener's socket.
  IPacketsSender* CreatePacketsSender() override;
  int GetPortNumber() override;
  std::string GetListenAddress() override;
  std::wstring GetInterfaceName() override;

  // ---- ISocketTrafficHandler ----
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_iSocket.load(std::memory_order_acquire); }
  void* ReadInput() override;
  void ProcessInputObject(void* pObject) override;
  void HandleOutput() override {}
  void HandleError() override;

  bool IsListening();
  int GetLastError();
  CDatagramAttributesPool& GetAttributesPool() { return m_poolAttributes; }

 protected:
  ~CDatagramsListener() override;

 private:
  // An interface row that a multicast join may use.
  struct SJoinInterface {
    std::wstring wsName;
    ENetworkInterfaceType eType;
    std::string sAddress;
  };
  struct SJoinPlan {
    bool bHasList = false;
    std::vector<SJoinInterface> vInterfaces;
  };

  // Copies the provider's interface rows (taken before the listener lock, so
  // the list's lock is never taken inside it).
  void GetJoinPlan(SJoinPlan& rPlan);
  bool StartListener_Unprotected(const wchar_t* wszInterfaceName, const char* szListenAddress,
                                 int iPort, bool bBlocking, bool bMulticast, const SJoinPlan& rPlan)
      REQUIRES(m_mtxListener);
  // Records and logs why a start failed; false.
  bool FailStart_Unprotected(const char* szStep, int iErrno) REQUIRES(m_mtxListener);
  void JoinMulticastGroups_Unprotected(const std::string& sGroup,
                                       const std::wstring& wsInterfaceName, const SJoinPlan& rPlan)
      REQUIRES(m_mtxListener);
  // Unregisters and closes; a restart keeps the provider and the parser.
  void SafeCloseSocket_Unprotected(bool bRestart) REQUIRES(m_mtxListener);
  // Hands one datagram to the parser (no lock held); the delivery was
  // counted by BeginDelivery_Unprotected when the parser was read.
  void Deliver(IPacketParser* pParser, CSocketConnectionsProvider* pProvider,
               const struct sockaddr_in& rSource, int iAddressLength, const void* pData,
               int iLength, IReturnablePacket* pPacket);
  void BeginDelivery_Unprotected() REQUIRES(m_mtxListener);
  // Until the deliveries of other threads have returned.
  void WaitForOtherDeliveries();

  CMutualExclusion m_mtxListener;
  std::atomic<int> m_iSocket;
  int m_iPort GUARDED_BY(m_mtxListener);
  std::string m_sListenAddress GUARDED_BY(m_mtxListener);
  std::wstring m_wsInterfaceName GUARDED_BY(m_mtxListener);
  int m_iLastError GUARDED_BY(m_mtxListener);
  bool m_bListening GUARDED_BY(m_mtxListener);
  bool m_bBlocking GUARDED_BY(m_mtxListener);
  bool m_bMulticast GUARDED_BY(m_mtxListener);
  CStickyPtr<CSocketRef> m_pSharedSocket GUARDED_BY(m_mtxListener);
  CSocketConnectionsProvider* m_pProvider GUARDED_BY(m_mtxListener);
  IPacketParser* m_pParser GUARDED_BY(m_mtxListener);
  CDatagramAttributesPool m_poolAttributes;
  int m_iDeliveries GUARDED_BY(m_mtxListener);  // parser calls under way
  CWinEvent m_evDeliveryEnded;                  // set when one of them returns
  // Used only by the thread serving the listener's input (the multiplexer
  // serves a handler on one thread at a time), also after the lock is given
  // up for the parser's call.
  unsigned char m_abReceiveBuffer[ReceiveBufferSize];
};

// A UDP sender aimed at one target. Live objects are
// AutoDeleteThreadObjectImpl<CDatagramSender> (count 0 at creation). Its
// user serialises SetTarget and Send; the socket itself is under the
// sender's lock, since a connection may disconnect the sender while its
// packet stream sends on another thread (a closed descriptor's number can be
// another socket's by then). The handler is told with the lock released.
class CDatagramSender : public IPacketsSender {
 public:
  explicit CDatagramSender(CSocketConnectionsProvider* pProvider);
  CDatagramSender(const CDatagramSender&) = delete;
  CDatagramSender& operator=(const CDatagramSender&) = delete;

  // ---- IPacketsSender ----
  void Disconnect() override { Close(); }
  bool SetTarget(const char* szHost, bool bResolveNames, bool bBroadcast, int iPort) override;
  // Sends exactly iLength bytes of pData as one datagram (the trailing
  // buffers provider is not used). The handler, when given, is told before
  // Send returns: (data, bytes sent, 0), (data, 0, -797) for an unresolved
  // target, (data, 0, -789) when nothing was written, (data, -1, errno) on
  // failure.
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
           ITrailingBuffersProvider* pTrailing) override;
  const char* GetPreciseRemoteAddress() override { return m_sTargetAddress.c_str(); }
  int GetLocalPortNumber() override {
    CMutexProtection lock(m_mtxSocket);
    return m_iLocalPort;
  }
  bool IsReadyToSend() override {
    CMutexProtection lock(m_mtxSocket);
    return m_iSocket != -1 && IsTargetKnown();
  }

  // Uses a listener's socket from now on (closing the current one).
  void SetSocket(CSocketRef* pSocket);
  // What the listener that made this sender hands over.
  void SetLocalEndpoint(const std::string& sLocalAddress, const std::wstring& wsInterfaceName,
                        int iLocalPort);

 protected:
  ~CDatagramSender() override;

 private:
  bool IsTargetKnown() const { return !m_sTargetAddress.empty(); }
  // Resolves the target host; true when its address is known.
  bool TranslateAddressNameToNumbers();
  bool OpenOwnSocket_Unprotected(int& rErrno) REQUIRES(m_mtxSocket);
  void ReadLocalPort_Unprotected() REQUIRES(m_mtxSocket);
  void Close();
  void Close_Unprotected() REQUIRES(m_mtxSocket);

  CMutualExclusion m_mtxSocket;
  struct sockaddr_in m_addrTarget;
  int m_iSocket GUARDED_BY(m_mtxSocket);
  bool m_bTargetSet;
  bool m_bOwnSocket GUARDED_BY(m_mtxSocket);
  bool m_bBroadcast;
  bool m_bResolveNames;
  std::string m_sLocalAddress;
  std::wstring m_wsInterfaceName;
  std::string m_sTargetHost;
  std::string m_sTargetAddress;  // dotted, empty until known
  int m_iLocalPort GUARDED_BY(m_mtxSocket);
  int m_iTargetPort;
  CStickyPtr<CSocketRef> m_pSharedSocket GUARDED_BY(m_mtxSocket);  // null for an own socket
  // With the local address and interface name, what the resolver is given.
  CSocketConnectionsProvider* m_pProvider;
  // Made when a target name first needs resolving.
  CStickyPtr<CHostAddressResolution> m_pResolver;
};
