// The unit's HTTP client against real servers: a python3 server that
// answers each path its own way (chunked, close-delimited, 404 with a body,
// silence, reset, bad lengths, an over-long line), nginx (two GETs on
// one keep-alive connection) and apache2's mod_auth_digest (the client's
// Digest answers); the reply reader's cases as a table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/serve_round.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "web/http/HttpAuthorization.h"
#include "web/http/HttpClient.h"

namespace {

// Checks the HTTP client's result codes and the bodies it delivers. The table test feeds
// CHttpReplyReader directly, without a socket. The fixture's tests connect over loopback while a
// second thread serves the socket listener, so the client's calls can wait for their replies on
// the test's thread; where a server is needed, it runs as a child process and is awaited first.
// Bodies land in a CStringWriter, which appends each piece and reports it as wholly written. A
// good reply yields its body length, an HTTP error the negated status, a lost or malformed reply
// -444 and a timeout -524.
class CStringWriter : public IFileWriter {
 public:
  int Write(const void* pData, int iLength) override {
    m_sData.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool Flush() override { return true; }
  std::string m_sData;
};

TEST(HttpReplyReader, Cases) {
  struct SCase {
    const char* szName;
    std::string sReply;
    // The length assumed until a header gives one. With -1 it is unknown and the body runs until
    // the connection closes; with 0 a reply without Content-Length ends at its blank line, which
    // the RTSP case relies on.
    long long llInitial;
    // "until close" ends with FR_MORE, since no byte of such a reply can mark its end; only the
    // closing of the connection does.
    CHttpReplyReader::EFeedResult eResult;
    int iStatus;
    // The length known at the end. Chunks add up as their sizes are read, so 5 and 3 give 8, and a
    // bad first size leaves 0. A refused Content-Length leaves the initial -1.
    long long llLength;
    const char* szBody;
  } aCases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", -1,
       CHttpReplyReader::FR_COMPLETE, 200, 5, "hello"},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n3;x=y\r\nfgh\r\n0\r\nT: 1\r\n\r\n",
       -1, CHttpReplyReader::FR_COMPLETE, 200, 8, "abcdefgh"},
      {"rtsp without length", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", 0, CHttpReplyReader::FR_COMPLETE,
       200, 0, ""},
      {"404 with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", -1,
       CHttpReplyReader::FR_COMPLETE, 404, 3, "nop"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", -1,
       CHttpReplyReader::FR_MALFORMED, 200, -1, ""},
      {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", -1,
       CHttpReplyReader::FR_MALFORMED, 200, -1, ""},
      {"hex length", "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", -1,
       CHttpReplyReader::FR_MALFORMED, 200, -1, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", -1,
       CHttpReplyReader::FR_MALFORMED, 200, 0, ""},
      {"huge chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", -1,
       CHttpReplyReader::FR_MALFORMED, 200, 0, ""},
      {"no CR LF after chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naX\r\n", -1,
       CHttpReplyReader::FR_MALFORMED, 200, 1, "a"},
      {"line too long", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", -1,
       CHttpReplyReader::FR_MALFORMED, 200, -1, ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\npartial", -1, CHttpReplyReader::FR_MORE, 200, -1,
       "partial"},
  };
  for (const SCase& c : aCases) {
    CStringWriter writer;
    CHttpReplyReader reader;
    reader.Start(&writer, c.llInitial);
    // Fed one byte at a time: the parser keeps its place across reads.
    CHttpReplyReader::EFeedResult eResult = CHttpReplyReader::FR_MORE;
    // Feeding stops at the first result other than FR_MORE, so "EXTRA" behind a complete reply
    // stays out of the body. In "no CR LF after chunk" the size 1 lets "a" through, then the X
    // where a CR belongs makes the reply malformed, with one byte already written.
    for (size_t i = 0; i < c.sReply.size() && eResult == CHttpReplyReader::FR_MORE; ++i) {
      int iUsed = 0;
      eResult = reader.Feed(&c.sReply[i], 1, &iUsed);
    }
    EXPECT_EQ(eResult, c.eResult) << c.szName;
    EXPECT_EQ(reader.GetStatus(), c.iStatus) << c.szName;
    EXPECT_EQ(reader.GetContentLength(), c.llLength) << c.szName;
    EXPECT_EQ(writer.m_sData, c.szBody) << c.szName;
  }
  // Header names in any case.
  CHttpReplyReader reader;
  // No writer is needed here, because the reply has no body and just its headers are looked at.
  // This time the whole reply goes in with one Feed call.
  reader.Start(nullptr, -1);
  const std::string sReply = "HTTP/1.1 204 No\r\ncontent-TYPE: text/x\r\nETag: \"e1\"\r\n\r\n";
  int iUsed = 0;
  (void)reader.Feed(sReply.data(), static_cast<int>(sReply.size()), &iUsed);
  std::string sValue;
  EXPECT_TRUE(reader.GetHeaderValue("Content-Type", sValue));
  EXPECT_EQ(sValue, "text/x");
  // The quotes belong to the entity tag and are kept.
  EXPECT_EQ(reader.GetETag(), "\"e1\"");
  EXPECT_FALSE(reader.GetHeaderValue("Missing", sValue));
}

