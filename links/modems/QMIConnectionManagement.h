// CQMIConnectionManagement: the manager of a modem driven over QMI, one per
// modem, on the board's "QMI Management" thread. Requests go out through the
// device interface (the QMI driver, GobiNetDriverInterface.h); replies and
// indications come back on the main thread through HandleQMIMessage.
//
// Files. QMIConnectionManagement.cpp: requests and their replies, the queue
// of incoming messages, the jobs and Manage. QMIModemSIM.cpp: identity,
// capabilities, the UIM state, card status, PIN and PUK, IMSI. QMINetwork.cpp:
// operating mode, registration, serving system, the data call with the
// network interface, signal and technology, and the indication dispatch.
// QMIModemGPS.cpp: GPS over PDS or LOC and the NMEA intake. QMIModemSMS.cpp:
// text messages out and in over WMS. QMITemperatures.cpp: the thermal
// sensors (TS) and the vendor status temperature.
//
// Threads. The manager's thread builds and sends every request and runs every
// job of the private scheduler. The main thread (the socket listener) calls
// HandleQMIMessage: it copies an awaited reply into the reply slot and signals
// m_evReply, and queues a copy of every response and indication (at most
// kMaxQueuedMessages, further ones dropped with one log line per burst) for
// the job "handle qmi messages", which handles them on the manager's thread.
// m_mtxReply guards the awaited pair and the reply slot: the pair is armed
// before sending and disarmed when the wait ends, so a late reply never
// touches the slot that the manager's thread reads. m_mtxScheduler guards the
// private scheduler's pointer (EnableModem and the main thread schedule) and
// is taken before m_mtxQueue.
//
// SIM codes. A code goes to the card only as 4 to 8 digits (a PUK as 8), and
// each value of each setting at most once per card (its ICCID, read before the
// first code) in a run: a card that asks again refused it, and sending it again
// would only spend its tries. It is sent again once the setting changes.
//
// NMEA. The reports' sentences gather in m_NMEAContext on the manager's
// thread while m_bNMEAIntakeOpen is set; the job "process NMEA buffer" on the
// sending scheduler's thread has the device parse and empty it while the flag
// is clear, and sets it again afterwards (release; the manager reads it with
// acquire). m_bNMEAParsePending is set while that job is queued or running,
// so that a GPS restart never opens the intake under a running parse, and
// the end of Manage waits for a running one (it reads the device).
//
// Secrets. The start request (APN, user name, password) is never logged, nor
// a received text's SMS command code.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/ThreadSafety.h"
#include "device/behaviour/BehaviourTypes.h"
#include "links/modems/ModemManagementBase.h"
#include "links/modems/QMIMessage.h"

class CQMIConnectionManagement : public CModemManagerFace<IQMIConnectionManagement> {
 public:
  // Messages that may wait for the manager's thread.
  static constexpr size_t kMaxQueuedMessages = 1024;
  // The waits of the requests that wait.
  static constexpr int kReplyWaitMs = 2000;
  // The longest wait of Manage's loop between runs of its scheduler.
  static constexpr long long kLoopWaitMs = 50;

  enum QmiDmsOperatingMode : int { QDOM_ONLINE = 0, QDOM_LOW_POWER = 1 };
  enum QmiDmsUimState : int {
    QDUS_INITIALIZATION_COMPLETE = 0,
    QDUS_LOCKED = 1,
    QDUS_NOT_PRESENT = 2,
    QDUS_UNKNOWN = 255,
  };
  enum QmiNasNetworkRegisterType : int { QNNRT_AUTOMATIC = 1 };
  enum QmiWdsConnectionStatus : int {
    QWCS_UNKNOWN = 0,
    QWCS_DISCONNECTED = 1,
    QWCS_CONNECTED = 2,
    QWCS_SUSPENDED = 3,
    QWCS_AUTHENTICATING = 4,
  };
  enum ENetworkDataReadyState : int { NDRS_UNKNOWN = 0, NDRS_READY = 1, NDRS_NOT_READY = 2 };
  enum EPINService : int { PS_NONE = 0, PS_DMS = 1, PS_UIM = 2 };

  // Made as AutoDeleteThreadObjectImpl<CQMIConnectionManagement>; pClock
  // (not owned, null: monotonic) times the private scheduler.
  explicit CQMIConnectionManagement(ISchedulerClock* pClock = nullptr);

