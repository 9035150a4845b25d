// The maker of the sensor extensions (see MotionSensorsFactory.h).
#include "sensors/motion/MotionSensorsFactory.h"

#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "sensors/ecg/ECGAcquisition.h"
#include "sensors/motion/AccMagLocationEstimator.h"
#include "sensors/motion/AccelerometerControl.h"
#include "sensors/motion/MagnetometerCalibrationExtension.h"

// Makes the sensor extensions and hands each to the caller as a unique_ptr to its base class, so
// callers need not know the concrete types. Each call builds a new object and keeps no reference
// to it; only the ECG maker needs other objects and can return null.
std::unique_ptr<CMagnetometerControlExtension> CMotionSensorsFactory::CreateMagnetometer() {
  return std::unique_ptr<CMagnetometerControlExtension>(new CMagnetometerCalibrationExtension());
}

std::unique_ptr<CAccelerometerControlExtension> CMotionSensorsFactory::CreateAccelerometer() {
  return std::unique_ptr<CAccelerometerControlExtension>(new CAccelerometerControl());
}

std::unique_ptr<CAccMagLocationCalculator> CMotionSensorsFactory::CreateLocationCalculator() {
  return std::unique_ptr<CAccMagLocationCalculator>(new CAccMagLocationEstimator());
}

std::unique_ptr<CECG> CMotionSensorsFactory::CreateECG(IHubMediaDistribution* pHub, CGpio* pGpio,
                                                       CCaptureDeviceBehaviorBase* pDevice, int iDeviceID) {
  if (!pHub || !pGpio || !pDevice) return nullptr;
  // The lambda keeps the bare device pointer, so the device must outlive the acquisition's use of
  // it. A rate of 72 is distributed as the event's last argument.
  auto fnHeartRate = [pDevice](int iBeatsPerMinute) {
    pDevice->DistributeEvent(SCaptureDeviceEvent::EVT_ECG_HEART_RATE, 0, iBeatsPerMinute);
  };
  return std::unique_ptr<CECG>(new ecg::CECGAcquisition(pHub, pGpio, fnHeartRate, iDeviceID));
}
