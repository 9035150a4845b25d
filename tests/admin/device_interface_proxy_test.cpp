// The device-interface proxy on a real hub and web front (127.0.0.1), with
// curl as the browser: the unit's own device (12) on the same hub, and a
// second hub connected as device 21 over TCP. Each test device answers the
// web commands it gets with the "Web Content" messages the test scripts.
// Shown: which targets reach which device interface and which are not
// taken (also IDs that would wrap past 2^31-1), the fixed 404, the delayed
// 401 below an interface's level, the unit's answer passed unchanged and a
// remote one without cookies and with the sandbox policy, a remote header
// that never ends closing the connection, the cross-site verdict reaching
// the device, another device's bytes never reaching a connection, and an
// answer the connection cannot take ending it rather than leaving a hole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/DeviceInterfaceWebExtension.h"
#include "support/admin/admin_browser_run.h"
#include "support/messaging/hub_test_support.h"
#include "support/test_tools.h"
#include "support/transport/serve_round.h"
#include "support/web/web_front_rig.h"
#include "web/http/WebExtensionsSet.h"
#include "web/http/WebFront.h"

namespace {

using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using Cmd = SCaptureDeviceCommand;

constexpr int UNIT_DEVICE = 12;
constexpr int REMOTE_DEVICE = 21;

// A device that answers each web command with the pieces its script gives
// (none: it stays silent), as "Web Content" messages through its own hub.
class CAnsweringDevice : public CTestCaptureDevice {
 public:
  using FnScript = std::function<std::vector<std::string>(const SCaptureDeviceCommand&)>;
  CAnsweringDevice(int iDeviceID, CMessagingProtocolManagement* pHub) : CTestCaptureDevice(iDeviceID, L"Dev"), m_pHub(pHub) {
    m_Config.m_vWebInterfaces.push_back({L"Storage", DAL_ADMINISTRATIVE});
    m_Config.m_vWebInterfaces.push_back({L"Open", DAL_PASSIVE});
    m_Rules.m_iDeviceID = iDeviceID;
    m_Extension.m_iDeviceID = iDeviceID;
  }
  void SetScript(FnScript fn) {
    std::lock_guard<std::mutex> lock(m_mtxScript);
    m_fnScript = std::move(fn);
  }
  int HandleCommand(INetworkCommandContext* pContext, SCaptureDeviceCommand const& command) override {
    (void)CTestCaptureDevice::HandleCommand(pContext, command);
    FnScript fn;
    {
      std::lock_guard<std::mutex> lock(m_mtxScript);
      fn = m_fnScript;
    }
    // "Continue" asks for more of a long answer: these answers are whole.
    if (fn && command.m_eType != SCaptureDeviceCommand::CMD_WEB_SERVICE_CONTINUE) {
      for (const std::string& sPiece : fn(command)) Answer(command, sPiece);
    }
    return 1;
  }
  // One "Web Content" message for the command's connection.
  void Answer(const SCaptureDeviceCommand& command, const std::string& sPiece) {
    SMonitorMessage message;
    message.m_iType = SMonitorMessage::MMT_WEB_CONTENT;
    message.m_iDeviceID = GetDeviceID();
    message.m_wsMonitorsChain = command.m_wsMonitorsChain;
    message.m_iReceiveToken = command.m_iReceiveToken;
    message.m_pExtraData = const_cast<char*>(sPiece.data());
    message.m_iDataSize = static_cast<int>(sPiece.size());
    (void)m_pHub->DistributeMonitorMessage(message, 1);
  }

