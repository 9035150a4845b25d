// HTTP replies, redirect pages, SOAP replies, URL coding, request targets,
// content types and paging blocks (see WebHelpers.h).
#include "core/WebHelpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/Paths.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "core/XmlWriter.h"

namespace mu {

// Builds HTTP, redirect and SOAP replies and sends them through an IWebServerExtContext, and turns
// request text into paths, parameters, content types and page ranges. The reply writers funnel
// into WriteHttpContentHeader or FormatInto, send the header before the body, and report 0 when a
// write fails or the input is refused. A request target is split by ParseRequestObject;
// CURLParamsMap::FromBuffer then cuts and decodes the query, and AddHTMLPagingBlock reads "from"
// out of the result. IsRelativeWebTarget guards the targets that the redirect page and the paging
// buttons embed in HTML, and must run before them. The only shared data are constant tables and
// texts.
const SMimeTypeForFileExtensions g_MimeTypesForFileExtensions[MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT] = {
    {"jpg,jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"h264", "video/H264"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"aac", "audio/aac"},
    {"txt", "text/plain"},
    {"mfd", "text/xml"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"js", "application/javascript"},
    {"htm,html", "text/html"},
    {"css", "text/css"},
};

namespace {

// Each line ends with its own CRLF, so the text can be put straight before the blank line that
// closes a header.
const char g_szNoCacheLines[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
const char g_szSoapHeaderFormat[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: "
    "%d\r\nSOAPAction: \"http://www.w3.org/2003/05/soap-envelope\"\r\n\r\n";
const char g_szXmlDeclaration[] = "<?xml version='1.0' encoding='UTF-8'?>";
// The target stands inside a single-quoted attribute, so a quote in it would end the attribute;
// the caller checks and escapes it first.
const char g_szRedirectFormat[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
    "<title>Redirect</title><meta http-equiv='refresh' content='%d; url=%s'/></head>"
    "<body><p>Redirecting</p></body></html>";

// printf into a string of the exact length.
void FormatInto(std::string& sOut, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first vsnprintf only measures, the second writes. A formatting failure or an
// empty result leaves sOut empty.
void FormatInto(std::string& sOut, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  va_list argsCopy;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(argsCopy, args);
  int iLength = vsnprintf(nullptr, 0, szFormat, args);
  va_end(args);
  sOut.clear();
  if (iLength > 0) {
    // One extra character makes room for the terminator vsnprintf writes; the last resize cuts it
    // off again.
    sOut.resize(static_cast<size_t>(iLength) + 1);
    vsnprintf(&sOut[0], sOut.size(), szFormat, argsCopy);
    sOut.resize(static_cast<size_t>(iLength));
  }
  va_end(argsCopy);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The base-10 value of the text as strtol reads it, clamped to int.
int DecimalValue(const std::string& sText) {
  // strtoll skips leading blanks, stops at the first non-digit and saturates on overflow: "12abc"
  // gives 12, "abc" gives 0, and a very long number ends up clamped to 0x7FFFFFFF.
  long long llValue = strtoll(sText.c_str(), nullptr, 10);
  if (llValue > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (llValue < -0x7FFFFFFFLL - 1) return -0x7FFFFFFF - 1;
  return static_cast<int>(llValue);
}

// " <button type='button' " / "<button type='button' ", then "disabled" or
// the action that opens szLink (escaped by the caller), with "?from=" and
// the index when llFrom is not negative.
void AppendButton(std::string& sHTML, bool bFirst, bool bEnabled, const std::string& sLink,
                  long long llFrom, const char* szCaptionEnd) {
  sHTML += bFirst ? " <button type='button' " : "<button type='button' ";
  if (!bEnabled) {
    sHTML += "disabled";
  } else {
    // The attribute is in single quotes and the script string in double quotes, so sLink may hold
    // neither as a raw character.
    sHTML += "onclick='window.location=\"";
    sHTML += sLink;
    // A negative llFrom gives the bare link, which opens the list at its start because a missing
    // "from" means 0.
    if (llFrom >= 0) {
      sHTML += "?from=";
      sHTML += std::to_string(llFrom);
    }
    sHTML += "\"'";
  }
  sHTML += szCaptionEnd;
}

}  // namespace

// ---- Replies -------------------------------------------------------------------

bool IsHttpHeaderValue(const char* szText) {
  if (!szText) return false;
  // Bytes are compared unsigned, otherwise those from 0x80 up could be negative and be refused as
  // controls. An empty text passes; a tab does not.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(szText); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return false;
  return true;
}

// The header is cleared first, so a refused call leaves it empty rather than holding an earlier
// reply.
bool FormatHttpContentHeader(int iStatusCode, const char* szReason, const char* szContentType,
                             bool bCacheable, int iContentLength, std::string& sHeader) {
  sHeader.clear();
  if (iContentLength < 0) return false;
  // A CR or LF taken from a caller's text would let it add header lines.
  if (!IsHttpHeaderValue(szReason) || !IsHttpHeaderValue(szContentType)) return false;
  // The last "%s\r\n" closes the header in both cases: with no-cache lines it adds the blank line
  // after them, and with an empty text it directly follows the Content-Length line's CRLF.
  FormatInto(sHeader, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n",
             iStatusCode, szReason, szContentType, iContentLength,
             bCacheable ? "" : g_szNoCacheLines);
  return true;
}

// Returns what the context's Write returns, or 0 without writing when the context is null or the
// header is refused.
int WriteHttpContentHeader(int iStatusCode, const char* szReason, const char* szContentType,
                           bool bCacheable, int iContentLength, IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("mu::WHCH");
  FUNC_STATE_PARAM(iStatusCode);
  FUNC_STATE_PARAM(iContentLength);
  std::string sHeader;
  if (!pContext ||
      !FormatHttpContentHeader(iStatusCode, szReason, szContentType, bCacheable, iContentLength, sHeader))
    return 0;
  return pContext->Write(sHeader.data(), static_cast<int>(sHeader.size()));
}

int WriteHttpContent(int iStatusCode, const char* szReason, const char* szContentType,
                     bool bCacheable, const void* pBody, int iLength,
                     IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("mu::WHC");
  FUNC_STATE_PARAM(iLength);
  if (!WriteHttpContentHeader(iStatusCode, szReason, szContentType, bCacheable, iLength, pContext))
    return 0;
  // Without a body the header alone is the whole reply, so the result is 1, not that of a write.
  if (pBody && iLength != 0) return pContext->Write(pBody, iLength);
  return 1;
}

int WriteHttpContent(const char* szContentType, bool bCacheable, const void* pBody, int iLength,
                     IWebServerExtContext* pContext) {
  return WriteHttpContent(200, "OK", szContentType, bCacheable, pBody, iLength, pContext);
}

int WriteHTMLRedirectCode(IWebServerExtContext* pContext, int iDelaySeconds, const char* szTarget) {
  FUNC_STATE_ENTRY("mu::WHRC");
  FUNC_STATE_PARAM(iDelaySeconds);
  FUNC_STATE_PARAM(szTarget);
  // The raw target is checked before anything is sent, so a refused one produces no reply at all
  // and the caller still has to answer.
  if (!szTarget || !IsRelativeWebTarget(szTarget, static_cast<int>(strlen(szTarget)))) return 0;
  std::string sTarget(szTarget);
  // An ampersand passes the target check but is special in HTML, so "a?x=1&y=2" has to be escaped
  // before it goes into the attribute.
  EscapeXML(sTarget);
  std::string sPage;
  FormatInto(sPage, g_szRedirectFormat, iDelaySeconds, sTarget.c_str());
  return WriteHttpContent("text/html", false, sPage.data(), static_cast<int>(sPage.size()),
                          pContext);
}

int WriteSoapReply(const std::string& sXML, IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("mu::WSR");
  // The length is printed with %d and passed to Write as an int, so a larger document is refused
  // before the cast.
  if (!pContext || sXML.size() > 0x7FFFFFFFu) return 0;
  int iLength = static_cast<int>(sXML.size());
  FUNC_STATE_PARAM(iLength);
  std::string sHeader;
  FormatInto(sHeader, g_szSoapHeaderFormat, iLength);
  if (!pContext->Write(sHeader.data(), static_cast<int>(sHeader.size()))) return 0;
  if (iLength == 0) return 1;
  return pContext->Write(sXML.data(), iLength);
}

int WriteSoapReply(const CEasyXML& xml, IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("mu::WSRX");
  std::string sDocument;
  xml.GetXML(sDocument);
  // The declaration is put in front here, so it counts towards the Content-Length computed by the
  // other overload.
  return WriteSoapReply(g_szXmlDeclaration + sDocument, pContext);
}

// ---- URLs ------------------------------------------------------------------------

void DecodeURL(std::string& sText) {
  FUNC_STATE_ENTRY("mu::DURL");
  size_t uLength = sText.size();
  size_t uOut = 0;
  for (size_t i = 0; i < uLength; ++i) {
    char c = sText[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < uLength && IsHexDigit(sText[i + 1]) &&
               IsHexDigit(sText[i + 2])) {
      c = static_cast<char>(HexCharToInt(sText[i + 1]) * 16 + HexCharToInt(sText[i + 2]));
      i += 2;
    }
    sText[uOut++] = c;
  }
  sText.resize(uOut);
}

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. A blank becomes "%20"
// and a plus sign "%2B", which DecodeURL turns back; "/" is kept, so path separators survive.
void EncodeURL(std::string& sText) {
  FUNC_STATE_ENTRY("mu::EURL");
  static const char s_szHex[] = "0123456789ABCDEF";
  std::string sOut;
  // Three characters per byte is the worst case, so the loop does not reallocate.
  sOut.reserve(sText.size() * 3);
  for (char c : sText) {
    unsigned char uc = static_cast<unsigned char>(c);
    if ((uc >= 'A' && uc <= 'Z') || (uc >= 'a' && uc <= 'z') || (uc >= '0' && uc <= '9') ||
        uc == '-' || uc == '.' || uc == '/' || uc == '_') {
      sOut += c;
    } else {
      sOut += '%';
      sOut += s_szHex[uc >> 4];
      sOut += s_szHex[uc & 0x0F];
    }
  }
  sText.swap(sOut);
}

// "/list?from=20" gives the path "/list" and the parameter from = "20". The path is not
// URL-decoded. The map is not cleared, so entries it already holds stay.
void ParseRequestObject(const char* szTarget, std::string& sPath, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("mu::PRO");
  FUNC_STATE_PARAM(szTarget);
  if (!szTarget) {
    sPath.clear();
    return;
  }
  const char* pQuestion = strchr(szTarget, '?');
  if (!pQuestion) {
    sPath.assign(szTarget);
    return;
  }
  sPath.assign(szTarget, static_cast<size_t>(pQuestion - szTarget));
  size_t uQuery = strlen(pQuestion + 1);
  if (uQuery > 0x7FFFFFFFu) return;
  params.FromBuffer(pQuestion + 1, static_cast<int>(uQuery));
}

// Accepts an empty text. Bytes above 0x7E are refused too, so other characters must come
// percent-encoded.
bool IsRelativeWebTarget(const char* pText, int iLength) {
  if (!pText || iLength < 0) return false;
  // Two leading slashes would make the browser take what follows as a host name.
  if (iLength >= 2 && pText[0] == '/' && pText[1] == '/') return false;
  bool bInFirstSegment = true;
  for (int i = 0; i < iLength; ++i) {
    unsigned char c = static_cast<unsigned char>(pText[i]);
    // Blanks and controls: browsers drop some of them, which could turn the
    // rest into "//host" or "javascript:". Quotes, "<", ">" and "`" would
    // end the attribute or script string the target is written into, and a
    // backslash reads as "/".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' ||
        c == '`')
      return false;
    // A colon marks a scheme only before the first "/", "?" or "#": "a:b" is refused, while "/a:b"
    // and "?t=10:30" pass.
    if (c == '/' || c == '?' || c == '#') bInFirstSegment = false;
    if (c == ':' && bInFirstSegment) return false;  // a scheme
  }
  return true;
}

// ---- Content types ------------------------------------------------------------

bool FindContentTypeForFileExt(const char* pExtension, int iLength, std::string& sContentType) {
  FUNC_STATE_ENTRY("mu::FCTFFE");
  std::string sExtension;
  StringToLowerCase(pExtension, iLength, sExtension);
  for (const SMimeTypeForFileExtensions& row : g_MimeTypesForFileExtensions) {
    const char* pItem = row.m_szExtensions;
    // Walks the comma-separated items and compares whole ones: for "jpeg" the item "jpg" fails on
    // length, then "jpeg" matches. A part such as "jp" finds nothing.
    for (;;) {
      const char* pComma = strchr(pItem, ',');
      size_t uItem = pComma ? static_cast<size_t>(pComma - pItem) : strlen(pItem);
      if (uItem == sExtension.size() && sExtension.compare(0, uItem, pItem, uItem) == 0) {
        sContentType = row.m_szContentType;
        return true;
      }
      if (!pComma) break;
      pItem = pComma + 1;
    }
  }
  // An unlisted extension still gets a usable text, "pdf" giving "application/pdf"; the false
  // result tells the caller that it was not found in the table.
  sContentType = "application/" + sExtension;
  return false;
}

bool IsImageFileExtension(const char* pExtension, int iLength) {
  std::string sContentType;
  if (!FindContentTypeForFileExt(pExtension, iLength, sContentType)) return false;
  return sContentType.size() > 6 && sContentType.compare(0, 6, "image/") == 0;
}

bool IsImageFileName(const std::wstring& wsFileName) {
  FUNC_STATE_ENTRY("mu::IIFN");
  std::wstring wsExtension;
  GetFileExtension(wsFileName, wsExtension);
  if (wsExtension.empty()) return false;
  // The first character is skipped because the table lists extensions without their dot.
  std::string sExtension;
  ConvertString(wsExtension.data() + 1, static_cast<int>(wsExtension.size()) - 1, sExtension);
  return IsImageFileExtension(sExtension.data(), static_cast<int>(sExtension.size()));
}

// ---- Paging ------------------------------------------------------------------------

void AddHTMLPagingBlock(std::string& sHTML, const CURLParamsMap& params, const char* szLink,
                        int iPageSize, int iTotalCount, int& iFirstIndex, int& iEndIndex) {
  FUNC_STATE_ENTRY("mu::AHPB");
  FUNC_STATE_PARAM(iPageSize);
  FUNC_STATE_PARAM(iTotalCount);
  long long llTotal = iTotalCount > 0 ? iTotalCount : 0;
  if (iPageSize < 1) {
    // No page size to divide by: everything on one page.
    iFirstIndex = 0;
    iEndIndex = static_cast<int>(llTotal);
    return;
  }
  // Sums are done in 64 bits, since first index plus page size can exceed an int.
  long long llPageSize = iPageSize;
  long long llFirst = 0;
  std::string sFrom;
  if (params.GetParam("from", sFrom)) {
    llFirst = DecimalValue(sFrom);
    // A start outside the list, as after entries were removed, falls back to the first page.
    if (llFirst < 0 || llFirst > llTotal) llFirst = 0;
  }
  long long llEnd = llFirst + llPageSize < llTotal ? llFirst + llPageSize : llTotal;
  iFirstIndex = static_cast<int>(llFirst);
  iEndIndex = static_cast<int>(llEnd);
  if (llTotal <= llPageSize) return;
  // The range is already set here, so a refused link costs only the buttons.
  if (!szLink || !IsRelativeWebTarget(szLink, static_cast<int>(strlen(szLink)))) return;
  std::string sLink(szLink);
  EscapeXML(sLink);

  long long llPage = llFirst / llPageSize + 1;
  // Subtracting 1 before dividing keeps a full last page from adding an empty one: 20 entries of
  // size 10 give 19 / 10 + 1 = 2 pages.
  long long llPages = (llTotal - 1) / llPageSize + 1;
  long long llLastFrom = llPageSize * (llPages - 1);
  sHTML += "<p>Page ";
  sHTML += std::to_string(llPage);
  sHTML += " of ";
  sHTML += std::to_string(llPages);
  AppendButton(sHTML, true, llFirst != 0, sLink, -1, ">First Page</button>&nbsp;");
  AppendButton(sHTML, false, llFirst >= llPageSize, sLink, llFirst - llPageSize,
               ">Previous Page</button>&nbsp;");
  // Enabled only while entries remain beyond this page: of 25 with size 10, start 10 is below 15
  // and links to 20, while start 20 disables it.
  AppendButton(sHTML, false, llFirst < llTotal - llPageSize, sLink, llFirst + llPageSize,
               ">Next Page</button>&nbsp;");
  AppendButton(sHTML, false, llFirst != llLastFrom, sLink, llLastFrom, ">Last Page</button>");
  sHTML += "</p>";
}

}  // namespace mu

// ---- Request parameters ----------------------------------------------------------

void CURLParamsMap::FromBuffer(const char* pText, int iLength) {
  FUNC_STATE_ENTRY("UPM::FB");
  FUNC_STATE_PARAM(iLength);
  if (!pText || iLength <= 0) return;
  const char* p = pText;
  const char* pEnd = pText + iLength;
  while (p < pEnd) {
    const char* pPairEnd = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(pEnd - p)));
    if (!pPairEnd) pPairEnd = pEnd;
    // The first "=" separates, so "a=b=c" gives the value "b=c". Splitting comes before decoding,
    // so an encoded "%26" or "%3D" stays part of its name or value.
    const char* pEqual = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(pPairEnd - p)));
    if (pEqual && pEqual > p) {
      std::string sName(p, pEqual);
      std::string sValue(pEqual + 1, pPairEnd);
      mu::DecodeURL(sName);
      mu::DecodeURL(sValue);
      // emplace keeps an entry already present: the first value of a name wins.
      m_mapParams.emplace(std::move(sName), std::move(sValue));
    }
    // Leaving here keeps p from being moved beyond one past the end of the buffer.
    if (pPairEnd == pEnd) break;
    p = pPairEnd + 1;
  }
}
