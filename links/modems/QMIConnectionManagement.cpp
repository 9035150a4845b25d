// The QMI modem manager: requests and replies, the incoming queue, the jobs
// and Manage (see QMIConnectionManagement.h).
#include "links/modems/QMIConnectionManagement.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "records/ConnectionParameters.h"

// Runs one QMI modem from start-up to shutdown. Manage creates a private scheduler, configures the
// modem and then loops, so the jobs below run one after another on its thread. SendMsg arms a
// reply slot, sends and may block, while HandleQMIMessage, called from another thread, fills that
// slot and queues messages for a single draining job. Each scheduled job owns one reference on the
// manager, given back by its final run or by its cancel callback. m_pScheduler being non-null is
// what allows new jobs, so Manage publishes it first and clears it before the queues are emptied.
CQMIConnectionManagement::CQMIConnectionManagement(ISchedulerClock* pClock)
    : CModemManagerFace<IQMIConnectionManagement>(pClock),
      m_pSchedulerClock(pClock),
      m_EnableTask(this, &CQMIConnectionManagement::TimeToEnableModem, &CQMIConnectionManagement::TaskCancelled),
      m_UIMTask(this, &CQMIConnectionManagement::TimeToCheckUIMState, &CQMIConnectionManagement::TaskCancelled),
      m_NetworkServiceTask(this, &CQMIConnectionManagement::TimeToCheckNetworkService,
                           &CQMIConnectionManagement::TaskCancelled),
      m_IncomingMessagesTask(this, &CQMIConnectionManagement::TimeToCheckIncomingMessages,
                             &CQMIConnectionManagement::TaskCancelled),
      m_ConnectionTask(this, &CQMIConnectionManagement::TimeToCheckNetworkConnection,
                       &CQMIConnectionManagement::TaskCancelled),
      m_QualityTask(this, &CQMIConnectionManagement::TimeToCheckConnectionQuality,
                    &CQMIConnectionManagement::TaskCancelled),
      m_SMSQueueTask(this, &CQMIConnectionManagement::TimeToCheckSMSSendQueue,
                     &CQMIConnectionManagement::TaskCancelled),
      m_HandleMessagesTask(this, &CQMIConnectionManagement::TimeToHandleMessages,
                           &CQMIConnectionManagement::TaskCancelled),
      m_NewMessagesTask(this, &CQMIConnectionManagement::TimeToCheckIncomingMessages,
                        &CQMIConnectionManagement::TaskCancelled),
      m_EnableGPSTask(this, &CQMIConnectionManagement::TimeToEnableGPS, &CQMIConnectionManagement::TaskCancelled),
      m_FlushNMEATask(this, &CQMIConnectionManagement::TimeToFlushNMEABuffer,
                      &CQMIConnectionManagement::TaskCancelled),
      m_ProcessNMEATask(this, &CQMIConnectionManagement::TimeToProcessNMEABuffer,
                        &CQMIConnectionManagement::ProcessNMEACancelled) {
  m_evReply.Reset();
}

CQMIConnectionManagement::~CQMIConnectionManagement() {
  // The pointer is taken out under the lock and released after it, so nothing the release sets off
  // runs with m_mtxScheduler held. Manage has normally cleared it already.
  IScheduler* pScheduler = nullptr;
  {
    CMutexProtection lock(m_mtxScheduler);
    pScheduler = m_pScheduler;
    m_pScheduler = nullptr;
  }
  if (pScheduler) pScheduler->Release();
  // The base lets go of the device and the schedulers; the device let go of
  // the manager before (ReleaseResources), or the last reference could not go.
  SetModemInterface(nullptr);
  ClearQueue();
}

void CQMIConnectionManagement::SetModemInterface(IQMIModemInterface* pInterface) {
  if (pInterface == m_pModemInterface) return;
  // The new interface is counted before the old one is released. Null just drops the current one.
  if (pInterface) pInterface->AddRef();
  IQMIModemInterface* pOld = m_pModemInterface;
  m_pModemInterface = pInterface;
  if (pOld) pOld->Release();
}

