// How the capture code reaches V4L2 video nodes: the kernel's own calls where
// "/dev/video%d" exists under the unit root, our capture stand-in elsewhere.
// The calls, requests and records are exactly the kernel's (linux/videodev2.h),
// so the code above cannot tell which one it talks to.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

class IV4L2Access {
 public:
  virtual ~IV4L2Access() = default;
  // Each behaves as the system call of the same name: -1 (MAP_FAILED for
  // Mmap) with errno set on failure. Paths are the board's ("/dev/video0"),
  // mapped onto the unit root inside.
  virtual int Open(const char* szDevicePath, int iFlags) = 0;
  virtual int Close(int iFd) = 0;
  virtual int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) = 0;
  virtual void* Mmap(size_t uLength, int iProtection, int iFlags, int iFd, off_t llOffset) = 0;
  virtual int Munmap(void* pAddress, size_t uLength) = 0;
  // Descriptors from Open may be waited on here (a stand-in descriptor
  // becomes readable when a filled buffer can be dequeued).
  virtual int Poll(struct pollfd* pFds, nfds_t uCount, int iTimeoutMS) = 0;
};

namespace plat {

// The access the unit uses: the kernel when "/dev/video0" exists under the
// unit root at the first call, else the capture stand-in. Never null.
IV4L2Access* GetV4L2Access();
// Tests put their own in place (null restores the start-up choice).
void SetV4L2AccessForTesting(IV4L2Access* pAccess);

}  // namespace plat
