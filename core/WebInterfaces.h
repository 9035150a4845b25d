// What the web front gives its extensions for one HTTP request: the request
// context through which a reply is written, and the map of the request's
// URL query and form parameters. The web front implements the context; the
// core web helpers (core/WebHelpers.h) only write through it.
#pragma once

#include "core/Sticky.h"
#include "core/StringsMap.h"

// The writer of a long reply (a file sent in blocks): the context that
// carries the reply calls it again when there is room for more.
class IWebReplyWriter : public virtual ISticky {
 public:
  virtual void ContinueWriteReliableBuffer() {}

 protected:
  ~IWebReplyWriter() override = default;
};

// The request context of one HTTP request as a web extension sees it. One
// thread at a time uses it: the extension that holds it.
class IWebServerExtContext : public virtual ISticky {
 public:
  // Sends iLength bytes to the HTTP client, in order after what earlier
  // calls sent; several calls make up one reply (header, then body).
  // Non-zero when the bytes were accepted for sending, 0 when not.
  virtual int Write(const void* pData, int iLength) = 0;
  // The byte range the client asked for: its first byte and its length.
  // False when it asked for the whole resource.
  virtual bool GetHTTPRange(unsigned long long& /*ullFirst*/, unsigned long long& /*ullSize*/) {
    return false;
  }
  // The bytes a writer may hand Write before it waits to be continued;
  // -1 when the context sets no bound.
  virtual int GetAvailableWriteQueueLength() { return -1; }
  // A long reply's writer registers itself while it writes (not counted by
  // the context) and unregisters with null once done or failed.
  virtual void SetFileUploadAgent(IWebReplyWriter* /*pWriter*/) {}
  // The answering extension's per-connection data slot (made empty on first
  // use, handed back through its ReleasePrivateData when the connection
  // ends); null when the context keeps none.
  virtual void** GetPrivateDataPtr() { return nullptr; }
  // The connection's index in the front's connections set; -1 for none.
  virtual int GetContextID() { return -1; }
  // The request's header texts: "" when the header was absent, null when
  // no request is being read. The boundary is that of a multipart
  // Content-Type.
  virtual const char* GetContentBoundary() { return nullptr; }
  virtual const char* GetHost() { return nullptr; }
  virtual const char* GetAuthorization() { return nullptr; }
  virtual const char* GetCookies() { return nullptr; }
  virtual const char* GetOrigin() { return nullptr; }
  virtual const char* GetSecFetchSite() { return nullptr; }
  // True when another site made the browser send the request (an Origin
  // not naming the Host, "null", or Sec-Fetch-Site "cross-site" or
  // "same-site"); requests that change state refuse it.
  virtual bool IsCrossSiteRequest() { return false; }
  // The peer address's limit on failed identifications: true while its
  // attempts are refused unchecked; NoteFailedIdentification counts one.
  virtual bool IsIdentificationRefused() { return false; }
  virtual void NoteFailedIdentification() {}

 protected:
  ~IWebServerExtContext() override = default;
};

// A web extension of the front: answers the requests of its paths. The
// front offers each request to its extensions in turn; every call runs on
// the thread that reads the request's conversation. An extension may keep
// private data per connection (the connection hands its slot out and gives
// the data back through ReleasePrivateData when it ends).
class IWebServerExtension {
 public:
  // A GET (bSendBody true) or HEAD (false) for the path with its query;
  // true when this extension answered it.
  virtual bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) = 0;
  // A POST whose body (null and 0 when there was none) has been read; true
  // when this extension answered it.
  virtual bool Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody,
                    int iLength) = 0;
  // Whether the extension takes a POST body above 4096 bytes for the path.
  virtual bool AcceptLargePostContent(IWebServerExtContext* pContext, const char* szPath,
                                      long long llLength) = 0;
  // The connection that held this private data has ended.
  virtual void ReleasePrivateData(void* pData) = 0;
  // The connection the extension writes a long reply to has room again.
  virtual void ContinueWriteReliableBuffer(IWebServerExtContext* pContext) = 0;

 protected:
  ~IWebServerExtension() = default;
};

// The URL query and form parameters of a request.
class CURLParamsMap : public CBasicStringsMap {
 public:
  // Adds the pairs of "name=value&name=value" text (a query string or an
  // urlencoded form body), names and values URL-decoded (mu::DecodeURL).
  // Pairs without "=" or with an empty name are skipped; the first value of
  // a name wins, also over an entry already present. Defined with the web
  // helpers.
  void FromBuffer(const char* pText, int iLength);
};
