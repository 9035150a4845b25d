// CModemConnectionManagement: the manager of a modem driven by AT commands,
// one per modem, on the board's "Modem Management" thread. This file holds
// its start-up dialogue (echo, power, identity, temperature limits, roaming,
// the user's commands), the switch of an MC7710 to its QMI composition, the
// SIM codes, enabling and disabling, and the periodic status poll (signal,
// temperature, technology) with the registration wait and the operator.
// The data call is in ModemDataCall.cpp, GPS in ATModemGPS.cpp, text
// messages in ATModemSMS.cpp.
//
// SIM codes. A code goes to the card only as 4 to 8 digits (a PUK as 8), so
// no character of a setting can end the command and start another; and each
// code value goes to the card at most once per run: when the card asks for
// it again, the value was wrong, and sending it again would only spend the
// card's tries (then its PUK's). It is sent again once the setting changes.
// Codes and the privileged-mode access code never appear in a log line.
//
// Threads. Manage and every job of the private scheduler run on the modem's
// thread; EnableModem may come from any thread and only schedules a job
// (m_mtxScheduler guards the private scheduler's pointer for it).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/ThreadSafety.h"
#include "device/behaviour/BehaviourTypes.h"
#include "links/modems/ATAnswers.h"
#include "links/modems/ModemManagementBase.h"

struct SBinaryPacketFields;
struct SLocationPacket;

class CModemConnectionManagement : public CModemManagerFace<IModemConnectionManagement> {
 public:
  // The privileged-mode access code when no setting gives one.
  static constexpr const wchar_t* kDefaultAccessCode = L"Q582";
  // The status poll's period.
  static constexpr long long kPollPeriodUs = 20LL * 1000 * 1000;

  // Made as AutoDeleteThreadObjectImpl<CModemConnectionManagement>; pClock
  // (not owned, null: monotonic) times the answers and the private
  // scheduler.
  explicit CModemConnectionManagement(ISchedulerClock* pClock = nullptr);

  // ---- IModem ----
  void EnableModem(bool bEnable) override EXCLUDES(m_mtxScheduler);
  // Schedules "enable gps" (any thread); without the private scheduler only
  // the wanted state is kept.
  void EnableGPS(bool bEnable) override EXCLUDES(m_mtxScheduler);
  // Start-up, QMI switch, SIM, then the status poll every 20 s until the
  // device terminates or the provider is no longer valid.
  void Manage() override EXCLUDES(m_mtxScheduler);

  // ---- IModemConnectionManagement ----
  void SetModemInterfaces(IModemInterfacesManager* pInterfaces) override;
  void SetNoNMEAConnection(bool bNoNMEA) override { m_bNoNMEAConnection = bNoNMEA; }
  void ReleaseResources() override EXCLUDES(m_mtxScheduler);

  // The scheduler of the manager's jobs (counted; null lets go): Manage
  // makes its own, tests give one on a hand clock.
  void SetPrivateScheduler(IScheduler* pScheduler) EXCLUDES(m_mtxScheduler);

  // Not one letter and three digits: refused (logged), the code kept.
  bool SetModemAccessCode(const std::wstring& wsCode);

  // ---- The procedures (the modem's thread) ----
  // Takes the type and the AT port from the provider; false without a port.
  bool OpenATConnection();
  bool SendInitialModemCommands();
  bool SetOtherModemInterface();
  bool TestAndFixModemSIMStatus(IConnection* pConnection, const SApplicationConnectionParams& params);
  bool PollModemStatus(EModemDeviceType eType, IConnection* pConnection);
  bool PollToFindNetworkStatus(IConnection* pConnection);
  bool QueryNetworkInformation(IConnection* pConnection);
  bool QuerySignalQuality(IConnection* pConnection);
  bool QueryTemperature(EModemDeviceType eType, IConnection* pConnection);
  bool QueryTechnology(EModemDeviceType eType, IConnection* pConnection);
  bool PowerModem(IConnection* pConnection, bool bUp);
  void EnableModemScheduled(bool bEnable);
  bool IsSIMRequiredForConnection() const { return m_eModemDeviceType != MDT_TYPE_2; }
  EModemDeviceType GetModemDeviceType() const { return m_eModemDeviceType; }
  IConnection* GetATConnection() const { return m_pATConnection; }
  bool IsSIMReady() const { return m_bSIMReady; }

