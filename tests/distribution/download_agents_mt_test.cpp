// Download agents used from three threads at once, as in the unit: blocks
// arrive on an input thread, acknowledgements and activity checks run on
// the sending scheduler's thread, and the collection closes the agent
// midway from a third (a lost connection, the owner's stop). Each run ends
// once, with the close's reason or as complete, and no byte is written
// after the end was told.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "distribution/DownloadAgentsCollection.h"
#include "support/distribution/download_test_support.h"

namespace {

class CCountingDownload : public IRandomPositionWriter, public IFileDownloadProgressInterface {
 public:
  bool WriteBlock(unsigned long long, unsigned int, const void*) override {
    if (m_iEnds.load() > 0) m_bWriteAfterEnd = true;
    ++m_iWrites;
    return true;
  }
  void HandleTransportProgress(const std::wstring&, uint64_t, uint64_t, int) override {}
  void HandleTransferEnd(EFileTransferEndReason eReason) override {
    m_eReason.store(eReason);
    ++m_iEnds;
  }
  std::atomic<int> m_iWrites{0};
  std::atomic<int> m_iEnds{0};
  std::atomic<int> m_eReason{-1};
  std::atomic<bool> m_bWriteAfterEnd{false};
};

TEST(DownloadAgentsThreads, BlocksAcknowledgementsAndACloseOnThreeThreads) {
  for (int iRound = 0; iRound < 20; ++iRound) {
    SCOPED_TRACE(iRound);
    vrxtest::CTestDownloadHub hub;
    CStickyPtr<CDownloadAgentsCollection> pAgents(new AutoDeleteThreadObjectImpl<CDownloadAgentsCollection>(&hub));
    pAgents->SetDownloadMode(3);
    CCountingDownload sink;
    constexpr int kBlocks = 300;
    int iID = 0;
    {
      CStickyScope scope;
      CFileDownloadAgent* pAgent = pAgents->CreateDownloadAgent(scope);
      pAgent->SetDownloadRequestParams(FTC_RECORDING, L"day", L"clip.mp4", 0);
      pAgent->SetDownloadSize(kBlocks * 1000);
      pAgent->SetWriter(&sink);
      pAgent->SetProgressSink(&sink);
      iID = pAgent->GetAgentID();
      ASSERT_TRUE(pAgent->StartDownload());
    }
    std::atomic<bool> bStop{false};
    std::thread sending([&] {
      while (!bStop.load()) {
        hub.m_Clock.Advance(20000);
        (void)hub.m_pSending->Poll();
        std::this_thread::yield();
      }
    });
    std::thread input([&] {
      const std::string sBlock(1000, 'b');
      for (int i = 0; i < kBlocks; ++i) {
        CStickyScope scope;
        CFileDownloadAgent* pAgent = pAgents->GetFileDownloadAgent(iID, scope);
        if (!pAgent) break;
        pAgent->HandleDownloadedBlock(static_cast<uint64_t>(i) * 1000, sBlock.data(), 1000);
        if (i % 50 == 0) pAgent->HandleBlocksSent();
        if (pAgent->IsDone()) pAgents->CloseDownloadAgent(iID, FTER_COMPLETE);
      }
    });
    std::thread closer([&] {
      while (sink.m_iWrites.load() < kBlocks / 2 && sink.m_iEnds.load() == 0) std::this_thread::yield();
      pAgents->CloseDownloadAgent(iID, FTER_USER_ABORT);
    });
    input.join();
    closer.join();
    bStop.store(true);
    sending.join();
    EXPECT_EQ(sink.m_iEnds.load(), 1);
    const int iReason = sink.m_eReason.load();
    EXPECT_TRUE(iReason == FTER_USER_ABORT || iReason == FTER_COMPLETE) << iReason;
    EXPECT_FALSE(sink.m_bWriteAfterEnd.load());
    EXPECT_EQ(pAgents->GetAgentsCount(), 0);
    pAgents->ReleaseAllResources();
  }
}

}  // namespace
