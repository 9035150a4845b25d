// The push-messaging XMPP client against a real XMPP server: prosody on
// 127.0.0.1 with direct TLS only and a test certificate authority, the
// client over an OpenSSL session that checks the server's chain and name,
// and a python peer logged in to the same account that plays the push
// service (it receives the data messages and answers acks, receipts,
// nacks, upstream data and draining). A TLS listener with a wrong
// certificate shows that the key never leaves over an unverified session.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/Json.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "messaging/hub/XMPPClient.h"
#include "security/SecureLayersFactory.h"
#include "support/core/recording_xml_logger.h"
#include "support/messaging/openssl_client_session.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/socket_test_support.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

using vrxtest::CChildProgram;
using vrxtest::COpenSSLSessionFactory;
using vrxtest::TempDir;

// One name serves as host to resolve, XMPP domain, sender domain and certificate name, so the
// hosts file, prosody's configuration and the name check all agree on it.
const char kDomain[] = "push.test";
const char kKey[] = "server-key-7f3a";
constexpr long long kSenderID = 4711;
// The polling loops below sleep 50 ms a turn and divide this by 50: 30000 / 50 gives 600 turns,
// about 30 seconds.
constexpr int kWaitMs = 30000;

// The script has two roles, chosen by its first argument: "peer" logs in to prosody, "listener"
// stands in for a wrong server.
std::string PeerScript() {
  return std::string(VRX_SOURCE_DIR) + "/tests/messaging/hub/push_service_peer.py";
}

// Runs a program to its end; true when it exited with 0.
bool RunToEnd(const std::vector<std::string>& vArgs, const std::string& sLog) {
  const pid_t pid = vrxtest::SpawnWithOutput(vArgs, sLog, sLog);
  if (pid <= 0) return false;
  int iStatus = 0;
  // A signal can interrupt waitpid before the child has ended; the call is then repeated, as
  // iStatus says nothing about the child yet.
  while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal has no exit code, so WIFEXITED is checked first and such an end
  // counts as a failure.
  return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

// A CA and, signed by it, a certificate for sName ("<name>.pem", "<name>.key").
// RSA keys where the client speaks RSA key exchange only.
bool MakeCertificates(const TempDir& temp, const std::string& sCA, const std::string& sServer,
                      const std::string& sName, bool bRSA = false) {
  const std::string sLog = temp.File("openssl.log");
  // These key options are shared by the CA and the server certificate. With -nodes the key file is
  // not encrypted, so neither openssl nor prosody needs a passphrase.
  const std::vector<std::string> vEC =
      bRSA ? std::vector<std::string>{"-newkey", "rsa:2048", "-nodes"}
           : std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // An existing CA is kept, so several calls with the same sCA give certificates of one issuer.
  // Making it anew would leave the earlier certificates without a matching CA file.
  if (access(temp.File(sCA + ".pem").c_str(), R_OK) != 0) {
    std::vector<std::string> vArgs = {"/usr/bin/openssl", "req", "-x509"};
    vArgs.insert(vArgs.end(), vEC.begin(), vEC.end());
    vArgs.insert(vArgs.end(), {"-keyout", temp.File(sCA + ".key"), "-out", temp.File(sCA + ".pem"),
                               "-days", "2", "-subj", "/CN=" + sCA});
    if (!RunToEnd(vArgs, sLog)) return false;
  }
  // Without -x509 this writes only a key and a signing request; the CA's signature comes in the
  // last step.
  std::vector<std::string> vArgs = {"/usr/bin/openssl", "req"};
  vArgs.insert(vArgs.end(), vEC.begin(), vEC.end());
  vArgs.insert(vArgs.end(), {"-keyout", temp.File(sServer + ".key"), "-out",
                             temp.File(sServer + ".csr"), "-subj", "/CN=" + sName});
  if (!RunToEnd(vArgs, sLog)) return false;
  // The extensions go into a file because "x509 -req" does not take them from the request by
  // default. The DNS entry is what the client's name check compares with the host.
  if (!vrxtest::WriteFile(temp.File(sServer + ".ext"),
                          "subjectAltName=DNS:" + sName +
                              "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"))
    return false;
  return RunToEnd({"/usr/bin/openssl", "x509", "-req", "-in", temp.File(sServer + ".csr"), "-CA",
              temp.File(sCA + ".pem"), "-CAkey", temp.File(sCA + ".key"), "-CAcreateserial",
              "-out", temp.File(sServer + ".pem"), "-days", "2", "-extfile",
              temp.File(sServer + ".ext")},
             sLog);
}

// True once something accepts TCP connections on 127.0.0.1:iPort.
bool WaitForListener(int iPort, CChildProgram& program) {
  for (int i = 0; i < kWaitMs / 50; ++i) {
    // A program that has ended will never listen, so the wait stops at once instead of running out
    // its time.
    if (!program.IsRunning()) return false;
    const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = vrxtest::LoopbackAddress(iPort);
    // A successful connect shows only that something listens on the port, not that it is this
    // program. The caller has to settle that first, as the prosody fixture does from its log.
    const bool bConnected =
        connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(iSocket);
    if (bConnected) return true;
    usleep(50000);
  }
  return false;
}

// Keeps each call as one string joined with "|", so a test compares whole vectors and also notices
// a surplus call. Data "hi" from token "t" of application "app" becomes "app|t|hi".
struct SCallbackRecorder : IFCMAppCallback {
  void FCM_MessageFromDevice(const char* szApp, const char* szToken, const void* pData,
                             int iLength) override {
    // The data is taken by its length and not up to a terminator, so zero bytes in it would be
    // kept.
    vMessages.push_back(std::string(szApp) + "|" + szToken + "|" +
                        std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength)));
  }
  void FCM_DeviceUnreachable(const char* szApp, const char* szToken) override {
    vUnreachable.push_back(std::string(szApp) + "|" + szToken);
  }
  std::vector<std::string> vMessages;
  std::vector<std::string> vUnreachable;
};

