// The AT modem manager's GPS: switching it on and off per make, the NMEA
// port's read chain and its processing on the device's sending scheduler,
// positions by AT queries (types 1 and 4), Huawei's position reports, and
// the recovery of a GPS that stops delivering (see
// ModemConnectionManagement.h).
//
// The NMEA buffer has one user at a time: a read either schedules the next
// read or the processing, and the processing schedules the next read or a
// reactivation. m_bNMEAParsePending marks the time the buffer belongs to the
// processing, so that a read scheduled while a parse still runs (GPS
// switched off and on again meanwhile) leaves the buffer alone.
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/TimeComponents.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/SensorInterfaces.h"
#include "links/modems/ATGPSSMSAnswers.h"
#include "links/modems/ModemConnectionManagement.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/LocationPacket.h"

namespace {
constexpr int kGPSAnswerSize = 256;
constexpr int kLocationAnswerSize = 1024;
// Delays are in microseconds, written as milliseconds times 1000: 2000LL * 1000 is 2,000,000 us,
// or 2 seconds.
constexpr long long kFirstNMEAReadDelayUs = 2000LL * 1000;
constexpr long long kActivateAfterFailuresUs = 5000LL * 1000;
constexpr long long kQueryLocationPeriodUs = 3000LL * 1000;
// Flag bits of a location record beyond the record's own names.
constexpr int kTimestampFlag = 0x04;

// The flag is copied out under the packet's own mutex. Callers that get true drop the new data
// rather than rebuild fields still being sent.
bool IsInTransport(SBinaryPacketFields& packet) {
  CMutexProtection lock(packet.m_mtxPacket);
  return packet.m_bInTransport;
}

// Creates the fields on first use and hands out the same object from then on. That reuse is why
// callers test IsInTransport before they allocate a new packet in it.
SBinaryPacketFields& Fields(std::unique_ptr<SBinaryPacketFields>& p) {
  if (!p) p = std::make_unique<SBinaryPacketFields>();
  return *p;
}
}  // namespace

// ---- Jobs ---------------------------------------------------------------------------------------

void CModemConnectionManagement::SetGPSSettings(bool bActivate, bool bReset, int iCellularLocationMode) {
  // Only stores the values; no command is sent. They take effect later: bActivate in
  // StartModemGPS, bReset in StopGPSWithSetting, and the mode when StartModemGPSCommand picks its
  // fix mode.
  m_bActivateGPS = bActivate;
  m_bResetGPS = bReset;
  m_iCellularLocationMode = iCellularLocationMode;
}

// Records the wish and leaves the work to a job, so the caller does not wait for modem answers.
void CModemConnectionManagement::EnableGPS(bool bEnable) {
  CMutexProtection lock(m_mtxScheduler);
  m_bGPSRequested.store(bEnable);
  if (!m_pScheduler) {
    // Without a scheduler no job can carry out the request, so the flag itself becomes the state
    // and nothing is sent to the modem.
    m_bGPSEnabled.store(bEnable);
    return;
  }
  // The job owns a reference to this object. It is taken before scheduling because the job may run
  // and release it before Schedule returns; a refused job releases nothing, so the reference is
  // given back here.
  AddRef();
  if (!m_pScheduler->Schedule(0, "enable gps", &m_EnableGPSTask, nullptr, nullptr, this, bEnable ? 1 : 0)) Release();
}

void CModemConnectionManagement::TimeToEnableGPS(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  // Jobs due at the same time run in any order: the last request made is
  // the state, whichever job comes first.
  EnableGPSScheduled(m_bGPSRequested.load());
  // Gives back the reference taken when the job was scheduled. It must stay the last statement,
  // since the object may be gone afterwards.
  Release();
}

void CModemConnectionManagement::TimeToActivateGPS(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  ActivateGPS();
  Release();
}

void CModemConnectionManagement::TimeToReactivateGPS(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  ReactivateGPS();
  Release();
}

void CModemConnectionManagement::TimeToReceiveNMEABuffer(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  ReceiveNextNMEABuffer("receive NMEA");
  Release();
}

// The periodic job: it asks to run again and therefore does not release a reference as the
// one-shot jobs do. It ends when RemoveGPSTasks or a new ActivateGPS removes it.
void CModemConnectionManagement::TimeToQueryLocation(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = true;
  QueryCurrentLocation();
}

void CModemConnectionManagement::TimeToProcessNMEABuffer(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  ProcessCurrentNMEABuffer();
  Release();
}

// Stands in for the processing when its job is removed before it ran: it returns the buffer to the
// reader and drops the job's reference. If the flag stayed set, every later read would return at
// once and the chain would not start again.
void CModemConnectionManagement::NMEAProcessingCancelled(IScheduler*, void*, int) {
  m_bNMEAParsePending.store(false, std::memory_order_release);
  Release();
}