bool CQMIConnectionManagement::HasScheduler() {
  CMutexProtection lock(m_mtxScheduler);
  return m_pScheduler != nullptr;
}

size_t CQMIConnectionManagement::GetDroppedMessages() {
  CMutexProtection lock(m_mtxQueue);
  return m_nDropped;
}

// ---- Requests -----------------------------------------------------------------------------------

bool CQMIConnectionManagement::SendMsg(unsigned char cService, unsigned short wMessageID, int nTLVs,
                                       const qmi::STLV* pTLVs, int iWaitMs) {
  FUNC_STATE_ENTRY("QMICM::SndMsg");
  if (cService >= qmi::kServiceSlots) {
    Warn("Service contexts array too small (%d) for service %d", qmi::kServiceSlots, cService);
    return false;
  }
  int iTLVLength = 0;
  const int iSize = qmi::CalcMsgBuffSize(cService, nTLVs, pTLVs, iTLVLength);
  // The QMUX length field has 16 bits, so a larger request cannot be expressed. It is refused
  // before a transaction number is used up.
  if (iSize > 0xFFFF) return false;
  m_RequestBuffer.resize(static_cast<size_t>(iSize));
  uint16_t wTransaction = 0;
  // The control service carries a one-byte transaction number and has its own counter; the other
  // services each count separately in 16 bits.
  if (cService == qmi::SVC_CTL) {
    wTransaction = ++m_cControlTransactionID;
  } else {
    wTransaction = ++m_TransactionIDs[cService];
  }
  qmi::BuildRequest(m_RequestBuffer.data(), cService, wTransaction, wMessageID, nTLVs, pTLVs, iTLVLength);
  // Armed before sending, because the reply can arrive on the other thread before the interface's
  // SendMsg returns. The reset clears a signal left by an earlier reply that came just after its
  // wait had timed out.
  if (iWaitMs > 0) {
    CMutexProtection lock(m_mtxReply);
    m_evReply.Reset();
    m_iAwaitedService = cService;
    m_iAwaitedMessageID = wMessageID;
    m_bReplyArrived = false;
  }
  if (m_pModemInterface) (void)m_pModemInterface->SendMsg(m_RequestBuffer.data());
  // Without a wait, true says nothing about whether the modem received or accepted the request.
  if (iWaitMs <= 0) return true;
  (void)m_evReply.Wait(static_cast<unsigned long>(iWaitMs));
  bool bArrived = false;
  {
    // The flag decides, not the result of the wait: a reply that slips in between the time-out and
    // this lock still counts. Once the pair is -1 the other thread leaves the slot alone, so it
    // can be read below without the lock.
    CMutexProtection lock(m_mtxReply);
    m_iAwaitedService = -1;
    m_iAwaitedMessageID = -1;
    bArrived = m_bReplyArrived;
  }
  if (!bArrived) {
    // Length 0 makes GetReplyTlv and HasUsableReply refuse the slot, so a caller cannot mistake
    // the previous reply for this one.
    m_wReplyLength = 0;
    return false;
  }
  unsigned short wLength = 0;
  const unsigned char* pResult = GetReplyTlv(0x02, wLength);
  // A reply without a well-formed result still counts as an answer: it is only logged, and the
  // caller has to check the TLVs it needs.
  if (!pResult) {
    Warn("No result found for service %d message 0x%04X", cService, wMessageID);
    return true;
  }
  if (wLength != 4) {
    Warn("Result length %d for service %d message 0x%04X", wLength, cService, wMessageID);
    return true;
  }
  // Two little-endian words, result then error: the bytes 01 00 1A 00 give result 1 and error 26,
  // which is logged and returned as false.
  const int iResult = qmi::Get16(pResult);
  const int iError = qmi::Get16(pResult + 2);
  if (iResult != 0 || iError != 0) {
    Warn("Service %d Message 0x%04X Error Status %d Code %d", cService, wMessageID, iResult, iError);
    return false;
  }
  return true;
}

