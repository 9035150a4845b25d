// The board's modems and its USB wireless-sensor dongle, as the capture
// device keeps them: the factories the application hands over, the gate the
// modem threads pass ("Modem Management", "QMI Management"), the QMI
// instances given out, the run's one diagnostics capture, and the dongle's
// extension with its wire; and the steps that start the modem threads, wire
// their managers, capture the modems' diagnostics and find the dongle. The
// device owns one; the threads' bodies stay on the device (the delegates run
// them), and call back here.
//
// Lock: the gate's own (CModemThreadsGate), over the running threads. The
// managers' factory is atomic (the threads read it); everything else is the
// main thread's, set at start-up and freed by the device's release stages.
#pragma once

#include <atomic>
#include <memory>

#include "app/ModemManagers.h"
#include "app/WirelessSensorWire.h"
#include "core/Sticky.h"
#include "transport/ConnectionInterfaces.h"

#include <functional>

class CMediaRecorderConfiguration;
class CModemThreadsGate;
class CRevarazCaptureDevice;
class CUSBDevicesList;
class IModemManagementBase;
struct SATModemRow;

// The diagnostics capture's tracker: its termination step and the wait for
// its end (following ended; true at once when none runs).
class IModemDiagnosticsTracker : public IExtProcessTracker {
 public:
  virtual bool WaitForProcess(int iMilliseconds) = 0;
};
enum EModemDeviceType : int;
enum EModemInterfaceType : int;

class CBoardModems {
 public:
  explicit CBoardModems(CRevarazCaptureDevice& device) : m_Device(device) {}
  CBoardModems(const CBoardModems&) = delete;
  CBoardModems& operator=(const CBoardModems&) = delete;

  // ---- What the application hands over (borrowed; all outlive the part) ----
  void SetManagersFactory(IModemManagersFactory* pFactory) { m_pManagersFactory.store(pFactory); }
  IModemManagersFactory* GetManagersFactory() const { return m_pManagersFactory.load(); }
  void SetWirelessSensorFactory(IWirelessSensorExtensionFactory* pFactory) { m_pWirelessSensorFactory = pFactory; }
  IWirelessSensorExtensionFactory* GetWirelessSensorFactory() const { return m_pWirelessSensorFactory; }
  void SetLocalRecorderConfig(const CMediaRecorderConfiguration* pConfig) { m_pLocalRecorderConfig = pConfig; }
  const CMediaRecorderConfiguration* GetLocalRecorderConfig() const { return m_pLocalRecorderConfig; }

  // ---- The modem threads ----
  // One "Modem Management" thread per attached AT modem of the table that
  // takes part under the modem interface type; the number created.
  int StartModemCommandThreads(const CUSBDevicesList& list);
  // One "QMI Management" thread per attached QMI modem; the number of
  // modems matched (started or not).
  int StartQMIModemThreads(const CUSBDevicesList& list);
  // What both managers are given before they run (their modem interface
  // third, by the callback), and their switches (the threads' bodies).
  void WireModemManager(IModemManagementBase& manager, const std::function<void()>& fnSetModemInterface);
  void EnableModemManager(IModem& modem);
  // The gate, made by the first thread's start.
  const std::shared_ptr<CModemThreadsGate>& ThreadsGate();
  // True when none runs within the time (negative: without limit).
  bool WaitForThreadsToEnd(int iMilliseconds);
  int GetThreadsRunning() const;
  // The next QMI modem's instance.
  int TakeQMIInstance() { return m_iQMIInstances++; }

  // ---- The diagnostics capture ----
  // At most one capture per run, into today's recordings folder.
  void StartModemDiagnostics(EModemDeviceType eType);
  bool HasDiagnostics() const { return m_pDiagnostics != nullptr; }
  void SetDiagnostics(std::unique_ptr<IModemDiagnosticsTracker> pTracker) { m_pDiagnostics = std::move(pTracker); }
  // SIGTERM to a running capture; one that ends within a few seconds is
  // reaped before the unit goes on, else it is no longer followed.
  void TerminateDiagnostics();
  void FreeDiagnostics() { m_pDiagnostics.reset(); }

  // ---- The wireless-sensor dongle ----
  // Its extension wired to "/dev/DIVU0" and started; false when it is
  // absent or does not start.
  bool LookForWirelessSensorWire(CUSBDevicesList& list);
  IWirelessSensorExtension* GetWirelessSensor() const { return m_pWirelessSensor.Get(); }
  // Keeps the extension; pCounted carries the reference its factory gave.
  void TakeWirelessSensor(IWirelessSensorExtension* pCounted);
  // The dongle's file connection (a reference of its own).
  void SetWirelessSensorWire(IConnection* pConnection) { m_pWirelessSensorWire.Reset(pConnection); }
  // Termination: the extension closed, then its wire disconnected.
  void CloseWirelessSensor();
  bool HasWirelessSensor() const { return m_pWirelessSensor || m_pWirelessSensorWire; }
  void FreeWirelessSensor();

 private:
  // The delegate of a matching AT table row, set up and started; false
  // when its thread did not start.
  bool StartModemThread(const SATModemRow& row, int iBase, bool bDiagnostics);
  // The modem interface type and the diagnostics switch of the connection
  // parameters ("Default" and off without them).
  void ReadModemChoices(EModemInterfaceType& eInterface, bool& bDiagnostics);

  CRevarazCaptureDevice& m_Device;
  std::atomic<IModemManagersFactory*> m_pManagersFactory{nullptr};
  IWirelessSensorExtensionFactory* m_pWirelessSensorFactory = nullptr;
  const CMediaRecorderConfiguration* m_pLocalRecorderConfig = nullptr;
  std::shared_ptr<CModemThreadsGate> m_pThreads;
  int m_iQMIInstances = 0;
  std::unique_ptr<IModemDiagnosticsTracker> m_pDiagnostics;  // the run's one capture
  CStickyPtr<IWirelessSensorExtension> m_pWirelessSensor;
  CStickyPtr<IConnection> m_pWirelessSensorWire;
};
