// The byte ring between one writing thread and one reading thread.
//
// Two styles work on the same ring. Block style: the writer asks for a
// contiguous free block, fills it in place and commits it; the reader asks for
// the contiguous block of unread data, uses it in place and commits what it
// consumed, possibly later through HandleTransportDone. Copy style: Write
// copies in what fits, Read copies out and may wait for data.
//
// The writer never waits: a full ring refuses allocations and Write returns a
// short count. Only the reader waits, on a data event signalled whenever data
// arrives or the stream ends. The lock guards positions and flags only; bytes
// are copied, and the reader waits, with it released. Between taking a block
// and committing it, the block's bytes belong to its thread alone.
//
// Shared rings are AutoDeleteSimpleObjectImpl<CSafeStreamBuffer> (or the
// thread-counted wrapper); a ring embedded in its owner is a
// CStaticStickyImpl<CSafeStreamBuffer> member.
#pragma once

#include <utility>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"

class IStreamReader : public virtual ISticky {
 public:
  // Copies out between iMinimum and iMaximum bytes (fewer only at the end of
  // the stream); waits for data while fewer than iMinimum were read.
  virtual int Read(void* pBuffer, int iMinimum, int iMaximum) = 0;
  // True until the end of the stream was set and the data read.
  virtual bool IsStreaming() = 0;
};

class IStreamWriter : public virtual ISticky {
 public:
  // Copies in what fits without waiting; returns the bytes taken.
  virtual int Write(const void* pData, int iSize) = 0;
  virtual void SetEndOfStream() = 0;
};

class IDataTransportHandler : public virtual ISticky {
 public:
  // A transport has finished with a block that it got from this object.
  virtual bool HandleTransportDone(const void* pBlock, int iSize, int iIgnored) = 0;
};

class CSafeStreamBuffer : public IStreamReader, public IStreamWriter, public IDataTransportHandler {
 public:
  // Empty ring without storage; both sides' blocks stale.
  CSafeStreamBuffer();
  // Frees owned storage.
  virtual ~CSafeStreamBuffer();
  CSafeStreamBuffer(const CSafeStreamBuffer&) = delete;
  CSafeStreamBuffer& operator=(const CSafeStreamBuffer&) = delete;

  // ---- Set-up and state ----
  // New owned storage of iSize bytes keeping the bytes up to the data end
  // (positions stay valid). False when iSize is below the data end or the
  // memory cannot be had; true at once when the capacity is already iSize.
  // For moments when neither side holds a block.
  bool SetBufferSize(int iSize);
  // The same with the caller's memory, which must outlive its use here and
  // is never freed by the ring.
  bool SetExternalBuffer(void* pBuffer, int iSize);
  // Empties the ring (storage kept), clears the end of stream and makes both
  // sides' blocks stale.
  void Reset();
  void SetEndOfStream() override;
  bool IsStreaming() override;
  // Total free bytes.
  int GetAvailableSizeToWrite();
  // The largest block AllocateBlock could return now.
  int GetLargestAvailableBlockSizeToWrite();
  // Unread bytes.
  int GetReadQueueLength();
  // "<name>: Enabled Size=.. Used=.. HasData=.. WrtPtr=.. RdPtr=..\r\n";
  // returns the length written (at most iSize - 1).
  int PrintState(char* szBuffer, int iSize, const char* szName);

  // ---- Block writing ----
  // A free contiguous block of iSize bytes, or null (no waiting).
  void* AllocateBlock(int iSize);
  // The free block at the write position and its size; null (0) when full.
  void* AllocateBlockGetSize(int& iSize);
  // As AllocateBlock, but grows the storage by iSize bytes where there is no
  // room (not above iMaximum when that is above 0; a full ring is not grown).
  // The unread bytes move to the start of the new storage.
  void* AllocateBlockResizeIfNeeded(int iSize, int iMaximum);
  // Commits iCommitted bytes of a block allocated with iAllocated bytes.
  bool CommitWrittenBlock(void* pBlock, int iCommitted, int iAllocated);
  bool CommitWrittenBlock(void* pBlock, int iSize);

