// The running unit speaks TLS on its messaging port: at its first start it
// writes its own key (0600) and certificate, and real clients (openssl
// s_client, gnutls-cli, curl, a Python ssl monitor) complete TLS 1.0
// handshakes against it with the unit's certificate as their only trust;
// faulty key exchanges all fail alike; SSL 3.0 and 3DES follow their
// parameters-file switches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {
namespace {

const char kCertificate[] = "/etc/velmarix/data/VRX/ServerCertificate.pem";
const char kKey[] = "/etc/velmarix/data/VRX/ServerPrivateKey.pem";

// gnutls-cli's TLS 1.0 handshake with one RSA suite, trusting only the
// given certificate for the given name.
int RunGnuTLS(const std::string& sPort, const std::string& sCipher, const std::string& sTrust,
              const std::string& sName, std::string* pOut) {
  return RunShell("/usr/bin/gnutls-cli --priority 'NONE:+VERS-TLS1.0:+" + sCipher +
                      ":+RSA:+SHA1:+COMP-NULL:+SIGN-ALL:%COMPAT' --x509cafile '" + sTrust + "' --verify-hostname '" +
                      sName + "' --port " + sPort + " 127.0.0.1 </dev/null 2>&1",
                  pOut);
}

class MediaUnitTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new TempDir();
    s_iPort = FreeTcpPort();
    s_pUnit = new CUnitRun(s_pDir->File("root"), s_iPort, s_pDir->File("out.txt"), {"-nousbroleio"}, CUnitRun::OwnKey);
    // A 4096-bit key takes its time on a loaded machine. The unit loads its
    // credentials just after it writes the certificate file, and closes the
    // connections that come before: it is ready once a handshake completes.
    s_bReady = s_pUnit->WaitForLoop(1) && WaitUntil([] { return !ReadFile(Root() + kCertificate).empty(); }, 280) &&
               WaitUntil(
                   [] {
                     return RunShell("/usr/bin/openssl s_client -connect 127.0.0.1:" + Port() +
                                     " -tls1 -cipher AES256-SHA:@SECLEVEL=0 </dev/null >/dev/null 2>&1") == 0;
                   },
                   60);
  }
  static void TearDownTestSuite() {
    delete s_pUnit;
    delete s_pDir;
  }
  static std::string Root() { return s_pDir->File("root"); }
  static std::string Port() { return std::to_string(s_iPort); }
  static std::string CertificateFile() { return Root() + kCertificate; }
  void SetUp() override { ASSERT_TRUE(s_bReady) << ReadFile(s_pDir->File("out.txt")); }

  static TempDir* s_pDir;
  static CUnitRun* s_pUnit;
  static int s_iPort;
  static bool s_bReady;
};

TempDir* MediaUnitTLS::s_pDir = nullptr;
CUnitRun* MediaUnitTLS::s_pUnit = nullptr;
int MediaUnitTLS::s_iPort = 0;
bool MediaUnitTLS::s_bReady = false;

