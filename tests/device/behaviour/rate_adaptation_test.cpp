// Rate adaptation on the scripted board: the integer steps on one
// parameter set, queue-delay traces run by the "modify rates" job with the
// rates and the rates-change notices they give, the decision table of one
// run (what the hub, the board and the reason counters are asked), and a
// step the board refuses. The hub runs on a clock the test moves, with a
// streaming map whose targets the test sets and upload agents that record
// the hub's load calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using vrxtest::CTestHubServices;
using vrxtest::CTestStreamingMap;
using vrxtest::QueuedJobs;

using B = CCaptureDeviceBehaviorBase;
using SParams = CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams;

constexpr int kDevice = 7;
constexpr long long kSecond = 1000000LL;
// ApplyVideoChannelParams masks: a reduction carries the adaptation bit.
constexpr int kReduceMask = 0x4003;
constexpr int kRestoreMask = 0x3;

SParams Params(int iBitrate, int iFrameRate, int iRequestedBitrate, int iRequestedFrameRate) {
  SParams params;
  params.m_iBitrate = iBitrate;
  params.m_iFrameRate = iFrameRate;
  params.m_iRequestedBitrate = iRequestedBitrate;
  params.m_iRequestedFrameRate = iRequestedFrameRate;
  return params;
}

std::string Rates(const SParams& params) {
  return std::to_string(params.m_iBitrate) + "/" + std::to_string(params.m_iFrameRate);
}

std::string Apply(int iChannel, int iDest, int iMask) {
  return "ApplyVideoChannelParams(" + std::to_string(iChannel) + "," + std::to_string(iDest) + "," +
         std::to_string(iMask) + ")";
}

// ---- One step on one set -----------------------------------------------------------------------

TEST(RateSteps, ReduceAndRestoreStepsAreIntegerAndStayBetweenTheFloorsAndTheRequest) {
  struct SCase {
    const char* szName;
    bool bReduce;
    bool bBitrate;  // restore only
    bool bFrameRate;
    SParams params;
    const char* szRates;  // after the step
  };
  const SCase cases[] = {
      // 2700 x 3/4 = 2025, less 2700 mod 16 (12); the frame rate follows the
      // bitrate: (2013 x 30 + 1500) / 3000 = 20.
      {"2700 lowers to 2013", true, false, false, Params(2700, 27, 3000, 30), "2013/20"},
      {"2672 lowers to 2004", true, false, false, Params(2672, 30, 3000, 30), "2004/20"},
      // 1950 would be under the floor: the bitrate stays, and the frame rate
      // (proportional 26, not below 26) takes its own x3/4 step.
      {"2600 keeps its bitrate", true, false, false, Params(2600, 26, 3000, 30), "2600/19"},
      {"at both floors nothing moves", true, false, false, Params(2000, 2, 3000, 30), "2000/2"},
      {"frame rate 3 steps to its floor", true, false, false, Params(2000, 3, 3000, 30), "2000/2"},
      // Nothing to divide by: the bitrate steps, the frame rate stays.
      {"requested bitrate 0", true, false, false, Params(2700, 27, 0, 30), "2013/27"},
      {"requested bitrate 0 restores no frame rate", false, false, true, Params(2700, 10, 0, 30),
       "2700/10"},
      {"requested bitrate 0 restores no bitrate", false, true, false, Params(2700, 10, 0, 30),
       "2700/10"},
      // (2001 x 6/5) = 2401, down to a multiple of 16.
      {"2000 raises to 2400", false, true, false, Params(2000, 20, 3000, 30), "2400/20"},
      {"bitrate never beyond the request", false, true, false, Params(2900, 29, 3000, 30),
       "3000/29"},
      {"frame rate follows the bitrate", false, false, true, Params(2400, 20, 3000, 30), "2400/24"},
      {"frame rate never beyond the request", false, false, true, Params(4000, 20, 3000, 30),
       "4000/30"},
      {"both at once", false, true, true, Params(2013, 15, 3000, 30), "2416/24"},
      {"at the request nothing moves", false, true, true, Params(3000, 30, 3000, 30), "3000/30"},
  };
  CTestBoard board;
  for (const SCase& c : cases) {
    SParams params = c.params;
    const bool bChanged = c.bReduce ? board.ReduceVideoEncoderParams(params, VIP_FRAME_RATE_AND_BITRATE)
                                    : board.RestoreVideoEncoderParams(params, c.bBitrate, c.bFrameRate);
    EXPECT_EQ(Rates(params), c.szRates) << c.szName;
    EXPECT_EQ(bChanged, std::string(c.szRates) != Rates(c.params)) << c.szName;
    EXPECT_EQ(params.m_iRequestedBitrate, c.params.m_iRequestedBitrate) << c.szName;
    EXPECT_EQ(params.m_iRequestedFrameRate, c.params.m_iRequestedFrameRate) << c.szName;
  }
  // Without a reduction policy no step is taken; the next policy is the one step.
  SParams params = Params(2700, 27, 3000, 30);
  EXPECT_FALSE(board.ReduceVideoEncoderParams(params, VIP_NONE));
  EXPECT_EQ(Rates(params), "2700/27");
  EXPECT_TRUE(board.Calls().empty());
  EVideoImprovementPolicy ePolicy = VIP_NONE;
  B::SetNextVideoImprovementPolicy(ePolicy);
  EXPECT_EQ(ePolicy, VIP_FRAME_RATE_AND_BITRATE);
}

