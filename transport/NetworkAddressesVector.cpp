// A provider's local addresses in the registry (see NetworkAddressesVector.h).
#include "transport/NetworkAddressesVector.h"

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"

// ---- SNetworkAddressEntry --------------------------------------------------------------

SNetworkAddressEntry::SNetworkAddressEntry(INetworkConnectionsProvider* pProvider,
                                           IXMLLogger* pLogger, const SInterfaceAddressRow& row)
    : m_pProvider(pProvider),
      m_pLogger(pLogger),
      m_sAddress(row.m_sAddress),
      m_wsInterfaceName(row.m_wsName),
      m_eType(row.m_eType),
      m_iPriority(row.m_iPriority),
      m_iListeningPort(0) {}

// An entry may go while its socket is still open, so the receiver is taken out and disconnected
// here; dropping the reference alone would leave out the Disconnect.
SNetworkAddressEntry::~SNetworkAddressEntry() {
  CStickyPtr<IPacketsReceiver> pReceiver = TakePacketsReceiver();
  if (pReceiver) pReceiver->Disconnect();
}

// Swaps the receiver with an empty pointer under the lock, so of two threads that call at once one
// gets it and the other gets null, and it is not disconnected twice. The port is zeroed in the
// same hold to keep receiver and port in step. The caller disconnects what it gets, after the lock
// is gone.
CStickyPtr<IPacketsReceiver> SNetworkAddressEntry::TakePacketsReceiver() {
  CStickyPtr<IPacketsReceiver> pTaken;
  CMutexProtection lock(m_mtxEntry);
  pTaken.Swap(m_pReceiver);
  m_iListeningPort = 0;
  return pTaken;
}

// Replaces the entry's listener. iPort carries the wanted port in and is handed to AcceptPackets
// by address, so it may come back changed. When no receiver can be had, the result is false and
// the entry is left without one, with port 0.
bool SNetworkAddressEntry::StartDatagramsListener(int& iPort, IPacketParser* pParser) {
  FUNC_STATE_ENTRY("NAE::SatDL");
  FUNC_STATE_PARAM(iPort);
  {
    // The old receiver is closed before the new one is asked for, since its socket could still
    // occupy the same address and port.
    CStickyPtr<IPacketsReceiver> pOld = TakePacketsReceiver();
    if (pOld) pOld->Disconnect();
  }
  CStickyPtr<IPacketsReceiver> pNew(m_pProvider->AcceptPackets(
      m_wsInterfaceName.c_str(), m_sAddress.c_str(), &iPort, false, pParser));
  int iListening = 0;
  // A port left at 0 by the call is read from the receiver: asked for 0 and bound to 50123, the
  // entry records 50123; asked for 5060 and unchanged, it records 5060.
  if (pNew) iListening = iPort != 0 ? iPort : pNew->GetPortNumber();
  // A start on another thread may have come in between: the later one stays.
  CStickyPtr<IPacketsReceiver> pDisplaced;
  {
    CMutexProtection lock(m_mtxEntry);
    // Swapping first moves a displaced receiver out to pDisplaced, so that its Disconnect and the
    // release of its reference happen after the lock is given up.
    pDisplaced.Swap(m_pReceiver);
    m_pReceiver = pNew;
    m_iListeningPort = iListening;
  }
  if (pDisplaced) pDisplaced->Disconnect();
  return static_cast<bool>(pNew);
}

// Port 0 stops the listener whatever its port. With a listener on 5060, a call with 5070 returns
// false and leaves it running, while 0 or 5060 stops it. False also means there was none.
bool SNetworkAddressEntry::StopDatagramsListener(int iPort) {
  FUNC_STATE_ENTRY("NAE::StoDL");
  FUNC_STATE_PARAM(iPort);
  CStickyPtr<IPacketsReceiver> pStopped;
  {
    CMutexProtection lock(m_mtxEntry);
    // The port is tested in the same hold as the swap, so a listener that another thread puts in
    // its place cannot be stopped on the strength of the old one's port.
    if (!m_pReceiver || (iPort != 0 && iPort != m_iListeningPort)) return false;
    pStopped.Swap(m_pReceiver);
    m_iListeningPort = 0;
  }
  pStopped->Disconnect();
  return true;
}

void SNetworkAddressEntry::DisconnectPacketsReceiver() {
  CStickyPtr<IPacketsReceiver> pReceiver = TakePacketsReceiver();
  if (!pReceiver) return;
  CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Warning,
                               L"Disconnecting packets receiver", [&](CXMLLogMessage& msg) {
                                 msg.AddParameter(L"Interface", m_wsInterfaceName);
                                 msg.AddParameter(L"Address", m_sAddress);
                               });
  pReceiver->Disconnect();
}