void CModemConnectionManagement::RemoveGPSTasks(bool bEnableRequests) {
  IScheduler* pScheduler = nullptr;
  {
    // The lock covers only the copy of the pointer. The extra reference keeps the scheduler alive
    // for the removals below, even if m_pScheduler is cleared meanwhile.
    CMutexProtection lock(m_mtxScheduler);
    pScheduler = m_pScheduler;
    if (pScheduler) pScheduler->AddRef();
  }
  if (pScheduler) {
    for (auto* pTask : {&m_ActivateGPSTask, &m_ReactivateGPSTask, &m_ReceiveNMEATask, &m_QueryLocationTask})
      (void)pScheduler->RemoveTask(pTask, nullptr);
    // False keeps queued enable requests, which EnableGPSScheduled needs: it is such a request
    // itself, and a newer one may be waiting behind it.
    if (bEnableRequests) (void)pScheduler->RemoveTask(&m_EnableGPSTask, nullptr);
    pScheduler->Release();
  }
  // The processing job lives on the device's sending scheduler, so it has to be removed there.
  if (m_pSendingScheduler) (void)m_pSendingScheduler->RemoveTask(&m_ProcessNMEATask, nullptr);
}

// The stop command travels over the NMEA port itself and so goes out before Disconnect. The
// connection object keeps its reference until ReleaseNMEAConnection; the cleared channel flag is
// what ends the read chain.
void CModemConnectionManagement::CloseNMEAPort() {
  if (m_bNMEAStarted) (void)StopNMEAGPS(m_pNMEAConnection);
  m_bNMEAStarted = false;
  if (m_pNMEAConnection) m_pNMEAConnection->Disconnect();
  m_bNMEAChannelOpen = false;
}

void CModemConnectionManagement::StopGPSWithSetting() {
  (void)StopModemGPS(m_bResetGPS);
  // Cleared whatever the modem answered, so the next ActivateGPS goes straight to the start
  // command without stopping again.
  m_bGPSStarted = false;
}

// Asked again after modem commands and pauses, because the modem can vanish or the program end
// while they last. On true the callers leave without touching the connections any further.
bool CModemConnectionManagement::ProviderGone() {
  return IsTerminating() || !m_pModemInterfaces || !m_pModemInterfaces->IsValid();
}

void CModemConnectionManagement::ReleaseNMEAConnection() {
  if (m_pNMEAConnection) m_pNMEAConnection->Release();
  // Cleared so that a second call does not release the same reference twice.
  m_pNMEAConnection = nullptr;
}

// ---- Enabling -----------------------------------------------------------------------------------

void CModemConnectionManagement::EnableGPSScheduled(bool bEnable) {
  FUNC_STATE_ENTRY("MCM::EGPSS");
  FUNC_STATE_PARAM(bEnable);
  // A request for the state already reached does nothing. With "on" and then "off" queued, both
  // jobs read "off": the first one to run switches off and the other returns here.
  if (bEnable == m_bGPSEnabled.load()) return;
  // Only this one value is copied out of the device's records, so they are not needed while the
  // modem is being talked to.
  bool bConfigured = false;
  if (m_pCaptureDevice)
    m_pCaptureDevice->ReadRecords([&](const SBehaviourRecords& r) { bConfigured = r.m_Config.m_bGPSEnable; });
  if (!bConfigured) return;
  // Requests queued after this one stay: the last one asked is the state.
  RemoveGPSTasks(false);
  m_bGPSEnabled.store(bEnable);
  m_bActivateGPS = bEnable;
  if (bEnable) {
    ActivateGPS();
    return;
  }
  const char* szStage = "";
  FUNC_STATE_PARAM(szStage);
  // The NMEA output is closed before the GPS is stopped over the AT port. Each part depends on its
  // own open flag, so one that is already closed is skipped.
  if (m_bNMEAChannelOpen && m_pNMEAConnection) {
    szStage = "stop NMEA";
    CloseNMEAPort();
  }
  if (m_bATConnectionOpen) {
    szStage = "stop GPS";
    StopGPSWithSetting();
  }
  m_bATLocationActive = false;
  if (m_pCaptureDevice) m_pCaptureDevice->SetGPSActiveFlag(false);
}

// Stops with a reset whatever m_bResetGPS says, then pauses before the caller starts the GPS
// again. False means the modem is gone or the program is ending, and the caller has to give up.
bool CModemConnectionManagement::StopGPSAndWait() {
  (void)StopModemGPS(true);
  m_bGPSStarted = false;
  if (ProviderGone()) return false;
  if (m_pCaptureDevice) m_pCaptureDevice->SetGPSActiveFlag(false);
  WaitOnTermination(1000);
  return !ProviderGone();
}

