// The running mediaunit of hardware version 4 on a temporary root, its ECG
// front-end the model playing a 72-a-minute ECG from scripts/ecg_signal.py:
// a monitor user starts the ECG Stream, receives its type-39 packets (about
// 15 blocks of 33 samples a second) and the heart rate the unit finds goes
// to the day's events log as "ECG Heart Rate" events; stop, start and Reset
// from the monitor, round after round, leave the unit's threads as they were.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sensors/ecg/ecg_signal_helpers.h"
#include "support/distribution/distribution_test_support.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kSampleFile[] = "/etc/velmarix/data/VRX/ecg_samples.i24";
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";
const char kAddUserSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('watcher', 'w4tch')))\n";

constexpr int kEcgPacketType = 39;
constexpr size_t kHeaderBytes = 33;
constexpr size_t kBlockBytes = 99;

// The events logs' lines that tell a heart rate.
std::vector<std::string> HeartRateLines(const std::string& sRoot) {
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/grep", "-rh", "ECG Heart Rate", sRoot + kRecordings}, &sOut);
  return vrxtest::SplitLines(sOut);
}

// An ECG Stream packet as it travelled (its header read from the wire
// layout: device, channel, counter, flags, length, time stamp).
struct SEcgPacket {
  uint32_t dwDevice = 0;
  uint32_t dwChannel = 0;
  uint32_t dwCounter = 0;
  uint32_t dwFlags = 0;
  uint64_t ullTimestamp = 0;
  std::vector<int> viSamples;  // Int24BE
};

// Reads the monitor's received bytes as they grow: the ECG Stream packets
// and the answers to its test messages.
class CEcgMonitorReader {
 public:
  explicit CEcgMonitorReader(const vrxtest::CMediaMonitor& monitor) : m_monitor(monitor) {}

  // Takes the chunks completed since the last call.
  void Update() {
    const std::string sStream = m_monitor.Received();
    const std::string sMagic("\x01\x2A\x53\xE8", 4);
    size_t nEnd = m_nOffset;
    while (true) {
      const size_t nAt = sStream.find(sMagic, nEnd);
      if (nAt == std::string::npos || nAt + 8 > sStream.size()) break;
      const size_t nNext = nAt + 8 + vrxtest::Le32(sStream, nAt + 4);
      if (nNext > sStream.size()) break;
      nEnd = nNext;
    }
    const vrxtest::SReceived received = vrxtest::ParseReceived(sStream.substr(m_nOffset, nEnd - m_nOffset));
    m_nOffset = nEnd;
    for (const std::string& sBody : received.vOther) Take(sBody);
    for (const std::string& sText : received.vTexts)
      if (sText.find("Test Message Received") != std::string::npos) ++m_nAnswers;
  }
  const std::vector<SEcgPacket>& Packets() const { return m_vPackets; }
  // The packets that open a run (counter 1).
  size_t RunsSeen() const {
    return static_cast<size_t>(
        std::count_if(m_vPackets.begin(), m_vPackets.end(), [](const SEcgPacket& p) { return p.dwCounter == 1; }));
  }
  size_t Answers() const { return m_nAnswers; }
  size_t Malformed() const { return m_nMalformed; }

 private:
  // A binary packet: an ECG Stream one is kept.
  void Take(const std::string& sBody) {
    if (sBody.size() < 5 || static_cast<unsigned char>(sBody[3]) != kEcgPacketType) return;
    if (sBody.size() != kHeaderBytes + kBlockBytes || vrxtest::Le32(sBody, 21) != kBlockBytes) {
      ++m_nMalformed;
      return;
    }
    SEcgPacket packet;
    packet.dwDevice = vrxtest::Le32(sBody, 5);
    packet.dwChannel = vrxtest::Le32(sBody, 9);
    packet.dwCounter = vrxtest::Le32(sBody, 13);
    packet.dwFlags = vrxtest::Le32(sBody, 17);
    packet.ullTimestamp = vrxtest::Le64(sBody, 25);
    packet.viSamples = ecgtest::DecodeInt24(sBody.substr(kHeaderBytes));
    m_vPackets.push_back(std::move(packet));
  }

