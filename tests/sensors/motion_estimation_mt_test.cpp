// The accelerometer's and the estimator's threads against their callers:
// a Terminate that comes while the raw stream starts or streams, and the
// estimator's thread with GPS notices, page readers and the location job on
// the sending scheduler's thread all at once, the estimator going while
// they run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis_rig.h"
#include "sensor_pages.h"
#include "sensors/motion/AccMagLocationEstimator.h"
#include "sensors/motion/AccelerometerControl.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The trailing slash belongs to the result, because callers append a file name to it directly.
std::string AccFolder() { return vrxtest::UnitRoot() + "/sys/bus/i2c/devices/1-0019/"; }

// Starts from an empty tree, so a register value left by an earlier test cannot pass for this
// test's result. An ASSERT that fails in here marks the test as failed but returns from this
// helper only, and the calling test goes on.
void MakeAccFolder() {
  vrxtest::RemoveTree(vrxtest::UnitRoot() + "/sys");
  vrxtest::MakeParentFolders(AccFolder() + "ctrl_reg1");
  ASSERT_TRUE(vrxtest::WriteFile(AccFolder() + "ctrl_reg1", "0\n"));
  ASSERT_TRUE(vrxtest::WriteFile(AccFolder() + "out_axis_accels", "100 -200 16000\n"));
}

// The thread that runs the rig's sending scheduler until stopped.
class CSendingThread {
 public:
  explicit CSendingThread(sensortest::CDiagnosisRig& rig)
      : m_Thread([this, &rig] {
          while (!m_bDone.load()) rig.Scheduler()->Wait(m_evWake);
        }) {}
  ~CSendingThread() { Stop(); }
  // A second call, such as the destructor's after an explicit Stop, finds the thread no longer
  // joinable and returns.
  void Stop() {
    if (!m_Thread.joinable()) return;
    // Set before the signal: if the event came first, the thread could wake, still read false and
    // go back into Wait.
    m_bDone.store(true);
    (void)m_evWake.Signal();
    m_Thread.join();
  }

 private:
  std::atomic<bool> m_bDone{false};
  CWinEvent m_evWake;
  // Declared last, since members are built in declaration order: the flag and the event must exist
  // before the thread's lambda first reads them.
  std::thread m_Thread;
};

TEST(MotionSensorsThreads, TerminateWhileTheRawStreamStarts) {
  MakeAccFolder();
  sensortest::CDiagnosisRig rig;
  // Whether Terminate comes before, during or after the thread's own start is a matter of timing,
  // so fifty fresh objects give the different orders a chance to occur.
  for (int i = 0; i < 50; ++i) {
    CAccelerometerControl acc;
    acc.SetVariablesPath(AccFolder());
    acc.SetProtocolManagement(rig.m_hub.Get());
    ASSERT_TRUE(acc.StartStreaming(0));
    acc.Terminate();
    // The stop asked for is never overwritten by the thread's start: it
    // ends instead of streaming on.
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return acc.GetDiagnosticState() == CAccelerometerControl::DS_IDLE; }));
  }
  (void)rig.Scheduler()->Poll();
  // No thread runs the scheduler in this test; the Poll just above runs the jobs still queued
  // before the pool is counted.
  EXPECT_EQ(rig.m_iFree, rig.FreePackets());
}

TEST(MotionSensorsThreads, TerminateWhileStreaming) {
  MakeAccFolder();
  sensortest::CDiagnosisRig rig;
  CSendingThread sending(rig);
  {
    // The inner scope ends the accelerometer while the scheduler's thread still runs, so its
    // teardown meets that thread too.
    CAccelerometerControl acc;
    acc.SetVariablesPath(AccFolder());
    acc.SetProtocolManagement(rig.m_hub.Get());
    ASSERT_TRUE(acc.StartStreaming(0));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return acc.GetDiagnosticState() == CAccelerometerControl::DS_STREAMING; }));
    EXPECT_FALSE(acc.StartStreaming(0));
    ASSERT_TRUE(acc.StopStreaming(0));
    // A start made while the stream runs is refused, as just shown, so the restart has to wait for
    // DS_IDLE.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return acc.GetDiagnosticState() == CAccelerometerControl::DS_IDLE; }));
    ASSERT_TRUE(acc.StartStreaming(0));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return acc.GetDiagnosticState() == CAccelerometerControl::DS_STREAMING; }));
    acc.Terminate();
  }
  sending.Stop();
  // MakeAccFolder wrote 0 here, so the value shows that the register was written since. Three
  // characters are compared, which leaves a line end out of it.
  EXPECT_EQ("103", vrxtest::ReadFile(AccFolder() + "ctrl_reg1").substr(0, 3));
  EXPECT_EQ(rig.m_iFree, rig.FreePackets());
}