// Real sockets without an interface list: one connection, from any address.
class CLoopbackProvider : public CSocketConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

// The client on the test's own multiplexer thread.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener is attached before the pump thread starts, so the first Connect already finds
    // its sockets served.
    m_provider.SetSocketTrafficListener(&m_listener);
    // The flag is looked at between rounds, so a stop takes effect once the current ServeRound
    // returns. It is atomic because the test's thread sets it while this one reads it.
    m_pump = std::thread([this] {
      while (!m_bStop.load()) vrxtest::ServeRound(m_listener, 5);
    });
  }
  void TearDown() override {
    m_client.Disconnect();
    m_bStop.store(true);
    // The join has to come before the fixture's members go: the loop uses m_listener and m_bStop,
    // and destroying a std::thread that is still joinable terminates the program.
    m_pump.join();
    m_provider.SetSocketTrafficListener(nullptr);
  }
  // A python3 server on a free port; the script reads the port from argv.
  int StartPythonServer() {
    const int iPort = vrxtest::FreeTcpPort();
    vrxtest::WriteFile(m_dir.File("server.py"), kServer);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and so
    // cannot stand in a function that returns int.
    EXPECT_TRUE(m_server.Start({"/usr/bin/python3", m_dir.File("server.py"), std::to_string(iPort)},
                               false, m_dir.File("server.log")));
    // The script prints "ready" after listen(), so from then on a connection is queued even if
    // accept() has not run yet. Its flush=True matters: output to a file is buffered and would
    // otherwise not show up in the log.
    EXPECT_TRUE(vrxtest::WaitUntil([&] {
      return vrxtest::ReadFile(m_dir.File("server.log")).find("ready") != std::string::npos;
    }));
    return iPort;
  }

  // One loop serves one connection at a time and answers one request on each, then closes it. A
  // client that connects during the sleep after an answer waits in the listen queue, so its time
  // limit must cover that half second. The paths that use "continue" close at once, since there
  // the close itself is the answer. A path without a branch gets no bytes, just the close.
  static constexpr const char* kServer = R"PY(
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(4096)
        if not more: break
        data += more
    path = data.split(b" ")[1].decode() if b" " in data else "/"
    if path == "/chunked":
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\ntrailer: x\r\n\r\n")
    elif path == "/close":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"); c.close(); continue
    elif path == "/missing":
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!")
    elif path == "/silence":
        time.sleep(3)
    elif path == "/reset":
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00"); c.close(); continue
    elif path == "/badlength":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nhello")
    elif path == "/longline":
        c.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 5000 + b"\r\nContent-Length: 2\r\n\r\nok")
    time.sleep(0.5)
    c.close()
)PY";

  // Members are destroyed from the last to the first: the client goes before the listener and the
  // provider it was connected through, and the server object before the folder that holds its
  // script and log.
  vrxtest::TempDir m_dir;
  vrxtest::CChildProgram m_server;
  CLoopbackProvider m_provider;
  CSocketTrafficListener m_listener;
  std::atomic<bool> m_bStop{false};
  std::thread m_pump;
  CHttpClient m_client;
};