// ---- The board and hub rig ---------------------------------------------------------------------

// Device 7 with two video channels of two encoders each (one encoder each
// when bSingleEncoder), both streaming at 3000/30 as requested.
class RateAdaptation : public ::testing::Test {
 protected:
  RateAdaptation() : m_rig(kDevice, &m_clock, &m_services) {}

  void Prepare(bool bSingleEncoder) {
    Board().ChangeRecords([bSingleEncoder](SBehaviourRecords& records) {
      CCaptureDeviceConfiguration& config = records.m_Config;
      config.m_iNumVideoChannels = 2;
      config.m_iNumEncodersPerVideoChannel = bSingleEncoder ? 1 : 2;
      config.m_vImageSizes = {{L"CIF", 352, 288, 30}};
      config.m_DefaultImageSize = config.m_vImageSizes[0];
      config.m_iMaxVideoBitrate = 100000;
      config.m_iDefaultVideoBitrate = 3000;
      config.m_iMaxVideoFrameRate = 30;
      config.m_iDefaultVideoFrameRate = 30;
    });
    ASSERT_EQ(Board().PrepareDevice(), 0);
    Board().ChangeRecords([](SBehaviourRecords& records) {
      for (auto& channel : records.m_Status.m_vVideoChannels) channel.m_bStreaming = true;
    });
    // The uploads say they could not slow down: the encoders have to.
    m_services.Uploads().m_bChanges = false;
    m_iPoolUsed = m_rig.Hub()->GetBinaryPacketsUsedPoolSize();
    Forget();
  }
  void SetUp() override { Prepare(false); }

