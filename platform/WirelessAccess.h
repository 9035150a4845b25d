// How the Wi-Fi functions reach the wireless extensions: the kernel's own
// ioctls where the interface answers SIOCGIWNAME, else the wireless stand-in
// when the unit root held its station model at start-up. Requests, records
// and the scan's packed events are exactly the kernel's (linux/wireless.h),
// so the code above cannot tell which one it talks to.
#pragma once

class IWirelessAccess {
 public:
  virtual ~IWirelessAccess() = default;
  // As socket(AF_INET, SOCK_DGRAM, 0), close(2) and ioctl(2): -1 with errno
  // set on failure. The request's record starts with the interface name
  // (struct ifreq or struct iwreq).
  virtual int OpenSocket() = 0;
  virtual int Close(int iFd) = 0;
  virtual int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) = 0;
};

namespace plat {

// The access the unit uses; never null. Each request goes to the kernel
// when it knows the interface as wireless, else to the stand-in when one
// was chosen (its model file existed at the first call), else to the kernel.
IWirelessAccess* GetWirelessAccess();
// Tests put their own in place (null restores the start-up choice).
void SetWirelessAccessForTesting(IWirelessAccess* pAccess);

// The kernel's calls alone.
IWirelessAccess& KernelWirelessAccess();

}  // namespace plat