  const vrxtest::CMediaMonitor& m_monitor;
  size_t m_nOffset = 0;
  std::vector<SEcgPacket> m_vPackets;
  size_t m_nAnswers = 0;
  size_t m_nMalformed = 0;
};

// A thread of the unit: its id and scheduling policy.
struct SUnitThread {
  int iTid = 0;
  int iPolicy = -1;
  int iRtPriority = 0;
  // Past its end (the kernel's PF_EXITING): a joined thread stays listed
  // like this for a moment, until the kernel lets it go.
  bool bExiting = false;
};

// The unit's threads now (from /proc/<pid>/task/<tid>/stat).
std::vector<SUnitThread> UnitThreads(pid_t pid) {
  std::vector<SUnitThread> v;
  const std::string sTasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* pDir = opendir(sTasks.c_str());
  if (!pDir) return v;
  while (const dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') continue;
    // Fields from the state (3) on: flags is 9, rt_priority 40, policy 41.
    const std::vector<std::string> vFields = vrxtest::ProcStatFields(sTasks + "/" + pEntry->d_name + "/stat");
    if (vFields.size() < 39) continue;  // ended meanwhile
    SUnitThread thread;
    thread.iTid = std::atoi(pEntry->d_name);
    thread.iRtPriority = std::atoi(vFields[37].c_str());
    thread.iPolicy = std::atoi(vFields[38].c_str());
    thread.bExiting = (std::strtoul(vFields[6].c_str(), nullptr, 10) & 0x4u) != 0;
    v.push_back(thread);
  }
  closedir(pDir);
  return v;
}

// The ECG's reader thread (the unit's one SCHED_FIFO 99 thread); 0 when
// none runs (one that has ended, even if still listed, does not).
int EcgReaderTid(pid_t pid) {
  for (const SUnitThread& thread : UnitThreads(pid))
    if (thread.iPolicy == SCHED_FIFO && thread.iRtPriority == 99 && !thread.bExiting) return thread.iTid;
  return 0;
}

// The unit of hardware version 4 on a temporary root, its ECG model playing
// 72 beats a minute, with the monitor user "watcher" added on the
// administration pages.
class MediaUnitECG : public ::testing::Test {
 protected:
  void SetUp() override {
    vrxtest::MakeParentFolders(m_sRoot + kSampleFile);
    ASSERT_TRUE(ecgtest::MakeSignal({m_sRoot + kSampleFile, "--bpm", "72", "--seconds", "60"}));
    m_pRun = std::make_unique<vrxtest::CUnitRun>(m_sRoot, m_iPort, m_sOutput,
                                                 std::vector<std::string>{"-hwver", "4", "-nousbroleio"});
    ASSERT_TRUE(m_pRun->Started());
    ASSERT_TRUE(m_pRun->WaitForLoop(1)) << vrxtest::ReadFile(m_sOutput);
    m_iDeviceID =
        std::atoi(vrxtest::AttributeValue(vrxtest::ReadFile(m_sRoot + kParamsFile), "vrx:DeviceID").c_str());
    ASSERT_GT(m_iDeviceID, 0);
    ASSERT_EQ(vrxtest::AdminClient(m_iPort, vrxtest::OneTimeAdminPassword(m_sRoot), "", kAddUserSteps),
              "main_menu\nusers\n");
  }

  // A monitor's command on the ECG Stream, as an action of the monitor.
  std::string EcgCommand(SCaptureDeviceCommand::ECommandType eType) const {
    SCaptureDeviceCommand command;
    command.m_eType = eType;
    command.m_eMediaType = SCT_ECG_STREAM;
    command.m_iDeviceID = m_iDeviceID;
    command.m_iIndex = 0;
    return "@MSG=" + vrxtest::CommandChildren(command);
  }

