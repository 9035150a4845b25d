// HTTP-mode upload agents on a hub's port, spoken to by curl: a test front
// answers "/files/NAME" with an agent of the hub's collection that writes
// the recordings folder's file straight into the connection, as the
// unit's download pages do. Bodies are sha256-equal to python3 slices of
// the file for the whole file and each range form; a range past the end
// is answered 416 with the size; HEAD gives the header alone with the
// right length; a zero-length file is a bare header, and the next request
// on that connection (curl reusing it) is answered in full.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "distribution/UploadAgentsCollection.h"
#include "support/distribution/hub_transfer_fixture.h"
#include "support/messaging/web_front_stub.h"

namespace {

using vrxtest::CTransferServices;

// Serves "/files/NAME" from the recordings root through an HTTP-mode agent;
// any other path as the stub does. Runs on the pump's thread.
class CAgentsFront : public vrxtest::CStubWebFront {
 public:
  explicit CAgentsFront(IHubStorage* pHub) : m_pHub(pHub) {}
  void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath, bool bSendBody) override {
    static const char kPrefix[] = "/files/";
    if (strncmp(szPath, kPrefix, sizeof(kPrefix) - 1) != 0) {
      CStubWebFront::HandleHttpGetQuery(pContext, szPath, bSendBody);
      return;
    }
    m_vConnections.emplace_back(pContext);
    CStickyPtr<IFileTransferAgents> pAgents = m_pHub->GetUploadAgents();
    auto* pCollection = dynamic_cast<CUploadAgentsCollection*>(pAgents.Get());
    CStickyScope scope;
    auto* pAgent = pCollection ? dynamic_cast<CFileUploadAgent*>(pCollection->CreateUploadAgent(
                                     CFileUploadAgent::FUP_HTTP, pContext, 0, scope))
                               : nullptr;
    if (!pAgent) {
      pContext->SendHTTPError(503, "Service Unavailable");
      return;
    }
    if (!pAgent->Open(FTC_RECORDING, L"", vrxtest::Wide(szPath + sizeof(kPrefix) - 1))) {
      pCollection->CloseFileUploadAgent(pAgent->GetAgentID());
      pContext->SendHTTPError(404, "Not Found");
      return;
    }
    pAgent->SetHeaderOnly(!bSendBody);
    // A range that cannot be met is answered 416 by the agent.
    if (pAgent->SetHTTPRequestRange(pContext->GetHTTPRangeText())) (void)pAgent->StartUpload();
  }
  // The connection of every file request, in order (held, so that two
  // are the same connection only when they are).
  std::vector<CStickyPtr<CMessagingConnnectionContext>> m_vConnections;

 private:
  IHubStorage* const m_pHub;
};

struct SCurlRun {
  int iExit = -1;
  std::string sOut;
  std::string sErr;
};

class HttpUploadAgentsByCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_unit.bServing);
    std::error_code error;
    std::filesystem::create_directories(m_sRecordings, error);
    m_sFile = vrxtest::TransferBytes(kSize, 11);
    ASSERT_TRUE(vrxtest::WriteFile(m_sRecordings + "/clip.mp4", m_sFile));
    ASSERT_TRUE(vrxtest::WriteFile(m_sRecordings + "/empty.bin", ""));
    m_unit.hub->SetWebFront(&m_front);
  }
  void TearDown() override {
    m_unit.hub->DisconnectEverything();
    m_unit.hub->SetWebFront(nullptr);
    m_front.m_vConnections.clear();
  }
  std::string Url(const std::string& sName) const {
    return "http://127.0.0.1:" + std::to_string(m_unit.iPort) + "/files/" + sName;
  }
  // Runs curl with the arguments while the hub serves; stdout and stderr.
  SCurlRun Curl(const std::vector<std::string>& vArgs) {
    std::vector<std::string> vAll = {"/usr/bin/curl", "-sS", "--max-time", "60"};
    vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
    const std::string sOut = m_temp.File("curl.out");
    const std::string sErr = m_temp.File("curl.err");
    SCurlRun run;
    const pid_t pid = vrxtest::SpawnWithOutput(vAll, sOut, sErr);
    if (pid <= 0) return run;
    int iStatus = 0;
    bool bEnded = false;
    m_unit.Pump([&] { return bEnded = waitpid(pid, &iStatus, WNOHANG) == pid; });
    if (!bEnded) {
      kill(pid, SIGKILL);
      waitpid(pid, &iStatus, 0);
    }
    run.iExit = bEnded && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    run.sOut = vrxtest::ReadFile(sOut);
    run.sErr = vrxtest::ReadFile(sErr);
    return run;
  }
  CUploadAgentsCollection& Agents() {
    return *dynamic_cast<CUploadAgentsCollection*>(m_unit.hub->GetUploadAgents().Get());
  }

  static constexpr size_t kSize = 250017;
  CTransferServices m_below;
  vrxtest::SDistributionUnit m_unit{&m_below};
  CAgentsFront m_front{m_unit.hub.Get()};
  vrxtest::TempDir m_temp;
  std::string m_sRecordings = mu::UnitPath(std::string("/media/sda1/vrx/Recordings"));
  std::string m_sFile;
};