// Hands out a counted reference, so the object outlives its removal from the entry; it may already
// be disconnected when the caller uses it.
CStickyPtr<IPacketsReceiver> SNetworkAddressEntry::GetPacketsReceiver() {
  CMutexProtection lock(m_mtxEntry);
  return m_pReceiver;
}

int SNetworkAddressEntry::GetListeningPort() {
  CMutexProtection lock(m_mtxEntry);
  return m_iListeningPort;
}

// ---- CNetworkAddressesVector ----------------------------------------------------------

CNetworkAddressesVector::CNetworkAddressesVector(INetworkConnectionsProvider* pProvider,
                                                 IXMLLogger* pLogger,
                                                 ILocalAddressConnections* pConnections)
    : m_pProvider(pProvider),
      m_pInterfaces(pProvider ? pProvider->GetNetworkInterfaces() : nullptr),
      m_pLogger(pLogger),
      m_pConnections(pConnections),
      m_bDelivering(false),
      m_bAutomaticListeners(false),
      m_iAutomaticPort(0),
      m_pAutomaticParser(nullptr) {
  m_vEntries.reserve(3);
}

CNetworkAddressesVector::~CNetworkAddressesVector() = default;

// Compares the interface rows with the entries by address and interface name, queues the
// differences and then delivers them. With entries A and B and rows B and C, C is queued as new,
// then A as lost, and the result is 2. Another thread may still be delivering those changes when
// this returns.
int CNetworkAddressesVector::Rebuild() {
  FUNC_STATE_ENTRY("NAV::Reb");
  if (!m_pInterfaces) return 0;
  int iChanges = 0;
  {
    // Held from reading the rows until they are merged, so that a rebuild with older rows cannot
    // overwrite the result of a newer one. It is taken before m_mtxList, and the rows are read
    // before that second lock is held.
    CMutexProtection rebuild(m_mtxRebuild);
    const std::vector<SInterfaceAddressRow> vRows = m_pInterfaces->GetAddressRows();
    CMutexProtection lock(m_mtxList);
    // The marks of the entries, in list order; new entries are appended
    // marked.
    std::vector<bool> vMarked(m_vEntries.size(), false);
    for (const SInterfaceAddressRow& row : vRows) {
      bool bFound = false;
      // The search also covers entries appended in this pass, so a row that occurs twice yields
      // one entry.
      for (size_t i = 0; i < m_vEntries.size() && !bFound; ++i) {
        if (m_vEntries[i]->GetAddress() != row.m_sAddress ||
            m_vEntries[i]->GetInterfaceName() != row.m_wsName)
          continue;
        vMarked[i] = true;
        bFound = true;
      }
      if (bFound) continue;
      CStickyPtr<SNetworkAddressEntry> pEntry(
          new AutoDeleteThreadObjectImpl<SNetworkAddressEntry>(m_pProvider, m_pLogger.Get(), row));
      // The list takes its copy before the queue takes the pointer by move; the other way round
      // the list would receive a null entry.
      m_vEntries.push_back(pEntry);
      vMarked.push_back(true);
      m_dqChanges.push_back({true, std::move(pEntry)});
      ++iChanges;
    }
    // The unmarked ones leave the list, their references go with the change.
    size_t uKept = 0;
    // Closes the gaps in place, keeping the order. For A, B, C with B unmarked, A stays, B moves
    // to the queue, C moves to slot 1, and the resize to 2 cuts off the emptied last slot.
    for (size_t i = 0; i < m_vEntries.size(); ++i) {
      if (vMarked[i]) {
        if (uKept != i) m_vEntries[uKept] = std::move(m_vEntries[i]);
        ++uKept;
        continue;
      }
      m_dqChanges.push_back({false, std::move(m_vEntries[i])});
      ++iChanges;
    }
    m_vEntries.resize(uKept);
  }
  // Both locks are released by now, so a listener told of a change may call back into this object,
  // even Rebuild.
  DeliverChanges();
  return iChanges;
}

// Lets one thread at a time deliver, which keeps the changes in queue order. A second caller, or a
// listener that calls Rebuild from its handler, returns at once and leaves its changes to the
// running loop.
void CNetworkAddressesVector::DeliverChanges() {
  CMutexProtection lock(m_mtxList);
  if (m_bDelivering) return;
  m_bDelivering = true;
  while (!m_dqChanges.empty()) {
    SAddressChange change = std::move(m_dqChanges.front());
    m_dqChanges.pop_front();
    // Copied while the lock is held, because the handlers run without it. The settings that count
    // are those at the moment a change is taken out, not when it was queued.
    const bool bAutomatic = m_bAutomaticListeners;
    const int iPort = m_iAutomaticPort;
    IPacketParser* const pParser = m_pAutomaticParser;
    lock.Unlock();
    if (change.m_bNew)
      HandleNewLocalAddress(*change.m_pEntry.Get(), bAutomatic, iPort, pParser);
    else
      HandleLocalAddressLoss(*change.m_pEntry.Get());
    // The entry's last reference may go here: never under the lock.
    change.m_pEntry.Reset();
    lock.Lock(INFINITE_TIMEOUT);
  }
  // Cleared in the same hold that found the queue empty; otherwise a change queued in between
  // could be left with nobody to deliver it.
  m_bDelivering = false;
}

