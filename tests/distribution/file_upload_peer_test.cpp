// Stored files reaching a monitor peer in binary file blocks over a real
// socket of 127.0.0.1: a python peer written apart from the unit
// (file_request_peer.py) logs in, asks for a file of the recordings folder
// with "Request File Content", acknowledges each block (type 37) and asks
// again for what is missing (type 33); the files it writes are
// sha256-equal (sha256sum) for sizes around the 1000-byte block and a few
// megabytes, and every pool packet is back afterwards. Names that leave
// the recordings folder get nothing, and a canary beside it stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "distribution/UploadAgentsCollection.h"
#include "support/distribution/hub_transfer_fixture.h"

namespace {

// The hub's recorders give the recordings root only.
using vrxtest::CTransferServices;

std::string PeerFileBytes(size_t nLength, unsigned uSeed) {
  std::string s(nLength, '\0');
  uint32_t x = uSeed * 2654435761u + 1;
  for (size_t i = 0; i < nLength; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

std::string Sha256Of(const std::string& sPath) {
  const std::string sLine = vrxtest::ShellOutput("sha256sum '" + sPath + "'");
  return sLine.substr(0, sLine.find(' '));
}

struct SUploadUnit {
  CTransferServices below;
  vrxtest::SDistributionUnit unit{&below};
  vrxtest::TempDir temp;
  std::string sRecordings = mu::UnitPath(std::string("/media/sda1/vrx/Recordings"));

  // Runs the peer for one file while the unit serves it; the peer's exit
  // status (-1 when it did not end).
  int Fetch(const std::string& sDirectory, const std::string& sName, size_t nSize, int iToken,
            const std::string& sOutput, int iSeconds = 60, const std::string& sLose = "") {
    const std::string sLog = temp.File("peer.txt");
    const pid_t pid = vrxtest::SpawnWithOutput(
        {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/distribution/file_request_peer.py",
         std::to_string(unit.iPort), vrxtest::Narrow(mu::g_wszSystemNamespaceURI), "admin", "adminpw", "Recording",
         sDirectory, sName, std::to_string(nSize), std::to_string(iToken), sOutput, std::to_string(iSeconds), sLose},
        sLog, sLog);
    if (pid <= 0) return -1;
    int iStatus = -1;
    bool bEnded = false;
    unit.Pump([&] {
      bEnded = waitpid(pid, &iStatus, WNOHANG) == pid;
      return bEnded;
    });
    if (!bEnded) {
      kill(pid, SIGKILL);
      waitpid(pid, &iStatus, 0);
      return -1;
    }
    m_sLastLog = vrxtest::ReadFile(sLog);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }
  std::string m_sLastLog;
  // The recordings folder of the test's day, made; empty when it cannot be.
  std::string MakeDay() {
    const std::string sDay = sRecordings + "/2026-12-19";
    std::error_code error;
    std::filesystem::create_directories(sDay, error);
    return std::filesystem::is_directory(sDay) ? sDay : std::string();
  }
};

TEST(FileUploadPeer, StoredFilesReachAPeerInBinaryBlocks) {
  SUploadUnit rig;
  ASSERT_TRUE(rig.unit.bServing);
  const std::string sDay = rig.MakeDay();
  ASSERT_FALSE(sDay.empty());
  const int iPoolFree = rig.unit.hub->GetBinaryPacketsAvailableCount();
  int iToken = 100;
  for (size_t nSize : {size_t(0), size_t(1), size_t(999), size_t(1000), size_t(1001), size_t(3 * 1024 * 1024 + 17)}) {
    SCOPED_TRACE(nSize);
    const std::string sName = "clip-" + std::to_string(nSize) + ".mp4";
    ASSERT_TRUE(vrxtest::WriteFile(sDay + "/" + sName, PeerFileBytes(nSize, static_cast<unsigned>(nSize) + 3)));
    const std::string sOutput = rig.temp.File("got-" + sName);
    ASSERT_EQ(rig.Fetch("2026-12-19", sName, nSize, ++iToken, sOutput), 0) << rig.m_sLastLog;
    EXPECT_EQ(std::filesystem::file_size(sOutput), nSize);
    const std::string sSent = Sha256Of(sDay + "/" + sName);
    EXPECT_EQ(sSent.size(), 64u);
    EXPECT_EQ(Sha256Of(sOutput), sSent);
  }
  // Each finished agent closes on its connection's end, at its next
  // activity check; the blocks' packets are all back in the pool then. The
  // peer leaves as soon as it has the file, with the unit's later notices
  // unread, which resets the connection: its last acknowledgements may go
  // unread with it, so the clock moves for the checks to run.
  EXPECT_TRUE(rig.unit.Pump([&] {
    rig.unit.clock.Advance(1000000);
    return rig.unit.hub->GetBinaryPacketsAvailableCount() >= iPoolFree;
  }));
}

// The peer takes some blocks as lost the first time and asks again after
// the blocks-sent notice: a request that covers only blocks still in flight
// (the last block of the file, the only block of a small one) gets them
// again, not an empty block at the file's end.
TEST(FileUploadPeer, BlocksLostOnTheWayAreSentAgainWhenAskedFor) {
  SUploadUnit rig;
  ASSERT_TRUE(rig.unit.bServing);
  const std::string sDay = rig.MakeDay();
  ASSERT_FALSE(sDay.empty());
  const int iPoolFree = rig.unit.hub->GetBinaryPacketsAvailableCount();
  struct SCase {
    size_t nSize;
    const char* szLose;
  } cases[] = {{1000, "0"}, {1001, "1000"}, {2500, "1000"}, {200017, "0,99000,200000"}};
  int iToken = 300;
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.nSize) + " losing " + c.szLose);
    const std::string sName = "lossy-" + std::to_string(c.nSize) + ".mp4";
    ASSERT_TRUE(vrxtest::WriteFile(sDay + "/" + sName, PeerFileBytes(c.nSize, static_cast<unsigned>(c.nSize))));
    const std::string sOutput = rig.temp.File("got-" + sName);
    ASSERT_EQ(rig.Fetch("2026-12-19", sName, c.nSize, ++iToken, sOutput, 10, c.szLose), 0) << rig.m_sLastLog;
    EXPECT_EQ(Sha256Of(sOutput), Sha256Of(sDay + "/" + sName));
  }
  // A block sent again after the peer had it all is never acknowledged: its
  // agent lets it go when the connection's end closes it.
  EXPECT_TRUE(rig.unit.Pump([&] {
    rig.unit.clock.Advance(1000000);
    return rig.unit.hub->GetBinaryPacketsAvailableCount() >= iPoolFree;
  }));
}

