// The ring of the demultiplexer's last line jumps.
#include "media/LineJumpsSummary.h"

#include <cstdio>

// Adds line-jump records to a fixed ring and drains them as text lines, both under one mutex. The
// count, not the indexes, tells full from empty, because the two indexes are equal in both cases.
// When the ring is full, Add moves the read index past the oldest record before it writes.
void CLineJumpsSummary::Add(const SLineJumpRecord& record) {
  CMutexProtection lock(m_mtx, INFINITE_TIMEOUT);
  if (m_iCount == CAPACITY) {
    m_iReadIndex = (m_iReadIndex + 1) % CAPACITY;
    --m_iCount;
    ++m_iOverflowCount;
  }
  m_aRecords[static_cast<size_t>(m_iWriteIndex)] = record;
  m_iWriteIndex = (m_iWriteIndex + 1) % CAPACITY;
  ++m_iCount;
}

int CLineJumpsSummary::Report(char* szBuffer, int iSize) {
  CMutexProtection lock(m_mtx, INFINITE_TIMEOUT);
  int iWritten = 0;
  while (m_iCount > 0) {
    const SLineJumpRecord& r = m_aRecords[static_cast<size_t>(m_iReadIndex)];
    char szLine[300];
    const int iLength = snprintf(szLine, sizeof(szLine),
                                 "Demux Frame Line Jump CapIndex=%d CapLineIndex=%d Ch=%d From=%d To=%d\r\n",
                                 r.iCapturedFrames, r.iMuxedLineIndex, r.iChannel, r.iFrom, r.iTo);
    // A line needs its length plus one byte for the terminator: with 40 bytes left, 39 characters
    // fit and 40 do not.
    if (iLength <= 0 || iLength >= iSize - iWritten) break;
    for (int i = 0; i <= iLength; ++i) szBuffer[iWritten + i] = szLine[i];
    iWritten += iLength;
    m_iReadIndex = (m_iReadIndex + 1) % CAPACITY;
    --m_iCount;
  }
  return iWritten;
}

int CLineJumpsSummary::GetCount() {
  CMutexProtection lock(m_mtx, INFINITE_TIMEOUT);
  return m_iCount;
}

int CLineJumpsSummary::GetOverflowCount() {
  CMutexProtection lock(m_mtx, INFINITE_TIMEOUT);
  return m_iOverflowCount;
}
