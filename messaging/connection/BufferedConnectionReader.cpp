// The buffered connection reader: refills from what the connection reports
// as readable, never waiting, and searches in place in its one buffer.
//
// Layout of the buffer: [0, read position) consumed, [read position, fill
// end) unread, a zero byte at fill end. A refill receives at most
// buffer size - fill end - 1 bytes, so the zero byte always fits.
#include "messaging/connection/BufferedConnectionReader.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/FunctionState.h"

namespace {

// Sizes above this cannot be addressed by the 32-bit positions.
constexpr unsigned int kMaxBufferSize = static_cast<unsigned int>(INT_MAX);

// First occurrence of the token in [p, p + n), binary-safe; null when absent.
const unsigned char* FindBytes(const unsigned char* p, int n, const unsigned char* pToken,
                               int iTokenLength) {
  if (iTokenLength <= 0) return p;
  if (n < iTokenLength) return nullptr;
  const unsigned char* pLast = p + (n - iTokenLength);
  for (const unsigned char* q = p; q <= pLast;) {
    q = static_cast<const unsigned char*>(memchr(q, pToken[0], static_cast<size_t>(pLast - q + 1)));
    if (!q) return nullptr;
    if (memcmp(q, pToken, static_cast<size_t>(iTokenLength)) == 0) return q;
    ++q;
  }
  return nullptr;
}

}  // namespace

CBufferedConnectionReader::CBufferedConnectionReader(IConnection* pConnection, unsigned int uiSize)
    : m_pConnection(pConnection),
      m_pBuffer(nullptr),
      m_bRefill(true),
      m_bOwnsConnection(false),
      m_dwBufferSize(0),
      m_iFillEnd(0),
      m_iReadPosition(0),
      m_ullStreamPosition(0) {
  if (m_pConnection) m_pConnection->AddRef();
  if (uiSize > 0 && uiSize <= kMaxBufferSize) {
    m_pBuffer = static_cast<unsigned char*>(malloc(uiSize));
    if (m_pBuffer) {
      m_dwBufferSize = uiSize;
      m_pBuffer[0] = 0;
    }
  }
}

CBufferedConnectionReader::~CBufferedConnectionReader() {
  if (m_pConnection) {
    if (m_bOwnsConnection) m_pConnection->Disconnect();
    m_pConnection->Release();
  }
  free(m_pBuffer);
}

void CBufferedConnectionReader::SetConnection(IConnection* pConnection) {
  if (pConnection) pConnection->AddRef();
  IConnection* pOld = m_pConnection;
  m_pConnection = pConnection;
  if (pOld) pOld->Release();
}

void CBufferedConnectionReader::SetBufferSize(unsigned int uiSize) {
  FUNC_STATE_ENTRY("BCR::SBS");
  FUNC_STATE_PARAM_AS(uiSize, FSP_UINT32);
  if (uiSize == 0) {
    free(m_pBuffer);
    m_pBuffer = nullptr;
    m_dwBufferSize = 0;
    m_iReadPosition = m_iFillEnd = 0;
    return;
  }
  if (uiSize > kMaxBufferSize) return;
  // The unread bytes move to the front; a buffer too small to keep them
  // (and the zero byte behind them) is not made, as bytes dropped from the
  // middle of the stream would go unnoticed.
  if (Unread() > static_cast<int>(uiSize) - 1) return;
  if (m_pBuffer) CompactUnread();
  unsigned char* pNew = static_cast<unsigned char*>(realloc(m_pBuffer, uiSize));
  if (!pNew) return;  // the old buffer stays as it was
  m_pBuffer = pNew;
  m_dwBufferSize = uiSize;
  m_pBuffer[m_iFillEnd] = 0;
}

void CBufferedConnectionReader::Reset() {
  DropBuffered();
  m_ullStreamPosition = 0;
  m_bRefill = true;
}

IConnection::EConnectionStatus CBufferedConnectionReader::GetConnectionStatus() {
  return m_pConnection ? m_pConnection->GetConnectionStatus() : IConnection::ConnectionDisconnected;
}

uint64_t CBufferedConnectionReader::GetFilePosition() const {
  return m_ullStreamPosition - static_cast<uint64_t>(Unread());
}

void CBufferedConnectionReader::SetFilePosition(uint64_t ullPosition) {
  Reset();
  m_ullStreamPosition = ullPosition;
}

