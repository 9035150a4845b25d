// CMemBlockPtr: the system's byte buffer. A block with a length (its
// capacity) and a read/write position that either owns a malloc'ed
// allocation, which grows on demand, or points at someone else's memory (a
// static block, never grown, reallocated or freed). It implements the file
// interfaces, so it also serves as an in-memory file: after a series of
// Write calls the content is the bytes before GetPosition(), since the length
// is the larger capacity.
#pragma once

#include "core/FileInterfaces.h"

class CMemBlockPtr : public IRandomPositionWriter, public IFileRW {
 public:
  // Tag type that selects the static-block constructor.
  enum StaticBlock { Static };

  // Empty owned block.
  CMemBlockPtr();
  // Owned block of uiLength bytes, content not initialised; empty when the
  // allocation fails.
  explicit CMemBlockPtr(unsigned int uiLength);
  // Owned copy of the given bytes; empty when the allocation fails.
  CMemBlockPtr(void const* pData, unsigned int uiLength);
  // Static block over the caller's memory; the caller keeps ownership.
  CMemBlockPtr(StaticBlock eTag, void* pData, unsigned int uiLength);
  // A static source is shared (same memory); an owned source is deep-copied.
  // The position is copied in both cases.
  CMemBlockPtr(CMemBlockPtr const& other);
  // From a static source: AssignStaticBlock (position 0). From an owned
  // source: AssignData with a copy of its bytes (the position is kept).
  CMemBlockPtr& operator=(CMemBlockPtr const& other);

  // IRandomPositionWriter: copies the bytes at ullPosition when they fit in
  // the length; never grows the block and does not move the position.
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) override;

  virtual ~CMemBlockPtr();

  // IFileReader
  int Read(void* pBuffer, int iLength) override;
  // False (position kept) when ullPosition exceeds the length.
  bool SetPosition(unsigned long long ullPosition) override;
  unsigned long long GetPosition() override { return m_uiPosition; }

  // IFileWriter: writes at the position; an owned block grows (doubling,
  // 32 bytes at first), a static one writes what fits. Returns the count
  // written (0 for a negative count).
  int Write(void const* pData, int iLength) override;
  bool Flush() override { return true; }

  // Allocates uiLength bytes on a fresh object (0: no data) and clears the
  // static flag; false when the allocation fails (then empty).
  bool Create(unsigned int uiLength);

  // Sets the length to exactly uiLength and returns the data pointer. An
  // owned block keeps its content up to the smaller size; size 0 frees it
  // (null returned). A static block is replaced by a new owned allocation
  // whose content is not carried over. On allocation failure nothing changes
  // and null is returned. The position is not changed.
  unsigned char* Resize(unsigned int uiLength);
  // Grows to exactly uiLength when shorter, never shrinks; returns the data
  // pointer (null on failure, or for an empty block asked for 0 bytes).
  unsigned char* ResizeIfNeeded(unsigned int uiLength);
  // Resize to uiLength, then copy the bytes; false when the allocation failed
  // for a non-zero size. The position is not changed.
  bool AssignData(void const* pData, unsigned int uiLength);
  // Frees an owned block and points at the caller's memory; position 0.
  bool AssignStaticBlock(void* pData, unsigned int uiLength);
  // Free an owned block and reset to empty (data null, length 0, position 0).
  void Destroy();
  void Clear() { Destroy(); }

  // Read directly by users: the block (null when empty) and its capacity.
  unsigned char* m_pData;
  unsigned int m_uiLength;

 private:
  unsigned int m_uiPosition;
  bool m_bStatic;
};
