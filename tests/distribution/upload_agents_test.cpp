// The upload agents and their collection over a test hub: HTTP answers
// written into a web request context (whole file, ranges, 416, HEAD, an
// empty file, a write refused and resumed), names from outside kept below
// the category's root, the fixed idle limit on the injected clock and the
// cap on agents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "distribution/UploadAgentsCollection.h"
#include "support/distribution/upload_test_support.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CRecordingWebContext;
using vrxtest::CTestUploadHub;

// The i * 7 part alone would repeat every 256 bytes; adding i / 251 shifts each repeat, so that
// data sent from a wrong offset shows up. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xFF = 1.
std::string UploadPattern(size_t nLength) {
  std::string s(nLength, '\0');
  for (size_t i = 0; i < nLength; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Widens byte by byte without decoding, which is right for plain ASCII names and paths only.
std::wstring WideName(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The hub is declared first because the collection is built with its address; members are
// destroyed in reverse order, so the hub outlives the collection. The destructor releases the
// agents while both still exist.
struct SAgentsRig {
  CTestUploadHub hub;
  CStickyPtr<CUploadAgentsCollection> pAgents{new AutoDeleteThreadObjectImpl<CUploadAgentsCollection>(&hub)};
  ~SAgentsRig() { pAgents->ReleaseAllResources(); }

  // Serves the file through a new HTTP agent into a recording context and
  // runs the jobs until the answer is complete.
  std::string Serve(const std::string& sName, const std::string& sRange, bool bHead = false) {
    CStickyPtr<CRecordingWebContext> pWeb(new AutoDeleteThreadObjectImpl<CRecordingWebContext>());
    CStickyScope scope;
    CFileUploadAgent* pAgent = pAgents->CreateUploadAgent(scope);
    if (!pAgent) return "no agent";
    pAgent->SetUploadProtocol(CFileUploadAgent::FUP_HTTP);
    pAgent->SetWebContext(pWeb.Get());
    pAgent->SetHeaderOnly(bHead);
    // A failed setup returns a short text in place of an answer, so the caller's comparison fails
    // and shows which step it was.
    if (!pAgent->Open(FTC_RECORDING, L"", WideName(sName))) return "not opened";
    if (pAgent->SetHTTPRequestRange(sRange)) (void)pAgent->StartUpload();
    // The clock is not moved here, so the answer is written but the agent's later idle check stays
    // pending. Agents therefore remain in the collection after Serve returns.
    hub.RunDue();
    return pWeb->m_sWritten;
  }
};

// The blank line belongs to the header, hence the 4 added for its characters. Both helpers need an
// answer that contains it.
std::string HttpHeaderOf(const std::string& sAnswer) { return sAnswer.substr(0, sAnswer.find("\r\n\r\n") + 4); }
std::string HttpBodyOf(const std::string& sAnswer) { return sAnswer.substr(sAnswer.find("\r\n\r\n") + 4); }

TEST(UploadAgents, HttpAnswersRangesAsAsked) {
  SAgentsRig rig;
  const std::string sFile = UploadPattern(2500);
  ASSERT_TRUE(vrxtest::WriteFile(rig.hub.RootPath() + "/clip.mp4", sFile));
  struct SCase {
    const char* szRange;
    const char* szStatus;
    const char* szContentRange;  // null: none
    size_t nFirst, nCount;
  } cases[] = {
      {"", "HTTP/1.1 200 OK", nullptr, 0, 2500},
      {"bytes=100-199", "HTTP/1.1 206 Partial Content", "bytes 100-199/2500", 100, 100},
      {"bytes=-500", "HTTP/1.1 206 Partial Content", "bytes 2000-2499/2500", 2000, 500},
      {"bytes=0-", "HTTP/1.1 200 OK", nullptr, 0, 2500},
      {"bytes=1000-", "HTTP/1.1 206 Partial Content", "bytes 1000-2499/2500", 1000, 1500},
      {"bytes=2400-9999", "HTTP/1.1 206 Partial Content", "bytes 2400-2499/2500", 2400, 100},
      {"bytes=0-1,5-6", "HTTP/1.1 200 OK", nullptr, 0, 2500},
      {"bytes=300-200", "HTTP/1.1 200 OK", nullptr, 0, 2500},
      {"bytes=-9000", "HTTP/1.1 200 OK", nullptr, 0, 2500},
  };
  // A single range that leaves out part of the file gives 206, with its end cut to the last byte:
  // 2400-9999 of 2500 bytes becomes 2400-2499, a length of 100. Several ranges, a reversed one, or
  // one that covers everything, such as the last 9000 bytes, give the whole file with 200.
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szRange);
    const std::string sAnswer = rig.Serve("clip.mp4", c.szRange);
    const std::string sHeader = HttpHeaderOf(sAnswer);
    EXPECT_EQ(sHeader.compare(0, strlen(c.szStatus), c.szStatus), 0) << sHeader;
    EXPECT_NE(sHeader.find("Content-Type: video/mp4\r\n"), std::string::npos) << sHeader;
    EXPECT_NE(sHeader.find("Content-Length: " + std::to_string(c.nCount) + "\r\n"), std::string::npos) << sHeader;
    if (c.szContentRange)
      EXPECT_NE(sHeader.find(std::string("Content-Range: ") + c.szContentRange + "\r\n"), std::string::npos)
          << sHeader;
    else
      EXPECT_EQ(sHeader.find("Content-Range"), std::string::npos) << sHeader;
    EXPECT_EQ(HttpBodyOf(sAnswer), sFile.substr(c.nFirst, c.nCount));
  }
  // Every agent of a finished answer closes itself on its idle check.
  rig.hub.m_Clock.Advance(3000001);
  rig.hub.RunDue();
  // Nine answers were served by nine agents, and none was closed by hand, so zero here comes from
  // the idle checks alone.
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 0);
}