// Starts the modem's GPS if needed, then sets up one source of positions: the periodic AT query or
// the NMEA port's read chain.
void CModemConnectionManagement::ActivateGPS() {
  FUNC_STATE_ENTRY("MCM::ActGPS");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  // A running GPS is left alone while its read failures are within the limit. With
  // kMaxNMEAReadFailures + 1 failures it is stopped and started again; a GPS that is not started
  // goes directly to the start.
  if (m_bATConnectionOpen && !(m_bGPSStarted && m_iNMEAReadFailures <= kMaxNMEAReadFailures)) {
    if (m_bGPSStarted) {
      szStage = "stop GPS";
      if (!StopGPSAndWait()) return;
    }
    szStage = "start GPS";
    m_bGPSStarted = StartModemGPS();
    if (ProviderGone()) return;
    if (m_pCaptureDevice) m_pCaptureDevice->SetGPSActiveFlag(m_bGPSStarted);
  }
  const EModemDeviceType eType = m_eModemDeviceType;
  if (m_bQueryATLocation && (eType == MDT_1199_683C || eType == MDT_1199_68A3)) {
    m_bATLocationActive = true;
    {
      // An earlier query job is removed first, otherwise two periodic jobs would query the modem
      // side by side.
      CMutexProtection lock(m_mtxScheduler);
      if (m_pScheduler) (void)m_pScheduler->RemoveTask(&m_QueryLocationTask, nullptr);
    }
    (void)ScheduleJob(kQueryLocationPeriodUs, "Query location", &m_QueryLocationTask);
    // Positions come from AT answers in this mode, so the NMEA port is not opened.
    return;
  }
  // An open channel already has its read chain; a second one would compete for the same buffer.
  if (m_bNMEAChannelOpen || m_bNoNMEAConnection || !m_pModemInterfaces || !m_pModemInterfaces->HasNMEAInterface())
    return;
  szStage = "release previous NMEA connection";
  // CloseNMEAPort leaves the old connection object referenced, so it is released here before the
  // pointer is replaced.
  ReleaseNMEAConnection();
  szStage = "open NMEA connection";
  IConnection* pNMEA = m_pModemInterfaces->GetNMEAConnection();
  if (!pNMEA) return;
  // This reference belongs to m_pNMEAConnection and is given back by ReleaseNMEAConnection.
  pNMEA->AddRef();
  m_pNMEAConnection = pNMEA;
  m_bNMEAChannelOpen = true;
  // From here on FindHuaweiLocationInATText swallows "^POSITION:" reports without distributing
  // them, so that one fix does not arrive from two sources.
  m_bUseNMEALocation = true;
  if (m_pCaptureDevice) m_pCaptureDevice->SetGPSGlobalTimeSupport(true);
  m_bNMEAStarted = StartNMEAGPS(pNMEA);
  // Failures of an earlier port must not count against the new one.
  m_iNMEAReadFailures = 0;
  if (!m_bNMEAStarted) return;
  if (m_pCaptureDevice) m_pCaptureDevice->SetNMEAContext(m_pNMEAContext.get());
  (void)ScheduleJob(kFirstNMEAReadDelayUs, "receive first NMEA buffer", &m_ReceiveNMEATask);
}

// Restarts the GPS of a modem that gives no fix but keeps the NMEA port open. It sends the start
// command directly, without the enabling steps and retries of StartModemGPS.
void CModemConnectionManagement::ReactivateGPS() {
  FUNC_STATE_ENTRY("MCM::ReactGPS");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  if (!m_bATConnectionOpen) return;
  if (m_bNMEAStarted) {
    (void)StopNMEAGPS(m_pNMEAConnection);
    m_bNMEAStarted = false;
  }
  if (m_bGPSStarted) {
    szStage = "stop GPS";
    if (!StopGPSAndWait()) return;
  }
  // No parse is pending here: the processing scheduled this job.
  if (!m_bNMEAParsePending.load(std::memory_order_acquire)) m_pNMEAContext->m_iLength = 0;
  // A start that the modem accepts also renews m_llLastGPSFix, so the next reactivation is at
  // least a whole kNoFixReactivationUs away.
  szStage = "start GPS";
  m_bGPSStarted = StartModemGPSCommand();
  if (ProviderGone()) return;
  if (m_pCaptureDevice) m_pCaptureDevice->SetGPSActiveFlag(m_bGPSStarted);
  // With AT queries the periodic job goes on by itself; only the NMEA read chain has to be started
  // anew.
  if (m_bATLocationActive || !m_pNMEAConnection) return;
  m_bNMEAStarted = StartNMEAGPS(m_pNMEAConnection);
  m_iNMEAReadFailures = 0;
  if (m_bNMEAStarted && m_bNMEAChannelOpen)
    (void)ScheduleJob(kFirstNMEAReadDelayUs, "receive first NMEA buffer", &m_ReceiveNMEATask);
}

// ---- Per make -----------------------------------------------------------------------------------

bool CModemConnectionManagement::StartModemGPS() {
  FUNC_STATE_ENTRY("MCM::StMGPS");
  // True here means that nothing failed, not that a command was sent: with activation off the
  // modem is left alone.
  if (!m_bActivateGPS) return true;
  IConnection* pAT = m_pATConnection;
  if (!EnableModemGPS() || MustStop(pAT)) return false;
  bool bStarted = StartModemGPSCommand();
  // A refused start often means an old session is still running, so the GPS is stopped and started
  // once more. If that fails too, the modem itself is reset and false is returned, leaving the GPS
  // marked as not started.
  if (!bStarted && !MustStop(pAT)) {
    (void)StopModemGPSCommand();
    bStarted = StartModemGPSCommand();
    if (!bStarted && !MustStop(pAT)) (void)SendResetModemCommand(m_eModemDeviceType, pAT);
  }
  return bStarted;
}