  // ---- Block reading ----
  // Waits until data is available or the stream ended; the contiguous unread
  // block and its size, or null and 0 at the end of the stream.
  void* GetBlockToRead(int& iSize);
  // The same without waiting: null and 0 when there is no data.
  void* PollBlockToRead(int& iSize);
  // Consumes iSize bytes of the block taken last.
  bool CommitReadBlock(void* pBlock, int iSize);
  // Commits a block recognised by its address: a read block being consumed or
  // a write block being filled.
  bool HandleTransportDone(const void* pBlock, int iSize, int iIgnored) override;

  // ---- Copying ----
  int Write(const void* pData, int iSize) override;
  int Read(void* pBuffer, int iMinimum, int iMaximum) override;

 private:
  enum EStorageKind { StorageNone, StorageExternal, StorageOwned };

  bool IsWrapped_Unprotected() const REQUIRES(m_mtxLock) {
    m_mtxLock.AssertHeld();
    return m_iWritePos < m_iReadPos;
  }
  bool IsFull_Unprotected() const REQUIRES(m_mtxLock) {
    m_mtxLock.AssertHeld();
    return m_iWritePos == m_iReadPos && m_bDataIsAvailable;
  }
  bool IsEmpty_Unprotected() const REQUIRES(m_mtxLock) {
    m_mtxLock.AssertHeld();
    return m_iWritePos == m_iReadPos && !m_bDataIsAvailable;
  }
  void* AllocateBlock_Unprotected(int iSize) REQUIRES(m_mtxLock);
  // Unread bytes contiguous from the read position.
  int GetContiguousReadSize_Unprotected() const REQUIRES(m_mtxLock);
  // The reader consumed iSize contiguous bytes at the read position.
  void ConsumeRead_Unprotected(int iSize) REQUIRES(m_mtxLock);
  // The writer filled iSize bytes at the write position.
  void AdvanceWrite_Unprotected(int iSize) REQUIRES(m_mtxLock);
  // When the reader has reached the data end of a lap, it moves to the start.
  void MoveReaderToStartIfAtEnd_Unprotected() REQUIRES(m_mtxLock);
  void* TakeReadBlock_Unprotected(int& iSize) REQUIRES(m_mtxLock);
  bool SetStorage_Unprotected(char* pStorage, EStorageKind eKind, int iSize) REQUIRES(m_mtxLock);
  // Storage that the reader may still be reading from is only freed once the
  // reader is done with its block.
  void RetireStorage_Unprotected(char* pStorage, EStorageKind eKind) REQUIRES(m_mtxLock);
  void ReaderBlockDone_Unprotected() REQUIRES(m_mtxLock);
  void FreeRetiredStorage_Unprotected() REQUIRES(m_mtxLock);
  bool IsInRetiredStorage_Unprotected(const void* pBlock) const REQUIRES(m_mtxLock);

  CMutualExclusion m_mtxLock;
  CWinEvent m_evData;
  EStorageKind m_eStorageKind GUARDED_BY(m_mtxLock);
  char* m_pStorage GUARDED_BY(m_mtxLock);
  int m_iCapacity GUARDED_BY(m_mtxLock);
  int m_iDataEnd GUARDED_BY(m_mtxLock);
  int m_iReadPos GUARDED_BY(m_mtxLock);
  int m_iWritePos GUARDED_BY(m_mtxLock);
  bool m_bDataIsAvailable GUARDED_BY(m_mtxLock);
  bool m_bEndOfStream GUARDED_BY(m_mtxLock);
  bool m_bReaderBlockStale GUARDED_BY(m_mtxLock);
  bool m_bWriterBlockStale GUARDED_BY(m_mtxLock);
  // The storage the reader's outstanding block (or Read copy) points into,
  // null when it holds none.
  char* m_pReaderBlockStorage GUARDED_BY(m_mtxLock);
  // Counts Resets, so that a Read tells a Reset (the stream starts over) from
  // a relocation of the unread bytes (nothing is lost).
  unsigned int m_uResetCount GUARDED_BY(m_mtxLock);
  // Owned storage replaced while the reader still held a block in it.
  std::vector<std::pair<char*, int>> m_vRetiredStorage GUARDED_BY(m_mtxLock);
};
