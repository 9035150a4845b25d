// The whois lookups (see AddressInformation.h).
#include "admin/AddressInformation.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextHelpers.h"

namespace {

// Finds out which organisation and country an address belongs to by asking whois servers.
// LookupAddress answers local addresses itself; for others it finds or creates an entry, starts it
// outside the map's lock and waits as long as the caller allows. The entry's thread connects,
// sends the address, gathers the reply, then follows a referral or parses the final text, and
// Finish publishes the result. Socket callbacks work on the same reply buffer and wake the thread
// through events, and a query waits until they have left before it releases its connection.
constexpr char kWhoisPrefix[] = "whois://";
constexpr int kWhoisPrefixLength = 8;

bool IsPlainHostName(const std::string& sHost) {
  if (sHost.empty() || sHost.size() > CAddressInformationEntry::kMaxHostName) return false;
  for (const char c : sHost) {
    const bool bLetterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A colon or slash fails here, so a referral that carries a port or a path is refused and
    // FindReferral leaves the reply as the final one.
    if (!bLetterOrDigit && c != '-' && c != '.') return false;
  }
  return true;
}

// The fixed answers that need no lookup; false for an address to ask about.
bool FixedAnswer(const std::string& sAddress, std::string& sOrganisation, std::string& sCountry) {
  if (sAddress.empty()) {
    sOrganisation = sCountry = "None";
  } else if (sAddress == "127.0.0.1") {
    sOrganisation = "Local Host";
    sCountry = "Local";
  } else if ((sAddress.size() > 3 && sAddress.compare(0, 3, "10.") == 0) ||
             (sAddress.size() >= 9 && sAddress.compare(0, 8, "192.168.") == 0)) {
    // The size tests ask for at least one character after the prefix: "10.1" is local, while a
    // bare "10." goes on to a lookup.
    sOrganisation = sCountry = "Local";
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The comparison is case-sensitive, so LookupAddress upper-cases the code first. The result points
// into the table and must not be freed.
const char* FindCountryName(const std::string& sCode) {
  for (const SCountryRow& row : g_CountryTable) {
    if (sCode == row.szCode) return row.szName;
  }
  return nullptr;
}

// ---- Entry ----------------------------------------------------------------------------------

CAddressInformationEntry::CAddressInformationEntry(const std::string& sAddress, const std::string& sFirstServer,
                                                   INetworkConnectionsProvider* pProvider, SWaits waits)
    : m_sAddress(sAddress), m_sFirstServer(sFirstServer), m_pProvider(pProvider), m_Waits(waits) {
  // No callback is inside a new entry, so it starts out idle; ManageConnectionProtocol resets the
  // event when the first one enters.
  m_evIdle.Signal();
}

void CAddressInformationEntry::Start() {
  FUNC_STATE_ENTRY("AIE::Start");
  // Taken before the thread starts, because ThreadMain may reach its own Release before
  // StartThread has returned here.
  AddRef();  // the thread's, given back at its end
  if (StartThread("lookup address", nullptr, nullptr)) return;
  // With no thread running, nobody else would signal m_evDone, and callers would sit out their
  // whole wait on a pending entry.
  Finish(IAddressInformation::LookupFailed, std::string(), std::string());
  Release();
}

IAddressInformation::ELookupState CAddressInformationEntry::WaitState(unsigned long ulMilliseconds) {
  // The result of the wait is ignored because the state read under the lock decides: after a
  // timeout it is simply still LookupPending.
  if (ulMilliseconds > 0) (void)m_evDone.Wait(ulMilliseconds);
  CMutexProtection lock(m_mtxEntry);
  return m_eState;
}

void CAddressInformationEntry::GetTexts(std::string& sOrganisation, std::string& sCountry) {
  CMutexProtection lock(m_mtxEntry);
  sOrganisation = m_sOrganisation;
  sCountry = m_sCountry;
}

void CAddressInformationEntry::Finish(ELookupState eState, const std::string& sOrganisation,
                                      const std::string& sCountry) {
  {
    // Texts and state change under one hold of the lock, so a reader that sees LookupDone also
    // finds the texts that belong to it.
    CMutexProtection lock(m_mtxEntry);
    m_sOrganisation = sOrganisation;
    m_sCountry = sCountry;
    m_eState = eState;
  }
  m_evDone.Signal();
}

int CAddressInformationEntry::ThreadMain(void*) {
  FUNC_STATE_ENTRY("AIE::TM");
  // Named for the system too, so that a person (or a test) can count them.
  (void)pthread_setname_np(pthread_self(), "lookup address");
  {
    CMutexProtection lock(m_mtxReply);
    // Allocated by the thread, so the 64 KB exist only while a lookup runs. ReadInput takes its
    // limit from this size.
    m_vReply.assign(kReplySize, '\0');
  }
  std::string sServer = m_sFirstServer;
  std::string sOrganisation, sCountry;
  ELookupState eState = IAddressInformation::LookupFailed;
  // The bound ends a chain of servers that refer to each other in a circle. A tenth query may
  // still give the answer.
  for (int iQuery = 0; iQuery < kMaxQueries; ++iQuery) {
    const int iLength = QueryWhoIs(sServer);
    // No connection or an unsent question, just like an empty reply, ends the lookup as failed; no
    // other server is tried.
    if (iLength <= 0) break;
    std::vector<char> vReply;
    {
      CMutexProtection lock(m_mtxReply);
      // Parsing works on a copy so that the lock is not held meanwhile. The copy has no
      // terminating zero, which is why the parsers take a length.
      vReply.assign(m_vReply.begin(), m_vReply.begin() + iLength);
    }
    std::string sNext;
    // Tested before the final parse: a reply with both a referral and an organisation counts as a
    // referral.
    if (FindReferral(vReply.data(), iLength, sNext)) {
      sServer = sNext;
      continue;  // after the last query a referral still means failure
    }
    if (ParseFinalReply(vReply.data(), iLength, sOrganisation, sCountry)) eState = IAddressInformation::LookupDone;
    break;
  }
  {
    CMutexProtection lock(m_mtxReply);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // for as long as the map holds the entry. Callbacks are shut out by now, since QueryWhoIs left
    // m_bDetached set.
    std::vector<char>().swap(m_vReply);
    m_iReplyLength = 0;
  }
  Finish(eState, sOrganisation, sCountry);
  // Has to be the last use of the entry: if the map dropped it meanwhile, this may be the last
  // reference.
  Release();
  return 0;
}

IInternetConnection* CAddressInformationEntry::OpenConnection(const std::string& sServer) {
  FUNC_STATE_ENTRY("AIE::OC");
  // One fixed deadline for the whole call, so repeated wake-ups do not lengthen the wait; the
  // steady clock ignores changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_Waits.ulConnect);
  std::vector<IInternetConnection*> vStarted;
  INetworkInterfaces* pInterfaces = m_pProvider->GetNetworkInterfaces();
  if (pInterfaces) {
    // One attempt per local address runs in parallel, so an interface without a route to the
    // server does not delay the others.
    for (const SInterfaceAddressRow& row : pInterfaces->GetAddressRows()) {
      IInternetConnection* pConnection = m_pProvider->CreateConnectionObject();
      if (!pConnection) continue;
      pConnection->AddRef();
      pConnection->SetInterfaceName(row.m_wsName.c_str());
      pConnection->SetLocalAddress(row.m_sAddress.c_str());
      if (pConnection->Connect(sServer.c_str(), true, kWhoisPort, this)) {
        vStarted.push_back(pConnection);
      } else {
        pConnection->Disconnect();
        pConnection->Release();
      }
    }
  } else {
    IInternetConnection* pConnection = m_pProvider->CreateConnectionObject();
    if (pConnection) {
      pConnection->AddRef();
      if (pConnection->Connect(sServer.c_str(), true, kWhoisPort, this)) {
        vStarted.push_back(pConnection);
      } else {
        pConnection->Disconnect();
        pConnection->Release();
      }
    }
  }
  // Wait for the first connected one, or until none is still on its way.
  IInternetConnection* pKept = nullptr;
  while (!vStarted.empty()) {
    // Reset before the statuses are read. A connection that completes during the scan signals
    // again and the wait returns at once; a reset after the scan could wipe out that signal.
    m_evConnected.Reset();
    bool bConnecting = false;
    for (IInternetConnection* pConnection : vStarted) {
      const IConnection::EConnectionStatus eStatus = pConnection->GetConnectionStatus();
      if (eStatus == IConnection::ConnectionConnected) {
        pKept = pConnection;
        break;
      }
      if (eStatus == IConnection::ConnectionConnecting) bConnecting = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (pKept || !bConnecting || now >= deadline) break;
    // Truncated to whole milliseconds: 0.4 ms left gives 0, which is raised to 1 so that the loop
    // sleeps instead of spinning up to the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    (void)m_evConnected.Wait(static_cast<unsigned long>(left > 0 ? left : 1));
  }
  // Drops the slower attempts, or the whole list after a timeout. The kept connection leaves with
  // its reference, which QueryWhoIs gives back.
  for (IInternetConnection* pConnection : vStarted) {
    if (pConnection == pKept) continue;
    pConnection->Disconnect();
    pConnection->Release();
  }
  return pKept;
}

int CAddressInformationEntry::QueryWhoIs(const std::string& sServer) {
  FUNC_STATE_ENTRY("AIE::QWI");
  // Signals left from the previous server would otherwise end this query's waits too early.
  m_evConnected.Reset();
  m_evClosed.Reset();
  {
    CMutexProtection lock(m_mtxReply);
    m_iReplyLength = 0;
    // Opens the gate for callbacks before connecting, since they may arrive while OpenConnection
    // is still running.
    m_bDetached = false;
  }
  IInternetConnection* pConnection = m_pProvider ? OpenConnection(sServer) : nullptr;
  int iResult = -1;
  if (pConnection) {
    const std::string sQuestion = m_sAddress + "\r\n";
    if (pConnection->Send(sQuestion.data(), static_cast<int>(sQuestion.size()), nullptr) ==
        static_cast<int>(sQuestion.size())) {
      // A server that never closes: after the bound the bytes in hand count.
      (void)m_evClosed.Wait(m_Waits.ulClose);
      // Fetches bytes that no input callback has read yet.
      ReadInput(pConnection);
    }
    pConnection->Disconnect();
  }
  // No callback of this query may outlive it.
  {
    CMutexProtection lock(m_mtxReply);
    // Shuts the gate and takes the length under the same lock. A callback already inside may still
    // append, but ThreadMain copies only the length taken here.
    m_bDetached = true;
    iResult = pConnection ? m_iReplyLength : -1;
  }
  while (true) {
    {
      CMutexProtection lock(m_mtxReply);
      // The count decides, not the event. Callbacks use both the connection and this entry, so the
      // Release below has to wait for zero.
      if (m_iBusyCallbacks == 0) break;
    }
    (void)m_evIdle.Wait(100);
  }
  if (pConnection) pConnection->Release();
  return iResult;
}

void CAddressInformationEntry::ReadInput(IInternetConnection* pConnection) {
  char aDiscard[4096];
  // One reader at a time: the socket threads and the lookup thread.
  CMutexProtection lock(m_mtxReply);
  for (;;) {
    if (pConnection->GetAvailableReadQueueLength() <= 0) return;
    int iReceived = 0;
    // With 65000 bytes stored, 536 still fit. The lock stays held across Receive, so two readers
    // cannot write to the same place or mix up the order.
    const int iRoom = static_cast<int>(m_vReply.size()) - m_iReplyLength;
    if (iRoom > 0) {
      iReceived = pConnection->Receive(m_vReply.data() + m_iReplyLength, iRoom);
      if (iReceived > 0) m_iReplyLength += iReceived;
    } else {
      // Beyond the buffer the bytes are read and dropped: unread, they
      // would hold the server's close back.
      iReceived = pConnection->Receive(aDiscard, sizeof(aDiscard));
    }
    if (iReceived <= 0) return;
  }
}

void CAddressInformationEntry::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                        IInternetConnection* pConnection,
                                                        EConversationExtent eExtent, INetworkConnectionsProvider*) {
  {
    CMutexProtection lock(m_mtxReply);
    if (m_bDetached) return;
    // Counted under the same lock as the test of m_bDetached: QueryWhoIs either sees this callback
    // in the count or the callback sees the closed gate.
    if (m_iBusyCallbacks++ == 0) m_evIdle.Reset();
  }
  switch (eExtent) {
    case ExtentOpened:
      m_evConnected.Signal();
      break;
    case ExtentInput:
      if (pConnection) ReadInput(pConnection);
      break;
    case ExtentClosed:
      // Reads the rest before m_evClosed is signalled, so the woken lookup thread finds the bytes
      // that came with the close.
      if (pConnection) ReadInput(pConnection);
      m_evClosed.Signal();
      m_evConnected.Signal();
      break;
    default:
      break;
  }
  CMutexProtection lock(m_mtxReply);
  // Signalled with the lock held, so QueryWhoIs cannot see zero and move on before the signal is
  // given.
  if (--m_iBusyCallbacks == 0) m_evIdle.Signal();
}

// ---- Reply parsing ---------------------------------------------------------------------------

bool CAddressInformationEntry::FindTextFieldValue(const char* pReply, int iLength, const char* szName,
                                                  std::string& sValue) {
  if (!pReply || iLength <= 0 || !szName) return false;
  const std::string sKey = std::string(szName) + ":";
  const int iKey = static_cast<int>(sKey.size());
  int iStart = -1;
  // The first line has no LF before it and needs its own test. Elsewhere the LF in the key keeps
  // "name:" from matching inside "netname:".
  if (iLength >= iKey && memcmp(pReply, sKey.data(), sKey.size()) == 0) {
    iStart = iKey;
  } else {
    const std::string sLineKey = "\n" + sKey;
    const int iFound = mu::FindTokenInBuffer(pReply, iLength, sLineKey.data(), static_cast<int>(sLineKey.size()));
    if (iFound < 0) return false;
    iStart = iFound + static_cast<int>(sLineKey.size());
  }
  const char* pValue = pReply + iStart;
  const int iRest = iLength - iStart;
  const char* pEnd = mu::FindFirstOfChars(pValue, iRest, "\r\n", 2);
  // For "refer: a.b\r\n" the key ends at 6 and the CR is at 10, so " a.b" is taken and trimmed to
  // "a.b". A field without text still counts as found, with an empty value.
  sValue.assign(pValue, pEnd ? static_cast<size_t>(pEnd - pValue) : static_cast<size_t>(iRest));
  mu::TrimSideWhiteSpaces(sValue);
  return true;
}

bool CAddressInformationEntry::FindCompanyNameFromEmailPattern(const char* pReply, int iLength, std::string& sName) {
  if (!pReply || iLength <= 0) return false;
  static const char kStops[] = {'@', '.', '\r', '\n', ' ', '\'', '"', '\0'};
  const char* const pEnd = pReply + iLength;
  const char* pAt = static_cast<const char*>(memchr(pReply, '@', static_cast<size_t>(iLength)));
  while (pAt) {
    const char* pFrom = pAt + 1;
    const char* pStop = mu::FindFirstOfChars(pFrom, static_cast<int>(pEnd - pFrom), kStops, sizeof(kStops));
    // '@' is itself a stop, so reaching the end without one means that no further address follows.
    if (!pStop) return false;
    if (*pStop == '.' && pStop > pFrom) {
      sName.assign(pFrom, static_cast<size_t>(pStop - pFrom));
      return true;
    }
    pAt = *pStop == '@' ? pStop : static_cast<const char*>(memchr(pStop, '@', static_cast<size_t>(pEnd - pStop)));
  }
  return false;
}

bool CAddressInformationEntry::FindReferral(const char* pReply, int iLength, std::string& sServer) {
  std::string sValue;
  bool bFound = false;
  for (const char* szField : {"ReferralServer", "refer", "whois"}) {
    if (FindTextFieldValue(pReply, iLength, szField, sValue)) {
      bFound = true;
      break;
    }
  }
  if (!bFound) return false;
  if (sValue.size() > static_cast<size_t>(kWhoisPrefixLength) && sValue.compare(0, kWhoisPrefixLength, kWhoisPrefix) == 0)
    sValue.erase(0, kWhoisPrefixLength);
  if (!IsPlainHostName(sValue)) return false;
  sServer = sValue;
  return true;
}

bool CAddressInformationEntry::ParseFinalReply(const char* pReply, int iLength, std::string& sOrganisation,
                                               std::string& sCountry) {
  sOrganisation.clear();
  sCountry.clear();
  if (!FindTextFieldValue(pReply, iLength, "country", sCountry))
    (void)FindTextFieldValue(pReply, iLength, "Country", sCountry);
  // The first hit wins, so a mail domain goes before either spelling of the network name. A
  // country alone is not enough for success.
  return FindTextFieldValue(pReply, iLength, "OrgName", sOrganisation) ||
         FindCompanyNameFromEmailPattern(pReply, iLength, sOrganisation) ||
         FindTextFieldValue(pReply, iLength, "NetName", sOrganisation) ||
         FindTextFieldValue(pReply, iLength, "netname", sOrganisation);
}

// ---- Map -------------------------------------------------------------------------------------

void CAddressInformationMap::SetConnectionsProvider(INetworkConnectionsProvider* pProvider) {
  CMutexProtection lock(m_mtxMap);
  // Entries copy the pointer when they are created: a change reaches later entries only, and the
  // old provider must outlive lookups already running.
  m_pProvider = pProvider;
}

INetworkConnectionsProvider* CAddressInformationMap::GetConnectionsProvider() {
  CMutexProtection lock(m_mtxMap);
  return m_pProvider;
}

void CAddressInformationMap::SetFirstServer(const std::string& sHost) {
  CMutexProtection lock(m_mtxMap);
  m_sFirstServer = sHost;
}

std::string CAddressInformationMap::GetFirstServer() {
  CMutexProtection lock(m_mtxMap);
  return m_sFirstServer;
}

void CAddressInformationMap::SetWaits(CAddressInformationEntry::SWaits waits) {
  CMutexProtection lock(m_mtxMap);
  m_Waits = waits;
}

IAddressInformation::ELookupState CAddressInformationMap::LookupAddress(const std::string& sAddress, int iWaitMs,
                                                                       std::string& sOrganisation,
                                                                       std::string& sCountry) {
  FUNC_STATE_ENTRY("AIM::LA");
  if (FixedAnswer(sAddress, sOrganisation, sCountry)) return LookupDone;
  CStickyPtr<CAddressInformationEntry> pEntry;
  bool bNew = false;
  {
    // Search and insertion share one hold of the lock, so two callers asking for the same address
    // get the same entry and only its creator starts the thread.
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapEntries.find(sAddress);
    if (it == m_mapEntries.end()) {
      pEntry.Reset(new AutoDeleteThreadObjectImpl<CAddressInformationEntry>(sAddress, m_sFirstServer, m_pProvider,
                                                                           m_Waits));
      m_mapEntries.emplace(sAddress, pEntry);
      bNew = true;
    } else {
      pEntry = it->second;
    }
  }
  // Started and waited for outside the map's lock: a short wait of one
  // caller holds no other address back.
  if (bNew) pEntry->Start();
  // A negative wait becomes 0; cast directly to unsigned it would turn into a huge one.
  const ELookupState eState = pEntry->WaitState(iWaitMs > 0 ? static_cast<unsigned long>(iWaitMs) : 0);
  // A failed entry stays in the map, so later calls get LookupFailed without a new query until
  // EraseAddress or Clear removes it.
  if (eState != LookupDone) return eState;
  std::string sFoundCountry;
  pEntry->GetTexts(sOrganisation, sFoundCountry);
  if (!sFoundCountry.empty()) {
    std::string sCode = sFoundCountry;
    mu::StringToUpperCase(sCode);
    const char* szName = FindCountryName(sCode);
    // "de" is looked up as "DE"; a code the table lacks is passed on as the server wrote it.
    sCountry = szName ? szName : sFoundCountry;
  }
  return eState;
}

bool CAddressInformationMap::EraseAddress(const std::string& sAddress) {
  // Declared before the lock and so destroyed after it: the entry's reference is given up outside
  // the map's mutex. A lookup still running keeps its own reference and ends unnoticed.
  CStickyPtr<CAddressInformationEntry> pGone;
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapEntries.find(sAddress);
  if (it == m_mapEntries.end()) return false;
  pGone = std::move(it->second);
  m_mapEntries.erase(it);
  return true;
}

void CAddressInformationMap::Clear() {
  // Takes over the entries so that they are released after the mutex, as in EraseAddress.
  std::map<std::string, CStickyPtr<CAddressInformationEntry>> mapGone;
  CMutexProtection lock(m_mtxMap);
  mapGone.swap(m_mapEntries);
}

int CAddressInformationMap::GetCount() {
  CMutexProtection lock(m_mtxMap);
  return static_cast<int>(m_mapEntries.size());
}
