// The volformat program's steps (see VolformatProgram.h).
#include "tools/volformat/VolformatProgram.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/FunctionState.h"
#include "core/UnitPaths.h"
#include "tools/volformat/DeviceRW.h"
#include "tools/volformat/PrintLogger.h"
#include "tools/volformat/Volformat.h"

namespace volformat {
namespace {

// Takes a block device from its path to a finished FAT volume. Run checks the arguments, opens and
// measures the device, then passes it to CVolformat through a CDeviceRW. For a whole device the
// base offset in that CDeviceRW is the shared state to watch: it skips the hidden sectors while
// the volume is written and must return to 0 for the boot record. That record is written only
// after a successful format, so a failed one leaves the old record in place.
constexpr uint64_t kSectorSize = 512;

void Print(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  vprintf(szFormat, args);
  va_end(args);
  // Flushed at once so that a line without an ending, such as "Sync... ", shows before the
  // blocking call it announces.
  fflush(stdout);
}

// Tells the types apart by asking the kernel to reread the partition table. A whole device
// accepts, or answers EBUSY while one of its partitions is in use; EINVAL is taken as a partition.
// The probe really triggers the reread when it succeeds.
EDeviceType DetectDeviceType(int iFd) {
  if (ioctl(iFd, BLKRRPART) == 0 || errno == EBUSY) return DevicePhysical;
  if (errno == EINVAL) return DevicePartition;
  const int iError = errno;
  Print("Failed to detect block device type. BLKRRPART returns %d %s.\r\n", iError, strerror(iError));
  return DeviceUnknown;
}

bool ReadDeviceSize(int iFd, uint64_t& ullBytes) {
  uint64_t ullSize = 0;
  if (ioctl(iFd, BLKGETSIZE64, &ullSize) == 0) {
    ullBytes = ullSize;
    return true;
  }
  // Saved first, because printing may itself change errno.
  int iError = errno;
  Print("Failed to read volume size (64): %d %s\r\n", iError, strerror(iError));
  unsigned long ulSectors = 0;
  if (ioctl(iFd, BLKGETSIZE, &ulSectors) == 0) {
    // BLKGETSIZE counts 512-byte units whatever the logical sector size. The product is 64 bits
    // wide: 8388608 units give 4294967296 bytes, which would wrap to 0 in 32 bits.
    ullBytes = static_cast<uint64_t>(ulSectors) * kSectorSize;
    return true;
  }
  iError = errno;
  Print("Failed to read volume size (sectors): %d %s\r\n", iError, strerror(iError));
  return false;
}

// For information only: a failed query does not stop the format, and the layout uses 512-byte
// sectors whatever is printed here.
void PrintSectorSizes(int iFd) {
  unsigned int uiPhysical = 0;
  if (ioctl(iFd, BLKPBSZGET, &uiPhysical) == 0) {
    Print("Physical sector size: %d bytes.\r\n", static_cast<int>(uiPhysical));
  } else {
    const int iError = errno;
    Print("Failed to read physical sector size: %d %s\r\n", iError, strerror(iError));
  }
  int iLogical = 0;
  if (ioctl(iFd, BLKSSZGET, &iLogical) == 0) {
    Print("Logical sector size: %d bytes.\r\n", iLogical);
  } else {
    const int iError = errno;
    Print("Failed to read logical sector size: %d %s\r\n", iError, strerror(iError));
  }
}

// A whole device must hold the boot record's gap and a volume the size
// tables cover, and its partition entry counts 512-byte sectors in 32 bits.
bool IsPhysicalSizeUsable(uint64_t ullDeviceSectors) {
  const uint64_t ullHidden = CVolformat::kDefaultHiddenSectors;
  // The smallest device accepted has 102 + 8401 = 8503 sectors. This test also keeps the
  // subtraction below from wrapping.
  if (ullDeviceSectors < ullHidden + CVolformat::kMinimumVolumeSectors) {
    Print("Device of %llu sectors is too small for a partition from sector %llu.\r\n",
          static_cast<unsigned long long>(ullDeviceSectors), static_cast<unsigned long long>(ullHidden));
    return false;
  }
  // The limit applies to the volume, not the device, so up to 4294967295 + 102 = 4294967397 device
  // sectors pass.
  if (ullDeviceSectors - ullHidden > 0xFFFFFFFFull) {
    Print("Device of %llu sectors is too large for its partition table.\r\n",
          static_cast<unsigned long long>(ullDeviceSectors));
    return false;
  }
  return true;
}

}  // namespace

const char* GetDeviceTypeName(EDeviceType eType) {
  switch (eType) {
    case DevicePhysical: return "physical";
    case DevicePartition: return "partition";
    case DeviceUnknown: break;
  }
  return "unknown";
}

bool FinishPhysicalDevice(int iFd, CVolformat& vf, CDeviceRW& device) {
  // With the volume's offset still set, the boot record would land on the new volume's own boot
  // sector.
  device.m_ullBaseOffset = 0;
  const bool bTable = vf.UpdatePartitionTable(&device, true);
  Print("%s.\r\n", bTable ? "Updated partition table" : "Failed to update partition table");
  Print("Sync... ");
  // Runs even when the table failed, since the volume's data still has to reach the device.
  const bool bSync = fsync(iFd) == 0;
  if (bSync) {
    Print("OK.\r\n");
  } else {
    const int iError = errno;
    Print("Failed. Error = %d %s.\r\n", iError, strerror(iError));
  }
  // A failed rescan is reported but does not change the result: the table is already on the
  // device, and the kernel refuses while a partition is in use.
  if (ioctl(iFd, BLKRRPART) == 0) {
    Print("Rescanned partition table.\r\n");
  } else {
    const int iError = errno;
    Print("Failed to rescan partition table: %d %s\r\n", iError, strerror(iError));
  }
  return bTable && bSync;
}

EExitStatus Run(int iArgCount, char** ppArgs) {
  FUNC_STATE_ENTRY("VolformatRun");
  if (iArgCount < 2) {
    Print("%s <device> [--physical|--partition]\r\n", iArgCount > 0 ? ppArgs[0] : "volformat");
    return ExitSuccess;
  }
  const char* szDevice = ppArgs[1];
  const std::string sDevicePrefix = mu::UnitPath(std::string("/dev/"));
  if (strncmp(szDevice, sDevicePrefix.c_str(), sDevicePrefix.size()) != 0) {
    Print("Invalid device name: %s\r\n", szDevice);
    return ExitBadArguments;
  }
  EDeviceType eType = DeviceUnknown;
  bool bTypeGiven = false;
  // The first type option wins: "--partition --physical" formats as a partition and reports the
  // second option. An unknown argument still ends the run, before the device is opened.
  for (int i = 2; i < iArgCount; ++i) {
    const bool bPhysical = strcmp(ppArgs[i], "--physical") == 0;
    const bool bPartition = strcmp(ppArgs[i], "--partition") == 0;
    if (!bPhysical && !bPartition) {
      Print("Invalid argument: %s\r\n", ppArgs[i]);
      return ExitBadArguments;
    }
    if (bTypeGiven) {
      Print("Illegal option %d: %s\r\n", i, ppArgs[i]);
      continue;
    }
    eType = bPhysical ? DevicePhysical : DevicePartition;
    bTypeGiven = true;
  }

  Print("volformat\r\n");
  Print("Opening block device: %s\r\n", szDevice);
  const int iFd = open(szDevice, O_RDWR | O_SYNC | O_CLOEXEC);
  // A read-only device opens for writing on newer kernels and then fails
  // every write: it counts as one that cannot be opened for the format.
  int iReadOnly = 0;
  // A failed BLKROGET query does not count as read-only.
  if (iFd < 0 || (ioctl(iFd, BLKROGET, &iReadOnly) == 0 && iReadOnly != 0)) {
    if (iFd >= 0) close(iFd);
    Print("Failed to open device: %s\r\n", szDevice);
    return ExitBadArguments;
  }
  if (!bTypeGiven) eType = DetectDeviceType(iFd);
  Print("Block device type: %s\r\n", GetDeviceTypeName(eType));

  uint64_t ullBytes = 0;
  if (!ReadDeviceSize(iFd, ullBytes)) {
    close(iFd);
    return ExitNoSize;
  }
  Print("Volume size: %lld bytes.\r\n", static_cast<long long>(ullBytes));
  PrintSectorSizes(iFd);

  CPrintLogger logger;
  CDeviceRW device;
  device.m_iFileDescriptor = iFd;
  device.m_pLogger = &logger;
  CVolformat vf;
  vf.SetDevice(&device);
  vf.SetLogger(&logger);
  // A trailing partial sector is dropped.
  uint64_t ullSectors = ullBytes / kSectorSize;
  bool bFormatted = false;
  if (eType == DevicePhysical) {
    if (IsPhysicalSizeUsable(ullSectors)) {
      // The formatter counts positions from the volume's start, so the device adds 102 * 512 =
      // 52224 bytes to reach it.
      device.m_ullBaseOffset = static_cast<uint64_t>(vf.GetHiddenSectors()) * kSectorSize;
      // The volume ends with the device: 1000000 device sectors leave 999898.
      ullSectors -= vf.GetHiddenSectors();
      vf.SetPartitionSizes(kSectorSize, kSectorSize, ullSectors);
      bFormatted = vf.Format();
    }
  } else {
    // DeviceUnknown comes here too and is formatted from sector 0, without a boot record.
    vf.SetPartitionSizes(kSectorSize, kSectorSize, ullSectors);
    bFormatted = vf.Format();
  }
  // Also reached when the device size was refused, with nothing written.
  if (!bFormatted) {
    Print("%s.\r\n", "Format failed");
    close(iFd);
    return ExitFormatFailed;
  }
  bool bFinished = true;
  if (eType == DevicePhysical) bFinished = FinishPhysicalDevice(iFd, vf, device);
  Print("%s.\r\n", "Done");
  close(iFd);
  return bFinished ? ExitSuccess : ExitTableFailed;
}

}  // namespace volformat
