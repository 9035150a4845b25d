// HTTP and RTSP on a messaging connection: the requests of browsers and
// players on an accepted connection, and the replies to the unit's own
// requests on the connections it opens. One request or reply is read at a
// time (start line, the header lines this unit uses, content) and handed to
// the web front, which reads its headers back through the accessors below.
//
// Outside input is bounded here: a header line may not exceed
// MAX_HEADER_LINE bytes, header names match without regard to case,
// Content-Length must be plain decimal and agree with itself, and content
// above SMALL_CONTENT is kept in memory only when the front accepts it.
#include <climits>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/WebInterfaces.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"

namespace {

// WWW-Authenticate values kept of one reply; a server offers one a scheme.
constexpr size_t kMaxReplyChallenges = 4;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Folds A to Z by itself and not by the C library's locale, so a header name matches the same way
// on every machine and bytes above 127 pass through unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// compare() clamps its range to the text, so a text shorter than the prefix compares unequal and
// needs no length test of its own.
bool StartsWith(const std::string& sText, const char* szPrefix) {
  return sText.compare(0, strlen(szPrefix), szPrefix) == 0;
}

bool EndsWith(const std::string& sText, const char* szSuffix) {
  const size_t uLength = strlen(szSuffix);
  return sText.size() >= uLength && sText.compare(sText.size() - uLength, uLength, szSuffix) == 0;
}

// When the line is "<name>:<blanks><value>" with that name in any letter
// case, the value.
bool MatchHeader(const std::string& sLine, const char* szName, std::string& sValue) {
  // The colon has to follow the name directly: "Host:  a" gives "a", while "Host : a" does not
  // match. On a mismatch sValue is left untouched, which lets HandleHeaderLine_Unprotected try
  // name after name with one string. Blanks at the end of the value stay in it.
  const size_t uName = strlen(szName);
  if (sLine.size() <= uName || sLine[uName] != ':') return false;
  for (size_t i = 0; i < uName; ++i)
    if (LowerAscii(sLine[i]) != LowerAscii(szName[i])) return false;
  size_t uStart = uName + 1;
  while (uStart < sLine.size() && IsBlank(sLine[uStart])) ++uStart;
  sValue.assign(sLine, uStart, std::string::npos);
  return true;
}

// The decimal number the text begins with, 0 when it begins with none,
// INT_MAX when it is larger.
int32_t LeadingDecimal(const std::string& sText, size_t uStart = 0) {
  int64_t llValue = 0;
  for (size_t i = uStart; i < sText.size() && sText[i] >= '0' && sText[i] <= '9'; ++i) {
    llValue = llValue * 10 + (sText[i] - '0');
    // Testing after each digit keeps the running value below ten times INT_MAX plus nine, so the
    // 64-bit sum cannot overflow however long the digits run.
    if (llValue > INT_MAX) return INT_MAX;
  }
  return static_cast<int32_t>(llValue);
}

// The whole text (trailing blanks aside) as a decimal number that fits
// 64 bits signed; false for anything else.
bool PlainDecimal(const std::string& sText, int64_t& llValue) {
  size_t uEnd = sText.size();
  while (uEnd > 0 && IsBlank(sText[uEnd - 1])) --uEnd;
  if (uEnd == 0) return false;
  uint64_t ullValue = 0;
  for (size_t i = 0; i < uEnd; ++i) {
    const char c = sText[i];
    if (c < '0' || c > '9') return false;
    const unsigned uDigit = static_cast<unsigned>(c - '0');
    // This is the test "value * 10 + digit > INT64_MAX" rearranged so that it cannot overflow
    // itself. With 922337203685477580 gathered, a digit 7 still passes and gives INT64_MAX, while
    // a digit 8 is refused.
    if (ullValue > (static_cast<uint64_t>(INT64_MAX) - uDigit) / 10) return false;
    ullValue = ullValue * 10 + uDigit;
  }
  llValue = static_cast<int64_t>(ullValue);
  return true;
}

// Unsigned decimal digits from the start (none: 0); false on overflow.
bool Unsigned64(const std::string& sText, uint64_t& ullValue) {
  // Empty text and "0" both give 0 with a true result, so a caller that must tell them apart has
  // to look at the text, as ParseHTTPRange does for the last byte.
  ullValue = 0;
  for (char c : sText) {
    if (c < '0' || c > '9') break;
    const unsigned uDigit = static_cast<unsigned>(c - '0');
    if (ullValue > (UINT64_MAX - uDigit) / 10) return false;
    ullValue = ullValue * 10 + uDigit;
  }
  return true;
}

std::wstring Wide(const std::string& sText) {
  std::wstring wsText;
  mu::ConvertString(sText.data(), static_cast<int>(sText.size()), wsText);
  return wsText;
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------------

void SHttpReadContext::Reset() {
  // Whatever belongs to one request or reply has to be put back here, because ReadHTTP reuses the
  // context for the next one on the same connection. A field left out would carry over, for
  // instance a content length into a request that gave none.
  m_bContentInMemory = false;
  m_bContentExpected = true;
  m_bContentLengthSeen = false;
  m_bContentDecided = false;
  m_bTransferEncoding = false;
  m_eChunkState = CS_SIZE;
  m_llChunkLeft = 0;
  m_eCurrentObject = HO_HEADERS;
  m_eRTSPQuery = RQ_NONE;
  m_eHTTPQuery = HQ_NONE;
  m_eWebRequestKind = WRK_NONE;
  m_llContentLength = 0;
  m_llContentRead = 0;
  m_iReplyCode = 0;
  for (std::string* p : {&m_sLine, &m_sQuerySubject, &m_sUserAgent, &m_sTransport,
                         &m_sContentBoundary, &m_sHost, &m_sAuthorization, &m_sRange, &m_sCookies,
                         &m_sUpgrade, &m_sWebSocketKey, &m_sWebSocketProtocol, &m_sConnection,
                         &m_sOrigin, &m_sSecFetchSite, &m_sSession})
    p->clear();
  m_vAuthenticate.clear();
}

// Returns the address of the extension's slot, which starts as null for the extension to fill.
// std::map does not move its nodes, so the address stays good while other extensions are added,
// until FreeAllData. A null extension gets no slot even with bCreate set.
void** CWebExtensionsDataMap::GetDataPtr(IWebServerExtension* pExtension, bool bCreate) {
  auto it = m_map.find(pExtension);
  if (it != m_map.end()) return &it->second;
  if (!bCreate || !pExtension) return nullptr;
  return &m_map.emplace(pExtension, nullptr).first->second;
}

void CWebExtensionsDataMap::FreeAllData() {
  // Taken out first: an extension's release may not find itself again.
  std::map<IWebServerExtension*, void*> mapData;
  mapData.swap(m_map);
  // A slot that was created but not filled is handed back too, so ReleasePrivateData can be called
  // with null. A second FreeAllData finds the map empty and releases nothing twice.
  for (auto& entry : mapData) entry.first->ReleasePrivateData(entry.second);
}

// Clears the request side and the WebSocket frame side together, since one connection can pass
// from the first to the second. An unfinished request goes with m_pRead.
void CContextHttp::ResetConversation() {
  m_pRead.reset();
  m_iCSeq = 0;
  m_iRTSPSession = 0;
  m_sRequestURL.clear();
  m_sReplySession.clear();
  m_vReplyChallenges.clear();
  m_eFrameState = WSFS_NONE;
  m_iHeaderGathered = 0;
  m_ullPayloadLength = 0;
  m_ullPayloadGathered = 0;
  memset(m_abyMask, 0, sizeof(m_abyMask));
  m_bSkipPayload = false;
  m_bDeviceIDsEnqueued = false;
}

// ---- Reading -------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::ReadHTTP() {
  // Can stop at any byte and go on at the next read event: the partial line, the content position
  // and the stage all live in the read context, not in locals. True means the connection stays,
  // false that it is finished.
  FUNC_STATE_ENTRY("MCC::RHTTP");
  m_mtxConversation.AssertHeld();
  int iBytes = 0;  // line bytes read and not yet counted
  for (;;) {
    // Tested on each turn, because the handlers run by the dispatch below may have taken the
    // reader away or ended the conversation.
    if (!m_pReader || !IsInUse()) return false;
    if (IsClosing()) {
      DropInput_Unprotected();
      return true;
    }
    // Looked at before the next request is parsed, so requests behind a delayed answer wait in the
    // reader and the answers keep the order of the requests. ResumeHttpRequests clears the flag
    // and calls back in.
    if (m_Http.m_bRequestsHeld) return HoldHttpInput_Unprotected();
    SHttpReadContext& request = m_Http.ReadContext();
    if (request.m_eCurrentObject == SHttpReadContext::HO_HEADERS) {
      // An incomplete line stays in m_sLine, and the next call appends to it.
      const EHeaderLineResult eLine = ReadHeaderLine_Unprotected(request.m_sLine, iBytes);
      if (eLine == HLR_INCOMPLETE) {
        SumTCPReadSize(iBytes);
        return true;
      }
      if (eLine == HLR_TOO_LONG) {
        SumTCPReadSize(iBytes);
        RefuseHttpRequest_Unprotected(431, "Request Header Fields Too Large",
                                      L"HTTP header line too long: connection closed");
        // True while the refusal's answer still drains; later input is then thrown away by the
        // closing test at the top of the loop.
        return IsInUse();
      }
      std::string& sLine = request.m_sLine;
      // A complete line ends in '\n', so it holds at least one byte here. "Host: a\r\n" shrinks
      // from 9 to 7 characters, and a bare "\n" becomes empty and ends the headers just as "\r\n"
      // does.
      if (sLine.size() > 1 && sLine[sLine.size() - 2] == '\r')
        sLine.resize(sLine.size() - 2);
      else
        sLine.resize(sLine.size() - 1);
      // A blank line ahead of a start line also takes this path: it has no content, the dispatch
      // finds no query to serve, and the reset afterwards starts over.
      if (sLine.empty()) {
        SumTCPReadSize(iBytes);
        // Set back because the loop goes on within this call; the same header bytes would
        // otherwise be counted a second time.
        iBytes = 0;
        HandleTCPProgress();
        request.m_eCurrentObject = SHttpReadContext::HO_CONTENT;
        continue;
      }
      // Lines are tried as the start line until one is recognised. That line then also runs
      // through HandleHeaderLine_Unprotected, where it matches no header name.
      if (request.m_eHTTPQuery == SHttpReadContext::HQ_NONE &&
          request.m_eRTSPQuery == SHttpReadContext::RQ_NONE)
        HandleStartLine_Unprotected(request, sLine);
      if (!HandleHeaderLine_Unprotected(request, sLine)) {
        SumTCPReadSize(iBytes);
        RefuseHttpRequest_Unprotected(400, "Bad Request",
                                      L"Invalid HTTP content length: connection closed");
        return IsInUse();
      }
      sLine.clear();
      continue;
    }
    // Chunked or otherwise encoded request bodies are not read: their bytes
    // would be taken for the next request.
    if (request.m_bTransferEncoding && request.m_eHTTPQuery != SHttpReadContext::HQ_NONE &&
        request.m_eHTTPQuery != SHttpReadContext::HQ_REPLY) {
      RefuseHttpRequest_Unprotected(411, "Length Required",
                                    L"HTTP request with a transfer encoding: connection closed");
      return IsInUse();
    }
    ReportConnectionState(true);
    // A chunked answer to the unit's own request is read whole (bounded);
    // the body is handed on as if its length had been given.
    if (request.m_bTransferEncoding && request.m_eHTTPQuery == SHttpReadContext::HQ_REPLY) {
      // The byte count is 0 on this path, whether the headers ended in this call or in an earlier
      // one, so the chunk lines are counted on their own.
      const EChunkedResult eChunked = ReadChunkedReply_Unprotected(request, iBytes);
      if (eChunked == CR_INCOMPLETE) return IsInUse();
      if (eChunked == CR_REFUSED) {
        LogText(IBaseLogger::Warning, L"HTTP reply with a bad or too long chunked body: connection closed");
        Disconnect();
        return false;
      }
    } else if (!ReadHttpContent_Unprotected(request)) {
      return IsInUse();
    }
    // The request reference must not be used after this call; what follows goes through the
    // members again.
    DispatchHttpRequest_Unprotected(request);
    // The front may have upgraded the connection (the read context is gone
    // then) or ended it.
    if (!IsInUse()) return false;
    // Bytes that came right behind the upgrade request may already sit in the reader and belong to
    // frames, so the frame reader runs now and does not wait for another read event.
    if (m_cfConnectionFormat == CF_WEBSOCKET) return ReadWebSocket();
    if (m_Http.m_pRead) m_Http.m_pRead->Reset();
    HandleTCPProgress();
    // Requests sent back to back are served in turn; the socket is not
    // reported again for bytes the reader already holds.
    const unsigned char* pCached = nullptr;
    if (!m_pReader || m_pReader->GetInternalCachedBlock(&pCached) <= 0) return true;
  }
}

bool CMessagingConnnectionContext::HoldHttpInput_Unprotected() {
  m_mtxConversation.AssertHeld();
  // The socket is emptied into the reader, so that it is not reported
  // readable on every poll while the answer is owed.
  m_pReader->UpdateInternalBuffer();
  const unsigned char* pCached = nullptr;
  // The reader counts as full when fewer than two bytes are free. With a buffer of 1024 bytes,
  // 1022 held bytes pass (1023 < 1024) and 1023 do not. A full reader could no longer empty the
  // socket, so the connection is given up.
  if (m_pReader->GetInternalCachedBlock(&pCached) + 1 < static_cast<int>(m_pReader->GetBufferSize()))
    return true;
  LogText(IBaseLogger::Warning, L"HTTP requests fill the reader behind a delayed answer: connection closed");
  Disconnect();
  return false;
}

// Takes the conversation mutex itself, so it is not for callers inside ReadHTTP's path. The hold
// on this object is declared before the lock and therefore ends after the mutex has been given
// back.
bool CMessagingConnnectionContext::ResumeHttpRequests() {
  FUNC_STATE_ENTRY("MCC::RHR");
  CStickyScope self(static_cast<ILink*>(this));
  CMutexProtection conversation(m_mtxConversation);
  if (!m_Http.m_bRequestsHeld) return IsInUse();
  // Must be cleared before ReadHTTP is called, which would otherwise turn straight back into
  // HoldHttpInput_Unprotected. If a request served there sets it again, the loop stops at its next
  // turn.
  m_Http.m_bRequestsHeld = false;
  if (!m_pReader || !IsInUse()) return false;
  // The format may have changed while the answer was owed; bytes of another format must not be
  // parsed as HTTP lines.
  if (m_cfConnectionFormat != CF_HTTP && m_cfConnectionFormat != CF_RTSP &&
      m_cfConnectionFormat != CF_WEB_REQUEST_1)
    return true;
  // The requests that waited are served now, in the order they came.
  const unsigned char* pCached = nullptr;
  if (m_pReader->GetInternalCachedBlock(&pCached) <= 0) return true;
  return ReadHTTP();
}

// Works on the reader's cached block directly and consumes up to and including the line end, so
// content or a following request stays in the reader. A line arriving as "Hos" and "t: a\r\n" is
// put together over two turns, or over two calls if the second part is late.
CMessagingConnnectionContext::EHeaderLineResult
CMessagingConnnectionContext::ReadHeaderLine_Unprotected(std::string& sLine, int& iBytes) {
  m_mtxConversation.AssertHeld();
  for (;;) {
    const unsigned char* pData = nullptr;
    int iCached = m_pReader->GetInternalCachedBlock(&pData);
    // With nothing cached, peeking one byte makes the reader fetch more from the connection
    // without consuming it.
    if (iCached <= 0) {
      unsigned char byPeek;
      if (m_pReader->ReadWithoutAdvance(&byPeek, 1) < 1) return HLR_INCOMPLETE;
      iCached = m_pReader->GetInternalCachedBlock(&pData);
      if (iCached <= 0) return HLR_INCOMPLETE;
    }
    const void* pEnd = memchr(pData, '\n', static_cast<size_t>(iCached));
    const int iTake =
        pEnd ? static_cast<int>(static_cast<const unsigned char*>(pEnd) - pData) + 1 : iCached;
    // Checked before appending, so the stored line does not grow past the limit even when the
    // block holds no line end. The limit counts the line end too. The block is left unconsumed;
    // both callers end the conversation on this result.
    if (static_cast<long long>(sLine.size()) + iTake > CContextHttp::MAX_HEADER_LINE)
      return HLR_TOO_LONG;
    sLine.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iTake));
    m_pReader->Skip(iTake, false);
    iBytes += iTake;
    if (pEnd) return HLR_COMPLETE;
  }
}

