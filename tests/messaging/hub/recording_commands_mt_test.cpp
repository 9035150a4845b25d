// Recording commands from two connection threads at once, drained by a
// storage thread of the test on the hub's real local-storage scheduler:
// every start and stop reaches the recorders once, in each sender's order,
// and none reaches the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;

constexpr int kSenders = 2;
constexpr int kPerSender = 300;

// Notes each start by its sender (the video channel) and each stop by the
// recording it names; tells when it has seen them all.
class CCountingRecorders : public vrxtest::CTestRecorders {
 public:
  // Called on the storage thread while the test's thread may be waiting, hence the lock. The video
  // channel carries the sender's number and the command index its position, so each list shows one
  // sender's order.
  int SetupRecorder(const SCaptureDeviceCommand& command, unsigned int uReasons) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapStarts[command.m_iVideoChannel].push_back(command.m_iCommandIndex);
    if (uReasons != 1) ++m_iWrongReasons;
    Seen_Unprotected();
    return command.m_iCommandIndex;
  }
  bool StopRecording(int iRecordingID, bool, unsigned int uReasons) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vStops.push_back(iRecordingID);
    if (uReasons != 1) ++m_iWrongReasons;
    Seen_Unprotected();
    return true;
  }
  // The count is compared under the lock before any waiting, so calls that came earlier are not
  // missed.
  void WaitFor(int iCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cv.wait(lock, [&] { return m_iSeen >= iCount; });
  }

  // Guards all the fields here, including the public ones that the test reads directly.
  std::mutex m_mtx;
  std::map<int, std::vector<int>> m_mapStarts;
  std::vector<int> m_vStops;
  int m_iWrongReasons = 0;

 private:
  // The caller must hold m_mtx, since m_iSeen is changed here and read by WaitFor under that lock.
  void Seen_Unprotected() {
    ++m_iSeen;
    m_cv.notify_all();
  }
  std::condition_variable m_cv;
  int m_iSeen = 0;
};

class CCountingServices : public IHubServicesFactory {
 public:
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    // The added reference is for the caller. The one in m_pRecorders stays, so the test can read
    // the notes whatever the hub does with its own.
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  CStickyPtr<CCountingRecorders> m_pRecorders{new AutoDeleteThreadObjectImpl<CCountingRecorders>()};
};

TEST(RecordingCommandsMT, TwoConnectionThreadsAndTheStorageThread) {
  CHubTestClock clock;
  CCountingServices services;
  // Lives outside the block below, so its commands can still be checked after the hub is gone.
  CStickyPtr<CTestCaptureDevice> pDevice(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(5, L"Cam"));
  {
    CTestHubInstance hub(&clock, &services);
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
    hub->EnqueueLocalStorageCommands(true);
    CStickyPtr<IScheduler> pStorage(hub->GetLocalStorageScheduler());
    // The two schedulers have to differ, or the storage thread here would be draining the hub's
    // main one.
    ASSERT_NE(pStorage.Get(), hub->GetScheduler());

    std::atomic<bool> bStop{false};
    CWinEvent evWake;
    std::thread storage([&] {
      while (!bStop.load()) pStorage->Wait(evWake);
    });
    // The senders only count refusals, and the check is made on the test's thread after they have
    // ended.
    std::atomic<int> iRefused{0};
    std::vector<std::thread> vSenders;
    for (int iSender = 0; iSender < kSenders; ++iSender) {
      vSenders.emplace_back([&, iSender] {
        for (int i = 0; i < kPerSender; ++i) {
          SCaptureDeviceCommand command;
          command.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
          command.m_iDeviceID = 5;
          command.m_iVideoChannel = iSender;
          command.m_iCommandIndex = i;
          if (!hub->EnqueueLocalStorageCommand(command, nullptr)) iRefused.fetch_add(1);
          command.m_eType = SCaptureDeviceCommand::CMD_STOP_RECORDING;
          // Names the recording to stop, unique across both senders: sender 1 with i = 5 gives
          // 305. Together the stops cover 0 to 599.
          command.m_iIndex = iSender * kPerSender + i;
          if (!hub->EnqueueLocalStorageCommand(command, nullptr)) iRefused.fetch_add(1);
        }
      });
    }
    for (std::thread& sender : vSenders) sender.join();
    // Waits for all 2 * 2 * 300 = 1200 calls. Stopping the storage thread right after the senders
    // end could leave commands in the queue.
    services.m_pRecorders->WaitFor(2 * kSenders * kPerSender);
    // The flag is set before the signal, so that the thread, once woken, sees it and leaves its
    // loop.
    bStop.store(true);
    evWake.Signal();
    storage.join();

    EXPECT_EQ(iRefused.load(), 0);
    std::lock_guard<std::mutex> lock(services.m_pRecorders->m_mtx);
    EXPECT_EQ(services.m_pRecorders->m_iWrongReasons, 0);
    for (int iSender = 0; iSender < kSenders; ++iSender) {
      // If a sender's starts never arrived, this makes an empty list, and the size check reports
      // it.
      const std::vector<int>& vStarts = services.m_pRecorders->m_mapStarts[iSender];
      ASSERT_EQ(static_cast<int>(vStarts.size()), kPerSender) << iSender;
      for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(vStarts[static_cast<size_t>(i)], i) << iSender;
    }
    std::vector<int> vStops = services.m_pRecorders->m_vStops;
    // Stops from both senders arrive mixed, so they are sorted first. This proves that each came
    // exactly once, and says nothing about their order.
    std::sort(vStops.begin(), vStops.end());
    ASSERT_EQ(static_cast<int>(vStops.size()), kSenders * kPerSender);
    for (int i = 0; i < kSenders * kPerSender; ++i) ASSERT_EQ(vStops[static_cast<size_t>(i)], i);
  }
  // Checked after the hub is destroyed, so commands passed on during its shutdown would be noticed
  // too.
  EXPECT_TRUE(pDevice->Commands().empty());
}

}  // namespace