  // ---- The data call (ModemDataCall.cpp; the modem's thread) ----
  // The longest wait for the dial's final answer.
  static constexpr long long kDialTimeoutUs = 30LL * 1000 * 1000;
  // The wait before a call whose PPP daemon did not start is tried again.
  static constexpr long long kPPPRetryDelayUs = 20LL * 1000 * 1000;
  // Registration, APN, attach and context check; true when ready to dial.
  bool ConfigureGSMModemDataConnection();
  // The SIM's operator (automatic configuration) and the APN; true when the
  // APN command was answered OK.
  bool SetModemParameters(IConnection* pConnection);
  // True once the modem reports packet attach; false only at termination.
  bool WaitForModemDataContextAttachment(IConnection* pConnection);
  // The active-context check (type 1 deactivates it); true when dialing may
  // go ahead.
  bool PrepareForDialing(IConnection* pConnection);
  // ATD once, then reads until CONNECT, PPP framing, NO CARRIER, an error or
  // 30 s; true when connected.
  bool DialModemDataConnection(IConnection* pData);
  // The call's set-up up to the PPP daemon and its jobs; bRepeat when the
  // dial failed.
  void ConfigureDataConnection(bool& bRepeat);
  // True while the daemon runs (or the modem is disabled); once it is gone
  // the AT port is reopened and the call set up again.
  bool CheckPPP();
  // ATH, the daemon stopped, the call's jobs removed, the AT port reopened.
  void DisconnectCall();
  bool IsModemConfigured() const { return m_bModemConfigured; }
  bool IsPPPLaunched() const { return m_bPPPLaunched; }
  bool IsATConnectionOpen() const { return m_bATConnectionOpen; }
  bool IsDataContextActive() const { return m_bDataContextActive; }

  // ---- GPS (ATModemGPS.cpp; the modem's thread) ----
  // The GPS is restarted after this long without a valid fix.
  static constexpr long long kNoFixReactivationUs = 300LL * 1000 * 1000;
  // Empty NMEA reads in a row that are still borne.
  static constexpr int kMaxNMEAReadFailures = 30;
  // The NMEA processing's own pace: 1 s, or 1024 bytes gathered.
  static constexpr long long kNMEAReadIntervalUs = 1000LL * 1000;
  static constexpr int kNMEAProcessingFill = 1024;
  // The settings Manage takes from the device (tests set them directly).
  void SetGPSSettings(bool bActivate, bool bReset, int iCellularLocationMode);
  void SetQueryATLocation(bool bQuery) { m_bQueryATLocation = bQuery; }
  void EnableGPSScheduled(bool bEnable);
  void ActivateGPS();
  void ReactivateGPS();
  bool StartModemGPS();
  bool EnableModemGPS();
  bool StartModemGPSCommand();
  bool StopModemGPS(bool bReset);
  bool StopModemGPSCommand();
  bool ResetModemGPSCommand();
  bool StartNMEAGPS(IConnection* pConnection);
  bool StopNMEAGPS(IConnection* pConnection);
  // One read of the NMEA chain; it schedules the next read or the
  // processing on the sending scheduler.
  void ReceiveNextNMEABuffer(const char* szStage);
  // The sending scheduler's half: the device parses what came.
  void ProcessCurrentNMEABuffer();
  // One position by AT queries (types 1 and 4); true when one came.
  bool QuerySwiATLocation(IConnection* pConnection);
  void QueryCurrentLocation();
  // "^POSITION:" reports; true when the text held one or "^POSEND:".
  bool FindHuaweiLocationInATText(const char* pText, int iLength);
  // A Huawei modem's unsolicited lines (type 8, every 2 s while the call
  // is up): positions, technology, the rest logged.
  void ReadAndParseATMessages(IConnection* pConnection);
  // The GPS jobs off both schedulers; the "enable gps" requests too when
  // asked (at the end of Manage).
  void RemoveGPSTasks(bool bEnableRequests) EXCLUDES(m_mtxScheduler);
  bool IsGPSStarted() const { return m_bGPSStarted; }
  bool IsNMEAChannelOpen() const { return m_bNMEAChannelOpen; }
  bool IsNMEAStarted() const { return m_bNMEAStarted; }
  int GetNMEAReadFailures() const { return m_iNMEAReadFailures; }
  SNMEAContext& GetNMEAContext() { return *m_pNMEAContext; }

