// The copy devices: the kernel's nodes under the unit root, or the software
// stand-in over the contiguous registry.
#include "platform/DmaCopy.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "core/Locks.h"
#include "core/UnitPaths.h"
#include "platform/DeviceNodeCalls.h"

namespace plat {
namespace {

const char kMmapDevice[] = "/dev/dm365mmap";
const char kMemcpyDevice[] = "/dev/dma_memcpy";

class CKernelDmaCopyAccess : public IDmaCopyAccess {
 public:
  int Open(const char* szDevicePath, int iFlags) override { return OpenUnitNode(szDevicePath, iFlags); }
  int Close(int iFd) override { return ::close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    return IoctlRetrying(iFd, ulRequest, pArgument);
  }
  ssize_t Write(int iFd, const void* pRecords, size_t uCount) override {
    return WriteRetrying(iFd, pRecords, uCount);
  }
};

class CStandInDmaCopyAccess : public IDmaCopyAccess {
 public:
  int Open(const char* szDevicePath, int /*iFlags*/) override {
    if (!szDevicePath) {
      errno = EFAULT;
      return -1;
    }
    EKind eKind;
    if (std::strcmp(szDevicePath, kMmapDevice) == 0)
      eKind = Mmap;
    else if (std::strcmp(szDevicePath, kMemcpyDevice) == 0)
      eKind = Memcpy;
    else {
      errno = ENOENT;
      return -1;
    }
    CMutexProtection lock(m_mutex);
    // Numbers are not handed out again after Close, so a stale descriptor gets EBADF instead of
    // reaching a later open.
    int iFd = m_iNextFd++;
    m_mapOpen[iFd] = eKind;
    return iFd;
  }

  int Close(int iFd) override {
    CMutexProtection lock(m_mutex);
    if (m_mapOpen.erase(iFd) == 0) {
      errno = EBADF;
      return -1;
    }
    return 0;
  }

  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    if (!IsOpenAs(iFd, Mmap)) return -1;
    if (ulRequest != kDm365MmapIocMemcpy) {
      errno = ENOTTY;
      return -1;
    }
    if (!pArgument) {
      errno = EFAULT;
      return -1;
    }
    dm365mmap_params params;
    std::memcpy(&params, pArgument, sizeof(params));
    return ExecuteDmaCopy(params);
  }

  ssize_t Write(int iFd, const void* pRecords, size_t uCount) override {
    if (!IsOpenAs(iFd, Memcpy)) return -1;
    // Copies run as they are written, so an empty write has nothing to wait for.
    if (uCount == 0) return 0;
    if (!pRecords) {
      errno = EFAULT;
      return -1;
    }
    const unsigned char* pBytes = static_cast<const unsigned char*>(pRecords);
    for (size_t i = 0; i < uCount; ++i) {
      dm365mmap_params params;
      // The count is in records, not bytes: with 60-byte records, the one at i = 2 starts at byte
      // 120. Copying it out also lets the caller's buffer have any alignment.
      std::memcpy(&params, pBytes + i * sizeof(params), sizeof(params));
      // The first record that fails ends the batch with the errno of ExecuteDmaCopy; the records
      // before it have already been copied and stay so.
      if (ExecuteDmaCopy(params) != 0) return -1;
    }
    return static_cast<ssize_t>(uCount);
  }

 private:
  enum EKind { Mmap, Memcpy };

  // Holds the lock for the lookup only; the copy that follows runs under the registry's own lock.
  // EBADF means the descriptor is not open, ENOTTY that it was opened as the other device.
  bool IsOpenAs(int iFd, EKind eKind) {
    CMutexProtection lock(m_mutex);
    auto it = m_mapOpen.find(iFd);
    if (it == m_mapOpen.end()) {
      errno = EBADF;
      return false;
    }
    if (it->second != eKind) {
      errno = ENOTTY;
      return false;
    }
    return true;
  }

  CMutualExclusion m_mutex;
  // Far above the process's own descriptors, so a mix-up shows as EBADF.
  int m_iNextFd GUARDED_BY(m_mutex) = 0x40000;
  std::map<int, EKind> m_mapOpen GUARDED_BY(m_mutex);
};


}  // namespace

IDmaCopyAccess* GetDmaCopyStandIn() {
  static CStandInDmaCopyAccess* s_pStandIn = new CStandInDmaCopyAccess;  // process lifetime
  return s_pStandIn;
}

IDmaCopyAccess* ChooseDmaCopyAccess() {
  if (UnitNodeExists(kMmapDevice) || UnitNodeExists(kMemcpyDevice)) {
    static CKernelDmaCopyAccess* s_pKernel = new CKernelDmaCopyAccess;  // process lifetime
    return s_pKernel;
  }
  return GetDmaCopyStandIn();
}

namespace {
// Construction only stores the function pointer; the nodes are looked for at the first Get without
// a test access in place.
CAccessChoice<IDmaCopyAccess> g_dmaCopyChoice(ChooseDmaCopyAccess);
}  // namespace

IDmaCopyAccess* GetDmaCopyAccess() { return g_dmaCopyChoice.Get(); }

void SetDmaCopyAccessForTesting(IDmaCopyAccess* pAccess) { g_dmaCopyChoice.SetForTesting(pAccess); }

}  // namespace plat
