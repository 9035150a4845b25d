// The running unit serves the own secure packet session on its messaging
// port: a client-role wrapper of the unit's own code over real TCP, and a
// Python client written from the protocol's tables, each log in with XML
// inside the session and get the plain "vrx:" reply, and a capture of the
// loopback traffic holds the session's packets but no "vrx:" in the clear.
// The connections switches of the parameters file decide which of a plain,
// an own-session and a TLS monitor the unit answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <functional>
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

// A client-role wrapper of the unit's own code over one TCP connection.
class CWrapperPeer {
 public:
  CWrapperPeer() : m_pWrapper(new AutoDeleteThreadObjectImpl<CSecureInternetConnection>()) {}
  bool Open(int iPort) {
    if (!m_socket.Open(iPort)) return false;
    m_pReader.reset(new CBufferedConnectionReader(&m_socket, 131072));
    m_pWrapper->SetWrappedConnection(&m_socket, m_pReader.get());
    return true;
  }
  // Before the handshake the wrapper keeps it and sends it once confirmed.
  bool Send(const std::string& s) {
    return m_pWrapper->Send(s.data(), static_cast<int>(s.size()), nullptr) == static_cast<int>(s.size());
  }
  // Runs the wrapper on what arrives until fnDone holds, the unit ends the
  // connection or the tenths of seconds passed (by default a minute: a
  // loaded machine answers within seconds); fnDone's result.
  bool PumpUntil(const std::function<bool()>& fnDone, int iTenths = 600) {
    for (int i = 0; i < iTenths && !fnDone(); ++i) {
      m_socket.WaitReadable(100);
      for (;;) {
        const IConnection::EReadQueueStatus eStatus = m_pWrapper->GetReadQueueStatus();
        if (eStatus == IConnection::ReadQueueEnded) return fnDone();
        if (eStatus != IConnection::ReadQueueHasInput) break;
        char aBuffer[4096];
        const int n = m_pWrapper->Receive(aBuffer, sizeof(aBuffer));
        if (n <= 0) break;
        m_sReceived.append(aBuffer, static_cast<size_t>(n));
      }
    }
    return fnDone();
  }
  bool IsEstablished() const { return m_pWrapper->GetSessionState() == ESecureContentType::Data; }
  const std::string& Received() const { return m_sReceived; }

 private:
  CStaticStickyImpl<CSocketTestConnection> m_socket;
  std::unique_ptr<CBufferedConnectionReader> m_pReader;
  CStickyPtr<CSecureInternetConnection> m_pWrapper;
  std::string m_sReceived;
};

// The login through a client-role wrapper over TCP; what came back decoded.
std::string LoginThroughWrapper(int iPort) {
  CWrapperPeer peer;
  if (!peer.Open(iPort)) return "<no connection>";
  if (!peer.Send(LoginMessages())) return "<not sent>";
  (void)peer.PumpUntil([&] { return peer.Received().find(kTestReply) != std::string::npos; });
  return peer.Received();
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

namespace vrxtest {
namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kCertificateFile[] = "/etc/velmarix/data/VRX/ServerCertificate.pem";

// Whatever came on a plain connection within the time, as it came.
std::string ReadWhatCame(CSocketTestConnection& socket, int iMilliseconds) {
  std::string sReceived;
  while (socket.WaitReadable(iMilliseconds)) {
    char aBuffer[4096];
    const int n = socket.Receive(aBuffer, sizeof(aBuffer));
    if (n <= 0) break;
    sReceived.append(aBuffer, static_cast<size_t>(n));
  }
  return sReceived;
}

// The parameters file's text with a connections switch set; unchanged when
// the switch is not in it.
std::string WithSwitch(std::string sText, const std::string& sName, bool bOn) {
  const std::string sKey = "<vrx:" + sName + " vrx:Enable=\"";
  const size_t at = sText.find(sKey);
  if (at == std::string::npos) return sText;
  const size_t atValue = at + sKey.size();
  sText.replace(atValue, sText.find('"', atValue) - atValue, bOn ? "True" : "False");
  return sText;
}

// The connections switches of the unit's parameters file (a first start
// writes it with both on, each later start reads the changed one) decide
// who gets an answer: a plain XML monitor; an XML monitor inside the own
// secure session, whose handshake is secure and whose content counts as
// plain; a TLS monitor. Served ones are waited for; refused ones are
// checked after them, since the unit reads in order and what it would
// answer them would come first.
TEST(MediaUnitConnectionSwitches, TheParametersFileDecidesWhoIsServed) {
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = FreeTcpPort();
  ASSERT_TRUE(ProvisionCredentials(sRoot, "unit.test"));
  const struct {
    const char* szName;
    bool bSecure;
    bool bInsecure;
  } rows[] = {{"both on", true, true}, {"insecure off", true, false}, {"secure off", false, true}};
  size_t nRun = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.szName);
    if (nRun > 0) {
      const std::string sFile = sRoot + kParamsFile;
      const std::string sText = ReadFile(sFile);
      const std::string sChanged =
          WithSwitch(WithSwitch(sText, "Secure", row.bSecure), "Insecure", row.bInsecure);
      ASSERT_NE(sChanged, sText) << sText;
      ASSERT_TRUE(WriteFile(sFile, sChanged));
    }
    ++nRun;
    const std::string sOutput = dir.File("out" + std::to_string(nRun) + ".txt");
    CUnitRun run(sRoot, iPort, sOutput, {"-nousbroleio"});
    ASSERT_TRUE(run.WaitForLoop(nRun)) << ReadFile(sOutput);

    const std::string sLogin = LoginMessages();
    CStaticStickyImpl<CSocketTestConnection> plain;
    ASSERT_TRUE(plain.Open(iPort));
    ASSERT_EQ(plain.Send(sLogin.data(), static_cast<int>(sLogin.size()), nullptr), static_cast<int>(sLogin.size()));
    CWrapperPeer own;
    ASSERT_TRUE(own.Open(iPort));
    ASSERT_TRUE(own.Send(sLogin));

    std::string sPlain;
    if (row.bInsecure) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            sPlain += ReadWhatCame(plain, 100);
            return sPlain.find(kTestReply) != std::string::npos;
          },
          60))
          << sPlain;
    }
    if (row.bSecure) {
      EXPECT_TRUE(own.PumpUntil([&] { return own.IsEstablished(); }));
      if (row.bInsecure) {
        EXPECT_TRUE(own.PumpUntil([&] { return own.Received().find(kTestReply) != std::string::npos; }));
      }
      ASSERT_TRUE(WriteFile(dir.File("login.xml"), sLogin));
      std::string sTLS;
      EXPECT_EQ(RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/tls_login_client.py",
                         std::to_string(iPort), sRoot + kCertificateFile, "AES128-SHA", dir.File("login.xml")},
                        &sTLS),
                0)
          << sTLS;
      EXPECT_NE(sTLS.find("VERSION TLSv1 "), std::string::npos) << sTLS;
      EXPECT_NE(sTLS.find("vrx:"), std::string::npos) << sTLS;
    }
    if (!row.bInsecure) {
      EXPECT_EQ(ReadWhatCame(plain, 1000), "");
    }
    if (!row.bSecure || !row.bInsecure) {
      (void)own.PumpUntil([&] { return !own.Received().empty(); }, 10);
      EXPECT_EQ(own.Received(), "");
      EXPECT_EQ(own.IsEstablished(), row.bSecure);
    }
    EXPECT_EQ(run.Terminate(), 2);
  }
}

}  // namespace
}  // namespace vrxtest
