// Serves the administration's users page the way mediaunit serves it: a
// messaging hub with the web services factory and its front, the "/admin"
// extension registered with the front and wired to the hub, 1000 users in
// the hub's access tables, and one thread that polls the sockets and runs
// the hub's schedulers. For bench/admin_users_page.sh (wrk with a session
// cookie against it and against nginx serving the same bytes).
//
// Usage: admin_users_page_server TCP_PORT UDP_PORT
// Prints "cookie C" (a valid "sid") and "port N" once listening; ends on
// SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/AdminPageTables.h"
#include "core/Sticky.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "web/http/WebServices.h"

namespace {

std::atomic<bool> g_bStopAdmin{false};

void OnAdminSignal(int) { g_bStopAdmin = true; }

class CAdminLoopbackProvider : public CSocketConnectionsProvider {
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
  action.sa_handler = OnAdminSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  int iResult = 0;
  {
    // The extension outlives the hub, whose connections hand it their
    // session contexts back.
    CStickyPtr<CServerAdminWebExtension> pAdmin(
        new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr));
    CAdminLoopbackProvider provider;
    CSocketTrafficListener listener;
    provider.SetSocketTrafficListener(&listener);
    CWebServices services(nullptr, nullptr);
    CStickyPtr<CMessagingProtocolManagement> pHub(new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
    pHub->SetServicesFactory(&services);
    pHub->InitializeResources();
    pHub->SetWebFront(services.CreateFront(pHub.Get()));
    services.GetExtensions()->RegisterExtension(pAdmin.Get());
    pAdmin->SetProtocolManagement(pHub.Get());
    pHub->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
      for (int i = 0; i < 1000; ++i) {
        CAccessPermissionTables::SUserPasswordEntry entry;
        entry.m_wsUserName = L"user" + std::to_wstring(i);
        entry.m_wsPasswordHash = L"0123456789ABCDEF0123456789ABCDEF";
        tables.m_vUserPasswordTable.push_back(entry);
      }
    });
    std::string sCookie;
    if (pAdmin->GetCookies().CreateCookie(sCookie) && pHub->StartServer(&provider, "127.0.0.1", iPort, iUdpPort)) {
      printf("cookie %s\nport %d\n", sCookie.c_str(), iPort);
      fflush(stdout);
      while (!g_bStopAdmin) {
        listener.Wait(5);
        pHub->Poll();
      }
    } else {
      fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", iPort);
      iResult = 1;
    }
    pAdmin->ReleaseResources();
    pHub->SetWebFront(nullptr);
    pHub->ReleaseAllResources();
    pHub.Reset();
    provider.SetSocketTrafficListener(nullptr);
  }
  return iResult;
}
