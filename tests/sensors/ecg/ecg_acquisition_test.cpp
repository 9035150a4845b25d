// The ECG front-end on its model and a real hub: the register set and the
// reader's commands, the line around them, the control rules, the glitch
// filter, the stream packets of each block and the heart rate of a run.
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <string>
#include <vector>

#include "sensors/ecg/EcgFrames.h"
#include "sensors/ecg/EcgSampleChain.h"
#include "support/core/scoped_test_logger.h"
#include "tests/sensors/ecg/ecg_rig.h"
#include "tests/sensors/ecg/ecg_signal_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<Bytes> kRegisterSet = {{0x11},           {0x41, 0x00, 0x02}, {0x42, 0x00, 0xE0}, {0x43, 0x00, 0x00},
                                         {0x46, 0x00, 0x2C}, {0x47, 0x00, 0x3C}, {0x49, 0x00, 0x02}, {0x44, 0x00, 0x81},
                                         {0x45, 0x00, 0x00}, {0x10}};

// A frame with the given status byte 0 and second-channel value.
std::vector<uint8_t> Frame(int iValue, uint8_t bStatus = 0xC0) {
  return {bStatus, 0, 0, 0, 0, 0, static_cast<uint8_t>((iValue >> 16) & 0xFF), static_cast<uint8_t>((iValue >> 8) & 0xFF),
          static_cast<uint8_t>(iValue & 0xFF)};
}

TEST(EcgFrames, FieldConventions) {
  EXPECT_TRUE(ecg::Check24StatusBits(Frame(0).data()));
  const uint8_t aBad[][3] = {{0x80, 0, 0}, {0x40, 0, 0}, {0xC0, 0x01, 0}, {0xC0, 0, 0x01}};
  for (const auto& ab : aBad) EXPECT_FALSE(ecg::Check24StatusBits(ab));
  const uint8_t abGood[3] = {0xFF, 0xE0, 0};
  EXPECT_TRUE(ecg::Check24StatusBits(abGood));
  EXPECT_EQ(ecg::BuildInt32From24IntBytes(0x01, 0x00, 0x80), -8388607);
  EXPECT_EQ(ecg::BuildInt32From24IntBytes(0xFF, 0xFF, 0x7F), 8388607);
  EXPECT_EQ(ecg::BuildInt16From24IntBytes(0x99, 0x34, 0xF2), static_cast<int16_t>(0xF234));
  EXPECT_EQ(ecg::BreakInt32To24IntBytes(-2, 0), 0xFE);
  EXPECT_EQ(ecg::BreakInt32To24IntBytes(0x123456, 2), 0x12);
  EXPECT_EQ(ecg::BreakInt16To24IntBytes(0x1234, 0), 0);
  EXPECT_EQ(ecg::BreakInt16To24IntBytes(0x1234, 1), 0x34);
  EXPECT_EQ(ecg::BreakInt16To24IntBytes(0x1234, 2), 0x12);
  EXPECT_EQ(ecg::FrameSample(Frame(-5).data()), -5);
}

// The outputs of the filter for frames with values 1000 + i and the given
// bad-status frames and jumps.
std::vector<int> Filtered(int iFrames, std::vector<int> vBad, int iJumpAt = -1, int iJump = 0) {
  ecg::CEcgGlitchFilter filter;
  std::vector<int> v;
  for (int i = 0; i < iFrames; ++i) {
    const int iValue = 1000 + i + (iJumpAt >= 0 && i >= iJumpAt ? iJump : 0);
    bool bBad = false;
    for (int b : vBad) bBad = bBad || b == i;
    v.push_back(filter.Take(Frame(iValue, bBad ? 0x80 : 0xC0).data()).iValue);
  }
  return v;
}

TEST(EcgFrames, GlitchFilter) {
  // The ring fills for 16 frames; then each output is the frame 8 earlier.
  const std::vector<int> vPlain = Filtered(40, {});
  for (int i = 0; i < 15; ++i) EXPECT_EQ(vPlain[i], 0) << i;
  for (int i = 15; i < 40; ++i) EXPECT_EQ(vPlain[i], 1000 + i - 8) << i;

  // One bad frame: its output and the next 15 repeat the last accepted.
  const std::vector<int> vBad = Filtered(60, {30});
  for (int i = 30; i < 46; ++i) EXPECT_EQ(vBad[i], vBad[29]) << i;
  EXPECT_EQ(vBad[29], 1000 + 29 - 8);
  EXPECT_EQ(vBad[46], 1000 + 46 - 8);

  // A spread of 60000 repeats while the ring holds both sides of the jump
  // (15 frames); 59999 passes.
  const std::vector<int> vJump = Filtered(60, {}, 30, 60000 - 15);
  for (int i = 30; i < 45; ++i) EXPECT_EQ(vJump[i], vJump[29]) << i;
  EXPECT_EQ(vJump[45], 1000 + 45 - 8 + 60000 - 15);
  const std::vector<int> vSmall = Filtered(60, {}, 30, 60000 - 16);
  EXPECT_EQ(vSmall[30], 1000 + 30 - 8);
}

