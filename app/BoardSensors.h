// The sensor front-ends the board's capture device starts itself: the ECG
// front-end and the accelerometer-magnetometer motion estimator. Their
// drivers belong to the sensors layer; the device makes them through the
// factory it is given (none: the board has neither), and tests give one
// that records the calls.
#pragma once

#include "device/behaviour/BehaviourTypes.h"

class CGpio;
class CMessagingProtocolManagement;
class CCaptureDeviceBehaviorBase;
class IWebServerExtension;

// The ECG front-end; also the device's "ECG" diagnostic channel.
class IECGFrontEnd : public IDiagnosticChannel {
 public:
  virtual ~IECGFrontEnd() = default;
  virtual bool IsInitialized() = 0;
  virtual bool Initialize() = 0;
  // True when sampling started.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual void Reset() = 0;
};

// The motion estimator; also a web extension and the source of three
// diagnostic streams (0 corrected magnetic field, 1 compass angle, 2
// acceleration).
class ILocationCalculator : public IDiagnosticChannel {
 public:
  virtual ~ILocationCalculator() = default;
  virtual void SetDevice(CCaptureDeviceBehaviorBase* pDevice) = 0;
  virtual void SetProtocolManagement(CMessagingProtocolManagement* pHub) = 0;
  virtual void SetDiagnosticStreamChannel(int iStreamType, int iChannelIndex) = 0;
  // The second range value of a stream type's diagnostic channel.
  virtual int GetStreamRangeValue(int iStreamType) = 0;
  virtual IWebServerExtension* GetWebExtension() = 0;
  // True when the sensors are ready.
  virtual bool Prepare() = 0;
  // Starts "motion estimation"; false when it did not start.
  virtual bool StartThread() = 0;
  // Signals the thread to end.
  virtual void Terminate() = 0;
};

class IBoardSensorsFactory {
 public:
  // A new front-end (owned by the caller), null when none can be made.
  virtual IECGFrontEnd* CreateECG(CMessagingProtocolManagement* pHub, CGpio* pGpio,
                                  CCaptureDeviceBehaviorBase* pDevice, int iDeviceID) = 0;
  virtual ILocationCalculator* CreateLocationCalculator() = 0;

 protected:
  ~IBoardSensorsFactory() = default;
};