  // The NMEA text gathered before it is parsed (more hands it over at once).
  static constexpr int kNMEAHandOverBytes = 1023;
  // The limits given to each accepted temperature sensor.
  static constexpr int kMinTemperature = -25;
  static constexpr int kMaxTemperature = 95;

  // ---- IModem ----
  void EnableModem(bool bEnable) override EXCLUDES(m_mtxScheduler);
  // Schedules "enable gps" once the private scheduler exists; before, only
  // stores the wish.
  void EnableGPS(bool bEnable) override EXCLUDES(m_mtxScheduler);
  // Start-up, then the private scheduler's jobs until the device
  // terminates; at its end the manager leaves the device (ReleaseResources).
  void Manage() override EXCLUDES(m_mtxScheduler);
  // Withdraws the manager from the device and lets go of the schedulers.
  void ReleaseResources();

  // ---- IQMIConnectionManagement ----
  void SetModemInterface(IQMIModemInterface* pInterface) override;
  void HandleQMIMessage(const unsigned char* pMessage) override
      EXCLUDES(m_mtxReply, m_mtxScheduler, m_mtxQueue);

  // ---- Requests (the manager's thread) ----
  // Builds and sends a request; with iWaitMs > 0 waits for its reply (then
  // false on time-out or a failing result TLV).
  bool SendMsg(unsigned char cService, unsigned short wMessageID, int nTLVs, const qmi::STLV* pTLVs, int iWaitMs)
      EXCLUDES(m_mtxReply);
  // The last awaited reply (valid until the next waited request) and its
  // total length.
  const unsigned char* GetReply() const { return m_ReplyBuffer.data(); }
  int GetReplyLength() const { return m_wReplyLength; }
  // A TLV of the reply slot, or null.
  const unsigned char* GetReplyTlv(unsigned char cType, unsigned short& wLength) const;
  // The reply counts only from 16 bytes.
  bool HasUsableReply() const { return m_wReplyLength >= 16; }

  // ---- Identity and SIM (QMIModemSIM.cpp) ----
  bool SetOperatingMode(QmiDmsOperatingMode eMode);
  bool GetManufacturer();
  bool GetModel();
  bool GetRevision();
  bool GetIDs();
  bool GetIMSI();
  bool GetICCID();
  bool GetCapabilities();
  bool SetOtherModemInterface();
  void SetDMSEventReport(unsigned char cTLVType);
  bool GetUIMState(int& iState);
  bool GetUIMCardStatus(int& iState);
  bool GetDMSPINStatus();
  void HandleAndFixPinStatus(int iPinIndex, const unsigned char* pValue, unsigned short wLength);
  bool VerifyPIN(int iCardIndex, int iPinIndex);
  bool UnblockPIN(int iCardIndex, int iPinIndex);
  bool UIMReadIMSI();
  bool GetHomeNetwork(unsigned short& wMCC, unsigned short& wMNC);
  void HandleIMSI(const char* szIMSI, int iLength);
  // One run of "check UIM state"; bRepeat when the card is not ready yet.
  void CheckUIMState(bool& bRepeat);
  void SetPINServiceTypeByModem();

  // ---- Network and data call (QMINetwork.cpp) ----
  void EnableModemScheduled(bool bEnable) EXCLUDES(m_mtxScheduler);
  bool IsServiceReady();
  ENetworkDataReadyState ProcessServingSystemMessage(const unsigned char* pMessage);
  bool GetPLMNName(unsigned short wMCC, unsigned short wMNC);
  bool StartNetwork();
  void HandleNetworkStartIndication(const unsigned char* pMessage) EXCLUDES(m_mtxScheduler);
  void HandleNetworkConnectionStatus(int iStatus, bool& bRepeat) EXCLUDES(m_mtxScheduler);
  void CheckNetworkConnection(bool& bRepeat) EXCLUDES(m_mtxScheduler);
  void ProcessPacketServiceStatusIndication(const unsigned char* pMessage) EXCLUDES(m_mtxScheduler);
  // The status of a packet-service message (0 when absent or invalid).
  int GetPacketServiceStatus(const void* pMessage);
  // Asks the modem; 0 on failure.
  int QueryPacketServiceStatus();
  bool GetConnectionSettings();
  void HandleNetworkDown() EXCLUDES(m_mtxScheduler);
  void StopDataNetwork();
  void AbortDataServiceTransaction(unsigned short wTransaction);
  bool ResetData();
  bool GetDataBearerTechnology();
  bool GetRSSI();
  void ProcessNetworkSignalEventReport(const unsigned char* pMessage);
  void SetSignalEventReport();
  void RegisterSignalIndications();
  bool InitNetworkRegister(QmiNasNetworkRegisterType eType);
  bool EnableRoaming();
  bool SetRadioTechnologyPreference(int iPreference);
  bool SetRadioAccessTechnologyPreference(int iPreference);
  void SendModemATCommands();
  void HandleQMIResponseAndIndication(const unsigned char* pMessage);
  void HandleQMIIndication(const unsigned char* pMessage);