TEST_F(HttpClientTest, RepliesOfAPythonServer) {
  const int iPort = StartPythonServer();
  struct {
    const char* szPath;
    // Body bytes on success: "until the end" has 13, the two chunks 5 + 3 = 8. For "/missing" the
    // result is the negated status, yet the writer still receives the 9 bytes of the error body.
    long long llResult;
    const char* szBody;
  } aCases[] = {{"/close", 13, "until the end"},{"/chunked", 8, "helloabc"},
                {"/missing", -404, "not here!"},
                {"/reset", -444, ""},
                {"/badlength", -444, ""},
                {"/longline", -444, ""}};
  for (const auto& c : aCases) {
    // Each case needs its own connection, because the server closes after one answer.
    ASSERT_TRUE(m_client.Connect(&m_provider, nullptr, nullptr, "127.0.0.1", iPort)) << c.szPath;
    CStringWriter writer;
    EXPECT_EQ(m_client.Get(c.szPath, &writer, 20000), c.llResult) << c.szPath;
    EXPECT_EQ(writer.m_sData, c.szBody) << c.szPath;
  }
  ASSERT_TRUE(m_client.Connect(&m_provider, nullptr, nullptr, "127.0.0.1", iPort));
  CStringWriter writer;
  // The limit of 500 ms runs out well inside the server's 3 s of sleep.
  EXPECT_EQ(m_client.Get("/silence", &writer, 500), -524);
  EXPECT_EQ(m_client.GetStatus(), 524);
  // The connection of a timed-out request is gone: its late reply is not
  // taken for the next one.
  EXPECT_EQ(m_client.Get("/chunked", &writer, 500), -444);
}

TEST_F(HttpClientTest, RefusedConnectFailsAtOnce) {
  const int iPort = vrxtest::FreeTcpPort();  // nothing listens there
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_client.Connect(&m_provider, nullptr, nullptr, "127.0.0.1", iPort));
  // A closed loopback port refuses at once, so Connect has no timeout to sit through; 30 s is a
  // wide bound that still catches a wait for one on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  CStringWriter writer;
  // A Get without a connection reports the same -444 as a lost one, rather than waiting for its
  // 100 ms.
  EXPECT_EQ(m_client.Get("/", &writer, 100), -444);
}