  vrxtest::TempDir m_dir;
  const std::string m_sRoot = m_dir.File("root");
  const std::string m_sOutput = m_dir.File("out.txt");
  const int m_iPort = vrxtest::FreeTcpPort();
  std::unique_ptr<vrxtest::CUnitRun> m_pRun;
  int m_iDeviceID = 0;
};

TEST_F(MediaUnitECG, AMonitorStartsTheEcgAndItsHeartRateIsLogged) {
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(m_iPort, "watcher", "w4tch", {EcgCommand(SCaptureDeviceCommand::CMD_START_STREAMING)}));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !HeartRateLines(m_sRoot).empty(); }, 90))
      << vrxtest::ReadFile(m_sOutput);
  for (const std::string& sLine : HeartRateLines(m_sRoot)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(sLine, match, std::regex("Value=\"(\\d+)\""))) << sLine;
    EXPECT_NEAR(std::atoi(match[1].str().c_str()), 72, 1) << sLine;
  }

  // The first window took 6 s of the stream: its packets, one per block of
  // 33 samples at 500 a second, counted from 1 on.
  CEcgMonitorReader reader(monitor);
  reader.Update();
  const std::vector<SEcgPacket>& vPackets = reader.Packets();
  EXPECT_EQ(reader.Malformed(), 0u);
  ASSERT_GE(vPackets.size(), 60u);
  std::set<int> siValues;
  for (size_t i = 0; i < vPackets.size(); ++i) {
    const SEcgPacket& packet = vPackets[i];
    ASSERT_EQ(packet.dwCounter, i + 1);
    EXPECT_EQ(packet.dwDevice, static_cast<uint32_t>(m_iDeviceID));
    EXPECT_EQ(packet.dwChannel, 0u);
    EXPECT_EQ(packet.dwFlags, 3u);
    if (i > 0) {
      EXPECT_GT(packet.ullTimestamp, vPackets[i - 1].ullTimestamp);
    }
    siValues.insert(packet.viSamples.begin(), packet.viSamples.end());
  }
  // The unit's time stamps of the blocks: about 500 / 33 a second.
  const double dSeconds = static_cast<double>(vPackets.back().ullTimestamp - vPackets.front().ullTimestamp) / 1e6;
  const double dRate = static_cast<double>(vPackets.size() - 1) / dSeconds;
  EXPECT_NEAR(dRate, 500.0 / 33, 1.5) << vPackets.size() << " packets in " << dSeconds << " s";
  // A filtered ECG, not a constant or a silence.
  EXPECT_GT(siValues.size(), 500u);
  EXPECT_GT(*siValues.rbegin() - *siValues.begin(), 20000);
}