  // ---- SMS (ATModemSMS.cpp; the modem's thread) ----
  // The received list stops growing here; what came is processed.
  static constexpr int kMaxSMSListBytes = 1024 * 1024;
  static constexpr long long kSMSReplyTimeoutUs = 60LL * 1000 * 1000;
  bool QueryIncomingMessages(IConnection* pConnection);
  void ProcessReceivedSMSList(IConnection* pConnection, const char* pText, int iLength);
  void DeleteReceivedSMS(IConnection* pConnection, int iIndex);
  int GetSMSMessageFormat() const { return m_SMSSendContext.m_iMessageFormat; }

 protected:
  ~CModemConnectionManagement() override;
  // One SMS now, in text or PDU mode, on the AT port.
  bool SendOnePhoneTextMessage(const std::wstring& wsNumber, bool bInternational,
                               const std::wstring& wsText) override;

 private:
  // Which setting a SIM code comes from.
  enum ESIMCode : int { SC_PIN, SC_PIN2, SC_PHPIN, SC_PUK, SC_PUK2, SC_PHPUK };

  // After a command: the unit terminates or the port closed.
  bool MustStop(IConnection* pConnection);
  int Send(IConnection* pConnection, const char* szCommand, char* pAnswer, int iSize);
  // The code of the setting once per value; false when it was not sent.
  bool FixSIMPin(IConnection* pConnection, ESIMCode eCode, const std::wstring& wsPin);
  bool FixSIMPukPin(IConnection* pConnection, ESIMCode ePukCode, const std::wstring& wsPuk, ESIMCode ePinCode,
                    const std::wstring& wsPin);
  bool MaySendCode(ESIMCode eCode, const std::wstring& wsValue, bool bPUK);
  void SetTemperatureLimits(IConnection* pConnection);
  bool SendAccessCode(IConnection* pConnection);
  // Takes vrx:ModemAccessCode of the connection parameters when it changed.
  void TakeAccessCodeSetting();
  void TimeToEnableModem(IScheduler*, void*, int iParam, bool& bReschedule);
  void TaskCancelled(IScheduler*, void*, int);
  void TimeToPollModemStatus(IScheduler*, void*, int, bool& bReschedule);
  void TimeToConfigureDataConnection(IScheduler*, void*, int, bool& bReschedule);
  void TimeToCheckPPP(IScheduler*, void*, int, bool& bReschedule);
  void TimeToSendSMS(IScheduler*, void*, int, bool& bReschedule);
  void TimeToReadATMessages(IScheduler*, void*, int, bool& bReschedule);
  void TimeToEnableGPS(IScheduler*, void*, int iParam, bool& bReschedule);
  void TimeToActivateGPS(IScheduler*, void*, int, bool& bReschedule);
  void TimeToReactivateGPS(IScheduler*, void*, int, bool& bReschedule);
  void TimeToReceiveNMEABuffer(IScheduler*, void*, int, bool& bReschedule);
  void TimeToProcessNMEABuffer(IScheduler*, void*, int, bool& bReschedule);
  void TimeToQueryLocation(IScheduler*, void*, int, bool& bReschedule);
  void NMEAProcessingCancelled(IScheduler*, void*, int);
  // The NMEA port's connection, released.
  void ReleaseNMEAConnection();
  // The NMEA output stopped when it was started, the port disconnected.
  void CloseNMEAPort();
  // The make's stop, with the reset when the settings ask for it.
  void StopGPSWithSetting();
  // Stage "stop GPS" with what follows it in the activation and the
  // reactivation; false when the unit terminates or the provider went.
  bool StopGPSAndWait();
  bool ProviderGone();
  // Location, satellites-count and missing-location reports of the AT
  // queries and the Huawei reports.
  void DistributeLocation(SLocationPacket& location);
  void DistributeNoPosition(bool bCount, int iSatellites);
  // The list's answer into sList; when it fills the first 4096 bytes, the
  // blocks after it until a read gives nothing or the 1 MiB cap (then 1,
  // else 0).
  int ListMessages(IConnection* pConnection, const char* szCommand, std::string& sList);
  // The prompt's bytes, -1 for an error answer, termination or 60 s
  // without one; WaitForSMSReply: true for the final OK within 60 s.
  int WaitForSMSPrompt(IConnection* pConnection, bool bText);
  bool WaitForSMSReply(IConnection* pConnection);
  // One job of the manager on its private scheduler (a reference held for
  // it); false when there is no scheduler or it could not be stored.
  bool ScheduleJob(long long llDelay, const char* szLabel, CScheduledTaskMethod<CModemConnectionManagement>* pTask)
      EXCLUDES(m_mtxScheduler);
  // The status poll and the SMS queue's jobs off the scheduler.
  void RemoveCallJobs() EXCLUDES(m_mtxScheduler);
  // Reopens the AT port that served as the data port; whether it is open.
  bool ReopenATConnection();
  void ReleaseDataConnection();
  // fn under the device's lock on the connection parameters (none: as is).
  void LockedParams(const std::function<void()>& fn);

