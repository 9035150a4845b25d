// The byte ring between one writer and one reader (see SafeStreamBuffer.h).
//
// C = capacity, R = read position, W = write position, E = data end.
// Not wrapped (R < W, or R = W without data): unread bytes are R..W; the
// writer's free space is W..C and, at the start, 0..R.
// Wrapped (W < R, or R = W with data: full): unread bytes are R..E and then
// 0..W; the writer's free space is W..R.
// A position that reaches C becomes 0; when the reader reaches E while the
// writer is below it, the reader moves to 0 and E becomes W.
#include "core/SafeStreamBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/FunctionState.h"
#include "core/Numbers.h"

// Passes bytes from one writer to one reader through a ring, either by copying (Write, Read) or by
// lending pointers into the storage that are later committed or reported done. The lock guards the
// positions but is released while bytes are copied or a block is lent, so stale flags tell each
// side that its pointer no longer matches, and owned storage replaced under the reader is kept
// until the reader is done with it. m_bDataIsAvailable separates full from empty when both
// positions are equal, and m_evData wakes a waiting reader.
CSafeStreamBuffer::CSafeStreamBuffer()
    : m_eStorageKind(StorageNone),
      m_pStorage(nullptr),
      m_iCapacity(0),
      m_iDataEnd(0),
      m_iReadPos(0),
      m_iWritePos(0),
      m_bDataIsAvailable(false),
      m_bEndOfStream(false),
      m_bReaderBlockStale(true),
      m_bWriterBlockStale(true),
      m_pReaderBlockStorage(nullptr),
      m_uResetCount(0) {}

CSafeStreamBuffer::~CSafeStreamBuffer() {
  FUNC_STATE_ENTRY("SSB::~");
  // External storage belongs to the caller and is left alone. The reader must have finished with
  // its block by now, because retired storage goes too.
  if (m_eStorageKind == StorageOwned) delete[] m_pStorage;
  for (auto& retired : m_vRetiredStorage) delete[] retired.first;
}

// ---- Storage ------------------------------------------------------------------

void CSafeStreamBuffer::RetireStorage_Unprotected(char* pStorage, EStorageKind eKind) {
  m_mtxLock.AssertHeld();
  if (eKind != StorageOwned || !pStorage) return;
  // The reader may be using this storage without the lock, so it is set aside instead of freed.
  // m_iCapacity must still be its size here, which is why callers retire the old storage before
  // they store the new capacity.
  if (pStorage == m_pReaderBlockStorage)
    m_vRetiredStorage.emplace_back(pStorage, m_iCapacity);
  else
    delete[] pStorage;
}

void CSafeStreamBuffer::FreeRetiredStorage_Unprotected() {
  m_mtxLock.AssertHeld();
  for (auto& retired : m_vRetiredStorage) delete[] retired.first;
  m_vRetiredStorage.clear();
}

void CSafeStreamBuffer::ReaderBlockDone_Unprotected() {
  m_mtxLock.AssertHeld();
  // The reader holds one block at a time, so once it is done, no retired storage is in use and all
  // of it can go.
  m_pReaderBlockStorage = nullptr;
  if (!m_vRetiredStorage.empty()) FreeRetiredStorage_Unprotected();
}

bool CSafeStreamBuffer::IsInRetiredStorage_Unprotected(const void* pBlock) const {
  m_mtxLock.AssertHeld();
  uintptr_t uBlock = reinterpret_cast<uintptr_t>(pBlock);
  for (const auto& retired : m_vRetiredStorage) {
    uintptr_t uStart = reinterpret_cast<uintptr_t>(retired.first);
    if (uBlock >= uStart && uBlock < uStart + static_cast<uintptr_t>(retired.second)) return true;
  }
  return false;
}

