// The network time client over real sockets, through the unit's socket
// provider and multiplexer. The SNTP port is fixed (123), so each test runs
// on a thread of its own inside a fresh network namespace, where the
// servers it starts on 127.0.0.3 are seen by nobody else: chronyd serving
// its own clock (and never setting it), and a crafted responder that sends
// bad replies before a good one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/core/recording_xml_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/dns_test_support.h"
#include "support/transport/earth_time_test_support.h"
#include "support/transport/private_network.h"
#include "support/transport/socket_test_support.h"
#include "transport/EarthTime.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

using namespace vrxtest;

const char* const kServerAddress = "127.0.0.3";

// True once the server answers a plain SNTP request with its time (not
// unsynchronised, no kiss-o'-death).
bool ServerAnswers(CChildProgram& rServer) {
  CLoopbackUdp client("127.0.0.1");
  std::string sRequest(48, '\0');
  sRequest[0] = 0x23;
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < tEnd && rServer.IsRunning()) {
    client.SendTo(kServerAddress, 123, sRequest);
    std::string sReply;
    int iFrom = 0;
    if (client.Receive(sReply, iFrom, 100) && iFrom == 123 && sReply.size() >= 48 &&
        (static_cast<unsigned char>(sReply[0]) >> 6) != 3 && sReply[1] != 0)
      return true;
  }
  return false;
}

// What one run of the earth time needs on the namespace's thread: the real
// provider on a multiplexer that the test pumps.
class CEarthTimeRig {
 public:
  CEarthTimeRig() {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_pEarth = new AutoDeleteThreadObjectImpl<CEarthTime>();
    m_pEarth->SetXMLLogger(&m_logger);
    m_pEarth->SetGlobalTimeProbe(&m_probes);
    m_pEarth->SetTimestampSyncProbe(&m_probes);
    m_pEarth->SetTimeServer(kServerAddress);
  }
  ~CEarthTimeRig() {
    m_pEarth->Disconnect();
    m_pEarth.Reset();
  }
  // As the hub starts it without an interface list: any interface and address.
  void Start() { m_pEarth->HandleNewNetworkAddress(&m_provider, L"", NIT_Unknown, 0, ""); }
  // Serves every datagram already waiting, and returns.
  void Drain() {
    while (m_listener.Wait(0) == ISocketTrafficListener::WaitServed) {
    }
  }
  bool PumpUntilTime() {
    return PumpUntil(m_listener, [this] { return m_probes.Count() > 0; }, 10000);
  }

  CSocketTrafficListener m_listener;
  CSocketConnectionsProvider m_provider;
  CRecordingXMLLogger m_logger;
  CRecordingTimeProbes m_probes;
  CStickyPtr<CEarthTime> m_pEarth;
};

std::vector<std::string> ClockActions() {
  std::vector<std::string> v;
  for (const std::string& s : Recorder().Actions())
    if (s.rfind("clock", 0) == 0 || s.rfind("rtc", 0) == 0) v.push_back(s);
  return v;
}

