// Serves the unit's web front the way mediaunit runs it: a messaging hub
// made with the web services factory, the front given to it through
// SetWebFront, the hub's TCP server on 127.0.0.1, and one thread that polls
// the sockets and runs the hub's schedulers. Every request goes the whole
// way: format detection, the HTTP reader, identification, the extensions,
// the built-in paths and the embedded files. With a count of users, the
// "/admin" extension is registered with the front and wired to the hub, and
// the hub's access tables hold that many users (and the sleep map as many
// entries). For load tests with an
// HTTP benchmark client (bench/web_page.sh runs wrk against it and against
// nginx serving the same bytes).
//
// Usage: web_page_server TCP_PORT UDP_PORT [ADMIN_USERS]
// Prints "cookie C" (a valid "sid", with the extension) and "port N" once
// listening; ends on SIGINT or SIGTERM.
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

std::atomic<bool> g_bStop{false};

void OnSignal(int) { g_bStop = true; }

// Real sockets without an interface list: the server on the one address.
class CLoopbackProvider : public CSocketConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

// Sleep entries of devices 1 ... , every fourth action of each kind: the
// sleep management page lists them.
void AddSleepEntries(CServerAdminWebExtension* pAdmin, int iEntries) {
  for (int i = 1; i <= iEntries; ++i) {
    SSleepManagementFields fields;
    fields.m_eAction = static_cast<ESleepManagementAction>(1 + i % 4);
    fields.m_iMinutes = fields.m_eAction == SMA_DAILY ? 425 : 2880;
    fields.m_wsTime = L"2031/02/03 04:05:00";
    fields.m_wsName = L"Device <" + std::to_wstring(i) + L">";
    fields.m_wsLastSeenTime = L"2030/01/02 03:04:05";
    fields.m_bLate = i % 3 == 0;
    fields.m_dPartialBatteryPower = 0.5;
    pAdmin->GetSleepManagement().ManageSleepForDevice(i, fields);
  }
}

// Users "user0" ... with one digest: the users page lists them.
void AddUsers(CMessagingProtocolManagement* pHub, int iUsers) {
  pHub->GetAccessPermissionTables()->Change([iUsers](CAccessPermissionTables::STables& tables) {
    for (int i = 0; i < iUsers; ++i) {
      CAccessPermissionTables::SUserPasswordEntry entry;
      entry.m_wsUserName = L"user" + std::to_wstring(i);
      entry.m_wsPasswordHash = L"0123456789ABCDEF0123456789ABCDEF";
      tables.m_vUserPasswordTable.push_back(entry);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int iPort = argc > 2 ? atoi(argv[1]) : 0;
  const int iUdpPort = argc > 2 ? atoi(argv[2]) : 0;
  const int iAdminUsers = argc > 3 ? atoi(argv[3]) : 0;
  if (iPort <= 0 || iUdpPort <= 0 || iAdminUsers < 0) {
    fprintf(stderr, "usage: %s TCP_PORT UDP_PORT [ADMIN_USERS]\n", argv[0]);
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  int iResult = 0;
  {
    // The extension outlives the hub, whose connections hand it their
    // session contexts back.
    CStickyPtr<CServerAdminWebExtension> pAdmin;
    if (iAdminUsers > 0)
      pAdmin.Reset(new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr));
    CLoopbackProvider provider;  // outlives the hub
    CSocketTrafficListener listener;
    provider.SetSocketTrafficListener(&listener);
    CWebServices services(nullptr, nullptr);  // outlives the hub's use of it
    CStickyPtr<CMessagingProtocolManagement> pHub(
        new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
    pHub->SetServicesFactory(&services);
    pHub->InitializeResources();
    pHub->SetWebFront(services.CreateFront(pHub.Get()));
    std::string sCookie;
    bool bReady = true;
    if (pAdmin) {
      services.GetExtensions()->RegisterExtension(pAdmin.Get());
      pAdmin->SetProtocolManagement(pHub.Get());
      AddUsers(pHub.Get(), iAdminUsers);
      AddSleepEntries(pAdmin.Get(), iAdminUsers);
      bReady = pAdmin->GetCookies().CreateCookie(sCookie);
      if (bReady) printf("cookie %s\n", sCookie.c_str());
    }
    if (bReady && pHub->StartServer(&provider, "127.0.0.1", iPort, iUdpPort)) {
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
    if (pAdmin) pAdmin->ReleaseResources();
    pHub->SetWebFront(nullptr);
    pHub->ReleaseAllResources();
    pHub.Reset();
    provider.SetSocketTrafficListener(nullptr);
  }
  return iResult;
}
