// How the light adjustment reaches the front end's auto-exposure and
// white-balance statistics ("/dev/dm365_aew"): the kernel's node where it
// exists under the unit root, else the statistics stand-in (AewStandIn.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plat {

// The driver's requests: the configuration record (a pointer to 64 bytes),
// and enable and disable without an argument.
constexpr unsigned long AEW_S_PARAM = 0xC0046501UL;
constexpr unsigned long AEW_ENABLE = 0x6503UL;
constexpr unsigned long AEW_DISABLE = 0x6504UL;
constexpr size_t AEW_CONFIGURATION_SIZE = 64;
// Bytes of one window in the statistics buffer: eight 16-bit words, the
// first four the sums of the four positions of the 2 x 2 colour filter.
constexpr size_t AEW_WINDOW_BYTES = 16;

}  // namespace plat

class IAewAccess {
 public:
  virtual ~IAewAccess() = default;
  // Each behaves as the system call of the same name (-1 with errno on
  // failure); the path is the board's, mapped onto the unit root inside.
  virtual int Open(const char* szDevicePath, int iFlags) = 0;
  virtual int Close(int iFd) = 0;
  virtual int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) = 0;
  // One statistics buffer.
  virtual ssize_t Read(int iFd, void* pBuffer, size_t uCount) = 0;
};

namespace plat {

// The kernel when "/dev/dm365_aew" exists under the unit root at the first
// call, else the stand-in over the camera stand-in's last frame. Never null.
IAewAccess* GetAewAccess();
// Tests put their own in place (null restores the start-up choice).
void SetAewAccessForTesting(IAewAccess* pAccess);

}  // namespace plat
