// The client's reply parser (see HttpReplyReader.h).
#include "web/http/HttpReplyReader.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the bytes of one reply, in pieces of any size, into a status, a header map and body bytes
// for the writer. Start resets the state, then Feed loops over its input: in RS_BODY it passes
// bytes straight to the writer, in the other states TakeLine gathers a line in m_sLine and
// HandleLine acts on it and picks the next state. All progress is kept in members, so a Feed may
// stop at any byte and the next one goes on from there. A body of unknown length never completes
// in Feed; HandleClose settles its length.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const char* b) {
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Plain decimal digits (trailing blanks allowed) that fit 63 bits.
bool PlainDecimal(const std::string& sText, long long& llValue) {
  // Header values are cut only at their start, so trailing blanks get this far. An empty or
  // all-blank text fails, as does a sign or a list such as "5, 5".
  size_t uEnd = sText.size();
  while (uEnd > 0 && (sText[uEnd - 1] == ' ' || sText[uEnd - 1] == '\t')) --uEnd;
  if (uEnd == 0) return false;
  unsigned long long ull = 0;
  for (size_t i = 0; i < uEnd; ++i) {
    const char c = sText[i];
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so that ull * 10 + d cannot pass LLONG_MAX (9223372036854775807):
    // with ull at 922337203685477580 a digit 7 still fits, a digit 8 is refused.
    if (ull > (static_cast<unsigned long long>(LLONG_MAX) - d) / 10) return false;
    ull = ull * 10 + d;
  }
  llValue = static_cast<long long>(ull);
  return true;
}

// A chunk-size line: hex digits, then optionally ";" extensions; fits 63 bits.
bool ChunkSize(const std::string& sLine, long long& llValue) {
  // An extension is cut off before the digits are read: "1A;x=1" becomes "1A", which gives 1 * 16
  // + 10 = 26.
  size_t uEnd = sLine.find(';');
  if (uEnd == std::string::npos) uEnd = sLine.size();
  while (uEnd > 0 && (sLine[uEnd - 1] == ' ' || sLine[uEnd - 1] == '\t')) --uEnd;
  if (uEnd == 0 || uEnd > 15) return false;  // 15 hex digits fit 60 bits
  unsigned long long ull = 0;
  for (size_t i = 0; i < uEnd; ++i) {
    const char c = sLine[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    ull = ull * 16 + static_cast<unsigned>(d);
  }
  llValue = static_cast<long long>(ull);
  return true;
}

}  // namespace

bool SStringLessIgnoreCase::operator()(const std::string& a, const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char ca = Lower(a[i]), cb = Lower(b[i]);
    // Compared as unsigned, so that bytes over 127 sort the same whether or not char is signed.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
  }
  return a.size() < b.size();
}

// Must run before the first Feed of each request, since headers and counters of the previous reply
// stay readable until then. The line mode is not touched and carries over from request to request.
void CHttpReplyReader::Start(IFileWriter* pWriter, long long llInitialLength) {
  m_pWriter = pWriter;
  m_eState = RS_STATUS_LINE;
  m_bChunked = false;
  m_bSkipLF = false;
  m_iStatus = -1;
  m_llContentLength = llInitialLength;
  m_llRemaining = -1;
  m_llSizeRead = 0;
  m_sLine.clear();
  m_sStatusLine.clear();
  m_sContentType.clear();
  m_sETag.clear();
  m_mapHeaders.clear();
}

bool CHttpReplyReader::GetHeaderValue(const std::string& sName, std::string& sValue) const {
  auto it = m_mapHeaders.find(sName);
  if (it == m_mapHeaders.end()) {
    sValue.clear();
    return false;
  }
  sValue = it->second;
  return true;
}

// Appends input to m_sLine until a line end, which is not stored. False means that the input ran
// out (the partial line waits for the next Feed) or, with bTooLong, that the line reached
// kMaxLine.
bool CHttpReplyReader::TakeLine(const char* pData, int iLength, int& iPos, bool& bTooLong) {
  bTooLong = false;
  while (iPos < iLength) {
    const char c = pData[iPos++];
    // In line mode a CR ends the line at once, without waiting for a byte that may not have
    // arrived. An LF right after it belongs to the same line end and must not count as an empty
    // line.
    if (m_bSkipLF) {
      m_bSkipLF = false;
      if (c == '\n') continue;
    }
    if (m_bAnyLineEnd && (c == '\r' || c == '\n')) {
      m_bSkipLF = c == '\r';
      return true;
    }
    // The CR was stored as an ordinary character, so a CR LF pair split between two Feeds is still
    // recognised. A lone CR or LF stays part of the line.
    if (!m_bAnyLineEnd && c == '\n' && !m_sLine.empty() && m_sLine.back() == '\r') {
      m_sLine.pop_back();
      return true;
    }
    if (m_sLine.size() >= kMaxLine) {
      bTooLong = true;
      return false;
    }
    m_sLine += c;
  }
  return false;
}

