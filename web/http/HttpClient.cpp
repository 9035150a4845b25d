// The unit's HTTP and RTSP client (see HttpClient.h).
#include "web/http/HttpClient.h"

#include <chrono>
#include <cstdio>

#include "core/FunctionState.h"
#include "web/http/RouteConnect.h"

// Every connection this client made is let go through LetGo, which returns
// once no thread is inside a call to this client.
CHttpClient::~CHttpClient() { Disconnect(); }

// Call it without holding m_mtx: the disconnect can report the close on this same thread, and
// HandleClosed takes that mutex.
void CHttpClient::LetGo(IInternetConnection* pConnection) {
  pConnection->Disconnect();
  pConnection->ReleaseManager(this);
}

// Empties the members under the lock before letting anything go, so a close reported meanwhile no
// longer matches m_pConnection and HandleClosed returns at once.
void CHttpClient::ReleaseConnections() {
  std::vector<CStickyPtr<IInternetConnection>> vOld;
  CStickyPtr<IInternetConnection> pOld;
  {
    CMutexProtection lock(m_mtx);
    vOld.swap(m_vPending);
    for (auto& p : m_vEnded) vOld.push_back(std::move(p));
    m_vEnded.clear();
    pOld.Swap(m_pConnection);
  }
  // Outside the lock: a disconnect reports the close on this thread.
  for (auto& p : vOld) LetGo(p.Get());
  if (pOld) LetGo(pOld.Get());
}

void CHttpClient::Disconnect() {
  FUNC_STATE_ENTRY("HTTPC::Disc");
  ReleaseConnections();
}

bool CHttpClient::Connect(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterface,
                          const char* szLocalAddress, const char* szHost, int iPort) {
  FUNC_STATE_ENTRY("HTTPC::Con");
  // Runs before the arguments are checked, so even a refused call ends the previous connection.
  ReleaseConnections();
  if (!pProvider || !szHost) return false;
  // Must come after the release above: the close of an old connection signals this event too and
  // would look like news from a new attempt.
  m_evConnected.Reset();
  m_sHost = szHost;
  m_iPort = iPort;
  INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
  // A given interface or local address, or a provider without an interface list, means one route
  // with nulls turned into empty strings. Otherwise the routes come from InterfaceRoutes.
  const bool bSingle = (wszInterface && *wszInterface) || (szLocalAddress && *szLocalAddress) ||
                       !pInterfaces;
  const std::vector<httpc::SConnectRoute> vRoutes =
      bSingle ? std::vector<httpc::SConnectRoute>{{wszInterface ? wszInterface : L"", szLocalAddress ? szLocalAddress : ""}}
              : httpc::InterfaceRoutes(pProvider);
  {
    CMutexProtection lock(m_mtx);
    m_iConnectEvents = 0;
  }
  std::vector<CStickyPtr<IInternetConnection>> vOthers;
  CStickyPtr<IInternetConnection> pChosen = httpc::ConnectFirstOfRoutes(
      pProvider, vRoutes, szHost, iPort, this, m_evConnected, kConnectTimeoutMs,
      [this](const CStickyPtr<IInternetConnection>& p, bool bStarting) {
        CMutexProtection lock(m_mtx);
        if (bStarting)
          m_vPending.push_back(p);
        else
          m_vPending.pop_back();
      },
      vOthers);
  {
    CMutexProtection lock(m_mtx);
    m_vPending.clear();
    // Until here m_pConnection is empty, so Read ignores whatever a candidate sends. Restarting
    // the reader clears the state of the previous connection's last reply.
    m_pConnection = pChosen;
    m_Reader.Start(nullptr, -1);
    m_bAwaiting = false;
  }
  for (auto& p : vOthers) LetGo(p.Get());
  return static_cast<bool>(pChosen);
}

long long CHttpClient::Get(const char* szPath, IFileWriter* pWriter, unsigned long ulTimeoutMs) {
  FUNC_STATE_ENTRY("HTTPC::GET");
  char szRequest[4096];
  const int iLength = snprintf(szRequest, sizeof(szRequest),
                               "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: keep-alive\r\nUser-Agent: "
                               "%s\r\n\r\n",
                               szPath ? szPath : "/", m_sHost.c_str(), m_iPort, m_sUserAgent.c_str());
  // A request that would not fit whole is not sent; a text of 4096 characters or more gives -1.
  if (iLength <= 0 || iLength >= static_cast<int>(sizeof(szRequest))) return -1;
  return Exchange(szRequest, iLength, pWriter, ulTimeoutMs, -1);
}

long long CHttpClient::Request(const char* pText, int iLength, IFileWriter* pWriter,
                               unsigned long ulTimeoutMs) {
  FUNC_STATE_ENTRY("HTTPC::REQ");
  return Exchange(pText, iLength, pWriter, ulTimeoutMs, 0);
}