// Every text and parameter value logged.
std::string Logged(vrxtest::CRecordingXMLLogger& logger) {
  std::string s;
  // Parameter names are left out. The line break after each value keeps a search from matching
  // across two neighbouring values.
  for (const auto& message : logger.Messages()) {
    s += message.sText + "\n";
    for (const auto& param : message.vParameters) s += param.second + "\n";
  }
  return s;
}

std::string Base64(const std::string& s) {
  // Base64 needs 4 characters for every 3 bytes begun, so twice the size plus 8 is always enough:
  // 5 bytes give 8 characters in a buffer of 18. The returned count then cuts off the unused rest.
  std::vector<char> v(s.size() * 2 + 8);
  const int iChars = mu::base64_encode(s.data(), static_cast<int>(s.size()), v.data(),
                                       static_cast<int>(v.size()));
  return std::string(v.data(), static_cast<size_t>(iChars));
}

// The host name of the tests resolves to 127.0.0.1 through the unit's hosts file.
class PushServiceTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is not checked, since the folder may be there already from an earlier test; the
    // write that follows fails if it is really missing.
    mkdir((vrxtest::UnitRoot() + "/etc").c_str(), 0755);
    ASSERT_TRUE(vrxtest::WriteFile(mu::UnitPath(std::string("/etc/hosts")),
                                   std::string("127.0.0.1\t") + kDomain + "\n127.0.0.1\tother.test\n"));
    // Removes any resolv.conf from the unit's root, so no name server listed there takes part in
    // resolving the test names.
    unlink(mu::UnitPath(std::string("/etc/resolv.conf")).c_str());
    m_provider.SetSocketTrafficListener(&m_listener);
    // The port is only free at this moment and is not reserved; whoever starts a server on it must
    // cope with losing it.
    m_iPort = vrxtest::FreeTcpPort();
    ASSERT_GT(m_iPort, 0);
  }
  void TearDown() override { unlink(mu::UnitPath(std::string("/etc/hosts")).c_str()); }

  // Hands the client everything it needs before Connect. It returns once the connection is
  // started, not when it is ready, so callers go on with Pump until the state they expect. A
  // failed assertion leaves only this function, hence the ASSERT_NO_FATAL_FAILURE around its
  // calls.
  void StartClient(ISecureLayersFactory& factory) {
    SFCMServiceEndpoint endpoint;
    endpoint.sHost = kDomain;
    endpoint.iPort = m_iPort;
    endpoint.sDomain = kDomain;
    endpoint.sSenderDomain = kDomain;
    m_client.SetParameters("app", kSenderID, kKey);
    m_client.SetEndpoint(endpoint);
    m_client.SetLogger(&m_logger);
    m_client.SetCallback(&m_callback);
    m_client.SetSecureLayersFactory(&factory);
    ASSERT_TRUE(m_client.Connect(&m_provider));
  }
  // Waits for fnDone through the listener that SetUp gave to the provider, and returns false if
  // the condition has not come true within kWaitMs.
  bool Pump(const std::function<bool()>& fnDone) {
    return vrxtest::PumpUntil(m_listener, fnDone, kWaitMs);
  }
  // Takes a new snapshot on each call, so a condition passed to Pump has to call this again and
  // must not keep an old row.
  SFCMClientStatisticEntry Statistics() {
    SFCMClientStatisticEntry row;
    m_client.GetStatistics(&row);
    return row;
  }

  // Members are destroyed in reverse order of declaration. The client therefore goes first, while
  // the logger, callback, listener and provider whose addresses it was given still exist, and the
  // temporary folder goes last.
  TempDir m_temp;
  CSocketConnectionsProvider m_provider;
  CSocketTrafficListener m_listener;
  vrxtest::CRecordingXMLLogger m_logger;
  SCallbackRecorder m_callback;
  int m_iPort = 0;
  CFCMXMPPClient m_client;  // goes before the provider and the listener
};