CHttpReplyReader::EFeedResult CHttpReplyReader::HandleLine() {
  const std::string sLine = m_sLine;
  m_sLine.clear();
  switch (m_eState) {
    case RS_STATUS_LINE: {
      m_sStatusLine = sLine;
      m_sContentType.clear();
      m_sETag.clear();
      // For "HTTP/1.1 200 OK" the blank is at 8 and atoi reads 200, stopping at the next blank. A
      // line without a blank gives status 0.
      const size_t uBlank = sLine.find(' ', 1);
      m_iStatus = uBlank == std::string::npos ? 0 : atoi(sLine.c_str() + uBlank + 1);
      m_eState = RS_HEADERS;
      return FR_MORE;
    }
    case RS_HEADERS: {
      if (sLine.empty()) {
        if (m_bChunked) {
          // The sum of the chunk sizes replaces the assumed length, which may be -1 and would
          // spoil the total.
          m_llContentLength = 0;
          m_eState = RS_CHUNK_SIZE;
          return FR_MORE;
        }
        // RS_BODY is never entered with nothing to read: Feed acts on the body only when more
        // bytes arrive, so an empty one has to complete here.
        if (m_llContentLength == 0) return FR_COMPLETE;
        // A length still at -1 makes m_llRemaining negative, which Feed takes as a body without a
        // known end.
        m_llRemaining = m_llContentLength;
        m_eState = RS_BODY;
        return FR_MORE;
      }
      const size_t uColon = sLine.find(':');
      // A line without a colon or without a name is skipped and does not end the reply; so is a
      // header with an empty value.
      if (uColon == std::string::npos || uColon == 0) return FR_MORE;
      const size_t uValue = sLine.find_first_not_of(" \t", uColon + 1);
      if (uValue == std::string::npos) return FR_MORE;
      const std::string sName = sLine.substr(0, uColon);
      const std::string sValue = sLine.substr(uValue);
      // A repeated header replaces the earlier value, whatever the letter case of its name.
      m_mapHeaders[sName] = sValue;
      if (SameName(sName, "Content-Length")) {
        long long llLength = 0;
        if (!PlainDecimal(sValue, llLength)) return FR_MALFORMED;
        m_llContentLength = llLength;
        m_bChunked = false;
      } else if (SameName(sName, "Transfer-Encoding")) {
        if (sValue == "chunked") m_bChunked = true;
      } else if (SameName(sName, "Content-Type")) {
        m_sContentType = sValue;
      } else if (SameName(sName, "ETag")) {
        m_sETag = sValue;
      }
      return FR_MORE;
    }
    case RS_CHUNK_SIZE: {
      long long llSize = 0;
      if (!ChunkSize(sLine, llSize)) return FR_MALFORMED;
      if (llSize == 0) {
        m_eState = RS_TRAILER;
        return FR_MORE;
      }
      // Keeps the running total of all chunks within 63 bits; each size alone was already bounded
      // by ChunkSize.
      if (m_llContentLength > LLONG_MAX - llSize) return FR_MALFORMED;
      m_llRemaining = llSize;
      m_llContentLength += llSize;
      m_eState = RS_BODY;
      return FR_MORE;
    }
    case RS_TRAILER:
      return sLine.empty() ? FR_COMPLETE : FR_MORE;
    case RS_CHUNK_END:
      // The line end after a chunk's data must follow at once; anything else means that the chunk
      // size did not match the data.
      if (!sLine.empty()) return FR_MALFORMED;
      m_eState = RS_CHUNK_SIZE;
      return FR_MORE;
    case RS_BODY:
      break;
  }
  return FR_MALFORMED;
}

// Stops right after the reply's last byte, so *piUsed tells where following data begins. Traced
// for the chunked body "5", "hello", "0" and an empty line: the size line sets m_llRemaining to 5,
// the body step writes 5 bytes, RS_CHUNK_END takes the line end, "0" leads to RS_TRAILER and the
// empty line completes with a content length of 5.
CHttpReplyReader::EFeedResult CHttpReplyReader::Feed(const char* pData, int iLength, int* piUsed) {
  int iPos = 0;
  EFeedResult eResult = FR_MORE;
  while (iPos < iLength && eResult == FR_MORE) {
    if (m_eState == RS_BODY) {
      int iTake = iLength - iPos;
      // The cast is in range, because m_llRemaining is below iTake here.
      if (m_llRemaining >= 0 && iTake > m_llRemaining) iTake = static_cast<int>(m_llRemaining);
      if (iTake > 0) {
        m_llSizeRead += iTake;
        if (m_pWriter) (void)m_pWriter->Write(pData + iPos, iTake);
        iPos += iTake;
        // Only a known length counts down; -1 has to stay negative, or the body would seem to
        // reach its end.
        if (m_llRemaining > 0) m_llRemaining -= iTake;
      }
      if (m_llRemaining == 0) {
        if (!m_bChunked) {
          eResult = FR_COMPLETE;
        } else {
          m_eState = RS_CHUNK_END;
        }
      }
      continue;
    }
    bool bTooLong = false;
    if (!TakeLine(pData, iLength, iPos, bTooLong)) {
      if (bTooLong) eResult = FR_MALFORMED;
      continue;
    }
    eResult = HandleLine();
  }
  if (piUsed) *piUsed = iPos;
  if (eResult == FR_COMPLETE) {
    // Ready for another status line, while status, headers and lengths stay for the getters until
    // the next Start.
    m_eState = RS_STATUS_LINE;
    m_sStatusLine.clear();
  }
  return eResult;
}

// With no body byte received the status becomes 444, even if a status line had arrived. Otherwise
// the bytes received become the content length, which gives a body of unknown length its size.
void CHttpReplyReader::HandleClose() {
  if (m_llSizeRead == 0)
    m_iStatus = 444;
  else
    m_llContentLength = m_llSizeRead;
}
