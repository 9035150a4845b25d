// Files crossing between two hubs over 127.0.0.1: hub A (the unit, whose
// recordings folder holds the files) connects to hub B; B's download
// agents ask A's upload agents for the files ("Request File Content",
// then file request packets 33), A answers in file data packets (14) and
// blocks-sent notices (24), B acknowledges (37, 55). Files of 0, 1,
// 999-1001 bytes and 20 MB arrive sha256-equal (sha256sum), over TCP and
// over a plain UDP session through the seeded relay at 0, 1 and 5 % drop
// with duplicates, reordering and corrupted datagrams, a remote
// recording is fetched into B's downloads area by the media download
// agent (asked over the connection, and of A's device by its ID as the
// recordings backup asks), every pool packet is back afterwards, and a lost connection closes
// every download agent with the reason it had.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "distribution/MediaDownloadAgent.h"
#include "support/distribution/hub_transfer_fixture.h"

namespace {

using vrxtest::HubFileTransfer;
using vrxtest::TransferBytes;
using vrxtest::Sha256File;
using vrxtest::SReleaseDownloadAgents;

TEST_F(HubFileTransfer, FilesOfEverySizeCrossSha256Equal) {
  TransferFiles({0, 1, 999, 1000, 1001, 20 * 1024 * 1024});
}

// The same over a plain UDP session through the seeded relay: once the
// session is up it drops (the parameter, per mille), duplicates, reorders
// and inverts the last byte of some datagrams. Lost blocks are resent on
// later acknowledgements or asked for again; a corrupted block fails its
// CRC and is treated as lost.
class HubFileTransferOverUdp : public HubFileTransfer, public ::testing::WithParamInterface<int> {
 protected:
  void Connect() override {
    m_bClockFollowsTime = true;
    m_pRelay = std::make_unique<vrxtest::CUdpRelay>(7u + static_cast<uint32_t>(GetParam()), vrxtest::SRelayFaults());
    ASSERT_TRUE(m_pRelay->StartAnsweringPath(m_pB->iUDPPort));
    ASSERT_NE(m_unit.hub->StartConnectionToServer(&m_unit.provider, "127.0.0.1", 0, m_pRelay->Port(0), nullptr,
                                                  false, TLP_UDP, nullptr),
              nullptr);
  }
  void Connected() override { m_pRelay->SetFaults(GetParam(), 10, 10, 2); }
};

TEST_P(HubFileTransferOverUdp, FilesOfEverySizeCrossSha256Equal) {
  TransferFiles({0, 1, 999, 1000, 1001, 20 * 1024 * 1024});
  if (GetParam() > 0) {
    EXPECT_GT(m_pRelay->m_llDropped.load(), 0);
  }
  EXPECT_GT(m_pRelay->m_llFlipped.load(), 0);
  EXPECT_GT(m_pRelay->m_llDuplicated.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drops, HubFileTransferOverUdp, ::testing::Values(0, 10, 50));


// Hears the recording's end.
class CRecordingOwner : public IFileDownloadProgressInterface {
 public:
  void HandleTransportProgress(const std::wstring&, uint64_t, uint64_t, int) override {}
  void HandleTransferEnd(EFileTransferEndReason eReason) override { m_vEnds.push_back(eReason); }
  std::vector<EFileTransferEndReason> m_vEnds;
};

class HubRecordingTransfer : public HubFileTransfer {
 protected:
  void PrepareFiles() override {
    ASSERT_TRUE(vrxtest::WriteFile(
        m_sBase + ".mfd",
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><vrx:MediaFileDescription "
        "xmlns:vrx=\"http://www.velmarix.com/VRX\"><vrx:MediaFileExtension>.mp4</vrx:MediaFileExtension>"
        "<vrx:MediaFileType>Video File</vrx:MediaFileType></vrx:MediaFileDescription>"));
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=25:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                "-qp", "4", m_sBase + ".mp4"}),
              0);
    ASSERT_TRUE(vrxtest::WriteFile(m_sBase + ".index", TransferBytes(5000, 9)));
  }
  std::string m_sBase = m_sRecordings + "/2026-12-19/14_05_09_0007_1";
};

