// The local addresses of one network provider as the providers registry
// keeps them: one SNetworkAddressEntry per address and interface, with the
// datagram listener on that address, and the list that follows the
// provider's interface list and tells the change listeners.
//
// A rebuild works out what came and went in one hold of the list's lock and
// queues it; the queue is then worked off with no lock held: a new address
// first gets its automatic datagram listener, then is announced; a lost one
// has its listener closed, is announced, and the conversations bound to it
// are disconnected. One thread at a time works the queue, so every listener
// hears the changes in the order they were found, even when rescans run on
// several threads or a listener rescans from inside a notification (its
// changes are told after it returns).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/PredictedAllocator.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ChangeListenersSet.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/LocalAddressConnections.h"

// One local address of one provider. Live objects are
// AutoDeleteThreadObjectImpl<SNetworkAddressEntry>; the address, interface,
// type and priority are those of the row that first showed the address and
// never change.
class SNetworkAddressEntry : public virtual ISticky {
 public:
  // The provider is not counted (it outlives the entry); the logger is.
  SNetworkAddressEntry(INetworkConnectionsProvider* pProvider, IXMLLogger* pLogger,
                       const SInterfaceAddressRow& row);
  SNetworkAddressEntry(const SNetworkAddressEntry&) = delete;
  SNetworkAddressEntry& operator=(const SNetworkAddressEntry&) = delete;

  const std::string& GetAddress() const { return m_sAddress; }
  const std::wstring& GetInterfaceName() const { return m_wsInterfaceName; }
  ENetworkInterfaceType GetType() const { return m_eType; }
  int GetPriority() const { return m_iPriority; }

  // Closes a present listener, then opens one on this address and interface
  // (iPort: wanted in, 0 any; obtained out). True when it opened; the
  // listening port is then the obtained one, else 0.
  bool StartDatagramsListener(int& iPort, IPacketParser* pParser);
  // Closes the listener when iPort is 0 or its listening port; true when
  // one was closed.
  bool StopDatagramsListener(int iPort);
  // Closes the listener, logging it when there was one.
  void DisconnectPacketsReceiver();
  // The listener with a reference for the caller (empty when none).
  CStickyPtr<IPacketsReceiver> GetPacketsReceiver();
  int GetListeningPort();

 protected:
  // Closes the listener.
  ~SNetworkAddressEntry() override;

 private:
  // Takes the listener out; the caller closes it with no lock held.
  CStickyPtr<IPacketsReceiver> TakePacketsReceiver();

  INetworkConnectionsProvider* const m_pProvider;
  const CStickyPtr<IXMLLogger> m_pLogger;
  const std::string m_sAddress;
  const std::wstring m_wsInterfaceName;
  const ENetworkInterfaceType m_eType;
  const int m_iPriority;

  CMutualExclusion m_mtxEntry;
  CStickyPtr<IPacketsReceiver> m_pReceiver GUARDED_BY(m_mtxEntry);
  int m_iListeningPort GUARDED_BY(m_mtxEntry);
};

// A copy of an address list: the entries with one reference each. Up to
// three live inside the object. Neither copied nor moved.
class CAddressEntriesVec
    : public std::vector<CStickyPtr<SNetworkAddressEntry>,
                         PredictedAllocator<CStickyPtr<SNetworkAddressEntry>, 3>> {
 public:
  CAddressEntriesVec() { reserve(3); }
  CAddressEntriesVec(const CAddressEntriesVec&) = delete;
  CAddressEntriesVec& operator=(const CAddressEntriesVec&) = delete;
};

// The address list of one provider.
class CNetworkAddressesVector {
 public:
  // The interface list is the provider's (null when it keeps none). Neither
  // the provider nor the conversations are counted: they outlive the list.
  CNetworkAddressesVector(INetworkConnectionsProvider* pProvider, IXMLLogger* pLogger,
                          ILocalAddressConnections* pConnections);
  // Releases the entries (closing the listeners no one else holds) and the
  // change listeners (none is disconnected).
  ~CNetworkAddressesVector();
  CNetworkAddressesVector(const CNetworkAddressesVector&) = delete;
  CNetworkAddressesVector& operator=(const CNetworkAddressesVector&) = delete;

  INetworkInterfaces* GetInterfaces() const { return m_pInterfaces; }

  // Brings the list in line with the interface list's rows: an address
  // counts as the same while its text and interface name are; the new ones
  // are told (in row order) before the lost ones (in list order). Nothing
  // without an interface list. Returns the number of changes found.
  int Rebuild();
  // Every entry, in list order.
  void CopyTo(CAddressEntriesVec& vEntries);
  // The first entry with that address text and, when wszInterfaceName is not
  // null, that interface name; empty when none.
  CStickyPtr<SNetworkAddressEntry> Get(const char* szAddress, const wchar_t* wszInterfaceName);

  // Turns automatic listeners on with the port and parser, then starts a
  // listener on every present address, each from the wanted port.
  void StartDatagramsListeners(int iPort, IPacketParser* pParser);
  // Turns automatic listeners off (keeping their port and parser) and
  // closes every address's listener.
  void StopDatagramListeners();
  // Turns automatic listeners off and forgets their port and parser, then
  // closes every address's listener.
  void DisableDatagramListeners();
  bool AreAutomaticDatagramListenersOn();

  // ---- Change listeners ----
  bool AddChangesListener(INetworkAddressChangesListener* pListener);
  bool RemoveChangesListener(INetworkAddressChangesListener* pListener);
  // Tells the listener of every present address as new, in list order.
  void HandleAllNetworkAddressesAsNew(INetworkAddressChangesListener* pListener);
  // Empties the listener set, calling each one's Disconnect.
  void RemoveAllAutoConnectionObjects();

 private:
  struct SAddressChange {
    bool m_bNew;
    CStickyPtr<SNetworkAddressEntry> m_pEntry;
  };

  // Works off the queued changes unless another call already does.
  void DeliverChanges();
  void HandleNewLocalAddress(SNetworkAddressEntry& rEntry, bool bAutomatic, int iPort,
                             IPacketParser* pParser);
  void HandleLocalAddressLoss(SNetworkAddressEntry& rEntry);

  INetworkConnectionsProvider* const m_pProvider;
  INetworkInterfaces* const m_pInterfaces;
  const CStickyPtr<IXMLLogger> m_pLogger;
  ILocalAddressConnections* const m_pConnections;
  CChangeListenersSet m_setListeners;

  // One rebuild at a time, from reading the rows to queuing the changes, so
  // that rows read earlier are never applied after newer ones.
  CMutualExclusion m_mtxRebuild;
  CMutualExclusion m_mtxList;
  std::vector<CStickyPtr<SNetworkAddressEntry>,
              PredictedAllocator<CStickyPtr<SNetworkAddressEntry>, 3>>
      m_vEntries GUARDED_BY(m_mtxList);
  std::deque<SAddressChange> m_dqChanges GUARDED_BY(m_mtxList);
  bool m_bDelivering GUARDED_BY(m_mtxList);
  bool m_bAutomaticListeners GUARDED_BY(m_mtxList);
  int m_iAutomaticPort GUARDED_BY(m_mtxList);
  IPacketParser* m_pAutomaticParser GUARDED_BY(m_mtxList);
};
