// The volformat program: arguments, opening and measuring the block device,
// the format through CVolformat and, for a whole device, the partition table.
// Everything goes to standard output, every line ending in "\r\n".
#pragma once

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

// The whole program; returns its exit status.
EExitStatus Run(int iArgCount, char** ppArgs);

}  // namespace volformat