void CNetworkAddressesVector::HandleNewLocalAddress(SNetworkAddressEntry& rEntry, bool bAutomatic,
                                                    int iPort, IPacketParser* pParser) {
  // The listener first, so that whoever is told of the address finds it.
  if (bAutomatic) {
    // A copy, because the start may change the port; the log reports the port asked for. A failed
    // start is logged as an error and the address is announced all the same.
    int iObtained = iPort;
    const bool bStarted = rEntry.StartDatagramsListener(iObtained, pParser);
    CXMLLogMessage::SendIfWanted(m_pLogger.Get(),
                                 bStarted ? IBaseLogger::Warning : IBaseLogger::Error,
                                 L"Listening to packets (automatically)", [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Interface", rEntry.GetInterfaceName());
                                   msg.AddParameter(L"Address", rEntry.GetAddress());
                                   msg.AddParameter(L"Port", iPort);
                                   msg.AddParameter(L"Started", bStarted);
                                 });
  }
  CChangeListenersVec vListeners;
  // The calls go over a copy of the set, so listeners may be added or removed meanwhile; one just
  // removed can still be called in this round.
  m_setListeners.ToVec(vListeners);
  for (int i = 0; i < vListeners.GetCount(); ++i)
    vListeners.At(i)->HandleNewNetworkAddress(m_pProvider, rEntry.GetInterfaceName().c_str(),
                                              rEntry.GetType(), rEntry.GetPriority(),
                                              rEntry.GetAddress().c_str());
}

// Runs after the entry has left the list; the reference held by DeliverChanges keeps it alive. The
// receiver is closed first, then the listeners are told, and the conversations bound to the
// address are disconnected last.
void CNetworkAddressesVector::HandleLocalAddressLoss(SNetworkAddressEntry& rEntry) {
  FUNC_STATE_ENTRY("NAV::HLAL");
  const char* szLocalAddress = rEntry.GetAddress().c_str();
  FUNC_STATE_PARAM(szLocalAddress);
  CXMLLogMessage::SendIfWanted(
      m_pLogger.Get(), IBaseLogger::Warning, L"Lost local address",
      [&](CXMLLogMessage& msg) { msg.AddParameter(L"Address", rEntry.GetAddress()); });
  rEntry.DisconnectPacketsReceiver();
  {
    CChangeListenersVec vListeners;
    m_setListeners.ToVec(vListeners);
    for (int i = 0; i < vListeners.GetCount(); ++i)
      vListeners.At(i)->HandleNetworkAddressLoss(m_pProvider, rEntry.GetInterfaceName().c_str(),
                                                 rEntry.GetType(), rEntry.GetPriority(),
                                                 szLocalAddress);
  }
  if (!m_pConnections) return;
  const int iContexts = m_pConnections->DisconnectByLocalAddress(m_pProvider, szLocalAddress);
  CXMLLogMessage::SendIfWanted(
      m_pLogger.Get(), IBaseLogger::Warning, L"Connection contexts disconnected",
      [&](CXMLLogMessage& msg) { msg.AddParameter(L"Number of contexts", iContexts); });
}

// Appends to vEntries without clearing it. The copies are counted, so the caller can work on the
// entries without the lock, even after they leave the list.
void CNetworkAddressesVector::CopyTo(CAddressEntriesVec& vEntries) {
  FUNC_STATE_ENTRY("NAV::CopyTo");
  CMutexProtection lock(m_mtxList);
  vEntries.reserve(m_vEntries.size());
  for (const CStickyPtr<SNetworkAddressEntry>& pEntry : m_vEntries) vEntries.push_back(pEntry);
}

// A null interface name accepts the first entry in list order with that address, which matters
// when two interfaces carry the same one. A null address finds nothing.
CStickyPtr<SNetworkAddressEntry> CNetworkAddressesVector::Get(const char* szAddress,
                                                              const wchar_t* wszInterfaceName) {
  if (!szAddress) return CStickyPtr<SNetworkAddressEntry>();
  CMutexProtection lock(m_mtxList);
  for (const CStickyPtr<SNetworkAddressEntry>& pEntry : m_vEntries) {
    if (pEntry->GetAddress() != szAddress) continue;
    if (wszInterfaceName && pEntry->GetInterfaceName() != wszInterfaceName) continue;
    return pEntry;
  }
  return CStickyPtr<SNetworkAddressEntry>();
}