bool CModemConnectionManagement::EnableModemGPS() {
  FUNC_STATE_ENTRY("MCM::EMGPS");
  const EModemDeviceType eType = m_eModemDeviceType;
  // Other makes need no separate enabling; their settings are part of StartModemGPSCommand.
  if (!IsSierraWirelessModem(eType)) return true;
  IConnection* pAT = m_pATConnection;
  char achAnswer[kGPSAnswerSize];
  if (eType == MDT_TYPE_2) {
    const int iCount = Send(pAT, "AT!GPSNMEAENABLE=1\r", achAnswer, sizeof(achAnswer));
    const bool bOK = atm::IsATAnswerOK(achAnswer, iCount);
    // Answers of one or two bytes, such as a bare CR LF, are not worth a log line.
    if (!bOK && iCount > 2) Warn("GPS NMEA Enable Response: %.*s", iCount, achAnswer);
    return bOK;
  }
  int iCount = Send(pAT, "AT!CUSTOM?\r", achAnswer, sizeof(achAnswer));
  WaitOnTermination(100);
  if (IsTerminating() || iCount <= 0) return false;
  // The setting is written only when the answer does not name it, so the access code and the write
  // are skipped on later starts.
  if (mu::FindTokenInBuffer(achAnswer, iCount, "GPSENABLE", 9) >= 0) return true;
  ShowStatus("Enabling GPS...");
  // The write below needs the access code first; if the modem does not take it, the attempt ends
  // here.
  if (!SendAccessCode(pAT)) return false;
  WaitOnTermination(100);
  if (IsTerminating()) return false;
  iCount = Send(pAT, "AT!CUSTOM=\"GPSENABLE\",1\r", achAnswer, sizeof(achAnswer));
  return iCount > 0 && atm::IsATAnswerOK(achAnswer, iCount);
}

bool CModemConnectionManagement::StartModemGPSCommand() {
  FUNC_STATE_ENTRY("MCM::StMGPSC");
  ShowStatus("GPS Track");
  // Setting 1 becomes fix mode 2, setting 2 becomes 3 and anything else 1. With setting 2 a Sierra
  // modem gets "AT!GPSTRACK=3,255,30,1000,1".
  const int iFixMode = m_iCellularLocationMode == 1 ? 2 : m_iCellularLocationMode == 2 ? 3 : 1;
  const EModemDeviceType eType = m_eModemDeviceType;
  char szBuffer[64];
  std::vector<std::string> vCommands;
  if (IsSierraWirelessModem(eType)) {
    std::snprintf(szBuffer, sizeof(szBuffer), "AT!GPSTRACK=%d,255,30,1000,1\r", iFixMode);
    vCommands.emplace_back(szBuffer);
  } else if (eType == 7 || eType == 8) {
    vCommands.emplace_back("AT^WPDGP\r");
  } else if (eType == 9) {
    std::snprintf(szBuffer, sizeof(szBuffer), "AT_OGPSMODE=%d,0\r", iFixMode);
    vCommands.emplace_back(szBuffer);
    vCommands.emplace_back("AT_OGPS=2\r");
  } else if (IsQuectelModem(eType)) {
    // The output port and sentence types are configured before "AT+QGPS=1", which must stay last:
    // it starts the GPS, and its answer decides the result.
    vCommands = {"AT+QGPSCFG=\"outport\",\"usbnmea\"\r", "AT+QGPSCFG=\"gpsnmeatype\",31\r",
                 "AT+QGPSCFG=\"glonassnmeatype\",7\r"};
    if (eType == 12) vCommands.emplace_back("AT+QGPSCFG=\"glonassenable\",1\r");
    if (eType == 14 || eType == 15) vCommands.emplace_back("AT+QGPSCFG=\"gnssconfig\",1\r");
    vCommands.emplace_back("AT+QGPS=1\r");
  }
  // A make without a known command counts as started; nothing is sent and the two time stamps
  // below stay as they are.
  if (vCommands.empty()) return true;
  char achAnswer[kGPSAnswerSize];
  int iCount = 0;
  for (const std::string& sCommand : vCommands) {
    iCount = Send(m_pATConnection, sCommand.c_str(), achAnswer, sizeof(achAnswer));
    // Checked after each command, so that the rest of the list is not sent to a connection that is
    // being given up.
    if (MustStop(m_pATConnection)) return false;
  }
  // iCount and achAnswer hold the answer to the last command only. For type 9 a refused
  // "AT_OGPSMODE" does not fail the start, while a refused "AT_OGPS=2" does.
  if (iCount <= 0) return false;
  const bool bOK = atm::IsATAnswerOK(achAnswer, iCount);
  if (bOK) {
    // Both clocks start anew with the GPS. With the old fix time the first parse without a fix
    // could ask for another reactivation at once, before the receiver had time to find satellites.
    m_llLastGPSFix.store(Now());
    m_llLastNMEAProcessing.store(Now());
  }
  return bOK;
}

