// The header rewriting of a remote device's web answer (see DeviceAnswerFilter.h).
#include "admin/DeviceAnswerFilter.h"

#include <algorithm>

namespace {

bool IsCookieSetting(const std::string& sLine) {
  const size_t nColon = sLine.find(':');
  if (nColon == std::string::npos) return false;
  size_t nEnd = nColon;
  while (nEnd > 0 && (sLine[nEnd - 1] == ' ' || sLine[nEnd - 1] == '\t')) --nEnd;
  std::string sName = sLine.substr(0, nEnd);
  for (char& c : sName) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return sName == "set-cookie" || sName == "set-cookie2";
}

}  // namespace

void CDeviceAnswerFilter::Begin(bool bRewrite) {
  m_eState = bRewrite ? EState::HEADER : EState::PASS;
  m_sHeader.clear();
}

size_t CDeviceAnswerFilter::FindHeaderEnd(const std::string& sText, size_t nFrom) {
  for (size_t n = sText.find('\n', nFrom); n != std::string::npos; n = sText.find('\n', n + 1)) {
    if (n + 1 < sText.size() && sText[n + 1] == '\n') return n + 2;
    if (n + 2 < sText.size() && sText[n + 1] == '\r' && sText[n + 2] == '\n') return n + 3;
  }
  return std::string::npos;
}

bool CDeviceAnswerFilter::RewriteHeader(const std::string& sHeader, std::string& sOut) {
  sOut.clear();
  if (sHeader.compare(0, 5, "HTTP/") != 0) return false;
  size_t nPos = 0;
  bool bFirst = true, bDropping = false;
  while (nPos < sHeader.size()) {
    size_t nEnd = sHeader.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = sHeader.size();
    std::string sLine = sHeader.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    // A lone CR splits lines for some readers and not for others.
    if (sLine.find('\r') != std::string::npos) {
      sOut.clear();
      return false;
    }
    if (sLine.empty()) break;  // the header's end
    if (bFirst) {
      bFirst = false;
      sOut += sLine + "\r\n";
      continue;
    }
    // A folded line belongs to the field above it.
    const bool bContinuation = sLine[0] == ' ' || sLine[0] == '\t';
    // A line without a colon is no field: it goes, with what folds onto it.
    if (!bContinuation) bDropping = sLine.find(':') == std::string::npos || IsCookieSetting(sLine);
    if (!bDropping) sOut += sLine + "\r\n";
  }
  sOut += kSandboxLine;
  sOut += "\r\n";
  return true;
}

CDeviceAnswerFilter::EStep CDeviceAnswerFilter::Take(const char* pData, size_t nLength, std::string& sOut) {
  sOut.clear();
  switch (m_eState) {
    case EState::PASS:
      sOut.assign(pData, nLength);
      return EStep::FORWARD;
    case EState::REFUSED:
      return EStep::REFUSED;
    case EState::HEADER:
      break;
  }
  // Look for the end from just before the new bytes: it may straddle.
  const size_t nOld = m_sHeader.size();
  const size_t nSearchFrom = nOld >= 2 ? nOld - 2 : 0;
  const size_t nTake = std::min(nLength, kMaxHeader - nOld);  // never more than kMaxHeader held
  m_sHeader.append(pData, nTake);
  const size_t nHeaderEnd = FindHeaderEnd(m_sHeader, nSearchFrom);
  if (nHeaderEnd == std::string::npos) {
    if (m_sHeader.size() < kMaxHeader) return EStep::FORWARD;  // more header to come
    m_eState = EState::REFUSED;
    m_sHeader.clear();
    return EStep::REFUSED;
  }
  const size_t nBodyOffset = nHeaderEnd - nOld;  // where this piece's body begins
  const std::string sHeader = m_sHeader.substr(0, nHeaderEnd);
  m_sHeader.clear();
  if (!RewriteHeader(sHeader, sOut)) {
    m_eState = EState::REFUSED;
    return EStep::REFUSED;
  }
  sOut.append(pData + nBodyOffset, nLength - nBodyOffset);
  m_eState = EState::PASS;
  return EStep::FORWARD;
}