TEST_F(HttpClientTest, TwoGetsOnOneNginxConnection) {
  if (vrxtest::RunShell("command -v nginx >/dev/null") != 0) GTEST_SKIP() << "nginx is not installed";
  const int iPort = vrxtest::FreeTcpPort();
  const std::string sRoot = m_dir.Path();
  // MakeParentFolders creates the folders above the path it is given, so the trailing "x" is a
  // mere placeholder.
  for (const char* szFolder : {"/www/x", "/logs/x", "/tmp/x"}) vrxtest::MakeParentFolders(sRoot + szFolder);
  vrxtest::WriteFile(sRoot + "/www/a.txt", "first file");
  vrxtest::WriteFile(sRoot + "/www/b.txt", "second, longer file");
  // With daemon and master process off, nginx stays the very process that was started, so the
  // child object controls it. The pid file, logs and temp folders all lie in the test's folder,
  // which lets it run without root rights. The access log puts the connection number first on each
  // line, for the comparison at the end.
  vrxtest::WriteFile(sRoot + "/nginx.conf",
                     "daemon off; master_process off; worker_processes 1; pid " + sRoot +
                         "/nginx.pid; error_log " + sRoot + "/logs/error.log;\n"
                         "events { worker_connections 64; }\n"
                         "http { log_format conn '$connection $request'; access_log " + sRoot + "/logs/access.log conn; client_body_temp_path " +
                         sRoot + "/tmp; proxy_temp_path " + sRoot + "/tmp; fastcgi_temp_path " + sRoot +
                         "/tmp; uwsgi_temp_path " + sRoot + "/tmp; scgi_temp_path " + sRoot +
                         "/tmp; server { listen 127.0.0.1:" + std::to_string(iPort) + "; root " +
                         sRoot + "/www; } }\n");
  vrxtest::CChildProgram nginx;
  ASSERT_TRUE(nginx.Start({"/usr/sbin/nginx", "-p", sRoot, "-c", sRoot + "/nginx.conf"}, false,
                          sRoot + "/nginx.out"));
  // The probe asks for a file that exists and succeeds once nginx answers. It leaves one line in
  // the access log, which the count of four below includes.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    return vrxtest::RunShell("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(iPort) + "/a.txt") == 0;
  })) << vrxtest::ReadFile(sRoot + "/nginx.out") << vrxtest::ReadFile(sRoot + "/logs/error.log");
  ASSERT_TRUE(m_client.Connect(&m_provider, nullptr, nullptr, "127.0.0.1", iPort));
  CStringWriter first, second;
  EXPECT_EQ(m_client.Get("/a.txt", &first, 20000), 10);
  EXPECT_EQ(first.m_sData, "first file");
  // The configuration names no MIME types, so this is nginx's built-in default type.
  EXPECT_EQ(m_client.GetContentType(), "text/plain");
  EXPECT_EQ(m_client.Get("/b.txt", &second, 20000), 19);
  EXPECT_EQ(second.m_sData, "second, longer file");
  CStringWriter missing;
  // An error reply with a body must be read to its end as well, and it is served on the same
  // connection as the two files.
  EXPECT_EQ(m_client.Get("/none", &missing, 20000), -404);
  EXPECT_NE(missing.m_sData.find("404"), std::string::npos);
  // One connection served all three (nginx numbers its connections). nginx
  // writes a request's line after its answer has gone, so wait for the last.
  std::string sLog;
  EXPECT_TRUE(vrxtest::WaitUntil([&] {
    sLog = vrxtest::ReadFile(sRoot + "/logs/access.log");
    return vrxtest::SplitLines(sLog).size() >= 4;
  }));
  const std::vector<std::string> vLines = vrxtest::SplitLines(sLog);
  ASSERT_EQ(vLines.size(), 4u) << sLog;  // curl's probe, then ours
  // The text before the first space is the connection number: "7 GET /a.txt HTTP/1.1" gives "7".
  const std::string sOurs = vLines[1].substr(0, vLines[1].find(' '));
  // The probe came over another connection and must show another number; otherwise equal numbers
  // below would prove nothing.
  EXPECT_NE(vLines[0].substr(0, vLines[0].find(' ')), sOurs);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(vLines[i].substr(0, vLines[i].find(' ')), sOurs) << sLog;
}

