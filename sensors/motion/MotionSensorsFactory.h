// The sensors layer's maker of the capture device's sensor extensions
// (app/SensorExtensions.h). It makes the accelerometer's control extension,
// the magnetometer's calibration extension, the motion estimator and the
// ECG front-end (sensors/ecg/).
#pragma once

#include "app/SensorExtensions.h"

class CMotionSensorsFactory final : public ISensorExtensionsFactory {
 public:
  std::unique_ptr<CAccelerometerControlExtension> CreateAccelerometer() override;
  std::unique_ptr<CMagnetometerControlExtension> CreateMagnetometer() override;
  std::unique_ptr<CAccMagLocationCalculator> CreateLocationCalculator() override;
  // Null without the hub, the pins or the device.
  std::unique_ptr<CECG> CreateECG(IHubMediaDistribution* pHub, CGpio* pGpio, CCaptureDeviceBehaviorBase* pDevice,
                                  int iDeviceID) override;
};
