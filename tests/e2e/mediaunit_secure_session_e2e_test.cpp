// The running unit serves the own secure packet session on its messaging
// port: a client-role wrapper of the unit's own code over real TCP, and a
// Python client written from the protocol's tables, each log in with XML
// inside the session and get the plain "vrx:" reply; the unit logs the new
// secure conversation and its confirmation, and a capture of the loopback
// traffic holds the session's packets but no "vrx:" in the clear.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "messaging/connection/BufferedConnectionReader.h"
#include "security/securesession/SecureInternetConnection.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/security/socket_connection.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace vrxtest {
namespace {

std::string LoginMessages() {
  const std::string sMessage = "<vrx:Message xmlns:vrx=\"http://www.velmarix.com/VRX\">";
  return sMessage +
         "<vrx:MonitorIdentification><vrx:UserName>admin</vrx:UserName><vrx:Password>admin"
         "</vrx:Password></vrx:MonitorIdentification></vrx:Message>" +
         sMessage + "<vrx:MaintenanceMessage vrx:Type=\"Test Message\"/></vrx:Message>";
}

const char kTestReply[] = "<vrx:MaintenanceMessage vrx:Type=\"Test Message Received\"/>";

// The login through a client-role wrapper over TCP; what came back decoded.
std::string LoginThroughWrapper(int iPort) {
  CStaticStickyImpl<CSocketTestConnection> socket;
  if (!socket.Open(iPort)) return "<no connection>";
  CBufferedConnectionReader reader(&socket, 131072);
  CSecureInternetConnection* pWrapper = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
  pWrapper->AddRef();
  pWrapper->SetWrappedConnection(&socket, &reader);
  const std::string sLogin = LoginMessages();
  std::string sReceived;
  if (pWrapper->Send(sLogin.data(), static_cast<int>(sLogin.size()), nullptr) == static_cast<int>(sLogin.size())) {
    // Bounded: the unit answers at once on loopback, a loaded machine
    // within seconds.
    for (int i = 0; i < 600 && sReceived.find(kTestReply) == std::string::npos; ++i) {
      socket.WaitReadable(100);
      for (;;) {
        const IConnection::EReadQueueStatus eStatus = pWrapper->GetReadQueueStatus();
        if (eStatus == IConnection::ReadQueueEnded) i = 600;
        if (eStatus != IConnection::ReadQueueHasInput) break;
        char aBuffer[4096];
        const int n = pWrapper->Receive(aBuffer, sizeof(aBuffer));
        if (n <= 0) break;
        sReceived.append(aBuffer, static_cast<size_t>(n));
      }
    }
  }
  pWrapper->Release();
  return sReceived;
}

// The bytes of every payload line tshark printed (hex, one packet a line).
std::string CapturedBytes(const std::string& sFile) {
  std::string sBytes;
  const std::string sText = ReadFile(sFile);
  int iHigh = -1;
  for (char c : sText) {
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) {
      iHigh = -1;  // a packet's hex ends at a tab or line end
      continue;
    }
    if (iHigh < 0) {
      iHigh = v;
    } else {
      sBytes.push_back(static_cast<char>(iHigh * 16 + v));
      iHigh = -1;
    }
  }
  return sBytes;
}

void SendUdpDatagram(int iPort, const std::string& sData) {
  const int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)sendto(iSocket, sData.data(), sData.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  close(iSocket);
}

class MediaUnitSecureSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new TempDir();
    s_iPort = FreeTcpPort();
    s_pUnit = new CUnitRun(s_pDir->File("root"), s_iPort, s_pDir->File("out.txt"), {"-nousbroleio"});
    s_bReady = s_pUnit->WaitForLoop(1);
  }
  static void TearDownTestSuite() {
    delete s_pUnit;
    delete s_pDir;
  }
  static std::string Log() { return ReadFile(s_pDir->File("root") + CUnitRun::kLogFile); }
  static size_t Count(const std::string& sText, const std::string& sIn) {
    size_t n = 0;
    for (size_t at = sIn.find(sText); at != std::string::npos; at = sIn.find(sText, at + 1)) ++n;
    return n;
  }
  void SetUp() override { ASSERT_TRUE(s_bReady) << ReadFile(s_pDir->File("out.txt")); }

  static TempDir* s_pDir;
  static CUnitRun* s_pUnit;
  static int s_iPort;
  static bool s_bReady;
};

TempDir* MediaUnitSecureSession::s_pDir = nullptr;
CUnitRun* MediaUnitSecureSession::s_pUnit = nullptr;
int MediaUnitSecureSession::s_iPort = 0;
bool MediaUnitSecureSession::s_bReady = false;

