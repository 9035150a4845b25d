// "Start Recording" and "Stop Recording" for this unit's own device go to
// the recorders, never to the device's command handler (which would answer
// them as unimplemented): at once without a local-storage thread, else on
// the local-storage scheduler; a stop names its recording by the command's
// index; both carry the manual reason. Other storage commands still reach
// the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;

// Notes "start d<device> v<video> a<audio> r<reasons>" and "stop <id>
// r<reasons>"; a start answers identities 7, 8, ...; a stop of an unknown
// identity answers false.
class CNotingRecorders : public vrxtest::CTestRecorders {
 public:
  int SetupRecorder(const SCaptureDeviceCommand& command, unsigned int uReasons) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vNotes.push_back("start d" + std::to_string(command.m_iDeviceID) + " v" +
                       std::to_string(command.m_iVideoChannel) + " a" + std::to_string(command.m_iAudioChannel) +
                       " r" + std::to_string(uReasons));
    m_vRunning.push_back(m_iNextID);
    return m_iNextID++;
  }
  bool StopRecording(int iRecordingID, bool, unsigned int uReasons) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vNotes.push_back("stop " + std::to_string(iRecordingID) + " r" + std::to_string(uReasons));
    for (auto it = m_vRunning.begin(); it != m_vRunning.end(); ++it)
      if (*it == iRecordingID) {
        m_vRunning.erase(it);
        return true;
      }
    return false;
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vNotes;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vNotes;
  std::vector<int> m_vRunning;
  int m_iNextID = 7;
};

class CNotingServices : public IHubServicesFactory {
 public:
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  CNotingRecorders& Recorders() { return *m_pRecorders.Get(); }

 private:
  CStickyPtr<CNotingRecorders> m_pRecorders{new AutoDeleteThreadObjectImpl<CNotingRecorders>()};
};

SCaptureDeviceCommand Recording(SCaptureDeviceCommand::ECommandType eType, int iIndex) {
  SCaptureDeviceCommand command;
  command.m_eType = eType;
  command.m_iDeviceID = 5;
  command.m_eMachineRole = MR_DEVICE;
  command.m_iVideoChannel = 0;
  command.m_iAudioChannel = -1;
  command.m_iIndex = iIndex;
  return command;
}

class RecordingCommandsTest : public testing::Test {
 protected:
  RecordingCommandsTest() : m_hub(&m_clock, &m_services) {
    m_pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(5, L"Cam"));
    m_hub->RegisterCaptureDeviceHandler(m_pDevice.Get());
  }
  CHubTestClock m_clock;
  CNotingServices m_services;
  CTestHubInstance m_hub;
  CStickyPtr<CTestCaptureDevice> m_pDevice;
};

TEST_F(RecordingCommandsTest, StartAndStopReachTheRecordersWithAndWithoutAStorageThread) {
  for (const bool bQueued : {false, true}) {
    SCOPED_TRACE(bQueued ? "queued" : "at once");
    if (bQueued) m_hub->EnqueueLocalStorageCommands(true);
    const size_t nBefore = m_services.Recorders().Notes().size();
    const int iID = bQueued ? 8 : 7;
    ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(Recording(SCaptureDeviceCommand::CMD_START_RECORDING, -1), nullptr));
    ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(Recording(SCaptureDeviceCommand::CMD_STOP_RECORDING, iID), nullptr));
    // A stop of a recording that does not run changes nothing and is logged.
    ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(Recording(SCaptureDeviceCommand::CMD_STOP_RECORDING, 99), nullptr));
    if (bQueued) {
      // Nothing runs on the connection's thread: the storage thread does it.
      EXPECT_EQ(m_services.Recorders().Notes().size(), nBefore);
      (void)m_hub->GetLocalStorageScheduler()->Poll();
    }
    const std::vector<std::string> vNotes = m_services.Recorders().Notes();
    ASSERT_EQ(vNotes.size(), nBefore + 3);
    EXPECT_EQ(vNotes[nBefore], "start d5 v0 a-1 r1");
    EXPECT_EQ(vNotes[nBefore + 1], "stop " + std::to_string(iID) + " r1");
    EXPECT_EQ(vNotes[nBefore + 2], "stop 99 r1");
    EXPECT_TRUE(m_pDevice->Commands().empty());
  }
  EXPECT_EQ(m_hub.Logger().Count("No such recording to stop"), 2);
}

TEST_F(RecordingCommandsTest, OtherStorageCommandsStillReachTheDevice) {
  SCaptureDeviceCommand list;
  list.m_eType = SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST;
  list.m_iDeviceID = 5;
  ASSERT_TRUE(m_hub->EnqueueLocalStorageCommand(list, nullptr));
  ASSERT_EQ(m_pDevice->Commands().size(), 1u);
  EXPECT_TRUE(m_services.Recorders().Notes().empty());
}

TEST(RecordingCommandsWithoutRecorders, AreLoggedAndNotHandedToTheDevice) {
  CHubTestClock clock;
  CTestHubInstance hub(&clock);
  CStickyPtr<CTestCaptureDevice> pDevice(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(5, L"Cam"));
  hub->RegisterCaptureDeviceHandler(pDevice.Get());
  ASSERT_TRUE(hub->EnqueueLocalStorageCommand(Recording(SCaptureDeviceCommand::CMD_START_RECORDING, -1), nullptr));
  EXPECT_TRUE(pDevice->Commands().empty());
  EXPECT_EQ(hub.Logger().Count("No recorders for the recording command"), 1);
  // And the hub names what its factory (none here) did not make.
  const std::vector<std::string> vMissing = hub->GetMissingServices();
  EXPECT_NE(std::find(vMissing.begin(), vMissing.end(), "recorders"), vMissing.end());
  EXPECT_NE(std::find(vMissing.begin(), vMissing.end(), "streaming map"), vMissing.end());
}

}  // namespace
