// The hubs of the file transfer benchmarks, one per process, built as the
// distribution tests build them (support/distribution/hub_transfer_fixture.h):
//
//   file_transfer_end send PEER_ADDRESS UDP_PORT
//     Hub A, the unit, whose recordings folder (below VRX_ROOT) holds the
//     file: connects over UDP to hub B at PEER_ADDRESS and serves B's
//     requests until SIGTERM.
//   file_transfer_end receive LOCAL_ADDRESS TCP_PORT UDP_PORT NAME OUTPUT
//     Hub B: serves on LOCAL_ADDRESS, waits for A's session, then fetches
//     NAME from the folder "bench" of A's recordings with one download
//     agent into OUTPUT and prints "seconds S bytes N", S running from the
//     start of the download to its end (the session's set-up left out).
//     Exits 1 when the download ends incomplete; when it has not ended by
//     the give-up time, prints "stalled seconds S bytes N" (N: the end of
//     the bytes written) and exits 3.
//   file_transfer_end http PORT
//     A hub on 127.0.0.1:PORT whose front answers "/files/NAME" from the
//     recordings folder through HTTP-mode upload agents; prints "ready",
//     serves until SIGTERM.
//
// Run by bench/file_transfer_goodput.sh and bench/http_download_bench.sh.
// Either end gives up after GIVE_UP_SECONDS (default 600); the receiver
// then prints its hub's log to stderr, and so does the sender at its end
// when SEND_LOG is set.
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/distribution/http_agents_front.h"
#include "support/distribution/hub_transfer_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_bStop = 0;
void OnSignal(int) { g_bStop = 1; }

Clock::time_point GiveUpTime() {
  const char* szSeconds = std::getenv("GIVE_UP_SECONDS");
  return Clock::now() + std::chrono::seconds(szSeconds ? std::atoi(szSeconds) : 600);
}

// Serves the sockets and the hub's jobs until the condition holds, SIGTERM
// came or the give-up time passed; the condition's answer.
bool Serve(CSocketTrafficListener& listener, CMessagingProtocolManagement* pHub, const std::function<bool()>& fnDone,
           const std::function<void()>& fnEachRound = nullptr) {
  const Clock::time_point tGiveUp = GiveUpTime();
  while (!g_bStop && Clock::now() < tGiveUp) {
    (void)listener.Wait(5);
    if (fnEachRound) fnEachRound();
    (void)pHub->GetScheduler()->Poll();
    if (fnDone()) return true;
  }
  return false;
}

int Send(const char* szPeer, int iUDPPort) {
  vrxtest::CTransferServices below;
  vrxtest::SDistributionUnit unit(&below);
  if (!unit.bServing) return 1;
  unit.pDevice->m_Config.m_wsDevicePassword = L"unitpw";
  if (!unit.hub->StartConnectionToServer(&unit.provider, szPeer, 0, iUDPPort, nullptr, false, TLP_UDP, nullptr)) {
    std::fprintf(stderr, "file_transfer_end: no connection to %s\n", szPeer);
    return 1;
  }
  // The unit's clock keeps up with the real one: the session's resends
  // and answers run on it.
  long long llLast = static_cast<long long>(mu::GetTimestamp());
  (void)Serve(unit.provider.Listener(), unit.hub.Get(), [] { return false; }, [&] {
    const long long llNow = static_cast<long long>(mu::GetTimestamp());
    if (llNow > llLast) unit.clock.Advance(llNow - llLast);
    llLast = llNow;
  });
  // What the unit logged, for a transfer that did not end.
  if (std::getenv("SEND_LOG")) std::fprintf(stderr, "%s\n", unit.hub.Logger().Dump().c_str());
  unit.hub->DisconnectEverything();
  return 0;
}