// ---- Against prosody --------------------------------------------------------------------

class PushServiceServerTest : public PushServiceTestBase {
 protected:
  void SetUp() override {
    PushServiceTestBase::SetUp();
    ASSERT_TRUE(MakeCertificates(m_temp, "ca", "server", kDomain, m_bRSA)) << ReadLog("openssl.log");
    mkdir(m_temp.File("data").c_str(), 0700);
    mkdir(m_temp.File("plugins").c_str(), 0755);
    // Prosody turns the setting authentication = "sender_id" into the module name
    // mod_auth_sender_id and looks for it in plugin_paths, so the file name must keep this form.
    ASSERT_TRUE(vrxtest::WriteFile(
        m_temp.File("plugins/mod_auth_sender_id.lua"),
        vrxtest::ReadFile(std::string(VRX_SOURCE_DIR) + "/tests/messaging/hub/mod_auth_sender_id.lua")));
    ASSERT_TRUE(vrxtest::WriteFile(m_temp.File("prosody.cfg.lua"), Config()));
    // Prosody started as root changes to nobody, which could not enter the folder or read the keys
    // that root made. This has to follow the writing of the certificates, plugin and
    // configuration, so that they change owner too.
    if (geteuid() == 0) {
      chmod(m_temp.Path().c_str(), 0755);
      ASSERT_TRUE(RunToEnd({"/bin/chown", "-R", "nobody:nogroup", m_temp.Path()}, "/dev/null"));
    }
    ASSERT_TRUE(RunToEnd({"/usr/bin/prosodyctl", "--config", m_temp.File("prosody.cfg.lua"), "register",
                     std::to_string(kSenderID), kDomain, kKey},
                    m_temp.File("register.log")))
        << ReadLog("register.log");
    // The port was free when it was chosen, but another test's program may
    // have taken it since: prosody then listens on no port, and the
    // listener found there is not prosody's. Such a start is made again on
    // another port.
    for (int iStart = 1;; ++iStart) {
      // Without this, the wait below could find the line of the previous, failed start and take it
      // for the new one.
      unlink(m_temp.File("prosody.log").c_str());
      ASSERT_TRUE(m_prosody.Start({"/usr/bin/prosody", "--config", m_temp.File("prosody.cfg.lua"), "-F"},
                                  false, m_temp.File("prosody.out")));
      std::string sActivated;
      // Prosody writes this line even when it could not open the port, and then ends it with "on
      // no ports"; finding the line is therefore not enough and its rest is examined.
      ASSERT_TRUE(WaitForLogLine("Activated service 'c2s_direct_tls'", sActivated))
          << ReadLog("prosody.out") << ReadLog("prosody.log");
      if (sActivated.find("on no ports") == std::string::npos) break;
      // Allows five starts in all, with a new port after each of the first four failures.
      ASSERT_LT(iStart, 5) << ReadLog("prosody.log");
      m_prosody.Stop();
      m_iPort = vrxtest::FreeTcpPort();
      ASSERT_GT(m_iPort, 0);
      // The configuration holds the port as text, so it must be written again whenever m_iPort
      // changes; otherwise the client and the server would use different ports.
      ASSERT_TRUE(vrxtest::WriteFile(m_temp.File("prosody.cfg.lua"), Config()));
    }
    ASSERT_TRUE(WaitForListener(m_iPort, m_prosody)) << ReadLog("prosody.out") << ReadLog("prosody.log");
  }
  // The client closes its connection while the server still runs, then the peer and the server are
  // stopped, and the base class removes the hosts file at the end.
  void TearDown() override {
    m_client.Close();
    m_peer.Stop();
    m_prosody.Stop();
    PushServiceTestBase::TearDown();
  }
  // Mostly streamed into assertions, where the text is built only on failure, so the log then
  // shows its state at that moment.
  std::string ReadLog(const std::string& sName) { return vrxtest::ReadFile(m_temp.File(sName)); }
  // The first line of prosody's log holding sText, waited for while prosody runs.
  bool WaitForLogLine(const std::string& sText, std::string& sLine) {
    for (int i = 0; i < kWaitMs / 50 && m_prosody.IsRunning(); ++i) {
      const std::string sLog = ReadLog("prosody.log");
      const size_t uAt = sLog.find(sText);
      // A line counts only when its line break has been written. A half-written line could lack
      // the "on no ports" that SetUp looks for. The result begins at sText, without the time and
      // level before it.
      const size_t uEnd = uAt == std::string::npos ? uAt : sLog.find('\n', uAt);
      if (uEnd != std::string::npos) {
        sLine = sLog.substr(uAt, uEnd - uAt);
        return true;
      }
      usleep(50000);
    }
    return false;
  }
  // Reads m_iPort and m_bRSA when called, so both must be set before. The empty port lists leave
  // direct TLS as the only way in, and the debug log is what WaitForLogLine and several tests
  // search.
  std::string Config() {
    return
        // Started as root, prosody gives up root for this user itself.
        "prosody_user = \"nobody\"\nprosody_group = \"nogroup\"\n"
        "pidfile = \"" + m_temp.File("prosody.pid") + "\"\n"
        "data_path = \"" + m_temp.File("data") + "\"\n"
        "plugin_paths = { \"" + m_temp.File("plugins") + "\" }\n"
        "certificates = \"" + m_temp.Path() + "\"\n"
        "daemonize = false\n"
        "interfaces = { \"127.0.0.1\" }\nlocal_interfaces = { \"127.0.0.1\" }\n"
        "c2s_ports = {}\nc2s_direct_tls_ports = { " + std::to_string(m_iPort) + " }\n"
        "s2s_ports = {}\nhttp_ports = {}\nhttps_ports = {}\n"
        "modules_enabled = { \"saslauth\", \"roster\" }\n"
        "modules_disabled = { \"s2s\", \"s2s_auth_certs\", \"offline\", \"posix\" }\n"
        "c2s_require_encryption = true\n"
        "authentication = \"sender_id\"\n"
        "log = { debug = \"" + m_temp.File("prosody.log") + "\" }\n"
        "ssl = { certificate = \"" + m_temp.File("server.pem") + "\", key = \"" +
        m_temp.File("server.key") + "\"" +
        // The unit's own TLS speaks TLS 1.0 with AES-256 and RSA key exchange.
        (m_bRSA ? ", protocol = \"tlsv1+\", ciphers = \"HIGH:AES256-SHA:@SECLEVEL=0\"" : "") + " }\n"
        "VirtualHost \"" + kDomain + "\"\n";
  }