// apache2 with mod_auth_digest, on its own configuration in the test's
// folder: the client answers its challenge (qop "auth" with its own nc and
// cnonce), twice on one nonce and one connection; a wrong password stays
// refused.
TEST_F(HttpClientTest, DigestAnswersThatApachesModAuthDigestAccepts) {
  const char* kApache = "/usr/sbin/apache2";
  const char* kModules = "/usr/lib/apache2/modules";
  if (access(kApache, X_OK) != 0) GTEST_SKIP() << "apache2 is not installed";
  const int iPort = vrxtest::FreeTcpPort();
  const std::string sRoot = m_dir.Path();
  vrxtest::MakeParentFolders(sRoot + "/www/secret/x");
  vrxtest::WriteFile(sRoot + "/www/secret/a.txt", "behind digest");
  vrxtest::WriteFile(sRoot + "/www/secret/b.txt", "second file behind digest");
  // One string feeds the password hash, AuthName and the later comparison. The hash covers the
  // realm, so a difference between the first two would refuse the right password too. Its space
  // also shows that a quoted value is parsed whole.
  const std::string sRealm = "vrx test";
  // A line of the digest password file is user:realm:MD5(user:realm:password). printf adds no
  // newline, which would change the hash, and cut keeps the 32 hex digits without the file name
  // column of md5sum.
  vrxtest::WriteFile(sRoot + "/digest.pw",
                     "alice:" + sRealm + ":" +
                         vrxtest::ShellOutput("printf 'alice:" + sRealm + ":wonder' | md5sum | cut -c1-32") +
                         "\n");
  std::string sConf = "ServerName 127.0.0.1\nServerRoot " + sRoot + "\nListen 127.0.0.1:" +
                      std::to_string(iPort) + "\nPidFile " + sRoot + "/httpd.pid\nErrorLog " + sRoot +
                      "/error.log\nDefaultRuntimeDir " + sRoot + "\nDocumentRoot " + sRoot + "/www\n";
  for (const char* szModule : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file",
                               "auth_digest"})
    sConf += std::string("LoadModule ") + szModule + "_module " + kModules + "/mod_" + szModule + ".so\n";
  sConf += "<Directory " + sRoot + "/www/secret>\n  AuthType Digest\n  AuthName \"" + sRealm +
           "\"\n  AuthDigestProvider file\n  AuthUserFile " + sRoot +
           "/digest.pw\n  Require valid-user\n</Directory>\n";
  vrxtest::WriteFile(sRoot + "/httpd.conf", sConf);
  vrxtest::CChildProgram apache;
  // -X: one process in the foreground, ended with the test.
  ASSERT_TRUE(apache.Start({kApache, "-X", "-f", sRoot + "/httpd.conf"}, false, sRoot + "/apache.out"));
  // Without -f, curl succeeds on any HTTP answer, error statuses included, so this waits just for
  // apache to respond.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    return vrxtest::RunShell("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(iPort) + "/") == 0;
  })) << vrxtest::ReadFile(sRoot + "/apache.out") << vrxtest::ReadFile(sRoot + "/error.log");

  ASSERT_TRUE(m_client.Connect(&m_provider, nullptr, nullptr, "127.0.0.1", iPort));
  CStringWriter challenge;
  // The first request carries no credentials and serves to fetch the challenge. ASSERT, since
  // nothing below works without it.
  ASSERT_EQ(m_client.Get("/secret/a.txt", &challenge, 20000), -401);
  std::string sChallenge;
  ASSERT_TRUE(m_client.GetHeaderValue("WWW-Authenticate", sChallenge));
  // One object serves all the requests below, so the nonce stays the same while the count rises
  // with each header built.
  SHttpAuthorization auth;
  auth.Parse(sChallenge);
  ASSERT_EQ(auth.m_eType, HAT_DIGEST) << sChallenge;
  EXPECT_EQ(auth.m_sRealm, sRealm);
  auth.m_sUserName = "alice";
  // Request sends the text as it stands, so the test supplies the Host line that HTTP/1.1 demands.
  const std::string sHost = "Host: 127.0.0.1:" + std::to_string(iPort) + "\r\n";
  struct {
    const char* szPath;
    const char* szPassword;
    long long llResult;
    const char* szBody;
  } aRequests[] = {{"/secret/a.txt", "wonder", 13, "behind digest"},
                   {"/secret/b.txt", "wonder", 25, "second file behind digest"},
                   {"/secret/a.txt", "guess", -401, nullptr}};
  for (const auto& r : aRequests) {
    // The URI enters the response hash and the server compares it with the request line, so it
    // must be set before the header is built.
    auth.m_sURI = r.szPath;
    std::string sLine;
    ASSERT_TRUE(auth.GetAuthenticationHeader("GET", r.szPassword, sLine));
    // sLine brings its own line end; the last CR LF is the blank line that closes the headers.
    const std::string sRequest = std::string("GET ") + r.szPath + " HTTP/1.1\r\n" + sHost + sLine + "\r\n";
    CStringWriter body;
    EXPECT_EQ(m_client.Request(sRequest.data(), static_cast<int>(sRequest.size()), &body, 20000),
              r.llResult)
        << sLine << vrxtest::ReadFile(sRoot + "/error.log");
    // No body is given for the refused request, as the text of apache's error page is its own
    // affair.
    if (r.szBody) {
      EXPECT_EQ(body.m_sData, r.szBody);
    }
  }
  EXPECT_EQ(auth.m_sNC, "00000003");  // its own count, one up per answer
}

}  // namespace