bool CModemConnectionManagement::StopModemGPS(bool bReset) {
  FUNC_STATE_ENTRY("MCM::SpMGPS");
  const bool bStopped = StopModemGPSCommand();
  // The reset follows even when the stop was refused, and its own result is dropped: callers learn
  // only whether the stop succeeded.
  if (!IsTerminating() && m_bATConnectionOpen && !MustStop(m_pATConnection) && bReset)
    (void)ResetModemGPSCommand();
  return bStopped;
}

bool CModemConnectionManagement::StopModemGPSCommand() {
  FUNC_STATE_ENTRY("MCM::SpMGPSC");
  ShowStatus("GPS End");
  const EModemDeviceType eType = m_eModemDeviceType;
  const char* szCommand = IsSierraWirelessModem(eType) ? "AT!GPSEND=0\r"
                          : (eType == 7 || eType == 8) ? "AT^WPEND\r"
                          : eType == 9                 ? "AT_OGPS=0\r"
                          : IsQuectelModem(eType)      ? "AT+QGPSEND\r"
                                                       : nullptr;
  // A make without a stop command has nothing to fail, just as StartModemGPSCommand returns true
  // for it.
  if (!szCommand) return true;
  char achAnswer[kGPSAnswerSize];
  const int iCount = Send(m_pATConnection, szCommand, achAnswer, sizeof(achAnswer));
  return atm::IsATAnswerOK(achAnswer, iCount);
}

bool CModemConnectionManagement::ResetModemGPSCommand() {
  FUNC_STATE_ENTRY("MCM::RMGPSC");
  const EModemDeviceType eType = m_eModemDeviceType;
  const bool bSierraReset = eType == MDT_1199_683C || eType == MDT_TYPE_2 || eType == MDT_1199_68A3;
  // Makes without a reset command count as done.
  if (!bSierraReset && !IsQuectelModem(eType)) return true;
  ShowStatus("Reset GPS");
  char achAnswer[kGPSAnswerSize];
  if (IsQuectelModem(eType)) {
    const int iCount = Send(m_pATConnection, "AT+QGPSDEL=0\r", achAnswer, sizeof(achAnswer));
    return atm::IsATAnswerOK(achAnswer, iCount);
  }
  // Unlike the Quectel command, the cold start is sent only after the access code was accepted.
  if (!SendAccessCode(m_pATConnection)) return false;
  const int iCount = Send(m_pATConnection, "AT!GPSCOLDSTART\r", achAnswer, sizeof(achAnswer));
  return atm::IsATAnswerOK(achAnswer, iCount);
}

namespace {
bool HasNMEAOutputCommands(EModemDeviceType eType) { return eType >= 3 && eType <= 6; }

// A partly sent command counts as failed: for "$GPS_START\n" the connection must report exactly 11
// bytes. A null connection gives false.
bool SendAll(IConnection* pConnection, const char* szText) {
  const int iLength = static_cast<int>(std::strlen(szText));
  return pConnection && pConnection->Send(szText, iLength, nullptr) == iLength;
}
}  // namespace

bool CModemConnectionManagement::StartNMEAGPS(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::StaNMGP");
  FUNC_STATE_PARAM(pConnection);
  // Types outside 3 to 6 get no command on this port. The true lets ActivateGPS mark the output as
  // started and begin the read chain.
  if (!HasNMEAOutputCommands(m_eModemDeviceType)) return true;
  return SendAll(pConnection, "$GPS_START\n");
}

bool CModemConnectionManagement::StopNMEAGPS(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::StpNMGP");
  FUNC_STATE_PARAM(pConnection);
  if (!HasNMEAOutputCommands(m_eModemDeviceType)) return true;
  return SendAll(pConnection, "$GPS_STOP\n");
}

// ---- NMEA ---------------------------------------------------------------------------------------