  // The push service's peer, logged in to the application server's account.
  void StartPeer() {
    // The peer uses the same account and key as the client, so the two are told apart by the
    // resource part of their addresses.
    ASSERT_TRUE(m_peer.Start({"/usr/bin/python3", PeerScript(), "peer", std::to_string(m_iPort),
                              kDomain, m_temp.File("ca.pem"),
                              std::to_string(kSenderID) + "@" + kDomain, kKey, "service"},
                             true));
    std::string sLine;
    // READY is awaited so that no test goes on before the peer can receive messages.
    ASSERT_TRUE(m_peer.ReadLine(sLine, kWaitMs)) << ReadLog("prosody.log");
    ASSERT_EQ("READY", sLine);
  }
  // The next data message the peer received: the client's address and the JSON.
  bool NextData(std::string& sFrom, CJSONObjectPtr& json) {
    // The wait pumps the client instead of blocking in ReadLine, because the client has to keep
    // working for its message to reach the peer.
    if (!Pump([&] { return m_peer.HasOutput(); })) return false;
    std::string sLine;
    if (!m_peer.ReadLine(sLine) || sLine.compare(0, 5, "DATA ") != 0) return false;
    const size_t uSpace = sLine.find(' ', 5);
    sFrom = sLine.substr(5, uSpace - 5);
    const std::string sJSON = sLine.substr(uSpace + 1);
    return json.FromText(sJSON.data(), static_cast<int>(sJSON.size()));
  }
  // The peer reads commands line by line, so sJSON must not contain a line break. sTo is the
  // client's full address as NextData returned it.
  void PeerSends(const std::string& sTo, const std::string& sJSON) {
    ASSERT_TRUE(m_peer.WriteLine("SEND " + sTo + " " + sJSON));
  }