// The payloads and packet numbers the stream has seen.
struct SRawPacket {
  int iNumber;
  // Two lowercase hex digits for each payload byte, in the order of the bytes.
  std::string sHex;
};
// Parses every kept packet again from its raw bytes, as a receiver would. A packet that does not
// parse or holds no media is left out, so a caller has to check the size of the result to notice
// one.
std::vector<SRawPacket> RawPackets(sensortest::CKeepingStream* pStream) {
  std::vector<SRawPacket> v;
  for (SBinaryPacketFields* pKept : pStream->Seen()) {
    SBinaryPacketFields read;
    SMediaPacket media;
    if (read.ReadItemsFromPacket(pKept->m_pPacketBytes, pKept->m_iPacketLength) != SBinaryPacketFields::BPR_OK ||
        !read.GetMediaPacket(media))
      continue;
    std::string sHex;
    char ac[3];
    for (int i = 0; i < media.iDataLength; ++i) {
      // As an unsigned char the byte 0x9c prints as 9c; as a negative char it would widen to
      // ffffff9c and be cut to ff by the three-byte buffer.
      snprintf(ac, sizeof ac, "%02x", static_cast<const unsigned char*>(media.pData)[i]);
      sHex += ac;
    }
    v.push_back({media.iPacketNumber, sHex});
  }
  return v;
}

TEST(MotionSensorsThreads, RawAccelerationsCountOnAcrossSessions) {
  MakeAccFolder();
  sensortest::CDiagnosisRig rig;
  sensortest::CKeepingStream* pStream = rig.OpenStream(3, {{STT_MESSAGING_PEER, 100000u}});
  CSendingThread sending(rig);
  {
    CAccelerometerControl acc;
    acc.SetVariablesPath(AccFolder());
    acc.SetProtocolManagement(rig.m_hub.Get());
    acc.SetDeviceID(sensortest::kUnitID);
    // Ties stream index 0 to channel 3, the one the keeping stream was opened on. The starts and
    // stops below name the channel, not the index.
    acc.SetDiagnosticStreamChannel(0, 3);
    ASSERT_TRUE(acc.StartStreaming(3));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return pStream->Seen().size() >= 3; }, 60));
    ASSERT_TRUE(acc.StopStreaming(3));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return acc.GetDiagnosticState() == CAccelerometerControl::DS_IDLE; }));
    // Counted once the first session is idle, so its packets lie below nFirst and those from
    // nFirst on carry the values written next.
    const size_t nFirst = pStream->Seen().size();
    // Holds both ends of the signed 16-bit range, so a slip in sign or width would show in the
    // decoded text.
    ASSERT_TRUE(vrxtest::WriteFile(AccFolder() + "out_axis_accels", "-1600 32767 -32768\n"));
    ASSERT_TRUE(acc.StartStreaming(3));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return pStream->Seen().size() >= nFirst + 2; }, 60));
    acc.Terminate();
    const std::vector<SRawPacket> v = RawPackets(pStream);
    ASSERT_GE(v.size(), nFirst + 2);
    std::string sHexLines;
    // Counted from 0 and never reset between sessions (a sample taken off by
    // a stop still used its number).
    EXPECT_EQ(0, v[0].iNumber);
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) {
        // Greater, not exactly one more: gaps are allowed, while a repeat or a new start at 0
        // fails.
        EXPECT_GT(v[i].iNumber, v[i - 1].iNumber);
      }
      sHexLines += v[i].sHex + "\n";
    }
    // Each line is six bytes, read as three little-endian signed 16-bit numbers: 100 -200 16000
    // travels as 64 00 38 ff 80 3e.
    const std::string sValues = vrxtest::RunPython(
        "import struct, sys\n"
        "for line in open(sys.argv[1]).read().split():\n"
        "    print(*struct.unpack('<hhh', bytes.fromhex(line)))\n",
        sHexLines);
    std::string sExpected;
    for (size_t i = 0; i < v.size(); ++i) sExpected += i < nFirst ? "100 -200 16000\n" : "-1600 32767 -32768\n";
    EXPECT_EQ(sExpected, sValues);
  }
  sending.Stop();
  (void)pStream->ReleaseKept(rig.m_hub.Get());
  EXPECT_EQ(rig.m_iFree, rig.FreePackets());
}