// Recognises the start line by its beginning and sets the query kind, the subject and the URL kept
// for the answer. An unknown line leaves both kinds at none, and ReadHTTP then tries the next
// line.
void CMessagingConnnectionContext::HandleStartLine_Unprotected(SHttpReadContext& request,
                                                               const std::string& sLine) {
  m_mtxConversation.AssertHeld();
  // The blank after the method is part of the match, so "GETX /a" is not taken for a GET. Methods
  // match in upper case only.
  static const struct {
    const char* szMethod;
    SHttpReadContext::EHTTPQuery eQuery;
  } s_aHttpMethods[] = {{"GET ", SHttpReadContext::HQ_GET},
                        {"POST ", SHttpReadContext::HQ_POST},
                        {"HEAD ", SHttpReadContext::HQ_HEAD}};
  static const struct {
    const char* szPrefix;
    SHttpReadContext::ERTSPQuery eQuery;
  } s_aRtspMethods[] = {{"DESCRIBE rtsp://", SHttpReadContext::RQ_DESCRIBE},
                        {"SETUP rtsp://", SHttpReadContext::RQ_SETUP},
                        {"TEARDOWN rtsp://", SHttpReadContext::RQ_TEARDOWN},
                        {"PLAY rtsp://", SHttpReadContext::RQ_PLAY},
                        {"GET_PARAMETER rtsp://", SHttpReadContext::RQ_GET_PARAMETER},
                        {"SET_PARAMETER rtsp://", SHttpReadContext::RQ_SET_PARAMETER}};
  bool bMatched = false;
  for (const auto& method : s_aHttpMethods) {
    if (!StartsWith(sLine, method.szMethod)) continue;
    const size_t uStart = strlen(method.szMethod);
    const size_t uBlank = sLine.find(' ', uStart);
    request.m_eHTTPQuery = method.eQuery;
    // The subject runs to the next blank, or to the line's end when there is none. "GET /a
    // HTTP/1.1" starts at 4, finds the blank at 6 and gives "/a".
    request.m_sQuerySubject =
        sLine.substr(uStart, uBlank == std::string::npos ? std::string::npos : uBlank - uStart);
    m_Http.m_sRequestURL = request.m_sQuerySubject;
    bMatched = true;
    break;
  }
  if (!bMatched && sLine.size() > 8 && (StartsWith(sLine, "RTSP/") || StartsWith(sLine, "HTTP/"))) {
    const size_t uBlank = sLine.find(' ');
    // In "HTTP/1.1 200 OK" the first blank is at 8 and the number read from 9 is 200. A reply
    // without a number gets code 0.
    const int32_t iCode = uBlank == std::string::npos ? 0 : LeadingDecimal(sLine, uBlank + 1);
    if (sLine[0] == 'R')
      request.m_eRTSPQuery = SHttpReadContext::RQ_REPLY;
    else
      request.m_eHTTPQuery = SHttpReadContext::HQ_REPLY;
    request.m_iReplyCode = iCode;
    bMatched = true;
  }
  // " RTSP/1.0" is nine characters long, so a line of just that has no method and is passed over.
  // A line already taken as GET, POST or HEAD does not come here, even with this ending.
  if (!bMatched && sLine.size() != 9 && EndsWith(sLine, " RTSP/1.0")) {
    // Set even when the method turns out to be unknown, so that a refusal further on is answered
    // in RTSP and not in HTTP.
    m_cfConnectionFormat = CF_RTSP;
    if (StartsWith(sLine, "OPTIONS ")) {
      request.m_eRTSPQuery = SHttpReadContext::RQ_OPTIONS;
      request.m_sQuerySubject = sLine.substr(strlen("OPTIONS "));
    } else {
      for (const auto& method : s_aRtspMethods) {
        if (!StartsWith(sLine, method.szPrefix)) continue;
        request.m_eRTSPQuery = method.eQuery;
        GetRTSPQuerySubject(sLine, strlen(method.szPrefix), request.m_sQuerySubject,
                            m_Http.m_sRequestURL);
        break;
      }
    }
  }
  // A reply leaves the subject empty, so the connection keeps its earlier title.
  if (!request.m_sQuerySubject.empty()) SetTitle(Wide(request.m_sQuerySubject).c_str());
}

