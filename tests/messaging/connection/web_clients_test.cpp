// Real HTTP and WebSocket clients against conversations served the way the
// hub serves them: the transport's TCP server on 127.0.0.1, the socket
// multiplexer pumped by the test, a context per connection and the stub web
// front. curl fetches the default page (and its headers alone) and posts
// bodies at and above the size that needs consent; an independent python
// client (tests/messaging/connection/web_client.py) sends lower-case
// headers, a request one byte at a time and an over-long header line, and,
// with the python3-websockets package, upgrades to a WebSocket, receives
// messages and packets, logs in with a cookie and gets the tick's alive
// message, and is refused from another site's page.
#include <gtest/gtest.h>

#include <fstream>

#include "support/messaging/tcp_test_hub.h"
#include "support/messaging/web_front_stub.h"
#include "support/temp_root.h"
#include "support/transport/socket_test_support.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

class WebClientsTest : public vrxtest::TcpHubTest {
 protected:
  void SetUp() override {
    m_hub.m_pWebFront = &m_front;
    m_hub.m_wsProductName = L"Field <Unit>";
    m_hub.m_llUpTime = 42LL * 1000000;
    TcpHubTest::SetUp();
  }
  void TearDown() override {
    for (auto& entry : m_hub.m_mapConversations) entry.second.pContext->SetMonitorChannel(nullptr);
    TcpHubTest::TearDown();
  }

  // Runs the program to its end while the multiplexer serves it; fnEach
  // runs on every turn. Its standard output, line by line.
  std::vector<std::string> Run(const std::vector<std::string>& vArguments,
                               const std::function<void()>& fnEach = nullptr) {
    const std::string sOutput = m_temp.File("client" + std::to_string(++m_iRuns) + ".out");
    const pid_t pid = vrxtest::SpawnWithOutput(vArguments, sOutput);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    int iStatus = -1;
    const bool bExited = vrxtest::ServeUntilExited(m_listener, pid, iStatus, [&] {
      if (fnEach) fnEach();
      return true;
    });
    EXPECT_TRUE(bExited && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
        << vArguments[1] << "\n" << m_hub.m_logger.Dump();
    return vrxtest::SplitLines(vrxtest::ReadFile(sOutput));
  }
  std::vector<std::string> RunPython(const std::string& sMode,
                                     const std::function<void()>& fnEach = nullptr) {
    return Run({"/usr/bin/python3",
                std::string(VRX_SOURCE_DIR) + "/tests/messaging/connection/web_client.py", sMode,
                std::to_string(m_iPort)},
               fnEach);
  }
  std::string Url(const char* szPath) {
    return "http://127.0.0.1:" + std::to_string(m_iPort) + szPath;
  }

  vrxtest::CStubWebFront m_front;
  vrxtest::TempDir m_temp;
  int m_iRuns = 0;
};

TEST_F(WebClientsTest, CurlGetsTheDefaultPageAndItsHeadersAlone) {
  const std::string sHeaders = m_temp.File("get.headers");
  const std::string sBody = m_temp.File("get.body");
  const std::string sHeadHeaders = m_temp.File("head.headers");
  Run({"/usr/bin/curl", "-sS", "--max-time", "30", "-D", sHeaders, "-o", sBody, Url("/")});
  Run({"/usr/bin/curl", "-sS", "--max-time", "30", "-I", "-o", sHeadHeaders, Url("/")});
  const std::string sPage = vrxtest::ReadFile(sBody);
  EXPECT_NE(sPage.find("<title>Field &lt;Unit&gt;</title>"), std::string::npos) << sPage;
  EXPECT_NE(sPage.find("<th>Version</th><td>6.5.0.1</td>"), std::string::npos);
  EXPECT_NE(sPage.find("<th>Up time</th><td>42 seconds</td>"), std::string::npos);
  EXPECT_NE(sPage.find("<th>Your address</th><td>127.0.0.1</td>"), std::string::npos);
  const std::string sExpectedHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                       std::to_string(sPage.size()) + "\r\n\r\n";
  EXPECT_EQ(vrxtest::ReadFile(sHeaders), sExpectedHeaders);
  EXPECT_EQ(vrxtest::ReadFile(sHeadHeaders), sExpectedHeaders);
  ASSERT_EQ(m_front.m_vCalls.size(), 2u);
  EXPECT_EQ(m_front.m_vCalls[0].sKind, "GET");
  EXPECT_EQ(m_front.m_vCalls[1].sKind, "HEAD");
  EXPECT_EQ(m_front.m_vCalls[0].sHost, "127.0.0.1:" + std::to_string(m_iPort));
}

TEST_F(WebClientsTest, CurlPostsNeedConsentAbove4096Bytes) {
  struct SCase {
    int iLength;
    const char* szStatus;
  } cases[] = {{4096, "200"}, {5000, "413"}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iLength);
    std::string sData;
    for (int i = 0; i < c.iLength; ++i) sData.push_back(static_cast<char>('a' + i % 26));
    const std::string sFile = m_temp.File("post" + std::to_string(c.iLength));
    std::ofstream(sFile, std::ios::binary) << sData;
    const std::string sReply = m_temp.File("reply" + std::to_string(c.iLength));
    const std::vector<std::string> vLines =
        Run({"/usr/bin/curl", "-sS", "--max-time", "30", "-H", "Expect:", "-H",
             "Content-Type: application/octet-stream", "--data-binary", "@" + sFile, "-o", sReply,
             "-w", "%{http_code}\n", Url("/echo")});
    ASSERT_EQ(vLines.size(), 1u);
    EXPECT_EQ(vLines[0], c.szStatus);
    if (c.iLength <= 4096)
      EXPECT_EQ(vrxtest::ReadFile(sReply), sData);
    else
      EXPECT_EQ(vrxtest::ReadFile(sReply), "content too large\r\n");
  }
  EXPECT_EQ(m_front.Calls("POST").size(), 1u);
  EXPECT_EQ(m_front.Calls("LARGE").size(), 1u);
}

