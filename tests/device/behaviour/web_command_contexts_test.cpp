// Device web commands and the recordings extension: the request path a
// monitor gives is decoded and confined to the recordings' root before the
// upload sees it; a file reply goes back as "Web Content" messages that
// "Web Service Continue" drives; the registry of reply writers finds a
// transfer only for its own requester. End to end with the python monitor
// over 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/behaviour/WebCommandContexts.h"
#include "support/device/test_board.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CTestMediaServices;
using vrxtest::CXmlMonitor;
using C = SCaptureDeviceCommand;

constexpr int UNIT_DEVICE = 7;

// ---- The path a request may reach --------------------------------------------------------------

TEST(RecordingsWebExtension, RequestPathsAreDecodedAndConfinedToTheRecordingsRoot) {
  struct SRow {
    const char* szRequest;
    bool bServed;
    const wchar_t* wszPath;  // relative to the root, when served
  };
  const SRow rows[] = {
      {"/clips/a.mp4?from=10&to=20", true, L"clips/a.mp4"},
      {"/day%201/a+b.mp4", true, L"day 1/a b.mp4"},
      {"/", true, L""},
      {"", true, L""},
      {"clips/", true, L"clips/"},
      {"%2Fclips/a.mp4", true, L"clips/a.mp4"},  // one leading "/" goes after decoding
      {"/../etc/passwd", false, nullptr},
      {"/clips/../../etc/passwd", false, nullptr},
      {"/%2e%2e/etc/passwd", false, nullptr},
      {"/clips/%2E%2E/%2E%2E/x", false, nullptr},
      {"/clips%2F..%2F..%2Fx", false, nullptr},
      {"/clips\\..\\..\\x", false, nullptr},
      {"//etc/passwd", false, nullptr},  // absolute once the one "/" is off
      {"/%2Fetc/passwd", false, nullptr},
      {"/a%00.mp4", false, nullptr},
      {"/%ff%fe.mp4", false, nullptr},  // not UTF-8
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szRequest);
    std::wstring wsPath = L"left over";
    EXPECT_EQ(CLocalRecordingsWebExtension::ConfineRequestPath(row.szRequest, wsPath), row.bServed);
    if (row.bServed) {
      EXPECT_EQ(wsPath, row.wszPath);
    }
  }
}

TEST(RecordingsWebExtension, OnlyConfinedPathsReachTheUploadAsRecordings) {
  CTestMediaServices services;
  CLocalRecordingsWebExtension extension(&services);
  CStickyPtr<CDeviceCommandWebServerExtContext> pContext(
      new AutoDeleteThreadObjectImpl<CDeviceCommandWebServerExtContext>());
  (void)extension.Get(pContext.Get(), "/day%201/a.mp4?x=1", true);
  EXPECT_FALSE(extension.Get(pContext.Get(), "/%2e%2e/secret", true));
  EXPECT_FALSE(extension.Get(pContext.Get(), "../secret", false));
  EXPECT_EQ(services.UploadCalls(), (std::vector<std::string>{"1:day 1/a.mp4"}));
  EXPECT_FALSE(extension.Post(pContext.Get(), "/x", "", 0));
  CLocalRecordingsWebExtension without(nullptr);
  EXPECT_FALSE(without.Get(pContext.Get(), "/a.mp4", true));
}

// ---- The context and the registry --------------------------------------------------------------

C Requester(int iToken, const wchar_t* wszChain = L"3") {
  C command;
  command.m_eType = C::CMD_WEB_SERVICE_GET;
  command.m_iDeviceID = UNIT_DEVICE;
  command.m_wsMonitorsChain = wszChain;
  command.m_iReceiveToken = iToken;
  return command;
}

CStickyPtr<CDeviceCommandWebServerExtContext> ContextFor(const C& command,
                                                         CWebContextUploadAgents* pAgents) {
  CStickyPtr<CDeviceCommandWebServerExtContext> pContext(
      new AutoDeleteThreadObjectImpl<CDeviceCommandWebServerExtContext>());
  pContext->SetCommand(command);
  pContext->SetUploadAgents(pAgents);
  return pContext;
}

class CCountedWriter : public IWebReplyWriter {
 public:
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  std::atomic<int> m_iRefs{0};
};

TEST(DeviceCommandWebContext, RangeAndWriteQueueComeFromTheCommand) {
  C command = Requester(5);
  command.m_llPosition = 1000;
  command.m_llSize = 500;
  auto pContext = ContextFor(command, nullptr);
  unsigned long long ullFirst = 0, ullSize = 0;
  EXPECT_TRUE(pContext->GetHTTPRange(ullFirst, ullSize));
  EXPECT_EQ(ullFirst, 1000u);
  EXPECT_EQ(ullSize, 500u);
  EXPECT_EQ(pContext->GetAvailableWriteQueueLength(), 1000);
  // Negative figures from the wire ask for nothing special.
  command.m_llPosition = -1;
  command.m_llSize = -5;
  pContext->SetCommand(command);
  EXPECT_TRUE(pContext->GetHTTPRange(ullFirst, ullSize));
  EXPECT_EQ(ullFirst, 0u);
  EXPECT_EQ(ullSize, 0u);
  // No hub: nobody took the bytes.
  EXPECT_EQ(pContext->Write("x", 1), 0);
}