void CMessagingConnnectionContext::GetRTSPQuerySubject(const std::string& sLine, size_t uPrefix,
                                                       std::string& sSubject, std::string& sURL) {
  if (uPrefix > sLine.size()) uPrefix = sLine.size();
  // The path starts at the first "/" of the address, not of the version.
  const size_t uAddressEnd = sLine.find(' ', uPrefix);
  const size_t uSlash = sLine.find('/', uPrefix);
  size_t uEnd;
  if (uSlash != std::string::npos && uSlash < uAddressEnd) {
    const size_t uBlank = sLine.find(' ', uSlash);
    uEnd = uBlank == std::string::npos ? sLine.size() : uBlank;
    sSubject = sLine.substr(uSlash, uEnd - uSlash);
  } else {
    uEnd = sLine.size();
    sSubject = sLine.substr(uPrefix);
    // The search starts at the first blank and runs backwards, so an "@" behind the address is not
    // considered. Taking the last one removes a password that itself contains an "@".
    const size_t uAt = sSubject.rfind('@', sSubject.find(' '));
    if (uAt != std::string::npos) sSubject.erase(0, uAt + 1);
  }
  const size_t uScheme = uPrefix >= 7 ? uPrefix - 7 : 0;  // the start of "rtsp://"
  sURL = sLine.substr(uScheme, uEnd - uScheme);
  // A "user:password@" before the host is never kept: the URL is echoed
  // in answers and logged.
  const size_t uHost = uPrefix - uScheme;
  // The host part ends at the first "/" behind the scheme. An "@" in the path is no credential
  // mark and must survive, hence the bound on the search below.
  const size_t uHostEnd = sURL.find('/', uHost);
  const size_t uAt = sURL.rfind('@', uHostEnd == std::string::npos ? std::string::npos : uHostEnd);
  if (uAt != std::string::npos && uAt >= uHost && (uHostEnd == std::string::npos || uAt < uHostEnd))
    sURL.erase(uHost, uAt + 1 - uHost);
}