bool CSafeStreamBuffer::SetStorage_Unprotected(char* pStorage, EStorageKind eKind, int iSize) {
  m_mtxLock.AssertHeld();
  // Bytes up to the data end keep their offsets.
  if (m_iDataEnd > 0 && m_pStorage && pStorage != m_pStorage)
    memmove(pStorage, m_pStorage, static_cast<size_t>(m_iDataEnd));
  if (pStorage != m_pStorage) RetireStorage_Unprotected(m_pStorage, m_eStorageKind);
  m_pStorage = pStorage;
  m_eStorageKind = eKind;
  m_iCapacity = iSize;
  // A ring cut down to its data end: the write position wraps as at C.
  if (m_iCapacity > 0 && m_iWritePos >= m_iCapacity) {
    // W equals C here, since W never passes the data end and a size below that is refused. With
    // unread bytes this is a wrapped ring with W at 0; with none, all positions restart.
    if (m_bDataIsAvailable)
      m_iWritePos = 0;
    else
      m_iReadPos = m_iWritePos = m_iDataEnd = 0;
  }
  return true;
}

bool CSafeStreamBuffer::SetBufferSize(int iSize) {
  FUNC_STATE_ENTRY("SSB::SBS");
  FUNC_STATE_PARAM(iSize);
  CMutexProtection lock(m_mtxLock);
  if (iSize == m_iCapacity) return true;
  // The data end limits shrinking even when the ring is empty: after 100 bytes pass through a
  // fresh ring of 200, R = W = E = 100 and a size of 80 is refused. Reset lifts this.
  if (iSize < m_iDataEnd || iSize < 0) return false;
  char* pStorage = nullptr;
  if (iSize > 0) {
    pStorage = new (std::nothrow) char[static_cast<size_t>(iSize)];
    if (!pStorage) return false;
  }
  return SetStorage_Unprotected(pStorage, pStorage ? StorageOwned : StorageNone, iSize);
}

bool CSafeStreamBuffer::SetExternalBuffer(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("SSB::SEB");
  FUNC_STATE_PARAM(iSize);
  CMutexProtection lock(m_mtxLock);
  char* pStorage = static_cast<char*>(pBuffer);
  if (pStorage == m_pStorage && iSize == m_iCapacity) return true;
  if (iSize < m_iDataEnd || iSize < 0 || (!pStorage && iSize > 0)) return false;
  // External memory is never freed here, so the caller must keep it valid while it is installed.
  return SetStorage_Unprotected(pStorage, pStorage ? StorageExternal : StorageNone, iSize);
}

void CSafeStreamBuffer::Reset() {
  FUNC_STATE_ENTRY("SSB::Rst");
  CMutexProtection lock(m_mtxLock);
  m_iReadPos = m_iWritePos = m_iDataEnd = 0;
  m_bDataIsAvailable = false;
  m_bEndOfStream = false;
  // Until a new block is taken, commits of older ones now fail. The count below lets Read tell a
  // Reset, which voids the bytes it already copied, from a mere relocation.
  m_bReaderBlockStale = true;
  m_bWriterBlockStale = true;
  ++m_uResetCount;
  m_evData.Reset();
}

void CSafeStreamBuffer::SetEndOfStream() {
  FUNC_STATE_ENTRY("SSB::SEOS");
  CMutexProtection lock(m_mtxLock);
  m_bEndOfStream = true;
  m_evData.Signal();
}

bool CSafeStreamBuffer::IsStreaming() {
  CMutexProtection lock(m_mtxLock);
  return !m_bEndOfStream || m_bDataIsAvailable;
}

int CSafeStreamBuffer::GetAvailableSizeToWrite() {
  CMutexProtection lock(m_mtxLock);
  if (IsEmpty_Unprotected()) return m_iCapacity;
  if (IsFull_Unprotected()) return 0;
  if (IsWrapped_Unprotected()) return m_iReadPos - m_iWritePos;
  // Counts both free pieces: with C = 100, R = 20 and W = 70, 30 bytes at the end and 20 at the
  // start give 50.
  return m_iCapacity - (m_iWritePos - m_iReadPos);
}

