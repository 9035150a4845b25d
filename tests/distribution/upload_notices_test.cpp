// A binary upload sends each block about once on a clean path: the
// blocks-sent notice goes once per range sent out, not again on every
// acknowledgement that arrives after it (each notice makes the receiver
// ask again for the blocks still on their way, and a request resends every
// block it covers that is still in flight). Hub B fetches a file from hub
// A over TCP and over a plain UDP session through the relay without
// faults; A's uploads summary counts the blocks its agent sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/distribution/hub_transfer_fixture.h"

namespace {

class UploadNotices : public vrxtest::HubFileTransfer, public ::testing::WithParamInterface<bool> {
 protected:
  void Connect() override {
    if (!GetParam()) return HubFileTransfer::Connect();
    m_bClockFollowsTime = true;
    m_pRelay = std::make_unique<vrxtest::CUdpRelay>(3u, vrxtest::SRelayFaults());
    ASSERT_TRUE(m_pRelay->StartAnsweringPath(m_pB->iUDPPort));
    ASSERT_NE(m_unit.hub->StartConnectionToServer(&m_unit.provider, "127.0.0.1", 0, m_pRelay->Port(0), nullptr,
                                                  false, TLP_UDP, nullptr),
              nullptr);
  }
};

TEST_P(UploadNotices, EachBlockGoesAboutOnceOnACleanPath) {
  constexpr size_t kSize = 2000000;  // 2000 blocks
  ASSERT_TRUE(vrxtest::WriteFile(m_sRecordings + "/2026-12-19/clean.bin", vrxtest::TransferBytes(kSize, 5)));
  vrxtest::CFileSink sink(m_temp.File("got"));
  ASSERT_TRUE(sink.m_bOpen);
  vrxtest::SReleaseDownloadAgents releaseAgents{Downloads()};
  {
    CStickyScope contextScope;
    CMessagingConnnectionContext* pContext = m_pB->UnitContext(contextScope);
    ASSERT_NE(pContext, nullptr);
    CStickyScope scope;
    CFileDownloadAgent* pAgent = Downloads().CreateDownloadAgent(scope);
    pAgent->SetConnection(pContext);
    pAgent->SetDownloadRequestParams(FTC_RECORDING, L"2026-12-19", L"clean.bin", 0);
    pAgent->SetWriter(&sink);
    pAgent->SetProgressSink(&sink);
    ASSERT_TRUE(pAgent->StartDownload());
  }
  ASSERT_TRUE(Pump([&] { return !sink.m_vEnds.empty(); })) << Logs();
  EXPECT_EQ(sink.m_vEnds, std::vector<EFileTransferEndReason>{FTER_COMPLETE});
  EXPECT_EQ(std::filesystem::file_size(m_temp.File("got")), kSize);
  // A's agent is still there (its idle limit runs on A's clock).
  SFileUploadEntry row;
  ASSERT_EQ(m_unit.hub->GetUploadAgents()->GetFileUploadsSummary(&row, 1), 1);
  EXPECT_EQ(row.m_dPortionDone, 1.0);
  // A request after a notice may resend what was in flight then: at most
  // a window of 64 for each of the 16 ranges (a notice per acknowledgement
  // sent each block a dozen times over UDP).
  EXPECT_GE(row.m_llTotalItems, 2000);
  EXPECT_LE(row.m_llTotalItems, 2000 + 16 * 64) << row.m_llTotalBytes;
}

INSTANTIATE_TEST_SUITE_P(Paths, UploadNotices, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Udp" : "Tcp"; });

}  // namespace