// Stores the headers this unit uses and ignores other names. Where a header repeats, the later
// value replaces the earlier one, except for WWW-Authenticate, whose values are gathered, and
// Content-Length, whose values must agree. False comes only from a bad Content-Length, and
// ReadHTTP then answers 400.
bool CMessagingConnnectionContext::HandleHeaderLine_Unprotected(SHttpReadContext& request,
                                                                const std::string& sLine) {
  m_mtxConversation.AssertHeld();
  std::string sValue;
  if (MatchHeader(sLine, "User-Agent", sValue)) {
    // Splits the product name from its version at the first "/" or "(". "Player/1.2 Linux" gives
    // "Player" and "1.2"; the version ends at a blank after "/", or at ")" after "(".
    const size_t uMark = sValue.find_first_of("/(");
    request.m_sUserAgent = sValue.substr(0, uMark);
    m_wsPeerApplicationName = Wide(request.m_sUserAgent);
    if (uMark == std::string::npos) return true;
    const size_t uEnd = sValue.find(sValue[uMark] == '(' ? ')' : ' ', uMark + 1);
    // An opening bracket without its closing one gives no version, while text after "/" without a
    // blank is taken to its end.
    if (sValue[uMark] == '(' && uEnd == std::string::npos) return true;
    request.m_sTransport = sValue.substr(
        uMark + 1, uEnd == std::string::npos ? std::string::npos : uEnd - uMark - 1);
    m_wsPeerVersion = Wide(request.m_sTransport);
  } else if (MatchHeader(sLine, "CSeq", sValue)) {
    // Kept outside the read context, so the reset between requests leaves it in place for an
    // answer sent later.
    m_Http.m_iCSeq = LeadingDecimal(sValue);
  } else if (MatchHeader(sLine, "Transport", sValue)) {
    request.m_sTransport = sValue;
  } else if (MatchHeader(sLine, "Session", sValue)) {
    request.m_sSession = sValue;
  } else if (MatchHeader(sLine, "WWW-Authenticate", sValue)) {
    if (request.m_vAuthenticate.size() < kMaxReplyChallenges) request.m_vAuthenticate.push_back(sValue);
  } else if (MatchHeader(sLine, "Content-Length", sValue)) {
    // A length read two ways, or not read whole, would let the content be
    // taken for the next request.
    int64_t llLength = 0;
    if (!PlainDecimal(sValue, llLength)) return false;
    // "5" followed by another "5" is accepted, "5" followed by "6" is refused, and so is a single
    // "5, 5", which PlainDecimal turns down.
    if (request.m_bContentLengthSeen && llLength != request.m_llContentLength) return false;
    request.m_bContentLengthSeen = true;
    request.m_llContentLength = llLength;
  } else if (MatchHeader(sLine, "Content-Type", sValue)) {
    const size_t uBoundary = sValue.find("boundary=");
    if (uBoundary != std::string::npos)
      request.m_sContentBoundary = sValue.substr(uBoundary + strlen("boundary="));
  } else if (MatchHeader(sLine, "Host", sValue)) {
    request.m_sHost = sValue;
  } else if (MatchHeader(sLine, "Authorization", sValue)) {
    request.m_sAuthorization = sValue;
  } else if (MatchHeader(sLine, "Range", sValue)) {
    request.m_sRange = sValue;
  } else if (MatchHeader(sLine, "Cookie", sValue)) {
    request.m_sCookies = sValue;
  } else if (MatchHeader(sLine, "Connection", sValue)) {
    request.m_sConnection = sValue;
  } else if (MatchHeader(sLine, "Upgrade", sValue)) {
    request.m_sUpgrade = sValue;
  } else if (MatchHeader(sLine, "Sec-WebSocket-Key", sValue)) {
    request.m_sWebSocketKey = sValue;
  } else if (MatchHeader(sLine, "Sec-WebSocket-Protocol", sValue)) {
    request.m_sWebSocketProtocol = sValue;
  } else if (MatchHeader(sLine, "Origin", sValue)) {
    request.m_sOrigin = sValue;
  } else if (MatchHeader(sLine, "Sec-Fetch-Site", sValue)) {
    request.m_sSecFetchSite = sValue;
  } else if (MatchHeader(sLine, "Transfer-Encoding", sValue)) {
    // The value is not looked at, so any transfer encoding counts. ReadHTTP refuses an HTTP
    // request that carries one and reads a reply as chunked.
    request.m_bTransferEncoding = true;
  }
  return true;
}

