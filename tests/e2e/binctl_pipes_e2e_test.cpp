// The running mediaunit's binary control pipes, spoken to by a python3 peer
// written from the record format: unknown commands answered 80/0, several
// records in one write, data in pieces, a new peer after one closed; what
// stands at the pipe paths before the start (a link into another file, a
// FIFO anyone may open, a plain file) is replaced by the unit's own 0600
// FIFOs without the link's target being touched; SIGTERM ends the unit and
// removes the pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kIn[] = "/tmp/vrx_app_in.pipe";
const char kOut[] = "/tmp/vrx_app_out.pipe";

bool IsPrivateFifo(const std::string& sPath) {
  struct stat st = {};
  return lstat(sPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 0777) == 0600 &&
         st.st_uid == geteuid();
}

bool Exists(const std::string& sPath) {
  struct stat st = {};
  return lstat(sPath.c_str(), &st) == 0;
}

std::string Sha256(const std::string& sPath) {
  std::string sOut;
  if (vrxtest::RunTool({"/usr/bin/sha256sum", sPath}, &sOut) != 0) return "";
  return sOut.substr(0, 64);
}

int RunPeer(const std::string& sRoot, std::string* pOut) {
  return vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/binctl_pipe_client.py",
                           sRoot + kIn, sRoot + kOut},
                          pOut);
}

// What is planted at a pipe path before the unit starts.
enum class EPlant { Nothing, LinkToFile, OpenFifo, PlainFile };

struct SPlantCase {
  const char* szName;
  EPlant eIn;
  EPlant eOut;
};

void PrintTo(const SPlantCase& c, std::ostream* pOut) { *pOut << c.szName; }

class BinaryControlPipes : public ::testing::TestWithParam<SPlantCase> {};

bool Plant(EPlant e, const std::string& sPath, const std::string& sTarget) {
  switch (e) {
    case EPlant::Nothing:
      return true;
    case EPlant::LinkToFile:
      return symlink(sTarget.c_str(), sPath.c_str()) == 0;
    case EPlant::OpenFifo:
      return mkfifo(sPath.c_str(), 0600) == 0 && chmod(sPath.c_str(), 0666) == 0;
    case EPlant::PlainFile:
      return vrxtest::WriteFile(sPath, "not a pipe\n");
  }
  return false;
}

TEST_P(BinaryControlPipes, AnswersAPeerAndEndsOnSigtermWithThePipesRemoved) {
  const SPlantCase& c = GetParam();
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  // A file of value that a planted link points at.
  const std::string sTarget = dir.File("precious.txt");
  ASSERT_TRUE(vrxtest::WriteFile(sTarget, "the unit must not write here\n"));
  const std::string sDigest = Sha256(sTarget);
  ASSERT_EQ(sDigest.size(), 64u);
  vrxtest::MakeParentFolders(sRoot + kIn);
  ASSERT_TRUE(Plant(c.eIn, sRoot + kIn, sTarget));
  ASSERT_TRUE(Plant(c.eOut, sRoot + kOut, sTarget));

  CUnitRun run(sRoot, vrxtest::FreeTcpPort(), dir.File("out.txt"));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out.txt"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return IsPrivateFifo(sRoot + kIn) && IsPrivateFifo(sRoot + kOut); }, 30));

  std::string sPeer;
  EXPECT_EQ(RunPeer(sRoot, &sPeer), 0) << sPeer;
  EXPECT_NE(sPeer.find("ok three records in one write"), std::string::npos) << sPeer;
  EXPECT_NE(sPeer.find("ok 70 KiB in pieces"), std::string::npos) << sPeer;
  EXPECT_NE(sPeer.find("ok new peer"), std::string::npos) << sPeer;
  const std::string sLog = vrxtest::ReadFile(sRoot + CUnitRun::kLogFile);
  EXPECT_NE(sLog.find("Unknown command = 0x7A"), std::string::npos);

  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_NE(run.Terminate(), -1);
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  // Under a loaded sanitizer run the bound is loose; the figure is printed.
  printf("SIGTERM to exit: %.3f s\n", dSeconds);
  EXPECT_LT(dSeconds, 20.0);
  EXPECT_FALSE(Exists(sRoot + kIn));
  EXPECT_FALSE(Exists(sRoot + kOut));
  EXPECT_EQ(Sha256(sTarget), sDigest);
}

INSTANTIATE_TEST_SUITE_P(Planted, BinaryControlPipes,
                         ::testing::Values(SPlantCase{"Fresh", EPlant::Nothing, EPlant::Nothing},
                                           SPlantCase{"LinkAndOpenFifo", EPlant::LinkToFile, EPlant::OpenFifo},
                                           SPlantCase{"PlainFileAndLink", EPlant::PlainFile, EPlant::LinkToFile}),
                         [](const ::testing::TestParamInfo<SPlantCase>& info) { return info.param.szName; });

}  // namespace