 private:
  CMessagingProtocolManagement* const m_pHub;
  std::mutex m_mtxScript;
  FnScript m_fnScript;
};

// The Get and Post commands a device got, without the "Continue" ones
// the front asks for whenever the connection can take more.
std::vector<SCaptureDeviceCommand> Requests(CAnsweringDevice& device) {
  std::vector<SCaptureDeviceCommand> v;
  for (const auto& command : device.Commands())
    if (command.m_eType != Cmd::CMD_WEB_SERVICE_CONTINUE) v.push_back(command);
  return v;
}

// What a device writes for a request: a page naming what it was asked,
// with a cookie.
std::vector<std::string> EchoPage(const SCaptureDeviceCommand& command) {
  const std::string sBody = "rest=" + vrxtest::Narrow(command.m_wsName) + " index=" + std::to_string(command.m_iIndex) +
                            " cross=" + (command.m_bEnable ? "1" : "0") + " text=" + vrxtest::Narrow(command.m_wsText);
  return {"HTTP/1.1 200 OK\r\nSet-Cookie: devsid=42; Path=/\r\nContent-Length: " + std::to_string(sBody.size()) +
              "\r\n",
          "\r\n" + sBody};
}

class CFrontChallenges final : public IHttpChallengeScheduler {
 public:
  explicit CFrontChallenges(CWebFront* pFront) : m_pFront(pFront) {}
  bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext* pContext) override {
    return m_pFront->ScheduleRequestUserAuthenticationFromHttpClient(pContext);
  }

 private:
  CWebFront* const m_pFront;
};

// The second hub, its device 21 and the thread that serves its sockets.
struct SRemoteHub {
  SRemoteHub() : hub(&clock) {
    pDevice.Reset(new AutoDeleteThreadObjectImpl<CAnsweringDevice>(REMOTE_DEVICE, hub.Get()));
    pDevice->m_Config.m_wsDevicePassword = L"devpw21";
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
  }
  bool Connect(int iPort) {
    if (!hub->StartConnectionToServer(&provider, "127.0.0.1", iPort, 0, nullptr, false, TLP_TCP, nullptr))
      return false;
    pump = std::thread([this] {
      while (!bStop.load()) {
        vrxtest::ServeRound(provider.Listener(), 5);
        hub->Poll();
      }
    });
    return true;
  }
  ~SRemoteHub() {
    bStop.store(true);
    if (pump.joinable()) pump.join();
    hub->DisconnectEverything();
    hub->UnregisterCaptureDevices();
  }
  CPlainSocketsProvider provider;
  vrxtest::CHubTestClock clock;
  CTestHubInstance hub;
  CStickyPtr<CAnsweringDevice> pDevice;
  std::atomic<bool> bStop{false};
  std::thread pump;
};

class DeviceInterfaceProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_rig.Started());
    m_pProxy.Reset(new AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>());
    m_rig.Services().GetExtensions()->RegisterExtension(m_pProxy.Get());
    m_pProxy->SetChallengeScheduler(&m_challenges);
    m_pProxy->SetProtocolManagement(m_rig.Hub());
    ASSERT_GE(m_rig.Hub()->RegisterMonitorHandler(m_pProxy.Get()), 0);
    m_rig.AddUser(L"admin", L"adminpw");
    m_rig.AddUser(L"watch", L"watchpw");
    m_rig.Hub()->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
      tables.m_vDefaultUserAccessPermissionsTable.push_back({L"watch", DAL_PASSIVE});
      tables.m_vDevicePasswordTable.push_back({REMOTE_DEVICE, L"devpw21", L""});
    });
    m_pUnit.Reset(new AutoDeleteThreadObjectImpl<CAnsweringDevice>(UNIT_DEVICE, m_rig.Hub()));
    m_pUnit->SetScript(EchoPage);
    m_rig.Hub()->RegisterCaptureDeviceHandler(m_pUnit.Get());
  }
  void TearDown() override {
    m_pRemote.reset();
    m_rig.Hub()->UnregisterCaptureDevices();
    m_pProxy->ReleaseResources();
  }
  void ConnectRemote() {
    m_pRemote = std::make_unique<SRemoteHub>();
    m_pRemote->pDevice->SetScript(EchoPage);
    ASSERT_TRUE(m_pRemote->Connect(m_rig.Port()));
    ASSERT_TRUE(vrxtest::WaitUntil([&] {
      CStickyScope scope;
      return m_rig.Hub()->FindDevice(REMOTE_DEVICE, scope) != nullptr &&
             !m_rig.Hub()->FindDevice(REMOTE_DEVICE, scope)->CopyDeviceConfig().m_vWebInterfaces.empty();
    }, 60)) << m_rig.Hub()->GetConnections(nullptr, 0);
  }
  // curl's header and body (-i), then "rc=" and its exit code.
  std::string Curl(const std::string& sTarget, const std::string& sUser = "admin:adminpw",
                   const std::vector<std::string>& vMore = {}) {
    std::vector<std::string> vArgs = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "--path-as-is"};
    if (!sUser.empty()) {
      vArgs.insert(vArgs.end(), {"--anyauth", "-u", sUser});
    }
    vArgs.insert(vArgs.end(), vMore.begin(), vMore.end());
    vArgs.push_back(m_rig.Url(sTarget));
    std::string sOut;
    const int iCode = vrxtest::RunTool(vArgs, &sOut);
    return sOut + "rc=" + std::to_string(iCode);
  }
  static std::string Status(const std::string& sOut) { return sOut.substr(0, sOut.find("\r\n")); }
  // The last answer's status line (after any 401 curl answered itself).
  static std::string LastStatus(const std::string& sOut) {
    const size_t n = sOut.rfind("HTTP/1.1 ");
    return n == std::string::npos ? "" : Status(sOut.substr(n));
  }

  vrxtest::CWebFrontRig m_rig;
  CFrontChallenges m_challenges{m_rig.Services().GetFront()};
  CStickyPtr<CDeviceInterfaceWebExtension> m_pProxy;
  CStickyPtr<CAnsweringDevice> m_pUnit;
  std::unique_ptr<SRemoteHub> m_pRemote;
};

TEST_F(DeviceInterfaceProxy, TargetsReachTheirInterfaceOrAreNotTaken) {
  const char kFixed404[] = "<h1>Page Not Found</h1>";
  struct SCase {
    const char* szTarget;
    const char* szAnswer;  // in the body; "front 404": the web front's own 404
  } aCases[] = {
      {"/DeviceInterface/12/1/index.html", "rest=/index.html index=0 cross=0"},
      {"/DeviceInterface/12/2/a/b?x=1&y=2", "rest=/a/b?x=1&y=2 index=1"},
      {"/DeviceInterface/12/Storage/format?x=1", "rest=/format?x=1 index=0"},
      {"/DeviceInterface/12/Open/", "rest=/ index=1"},
      {"/DeviceInterface/12/Nope/x", "front 404"},
      {"/DeviceInterface/12/1", "front 404"},
      {"/DeviceInterface/12", kFixed404},
      {"/DeviceInterface/12/3/x", kFixed404},
      {"/DeviceInterface/12/0/x", kFixed404},
      {"/DeviceInterface/99/1/x", kFixed404},
      {"/DeviceInterface/0/1/x", "front 404"},
      {"/DeviceInterface/-12/1/x", "front 404"},
      {"/DeviceInterface/4294967308/1/x", "front 404"},  // 2^32 + 12
      {"/DeviceInterface/12/4294967297/x", "front 404"},  // 2^32 + 1
      {"/DeviceInterface/12/2147483648/x", "front 404"},
      {"/Deviceinterface/12/1/x", "front 404"},
  };
  for (const auto& c : aCases) {
    const size_t nBefore = Requests(*m_pUnit.Get()).size();
    const std::string sOut = Curl(c.szTarget);
    const bool bReaches = std::string(c.szAnswer).rfind("rest=", 0) == 0;
    if (std::string(c.szAnswer) == "front 404") {
      EXPECT_EQ(LastStatus(sOut), "HTTP/1.1 404 Not Found") << c.szTarget << "\n" << sOut;
      EXPECT_EQ(sOut.find(kFixed404), std::string::npos) << c.szTarget;
    } else {
      EXPECT_NE(sOut.find(c.szAnswer), std::string::npos) << c.szTarget << "\n" << sOut;
    }
    // Only the targets the device answers reach it, each with one command.
    EXPECT_EQ(Requests(*m_pUnit.Get()).size(), nBefore + (bReaches ? 1 : 0)) << c.szTarget;
  }
  const auto vCommands = Requests(*m_pUnit.Get());
  ASSERT_FALSE(vCommands.empty());
  EXPECT_EQ(vCommands[0].m_eType, Cmd::CMD_WEB_SERVICE_GET);
  EXPECT_EQ(vCommands[0].m_iDeviceID, UNIT_DEVICE);
  EXPECT_TRUE(vCommands[0].m_bSendData);
}