// Joins the chunks in channel 0's block, with m_llContentLength as both the length so far and the
// write position. "4\r\nabcd\r\n0\r\n\r\n" goes from size to data, to the empty line after the
// data, to size 0, to the trailer, and completes with length 4. The state is kept in the request,
// so a late byte resumes at the same point.
CMessagingConnnectionContext::EChunkedResult CMessagingConnnectionContext::ReadChunkedReply_Unprotected(
    SHttpReadContext& request, int& iBytes) {
  m_mtxConversation.AssertHeld();
  SConnectionChannelContext& channel = m_Reading.m_aChannels[0];
  if (!request.m_bContentDecided) {
    request.m_bContentDecided = true;
    request.m_llContentLength = 0;
    // The total is not known beforehand, so the block gets its full limit at once and need not
    // grow between chunks. A length given by a Content-Length header has been dropped just before.
    request.m_bContentInMemory = channel.m_mbDecompressed.ResizeIfNeeded(MAX_CHUNKED_REPLY) != nullptr;
    if (!request.m_bContentInMemory) return CR_REFUSED;
  }
  for (;;) {
    if (request.m_eChunkState == SHttpReadContext::CS_DATA) {
      while (request.m_llChunkLeft > 0) {
        const int iGot = m_pReader->Read(channel.m_mbDecompressed.m_pData + request.m_llContentLength,
                                         static_cast<int>(request.m_llChunkLeft), true);
        if (iGot <= 0) return CR_INCOMPLETE;
        // Both counters move with each partial read, so a chunk cut off by CR_INCOMPLETE continues
        // at the right byte next time.
        request.m_llContentLength += iGot;
        request.m_llChunkLeft -= iGot;
        SumTCPReadSize(iGot);
      }
      request.m_eChunkState = SHttpReadContext::CS_DATA_END;
      continue;
    }
    const EHeaderLineResult eLine = ReadHeaderLine_Unprotected(request.m_sLine, iBytes);
    // Counted before the result is tested, so the bytes of a partial line are summed now and not
    // again when the rest arrives.
    SumTCPReadSize(iBytes);
    iBytes = 0;
    if (eLine == HLR_INCOMPLETE) return CR_INCOMPLETE;
    if (eLine == HLR_TOO_LONG) return CR_REFUSED;
    std::string sLine;
    // The swap empties the stored line for the next one. It happens only after a complete line; a
    // partial one has to stay in the request.
    sLine.swap(request.m_sLine);
    while (!sLine.empty() && (sLine.back() == '\n' || sLine.back() == '\r')) sLine.pop_back();
    switch (request.m_eChunkState) {
      case SHttpReadContext::CS_SIZE: {
        // Hex digits, then perhaps extensions after ";".
        const size_t uEnd = sLine.find_first_not_of("0123456789abcdefABCDEF");
        // "1A;x=1" passes, with the digits ending at 2 and a size of 26 bytes. A line that starts
        // with anything but a hex digit is refused.
        if (uEnd == 0 || (uEnd != std::string::npos && sLine[uEnd] != ';' && sLine[uEnd] != ' ')) return CR_REFUSED;
        const std::string sSize = sLine.substr(0, uEnd);
        // Eight hex digits give at most 4294967295, which keeps the conversion and the sum below
        // far from 64-bit overflow. Leading zeros count towards the eight.
        if (sSize.size() > 8) return CR_REFUSED;
        const int64_t llSize = static_cast<int64_t>(strtoll(sSize.c_str(), nullptr, 16));
        if (llSize == 0) {
          request.m_eChunkState = SHttpReadContext::CS_TRAILER;
          break;
        }
        // Refused before a byte of the chunk is read; the data loop above relies on this and
        // writes without a bound of its own.
        if (request.m_llContentLength + llSize > MAX_CHUNKED_REPLY) return CR_REFUSED;
        request.m_llChunkLeft = llSize;
        request.m_eChunkState = SHttpReadContext::CS_DATA;
        break;
      }
      case SHttpReadContext::CS_DATA_END:
        // Data must be followed by a bare line end. Other text here means the announced size and
        // the data do not fit together.
        if (!sLine.empty()) return CR_REFUSED;
        request.m_eChunkState = SHttpReadContext::CS_SIZE;
        break;
      case SHttpReadContext::CS_TRAILER:
        if (!sLine.empty()) break;  // trailer fields are not used
        // With an empty body the dispatch sees no content and does not hand a social network reply
        // on. Setting the read count to the length marks the body as fully read.
        request.m_bContentExpected = request.m_llContentLength > 0;
        request.m_llContentRead = request.m_llContentLength;
        return CR_COMPLETE;
      case SHttpReadContext::CS_DATA:
        break;
    }
  }
}