  // ---- GPS (QMIModemGPS.cpp) ----
  void SetLocationServiceTypeByModem();
  void SetTempServiceTypeByModem();
  // The GPS wanted by the device's configuration, its cellular mode copied.
  bool IsGPSConfigured();
  void StartGPS() EXCLUDES(m_mtxScheduler);
  void StopGPS();
  void EnableGPSScheduled(bool bEnable) EXCLUDES(m_mtxScheduler);
  bool ResetGPS();
  bool SetGPSState(bool bOn);
  bool CheckAndFixNMEAConfiguration_PDS();
  bool FixNMEAConfiguration_LOC();
  bool ReportNMEAPosition(bool bOn);
  bool ReportNMEAPosition_PDS(bool bOn);
  bool ReportNMEAPosition_LOC(bool bOn);
  bool SetPositionOperationMode();
  bool SetPositionTrackingSession_PDS();
  bool SetPositionOperationMode_LOC();
  bool EnablePositionTracking(bool bOn);
  bool EnablePositionTracking_PDS(bool bOn);
  bool EnablePositionTracking_LOC(bool bOn);
  // PDS 0x0001 (TLV 0x10) and LOC 0x0026 (TLV 0x01) on the manager's thread.
  void ProcessPositionReport(const unsigned char* pMessage, unsigned char cNMEATLV);
  void FlushNMEABuffer();
  // On the sending scheduler's thread: the device parses and empties the
  // buffer, then the intake opens again.
  void ProcessCurrentNMEABuffer();
  void ProcessGPSServiceStateReport(const unsigned char* pMessage);
  // "flush NMEA buffer" (and with bWishesToo "enable gps") off the private
  // scheduler, "process NMEA buffer" off the sending one.
  void RemoveGPSTasks(bool bWishesToo = true) EXCLUDES(m_mtxScheduler);
  bool IsNMEAIntakeOpen() const { return m_bNMEAIntakeOpen.load(std::memory_order_acquire); }
  bool IsNMEAParsePending() const { return m_bNMEAParsePending.load(std::memory_order_acquire); }
  int GetNMEAFill() const { return m_NMEAContext.m_iLength; }
  int GetLocationServiceType() const { return m_iLocationServiceType; }
  bool IsGPSEnabled() const { return m_bGPSEnabled.load(); }

  // ---- SMS (QMIModemSMS.cpp) ----
  bool ReportNewMessages(bool bOn);
  void ProcessMessagingReport(const unsigned char* pMessage) EXCLUDES(m_mtxScheduler);
  // Both storages listed; each message read, logged, deleted, handed on.
  void QueryIncomingMessages();
  bool ProcessInputMessage(unsigned char cStorage, unsigned int uIndex);
  // iMode 255: no message mode in the first request.
  bool DeleteInputMessage(unsigned char cStorage, int iMode, unsigned int uIndex);

  // ---- Temperatures (QMITemperatures.cpp) ----
  bool InitSensorsFromTS();
  // The number of sensors asked.
  int GetTemperatureFromSensors();
  void ProcessTemperatureSensorReport(const unsigned char* pMessage);
  bool GetSWICommonInfo();
  std::vector<std::string> GetAcceptedSensors() const {
    return std::vector<std::string>(m_setAcceptedSensors.begin(), m_setAcceptedSensors.end());
  }

  // ---- State, for the wiring and the tests ----
  bool IsNetworkConnected() const { return m_bNetworkConnected; }
  int GetPendingStartTransaction() const { return m_iPendingStartTransaction; }
  unsigned int GetPacketDataHandle() const { return m_dwPacketDataHandle; }
  const std::string& GetIPAddress() const { return m_strIPAddress; }
  int GetPINServiceType() const { return m_iPINServiceType; }
  bool IsSIMSupported() const { return m_bSIMSupported; }
  int GetRadioCapabilities() const { return m_iRadioCapabilities; }
  bool HasScheduler() EXCLUDES(m_mtxScheduler);
  size_t GetDroppedMessages() EXCLUDES(m_mtxQueue);

