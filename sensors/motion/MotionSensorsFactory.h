// The sensors layer's maker of the capture device's sensor extensions
// (app/SensorExtensions.h). It makes the magnetometer's calibration
// extension; the accelerometer, the motion estimator and the ECG front-end
// are not in this build, and their makers answer null, which the device logs.
#pragma once

#include "app/SensorExtensions.h"

class CMotionSensorsFactory final : public ISensorExtensionsFactory {
 public:
  std::unique_ptr<CAccelerometerControlExtension> CreateAccelerometer() override { return nullptr; }
  std::unique_ptr<CMagnetometerControlExtension> CreateMagnetometer() override;
  std::unique_ptr<CAccMagLocationCalculator> CreateLocationCalculator() override { return nullptr; }
};
