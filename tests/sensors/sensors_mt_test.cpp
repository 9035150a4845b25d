// The sensors' threads together: a sensor thread offering samples, the
// thread polling the sending scheduler and a slow peer's thread completing
// the sends, all at once on the hub's real pool; and the magnetometer's
// calibration started, stopped and shown from two page threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diagnosis_rig.h"
#include "sensor_pages.h"
#include "sensors/motion/MagnetometerCalibrationExtension.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(SensorsThreads, SensorSchedulerAndCompletingPeerTogether) {
  sensortest::CDiagnosisRig rig;
  const SStreamTarget target = rig.AddMonitor();
  vrxtest::CFakeConnection* pSlow = rig.m_vMonitors.back()->pConnection;
  // Set before any thread starts, so every send to this peer ends on the peer's thread and not
  // inside the scheduler's job.
  pSlow->m_bHold = true;
  sensortest::CKeepingStream* pStream = rig.OpenStream(0, {target});
  auto pSender = rig.NewSender();
  pSender->m_Field.m_iChannelIndex = 0;
  std::atomic<bool> bDone{false};
  CWinEvent evWake;
  std::atomic<int> iSent{0};
  std::thread scheduler([&] {
    while (!bDone.load()) rig.Scheduler()->Wait(evWake);
  });
  std::thread peer([&] {
    while (!bDone.load()) {
      (void)pSlow->CompleteHeld();
      std::this_thread::yield();
    }
  });
  std::thread sensor([&] {
    const unsigned char abySample[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    // Ends at 300 accepted samples, or after 20000 tries when the other threads get too little
    // time, so the loop cannot run on without end.
    for (int i = 0; i < 20000 && iSent.load() < 300; ++i) {
      if (pSender->SendDiagPacket(abySample, 12, pSender->m_Field)) ++iSent;
      // Both streams, as the estimator's loop does.
      (void)pSender->SendDiagPacket(abySample, 2, pSender->m_Angle);
      std::this_thread::yield();
    }
  });
  sensor.join();
  // The sensor thread has been joined, so no new sample can follow this stop, while the scheduler
  // and the peer still run and may be handling a packet at this very moment.
  pSender->StopSendingDiagnosticPackets();
  bDone.store(true);
  (void)evWake.Signal();
  scheduler.join();
  // The peer may have left its loop before the scheduler handed over its last send, so
  // CompleteHeld is called once more after both have been joined.
  peer.join();
  (void)pSlow->CompleteHeld();
  EXPECT_GT(iSent.load(), 0);
  // Accepted samples and used numbers must agree, however many tries were refused as busy.
  EXPECT_EQ(iSent.load(), pSender->m_Field.m_iSequenceCounter);
  EXPECT_FALSE(pSender->m_Field.m_bBusy.load());
  pSender.reset();
  (void)pStream->ReleaseKept(rig.m_hub.Get());
  EXPECT_EQ(rig.m_iFree, rig.FreePackets());
}

TEST(SensorsThreads, CalibrationStartedAndStoppedFromTwoPageThreads) {
  const std::string sFolder = vrxtest::UnitRoot() + "/sys/bus/i2c/devices/1-000e/";
  vrxtest::RemoveTree(vrxtest::UnitRoot() + "/sys");
  vrxtest::MakeParentFolders(sFolder + "ctrl_reg2");
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "ctrl_reg2", "0\n"));
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "axis_field_strengths", "10 20 30\n"));
  // Clears offsets left by an earlier run, so the empty read at the end means that this test
  // stored none.
  vrxtest::RemoveTree(vrxtest::UnitRoot() + "/etc/velmarix/data/VRX/MagnetometerOffsets.txt");
  {
    CMagnetometerCalibrationExtension ext;
    // A stop falls where i plus the seed divides by 3: at i = 0, 3, 6 for seed 0 and at i = 2, 5,
    // 8 for seed 1. One thread's stops therefore tend to meet the other's starts.
    auto pages = [&](int iSeed) {
      for (int i = 0; i < 40; ++i) {
        (void)sensortest::GetPage(ext, (i + iSeed) % 3 ? "/start_calibration" : "/stop_calibration");
        (void)sensortest::GetPage(ext, "/main_page");
      }
    };
    std::thread a(pages, 0), b(pages, 1);
    a.join();
    b.join();
    (void)sensortest::GetPage(ext, "/stop_calibration");
    // Ends the collecting thread before the checks, so the running flag and the sample count are
    // read at rest.
    ext.StopCalibrationThread();
    EXPECT_FALSE(ext.IsCalibrationRunning());
    EXPECT_LE(ext.GetSampleCount(), CMagnetometerCalibrationExtension::kMaxSamples);
  }
  // One point again and again has no centre: nothing was stored.
  EXPECT_EQ("", vrxtest::ReadFile(vrxtest::UnitRoot() + "/etc/velmarix/data/VRX/MagnetometerOffsets.txt"));
}

TEST(SensorsThreads, ExtensionGoesWhileItsThreadCollects) {
  const std::string sFolder = vrxtest::UnitRoot() + "/sys/bus/i2c/devices/1-000e/";
  vrxtest::RemoveTree(vrxtest::UnitRoot() + "/sys");
  vrxtest::MakeParentFolders(sFolder + "ctrl_reg2");
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "axis_field_strengths", "1 2 3\n"));
  for (int i = 0; i < 5; ++i) {
    CMagnetometerCalibrationExtension ext;
    (void)sensortest::GetPage(ext, "/start_calibration");
    // The thread may already have finished when it is asked about, so collected samples count as
    // proof that it ran. No stop follows: the destructor at the end of the round meets the thread
    // as it is.
    EXPECT_TRUE(ext.IsCalibrationRunning() || ext.GetSampleCount() > 0);
  }
}

}  // namespace
