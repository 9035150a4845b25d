// The maker of the sensor extensions (see MotionSensorsFactory.h).
#include "sensors/motion/MotionSensorsFactory.h"

#include "sensors/motion/AccMagLocationEstimator.h"
#include "sensors/motion/AccelerometerControl.h"
#include "sensors/motion/MagnetometerCalibrationExtension.h"

std::unique_ptr<CMagnetometerControlExtension> CMotionSensorsFactory::CreateMagnetometer() {
  return std::unique_ptr<CMagnetometerControlExtension>(new CMagnetometerCalibrationExtension());
}

std::unique_ptr<CAccelerometerControlExtension> CMotionSensorsFactory::CreateAccelerometer() {
  return std::unique_ptr<CAccelerometerControlExtension>(new CAccelerometerControl());
}

std::unique_ptr<CAccMagLocationCalculator> CMotionSensorsFactory::CreateLocationCalculator() {
  return std::unique_ptr<CAccMagLocationCalculator>(new CAccMagLocationEstimator());
}