TEST_F(MediaUnitTLS, FirstStartWritesAPrivateKeyAndASelfSignedCertificate) {
  struct stat st = {};
  ASSERT_EQ(stat((Root() + kKey).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string sText;
  ASSERT_EQ(RunTool({"/usr/bin/openssl", "rsa", "-in", Root() + kKey, "-noout", "-text"}, &sText), 0);
  EXPECT_NE(sText.find("Private-Key: (4096 bit"), std::string::npos);
  ASSERT_EQ(RunTool({"/usr/bin/openssl", "x509", "-in", CertificateFile(), "-noout", "-text"}, &sText), 0);
  EXPECT_NE(sText.find("Key Encipherment"), std::string::npos);
  EXPECT_NE(sText.find("Not Before: Jan  1 00:00:00 1970 GMT"), std::string::npos);
  EXPECT_NE(sText.find("Not After : Dec 31 23:59:59 9999 GMT"), std::string::npos);
  // The key in the certificate is the key in the file.
  EXPECT_EQ(ShellOutput("/usr/bin/openssl x509 -in '" + CertificateFile() + "' -noout -modulus"),
            ShellOutput("/usr/bin/openssl rsa -in '" + Root() + kKey + "' -noout -modulus"));
}

TEST_F(MediaUnitTLS, OpenSSLClientCompletesTLS10PerSuiteAndVerifiesTheCertificate) {
  for (const char* szSuite : {"AES256-SHA", "AES128-SHA"}) {
    SCOPED_TRACE(szSuite);
    std::string sOut;
    EXPECT_EQ(RunShell("/usr/bin/openssl s_client -connect 127.0.0.1:" + Port() + " -tls1 -cipher " + szSuite +
                           ":@SECLEVEL=0 -CAfile '" + CertificateFile() + "' -verify_return_error </dev/null 2>&1",
                       &sOut),
              0)
        << sOut;
    EXPECT_NE(sOut.find("Protocol  : TLSv1\n"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find(std::string("Cipher    : ") + szSuite), std::string::npos);
    EXPECT_NE(sOut.find("Verify return code: 0 (ok)"), std::string::npos);
  }
  // A TLS 1.2 hello is answered with TLS 1.0.
  std::string sOut;
  EXPECT_EQ(RunShell("/usr/bin/openssl s_client -connect 127.0.0.1:" + Port() +
                         " -no_tls1_3 -cipher AES256-SHA:@SECLEVEL=0 -CAfile '" + CertificateFile() +
                         "' </dev/null 2>&1",
                     &sOut),
            0);
  EXPECT_NE(sOut.find("Protocol  : TLSv1\n"), std::string::npos) << sOut;
}

TEST_F(MediaUnitTLS, MonitorLoginOverTLSGetsThePlainReply) {
  const std::string sNamespace = "http://www.velmarix.com/VRX";
  const std::string sMessage = "<vrx:Message xmlns:vrx=\"" + sNamespace + "\">";
  const std::string sLogin = sMessage +
                             "<vrx:MonitorIdentification><vrx:UserName>admin</vrx:UserName><vrx:Password>admin"
                             "</vrx:Password></vrx:MonitorIdentification></vrx:Message>" +
                             sMessage + "<vrx:MaintenanceMessage vrx:Type=\"Test Message\"/></vrx:Message>";
  ASSERT_TRUE(WriteFile(s_pDir->File("login.xml"), sLogin));
  for (const char* szSuite : {"AES256-SHA:@SECLEVEL=0", "AES128-SHA:@SECLEVEL=0"}) {
    std::string sOut;
    EXPECT_EQ(RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/tls_login_client.py", Port(),
                       CertificateFile(), szSuite, s_pDir->File("login.xml")},
                      &sOut),
              0);
    EXPECT_NE(sOut.find("VERSION TLSv1 "), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("<vrx:MaintenanceMessage vrx:Type=\"Test Message Received\"/>"), std::string::npos) << sOut;
  }
}

TEST_F(MediaUnitTLS, GnuTLSClientPerSuiteAndTripleDESRefused) {
  std::string sName;
  ASSERT_EQ(RunTool({"/usr/bin/openssl", "x509", "-in", CertificateFile(), "-noout", "-subject", "-nameopt", "multiline"},
                    &sName),
            0);
  const std::string sCN = sName.substr(sName.find("commonName") + sName.substr(sName.find("commonName")).find("= ") + 2);
  const std::string sDeviceName = sCN.substr(0, sCN.find('\n'));
  const struct {
    const char* szCipher;
    bool bCompletes;
  } cases[] = {{"AES-256-CBC", true}, {"AES-128-CBC", true}, {"3DES-CBC", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szCipher);
    std::string sOut;
    const int iResult = RunGnuTLS(Port(), c.szCipher, CertificateFile(), sDeviceName, &sOut);
    if (c.bCompletes) {
      EXPECT_EQ(iResult, 0) << sOut;
      EXPECT_NE(sOut.find("Handshake was completed"), std::string::npos) << sOut;
      EXPECT_NE(sOut.find("(TLS1.0-X.509)-(RSA)-(" + std::string(c.szCipher) + ")"), std::string::npos) << sOut;
    } else {
      EXPECT_NE(iResult, 0);
      EXPECT_EQ(sOut.find("Handshake was completed"), std::string::npos) << sOut;
    }
  }
}

// Key exchanges made with python3-cryptography: every faulty one is met
// exactly like a good secret with a wrong Finished, with decrypt_error once
// the Finished came and not before, so none tells an attacker more.
TEST_F(MediaUnitTLS, FaultyKeyExchangesAllFailAtTheFinishedWithDecryptError) {
  std::string sOut;
  ASSERT_EQ(RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/tls_bad_key_exchange.py", Port()},
                    &sOut),
            0)
      << sOut;
  EXPECT_EQ(sOut,
            "good FINISHED\n"
            "bad-padding ALERT 2 51\n"
            "wrong-length ALERT 2 51\n"
            "secret-47 ALERT 2 51\n"
            "wrong-finished ALERT 2 51\n");
}

