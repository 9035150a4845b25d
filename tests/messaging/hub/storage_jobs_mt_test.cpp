// Locations of this unit's device logged from two threads while a third
// runs the local-storage jobs: whatever the interleaving, every location
// ends up written by a "flush locations" job and none is left pending.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

constexpr int kOwn = 1;
constexpr int kPerThread = 1000;

TEST(StorageJobsThreads, EveryLocationLoggedWhileFlushesRunIsWritten) {
  vrxtest::CTestServicesFactory services;
  services.m_bWithRecorders = true;
  services.Recorders().m_bRecordLocations = true;
  vrxtest::CTestHubInstance hub(nullptr, &services);
  CStickyPtr<vrxtest::CTestCaptureDevice> pOwn(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(kOwn, L"Own"));
  hub->RegisterCaptureDeviceHandler(pOwn.Get());
  hub->EnqueueLocalStorageCommands(true);
  CStickyPtr<IScheduler> pStorage(hub->GetLocalStorageScheduler());
  vrxtest::CTestHistory* pHistory = services.Histories().at(0);
  // Room for every location however far the producers run ahead.
  pHistory->m_iCapacity = 2 * kPerThread;

  std::atomic<int> iProducing{2};
  // The storage thread runs the jobs as they come until both producers
  // are done, then whatever is left.
  std::thread storage([&] {
    while (iProducing.load() > 0) {
      (void)pStorage->Poll();
      std::this_thread::yield();
    }
    while (pStorage->GetQueueLength() > 0) (void)pStorage->Poll();
  });
  auto produce = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      SLocationPacket location;
      location.m_iDeviceID = kOwn;
      location.m_iFlags = SLocationPacket::LPF_POSITION;
      SBinaryPacketFields* p = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
      if (!p || !p->AllocateLocationPacket(location) || !p->GetLocationPacket(location)) {
        ADD_FAILURE() << "no location packet";
        if (p) hub->ReturnPacket(p);
        break;
      }
      p->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
      (void)hub->DistributeDeviceLocation(location, p, true);
    }
    --iProducing;
  };
  std::thread first(produce);
  std::thread second(produce);
  first.join();
  second.join();
  storage.join();

  const std::vector<std::string> vEvents = pHistory->Events();
  int iLogged = 0;
  for (const std::string& s : vEvents) iLogged += s == "location 1" ? 1 : 0;
  EXPECT_EQ(2 * kPerThread, iLogged);
  // Nothing logged after the last write waits for a flush that never comes.
  ASSERT_FALSE(vEvents.empty());
  EXPECT_EQ("written", vEvents.back());
  EXPECT_FALSE(hub->IsLocationsFlushPending());
  hub->UnregisterCaptureDevices();
}

}  // namespace