int CSafeStreamBuffer::GetLargestAvailableBlockSizeToWrite() {
  CMutexProtection lock(m_mtxLock);
  if (IsEmpty_Unprotected()) return m_iCapacity;
  if (IsFull_Unprotected()) return 0;
  if (IsWrapped_Unprotected()) return m_iReadPos - m_iWritePos;
  // One block cannot span the end, so the same ring offers max(30, 20) = 30.
  return std::max(m_iCapacity - m_iWritePos, m_iReadPos);
}

int CSafeStreamBuffer::GetReadQueueLength() {
  CMutexProtection lock(m_mtxLock);
  if (IsEmpty_Unprotected()) return 0;
  if (IsFull_Unprotected()) return m_iDataEnd;
  // The tail plus the start: R = 60, E = 90 and W = 20 give 30 + 20 = 50.
  if (IsWrapped_Unprotected()) return m_iDataEnd - m_iReadPos + m_iWritePos;
  return m_iWritePos - m_iReadPos;
}

int CSafeStreamBuffer::PrintState(char* szBuffer, int iSize, const char* szName) {
  if (!szBuffer || iSize <= 0) return 0;
  CMutexProtection lock(m_mtxLock);
  int iLength = mu::SNPrintF(szBuffer, iSize, "%s: %s Size=%d Used=%d HasData=%d WrtPtr=%d RdPtr=%d\r\n",
                             szName ? szName : "", "Enabled", m_iCapacity, m_iDataEnd,
                             m_bDataIsAvailable ? 1 : 0, m_iWritePos, m_iReadPos);
  if (iLength < 0) {
    szBuffer[0] = '\0';
    return 0;
  }
  return std::min(iLength, iSize - 1);
}

// ---- Positions ----------------------------------------------------------------

int CSafeStreamBuffer::GetContiguousReadSize_Unprotected() const {
  m_mtxLock.AssertHeld();
  if (!m_bDataIsAvailable) return 0;
  if (m_iReadPos < m_iWritePos) return m_iWritePos - m_iReadPos;
  return m_iDataEnd - m_iReadPos;
}

void CSafeStreamBuffer::MoveReaderToStartIfAtEnd_Unprotected() {
  m_mtxLock.AssertHeld();
  // A block committed at the start can leave the reader at the old end: with C = 100 and an empty
  // ring at R = W = 80, a block of 50 goes to 0 and gives E = 80, W = 50. Without this step the
  // reader would find 0 contiguous bytes.
  if (m_bDataIsAvailable && m_iReadPos == m_iDataEnd && m_iReadPos >= m_iWritePos) {
    m_iReadPos = 0;
    m_iDataEnd = m_iWritePos;
  }
}

void CSafeStreamBuffer::ConsumeRead_Unprotected(int iSize) {
  m_mtxLock.AssertHeld();
  // Taken before R moves, because reaching E ends a lap just when the reader was not below the
  // writer. With R = 20 and W = E = 70, reading 50 drains the ring at 70; treating that as a lap
  // end would set R to 0 and offer 70 old bytes again.
  bool bBelowWriter = m_iReadPos < m_iWritePos;
  m_iReadPos += iSize;
  if (!bBelowWriter && m_iReadPos == m_iDataEnd) {
    m_iReadPos = 0;
    m_iDataEnd = m_iWritePos;
  }
  if (m_iReadPos == m_iWritePos) {
    m_bDataIsAvailable = false;
    m_evData.Reset();
  }
}

void CSafeStreamBuffer::AdvanceWrite_Unprotected(int iSize) {
  m_mtxLock.AssertHeld();
  m_iWritePos += iSize;
  // In a wrapped ring W is below E, and E must stay where the reader's tail ends. Otherwise E
  // follows W: C = 100, W = 70 and 30 bytes give E = 100 and W = 0.
  m_iDataEnd = std::max(m_iDataEnd, m_iWritePos);
  if (m_iWritePos == m_iCapacity) m_iWritePos = 0;
}

