// The local-storage command queue: its bound, its order, the reference it
// keeps on a command's context until the command is taken, and the hub's
// drive of it: at once without a local-storage thread, else one "device
// command" job on the local-storage scheduler that drains the queue, a full
// queue refused with a log line, and a drain that stops when the hub goes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CWatchedContext;

// A context the test holds one reference on; the flag tells when it is gone.
struct SWatched {
  SWatched() : p(new AutoDeleteThreadObjectImpl<CWatchedContext>(&bGone)) { p->AddRef(); }
  ~SWatched() { Drop(); }
  // The test's reference goes, as when the connection set lets a
  // disconnected context go.
  void Drop() {
    if (!p) return;
    CMessagingConnnectionContext* pTaken = p;
    p = nullptr;
    pTaken->Release();
  }
  std::atomic<bool> bGone{false};
  CMessagingConnnectionContext* p;
};

SCaptureDeviceCommand Command(int iDeviceID, int iIndex) {
  SCaptureDeviceCommand command;
  command.m_eType = static_cast<SCaptureDeviceCommand::ECommandType>(1);
  command.m_iDeviceID = iDeviceID;
  command.m_iCommandIndex = iIndex;
  return command;
}

// ---- The queue by itself -------------------------------------------------------------------------

TEST(CaptureDeviceCommandsQueue, EmptyQueueLeavesTheOutputsAlone) {
  CCaptureDeviceCommandsQueue queue;
  SWatched held;
  SCaptureDeviceCommand command = Command(3, 77);
  CMessagingConnnectionContext* pContext = held.p;
  CStickyScope scope(static_cast<ILink*>(held.p));
  EXPECT_FALSE(queue.DequeueCommand(command, pContext, scope));
  EXPECT_EQ(command.m_iCommandIndex, 77);
  EXPECT_EQ(pContext, held.p);
  EXPECT_EQ(scope.Get(), static_cast<ILink*>(held.p));
  EXPECT_EQ(queue.GetCapacity(), CCaptureDeviceCommandsQueue::MAX_QUEUED_COMMANDS);
}

TEST(CaptureDeviceCommandsQueue, ArrivalOrderAndTheContextsWithTheirCommands) {
  CCaptureDeviceCommandsQueue queue;
  SWatched first, third;
  EXPECT_EQ(queue.EnqueueCommand(Command(3, 1), first.p), 1);
  EXPECT_EQ(queue.EnqueueCommand(Command(3, 2), nullptr), 2);
  EXPECT_EQ(queue.EnqueueCommand(Command(3, 3), third.p), 3);
  EXPECT_EQ(queue.GetCount(), 3);

  SCaptureDeviceCommand command;
  CMessagingConnnectionContext* pContext = nullptr;
  CStickyScope scope;
  ASSERT_TRUE(queue.DequeueCommand(command, pContext, scope));
  EXPECT_EQ(command.m_iCommandIndex, 1);
  EXPECT_EQ(pContext, first.p);
  first.Drop();
  EXPECT_FALSE(first.bGone.load());  // the scope holds it
  // A command of local origin: no context, and the scope lets the previous
  // one go.
  ASSERT_TRUE(queue.DequeueCommand(command, pContext, scope));
  EXPECT_EQ(command.m_iCommandIndex, 2);
  EXPECT_EQ(pContext, nullptr);
  EXPECT_EQ(scope.Get(), nullptr);
  EXPECT_TRUE(first.bGone.load());
  ASSERT_TRUE(queue.DequeueCommand(command, pContext, scope));
  EXPECT_EQ(command.m_iCommandIndex, 3);
  EXPECT_EQ(pContext, third.p);
  EXPECT_FALSE(queue.DequeueCommand(command, pContext, scope));
  EXPECT_EQ(queue.GetCount(), 0);
}

TEST(CaptureDeviceCommandsQueue, AFullQueueRefusesAndTakesNoReference) {
  CCaptureDeviceCommandsQueue queue(3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.EnqueueCommand(Command(3, i), nullptr), i);
  SWatched refused;
  EXPECT_EQ(queue.EnqueueCommand(Command(3, 4), refused.p), 0);
  EXPECT_EQ(queue.GetCount(), 3);
  refused.Drop();
  EXPECT_TRUE(refused.bGone.load());
  // Room again once one is taken.
  SCaptureDeviceCommand command;
  CMessagingConnnectionContext* pContext = nullptr;
  CStickyScope scope;
  ASSERT_TRUE(queue.DequeueCommand(command, pContext, scope));
  EXPECT_EQ(queue.EnqueueCommand(Command(3, 5), nullptr), 3);
}

