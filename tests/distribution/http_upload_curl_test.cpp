// HTTP-mode upload agents on a hub's port, spoken to by curl: a test front
// answers "/files/NAME" with an agent of the hub's collection that writes
// the recordings folder's file straight into the connection, as the
// unit's download pages do. Bodies are sha256-equal to python3 slices of
// the file for the whole file and each range form; a range past the end
// is answered 416 with the size; HEAD gives the header alone with the
// right length; a zero-length file is a bare header, and the next request
// on that connection (curl reusing it) is answered in full.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/distribution/http_agents_front.h"
#include "support/distribution/http_range_checks.h"
#include "support/distribution/hub_transfer_fixture.h"

namespace {

using vrxtest::CAgentsFront;
using vrxtest::CTransferServices;

class HttpUploadAgentsByCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_unit.bServing);
    std::error_code error;
    std::filesystem::create_directories(m_sRecordings, error);
    ASSERT_TRUE(vrxtest::WriteFile(m_sRecordings + "/clip.mp4", vrxtest::TransferBytes(250017, 11)));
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
  CUploadAgentsCollection& Agents() {
    return *dynamic_cast<CUploadAgentsCollection*>(m_unit.hub->GetUploadAgents().Get());
  }

  CTransferServices m_below;
  vrxtest::SDistributionUnit m_unit{&m_below};
  CAgentsFront m_front{m_unit.hub.Get()};
  vrxtest::TempDir m_temp;
  std::string m_sRecordings = mu::UnitPath(std::string("/media/sda1/vrx/Recordings"));
  // curl runs while this thread serves the hub.
  vrxtest::CHttpRangeChecks m_checks{[this](const std::vector<std::string>& vArgs) {
                                       return vrxtest::RunCurl(m_temp, vArgs, [this](const std::function<bool()>& fnEnded) {
                                         (void)m_unit.Pump(fnEnded);
                                       });
                                     },
                                     m_temp};
};

TEST_F(HttpUploadAgentsByCurl, RangesAreSlicesOfTheFile) {
  m_checks.RangesAreSlices(Url("clip.mp4"), m_sRecordings + "/clip.mp4");
  // Every finished answer's agent closes on its next idle check.
  EXPECT_TRUE(m_unit.Pump([&] {
    m_unit.clock.Advance(1000000);
    return Agents().GetAgentsCount() == 0;
  }));
}

TEST_F(HttpUploadAgentsByCurl, HeadAndAnEmptyFileKeepTheConnection) {
  m_checks.HeadGivesTheLength(Url("clip.mp4"), 250017);
  m_front.m_vConnections.clear();
  m_checks.EmptyThenReused(Url("empty.bin"), Url("clip.mp4"), m_sRecordings + "/clip.mp4");
  // The front saw both on one connection.
  ASSERT_EQ(m_front.m_vConnections.size(), 2u);
  EXPECT_EQ(m_front.m_vConnections[0].Get(), m_front.m_vConnections[1].Get());
}

}  // namespace