const unsigned char* CQMIConnectionManagement::GetReplyTlv(unsigned char cType, unsigned short& wLength) const {
  wLength = 0;
  // The subtracted byte admits control messages, whose header is one byte shorter because of their
  // one-byte transaction number. The returned pointer points into m_ReplyBuffer and goes stale
  // with the next awaited reply.
  if (m_wReplyLength < qmi::kQMUXHeaderSize + qmi::kSDUHeaderSize - 1) return nullptr;
  return qmi::GetMsgTlv(m_ReplyBuffer.data(), cType, wLength);
}

void CQMIConnectionManagement::HandleQMIMessage(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("USBWMIMH::HQMIM");
  const int iTotal = qmi::TotalLength(pMessage);
  const int iService = qmi::Service(pMessage);
  // A message that does not hold its SDU header has no message id.
  if (iTotal < qmi::kQMUXHeaderSize + qmi::SDUHeaderSize(iService)) return;
  const int iMessageID = qmi::MessageID(pMessage);
  {
    CMutexProtection lock(m_mtxReply);
    // The first match wins; later ones cannot overwrite a slot about to be read. Slot, flag and
    // signal change under one lock, so the waiting thread finds the reply complete.
    if (iService == m_iAwaitedService && iMessageID == m_iAwaitedMessageID && !m_bReplyArrived) {
      m_ReplyBuffer.assign(pMessage, pMessage + iTotal);
      m_wReplyLength = static_cast<unsigned short>(iTotal);
      m_bReplyArrived = true;
      m_evReply.Signal();
    }
  }
  if (!qmi::IsResponse(pMessage) && !qmi::IsIndication(pMessage)) return;
  // Held to the end of the method, so Manage cannot withdraw the scheduler between this check and
  // Schedule. It also means that nothing enters the queue once the pointer is null.
  CMutexProtection lockScheduler(m_mtxScheduler);
  if (!m_pScheduler) return;
  bool bSchedule = false;
  {
    CMutexProtection lock(m_mtxQueue);
    // With 1024 messages waiting, the next one is counted and dropped. An awaited reply has
    // already reached its slot above, so a full queue does not make SendMsg time out.
    if (m_dqMessages.size() >= kMaxQueuedMessages) {
      ++m_nDropped;
      if (!m_bDropping)
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        "QMI: %zu messages wait for the modem's thread: dropping until it catches up.",
                        m_dqMessages.size());
      m_bDropping = true;
      return;
    }
    m_dqMessages.emplace_back(pMessage, pMessage + iTotal);
    // Only a message that finds no job pending schedules one. Flag and queue change under the same
    // lock as the empty check in TimeToHandleMessages, so a message is either seen by the running
    // job or starts a new one.
    bSchedule = !m_bHandleJobPending;
    m_bHandleJobPending = true;
  }
  if (!bSchedule) return;
  AddRef();
  if (!m_pScheduler->Schedule(0, "handle qmi messages", &m_HandleMessagesTask, nullptr, nullptr, this, 0)) {
    // The message stays queued; with the flag cleared, the next one to arrive tries to schedule
    // the job again.
    Release();
    CMutexProtection lock(m_mtxQueue);
    m_bHandleJobPending = false;
  }
}

void CQMIConnectionManagement::TimeToHandleMessages(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  for (;;) {
    std::vector<unsigned char> vMessage;
    {
      CMutexProtection lock(m_mtxQueue);
      if (m_dqMessages.empty()) {
        m_bHandleJobPending = false;
        m_bDropping = false;
        break;
      }
      // The message is moved out so that its handler runs without m_mtxQueue. A handler waiting in
      // SendMsg with that lock held could block the very thread that delivers its reply.
      vMessage.swap(m_dqMessages.front());
      m_dqMessages.pop_front();
    }
    if (qmi::IsResponse(vMessage.data())) HandleQMIResponseAndIndication(vMessage.data());
    if (qmi::IsIndication(vMessage.data())) HandleQMIIndication(vMessage.data());
  }
  // This may be the last reference, so no member is touched afterwards.
  Release();
}

