// The list of a network provider's IPv4 interface addresses, with a type
// and a priority derived from each interface name, and the one listener
// that hears every address that appears, changes or goes away.
//
// A platform scanner (CPosixNetworkInterfaces) derives from the list and
// refreshes it in one pass under the list's mutex: UnMark, Set for every
// address found, RemoveUnmarked. The listener is called inside that pass,
// with the mutex held; the getters may be called again from the listener.
#pragma once

#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/TransportInterfaces.h"

// The receiver of address changes of a provider's interfaces.
class INetworkAddressChangesListener : public IDisconnectable {
 public:
  // An address appeared (or is replayed as new).
  virtual void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                       const wchar_t* wszInterfaceName,
                                       ENetworkInterfaceType eType, int iPriority,
                                       const char* szAddress) = 0;
  // The address is gone.
  virtual void HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider,
                                        const wchar_t* wszInterfaceName,
                                        ENetworkInterfaceType eType, int iPriority,
                                        const char* szAddress) = 0;
};

// One address of one interface.
struct SNetworkInterfaceEntry {
  enum { NameSize = 256, AddressSize = 20 };

  wchar_t m_wszName[NameSize];
  char m_szAddress[AddressSize];
  char m_szMask[AddressSize];
  char m_szBroadcastAddress[AddressSize];
  int m_iPriority;
  ENetworkInterfaceType m_eType;
  bool m_bMarked;  // confirmed by the current scan

  // Copies the three dotted texts, each cut to its field (null gives "").
  void SetAddresses(const char* szAddress, const char* szMask, const char* szBroadcastAddress);
};

namespace mu {
// The type and priority (smaller is preferred) of a link from its name.
void ClassifyNetworkInterface(const wchar_t* wszName, ENetworkInterfaceType& eType,
                              int& iPriority);
}  // namespace mu

class CNetworkInterfacesVector : public INetworkInterfaces {
 public:
  // pProvider is passed to the listener; neither it nor the listener is
  // counted: the owner keeps both valid for the list's life.
  explicit CNetworkInterfacesVector(INetworkConnectionsProvider* pProvider);
  virtual ~CNetworkInterfacesVector();
  CNetworkInterfacesVector(const CNetworkInterfacesVector&) = delete;
  CNetworkInterfacesVector& operator=(const CNetworkInterfacesVector&) = delete;

  // Getters take the mutex for their own duration. Texts point into the
  // list and stay valid until a rescan changes it. Out of range: null
  // texts, priority -1, type 0.
  int GetNumInterfaces() override;
  const wchar_t* GetName(int iIndex) override;
  virtual const char* GetAddress(int iIndex);
  virtual const char* GetMask(int iIndex);
  virtual const char* GetBroadAddr(int iIndex);
  virtual int GetPriority(int iIndex);
  virtual ENetworkInterfaceType GetType(int iIndex);
  std::vector<std::wstring> GetNames() override;
  // Every row, copied in one hold of the mutex: a walk over the copy never
  // meets a rescan half way, nor texts that a rescan rewrites.
  std::vector<SNetworkInterfaceEntry> GetSnapshot();
  // The same rows as name, address, type and priority.
  std::vector<SInterfaceAddressRow> GetAddressRows() override;
  // Replaces the listener (null: none).
  virtual void SetChangesListener(INetworkAddressChangesListener* pListener);
  INetworkAddressChangesListener* GetChangesListener();
  // Runs InternalUpdate when updates are enabled and returns its result;
  // false when they are disabled.
  bool Update() override;
  // Sets the update switch; returns its previous value.
  bool EnableUpdate(bool bEnable) override;
  // The platform rescan; true when the list changed. A list without a
  // scanner never changes by itself.
  virtual bool InternalUpdate() { return false; }

  // The rescan steps; the caller holds the mutex (GetMutex) across the pass.
  void UnMark() REQUIRES(m_mtxList);
  // Records one address found by the scan; true when something changed
  // (and the listener was told).
  bool Set(const wchar_t* wszName, const char* szAddress, const char* szMask,
           const char* szBroadcastAddress) REQUIRES(m_mtxList);
  // Reports and removes every entry the scan did not confirm; returns how
  // many went.
  int RemoveUnmarked() REQUIRES(m_mtxList);

  CMutualExclusion& GetMutex() RETURN_CAPABILITY(m_mtxList) { return m_mtxList; }
  INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }

 private:
  // Null when out of range; the caller holds the mutex.
  const SNetworkInterfaceEntry* GetEntry_Unprotected(int iIndex) const REQUIRES(m_mtxList);

  // In the order first seen.
  std::vector<SNetworkInterfaceEntry> m_vEntries GUARDED_BY(m_mtxList);
  INetworkConnectionsProvider* const m_pProvider;
  INetworkAddressChangesListener* m_pListener GUARDED_BY(m_mtxList);
  bool m_bUpdateEnabled GUARDED_BY(m_mtxList);
  CMutualExclusion m_mtxList;
};
