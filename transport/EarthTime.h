// The unit's network time client (SNTP). CEarthTime keeps one query object,
// CETInterface, per local address on which the network can be reached; each
// resolves the time server's name, sends one SNTP request from a socket
// bound to its interface and address, and takes the first valid reply.
// A reply gives two things, both handed to the owner's probes: the global
// time (the server's clock in seconds since 1970) and a synchronisation
// pair that ties the server's clock to the unit's own microsecond
// timestamps. Nothing here sets a clock.
//
// Nothing retries by itself: an unanswered query waits for the owner's
// ResendTimeQueries (hourly) or for a new address.
//
// Locks: the earth time's results, the interface list and each interface
// have a mutex of their own, never held one inside another, and none is
// held while a probe, a receiver's Disconnect or a resolver's Disconnect
// runs (those wait for replies being delivered on other threads).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/PreciseTimer.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/HostAddressResolution.h"
#include "transport/NetworkInterfaces.h"

// Told the server's clock of each valid reply.
class IGlobalTimeProbe {
 public:
  // Seconds since 1970-01-01 UTC, as an unsigned 32-bit value (good until
  // 2106, across the NTP era turn of 2036).
  virtual void HandleGlobalTime(uint32_t uUnixSeconds) = 0;

 protected:
  ~IGlobalTimeProbe() = default;
};

// Told the synchronisation pair of each valid reply.
class ITimestampSyncProbe {
 public:
  // The server's midpoint time (NTP form, see CEarthTime::GetServerMidpointTime)
  // and the unit's timestamp (mu::GetTimestamp, microseconds) of the same moment.
  virtual void HandleTimestampSync(uint64_t ullNTPTime, long long llTimestamp) = 0;

 protected:
  ~ITimestampSyncProbe() = default;
};

class CEarthTime;

// What one valid reply gave.
struct SEarthTimeSample {
  std::string m_sServerAddress;
  uint64_t m_ullReceiveTime;         // T2, NTP
  uint64_t m_ullTransmitTime;        // T3, NTP
  unsigned long long m_ullRoundTrip;  // microseconds
  uint64_t m_ullServerMidpointTime;
  long long m_llLocalMidpointTimestamp;
};

// The query of one local address. Live objects are
// AutoDeleteThreadObjectImpl<CETInterface>: the list holds one reference,
// the resolver another while it waits for an answer.
class CETInterface : public IAddressResolutionHandler {
 public:
  // Neither the owner nor the provider is counted: the owner retires every
  // interface before it goes, and the provider outlives the owner.
  CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider,
               const wchar_t* wszInterfaceName, const char* szLocalAddress);
  CETInterface(const CETInterface&) = delete;
  CETInterface& operator=(const CETInterface&) = delete;

  // The identity: provider, interface name and local address (null as "").
  bool IsSame(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
              const char* szLocalAddress) const;

  // Resolves the owner's time server (port 123) and sends the request once
  // its address is known: at once for a dotted address or a hosts-file
  // entry, otherwise from HandleAddressResolved.
  void StartTimeQuery();
  // ---- IAddressResolutionHandler ----
  void HandleAddressResolved(const char* szAddress, const in_addr* pAddress) override;
  // Closes the sender, then the receiver, then the resolver; a later
  // StartTimeQuery opens them again.
  void Disconnect();
  // The interface left the list: it sends nothing more, and a resolver
  // answer still on its way is dropped. Disconnect follows.
  void Retire();

  // Checks a datagram of this interface's receiver. It counts only from the
  // server's address and port 123, and then only as the valid reply to the
  // request outstanding (see mu::ReadSntpReply); a second reply to the same
  // request is refused. True with the sample filled when it was taken.
  bool TakeReply(const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                 SEarthTimeSample& rSample);

  INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
  const std::wstring& GetInterfaceName() const { return m_wsInterfaceName; }
  const std::string& GetLocalAddress() const { return m_sLocalAddress; }
  std::string GetServerAddress();
  int GetLocalPort();
  bool IsQuerySent();
  bool IsReplyReceived();
  bool IsTimeObtained();

 protected:
  ~CETInterface() override;

 private:
  // Opens the receiver and sender when needed and sends a new request.
  void SendTimeQuery_Unprotected() REQUIRES(m_mtxInterface);
  // A member's value, read under the interface's lock.
  template <typename T>
  T ReadLocked(T CETInterface::*pMember) {
    CMutexProtection lock(m_mtxInterface);
    return this->*pMember;
  }

  CMutualExclusion m_mtxInterface;
  std::string m_sTimeServer GUARDED_BY(m_mtxInterface);
  const std::string m_sLocalAddress;  // empty: any
  std::string m_sServerAddress GUARDED_BY(m_mtxInterface);
  const std::wstring m_wsInterfaceName;  // empty: any
  INetworkConnectionsProvider* const m_pProvider;
  CStickyPtr<IPacketsReceiver> m_pReceiver GUARDED_BY(m_mtxInterface);
  CStickyPtr<IPacketsSender> m_pSender GUARDED_BY(m_mtxInterface);
  CStickyPtr<CHostAddressResolution> m_pResolver GUARDED_BY(m_mtxInterface);
  CEarthTime* const m_pOwner;
  int m_iLocalPort GUARDED_BY(m_mtxInterface);
  bool m_bQuerySent GUARDED_BY(m_mtxInterface);
  bool m_bReplyReceived GUARDED_BY(m_mtxInterface);
  bool m_bTimeObtained GUARDED_BY(m_mtxInterface);
  CPreciseTimer m_timerRoundTrip GUARDED_BY(m_mtxInterface);
  // The transmit timestamp of the request outstanding, while one is.
  uint64_t m_ullRequestTransmitTime GUARDED_BY(m_mtxInterface);
  bool m_bAwaitingReply GUARDED_BY(m_mtxInterface);
  bool m_bRetired GUARDED_BY(m_mtxInterface);
};

