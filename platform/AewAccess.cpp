// The kernel's statistics node, and the start-up choice between it and the
// stand-in.
#include "platform/AewAccess.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/UnitPaths.h"
#include "platform/AewStandIn.h"

namespace plat {

namespace {

class CKernelAewAccess : public IAewAccess {
 public:
  int Open(const char* szDevicePath, int iFlags) override {
    if (!szDevicePath) {
      errno = EINVAL;
      return -1;
    }
    return ::open(mu::UnitPath(szDevicePath).c_str(), iFlags | O_CLOEXEC);
  }
  int Close(int iFd) override { return ::close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    int iResult;
    do {
      iResult = ::ioctl(iFd, ulRequest, pArgument);
    } while (iResult < 0 && errno == EINTR);
    return iResult;
  }
  ssize_t Read(int iFd, void* pBuffer, size_t uCount) override {
    ssize_t n;
    do {
      n = ::read(iFd, pBuffer, uCount);
    } while (n < 0 && errno == EINTR);
    return n;
  }
};

std::atomic<IAewAccess*> g_pTestAccess{nullptr};

IAewAccess* StartUpChoice() {
  // Chosen once; lives to the end of the process.
  static IAewAccess* s_pAccess = []() -> IAewAccess* {
    struct stat st;
    if (::stat(mu::UnitPath("/dev/dm365_aew").c_str(), &st) == 0) return new CKernelAewAccess();
    return new CAewStandIn();
  }();
  return s_pAccess;
}

}  // namespace

IAewAccess* GetAewAccess() {
  IAewAccess* pAccess = g_pTestAccess.load(std::memory_order_acquire);
  return pAccess ? pAccess : StartUpChoice();
}

void SetAewAccessForTesting(IAewAccess* pAccess) { g_pTestAccess.store(pAccess, std::memory_order_release); }

}  // namespace plat