TEST_F(MediaUnitSecureSession, WrapperLoginGetsThePlainReplyAndTheCaptureShowsNoXML) {
  // tshark on the loopback prints every payload of the unit's port (and of
  // a probe port that tells when the capture runs) as it comes.
  const int iProbePort = FreeTcpPort();
  const std::string sCapture = s_pDir->File("capture.txt");
  const std::string sCaptureLog = s_pDir->File("tshark.txt");
  const pid_t pidCapture = SpawnWithOutput(
      {"/usr/bin/tshark", "-i", "lo", "-l", "-f",
       "tcp port " + std::to_string(s_iPort) + " or udp port " + std::to_string(iProbePort), "-T", "fields", "-e",
       "tcp.payload", "-e", "udp.payload"},
      sCapture, sCaptureLog);
  ASSERT_GT(pidCapture, 0);
  const std::string sProbe = "capture probe";
  int iPolls = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (iPolls++ % 100 == 0) SendUdpDatagram(iProbePort, sProbe);
        return CapturedBytes(sCapture).find(sProbe) != std::string::npos;
      },
      60))
      << ReadFile(sCaptureLog);

  const std::string sReceived = LoginThroughWrapper(s_iPort);
  EXPECT_NE(sReceived.find(kTestReply), std::string::npos) << sReceived;
  // The packets reach the capture's output a little later.
  WaitUntil([&] { return CapturedBytes(sCapture).find("\xCE\xED\x01") != std::string::npos; }, 20);
  kill(pidCapture, SIGINT);
  waitpid(pidCapture, nullptr, 0);
  std::string sPackets = CapturedBytes(sCapture);
  for (size_t at = sPackets.find(sProbe); at != std::string::npos; at = sPackets.find(sProbe))
    sPackets.erase(at, sProbe.size());
  // The session's packets were captured both ways (their magic), the XML
  // and the password were not.
  EXPECT_NE(sPackets.find("\xCE\xED\x01"), std::string::npos)
      << ReadFile(sCaptureLog) << ReadFile(sCapture).substr(0, 2000);
  EXPECT_GT(sPackets.size(), LoginMessages().size() + sReceived.size());
  EXPECT_EQ(sPackets.find("vrx:"), std::string::npos);
  EXPECT_EQ(sPackets.find("admin"), std::string::npos);
  // No error report of the session in the unit's log.
  EXPECT_EQ(Log().find("ReceiveSecurePacket"), std::string::npos) << Log();
}

// Refused packets are logged as errors and end that conversation; the unit
// goes on serving the next one.
TEST_F(MediaUnitSecureSession, RefusedPacketsAreLoggedAndTheUnitGoesOn) {
  struct {
    const char* szName;
    std::string sSecond;  // after a connection request
    const char* szReport;
  } cases[] = {
      {"length 131073", std::string("\xCE\xED\x01\x00\x02\x00\x01", 7) + std::string(1, '\0'), "Fetch buffer overflow"},
      {"length 16", std::string("\xCE\xED\x01\x00\x00\x00\x10\x00", 8), "Fetch buffer underflow"},
      {"ciphertext 12a", std::string("\xCE\xED\x01\x00\x00\x00\x16", 7) + std::string(7, '\0') +
                             std::string("\x00\x04" "12a \0\0", 8),
       "Key confirmation refused - malformed ciphertext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    CStaticStickyImpl<CSocketTestConnection> socket;
    ASSERT_TRUE(socket.Open(s_iPort));
    const std::string sRequest = std::string("\xCE\xED\x01\x00\x00\x00\x11", 7) + std::string(7, '\0') +
                                 std::string("\x00\x01\x00", 3);
    ASSERT_EQ(socket.Send(sRequest.data(), static_cast<int>(sRequest.size()), nullptr), 17);
    ASSERT_TRUE(socket.WaitReadable(30000));  // the key request
    ASSERT_EQ(socket.Send(c.sSecond.data(), static_cast<int>(c.sSecond.size()), nullptr),
              static_cast<int>(c.sSecond.size()));
    EXPECT_TRUE(WaitUntil([&] { return Log().find(c.szReport) != std::string::npos; }, 30)) << Log();
    EXPECT_NE(LoginThroughWrapper(s_iPort).find(kTestReply), std::string::npos);
  }
}

TEST_F(MediaUnitSecureSession, PythonPeerFromTheTablesLogsIn) {
  ASSERT_TRUE(WriteFile(s_pDir->File("login.xml"), LoginMessages()));
  std::string sOut;
  EXPECT_EQ(RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/secure_session_peer.py",
                     std::to_string(s_iPort), s_pDir->File("login.xml")},
                    &sOut),
            0)
      << sOut;
  // The unit's public modulus is a 1024-bit number.
  EXPECT_NE(sOut.find("HANDSHAKE 1 3 4 2 MODULUS-DIGITS 30"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("CHECKSUMS OK"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find(kTestReply), std::string::npos) << sOut;
  // Neither client made the unit end with a crash report.
  EXPECT_EQ(Log().find("Error RSA"), std::string::npos);
  EXPECT_EQ(Log().find("Error BIGINT"), std::string::npos);
}

}  // namespace
}  // namespace vrxtest
