// The interface list filled from the Linux system: every IPv4 address of
// every interface that is up becomes one row (name, address, netmask,
// broadcast or peer address); rows whose address is gone are removed.
#pragma once

#include <string>

#include "transport/NetworkInterfaces.h"

struct ifaddrs;

class CPosixNetworkInterfaces : public CNetworkInterfacesVector {
 public:
  // The list stays empty until the first update; loopback is taken and no
  // single interface is set.
  explicit CPosixNetworkInterfaces(INetworkConnectionsProvider* pProvider);
  ~CPosixNetworkInterfaces() override;

  // Whether loopback interfaces are listed; updates at once.
  void EnableLocalHost(bool bEnable);
  // The only interface to list (null or "" lists every one); updates at once.
  void SetSingleInterface(const char* szName);
  // One enumeration; true when the list changed.
  bool InternalUpdate() override;

  // Where the enumeration gets the system's addresses: getifaddrs and
  // freeifaddrs unless a test gives its own pair (null restores them).
  using FGetAddresses = int (*)(struct ifaddrs** ppList);
  using FFreeAddresses = void (*)(struct ifaddrs* pList);
  void SetAddressesSource(FGetAddresses pfnGet, FFreeAddresses pfnFree);

 private:
  bool UpdateCompatible();

  std::string m_sSingleInterface GUARDED_BY(GetMutex());
  bool m_bLocalHost GUARDED_BY(GetMutex());
  FGetAddresses m_pfnGetAddresses GUARDED_BY(GetMutex());
  FFreeAddresses m_pfnFreeAddresses GUARDED_BY(GetMutex());
};