TEST(EcgAcquisition, RegistersCommandsAndTheLine) {
  ecgtest::CEcgRig rig;
  ecg::CECGAcquisition& ecg = *rig.m_pEcg;
  EXPECT_FALSE(ecg.ResetAcquisition());  // before Initialize
  EXPECT_TRUE(rig.m_model.Commands().empty());
  ASSERT_TRUE(ecg.Initialize());
  EXPECT_EQ(rig.m_model.Commands(), kRegisterSet);
  EXPECT_TRUE(ecg.Initialize());  // already: nothing written
  EXPECT_TRUE(ecg.ResetAcquisition());  // stopped: nothing written
  EXPECT_EQ(rig.m_model.Commands(), kRegisterSet);
  std::vector<std::string> vLine = rig.LineTrace();
  std::vector<std::string> vAround;
  for (size_t i = 0; i < kRegisterSet.size(); ++i) vAround.insert(vAround.end(), {"0", "1"});
  vAround.insert(vAround.begin(), "output");  // the first write makes it an output
  EXPECT_EQ(vLine, vAround);

  ASSERT_TRUE(ecg.Start());
  ASSERT_TRUE(rig.AwaitConverting());
  std::vector<Bytes> vExpected = kRegisterSet;
  vExpected.insert(vExpected.end(), {{0x0A}, {0x08}});
  EXPECT_EQ(rig.m_model.Commands(), vExpected);
  ASSERT_TRUE(rig.Feed(100));
  ecg.Stop();
  EXPECT_FALSE(ecg.IsRunning());
  vExpected.push_back({0x0A});
  EXPECT_EQ(rig.m_model.Commands(), vExpected);
  // Low around the reader's two commands, then held low through the run
  // (the stop's command leaves it low), high once the reader ends.
  vLine = rig.LineTrace();
  const std::vector<std::string> vRun(vLine.begin() + static_cast<long>(vAround.size()), vLine.end());
  EXPECT_EQ(vRun, (std::vector<std::string>{"0", "1", "0", "1", "0", "0", "1"}));
  EXPECT_EQ(ecg.GetFrameCounter(), 100);
}

TEST(EcgAcquisition, WithoutTheReadyFileNothingRuns) {
  vrxtest::CScopedTestLogger logger;
  ecgtest::CEcgRig rig("", true, false);
  ecg::CECGAcquisition& ecg = *rig.m_pEcg;
  EXPECT_FALSE(ecg.IsValid());
  EXPECT_FALSE(ecg.Initialize());
  EXPECT_FALSE(ecg.Start());
  ecg.Stop();
  EXPECT_FALSE(ecg.ResetAcquisition());
  EXPECT_FALSE(ecg.StartStreaming(3));
  EXPECT_FALSE(ecg.IsRunning());
  for (const char* sz : {"bool CECG::Initialize()", "bool CECG::Start()", "void CECG::Stop()", "bool CECG::Reset()",
                         "virtual bool CECG::StartStreaming(int)"}) {
    EXPECT_TRUE(logger.Contains(std::string("Error in ") + sz + ": ECG object not valid: m_iProcECG=-1 m_iSPIFile=" +
                               std::to_string(CEcgFrontEndModel::kSpiFd)))
        << sz;
  }
  EXPECT_TRUE(rig.m_model.Commands().empty());
}

TEST(EcgAcquisition, StreamingAndStartShareOneRun) {
  vrxtest::CScopedTestLogger logger;
  ecgtest::CEcgRig rig;
  ecg::CECGAcquisition& ecg = *rig.m_pEcg;
  ASSERT_TRUE(ecg.Start());
  ASSERT_TRUE(ecg.StartStreaming(3));
  EXPECT_TRUE(ecg.StartStreaming(5));  // already: the first channel stays
  EXPECT_TRUE(logger.Contains("Error in virtual bool CECG::StartStreaming(int): already started."));
  ASSERT_TRUE(rig.AwaitConverting());
  ecg.Stop();
  EXPECT_TRUE(ecg.IsRunning());  // the diagnostic stream keeps it
  ASSERT_TRUE(ecg.StartStreaming(3));
  ASSERT_TRUE(ecg.StopStreaming(3));
  EXPECT_FALSE(ecg.IsRunning());
  EXPECT_EQ(rig.m_model.MostWaiting(), 1);
}