// True when the content is complete or there is none, false when more bytes have to come or the
// read failed. A message without a Content-Length has length 0 and passes at once.
bool CMessagingConnnectionContext::ReadHttpContent_Unprotected(SHttpReadContext& request) {
  m_mtxConversation.AssertHeld();
  if (!request.m_bContentExpected || request.m_llContentLength <= 0) return true;
  SConnectionChannelContext& channel = m_Reading.m_aChannels[0];
  // Decided once for each request: a later call, halfway through the content, must neither ask the
  // front again nor resize the block being filled.
  if (!request.m_bContentDecided) {
    request.m_bContentDecided = true;
    bool bTake = request.m_llContentLength <= CContextHttp::SMALL_CONTENT;
    if (!bTake) {
      IWebStreamingFront* pFront = m_pHub ? m_pHub->GetWebFront() : nullptr;
      bTake = pFront && pFront->AcceptLargePostContent(this, request.m_sQuerySubject.c_str(),
                                                       request.m_llContentLength);
    }
    // The front is handed the content with an int length.
    request.m_bContentInMemory =
        bTake && request.m_llContentLength <= INT_MAX &&
        channel.m_mbDecompressed.ResizeIfNeeded(static_cast<unsigned int>(request.m_llContentLength));
  }
  while (request.m_llContentRead < request.m_llContentLength) {
    const int64_t llRemaining = request.m_llContentLength - request.m_llContentRead;
    // Read and Skip take an int, so larger content goes in steps: of 3000000000 bytes the first
    // step asks for 2147483647.
    const int iWanted = llRemaining > INT_MAX ? INT_MAX : static_cast<int>(llRemaining);
    // Content that is not kept still has to be consumed, or its bytes would be parsed as the next
    // start line. The dispatch later answers such a POST with 413.
    const int iGot =
        request.m_bContentInMemory
            ? m_pReader->Read(channel.m_mbDecompressed.m_pData + request.m_llContentRead, iWanted,
                              true)
            : m_pReader->Skip(iWanted, true);
    if (iGot <= 0) return false;
    request.m_llContentRead += iGot;
    SumTCPReadSize(iGot);
  }
  return true;
}