TEST_F(HttpUploadAgentsByCurl, RangesAreSlicesOfTheFile) {
  struct SCase {
    const char* szRange;  // curl's -r, or none
    int iCode;
    long long llFirst, llCount;  // python3's slice
  } cases[] = {
      {nullptr, 200, 0, kSize},
      {"100-199", 206, 100, 100},
      {"-500", 206, kSize - 500, 500},
      {"0-", 200, 0, kSize},
      {"0-1,5-6", 200, 0, kSize},
      {"1000-", 206, 1000, kSize - 1000},
      {"249000-999999", 206, 249000, kSize - 249000},
  };
  std::string sSlices;
  for (const SCase& c : cases) sSlices += std::to_string(c.llFirst) + " " + std::to_string(c.llCount) + "\n";
  const std::vector<std::string> vExpected = vrxtest::SplitLines(vrxtest::RunPython(
      R"PY(
import hashlib, sys
lines = open(sys.argv[1]).read().split("\n")
data = open(lines[0], "rb").read()
for line in lines[1:]:
    if line:
        first, count = map(int, line.split())
        print(hashlib.sha256(data[first:first + count]).hexdigest())
)PY",
      m_sRecordings + "/clip.mp4\n" + sSlices));
  ASSERT_EQ(vExpected.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < vExpected.size(); ++i) {
    const SCase& c = cases[i];
    SCOPED_TRACE(c.szRange ? c.szRange : "whole");
    const std::string sBody = m_temp.File("body");
    std::vector<std::string> vArgs = {"-o", sBody, "-D", m_temp.File("head"), "-w", "%{http_code}"};
    if (c.szRange) vArgs.insert(vArgs.end(), {"-r", c.szRange});
    vArgs.push_back(Url("clip.mp4"));
    const SCurlRun run = Curl(vArgs);
    EXPECT_EQ(run.iExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, std::to_string(c.iCode));
    EXPECT_EQ(vrxtest::Sha256File(sBody), vExpected[i]);
    const std::string sHead = vrxtest::ReadFile(m_temp.File("head"));
    EXPECT_NE(sHead.find("Content-Length: " + std::to_string(c.llCount) + "\r\n"), std::string::npos) << sHead;
    if (c.iCode == 206) {
      const std::string sRange = "Content-Range: bytes " + std::to_string(c.llFirst) + "-" +
                                 std::to_string(c.llFirst + c.llCount - 1) + "/" + std::to_string(kSize) + "\r\n";
      EXPECT_NE(sHead.find(sRange), std::string::npos) << sHead;
    }
  }
  // Past the end: 416 with the size, no body.
  for (const char* szRange : {"250017-", "300000-300099"}) {
    SCOPED_TRACE(szRange);
    const SCurlRun run =
        Curl({"-o", m_temp.File("body"), "-D", m_temp.File("head"), "-w", "%{http_code}", "-r", szRange,
              Url("clip.mp4")});
    EXPECT_EQ(run.sOut, "416");
    EXPECT_NE(vrxtest::ReadFile(m_temp.File("head")).find("Content-Range: bytes */250017\r\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(m_temp.File("body")), 0u);
  }
  // Every finished answer's agent closes on its next idle check.
  EXPECT_TRUE(m_unit.Pump([&] {
    m_unit.clock.Advance(1000000);
    return Agents().GetAgentsCount() == 0;
  }));
}

TEST_F(HttpUploadAgentsByCurl, HeadAndAnEmptyFileKeepTheConnection) {
  // HEAD: the header alone, with the whole length or the range's.
  for (const char* szRange : {"", "10-19"}) {
    SCOPED_TRACE(szRange);
    std::vector<std::string> vArgs = {"-I"};
    if (*szRange) vArgs.insert(vArgs.end(), {"-r", szRange});
    vArgs.push_back(Url("clip.mp4"));
    const SCurlRun run = Curl(vArgs);
    EXPECT_EQ(run.iExit, 0) << run.sErr;
    const bool bRange = *szRange != '\0';
    EXPECT_EQ(run.sOut.rfind(bRange ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n", 0), 0u)
        << run.sOut;
    EXPECT_NE(run.sOut.find(bRange ? "Content-Length: 10\r\n" : "Content-Length: 250017\r\n"), std::string::npos)
        << run.sOut;
    // Nothing after the header's end.
    EXPECT_EQ(run.sOut.size(), run.sOut.find("\r\n\r\n") + 4) << run.sOut;
  }
  // The empty file, then the clip on the same connection.
  m_front.m_vConnections.clear();
  const SCurlRun run = Curl({"-v", "-o", m_temp.File("empty"), "-D", m_temp.File("empty.head"), Url("empty.bin"),
                             "-o", m_temp.File("second"), Url("clip.mp4")});
  EXPECT_EQ(run.iExit, 0) << run.sErr;
  const std::string sEmptyHead = vrxtest::ReadFile(m_temp.File("empty.head"));
  EXPECT_EQ(sEmptyHead.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sEmptyHead;
  EXPECT_NE(sEmptyHead.find("Content-Length: 0\r\n"), std::string::npos) << sEmptyHead;
  EXPECT_EQ(std::filesystem::file_size(m_temp.File("empty")), 0u);
  EXPECT_TRUE(vrxtest::ReadFile(m_temp.File("second")) == m_sFile);
  EXPECT_NE(run.sErr.find("Re-using existing connection"), std::string::npos) << run.sErr;
  ASSERT_EQ(m_front.m_vConnections.size(), 2u);
  EXPECT_EQ(m_front.m_vConnections[0].Get(), m_front.m_vConnections[1].Get());
}

}  // namespace
