// The sensors layer's maker of the capture device's sensor extensions
// (app/SensorExtensions.h). It makes the accelerometer's control extension,
// the magnetometer's calibration extension and the motion estimator.
#pragma once

#include "app/SensorExtensions.h"

class CMotionSensorsFactory final : public ISensorExtensionsFactory {
 public:
  std::unique_ptr<CAccelerometerControlExtension> CreateAccelerometer() override;
  std::unique_ptr<CMagnetometerControlExtension> CreateMagnetometer() override;
  std::unique_ptr<CAccMagLocationCalculator> CreateLocationCalculator() override;
};