void CMessagingConnnectionContext::DispatchHttpRequest_Unprotected(SHttpReadContext& request) {
  FUNC_STATE_ENTRY("MCC::DHR");
  m_mtxConversation.AssertHeld();
  IWebStreamingFront* pFront = m_pHub ? m_pHub->GetWebFront() : nullptr;
  // Copies: the front may end the read context (a WebSocket upgrade).
  const std::string sSubject = request.m_sQuerySubject;
  const std::string sTransport = request.m_sTransport;
  const std::string sReplySession = request.m_sSession;
  const std::vector<std::string> vReplyChallenges = request.m_vAuthenticate;
  const bool bContent = request.m_bContentExpected && request.m_llContentLength > 0;
  const void* pContent = request.m_bContentInMemory ? m_Reading.m_aChannels[0].m_mbDecompressed.m_pData
                                                    : nullptr;
  const int iContentLength = request.m_bContentInMemory
                                 ? static_cast<int>(request.m_llContentLength)
                                 : 0;
  const SHttpReadContext::ERTSPQuery eRTSPQuery = request.m_eRTSPQuery;
  const SHttpReadContext::EHTTPQuery eHTTPQuery = request.m_eHTTPQuery;
  const bool bSocialNetworkReply =
      request.m_bContentExpected &&
      request.m_eWebRequestKind == SHttpReadContext::WRK_SOCIAL_NETWORK_1;
  const int iReplyCode = request.m_iReplyCode;
  if (!sSubject.empty()) {
    switch (eHTTPQuery) {
      case SHttpReadContext::HQ_POST:
        if (bContent && !pContent)
          SendHTTPError(413, "content too large");
        else if (pFront)
          pFront->HandleHttpPost(this, sSubject.c_str(), pContent, iContentLength);
        break;
      case SHttpReadContext::HQ_HEAD:
        if (pFront) pFront->HandleHttpGetQuery(this, sSubject.c_str(), false);
        break;
      case SHttpReadContext::HQ_GET:
        if (pFront) pFront->HandleHttpGetQuery(this, sSubject.c_str(), true);
        break;
      default:
        break;
    }
  }
  if (eHTTPQuery == SHttpReadContext::HQ_REPLY && m_cfConnectionFormat == CF_WEB_REQUEST_1) {
    if (iReplyCode != 200) {
      CXMLLogMessage::SendIfWanted(
          m_pLogger, IBaseLogger::Warning, L"Invalid reply code from social network 1 web service",
          [&](CXMLLogMessage& message) { message.AddParameter(L"Reply code", iReplyCode); });
    } else if (bSocialNetworkReply && pFront) {
      pFront->HandleSocialNetwork1WebReply(this, pContent, iContentLength,
                                           &m_Http.m_SocialNetwork1);
    }
  }
  // The handlers above may have ended the conversation, so this is asked again before an RTSP
  // handler gets to work on it.
  if (!pFront || !IsInUse()) return;
  const char* szSubject = sSubject.c_str();
  switch (eRTSPQuery) {
    case SHttpReadContext::RQ_OPTIONS:
      pFront->HandleRTSPOptionsQuery(this, szSubject);
      break;
    case SHttpReadContext::RQ_DESCRIBE:
      pFront->HandleRTSPDescribeQuery(this, szSubject);
      break;
    case SHttpReadContext::RQ_SETUP:
      pFront->HandleRTSPSetupQuery(this, szSubject, sTransport.c_str());
      break;
    case SHttpReadContext::RQ_PLAY:
      pFront->HandleRTSPPlayQuery(this, szSubject);
      break;
    case SHttpReadContext::RQ_TEARDOWN:
      pFront->HandleRTSPTearDownQuery(this, szSubject);
      break;
    case SHttpReadContext::RQ_GET_PARAMETER:
      pFront->HandleRTSPGetParameterQuery(this, szSubject);
      break;
    case SHttpReadContext::RQ_SET_PARAMETER:
      pFront->HandleRTSPSetParameterQuery(this, szSubject);
      break;
    case SHttpReadContext::RQ_REPLY:
      // Stored on the conversation before the front is called: ReadHTTP resets the read context
      // afterwards, while these stay until a later reply or ResetConversation replaces them.
      m_Http.m_sReplySession = sReplySession;
      m_Http.m_vReplyChallenges = vReplyChallenges;
      pFront->HandleRTSPServerReply(this, iReplyCode, sTransport.c_str());
      break;
    default:
      break;
  }
}

void CMessagingConnnectionContext::RefuseHttpRequest_Unprotected(int iCode, const char* szReason,
                                                                 const wchar_t* wszLog) {
  FUNC_STATE_ENTRY("MCC::RHR");
  m_mtxConversation.AssertHeld();
  const SHttpReadContext* pRequest = m_Http.m_pRead.get();
  // An error answer makes sense only to a peer that sent a request. On a connection the unit
  // opened, or for a line recognised as a reply, the refusal is just logged and the connection
  // closed.
  const bool bReply = !m_bAccepted ||
                      (pRequest && (pRequest->m_eHTTPQuery == SHttpReadContext::HQ_REPLY ||
                                    pRequest->m_eRTSPQuery == SHttpReadContext::RQ_REPLY));
  LogTextWithMinimalConnectionParameters(IBaseLogger::Warning, wszLog);
  if (!bReply) {
    if (m_cfConnectionFormat == CF_RTSP)
      SendRTSPError(iCode, szReason);
    else
      SendHTTPError(iCode, szReason);
  }
  // The answer drains before the tick ends the conversation; nothing more
  // is read meanwhile.
  DisconnectGracefully();
  DropInput_Unprotected();
}

void CMessagingConnnectionContext::DropInput_Unprotected() {
  m_mtxConversation.AssertHeld();
  if (!m_pReader) return;
  // Ends when the reader has nothing more to skip at the moment. Bytes arriving later are dropped
  // by ReadHTTP while the conversation is closing.
  while (m_pReader->Skip(65536, true) > 0) {
  }
}

// ---- The request's headers --------------------------------------------------------------------

