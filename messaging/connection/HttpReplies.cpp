// The HTTP and RTSP texts the context writes itself: error replies, the
// header of a 200 reply with or without its body, three small built-in
// pages, RTSP replies with CSeq and Session, and the few requests the unit
// sends as a client to open or keep alive its own HTTP and RTSP
// connections. Each message goes as one raw send on the current
// connection.
//
// A reason or content type that holds a control character is refused (it
// would end its header line and add lines of its own); the texts put into
// the built-in pages are HTML-escaped.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"
#include "core/WebHelpers.h"
#include "core/XmlWriter.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

// The number after the last one the conversation used: a peer may have
// sent the largest one, which starts the count again.
int32_t NextCSeq(int32_t iCSeq) { return iCSeq < INT32_MAX ? iCSeq + 1 : 0; }

const char g_szNoCacheLines[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

// printf into a string of the exact length.
std::string Format(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  va_list argsCopy;
  va_copy(argsCopy, args);
  const int iLength = vsnprintf(nullptr, 0, szFormat, args);
  va_end(args);
  std::string sOut;
  if (iLength > 0) {
    sOut.resize(static_cast<size_t>(iLength) + 1);
    vsnprintf(&sOut[0], sOut.size(), szFormat, argsCopy);
    sOut.resize(static_cast<size_t>(iLength));
  }
  va_end(argsCopy);
  return sOut;
}

std::string Escaped(std::string sText) {
  mu::EscapeXML(sText);
  return sText;
}

}  // namespace

const char* const CMessagingConnnectionContext::s_szSoftwareVersion = "6.5.0.1";

bool CMessagingConnnectionContext::SendText(const std::string& sText) {
  return SendMessage(sText.data(), static_cast<int>(sText.size()), nullptr);
}

// ---- HTTP ----------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::SendHTTPError(int iCode, const char* szReason) {
  FUNC_STATE_ENTRY("MCC::SHE");
  FUNC_STATE_PARAM(iCode);
  if (!mu::IsHttpHeaderValue(szReason)) return false;
  const int iBody = static_cast<int>(strlen(szReason)) + 2;
  return SendText(Format("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\r\n",
                         iCode, szReason, iBody, szReason));
}

bool CMessagingConnnectionContext::SendHTTPContentHeader(const char* szContentType,
                                                         bool bCacheable, uint64_t ullLength) {
  FUNC_STATE_ENTRY("MCC::SHCH");
  if (!mu::IsHttpHeaderValue(szContentType)) return false;
  return SendText(Format("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %" PRIu64
                         "\r\n%s\r\n",
                         szContentType, ullLength, bCacheable ? "" : g_szNoCacheLines));
}

bool CMessagingConnnectionContext::SendHTTPContent(const char* szContentType, bool bCacheable,
                                                   const void* pBody, int iLength,
                                                   bool bSendBody) {
  FUNC_STATE_ENTRY("MCC::SHC");
  FUNC_STATE_PARAM(iLength);
  if (iLength < 0 || !mu::IsHttpHeaderValue(szContentType)) return false;
  std::string sReply = Format("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n",
                              szContentType, iLength, bCacheable ? "" : g_szNoCacheLines);
  if (pBody && bSendBody) sReply.append(static_cast<const char*>(pBody), static_cast<size_t>(iLength));
  return SendText(sReply);
}

bool CMessagingConnnectionContext::SendHtmlPage(const std::string& sPage, bool bCacheable,
                                                bool bSendBody) {
  return SendHTTPContent("text/html", bCacheable, sPage.data(), static_cast<int>(sPage.size()),
                         bSendBody);
}

bool CMessagingConnnectionContext::SendDefaultHttpContent(bool bSendBody) {
  FUNC_STATE_ENTRY("MCC::SDHC");
  const std::string sProduct =
      Escaped(m_pHub ? mu::WideStringToNarrow(m_pHub->GetProductName()) : std::string());
  char szUpTime[128] = "";
  mu::GetTimeSpanString(m_pHub ? m_pHub->GetUpTime() / 1000000 : 0, szUpTime, sizeof(szUpTime));
  const std::string sPage = Format(
      "<html><head><title>%s</title><meta http-equiv='refresh' content='50'/></head><body><h1><u>%s"
      "</u></h1><br/><table border='1'><tr><th>Version</th><td>%s</td></tr><tr><th>Up time</th>"
      "<td>%s</td></tr><tr><th>Your address</th><td>%s</td></tr></table></body></html>",
      sProduct.c_str(), sProduct.c_str(), Escaped(s_szSoftwareVersion).c_str(),
      Escaped(szUpTime).c_str(), Escaped(m_sRemoteTCPNumeric).c_str());
  return SendHtmlPage(sPage, true, bSendBody);
}