// ---- Buffer handling ------------------------------------------------------

void CBufferedConnectionReader::DropBuffered() {
  m_iReadPosition = m_iFillEnd = 0;
  if (m_pBuffer) m_pBuffer[0] = 0;
}

int CBufferedConnectionReader::CompactUnread() {
  const int iUnread = Unread();
  if (m_iReadPosition > 0 && iUnread > 0)
    memmove(m_pBuffer, m_pBuffer + m_iReadPosition, static_cast<size_t>(iUnread));
  m_iReadPosition = 0;
  m_iFillEnd = iUnread;
  if (m_pBuffer) m_pBuffer[m_iFillEnd] = 0;
  return iUnread;
}

int CBufferedConnectionReader::RefillAt(int iOffset) {
  if (!m_pConnection || !m_pBuffer || m_dwBufferSize == 0 || iOffset < 0 ||
      iOffset >= static_cast<int>(m_dwBufferSize) - 1)
    return 0;
  const int iReadable = m_pConnection->GetAvailableReadQueueLength();
  if (iReadable < 1) return 0;
  const int iRoom = static_cast<int>(m_dwBufferSize) - iOffset - 1;
  const int iWanted = std::min(iReadable, iRoom);
  int iReceived = m_pConnection->Receive(m_pBuffer + iOffset, iWanted);
  // A failed receive counts as nothing; a connection never gives more than asked.
  if (iReceived < 0) iReceived = 0;
  if (iReceived > iWanted) iReceived = iWanted;
  m_iReadPosition = 0;
  m_iFillEnd = iOffset + iReceived;
  m_pBuffer[m_iFillEnd] = 0;
  m_ullStreamPosition += static_cast<uint64_t>(iReceived);
  return iReceived;
}

int CBufferedConnectionReader::RefillBehindUnread() { return RefillAt(CompactUnread()); }

int CBufferedConnectionReader::RefillEmptied() {
  DropBuffered();
  return RefillAt(0);
}

int CBufferedConnectionReader::CopyOut(unsigned char* pOut, int iCount, bool bConsume) {
  const int iCopied = std::min(iCount, Unread());
  if (iCopied <= 0) return 0;
  memcpy(pOut, m_pBuffer + m_iReadPosition, static_cast<size_t>(iCopied));
  if (bConsume) m_iReadPosition += iCopied;
  return iCopied;
}

int CBufferedConnectionReader::ReceiveDirect(void* pBuffer, int iCount) {
  if (!m_pConnection || iCount <= 0) return 0;
  int iReceived = m_pConnection->Receive(pBuffer, iCount);
  if (iReceived < 0) iReceived = 0;
  if (iReceived > iCount) iReceived = iCount;
  m_ullStreamPosition += static_cast<uint64_t>(iReceived);
  return iReceived;
}

// ---- Plain reads ------------------------------------------------------------

int CBufferedConnectionReader::GetInternalCachedBlock(const unsigned char** ppData) const {
  if (ppData) *ppData = m_pBuffer ? m_pBuffer + m_iReadPosition : nullptr;
  return Unread();
}

int CBufferedConnectionReader::ReadWithoutAdvance(void* pBuffer, int iCount) {
  if (!pBuffer || iCount <= 0) return 0;
  if (Unread() == 0) RefillEmptied();
  return CopyOut(static_cast<unsigned char*>(pBuffer), iCount, false);
}

int CBufferedConnectionReader::Read(void* pBuffer, int iCount, bool bReadAll) {
  FUNC_STATE_ENTRY("BCR::Rd");
  FUNC_STATE_PARAM(iCount);
  if (!pBuffer || iCount <= 0) return 0;
  unsigned char* pOut = static_cast<unsigned char*>(pBuffer);
  int iTotal = CopyOut(pOut, iCount, true);
  if (iTotal == iCount) return iTotal;

  if (iCount - iTotal < static_cast<int>(m_dwBufferSize) && m_bRefill) {
    // Small remainders go through the buffer, so the read-ahead serves the
    // next parse as well.
    do {
      if (RefillEmptied() == 0) break;
      iTotal += CopyOut(pOut + iTotal, iCount - iTotal, true);
    } while (bReadAll && iTotal < iCount);
  } else if (bReadAll) {
    while (iTotal < iCount) {
      const int iReceived = ReceiveDirect(pOut + iTotal, iCount - iTotal);
      if (iReceived <= 0) break;
      iTotal += iReceived;
    }
  } else if (m_pConnection) {
    int iWanted = iCount - iTotal;
    const int iReadable = m_pConnection->GetAvailableReadQueueLength();
    if (iReadable <= 0) return iTotal;
    if (iReadable < iWanted) iWanted = iReadable;
    iTotal += ReceiveDirect(pOut + iTotal, iWanted);
  }
  return iTotal;
}