void CQMIConnectionManagement::ClearQueue() {
  CMutexProtection lock(m_mtxQueue);
  m_dqMessages.clear();
  // A cancelled handling job does not clear this flag itself; left set, it would keep later
  // messages from scheduling a job.
  m_bHandleJobPending = false;
  m_bDropping = false;
}

// ---- Jobs ---------------------------------------------------------------------------------------

bool CQMIConnectionManagement::ScheduleJob(long long llDelay, const char* szLabel, CTask* pTask, int iParam) {
  CMutexProtection lock(m_mtxScheduler);
  if (!m_pScheduler) return false;
  // Taken before Schedule because the job belongs to the scheduler from then on; if it is not
  // stored, the reference is returned at once.
  AddRef();
  if (m_pScheduler->Schedule(llDelay, szLabel, pTask, nullptr, nullptr, this, iParam)) return true;
  Release();
  return false;
}

void CQMIConnectionManagement::RemoveJob(CTask* pTask) {
  IScheduler* pScheduler = nullptr;
  {
    CMutexProtection lock(m_mtxScheduler);
    pScheduler = m_pScheduler;
    // The extra reference keeps the scheduler alive while RemoveTask runs without the lock, so a
    // callback made from there may take m_mtxScheduler itself.
    if (pScheduler) pScheduler->AddRef();
  }
  if (!pScheduler) return;
  (void)pScheduler->RemoveTask(pTask, nullptr, this, 0);
  pScheduler->Release();
}

// The enable jobs and "handle qmi messages" are not in this list, so wishes and incoming messages
// still get through after a call.
void CQMIConnectionManagement::RemoveModemTasks() {
  for (CTask* pTask : {&m_UIMTask, &m_NetworkServiceTask, &m_ConnectionTask, &m_QualityTask, &m_SMSQueueTask,
                       &m_IncomingMessagesTask, &m_NewMessagesTask})
    RemoveJob(pTask);
}

// Gives back the reference of a job removed before its final run; without this the manager would
// never be destroyed.
void CQMIConnectionManagement::TaskCancelled(IScheduler*, void*, int) { Release(); }

void CQMIConnectionManagement::ScheduleFirstCheck() {
  // Delays are in microseconds, so the first check comes after one second.
  if (m_bCheckUIMState)
    (void)ScheduleJob(1000000, "check UIM state", &m_UIMTask);
  else
    (void)ScheduleJob(1000000, "check network ready", &m_NetworkServiceTask);
}

void CQMIConnectionManagement::EnableModem(bool bEnable) {
  FUNC_STATE_ENTRY("QMICM::EnM");
  ScheduleWish(m_bModemEnabled, "enable modem", &m_EnableTask, bEnable);
}

void CQMIConnectionManagement::ScheduleWish(std::atomic<bool>& bWanted, const char* szLabel, CTask* pTask,
                                            bool bEnable) {
  CMutexProtection lock(m_mtxScheduler);
  // Manage reads the stored wish only after publishing the scheduler, so a wish made around that
  // moment is either seen there or becomes a job.
  if (!m_pScheduler) {
    bWanted.store(bEnable);
    return;
  }
  AddRef();
  if (!m_pScheduler->Schedule(0, szLabel, pTask, nullptr, nullptr, this, bEnable ? 1 : 0)) Release();
}

void CQMIConnectionManagement::TimeToEnableModem(IScheduler*, void*, int iParam, bool& bReschedule) {
  bReschedule = false;
  EnableModemScheduled(iParam != 0);
  Release();
}

