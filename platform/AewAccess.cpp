// The kernel's statistics node, and the start-up choice between it and the
// stand-in.
#include "platform/AewAccess.h"

#include <unistd.h>

#include "platform/AewStandIn.h"
#include "platform/DeviceNodeCalls.h"

namespace plat {

namespace {

class CKernelAewAccess : public IAewAccess {
 public:
  int Open(const char* szDevicePath, int iFlags) override { return OpenUnitNode(szDevicePath, iFlags); }
  int Close(int iFd) override { return ::close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    return IoctlRetrying(iFd, ulRequest, pArgument);
  }
  ssize_t Read(int iFd, void* pBuffer, size_t uCount) override { return ReadRetrying(iFd, pBuffer, uCount); }
};

// Lives to the end of the process.
IAewAccess* ChooseAewAccess() {
  if (UnitNodeExists("/dev/dm365_aew")) return new CKernelAewAccess();
  return new CAewStandIn();
}

CAccessChoice<IAewAccess> g_choice(ChooseAewAccess);

}  // namespace

IAewAccess* GetAewAccess() { return g_choice.Get(); }

void SetAewAccessForTesting(IAewAccess* pAccess) { g_choice.SetForTesting(pAccess); }

}  // namespace plat