void CModemConnectionManagement::ReceiveNextNMEABuffer(const char* szStage) {
  FUNC_STATE_ENTRY("MCM::RNNMEAB");
  FUNC_STATE_PARAM(szStage);
  // The port was closed meanwhile (GPS switched off): the chain ends.
  if (!m_bNMEAChannelOpen || !m_pNMEAConnection) return;
  if (m_bNMEAParsePending.load(std::memory_order_acquire)) {
    // A parse still holds the buffer; it schedules the next read itself.
    return;
  }
  // From here the buffer belongs to this read: no parse is pending, and the next one is scheduled
  // only at the end of this method.
  SNMEAContext& context = *m_pNMEAContext;
  szStage = "check buffer";
  // Without this a full buffer would leave zero bytes of room, each read would give nothing, and
  // the port would be closed for failures that are not its own.
  if (context.m_iLength >= SNMEAContext::BUFFER_SIZE) {
    if (m_pCaptureDevice)
      m_pCaptureDevice->Warn("NMEA buffer is full (%d bytes) - reseting buffer.", context.m_iLength);
    context.m_iLength = 0;
  }
  // A negative length would make the read below write in front of the buffer.
  if (context.m_iLength < 0) context.m_iLength = 0;
  szStage = "receive NMEA";
  // New bytes go behind the unfinished line that the last parse moved to the front, and the room
  // passed shrinks by the same amount.
  const int iRead = m_pNMEAConnection->Receive(context.m_pBuffer.get() + context.m_iLength,
                                               SNMEAContext::BUFFER_SIZE - context.m_iLength);
  // An empty read and a failed one are counted alike; only their unbroken number matters.
  if (iRead <= 0) {
    if (ProviderGone()) return;
    ++m_iNMEAReadFailures;
    // With a limit of N, the read that fails as number N + 1 in a row closes the port and ends
    // this chain.
    if (m_iNMEAReadFailures > kMaxNMEAReadFailures) {
      if (m_pCaptureDevice) m_pCaptureDevice->Warn("Too many NMEA receive failures (%d).", m_iNMEAReadFailures);
      szStage = "disconnect NMEA";
      CloseNMEAPort();
      // A new activation makes sense only while the AT port is open. StopGPSWithSetting clears
      // m_bGPSStarted, so that activation starts the GPS directly and opens the NMEA port again.
      if (m_bATConnectionOpen) {
        szStage = "stop GPS";
        StopGPSWithSetting();
        if (m_pCaptureDevice) m_pCaptureDevice->SetGPSActiveFlag(false);
        szStage = "schedule gps activation";
        (void)ScheduleJob(kActivateAfterFailuresUs, "activate GPS", &m_ActivateGPSTask);
      }
      return;
    }
    szStage = "notify empty reads";
    if (m_pCaptureDevice)
      if (IGPSObserver* pObserver = m_pCaptureDevice->GetGPSObserver()) pObserver->HandleEmptyReads(m_iNMEAReadFailures);
    (void)ScheduleJob(kNMEAReadIntervalUs, "receive next NMEA buffer", &m_ReceiveNMEATask);
    return;
  }
  // One successful read clears the count, so scattered empty reads do not add up to a restart.
  m_iNMEAReadFailures = 0;
  context.m_iLength += iRead;
  const long long llNow = Now();
  // Parsing waits until enough bytes have gathered or the last processing is at least one read
  // interval old, so a slow port is still parsed regularly.
  if (context.m_iLength >= kNMEAProcessingFill || llNow - m_llLastNMEAProcessing.load() >= kNMEAReadIntervalUs) {
    szStage = "schedule buffer processing";
    m_llLastNMEAProcessing.store(llNow);
    if (m_pSendingScheduler) {
      // Set before scheduling: the parse may run on the other scheduler and clear the flag before
      // Schedule returns. Setting it afterwards would leave it true with no parse to clear it.
      m_bNMEAParsePending.store(true, std::memory_order_relaxed);
      AddRef();
      // The scheduler's lock orders the buffer's bytes before the parse.
      if (m_pSendingScheduler->Schedule(0, "process NMEA buffer", &m_ProcessNMEATask, nullptr, nullptr, this, 0))
        return;
      // No parse will come, so the buffer and the reference are taken back. The chain goes on
      // below with the next read, and the bytes stay for a later parse.
      m_bNMEAParsePending.store(false, std::memory_order_relaxed);
      Release();
    }
  }
  szStage = "schedule further buffer read";
  (void)ScheduleJob(kNMEAReadIntervalUs, "receive next NMEA buffer", &m_ReceiveNMEATask);
}

void CModemConnectionManagement::ProcessCurrentNMEABuffer() {
  FUNC_STATE_ENTRY("MCM::PCNMEAB");
  SNMEAContext& context = *m_pNMEAContext;
  // Stays unknown when there is no device to parse the buffer, which then counts as having no fix.
  EGPSLocationStatus eStatus = GLS_UNKNOWN;
  int iSatellites = 0;
  if (m_pCaptureDevice) {
    // A sentence cut by the read waits for the rest of its line: only whole
    // lines are parsed, the rest moves to the front.
    int iWhole = context.m_iLength;
    while (iWhole > 0 && context.m_pBuffer[iWhole - 1] != '\n') --iWhole;
    // With 100 bytes whose last line end is the 80th, iWhole is 80 and iRest is 20: the first 80
    // are parsed, the 20 move to the front, and the next read appends behind them.
    const int iRest = context.m_iLength - iWhole;
    if (iWhole > 0 && iRest < SNMEAContext::BUFFER_SIZE / 2) {
      context.m_iLength = iWhole;
      (void)m_pCaptureDevice->ProcessNMEABuffer(context, eStatus, iSatellites);
      // The two ranges overlap when the rest is longer than the parsed part, which memcpy does not
      // allow.
      std::memmove(context.m_pBuffer.get(), context.m_pBuffer.get() + iWhole, static_cast<size_t>(iRest));
      // Set from the local value, so it does not matter what the parser left in m_iLength.
      context.m_iLength = iRest;
    } else if (iWhole > 0 || iRest >= SNMEAContext::BUFFER_SIZE / 2) {
      // Half a buffer without a line end is no sentence.
      (void)m_pCaptureDevice->ProcessNMEABuffer(context, eStatus, iSatellites);
    }
  }
  const long long llNow = Now();
  if (eStatus == GLS_VALID_FIX) m_llLastGPSFix.store(llNow);
  // The buffer is given up only after its last use above; the release pairs with the acquire in
  // ReceiveNextNMEABuffer. It also has to come before the next job is scheduled, since a read that
  // still found the flag set would end the chain.
  m_bNMEAParsePending.store(false, std::memory_order_release);
  // Too long without a fix: a reactivation takes the place of the next read, because ReactivateGPS
  // starts the chain again itself. It goes to the modem's scheduler, not the sending scheduler
  // this parse runs on.
  if (eStatus != GLS_VALID_FIX && llNow - m_llLastGPSFix.load() >= kNoFixReactivationUs) {
    CMutexProtection lock(m_mtxScheduler);
    if (m_pScheduler) {
      AddRef();
      if (m_pScheduler->Schedule(1000, "reactivate GPS", &m_ReactivateGPSTask, nullptr, nullptr, this, 0)) return;
      // The reactivation was refused, so the chain goes on with an ordinary read and the age of
      // the fix is tested again after the next parse.
      Release();
    }
  }
  (void)ScheduleJob(kNMEAReadIntervalUs, "receive next NMEA buffer", &m_ReceiveNMEATask);
}