void CQMIConnectionManagement::TimeToCheckUIMState(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("QMICM::TTCUIMS");
  bool bRepeat = false;
  CheckUIMState(bRepeat);
  bReschedule = bRepeat;
  // A repeating job keeps its reference for the next run; releasing it on each run would give back
  // more than was taken.
  if (!bRepeat) Release();
}

void CQMIConnectionManagement::TimeToCheckNetworkService(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = true;
  // Polls until both steps succeed; StartNetwork is not tried before the service is ready. The
  // follow-up job takes its own reference before this one is released.
  if (IsServiceReady() && StartNetwork()) {
    bReschedule = false;
    (void)ScheduleJob(3000000, "check incoming messages", &m_IncomingMessagesTask);
    Release();
  }
}

// Serves two task objects, m_IncomingMessagesTask and m_NewMessagesTask, so each can be scheduled
// and removed without touching the other.
void CQMIConnectionManagement::TimeToCheckIncomingMessages(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  QueryIncomingMessages();
  Release();
}

void CQMIConnectionManagement::TimeToCheckNetworkConnection(IScheduler*, void*, int, bool& bReschedule) {
  bool bRepeat = false;
  CheckNetworkConnection(bRepeat);
  bReschedule = bRepeat;
  if (!bRepeat) Release();
}

void CQMIConnectionManagement::TimeToCheckConnectionQuality(IScheduler*, void*, int, bool& bReschedule) {
  if (!m_bNetworkConnected) {
    bReschedule = false;
    Release();
    return;
  }
  // While the previous hand-over is pending the base would drop a new value, so the modem is not
  // asked for one.
  if (CanSetConnectionTechnology()) (void)GetDataBearerTechnology();
  if (CanSetSignalStrength()) (void)GetRSSI();
  (void)GetSWICommonInfo();
  (void)GetTemperatureFromSensors();
  bReschedule = true;
}

void CQMIConnectionManagement::TimeToCheckSMSSendQueue(IScheduler*, void*, int, bool& bReschedule) {
  (void)SendNextSMSFromQueue();
  // This job never ends by itself; its reference comes back through TaskCancelled when it is
  // removed.
  bReschedule = true;
}

// ---- The thread body ----------------------------------------------------------------------------

