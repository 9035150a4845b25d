// The motion sensors on the board's I2C bus as the board's capture device
// reaches them: the accelerometer and magnetometer extensions (each a web
// extension of the device, the accelerometer also a diagnostic channel) and
// the location calculator that fuses them. The sensors subsystem makes
// them; the application hands the device a factory, and without one the
// device finds no sensor extension to make.
#pragma once

#include <memory>
#include <string>

#include "core/WebInterfaces.h"
#include "device/behaviour/BehaviourTypes.h"
#include "device/behaviour/SensorInterfaces.h"

class CCaptureDeviceBehaviorBase;
class CGpio;
class IHubMediaDistribution;
class IScheduler;

class CAccelerometerControlExtension : public IWebServerExtension, public IDiagnosticChannel {
 public:
  virtual ~CAccelerometerControlExtension() = default;
  // The sysfs folder of the sensor's variables, ending with "/".
  virtual void SetVariablesPath(const std::string& sPath) = 0;
  virtual void SetDiagnosticStreamChannel(int iStream, int iChannelIndex) = 0;
  virtual void SetProtocolManagement(IHubMediaDistribution* pHub) = 0;
  virtual void SetDeviceID(int iDeviceID) = 0;
  virtual void SetMainScheduler(IScheduler* pScheduler) = 0;
  virtual void LatchInterrupts() = 0;
  virtual void CorrectRegisterValuesForHW() = 0;
  // False when nothing was stored.
  virtual bool RestoreFromSavedSettings() = 0;
  virtual bool Restart() = 0;
  virtual void SetRegisterValuesForShutdown() = 0;
  // Stops the extension's thread and jobs.
  virtual void Terminate() = 0;
};

class CMagnetometerControlExtension : public IWebServerExtension {
 public:
  virtual ~CMagnetometerControlExtension() = default;
};

// Motion estimation from both sensors ("motion estimation" thread); also
// the device's GPS observer.
class CAccMagLocationCalculator : public IWebServerExtension, public IDiagnosticChannel, public IGPSObserver {
 public:
  virtual ~CAccMagLocationCalculator() = default;
  virtual void SetDevice(CCaptureDeviceBehaviorBase* pDevice) = 0;
  virtual void SetProtocolManagement(IHubMediaDistribution* pHub) = 0;
  // Stream type 0..2 and its diagnostic channel index.
  virtual void SetDiagnosticStreamChannel(int iStream, int iChannelIndex) = 0;
  // True when the sensors are ready.
  virtual bool Prepare() = 0;
  virtual bool StartThread() = 0;
  virtual void Terminate() = 0;
  virtual int GetPositionsHistory(char* szBuffer, int iSize) = 0;
  // The second range value of a stream type's diagnostic channel, which
  // the estimator supplies.
  virtual int GetStreamRangeValue(int /*iStream*/) { return 0; }
};

// The ECG front-end; also the device's "ECG" diagnostic channel.
class CECG : public IDiagnosticChannel {
 public:
  virtual ~CECG() = default;
  virtual bool IsInitialized() = 0;
  virtual bool Initialize() = 0;
  // True when sampling started.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual void Reset() = 0;
};

// Makes the sensor extensions; null when it cannot.
class ISensorExtensionsFactory {
 public:
  virtual std::unique_ptr<CAccelerometerControlExtension> CreateAccelerometer() = 0;
  virtual std::unique_ptr<CMagnetometerControlExtension> CreateMagnetometer() = 0;
  virtual std::unique_ptr<CAccMagLocationCalculator> CreateLocationCalculator() = 0;
  // The ECG front-end on the hub, the pins, the device and its id; none
  // where the sensors layer has none.
  virtual std::unique_ptr<CECG> CreateECG(IHubMediaDistribution* /*pHub*/, CGpio* /*pGpio*/,
                                          CCaptureDeviceBehaviorBase* /*pDevice*/, int /*iDeviceID*/) {
    return nullptr;
  }

 protected:
  ~ISensorExtensionsFactory() = default;
};