int CBufferedConnectionReader::Skip(int iCount, bool bKeepReading) {
  FUNC_STATE_ENTRY("BCR::Sk");
  FUNC_STATE_PARAM(iCount);
  if (iCount <= 0) return 0;
  if (Unread() == 0) RefillEmptied();
  int iSkipped = 0;
  for (;;) {
    const int iStep = std::min(iCount - iSkipped, Unread());
    m_iReadPosition += iStep;
    iSkipped += iStep;
    if (iSkipped == iCount || !bKeepReading) break;
    if (RefillEmptied() == 0) break;
  }
  return iSkipped;
}

// ---- Searching reads --------------------------------------------------------

bool CBufferedConnectionReader::ReadUntilChar(char cChar, bool bConsume, int64_t& llCount) {
  FUNC_STATE_ENTRY("BCR::RUC");
  for (;;) {
    const int iUnread = Unread();
    if (iUnread > 0) {
      const unsigned char* pStart = m_pBuffer + m_iReadPosition;
      const void* pFound = memchr(pStart, static_cast<unsigned char>(cChar), static_cast<size_t>(iUnread));
      if (pFound) {
        const int iBefore = static_cast<int>(static_cast<const unsigned char*>(pFound) - pStart);
        llCount += iBefore;
        m_iReadPosition += iBefore + (bConsume ? 1 : 0);
        return true;
      }
      // Everything searched is passed over, found or not.
      llCount += iUnread;
    }
    if (RefillEmptied() == 0) return false;
  }
}

CBufferedConnectionReader::EStringResult CBufferedConnectionReader::ReadStringEndingWith(std::string& sText, const char* szTerminator,
                                                    bool bKeepTerminator, int iMaxLength) {
  FUNC_STATE_ENTRY("BCR::RSEW");
  FUNC_STATE_PARAM(iMaxLength);
  const int iTermLength = szTerminator ? static_cast<int>(strnlen(szTerminator, m_dwBufferSize)) : 0;
  if (iTermLength == 0 || iTermLength >= static_cast<int>(m_dwBufferSize)) return RSE_BAD_TERMINATOR;
  const unsigned char* pTerm = reinterpret_cast<const unsigned char*>(szTerminator);
  for (;;) {
    while (Unread() < iTermLength) {
      if (RefillBehindUnread() == 0) return RSE_NO_MORE_INPUT;
    }
    const int iUnread = Unread();
    const unsigned char* pStart = m_pBuffer + m_iReadPosition;
    // Text ends at a zero byte: the search does not look past one.
    const void* pZero = memchr(pStart, 0, static_cast<size_t>(iUnread));
    const int iSearchable =
        pZero ? static_cast<int>(static_cast<const unsigned char*>(pZero) - pStart) : iUnread;
    const unsigned char* pFound = FindBytes(pStart, iSearchable, pTerm, iTermLength);
    if (pFound) {
      const int iTaken = static_cast<int>(pFound - pStart) + (bKeepTerminator ? iTermLength : 0);
      m_iReadPosition += iTaken;
      if (iMaxLength > 0 && static_cast<long long>(sText.size()) + iTaken > iMaxLength)
        return RSE_TOO_LONG;
      sText.append(reinterpret_cast<const char*>(pStart), static_cast<size_t>(iTaken));
      return RSE_FOUND;
    }
    if (iMaxLength > 0 && static_cast<long long>(sText.size()) + iUnread > iMaxLength) {
      sText.clear();
      DropBuffered();
      return RSE_TOO_LONG;
    }
    // Keep the last L - 1 bytes: they may be the start of a split terminator.
    const int iAppend = iUnread - (iTermLength - 1);
    sText.append(reinterpret_cast<const char*>(pStart), static_cast<size_t>(iAppend));
    m_iReadPosition += iAppend;
    CompactUnread();
  }
}