TEST(UploadAgents, HttpPastTheEndHeadAndEmptyFile) {
  SAgentsRig rig;
  ASSERT_TRUE(vrxtest::WriteFile(rig.hub.RootPath() + "/clip.jpg", UploadPattern(1234)));
  ASSERT_TRUE(vrxtest::WriteFile(rig.hub.RootPath() + "/empty.txt", ""));
  // The last byte of this file is at offset 1233, so 1234 is the first start that cannot be met.
  // The answer then carries the real size and no body.
  EXPECT_EQ(rig.Serve("clip.jpg", "bytes=1234-"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1234\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(rig.Serve("clip.jpg", "bytes=5000-6000"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1234\r\nContent-Length: 0\r\n\r\n");
  // HEAD announces the length of the file, 1234, as a full answer would. Comparing the whole text
  // proves that no body follows.
  const std::string sHead = rig.Serve("clip.jpg", "", true);
  EXPECT_EQ(sHead, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nAccept-Ranges: bytes\r\nContent-Length: 1234\r\n\r\n");
  // An empty file: the header with a zero length, nothing after it.
  const std::string sEmpty = rig.Serve("empty.txt", "");
  EXPECT_EQ(HttpBodyOf(sEmpty), "");
  EXPECT_NE(sEmpty.find("Content-Length: 0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(sEmpty.find("VRX"), std::string::npos);
}

TEST(UploadAgents, HttpRefusedChunkGoesAgainWhenRoomReturns) {
  SAgentsRig rig;
  const std::string sFile = UploadPattern(3500);
  ASSERT_TRUE(vrxtest::WriteFile(rig.hub.RootPath() + "/a.bin", sFile));
  CStickyPtr<CRecordingWebContext> pWeb(new AutoDeleteThreadObjectImpl<CRecordingWebContext>());
  pWeb->m_iRefuseAfter = 2;  // the header and one chunk
  CStickyScope scope;
  CFileUploadAgent* pAgent = rig.pAgents->CreateUploadAgent(scope);
  ASSERT_NE(pAgent, nullptr);
  pAgent->SetUploadProtocol(CFileUploadAgent::FUP_HTTP);
  pAgent->SetWebContext(pWeb.Get());
  ASSERT_TRUE(pAgent->Open(FTC_RECORDING, L"", L"a.bin"));
  ASSERT_TRUE(pAgent->SetHTTPRequestRange(""));
  ASSERT_TRUE(pAgent->StartUpload());
  rig.hub.RunDue();
  // Two writes were accepted, and the body holds 1000 bytes, so a file of 3500 bytes takes more
  // than one round of room.
  EXPECT_EQ(HttpBodyOf(pWeb->m_sWritten), sFile.substr(0, 1000));
  EXPECT_TRUE(pAgent->IsWaitingForAck());
  // While it waits, the agent stays registered with the context as the writer to call once there
  // is room.
  EXPECT_EQ(pWeb->m_pWriter, static_cast<IWebReplyWriter*>(pAgent));
  // The order matters: the context has to take writes again before the agent is told to go on, or
  // the retry would be refused too. The jobs then send the rest.
  pWeb->Accept();
  pAgent->ContinueWriteReliableBuffer();
  rig.hub.RunDue();
  // Equality with the whole file shows that the refused chunk was neither lost nor sent twice.
  EXPECT_EQ(HttpBodyOf(pWeb->m_sWritten), sFile);
  EXPECT_EQ(pWeb->m_pWriter, nullptr);

  // An answer cut short by its agent's close leaves no writer behind.
  CStickyPtr<CRecordingWebContext> pStuck(new AutoDeleteThreadObjectImpl<CRecordingWebContext>());
  // One accepted write is the header alone, so this agent gets stuck on its first chunk.
  pStuck->m_iRefuseAfter = 1;
  CStickyScope stuckScope;
  CFileUploadAgent* pStuckAgent = rig.pAgents->CreateUploadAgent(stuckScope);
  pStuckAgent->SetUploadProtocol(CFileUploadAgent::FUP_HTTP);
  pStuckAgent->SetWebContext(pStuck.Get());
  ASSERT_TRUE(pStuckAgent->Open(FTC_RECORDING, L"", L"a.bin"));
  ASSERT_TRUE(pStuckAgent->SetHTTPRequestRange(""));
  ASSERT_TRUE(pStuckAgent->StartUpload());
  rig.hub.RunDue();
  EXPECT_EQ(pStuck->m_pWriter, static_cast<IWebReplyWriter*>(pStuckAgent));
  rig.pAgents->CloseFileUploadAgent(pStuckAgent->GetAgentID());
  // Closing has to unregister the agent, otherwise the context would keep a pointer to a writer
  // that is gone.
  EXPECT_EQ(pStuck->m_pWriter, nullptr);
}

TEST(UploadAgents, NamesFromOutsideStayBelowTheRoot) {
  SAgentsRig rig;
  const std::string sRoot = rig.hub.RootPath();
  ASSERT_EQ(::mkdir((sRoot + "/day").c_str(), 0700), 0);
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/day/ok.mp4", "fine"));
  // The canary lies in the directory just above the served root, within reach of a single "..".
  const std::string sCanary = rig.hub.m_Root.File("canary.txt");
  ASSERT_TRUE(vrxtest::WriteFile(sCanary, "secret"));
  ASSERT_EQ(::symlink(sCanary.c_str(), (sRoot + "/link.txt").c_str()), 0);
  // One link points at the file itself and this one at the directory that holds it, so both the
  // name and the directory part are tried through a link.
  ASSERT_EQ(::symlink(rig.hub.m_Root.Path().c_str(), (sRoot + "/up").c_str()), 0);
  const std::wstring wsOutside = WideName(rig.hub.m_Root.Path());
  struct SCase {
    const wchar_t* wszDirectory;
    const wchar_t* wszName;
    bool bOpens;
  } cases[] = {
      {L"day", L"ok.mp4", true},
      {L"", L"../canary.txt", false},
      {L"..", L"canary.txt", false},
      {L"day/..", L"canary.txt", false},
      {L"/", L"canary.txt", false},
      {wsOutside.c_str(), L"canary.txt", false},
      {L"", L"link.txt", false},
      {L"up", L"canary.txt", false},
      {L"", L"day/ok.mp4", false},
      {L"", L"..", false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "dir " << std::string(c.wszDirectory, c.wszDirectory + wcslen(c.wszDirectory))
                                    << " name " << std::string(c.wszName, c.wszName + wcslen(c.wszName)));
    CStickyScope scope;
    CFileUploadAgent* pAgent = rig.pAgents->CreateUploadAgent(scope);
    ASSERT_NE(pAgent, nullptr);
    // day/ok.mp4 given as a name is refused although the file exists below the root: a
    // subdirectory has to come in through the directory argument, as in the first case.
    EXPECT_EQ(pAgent->Open(FTC_RECORDING, c.wszDirectory, c.wszName), c.bOpens);
    rig.pAgents->CloseFileUploadAgent(pAgent->GetAgentID());
  }
  // The path form the hub hands over is split and opened the same way.
  const std::wstring wsRoot = rig.hub.GetFileTransferCategoryRootDirectory(FTC_RECORDING);
  CStickyScope scope;
  CFileUploadAgent* pAgent = rig.pAgents->CreateUploadAgent(scope);
  EXPECT_TRUE(pAgent->Open(FTC_RECORDING, wsRoot + L"/day/ok.mp4"));
  EXPECT_FALSE(pAgent->Open(FTC_RECORDING, wsRoot + L"/up/canary.txt"));
  EXPECT_FALSE(pAgent->Open(FTC_RECORDING, wsRoot + L"/../canary.txt"));
  // The added x makes a sibling path that still begins with the root's text, so comparing the
  // beginning alone would let it through; the root has to end at a separator.
  EXPECT_FALSE(pAgent->Open(FTC_RECORDING, wsRoot + L"x/canary.txt"));
  EXPECT_FALSE(pAgent->Open(FTC_SOFTWARE_UPDATE, wsRoot + L"/day/ok.mp4"));
  // A file being recorded is not served.
  rig.hub.m_setRecording.insert({L"day", L"ok.mp4"});
  // The same file opened above, so the refusal comes from its entry in the recording set.
  EXPECT_FALSE(pAgent->Open(FTC_RECORDING, L"day", L"ok.mp4"));
  EXPECT_EQ(vrxtest::ReadFile(sCanary), "secret");
}

TEST(UploadAgents, FixedIdleLimitAndAgentCap) {
  SAgentsRig rig;
  std::vector<CStickyPtr<CFileUploadAgent>> vAgents;
  for (int i = 0; i < 40; ++i) {
    CStickyScope scope;
    vAgents.emplace_back(rig.pAgents->CreateUploadAgent(scope));
    ASSERT_TRUE(vAgents.back());
  }
  std::vector<SFileUploadEntry> vRows(64);
  ASSERT_EQ(rig.pAgents->GetFileUploadsSummary(vRows.data(), 64), 40);
  for (int i = 0; i < 40; ++i) {
    // The clock counts in microseconds here: 30000000 is the 30 s limit, and an agent that was
    // never started has it too.
    EXPECT_EQ(vRows[static_cast<size_t>(i)].m_ullMaxIdleTime, 30000000u);
    EXPECT_EQ(vRows[static_cast<size_t>(i)].m_sState, "Idle");
  }
  // 29.9 s of silence keeps them all; the tenth check past 30 s closes them.
  for (int i = 0; i < 9; ++i) {
    // Nine steps of 3 s bring the silence to 27 s, with the due checks run after each step.
    rig.hub.m_Clock.Advance(3000000);
    rig.hub.RunDue();
  }
  rig.hub.m_Clock.Advance(2900000);
  rig.hub.RunDue();
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 40);
  // An answer from the peer starts the count again for that one agent.
  vAgents[5]->HandleResponse();
  // This last 0.1 s takes 39 agents to 30 s of silence, while agent 5 has been silent for 0.1 s
  // only and stays.
  rig.hub.m_Clock.Advance(100000);
  rig.hub.RunDue();
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 1);
  // With no rows to fill, the call still returns the number of agents.
  EXPECT_EQ(rig.pAgents->GetFileUploadsSummary(nullptr, 0), 1);
  // At most 64 at once: the 65th is refused, and a place comes back.
  for (int i = 0; i < 63; ++i) {
    CStickyScope scope;
    ASSERT_NE(rig.pAgents->CreateUploadAgent(scope), nullptr) << i;
  }
  CStickyScope refused;
  EXPECT_EQ(rig.pAgents->CreateUploadAgent(refused), nullptr);
  // The other overload is held to the same cap.
  EXPECT_EQ(rig.pAgents->CreateUploadAgent(1, nullptr, 9, refused), nullptr);
  rig.pAgents->CloseFileUploadAgent(vAgents[5]->GetAgentID());
  EXPECT_NE(rig.pAgents->CreateUploadAgent(refused), nullptr);
  // Unknown ids change nothing.
  rig.pAgents->CloseFileUploadAgent(100000);
  // Closing one agent and creating another kept the count at 64, and the unknown id took nothing
  // away.
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 64);
}

TEST(UploadAgents, LookupAndSpeedControl) {
  SAgentsRig rig;
  // With no agents there is no speed to change, and both calls say so by returning false.
  EXPECT_FALSE(rig.pAgents->ReduceSpeed(false));
  EXPECT_FALSE(rig.pAgents->RestoreSpeed(false));
  CStickyScope scope;
  CFileUploadAgent* pAgent = rig.pAgents->CreateUploadAgent(scope);
  pAgent->SetTransferToken(77);
  const uint32_t aMonitors[] = {4, 9};
  pAgent->SetMonitorIDs(aMonitors, 2);
  CStickyScope found;
  EXPECT_EQ(rig.pAgents->FindUploadAgent(nullptr, aMonitors, 2, 77, found), pAgent);
  // The number of monitor ids has to match as well: 4 alone is the beginning of the agent's list
  // 4, 9 but does not find it.
  EXPECT_EQ(rig.pAgents->FindUploadAgent(nullptr, aMonitors, 1, 77, found), nullptr);
  EXPECT_EQ(rig.pAgents->FindUploadAgent(nullptr, aMonitors, 2, 78, found), nullptr);
  const uint32_t aOther[] = {4, 8};
  EXPECT_EQ(rig.pAgents->FindUploadAgent(nullptr, aOther, 2, 77, found), nullptr);
  // No block table yet: no window to narrow.
  EXPECT_FALSE(rig.pAgents->ReduceSpeed(true));
  // A 33 for a token nobody has finds nothing.
  SBinaryPacketFields request;
  request.m_bptPacketType = SBinaryPacketFields::BPT_BLOCKS_RANGE_REQUEST;
  request.m_dwExchangeID = 5;
  // The request carries exchange id 5 while the agent's token is 77, so the agent must not be
  // started by it.
  rig.pAgents->HandleFileBlocksReceivedPacket(request, nullptr);
  EXPECT_FALSE(pAgent->IsActive());
}

}  // namespace
