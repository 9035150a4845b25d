// Two running units, A the client of B's server, secure over TCP and over
// the loss-less stream: A's parameters name B by a name its hosts file
// maps, B's certificate is in A's trusted certificates, and A checks B's
// certificate against that name. Both run in a network namespace the test
// makes, on one address of a veth link (their traffic goes over the
// namespace's loopback), each on its own unit root. dumpcap records the
// traffic; tshark, with B's key alone, decrypts it and the units' messages
// are read back from it in both directions. With another certificate of
// the same name trusted, A refuses B with alert 42 and no message passes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/private_network.h"

namespace vrxtest {
namespace {

const char kDataFolder[] = "/etc/velmarix/data/VRX";
const char kServerName[] = "unit-b.test";
const char kAddress[] = "10.61.0.1";

std::string DataFile(const std::string& sRoot, const std::string& sName) { return sRoot + kDataFolder + "/" + sName; }

// A unit's parameters, as its first start wrote them, changed to connect
// to B by name, securely, over the given transport ("TCP", or "UDP" for the
// loss-less stream); the name in its hosts file.
bool WriteClientParameters(const std::string& sRoot, const std::string& sTransport) {
  return ReplaceInFile(DataFile(sRoot, "DeviceApplicationParameters.xml"),
                       {{"<vrx:ConnectionType>Connection as a server</vrx:ConnectionType><vrx:ServerAddress/>"
                         "<vrx:ConnectPeers>False</vrx:ConnectPeers><vrx:TransportProtocol>UDP</vrx:TransportProtocol>",
                         "<vrx:ConnectionType>Connection to server</vrx:ConnectionType><vrx:ServerAddress>" +
                             std::string(kServerName) +
                             "</vrx:ServerAddress><vrx:ConnectPeers>False</vrx:ConnectPeers><vrx:TransportProtocol>" +
                             sTransport + "</vrx:TransportProtocol>"},
                        {"<vrx:Secure>False</vrx:Secure>", "<vrx:Secure>True</vrx:Secure>"}}) &&
         WriteFile(sRoot + "/etc/hosts", std::string(kAddress) + " " + kServerName + "\n");
}

// A datagram to the discard port of loopback, which the capture records
// after everything sent before it.
constexpr int kMarkerPort = 9;
void SendEndMarker() {
  const int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (iSocket < 0) return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMarkerPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)sendto(iSocket, "end", 3, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  close(iSocket);
}

bool Contains(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

struct SPairRun {
  std::string sClientOutput;            // A's log lines as echoed
  std::string sServerOutput;            // B's
  std::string sServerLog;               // B's mediaunit.log after its end
  std::vector<std::string> vMessages;   // "C kind" / "S kind", read from the capture
  bool bServerCertificateSeen = false;  // B's certificate message is in the capture
  std::string sStreamSummary;           // the stream's sessions and packets taken from the capture
  std::string sSkip;                    // why the pair could not run here
};

class TwoUnitsTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProvisionCredentials(Root("b"), kServerName));
    ASSERT_TRUE(ProvisionCredentials(Root("a"), "unit-a.test"));
    // A certificate for B's name that B does not have.
    ASSERT_TRUE(ProvisionCredentials(Root("other"), kServerName));
    // A's first start, with no link to anywhere, writes its parameters
    // (and its device ID) as a server's.
    const std::string sWhy = RunInPrivateNetwork([&] {
      const std::string sOutput = m_dir.File("a-first.txt");
      CUnitRun a(Root("a"), FreeTcpPort(), sOutput, {"-nousbroleio"});
      ASSERT_TRUE(a.WaitForLoop(1)) << ReadFile(sOutput);
      ASSERT_TRUE(WaitUntil([&] {
        return Contains(ReadFile(DataFile(Root("a"), "DeviceApplicationParameters.xml")), "<vrx:Secure>False");
      }));
      (void)a.Terminate();
    });
    if (!sWhy.empty()) GTEST_SKIP() << sWhy;
  }
  std::string Root(const std::string& sUnit) const { return m_dir.File(sUnit); }

