// The whois lookups of peer addresses: CAddressInformationMap keeps one
// CAddressInformationEntry per address, and each entry asks the whois
// servers (TCP port 43) on a thread of its own, "lookup address", starting
// at the first server and following referrals. The Connections page asks
// without waiting and shows what is known so far; the hub forgets an
// address when its connection ends.
//
// Threads and locks: LookupAddress and EraseAddress run on request and hub
// threads under the map's mutex (the provider and the server texts have
// their own). An entry's texts and state are written by its thread before
// the done event and read under the entry's lock. The query's connections
// call ManageConnectionProtocol on socket threads; that only signals events
// and fills the reply under the reply lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/HubServices.h"
#include "transport/ConnectionInterfaces.h"

// The ISO 3166-1 country names: {alpha-2 code, English short name (UTF-8)}.
struct SCountryRow {
  const char* szCode;
  const char* szName;
};
extern const SCountryRow g_CountryTable[249];
// The name of an upper-case alpha-2 code; null when the table has none.
const char* FindCountryName(const std::string& sCode);

class CAddressInformationEntry : public virtual ISticky,
                                       public CSimpleThread,
                                       public IConnectionProtocolManagement {
 public:
  using ELookupState = IAddressInformation::ELookupState;
  static constexpr int kReplySize = 65536;
  static constexpr int kMaxQueries = 10;
  static constexpr int kWhoisPort = 43;
  // The longest host name a referral may give.
  static constexpr size_t kMaxHostName = 253;

  // The waits of one query (milliseconds): for the connection, and for the
  // server to close it once the question was sent.
  struct SWaits {
    unsigned long ulConnect = 60000;
    unsigned long ulClose = 60000;
  };

  CAddressInformationEntry(const std::string& sAddress, const std::string& sFirstServer,
                           INetworkConnectionsProvider* pProvider, SWaits waits);
  CAddressInformationEntry(const CAddressInformationEntry&) = delete;
  CAddressInformationEntry& operator=(const CAddressInformationEntry&) = delete;

  // Starts the thread with a reference of its own; when it cannot start the
  // entry fails at once.
  void Start();
  // Waits up to ulMilliseconds for the end of the lookup; the state then.
  ELookupState WaitState(unsigned long ulMilliseconds);
  // The texts found (empty while pending).
  void GetTexts(std::string& sOrganisation, std::string& sCountry);

  int ThreadMain(void* pArgument) override;
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;

  // ---- Reply parsing (also used by the fuzz target) ----
  // The value of "Name:" at the reply's start or after a LF, to the line
  // end, trimmed; false when the field is absent.
  static bool FindTextFieldValue(const char* pReply, int iLength, const char* szName, std::string& sValue);
  // The first label of the first mail domain ("@name."), false when none.
  static bool FindCompanyNameFromEmailPattern(const char* pReply, int iLength, std::string& sName);
  // The next server a reply refers to: the first of "ReferralServer",
  // "refer", "whois" that is present, "whois://" cut; false without one,
  // and when the value is no plain host name (letters, digits, '-', '.',
  // at most 253 characters), so that a reply pointing elsewhere is final.
  static bool FindReferral(const char* pReply, int iLength, std::string& sServer);
  // Organisation and country of a final reply; false without organisation.
  static bool ParseFinalReply(const char* pReply, int iLength, std::string& sOrganisation, std::string& sCountry);

 protected:
  ~CAddressInformationEntry() override = default;

 private:
  // Bytes received from the server, 0 or -1 when nothing came.
  int QueryWhoIs(const std::string& sServer);
  // The kept connection of this query: the first connected one.
  IInternetConnection* OpenConnection(const std::string& sServer);
  void ReadInput(IInternetConnection* pConnection);
  void Finish(ELookupState eState, const std::string& sOrganisation, const std::string& sCountry);

  const std::string m_sAddress;
  const std::string m_sFirstServer;
  INetworkConnectionsProvider* const m_pProvider;
  const SWaits m_Waits;

  CMutualExclusion m_mtxEntry;
  ELookupState m_eState GUARDED_BY(m_mtxEntry) = IAddressInformation::LookupPending;
  std::string m_sOrganisation GUARDED_BY(m_mtxEntry);
  std::string m_sCountry GUARDED_BY(m_mtxEntry);

  // The reply of the current query; the socket threads fill it.
  CMutualExclusion m_mtxReply;
  std::vector<char> m_vReply GUARDED_BY(m_mtxReply);
  int m_iReplyLength GUARDED_BY(m_mtxReply) = 0;
  // Set once the query's connection is given up: late callbacks do nothing.
  bool m_bDetached GUARDED_BY(m_mtxReply) = true;
  int m_iBusyCallbacks GUARDED_BY(m_mtxReply) = 0;

  CWinEvent m_evDone;
  CWinEvent m_evConnected;  // also signalled by a close, so a failed connect ends the wait
  CWinEvent m_evClosed;
  CWinEvent m_evIdle;       // no callback inside the entry
};

class CAddressInformationMap : public IAddressInformation {
 public:
  static constexpr const char* kDefaultFirstServer = "whois.iana.org";

  CAddressInformationMap() = default;
  CAddressInformationMap(const CAddressInformationMap&) = delete;
  CAddressInformationMap& operator=(const CAddressInformationMap&) = delete;

  // Where new entries open their connections (not owned; null: none, and
  // every lookup fails).
  void SetConnectionsProvider(INetworkConnectionsProvider* pProvider);
  INetworkConnectionsProvider* GetConnectionsProvider();
  // The first server asked (a host name or dotted address).
  void SetFirstServer(const std::string& sHost);
  std::string GetFirstServer();
  void SetWaits(CAddressInformationEntry::SWaits waits);

  ELookupState LookupAddress(const std::string& sAddress, int iWaitMs, std::string& sOrganisation,
                             std::string& sCountry) override;
  bool EraseAddress(const std::string& sAddress) override;
  void Clear();
  // Entries in the map.
  int GetCount();

 protected:
  ~CAddressInformationMap() override { Clear(); }

 private:
  CMutualExclusion m_mtxMap;
  std::map<std::string, CStickyPtr<CAddressInformationEntry>> m_mapEntries GUARDED_BY(m_mtxMap);
  INetworkConnectionsProvider* m_pProvider GUARDED_BY(m_mtxMap) = nullptr;
  std::string m_sFirstServer GUARDED_BY(m_mtxMap) = kDefaultFirstServer;
  CAddressInformationEntry::SWaits m_Waits GUARDED_BY(m_mtxMap);
};