// Hub B, as the fixture's SReceivingHub but on the given address.
int Receive(const char* szLocal, int iTCPPort, int iUDPPort, const char* szName, const char* szOutput) {
  vrxtest::CPlainSocketsProvider provider;
  vrxtest::CKeepingDownloads services;
  vrxtest::CTestHubInstance hub(nullptr, &services);
  CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
  tables.SetDefaultPermissions();
  tables.SetAllowUnlistedUsers(false);
  tables.Change([](CAccessPermissionTables::STables& lists) {
    lists.m_vDevicePasswordTable.push_back({vrxtest::kUnitDevice, L"unitpw", L""});
  });
  if (!hub->StartServer(&provider, szLocal, iTCPPort, iUDPPort)) {
    std::fprintf(stderr, "file_transfer_end: cannot serve on %s\n", szLocal);
    return 1;
  }
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = nullptr;
  if (!Serve(provider.Listener(), hub.Get(), [&] {
        CStickyScope channelScope;
        CCaptureDeviceChannel* pChannel =
            hub->GetCaptureDeviceChannels()->FindChannel(vrxtest::kUnitDevice, channelScope);
        pContext = pChannel ? pChannel->GetDefaultConnectionContext(contextScope) : nullptr;
        return pContext != nullptr;
      })) {
    std::fprintf(stderr, "file_transfer_end: the unit did not connect\n");
    return 1;
  }
  int iResult = 1;
  {
    vrxtest::CFileSink sink(szOutput);
    if (!sink.m_bOpen) return 1;
    CDownloadAgentsCollection& downloads = *services.m_pDownloads.Get();
    vrxtest::SReleaseDownloadAgents releaseAgents{downloads};
    const Clock::time_point tStart = Clock::now();
    {
      CStickyScope scope;
      CFileDownloadAgent* pAgent = downloads.CreateDownloadAgent(scope);
      pAgent->SetConnection(pContext);
      pAgent->SetStorageHostType(SHT_NODE);
      pAgent->SetDownloadRequestParams(FTC_RECORDING, L"bench", vrxtest::Wide(szName), 0);
      pAgent->SetWriter(&sink);
      pAgent->SetProgressSink(&sink);
      if (!pAgent->StartDownload()) return 1;
    }
    const bool bEnded = Serve(provider.Listener(), hub.Get(), [&] { return !sink.m_vEnds.empty(); });
    const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    std::error_code error;
    const auto llBytes = static_cast<long long>(std::filesystem::file_size(szOutput, error));
    if (bEnded && sink.m_vEnds.front() == FTER_COMPLETE) {
      std::printf("seconds %.6f bytes %lld\n", dSeconds, llBytes);
      iResult = 0;
    } else if (!bEnded) {
      std::printf("stalled seconds %.6f bytes %lld\n", dSeconds, llBytes);
      std::fprintf(stderr, "file_transfer_end: the download did not end in time; the hub's log:\n%s\n",
                   hub.Logger().Dump().c_str());
      iResult = 3;
    } else {
      std::fprintf(stderr, "file_transfer_end: the download did not complete; the hub's log:\n%s\n",
                   hub.Logger().Dump().c_str());
    }
  }
  hub->DisconnectEverything();
  services.m_pDownloads.Reset();
  services.m_pPublishers.Reset();
  return iResult;
}

int ServeHttp(int iPort) {
  vrxtest::CPlainSocketsProvider provider;
  vrxtest::CTransferServices below;
  CDistributionServices services(&below);
  vrxtest::CTestHubInstance hub(nullptr, &services);
  vrxtest::CAgentsFront front(hub.Get());
  hub->SetWebFront(&front);
  if (!hub->StartConnectionsServer(&provider, "127.0.0.1", iPort)) {
    std::fprintf(stderr, "file_transfer_end: cannot serve on port %d\n", iPort);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  (void)Serve(provider.Listener(), hub.Get(), [&] {
    front.m_vConnections.clear();
    return false;
  });
  hub->DisconnectEverything();
  hub->SetWebFront(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return Send(argv[2], std::atoi(argv[3]));
  if (argc == 7 && std::strcmp(argv[1], "receive") == 0)
    return Receive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  if (argc == 3 && std::strcmp(argv[1], "http") == 0) return ServeHttp(std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: %s send PEER_ADDRESS UDP_PORT | receive LOCAL_ADDRESS TCP_PORT UDP_PORT NAME OUTPUT | "
               "http PORT\n",
               argv[0]);
  return 2;
}
