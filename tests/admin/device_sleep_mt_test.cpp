// One managed device's notifications on two input threads while its jobs
// run on a scheduler thread and a page edits its entry: every command is
// counted once, and nothing races (ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "admin/DeviceSleepControl.h"
#include "core/Scheduler.h"

namespace {

constexpr int kThreadedDevice = 4;

// The counters are atomic because the callbacks can come from the reporter, page and scheduler
// threads at the same time. The fixed answers report the device as present, with no port in alarm
// and no backup, so nothing in the owner holds a command back.
class CCountingOwner : public IDeviceSleepOwner {
 public:
  bool HasDevice(int) override { return true; }
  int GetNumDeviceInputPortsInAlarmState(int) override { return 0; }
  void DistributeDeviceEvent(const SCaptureDeviceEvent&) override { ++m_iEvents; }
  void SendSleepCommand(SCaptureDeviceCommand&) override { ++m_iCommands; }
  bool IsBackingUpDeviceRecordings(int) override { return false; }
  bool SaveSleepSettings() override {
    ++m_iSaves;
    return true;
  }
  CStickyPtr<IXMLLogger> GetSleepLogger() override { return CStickyPtr<IXMLLogger>(); }
  std::atomic<int> m_iEvents{0}, m_iCommands{0}, m_iSaves{0};
};

TEST(DeviceSleepThreads, NotificationsJobsAndEditsOfOneDeviceAtOnce) {
  CSleepableDevicesMap map;
  CCountingOwner owner;
  CStickyPtr<IScheduler> pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
  CDeviceSleepControl control(map, owner);
  control.SetScheduler(pScheduler.Get());
  SSleepManagementFields fields;
  fields.m_eAction = SMA_REPEATING;
  fields.m_iMinutes = 5;
  fields.m_iPortWakeupMinutes = 0;
  // A wake-up test is due 5 + 1 = 6 minutes after a disconnect. A run shorter than that gets its
  // oversleep events from the page thread alone, which the exact event count at the end relies on.
  fields.m_iMaxWakeupMinutes = 1;
  map.ManageSleepForDevice(kThreadedDevice, fields);

  std::atomic<bool> bStop{false};
  std::thread scheduler([&] {
    while (!bStop.load()) {
      (void)pScheduler->Poll();
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 300;
  auto reporter = [&](bool bPortWakeup) {
    for (int i = 0; i < kRounds; ++i) {
      CCaptureDeviceStatus status;
      status.m_iDeviceID = kThreadedDevice;
      status.m_bPortWakeup = bPortWakeup;
      control.HandleDeviceStatus(status);
      CCaptureDeviceStatusExtension extension;
      extension.m_iDeviceID = kThreadedDevice;
      extension.SetPartialBatteryPower(i / 1000.0);
      control.HandleStatusExtension(extension);
      SCaptureDeviceEvent event;
      event.m_iDeviceID = kThreadedDevice;
      // Alternating the two events queues and drops wake-up tests while the scheduler polls. The
      // last round, i = 299, is odd and so ends on a disconnect.
      event.m_eType = (i % 2) ? SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED : SCaptureDeviceEvent::EVT_DEVICE_CONNECTED;
      control.HandleDeviceEvent(event);
    }
  };
  std::thread first(reporter, false);
  std::thread second(reporter, true);
  std::thread page([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      control.HandleSleepManagementEntryChange(kThreadedDevice, fields);
      control.SetDeviceToSleep(kThreadedDevice);
      control.HandleDeviceOversleep(kThreadedDevice);
    }
  });
  // The threads that feed the control finish first, while the scheduler still polls. The scheduler
  // stops after them, so the checks below run with no other thread active.
  first.join();
  second.join();
  page.join();
  bStop.store(true);
  scheduler.join();
  // Taking the scheduler away has to remove the jobs still pending for the device; the queue
  // printed next must not mention one.
  control.SetScheduler(nullptr);
  char szQueue[4096] = {0};
  (void)pScheduler->PrintQueue(szQueue, sizeof(szQueue));
  EXPECT_EQ(std::string(szQueue).find("device"), std::string::npos) << szQueue;
  // Edits restart the count; what the device was told since the last one is
  // what the entry holds, never more than was sent.
  const SSleepManagementFields back = map.GetSleepingStateForDevice(kThreadedDevice, mu::STimeComponents())->GetFields();
  EXPECT_LE(back.m_iNumShutdowns, owner.m_iCommands.load());
  // The page loop alone asks for sleep 300 / 10 = 30 times, so this is the lower bound whatever
  // the reporters add.
  EXPECT_GE(owner.m_iCommands.load(), kRounds / 10);
  EXPECT_EQ(owner.m_iEvents.load(), kRounds / 10);
}

}  // namespace