  CTestBoard& Board() { return m_rig.Board(); }
  IScheduler* Main() { return m_rig.Hub()->GetScheduler(); }
  void Targets(int iChannel, int iRecording, int iPeers, unsigned int uPackets = 0,
               unsigned int uFailed = 0) {
    SStreamSource source;
    source.m_iDeviceID = kDevice;
    source.m_eChannelType = SCT_VIDEO;
    source.m_iChannelIndex = iChannel;
    CTestStreamingMap::SStream stream;
    stream.iRecording = iRecording;
    stream.iPeers = iPeers;
    stream.auResend[0] = uPackets;
    stream.auResend[2] = uFailed;
    m_services.StreamingMap().SetStream(source, stream);
  }
  void SetParams(int iChannel, int iDest, const SParams& params) {
    Board().ChangeRecords([&](SBehaviourRecords& records) {
      SParams& set = records.m_Status.m_vVideoChannels[static_cast<size_t>(iChannel)]
                         .m_aEncoderParams[iDest];
      set.m_iBitrate = params.m_iBitrate;
      set.m_iFrameRate = params.m_iFrameRate;
      set.m_iRequestedBitrate = params.m_iRequestedBitrate;
      set.m_iRequestedFrameRate = params.m_iRequestedFrameRate;
    });
  }
  std::string RatesOf(int iChannel, int iDest) {
    return Rates(Board()
                     .CopyDeviceStatus()
                     .m_vVideoChannels[static_cast<size_t>(iChannel)]
                     .m_aEncoderParams[iDest]);
  }
  // The board's queue figures for the next run.
  void Queues(long long llLocalDelay, long long llRemoteDelay, long long llLocalDropped = 0,
              long long llRemoteDropped = 0, int iFrameRateStatus = B::MFRS_GOOD) {
    Board().Script("GetLocalPacketsQueueDelayTime", llLocalDelay);
    Board().Script("GetRemotePacketsQueueDelayTime", llRemoteDelay);
    Board().Script("GetLocalPacketsTotalDroppedSize", llLocalDropped);
    Board().Script("GetRemotePacketsTotalDroppedSize", llRemoteDropped);
    Board().Script("GetFrameRateStatus", iFrameRateStatus);
  }
  // One second: the "modify rates" job runs, then the notices it asked for.
  void Second() {
    m_clock.Advance(kSecond);
    (void)Main()->Poll();
    (void)Main()->Poll();
  }
  // The rates-change notices since the last Forget, as the local monitor
  // gets them: the device's status as each one went.
  std::vector<CCaptureDeviceStatus> Notices() { return m_rig.Monitor().Statuses(); }
  void Forget() {
    Board().ClearCalls();
    m_rig.Monitor().Forget();
  }
  // Every notice went back to the pool.
  bool PoolBack() { return m_rig.Hub()->GetBinaryPacketsUsedPoolSize() == m_iPoolUsed; }
  // The six reduction reason counters, in the order of their text.
  std::vector<int> Reasons() {
    char sz[512];
    (void)Board().GetRatesReductionReasonCountsText(sz, sizeof(sz));
    std::vector<int> v(6, -1);
    (void)std::sscanf(sz,
                      "Long-Remote-Queue:%d\r\nLong-Local-Queue:%d\r\nHigh-Frame-Rate:%d\r\n"
                      "Send-Failures:%d\r\nHigh-Resend-Failures-Rate:%d\r\nHigh-Temperature:%d",
                      &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    return v;
  }

  CHubTestClock m_clock;
  CTestHubServices m_services;  // outlives the hub
  CTestBoardHub m_rig;
  int m_iPoolUsed = 0;
};

// ---- Queue-delay traces ------------------------------------------------------------------------

TEST_F(RateAdaptation, AQueueDelayTraceStepsTheBroadcastRatesAndTellsEachChangeOnce) {
  struct SSecond {
    long long llRemoteDelay;
    const char* szRates;  // channel 0's Broadcast set after the second
    int iMask;            // of the one board call, 0 for none
  };
  struct STrace {
    const char* szName;
    SParams start;
    std::vector<SSecond> seconds;
  };
  const STrace traces[] = {
      {"long queue, then a short one",
       Params(2700, 27, 3000, 30),
       {
           // 1.5 s is above 1.2 s and not below the previous (0 at first).
           {1500000, "2013/20", kReduceMask},
           // Still growing: the bitrate is at its floor, the frame rate steps
           // (and the same run does not raise it again).
           {1600000, "2013/15", kReduceMask},
           // Long but shrinking: no reduction; the frame rate may follow
           // the bitrate again, the bitrate may not grow.
           {1300000, "2013/20", kRestoreMask},
           // Short: back up by x6/5 steps to the request, then quiet.
           {100000, "2416/24", kRestoreMask},
           {100000, "2896/29", kRestoreMask},
           {100000, "3000/30", kRestoreMask},
           {100000, "3000/30", 0},
       }},
      {"2000 is restored to 2400", Params(2000, 20, 3000, 30), {{0, "2400/24", kRestoreMask}}},
  };
  Targets(0, 0, 1);
  for (const STrace& trace : traces) {
    SetParams(0, MSD_BROADCAST, trace.start);
    SetParams(0, MSD_RECORDING, Params(3000, 30, 3000, 30));
    Forget();
    int iSecond = 0;
    for (const SSecond& second : trace.seconds) {
      Queues(0, second.llRemoteDelay);
      Second();
      const std::string sWhere = std::string(trace.szName) + ", second " + std::to_string(++iSecond);
      EXPECT_EQ(RatesOf(0, MSD_BROADCAST), second.szRates) << sWhere;
      // The Recording set has no target and channel 1 no stream.
      EXPECT_EQ(RatesOf(0, MSD_RECORDING), "3000/30") << sWhere;
      EXPECT_EQ(RatesOf(1, MSD_BROADCAST), "3000/30") << sWhere;
      const std::vector<std::string> vApplied = Board().CallsOf("ApplyVideoChannelParams");
      const std::vector<CCaptureDeviceStatus> vNotices = Notices();
      if (second.iMask == 0) {
        EXPECT_TRUE(vApplied.empty()) << sWhere;
        EXPECT_TRUE(vNotices.empty()) << sWhere;
      } else {
        EXPECT_EQ(vApplied, std::vector<std::string>{Apply(0, 0, second.iMask)}) << sWhere;
        // One notice, carrying the new rates.
        ASSERT_EQ(vNotices.size(), 1u) << sWhere;
        EXPECT_EQ(Rates(vNotices[0].m_vVideoChannels[0].m_aEncoderParams[0]), second.szRates)
            << sWhere;
      }
      Forget();
    }
  }
  EXPECT_EQ(QueuedJobs(Main(), B::MODIFY_RATES_JOB), 1);
  EXPECT_EQ(QueuedJobs(Main(), B::UPDATE_ENCODER_PARAMS_JOB), 0);
  EXPECT_TRUE(PoolBack());
}

TEST_F(RateAdaptation, EveryChangedSetOfEveryChannelGetsItsOwnNotice) {
  // Both channels broadcast and record with their own encoders; the local
  // queue drops and the remote one is long: all four sets step down.
  Targets(0, 1, 1);
  Targets(1, 1, 1);
  for (int iChannel : {0, 1})
    for (int iDest : {0, 1}) SetParams(iChannel, iDest, Params(2700, 27, 3000, 30));
  Queues(0, 1500000, /*llLocalDropped=*/100);
  Second();
  EXPECT_EQ(Board().CallsOf("ApplyVideoChannelParams"),
            (std::vector<std::string>{Apply(0, 0, kReduceMask), Apply(0, 1, kReduceMask),
                                      Apply(1, 0, kReduceMask), Apply(1, 1, kReduceMask)}));
  EXPECT_EQ(Notices().size(), 4u);
  for (int iChannel : {0, 1})
    for (int iDest : {0, 1}) EXPECT_EQ(RatesOf(iChannel, iDest), "2013/20");
  EXPECT_TRUE(PoolBack());
}

TEST_F(RateAdaptation, UpdatesBeforeTheJobRunsGiveOneNoticePerChannelAndDestination) {
  for (int i = 0; i < 3; ++i) {
    Board().ScheduleSendVideoEncoderParamsUpdate(1, MSD_RECORDING);
    Board().ScheduleSendVideoEncoderParamsUpdate(0, MSD_BROADCAST);
  }
  // Outside the channels and destinations: nothing.
  Board().ScheduleSendVideoEncoderParamsUpdate(2, MSD_BROADCAST);
  Board().ScheduleSendVideoEncoderParamsUpdate(-1, MSD_BROADCAST);
  Board().ScheduleSendVideoEncoderParamsUpdate(0, static_cast<EMediaStreamDestination>(2));
  EXPECT_EQ(QueuedJobs(Main(), B::UPDATE_ENCODER_PARAMS_JOB), 1);
  const int iRefs = Board().RefCount();
  (void)Main()->Poll();
  EXPECT_EQ(Notices().size(), 2u);
  // The job held the behaviour until it ran.
  EXPECT_EQ(Board().RefCount(), iRefs - 1);
  EXPECT_EQ(QueuedJobs(Main(), B::UPDATE_ENCODER_PARAMS_JOB), 0);
  EXPECT_FALSE(Board().SendVideoEncoderParamsUpdate(5, MSD_BROADCAST));
  // A job taken off before it ran lets go of the behaviour, and a later
  // update schedules again and sends what was pending as well.
  Board().ScheduleSendVideoEncoderParamsUpdate(0, MSD_BROADCAST);
  EXPECT_EQ(Main()->RemoveTask(nullptr, &B::TimeToSendEncoderParamsUpdate), 1);
  EXPECT_EQ(Board().RefCount(), iRefs - 1);
  Board().ScheduleSendVideoEncoderParamsUpdate(1, MSD_BROADCAST);
  (void)Main()->Poll();
  EXPECT_EQ(Notices().size(), 4u);
  EXPECT_TRUE(PoolBack());
}

TEST_F(RateAdaptation, AStepTheBoardRefusesPutsThePreviousRatesBackAndIsNotTold) {
  Targets(0, 0, 1);
  SetParams(0, MSD_BROADCAST, Params(2700, 27, 3000, 30));
  Board().Refuse("ApplyVideoChannelParams");
  Queues(0, 1500000);
  Second();
  EXPECT_EQ(Board().CallsOf("ApplyVideoChannelParams"),
            std::vector<std::string>{Apply(0, 0, kReduceMask)});
  EXPECT_EQ(RatesOf(0, MSD_BROADCAST), "2700/27");
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(QueuedJobs(Main(), B::UPDATE_ENCODER_PARAMS_JOB), 0);
  // Accepted again: the same step goes through.
  Board().Accept("ApplyVideoChannelParams");
  Forget();
  Queues(0, 1600000);
  Second();
  EXPECT_EQ(RatesOf(0, MSD_BROADCAST), "2013/20");
  EXPECT_EQ(Notices().size(), 1u);
}

// ---- The decision of one run -------------------------------------------------------------------

TEST_F(RateAdaptation, EachConditionReducesOrRestoresTheSetsItConcerns) {
  struct SCase {
    const char* szName;
    long long llLocalDelay;
    long long llRemoteDelay;
    long long llLocalDropped;
    long long llRemoteDropped;
    int iFrameRateStatus;
    unsigned int uPackets;
    unsigned int uFailed;
    int iSendFailures;
    bool bHot;
    bool bHubRelieves;  // the uploads slow down
    std::vector<std::string> vApplied;
    const char* szBroadcast;  // the Broadcast set's rates after the run
    std::vector<std::string> vUploads;
    std::vector<int> vReasons;  // remote, local, frame rate, failures, resend, heat
  };
  const std::string R0 = Apply(0, 0, kReduceMask), R1 = Apply(0, 1, kReduceMask);
  const std::string U0 = Apply(0, 0, kRestoreMask), U1 = Apply(0, 1, kRestoreMask);
  // Channel 0 broadcasts and records with two encoders, both sets at
  // 2400/20 of 3000/30: a reduction gives 2400/15, a bitrate and frame rate
  // restore 2880/29, a frame rate restore alone 2400/24.
  const SCase cases[] = {
      {"quiet: both sets improve", 0, 0, 0, 0, B::MFRS_GOOD, 0, 0, 0, false, false,
       {U0, U1}, "2880/29", {}, {0, 0, 0, 0, 0, 0}},
      {"long remote queue", 0, 1500000, 0, 0, B::MFRS_GOOD, 0, 0, 0, false, false,
       {R0, U1}, "2400/15", {"reduce strongly"}, {1, 0, 0, 0, 0, 0}},
      {"remote drops", 0, 0, 0, 500, B::MFRS_GOOD, 0, 0, 0, false, false,
       {R0, U1}, "2400/15", {"reduce strongly"}, {1, 0, 0, 0, 0, 0}},
      {"local drops", 0, 0, 500, 0, B::MFRS_GOOD, 0, 0, 0, false, false,
       {R1, U0}, "2880/29", {"reduce"}, {0, 1, 0, 0, 0, 0}},
      {"long local queue", 4000001, 0, 0, 0, B::MFRS_GOOD, 0, 0, 0, false, false,
       {R1, U0}, "2880/29", {"reduce"}, {0, 1, 0, 0, 0, 0}},
      {"local queue at its limit", 4000000, 0, 0, 0, B::MFRS_GOOD, 0, 0, 0, false, false,
       {U0, U1}, "2880/29", {}, {0, 0, 0, 0, 0, 0}},
      {"frame rate too high", 0, 0, 0, 0, B::MFRS_LOSSES_ABOVE_1_16, 0, 0, 0, false, false,
       {R0, R1}, "2400/15", {"reduce strongly", "restore fully"}, {0, 0, 1, 0, 0, 0}},
      {"resend failures above 1/8", 0, 0, 0, 0, B::MFRS_GOOD, 80, 11, 0, false, false,
       {R0, U1}, "2400/15", {"reduce strongly"}, {0, 0, 0, 0, 1, 0}},
      {"resend failures at 1/8 stop the bitrate", 0, 0, 0, 0, B::MFRS_GOOD, 80, 10, 0, false,
       false, {U0, U1}, "2400/24", {}, {0, 0, 0, 0, 0, 0}},
      {"send failures grew", 0, 0, 0, 0, B::MFRS_GOOD, 0, 0, 3, false, false,
       {R0, U1}, "2400/15", {"reduce strongly"}, {1, 0, 0, 1, 0, 0}},
      {"hot", 0, 0, 0, 0, B::MFRS_GOOD, 0, 0, 0, true, false,
       {R0, U1}, "2400/15", {"reduce strongly"}, {0, 0, 0, 0, 0, 1}},
      // The hub slowed the uploads: no encoder is reduced, the reasons count.
      {"the hub relieves the load", 0, 1500000, 0, 0, B::MFRS_GOOD, 0, 0, 0, false, true,
       {U0, U1}, "2400/24", {"reduce strongly"}, {1, 0, 0, 0, 0, 0}},
      // Nothing restorable and a frame-rate status other than good: no
      // restore is tried at all.
      {"nothing to restore", 1000000, 0, 0, 700, B::MFRS_LOSSES_ABOVE_1_64, 16, 3, 0, false,
       false, {R0}, "2400/15", {"reduce strongly"}, {1, 0, 0, 0, 1, 0}},
  };
  Board().SetMaxTemperature(L"Core", 70);
  for (const SCase& c : cases) {
    SetParams(0, MSD_BROADCAST, Params(2400, 20, 3000, 30));
    SetParams(0, MSD_RECORDING, Params(2400, 20, 3000, 30));
    Targets(0, 1, 1, c.uPackets, c.uFailed);
    Queues(c.llLocalDelay, c.llRemoteDelay, c.llLocalDropped, c.llRemoteDropped,
           c.iFrameRateStatus);
    (void)Board().SetDynamicTemperatureReading(L"Core", c.bHot ? 70 : 20);
    for (int i = 0; i < c.iSendFailures; ++i) Board().HandlePacketSendFailure();
    m_services.Uploads().m_bChanges = c.bHubRelieves;
    const std::vector<int> vBefore = Reasons();
    const size_t uUploadsBefore = m_services.Uploads().Calls().size();
    Forget();

    const bool bChanged = Board().ModifyRates();

    EXPECT_EQ(Board().CallsOf("ApplyVideoChannelParams"), c.vApplied) << c.szName;
    EXPECT_EQ(bChanged, !c.vApplied.empty()) << c.szName;
    EXPECT_EQ(RatesOf(0, MSD_BROADCAST), c.szBroadcast) << c.szName;
    const std::vector<std::string> vUploads = m_services.Uploads().Calls();
    EXPECT_EQ(std::vector<std::string>(vUploads.begin() + static_cast<long>(uUploadsBefore),
                                       vUploads.end()),
              c.vUploads)
        << c.szName;
    std::vector<int> vGrown = Reasons();
    for (size_t u = 0; u < vGrown.size(); ++u) vGrown[u] -= vBefore[u];
    EXPECT_EQ(vGrown, c.vReasons) << c.szName;
    // The run took the send failures.
    EXPECT_EQ(Board().GetPacketSendFailures(), 0) << c.szName;

    // A quiet second, so that the next case starts from short queues and
    // no failures.
    Targets(0, 1, 1);
    Queues(0, 0);
    (void)Board().SetDynamicTemperatureReading(L"Core", 20);
    m_services.Uploads().m_bChanges = false;
    (void)Board().ModifyRates();
    (void)Main()->Poll();
  }
  EXPECT_TRUE(PoolBack());
}

TEST_F(RateAdaptation, NoStreamedChannelOnlyAsksTheHubAndKeepsNoTrace) {
  // No stream has a target: the hub restores the uploads, the board is not asked.
  Board().HandlePacketSendFailure();
  Queues(0, 5000000, 100, 100);
  const size_t uUploadsBefore = m_services.Uploads().Calls().size();
  EXPECT_FALSE(Board().ModifyRates());
  const std::vector<std::string> vUploads = m_services.Uploads().Calls();
  EXPECT_EQ(std::vector<std::string>(vUploads.begin() + static_cast<long>(uUploadsBefore),
                                     vUploads.end()),
            std::vector<std::string>{"restore fully"});
  for (const char* szRead : {"GetRemotePacketsQueueDelayTime", "GetLocalPacketsTotalDroppedSize",
                             "GetFrameRateStatus", "ApplyVideoChannelParams"})
    EXPECT_TRUE(Board().CallsOf(szRead).empty()) << szRead;
  EXPECT_EQ(Board().GetPacketSendFailures(), 1);
  EXPECT_EQ(Reasons(), std::vector<int>(6, 0));
}

// A single-encoder channel records through its Broadcast set.
class SingleEncoderRates : public RateAdaptation {
 protected:
  void SetUp() override { Prepare(true); }
};

TEST_F(SingleEncoderRates, OnlyRecordingTargetsAreServedByTheBroadcastSet) {
  Targets(0, 1, 0);
  SetParams(0, MSD_BROADCAST, Params(2700, 27, 3000, 30));
  SetParams(0, MSD_RECORDING, Params(2700, 27, 3000, 30));
  // A long local queue reduces the Broadcast set, the one the encoder uses.
  Queues(4500000, 0);
  Second();
  EXPECT_EQ(Board().CallsOf("ApplyVideoChannelParams"),
            std::vector<std::string>{Apply(0, 0, kReduceMask)});
  EXPECT_EQ(RatesOf(0, MSD_BROADCAST), "2013/20");
  EXPECT_EQ(RatesOf(0, MSD_RECORDING), "2700/27");
  EXPECT_EQ(Notices().size(), 1u);
  // A long remote queue alone does not touch a channel nobody watches.
  Forget();
  Queues(0, 1500000);
  Second();
  EXPECT_TRUE(Board().CallsOf("ApplyVideoChannelParams").empty());
  // Short queues: the bitrate grows back with the local side restorable and
  // the remote side improvable.
  Queues(0, 0);
  Second();
  EXPECT_EQ(RatesOf(0, MSD_BROADCAST), "2416/24");
}

}  // namespace
