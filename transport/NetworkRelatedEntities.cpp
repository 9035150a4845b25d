// One provider's entities in the registry (see NetworkRelatedEntities.h).
#include "transport/NetworkRelatedEntities.h"

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"

namespace {

// Holds what belongs to one provider: its main server, a default datagram receiver, and an address
// list whose entries can have receivers of their own. Datagram calls first look for the entry of
// the given address and turn to the default receiver when the provider is not served per address
// or, for senders and port queries, when the address has no receiver. The server and default
// receiver are shared under m_mtxEntities, which is held only to swap or copy a pointer.
// Disconnecting, opening and querying happen afterwards on a local reference, and new code should
// keep to that.
bool IsGiven(const char* szText) { return szText && szText[0]; }

// "Null" stands for an absent text in the log.
std::wstring LoggedText(const wchar_t* wszText) { return wszText ? wszText : L"Null"; }
std::string LoggedText(const char* szText) { return szText ? szText : "Null"; }

// A null interface or address is logged as "Null", while an empty one stays empty, so the two can
// be told apart in the log.
void LogAddressMessage(IXMLLogger* pLogger, const wchar_t* wszText, const wchar_t* wszIFaceName,
                       const char* szAddress) {
  CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, wszText, [&](CXMLLogMessage& msg) {
    msg.AddParameter(L"Interface", LoggedText(wszIFaceName));
    msg.AddParameter(L"Address", LoggedText(szAddress));
  });
}

}  // namespace

// Does not fill the address list itself; the registry calls Rebuild once the entry is in its map.
CNetworkRelatedEntities::CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider,
                                                 IXMLLogger* pLogger, bool bPerAddress,
                                                 ILocalAddressConnections* pConnections)
    : m_pProvider(pProvider),
      m_pLogger(pLogger),
      m_bPerAddress(bPerAddress),
      m_iDefaultListeningPort(0),
      m_vAddresses(pProvider, pLogger, pConnections) {}

// Harmless after an explicit DisconnectEverything: the server and default receiver were swapped
// out then, so they are found empty and not disconnected twice.
CNetworkRelatedEntities::~CNetworkRelatedEntities() { DisconnectEverything(); }

// Returns 1 when the interface list reported a change and 0 otherwise, also for a provider without
// such a list; the registry adds these up.
int CNetworkRelatedEntities::TestNetworkChanges() {
  FUNC_STATE_ENTRY("NRE::TNC");
  INetworkInterfaces* pInterfaces = m_vAddresses.GetInterfaces();
  if (!pInterfaces || !pInterfaces->Update()) return 0;
  // The provider refreshes its own local addresses before Rebuild, which is where listeners hear
  // of the differences.
  m_pProvider->UpdateLocalIPAddresses();
  m_vAddresses.Rebuild();
  return 1;
}

void CNetworkRelatedEntities::SetConnectionsServer(IDisconnectable* pServer) {
  // The previous one is released after the lock.
  CStickyPtr<IDisconnectable> pOld;
  CMutexProtection lock(m_mtxEntities);
  pOld.Swap(m_pServer);
  m_pServer = pServer;
}

bool CNetworkRelatedEntities::HasConnectionsServer() {
  CMutexProtection lock(m_mtxEntities);
  return static_cast<bool>(m_pServer);
}

// Swapping the pointer out under the lock means that of two simultaneous calls only one gets the
// server, so it is disconnected and logged once.
void CNetworkRelatedEntities::DisconnectMainServer() {
  FUNC_STATE_ENTRY("NRE::DMS");
  CStickyPtr<IDisconnectable> pServer;
  {
    CMutexProtection lock(m_mtxEntities);
    pServer.Swap(m_pServer);
  }
  if (!pServer) return;
  CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning,
                                 L"Disconnecting main server");
  pServer->Disconnect();
}

// Passes the member's reference to the caller, who has to disconnect the receiver; here it is only
// detached.
CStickyPtr<IPacketsReceiver> CNetworkRelatedEntities::TakeDefaultReceiver() {
  CStickyPtr<IPacketsReceiver> pTaken;
  CMutexProtection lock(m_mtxEntities);
  pTaken.Swap(m_pDefaultReceiver);
  return pTaken;
}

