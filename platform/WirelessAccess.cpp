// The wireless seam (see WirelessAccess.h): kernel, stand-in, or a test's.
#include "platform/WirelessAccess.h"

// net/if.h before the kernel header, which then leaves ifreq to it.
#include <net/if.h>
#include <linux/wireless.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/WirelessStandIn.h"

namespace {

class CKernelWirelessAccess final : public IWirelessAccess {
 public:
  int OpenSocket() override { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  int Close(int iFd) override { return close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override { return ioctl(iFd, ulRequest, pArgument); }
};

// Sends each request of an interface the kernel does not know as wireless
// to the stand-in. Interface flags and addresses stay the kernel's: the
// stand-in models only the radio.
class CChosenWirelessAccess final : public IWirelessAccess {
 public:
  explicit CChosenWirelessAccess(std::unique_ptr<CWirelessStandIn> pStandIn) : m_pStandIn(std::move(pStandIn)) {}
  int OpenSocket() override { return m_Kernel.OpenSocket(); }
  int Close(int iFd) override { return m_Kernel.Close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    if (!m_pStandIn || !IsWirelessRequest(ulRequest) || !pArgument) return m_Kernel.Ioctl(iFd, ulRequest, pArgument);
    struct iwreq wrq;
    memset(&wrq, 0, sizeof wrq);
    memcpy(wrq.ifr_name, static_cast<const struct iwreq*>(pArgument)->ifr_name, IFNAMSIZ);
    wrq.ifr_name[IFNAMSIZ - 1] = '\0';
    const int iSaved = errno;
    if (m_Kernel.Ioctl(iFd, SIOCGIWNAME, &wrq) == 0) return m_Kernel.Ioctl(iFd, ulRequest, pArgument);
    errno = iSaved;
    return m_pStandIn->Ioctl(ulRequest, pArgument);
  }

 private:
  static bool IsWirelessRequest(unsigned long ulRequest) {
    return ulRequest >= SIOCIWFIRST && ulRequest <= SIOCIWLAST;
  }
  CKernelWirelessAccess m_Kernel;
  std::unique_ptr<CWirelessStandIn> m_pStandIn;
};

std::atomic<IWirelessAccess*> g_pTestAccess{nullptr};

}  // namespace

namespace plat {

IWirelessAccess& KernelWirelessAccess() {
  static CKernelWirelessAccess s_Kernel;
  return s_Kernel;
}

IWirelessAccess* GetWirelessAccess() {
  if (IWirelessAccess* pTest = g_pTestAccess.load()) return pTest;
  // Chosen once: a model written later is not picked up.
  static CChosenWirelessAccess s_Chosen(CWirelessStandIn::LoadFromUnitRoot());
  return &s_Chosen;
}

void SetWirelessAccessForTesting(IWirelessAccess* pAccess) { g_pTestAccess.store(pAccess); }

}  // namespace plat