// Opens a listener on the present addresses and keeps port and parser for those that come up
// later, so the parser must outlast this call. An address whose change is still queued can be
// started twice; the second start replaces the first listener.
void CNetworkAddressesVector::StartDatagramsListeners(int iPort, IPacketParser* pParser) {
  FUNC_STATE_ENTRY("NAV::StaDLs");
  FUNC_STATE_PARAM(iPort);
  CAddressEntriesVec vEntries;
  {
    // Turned on in the same hold as the copy: an address that comes up
    // after it finds them on, one before it is in the copy.
    CMutexProtection lock(m_mtxList);
    m_bAutomaticListeners = true;
    m_iAutomaticPort = iPort;
    m_pAutomaticParser = pParser;
    vEntries.reserve(m_vEntries.size());
    for (const CStickyPtr<SNetworkAddressEntry>& pEntry : m_vEntries) vEntries.push_back(pEntry);
  }
  for (CStickyPtr<SNetworkAddressEntry>& pEntry : vEntries) {
    // Each entry starts from the port asked for. With a shared variable and port 0, the number
    // obtained for one address could be demanded of the next.
    int iObtained = iPort;
    pEntry->StartDatagramsListener(iObtained, pParser);
  }
}

void CNetworkAddressesVector::StopDatagramListeners() {
  FUNC_STATE_ENTRY("NAV::StoDLs");
  CAddressEntriesVec vEntries;
  {
    CMutexProtection lock(m_mtxList);
    // Turned off before the listeners are closed, so that changes taken from the queue from here
    // on open none. Port and parser stay stored, unlike in DisableDatagramListeners.
    m_bAutomaticListeners = false;
    vEntries.reserve(m_vEntries.size());
    for (const CStickyPtr<SNetworkAddressEntry>& pEntry : m_vEntries) vEntries.push_back(pEntry);
  }
  for (CStickyPtr<SNetworkAddressEntry>& pEntry : vEntries) pEntry->DisconnectPacketsReceiver();
}

void CNetworkAddressesVector::DisableDatagramListeners() {
  FUNC_STATE_ENTRY("NAV::SDLs");
  CAddressEntriesVec vEntries;
  {
    CMutexProtection lock(m_mtxList);
    m_bAutomaticListeners = false;
    m_iAutomaticPort = 0;
    m_pAutomaticParser = nullptr;
    vEntries.reserve(m_vEntries.size());
    for (const CStickyPtr<SNetworkAddressEntry>& pEntry : m_vEntries) vEntries.push_back(pEntry);
  }
  for (CStickyPtr<SNetworkAddressEntry>& pEntry : vEntries) pEntry->DisconnectPacketsReceiver();
}

// Tells whether the setting is on, not whether a listener could be opened.
bool CNetworkAddressesVector::AreAutomaticDatagramListenersOn() {
  CMutexProtection lock(m_mtxList);
  return m_bAutomaticListeners;
}

// Registering does not announce the addresses already listed; HandleAllNetworkAddressesAsNew does
// that.
bool CNetworkAddressesVector::AddChangesListener(INetworkAddressChangesListener* pListener) {
  return m_setListeners.Add(pListener);
}

bool CNetworkAddressesVector::RemoveChangesListener(INetworkAddressChangesListener* pListener) {
  return m_setListeners.Remove(pListener);
}

// Replays the present list to this one listener, on the caller's thread and without the lock. A
// registered listener can hear of an address twice when its change is still queued.
void CNetworkAddressesVector::HandleAllNetworkAddressesAsNew(
    INetworkAddressChangesListener* pListener) {
  FUNC_STATE_ENTRY("NAV::CULA");
  if (!pListener) return;
  CAddressEntriesVec vEntries;
  CopyTo(vEntries);
  for (CStickyPtr<SNetworkAddressEntry>& pEntry : vEntries)
    pListener->HandleNewNetworkAddress(m_pProvider, pEntry->GetInterfaceName().c_str(),
                                       pEntry->GetType(), pEntry->GetPriority(),
                                       pEntry->GetAddress().c_str());
}

void CNetworkAddressesVector::RemoveAllAutoConnectionObjects() {
  FUNC_STATE_ENTRY("NAV::RAACO");
  CChangeListenersVec vListeners;
  // The listeners are moved to a local vector before being disconnected, so one that unregisters
  // itself meanwhile does not disturb the walk.
  m_setListeners.TakeAll(vListeners);
  vListeners.DisconnectAll();
}