TEST_F(WebClientsTest, LowerCaseHeadersAreRead) {
  EXPECT_EQ(RunPython("lowercase"), (std::vector<std::string>{"200 hello", "404 Not Found"}));
  ASSERT_EQ(m_front.Calls("POST").size(), 1u);
  EXPECT_EQ(m_front.Calls("POST")[0].sBody, "hello");
}

TEST_F(WebClientsTest, RequestSentByteByByteIsHandledOnce) {
  const std::vector<std::string> vLines = RunPython("bytewise");
  ASSERT_EQ(vLines.size(), 2u);
  EXPECT_EQ(vLines[0].substr(0, 4), "200 ");
  EXPECT_EQ(vLines[1], "extra 0");
  EXPECT_EQ(m_front.m_vCalls.size(), 1u);
  EXPECT_GT(m_hub.m_mapReadEvents[0], 10);
}

TEST_F(WebClientsTest, OverlongHeaderLineGets431AndTheConnectionCloses) {
  // The hub's one-second tick ends the closing conversation.
  const std::vector<std::string> vLines = RunPython("longline", [&] { m_hub.TickAll(); });
  EXPECT_EQ(vLines, (std::vector<std::string>{"431", "closed"}));
  EXPECT_TRUE(m_front.m_vCalls.empty());
}

TEST_F(WebClientsTest, WebSocketCarriesMessagesPacketsCookieLoginAndAlive) {
  const std::string sXML = "<vrx:Message xmlns:vrx=\"urn:x\"><vrx:Ping/></vrx:Message>";
  const std::string sPacket("\x01\x02packet\xFF", 9);
  bool bSent = false;
  const std::vector<std::string> vLines = RunPython("ws", [&] {
    CMessagingConnnectionContext* pContext = m_hub.FindByFormat(CF_WEBSOCKET);
    if (!pContext) return;
    if (!bSent) {
      bSent = true;
      EXPECT_TRUE(pContext->SendXMLTextMessage(sXML.data(), static_cast<int>(sXML.size()), nullptr, 0));
      EXPECT_EQ(pContext->SendBinaryPacketAsMessage(sPacket.data(), static_cast<int>(sPacket.size()),
                                                    nullptr, nullptr),
                static_cast<int>(sPacket.size()));
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->SetDisconnectionTime(4, true);
    }
    // Once both cookies were answered, the tick runs until the client has
    // its alive message.
    if (m_front.Calls("COOKIE").size() == 2) pContext->OneSecondPassed();
  });
  EXPECT_EQ(vLines, (std::vector<std::string>{
                        "protocol vrx",
                        "text " + sXML,
                        "binary 0102706163" "6b6574ff",
                        "text { \"MessageType\":\"Welcome\", \"User\":\"alice\" }",
                        "text { \"MessageType\":\"Cookie-Rejected\" }",
                        "text { \"MessageType\":\"vrx:Alive\" }",
                    }));
  EXPECT_EQ(m_hub.m_iDeviceQueueings, 1);
  EXPECT_EQ(m_hub.m_logger.Count("HTTP Protocol Upgrade to WebSocket"), 1);
}

TEST_F(WebClientsTest, AuthorisedWebSocketIsRefusedToAnotherSitesPage) {
  EXPECT_EQ(RunPython("origin"), (std::vector<std::string>{"refused 403", "accepted"}));
  EXPECT_EQ(m_hub.m_logger.Count("WebSocket upgrade from another origin refused"), 1);
}

}  // namespace
