// dnsmasq on the file the writer makes serves the DHCP client that CDHCP
// starts: a child process makes a network and mount namespace (the
// server's side, eth0 at 192.168.1.1) and a grandchild a second network
// namespace (the client's side) at the other end of the veth. The client's
// script is the test's own, bind-mounted in the private mount namespace, so
// nothing of the host is configured or written.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/SystemActions.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetworkInterfaceConfig.h"
#include "links/netconfig/NetworkLaunchers.h"
#include "support/links/namespace_child.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

extern char** environ;

namespace {

using vrxtest::ReadFile;

constexpr int kSkipped = vrxtest::kNamespaceSkipped;

int Shell(const std::string& s) { return system(s.c_str()) == 0 ? 0 : 1; }

// The client's side: its own network namespace, the veth end moved in by
// the parent, then CDHCP until the script reports an address.
int Client(const std::string& sOut, int fdReady, int fdGo) {
  if (unshare(CLONE_NEWNET) != 0) return kSkipped;
  char ch = 1;
  if (write(fdReady, &ch, 1) != 1 || read(fdGo, &ch, 1) != 1) return 2;
  if (Shell("ip link set lo up && ip link set peer0 up") != 0) return 3;
  CDHCP dhcp;
  if (!dhcp.Start("peer0")) return 4;
  const bool bBound = vrxtest::WaitUntil([&] { return ReadFile(sOut + "/events").find("bound") != std::string::npos; }, 60);
  Shell("ip -o -4 addr show peer0 > " + sOut + "/client-addr");
  (void)dhcp.Terminate(true);
  return bBound ? 0 : 5;
}

int Server(const std::string& sOut) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return kSkipped;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipped;
  // The client's script: records each event and takes the address.
  if (const int iScript = vrxtest::BindRecordingDHCPScript(sOut)) return iScript;
  if (Shell("ip link set lo up && ip link add eth0 type veth peer name peer0 && ip link set eth0 up") != 0)
    return kSkipped;
  (void)mu::SetSystemActions(nullptr);
  const std::string sSbin = mu::UnitPath(std::string("/sbin"));
  (void)mkdir(sSbin.c_str(), 0755);
  (void)unlink((sSbin + "/udhcpc").c_str());
  if (symlink("/sbin/udhcpc", (sSbin + "/udhcpc").c_str()) != 0) return 2;

  SStaticNetworkConfig config;
  config.m_wsHostAddress = L"192.168.1.1";
  config.m_wsSubnetMask = L"255.255.255.0";
  if (!lni::ConfigureManualParameters("eth0", config, false)) return 6;
  vrxtest::MakeParentFolders(mu::UnitPath(std::string(CTrackDNSMasq::kConfigFile)));
  if (!CTrackDNSMasq::CreateDNSMasqConfigurationFile("192.168.1.1", "ppp0", "eth0")) return 7;
  const std::string sConf = mu::UnitPath(std::string(CTrackDNSMasq::kConfigFile));
  // dnsmasq in the foreground with its pid, lease and log files in the
  // test's folder, no name service.
  std::vector<std::string> vArgs = {"/usr/sbin/dnsmasq", "-k", "-C", sConf, "-p", "0",
                                    "--pid-file=" + sOut + "/dnsmasq.pid",
                                    "--dhcp-leasefile=" + sOut + "/leases", "--log-facility=" + sOut + "/dnsmasq.log"};
  std::vector<char*> vArgv;
  for (std::string& s : vArgs) vArgv.push_back(&s[0]);
  vArgv.push_back(nullptr);
  pid_t pidServer = -1;
  if (posix_spawn(&pidServer, vArgv[0], nullptr, nullptr, vArgv.data(), environ) != 0) return 8;

  int afdReady[2], afdGo[2];
  if (pipe(afdReady) != 0 || pipe(afdGo) != 0) return 2;
  const pid_t pidClient = fork();
  if (pidClient == 0) _exit(Client(sOut, afdReady[1], afdGo[0]));
  char ch = 0;
  int iResult = 9;
  if (read(afdReady[0], &ch, 1) == 1 && Shell("ip link set peer0 netns " + std::to_string(pidClient)) == 0) {
    (void)!write(afdGo[1], &ch, 1);
    int iStatus = 0;
    (void)waitpid(pidClient, &iStatus, 0);
    iResult = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 10;
  } else {
    kill(pidClient, SIGKILL);
    (void)waitpid(pidClient, nullptr, 0);
  }
  kill(pidServer, SIGTERM);
  (void)waitpid(pidServer, nullptr, 0);
  return iResult;
}

TEST(NetConfigDHCPTest, DnsmasqOnTheWrittenFileServesTheClientThatCDHCPStarts) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0 || access("/sbin/udhcpc", X_OK) != 0 ||
      access("/etc/udhcpc/default.script", F_OK) != 0)
    GTEST_SKIP() << "dnsmasq or udhcpc is not installed";
  vrxtest::TempDir out;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(Server(out.Path()));
  int iStatus = 0;
  ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
  ASSERT_TRUE(WIFEXITED(iStatus));
  if (WEXITSTATUS(iStatus) == kSkipped) GTEST_SKIP() << "the kernel refused a network or mount namespace";
  ASSERT_EQ(0, WEXITSTATUS(iStatus)) << ReadFile(out.File("events"));
  // The range of 192.168.1.1 is .2 to .254.
  const std::string sEvents = ReadFile(out.File("events"));
  EXPECT_NE(std::string::npos, sEvents.find("bound 192.168.1.")) << sEvents;
  const std::string sAddr = ReadFile(out.File("client-addr"));
  EXPECT_NE(std::string::npos, sAddr.find("inet 192.168.1.")) << sAddr;
  EXPECT_EQ(std::string::npos, sAddr.find("inet 192.168.1.1/")) << sAddr;
  EXPECT_NE(std::string::npos, ReadFile(out.File("leases")).find("192.168.1.")) << ReadFile(out.File("leases"));
}

}  // namespace
