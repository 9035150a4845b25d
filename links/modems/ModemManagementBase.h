// CModemManagementBase: what every modem manager shares. One AT command sent
// and its answer collected (SendATCommand), the user's command list, the
// reset command of each make, the hand-over of signal strength and
// technology to the capture device on its sending scheduler, the next queued
// SMS, and the references to the device, its schedulers and its logger.
//
// Threads. The modem's own thread runs Manage and every AT exchange, so the
// AT port has one user at a time. The hand-over jobs run on the sending
// scheduler's thread: the pending value is written by the modem thread only
// while its flag is set, and by nobody while it is clear; the job sets the
// flag again with release ordering, the modem thread reads it with acquire
// ordering, so the two never touch the value at the same time and no lock is
// taken. Every scheduled job holds one reference on the manager.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/MultipleLoggers.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "links/modems/ModemInterfaces.h"

class CModemManagementBase : public virtual ISticky {
 public:
  // The answer bytes collected (not NUL-terminated), 0 when nothing came, -1
  // when the command could not be written whole.
  static constexpr int kWriteFailure = -1;
  // Silence after the last block, and the longest wait for a first one.
  static constexpr long long kSilenceAfterBlockUs = 2LL * 1000 * 1000;
  static constexpr long long kAnswerTimeoutUs = 10LL * 1000 * 1000;

  static bool IsSierraWirelessModem(EModemDeviceType eType) { return eType >= 1 && eType <= 6; }
  static bool IsQuectelModem(EModemDeviceType eType) { return eType >= 12 && eType <= 15; }

  // ---- Wiring (the modem thread, before Manage) ----
  void SetCaptureDeviceBase(CCaptureDeviceBehaviorBase* pDevice);
  void SetNetworkScannerBase(INetworkChangesScanTrigger* pScanner) { m_pNetworkScanner = pScanner; }
  void SetMainSchedulerBase(IScheduler* pScheduler);
  void SetSendingSchedulerBase(IScheduler* pScheduler);
  void SetConnectionParamsBase(SApplicationConnectionParams* pParams) { m_pConnectionParams = pParams; }
  void SetXMLLogger(IXMLLogger* pLogger) { m_pXMLLogger = pLogger; }
  void EnableModemDebugBase(bool bEnable) { m_bModemDebug.store(bEnable); }
  // Withdraws the manager from the device and lets go of the schedulers and
  // the device.
  void ReleaseBaseResources();
  // Both hand-over jobs off the sending scheduler.
  void RemoveAllTasks();

  // ---- Reporting ----
  // Dropped while a hand-over of the same kind is pending.
  void SetSignalStrength(int iStrength);
  void SetConnectionTechnology(const std::string& sTechnology);
  bool CanSetSignalStrength() const { return m_bCanSetSignalStrength.load(std::memory_order_acquire); }
  bool CanSetConnectionTechnology() const {
    return m_bCanSetConnectionTechnology.load(std::memory_order_acquire);
  }

  // ---- AT commands ----
  int SendATCommand(IConnection* pConnection, const char* szCommand, char* pAnswer, int iSize);
  // One line per command of the text; nothing for an empty text.
  void SendModemCommands(IConnection* pConnection, const std::wstring& wsCommands);
  // False for a make without a reset command or a short write.
  bool SendResetModemCommand(EModemDeviceType eType, IConnection* pConnection);

  // ---- Outgoing SMS ----
  // The next queued message to the manager's own sender; false when the
  // queue was empty.
  bool SendNextSMSFromQueue();

  // A warning text (at most 1023 characters) to the logger.
  void Warn(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

 protected:
  // pClock (not owned; null: the monotonic clock) measures the answers'
  // silences.
  explicit CModemManagementBase(ISchedulerClock* pClock);
  ~CModemManagementBase() override;
  CModemManagementBase(const CModemManagementBase&) = delete;
  CModemManagementBase& operator=(const CModemManagementBase&) = delete;

  // The manager as the device registers it.
  virtual IModem* AsModem() = 0;
  // Sends one SMS now; true when the modem took it.
  virtual bool SendOnePhoneTextMessage(const std::wstring& wsNumber, bool bInternational,
                                       const std::wstring& wsText) = 0;
  // Waits on the device's termination event (tests move their clock here).
  virtual void WaitOnTermination(int iMilliseconds);
  bool IsTerminating() const;
  long long Now() const;
  // The text shown as the modem's status.
  void ShowStatus(const char* szText);

  CCaptureDeviceBehaviorBase* m_pCaptureDevice = nullptr;  // counted
  IScheduler* m_pMainScheduler = nullptr;                  // counted
  IScheduler* m_pSendingScheduler = nullptr;               // counted
  INetworkChangesScanTrigger* m_pNetworkScanner = nullptr;
  IXMLLogger* m_pXMLLogger = nullptr;
  SApplicationConnectionParams* m_pConnectionParams = nullptr;
  std::atomic<bool> m_bModemEnabled{true};
  std::atomic<bool> m_bGPSEnabled{true};
  std::atomic<bool> m_bModemDebug{false};

 private:
  void TimeToSetModemSignalStrength(IScheduler*, void*, int, bool& bReschedule);
  void TimeToSetConnectionTechnology(IScheduler*, void*, int, bool& bReschedule);
  void CancelTask(IScheduler*, void*, int);
  void LogCommandMessage(IBaseLogger::Severity eSeverity, const wchar_t* wszText, const char* szCommand,
                         int iBlocks, const char* pAnswer, int iCount);

  ISchedulerClock* const m_pClock;
  std::unique_ptr<CScheduledTaskMethod<CModemManagementBase>> m_pConnectionTechnologyTask;
  std::unique_ptr<CScheduledTaskMethod<CModemManagementBase>> m_pSignalStrengthTask;
  // Written by the modem thread while its flag is set, read by the job.
  std::string m_strConnectionTechnology;
  int m_iSignalStrength = 0;
  std::atomic<bool> m_bCanSetSignalStrength{true};
  std::atomic<bool> m_bCanSetConnectionTechnology{true};
};

// A manager's public face: the board's interface of its kind (TInterface, an
// IModemManagementBase) with the operations every manager forwards to the
// shared base.
template <class TInterface>
class CModemManagerFace : public TInterface, public CModemManagementBase {
 public:
  // ---- IModem ----
  void EnableGPS(bool bEnable) override { m_bGPSEnabled.store(bEnable); }
  void EnableModemDebug(bool bEnable) override { EnableModemDebugBase(bEnable); }
  bool SendPhoneTextMessage() override { return SendNextSMSFromQueue(); }

  // ---- IModemManagementBase ----
  void SetCaptureDevice(CCaptureDeviceBehaviorBase* pDevice) override { SetCaptureDeviceBase(pDevice); }
  void SetNetworkScanner(INetworkChangesScanTrigger* pScanner) override { SetNetworkScannerBase(pScanner); }
  void SetConnectionParams(SApplicationConnectionParams* pParams) override { SetConnectionParamsBase(pParams); }
  void SetMainScheduler(IScheduler* pScheduler) override { SetMainSchedulerBase(pScheduler); }
  void SetSendingScheduler(IScheduler* pScheduler) override { SetSendingSchedulerBase(pScheduler); }

 protected:
  explicit CModemManagerFace(ISchedulerClock* pClock) : CModemManagementBase(pClock) {}
  ~CModemManagerFace() override = default;
  IModem* AsModem() override { return this; }
};