void* CSafeStreamBuffer::TakeReadBlock_Unprotected(int& iSize) {
  m_mtxLock.AssertHeld();
  MoveReaderToStartIfAtEnd_Unprotected();
  iSize = GetContiguousReadSize_Unprotected();
  m_bReaderBlockStale = false;
  // Remembered so that a resize sets this storage aside until the reader commits or learns that
  // its block is stale.
  m_pReaderBlockStorage = m_pStorage;
  return m_pStorage + m_iReadPos;
}

// ---- Block writing --------------------------------------------------------------

void* CSafeStreamBuffer::AllocateBlock_Unprotected(int iSize) {
  m_mtxLock.AssertHeld();
  if (iSize <= 0 || iSize > m_iCapacity) return nullptr;
  if (IsFull_Unprotected()) return nullptr;
  if (IsWrapped_Unprotected())
    return m_iReadPos - m_iWritePos >= iSize ? m_pStorage + m_iWritePos : nullptr;
  if (m_iCapacity - m_iWritePos >= iSize) return m_pStorage + m_iWritePos;
  // The commit of a block at the start wraps the ring.
  if (m_iReadPos >= iSize) return m_pStorage;
  if (IsEmpty_Unprotected()) {
    // Rewinding loses nothing in an empty ring and joins its two free pieces: with C = 100 and R =
    // W = 60, a block of 80 fits neither 40 nor 60 but fits the whole.
    m_iReadPos = m_iWritePos = m_iDataEnd = 0;
    return m_pStorage;
  }
  return nullptr;
}

void* CSafeStreamBuffer::AllocateBlock(int iSize) {
  FUNC_STATE_ENTRY("SSB::AlcBlk");
  FUNC_STATE_PARAM(iSize);
  if (iSize <= 0) return nullptr;
  CMutexProtection lock(m_mtxLock);
  if (iSize > m_iCapacity) return nullptr;
  m_bWriterBlockStale = false;
  // Nothing is reserved: the write position advances with the commit, so a second call before it
  // can return the same pointer.
  return AllocateBlock_Unprotected(iSize);
}

void* CSafeStreamBuffer::AllocateBlockGetSize(int& iSize) {
  FUNC_STATE_ENTRY("SSB::ABGS");
  CMutexProtection lock(m_mtxLock);
  m_bWriterBlockStale = false;
  iSize = 0;
  if (!m_pStorage || IsFull_Unprotected()) return nullptr;
  int iFree = IsWrapped_Unprotected() ? m_iReadPos - m_iWritePos : m_iCapacity - m_iWritePos;
  if (iFree <= 0) return nullptr;
  iSize = iFree;
  return m_pStorage + m_iWritePos;
}

void* CSafeStreamBuffer::AllocateBlockResizeIfNeeded(int iSize, int iMaximum) {
  FUNC_STATE_ENTRY("SSB::ABRIN");
  FUNC_STATE_PARAM(iSize);
  FUNC_STATE_PARAM(iMaximum);
  if (iSize <= 0) return nullptr;
  CMutexProtection lock(m_mtxLock);
  m_bWriterBlockStale = false;
  // A full ring is not grown; growing serves a ring that has room but no piece large enough.
  if (IsFull_Unprotected()) return nullptr;
  if (void* pBlock = AllocateBlock_Unprotected(iSize)) return pBlock;
  if (m_iCapacity > INT_MAX - iSize) return nullptr;
  // Unread bytes never exceed the old capacity, so adding iSize guarantees the room: C = 100 with
  // 70 unread and a request of 50 gives 150, with 80 free behind the data.
  int iNewCapacity = m_iCapacity + iSize;
  if (iMaximum > 0 && iNewCapacity > iMaximum) return nullptr;
  char* pNew = new (std::nothrow) char[static_cast<size_t>(iNewCapacity)];
  if (!pNew) return nullptr;
  // The unread bytes move, in reading order, to the start.
  int iCount = 0;
  if (m_bDataIsAvailable) {
    if (m_iReadPos < m_iWritePos) {
      iCount = m_iWritePos - m_iReadPos;
      memcpy(pNew, m_pStorage + m_iReadPos, static_cast<size_t>(iCount));
    } else {
      int iTail = m_iDataEnd - m_iReadPos;
      memcpy(pNew, m_pStorage + m_iReadPos, static_cast<size_t>(iTail));
      memcpy(pNew + iTail, m_pStorage, static_cast<size_t>(m_iWritePos));
      iCount = iTail + m_iWritePos;
    }
  }
  // A block the reader holds no longer matches its position.
  if (m_iReadPos > 0) m_bReaderBlockStale = true;
  RetireStorage_Unprotected(m_pStorage, m_eStorageKind);
  m_pStorage = pNew;
  m_eStorageKind = StorageOwned;
  m_iCapacity = iNewCapacity;
  m_iReadPos = 0;
  m_iWritePos = iCount;
  m_iDataEnd = iCount;
  return m_pStorage + m_iWritePos;
}

