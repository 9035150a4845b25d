// Multipart form bodies (see MultipartForm.h).
#include "web/http/MultipartForm.h"

#include <cstring>

#include "core/FunctionState.h"

// Splits a form body into parts by walking from delimiter to delimiter, with a name, a file name
// and a pointer to the data for each. FromBuffer checks the first delimiter, then for each part
// reads header lines up to an empty one and lets Find locate the next delimiter, which marks the
// end of the data. QuotedValue picks the names out of the Content-Disposition line. Parts are
// appended to m_vParts, so a second FromBuffer on the same parser adds to the first one's, and
// FindPartByName searches them in body order.
void SFormPart::Reset() {
  m_sName.clear();
  m_sFileName.clear();
  m_iLength = 0;
  m_pData = nullptr;
}

namespace {

// The value after "key=" quoted by the character that follows the equals
// sign, searched from uFrom; false without the key or a closing quote.
bool QuotedValue(const std::string& sLine, const char* szKey, size_t uFrom, std::string& sValue) {
  // For name="file1" the key ends at the quote, and the value is what lies between it and the next
  // same character: file1. On failure sValue keeps what it had.
  const size_t uKey = sLine.find(szKey, uFrom);
  if (uKey == std::string::npos) return false;
  const size_t uQuote = uKey + strlen(szKey);
  if (uQuote >= sLine.size()) return false;
  const char cQuote = sLine[uQuote];
  const size_t uEnd = sLine.find(cQuote, uQuote + 1);
  if (uEnd == std::string::npos) return false;
  sValue = sLine.substr(uQuote + 1, uEnd - uQuote - 1);
  return true;
}

// memmem without the GNU extension's signature quirks.
const char* Find(const char* pStart, const char* pEnd, const std::string& sNeedle) {
  if (sNeedle.empty() || pEnd - pStart < static_cast<long>(sNeedle.size())) return nullptr;
  // The last place where the needle still fits: in 10 bytes a needle of 4 can start at offset 6 at
  // the latest. This bounds both memchr and memcmp to the buffer.
  const char* pLast = pEnd - sNeedle.size();
  for (const char* p = pStart; p <= pLast; ++p) {
    p = static_cast<const char*>(memchr(p, sNeedle[0], static_cast<size_t>(pLast - p) + 1));
    if (!p) return nullptr;
    if (memcmp(p, sNeedle.data(), sNeedle.size()) == 0) return p;
  }
  return nullptr;
}

}  // namespace

bool CMultipartFormParser::FromBuffer(const char* pBody, int iLength, const std::string& sBoundary) {
  FUNC_STATE_ENTRY("MFP::FB");
  if (!pBody || iLength < 2) return false;
  if (iLength == 2 && pBody[0] == '-' && pBody[1] == '-') return true;
  if (sBoundary.empty()) return false;
  const std::string sDelimiter = "--" + sBoundary;
  // Between parts the line end before the delimiter belongs to the delimiter, so it is not counted
  // as part data. The first delimiter has none in front and is checked separately.
  const std::string sNextDelimiter = "\r\n" + sDelimiter;
  const char* p = pBody;
  const char* const pEnd = pBody + iLength;
  if (pEnd - p < static_cast<long>(sDelimiter.size()) ||
      memcmp(p, sDelimiter.data(), sDelimiter.size()) != 0)
    return false;
  p += sDelimiter.size();
  if (p == pEnd) return false;
  for (;;) {
    bool bClosing = false;
    if (pEnd - p >= 2 && p[0] == '-' && p[1] == '-') {
      bClosing = true;
      p += 2;
    }
    if (pEnd - p >= 2 && p[0] == '\r' && p[1] == '\n')
      p += 2;
    else if (p < pEnd && p[0] == '\n')
      ++p;
    // The closing mark counts only when the body ends there, with or without one last line end.
    if (bClosing && p == pEnd) return true;
    SFormPart part;
    for (;;) {
      const char* pLineEnd = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(pEnd - p)));
      // A header line without an end means that the body was cut short; the part under way is not
      // kept.
      if (!pLineEnd) return false;
      std::string sLine(p, static_cast<size_t>(pLineEnd - p));
      p = pLineEnd + 1;
      if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
      if (sLine.empty()) break;
      static const char kDisposition[] = "Content-Disposition: ";
      if (sLine.compare(0, sizeof(kDisposition) - 1, kDisposition) == 0) {
        (void)QuotedValue(sLine, "name=", sizeof(kDisposition) - 1, part.m_sName);
        (void)QuotedValue(sLine, "filename=", sizeof(kDisposition) - 1, part.m_sFileName);
      }
    }
    // Searches for the delimiter only from the end of the headers, so the data may hold zero bytes
    // and line ends of its own.
    const char* pNext = Find(p, pEnd, sNextDelimiter);
    if (!pNext) return false;
    part.m_pData = p;
    part.m_iLength = static_cast<int>(pNext - p);
    m_vParts.push_back(part);
    p = pNext + sNextDelimiter.size();
    // A body ending right after a delimiter lacks the closing "--" and fails, though the part just
    // stored remains.
    if (p == pEnd) return false;
  }
}

const SFormPart* CMultipartFormParser::FindPartByName(const std::string& sName) const {
  for (const SFormPart& part : m_vParts)
    if (part.m_sName == sName) return &part;
  return nullptr;
}
