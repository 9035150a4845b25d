// The sensors layer's maker of the capture device's sensor extensions
// (app/SensorExtensions.h). It makes the magnetometer's calibration
// extension and the ECG front-end (sensors/ecg/); the accelerometer and the
// motion estimator are not in this build, and their makers answer null,
// which the device logs.
#pragma once

#include "app/SensorExtensions.h"

class CMotionSensorsFactory final : public ISensorExtensionsFactory {
 public:
  std::unique_ptr<CAccelerometerControlExtension> CreateAccelerometer() override { return nullptr; }
  std::unique_ptr<CMagnetometerControlExtension> CreateMagnetometer() override;
  std::unique_ptr<CAccMagLocationCalculator> CreateLocationCalculator() override { return nullptr; }
  // Null without the hub, the pins or the device.
  std::unique_ptr<CECG> CreateECG(IHubMediaDistribution* pHub, CGpio* pGpio, CCaptureDeviceBehaviorBase* pDevice,
                                  int iDeviceID) override;
};
