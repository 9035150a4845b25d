// The QMI manager's two threads: the main thread (the socket listener's
// ReadInput and HandleQMIMessage) against the manager's thread (its waits
// for replies and its queued handling of responses and indications), and
// late replies racing the requests after them.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "records/ConnectionParameters.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"
#include "support/links/qmi_rig.h"

namespace {

using vrxtest::CRigQMIManager;

class QMIManagerMT : public testing::Test {
 protected:
  QMIManagerMT() : m_Interface(m_Rig.m_pDriver) {
    m_Board.SetLogger(&m_Logger);
    m_pManager = new AutoDeleteThreadObjectImpl<CRigQMIManager>(&m_Clock);
    m_pManager->AddRef();
    m_pManager->SetCaptureDevice(&m_Board);
    m_pManager->SetConnectionParams(&m_Params);
    m_pManager->SetXMLLogger(&m_Logger);
    m_pManager->m_fnTerminate = [this] { m_Board.Terminate(); };
  }
  ~QMIManagerMT() override {
    m_pManager->SetModemInterface(nullptr);
    m_Rig.m_pDriver->ReleaseAllResources();
    m_pManager->ReleaseResources();
    m_pManager->Release();
    m_Board.SetLogger(nullptr);
  }
  void Wire() {
    // The network calls are recorded: no interface of the machine changes.
    m_pManager->SetModemInterface(&m_Interface);
    m_Rig.m_pDriver->SetConnectionManagement(m_pManager);
  }

  vrxtest::CHandClock m_Clock;
  vrxtest::CTestBoard m_Board;
  vrxtest::CRecordingXMLLogger m_Logger{IBaseLogger::Status};
  SApplicationConnectionParams m_Params;
  vrxtest::CQMIRig m_Rig;
  vrxtest::CRecordingQMIInterface m_Interface;
  CRigQMIManager* m_pManager = nullptr;
};

TEST_F(QMIManagerMT, IndicationsDuringAWholeCallAreEachHandledOnce) {
  ASSERT_TRUE(m_Rig.Start({"--searching", "3"}));
  Wire();
  constexpr int kIndications = 200;
  // Once the call is up, a thread of the test has the model send them while
  // the manager polls the connection and handles what comes.
  std::thread flood;
  const long long llGiveUp = m_Clock.GetMonotonicMicroseconds() + 600LL * 1000 * 1000;
  m_pManager->m_fnDone = [&](CRigQMIManager& m) {
    if (m.IsNetworkConnected() && !flood.joinable())
      flood = std::thread([&] {
        for (int i = 0; i < kIndications; ++i) (void)m_Rig.m_Sim.Command("ind 3 0x0099 " + std::string(i % 2 ? "AB" : "CD"));
      });
    const int iSeen = m_Logger.Count("QMI Indication from service 3 message 0x0099: AB") +
                      m_Logger.Count("QMI Indication from service 3 message 0x0099: CD");
    return iSeen >= kIndications || m_Clock.GetMonotonicMicroseconds() > llGiveUp;
  };
  m_pManager->Manage();
  ASSERT_TRUE(flood.joinable());
  flood.join();
  EXPECT_EQ(kIndications / 2, m_Logger.Count("QMI Indication from service 3 message 0x0099: AB"));
  EXPECT_EQ(kIndications / 2, m_Logger.Count("QMI Indication from service 3 message 0x0099: CD"));
  EXPECT_EQ(0u, m_pManager->GetDroppedMessages());
  EXPECT_FALSE(m_pManager->HasScheduler());
  EXPECT_EQ(1u, m_Interface.Calls().size());
}

TEST_F(QMIManagerMT, LateRepliesNeverFillTheSlotOfTheNextRequest) {
  ASSERT_TRUE(m_Rig.Start());
  Wire();
  CQMIConnectionManagement& m = *m_pManager;
  int iChecked = 0;
  for (int i = 0; i < 100; ++i) {
    // A wait too short for most replies, then one long enough.
    (void)m.SendMsg(qmi::SVC_DMS, 0x0023, 0, nullptr, 1);
    const unsigned short wNext = i % 2 ? 0x0021 : 0x0022;
    if (!m.SendMsg(qmi::SVC_DMS, wNext, 0, nullptr, 2000)) continue;
    ASSERT_EQ(wNext, qmi::MessageID(m.GetReply()));
    unsigned short wLength = 0;
    const unsigned char* p = m.GetReplyTlv(0x01, wLength);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(i % 2 ? "Sierra Wireless, Incorporated" : "MC7354",
              std::string(reinterpret_cast<const char*>(p), wLength));
    ++iChecked;
  }
  EXPECT_EQ(100, iChecked);
}

}  // namespace
