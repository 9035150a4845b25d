// The web extensions registry and the request contexts (see
// WebExtensionsSet.h).
#include "web/http/WebExtensionsSet.h"

#include <cstring>

#include "core/FunctionState.h"

// ---- Request context ------------------------------------------------------------------------------

void CWebServerExtContextImpl::SetConnection(CMessagingConnnectionContext* pConnection) {
  // Setting the same connection again leaves the held reference alone.
  if (m_pConnection.Get() == pConnection) return;
  m_pConnection.Reset(pConnection);
}

int CWebServerExtContextImpl::Write(const void* pData, int iLength) {
  // Zero length is passed on; a missing connection, null data or a negative length counts as not
  // sent.
  if (!m_pConnection || !pData || iLength < 0) return 0;
  return m_pConnection->SendMessage(pData, iLength, nullptr) ? 1 : 0;
}

bool CWebServerExtContextImpl::GetHTTPRange(unsigned long long& ullFirst,
                                            unsigned long long& ullSize) {
  CMessagingConnnectionContext* pConnection = m_pConnection.Get();
  if (!pConnection) return false;
  // The range belongs to the request being handled, so the caller must hold the conversation
  // mutex.
  pConnection->GetConversationMutex().AssertHeld();
  // Locals are needed because uint64_t may be unsigned long, to which a reference to unsigned long
  // long cannot bind. They also leave the caller's values untouched on failure.
  uint64_t ullF = 0, ullC = 0;
  if (!pConnection->GetHTTPRange(ullF, ullC)) return false;
  ullFirst = ullF;
  ullSize = ullC;
  return true;
}

int CWebServerExtContextImpl::GetAvailableWriteQueueLength() {
  return m_pConnection ? m_pConnection->GetReliableOutputQueueAvailableLength() : 0;
}

void** CWebServerExtContextImpl::GetPrivateDataPtr() {
  CMessagingConnnectionContext* pConnection = m_pConnection.Get();
  if (!pConnection || !m_pCurrent) return nullptr;
  pConnection->GetConversationMutex().AssertHeld();
  // The slot is looked up by the current extension, so each one sees its own pointer. This works
  // inside a call only because Offer sets the current extension before making it.
  return pConnection->GetWebExtensionDataPtr(m_pCurrent, true);
}

int CWebServerExtContextImpl::GetContextID() {
  return m_pConnection ? m_pConnection->GetConnectionIndex() : -1;
}

// Makes one getter per request text. Each gives null without a connection and otherwise requires
// the conversation mutex to be held.
#define VRX_REQUEST_TEXT(Method, Accessor)                          \
  const char* CWebServerExtContextImpl::Method() {                  \
    CMessagingConnnectionContext* pConnection = m_pConnection.Get(); \
    if (!pConnection) return nullptr;                               \
    pConnection->GetConversationMutex().AssertHeld();               \
    return pConnection->Accessor();                                 \
  }
VRX_REQUEST_TEXT(GetContentBoundary, GetHttpContentBoundary)
VRX_REQUEST_TEXT(GetHost, GetHTTPQueryHost)
VRX_REQUEST_TEXT(GetAuthorization, GetHTTPAuthorization)
VRX_REQUEST_TEXT(GetCookies, GetCookies)
VRX_REQUEST_TEXT(GetOrigin, GetHTTPOrigin)
VRX_REQUEST_TEXT(GetSecFetchSite, GetHTTPSecFetchSite)
#undef VRX_REQUEST_TEXT

bool CWebServerExtContextImpl::IsCrossSiteRequest() {
  // Each of the three getters checks the mutex. Without a connection all three give null, which
  // counts as not cross-site.
  return mu::IsCrossSiteRequest(GetHost(), GetOrigin(), GetSecFetchSite());
}

bool CWebServerExtContextImpl::IsIdentificationRefused() {
  // Without a guard no address is refused, and failures are not counted either.
  return m_pGuard && m_pConnection && m_pGuard->IsAddressRefused(m_pConnection->GetRemoteTCPNumeric());
}

void CWebServerExtContextImpl::NoteFailedIdentification() {
  if (m_pGuard && m_pConnection) m_pGuard->NoteFailedIdentification(m_pConnection->GetRemoteTCPNumeric());
}

