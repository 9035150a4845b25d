// Calls on board device nodes under the unit root.
#include "platform/DeviceNodeCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/UnitPaths.h"

namespace plat {

// Maps board paths onto the unit root and issues the system calls on them, repeating a call for as
// long as it fails with EINTR; any other failure reaches the caller with errno as the call left
// it.
bool UnitNodeExists(const char* szDevicePath) {
  return szDevicePath != nullptr && ::access(mu::UnitPath(std::string(szDevicePath)).c_str(), F_OK) == 0;
}

int OpenUnitNode(const char* szDevicePath, int iFlags) {
  if (szDevicePath == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string sPath = mu::UnitPath(std::string(szDevicePath));
  int iFd;
  do {
    iFd = ::open(sPath.c_str(), iFlags | O_CLOEXEC);
  } while (iFd < 0 && errno == EINTR);
  return iFd;
}

int IoctlRetrying(int iFd, unsigned long ulRequest, void* pArgument) {
  int iResult;
  do {
    iResult = ::ioctl(iFd, ulRequest, pArgument);
  } while (iResult < 0 && errno == EINTR);
  return iResult;
}

ssize_t ReadRetrying(int iFd, void* pBuffer, size_t uCount) {
  ssize_t n;
  do {
    n = ::read(iFd, pBuffer, uCount);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t WriteRetrying(int iFd, const void* pData, size_t uCount) {
  ssize_t n;
  do {
    // A short count is returned as it is: only a call that failed outright is repeated, so a
    // caller that needs all the bytes written must loop itself.
    n = ::write(iFd, pData, uCount);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace plat