  CChildProgram m_prosody;
  CChildProgram m_peer;
  // Has to be set before SetUp runs, because the certificates and the configuration are both made
  // from it there.
  bool m_bRSA = false;  // RSA certificates, TLS 1.0 allowed
};

// Runs one connection through its whole life. The steps build on each other: the client's address
// and message id taken from the first data message are used in the service's later answers, and
// the counters add up to the end.
TEST_F(PushServiceServerTest, AuthenticatesBindsAndServesThePushServicesMessages) {
  // The peer comes first because the client sends its queued message as soon as it is bound, and
  // by then someone must be there to receive it.
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  COpenSSLSessionFactory factory(m_temp.File("ca.pem"));
  // Queued before the connection is ready: sent on binding.
  ASSERT_TRUE(m_client.EnqueueDataMessage("device-1", "hello", 5));
  ASSERT_NO_FATAL_FAILURE(StartClient(factory));
  ASSERT_TRUE(Pump([&] { return m_client.GetState() == CFCMXMPPClient::PS_READY; }))
      << "state " << m_client.GetState() << "\n" << ReadLog("prosody.log");
  ASSERT_NE(nullptr, factory.Last());
  EXPECT_TRUE(factory.Last()->IsPeerVerified());
  EXPECT_EQ(1, m_logger.Count("FCM XMPP Authentication Success!"));
  EXPECT_EQ(1, m_logger.Count("FCM XMPP Bound."));
  // The key is in no log line.
  EXPECT_EQ(std::string::npos, Logged(m_logger).find(kKey));

  // The queued data message and one sent when ready.
  std::string sClient;
  CJSONObjectPtr json;
  ASSERT_TRUE(NextData(sClient, json));
  // Position 0 means that the address begins with the account; the resource after the slash is
  // left open.
  EXPECT_EQ(0u, sClient.find(std::to_string(kSenderID) + "@" + kDomain + "/")) << sClient;
  std::string sTo, sMessageID, sData, sPriority;
  int iTimeToLive = 0;
  bool bReceipt = false;
  EXPECT_TRUE(json.GetValue(L"to", sTo));
  EXPECT_EQ("device-1", sTo);
  EXPECT_TRUE(json.GetValue(L"message_id", sMessageID));
  // Only the end of the id is fixed: "_1" for the client's first message. What stands before it is
  // not checked.
  EXPECT_EQ("_1", sMessageID.substr(sMessageID.size() - 2));
  EXPECT_TRUE(json.GetValue(L"priority", sPriority));
  EXPECT_EQ("high", sPriority);
  EXPECT_TRUE(json.GetValue(L"time_to_live", iTimeToLive));
  EXPECT_EQ(300, iTimeToLive);
  EXPECT_TRUE(json.GetValue(L"delivery_receipt_requested", bReceipt));
  EXPECT_TRUE(bReceipt);
  // The payload sits in a "data" field inside the "data" object, encoded as Base64.
  EXPECT_TRUE(json.GetObject(L"data").GetValue(L"data", sData));
  EXPECT_EQ(Base64("hello"), sData);
  ASSERT_TRUE(m_client.EnqueueDataMessage("device-2", "world!", 6));
  ASSERT_TRUE(NextData(sClient, json));
  EXPECT_TRUE(json.GetValue(L"to", sTo));
  EXPECT_EQ("device-2", sTo);
  EXPECT_EQ(2, Statistics().iSent);

  // The service's answers, each with its effect on the client.
  PeerSends(sClient, "{\"from\":\"device-1\",\"message_id\":\"" + sMessageID +
                         "\",\"message_type\":\"ack\"}");
  // The answer travels through prosody, so each effect is awaited by its counter before the next
  // answer is sent.
  ASSERT_TRUE(Pump([&] { return Statistics().iAcks == 1; }));
  PeerSends(sClient, "{\"from\":\"device-1\",\"message_id\":\"dr2:" + sMessageID +
                         "\",\"message_type\":\"receipt\",\"category\":\"com.example\","
                         "\"data\":{\"message_status\":\"MESSAGE_SENT_TO_DEVICE\"}}");
  // The receipt's id is the message's id with "dr2:" before it, and it has a counter of its own,
  // apart from the acks.
  ASSERT_TRUE(Pump([&] { return Statistics().iReceipts == 1; }));
  PeerSends(sClient, "{\"from\":\"device-2\",\"message_id\":\"x\",\"message_type\":\"nack\","
                     "\"error\":\"DEVICE_UNREGISTERED\",\"error_description\":\"gone\"}");
  ASSERT_TRUE(Pump([&] { return Statistics().iNacks == 1; }));
  // The device is taken from the nack's "from" field; its message id "x" belongs to no message the
  // client sent.
  EXPECT_EQ(std::vector<std::string>{"app|device-2"}, m_callback.vUnreachable);
  EXPECT_EQ(1, m_logger.Count("FCM XMPP message send failure"));

  // Upstream data reaches the callback and is acknowledged to the service.
  PeerSends(sClient, "{\"from\":\"device-3\",\"category\":\"com.example\",\"message_id\":\"up-1\","
                     "\"data\":{\"data\":\"" + Base64("ping <&> pong") + "\"}}");
  // Waiting for the ack also pumps the client through the upstream message, so the callback is
  // checked below without a wait of its own.
  ASSERT_TRUE(NextData(sClient, json));
  std::string sType;
  EXPECT_TRUE(json.GetValue(L"message_type", sType));
  EXPECT_EQ("ack", sType);
  EXPECT_TRUE(json.GetValue(L"to", sTo));
  EXPECT_EQ("device-3", sTo);
  EXPECT_TRUE(json.GetValue(L"message_id", sMessageID));
  EXPECT_EQ("up-1", sMessageID);
  // The callback gets the decoded text. On the wire "<&>" was Base64, so it did not meet the XML
  // escaping.
  EXPECT_EQ(std::vector<std::string>{"app|device-3|ping <&> pong"}, m_callback.vMessages);
  EXPECT_EQ(1, Statistics().iUpstream);

  // Draining.
  PeerSends(sClient, "{\"from\":\"service\",\"message_type\":\"control\","
                     "\"control_type\":\"CONNECTION_DRAINING\"}");
  ASSERT_TRUE(Pump([&] { return m_client.GetState() == CFCMXMPPClient::PS_DRAINING; }));
  const SFCMClientStatisticEntry row = Statistics();
  EXPECT_EQ("Draining", row.sState);
  EXPECT_EQ(1, row.iControls);
  // Still 1: the receipt, the nack and the ack that the client itself sent for "up-1" do not count
  // here.
  EXPECT_EQ(1, row.iAcks);
  EXPECT_EQ(0, row.iLostConnections);
}

