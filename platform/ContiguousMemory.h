// Physically contiguous memory as the board's codec and copy engines see it.
// On this machine every block is ordinary heap memory that gets a stand-in
// physical address from one process-wide registry; the copy device and the
// codec buffers translate addresses only through it, so a transfer can never
// reach memory that is not a registered block. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// One registered block: where the processor sees it and the address the
// copy engine is given.
struct SContiguousBlock {
  uint8_t* pVirtual = nullptr;
  uint32_t uPhysical = 0;
  uint32_t uSize = 0;
};

// A zero-filled block of uSize bytes (at least 1) aligned to 4096 in both
// address spaces; false when the stand-in address space or memory is spent.
[[nodiscard]] bool AllocateContiguous(uint32_t uSize, SContiguousBlock* pBlock);
// Frees a block by its processor address; false (nothing done) when it was
// not the start of a registered block.
bool FreeContiguous(void* pVirtual);

// Registers uSize bytes the caller owns and keeps mapped (a capture
// driver's buffer) as a block at a new stand-in physical address, as the
// board's drivers hand out contiguous memory; false when the address space
// is spent or pVirtual is null or not page aligned. The memory is never freed
// here: UnregisterContiguous removes it before the caller unmaps it.
[[nodiscard]] bool RegisterContiguous(void* pVirtual, uint32_t uSize, SContiguousBlock* pBlock);
// False (nothing done) when pVirtual is not the start of a registered
// caller-owned block.
bool UnregisterContiguous(void* pVirtual);

// The physical address of a processor address inside a registered block; 0
// when it lies in none.
uint32_t VirtualToPhysical(const void* pVirtual);
// The processor address of uLength bytes from uPhysical when all of them lie
// in one registered block; null otherwise (a range may not span two blocks).
uint8_t* PhysicalToVirtual(uint32_t uPhysical, uint32_t uLength);

// How many blocks are registered (tests check that nothing is left behind).
size_t CountContiguousBlocks();

}  // namespace plat
