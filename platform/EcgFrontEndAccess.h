// How the ECG reaches its analogue front-end: the kernel's calls on the SPI
// device "/dev/spidev0.0" and on the ready file "/proc/ecg/my_proc" where the
// SPI node is a character device under the unit root, the front-end model
// (platform/EcgFrontEndModel.h) elsewhere. The calls and the transfer
// record are the kernel's (linux/spi/spidev.h), so the ECG cannot tell which
// one it talks to.
#pragma once

#include <sys/types.h>

#include <cstddef>

class IEcgFrontEndAccess {
 public:
  virtual ~IEcgFrontEndAccess() = default;
  // Each behaves as the system call of the same name: -1 with errno set on
  // failure. Paths are the board's, mapped onto the unit root inside.
  virtual int Open(const char* szPath, int iFlags) = 0;
  virtual int Close(int iFd) = 0;
  // SPI_IOC_MESSAGE(1) with one struct spi_ioc_transfer.
  virtual int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) = 0;
  // A one-byte write to the ready file returns when a frame is ready.
  virtual ssize_t Write(int iFd, const void* pData, size_t uCount) = 0;
};

namespace plat {

// The access the unit uses: the kernel when "/dev/spidev0.0" is a character
// device under the unit root at the first call, else the front-end model
// playing the sample file of EcgSampleFilePath(). Never null.
IEcgFrontEndAccess* GetEcgFrontEndAccess();
// Tests put their own in place (null restores the start-up choice).
void SetEcgFrontEndAccessForTesting(IEcgFrontEndAccess* pAccess);
// The model's sample file under the unit root.
const char* EcgSampleFilePath();

}  // namespace plat