void CQMIConnectionManagement::Manage() {
  FUNC_STATE_ENTRY("QMICM::Mge");
  auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(m_pSchedulerClock);
  pScheduler->AddRef();
  {
    // From here on other threads can queue jobs, but these wait until the loop below runs them.
    // Replies to the start-up requests do not depend on it, as they arrive through the reply slot.
    CMutexProtection lock(m_mtxScheduler);
    m_pScheduler = pScheduler;
  }
  if (m_pCaptureDevice) {
    // The base keeps only a plain pointer to the logger, so m_pLoggerHold keeps it alive.
    m_pLoggerHold = m_pCaptureDevice->GetLogger();
    if (m_pLoggerHold.Get()) SetXMLLogger(m_pLoggerHold.Get());
  }
  if (m_pModemInterface) m_eModemDeviceType = m_pModemInterface->GetModemDeviceType();
  const bool bGPSWanted = m_bGPSEnabled.load() && IsGPSConfigured();
  m_bStartOnline = m_bModemEnabled.load();
  if (ParamsConfigMethodIs(MCM_NONE)) {
    Warn("Modem configuration is set to 'None'.");
    m_bStartOnline = false;
  }
  // Going online and starting the data side are separate. With the modem disabled but GPS wanted
  // on MDT_1199_68C0, bGoOnline is true and m_bStartOnline false: the radio is switched on, yet no
  // card or network check is scheduled.
  const bool bGoOnline = m_bStartOnline || (bGPSWanted && m_eModemDeviceType == MDT_1199_68C0);
  if (!bGoOnline) (void)SetOperatingMode(QDOM_LOW_POWER);
  SetPINServiceTypeByModem();
  SetLocationServiceTypeByModem();
  SetTempServiceTypeByModem();
  (void)GetManufacturer();
  (void)GetIDs();
  (void)GetRevision();
  (void)GetModel();
  bool bSwitched = false;
  // After a switch of interface the modem is reset and rediscovered, so this manager skips set-up
  // and loop and goes straight to the clean-up.
  if (SetOtherModemInterface()) {
    bSwitched = true;
    if (m_pModemInterface) (void)m_pModemInterface->Reset();
    if (m_pCaptureDevice) m_pCaptureDevice->ScheduleModemRediscovery();
  }
  if (!bSwitched) {
    SetDMSEventReport(0x15);
    // A failed query returns 0, which also differs from QWCS_DISCONNECTED, so an unknown state is
    // reset like a leftover call.
    if (QueryPacketServiceStatus() != QWCS_DISCONNECTED) (void)ResetData();
    SetSignalEventReport();
    SetDMSEventReport(0x14);
    if (m_bTemperatureFromTS) {
      (void)InitSensorsFromTS();
    } else if (m_pCaptureDevice) {
      m_pCaptureDevice->SetMinTemperature(L"Modem", kMinTemperature);
      m_pCaptureDevice->SetMaxTemperature(L"Modem", kMaxTemperature);
    }
    (void)ReportNewMessages(true);
    (void)GetCapabilities();
    RegisterSignalIndications();
    if (ParamsConfigMethodIs(MCM_MANUAL)) {
      const int iTech = ReadIntParam(&SApplicationConnectionParams::m_iCellRadTechPref);
      // A preference of 0 sends nothing and leaves the modem's own setting as it is.
      if (iTech != 0) (void)SetRadioTechnologyPreference(iTech);
      const int iRat = ReadIntParam(&SApplicationConnectionParams::m_iCellRatPref);
      if (iRat != 0) (void)SetRadioAccessTechnologyPreference(iRat);
      SendModemATCommands();
    }
    if (bGoOnline) (void)SetOperatingMode(QDOM_ONLINE);
    if (bGPSWanted)
      StartGPS();
    else
      StopGPS();
    m_bCheckUIMState = m_bSIMSupported;
    if (m_bStartOnline) ScheduleFirstCheck();
    while (!IsTerminating()) {
      long long llNext = 0;
      const bool bQueued = pScheduler->GetTimeToNextTask(llNext);
      // Jobs may have run just before this, and termination can have been requested meanwhile.
      if (IsTerminating()) break;
      // Incoming messages schedule a job at once, and only this loop runs
      // it: the wait is short enough for an indication to be handled soon.
      long long llWaitMs = bQueued ? llNext / 1000 : kLoopWaitMs;
      if (llWaitMs > kLoopWaitMs) llWaitMs = kLoopWaitMs;
      // At least 1 ms, so the loop never spins: 400 us divides to 0 and waits 1 ms, 30000 us waits
      // 30 ms, 3000000 us is capped at 50 ms.
      WaitOnTermination(llWaitMs > 0 ? static_cast<int>(llWaitMs) : 1);
    }
    EndGPS();
    EndCallInLowPower();
  }
  // The jobs are removed through m_pScheduler, so this has to come before the pointer is cleared.
  RemoveModemTasks();
  RemoveGPSTasks();
  RemoveAllTasks();
  {
    // After this no other thread can add a job or a message, which makes the AbortAll and
    // ClearQueue below final.
    CMutexProtection lock(m_mtxScheduler);
    m_pScheduler = nullptr;
  }
  (void)pScheduler->AbortAll();
  // Returns the reference taken at the top of Manage; the member is already null, so the
  // destructor does not release it again.
  pScheduler->Release();
  ClearQueue();
  ReleaseResources();
}

void CQMIConnectionManagement::ReleaseResources() {
  // The device holds a reference while the manager is its modem: it is let
  // go here, while the manager is whole, never from the destructor.
  ReleaseBaseResources();
}