// The earth time's interfaces, in the order they appeared, each held by one
// reference. The list's lock is held only to change or copy it; the calls
// into the interfaces run on a copy, without it.
class CETInterfacesVector {
 public:
  CETInterfacesVector() = default;
  ~CETInterfacesVector();
  CETInterfacesVector(const CETInterfacesVector&) = delete;
  CETInterfacesVector& operator=(const CETInterfacesVector&) = delete;

  // The interface of that identity, appended when there is none (*pbAdded
  // tells which).
  CStickyPtr<CETInterface> FindOrAddInterface(CEarthTime* pOwner,
                                              INetworkConnectionsProvider* pProvider,
                                              const wchar_t* wszInterfaceName,
                                              const char* szLocalAddress, bool* pbAdded);
  // The interface a receiver belongs to: the provider, the receiver's
  // interface name and its listen address (null when none).
  CStickyPtr<CETInterface> FindInterface(IPacketsReceiver* pReceiver,
                                         INetworkConnectionsProvider* pProvider);
  // Removes, retires and disconnects the interface of that identity; false
  // when there is none.
  bool FindAndRemoveInterface(INetworkConnectionsProvider* pProvider,
                              const wchar_t* wszInterfaceName, const char* szLocalAddress);
  // StartTimeQuery on every interface.
  void ResendTimeQueries();
  // Disconnect on every interface; they stay in the list.
  void Disconnect();
  // Removes, retires and disconnects every interface.
  void RemoveAllInterfaces();
  // Every interface, copied in one hold of the lock.
  std::vector<CStickyPtr<CETInterface>> GetSnapshot();

 private:
  CMutualExclusion m_mtxList;
  std::vector<CStickyPtr<CETInterface>> m_vInterfaces GUARDED_BY(m_mtxList);
};

// The SNTP client. Live objects are AutoDeleteThreadObjectImpl<CEarthTime>
// (count 0 at creation); the owner sets the probes and the logger before the
// first address, and calls Disconnect before it lets the object go.
class CEarthTime : public IPacketParser, public INetworkAddressChangesListener {
 public:
  // A public pool of NTP servers.
  static constexpr const char* kDefaultTimeServer = "pool.ntp.org";
  // Seconds from 1900-01-01 (NTP) to 1970-01-01 (Unix).
  static constexpr uint32_t kNtpToUnixSeconds = 2208988800u;

  CEarthTime();
  CEarthTime(const CEarthTime&) = delete;
  CEarthTime& operator=(const CEarthTime&) = delete;

  // ---- Settings (none is counted; null: none) ----
  void SetXMLLogger(IXMLLogger* pLogger);
  void SetTimestampSyncProbe(ITimestampSyncProbe* pProbe);
  void SetGlobalTimeProbe(IGlobalTimeProbe* pProbe);
  // The time server's host name or dotted address, used from the next query
  // on; null or empty goes back to the default.
  void SetTimeServer(const char* szName);
  std::string GetTimeServer();

  // ---- INetworkAddressChangesListener ----
  // Finds or adds the interface of that provider, name and address, and
  // starts its query unless the time is known already.
  void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                               const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                               int iPriority, const char* szAddress) override;
  // Removes only the interface of that provider, name and address.
  void HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider,
                                const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                                int iPriority, const char* szAddress) override;
  // Closes every interface's sockets and resolver.
  void Disconnect() override;

  // ---- IPacketParser ----
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                     IReturnablePacket* pPacket) override;
  // None: the receiver reads into its own buffer.
  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override {
    return nullptr;
  }

  // Starts a query on every interface, also once the time is known.
  void ResendTimeQueries();

  // ---- Results ----
  bool IsTimeObtained();
  // The last valid reply's pair; false (and nothing written) before one.
  bool GetTimeSync(uint64_t& ullServerMidpointTime, long long& llLocalMidpointTimestamp);
  CETInterfacesVector& GetInterfaces() { return m_vInterfaces; }

  // ---- The arithmetic of a reply ----
  // (T2 + T3) modulo 2^64, shifted right by one. After 1968 the sum wraps,
  // so this is the mean minus 2^63: only differences of such values mean
  // anything, and that is all anyone uses.
  static uint64_t GetServerMidpointTime(uint64_t ullReceiveTime, uint64_t ullTransmitTime);
  // A difference of two NTP timestamps in microseconds, truncated toward 0.
  static long long GetNTPTimeDiffInMicroseconds(long long llNtpDifference);
  // The seconds of an NTP timestamp as seconds since 1970, modulo 2^32.
  static uint32_t GetUnixTimeFromNTPTime(uint64_t ullNtpTime);

 protected:
  ~CEarthTime() override;

 private:
  // Logs the reply ("Earth time") when the logger wants it.
  static void LogReply(IXMLLogger* pLogger, const SEarthTimeSample& rSample);

  CETInterfacesVector m_vInterfaces;
  CMutualExclusion m_mtxEarthTime;
  IXMLLogger* m_pLogger GUARDED_BY(m_mtxEarthTime);
  ITimestampSyncProbe* m_pTimestampSyncProbe GUARDED_BY(m_mtxEarthTime);
  IGlobalTimeProbe* m_pGlobalTimeProbe GUARDED_BY(m_mtxEarthTime);
  uint64_t m_ullServerMidpointTime GUARDED_BY(m_mtxEarthTime);
  long long m_llLocalMidpointTimestamp GUARDED_BY(m_mtxEarthTime);
  std::string m_sTimeServer GUARDED_BY(m_mtxEarthTime);
  bool m_bTimeObtained GUARDED_BY(m_mtxEarthTime);
};