// Sends one request and blocks until Read or HandleClosed signals the end of the reply. The result
// is the content length for a 2xx status, 0 if that is unknown, and otherwise negative: -404 for
// status 404, -524 for a timeout, -444 with no connection or no text, -1 for a short send.
long long CHttpClient::Exchange(const char* pText, int iLength, IFileWriter* pWriter,
                                unsigned long ulTimeoutMs, long long llInitialLength) {
  CStickyPtr<IInternetConnection> pConnection;
  {
    CMutexProtection lock(m_mtx);
    // All of this precedes the send, because a quick reply can reach Read on another thread before
    // Send returns. Resetting the event later could lose its signal.
    m_evReply.Reset();
    m_Reader.Start(pWriter, llInitialLength);
    pConnection = m_pConnection;
    m_bAwaiting = static_cast<bool>(pConnection);
  }
  if (!pConnection || !pText || iLength <= 0) return -444;
  if (pConnection->Send(pText, iLength, nullptr) < iLength) {
    CMutexProtection lock(m_mtx);
    m_bAwaiting = false;
    return -1;
  }
  const bool bReplied = m_evReply.Wait(ulTimeoutMs);
  int iStatus;
  long long llLength;
  {
    CMutexProtection lock(m_mtx);
    // The reply may complete between the end of the wait and this lock. m_bAwaiting is then
    // already false, and the reply is used although the wait timed out.
    if (!bReplied && m_bAwaiting) {
      // A reply that comes later would be taken for the next request's.
      m_bAwaiting = false;
      m_Reader.Start(nullptr, -1);
      m_Reader.SetStatus(524);
      // The local pConnection still holds the connection, so it can be let go below, after the
      // lock is released.
      m_pConnection.Reset();
      iStatus = 524;
      llLength = -1;
    } else {
      iStatus = m_Reader.GetStatus();
      llLength = m_Reader.GetContentLength();
    }
  }
  if (iStatus == 524) {
    LetGo(pConnection.Get());
    return -524;
  }
  if (iStatus >= 200 && iStatus <= 299) return llLength < 0 ? 0 : llLength;
  return -static_cast<long long>(iStatus);
}

// Reads until Receive has nothing more. The mutex is taken anew for each block and never held
// during Receive, so other calls can get in between.
void CHttpClient::Read(IInternetConnection* pConnection) {
  FUNC_STATE_ENTRY("HTTPC::Read");
  char abyBuffer[16384];
  for (;;) {
    const int iGot = pConnection->Receive(abyBuffer, sizeof(abyBuffer));
    if (iGot <= 0) {
      // A read that meets the peer's close ends the socket without an event.
      if (pConnection->GetConnectionStatus() == IConnection::ConnectionDisconnected)
        HandleClosed(pConnection);
      return;
    }
    CMutexProtection lock(m_mtx);
    // The client may have dropped or replaced this connection since the last block; its bytes must
    // not reach the reader of another.
    if (m_pConnection.Get() != pConnection) return;
    if (!m_bAwaiting) continue;  // nothing asked: a late or unasked reply is dropped
    int iPos = 0;
    // One block may take several Feed calls. Completion clears m_bAwaiting and ends the loop, so
    // bytes after the reply are dropped.
    while (iPos < iGot && m_bAwaiting) {
      int iUsed = 0;
      const CHttpReplyReader::EFeedResult eResult = m_Reader.Feed(abyBuffer + iPos, iGot - iPos, &iUsed);
      iPos += iUsed;
      if (eResult == CHttpReplyReader::FR_COMPLETE) {
        m_bAwaiting = false;
        m_evReply.Signal();
      } else if (eResult == CHttpReplyReader::FR_MALFORMED) {
        // Read no further on this connection: it ends as if closed.
        m_Reader.HandleClose();
        m_bAwaiting = false;
        m_pConnection.Reset();
        m_evReply.Signal();
        // The mutex has to be free before LetGo, which can lead back into HandleClosed on this
        // thread.
        lock.Unlock();
        LetGo(pConnection);
        return;
      } else if (iUsed == 0) {
        // No progress means the reader takes no more of this block; going on would loop forever.
        break;
      }
    }
  }
}

void CHttpClient::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                           IInternetConnection* pConnection,
                                           EConversationExtent eExtent, INetworkConnectionsProvider*) {
  FUNC_STATE_ENTRY("HTTPC::MCP");
  int iExtent = static_cast<int>(eExtent);
  FUNC_STATE_PARAM_NAMED("ceExtent", iExtent);
  switch (eExtent) {
    case ExtentOpened:
      m_evConnected.Signal();
      break;
    case ExtentInput:
      Read(pConnection);
      break;
    case ExtentClosed:
      // A failed attempt wakes the wait in Connect as well, so it need not last the full timeout.
      // The event therefore says that something happened, not that a connection opened.
      m_evConnected.Signal();
      HandleClosed(pConnection);
      break;
    default:
      break;
  }
}

// Reached from the close event and from Read. A request still waiting is ended here, so Exchange
// does not sit out its timeout.
void CHttpClient::HandleClosed(IInternetConnection* pConnection) {
  CMutexProtection lock(m_mtx);
  if (m_pConnection.Get() != pConnection) return;
  if (m_bAwaiting) {
    m_Reader.HandleClose();
    m_bAwaiting = false;
    m_evReply.Signal();
  }
  // Kept rather than released, since this runs inside a call from that connection. The next
  // ReleaseConnections lets it go.
  m_vEnded.push_back(std::move(m_pConnection));
}

// Answers from the latest reply until the next Exchange or Connect restarts the reader. The lock
// is needed because Read feeds the same reader from another thread.
bool CHttpClient::GetHeaderValue(const std::string& sName, std::string& sValue) {
  CMutexProtection lock(m_mtx);
  return m_Reader.GetHeaderValue(sName, sValue);
}

std::string CHttpClient::GetContentType() {
  CMutexProtection lock(m_mtx);
  return m_Reader.GetContentType();
}

int CHttpClient::GetStatus() {
  CMutexProtection lock(m_mtx);
  return m_Reader.GetStatus();
}

// Takes its own reference under the lock and asks for the status outside it, so the connection
// stays alive during the call even if another thread drops it.
bool CHttpClient::IsConnected() {
  CStickyPtr<IInternetConnection> p;
  {
    CMutexProtection lock(m_mtx);
    p = m_pConnection;
  }
  return p && p->GetConnectionStatus() == IConnection::ConnectionConnected;
}

void CHttpClient::SetLineMode(bool bAnyEnd) {
  CMutexProtection lock(m_mtx);
  m_Reader.SetLineMode(bAnyEnd);
}
