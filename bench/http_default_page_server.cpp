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

#include "messaging/connection/MessagingConnectionContext.h"
#include "core/PreciseTimer.h"
#include "messaging/connection/WebFront.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

// Runs a small web server on the loopback address until a signal sets the flag below. The main
// loop drives the listener; connection events arrive at CPageHub, which keeps one context per
// connection and lets it converse on input. The context gets its front from the hub, and
// CPageFront answers through that same context. On the way out the contexts are released before
// the server is disconnected, while the hub, listener and provider still exist.
std::atomic<bool> g_bStop{false};

// Only stores the flag, as little else is allowed in a signal handler; the loop in main tests it
// between waits.
void OnSignal(int) { g_bStop = true; }

// Keeps no state: a reply goes straight to the context passed in. GET and POST get an answer; the
// other callbacks do nothing or return false.
class CPageFront : public IWebStreamingFront {
 public:
  void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                          bool bSendBody) override {
    // Matches the one-character path exactly, so "/index.html" gets the 404. An empty path fails
    // the first test, and the second character is then not read.
    if (szPath[0] == '/' && szPath[1] == '\0')
      pContext->SendDefaultHttpContent(bSendBody);
    else
      pContext->SendHTTPError(404, "Not Found");
  }
  void HandleHttpPost(CMessagingConnnectionContext* pContext, const char*, const void*,
                      int) override {
    pContext->SendHTTPError(405, "Method Not Allowed");
  }
  // Refuses large bodies whatever their path or length, as no POST is served here.
  bool AcceptLargePostContent(CMessagingConnnectionContext*, const char*, long long) override {
    return false;
  }
  bool HandleCookieMonitorIdentification(CMessagingConnnectionContext*, const char*) override {
    return false;
  }
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext*, const void*, int,
                                    const SSocialNetwork1ConnectionParams*) override {}
  void HandleRTSPOptionsQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPDescribeQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPSetupQuery(CMessagingConnnectionContext*, const char*, const char*) override {}
  void HandleRTSPPlayQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPTearDownQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPGetParameterQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPSetParameterQuery(CMessagingConnnectionContext*, const char*) override {}
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext*,
                                    const SSocialNetwork1ConnectionParams*) override {
    return false;
  }
  bool HandleRTSPClientConnect(CMessagingConnnectionContext*) override { return false; }
  bool HandleRTMPClientConnect(CMessagingConnnectionContext*) override { return false; }
  void HandleRTSPServerReply(CMessagingConnnectionContext*, int, const char*) override {}
  void HandleRTMPPacket(CMessagingConnnectionContext*, SRTMPPacket*) override {}
};

// The hub's part: a context per accepted connection, a conversation step on
// input under the conversation mutex, the end on close.
class CPageHub : public IMessagingProtocolManagement, public IConnectionProtocolManagement {
 public:
  CPageHub() { m_ptStart.StartTimer(); }
  // The hub lives on main's stack, so these counts track nothing and no Release deletes it. The
  // fixed results never reach zero.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  // Goes together with the null secure layers factory below: allowing secure connections would
  // need a factory as well.
  bool IsSecureConnectionAllowed() override { return false; }
  bool IsInsecureConnectionAllowed() override { return true; }
  bool IsRemoteDeviceBroadcastToServersAllowed() override { return false; }
  bool IsShuttingDown() override { return false; }
  IScheduler* GetSendingScheduler() override { return nullptr; }
  bool GetTLSHandshakeDump() override { return false; }
  ISecureLayersFactory* GetSecureLayersFactory() override { return nullptr; }
  IWebStreamingFront* GetWebFront() override { return &m_front; }
  std::wstring GetProductName() override { return L"Velmarix Field Unit"; }
  long long GetUpTime() override { return static_cast<long long>(m_ptStart.GetTime()); }
  // There is no packet pool behind this hub, so no packet is handed out and ReturnPacket has
  // nothing to take back.
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType) override {
    return nullptr;
  }
  void ReturnPacket(SBinaryPacketFields*) override {}
  void ProcessContextPacket(CMessagingConnnectionContext*, SBinaryPacketFields*, bool&) override {}
