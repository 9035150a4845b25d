// Local-storage commands from several receiving threads at once, drained by
// a storage thread of the test that waits on the hub's real local-storage
// scheduler: each sender's commands run in the order it sent them, none is
// lost or run twice, and each runs with its sender's context although the
// sender let the context go as soon as it had sent.
#include <gtest/gtest.h>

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
using vrxtest::CWatchedContext;

constexpr int kSenders = 4;
constexpr int kPerSender = 400;

// A device that notes the tag of the context a command comes with (reading
// a context already freed shows under the sanitizers) and tells when it has
// run them all.
class CCountingDevice : public CTestCaptureDevice {
 public:
  CCountingDevice() : CTestCaptureDevice(5, L"Cam") {}
  int HandleCommand(INetworkCommandContext* pContext, SCaptureDeviceCommand const& command) override {
    auto* pWatched = dynamic_cast<CWatchedContext*>(pContext);
    const int iTag = pWatched ? pWatched->GetTag() : -1;
    std::lock_guard<std::mutex> lock(m_mtxRun);
    m_mapSeen[command.m_iValue].push_back(command.m_iCommandIndex);
    m_mapTags[command.m_iValue].push_back(iTag);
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
  std::map<int, std::vector<int>> m_mapSeen;                            // sender -> indices
  std::map<int, std::vector<int>> m_mapTags;  // sender -> tags of the contexts
};

TEST(LocalStorageCommandsMT, SendersKeepTheirOrderWhileTheStorageThreadDrains) {
  CHubTestClock clock;
  CStickyPtr<CCountingDevice> pDevice(new AutoDeleteThreadObjectImpl<CCountingDevice>());
  std::atomic<bool> abGone[kSenders];
  for (auto& bGone : abGone) bGone.store(false);
  {
    CTestHubInstance hub(&clock);
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
    hub->EnqueueLocalStorageCommands(true);
    CStickyPtr<IScheduler> pStorage(hub->GetLocalStorageScheduler());
    ASSERT_NE(pStorage.Get(), hub->GetScheduler());

    std::atomic<bool> bStop{false};
    CWinEvent evWake;
    std::thread storage([&] {
      while (!bStop.load()) pStorage->Wait(evWake);
    });

    std::atomic<int> iRefused{0};
    std::vector<std::thread> vSenders;
    for (int iSender = 0; iSender < kSenders; ++iSender) {
      vSenders.emplace_back([&, iSender] {
        CMessagingConnnectionContext* pContext =
            new AutoDeleteThreadObjectImpl<CWatchedContext>(&abGone[iSender], iSender);
        pContext->AddRef();
        for (int i = 0; i < kPerSender; ++i) {
          SCaptureDeviceCommand command;
          command.m_eType = static_cast<SCaptureDeviceCommand::ECommandType>(1);
          command.m_iDeviceID = 5;
          command.m_iValue = iSender;
          command.m_iCommandIndex = i;
          if (!hub->EnqueueLocalStorageCommand(command, pContext)) iRefused.fetch_add(1);
        }
        // The sender is gone while its last commands may still wait.
        pContext->Release();
      });
    }
    for (std::thread& sender : vSenders) sender.join();
    pDevice->WaitFor(kSenders * kPerSender);
    bStop.store(true);
    evWake.Signal();
    storage.join();

    EXPECT_EQ(iRefused.load(), 0);
    EXPECT_EQ(hub->GetCommandsQueue().GetCount(), 0);
    std::lock_guard<std::mutex> lock(pDevice->m_mtxRun);
    EXPECT_EQ(pDevice->m_iRun, kSenders * kPerSender);
    for (int iSender = 0; iSender < kSenders; ++iSender) {
      const std::vector<int>& vSeen = pDevice->m_mapSeen[iSender];
      ASSERT_EQ(static_cast<int>(vSeen.size()), kPerSender) << "sender " << iSender;
      for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(vSeen[static_cast<size_t>(i)], i) << "sender " << iSender;
      EXPECT_EQ(pDevice->m_mapTags[iSender], std::vector<int>(kPerSender, iSender)) << "sender " << iSender;
    }
  }
  // Every drain has ended: no command holds a context any more.
  for (int iSender = 0; iSender < kSenders; ++iSender) EXPECT_TRUE(abGone[iSender].load()) << iSender;
}

}  // namespace
