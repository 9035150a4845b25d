// The fixture of the QMI manager's tests against the QMI modem model: a
// board of the test's kind (TBoard, a CTestBoard) with a recording logger,
// a sending scheduler nobody polls unless the test does, the connection
// parameters, the rig (support/links/qmi_rig.h) and a manager whose waits
// move the hand clock. Run starts the model and runs Manage until the
// test's condition holds on the manager's thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/Scheduler.h"
#include "records/ConnectionParameters.h"
#include "support/core/recording_xml_logger.h"
#include "support/links/qmi_rig.h"

namespace vrxtest {

template <class TBoard>
class CQMIManagerFixture : public testing::Test {
 protected:
  CQMIManagerFixture() : m_Interface(m_Rig.m_pDriver) {
    m_Board.SetLogger(&m_Logger);
    m_pSending->AddRef();
    m_pManager = new AutoDeleteThreadObjectImpl<CRigQMIManager>(&m_Clock);
    m_pManager->AddRef();
    m_pManager->SetCaptureDevice(&m_Board);
    m_pManager->SetConnectionParams(&m_Params);
    m_pManager->SetSendingScheduler(m_pSending);
    m_pManager->m_fnTerminate = [this] { m_Board.Terminate(); };
  }
  ~CQMIManagerFixture() override {
    m_pManager->SetModemInterface(nullptr);
    m_Rig.m_pDriver->ReleaseAllResources();
    m_pManager->Release();
    m_Board.SetLogger(nullptr);
    (void)m_pSending->AbortAll();
    m_pSending->Release();
  }
  // Runs Manage until fnDone holds (on the manager's thread) or ten minutes
  // of the hand clock passed.
  void Run(EModemDeviceType eType, std::vector<std::string> vSim, std::function<bool(CRigQMIManager&)> fnDone) {
    ASSERT_TRUE(m_Rig.Start(std::move(vSim)));
    m_Interface.m_eType = eType;
    m_pManager->SetModemInterface(&m_Interface);
    m_Rig.m_pDriver->SetConnectionManagement(m_pManager);
    const long long llGiveUp = m_Clock.GetMonotonicMicroseconds() + 600LL * 1000 * 1000;
    m_pManager->m_fnDone = [this, fnDone, llGiveUp](CRigQMIManager& m) {
      return fnDone(m) || m_Clock.GetMonotonicMicroseconds() > llGiveUp;
    };
    m_pManager->Manage();
    // The model ends after reading what is left: the transcript is whole.
    m_Rig.m_Sim.Stop();
  }
  std::vector<std::string> Requests() { return m_Rig.Requests(); }
  bool Warned(const std::string& s) { return m_Logger.Count(s) > 0; }
  // The unit's requests of service:message with their TLV areas in hex.
  std::vector<std::string> AreasOf(int iService, int iMessage) {
    std::vector<std::string> v;
    for (const auto& f : ReadQMIFrames(m_Rig.Transcript()))
      if (f.chFrom == 'U' && f.Service() == iService && f.MessageID() == iMessage)
        v.push_back(qmi::TLVAreaHex(f.vBytes.data()));
    return v;
  }

  CHandClock m_Clock;
  TBoard m_Board;
  CRecordingXMLLogger m_Logger{IBaseLogger::Status};
  IScheduler* m_pSending = new AutoDeleteThreadObjectImpl<CScheduler>();
  SApplicationConnectionParams m_Params;
  CQMIRig m_Rig;
  CRecordingQMIInterface m_Interface;
  CRigQMIManager* m_pManager = nullptr;
};

}  // namespace vrxtest
