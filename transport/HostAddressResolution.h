// Host-name resolution that never blocks the polling thread. A dotted IPv4
// name is converted at once, then the hosts file is consulted, and otherwise
// the resolver sends its own query over UDP and returns: a name with a dot
// goes to the name servers of the provider (DNS, port 53), a name without
// one is asked by NetBIOS name query broadcast (port 137). The answer comes
// back through the socket multiplexer, is handed to the waiting
// IAddressResolutionHandler and is kept for the next call with that name.
//
// Every query carries a fresh random identifier; an answer counts only when
// it comes from where a query went, on the query's port, with its
// identifier, and repeats the question.
//
// Each user owns its own resolver (TCP connections and UDP senders to named
// hosts, the network time query, messaging contexts, remote file systems,
// the VPN start). Live objects are AutoDeleteThreadObjectImpl<
// CHostAddressResolution>, created with a count of 0.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/PreciseTimer.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/DnsMessage.h"

// The receiver of an answer that was not known when it was asked for. It is
// counted: the resolver holds a reference on it while it waits for an
// answer and for the length of the call (see Resolve).
class IAddressResolutionHandler : public virtual ISticky {
 public:
  // The dotted text and the value (network order) of the address found.
  virtual void HandleAddressResolved(const char* szAddress, const in_addr* pAddress) = 0;

 protected:
  ~IAddressResolutionHandler() override = default;
};

class CHostAddressResolution : public IPacketParser, public IDisconnectable {
 public:
  // What the owner will do with the address (recorded only).
  enum EServiceType : int {
    ServiceNone = 0,
    ServiceTcp = 1,  // will open a TCP connection to it
    ServiceUdp = 2,  // will send UDP datagrams to it
  };
  // GetState values. Every state but StateAnswered keeps the resolver ready
  // for answers and for a retry after RetryMicroseconds.
  enum EState : int {
    StateAnswered = 0,
    StateSendIncomplete = 4,  // the last query could not be sent in full
    StateExamining = 5,
    StateEmptyDatagram = mu::NAR_Empty,
    StateShortDatagram = mu::NAR_TooShort,
    StateNotAnAnswer = mu::NAR_NotAnAnswer,
    StateNoAnswerRecords = mu::NAR_NoAnswers,
    StateUnparsable = mu::NAR_Unparsable,
    StateQuerySent = 18,
    StateIdle = 19,  // nothing asked yet
  };
  enum {
    DnsPort = 53,
    NetBiosPort = 137,
    RetryMicroseconds = 3000000,  // the same name is asked again after this
  };

  CHostAddressResolution();
  CHostAddressResolution(const CHostAddressResolution&) = delete;
  CHostAddressResolution& operator=(const CHostAddressResolution&) = delete;

  // Set by the owner before use. The provider is not counted and must
  // outlive the resolver's queries; without one no query is sent.
  void SetProvider(INetworkConnectionsProvider* pProvider);
  // The local address the query socket is bound to and that filters the
  // broadcast addresses (null or empty: any).
  void SetLocalAddress(const char* szAddress);
  // The interface the query socket is bound to and that selects the name
  // servers and broadcast addresses (null or empty: any).
  void SetInterfaceName(const wchar_t* wszName);
  void SetServiceType(EServiceType eType);
  EServiceType GetServiceType();
  // The addresses NetBIOS queries go to, in place of the broadcast addresses
  // of the provider's interfaces and 255.255.255.255; null goes back to those.
  void SetBroadcastAddresses(const CStringsVector* pAddresses);
  // The ports queries go to and answers must come from (DnsPort and
  // NetBiosPort unless changed, e.g. for a name server on another port).
  void SetServerPorts(int iDnsPort, int iNetBiosPort);

  // True when the address is known now: it is written to *pOut (when not
  // null) and the handler is not called. False while a query is under way
  // (the handler, when given, hears of the answer once) or when none could
  // be made; the owner asks again later. The port is the owner's, for
  // information. The handler replaces any earlier one, also by null.
  //
  // The handler is registered while an answer can still come (a query
  // socket is open): from this call until the answer is taken, Disconnect,
  // the next Resolve, or the resolver's end. The resolver holds one
  // reference on it for that time and keeps it through the call, so an
  // answer already on its way never reaches a freed handler, however the
  // owner's references go meanwhile. An owner that is its own resolver's
  // handler is therefore kept alive by a waiting query; it ends the wait
  // with Disconnect. The call runs on the thread that takes the answer,
  // without the resolver's lock, and may still be running when another
  // thread's next call already returns true. References are taken and
  // dropped outside the resolver's lock.
  bool Resolve(const char* szName, int iPort, in_addr* pOut, IAddressResolutionHandler* pHandler);

  // ---- IDisconnectable ----
  // Closes the query socket and drops the registered handler; the pending
  // name is asked again once RetryMicroseconds have passed since its last
  // query. It returns once an answer being handed over on another thread
  // has been (the resolver may be freed then), so the caller must not hold
  // a lock that the handler takes.
  void Disconnect() override;