// Stamps out empty overrides for the message handlers that share this signature; a handler with
// other parameters or a result has to be written out by hand.
#define VRX_BENCH_NO_RECORD(Name) \
  void Name(CMessagingConnnectionContext*, SConnectionChannelContext*) override {}
  VRX_BENCH_NO_RECORD(HandleCaptureDeviceConfigMessage)
  VRX_BENCH_NO_RECORD(HandleCaptureDeviceStatusMessage)
  VRX_BENCH_NO_RECORD(HandleCaptureDeviceRulesMessage)
  VRX_BENCH_NO_RECORD(HandleCaptureDeviceEvent)
  VRX_BENCH_NO_RECORD(HandleMonitorIdentificationMessage)
  VRX_BENCH_NO_RECORD(HandleCaptureDeviceCommandMessage)
  VRX_BENCH_NO_RECORD(HandleMonitorMessage)
  VRX_BENCH_NO_RECORD(HandleMaintenanceMessage)
  VRX_BENCH_NO_RECORD(HandleCaptureDeviceStatusExtensionMessage)
#undef VRX_BENCH_NO_RECORD
  bool HandleConnectionTermination(CMessagingConnnectionContext*) override { return true; }
  EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext*, int) override {
    return DAL_UNDEFINED;
  }
  bool IsDeviceAccessSufficient(CMessagingConnnectionContext*, int, EDeviceAccessLevel) override {
    return false;
  }

  // Follows one connection through opened, input and closed, with pConnection as the key to its
  // context. The map has no lock of its own, so this method and ReleaseAll must not run at the
  // same time; the conversation mutex guards only the context.
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override {
    if (eExtent == ExtentOpened) {
      CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
      // This reference belongs to the map entry; the closed branch or ReleaseAll gives it back,
      // exactly one of them for each entry.
      p->AddRef();
      CMutexProtection lock(p->GetConversationMutex());
      p->SetTCPContextParameters(this, pConnection, bAccepted, szRemoteHost, szRemoteAddress,
                                 iRemotePort, false, nullptr, pProvider, CF_UNKNOWN, false);
      p->SetLocalTCPContextParameters(szLocalAddress, iLocalPort);
      m_mapContexts[pConnection] = p;
      return;
    }
    auto it = m_mapContexts.find(pConnection);
    // An event for a connection that was not opened here, or was already closed, is ignored.
    if (it == m_mapContexts.end()) return;
    CMessagingConnnectionContext* p = it->second;
    CMutexProtection lock(p->GetConversationMutex());
    if (eExtent == ExtentInput) {
      p->Conversation();
    } else if (eExtent == ExtentClosed) {
      p->Disconnect();
      m_mapContexts.erase(it);
      // The mutex is part of the context, and Release may drop the last reference, so the lock has
      // to be let go first. The entry is already erased, so no later event can find the pointer.
      lock.Unlock();
      p->Release();
    }
  }
  // Ends the contexts still open when the loop stops. The inner block drops the lock before
  // Release for the same reason as on close, and the map is emptied only after the walk.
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
  CPageFront m_front;
  CPreciseTimer m_ptStart;
  std::map<IInternetConnection*, CMessagingConnnectionContext*> m_mapContexts;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which then asks for a free port like a missing
  // argument.
  int iPort = argc > 1 ? atoi(argv[1]) : 0;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  CPageHub hub;
  provider.SetSocketTrafficListener(&listener);
  // The port goes in by address, so that a request for port 0 can come back as the port really
  // taken, which is printed below.
  IConnectionsListener* pServer = provider.AcceptConnections("127.0.0.1", &iPort, &hub);
  if (!pServer) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", iPort);
    return 1;
  }
  // Declared last, so it is destroyed first, before the hub, the listener and the provider.
  CStickyScope keepServer(pServer);
  printf("port %d\n", iPort);
  // Into a pipe or file stdout is fully buffered; without the flush a script waiting for the port
  // line would not see it while the server runs.
  fflush(stdout);
  while (!g_bStop) listener.Wait(100);
  hub.ReleaseAll();
  pServer->Disconnect();
  return 0;
}
