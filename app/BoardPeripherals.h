// The board's optional peripherals and its common serial line, as the
// capture device keeps them: the search at start-up (Bluetooth, the
// accelerometer and magnetometer on the I2C bus, the PIR sensor and its
// check), the serial GPS receiver ("Serial GPS Processor", its chunks parsed
// on the sending scheduler), PTZ frames and Serial Port Out data on the line
// "/dev/ttyS1", the forwarding of the line's input to peers ("forward serial
// port", its ring in the device's CSerialPortForwarding), and the
// termination step of each.
//
// Lock: m_mxCameraSerial, taken by every writer of the common serial line and
// by whoever changes its rate (the GPS start, PTZ frames, the serial
// forwarding of the device); never held while the forwarding part's lock is
// taken. Start-up and termination run on the main thread, the NMEA parsing
// on the sending scheduler while the GPS thread waits. Jobs and the GPS
// thread hold a device reference, so the part (owned by the device)
// outlives them.
#pragma once

#include <atomic>
#include <memory>

#include "app/SerialPortForwarding.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"

class CAccelerometerControlExtension;
class CLinuxSerialPort;
class CMagnetometerControlExtension;
class CRevarazCaptureDevice;
class CStickyThread;
class ISensorExtensionsFactory;

class CBoardPeripherals {
 public:
  explicit CBoardPeripherals(CRevarazCaptureDevice& device);
  ~CBoardPeripherals();
  CBoardPeripherals(const CBoardPeripherals&) = delete;
  CBoardPeripherals& operator=(const CBoardPeripherals&) = delete;

  // The makers of the motion sensors' extensions (borrowed; none: no
  // extension is made).
  void SetSensorExtensionsFactory(ISensorExtensionsFactory* pFactory) { m_pSensorsFactory = pFactory; }
  ISensorExtensionsFactory* GetSensorExtensionsFactory() const { return m_pSensorsFactory; }

  // ---- The search at start-up ----
  // Bluetooth, accelerometer, magnetometer, PIR, then motion estimation, in
  // that order.
  void LookForOtherPeripherals();
  // True when a controller was found.
  bool LookForBluetooth();
  bool LookForAccelerometer();
  bool LookForMagnetometer();
  // Versions 5, 6, 7, 8, 9 and 12: the PIR sensor and its 2-second check.
  bool LookForPIR();
  bool HasPIR() const { return m_bHasPIR; }
  CAccelerometerControlExtension* GetAccelerometer() { return m_pAccelerometer.get(); }
  CMagnetometerControlExtension* GetMagnetometer() { return m_pMagnetometer.get(); }

  // ---- Serial GPS ----
  // With GPS and standalone GPS configured on a board with a GPS receiver
  // line, the common serial port at 9600 baud and the "Serial GPS Processor"
  // thread; false when it does not start (or runs already).
  bool StartSerialGPS();
  bool IsSerialGPS() const { return m_bSerialGPS.load(); }
  // The GPS thread's body; each chunk read is parsed on the sending
  // scheduler ("process NMEA buffer") while the thread waits.
  void GPSThreadMainFunc();
  // True when the GPS thread has ended (or never ran) within the time.
  bool WaitForGPSThreadEnd(unsigned long ulMilliseconds);

  // ---- The common serial line ----
  // "/dev/ttyS1" (under the unit root), made on first need and opened at
  // iBaudRate while closed; null when it does not open.
  CLinuxSerialPort* OpenCommonSerialPort(int iBaudRate);
  // The line made so far (null before); its writers hold SerialLock().
  CLinuxSerialPort* CommonSerialPort() { return m_pCommonSerialPort.get(); }
  CMutualExclusion& SerialLock() RETURN_CAPABILITY(m_mxCameraSerial) { return m_mxCameraSerial; }
  // Serial Port Out data for port 0; other ports are warned about.
  bool SendSerialPortData(int iPort, const void* pData, int iSize) EXCLUDES(m_mxCameraSerial);
  // A PTZ frame at the camera's rate; the forwarding's rate comes back once
  // the frame has left the line.
  bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) EXCLUDES(m_mxCameraSerial);

  // ---- Forwarding the line's input (the forwarding part holds the ring) ----
  bool StartStreamingFromSerialPort(int iPort);
  bool StopStreamingFromSerialPort(int iPort);
  bool ApplySerialPortParams(int iPort, unsigned int uChangeMask);
  // "forward serial port" on the sending scheduler at the stream's
  // estimated packet rate; false (warned) for a rate below 1.
  bool ScheduleSerialPortInputForwarding();
  // The serial port is readable (main thread): its bytes into the ring; a
  // full ring drops them (counted, logged) so the port does not stay
  // readable.
  void ReadAndForwardFromSerialPort();
  // Within a forwarding step: input off and the job unscheduled.
  void StopSerialForwarding(CSerialPortForwarding::SState& state);

  // ---- Termination, each step safe to repeat ----
  // The forwarding handler off the socket listener.
  void RemoveSerialPortHandler();
  // The accelerometer's shutdown registers and end.
  void TerminateAccelerometer();
  // The PIR check off the main scheduler with the sensor cleared.
  void StopPIRCheck();
  // The Bluetooth servers, the events handler and the controller (szStage
  // names the one being ended).
  void DisconnectBluetooth(const char*& szStage);

 private:
  // The device's release stages free the owned objects in the board's order.
  friend class CRevarazCaptureDevice;

  static void TimeToCheckPIR(IScheduler* pScheduler, void* pContext, int, bool& bReschedule);
  void TimeToProcessNMEA(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortProcessNMEA(IScheduler* pScheduler, void* pContext, int iParam);
  void TimeToForwardSerialPortInput(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortScheduledMethod(IScheduler* pScheduler, void* pContext, int iParam);
  // The serial channel's status: baud rate, enabled, streaming.
  void ReadSerialChannel(int& iBaudRate, bool& bEnabled, bool& bStreaming) const;
  void SetSerialChannelStreaming(bool bStreaming);

  CRevarazCaptureDevice& m_Device;
  ISensorExtensionsFactory* m_pSensorsFactory = nullptr;  // app
  CMutualExclusion m_mxCameraSerial;
  std::unique_ptr<CLinuxSerialPort> m_pCommonSerialPort;  // made on first need
  std::unique_ptr<CAccelerometerControlExtension> m_pAccelerometer;
  std::unique_ptr<CMagnetometerControlExtension> m_pMagnetometer;
  bool m_bAccelerometerTerminated = false;
  bool m_bHasPIR = false;
  std::atomic<bool> m_bSerialGPS{false};  // read by the modem threads
  CScheduledTaskMethod<CBoardPeripherals> m_tskProcessNMEA{this, &CBoardPeripherals::TimeToProcessNMEA,
                                                           &CBoardPeripherals::AbortProcessNMEA};
  CScheduledTaskMethod<CBoardPeripherals> m_tskForwardSerialPort{this, &CBoardPeripherals::TimeToForwardSerialPortInput,
                                                                 &CBoardPeripherals::AbortScheduledMethod};
  CStickyPtr<CStickyThread> m_pGPSThread;  // "Serial GPS Processor"
  CWinEvent m_evGPSThreadEnded;  // signalled once the GPS thread has ended
};
