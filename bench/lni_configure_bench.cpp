// lni::ConfigureManualParameters (address, mask, broadcast, gateway and the
// policy routing, then its removal) per second on a veth eth0, against
// iproute2's "ip" doing the same steps, in a network and mount namespace a
// child process makes for itself; prints both rates and their ratio.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/SystemActions.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetworkInterfaceConfig.h"

namespace {

// Each side makes this many configure-and-remove rounds, and its rate is this count over the
// elapsed seconds: 100 rounds in 0.5 s give 200/s.
constexpr int kRounds = 100;

double Seconds(std::chrono::steady_clock::time_point tStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

// Returns the status from system(), which is 0 only when the shell's last command succeeded; a
// chain joined with && stops at its first failure and so gives nonzero.
int Run(const std::string& s) { return system(s.c_str()); }

// In the child: both rates into the pipe, or nothing when the kernel
// refuses the namespaces.
void MeasureInNamespaces(int fdOut) {
  char szRoot[] = "/tmp/vrxbench.XXXXXX";
  if (!mkdtemp(szRoot)) return;
  const std::string sRoot = szRoot;
  // The mounts are made private before the bind mount below; where "/" is shared, that mount would
  // otherwise spread to the machine's own mount namespace.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return;
  (void)mkdir((sRoot + "/iproute2").c_str(), 0755);
  (void)mkdir((sRoot + "/sbin").c_str(), 0755);
  // ip looks up table names in rt_tables, so the "100 eth0" entry is what lets "table eth0" in the
  // commands below resolve.
  if (FILE* f = fopen((sRoot + "/iproute2/rt_tables").c_str(), "w")) {
    fputs("255 local\n254 main\n253 default\n0 unspec\n100 eth0\n", f);
    fclose(f);
  }
  if (mount((sRoot + "/iproute2").c_str(), "/etc/iproute2", nullptr, MS_BIND, nullptr) != 0) return;
  if (symlink("/sbin/ip", (sRoot + "/sbin/ip").c_str()) != 0) return;
  // A veth end has carrier only while its peer is up too, so both are brought up before any route
  // goes through eth0.
  if (Run("ip link set lo up && ip link add eth0 type veth peer name peer0 && ip link set eth0 up && "
          "ip link set peer0 up") != 0)
    return;
  mu::SetUnitRoot(sRoot);
  (void)mu::SetSystemActions(&mu::MachineSystemActions());

  SStaticNetworkConfig config;
  config.m_wsHostAddress = L"10.0.0.5";
  config.m_wsSubnetMask = L"255.255.255.0";
  config.m_wsBroadcastAddress = L"10.0.0.255";
  config.m_wsGatewayAddress = L"10.0.0.1";
  auto tStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    (void)lni::ConfigureManualParameters("eth0", config, false);
    (void)lni::SetSourceRoute2Script("eth0", "10.0.0.5", "eth0", "10.0.0.1", false, 24);
    lni::DeconfigureInterface("eth0");
  }
  const double dOurs = kRounds / Seconds(tStart);

  tStart = std::chrono::steady_clock::now();
  // A round costs one shell and eight ip processes. Flushing the last address also makes the
  // kernel drop the device's routes, so the next round can add the same default route again.
  for (int i = 0; i < kRounds; ++i) {
    (void)Run("ip addr add 10.0.0.5/24 broadcast 10.0.0.255 dev eth0 && ip route add default via 10.0.0.1 dev eth0 && "
              "ip route add table eth0 to 10.0.0.0/24 dev eth0 && "
              "ip route add table eth0 default scope global via 10.0.0.1 dev eth0 && "
              "ip rule add from 10.0.0.5 table eth0 && ip route flush table eth0 && "
              "ip rule del from 10.0.0.5 table eth0 && ip addr flush dev eth0");
  }
  const double dIp = kRounds / Seconds(tStart);
  (void)Run("rm -rf " + sRoot);
  // Both rates go in one 16-byte write, so the parent reads either the pair or, after an early
  // return here, end of file.
  const double ad[2] = {dOurs, dIp};
  (void)!write(fdOut, ad, sizeof(ad));
}

void BM_LniConfigureManualVsIp(benchmark::State& state) {
  double dOurs = 0, dIp = 0;
  for (auto _ : state) {
    int afd[2];
    if (pipe(afd) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(afd[0]);
      MeasureInNamespaces(afd[1]);
      // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
      // otherwise run or be flushed twice.
      _exit(0);
    }
    // The parent must drop its own write end first: with it open, a child that exits without
    // writing would leave the read below waiting forever.
    close(afd[1]);
    double ad[2] = {0, 0};
    const bool bRead = read(afd[0], ad, sizeof(ad)) == static_cast<ssize_t>(sizeof(ad));
    close(afd[0]);
    int iStatus = 0;
    (void)waitpid(pid, &iStatus, 0);
    if (!bRead) {
      state.SkipWithError("the kernel refused a network or mount namespace");
      return;
    }
    dOurs = ad[0];
    dIp = ad[1];
  }
  state.counters["lni_per_s"] = dOurs;
  state.counters["ip_per_s"] = dIp;
  state.counters["ratio"] = dIp > 0 ? dOurs / dIp : 0;
  std::printf("lni::ConfigureManualParameters %.1f/s, ip %.1f/s, ratio %.2f\n", dOurs, dIp, dIp > 0 ? dOurs / dIp : 0);
}
// One iteration already holds all rounds of both sides, so the library is kept from repeating it.
BENCHMARK(BM_LniConfigureManualVsIp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
