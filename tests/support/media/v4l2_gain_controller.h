// The gain controller the capture object would be, for tests that drive the
// light adjustment without it: a camera node's gain and balance controls
// through a V4L2 session.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

#include "media/ColorGainController.h"
#include "support/platform/v4l2_session.h"

namespace vrxtest {

class CV4L2GainController : public IColorGainController {
 public:
  explicit CV4L2GainController(CV4L2Session& s) : m_s(s) {}
  bool GetGainValue(int& i) override { return Get(V4L2_CID_GAIN, i); }
  bool SetGainValue(int i) override { return Set(V4L2_CID_GAIN, i); }
  bool GetBlueBalanceValue(int& i) override { return Get(V4L2_CID_BLUE_BALANCE, i); }
  bool SetBlueBalanceValue(int i) override { return Set(V4L2_CID_BLUE_BALANCE, i); }
  bool GetRedBalanceValue(int& i) override { return Get(V4L2_CID_RED_BALANCE, i); }
  bool SetRedBalanceValue(int i) override { return Set(V4L2_CID_RED_BALANCE, i); }
  // The control's value; -1 when it cannot be read.
  int Value(uint32_t uId) {
    int i = -1;
    Get(uId, i);
    return i;
  }

 protected:
  // After each control change that the node took.
  virtual void ControlChanged() {}
  CV4L2Session& m_s;

 private:
  bool Get(uint32_t uId, int& i) {
    v4l2_control c = {uId, 0};
    if (m_s.Ioctl(VIDIOC_G_CTRL, &c) != 0) return false;
    i = c.value;
    return true;
  }
  bool Set(uint32_t uId, int i) {
    v4l2_control c = {uId, i};
    if (m_s.Ioctl(VIDIOC_S_CTRL, &c) != 0) return false;
    ControlChanged();
    return true;
  }
};

}  // namespace vrxtest