// Sets the client up by hand because StartClient always passes the right key. Prosody, the address
// and the trusted CA are as in the successful login, so the key is the only difference.
TEST_F(PushServiceServerTest, AWrongKeyIsRefusedAndNothingIsSent) {
  COpenSSLSessionFactory factory(m_temp.File("ca.pem"));
  SFCMServiceEndpoint endpoint;
  m_client.SetParameters("app", kSenderID, "not-the-key");
  endpoint.sHost = kDomain;
  endpoint.iPort = m_iPort;
  endpoint.sDomain = kDomain;
  endpoint.sSenderDomain = kDomain;
  m_client.SetEndpoint(endpoint);
  m_client.SetLogger(&m_logger);
  m_client.SetSecureLayersFactory(&factory);
  ASSERT_TRUE(m_client.EnqueueDataMessage("device-1", "hello", 5));
  ASSERT_TRUE(m_client.Connect(&m_provider));
  ASSERT_TRUE(Pump([&] { return m_client.GetState() == CFCMXMPPClient::PS_AUTH_FAILURE; }))
      << "state " << m_client.GetState();
  EXPECT_EQ(1, m_logger.Count("FCM XMPP Authentication Failure!"));
  // The message was accepted into the queue, but a queued message goes out on binding, which a
  // refused login never reaches.
  EXPECT_EQ(0, Statistics().iSent);
}