bool CSafeStreamBuffer::CommitWrittenBlock(void* pBlock, int iCommitted, int iAllocated) {
  FUNC_STATE_ENTRY("SSB::CWB");
  FUNC_STATE_PARAM(iCommitted);
  FUNC_STATE_PARAM(iAllocated);
  // Committing nothing is accepted without touching any state.
  if (iCommitted == 0) return true;
  if (iAllocated < iCommitted || iCommitted < 0 || iAllocated < 0) return false;
  CMutexProtection lock(m_mtxLock);
  if (m_bWriterBlockStale || iAllocated > m_iCapacity || !m_pStorage) return false;
  if (IsFull_Unprotected()) return false;
  char* pCommitted = static_cast<char*>(pBlock);
  if (IsWrapped_Unprotected()) {
    // Data is present already: no signal needed.
    if (pCommitted != m_pStorage + m_iWritePos || m_iReadPos - m_iWritePos < iAllocated)
      return false;
    AdvanceWrite_Unprotected(iCommitted);
    return true;
  }
  // iAllocated must be the size asked for, because it tells again where the block was placed. With
  // C = 100, R = 50 and W = 80, a block of 30 went to the start; committing 10 with iAllocated =
  // 10 would look for it at 80 and fail.
  if (m_iCapacity - m_iWritePos < iAllocated) {
    if (pCommitted != m_pStorage || m_iReadPos < iAllocated) return false;
    m_iDataEnd = m_iWritePos;
    m_iWritePos = iCommitted;
  } else {
    if (pCommitted != m_pStorage + m_iWritePos) return false;
    AdvanceWrite_Unprotected(iCommitted);
  }
  m_bDataIsAvailable = true;
  m_evData.Signal();
  return true;
}

bool CSafeStreamBuffer::CommitWrittenBlock(void* pBlock, int iSize) {
  return CommitWrittenBlock(pBlock, iSize, iSize);
}

// ---- Block reading --------------------------------------------------------------

void* CSafeStreamBuffer::GetBlockToRead(int& iSize) {
  FUNC_STATE_ENTRY("SSB::GBTR");
  CMutexProtection lock(m_mtxLock);
  for (;;) {
    if (m_bDataIsAvailable) return TakeReadBlock_Unprotected(iSize);
    // Tested after the data, so bytes written before the end are still delivered, and before the
    // wait, because ConsumeRead_Unprotected may have reset the event that SetEndOfStream
    // signalled.
    if (m_bEndOfStream) {
      m_bReaderBlockStale = false;
      iSize = 0;
      return nullptr;
    }
    // The writer needs the lock to commit, so it is released for the wait. The loop then checks
    // the state again, as a Reset can come between the signal and the lock.
    lock.Unlock();
    m_evData.Wait(INFINITE_TIMEOUT);
    lock.Lock(INFINITE_TIMEOUT);
  }
}

