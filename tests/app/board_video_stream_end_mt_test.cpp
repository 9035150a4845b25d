// The board's capture device frees the media writer, the codec engine and
// the media host that the "Video Stream" thread uses only after that thread
// has ended. The test holds the thread in its last call into the capture
// (the close of the camera in the stream's cleanup) and ends the device on
// a thread of its own: the end must not complete while the stream thread is
// held, and once it completes the thread has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Locks.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "platform/V4L2Access.h"
#include "platform/V4L2StandIn.h"
#include "support/app/board_unit_rig.h"

namespace {

// The unit's own capture stand-in (the sensor), put in place for the
// process, whose first close after Hold waits until Let.
class CHeldCaptureAccess : public IV4L2Access {
 public:
  CHeldCaptureAccess() : m_standIn({plat::MakeStandInNode(plat::EV4L2StandInKind::SENSOR)}) {
    plat::SetV4L2AccessForTesting(this);
  }
  ~CHeldCaptureAccess() override {
    Let();
    plat::SetV4L2AccessForTesting(nullptr);
  }
  CHeldCaptureAccess(const CHeldCaptureAccess&) = delete;
  CHeldCaptureAccess& operator=(const CHeldCaptureAccess&) = delete;

  void Hold() { m_bHold = true; }
  bool WaitUntilHeld(unsigned long ulMilliseconds) { return m_evHeld.Wait(ulMilliseconds); }
  void Let() { (void)m_evLet.Signal(); }

  int Open(const char* szDevicePath, int iFlags) override { return m_standIn.Open(szDevicePath, iFlags); }
  int Close(int iFd) override {
    if (m_bHold.exchange(false)) {
      (void)m_evHeld.Signal();
      (void)m_evLet.Wait(INFINITE_TIMEOUT);
    }
    return m_standIn.Close(iFd);
  }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override {
    return m_standIn.Ioctl(iFd, ulRequest, pArgument);
  }
  void* Mmap(size_t uLength, int iProtection, int iFlags, int iFd, off_t llOffset) override {
    return m_standIn.Mmap(uLength, iProtection, iFlags, iFd, llOffset);
  }
  int Munmap(void* pAddress, size_t uLength) override { return m_standIn.Munmap(pAddress, uLength); }
  int Poll(struct pollfd* pFds, nfds_t uCount, int iTimeoutMS) override {
    return m_standIn.Poll(pFds, uCount, iTimeoutMS);
  }

 private:
  plat::CV4L2StandIn m_standIn;
  std::atomic<bool> m_bHold{false};
  CWinEvent m_evHeld;
  CWinEvent m_evLet;
};

TEST(BoardVideoStreamEnd, TheDevicesEndWaitsWhileTheStreamThreadIsHeld) {
  CHeldCaptureAccess access;
  vrxtest::SBoardUnit unit;
  ASSERT_TRUE(unit.bServing);
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "admin", "adminpw",
                            {unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING), monitor.Wait("end")}));
  ASSERT_TRUE(unit.Pump([&] { return vrxtest::VideoStarts(monitor) >= 10; })) << unit.hub.Logger().Dump();
  CStickyPtr<CVideoStream> pStream(unit.pDevice->GetVideoStream());
  ASSERT_NE(pStream.Get(), nullptr);

  // Terminate asks the stream to end; its cleanup then closes the camera
  // and stays there.
  access.Hold();
  unit.hub->DisconnectEverything();
  unit.pDevice->Terminate();
  unit.hub->UnregisterCaptureDevices();
  ASSERT_TRUE(access.WaitUntilHeld(120000)) << "the stream's cleanup never closed the camera";
  ASSERT_FALSE(pStream->WaitForThreadEnd(0)) << "the stream thread is the one held";

  // The last reference goes on another thread, as the device's end may
  // take a while.
  CRevarazCaptureDevice* pDevice = unit.pDevice;
  unit.pDevice = nullptr;
  CWinEvent evEnded;
  std::atomic<bool> bThreadEndedFirst{false};
  std::thread ender([&] {
    pDevice->Release();
    bThreadEndedFirst = pStream->WaitForThreadEnd(0);
    (void)evEnded.Signal();
  });
  // A second is well inside the device's own bound on that wait.
  EXPECT_FALSE(evEnded.Wait(1000)) << "the device was freed under a running stream thread";
  access.Let();
  ender.join();
  EXPECT_TRUE(bThreadEndedFirst.load()) << "the device's end completed before the stream thread ended";
}

}  // namespace
