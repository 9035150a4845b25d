// The storage devices, file systems and their status (see StorageStatus.h).
#include "recording/StorageStatus.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "recording/MountEntries.h"
#include "recording/StorageManagementServices.h"

namespace storage {

// Describes the unit's storage for the storage pages and the format. Two constant tables fix which
// devices and file systems exist, and their row numbers are the indexes that the lookup functions
// take. SStorageStatus::Update loads the mount table, maps the recordings root, then walks the
// device table and joins mount entry, file system figures and device node into one status per row.
// Sizes that cannot be determined stay SIZE_UNKNOWN, so a failed query does not stop the walk.
const SStorageDevice g_StorageDevices[STORAGE_DEVICES_COUNT] = {
    {"Internal partition 4", "mtdblock4", "--partition"},
    {"SD Card Volume", "mmcblk0", "--physical"},
    {"SD Card Partition 1", "mmcblk0p1", "--partition"},
    {"USB Storage Volume", "sda", "--physical"},
    {"USB Storage Partition 1", "sda1", "--partition"},
};

const SFileSystem g_FileSystems[FILE_SYSTEMS_COUNT] = {
    {"Ext4", "ext4", "/sbin/mkfs.ext4", "Ext4 Format"},
    {"Fat32", "vfat", "/usr/velmarix/bin/volformat.exe", "Fat32 Format"},
};

const char* GetMountStateText(EStorageMountState eState) {
  switch (eState) {
    case SMS_NOT_FOUND: return "not found";
    case SMS_NOT_MOUNTED: return "found but not mounted";
    case SMS_MOUNTED: return "mounted";
    case SMS_MOUNTED_READ_ONLY: return "mounted read only";
    case SMS_MOUNTED_USED: return "mounted and used";
    case SMS_MOUNTED_READ_ONLY_USED: return "mounted read only and used";
  }
  // Reached only with a value outside the enum. The switch has no default, so a compiler can warn
  // when a new state lacks its text.
  return "not found";
}

// The numbers are rows of g_StorageDevices: 1 (mmcblk0) gives 2 (mmcblk0p1) and 3 (sda) gives 4
// (sda1). Reordering that table breaks the pairs.
int GetMountedDeviceIndex(int iDevice) {
  if (iDevice == 1) return 2;
  if (iDevice == 3) return 4;
  return iDevice;
}

std::string GetDeviceNode(int iDevice) {
  if (iDevice < 0 || iDevice >= STORAGE_DEVICES_COUNT) return std::string();
  return mu::UnitPath(std::string("/dev/") + g_StorageDevices[iDevice].m_szDevice);
}

std::string GetFormatterPath(int iFileSystem) {
  if (iFileSystem < 0 || iFileSystem >= FILE_SYSTEMS_COUNT) return std::string();
  return mu::UnitPath(std::string(g_FileSystems[iFileSystem].m_szFormatter));
}

bool IsPathOnMountPoint(const std::string& sPath, const std::string& sMountPoint) {
  // An empty mount point would otherwise count as a prefix of every path.
  if (sMountPoint.empty() || sPath.size() < sMountPoint.size()) return false;
  if (sPath.compare(0, sMountPoint.size(), sMountPoint) != 0) return false;
  // "/media/sd" is not the mount point of "/media/sdcard/...".
  return sPath.size() == sMountPoint.size() || sMountPoint.back() == '/' || sPath[sMountPoint.size()] == '/';
}

namespace {

// The size in bytes of the device behind the node; an image file standing
// in for a device gives its file size.
unsigned long long GetDeviceSize(const std::string& sNode) {
  const int fd = open(sNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SIZE_UNKNOWN;
  unsigned long long ullSize = SIZE_UNKNOWN;
  uint64_t u64 = 0;
  struct stat st;
  // BLKGETSIZE64 answers for block devices only, so a regular file falls through to its stat size.
  // Whatever fits neither case keeps SIZE_UNKNOWN.
  if (ioctl(fd, BLKGETSIZE64, &u64) == 0)
    ullSize = u64;
  else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    ullSize = static_cast<unsigned long long>(st.st_size);
  close(fd);
  return ullSize;
}

}  // namespace

void SStorageStatus::Update(IStorageManagementHub* pHub) {
  FUNC_STATE_ENTRY("SSS::Upd");
  CMountEntriesVector mounts;
  mounts.FromFile();
  std::string sRecordingsRoot;
  if (pHub) {
    const std::wstring wsRoot = pHub->GetRecordingsRootDirectory();
    // With no hub or an empty root sRecordingsRoot stays empty, and no device is then reported as
    // used.
    if (!wsRoot.empty()) {
      const std::wstring wsMapped = mu::UnitPath(wsRoot);
      mu::ConvertString(wsMapped.c_str(), static_cast<int>(wsMapped.size()), sRecordingsRoot);
    }
  }
  for (int i = 0; i < STORAGE_DEVICES_COUNT; ++i) {
    SStorageDeviceStatus& device = m_aDevices[i];
    // Starting from the defaults keeps values of an earlier Update from surviving, such as the
    // mount point of a device unmounted since.
    device = SStorageDeviceStatus();
    const std::string sNode = GetDeviceNode(i);
    if (const SMountEntry* pEntry = mounts.FindByDevice(g_StorageDevices[i].m_szDevice)) {
      device.m_sMountPoint = pEntry->m_sMountPoint;
      device.m_sFileSystemType = pEntry->m_sFileSystemType;
      const bool bUsed = !sRecordingsRoot.empty() && IsPathOnMountPoint(sRecordingsRoot, pEntry->m_sMountPoint);
      if (bUsed)
        device.m_eState = pEntry->m_bReadOnly ? SMS_MOUNTED_READ_ONLY_USED : SMS_MOUNTED_USED;
      else
        device.m_eState = pEntry->m_bReadOnly ? SMS_MOUNTED_READ_ONLY : SMS_MOUNTED;
      struct statvfs sv;
      // When statvfs fails, the device stays mounted in the status and its three file system sizes
      // stay unknown.
      if (statvfs(pEntry->m_sMountPoint.c_str(), &sv) == 0) {
        device.m_ullFileSystemSize = static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize;
        // Block counts are in fragment units.
        device.m_ullFreeSize = static_cast<unsigned long long>(sv.f_bfree) * sv.f_frsize;
        // With 1000 blocks, 400 of them free, and fragments of 4096 bytes, the size is 4096000,
        // free 1638400 and used 2457600. f_bfree includes blocks reserved for the superuser, so
        // those count as free.
        device.m_ullUsedSize = device.m_ullFileSystemSize - device.m_ullFreeSize;
      }
    } else {
      device.m_eState = mu::FileExists(sNode.c_str()) ? SMS_NOT_MOUNTED : SMS_NOT_FOUND;
    }
    // A device that is found but not mounted gets its size too, since this size comes from the
    // node and needs no mount.
    if (device.m_eState != SMS_NOT_FOUND) device.m_ullDeviceSize = GetDeviceSize(sNode);
  }
  m_bHasExt4Formatter = mu::FileExists(GetFormatterPath(FS_EXT4).c_str());
  m_bHasVolFormat = mu::FileExists(GetFormatterPath(FS_FAT32).c_str());
}

}  // namespace storage