TEST_F(DeviceInterfaceProxy, TheUnitsOwnAnswerPassesUnchanged) {
  const std::string sOut = Curl("/DeviceInterface/12/1/page");
  EXPECT_EQ(LastStatus(sOut), "HTTP/1.1 200 OK") << sOut;
  EXPECT_NE(sOut.find("Set-Cookie: devsid=42; Path=/\r\n"), std::string::npos) << sOut;
  EXPECT_EQ(sOut.find("Content-Security-Policy"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("\r\n\r\nrest=/page index=0 cross=0 text=rc=0"), std::string::npos) << sOut;
}

TEST_F(DeviceInterfaceProxy, BelowTheInterfacesLevelTheBrowserIsAskedToAuthenticate) {
  // "watch" is Passive: the Administrative interface answers 401 again
  // after curl authenticated; the Passive one serves it.
  std::string sOut = Curl("/DeviceInterface/12/Storage/x", "watch:watchpw");
  EXPECT_EQ(LastStatus(sOut), "HTTP/1.1 401 Unauthorized") << sOut;
  sOut = Curl("/DeviceInterface/12/Open/x", "watch:watchpw");
  EXPECT_EQ(LastStatus(sOut), "HTTP/1.1 200 OK") << sOut;
  EXPECT_NE(sOut.find("rest=/x index=1"), std::string::npos) << sOut;
  sOut = Curl("/DeviceInterface/12/Storage/x", "");
  EXPECT_EQ(LastStatus(sOut), "HTTP/1.1 401 Unauthorized") << sOut;
  // Nothing reached Storage in the name of those connections, not even a
  // "Continue".
  for (const auto& command : m_pUnit->Commands()) EXPECT_NE(command.m_iIndex, 0) << command.m_eType;
}

TEST_F(DeviceInterfaceProxy, ARemoteDevicesAnswerLosesItsCookiesAndGainsTheSandbox) {
  ConnectRemote();
  const std::string sOut = Curl("/DeviceInterface/21/Storage/page?q=1");
  EXPECT_EQ(LastStatus(sOut), "HTTP/1.1 200 OK") << sOut;
  EXPECT_EQ(sOut.find("Set-Cookie"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find(std::string("\r\n") + CDeviceAnswerFilter::kSandboxLine + "\r\nrest=/page?q=1 index=0 cross=0"),
            std::string::npos)
      << sOut;
  const auto vCommands = Requests(*m_pRemote->pDevice.Get());
  ASSERT_EQ(vCommands.size(), 1u);
  EXPECT_EQ(vCommands[0].m_eType, Cmd::CMD_WEB_SERVICE_GET);
  EXPECT_EQ(vCommands[0].m_iIndex, 0);
}

TEST_F(DeviceInterfaceProxy, ARemoteHeaderThatDoesNotEndClosesTheConnection) {
  ConnectRemote();
  m_pRemote->pDevice->SetScript([](const SCaptureDeviceCommand&) {
    std::vector<std::string> v = {"HTTP/1.1 200 OK\r\n"};
    for (int i = 0; i < 17; ++i) v.push_back("X-Pad-" + std::to_string(i) + ": " + std::string(990, 'p') + "\r\n");
    v.push_back("\r\nbody");
    return v;
  });
  const std::string sOut = Curl("/DeviceInterface/21/1/x");
  // Nothing of the answer came, and the connection was closed.
  EXPECT_EQ(sOut.find("X-Pad"), std::string::npos) << sOut.substr(0, 300);
  EXPECT_NE(sOut.find("rc=52"), std::string::npos) << sOut.substr(0, 300);
}

TEST_F(DeviceInterfaceProxy, TheCrossSiteVerdictAndThePostBodyReachTheDevice) {
  ConnectRemote();
  struct SCase {
    int iDevice;
    std::vector<std::string> vHeaders;
    const char* szCross;
  } aCases[] = {
      {UNIT_DEVICE, {}, "cross=0"},
      {UNIT_DEVICE, {"-H", "Origin: http://evil.example"}, "cross=1"},
      {REMOTE_DEVICE, {"-H", "Sec-Fetch-Site: cross-site"}, "cross=1"},
      {REMOTE_DEVICE, {"-H", "Sec-Fetch-Site: same-origin"}, "cross=0"},
  };
  for (const auto& c : aCases) {
    std::vector<std::string> vMore = c.vHeaders;
    vMore.insert(vMore.end(), {"--data-binary", "a=1&b=\xc3\xa9"});
    const std::string sOut = Curl("/DeviceInterface/" + std::to_string(c.iDevice) + "/1/do", "admin:adminpw", vMore);
    EXPECT_NE(sOut.find(std::string("rest=/do index=0 ") + c.szCross + " text=a=1&b=\xc3\xa9"), std::string::npos)
        << c.iDevice << " " << c.szCross << "\n" << sOut;
  }
  EXPECT_EQ(Requests(*m_pRemote->pDevice.Get()).back().m_eType, Cmd::CMD_WEB_SERVICE_POST);
}

TEST_F(DeviceInterfaceProxy, AnotherDevicesBytesNeverReachTheConnection) {
  // The unit's device stays silent until the test answers for it.
  m_pUnit->SetScript(nullptr);
  std::string sOut;
  std::thread browser([&] { sOut = Curl("/DeviceInterface/12/1/slow"); });
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !Requests(*m_pUnit.Get()).empty(); }, 60));
  const SCaptureDeviceCommand asked = Requests(*m_pUnit.Get()).back();
  const std::string sForeign = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nforeign";
  m_pProxy->HandleWebContent(REMOTE_DEVICE, static_cast<uint32_t>(asked.m_iReceiveToken), sForeign.data(),
                             static_cast<int>(sForeign.size()));
  // A token past 2^31-1 that would wrap onto the connection.
  m_pProxy->HandleWebContent(UNIT_DEVICE, static_cast<uint32_t>(asked.m_iReceiveToken) + 0x80000000u,
                             sForeign.data(), static_cast<int>(sForeign.size()));
  for (const std::string& sPiece : EchoPage(asked)) m_pUnit->Answer(asked, sPiece);
  browser.join();
  EXPECT_EQ(sOut.find("foreign"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("rest=/slow index=0"), std::string::npos) << sOut;
}