// ---- Contexts map ---------------------------------------------------------------------------------

CWebContextsMap::~CWebContextsMap() {
  std::map<CMessagingConnnectionContext*, CWebServerExtContextImpl*> mapContexts;
  {
    // The map is emptied under the lock but released after it, because a release may end a
    // connection whose closing calls back into this map.
    CMutexProtection lock(m_mtx);
    mapContexts.swap(m_map);
  }
  for (auto& entry : mapContexts) entry.second->Release();
}

CWebServerExtContextImpl* CWebContextsMap::FindOrAdd(CMessagingConnnectionContext* pConnection,
                                                     CStickyScope& scope) {
  if (!pConnection) return nullptr;
  CMutexProtection lock(m_mtx);
  auto it = m_map.find(pConnection);
  if (it == m_map.end()) {
    CWebServerExtContextImpl* pContext =
        new AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>(m_pGuard);
    // This reference is the map's own and is given back by Remove or the destructor.
    pContext->AddRef();
    pContext->SetConnection(pConnection);
    it = m_map.emplace(pConnection, pContext).first;
  }
  // Filled while the lock is still held, so that a Remove on another thread cannot end the context
  // between lookup and use. The returned pointer is good only as long as the caller's scope.
  scope.Assign(it->second);
  return it->second;
}

CWebServerExtContextImpl* CWebContextsMap::Find(CMessagingConnnectionContext* pConnection,
                                                CStickyScope& scope) {
  // Unlike FindOrAdd this never creates a context, so null is an ordinary answer.
  CMutexProtection lock(m_mtx);
  auto it = m_map.find(pConnection);
  if (it == m_map.end()) return nullptr;
  scope.Assign(it->second);
  return it->second;
}

void CWebContextsMap::Remove(CMessagingConnnectionContext* pConnection) {
  CWebServerExtContextImpl* pContext = nullptr;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_map.find(pConnection);
    if (it == m_map.end()) return;
    pContext = it->second;
    m_map.erase(it);
  }
  // Outside the lock: the last release gives back the connection, whose end
  // may reach this map again.
  pContext->Release();
}

int CWebContextsMap::GetCount() {
  CMutexProtection lock(m_mtx);
  return static_cast<int>(m_map.size());
}

// ---- Extensions set -------------------------------------------------------------------------------

void CWebServerExtensionsSet::RegisterExtension(IWebServerExtension* pExtension) {
  // Neither this nor Offer locks the set, so registration has to be finished before requests
  // arrive on other threads. The set keeps plain pointers: an extension must outlive it.
  if (pExtension) m_setExtensions.insert(pExtension);
}

// Asks the extensions in turn until one returns true. That one stays current for the connection,
// so it is asked first next time and receives the later write calls. For example, the extension
// that accepted a large post is the first to be offered the post itself.
template <typename FnCall>
bool CWebServerExtensionsSet::Offer(CMessagingConnnectionContext* pConnection,
                                    const FnCall& fnCall) {
  // Checked first, so that no context is created when there is nobody to ask.
  if (m_setExtensions.empty()) return false;
  CStickyScope scope;
  CWebServerExtContextImpl* pContext = m_Contexts.FindOrAdd(pConnection, scope);
  if (!pContext) return false;
  if (IWebServerExtension* pCurrent = pContext->GetCurrentExtension()) {
    if (fnCall(pCurrent, pContext)) return true;
  }
  for (IWebServerExtension* pExtension : m_setExtensions) {
    // Set before the call, since the extension may ask for its private data during it. A current
    // extension that declined above is asked once more in this loop.
    pContext->SetCurrentExtension(pExtension);
    if (fnCall(pExtension, pContext)) return true;
  }
  // Nobody took the request, so the last one asked must not receive this connection's write calls.
  pContext->SetCurrentExtension(nullptr);
  return false;
}

bool CWebServerExtensionsSet::Get(CMessagingConnnectionContext* pConnection, const char* szTarget,
                                  bool bSendBody) {
  return Offer(pConnection, [&](IWebServerExtension* p, IWebServerExtContext* pContext) {
    return p->Get(pContext, szTarget, bSendBody);
  });
}