TEST_F(MediaUnitTLS, CurlCompletesTheHandshakeAndGetsTheUnitsAnswer) {
  std::string sCode;
  EXPECT_EQ(RunTool({"/usr/bin/curl", "-sk", "--tlsv1.0", "--tls-max", "1.0", "--ciphers", "AES256-SHA:@SECLEVEL=0",
                     "-o", s_pDir->File("page"), "-w", "%{http_code} %{ssl_verify_result}",
                     "https://127.0.0.1:" + Port() + "/"},
                    &sCode),
            0);
  // Whatever page the web front has now, it came back over TLS.
  EXPECT_FALSE(sCode.empty());
  EXPECT_NE(sCode.substr(0, 3), "000") << sCode;
}

// The SSL 3.0 and 3DES switches: written off into the parameters file at
// the first start, and honoured from it at the next. The credentials are
// provisioned beforehand (a 2048-bit key, made quickly).
TEST(MediaUnitTLSSwitches, OffAtFirstStartOnFromTheParametersFileAtTheNext) {
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sParams = sRoot + "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
  ASSERT_TRUE(ProvisionCredentials(sRoot, "switches.unit"));
  const std::string sPort = std::to_string(FreeTcpPort());
  const std::string sHello = std::string(VRX_SOURCE_DIR) + "/tests/e2e/ssl3_hello.py";
  const struct {
    bool bOn;
    const char* szHelloAnswer;
  } runs[] = {{false, "ALERT 2 "}, {true, "HELLO 3.0 SUITE 0035 RECORD 3.0"}};
  size_t nRun = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.bOn ? "switched on" : "default");
    ++nRun;
    const std::string sOutput = dir.File("out" + std::to_string(nRun) + ".txt");
    CUnitRun unit(sRoot, std::stoi(sPort), sOutput, {"-nousbroleio"});
    ASSERT_TRUE(unit.WaitForLoop(nRun)) << ReadFile(sOutput);
    std::string sOut;
    // A 3.0-only client: refused with a fatal alert, or answered in 3.0.
    ASSERT_TRUE(WaitUntil([&] { return RunTool({"/usr/bin/python3", sHello, sPort}, &sOut) == 0 && sOut != "CLOSED\n"; },
                          60))
        << sOut;
    EXPECT_EQ(sOut.rfind(run.szHelloAnswer, 0), 0u) << sOut;
    const int iResult = RunGnuTLS(sPort, "3DES-CBC", sRoot + kCertificate, "switches.unit", &sOut);
    if (run.bOn) {
      EXPECT_EQ(iResult, 0) << sOut;
      EXPECT_NE(sOut.find("(TLS1.0-X.509)-(RSA)-(3DES-CBC)"), std::string::npos) << sOut;
    } else {
      EXPECT_NE(iResult, 0) << sOut;
      EXPECT_EQ(sOut.find("Handshake was completed"), std::string::npos) << sOut;
      // TLS 1.0 with AES is served as always.
      EXPECT_EQ(RunGnuTLS(sPort, "AES-256-CBC", sRoot + kCertificate, "switches.unit", &sOut), 0) << sOut;
      // The switches are written, off, so that they can be found and set.
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(sParams).find("vrx:Allow3DES") != std::string::npos; }, 60))
          << ReadFile(sParams);
    }
    (void)unit.Terminate();  // the file is edited with no unit running
    if (!run.bOn) {
      ASSERT_TRUE(ReplaceInFile(sParams, {{"<vrx:AllowSSL3>False</vrx:AllowSSL3>", "<vrx:AllowSSL3>True</vrx:AllowSSL3>"},
                                          {"<vrx:Allow3DES>False</vrx:Allow3DES>", "<vrx:Allow3DES>True</vrx:Allow3DES>"}}))
          << ReadFile(sParams);
    } else {
      EXPECT_NE(ReadFile(sRoot + CUnitRun::kLogFile).find("TLS: SSL 3.0 is allowed by the parameters file."),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vrxtest
