// Output lines of a tracked program (see ProcessLineSplitter.h).
#include "links/process/ProcessLineSplitter.h"

void CProcessLineSplitter::Feed(const char* pData, size_t uSize, const FLine& fnLine) {
  for (size_t i = 0; i < uSize; ++i) {
    const char c = pData[i];
    if (c == '\r' || c == '\n') {
      // CR LF ends one line: the empty one after CR is skipped.
      Flush(fnLine);
      continue;
    }
    m_sLine += c;
    if (static_cast<int>(m_sLine.size()) == m_iMaxLine) Flush(fnLine);
  }
}

void CProcessLineSplitter::Flush(const FLine& fnLine) {
  if (m_sLine.empty()) return;
  // Emptied first: the receiver may feed the next output itself.
  const std::string sLine = std::move(m_sLine);
  m_sLine.clear();
  fnLine(sLine.data(), static_cast<int>(sLine.size()));
}