// Each round: a stop (answered once the run's threads have ended), a start
// and a Reset (each answered with a new run going: a new reader thread).
// After 50 rounds the last run streams from counter 1 on, and the threads
// that came during the rounds and stayed are the last run's three.
TEST_F(MediaUnitECG, RoundsOfStopStartAndResetLeaveTheThreadsAsTheyWere) {
  constexpr int kRounds = 50;
  vrxtest::CMediaMonitor monitor;
  std::vector<std::string> vActions = {EcgCommand(SCaptureDeviceCommand::CMD_START_STREAMING), monitor.Wait("started")};
  for (int i = 0; i < kRounds; ++i) {
    const std::string sRound = std::to_string(i);
    vActions.push_back(EcgCommand(SCaptureDeviceCommand::CMD_STOP_STREAMING));
    vActions.push_back(monitor.Wait(sRound + "-stopped"));
    vActions.push_back(EcgCommand(SCaptureDeviceCommand::CMD_START_STREAMING));
    vActions.push_back(monitor.Wait(sRound + "-started"));
    vActions.push_back(EcgCommand(SCaptureDeviceCommand::CMD_RESTART_CHANNEL));
    vActions.push_back(monitor.Wait(sRound + "-reset"));
  }
  ASSERT_TRUE(monitor.Start(m_iPort, "watcher", "w4tch", vActions));
  const pid_t pid = m_pRun->Pid();
  CEcgMonitorReader reader(monitor);
  size_t nAnswers = 0;
  int iReader = 0;
  // The next command's answer, and then (when bRuns) a reader other than
  // the last one; false when either does not come.
  auto fnNextStep = [&](bool bRuns) {
    if (!vrxtest::WaitUntil([&] {
          reader.Update();
          return reader.Answers() == nAnswers + 1;
        }))
      return false;
    ++nAnswers;
    if (!bRuns) return true;
    return vrxtest::WaitUntil([&] {
      const int iTid = EcgReaderTid(pid);
      if (iTid == 0 || iTid == iReader) return false;
      iReader = iTid;
      return true;
    });
  };
  ASSERT_TRUE(fnNextStep(true)) << "first start: " << nAnswers << " answers, reader " << iReader;
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    reader.Update();
    return reader.RunsSeen() == 1;
  })) << "no ECG Stream packet";
  std::set<int> siBefore;
  for (const SUnitThread& thread : UnitThreads(pid)) siBefore.insert(thread.iTid);

  for (int i = 0; i < kRounds; ++i) {
    const std::string sRound = std::to_string(i);
    monitor.Go(i == 0 ? "started" : std::to_string(i - 1) + "-reset");
    ASSERT_TRUE(fnNextStep(false)) << "round " << i << ": stop";
    // The stop joined the run's threads before it was answered.
    EXPECT_EQ(EcgReaderTid(pid), 0) << "round " << i;
    monitor.Go(sRound + "-stopped");
    ASSERT_TRUE(fnNextStep(true)) << "round " << i << ": start";
    monitor.Go(sRound + "-started");
    ASSERT_TRUE(fnNextStep(true)) << "round " << i << ": Reset";
  }

  // The last run streams, its counter from 1 on.
  const size_t nFirst = reader.Packets().size();
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    reader.Update();
    return reader.Packets().size() >= nFirst + 5 && reader.Packets().back().dwCounter >= 5;
  })) << "the last run sends nothing";
  const std::vector<SEcgPacket>& vPackets = reader.Packets();
  size_t nLastRun = vPackets.size() - 1;
  while (nLastRun > 0 && vPackets[nLastRun].dwCounter != 1) --nLastRun;
  for (size_t i = nLastRun; i < vPackets.size(); ++i) EXPECT_EQ(vPackets[i].dwCounter, i - nLastRun + 1);
  EXPECT_EQ(reader.Malformed(), 0u);

  // Threads of other parts may come and go meanwhile; of those that came
  // during the rounds, only the last run's reader, processing and
  // detection threads stay, and there are no more threads than before.
  std::string sCame;
  size_t nAfter = 0;
  auto fnOnlyTheLastRunCame = [&] {
    const std::vector<SUnitThread> vAfter = UnitThreads(pid);
    int iCame = 0, iFifo = 0, iIdle = 0;
    sCame.clear();
    for (const SUnitThread& thread : vAfter) {
      if (siBefore.count(thread.iTid)) continue;
      ++iCame;
      iFifo += thread.iPolicy == SCHED_FIFO;
      iIdle += thread.iPolicy == SCHED_IDLE;
      sCame += " " + std::to_string(thread.iTid) + "/" + std::to_string(thread.iPolicy);
    }
    nAfter = vAfter.size();
    return iCame == 3 && iFifo == 1 && iIdle == 1 && nAfter <= siBefore.size();
  };
  EXPECT_TRUE(vrxtest::WaitUntil(fnOnlyTheLastRunCame, 10))
      << "threads that came (id/policy):" << sCame << "; " << nAfter << " threads, " << siBefore.size() << " before";
}

}  // namespace