void* CSafeStreamBuffer::PollBlockToRead(int& iSize) {
  FUNC_STATE_ENTRY("SSB::PBTR");
  CMutexProtection lock(m_mtxLock);
  m_bReaderBlockStale = false;
  if (m_bDataIsAvailable) return TakeReadBlock_Unprotected(iSize);
  // Null means no data now or the end of the stream; IsStreaming tells which.
  iSize = 0;
  return nullptr;
}

bool CSafeStreamBuffer::CommitReadBlock(void* pBlock, int iSize) {
  FUNC_STATE_ENTRY("SSB::CRB");
  FUNC_STATE_PARAM(iSize);
  if (iSize == 0) return true;
  CMutexProtection lock(m_mtxLock);
  // Less than the lent block may be committed; the rest is offered by the next call.
  bool bDone = !m_bReaderBlockStale && iSize > 0 && iSize <= m_iCapacity &&
               m_bDataIsAvailable && pBlock == m_pStorage + m_iReadPos &&
               iSize <= GetContiguousReadSize_Unprotected();
  if (bDone) ConsumeRead_Unprotected(iSize);
  // The reader is finished with its block, or learns that it is stale.
  if (bDone || m_bReaderBlockStale || IsInRetiredStorage_Unprotected(pBlock))
    ReaderBlockDone_Unprotected();
  return bDone;
}

bool CSafeStreamBuffer::HandleTransportDone(const void* pBlock, int iSize, int iIgnored) {
  FUNC_STATE_ENTRY("SSB::HTD");
  FUNC_STATE_PARAM(iSize);
  if (iSize <= 0) return false;
  CMutexProtection lock(m_mtxLock);
  // The block lies in replaced storage, so its address says nothing about the present positions:
  // no byte is consumed, and the old storage can go.
  if (IsInRetiredStorage_Unprotected(pBlock)) {
    ReaderBlockDone_Unprotected();
    return false;
  }
  if (!m_pStorage) return false;
  const char* pDone = static_cast<const char*>(pBlock);
  // The address tells which side finished. In a full ring R equals W, but there the writer has no
  // free block, so the reader is checked first; in an empty one the missing data leads on to the
  // writer.
  if (m_bDataIsAvailable && pDone == m_pStorage + m_iReadPos) {
    if (iSize > GetContiguousReadSize_Unprotected()) return false;
    ConsumeRead_Unprotected(iSize);
    ReaderBlockDone_Unprotected();
    return true;
  }
  if (pDone == m_pStorage + m_iWritePos) {
    int iFree = m_iWritePos >= m_iReadPos ? m_iCapacity - m_iWritePos : m_iReadPos - m_iWritePos;
    if (iSize > iFree) return false;
    AdvanceWrite_Unprotected(iSize);
    m_bDataIsAvailable = true;
    m_evData.Signal();
    return true;
  }
  if (pDone == m_pStorage) {
    if (m_bDataIsAvailable && m_iReadPos >= m_iWritePos) {
      // The reader's block from the start of the next lap.
      if (iSize > m_iWritePos) return false;
      m_iReadPos = iSize;
      if (m_iReadPos == m_iWritePos) {
        m_bDataIsAvailable = false;
        m_evData.Reset();
      }
      ReaderBlockDone_Unprotected();
      return true;
    }
    // The writer's block at the start: the ring wraps.
    if (iSize > m_iReadPos) return false;
    m_iDataEnd = m_iWritePos;
    m_iWritePos = iSize;
    m_bDataIsAvailable = true;
    m_evData.Signal();
    return true;
  }
  return false;
}

// ---- Copying ------------------------------------------------------------------------