// Serves a unit that rests a second and then rides a second, over and over.
class CSourcedEstimator : public CAccMagLocationEstimator {
 public:
  // Must end the thread here, while this class's ReadSample is still in place; by the time the
  // base destructor runs, the override is gone and m_iReads destroyed.
  ~CSourcedEstimator() override { Terminate(); }
  std::atomic<int> m_iReads{0};

 protected:
  bool ReadSample(SSample& sample) override {
    const int i = m_iReads.fetch_add(1);
    sample.aiMag[1] = 1000;
    // Reads 0 to 29 give 0 and 17000, reads 30 to 59 give 2000 and 17500, and read 60 begins the
    // cycle again.
    sample.aiAcc[1] = (i / 30) % 2 ? 2000 : 0;
    sample.aiAcc[2] = (i / 30) % 2 ? 17500 : 17000;
    return true;
  }
};

TEST(MotionSensorsThreads, EstimatorWithGPSPagesAndLocationJob) {
  sensortest::CDiagnosisRig rig;
  const SStreamTarget target = rig.AddMonitor();
  (void)rig.OpenStream(7, {target});
  CSendingThread sending(rig);
  {
    CSourcedEstimator e;
    e.SetProtocolManagement(rig.m_hub.Get());
    // Indexes 0, 1 and 2 go to channels 7, 8 and 9, of which the test opened only 7 on the hub.
    for (int i = 0; i < 3; ++i) e.SetDiagnosticStreamChannel(i, 7 + i);
    (void)e.StartStreaming(7);
    (void)e.StartStreaming(8);
    ASSERT_TRUE(e.StartThread());
    // The two helper threads start only after a sample has gone through, so they are sure to meet
    // an estimator at work.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return e.GetState().bHasCompass; }));
    std::thread gps([&] {
      for (int i = 0; i < 200; ++i) {
        e.LearnNewVelocity(static_cast<uint64_t>(i), 2.0, 1.0);
        e.LearnNewAzimuth(static_cast<uint64_t>(i), 0.5);
        e.HandleGPSLocation(48.0 + i * 1e-4, 11.0, 500, 1.0);
        e.HandleSatellitesCount(3);
        e.EstimateNewLocation();
        std::this_thread::yield();
      }
    });
    std::thread pages([&] {
      char acHistory[2000];
      for (int i = 0; i < 100; ++i) {
        for (const char* szPath : {"/main_page", "/velocities", "/angles"}) (void)sensortest::GetPage(e, szPath);
        (void)e.GetPositionsHistory(acHistory, sizeof acHistory);
        // Stops fall on rounds 0, 10, 20 and so on, starts on 5, 15, 25 and so on. The last of
        // them is the start in round 95, so channel 8 is left started.
        if (i % 10 == 0) (void)e.StopStreaming(8);
        if (i % 10 == 5) (void)e.StartStreaming(8);
      }
    });
    gps.join();
    pages.join();
    EXPECT_TRUE(e.GetState().bCanEstimate);
    EXPECT_GT(e.m_iReads.load(), 0);
    // Goes while the location job may still be pending or running.
  }
  // The scheduler's thread outlives the estimator, so jobs can still run while it goes. The Poll
  // that follows takes what is left, with no other thread polling.
  sending.Stop();
  (void)rig.Scheduler()->Poll();
}

}  // namespace
