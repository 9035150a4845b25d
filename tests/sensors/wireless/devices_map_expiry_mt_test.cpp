// A wireless-sensor device that expires (the map cleared, or its time-out)
// while the receive thread is still setting a port from its last report:
// the expiry withdraws the ports after that report's changes, never before,
// so no port stays behind for a device that left the map.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "support/core/hand_clock.h"
#include "tests/sensors/wireless/wireless_rig.h"

using namespace wstest;
using namespace wsensor;

namespace {

// Holds the first input port set after Arm until Let, and only then notes it.
class CHoldingPorts : public CRecordingPorts {
 public:
  void Arm() { m_bArmed.store(true); }
  bool WaitUntilHeld() { return m_evHeld.Wait(30000); }
  void Let() { (void)m_evLet.Signal(); }
  void SetInputPort(const std::wstring& wsName, int iValue, int iNormal) override {
    if (m_bArmed.exchange(false)) {
      (void)m_evHeld.Signal();
      (void)m_evLet.Wait(30000);
    }
    CRecordingPorts::SetInputPort(wsName, iValue, iNormal);
  }

 private:
  std::atomic<bool> m_bArmed{false};
  CWinEvent m_evHeld;
  CWinEvent m_evLet;
};

TEST(WSDevicesMapExpiry, AReportUnderWayEndsBeforeTheExpiryWithdrawsThePorts) {
  vrxtest::CHandClock clock;
  CStickyPtr<CScheduler> pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(&clock));
  CRecordingSender sender;
  auto pPorts = std::make_shared<CHoldingPorts>();
  CWSDevicesMap map;
  map.SetWiredSender(&sender);
  map.SetScheduler(pScheduler.Get());
  map.SetPorts(pPorts);
  ReportFrom(map, 0x0012, WSP_LIST, PropertyList({{5, U16(20)}, {15, Text("Gate", 32)}, {42, {static_cast<uint8_t>(-80)}}}));

  // The low-signal alarm's port is set on the receive thread and held there
  // while the map is cleared on another.
  pPorts->Arm();
  std::thread receiver([&] { ReportFrom(map, 0x0012, WSP_LIST, PropertyList({{29, U16(0x0200)}})); });
  ASSERT_TRUE(pPorts->WaitUntilHeld());
  std::atomic<bool> bCleared{false};
  std::thread clearer([&] {
    map.Clear();
    bCleared.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(bCleared.load()) << "the expiry did not wait for the report under way";
  pPorts->Let();
  receiver.join();
  clearer.join();
  EXPECT_EQ(pPorts->PresentText(), "") << "a port stayed for a device the map let go";
  map.ReleaseResources();
  (void)pScheduler->AbortAll();
}

}  // namespace