// ---- A server the client must not trust --------------------------------------------------

class PushServiceWrongServerTest : public PushServiceTestBase {
 protected:
  // A TLS listener with the given certificate that records whether the
  // handshake completed and whether an authentication element arrived.
  void RunAgainst(const std::string& sServer, bool bFinishUnverified) {
    CChildProgram listener;
    ASSERT_TRUE(listener.Start({"/usr/bin/python3", PeerScript(), "listener", std::to_string(m_iPort),
                                m_temp.File(sServer + ".pem"), m_temp.File(sServer + ".key"),
                                m_temp.File("record")},
                               true));
    std::string sLine;
    // The client may connect only after LISTENING; earlier its connection would be refused and the
    // test would prove nothing about the certificate.
    ASSERT_TRUE(listener.ReadLine(sLine, kWaitMs));
    ASSERT_EQ("LISTENING", sLine);
    // With bFinishUnverified the session completes the handshake despite the failed check and
    // merely reports it, so the refusal has to come from the client itself.
    COpenSSLSessionFactory factory(m_temp.File("ca.pem"), bFinishUnverified);
    ASSERT_NO_FATAL_FAILURE(StartClient(factory));
    // Until the listener is done with the connection.
    ASSERT_TRUE(Pump([&] { return listener.HasOutput(); }));
    // Collects what the listener prints before DONE, only to show it if the check of the record
    // fails.
    std::string sRest;
    while (listener.ReadLine(sLine, kWaitMs) && sLine != "DONE") sRest += sLine + "\n";
    ASSERT_NE(nullptr, factory.Last());
    EXPECT_FALSE(factory.Last()->IsPeerVerified());
    EXPECT_NE("", factory.Last()->Failure());
    EXPECT_EQ(bFinishUnverified, factory.Last()->HandshakeDone());
    const std::string sRecord = vrxtest::ReadFile(m_temp.File("record"));
    EXPECT_NE(std::string::npos, sRecord.find("no auth")) << sRecord << sRest;
    EXPECT_NE(CFCMXMPPClient::PS_AUTHENTICATING, m_client.GetState());
    EXPECT_NE(CFCMXMPPClient::PS_READY, m_client.GetState());
    // Closes the connection before the local factory is destroyed, and leaves the shared client
    // ready for the next case's Connect.
    m_client.Close();
  }
};

