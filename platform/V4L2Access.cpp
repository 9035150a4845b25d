// The kernel's V4L2 calls, and the start-up choice between them and the
// capture stand-in.
#include "platform/V4L2Access.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/DeviceNodeCalls.h"
#include "platform/V4L2StandIn.h"

namespace plat {

namespace {

class CKernelV4L2Access : public IV4L2Access {
 public:
  int Open(const char* szDevicePath, int iFlags) override { return OpenUnitNode(szDevicePath, iFlags); }
  int Close(int iFd) override { return ::close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    return IoctlRetrying(iFd, ulRequest, pArgument);
  }
  void* Mmap(size_t uLength, int iProtection, int iFlags, int iFd, off_t llOffset) override {
    return ::mmap(nullptr, uLength, iProtection, iFlags, iFd, llOffset);
  }
  int Munmap(void* pAddress, size_t uLength) override { return ::munmap(pAddress, uLength); }
  int Poll(struct pollfd* pFds, nfds_t uCount, int iTimeoutMS) override { return ::poll(pFds, uCount, iTimeoutMS); }
};

// Lives to the end of the process.
IV4L2Access* ChooseV4L2Access() {
  if (UnitNodeExists("/dev/video0")) return new CKernelV4L2Access();
  return new CV4L2StandIn({MakeStandInNode(EV4L2StandInKind::SENSOR)});
}

CAccessChoice<IV4L2Access> g_v4l2Choice(ChooseV4L2Access);

}  // namespace

IV4L2Access* GetV4L2Access() { return g_v4l2Choice.Get(); }

void SetV4L2AccessForTesting(IV4L2Access* pAccess) { g_v4l2Choice.SetForTesting(pAccess); }

}  // namespace plat
