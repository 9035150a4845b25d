// The light adjustment's own thread on the camera and statistics stand-ins:
// it settles and reports the medians, stops, starts a new thread after the
// old one ended, and keeps its thread through a stop and start in quick
// succession.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "media/LightAdjustment.h"
#include "platform/AewStandIn.h"
#include "platform/V4L2StandIn.h"
#include "support/platform/stand_in_clock.h"
#include "support/media/v4l2_gain_controller.h"
#include "support/platform/v4l2_session.h"

namespace {

// What the light adjustment writes, waited on by the test.
class COutput {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecLines.push_back(s);
    m_cv.notify_all();
  }
  // Waits until a line beginning with sPrefix came after line iFrom; its index.
  int WaitFor(const std::string& sPrefix, size_t uFrom) {
    std::unique_lock<std::mutex> lock(m_mtx);
    int iFound = -1;
    m_cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (size_t i = uFrom; i < m_vecLines.size(); ++i) {
        if (m_vecLines[i].rfind(sPrefix, 0) == 0) {
          iFound = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return iFound;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecLines.size();
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::vector<std::string> m_vecLines;
};

// The camera's controls; every change brings one new frame, so the next
// statistics show it.
class CCameraController : public vrxtest::CV4L2GainController {
 public:
  explicit CCameraController(vrxtest::CV4L2Session& s) : CV4L2GainController(s) { NextFrame(); }

 protected:
  void ControlChanged() override { NextFrame(); }

 private:
  void NextFrame() {
    v4l2_buffer b;
    if (m_s.Dequeue(b) == 0) m_s.Queue(b.index);
  }
};

TEST(LightAdjustmentThread, SettlesStopsAndStartsAgain) {
  vrxtest::CJumpingStandInClock clock;
  plat::CStandInLastFrame lastFrame;
  plat::CV4L2StandIn camera({plat::MakeStandInNode(plat::EV4L2StandInKind::SENSOR)}, &clock, &lastFrame);
  plat::CAewStandIn aew(&lastFrame);
  plat::SetAewAccessForTesting(&aew);
  vrxtest::CV4L2Session s(camera, "/dev/video0");
  v4l2_pix_format f;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, f));
  v4l2_control c = {V4L2_CID_GAIN, 400};
  ASSERT_EQ(0, s.Ioctl(VIDIOC_S_CTRL, &c));
  ASSERT_TRUE(s.Start(2));
  CCameraController controller(s);

  COutput output;
  // Set when the object is gone, after its destructor gave back the
  // statistics node (the output function is the last member to go).
  std::promise<void> gone;
  std::future<void> fGone = gone.get_future();
  struct SGoneMark {
    explicit SGoneMark(std::promise<void>* pGone) : p(pGone) {}
    ~SGoneMark() { p->set_value(); }
    std::promise<void>* p;
  };
  auto pMark = std::make_shared<SGoneMark>(&gone);
  auto* pLa = new AutoDeleteThreadObjectImpl<CLightAdjustment>(
      [&output, pMark](const std::string& sText) { output.Add(sText); });
  pMark.reset();
  pLa->AddRef();
  pLa->SetGainController(&controller);
  pLa->SetFrameParams(640, 480);

  pLa->Start();
  pLa->Start();  // already running: nothing more
  const int iGreen = output.WaitFor("Green ", 0);
  ASSERT_GE(iGreen, 0);
  int iMedians = output.WaitFor("Medians", static_cast<size_t>(iGreen));
  ASSERT_GT(iMedians, iGreen);
  pLa->Stop();
  ASSERT_TRUE(pLa->WaitForThreadEnd(60000));
  EXPECT_GE(output.WaitFor("Light adjustment - Stop\r", 0), 0);

  // A new thread after the old one ended.
  size_t uFrom = output.Count();
  pLa->Start();
  iMedians = output.WaitFor("Medians", uFrom);
  ASSERT_GE(iMedians, 0);
  // Stopped and started again at once: the running thread goes on.
  pLa->Stop();
  pLa->Start();
  uFrom = output.Count();
  ASSERT_GE(output.WaitFor("Medians", uFrom), 0);
  pLa->SetFrameParams(640, 480);  // the same size: no reconfiguration
  pLa->Stop();
  ASSERT_TRUE(pLa->WaitForThreadEnd(60000));
  pLa->Release();
  ASSERT_EQ(std::future_status::ready, fGone.wait_for(std::chrono::seconds(60)));
  plat::SetAewAccessForTesting(nullptr);
}

}  // namespace