TEST(CaptureDeviceCommandsQueue, ADisconnectedContextLivesUntilItsCommandIsTaken) {
  auto pQueue = std::make_unique<CCaptureDeviceCommandsQueue>();
  SWatched taken, left;
  ASSERT_EQ(pQueue->EnqueueCommand(Command(3, 1), taken.p), 1);
  ASSERT_EQ(pQueue->EnqueueCommand(Command(3, 2), left.p), 2);
  for (SWatched* pWatched : {&taken, &left}) {
    {
      CMutexProtection lock(pWatched->p->GetConversationMutex());
      pWatched->p->Disconnect();
    }
    pWatched->Drop();
  }
  EXPECT_FALSE(taken.bGone.load());
  EXPECT_FALSE(left.bGone.load());
  {
    SCaptureDeviceCommand command;
    CMessagingConnnectionContext* pContext = nullptr;
    CStickyScope scope;
    ASSERT_TRUE(pQueue->DequeueCommand(command, pContext, scope));
    EXPECT_FALSE(taken.bGone.load());  // until the scope lets it go
  }
  EXPECT_TRUE(taken.bGone.load());
  // A queue that goes with commands in it lets their contexts go.
  EXPECT_FALSE(left.bGone.load());
  pQueue.reset();
  EXPECT_TRUE(left.bGone.load());
}

// ---- The hub's drive -----------------------------------------------------------------------------

// A hub on a test clock with one local capture device (ID 5).
class LocalStorageCommandsTest : public testing::Test {
 protected:
  LocalStorageCommandsTest() : m_hub(&m_clock) {
    m_pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(5, L"Cam"));
    m_hub->RegisterCaptureDeviceHandler(m_pDevice.Get());
  }
  std::vector<int> Executed() {
    std::vector<int> v;
    for (const SCaptureDeviceCommand& command : m_pDevice->Commands()) v.push_back(command.m_iCommandIndex);
    return v;
  }
  IScheduler* Storage() { return m_hub->GetLocalStorageScheduler(); }

  CHubTestClock m_clock;
  CTestHubInstance m_hub;
  CStickyPtr<CTestCaptureDevice> m_pDevice;
};

TEST_F(LocalStorageCommandsTest, WithoutAStorageThreadTheCommandRunsAtOnce) {
  EXPECT_EQ(Storage(), m_hub->GetScheduler());
  SWatched context;
  const int iJobs = m_hub->GetScheduler()->GetQueueLength();
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, 1), context.p));
  EXPECT_EQ(Executed(), std::vector<int>({1}));
  EXPECT_EQ(m_pDevice->CommandContexts()[0], static_cast<INetworkCommandContext*>(context.p));
  EXPECT_EQ(m_hub->GetCommandsQueue().GetCount(), 0);
  EXPECT_EQ(m_hub->GetScheduler()->GetQueueLength(), iJobs);
  // Switched off again after a storage thread existed: still at once.
  m_hub->EnqueueLocalStorageCommands(true);
  m_hub->EnqueueLocalStorageCommands(false);
  EXPECT_FALSE(m_hub->IsLocalStorageCommandsEnabled());
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, 2), nullptr));
  EXPECT_EQ(Executed(), std::vector<int>({1, 2}));
}

TEST_F(LocalStorageCommandsTest, TheStorageSchedulerRunsOnTheHubsClock) {
  m_hub->EnqueueLocalStorageCommands(true);
  IScheduler* pStorage = Storage();
  ASSERT_NE(pStorage, m_hub->GetScheduler());
  m_hub->EnqueueLocalStorageCommands(true);
  EXPECT_EQ(Storage(), pStorage);  // made once
  bool bRan = false;
  ASSERT_TRUE(pStorage->Schedule(
      1000000, "probe", nullptr,
      [](IScheduler*, void* pRan, int, bool&) { *static_cast<bool*>(pRan) = true; }, nullptr, &bRan, 0));
  pStorage->Poll();
  EXPECT_FALSE(bRan);
  m_clock.Advance(1000000);
  pStorage->Poll();
  EXPECT_TRUE(bRan);
}

