// Upload agents under several threads: the local-storage scheduler's
// thread reads and writes HTTP answers and runs the idle checks, another
// thread gives room back to refused writers, asks for summaries and speed
// changes and ends connections, and the collection closes agents while
// jobs of theirs are pending. Every answer that completes is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "distribution/UploadAgentsCollection.h"
#include "support/distribution/upload_test_support.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CTestUploadHub;

// A web context that refuses every other write and is thread-safe.
class CFlakyWebContext : public IWebServerExtContext {
 public:
  int Write(const void* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if ((++m_iCalls % 2) == 0) return 0;
    m_sWritten.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return 1;
  }
  void SetFileUploadAgent(IWebReplyWriter* pWriter) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!pWriter) m_bDone = true;
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_bDone;
  }
  std::string Written() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sWritten;
  }

 private:
  std::mutex m_mtx;
  int m_iCalls = 0;
  bool m_bDone = false;
  std::string m_sWritten;
};

TEST(UploadAgentsThreads, HttpAnswersWhileOthersPokeTheAgents) {
  CTestUploadHub hub;
  CStickyPtr<CUploadAgentsCollection> pAgents(new AutoDeleteThreadObjectImpl<CUploadAgentsCollection>(&hub));
  std::string sFile(25000, '\0');
  for (size_t i = 0; i < sFile.size(); ++i) sFile[i] = static_cast<char>(i * 31 + 7);
  ASSERT_TRUE(vrxtest::WriteFile(hub.RootPath() + "/f.bin", sFile));

  constexpr int kAgents = 12;
  std::vector<CStickyPtr<CFlakyWebContext>> vWeb;
  std::vector<CStickyPtr<CFileUploadAgent>> vAgents;
  for (int i = 0; i < kAgents; ++i) {
    vWeb.emplace_back(new AutoDeleteThreadObjectImpl<CFlakyWebContext>());
    CStickyScope scope;
    CFileUploadAgent* pAgent = pAgents->CreateUploadAgent(scope);
    ASSERT_NE(pAgent, nullptr);
    vAgents.emplace_back(pAgent);
    pAgent->SetUploadProtocol(CFileUploadAgent::FUP_HTTP);
    pAgent->SetWebContext(vWeb.back().Get());
    ASSERT_TRUE(pAgent->Open(FTC_RECORDING, L"", L"f.bin"));
  }

  std::atomic<bool> bStop{false};
  std::thread storage([&] {
    while (!bStop.load()) {
      (void)hub.m_pLocal->Poll();
      std::this_thread::yield();
    }
  });
  std::thread poker([&] {
    std::vector<SFileUploadEntry> vRows(64);
    while (!bStop.load()) {
      for (auto& pAgent : vAgents) pAgent->ContinueWriteReliableBuffer();
      (void)pAgents->GetFileUploadsSummary(vRows.data(), 64);
      (void)pAgents->ReduceSpeed(false);
      (void)pAgents->RestoreSpeed(false);
      pAgents->HandleSummaryPeriodComplete();
      pAgents->HandleConnectionTermination(nullptr);
      std::this_thread::yield();
    }
  });
  // Half start at once, the other half from this thread while the others run.
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(vAgents[static_cast<size_t>(i)]->SetHTTPRequestRange(i % 2 ? "bytes=-7000" : ""));
    ASSERT_TRUE(vAgents[static_cast<size_t>(i)]->StartUpload());
  }
  const bool bAllDone = vrxtest::WaitUntil(
      [&] {
        for (auto& pWeb : vWeb)
          if (!pWeb->Done()) return false;
        return true;
      },
      120);
  // Closing with the idle checks still pending on the other thread.
  for (int i = 0; i < kAgents; i += 3) pAgents->CloseFileUploadAgent(vAgents[static_cast<size_t>(i)]->GetAgentID());
  bStop.store(true);
  poker.join();
  storage.join();
  ASSERT_TRUE(bAllDone);
  for (int i = 0; i < kAgents; ++i) {
    SCOPED_TRACE(i);
    const std::string sAnswer = vWeb[static_cast<size_t>(i)]->Written();
    const std::string sBody = sAnswer.substr(sAnswer.find("\r\n\r\n") + 4);
    EXPECT_EQ(sBody, i % 2 ? sFile.substr(18000) : sFile);
  }
  pAgents->ReleaseAllResources();
  EXPECT_EQ(pAgents->GetAgentsCount(), 0);
}

}  // namespace
