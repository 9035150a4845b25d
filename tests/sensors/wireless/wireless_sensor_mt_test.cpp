// The wireless-sensor driver and map under threads: the receive thread
// stores and drops devices from a stream of reports (with broken frames
// that empty the map), the scheduler's thread runs time-outs, pings and
// probes on a clock it moves, two page threads look devices up and read
// their properties, and a command thread sets output ports by name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Scheduler.h"
#include "support/core/hand_clock.h"
#include "tests/sensors/sensor_pages.h"
#include "tests/sensors/wireless/wireless_rig.h"

using namespace wstest;
using namespace wsensor;

namespace {

// An endless dongle: reports of 16 sensors, every 50th frame broken; it
// ends the loop after iFrames frames.
class CStreamWire : public CWireStub {
 public:
  explicit CStreamWire(int iFrames) : m_iFrames(iFrames) {}
  // Not owned. It must be set before the extension starts, since Receive calls through it without
  // a check when the stream runs out.
  CWSControlWebExtension* m_pExt = nullptr;
  // Atomic because the receive thread counts while the test's own thread reads.
  std::atomic<int> m_iGood{0}, m_iBad{0};
  int Receive(void* pBuffer, int iSize) override {
    // A frame is built only once the previous one is fully handed over, so a frame longer than
    // iSize spans several calls and the wire never mixes two frames.
    if (m_vPending.empty()) {
      // Reached only after the last frame's final byte was taken, so no frame is cut off by the
      // stop request.
      if (m_iMade == m_iFrames) {
        m_pExt->RequestStop();
        return 0;
      }
      Next();
    }
    const int n = std::min<int>(iSize, static_cast<int>(m_vPending.size()));
    std::copy(m_vPending.begin(), m_vPending.begin() + n, static_cast<uint8_t*>(pBuffer));
    m_vPending.erase(m_vPending.begin(), m_vPending.begin() + n);
    return n;
  }
  EReconnectResult Reconnect() override { return ReconnectStarted; }

