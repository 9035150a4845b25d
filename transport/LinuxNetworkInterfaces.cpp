// The interface list filled from getifaddrs (see LinuxNetworkInterfaces.h).
#include "transport/LinuxNetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"

namespace {

// The dotted text of an IPv4 socket address; "" when the system gave none
// (an interface without a broadcast or peer address, for instance).
void DottedText(const struct sockaddr* pAddress, char* szOut, size_t uSize) {
  szOut[0] = '\0';
  if (!pAddress || pAddress->sa_family != AF_INET) return;
  const struct sockaddr_in* pIPv4 = reinterpret_cast<const struct sockaddr_in*>(pAddress);
  if (!inet_ntop(AF_INET, &pIPv4->sin_addr, szOut, static_cast<socklen_t>(uSize))) szOut[0] = '\0';
}

}  // namespace

CPosixNetworkInterfaces::CPosixNetworkInterfaces(INetworkConnectionsProvider* pProvider)
    : CNetworkInterfacesVector(pProvider),
      m_bLocalHost(true),
      m_pfnGetAddresses(getifaddrs),
      m_pfnFreeAddresses(freeifaddrs) {}

CPosixNetworkInterfaces::~CPosixNetworkInterfaces() = default;

void CPosixNetworkInterfaces::EnableLocalHost(bool bEnable) {
  {
    CMutexProtection lock(GetMutex());
    m_bLocalHost = bEnable;
  }
  Update();
}

void CPosixNetworkInterfaces::SetSingleInterface(const char* szName) {
  {
    CMutexProtection lock(GetMutex());
    m_sSingleInterface = szName ? szName : "";
  }
  Update();
}

void CPosixNetworkInterfaces::SetAddressesSource(FGetAddresses pfnGet, FFreeAddresses pfnFree) {
  CMutexProtection lock(GetMutex());
  m_pfnGetAddresses = pfnGet ? pfnGet : getifaddrs;
  m_pfnFreeAddresses = pfnFree ? pfnFree : freeifaddrs;
}

bool CPosixNetworkInterfaces::InternalUpdate() { return UpdateCompatible(); }

bool CPosixNetworkInterfaces::UpdateCompatible() {
  FUNC_STATE_ENTRY("PNI::UpComp");
  CMutexProtection lock(GetMutex());
  struct ifaddrs* pList = nullptr;
  if (m_pfnGetAddresses(&pList) != 0) return false;

  UnMark();
  bool bChanged = false;
  std::wstring wsName;
  for (const struct ifaddrs* pItem = pList; pItem; pItem = pItem->ifa_next) {
    if (!(pItem->ifa_flags & IFF_UP)) continue;
    if ((pItem->ifa_flags & IFF_LOOPBACK) && !m_bLocalHost) continue;
    if (!pItem->ifa_name || !pItem->ifa_name[0]) continue;
    if (!m_sSingleInterface.empty() && m_sSingleInterface != pItem->ifa_name) continue;
    if (!pItem->ifa_addr || pItem->ifa_addr->sa_family != AF_INET) continue;
    const struct sockaddr_in* pIPv4 = reinterpret_cast<const struct sockaddr_in*>(pItem->ifa_addr);
    if (pIPv4->sin_addr.s_addr == htonl(INADDR_ANY) ||
        pIPv4->sin_addr.s_addr == htonl(INADDR_BROADCAST))
      continue;

    char szAddress[INET_ADDRSTRLEN];
    char szMask[INET_ADDRSTRLEN];
    char szBroadcast[INET_ADDRSTRLEN];
    DottedText(pItem->ifa_addr, szAddress, sizeof szAddress);
    DottedText(pItem->ifa_netmask, szMask, sizeof szMask);
    // For a point-to-point link the same place holds the peer's address.
    // Without either the C library may leave the interface's own address
    // there, which is no broadcast address: the text stays empty then.
    DottedText(pItem->ifa_broadaddr, szBroadcast, sizeof szBroadcast);
    if (!(pItem->ifa_flags & IFF_POINTOPOINT) &&
        (!(pItem->ifa_flags & IFF_BROADCAST) || strcmp(szBroadcast, szAddress) == 0))
      szBroadcast[0] = '\0';
    mu::ConvertString(pItem->ifa_name, static_cast<int>(strlen(pItem->ifa_name)), wsName);
    if (Set(wsName.c_str(), szAddress, szMask, szBroadcast)) bChanged = true;
  }
  m_pfnFreeAddresses(pList);

  int iRemoved = RemoveUnmarked();
  return bChanged || iRemoved > 0;
}
