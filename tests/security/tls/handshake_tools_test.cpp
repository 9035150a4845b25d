// The client role against a real server: our session, its bytes carried
// over a loopback socket to openssl s_server -tls1 with the test
// certificates. A trusted server prints what the session sent; a server of
// another CA or name gets bad_certificate before any key exchange.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "handshake_rig.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/transport/socket_test_support.h"

namespace vrxtest {
namespace {

// openssl s_server on a free port, its standard input a pipe the test keeps
// open (it ends at the end of its input), its output in a file.
class COpenSSLServer {
 public:
  COpenSSLServer(const STestIdentity& id, const std::string& sOutput) : m_sOutput(sOutput) {
    m_iPort = FreeTcpPort();
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) return;
    const std::vector<std::string> vArgs = {"/usr/bin/openssl", "s_server", "-tls1", "-accept", std::to_string(m_iPort),
                                            "-cert", id.sCertificatePath, "-key", id.sKeyPath, "-cipher",
                                            "AES256-SHA:AES128-SHA:@SECLEVEL=0", "-naccept", "1"};
    m_pid = fork();
    if (m_pid == 0) {
      dup2(aiPipe[0], 0);
      const int fd = open(sOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> vArgv;
      for (const std::string& s : vArgs) vArgv.push_back(const_cast<char*>(s.c_str()));
      vArgv.push_back(nullptr);
      execv(vArgv[0], vArgv.data());
      _exit(127);
    }
    close(aiPipe[0]);
    m_fdInput = aiPipe[1];
  }
  ~COpenSSLServer() {
    if (m_fdInput >= 0) close(m_fdInput);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // Connected once it listens.
  int Connect() const {
    int iSocket = -1;
    WaitUntil([&] { return (iSocket = ConnectRaw(m_iPort)) >= 0 || ReadFile(m_sOutput).find("error") != std::string::npos; });
    return iSocket;
  }
  std::string Output() const { return ReadFile(m_sOutput); }

 private:
  std::string m_sOutput;
  int m_iPort = 0;
  pid_t m_pid = -1;
  int m_fdInput = -1;
};

// Carries the session's bytes to the socket and the socket's to the
// session until fnDone or the socket closes.
void Carry(CSessionRig& rig, int iSocket, std::string& sToServer, const std::function<bool()>& fnDone) {
  WaitUntil([&] {
    const std::string sOut = CHandshakePair::TakeSent(rig);
    if (!sOut.empty()) {
      sToServer += sOut;
      if (write(iSocket, sOut.data(), sOut.size()) != static_cast<ssize_t>(sOut.size())) return true;
    }
    pollfd pfd = {iSocket, POLLIN, 0};
    if (poll(&pfd, 1, 50) > 0) {
      char abyBuffer[65536];
      const ssize_t n = read(iSocket, abyBuffer, sizeof(abyBuffer));
      if (n <= 0) return true;
      CHandshakePair::Deliver(rig, std::string(abyBuffer, static_cast<size_t>(n)));
    }
    return fnDone();
  });
  // What the last delivery made the session answer.
  const std::string sLast = CHandshakePair::TakeSent(rig);
  sToServer += sLast;
  if (!sLast.empty()) (void)!write(iSocket, sLast.data(), sLast.size());
}

class TLSClientAgainstOpenSSL : public CHandshakeTest {};

TEST_F(TLSClientAgainstOpenSSL, TrustedServerPrintsWhatTheSessionSent) {
  TempDir dir;
  COpenSSLServer server(CTestPki::Get().Unit(), dir.File("out"));
  const int iSocket = server.Connect();
  ASSERT_GE(iSocket, 0) << server.Output();
  CSessionRig client(false, &CTLSHandshake::Get());
  client.m_pSession->SetExpectedServerName("unit.test");
  const std::string sXML = "<vrx:Message xmlns:vrx=\"http://www.velmarix.com/VRX\"><vrx:MaintenanceMessage "
                           "vrx:Type=\"Ready\"/></vrx:Message>\n";
  ASSERT_EQ(client.m_pSession->Send(sXML.data(), static_cast<int>(sXML.size()), nullptr),
            static_cast<int>(sXML.size()));
  std::string sToServer;
  Carry(client, iSocket, sToServer, [&] { return server.Output().find(sXML) != std::string::npos; });
  close(iSocket);
  EXPECT_NE(server.Output().find(sXML), std::string::npos) << server.Output() << client.m_logger.Dump();
  EXPECT_TRUE(client.m_pSession->IsPeerVerified());
  std::string sText;
  client.m_pSession->GetConnectionTypeDescription(sText);
  EXPECT_EQ(sText, "TLS 1.0 with AES-256");
}

TEST_F(TLSClientAgainstOpenSSL, ServerOfAnotherCAGetsBadCertificateBeforeTheKeyExchange) {
  TempDir dir;
  COpenSSLServer server(CTestPki::Get().Other(), dir.File("out"));
  const int iSocket = server.Connect();
  ASSERT_GE(iSocket, 0) << server.Output();
  CSessionRig client(false, &CTLSHandshake::Get());
  client.m_pSession->SetExpectedServerName("other.test");
  ASSERT_EQ(client.m_pSession->Send("secret", 6, nullptr), 6);
  std::string sToServer;
  Carry(client, iSocket, sToServer, [&] { return client.State() == ESecureSessionState::Failed; });
  close(iSocket);
  const std::vector<SRecordOut> vOut = SplitRecords(sToServer);
  ASSERT_EQ(vOut.size(), 2u);
  EXPECT_EQ(vOut[0].iType, 22);  // the hello
  EXPECT_EQ(vOut[1].iType, 21);
  EXPECT_EQ(vOut[1].sContent, std::string("\x02\x2A", 2));
  EXPECT_TRUE(WaitUntil([&] { return server.Output().find("bad certificate") != std::string::npos; }))
      << server.Output();
}

}  // namespace
}  // namespace vrxtest
