// The kernel's SPI and ready-file calls, and the start-up choice between
// them and the front-end model.
#include "platform/EcgFrontEndAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/UnitPaths.h"
#include "platform/DeviceNodeCalls.h"
#include "platform/EcgFrontEndModel.h"

namespace plat {

namespace {

// Decides once per process whether the ECG's calls go to the kernel or to the front-end model, and
// keeps the result in a slot that tests can override. The kernel class forwards to the shared
// device-node calls, which map the path and retry interrupted calls.
class CKernelEcgFrontEndAccess : public IEcgFrontEndAccess {
 public:
  int Open(const char* szPath, int iFlags) override { return OpenUnitNode(szPath, iFlags); }
  int Close(int iFd) override { return ::close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    return IoctlRetrying(iFd, ulRequest, pArgument);
  }
  ssize_t Write(int iFd, const void* pData, size_t uCount) override { return WriteRetrying(iFd, pData, uCount); }
};

// Lives to the end of the process.
IEcgFrontEndAccess* ChooseEcgFrontEndAccess() {
  struct stat st {};
  // A regular file at that path does not select the kernel, and the ready file is not looked at
  // here.
  if (::stat(mu::UnitPath(std::string("/dev/spidev0.0")).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    return new CKernelEcgFrontEndAccess();
  }
  SEcgModelOptions options;
  // The model opens this path exactly as given, so the unit root has to be applied here.
  options.sSampleFile = mu::UnitPath(std::string(EcgSampleFilePath()));
  return new CEcgFrontEndModel(options);
}

CAccessChoice<IEcgFrontEndAccess> g_ecgChoice(ChooseEcgFrontEndAccess);

}  // namespace

IEcgFrontEndAccess* GetEcgFrontEndAccess() { return g_ecgChoice.Get(); }

void SetEcgFrontEndAccessForTesting(IEcgFrontEndAccess* pAccess) { g_ecgChoice.SetForTesting(pAccess); }

const char* EcgSampleFilePath() { return "/etc/velmarix/data/VRX/ecg_samples.i24"; }

}  // namespace plat