bool CMessagingConnnectionContext::WriteHTMLRedirectCode(int iDelaySeconds, const char* szURL,
                                                         bool bSendBody) {
  FUNC_STATE_ENTRY("MCC::WHRC");
  const std::string sPage = Format(
      "<html><head><title>Redirect</title><meta http-equiv='refresh' content='%d;url=%s'/></head>"
      "<body><p>Redirecting</p></body></html>",
      iDelaySeconds, Escaped(szURL ? szURL : "").c_str());
  return SendHtmlPage(sPage, false, bSendBody);
}

bool CMessagingConnnectionContext::SendHTMLTextError(const char* szMessage, bool bSendBody) {
  FUNC_STATE_ENTRY("MCC::SHTE");
  const std::string sPage = Format(
      "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'><h1>"
      "Error: %s</h1></p></body></html>",
      Escaped(szMessage ? szMessage : "").c_str());
  return SendHtmlPage(sPage, false, bSendBody);
}

// ---- RTSP ----------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::SendRTSPError(int iCode, const char* szReason) {
  FUNC_STATE_ENTRY("MCC::SRE");
  if (!mu::IsHttpHeaderValue(szReason)) return false;
  return SendText(Format("RTSP/1.0 %d %s\r\nContent-Length: 0\r\n\r\n", iCode, szReason));
}

bool CMessagingConnnectionContext::SendRTSPReply(const char* szExtraHeaders) {
  FUNC_STATE_ENTRY("MCC::SRR");
  const std::string sSession =
      m_Http.m_iRTSPSession != 0 ? Format("Session: %d\r\n", m_Http.m_iRTSPSession) : std::string();
  return SendText(Format("RTSP/1.0 200 OK\r\nCSeq: %d\r\n%s%s\r\n", m_Http.m_iCSeq,
                         sSession.c_str(), szExtraHeaders ? szExtraHeaders : ""));
}

bool CMessagingConnnectionContext::SendRTSPContent(const char* szFirstLine,
                                                   const char* szContentType, const void* pBody,
                                                   int iLength) {
  FUNC_STATE_ENTRY("MCC::SRC");
  if (iLength < 0 || !mu::IsHttpHeaderValue(szFirstLine) || !mu::IsHttpHeaderValue(szContentType))
    return false;
  // The unit's own request carries the next number; a reply echoes the
  // request's.
  if (!m_bAccepted) m_Http.m_iCSeq = NextCSeq(m_Http.m_iCSeq);
  std::string sMessage =
      Format("%s\r\nCSeq: %d\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n", szFirstLine,
             m_Http.m_iCSeq, szContentType, iLength);
  if (pBody) sMessage.append(static_cast<const char*>(pBody), static_cast<size_t>(iLength));
  return SendText(sMessage);
}

// ---- The unit's own requests ---------------------------------------------------------------------

bool CMessagingConnnectionContext::SendRTSPOptionsRequest() {
  FUNC_STATE_ENTRY("MCC::SROR");
  m_Http.m_iCSeq = NextCSeq(m_Http.m_iCSeq);
  return SendText(Format("OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", m_Http.m_iCSeq));
}

bool CMessagingConnnectionContext::SentHTTPHeadersRequest() {
  FUNC_STATE_ENTRY("MCC::SHHR");
  // The reply to HEAD has no body, whatever its Content-Length says.
  m_Http.ReadContext().m_bContentExpected = false;
  return SendText(Format("HEAD / HTTP/1.1\r\nHost: %s\r\n\r\n", m_sRemoteTCPName.c_str()));
}

bool CMessagingConnnectionContext::SendSocialNetworkStateCheckRequest() {
  FUNC_STATE_ENTRY("MCC::SSNSCR");
  m_Http.ReadContext().m_eWebRequestKind = SHttpReadContext::WRK_STATE_CHECK;
  return SendText(Format("GET /commonapi/checkstate HTTP/1.1\r\nHost: %s\r\nAccept: text/plain\r\n\r\n",
                         m_sRemoteTCPName.c_str()));
}