// ---- AT positions -------------------------------------------------------------------------------

void CModemConnectionManagement::QueryCurrentLocation() {
  // One round of the periodic job. A failed query matters only once the last fix is
  // kNoFixReactivationUs old; the restart is then made directly, as no parse holds a buffer in
  // this mode.
  if (!m_bATConnectionOpen) return;
  if (QuerySwiATLocation(m_pATConnection)) {
    m_llLastGPSFix.store(Now());
  } else if (Now() - m_llLastGPSFix.load() >= kNoFixReactivationUs) {
    ReactivateGPS();
  }
}

void CModemConnectionManagement::DistributeLocation(SLocationPacket& location) {
  if (!m_pCaptureDevice) return;
  SBinaryPacketFields& fields = Fields(m_pLocationFields);
  // While the previous position is still being sent the new one is dropped, not queued.
  if (IsInTransport(fields)) return;
  if (fields.AllocateLocationPacket(location)) (void)m_pCaptureDevice->DistributeDeviceLocation(location, &fields);
}

// Reports a round without a usable position: the satellite count when it is known, otherwise that
// GPS information is missing. The observer hears of it in either case.
void CModemConnectionManagement::DistributeNoPosition(bool bCount, int iSatellites) {
  if (!m_pCaptureDevice) return;
  IGPSObserver* pObserver = m_pCaptureDevice->GetGPSObserver();
  if (bCount) {
    if (pObserver) pObserver->HandleSatellitesCount(iSatellites);
  } else if (pObserver) {
    pObserver->HandleMissingGPSInformation();
  }
  // While the device estimates its location, no packet about a missing position goes out; only the
  // observer above was told.
  if (m_pCaptureDevice->IsLocationEstimationActive()) return;
  if (bCount) {
    SBinaryPacketFields& fields = Fields(m_pSatellitesCountFields);
    if (!IsInTransport(fields) &&
        fields.AllocateGPSSatellitesCountPacket(static_cast<unsigned int>(m_iDeviceID),
                                                static_cast<unsigned int>(iSatellites)))
      (void)m_pCaptureDevice->DistributeGPSSatellitesCount(iSatellites, &fields, false);
    return;
  }
  SBinaryPacketFields& fields = Fields(m_pMissingLocationFields);
  if (!IsInTransport(fields) && fields.AllocateMissingLocationPacket(static_cast<unsigned int>(m_iDeviceID)))
    (void)m_pCaptureDevice->DistributeMissingDeviceLocation(&fields, false);
}

