// Serves the unit's default web page through the real path of an accepted
// messaging connection: the transport's TCP server on 127.0.0.1, the socket
// multiplexer on one thread, a messaging connection context per connection
// detecting HTTP and reading each request, and a front that answers "/"
// with the default page (any other path gets 404). For load tests with an
// HTTP benchmark client (bench/http_default_page.sh runs wrk against it and
// against nginx serving the same bytes).
//
// Usage: http_default_page_server [PORT]   (0 or nothing: a free port)
// Prints "port N" once listening; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/PreciseTimer.h"
#include "fuzz/feed_connection.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

std::atomic<bool> g_bStop{false};

void OnSignal(int) { g_bStop = true; }

class CPageFront : public CIdleWebFront {
 public:
  void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                          bool bSendBody) override {
    if (szPath[0] == '/' && szPath[1] == '\0')
      pContext->SendDefaultHttpContent(bSendBody);
    else
      pContext->SendHTTPError(404, "Not Found");
  }
  void HandleHttpPost(CMessagingConnnectionContext* pContext, const char*, const void*,
                      int) override {
    pContext->SendHTTPError(405, "Method Not Allowed");
  }
};

// The hub's part: a context per accepted connection, a conversation step on
// input under the conversation mutex, the end on close.
class CPageHub : public CFuzzHubBase, public IConnectionProtocolManagement {
 public:
  CPageHub() { m_ptStart.StartTimer(); }
  bool IsSecureConnectionAllowed() override { return false; }
  IWebStreamingFront* GetWebFront() override { return &m_front; }
  std::wstring GetProductName() override { return L"Velmarix Field Unit"; }
  long long GetUpTime() override { return static_cast<long long>(m_ptStart.GetTime()); }

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override {
    if (eExtent == ExtentOpened) {
      CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
      p->AddRef();
      CMutexProtection lock(p->GetConversationMutex());
      p->SetTCPContextParameters(this, pConnection, bAccepted, szRemoteHost, szRemoteAddress,
                                 iRemotePort, false, nullptr, pProvider, CF_UNKNOWN, false);
      p->SetLocalTCPContextParameters(szLocalAddress, iLocalPort);
      m_mapContexts[pConnection] = p;
      return;
    }
    auto it = m_mapContexts.find(pConnection);
    if (it == m_mapContexts.end()) return;
    CMessagingConnnectionContext* p = it->second;
    CMutexProtection lock(p->GetConversationMutex());
    if (eExtent == ExtentInput) {
      p->Conversation();
    } else if (eExtent == ExtentClosed) {
      p->Disconnect();
      m_mapContexts.erase(it);
      lock.Unlock();
      p->Release();
    }
  }
  void ReleaseAll() {
    for (auto& entry : m_mapContexts) {
      {
        CMutexProtection lock(entry.second->GetConversationMutex());
        entry.second->Disconnect();
      }
      entry.second->Release();
    }
    m_mapContexts.clear();
  }

 private:
  // A web conversation hands no records over; taken and dropped all the same.
  void HandleRecord(CMessagingConnnectionContext*, SConnectionChannelContext*) override {}

  CPageFront m_front;
  CPreciseTimer m_ptStart;
  std::map<IInternetConnection*, CMessagingConnnectionContext*> m_mapContexts;
};

}  // namespace

int main(int argc, char** argv) {
  int iPort = argc > 1 ? atoi(argv[1]) : 0;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  CPageHub hub;
  provider.SetSocketTrafficListener(&listener);
  IConnectionsListener* pServer = provider.AcceptConnections("127.0.0.1", &iPort, &hub);
  if (!pServer) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", iPort);
    return 1;
  }
  CStickyScope keepServer(pServer);
  printf("port %d\n", iPort);
  fflush(stdout);
  while (!g_bStop) listener.Wait(100);
  hub.ReleaseAll();
  pServer->Disconnect();
  return 0;
}
