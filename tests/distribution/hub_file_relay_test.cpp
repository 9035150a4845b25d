// Files of the unit relayed by a third party: hub A (the unit) keeps a
// plain UDP session with hub B through the seeded relay (0, 1 and 5 % drop,
// duplicates, reordering, flipped bytes); a monitor of B written apart from
// the unit's code (file_request_peer.py) asks B for a file of A's device.
// B hands the "Request File Content" command on to A with the monitor's id
// in its chain; A answers in relayed file data (15) and blocks-sent notices
// (23), which B passes to the monitor without its id; the monitor's
// acknowledgements (37) and requests (33) go back through B to A. Files of
// 0, 1, 999-1001 bytes and 20 MB arrive sha256-equal; every pool packet
// is back afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/distribution/hub_transfer_fixture.h"

namespace {

using vrxtest::HubFileTransfer;
using vrxtest::Sha256File;
using vrxtest::TransferBytes;

class HubFileRelayOverUdp : public HubFileTransfer, public ::testing::WithParamInterface<int> {
 protected:
  void Connect() override {
    m_bClockFollowsTime = true;
    m_pRelay = std::make_unique<vrxtest::CUdpRelay>(11u + static_cast<uint32_t>(GetParam()), vrxtest::SRelayFaults());
    ASSERT_TRUE(m_pRelay->StartAnsweringPath(m_pB->iUDPPort));
    ASSERT_NE(m_unit.hub->StartConnectionToServer(&m_unit.provider, "127.0.0.1", 0, m_pRelay->Port(0), nullptr,
                                                  false, TLP_UDP, nullptr),
              nullptr);
  }
  void Connected() override {
    // B knows the monitor's user.
    m_pB->hub->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
    });
    m_pRelay->SetFaults(GetParam(), 10, 10, 2);
  }

  // The monitor fetches A's file through B; its exit status (-1 when it
  // did not end).
  int Fetch(const std::string& sName, size_t nSize, int iToken, const std::string& sOutput) {
    const std::string sLog = m_temp.File("peer.txt");
    const pid_t pid = vrxtest::SpawnWithOutput(
        {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/distribution/file_request_peer.py",
         std::to_string(m_pB->iTCPPort), vrxtest::Narrow(mu::g_wszSystemNamespaceURI), "admin", "adminpw",
         "Recording", "2026-12-19", sName, std::to_string(nSize), std::to_string(iToken), sOutput, "100", "", "", "",
         std::to_string(vrxtest::kUnitDevice)},
        sLog, sLog);
    IScheduler* pStorage = m_unit.hub->GetLocalStorageScheduler();
    const int iExit = vrxtest::WaitForPeer(pid, [&](const std::function<bool()>& fnEnded) {
      return Pump([&] {
        // A's storage commands run there.
        if (pStorage) (void)pStorage->Poll();
        return fnEnded();
      });
    });
    m_sPeerLog = vrxtest::ReadFile(sLog);
    return iExit;
  }
  std::string m_sPeerLog;
};

TEST_P(HubFileRelayOverUdp, FilesOfEverySizeReachTheMonitorThroughTheServer) {
  const int iPoolA = m_unit.hub->GetBinaryPacketsAvailableCount();
  const int iPoolB = m_pB->hub->GetBinaryPacketsAvailableCount();
  int iToken = 900;
  for (size_t nSize : {size_t(0), size_t(1), size_t(999), size_t(1000), size_t(1001), size_t(20 * 1024 * 1024)}) {
    SCOPED_TRACE(nSize);
    const std::string sName = "relayed-" + std::to_string(nSize) + ".mp4";
    const std::string sSource = m_sRecordings + "/2026-12-19/" + sName;
    ASSERT_TRUE(vrxtest::WriteFile(sSource, TransferBytes(nSize, static_cast<unsigned>(nSize) + 5)));
    const std::string sOutput = m_temp.File("got-" + sName);
    ASSERT_EQ(Fetch(sName, nSize, ++iToken, sOutput), 0) << m_sPeerLog << Logs();
    EXPECT_EQ(std::filesystem::file_size(sOutput), nSize);
    EXPECT_EQ(Sha256File(sOutput), Sha256File(sSource));
    std::filesystem::remove(sOutput);
  }
  if (GetParam() > 0) {
    EXPECT_GT(m_pRelay->m_llDropped.load(), 0);
  }
  // Every pool is full again once the uploads have ended (an agent whose
  // last acknowledgement was lost lets its block go at its idle limit).
  EXPECT_TRUE(Pump([&] {
    m_unit.clock.Advance(1000000);
    return m_unit.hub->GetBinaryPacketsAvailableCount() >= iPoolA &&
           m_pB->hub->GetBinaryPacketsAvailableCount() >= iPoolB;
  })) << m_unit.hub->GetBinaryPacketsAvailableCount() << " of " << iPoolA;
}

INSTANTIATE_TEST_SUITE_P(Drops, HubFileRelayOverUdp, ::testing::Values(0, 10, 50));

}  // namespace