// Asks for the satellites and then the position, and returns true only for a usable position.
// QueryCurrentLocation takes that result as the sign of a working GPS.
bool CModemConnectionManagement::QuerySwiATLocation(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::QSWIATL");
  const char* szState = "satellites";
  FUNC_STATE_PARAM(szState);
  char achAnswer[kLocationAnswerSize];
  int iSatellites = 0;
  bool bCount = false;
  int iCount = Send(pConnection, "AT!GPSSATINFO?\r", achAnswer, sizeof(achAnswer));
  // An answer that fills all 1024 bytes may have been cut off, so it is not parsed. The count is
  // optional: without it the position is still asked for.
  if (iCount > 0 && iCount < kLocationAnswerSize) bCount = atm::ParseSatellitesInView(achAnswer, iCount, iSatellites);
  if (MustStop(pConnection)) return false;
  szState = "location";
  atm::SSwiLocation position;
  iCount = Send(pConnection, "AT!GPSLOC?\r", achAnswer, sizeof(achAnswer));
  if (iCount > 0 && iCount < kLocationAnswerSize) atm::ParseSwiLocation(achAnswer, iCount, position);
  // The height is passed as 0.0, so an odd altitude does not discard a good latitude and
  // longitude.
  if (position.bPosition &&
      CCaptureDeviceBehaviorBase::IsBadLocation(position.dLatitude, position.dLongitude, 0.0)) {
    if (mu::IsLoggerAccepting(m_pXMLLogger, IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Invalid GPS Fix");
      message.AddParameter(L"Latitude", position.dLatitude);
      message.AddParameter(L"Longitude", position.dLongitude);
      message.AddParameter(L"Height", position.dAltitude);
      message.Send(m_pXMLLogger, IBaseLogger::Warning);
    }
    // A rejected fix is then handled like no fix at all, including the false that lets the
    // reactivation time run on.
    position.bPosition = false;
  }
  if (!position.bPosition) {
    DistributeNoPosition(bCount, iSatellites);
    return false;
  }
  szState = "distribute";
  SLocationPacket location;
  location.m_iDeviceID = m_iDeviceID;
  location.m_dLatitude = position.dLatitude;
  location.m_dLongitude = position.dLongitude;
  location.m_iFlags = SLocationPacket::LPF_POSITION | kTimestampFlag;
  location.m_ullTimeStamp = mu::GetTimestamp();
  if (position.bAltitude) {
    location.m_dHeight = position.dAltitude;
    location.m_iFlags |= SLocationPacket::LPF_HEIGHT;
  }
  if (position.bTime) {
    const mu::STimeComponents time(position.iYear, position.iMonth, position.iDay, position.iHour, position.iMinute,
                                   position.iSecond);
    const long long llSeconds = time.GetStandardTimeValue();
    // The record holds the time in 32 unsigned bits, so only 1 to 4294967295 fits. Outside that
    // range the flag stays off and the position goes out without a satellite time.
    if (llSeconds > 0 && llSeconds <= 0xFFFFFFFFLL) {
      location.m_uGlobalTime = static_cast<unsigned int>(llSeconds);
      location.m_iFlags |= SLocationPacket::LPF_GLOBAL_TIME;
    }
  }
  if (bCount) {
    location.m_iSatellitesCount = iSatellites;
    location.m_iFlags |= SLocationPacket::LPF_SATELLITES;
  }
  // The observer gets the position even when DistributeLocation drops the packet because an
  // earlier one is still being sent.
  if (m_pCaptureDevice)
    if (IGPSObserver* pObserver = m_pCaptureDevice->GetGPSObserver())
      pObserver->HandleGPSLocation(location.m_dLatitude, location.m_dLongitude, location.m_dHeight, 0.0);
  DistributeLocation(location);
  return true;
}

// True tells ReadAndParseATMessages that the block is dealt with; false lets it try the other
// notifications and log the text.
bool CModemConnectionManagement::FindHuaweiLocationInATText(const char* pText, int iLength) {
  FUNC_STATE_ENTRY("MCM::FHLIATT");
  atm::SHuaweiPosition position;
  const atm::EHuaweiPosition eResult = atm::ParseHuaweiPosition(pText, iLength, position);
  if (eResult == atm::HP_NONE) return position.bPositionEnd;
  // The NMEA port already delivers positions, so the report is consumed without being distributed.
  if (m_bUseNMEALocation) return true;
  switch (eResult) {
    case atm::HP_TOO_FEW_FIELDS: return position.bPositionEnd;
    case atm::HP_BAD_LONGITUDE:
      Warn("Bad longitude: %.*s", static_cast<int>(position.sField.size()), position.sField.c_str());
      return false;
    case atm::HP_BAD_LATITUDE:
      Warn("Bad latitude: %.*s", static_cast<int>(position.sField.size()), position.sField.c_str());
      return false;
    default: break;
  }
  // Tested before the record is built. The fields do not exist until the first position is
  // distributed, hence the null test.
  if (m_pLocationFields && IsInTransport(*m_pLocationFields)) return true;
  SLocationPacket location;
  location.m_iDeviceID = m_iDeviceID;
  location.m_dLatitude = position.dLatitude;
  location.m_dLongitude = position.dLongitude;
  location.m_iFlags = SLocationPacket::LPF_POSITION | kTimestampFlag;
  if (position.bAltitude) {
    location.m_dHeight = position.dAltitude;
    location.m_iFlags |= SLocationPacket::LPF_HEIGHT;
  }
  location.m_ullTimeStamp = mu::GetTimestamp();
  DistributeLocation(location);
  return true;
}

void CModemConnectionManagement::ReadAndParseATMessages(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::RAPATM");
  char achBlock[512];
  // Reads until the port has nothing more. Each block is first tried as a position report and then
  // as a technology report.
  for (int iCount = pConnection->Receive(achBlock, sizeof(achBlock)); iCount > 0;
       iCount = pConnection->Receive(achBlock, sizeof(achBlock))) {
    if (FindHuaweiLocationInATText(achBlock, iCount)) continue;
    std::string sTechnology;
    if (atm::ParseHuaweiTechnology(achBlock, iCount, sTechnology)) {
      if (m_pCaptureDevice) m_pCaptureDevice->SetConnectionTechnology(sTechnology.c_str());
      continue;
    }
    // These notifications are expected and carry nothing used here, so they are dropped without a
    // log line.
    if (mu::FindTokenInBuffer(achBlock, iCount, "^MODE:", 6) >= 0 ||
        mu::FindTokenInBuffer(achBlock, iCount, "^NWTIME:", 8) >= 0)
      continue;
    // The block has no terminating NUL; the precision iCount keeps the output within the bytes
    // received.
    Warn("Modem AT read: %.*s", iCount, achBlock);
  }
}