TEST_F(LocalStorageCommandsTest, OneDrainJobTakesEveryWaitingCommandInOrder) {
  m_hub->EnqueueLocalStorageCommands(true);
  SWatched first, second;
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, 1), first.p));
  EXPECT_EQ(Storage()->GetQueueLength(), 1);
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, 2), second.p));
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, 3), nullptr));
  EXPECT_EQ(Storage()->GetQueueLength(), 1);  // nothing more scheduled
  EXPECT_EQ(m_hub->GetCommandsQueue().GetCount(), 3);
  EXPECT_TRUE(Executed().empty());
  // The sender went meanwhile: its command still runs with it.
  first.Drop();
  EXPECT_FALSE(first.bGone.load());

  Storage()->Poll();
  EXPECT_EQ(Executed(), std::vector<int>({1, 2, 3}));
  const std::vector<INetworkCommandContext*> vContexts = m_pDevice->CommandContexts();
  EXPECT_EQ(vContexts[1], static_cast<INetworkCommandContext*>(second.p));
  EXPECT_EQ(vContexts[2], nullptr);
  EXPECT_TRUE(first.bGone.load());  // let go once the drain moved on
  EXPECT_EQ(m_hub->GetCommandsQueue().GetCount(), 0);
  EXPECT_EQ(Storage()->GetQueueLength(), 0);

  // The next command finds the queue empty and schedules a drain again.
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, 4), nullptr));
  EXPECT_EQ(Storage()->GetQueueLength(), 1);
  Storage()->Poll();
  EXPECT_EQ(Executed(), std::vector<int>({1, 2, 3, 4}));
  // A drain that finds nothing ends at once.
  m_hub->DequeueAndExecuteStorageCommand();
  EXPECT_EQ(Executed().size(), 4u);
}

TEST_F(LocalStorageCommandsTest, AFullQueueIsRefusedAndLogged) {
  m_hub->EnqueueLocalStorageCommands(true);
  const int iCapacity = m_hub->GetCommandsQueue().GetCapacity();
  for (int i = 0; i < iCapacity; ++i)
    ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, i), nullptr)) << i;
  EXPECT_TRUE(m_hub.Logger().Find("Local storage commands queue full").empty());
  SWatched sender;
  EXPECT_FALSE(m_hub->EnqueueLocalStorageCommand(Command(5, iCapacity), sender.p));
  const auto vLines = m_hub.Logger().Find("Local storage commands queue full");
  ASSERT_EQ(vLines.size(), 1u);
  EXPECT_EQ(vLines[0].Param("Device ID"), "5");
  EXPECT_EQ(m_hub->GetCommandsQueue().GetCount(), iCapacity);
  sender.Drop();
  EXPECT_TRUE(sender.bGone.load());  // the refused command kept nothing

  Storage()->Poll();
  EXPECT_EQ(static_cast<int>(Executed().size()), iCapacity);
  EXPECT_EQ(Executed().back(), iCapacity - 1);
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(5, iCapacity), nullptr));
}

TEST_F(LocalStorageCommandsTest, ACommandForNoLocalDeviceIsLogged) {
  EXPECT_TRUE(m_hub->EnqueueLocalStorageCommand(Command(9, 1), nullptr));
  const auto vLines = m_hub.Logger().Find("No local device for the storage command");
  ASSERT_EQ(vLines.size(), 1u);
  EXPECT_EQ(vLines[0].Param("Device ID"), "9");
  EXPECT_TRUE(Executed().empty());
}

// A device whose first command gives the hub up.
class CReleasingDevice : public CTestCaptureDevice {
 public:
  CReleasingDevice() : CTestCaptureDevice(5, L"Cam") {}
  int HandleCommand(INetworkCommandContext* pContext, SCaptureDeviceCommand const& command) override {
    const int iResult = CTestCaptureDevice::HandleCommand(pContext, command);
    if (m_onCommand) m_onCommand();
    return iResult;
  }
  std::function<void()> m_onCommand;
};

TEST(LocalStorageCommandsRelease, TheDrainStopsWhenTheHubIsReleasing) {
  CHubTestClock clock;
  CStickyPtr<CReleasingDevice> pDevice(new AutoDeleteThreadObjectImpl<CReleasingDevice>());
  SWatched waiting;
  {
    CTestHubInstance hub(&clock);
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
    hub->EnqueueLocalStorageCommands(true);
    CStickyPtr<IScheduler> pStorage(hub->GetLocalStorageScheduler());
    pDevice->m_onCommand = [&] { hub->ReleaseAllResources(); };
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(hub->EnqueueLocalStorageCommand(Command(5, i), i == 3 ? waiting.p : nullptr));
    waiting.Drop();
    pStorage->Poll();
    ASSERT_EQ(pDevice->Commands().size(), 1u);
    EXPECT_EQ(hub->GetCommandsQueue().GetCount(), 2);
    // A released hub takes no more commands.
    EXPECT_FALSE(hub->EnqueueLocalStorageCommand(Command(5, 4), nullptr));
    EXPECT_FALSE(waiting.bGone.load());
    pDevice->m_onCommand = nullptr;
  }
  // The commands left behind let their contexts go with the hub.
  EXPECT_TRUE(waiting.bGone.load());
  EXPECT_EQ(pDevice->Commands().size(), 1u);
}

}  // namespace