TEST(WebContextUploadAgents, WritersAreFoundOnlyForTheirOwnRequesterAndRemovedFirstFirst) {
  CWebContextUploadAgents agents;
  CCountedWriter first, second, other;
  auto pContext = ContextFor(Requester(5), &agents);
  auto pOther = ContextFor(Requester(6), &agents);
  pContext->SetFileUploadAgent(&first);
  pContext->SetFileUploadAgent(&second);
  pOther->SetFileUploadAgent(&other);
  {
    CStickyScope scope;
    EXPECT_EQ(agents.Find(Requester(5), scope), &first);
    EXPECT_EQ(first.m_iRefs.load(), 1);  // held while the caller drives it
  }
  EXPECT_EQ(first.m_iRefs.load(), 0);
  CStickyScope scope;
  EXPECT_EQ(agents.Find(Requester(6), scope), &other);
  EXPECT_EQ(agents.Find(Requester(7), scope), nullptr);
  EXPECT_EQ(agents.Find(Requester(5, L"4"), scope), nullptr);  // another monitor's chain
  C elsewhere = Requester(5);
  elsewhere.m_iDeviceID = UNIT_DEVICE + 1;
  EXPECT_EQ(agents.Find(elsewhere, scope), nullptr);
  // Null takes the context's first pair away, the second stays.
  pContext->SetFileUploadAgent(nullptr);
  EXPECT_EQ(agents.Find(Requester(5), scope), &second);
  pContext->SetFileUploadAgent(nullptr);
  EXPECT_EQ(agents.Find(Requester(5), scope), nullptr);
  pContext->SetFileUploadAgent(nullptr);  // none left: no change
  EXPECT_EQ(agents.Find(Requester(6), scope), &other);
  pOther->SetFileUploadAgent(nullptr);
}

// ---- Over the wire -----------------------------------------------------------------------------

void AddUser(CAccessPermissionTables& tables, const std::wstring& wsName, EDeviceAccessLevel eLevel) {
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({wsName, wsName + L"pw", L""});
    lists.m_vDefaultUserAccessPermissionsTable.push_back({wsName, eLevel});
  });
}

int Count(const std::string& sText, const std::string& sMarker) {
  int iCount = 0;
  for (size_t u = sText.find(sMarker); u != std::string::npos; u = sText.find(sMarker, u + 1)) ++iCount;
  return iCount;
}

