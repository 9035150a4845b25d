// The small pieces web extensions share to answer HTTP requests: complete
// HTTP replies (status line, content headers, body), a page that redirects
// the browser, SOAP replies, URL encoding and decoding, splitting a request
// target into path and parameters, content types of file extensions, and the
// paging block of HTML list pages.
//
// Targets put into HTML (redirect pages, paging links) must be relative
// references (IsRelativeWebTarget): a page never sends a browser to another
// host or runs a script through them. What is inserted is HTML-escaped.
//
// Free functions without shared state; nothing is logged. A failed Write on
// the context is passed back as the result (0) and ends that reply.
#pragma once

#include <string>

#include "core/WebInterfaces.h"

class CEasyXML;

namespace mu {

// One row of the content-type table: comma-separated lower-case extensions
// and their content type.
struct SMimeTypeForFileExtensions {
  const char* m_szExtensions;
  const char* m_szContentType;
};
enum { MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT = 14 };
// Searched in order; the first row naming the extension wins.
extern const SMimeTypeForFileExtensions
    g_MimeTypesForFileExtensions[MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT];

// ---- Replies -------------------------------------------------------------------
// True when the text may stand in an HTTP header line: not null, and no CR,
// LF or other control byte (which would end the line early and let the text
// add header lines of its own).
bool IsHttpHeaderValue(const char* szText);
// Writes "HTTP/1.1 <code> <reason>", the Content-Type and Content-Length
// lines, the no-cache lines unless bCacheable, and the empty line, with one
// Write. Returns Write's result (non-zero when accepted). 0, writing
// nothing, when the reason or content type holds a control character (it
// would end the header line early) or the length is negative.
int WriteHttpContentHeader(int iStatusCode, const char* szReason, const char* szContentType,
                           bool bCacheable, int iContentLength, IWebServerExtContext* pContext);
// The same header as text (false, empty, for the same refusals), for a
// reply sent with its body in one Write: a header and a small body sent
// apart wait for the peer's delayed acknowledgement.
bool FormatHttpContentHeader(int iStatusCode, const char* szReason, const char* szContentType,
                             bool bCacheable, int iContentLength, std::string& sHeader);
// The header for iLength bytes, then the body with one more Write when pBody
// is given and iLength is not 0. 0 when the header was not accepted (nothing
// more written); otherwise the body Write's result, or 1 without a body.
int WriteHttpContent(int iStatusCode, const char* szReason, const char* szContentType,
                     bool bCacheable, const void* pBody, int iLength,
                     IWebServerExtContext* pContext);
// Status 200 "OK".
int WriteHttpContent(const char* szContentType, bool bCacheable, const void* pBody, int iLength,
                     IWebServerExtContext* pContext);
// A text/html page, not cacheable, that sends the browser to szTarget after
// iDelaySeconds. The target must pass IsRelativeWebTarget; otherwise nothing
// is written and the result is 0.
int WriteHTMLRedirectCode(IWebServerExtContext* pContext, int iDelaySeconds, const char* szTarget);
// A SOAP 1.2 reply (status 200) carrying the UTF-8 XML text: 0 when the
// header was not accepted, otherwise the text Write's result, or 1 for an
// empty text.
int WriteSoapReply(const std::string& sXML, IWebServerExtContext* pContext);
// The document's UTF-8 text behind the XML declaration.
int WriteSoapReply(const CEasyXML& xml, IWebServerExtContext* pContext);

// ---- URLs ------------------------------------------------------------------------
// In place, one pass: "+" becomes a blank, "%" with two hex digits (either
// case) becomes their byte (which is not decoded again), any other byte,
// a "%" without two hex digits after it included, stays. A decoded byte may
// be 0.
void DecodeURL(std::string& sText);
// In place: letters, digits, "-", ".", "/" and "_" stay; every other byte
// becomes "%" and two upper-case hex digits.
void EncodeURL(std::string& sText);
// Splits the zero-terminated target at its first "?": the path gets what
// is before it (not decoded), the rest is added to the parameters with
// CURLParamsMap::FromBuffer. Without "?" the path is the whole target and
// the parameters are not touched. A null target gives an empty path.
void ParseRequestObject(const char* szTarget, std::string& sPath, CURLParamsMap& params);
// True for a relative reference that a page may send a browser to: no
// scheme (no ":" before the first "/", "?" or "#"), not starting with "//",
// and only printable ASCII other than blank, quotes, backslash, "<", ">"
// and "`". The empty reference (this page) is allowed; null is not.
bool IsRelativeWebTarget(const char* pText, int iLength);

// ---- Content types ------------------------------------------------------------
// The content type of an extension without its dot, compared case-blind
// (ASCII) with each item of the table's rows in order; true when found.
// Otherwise "application/" and the lower-cased extension, and false.
bool FindContentTypeForFileExt(const char* pExtension, int iLength, std::string& sContentType);
// True when the extension is in the table with an "image/" type.
bool IsImageFileExtension(const char* pExtension, int iLength);
// True when the name's extension (GetFileExtension) is an image extension.
bool IsImageFileName(const std::wstring& wsFileName);

// ---- Paging of list pages -------------------------------------------------------
// Picks the page from the "from" parameter (decimal; below 0 or above the
// total gives 0) and gives the first item index and one past the last item
// of the page. When the items do not fit one page, appends a "Page P of N"
// paragraph with First, Previous, Next and Last buttons that go to szLink
// with "?from=<index>". Nothing is appended when szLink fails
// IsRelativeWebTarget, and a page size below 1 counts as one page for all.
void AddHTMLPagingBlock(std::string& sHTML, const CURLParamsMap& params, const char* szLink,
                        int iPageSize, int iTotalCount, int& iFirstIndex, int& iEndIndex);

}  // namespace mu