CBufferedConnectionReader::ETokenResult CBufferedConnectionReader::ReadUntilToken(const void* pToken, int iLength, int64_t& llCount) {
  FUNC_STATE_ENTRY("BCR::RUT");
  FUNC_STATE_PARAM(iLength);
  if (iLength < 0 || iLength >= static_cast<int>(m_dwBufferSize) || (iLength > 0 && !pToken))
    return RUT_BAD_TOKEN;
  llCount = 0;
  const unsigned char* pTok = static_cast<const unsigned char*>(pToken);
  for (;;) {
    while (Unread() < iLength) {
      if (RefillBehindUnread() == 0) return RUT_NO_MORE_INPUT;
    }
    const int iUnread = Unread();
    const unsigned char* pStart = m_pBuffer + m_iReadPosition;
    const unsigned char* pFound = FindBytes(pStart, iUnread, pTok, iLength);
    if (pFound) {
      const int iBefore = static_cast<int>(pFound - pStart);
      llCount += iBefore;
      m_iReadPosition += iBefore;
      return RUT_FOUND;
    }
    // Keep the last L - 1 bytes: they may be the start of a split token.
    const int iPassed = iUnread - iLength + 1;
    llCount += iPassed;
    m_iReadPosition += iPassed;
    CompactUnread();
  }
}

CBufferedConnectionReader::ELineResult CBufferedConnectionReader::ReadLine(std::string& sText, int iMaxLength) {
  FUNC_STATE_ENTRY("BCR::RL");
  FUNC_STATE_PARAM(iMaxLength);
  for (;;) {
    if (Unread() == 0 && RefillEmptied() == 0) return RL_NO_MORE_INPUT;
    const int iUnread = Unread();
    const unsigned char* pStart = m_pBuffer + m_iReadPosition;
    const void* pCR = memchr(pStart, '\r', static_cast<size_t>(iUnread));
    const void* pLF = memchr(pStart, '\n', static_cast<size_t>(iUnread));
    const unsigned char* pEnd = static_cast<const unsigned char*>(pCR);
    if (!pEnd || (pLF && pLF < pCR)) pEnd = static_cast<const unsigned char*>(pLF);
    if (pEnd) {
      const int iBefore = static_cast<int>(pEnd - pStart);
      sText.append(reinterpret_cast<const char*>(pStart), static_cast<size_t>(iBefore));
      m_iReadPosition += iBefore + 1;
      if (*pEnd == '\n') return RL_ENDED_BY_LF;
      // A CR that ends the buffered bytes may have its LF in the next fill:
      // look before deciding, so that a CR LF split between fills ends one
      // line, as it does when it is not split.
      if (Unread() == 0) RefillEmptied();
      if (Unread() > 0 && m_pBuffer[m_iReadPosition] == '\n') {
        ++m_iReadPosition;
        return RL_ENDED_BY_CRLF;
      }
      return RL_ENDED_BY_CR;
    }
    if (iMaxLength > 0 && static_cast<long long>(sText.size()) + iUnread > iMaxLength) {
      sText.clear();
      DropBuffered();
      return RL_TOO_LONG;
    }
    sText.append(reinterpret_cast<const char*>(pStart), static_cast<size_t>(iUnread));
    DropBuffered();
  }
}

// ---- Queue state --------------------------------------------------------------

void CBufferedConnectionReader::UpdateInternalBuffer() { RefillBehindUnread(); }

int CBufferedConnectionReader::GetAvailableReadQueueLength() {
  if (Unread() == 0 && RefillEmptied() == 0) return 0;
  int iReadable = m_pConnection ? m_pConnection->GetAvailableReadQueueLength() : 0;
  if (iReadable < 0) iReadable = 0;
  const long long llTotal = static_cast<long long>(Unread()) + iReadable;
  return llTotal > INT_MAX ? INT_MAX : static_cast<int>(llTotal);
}

IConnection::EReadQueueStatus CBufferedConnectionReader::GetReadQueueStatus() {
  if (Unread() > 0) return IConnection::ReadQueueHasInput;
  if (!m_pConnection) return IConnection::ReadQueueEnded;
  const IConnection::EReadQueueStatus eStatus = m_pConnection->GetReadQueueStatus();
  if (eStatus != IConnection::ReadQueueHasInput) return eStatus;
  // Input announced that a refill cannot bring is input that has ended.
  return RefillEmptied() > 0 ? IConnection::ReadQueueHasInput : IConnection::ReadQueueEnded;
}