  // ---- IPacketParser ----
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                     IReturnablePacket* pPacket) override;
  // None: the listener reads into its own buffer.
  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override {
    return nullptr;
  }

  // The hosts file of the unit (under its root when read): "/etc/hosts".
  static bool GetHostsFilePath(std::wstring& wsPath);
  // The address text of the first line of the hosts file that names the
  // host (exact, case-sensitive) and whose address is IPv4 text.
  static bool FindHostInHostsFile(const char* szName, std::string& sAddress);
  // The same over the file's content.
  static bool FindHostInHostsText(const char* pText, size_t uLength, const char* szName,
                                  std::string& sAddress);

  EState GetState();
  std::string GetPendingName();
  // The dotted text of the last address found (or the name itself when it
  // was IPv4 text).
  std::string GetResolvedAddressText();
  // True when at least that long has passed since the last query was sent.
  bool HasTimePassedSinceQuery(long long llMicroseconds);

 protected:
  ~CHostAddressResolution() override;

 private:
  // One query datagram sent for the pending name.
  struct SSentQuery {
    std::string m_sAddress;  // where it went (dotted)
    int m_iPort;
    unsigned short m_usId;
  };
  // What one attempt to ask for the pending name did.
  enum ELookupResult : int {
    LookupQuerySent = 0,
    LookupBadServerAddress = 1,
    LookupNoProvider = 15,
    LookupNoListener = 16,
    LookupNoSender = 17,
    LookupNoServers = 20,
    LookupBadName = 21,
  };

  // Return true when the address is known now; the caller holds the lock.
  bool Lookup_Unprotected(const std::string& sName, in_addr* pOut) REQUIRES(m_mtxResolver);
  // bNewName: the name was not asked before (a refusal is logged then).
  ELookupResult AskNameServers_Unprotected(const std::string& sName, bool bNewName)
      REQUIRES(m_mtxResolver);
  ELookupResult AskByBroadcast_Unprotected(const std::string& sName) REQUIRES(m_mtxResolver);
  void CollectBroadcastAddresses_Unprotected(CStringsVector& vTargets) REQUIRES(m_mtxResolver);
  ELookupResult SendQuery_Unprotected(const std::string& sName, const std::string& sTarget,
                                      int iPort, bool bNetBios) REQUIRES(m_mtxResolver);
  // True when the datagram comes from where a query of the pending name went.
  bool IsFromQueryTarget_Unprotected(const char* szRemoteAddress, int iRemotePort,
                                     const unsigned char* pData, int iLength) const
      REQUIRES(m_mtxResolver);
  // Unhooks the query socket; CloseQueryListener then closes and releases
  // it without the lock (its Disconnect waits for answers being delivered).
  IPacketsReceiver* TakeQueryListener_Unprotected() REQUIRES(m_mtxResolver);
  static void CloseQueryListener(IPacketsReceiver* pListener);
  // Unregisters the handler; the caller releases the returned reference
  // once the lock is given up (null when none was registered).
  IAddressResolutionHandler* TakeHandler_Unprotected() REQUIRES(m_mtxResolver);

  CMutualExclusion m_mtxResolver;
  std::string m_sLocalAddress GUARDED_BY(m_mtxResolver);
  std::string m_sPendingName GUARDED_BY(m_mtxResolver);
  std::string m_sResolvedAddress GUARDED_BY(m_mtxResolver);
  std::wstring m_wsInterfaceName GUARDED_BY(m_mtxResolver);
  INetworkConnectionsProvider* m_pProvider GUARDED_BY(m_mtxResolver);
  CStickyPtr<IPacketsReceiver> m_pQueryListener GUARDED_BY(m_mtxResolver);
  // One reference held. It is moved in and out under the lock and counted
  // outside it (a handler's count may take a lock of its own), which a
  // CStickyPtr cannot do.
  IAddressResolutionHandler* m_pHandler GUARDED_BY(m_mtxResolver);
  in_addr m_address GUARDED_BY(m_mtxResolver);
  CPreciseTimer m_timerRetry GUARDED_BY(m_mtxResolver);
  EServiceType m_eServiceType GUARDED_BY(m_mtxResolver);
  unsigned char m_abQuery[mu::DnsQueryBufferSize] GUARDED_BY(m_mtxResolver);
  EState m_eState GUARDED_BY(m_mtxResolver);
  // Of the pending name, oldest first.
  std::vector<SSentQuery> m_vSentQueries GUARDED_BY(m_mtxResolver);
  bool m_bBroadcastOverride GUARDED_BY(m_mtxResolver);
  CStringsVector m_vBroadcastAddresses GUARDED_BY(m_mtxResolver);
  int m_iDnsPort GUARDED_BY(m_mtxResolver);
  int m_iNetBiosPort GUARDED_BY(m_mtxResolver);
};
