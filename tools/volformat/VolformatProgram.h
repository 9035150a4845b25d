// The volformat program: arguments, opening and measuring the block device,
// the format through CVolformat and, for a whole device, the partition table.
// Everything goes to standard output, every line ending in "\r\n".
#pragma once

class CDeviceRW;
class CVolformat;

namespace volformat {

enum EExitStatus {
  ExitSuccess = 0,         // usage shown, or "Done."
  ExitBadArguments = 1,    // bad device name or argument, device not opened
  ExitNoSize = 2,          // the device size could not be read
  ExitFormatFailed = 3,    // "Format failed."
  ExitTableFailed = 4,     // formatted, but the partition table or the flush failed
};

enum EDeviceType { DeviceUnknown = 0, DevicePhysical = 1, DevicePartition = 2 };

const char* GetDeviceTypeName(EDeviceType eType);

// After a good format of a whole device: the partition table through the
// device (its base set back to 0), the flush and the kernel's rescan, each
// reported on standard output; false when the table or the flush failed.
[[nodiscard]] bool FinishPhysicalDevice(int iFd, CVolformat& vf, CDeviceRW& device);

// The whole program; returns its exit status.
EExitStatus Run(int iArgCount, char** ppArgs);

}  // namespace volformat