TEST_F(HubRecordingTransfer, RemoteRecordingIsFetchedIntoTheDownloadsArea) {
  const std::string sBase = m_sBase;
  const std::string sDownloads = m_temp.File("downloads");
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = m_pB->UnitContext(contextScope);
  ASSERT_NE(pContext, nullptr);
  CRecordingOwner owner;
  SReleaseDownloadAgents releaseAgents{Downloads()};
  CStickyPtr<CMediaDownloadAgent> pMedia(new AutoDeleteThreadObjectImpl<CMediaDownloadAgent>(
      &Downloads(), CMediaRecorderConfiguration(), vrxtest::Wide(sDownloads), &owner));
  pMedia->SetDownloadRequestParams(0, SHT_NODE, FTC_RECORDING, L"2026-12-19", L"14_05_09_0007_1", pContext);
  ASSERT_EQ(::mkdir(sDownloads.c_str(), 0700), 0);
  ASSERT_EQ(pMedia->StartDownload(), CMediaDownloadAgent::MSR_STARTED);
  ASSERT_TRUE(Pump([&] { return !owner.m_vEnds.empty(); })) << Logs();
  EXPECT_EQ(owner.m_vEnds, std::vector<EFileTransferEndReason>{FTER_COMPLETE});
  const std::string sLocal = sDownloads + "/2026-12-19/14_05_09_0007_1_Node";
  EXPECT_EQ(Sha256File(sLocal + ".mp4"), Sha256File(sBase + ".mp4"));
  EXPECT_EQ(Sha256File(sLocal + ".index"), Sha256File(sBase + ".index"));
  EXPECT_FALSE(std::filesystem::exists(sLocal + ".sig"));  // no ".sig" on A: skipped
  const std::string sProbe = vrxtest::ShellOutput(
      "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width -of csv=p=0 '" + sLocal +
      ".mp4'");
  EXPECT_NE(sProbe.find("h264,320"), std::string::npos) << sProbe;
  for (const auto& entry : std::filesystem::directory_iterator(sDownloads + "/2026-12-19"))
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
}

// Asked of A's device by its ID, as the recordings backup asks (no
// connection given: the requests go as device commands, then as file
// request packets once A has announced its blocks). A answers in device
// file blocks (15) and notices (23) that name its device, and a file it
// does not have with a file error (22): B would otherwise ask forever.
TEST_F(HubRecordingTransfer, ADevicesRecordingIsFetchedByItsDeviceID) {
  const std::string sDownloads = m_temp.File("downloads");
  CRecordingOwner owner;
  SReleaseDownloadAgents releaseAgents{Downloads()};
  CStickyPtr<CMediaDownloadAgent> pMedia(new AutoDeleteThreadObjectImpl<CMediaDownloadAgent>(
      &Downloads(), CMediaRecorderConfiguration(), vrxtest::Wide(sDownloads), &owner));
  pMedia->SetDownloadRequestParams(vrxtest::kUnitDevice, SHT_DEVICE, FTC_RECORDING, L"2026-12-19", L"14_05_09_0007_1",
                                   nullptr);
  ASSERT_EQ(::mkdir(sDownloads.c_str(), 0700), 0);
  ASSERT_EQ(pMedia->StartDownload(), CMediaDownloadAgent::MSR_STARTED);
  ASSERT_TRUE(Pump([&] { return !owner.m_vEnds.empty(); })) << Logs();
  EXPECT_EQ(owner.m_vEnds, std::vector<EFileTransferEndReason>{FTER_COMPLETE});
  std::vector<std::string> vFiles;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sDownloads))
    if (entry.is_regular_file()) vFiles.push_back(entry.path().string());
  // The description, the index and the media file; A has no ".mif" and no
  // ".sig": its file errors end those requests at once.
  ASSERT_EQ(vFiles.size(), 3u) << vrxtest::ShellOutput("find '" + sDownloads + "'");
  for (const std::string& sFile : vFiles) {
    const std::string sExtension = sFile.substr(sFile.rfind('.'));
    EXPECT_EQ(Sha256File(sFile), Sha256File(m_sBase + sExtension)) << sFile;
  }
}

TEST_F(HubFileTransfer, LostConnectionClosesEveryDownloadAgentWithItsReason) {
  LoseConnectionMidway(8 * 1024 * 1024);
}

}  // namespace
