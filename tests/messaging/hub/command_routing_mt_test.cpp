// Commands routed from several threads at once while a storage thread of
// the test waits on the hub's real local-storage scheduler, as the "Local
// Media Recording" thread does: the storage commands of each sender reach
// the device on the storage thread in the order they were sent, with the
// sender's connection, and the other commands run at once on the sender's
// own thread. (Recording start and stop go to the recorders instead:
// recording_commands_mt_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::SPeer;

constexpr int kDevice = 5;
constexpr int kSenders = 3;
constexpr int kPerSender = 200;

// A device that notes, per sender (the command's value), the index of each
// command, the thread it ran on and the connection it came with.
class CThreadNotingDevice : public CTestCaptureDevice {
 public:
  CThreadNotingDevice() : CTestCaptureDevice(kDevice, L"Cam") {}
  struct SRun {
    SCaptureDeviceCommand::ECommandType eType;
    int iIndex;
    std::thread::id thread;
    INetworkCommandContext* pContext;  // compared only
  };
  int HandleCommand(INetworkCommandContext* pContext, SCaptureDeviceCommand const& command) override {
    std::lock_guard<std::mutex> lock(m_mtxRun);
    m_mapRuns[command.m_iValue].push_back(
        {command.m_eType, command.m_iCommandIndex, std::this_thread::get_id(), pContext});
    ++m_iRun;
    m_cvRun.notify_all();
    return 0;
  }
  void WaitFor(int iCount) {
    std::unique_lock<std::mutex> lock(m_mtxRun);
    m_cvRun.wait(lock, [&] { return m_iRun >= iCount; });
  }

  std::mutex m_mtxRun;
  std::condition_variable m_cvRun;
  int m_iRun = 0;
  std::map<int, std::vector<SRun>> m_mapRuns;  // by sender
};

TEST(CommandRoutingMT, StorageCommandsReachTheStorageThreadInOrderAndOthersRunAtOnce) {
  CHubTestClock clock;
  CStickyPtr<CThreadNotingDevice> pDevice(new AutoDeleteThreadObjectImpl<CThreadNotingDevice>());
  CTestHubInstance hub(&clock);
  hub->RegisterCaptureDeviceHandler(pDevice.Get());
  hub->EnqueueLocalStorageCommands(true);
  CStickyPtr<IScheduler> pStorage(hub->GetLocalStorageScheduler());
  ASSERT_NE(pStorage.Get(), hub->GetScheduler());
  // Each sender is a server this unit connected to.
  std::vector<std::unique_ptr<SPeer>> vPeers;
  for (int i = 0; i < kSenders; ++i)
    vPeers.push_back(std::make_unique<SPeer>(false, "10.0.1.1", hub.Get()));

  std::atomic<bool> bStop{false};
  CWinEvent evWake;
  std::thread::id storageThread;
  std::thread storage([&] {
    while (!bStop.load()) pStorage->Wait(evWake);
  });
  storageThread = storage.get_id();

  const SCaptureDeviceCommand::ECommandType aStorage[] = {
      SCaptureDeviceCommand::CMD_DELETE_RECORDING, SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST,
      SCaptureDeviceCommand::CMD_SET_PLAYBACK_SPEED, SCaptureDeviceCommand::CMD_DELETE_DIRECTORY};
  std::atomic<int> iFailed{0};
  std::vector<std::thread> vSenders;
  std::vector<std::thread::id> vSenderThreads(kSenders);
  for (int iSender = 0; iSender < kSenders; ++iSender) {
    vSenders.emplace_back([&, iSender] {
      vSenderThreads[static_cast<size_t>(iSender)] = std::this_thread::get_id();
      for (int i = 0; i < kPerSender; ++i) {
        SCaptureDeviceCommand command;
        command.m_iDeviceID = kDevice;
        command.m_iValue = iSender;
        command.m_iCommandIndex = i;
        if (i % 5 == 4) {
          command.m_eType = SCaptureDeviceCommand::CMD_SET_BIT_RATE;
        } else {
          command.m_eType = aStorage[i % 4];
          command.m_eMachineRole = MR_LOCAL;
        }
        if (!hub->SendCommandToDevice(command, vPeers[static_cast<size_t>(iSender)]->Get(), true))
          iFailed.fetch_add(1);
      }
    });
  }
  for (std::thread& sender : vSenders) sender.join();
  pDevice->WaitFor(kSenders * kPerSender);
  bStop.store(true);
  evWake.Signal();
  storage.join();

  EXPECT_EQ(iFailed.load(), 0);
  EXPECT_EQ(hub->GetCommandsQueue().GetCount(), 0);
  std::lock_guard<std::mutex> lock(pDevice->m_mtxRun);
  for (int iSender = 0; iSender < kSenders; ++iSender) {
    SCOPED_TRACE(iSender);
    const auto& vRuns = pDevice->m_mapRuns[iSender];
    ASSERT_EQ(static_cast<int>(vRuns.size()), kPerSender);
    int iLastStorage = -1;
    for (const auto& run : vRuns) {
      const bool bStorage = run.iIndex % 5 != 4;
      ASSERT_EQ(run.pContext, static_cast<INetworkCommandContext*>(vPeers[static_cast<size_t>(iSender)]->Get()));
      if (!bStorage) {
        EXPECT_EQ(run.eType, SCaptureDeviceCommand::CMD_SET_BIT_RATE);
        EXPECT_EQ(run.thread, vSenderThreads[static_cast<size_t>(iSender)]);
        continue;
      }
      EXPECT_EQ(run.thread, storageThread);
      EXPECT_GT(run.iIndex, iLastStorage);  // in the order sent
      EXPECT_EQ(run.eType, aStorage[run.iIndex % 4]);
      iLastStorage = run.iIndex;
    }
  }
}

}  // namespace