bool CWebServerExtensionsSet::Post(CMessagingConnnectionContext* pConnection, const char* szTarget,
                                   const void* pBody, int iLength) {
  return Offer(pConnection, [&](IWebServerExtension* p, IWebServerExtContext* pContext) {
    return p->Post(pContext, szTarget, pBody, iLength);
  });
}

bool CWebServerExtensionsSet::AcceptLargePostContent(CMessagingConnnectionContext* pConnection,
                                                     const char* szTarget, long long llLength) {
  return Offer(pConnection, [&](IWebServerExtension* p, IWebServerExtContext* pContext) {
    return p->AcceptLargePostContent(pContext, szTarget, llLength);
  });
}

void CWebServerExtensionsSet::ContinueWriteReliableBuffer(CMessagingConnnectionContext* pConnection) {
  // Only connections that carried a request have a context; the others
  // need none.
  CStickyScope scope;
  CWebServerExtContextImpl* pContext = m_Contexts.Find(pConnection, scope);
  if (!pContext) return;
  // Only the extension that took the latest offer is told that there is room to write again.
  if (IWebServerExtension* pCurrent = pContext->GetCurrentExtension())
    pCurrent->ContinueWriteReliableBuffer(pContext);
  // Read after the extension's call, so a reply writer that the call set or removed is taken into
  // account.
  if (IWebReplyWriter* pWriter = pContext->GetReplyWriter()) pWriter->ContinueWriteReliableBuffer();
}

void CWebServerExtensionsSet::ClientDisconnected(CMessagingConnnectionContext* pConnection) {
  // Needed for each connection that ends: its context holds a reference to it, so a forgotten
  // entry would keep both alive.
  m_Contexts.Remove(pConnection);
}

// ---- Cross-site rule ------------------------------------------------------------------------------

namespace mu {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
}  // namespace

// Decides from the request's own headers whether a page of another origin sent it. Sec-Fetch-Site
// can settle it as cross-site, but its other values still go through the Origin check. A request
// with neither header counts as not cross-site, as from a client that is no browser.
bool IsCrossSiteRequest(const char* szHost, const char* szOrigin, const char* szSecFetchSite) {
  if (szSecFetchSite && *szSecFetchSite) {
    const std::string sSite = szSecFetchSite;
    // "same-site" is refused too, because it covers other hosts and ports under the same
    // registrable domain.
    if (SameText(sSite, "cross-site") || SameText(sSite, "same-site")) return true;
  }
  if (!szOrigin || !*szOrigin) return false;
  std::string sOrigin = szOrigin;
  // Browsers send "null" for an origin they will not name, such as a sandboxed frame, so it cannot
  // be matched with the Host.
  if (SameText(sOrigin, "null")) return true;
  // scheme "://" host [":" port], nothing after it
  const size_t uScheme = sOrigin.find("://");
  if (uScheme == std::string::npos) return true;
  std::string sScheme = sOrigin.substr(0, uScheme);
  std::string sAuthority = sOrigin.substr(uScheme + 3);
  if (sAuthority.empty() || sAuthority.find('/') != std::string::npos) return true;
  const std::string sDefaultPort = SameText(sScheme, "https") ? "443" : "80";
  // The Host names this plain-HTTP port; without a port it is 80.
  auto split = [](const std::string& sText, const std::string& sDefaultPort, std::string& sName,
                  std::string& sPort) {
    const size_t uBracket = sText.rfind(']');
    const size_t uColon = sText.rfind(':');
    // A colon inside brackets belongs to an IPv6 address. In "[::1]" the last colon (2) is before
    // the bracket (4), so the default port applies; in "[::1]:8080" it is at 5 and the port is
    // 8080.
    if (uColon != std::string::npos && (uBracket == std::string::npos || uColon > uBracket)) {
      sName = sText.substr(0, uColon);
      sPort = sText.substr(uColon + 1);
    } else {
      sName = sText;
      sPort = sDefaultPort;
    }
  };
  std::string sOriginName, sOriginPort, sHostName, sHostPort;
  split(sAuthority, sDefaultPort, sOriginName, sOriginPort);
  // A missing Host becomes an empty name, so an Origin that names a host is then cross-site.
  split(szHost ? std::string(szHost) : std::string(), "80", sHostName, sHostPort);
  return !(SameText(sOriginName, sHostName) && sOriginPort == sHostPort);
}

}  // namespace mu
