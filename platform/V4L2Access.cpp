// The kernel's V4L2 calls, and the start-up choice between them and the
// capture stand-in.
#include "platform/V4L2Access.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/UnitPaths.h"
#include "platform/V4L2StandIn.h"

namespace plat {

namespace {

class CKernelV4L2Access : public IV4L2Access {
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
  void* Mmap(size_t uLength, int iProtection, int iFlags, int iFd, off_t llOffset) override {
    return ::mmap(nullptr, uLength, iProtection, iFlags, iFd, llOffset);
  }
  int Munmap(void* pAddress, size_t uLength) override { return ::munmap(pAddress, uLength); }
  int Poll(struct pollfd* pFds, nfds_t uCount, int iTimeoutMS) override { return ::poll(pFds, uCount, iTimeoutMS); }
};

std::atomic<IV4L2Access*> g_pTestAccess{nullptr};

IV4L2Access* StartUpChoice() {
  // Chosen once; both live to the end of the process.
  static IV4L2Access* s_pAccess = []() -> IV4L2Access* {
    struct stat st;
    if (::stat(mu::UnitPath("/dev/video0").c_str(), &st) == 0) return new CKernelV4L2Access();
    return new CV4L2StandIn({MakeStandInNode(EV4L2StandInKind::SENSOR)});
  }();
  return s_pAccess;
}

}  // namespace

IV4L2Access* GetV4L2Access() {
  IV4L2Access* pAccess = g_pTestAccess.load(std::memory_order_acquire);
  return pAccess ? pAccess : StartUpChoice();
}

void SetV4L2AccessForTesting(IV4L2Access* pAccess) { g_pTestAccess.store(pAccess, std::memory_order_release); }

}  // namespace plat