int CSafeStreamBuffer::Write(const void* pData, int iSize) {
  FUNC_STATE_ENTRY("SSB::Wt");
  FUNC_STATE_PARAM(iSize);
  if (iSize <= 0 || !pData) return 0;
  const char* pSource = static_cast<const char*>(pData);
  int iWritten = 0;
  FUNC_STATE_PARAM(iWritten);
  CMutexProtection lock(m_mtxLock);
  m_bWriterBlockStale = false;
  while (iWritten < iSize) {
    if (!m_pStorage || IsFull_Unprotected()) break;
    // One contiguous piece per round: with C = 100, R = 30 and W = 80, writing 60 puts 20 at the
    // end and 30 at the start, then finds the ring full and returns 50.
    int iRoom = IsWrapped_Unprotected() ? m_iReadPos - m_iWritePos : m_iCapacity - m_iWritePos;
    if (iRoom <= 0) break;
    int iPiece = std::min(iRoom, iSize - iWritten);
    char* pTarget = m_pStorage + m_iWritePos;
    // Copying without the lock lets the reader go on; it does not see these bytes until
    // AdvanceWrite_Unprotected.
    lock.Unlock();
    memcpy(pTarget, pSource + iWritten, static_cast<size_t>(iPiece));
    lock.Lock(INFINITE_TIMEOUT);
    if (m_bWriterBlockStale) {
      // Reset meanwhile: start over with the new positions.
      m_bWriterBlockStale = false;
      iWritten = 0;
      continue;
    }
    AdvanceWrite_Unprotected(iPiece);
    m_bDataIsAvailable = true;
    m_evData.Signal();
    iWritten += iPiece;
  }
  return iWritten;
}

int CSafeStreamBuffer::Read(void* pBuffer, int iMinimum, int iMaximum) {
  FUNC_STATE_ENTRY("SSB::Rd");
  FUNC_STATE_PARAM(iMinimum);
  FUNC_STATE_PARAM(iMaximum);
  if (iMaximum <= 0 || !pBuffer) return 0;
  char* pTarget = static_cast<char*>(pBuffer);
  int iRead = 0;
  FUNC_STATE_PARAM(iRead);
  CMutexProtection lock(m_mtxLock);
  m_bReaderBlockStale = false;
  unsigned int uResetCount = m_uResetCount;
  while (iRead < iMaximum) {
    if (m_bDataIsAvailable) {
      MoveReaderToStartIfAtEnd_Unprotected();
      int iPiece = std::min(GetContiguousReadSize_Unprotected(), iMaximum - iRead);
      if (iPiece <= 0) break;
      const char* pSource = m_pStorage + m_iReadPos;
      m_pReaderBlockStorage = m_pStorage;
      lock.Unlock();
      memcpy(pTarget + iRead, pSource, static_cast<size_t>(iPiece));
      lock.Lock(INFINITE_TIMEOUT);
      // Ends the hold on the storage for both outcomes below, since the copy is over whether or
      // not it counts.
      ReaderBlockDone_Unprotected();
      if (m_bReaderBlockStale) {
        // The piece no longer matches the read position: copy it again from
        // there. After a Reset nothing copied before counts either; after a
        // relocation the pieces already consumed are kept.
        m_bReaderBlockStale = false;
        if (m_uResetCount != uResetCount) {
          uResetCount = m_uResetCount;
          iRead = 0;
        }
        continue;
      }
      ConsumeRead_Unprotected(iPiece);
      iRead += iPiece;
      continue;
    }
    // Waits just below the minimum: with iMinimum = 10 and iMaximum = 100, 30 unread bytes return
    // at once, while 4 are taken and the call waits for more. A minimum of 0 never waits.
    if (m_bEndOfStream || iRead >= iMinimum) break;
    lock.Unlock();
    m_evData.Wait(INFINITE_TIMEOUT);
    lock.Lock(INFINITE_TIMEOUT);
    if (m_bReaderBlockStale) {
      m_bReaderBlockStale = false;
      // No piece is being copied here, so a relocation needs no repeat; a Reset voids the bytes
      // copied so far.
      if (m_uResetCount != uResetCount) {
        uResetCount = m_uResetCount;
        iRead = 0;
      }
    }
  }
  return iRead;
}