  // The messages of a capture, decrypted with B's key; the stream's data
  // packets are first laid out as one TCP conversation for tshark.
  std::vector<std::string> ReadMessages(const std::string& sPcap, bool bStream, int iPort, bool& bCertificateSeen,
                                        std::string& sStreamSummary) {
    const std::string sScript = std::string(VRX_SOURCE_DIR) + "/tests/e2e/unit_messages.py";
    std::string sTLSPcap = sPcap;
    std::string sServer = std::string(kAddress) + "," + std::to_string(iPort);
    if (bStream) {
      // UDP's own payload field: whatever dissector a port of the pair
      // calls for, the bytes are there.
      std::string sFields;
      EXPECT_EQ(RunTool({"/usr/bin/tshark", "-n", "-r", sPcap, "-Y", "udp.port==" + std::to_string(iPort + 1), "-T",
                         "fields", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "udp.payload"},
                        &sFields),
                0);
      EXPECT_TRUE(WriteFile(m_dir.File("fields.txt"), sFields));
      EXPECT_EQ(RunTool({"/usr/bin/python3", sScript, "stream", m_dir.File("fields.txt"), std::to_string(iPort + 1),
                         m_dir.File("segments.txt")},
                        &sStreamSummary),
                0)
          << sStreamSummary;
      sTLSPcap = m_dir.File("stream.pcap");
      EXPECT_EQ(RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/security/tls/tls_capture.py",
                         m_dir.File("segments.txt"), sTLSPcap}),
                0);
      iPort = 4433;  // where tls_capture.py puts the server
      sServer = "127.0.0.1,4433";
    }
    const std::string sKeys = "tls.keys_list:" + sServer + ",tls," + DataFile(Root("b"), "ServerPrivateKey.pem");
    const std::string sDecode = "tcp.port==" + std::to_string(iPort) + ",tls";
    std::string sCertificates;
    EXPECT_EQ(RunTool({"/usr/bin/tshark", "-n", "-r", sTLSPcap, "-d", sDecode, "-Y", "tls.handshake.type==11"},
                      &sCertificates),
              0);
    bCertificateSeen = !sCertificates.empty();
    std::string sFollow;
    EXPECT_EQ(
        RunTool({"/usr/bin/tshark", "-n", "-r", sTLSPcap, "-d", sDecode, "-o", sKeys, "-q", "-z", "follow,tls,raw,0"},
                &sFollow),
        0);
    EXPECT_TRUE(WriteFile(m_dir.File("follow.txt"), sFollow));
    std::string sMessages;
    EXPECT_EQ(RunTool({"/usr/bin/python3", sScript, "messages", m_dir.File("follow.txt")}, &sMessages), 0);
    return SplitLines(sMessages);
  }

  // B serving, A connecting over the transport with the given certificate
  // as its only trust, until fnDone holds on A's and B's output; then A
  // ends, then B.
  SPairRun RunPair(const std::string& sTransport, const std::string& sTrusted,
                   const std::function<bool(const std::string& sA, const std::string& sB)>& fnDone) {
    SPairRun run;
    const std::string sWhy = RunWithLinksInPrivateNetwork([&](std::string& sSkip) {
      if (!Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"})) {
        sSkip = "cannot make a veth pair in the test namespace";
        return;
      }
      ASSERT_TRUE(Ip({"addr", "add", std::string(kAddress) + "/24", "dev", "v0"}) && Ip({"link", "set", "v1", "up"}) &&
                  Ip({"link", "set", "v0", "up"}));
      ASSERT_TRUE(
          WaitUntil([] { return Contains(ShellOutput(std::string(FindIpProgram()) + " -br link show v0"), " UP "); }));
      const int iPort = FreeTcpPort();
      const std::string sPcap = m_dir.File(sTransport + ".pcapng");
      CChildProgram capture;
      ASSERT_TRUE(capture.Start({"/usr/bin/dumpcap", "-q", "-i", "lo", "-w", sPcap}, false, m_dir.File("dumpcap.txt")));
      struct stat st = {};
      ASSERT_TRUE(WaitUntil([&] { return stat(sPcap.c_str(), &st) == 0 && st.st_size > 0; }, 60))
          << ReadFile(m_dir.File("dumpcap.txt"));

      const std::string sRootA = Root("a-" + sTransport + "-" + std::to_string(++m_iRun));
      ASSERT_EQ(RunTool({"/bin/cp", "-r", Root("a"), sRootA}), 0);
      ASSERT_TRUE(RemoveTree(sRootA + CUnitRun::kLogFile));  // the first start's
      ASSERT_TRUE(WriteClientParameters(sRootA, sTransport))
          << ReadFile(DataFile(sRootA, "DeviceApplicationParameters.xml"));
      ASSERT_EQ(RunTool({"/bin/cp", sTrusted, DataFile(sRootA, "TrustedCertificates.pem")}), 0);
      const std::string sOutA = m_dir.File("a-out.txt");
      const std::string sOutB = m_dir.File("b-out.txt");
      const std::string sLogB = Root("b") + CUnitRun::kLogFile;
      (void)RemoveTree(sLogB);
      {
        CUnitRun b(Root("b"), iPort, sOutB, {"-nousbroleio"});
        ASSERT_TRUE(b.WaitForLoop(1)) << ReadFile(sOutB);
        {
          CUnitRun a(sRootA, iPort, sOutA, {"-nousbroleio"});
          ASSERT_TRUE(a.WaitForLoop(1)) << ReadFile(sOutA);
          EXPECT_TRUE(WaitUntil([&] { return fnDone(ReadFile(sOutA), ReadFile(sOutB)); }, 120))
              << "A:\n"
              << ReadFile(sOutA) << "\nB:\n"
              << ReadFile(sOutB);
          (void)a.Terminate();
        }
        // B's session ends with A's connection (the stream's ends later,
        // at its silence timeout).
        if (sTransport == "TCP") {
          EXPECT_TRUE(WaitUntil([&] { return Contains(ReadFile(sOutB), "Disconnecting secure session."); }, 60))
              << ReadFile(sOutB);
        }
        (void)b.Terminate();
      }
      // The capture reads the kernel's buffer in blocks: it holds the whole
      // run once a datagram sent after it is in the file.
      EXPECT_TRUE(WaitUntil(
          [&] {
            SendEndMarker();
            std::string sCount;
            return RunTool({"/usr/bin/tshark", "-n", "-r", sPcap, "-Y", "udp.dstport==" + std::to_string(kMarkerPort)},
                           &sCount) == 0 &&
                   !sCount.empty();
          },
          120));
      capture.Stop();
      run.sClientOutput = ReadFile(sOutA);
      run.sServerOutput = ReadFile(sOutB);
      run.sServerLog = ReadFile(sLogB);
      run.vMessages = ReadMessages(sPcap, sTransport == "UDP", iPort, run.bServerCertificateSeen, run.sStreamSummary);
    });
    run.sSkip = sWhy;
    return run;
  }

  TempDir m_dir;
  int m_iRun = 0;
};

