// The unit's own storage as the storage pages show it: the fixed tables of
// storage devices and file systems, and SStorageStatus, the state of each
// device (mounting, sizes, whether the recordings live there) and of the
// two formatters, built anew for every page and every format.
#pragma once

#include <string>

class IStorageManagementHub;

namespace storage {

// The mount state of a device, in the order of its page texts.
enum EStorageMountState : int {
  SMS_NOT_FOUND = 0,             // no device node
  SMS_NOT_MOUNTED = 1,           // found but not mounted
  SMS_MOUNTED = 2,
  SMS_MOUNTED_READ_ONLY = 3,
  SMS_MOUNTED_USED = 4,          // the recordings root lies on its mount point
  SMS_MOUNTED_READ_ONLY_USED = 5,
};
const char* GetMountStateText(EStorageMountState eState);
inline bool IsMounted(EStorageMountState eState) { return eState >= SMS_MOUNTED; }
inline bool IsUsed(EStorageMountState eState) { return eState >= SMS_MOUNTED_USED; }

// One row of the storage devices table; the index is the device index of
// the pages.
struct SStorageDevice {
  const char* m_szDisplayName;
  const char* m_szDevice;      // under "/dev/"
  const char* m_szFormatMode;  // what volformat is told
};
enum { STORAGE_DEVICES_COUNT = 5 };
extern const SStorageDevice g_StorageDevices[STORAGE_DEVICES_COUNT];
// The device whose mount counts when the device is formatted: a volume's
// first partition for the two volumes, else the device itself.
int GetMountedDeviceIndex(int iDevice);
// "/dev/" and the device name, mapped onto the unit root.
std::string GetDeviceNode(int iDevice);

// One row of the file systems table.
struct SFileSystem {
  const char* m_szDisplayName;
  const char* m_szMountType;
  const char* m_szFormatter;  // a fixed path of the unit
  const char* m_szProcessName;
};
enum { FILE_SYSTEMS_COUNT = 2, FS_EXT4 = 0, FS_FAT32 = 1 };
extern const SFileSystem g_FileSystems[FILE_SYSTEMS_COUNT];
// The formatter's path mapped onto the unit root.
std::string GetFormatterPath(int iFileSystem);

// A size not determined.
constexpr unsigned long long SIZE_UNKNOWN = ~0ULL;

struct SStorageDeviceStatus {
  EStorageMountState m_eState = SMS_NOT_FOUND;
  std::string m_sMountPoint = "-";
  std::string m_sFileSystemType = "-";
  unsigned long long m_ullDeviceSize = SIZE_UNKNOWN;
  unsigned long long m_ullFileSystemSize = SIZE_UNKNOWN;
  unsigned long long m_ullUsedSize = SIZE_UNKNOWN;
  unsigned long long m_ullFreeSize = SIZE_UNKNOWN;
};

struct SStorageStatus {
  SStorageDeviceStatus m_aDevices[STORAGE_DEVICES_COUNT];
  bool m_bHasExt4Formatter = false;
  bool m_bHasVolFormat = false;

  // Fills the status from the mount table, the device nodes, the file
  // systems and the hub's recordings root (none without a hub).
  void Update(IStorageManagementHub* pHub);
  bool HasFormatter(int iFileSystem) const {
    return iFileSystem == FS_EXT4 ? m_bHasExt4Formatter : iFileSystem == FS_FAT32 && m_bHasVolFormat;
  }
};

// Whether a path lies on the mount point: equal to it or below it.
bool IsPathOnMountPoint(const std::string& sPath, const std::string& sMountPoint);

}  // namespace storage
