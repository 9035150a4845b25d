// The "DIVU" pages under threads: two browsers' page threads read every
// page of a sensor, post its forms and poll its UART input while the
// receive thread stores the sensor's property reports and the bytes its
// line received. Every byte reaches the pollers once, in order within each
// poll's block, and every frame the pages sent is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sensors/wireless/pages/WSPages.h"
#include "tests/sensors/sensor_pages.h"
#include "tests/sensors/wireless/wireless_rig.h"

using namespace wstest;
using namespace wsensor;

namespace {

// Counts whole frames; the send lock keeps each one together.
class CFramesWire : public CWireStub {
 public:
  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_s.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    while (m_s.size() >= 6 && m_s.size() >= 6u + static_cast<uint8_t>(m_s[2])) {
      m_s.erase(0, 6 + static_cast<uint8_t>(m_s[2]));
      ++m_iFrames;
    }
    return iLength;
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iFrames;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_s.size();
  }

 private:
  std::mutex m_mtx;
  std::string m_s;
  int m_iFrames = 0;
};

void Report(CWSControlWebExtension& ext, int iCode, const TBytes& v) { ReportFrom(ext, 18, iCode, v); }

std::string Body(const std::string& sReply) {
  const size_t n = sReply.find("\r\n\r\n");
  return n == std::string::npos ? std::string() : sReply.substr(n + 4);
}

TEST(DIVUPagesThreads, PageThreadsPostAndPollWhileReportsArrive) {
  CFramesWire wire;
  CStickyPtr<CWSControlWebExtension> pExt(new AutoDeleteThreadObjectImpl<CWSControlWebExtension>());
  pExt->SetPageHandlers(kDIVUPages);
  pExt->SetWireConnection(&wire);
  Report(*pExt.Get(), WSP_LIST, {33, 15, 'Y', 'a', 'r', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 2, 16, 0x01, 0x02});
  // Fewer bytes than the ring holds: none is dropped for want of room.
  constexpr int kUARTBytes = 4000;
  std::atomic<bool> bReceiving{true};
  std::mutex mtxPolled;
  std::vector<std::string> vPolled;
  auto poll = [&](sensortest::CPageContext& context) {
    if (!pExt->Get(&context, "/uart_input?address=18", true)) return;
    const std::string s = Body(context.Written());
    if (s.empty()) return;
    std::lock_guard<std::mutex> lock(mtxPolled);
    vPolled.push_back(s);
  };

  std::thread receive([&] {
    for (int i = 0; i < kUARTBytes; i += 50) {
      TBytes v;
      for (int k = i; k < i + 50; ++k) v.push_back(static_cast<uint8_t>(k % 251));
      Report(*pExt.Get(), WSP_UART_DATA, v);
      Report(*pExt.Get(), WSP_LIST, {2, 16, static_cast<uint8_t>(i & 0xFF), 0x02, 1, 41, static_cast<uint8_t>(-(i % 90))});
    }
    bReceiving.store(false);
  });
  auto browser = [&](int iSeed) {
    int iRound = 0;
    while (bReceiving.load() || iRound < 5) {
      for (const char* szPage : {"/main_devices", "/edit_general_device?address=18", "/edit_ports?address=18",
                                 "/edit_accelerometer?address=18", "/edit_signal_params?address=18",
                                 "/edit_uart_params?address=18", "/uart_in?address=18"}) {
        EXPECT_TRUE(sensortest::Has(sensortest::GetPage(*pExt.Get(), szPage), "HTTP/1.1 200")) << szPage;
      }
      const std::string sBody = "address=18&devname=B" + std::to_string(iSeed) + "&has_uart=on&inp_poll_time=" +
                                std::to_string(iRound + 1) + "&outtext=abc&min_rssi=" + std::to_string(iRound % 100);
      for (int i = 0; i < kWSPostPagesCount; ++i) {
        sensortest::CPageContext context;
        EXPECT_TRUE(pExt->Post(&context, kWSPostPagePaths[i], sBody.data(), static_cast<int>(sBody.size())));
      }
      sensortest::CPageContext context;
      poll(context);
      ++iRound;
    }
  };
  std::thread first(browser, 1), second(browser, 2);
  receive.join();
  first.join();
  second.join();
  sensortest::CPageContext last;
  poll(last);

  // Each poll took one contiguous block; together they hold every byte.
  size_t nTotal = 0;
  for (const std::string& s : vPolled) {
    nTotal += s.size();
    for (size_t i = 1; i < s.size(); ++i)
      ASSERT_EQ(static_cast<uint8_t>(s[i]), static_cast<uint8_t>((static_cast<uint8_t>(s[i - 1]) + 1) % 251));
  }
  EXPECT_EQ(nTotal, static_cast<size_t>(kUARTBytes));
  EXPECT_GT(wire.Frames(), 0);
  EXPECT_EQ(wire.Pending(), 0u) << "a frame left half-sent";
  pExt->Close();
}

}  // namespace
