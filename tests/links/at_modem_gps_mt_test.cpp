// The AT modem manager's GPS threads: the NMEA reads on the modem thread
// against the device's parser on the sending scheduler's thread, and
// EnableGPS from a third thread while the reads go on. The schedulers run
// on a hand clock; each thread polls its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/Scheduler.h"
#include "links/modems/ModemConnectionManagement.h"
#include "records/ConnectionParameters.h"
#include "support/core/hand_clock.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/gps_observer.h"
#include "support/links/scripted_port.h"

namespace {

// A fix each time the port is read, its time moving on.
std::string Fix(int i) {
  char szBody[96];
  std::snprintf(szBody, sizeof(szBody), "GPGGA,%02d%02d%02d.00,4807.%04d,N,01131.0020,E,1,08,0.9,545.4,M,46.9,M,,",
                12, (i / 60) % 60, i % 60, i % 10000);
  unsigned char uSum = 0;
  for (const char* p = szBody; *p; ++p) uSum = static_cast<unsigned char>(uSum ^ static_cast<unsigned char>(*p));
  char szLine[128];
  std::snprintf(szLine, sizeof(szLine), "$%s*%02X\r\n", szBody, uSum);
  return szLine;
}

class ATModemGPSThreads : public testing::Test {
 protected:
  ATModemGPSThreads() {
    m_board.SetLogger(&m_logger);
    m_board.SetGPSObserver(&m_observer);
    m_board.ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_bGPSEnable = true; });
    // Never used up, however long the other threads keep the reads going.
    m_at.m_fnMore = [] { return std::string("\r\nOK\r\n"); };
    m_nmea.m_fnMore = [this] { return Fix(m_iFixes++); };
    m_pPrivate->AddRef();
    m_pSending->AddRef();
    m_pManager = vrxtest::MakeManager<vrxtest::CWaitCountingManager>(&m_clock, &m_board, &m_params, &m_logger);
    m_pManager->SetSendingScheduler(m_pSending);
    m_pManager->SetPrivateScheduler(m_pPrivate);
    m_pManager->SetModemInterfaces(&m_ports);
    EXPECT_TRUE(m_pManager->OpenATConnection());
    m_pManager->SetGPSSettings(true, false, 0);
  }
  ~ATModemGPSThreads() override {
    (void)m_pPrivate->AbortAll();
    (void)m_pSending->AbortAll();
    vrxtest::DropManager(m_pManager);
    m_board.SetGPSObserver(nullptr);
    m_board.SetLogger(nullptr);
    m_pPrivate->Release();
    m_pSending->Release();
  }
  // The sending scheduler's thread polls until the modem thread (this one)
  // has seen enough; fnOther runs on a third thread meanwhile.
  void Run(size_t uLocations, const std::function<void(std::atomic<bool>&)>& fnOther,
           const std::function<bool()>& fnOtherDone = [] { return true; }) {
    std::atomic<bool> bStop{false};
    std::thread sending([&] {
      while (!bStop.load()) {
        (void)m_pSending->Poll();
        std::this_thread::yield();
      }
    });
    std::thread other([&] { fnOther(bStop); });
    const auto tmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!fnOtherDone() || m_observer.Locations() < uLocations) && std::chrono::steady_clock::now() < tmEnd) {
      m_clock.Advance(1000LL * 1000);
      (void)m_pPrivate->Poll();
      std::this_thread::yield();
    }
    bStop.store(true);
    other.join();
    sending.join();
    char szPrivate[2048] = {0}, szSending[2048] = {0};
    (void)m_pPrivate->PrintQueue(szPrivate, sizeof(szPrivate));
    (void)m_pSending->PrintQueue(szSending, sizeof(szSending));
    EXPECT_GE(m_observer.Locations(), uLocations)
        << "open " << m_pManager->IsNMEAChannelOpen() << " started " << m_pManager->IsGPSStarted() << " fixes read "
        << m_iFixes << "\nprivate:\n"
        << szPrivate << "\nsending:\n"
        << szSending << m_logger.Dump().substr(0, 3000);
  }

  vrxtest::CHandClock m_clock;
  vrxtest::CTestBoard m_board;
  vrxtest::CRecordingXMLLogger m_logger{IBaseLogger::Status};
  vrxtest::CRecordingGPSObserver m_observer;
  vrxtest::CScriptedPort m_at, m_nmea;
  int m_iFixes = 0;  // made by the NMEA port, on its reading thread
  vrxtest::CScriptedModemPorts m_ports{MDT_05C6_9215, &m_at, &m_nmea};
  IScheduler* m_pPrivate = new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock);
  IScheduler* m_pSending = new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock);
  SApplicationConnectionParams m_params;
  vrxtest::CWaitCountingManager* m_pManager = nullptr;
};

TEST_F(ATModemGPSThreads, NMEAReadsAgainstTheParserOnTheSendingThread) {
  m_pManager->ActivateGPS();
  ASSERT_TRUE(m_pManager->IsNMEAChannelOpen());
  Run(200, [](std::atomic<bool>&) {});
}

TEST_F(ATModemGPSThreads, EnableGPSFromAnotherThreadDuringReads) {
  m_pManager->ActivateGPS();
  ASSERT_TRUE(m_pManager->IsNMEAChannelOpen());
  constexpr int kToggles = 400;
  std::atomic<int> iToggles{0};
  std::atomic<size_t> uAtEnd{0};
  // The reads go on after the last switch: 20 more fixes than at its time.
  Run(
      20,
      [&](std::atomic<bool>& bStop) {
        for (bool bOn = false; !bStop.load() && iToggles.load() < kToggles; bOn = !bOn) {
          m_pManager->EnableGPS(bOn);
          iToggles.fetch_add(1);
          std::this_thread::yield();
        }
        m_pManager->EnableGPS(true);
        uAtEnd.store(m_observer.Locations());
        iToggles.fetch_add(1);
      },
      [&] { return iToggles.load() > kToggles && m_observer.Locations() >= uAtEnd.load() + 20; });
  EXPECT_GT(iToggles.load(), kToggles);
  EXPECT_GE(m_observer.Locations(), uAtEnd.load() + 20);
}

}  // namespace
