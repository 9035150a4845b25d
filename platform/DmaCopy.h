// The board's two copy devices: "/dev/dm365mmap" runs one three-dimensional
// EDMA copy per control request (number kDm365MmapIocMemcpy), "/dev/dma_memcpy"
// runs a batch of the same records per write. Both move bytes between
// physical addresses. The kernel's devices are used where their nodes exist
// under the unit root; elsewhere our stand-in does the same copy in software
// over the contiguous registry (ContiguousMemory.h) and refuses (EFAULT) any
// copy that would leave its source or destination block.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One copy request: fifteen 32-bit fields in this order. acnt bytes make an
// array, bcnt arrays a frame, ccnt frames the copy; the b and c steps are the
// signed byte distances between consecutive arrays and frames.
struct dm365mmap_params {
  uint32_t src;
  uint32_t dst;
  uint32_t srcmode;       // 0: incrementing addresses
  uint32_t srcfifowidth;  // 0
  int32_t srcbidx;
  int32_t srccidx;
  uint32_t dstmode;       // 0
  uint32_t dstfifowidth;  // 0
  int32_t dstbidx;
  int32_t dstcidx;
  uint32_t acnt;
  uint32_t bcnt;
  uint32_t ccnt;
  uint32_t bcntrld;   // equal to bcnt
  uint32_t syncmode;  // 1: array and frame synchronised
};
static_assert(sizeof(dm365mmap_params) == 60, "the copy record is fifteen 32-bit words");

// The memory-copy control request of "/dev/dm365mmap"; returns when done.
constexpr unsigned long kDm365MmapIocMemcpy = 7;

class IDmaCopyAccess {
 public:
  virtual ~IDmaCopyAccess() = default;
  // As the system calls of the same names: -1 with errno set on failure.
  // Paths are the board's ("/dev/dm365mmap"), mapped onto the unit root
  // inside.
  virtual int Open(const char* szDevicePath, int iFlags) = 0;
  virtual int Close(int iFd) = 0;
  // "/dev/dm365mmap": kDm365MmapIocMemcpy with a dm365mmap_params record.
  virtual int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) = 0;
  // "/dev/dma_memcpy": uCount records (the length is a record count, as the
  // driver takes it); a count of 0 returns once every queued copy is done.
  virtual ssize_t Write(int iFd, const void* pRecords, size_t uCount) = 0;
};

namespace plat {

// The access the unit uses: the kernel when "/dev/dm365mmap" or
// "/dev/dma_memcpy" exists under the unit root at the first call, else the
// stand-in. Never null.
IDmaCopyAccess* GetDmaCopyAccess();
// Tests put their own in place (null restores the start-up choice).
void SetDmaCopyAccessForTesting(IDmaCopyAccess* pAccess);
// The software stand-in itself (tests wrap it to watch the requests).
IDmaCopyAccess* GetDmaCopyStandIn();
// The choice GetDmaCopyAccess makes once, made now: the kernel's devices when
// either node exists under the unit root, else the stand-in.
IDmaCopyAccess* ChooseDmaCopyAccess();

// Runs one record over the contiguous registry: 0, or -1 with errno EFAULT
// when some array would fall outside the block holding its first byte (no
// byte is copied then), EINVAL for a malformed record.
int ExecuteDmaCopy(const dm365mmap_params& params);

}  // namespace plat