 private:
  void Next() {
    // Sixteen addresses, 0x10 to 0x1F, come round in turn: frame 0 is from 0x10 (named S16), frame
    // 17 from 0x11 (S17).
    const int i = m_iMade++;
    const int iAddress = 0x10 + i % 16;
    const std::string sName = "S" + std::to_string(iAddress);
    TBytes vList;
    auto add = [&](int iID, const TBytes& v) {
      vList.push_back(static_cast<uint8_t>(v.size()));
      vList.push_back(static_cast<uint8_t>(iID));
      vList.insert(vList.end(), v.begin(), v.end());
    };
    // 3 does not divide 16, so a sensor's value changes from round to round: address 0x10 sends 1
    // in frame 0 and 2 in frame 16.
    add(5, U16(1 + i % 3));
    add(15, Text(sName, 32));
    // The parity of i is that of the address, so a sensor keeps its text: even addresses send
    // Door, odd ones Gate. Eight sensors therefore share each name that the command thread sets.
    add(21, Text(i % 2 ? "Gate" : "Door", 16));
    add(16, U16(0x0400 | 0x1000 | (i % 4 ? 0x0080 : 0)));
    add(29, U16(i % 5 ? 0x0200 : 0));
    // Runs from -70 to -99, sent as one two's-complement byte: -70 goes out as 0xBA.
    add(41, {static_cast<uint8_t>(-70 - i % 30)});
    add(42, {static_cast<uint8_t>(-80)});
    if (i % 7 == 0) add(3, U16(0x40 + i % 8));
    // Frames 49, 99 and so on up to 2999: 60 broken frames out of 3000.
    const bool bBad = i % 50 == 49;
    // Only the checksum of a broken frame is forced; its length still matches its data, so the
    // next frame starts where a reader expects it.
    m_vPending = Frame(WMT_PROPERTY_REPORT, WSP_LIST, iAddress, vList, bBad ? 0x7F : -1);
    (bBad ? m_iBad : m_iGood).fetch_add(1);
  }
  int m_iFrames;
  int m_iMade = 0;
  TBytes m_vPending;
};

bool ReadDevicesPage(CWSControlWebExtension* pExt, CWSControlSessionContext*, IWebServerExtContext* pContext,
                     const std::string&, CURLParamsMap&) {
  // The shared pointer keeps the map alive until the page is written, whatever the other threads
  // do meanwhile.
  std::shared_ptr<CWSDevicesMap> pMap = pExt->GetDevicesMap();
  if (!pMap) return false;
  // Room for 64 is ample, as the stream uses 16 addresses.
  uint16_t ausAddresses[64];
  const int n = pMap->GetDevices(ausAddresses, 64);
  std::string sPage;
  for (int i = 0; i < n; ++i) {
    CStickyScope scope;
    // The addresses are a snapshot: the receive thread may drop a device between the listing and
    // this lookup, so a null is normal and skipped.
    CWSDevice* pDevice = pMap->GetDevice(ausAddresses[i], scope);
    if (!pDevice) continue;
    std::string sName;
    (void)pDevice->Props().GetString(WSP_DEVICE_NAME, sName);
    sPage += sName + " " + std::to_string(pDevice->GetNetworkTimeoutSeconds()) + "\n";
  }
  return pContext->Write(sPage.data(), static_cast<int>(sPage.size())) >= 0;
}

TEST(WirelessSensorThreads, ReceivePagesJobsAndPortCommandsRunTogether) {
  // Clock, scheduler and wire are declared before the extension that is given pointers to them, so
  // they are destroyed after it.
  vrxtest::CHandClock clock;
  CStickyPtr<CScheduler> pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(&clock));
  CStreamWire wire(3000);
  auto pPorts = std::make_shared<CRecordingPorts>();
  CStickyPtr<CWSControlWebExtension> pExt(new AutoDeleteThreadObjectImpl<CWSControlWebExtension>());
  wire.m_pExt = pExt.Get();
  pExt->SetWireClock(std::make_shared<wstest::CNoWireWaits>());
  pExt->SetWireConnection(&wire);
  pExt->GetDevicesMap()->SetScheduler(pScheduler.Get());
  pExt->GetDevicesMap()->SetPorts(pPorts);
  SWSPageHandlers pages;
  pages.apfnGet[1] = &ReadDevicesPage;
  pExt->SetPageHandlers(pages);

  std::atomic<bool> bDone{false};
  std::atomic<int> iSetsSent{0};
  std::thread scheduler([&] {
    // No sleep between passes: the hand clock runs far ahead of real time, so timed jobs come due
    // while reports still stream in.
    while (!bDone.load()) {
      clock.Advance(1000000);
      (void)pScheduler->Poll();
    }
  });
  auto pageThread = [&] {
    while (!bDone.load()) {
      sensortest::CPageContext context;
      (void)pExt->Get(&context, "/main_devices", true);
    }
  };
  std::thread page1(pageThread), page2(pageThread);
  std::thread command([&] {
    while (!bDone.load()) {
      if (pExt->SetPortValue(L"Gate", 1)) iSetsSent.fetch_add(1);
      (void)pExt->SetPortValue(L"Door", 0);
    }
  });
  // The other threads already run here, so page reads and port commands also meet a map with no
  // devices yet.
  ASSERT_TRUE(pExt->Start());
  ASSERT_TRUE(pExt->WaitForStopped(120000));
  // The loops end only on this flag, so it must be set before the joins.
  bDone.store(true);
  scheduler.join();
  page1.join();
  page2.join();
  command.join();
  // Compared after the receive loop has stopped, when neither count can still move.
  EXPECT_EQ(pExt->Counters().crcfaults.load(), wire.m_iBad.load());
  // Without this, the comparison above would also hold for a stream with no broken frame.
  EXPECT_GT(wire.m_iBad.load(), 0);
  pExt->Close();
  EXPECT_EQ(pPorts->PresentText(), "") << "closing withdrew every port";
  (void)pScheduler->AbortAll();
}

}  // namespace
