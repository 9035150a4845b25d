// CMemBlockPtr: growable or caller-owned byte block used as buffer and
// in-memory file.
#include "core/MemBlock.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Manages one byte block that is either malloc'ed and owned or borrowed from a caller, with
// m_bStatic deciding which. Paths that replace the block test this flag before freeing, so
// borrowed memory is never passed to free or realloc. Write grows an owned block through Resize
// and then copies at the shared position, which Read advances too. Resize leaves that position
// alone, so it can end up beyond a shortened length, and Read and Write check for this before
// subtracting.
CMemBlockPtr::CMemBlockPtr() : m_pData(nullptr), m_uiLength(0), m_uiPosition(0), m_bStatic(false) {}

// The members are set first because Create frees m_pData whenever the block isn't static.
CMemBlockPtr::CMemBlockPtr(unsigned int uiLength)
    : m_pData(nullptr), m_uiLength(0), m_uiPosition(0), m_bStatic(false) {
  Create(uiLength);
}

CMemBlockPtr::CMemBlockPtr(void const* pData, unsigned int uiLength)
    : m_pData(nullptr), m_uiLength(0), m_uiPosition(0), m_bStatic(false) {
  if (pData == nullptr && uiLength > 0) return;
  if (Create(uiLength) && uiLength > 0) memcpy(m_pData, pData, uiLength);
}

// Nothing is copied, so the memory must outlive this block and every copy constructed from it.
CMemBlockPtr::CMemBlockPtr(StaticBlock, void* pData, unsigned int uiLength)
    : m_pData(static_cast<unsigned char*>(pData)), m_uiLength(uiLength), m_uiPosition(0), m_bStatic(true) {}

CMemBlockPtr::CMemBlockPtr(CMemBlockPtr const& other)
    : m_pData(nullptr), m_uiLength(0), m_uiPosition(0), m_bStatic(false) {
  if (other.m_bStatic) {
    m_pData = other.m_pData;
    m_uiLength = other.m_uiLength;
    m_uiPosition = other.m_uiPosition;
    m_bStatic = true;
    return;
  }
  // A failed allocation leaves an empty block at position 0.
  if (!Create(other.m_uiLength)) return;
  if (other.m_uiLength > 0) memcpy(m_pData, other.m_pData, other.m_uiLength);
  m_uiPosition = other.m_uiPosition;
}

CMemBlockPtr& CMemBlockPtr::operator=(CMemBlockPtr const& other) {
  // Without this test, assigning a static block to itself would reset its position to 0.
  if (this == &other) return *this;
  if (other.m_bStatic)
    AssignStaticBlock(other.m_pData, other.m_uiLength);
  else
    AssignData(other.m_pData, other.m_uiLength);
  return *this;
}

CMemBlockPtr::~CMemBlockPtr() { Destroy(); }

bool CMemBlockPtr::Create(unsigned int uiLength) {
  if (!m_bStatic) free(m_pData);
  m_pData = nullptr;
  m_uiLength = 0;
  m_uiPosition = 0;
  m_bStatic = false;
  if (uiLength == 0) return true;
  m_pData = static_cast<unsigned char*>(malloc(uiLength));
  if (m_pData == nullptr) return false;
  m_uiLength = uiLength;
  return true;
}

// Null also comes back from a successful resize to 0, so callers must look at the size to tell it
// from a failure, as AssignData does.
unsigned char* CMemBlockPtr::Resize(unsigned int uiLength) {
  if (m_bStatic) {
    // The caller's memory is left alone; the new block is ours.
    unsigned char* pNew = nullptr;
    if (uiLength > 0) {
      pNew = static_cast<unsigned char*>(malloc(uiLength));
      if (pNew == nullptr) return nullptr;
    }
    m_pData = pNew;
    m_uiLength = uiLength;
    m_bStatic = false;
    return m_pData;
  }
  if (uiLength == 0) {
    free(m_pData);
    m_pData = nullptr;
    m_uiLength = 0;
    return nullptr;
  }
  // The result goes into a separate pointer because a failed realloc leaves the old allocation
  // valid and still owned here. With a null m_pData, realloc acts as malloc.
  unsigned char* pNew = static_cast<unsigned char*>(realloc(m_pData, uiLength));
  if (pNew == nullptr) return nullptr;
  m_pData = pNew;
  m_uiLength = uiLength;
  return m_pData;
}

