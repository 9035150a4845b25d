// Test helper: a scripted stand-in for getifaddrs/freeifaddrs that the
// Linux interface list can be given (CPosixNetworkInterfaces::
// SetAddressesSource). One script per process; single-threaded use.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vrxtest {

struct SFakeInterfaceItem {
  std::string sName;
  unsigned int uFlags;
  const char* szAddress;    // null: no address
  const char* szMask;       // null: none
  const char* szBroadcast;  // null: none
  int iFamily;
};

constexpr unsigned kFakeUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
constexpr unsigned kFakeLoopback = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;

struct SFakeInterfaces {
  std::vector<SFakeInterfaceItem> vItems;  // what the next query returns
  bool bFail = false;                      // the next queries fail
  int iOutstanding = 0;                    // lists handed out and not yet freed
  int iQueries = 0;
};

inline SFakeInterfaces& FakeInterfaces() {
  static SFakeInterfaces s_fake;
  return s_fake;
}

namespace fake_ifaddrs_detail {
struct SNode {
  struct ifaddrs item;  // first member: the node is found from it
  struct sockaddr_in addr, mask, brd;
  std::string sName;
};

inline struct sockaddr* Fill(struct sockaddr_in& rOut, const char* szText, int iFamily) {
  if (!szText) return nullptr;
  memset(&rOut, 0, sizeof rOut);
  rOut.sin_family = static_cast<sa_family_t>(iFamily);
  inet_pton(AF_INET, szText, &rOut.sin_addr);
  return reinterpret_cast<struct sockaddr*>(&rOut);
}
}  // namespace fake_ifaddrs_detail

inline int FakeGetAddresses(struct ifaddrs** ppList) {
  SFakeInterfaces& rFake = FakeInterfaces();
  ++rFake.iQueries;
  if (rFake.bFail) {
    errno = ENOMEM;
    return -1;
  }
  struct ifaddrs* pHead = nullptr;
  struct ifaddrs** ppNext = &pHead;
  for (const SFakeInterfaceItem& r : rFake.vItems) {
    auto* pNode = new fake_ifaddrs_detail::SNode();
    pNode->sName = r.sName;
    pNode->item.ifa_name = &pNode->sName[0];
    pNode->item.ifa_flags = r.uFlags;
    pNode->item.ifa_addr = fake_ifaddrs_detail::Fill(pNode->addr, r.szAddress, r.iFamily);
    pNode->item.ifa_netmask = fake_ifaddrs_detail::Fill(pNode->mask, r.szMask, r.iFamily);
    pNode->item.ifa_broadaddr = fake_ifaddrs_detail::Fill(pNode->brd, r.szBroadcast, r.iFamily);
    *ppNext = &pNode->item;
    ppNext = &pNode->item.ifa_next;
  }
  ++rFake.iOutstanding;
  *ppList = pHead;
  return 0;
}

inline void FakeFreeAddresses(struct ifaddrs* pList) {
  while (pList) {
    struct ifaddrs* pNext = pList->ifa_next;
    delete reinterpret_cast<fake_ifaddrs_detail::SNode*>(pList);
    pList = pNext;
  }
  --FakeInterfaces().iOutstanding;
}

}  // namespace vrxtest