 protected:
  ~CQMIConnectionManagement() override;
  // One SMS-SUBMIT PDU over WMS (QMIModemSMS.cpp).
  bool SendOnePhoneTextMessage(const std::wstring& wsNumber, bool bInternational,
                               const std::wstring& wsText) override;
  void LogUnknownIndication(const unsigned char* pMessage);

 private:
  enum ECode : int { SC_PIN, SC_PIN2, SC_PUK, SC_PUK2 };
  using CTask = CScheduledTaskMethod<CQMIConnectionManagement>;

  // One job on the private scheduler, a reference held for it; false when
  // there is no scheduler or it could not be stored.
  bool ScheduleJob(long long llDelay, const char* szLabel, CTask* pTask, int iParam = 0) EXCLUDES(m_mtxScheduler);
  void RemoveJob(CTask* pTask) EXCLUDES(m_mtxScheduler);
  // "enable modem" or "enable gps" at once with the wish as parameter, or
  // before Manage made the scheduler, the wish stored in bWanted.
  void ScheduleWish(std::atomic<bool>& bWanted, const char* szLabel, CTask* pTask, bool bEnable)
      EXCLUDES(m_mtxScheduler);
  void RemoveModemTasks() EXCLUDES(m_mtxScheduler);
  void TaskCancelled(IScheduler*, void*, int);
  void TimeToEnableModem(IScheduler*, void*, int iParam, bool& bReschedule);
  void TimeToCheckUIMState(IScheduler*, void*, int, bool& bReschedule);
  void TimeToCheckNetworkService(IScheduler*, void*, int, bool& bReschedule);
  void TimeToCheckIncomingMessages(IScheduler*, void*, int, bool& bReschedule);
  void TimeToCheckNetworkConnection(IScheduler*, void*, int, bool& bReschedule);
  void TimeToCheckConnectionQuality(IScheduler*, void*, int, bool& bReschedule);
  void TimeToCheckSMSSendQueue(IScheduler*, void*, int, bool& bReschedule);
  void TimeToHandleMessages(IScheduler*, void*, int, bool& bReschedule) EXCLUDES(m_mtxQueue);
  void TimeToEnableGPS(IScheduler*, void*, int iParam, bool& bReschedule);
  void TimeToFlushNMEABuffer(IScheduler*, void*, int, bool& bReschedule);
  void TimeToProcessNMEABuffer(IScheduler*, void*, int, bool& bReschedule);
  void ProcessNMEACancelled(IScheduler*, void*, int);
  // "process NMEA buffer" at once on the sending scheduler; false (the
  // intake opened again) when it could not be queued.
  bool ScheduleNMEAParse();
  // The end of Manage: GPS jobs removed, the context withdrawn.
  void EndGPS();
  void StartRegistration();
  // The code may go to the current card: the right form and not sent to it
  // before with this value.
  bool MaySendCode(ECode eCode, const std::string& sValue, bool bPUK);
  void NoteCodeSent(ECode eCode, const std::string& sValue);
  // A request to the PIN service with the value (and the UIM session TLV).
  bool SendPINRequest(int iCardIndex, unsigned short wDMSMessage, unsigned short wUIMMessage,
                      const std::vector<unsigned char>& vValue);
  // The setting under the device's lock on the connection parameters.
  std::wstring ReadParam(const std::wstring SApplicationConnectionParams::*pField);
  std::string ReadSIMCode(ECode eCode);
  int ReadIntParam(int SApplicationConnectionParams::*pField);
  bool ParamsConfigMethodIs(int iMethod);
  // Where a DMS text query's answer goes on the device.
  enum EIdentityText : int { IT_NONE, IT_MANUFACTURER, IT_MODEL, IT_REVISION, IT_IMEI };
  // A DMS query whose reply TLV is a text: shown status (null: none), the
  // text to the device and into m_sLastText.
  bool QueryDMSText(const char* szStatus, unsigned short wMessage, unsigned char cType, EIdentityText eText);
  // After EnableModemScheduled or Manage: the card first, else the network.
  void ScheduleFirstCheck();
  // Disabling and the end: a pending start aborted, no SMS, the call
  // stopped, the modem in low power.
  void EndCallInLowPower();
  void ClearQueue() EXCLUDES(m_mtxQueue);