// Tries two faults, each with an aborted and a finished handshake: "other-name" comes from the
// trusted CA but names another host, while "untrusted" names the right host but comes from a CA
// the client does not know.
TEST_F(PushServiceWrongServerTest, TheKeyNeverGoesToAServerThatFailsTheChecks) {
  ASSERT_TRUE(MakeCertificates(m_temp, "ca", "server", kDomain));
  ASSERT_TRUE(MakeCertificates(m_temp, "ca", "other-name", "other.test"));
  ASSERT_TRUE(MakeCertificates(m_temp, "other-ca", "untrusted", kDomain));
  struct SCase {
    const char* szServer;
    bool bFinishUnverified;  // the session lets the handshake end; the client must refuse
  } vCases[] = {
      {"other-name", false}, {"other-name", true}, {"untrusted", false}, {"untrusted", true}};
  for (const SCase& c : vCases) {
    SCOPED_TRACE(std::string(c.szServer) + (c.bFinishUnverified ? " finished" : " aborted"));
    // A record left by the previous case would hold its "no auth" and could let this case pass
    // without a result of its own.
    unlink(m_temp.File("record").c_str());
    ASSERT_NO_FATAL_FAILURE(RunAgainst(c.szServer, c.bFinishUnverified));
  }
  // The logger is shared by all four cases, so a count of 0 here covers every one of them.
  EXPECT_EQ(0, m_logger.Count("Sending authentication reply"));
  EXPECT_EQ(std::string::npos, Logged(m_logger).find(kKey));
}

// ---- On the unit's own TLS session ------------------------------------------------------

class PushServiceOwnTLSTest : public PushServiceServerTest {
 protected:
  // The constructor runs before SetUp, which is early enough for the certificates and prosody's
  // configuration to be made for RSA.
  PushServiceOwnTLSTest() { m_bRSA = true; }
  // Makes the given CA the content of the unit's trust file. Call it before StartClient. TearDown
  // leaves the file in place, so each test of this fixture writes its own choice.
  void Trust(const std::string& sPem) {
    const std::string sPath = mu::UnitPath(std::string("/etc/velmarix/data/VRX/TrustedCertificates.pem"));
    vrxtest::MakeParentFolders(sPath);
    ASSERT_TRUE(vrxtest::WriteFile(sPath, vrxtest::ReadFile(m_temp.File(sPem))));
  }
};

TEST_F(PushServiceOwnTLSTest, AuthenticatesAndBindsOverTheUnitsTLS) {
  ASSERT_NO_FATAL_FAILURE(Trust("ca.pem"));
  // This factory keeps no last session for the test to ask, so the result is read from the
  // client's state and from the two logs.
  ASSERT_NO_FATAL_FAILURE(StartClient(CSecureLayersFactory::Get()));
  ASSERT_TRUE(Pump([&] { return m_client.GetState() == CFCMXMPPClient::PS_READY; }))
      << "state " << m_client.GetState() << "\n" << ReadLog("prosody.log") << Logged(m_logger);
  EXPECT_EQ(1, m_logger.Count("FCM XMPP Authentication Success!"));
  EXPECT_EQ(1, m_logger.Count("FCM XMPP Bound."));
  EXPECT_EQ(std::string::npos, Logged(m_logger).find(kKey));
  EXPECT_NE(std::string::npos, ReadLog("prosody.log").find("TLSv1"));
}

TEST_F(PushServiceOwnTLSTest, AServerOfAnotherCANeverGetsTheKey) {
  // The call is made for other-ca.pem; its server certificate is not used. Prosody keeps the
  // certificate signed by "ca" with the right name, so only the chain fails the check.
  ASSERT_TRUE(MakeCertificates(m_temp, "other-ca", "unused", kDomain, true));
  ASSERT_NO_FATAL_FAILURE(Trust("other-ca.pem"));
  ASSERT_NO_FATAL_FAILURE(StartClient(CSecureLayersFactory::Get()));
  // Waiting for the refusal gives the checks below their meaning: before the handshake, no reply
  // sent and not ready would hold anyway. As an EXPECT it lets those checks run even if the line
  // never comes.
  EXPECT_TRUE(Pump([&] { return m_logger.Count("Server certificate not verified") > 0; })) << Logged(m_logger);
  EXPECT_EQ(0, m_logger.Count("Sending authentication reply"));
  EXPECT_NE(CFCMXMPPClient::PS_READY, m_client.GetState());
  // Searches the server's log this time, where the key would show up if it had arrived and been
  // logged.
  EXPECT_EQ(std::string::npos, ReadLog("prosody.log").find(kKey));
}

}  // namespace