void RunInNamespace(const std::function<void()>& fn) {
  const std::string sWhy = RunInPrivateNetwork(fn);
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

const char* FindChronyd() {
  for (const char* sz : {"/usr/sbin/chronyd", "/sbin/chronyd", "/usr/bin/chronyd"})
    if (access(sz, X_OK) == 0) return sz;
  return nullptr;
}

TEST(EarthTimeOnTheNetwork, TheGlobalTimeOfARealServerIsTheMachinesClock) {
  const char* szChronyd = FindChronyd();
  if (!szChronyd) GTEST_SKIP() << "chronyd is not installed (scripts/install-deps.sh installs it)";
  RunInNamespace([&] {
    TempDir dir;
    // Its own clock as the reference, served on 127.0.0.3:123 only; no
    // command sockets, its own files; -x: it never touches the clock.
    ASSERT_TRUE(WriteFile(dir.File("chrony.conf"),
                          "local stratum 8\n"
                          "allow\n"
                          "bindaddress 127.0.0.3\n"
                          "port 123\n"
                          "cmdport 0\n"
                          "bindcmdaddress /\n"
                          "pidfile " + dir.File("chronyd.pid") + "\n"
                          "driftfile " + dir.File("chrony.drift") + "\n"));
    std::vector<std::string> vArgs = {szChronyd, "-x", "-d", "-f", dir.File("chrony.conf")};
    if (geteuid() == 0) vArgs.insert(vArgs.end(), {"-u", "root"});
    CChildProgram chronyd;
    ASSERT_TRUE(chronyd.Start(vArgs, false, dir.File("chronyd.log")));
    ASSERT_TRUE(ServerAnswers(chronyd)) << ReadFile(dir.File("chronyd.log"));

    CEarthTimeRig rig;
    rig.Start();
    ASSERT_TRUE(rig.PumpUntilTime()) << ReadFile(dir.File("chronyd.log"));
    const long long llNow = static_cast<long long>(time(nullptr));
    ASSERT_EQ(rig.m_probes.GlobalTimes().size(), 1u);
    EXPECT_LE(std::llabs(static_cast<long long>(rig.m_probes.GlobalTimes()[0]) - llNow), 1);
    EXPECT_TRUE(rig.m_pEarth->IsTimeObtained());

    // The pair: the server's midpoint is the machine's clock then, and the
    // local midpoint lies within the round trip before now.
    uint64_t ullServer = 0;
    long long llLocal = 0;
    ASSERT_TRUE(rig.m_pEarth->GetTimeSync(ullServer, llLocal));
    EXPECT_LE(llLocal, static_cast<long long>(mu::GetTimestamp()));
    std::vector<SLoggedMessage> vLogged = rig.m_logger.Find("Earth time");
    ASSERT_EQ(vLogged.size(), 1u);
    EXPECT_EQ(vLogged[0].Param("Server-Address"), kServerAddress);
    EXPECT_LE(std::stod(vLogged[0].Param("Transaction-Time")), 10.0);
    EXPECT_EQ(ClockActions(), std::vector<std::string>{});
  });
}

// The responder binds 127.0.0.3:123, another port of 127.0.0.3 and
// 127.0.0.4:123. For each case named on its command line it takes one
// request, sends that case's bad reply, says "bad <case>", waits for a line
// on its input, sends the good reply (seconds 1700000000 + the case's
// index) and says "good".
const char* const kResponder = R"PY(
import socket, struct, sys

NTP_TO_UNIX = 2208988800

def bound(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    s.settimeout(60)
    return s

server = bound("127.0.0.3", 123)
other_port = bound("127.0.0.3", 0)
other_host = bound("127.0.0.4", 123)

def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()

def reply(query, seconds, first=0x24, stratum=2, originate=None, length=48):
    r = bytearray(48)
    r[0] = first
    r[1] = stratum
    r[24:32] = query[40:48] if originate is None else originate
    stamp = struct.pack("!II", seconds + NTP_TO_UNIX, 0)
    r[32:40] = stamp
    r[40:48] = stamp
    return bytes(r[:length])

say("ready")
for index, case in enumerate(sys.argv[1:]):
    query, client = server.recvfrom(512)
    bad = 1600000000
    sender = server
    if case == "wrong-originate":
        o = bytearray(query[40:48])
        o[7] ^= 1
        data = reply(query, bad, originate=bytes(o))
    elif case == "leap-3":
        data = reply(query, bad, first=0xE4)
    elif case == "stratum-0":
        data = reply(query, bad, stratum=0)
    elif case == "short":
        data = reply(query, bad, length=47)
    elif case == "mode-3":
        data = reply(query, bad, first=0x23)
    elif case == "other-address":
        data, sender = reply(query, bad), other_host
    elif case == "other-port":
        data, sender = reply(query, bad), other_port
    else:
        raise SystemExit("unknown case " + case)
    sender.sendto(data, client)
    say("bad " + case)
    sys.stdin.readline()
    server.sendto(reply(query, 1700000000 + index), client)
    say("good")
)PY";

TEST(EarthTimeOnTheNetwork, BadRepliesAreRefusedAndTheGoodOneIsTaken) {
  RunInNamespace([&] {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("responder.py"), kResponder));
    const std::vector<std::string> vCases = {"wrong-originate", "leap-3",        "stratum-0",
                                             "short",           "mode-3",        "other-address",
                                             "other-port"};
    std::vector<std::string> vArgs = {"/usr/bin/python3", dir.File("responder.py")};
    vArgs.insert(vArgs.end(), vCases.begin(), vCases.end());
    CChildProgram responder;
    ASSERT_TRUE(responder.Start(vArgs, true));
    std::string sLine;
    ASSERT_TRUE(responder.ReadLine(sLine));
    ASSERT_EQ(sLine, "ready");

    for (size_t i = 0; i < vCases.size(); ++i) {
      SCOPED_TRACE(vCases[i]);
      CEarthTimeRig rig;
      rig.Start();
      ASSERT_TRUE(responder.ReadLine(sLine));
      ASSERT_EQ(sLine, "bad " + vCases[i]);
      // The bad reply is in the receiver's queue: once it is served, nothing
      // was told and the time is still unknown.
      rig.Drain();
      EXPECT_EQ(rig.m_probes.Count(), 0u);
      EXPECT_FALSE(rig.m_pEarth->IsTimeObtained());

      ASSERT_TRUE(responder.WriteLine("go"));
      ASSERT_TRUE(responder.ReadLine(sLine));
      ASSERT_EQ(sLine, "good");
      ASSERT_TRUE(rig.PumpUntilTime());
      EXPECT_EQ(rig.m_probes.GlobalTimes(),
                std::vector<uint32_t>{static_cast<uint32_t>(1700000000 + i)});
      EXPECT_TRUE(rig.m_pEarth->IsTimeObtained());
    }
    EXPECT_EQ(ClockActions(), std::vector<std::string>{});
  });
}

}  // namespace