// The unit serving 127.0.0.1 with recordable storage, so "Recordings" is
// its web interface 0; the recordings' root holds "day 1/clip.bin", 2500
// bytes. Users: "admin" (Administrative), "active" (Active) and "passive"
// (Passive).
struct SWebServer {
  SWebServer() : services(root.Path()), rig(UNIT_DEVICE, &clock) {
    CAccessPermissionTables& tables = *rig.Hub()->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    AddUser(tables, L"admin", DAL_ADMINISTRATIVE);
    AddUser(tables, L"active", DAL_ACTIVE);
    AddUser(tables, L"passive", DAL_PASSIVE);
    mkdir(root.File("day 1").c_str(), 0700);
    for (int i = 0; i < 2500; ++i) sFile += static_cast<char>('A' + (i * 7 + i / 26) % 26);
    EXPECT_TRUE(vrxtest::WriteFile(root.File("day 1/clip.bin"), sFile));
    EXPECT_TRUE(vrxtest::WriteFile(root.File("secret"), "not for monitors"));
    rig.Board().SetMediaServices(&services);
    rig.Board().PrepareDevice();
    rig.Board().SetRecordableStorageExistence(true);
    iPort = vrxtest::FreeTcpPort();
    bServing = rig.Hub()->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SWebServer() { rig.Hub()->DisconnectEverything(); }

  std::string CommandText(C command) {
    std::string sText;
    EXPECT_TRUE(rig.Hub()->CreateXMLMessageString(command, sText));
    return vrxtest::Children(sText);
  }
  std::unique_ptr<CXmlMonitor> Monitor(const std::string& sUser, const std::vector<std::string>& vMessages,
                                       const std::function<bool(const CXmlMonitor&)>& fnDone) {
    auto pMonitor = std::make_unique<CXmlMonitor>();
    if (!pMonitor->Start(iPort, sUser, sUser + "pw", vMessages)) {
      ADD_FAILURE() << "the python monitor did not start";
      return nullptr;
    }
    const bool bDone = vrxtest::PumpUntil(
        provider.Listener(),
        [&] {
          (void)rig.Hub()->GetScheduler()->Poll();
          return pMonitor->Has("vrx:Type=\"Test Message Received\"") && fnDone(*pMonitor);
        },
        60000);
    if (!bDone) {
      ADD_FAILURE() << pMonitor->Received() << "\nuploads: " << services.UploadCalls().size() << "\n" << rig.Hub().Logger().Dump();
      return nullptr;
    }
    return pMonitor;
  }

  vrxtest::TempDir root;
  std::string sFile;
  vrxtest::CPlainSocketsProvider provider;  // outlives the hub
  vrxtest::CHubTestClock clock;
  CTestMediaServices services;  // outlives the board, which reaches it
  vrxtest::CTestBoardHub rig;
  int iPort = 0;
  bool bServing = false;
};

C WebCommand(C::ECommandType eType, int iToken, const wchar_t* wszPath = L"") {
  C command;
  command.m_eType = eType;
  command.m_iDeviceID = UNIT_DEVICE;
  command.m_iIndex = 0;  // "Recordings"
  command.m_wsMonitorsChain = L"40";  // the monitor's own forwarder
  command.m_iReceiveToken = iToken;
  command.m_wsName = wszPath;
  command.m_bSendData = true;
  return command;
}

TEST(WebServiceEndToEnd, AFileReplyComesBackAsWebContentDrivenByContinue) {
  SWebServer server;
  ASSERT_TRUE(server.bServing);
  const std::vector<std::string> vMessages = {
      server.CommandText(WebCommand(C::CMD_WEB_SERVICE_GET, 5, L"/day%201/clip.bin?view=1")),
      server.CommandText(WebCommand(C::CMD_WEB_SERVICE_CONTINUE, 5)),
      server.CommandText(WebCommand(C::CMD_WEB_SERVICE_CONTINUE, 5)),
      // The file has ended: this one reaches the extension, which has no more.
      server.CommandText(WebCommand(C::CMD_WEB_SERVICE_CONTINUE, 5)),
  };
  auto pMonitor = server.Monitor("admin", vMessages, [&](const CXmlMonitor& monitor) {
    return monitor.Received().find(server.sFile.substr(2000)) != std::string::npos;
  });
  ASSERT_NE(pMonitor, nullptr);
  EXPECT_EQ(server.services.UploadCalls(), (std::vector<std::string>{"1:day 1/clip.bin"}));
  const std::string sReceived = pMonitor->Received();
  EXPECT_EQ(Count(sReceived, "Web Content"), 3);
  EXPECT_EQ(sReceived.find("Device Command Rejected"), std::string::npos);
  // The header with the first 1000 bytes, then 1000, then the last 500, in order.
  const size_t uHeader = sReceived.find("Content-Length: 2500\r\n\r\n" + server.sFile.substr(0, 1000));
  ASSERT_NE(uHeader, std::string::npos);
  const size_t uSecond = sReceived.find(server.sFile.substr(1000, 1000), uHeader);
  ASSERT_NE(uSecond, std::string::npos);
  EXPECT_NE(sReceived.find(server.sFile.substr(2000), uSecond), std::string::npos);
}

TEST(WebServiceEndToEnd, PathsLeavingTheRootAndSendersBelowTheLevelAreRefused) {
  SWebServer server;
  ASSERT_TRUE(server.bServing);
  // Paths outside the root: a "Page not found" page each, no upload.
  const std::vector<std::string> vEscapes = {
      server.CommandText(WebCommand(C::CMD_WEB_SERVICE_GET, 1, L"/../secret")),
      server.CommandText(WebCommand(C::CMD_WEB_SERVICE_GET, 2, L"/day%201/%2e%2e/secret")),
      server.CommandText(WebCommand(C::CMD_WEB_SERVICE_GET, 3, L"/%2E%2E%2Fsecret")),
  };
  auto pAdmin = server.Monitor("admin", vEscapes, [](const CXmlMonitor& monitor) {
    return Count(monitor.Received(), "Page not found") >= 3;
  });
  ASSERT_NE(pAdmin, nullptr);
  EXPECT_TRUE(server.services.UploadCalls().empty());
  EXPECT_EQ(Count(pAdmin->Received(), "404 Not Found"), 3);
  EXPECT_EQ(Count(pAdmin->Received(), "Page not found"), 3);
  EXPECT_EQ(pAdmin->Received().find("not for monitors"), std::string::npos);

  // Below the level the extension asks for, and "active" as well: the web
  // service commands are the administrator's.
  for (const char* szUser : {"passive", "active"}) {
    SCOPED_TRACE(szUser);
    auto pLow = server.Monitor(szUser, {server.CommandText(WebCommand(C::CMD_WEB_SERVICE_GET, 9, L"/day%201/clip.bin"))},
                               [](const CXmlMonitor& monitor) { return monitor.Has("Device Command Rejected"); });
    ASSERT_NE(pLow, nullptr);
    EXPECT_EQ(pLow->Received().find("Web Content"), std::string::npos);
  }
  EXPECT_TRUE(server.services.UploadCalls().empty());
}

}  // namespace