bool CNetworkRelatedEntities::StartDatagramsListener(const wchar_t* wszIFaceName,
                                                     const char* szListenAddress, int& iPort,
                                                     IPacketParser* pParser) {
  FUNC_STATE_ENTRY("NRE::SDL");
  FUNC_STATE_PARAM(wszIFaceName);
  FUNC_STATE_PARAM(szListenAddress);
  if (IsGiven(szListenAddress)) {
    CStickyPtr<SNetworkAddressEntry> pEntry = m_vAddresses.Get(szListenAddress, wszIFaceName);
    // A known address gets its own listener, even when the provider is not served per address.
    if (pEntry) return pEntry->StartDatagramsListener(iPort, pParser);
    if (IsServedPerAddress()) {
      LogAddressMessage(m_pLogger.Get(), L"Missing listen address", wszIFaceName, szListenAddress);
      // No fallback here: a provider served per address does not get a default receiver for an
      // address it does not have.
      return false;
    }
    return StartDefaultReceiver(wszIFaceName, szListenAddress, iPort, pParser);
  }
  if (IsServedPerAddress()) {
    // Every present address, and every one that comes up later.
    m_vAddresses.StartDatagramsListeners(iPort, pParser);
    return true;
  }
  return StartDefaultReceiver(wszIFaceName, szListenAddress, iPort, pParser);
}

// Replaces the default receiver in three steps: take out and close the old one, open the new one
// without the lock, then store it. On failure the member is left empty and false is returned.
bool CNetworkRelatedEntities::StartDefaultReceiver(const wchar_t* wszIFaceName,
                                                   const char* szListenAddress, int& iPort,
                                                   IPacketParser* pParser) {
  {
    CStickyPtr<IPacketsReceiver> pOld;
    {
      CMutexProtection lock(m_mtxEntities);
      pOld.Swap(m_pDefaultReceiver);
      m_iDefaultListeningPort = iPort;
    }
    // Closed before the new one is opened, so that a restart on the same port does not compete
    // with our own old receiver.
    if (pOld) pOld->Disconnect();
  }
  // AcceptPackets gets a pointer to iPort and may change it, so the requested value is kept for
  // the failure message: a request for any port is logged as 0.
  const int iWanted = iPort;
  CStickyPtr<IPacketsReceiver> pNew(
      m_pProvider->AcceptPackets(wszIFaceName, szListenAddress, &iPort, false, pParser));
  // A start on another thread may have come in between: the later one stays.
  CStickyPtr<IPacketsReceiver> pDisplaced;
  {
    CMutexProtection lock(m_mtxEntities);
    pDisplaced.Swap(m_pDefaultReceiver);
    m_pDefaultReceiver = pNew;
  }
  // Say threads A and B have both passed the first swap. A stores its receiver, then B swaps it
  // out here and closes it, so no receiver is left open without an owner.
  if (pDisplaced) pDisplaced->Disconnect();
  if (!pNew) {
    CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Warning,
                                 L"Failed to start listening", [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Interface", LoggedText(wszIFaceName));
                                   msg.AddParameter(L"Address", LoggedText(szListenAddress));
                                   msg.AddParameter(L"Port", iWanted);
                                 });
  }
  return static_cast<bool>(pNew);
}

void CNetworkRelatedEntities::StopDatagramListeners(const wchar_t* wszIFaceName,
                                                    const char* szListenAddress, int iPort) {
  if (IsGiven(szListenAddress)) {
    CStickyPtr<SNetworkAddressEntry> pEntry = m_vAddresses.Get(szListenAddress, wszIFaceName);
    if (pEntry) pEntry->StopDatagramsListener(iPort);
    // With an entry found, its own listener was the only candidate. Without one, a provider served
    // per address cannot have a default receiver for this address, as the start refused it.
    if (pEntry || IsServedPerAddress()) return;
    // The start made the default receiver on that address: it goes the same way.
    CStickyPtr<IPacketsReceiver> pDefault;
    {
      CMutexProtection lock(m_mtxEntities);
      pDefault = m_pDefaultReceiver;
    }
    // The port is asked for outside the lock, on a local reference. With a receiver on port 5002,
    // iPort 5000 leaves it running, while 5002 or 0 closes it.
    if (!pDefault || (iPort != 0 && pDefault->GetPortNumber() != iPort)) return;
    {
      CMutexProtection lock(m_mtxEntities);
      // The lock was given up for the port check, so another start may have stored a new receiver,
      // which must not be closed in place of the old one. Comparing pointers is reliable because
      // pDefault keeps the old object alive, so its address cannot have been reused.
      if (m_pDefaultReceiver.Get() != pDefault.Get()) return;  // replaced meanwhile
      m_pDefaultReceiver.Reset();
      m_iDefaultListeningPort = 0;
    }
    pDefault->Disconnect();
    return;
  }
  // With no address given, iPort plays no part: everything goes whatever its port.
  if (IsServedPerAddress()) {
    m_vAddresses.StopDatagramListeners();
    return;
  }
  CStickyPtr<IPacketsReceiver> pReceiver;
  {
    CMutexProtection lock(m_mtxEntities);
    pReceiver.Swap(m_pDefaultReceiver);
    m_iDefaultListeningPort = 0;
  }
  if (pReceiver) pReceiver->Disconnect();
}

