// The camera's analogue gain and its blue and red colour balance, as the
// light adjustment drives them. The video capture implements it over the
// sensor's V4L2 controls.
#pragma once

class IColorGainController {
 public:
  virtual ~IColorGainController() = default;
  // Each returns false when the control cannot be read or set.
  virtual bool GetGainValue(int& iValue) = 0;
  virtual bool SetGainValue(int iValue) = 0;
  virtual bool GetBlueBalanceValue(int& iValue) = 0;
  virtual bool SetBlueBalanceValue(int iValue) = 0;
  virtual bool GetRedBalanceValue(int& iValue) = 0;
  virtual bool SetRedBalanceValue(int iValue) = 0;
};