unsigned char* CMemBlockPtr::ResizeIfNeeded(unsigned int uiLength) {
  if (m_uiLength < uiLength) return Resize(uiLength);
  return m_pData;
}

// A static block is replaced by an owned one, so the caller's memory isn't overwritten. The source
// must lie outside this block, since Resize may move or free the old bytes before the copy.
bool CMemBlockPtr::AssignData(void const* pData, unsigned int uiLength) {
  if (uiLength > 0 && pData == nullptr) return false;
  if (Resize(uiLength) == nullptr) return uiLength == 0;
  memcpy(m_pData, pData, uiLength);
  return true;
}

bool CMemBlockPtr::AssignStaticBlock(void* pData, unsigned int uiLength) {
  if (!m_bStatic) free(m_pData);
  m_pData = static_cast<unsigned char*>(pData);
  m_uiLength = uiLength;
  m_uiPosition = 0;
  m_bStatic = true;
  return true;
}

void CMemBlockPtr::Destroy() {
  if (!m_bStatic) free(m_pData);
  m_pData = nullptr;
  m_uiLength = 0;
  m_uiPosition = 0;
  m_bStatic = false;
}

bool CMemBlockPtr::WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) {
  // Compared in 64 bits so that a position near the top cannot wrap around.
  if (ullPosition > m_uiLength || uiSize > m_uiLength - ullPosition) return false;
  if (uiSize == 0) return true;
  if (pData == nullptr) return false;
  memcpy(m_pData + ullPosition, pData, uiSize);
  return true;
}

int CMemBlockPtr::Read(void* pBuffer, int iLength) {
  // A shrinking Resize may leave the position beyond the length: nothing to read.
  if (iLength <= 0 || m_uiPosition >= m_uiLength || pBuffer == nullptr) return 0;
  unsigned int uiCount = m_uiLength - m_uiPosition;
  if (static_cast<unsigned int>(iLength) < uiCount) uiCount = static_cast<unsigned int>(iLength);
  memcpy(pBuffer, m_pData + m_uiPosition, uiCount);
  m_uiPosition += uiCount;
  return static_cast<int>(uiCount);
}

bool CMemBlockPtr::SetPosition(unsigned long long ullPosition) {
  // A position equal to the length is accepted: Read returns 0 there, and Write appends.
  if (ullPosition > m_uiLength) return false;
  m_uiPosition = static_cast<unsigned int>(ullPosition);
  return true;
}

int CMemBlockPtr::Write(void const* pData, int iLength) {
  if (iLength <= 0 || pData == nullptr) return 0;
  unsigned long long ullNeeded = static_cast<unsigned long long>(m_uiPosition) + static_cast<unsigned int>(iLength);
  if (ullNeeded > m_uiLength && !m_bStatic) {
    // An owned block of 32 bytes at position 30 grows to 64 for 10 more bytes, but to 130 for 100,
    // as doubling would not suffice.
    unsigned long long ullNew = m_uiLength == 0 ? 32ULL : 2ULL * m_uiLength;
    if (ullNew < ullNeeded) ullNew = ullNeeded;
    if (ullNew > UINT_MAX) ullNew = UINT_MAX;  // the length is 32-bit: grow as far as it goes
    Resize(static_cast<unsigned int>(ullNew));  // on failure, write what fits below
  }
  unsigned int uiCount = static_cast<unsigned int>(iLength);
  if (ullNeeded > m_uiLength) {
    // Tested first because the unsigned subtraction below would wrap. A static block of 32 bytes
    // at position 30 takes 2 of 10 bytes.
    if (m_uiPosition >= m_uiLength) return 0;
    uiCount = m_uiLength - m_uiPosition;
  }
  memcpy(m_pData + m_uiPosition, pData, uiCount);
  m_uiPosition += uiCount;
  return static_cast<int>(uiCount);
}
