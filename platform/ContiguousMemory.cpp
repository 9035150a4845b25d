// The contiguous registry: blocks ordered by stand-in physical address with a
// free page between neighbours, and the software three-dimensional copy that
// reaches them only through it (DmaCopy.h).
#include "platform/ContiguousMemory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "core/Locks.h"
#include "platform/DmaCopy.h"

namespace plat {
namespace {

constexpr uint64_t kPage = 4096;
// The board's memory starts here; the stand-in hands out addresses from it.
constexpr uint64_t kPhysicalBase = 0x80000000ULL;
constexpr uint64_t kPhysicalEnd = 0x100000000ULL;
// The copy engine's counts are 16-bit.
constexpr uint32_t kMaxCount = 0xFFFF;

struct SRegistry {
  CMutualExclusion mutex;
  std::map<uint64_t, SContiguousBlock> mapByPhysical GUARDED_BY(mutex);
  std::map<uintptr_t, uint64_t> mapByVirtual GUARDED_BY(mutex);  // start -> physical
  std::set<uintptr_t> setCallerOwned GUARDED_BY(mutex);  // starts of registered blocks
};

SRegistry& Registry() {
  static SRegistry* s_pRegistry = new SRegistry;  // lives as long as the process
  return *s_pRegistry;
}

uint64_t RoundUp(uint64_t uValue) { return (uValue + kPage - 1) / kPage * kPage; }

// The block holding that physical byte, or null.
const SContiguousBlock* FindByPhysical(SRegistry& reg, uint64_t uPhysical) REQUIRES(reg.mutex) {
  auto it = reg.mapByPhysical.upper_bound(uPhysical);
  if (it == reg.mapByPhysical.begin()) return nullptr;
  --it;
  if (uPhysical >= it->first + it->second.uSize) return nullptr;
  return &it->second;
}

const SContiguousBlock* FindByVirtual(SRegistry& reg, uintptr_t uVirtual) REQUIRES(reg.mutex) {
  auto it = reg.mapByVirtual.upper_bound(uVirtual);
  if (it == reg.mapByVirtual.begin()) return nullptr;
  --it;
  const SContiguousBlock& block = reg.mapByPhysical.at(it->second);
  if (uVirtual >= it->first + block.uSize) return nullptr;
  return &block;
}

// The lowest and one-past-highest byte offsets an address pattern touches.
void OffsetRange(uint32_t uAcnt, uint32_t uBcnt, uint32_t uCcnt, int32_t iBidx, int32_t iCidx,
                 int64_t* pllLow, int64_t* pllHigh) {
  int64_t llB = static_cast<int64_t>(uBcnt - 1) * iBidx;
  int64_t llC = static_cast<int64_t>(uCcnt - 1) * iCidx;
  *pllLow = (llB < 0 ? llB : 0) + (llC < 0 ? llC : 0);
  *pllHigh = (llB > 0 ? llB : 0) + (llC > 0 ? llC : 0) + uAcnt;
}

// The processor address of the first array when every array lies in the
// block holding the pattern's lowest byte; null otherwise.
uint8_t* ResolvePattern(SRegistry& reg, uint32_t uAddress, uint32_t uAcnt, uint32_t uBcnt, uint32_t uCcnt,
                        int32_t iBidx, int32_t iCidx) REQUIRES(reg.mutex) {
  int64_t llLow = 0, llHigh = 0;
  OffsetRange(uAcnt, uBcnt, uCcnt, iBidx, iCidx, &llLow, &llHigh);
  int64_t llFirst = static_cast<int64_t>(uAddress) + llLow;
  if (llFirst < 0) return nullptr;
  const SContiguousBlock* pBlock = FindByPhysical(reg, static_cast<uint64_t>(llFirst));
  if (!pBlock) return nullptr;
  if (static_cast<int64_t>(uAddress) + llHigh > static_cast<int64_t>(pBlock->uPhysical) + pBlock->uSize)
    return nullptr;
  return pBlock->pVirtual + (uAddress - pBlock->uPhysical);
}

}  // namespace

// The first free physical span of uSpan bytes, one free page between
// neighbours; 0 when the address space is spent.
static uint64_t FindPhysicalSpan(SRegistry& reg, uint64_t uSpan) REQUIRES(reg.mutex) {
  uint64_t uCandidate = kPhysicalBase;
  for (const auto& entry : reg.mapByPhysical) {
    if (uCandidate + uSpan + kPage <= entry.first) break;
    uCandidate = entry.first + RoundUp(entry.second.uSize) + kPage;
  }
  return uCandidate + uSpan > kPhysicalEnd ? 0 : uCandidate;
}

bool AllocateContiguous(uint32_t uSize, SContiguousBlock* pBlock) {
  if (!pBlock) return false;
  *pBlock = SContiguousBlock();
  if (uSize == 0) uSize = 1;
  uint64_t uSpan = RoundUp(uSize);
  SRegistry& reg = Registry();
  CMutexProtection lock(reg.mutex);
  const uint64_t uCandidate = FindPhysicalSpan(reg, uSpan);
  if (uCandidate == 0) return false;
  void* pMemory = std::aligned_alloc(kPage, uSpan);
  if (!pMemory) return false;
  std::memset(pMemory, 0, uSpan);
  SContiguousBlock block;
  block.pVirtual = static_cast<uint8_t*>(pMemory);
  block.uPhysical = static_cast<uint32_t>(uCandidate);
  block.uSize = uSize;
  reg.mapByPhysical[uCandidate] = block;
  reg.mapByVirtual[reinterpret_cast<uintptr_t>(pMemory)] = uCandidate;
  *pBlock = block;
  return true;
}

bool RegisterContiguous(void* pVirtual, uint32_t uSize, SContiguousBlock* pBlock) {
  if (!pBlock) return false;
  *pBlock = SContiguousBlock();
  const uintptr_t uStart = reinterpret_cast<uintptr_t>(pVirtual);
  if (!pVirtual || uStart % kPage != 0) return false;
  if (uSize == 0) uSize = 1;
  SRegistry& reg = Registry();
  CMutexProtection lock(reg.mutex);
  if (FindByVirtual(reg, uStart) || FindByVirtual(reg, uStart + uSize - 1)) return false;
  auto itAbove = reg.mapByVirtual.lower_bound(uStart);
  if (itAbove != reg.mapByVirtual.end() && itAbove->first < uStart + uSize) return false;
  const uint64_t uCandidate = FindPhysicalSpan(reg, RoundUp(uSize));
  if (uCandidate == 0) return false;
  SContiguousBlock block;
  block.pVirtual = static_cast<uint8_t*>(pVirtual);
  block.uPhysical = static_cast<uint32_t>(uCandidate);
  block.uSize = uSize;
  reg.mapByPhysical[uCandidate] = block;
  reg.mapByVirtual[uStart] = uCandidate;
  reg.setCallerOwned.insert(uStart);
  *pBlock = block;
  return true;
}

bool UnregisterContiguous(void* pVirtual) {
  SRegistry& reg = Registry();
  CMutexProtection lock(reg.mutex);
  const uintptr_t uStart = reinterpret_cast<uintptr_t>(pVirtual);
  if (reg.setCallerOwned.erase(uStart) == 0) return false;
  auto it = reg.mapByVirtual.find(uStart);
  reg.mapByPhysical.erase(it->second);
  reg.mapByVirtual.erase(it);
  return true;
}

bool FreeContiguous(void* pVirtual) {
  SRegistry& reg = Registry();
  CMutexProtection lock(reg.mutex);
  // Memory the caller registered is not ours to free.
  if (reg.setCallerOwned.count(reinterpret_cast<uintptr_t>(pVirtual)) != 0) return false;
  auto it = reg.mapByVirtual.find(reinterpret_cast<uintptr_t>(pVirtual));
  if (it == reg.mapByVirtual.end()) return false;
  reg.mapByPhysical.erase(it->second);
  reg.mapByVirtual.erase(it);
  std::free(pVirtual);
  return true;
}

uint32_t VirtualToPhysical(const void* pVirtual) {
  SRegistry& reg = Registry();
  CMutexProtection lock(reg.mutex);
  uintptr_t uVirtual = reinterpret_cast<uintptr_t>(pVirtual);
  const SContiguousBlock* pBlock = FindByVirtual(reg, uVirtual);
  if (!pBlock) return 0;
  return pBlock->uPhysical + static_cast<uint32_t>(uVirtual - reinterpret_cast<uintptr_t>(pBlock->pVirtual));
}

uint8_t* PhysicalToVirtual(uint32_t uPhysical, uint32_t uLength) {
  SRegistry& reg = Registry();
  CMutexProtection lock(reg.mutex);
  return ResolvePattern(reg, uPhysical, uLength == 0 ? 1 : uLength, 1, 1, 0, 0);
}

size_t CountContiguousBlocks() {
  SRegistry& reg = Registry();
  CMutexProtection lock(reg.mutex);
  return reg.mapByPhysical.size();
}

int ExecuteDmaCopy(const dm365mmap_params& params) {
  if (params.acnt > kMaxCount || params.bcnt > kMaxCount || params.ccnt > kMaxCount) {
    errno = EINVAL;
    return -1;
  }
  if (params.acnt == 0 || params.bcnt == 0 || params.ccnt == 0) return 0;
  SRegistry& reg = Registry();
  // Held for the whole copy, so no block can go away underneath it.
  CMutexProtection lock(reg.mutex);
  uint8_t* pSrc = ResolvePattern(reg, params.src, params.acnt, params.bcnt, params.ccnt, params.srcbidx,
                                 params.srccidx);
  uint8_t* pDst = ResolvePattern(reg, params.dst, params.acnt, params.bcnt, params.ccnt, params.dstbidx,
                                 params.dstcidx);
  if (!pSrc || !pDst) {
    errno = EFAULT;
    return -1;
  }
  // Array by array in the engine's order, so a copy may read what it wrote
  // (the fill copies replicate a seed that way).
  for (uint32_t c = 0; c < params.ccnt; ++c) {
    uint8_t* pSrcFrame = pSrc + static_cast<int64_t>(c) * params.srccidx;
    uint8_t* pDstFrame = pDst + static_cast<int64_t>(c) * params.dstcidx;
    for (uint32_t b = 0; b < params.bcnt; ++b) {
      const uint8_t* pFrom = pSrcFrame + static_cast<int64_t>(b) * params.srcbidx;
      uint8_t* pTo = pDstFrame + static_cast<int64_t>(b) * params.dstbidx;
      if (params.acnt == 1)
        *pTo = *pFrom;
      else
        std::memmove(pTo, pFrom, params.acnt);
    }
  }
  return 0;
}

}  // namespace plat