  ISchedulerClock* const m_pSchedulerClock;
  CMutualExclusion m_mtxScheduler;
  IScheduler* m_pScheduler GUARDED_BY(m_mtxScheduler) = nullptr;  // counted; while Manage runs
  CScheduledTaskMethod<CModemConnectionManagement> m_EnableTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_PollTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_ConfigureTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_CheckPPPTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_SMSTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_ReadATMessagesTask;
  IConnection* m_pDataConnection = nullptr;  // counted; the call's port
  CStickyPtr<IXMLLogger> m_pLoggerHold;
  IModemInterfacesManager* m_pModemInterfaces = nullptr;  // counted
  IConnection* m_pATConnection = nullptr;                 // counted
  EModemDeviceType m_eModemDeviceType = MDT_NONE;
  std::wstring m_wsAccessCode = kDefaultAccessCode;
  std::wstring m_wsAccessCodeSetting = kDefaultAccessCode;  // the parameters' value last taken
  // The value each SIM code setting had when it went to the card.
  std::map<ESIMCode, std::wstring> m_mapSentCodes;
  bool m_bNoNMEAConnection = false;
  bool m_bSIMReady = false;
  bool m_bATConnectionOpen = false;
  bool m_bActivateModem = false;
  bool m_bModemConfigured = false;
  bool m_bPPPLaunched = false;
  bool m_bDataContextActive = false;
  bool m_bDeactivateActiveContext = false;

  // ---- GPS ----
  CScheduledTaskMethod<CModemConnectionManagement> m_EnableGPSTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_ActivateGPSTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_ReactivateGPSTask;
  CScheduledTaskMethod<CModemConnectionManagement> m_ReceiveNMEATask;
  CScheduledTaskMethod<CModemConnectionManagement> m_ProcessNMEATask;
  CScheduledTaskMethod<CModemConnectionManagement> m_QueryLocationTask;
  // Lent to the device while NMEA flows; written by the reads and parsed by
  // the processing, each handing over to the other by scheduling.
  std::unique_ptr<SNMEAContext> m_pNMEAContext;
  // Set by a read that scheduled the processing, cleared (release) when it
  // ends: a read never touches the buffer while a parse may still run.
  std::atomic<bool> m_bNMEAParsePending{false};
  // The state the last EnableGPS asked for (any thread; under
  // m_mtxScheduler when written).
  std::atomic<bool> m_bGPSRequested{true};
  IConnection* m_pNMEAConnection = nullptr;  // counted
  // Both restarted on the modem thread and the sending scheduler's.
  std::atomic<long long> m_llLastGPSFix{0};
  std::atomic<long long> m_llLastNMEAProcessing{0};
  int m_iNMEAReadFailures = 0;
  int m_iCellularLocationMode = 0;
  int m_iDeviceID = 0;
  bool m_bActivateGPS = false;
  bool m_bResetGPS = false;
  bool m_bQueryATLocation = true;
  bool m_bATLocationActive = false;
  bool m_bGPSStarted = false;
  bool m_bNMEAChannelOpen = false;
  bool m_bNMEAStarted = false;
  bool m_bUseNMEALocation = false;
  // The AT queries' and Huawei reports' packets (the modem thread's; made
  // on first use).
  std::unique_ptr<SBinaryPacketFields> m_pLocationFields;
  std::unique_ptr<SBinaryPacketFields> m_pSatellitesCountFields;
  std::unique_ptr<SBinaryPacketFields> m_pMissingLocationFields;

  // ---- SMS ----
  struct SSMSSendContext {
    int m_iMessageFormat = 2;  // 0 PDU, 1 text, 2 not yet set
    bool m_bServiceTypeSet = false;
  };
  SSMSSendContext m_SMSSendContext;
};