TEST(EcgAcquisition, BlocksAsStreamPackets) {
  vrxtest::TempDir dir;
  const std::string sSamples = dir.File("ecg.i24");
  ASSERT_TRUE(ecgtest::MakeSignal({sSamples, "--bpm", "72", "--seconds", "4"}));
  ecgtest::CEcgRig rig(sSamples);
  ecg::CECGAcquisition& ecg = *rig.m_pEcg;
  ASSERT_TRUE(ecg.Start());
  ASSERT_TRUE(ecg.StartStreaming(3));
  ASSERT_TRUE(rig.AwaitConverting());
  ASSERT_TRUE(rig.Feed(33 * 30));
  std::vector<ecgtest::SSeenPacket> vSeen = rig.Seen();
  ASSERT_EQ(vSeen.size(), 60u);

  // The same frames through the filter and the chain.
  const std::vector<int> vSamples = ecgtest::DecodeInt24File(sSamples);
  ecg::CEcgGlitchFilter filter;
  ecg::SEcgCarryState carry;
  ecg::CEcgSampleChain chain(carry);
  chain.Clear();
  size_t uPacket = 0;
  bool bNonZero = false;
  for (int i = 0; i < 33 * 30; ++i) {
    const ecg::SChainStep step = chain.Process(filter.Take(Frame(vSamples[i]).data()).iValue);
    if (!step.bBlockReady) continue;
    const Bytes vBlock(chain.GetBlock(), chain.GetBlock() + ecg::kBlockBytes);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(uPacket);
      const ecgtest::SSeenPacket& seen = vSeen[uPacket++];
      EXPECT_EQ(seen.eType, k == 0 ? SCT_ECG_STREAM : SCT_DIAGNOSTIC_STREAM);
      EXPECT_EQ(seen.iChannel, k == 0 ? 0 : 3);
      EXPECT_EQ(seen.iCounter, chain.GetPacketCounter());
      EXPECT_EQ(seen.dwFlags, 3u);
      EXPECT_EQ(seen.vData, vBlock);
      EXPECT_EQ(seen.ullTimestamp, vSeen[uPacket - 1 - k].ullTimestamp);
    }
    for (uint8_t b : vBlock) bNonZero = bNonZero || b != 0;
  }
  EXPECT_TRUE(bNonZero);
  EXPECT_EQ(vSeen.front().iCounter, 1);

  // A stop in mid-block: the next run's first block starts with zeros.
  ASSERT_TRUE(ecg.StopStreaming(3));
  ASSERT_TRUE(rig.Feed(10));
  ecg.Stop();
  ASSERT_TRUE(ecg.Start());
  ASSERT_TRUE(rig.AwaitConverting());
  ASSERT_TRUE(rig.Feed(23));
  vSeen = rig.Seen();
  ASSERT_EQ(vSeen.size(), 61u);
  EXPECT_EQ(vSeen.back().iCounter, 1);
  EXPECT_EQ(vSeen.back().eType, SCT_ECG_STREAM);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(vSeen.back().vData[k], 0) << k;
}

TEST(EcgAcquisition, HeartRateOfARun) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  const std::string sSamples = dir.File("ecg.i24");
  ASSERT_TRUE(ecgtest::MakeSignal({sSamples, "--bpm", "72", "--seconds", "60"}));
  ecgtest::CEcgRig rig(sSamples);
  ecg::CECGAcquisition& ecg = *rig.m_pEcg;
  ASSERT_TRUE(ecg.Initialize());
  ASSERT_TRUE(ecg.Start());
  ASSERT_TRUE(rig.AwaitConverting());
  // The first window wakes the detection after 3000 samples, not before.
  ASSERT_TRUE(rig.Feed(2999));
  EXPECT_FALSE(logger.Contains("found "));
  ASSERT_TRUE(rig.Feed(1));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return logger.Contains("found "); }, 60));
  for (int w = 0; w < 5; ++w) {
    // One window at a time: the detection runs at the idle class.
    ASSERT_TRUE(rig.Feed(3000));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return logger.Count(IBaseLogger::Warning, "found ") >= w + 2; }, 60));
  }
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !rig.Rates().empty(); }, 60));
  for (int iRate : rig.Rates()) EXPECT_NEAR(iRate, 72, 1);

  // A reset restarts the run: a new set of threads, the old one gone.
  int aiBefore[3], aiAfter[3];
  ecg.GetThreadIDs(aiBefore);
  ASSERT_TRUE(ecg.ResetAcquisition());
  ecg.GetThreadIDs(aiAfter);
  EXPECT_NE(aiAfter[0], aiBefore[0]);
  EXPECT_EQ(rig.m_model.MostWaiting(), 1);
  ASSERT_TRUE(rig.AwaitConverting());
  ecg.Stop();
}

TEST(EcgAcquisition, ThreadPolicies) {
  ecgtest::CEcgRig rig;
  ecg::CECGAcquisition& ecg = *rig.m_pEcg;
  ASSERT_TRUE(ecg.Start());
  ASSERT_TRUE(rig.AwaitConverting());
  int aiTids[3];
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    ecg.GetThreadIDs(aiTids);
    return aiTids[0] && aiTids[1] && aiTids[2] && sched_getscheduler(aiTids[2]) == SCHED_IDLE;
  }));
  const char* aszExpected[] = {"SCHED_FIFO", "SCHED_OTHER", "SCHED_IDLE"};
  for (int i = 0; i < 3; ++i) {
    std::string sOut;
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/chrt", "-p", std::to_string(aiTids[i])}, &sOut), 0);
    EXPECT_NE(sOut.find(aszExpected[i]), std::string::npos) << sOut;
    if (i == 0) {
      EXPECT_NE(sOut.find("priority: 99"), std::string::npos) << sOut;
    }
  }
  ecg.Stop();
}

}  // namespace