  ISchedulerClock* const m_pSchedulerClock;

  // Request state (the manager's thread, the awaited pair and slot also the
  // main thread's under m_mtxReply).
  unsigned short m_TransactionIDs[qmi::kServiceSlots] = {};
  bool m_bNetworkConnected = false;
  bool m_bSIMSupported = false;
  bool m_bStartOnline = false;
  bool m_bCheckUIMState = false;
  CMutualExclusion m_mtxReply;
  int m_iAwaitedService GUARDED_BY(m_mtxReply) = -1;
  int m_iAwaitedMessageID GUARDED_BY(m_mtxReply) = -1;
  bool m_bReplyArrived GUARDED_BY(m_mtxReply) = false;
  // Written by the main thread only while the pair is armed.
  unsigned short m_wReplyLength = 0;
  std::vector<unsigned char> m_ReplyBuffer;
  int m_iPendingStartTransaction = -1;
  int m_iRadioCapabilities = 0;
  unsigned char m_cControlTransactionID = 0;
  unsigned int m_dwPacketDataHandle = 0;
  unsigned short m_wCurrentMCC = 0;
  unsigned short m_wCurrentMNC = 0;
  EModemDeviceType m_eModemDeviceType = MDT_NONE;
  std::string m_strIPAddress, m_strDNS1, m_strDNS2, m_strGateway, m_strSubnetMask;
  std::vector<unsigned char> m_RequestBuffer;
  std::vector<unsigned char> m_CardStatus;
  CWinEvent m_evReply;
  int m_iLastUIMState = 255;
  int m_iLastRegistrationState = 4;
  int m_iLastPSAttachState = 0;
  int m_iLastDataBearerTechnology = -1;
  int m_iPINServiceType = PS_NONE;
  IQMIModemInterface* m_pModemInterface = nullptr;  // counted
  CStickyPtr<IXMLLogger> m_pLoggerHold;

  // The card the codes go to, and the codes it was given this run.
  std::string m_sICCID;
  std::string m_sLastText;
  std::set<std::string> m_setSentCodes;

  // GPS. m_NMEAContext is written by the manager's thread while
  // m_bNMEAIntakeOpen is set and by the parser while it is clear.
  SNMEAContext m_NMEAContext;
  std::atomic<bool> m_bNMEAIntakeOpen{false};
  std::atomic<bool> m_bNMEAParsePending{false};
  // Signalled when a parse ended or was taken off its scheduler: the end of
  // Manage waits for a running one before the manager leaves the device.
  CWinEvent m_evNMEAParseDone;
  bool m_bNMEAFlushArmed = false;
  bool m_bNMEAContextSet = false;
  int m_iLocationServiceType = 0;  // 1 PDS, 2 LOC
  int m_iCellularLocationMode = 0;
  // SMS and temperatures (the manager's thread).
  bool m_bReadSMSWithoutMode = true;
  bool m_bTemperatureFromTS = false;
  std::set<std::string> m_setAcceptedSensors;
  std::vector<unsigned char> m_SensorRequestBuffer;

  CMutualExclusion m_mtxScheduler;
  IScheduler* m_pScheduler GUARDED_BY(m_mtxScheduler) = nullptr;  // counted; while Manage runs
  CMutualExclusion m_mtxQueue;
  std::deque<std::vector<unsigned char>> m_dqMessages GUARDED_BY(m_mtxQueue);
  bool m_bHandleJobPending GUARDED_BY(m_mtxQueue) = false;
  bool m_bDropping GUARDED_BY(m_mtxQueue) = false;
  size_t m_nDropped GUARDED_BY(m_mtxQueue) = 0;

  CTask m_EnableTask;
  CTask m_UIMTask;
  CTask m_NetworkServiceTask;
  CTask m_IncomingMessagesTask;
  CTask m_ConnectionTask;
  CTask m_QualityTask;
  CTask m_SMSQueueTask;
  CTask m_HandleMessagesTask;
  CTask m_NewMessagesTask;
  CTask m_EnableGPSTask;
  // The last state EnableGPS was asked for: jobs due at one moment run in
  // any order, so the job applies this, not its own argument.
  std::atomic<bool> m_bGPSRequested{true};
  CTask m_FlushNMEATask;
  CTask m_ProcessNMEATask;
};