bool HasMessage(const SPairRun& run, const std::string& sLine) {
  for (const std::string& s : run.vMessages)
    if (s == sLine) return true;
  return false;
}

TEST_F(TwoUnitsTLS, ClientUnitTrustingTheServersCertificateExchangesMessagesOverTLS) {
  for (const char* szTransport : {"TCP", "UDP"}) {
    SCOPED_TRACE(szTransport);
    const SPairRun run = RunPair(
        szTransport, DataFile(Root("b"), "ServerCertificate.pem"), [](const std::string& sA, const std::string& sB) {
          // B took A's device records; A took B's handshake.
          return Contains(sB, "Device Rejection (internal permissions)") && Contains(sA, "Connection established from");
        });
    if (!run.sSkip.empty()) GTEST_SKIP() << run.sSkip;
    EXPECT_FALSE(Contains(run.sClientOutput, "Server certificate not verified")) << run.sClientOutput;
    EXPECT_FALSE(Contains(run.sClientOutput, "Sent Alert")) << run.sClientOutput;
    EXPECT_FALSE(Contains(run.sServerOutput, "Received alert")) << run.sServerOutput;
    // Read back from the capture with B's key: the wire is TLS both ways.
    for (const char* szLine : {"C Node Attributes", "C CaptureDeviceConfig", "S Node Attributes", "S Ready"})
      EXPECT_TRUE(HasMessage(run, szLine)) << szLine << "\n"
                                           << ::testing::PrintToString(run.vMessages) << "\n"
                                           << run.sStreamSummary;
    for (const std::string& s : run.vMessages) EXPECT_NE(s.rfind("? ", 0), 0u) << s;
    EXPECT_TRUE(run.bServerCertificateSeen) << run.sStreamSummary;
    // At the default level (warnings) the log has the beginning of the
    // conversation; the status line of a new TLS conversation is below it.
    if (std::string(szTransport) == "TCP") {
      EXPECT_TRUE(Contains(run.sServerLog, "Reliable Connection Beginning")) << run.sServerLog;
      EXPECT_FALSE(Contains(run.sServerLog, "New SSL Connection")) << run.sServerLog;
    }
  }
}

TEST_F(TwoUnitsTLS, ClientUnitRefusesAServerCertificateItDoesNotTrust) {
  for (const char* szTransport : {"TCP", "UDP"}) {
    SCOPED_TRACE(szTransport);
    const SPairRun run = RunPair(
        szTransport, DataFile(Root("other"), "ServerCertificate.pem"),
        [](const std::string& sA, const std::string&) { return Contains(sA, "Server certificate not verified"); });
    if (!run.sSkip.empty()) GTEST_SKIP() << run.sSkip;
    EXPECT_TRUE(Contains(run.sClientOutput, std::string("Name=\"") + kServerName + "\"")) << run.sClientOutput;
    EXPECT_TRUE(Contains(run.sClientOutput, "Sent Alert Level=\"2\" Description=\"42\"")) << run.sClientOutput;
    EXPECT_FALSE(Contains(run.sClientOutput, "Connection established from")) << run.sClientOutput;
    EXPECT_FALSE(Contains(run.sServerOutput, "Device Rejection")) << run.sServerOutput;
    // B's certificate went out, and not one message, in either direction,
    // made it past the handshake.
    EXPECT_TRUE(run.bServerCertificateSeen);
    EXPECT_TRUE(run.vMessages.empty()) << ::testing::PrintToString(run.vMessages);
  }
}

}  // namespace
}  // namespace vrxtest
