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
// Secrets. The start request (APN, user name, password) is never logged.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/ThreadSafety.h"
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

  // ---- IModem ----
  void EnableModem(bool bEnable) override EXCLUDES(m_mtxScheduler);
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
  // Text messages over QMI are not in this manager yet: false, logged once.
  bool SendOnePhoneTextMessage(const std::wstring& wsNumber, bool bInternational,
                               const std::wstring& wsText) override;
  // GPS, SMS and temperatures reached through the indication dispatch; none
  // here yet, so each is logged like an unknown indication.
  virtual void HandleMessagingReport(const unsigned char* pMessage);
  virtual void HandlePositionReport(const unsigned char* pMessage, unsigned char cNMEATLV);
  virtual void HandleGPSServiceState(const unsigned char* pMessage);
  virtual void HandleTemperatureReport(const unsigned char* pMessage);
  // The job "check incoming messages" after a start; nothing here yet.
  virtual void CheckIncomingMessages() {}
  void LogUnknownIndication(const unsigned char* pMessage);

 private:
  enum ECode : int { SC_PIN, SC_PIN2, SC_PUK, SC_PUK2 };
  using CTask = CScheduledTaskMethod<CQMIConnectionManagement>;

  // One job on the private scheduler, a reference held for it; false when
  // there is no scheduler or it could not be stored.
  bool ScheduleJob(long long llDelay, const char* szLabel, CTask* pTask, int iParam = 0) EXCLUDES(m_mtxScheduler);
  void RemoveJob(CTask* pTask) EXCLUDES(m_mtxScheduler);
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
  bool m_bSMSWarned = false;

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
};