const char* CMessagingConnnectionContext::GetHTTPQueryHost() {
  // For this and the accessors below, null means that no request is being read and an empty text
  // that the header was absent. The pointer goes into the read context, which ReadHTTP resets
  // after the dispatch, so a handler that needs the text for longer must copy it.
  return m_Http.m_pRead ? m_Http.m_pRead->m_sHost.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetHTTPAuthorization() {
  return m_Http.m_pRead ? m_Http.m_pRead->m_sAuthorization.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetCookies() {
  return m_Http.m_pRead ? m_Http.m_pRead->m_sCookies.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetHTTPOrigin() {
  return m_Http.m_pRead ? m_Http.m_pRead->m_sOrigin.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetHTTPSecFetchSite() {
  return m_Http.m_pRead ? m_Http.m_pRead->m_sSecFetchSite.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetHttpContentBoundary() {
  return m_Http.m_pRead ? m_Http.m_pRead->m_sContentBoundary.c_str() : nullptr;
}

bool CMessagingConnnectionContext::IsHTTPDataRequest() {
  // False for HEAD, whose answer carries no content, and also when no request is being read.
  return m_Http.m_pRead && m_Http.m_pRead->m_eHTTPQuery != SHttpReadContext::HQ_HEAD;
}

bool CMessagingConnnectionContext::GetHTTPRange(uint64_t& ullFirst, uint64_t& ullCount) {
  ullFirst = 0;
  ullCount = 0;
  // True with a count of 0 means from ullFirst to the end of the resource; on false both outputs
  // are 0.
  return m_Http.m_pRead && ParseHTTPRange(m_Http.m_pRead->m_sRange, ullFirst, ullCount);
}

std::string CMessagingConnnectionContext::GetHTTPRangeText() {
  return m_Http.m_pRead ? m_Http.m_pRead->m_sRange : std::string();
}

// Works without knowing the size. "bytes=100-199" has its dash at 9 and gives first 100 and count
// 100; "bytes=100-" gives first 100 and count 0, which stands for the rest.
bool CMessagingConnnectionContext::ParseHTTPRange(const std::string& sRange, uint64_t& ullFirst,
                                                  uint64_t& ullCount) {
  ullFirst = 0;
  ullCount = 0;
  // One range only: several ranges would need a multipart answer, which
  // the unit does not give, so the whole resource goes instead.
  if (sRange.size() <= 7 || !StartsWith(sRange, "bytes=") || sRange.find(',') != std::string::npos)
    return false;
  const size_t uDash = sRange.find('-');
  if (uDash == std::string::npos) return false;
  // "-n" (the last n bytes) needs the size: see ResolveHTTPRange.
  if (uDash == 6) return false;
  uint64_t ullStart = 0;
  uint64_t ullLast = 0;
  // A number too large for 64 bits is no range at all.
  if (!Unsigned64(sRange.substr(6, uDash - 6), ullStart) || !Unsigned64(sRange.substr(uDash + 1), ullLast))
    return false;
  // Tells "5-" from "5-0", since Unsigned64 returns 0 for both. The first is an open range and the
  // second is ignored because its last byte lies below its first.
  const bool bHasLast = uDash + 1 < sRange.size();
  // Last below first: the header is ignored.
  if (bHasLast && ullLast < ullStart) return false;
  ullFirst = ullStart;
  // For first 0 and last UINT64_MAX the count would wrap to 0 through the added one. It is left at
  // 0 here, which means the rest of the resource and comes to the same.
  if (bHasLast && ullLast - ullStart < UINT64_MAX) ullCount = ullLast - ullStart + 1;
  return true;
}

CMessagingConnnectionContext::EHTTPRangeAnswer CMessagingConnnectionContext::ResolveHTTPRange(
    const std::string& sRange, uint64_t ullFileSize, uint64_t& ullFirst, uint64_t& ullCount) {
  // The outputs start as the whole file, so each return of HRA_WHOLE below, including those for a
  // malformed header, leaves usable values.
  ullFirst = 0;
  ullCount = ullFileSize;
  if (sRange.size() > 7 && StartsWith(sRange, "bytes=-") && sRange.find(',') == std::string::npos) {
    uint64_t ullSuffix = 0;
    // Digits only: anything else is no range.
    if (sRange.find_first_not_of("0123456789", 7) != std::string::npos || !Unsigned64(sRange.substr(7), ullSuffix))
      return HRA_WHOLE;
    // The last n bytes; none of an empty file can be had.
    if (ullSuffix == 0 || ullFileSize == 0) return HRA_UNSATISFIABLE;
    if (ullSuffix >= ullFileSize) return HRA_WHOLE;
    // For a file of 1000 bytes, "bytes=-200" gives first 800 and count 200. A suffix of 1000 or
    // more has already been answered with the whole file.
    ullFirst = ullFileSize - ullSuffix;
    ullCount = ullSuffix;
    return HRA_PARTIAL;
  }
  uint64_t ullStart = 0;
  uint64_t ullAsked = 0;
  if (!ParseHTTPRange(sRange, ullStart, ullAsked)) return HRA_WHOLE;
  // Also catches an empty file, where even a start of 0 lies past the end. It keeps the
  // subtraction below from wrapping.
  if (ullStart >= ullFileSize) return HRA_UNSATISFIABLE;
  const uint64_t ullLeft = ullFileSize - ullStart;
  ullFirst = ullStart;
  // A range reaching past the end is trimmed: with 1000 bytes, "bytes=900-1999" asks for 1100, 100
  // are left, and 100 are given.
  ullCount = ullAsked == 0 || ullAsked > ullLeft ? ullLeft : ullAsked;
  // A range that covers everything, such as "bytes=0-", is reported as the whole file and not as a
  // part.
  return ullFirst == 0 && ullCount == ullFileSize ? HRA_WHOLE : HRA_PARTIAL;
}

// Answers only while a request's content is being read and its length is known; iPercent is
// untouched when the result is false.
bool CMessagingConnnectionContext::GetHTTPDownloadProgress(int iContextID, int& iPercent) {
  const SHttpReadContext* pRequest = m_Http.m_pRead.get();
  if (!pRequest || pRequest->m_eCurrentObject != SHttpReadContext::HO_CONTENT ||
      pRequest->m_llContentLength <= 0)
    return false;
  // The asked number may be this connection's own index or the context_id named in the request's
  // query, so the progress can be found under either.
  bool bAsked = iContextID == GetConnectionIndex();
  const size_t uQuery = pRequest->m_sQuerySubject.find('?');
  if (!bAsked && uQuery != std::string::npos) {
    CURLParamsMap params;
    const std::string sQuery = pRequest->m_sQuerySubject.substr(uQuery + 1);
    params.FromBuffer(sQuery.data(), static_cast<int>(sQuery.size()));
    std::string sID;
    // Compared as text, so "07" does not match 7.
    bAsked = params.GetParam("context_id", sID) && sID == std::to_string(iContextID);
  }
  if (!bAsked) return false;
  const uint64_t ullRead = static_cast<uint64_t>(pRequest->m_llContentRead);
  const uint64_t ullLength = static_cast<uint64_t>(pRequest->m_llContentLength);
  // Whole percent without overflow (read <= length).
  iPercent = static_cast<int>(ullLength <= UINT64_MAX / 100 ? ullRead * 100 / ullLength
                                                            : ullRead / (ullLength / 100));
  return true;
}

void** CMessagingConnnectionContext::GetWebExtensionDataPtr(IWebServerExtension* pExtension,
                                                            bool bCreate) {
  // The map belongs to the connection's HTTP state and not to the read context, so an extension's
  // data lasts from one request to the next.
  return m_Http.m_DataMap.GetDataPtr(pExtension, bCreate);
}
