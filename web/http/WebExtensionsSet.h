// The web extensions registered with the hub and the request context each
// HTTP connection hands them. CWebServerExtensionsSet offers every request
// to the extension that answered the connection's last one, then to all in
// set order (by address); CWebContextsMap keeps one CWebServerExtContextImpl
// per connection until the connection leaves the connections set.
//
// Locks: the contexts map has its own mutex for lookups, insertions and
// removals; a request context's current extension and reply writer are
// touched only inside the hub's conversation lock of its connection (offers
// on the reading thread, write-room events on the output thread). The set
// of extensions is fixed after start-up and read without a lock.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/WebInterfaces.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubServices.h"

// What a request context asks of the front beyond its connection.
class IWebRequestGuard {
 public:
  virtual bool IsAddressRefused(const std::string& sAddress) = 0;
  virtual void NoteFailedIdentification(const std::string& sAddress) = 0;

 protected:
  ~IWebRequestGuard() = default;
};

class CWebServerExtContextImpl : public IWebServerExtContext {
 public:
  explicit CWebServerExtContextImpl(IWebRequestGuard* pGuard) : m_pGuard(pGuard) {}
  ~CWebServerExtContextImpl() override = default;
  CWebServerExtContextImpl(const CWebServerExtContextImpl&) = delete;
  CWebServerExtContextImpl& operator=(const CWebServerExtContextImpl&) = delete;

  // Takes a reference on the new connection and gives back the old one.
  void SetConnection(CMessagingConnnectionContext* pConnection);
  CMessagingConnnectionContext* GetConnection() { return m_pConnection.Get(); }
  IWebServerExtension* GetCurrentExtension() const { return m_pCurrent; }
  void SetCurrentExtension(IWebServerExtension* pExtension) { m_pCurrent = pExtension; }
  IWebReplyWriter* GetReplyWriter() const { return m_pReplyWriter; }
  // One more HTTP request on the connection; the new count.
  int CountRequest() { return ++m_iRequests; }

  int Write(const void* pData, int iLength) override;
  bool GetHTTPRange(unsigned long long& ullFirst, unsigned long long& ullSize) override;
  int GetAvailableWriteQueueLength() override;
  void SetFileUploadAgent(IWebReplyWriter* pWriter) override { m_pReplyWriter = pWriter; }
  void** GetPrivateDataPtr() override;
  int GetContextID() override;
  const char* GetContentBoundary() override;
  const char* GetHost() override;
  const char* GetAuthorization() override;
  const char* GetCookies() override;
  const char* GetOrigin() override;
  const char* GetSecFetchSite() override;
  bool IsCrossSiteRequest() override;
  bool IsIdentificationRefused() override;
  void NoteFailedIdentification() override;

 private:
  IWebRequestGuard* const m_pGuard;
  CStickyPtr<CMessagingConnnectionContext> m_pConnection;
  IWebServerExtension* m_pCurrent = nullptr;  // not counted
  IWebReplyWriter* m_pReplyWriter = nullptr;  // not counted; registers and unregisters itself
  int m_iRequests = 0;
};

class CWebContextsMap {
 public:
  explicit CWebContextsMap(IWebRequestGuard* pGuard) : m_pGuard(pGuard) {}
  ~CWebContextsMap();
  CWebContextsMap(const CWebContextsMap&) = delete;
  CWebContextsMap& operator=(const CWebContextsMap&) = delete;

  // The connection's context (made when missing), held by the scope.
  CWebServerExtContextImpl* FindOrAdd(CMessagingConnnectionContext* pConnection, CStickyScope& scope);
  // The connection's context or null, held by the scope.
  CWebServerExtContextImpl* Find(CMessagingConnnectionContext* pConnection, CStickyScope& scope);
  void Remove(CMessagingConnnectionContext* pConnection);
  int GetCount();

 private:
  IWebRequestGuard* const m_pGuard;
  CMutualExclusion m_mtx;
  std::map<CMessagingConnnectionContext*, CWebServerExtContextImpl*> m_map GUARDED_BY(m_mtx);
};

class CWebServerExtensionsSet : public IWebServerExtensionsSet {
 public:
  explicit CWebServerExtensionsSet(IWebRequestGuard* pGuard) : m_Contexts(pGuard) {}
  ~CWebServerExtensionsSet() override = default;
  CWebServerExtensionsSet(const CWebServerExtensionsSet&) = delete;
  CWebServerExtensionsSet& operator=(const CWebServerExtensionsSet&) = delete;

  // At start-up, before connections come; one already in the set is ignored.
  void RegisterExtension(IWebServerExtension* pExtension);
  int GetExtensionsCount() const { return static_cast<int>(m_setExtensions.size()); }

  // Offer a request; true when an extension answered (or takes the body).
  bool Get(CMessagingConnnectionContext* pConnection, const char* szTarget, bool bSendBody);
  bool Post(CMessagingConnnectionContext* pConnection, const char* szTarget, const void* pBody,
            int iLength);
  bool AcceptLargePostContent(CMessagingConnnectionContext* pConnection, const char* szTarget,
                              long long llLength);

  void ContinueWriteReliableBuffer(CMessagingConnnectionContext* pConnection) override;
  void ClientDisconnected(CMessagingConnnectionContext* pConnection) override;
  CWebContextsMap& GetContexts() { return m_Contexts; }

 private:
  template <typename FnCall>
  bool Offer(CMessagingConnnectionContext* pConnection, const FnCall& fnCall);

  std::set<IWebServerExtension*> m_setExtensions;
  CWebContextsMap m_Contexts;
};

namespace mu {
// The cross-site rule of the request context (see IsCrossSiteRequest): the
// Origin's host and port against the Host's, "null" counting as foreign.
bool IsCrossSiteRequest(const char* szHost, const char* szOrigin, const char* szSecFetchSite);
}  // namespace mu