// Checks from the narrowest to the widest: the address's own receiver, automatic listening, then
// the default receiver. Only when all three are missing does it start one.
bool CNetworkRelatedEntities::FindOrAddPacketsReceiver(const wchar_t* wszIFaceName,
                                                       const char* szListenAddress,
                                                       IPacketParser* pParser) {
  FUNC_STATE_ENTRY("NRE::FOAPR");
  if (IsGiven(szListenAddress)) {
    CStickyPtr<SNetworkAddressEntry> pEntry = m_vAddresses.Get(szListenAddress, wszIFaceName);
    if (pEntry && pEntry->GetPacketsReceiver()) return true;
  }
  if (m_vAddresses.AreAutomaticDatagramListenersOn()) return true;
  {
    CMutexProtection lock(m_mtxEntities);
    if (m_pDefaultReceiver) return true;
  }
  // 0 asks for any free port. The port obtained is not passed back; callers get it from
  // GetDatagramListeningPortForAddress.
  int iPort = 0;
  return StartDatagramsListener(wszIFaceName, szListenAddress, iPort, pParser);
}

IPacketsSender* CNetworkRelatedEntities::CreatePacketsSender(const wchar_t* wszIFaceName,
                                                             const char* szListenAddress) {
  // Tests the fixed setting, not IsServedPerAddress. A missing entry or receiver is only logged
  // here, and the search goes on to the default receiver.
  if (m_bPerAddress && IsGiven(szListenAddress)) {
    CStickyPtr<SNetworkAddressEntry> pEntry = m_vAddresses.Get(szListenAddress, wszIFaceName);
    if (pEntry) {
      CStickyPtr<IPacketsReceiver> pReceiver = pEntry->GetPacketsReceiver();
      if (pReceiver) return pReceiver->CreatePacketsSender();
      LogAddressMessage(m_pLogger.Get(), L"Missing packets receiver to create sender", wszIFaceName,
                        szListenAddress);
    } else {
      LogAddressMessage(m_pLogger.Get(), L"Missing listen address to create sender", wszIFaceName,
                        szListenAddress);
    }
  }
  // The copied reference keeps the receiver alive during the call below, even if another thread
  // replaces it.
  CStickyPtr<IPacketsReceiver> pDefault;
  {
    CMutexProtection lock(m_mtxEntities);
    pDefault = m_pDefaultReceiver;
  }
  if (pDefault) return pDefault->CreatePacketsSender();
  CXMLLogMessage::SendSevereText(m_pLogger.Get(), IBaseLogger::Warning,
                                 L"Missing default packets receiver");
  return nullptr;
}

int CNetworkRelatedEntities::GetDatagramListeningPortForAddress(const wchar_t* wszIFaceName,
                                                                const char* szListenAddress) {
  FUNC_STATE_ENTRY("NRE::GDLPFA");
  if (IsGiven(szListenAddress)) {
    CStickyPtr<SNetworkAddressEntry> pEntry = m_vAddresses.Get(szListenAddress, wszIFaceName);
    // Stays null both when the address is unknown and when it has no receiver, so either case
    // falls through to the default one. Unlike CreatePacketsSender this logs nothing.
    CStickyPtr<IPacketsReceiver> pReceiver;
    if (pEntry) pReceiver = pEntry->GetPacketsReceiver();
    if (pReceiver) return pReceiver->GetPortNumber();
  }
  CStickyPtr<IPacketsReceiver> pDefault;
  {
    CMutexProtection lock(m_mtxEntities);
    pDefault = m_pDefaultReceiver;
  }
  return pDefault ? pDefault->GetPortNumber() : 0;
}

// Closes the default receiver as well as those of the addresses, since a provider may have had
// both kinds started.
void CNetworkRelatedEntities::DisconnectPacketsReceiver() {
  FUNC_STATE_ENTRY("NRE::DPR");
  CStickyPtr<IPacketsReceiver> pDefault = TakeDefaultReceiver();
  if (pDefault) pDefault->Disconnect();
  m_vAddresses.DisableDatagramListeners();
}

// The main server goes first, then the datagram receivers, and the objects kept with the address
// list last. Reached from the registry and from the destructor, so each step has to cope with
// finding nothing left.
void CNetworkRelatedEntities::DisconnectEverything() {
  FUNC_STATE_ENTRY("NRE::DE");
  DisconnectMainServer();
  DisconnectPacketsReceiver();
  m_vAddresses.RemoveAllAutoConnectionObjects();
}