// A browser that reads nothing while a long answer arrives: the bytes its
// connection cannot take end the answer and the connection. What it then
// reads is the answer's beginning, never bytes from behind a hole.
TEST_F(DeviceInterfaceProxy, AnAnswerTheConnectionCannotTakeEndsItWithoutAHole) {
  m_pUnit->SetScript(nullptr);
  const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(iSocket, 0);
  const int iSmall = 4096;
  ASSERT_EQ(setsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &iSmall, sizeof(iSmall)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(m_rig.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // admin:adminpw
  const std::string sRequest =
      "GET /DeviceInterface/12/1/big HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46YWRtaW5wdw==\r\n\r\n";
  ASSERT_EQ(send(iSocket, sRequest.data(), sRequest.size(), 0), static_cast<ssize_t>(sRequest.size()));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !Requests(*m_pUnit.Get()).empty(); }, 60));
  const SCaptureDeviceCommand asked = Requests(*m_pUnit.Get()).back();

  // 4 MiB in the device's 1000-byte writes, far past what the connection
  // queues for a browser that reads nothing.
  std::string sBody(4 << 20, '\0');
  for (size_t i = 0; i < sBody.size(); ++i) sBody[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  const std::string sAnswer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sBody.size()) + "\r\n\r\n" + sBody;
  for (size_t at = 0; at < sAnswer.size(); at += 1000) m_pUnit->Answer(asked, sAnswer.substr(at, 1000));

  timeval timeout{60, 0};
  ASSERT_EQ(setsockopt(iSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
  std::string sRead;
  char aBuffer[65536];
  ssize_t n = 0;
  while ((n = recv(iSocket, aBuffer, sizeof(aBuffer), 0)) > 0) sRead.append(aBuffer, static_cast<size_t>(n));
  const int iError = n < 0 ? errno : 0;
  close(iSocket);
  // The unit closed the connection (end of stream or reset), no time-out.
  EXPECT_TRUE(n == 0 || iError == ECONNRESET) << "errno " << iError << " after " << sRead.size() << " bytes";
  EXPECT_LT(sRead.size(), sAnswer.size());
  EXPECT_GT(sRead.size(), 1000u);
  EXPECT_TRUE(sAnswer.compare(0, sRead.size(), sRead) == 0) << "a hole after " << sRead.size() << " bytes";
}

// The device's page in Chromium: from the unit's own device it keeps its
// cookie, its script reads it and reaches "/admin/"; from a remote device
// it runs sandboxed in an opaque origin: no cookie is stored, the script
// reads none and its fetch of the unit's pages fails.
TEST_F(DeviceInterfaceProxy, ARemotePageRunsAwayFromTheUnitsCookiesAndPages) {
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  ConnectRemote();
  const auto fnPage = [](const SCaptureDeviceCommand&) {
    const std::string sBody =
        "<html><head><title>start</title></head><body><script>\n"
        "(async () => {\n"
        "  let c; try { document.cookie = 'js=1'; c = document.cookie; } catch (e) { c = 'blocked'; }\n"
        "  let f; try { const r = await fetch('/admin/main_menu'); f = 'status ' + r.status; } catch (e) { f = 'failed'; }\n"
        "  document.title = 'cookie=' + c + ' fetch=' + f;\n"
        "})();\n"
        "</script></body></html>";
    return std::vector<std::string>{"HTTP/1.1 200 OK\r\nSet-Cookie: devsid=42; Path=/\r\nContent-Type: text/html\r\n"
                                    "Content-Length: " + std::to_string(sBody.size()) + "\r\n\r\n" + sBody};
  };
  m_pUnit->SetScript(fnPage);
  m_pRemote->pDevice->SetScript(fnPage);
  const auto Run = [&](int iDevice) {
    vrxtest::TempDir dir;
    std::string sOut;
    (void)vrxtest::RunShell("NODE_PATH='" + vrxtest::NodeModulesWithPlaywright() + "' HOME='" + dir.Path() +
                                "' timeout 120 node '" + VRX_SOURCE_DIR + "/tests/admin/device_page_browser.js' " +
                                vrxtest::kAdminBrowser + " '" + m_rig.Url("/DeviceInterface/" + std::to_string(iDevice) +
                                "/1/page") + "' admin adminpw 2>&1",
                            &sOut);
    return sOut;
  };
  // The unit's own page as the control, what a sandbox must take away (the
  // script's cookie, of the longer path, comes first).
  EXPECT_EQ(Run(UNIT_DEVICE), "{\"title\":\"cookie=js=1; devsid=42 fetch=status 404\",\"cookies\":[\"devsid\",\"js\"]}\n");
  EXPECT_EQ(Run(REMOTE_DEVICE), "{\"title\":\"cookie=blocked fetch=failed\",\"cookies\":[]}\n");
}

}  // namespace