TEST(FileUploadPeer, NamesLeavingTheRecordingsFolderGetNothing) {
  SUploadUnit rig;
  ASSERT_TRUE(rig.unit.bServing);
  const std::string sDay = rig.sRecordings + "/2026-12-19";
  std::error_code error;
  std::filesystem::create_directories(sDay, error);
  ASSERT_TRUE(std::filesystem::is_directory(sDay));
  const std::string sCanary = rig.sRecordings + "/../canary.txt";
  ASSERT_TRUE(vrxtest::WriteFile(sCanary, "not for peers"));
  (void)::unlink((sDay + "/link.mp4").c_str());
  ASSERT_EQ(::symlink(sCanary.c_str(), (sDay + "/link.mp4").c_str()), 0);
  ASSERT_TRUE(vrxtest::WriteFile(sDay + "/ok.mp4", "fine"));
  struct SCase {
    const char* szDirectory;
    const char* szName;
  } cases[] = {{"..", "canary.txt"},
               {"2026-12-19", "../../canary.txt"},
               {"2026-12-19/../..", "canary.txt"},
               {"/", "canary.txt"},
               {"2026-12-19", "link.mp4"}};
  int iToken = 500;
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.szDirectory) + " " + c.szName);
    const std::string sOutput = rig.temp.File("hostile");
    EXPECT_NE(rig.Fetch(c.szDirectory, c.szName, 13, ++iToken, sOutput, 3), 0);
    EXPECT_FALSE(std::filesystem::exists(sOutput));
  }
  EXPECT_EQ(vrxtest::ReadFile(sCanary), "not for peers");
  // The same peer with a fair name is served (the refusals were the names').
  EXPECT_EQ(rig.Fetch("2026-12-19", "ok.mp4", 4, ++iToken, rig.temp.File("ok")), 0) << rig.m_sLastLog;
  EXPECT_EQ(vrxtest::ReadFile(rig.temp.File("ok")), "fine");
}

}  // namespace
