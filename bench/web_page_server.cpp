// Serves the unit's web front the way mediaunit runs it: a messaging hub
// made with the web services factory, the front given to it through
// SetWebFront, the hub's TCP server on 127.0.0.1, and one thread that polls
// the sockets and runs the hub's schedulers. Every request goes the whole
// way: format detection, the HTTP reader, identification, the extensions,
// the built-in paths and the embedded files. For load tests with an HTTP
// benchmark client (bench/http_default_page.sh runs wrk against it and
// against nginx serving the same bytes).
//
// Usage: http_default_page_server TCP_PORT UDP_PORT
// Prints "port N" once listening; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/Sticky.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "web/http/WebServices.h"

namespace {

std::atomic<bool> g_bStop{false};

void OnSignal(int) { g_bStop = true; }

// Real sockets without an interface list: the server on the one address.
class CLoopbackProvider : public CSocketConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  const int iPort = argc > 2 ? atoi(argv[1]) : 0;
  const int iUdpPort = argc > 2 ? atoi(argv[2]) : 0;
  if (iPort <= 0 || iUdpPort <= 0) {
    fprintf(stderr, "usage: %s TCP_PORT UDP_PORT\n", argv[0]);
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  int iResult = 0;
  {
    CLoopbackProvider provider;  // outlives the hub
    CSocketTrafficListener listener;
    provider.SetSocketTrafficListener(&listener);
    CWebServices services(nullptr, nullptr);  // outlives the hub's use of it
    CStickyPtr<CMessagingProtocolManagement> pHub(
        new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
    pHub->SetServicesFactory(&services);
    pHub->InitializeResources();
    pHub->SetWebFront(services.CreateFront(pHub.Get()));
    if (pHub->StartServer(&provider, "127.0.0.1", iPort, iUdpPort)) {
      printf("port %d\n", iPort);
      fflush(stdout);
      while (!g_bStop) {
        listener.Wait(5);
        pHub->Poll();
      }
    } else {
      fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", iPort);
      iResult = 1;
    }
    pHub->SetWebFront(nullptr);
    pHub->ReleaseAllResources();
    pHub.Reset();
    provider.SetSocketTrafficListener(nullptr);
  }
  return iResult;
}
