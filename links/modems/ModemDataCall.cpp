// The AT modem manager's packet-data call: registration, APN, attach,
// context check, the dial on the data port, the hand-over of the port to
// the PPP daemon, its supervision and the end of the call (see
// ModemConnectionManagement.h).
//
// The APN and the dial string reach the modem only in their own alphabets
// (letters, digits, "." and "-"; digits and "*#+,"), so no setting or SIM
// table row can end a command and start another. The dial command is
// written once: a character sent while the modem dials aborts the call, so
// an echo or an unsolicited line is kept and reading goes on to the final
// answer.
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/ModemConnectionManagement.h"
#include "messaging/hub/NetworkChangesTrigger.h"
#include "records/ConnectionParameters.h"

namespace {
// Each call is set up, watched and ended by blocking AT exchanges, mostly run from scheduled jobs.
// ConfigureDataConnection prepares the modem over the AT port, dials on the data port, lets that
// port go once PPP has started, and then schedules CheckPPP and the polling jobs. When the daemon
// is gone, CheckPPP removes the polling jobs and schedules a new configuration; DisconnectCall
// hangs up and stops the daemon itself. These steps share the flags for the open AT port, the
// active context and the launched daemon, so a change to a port or to the daemon must update its
// flag too.
constexpr int kDialAnswerSize = 256;
constexpr int kContextAnswerSize = 512;
// Upper limit on the AT+CGACT? rounds. Each round that finds an active context waits 500 ms, so a
// context that stays active costs at least 20 * 500 ms = 10 s.
constexpr int kContextAttempts = 20;
}  // namespace

// ---- The shared parameters ---------------------------------------------------------------------

void CModemConnectionManagement::LockedParams(const std::function<void()>& fn) {
  // Without a capture device there is no lock to take and fn runs directly. Callers only copy or
  // rewrite parameters inside fn and talk to the modem afterwards, so the lock is not held during
  // a slow exchange.
  if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
  else fn();
}

// ---- Jobs ---------------------------------------------------------------------------------------

bool CModemConnectionManagement::ScheduleJob(long long llDelay, const char* szLabel,
                                             CScheduledTaskMethod<CModemConnectionManagement>* pTask) {
  CMutexProtection lock(m_mtxScheduler);
  if (!m_pScheduler) return false;
  // The job's reference is taken before Schedule, because the job may run and release it on
  // another thread before Schedule returns.
  AddRef();
  if (m_pScheduler->Schedule(llDelay, szLabel, pTask, nullptr, nullptr, this, 0)) return true;
  Release();
  return false;
}

// Takes away the three jobs that use the AT port during a call. The configure and PPP check jobs
// stay, since this is also called from inside them.
void CModemConnectionManagement::RemoveCallJobs() {
  IScheduler* pScheduler = nullptr;
  {
    // The pointer is copied and referenced under the lock, but RemoveTask runs outside it. A
    // callback that needs m_mtxScheduler can then not block against the removal.
    CMutexProtection lock(m_mtxScheduler);
    pScheduler = m_pScheduler;
    if (pScheduler) pScheduler->AddRef();
  }
  if (!pScheduler) return;
  (void)pScheduler->RemoveTask(&m_PollTask, nullptr);
  (void)pScheduler->RemoveTask(&m_SMSTask, nullptr);
  (void)pScheduler->RemoveTask(&m_ReadATMessagesTask, nullptr);
  pScheduler->Release();
}

// The reference taken by ScheduleJob belongs to the job as long as it repeats. Release comes last
// because it may destroy this object.
void CModemConnectionManagement::TimeToConfigureDataConnection(IScheduler*, void*, int, bool& bReschedule) {
  ConfigureDataConnection(bReschedule);
  if (!bReschedule) Release();
}

void CModemConnectionManagement::TimeToCheckPPP(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = CheckPPP();
  if (!bReschedule) Release();
}

// One run sends one queued message at most. The job keeps itself scheduled even when the queue is
// empty, until RemoveCallJobs takes it away.
void CModemConnectionManagement::TimeToSendSMS(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = true;
  (void)SendNextSMSFromQueue();
}

void CModemConnectionManagement::TimeToReadATMessages(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = true;
  // With the AT port closed the run does nothing, but the job stays for a later reopening.
  if (m_bATConnectionOpen) ReadAndParseATMessages(m_pATConnection);
}

// Gives back the reference that ConfigureDataConnection took on the data port. Clearing the
// pointer makes a second call harmless.
void CModemConnectionManagement::ReleaseDataConnection() {
  if (m_pDataConnection) m_pDataConnection->Release();
  m_pDataConnection = nullptr;
}

bool CModemConnectionManagement::ReopenATConnection() {
  if (!m_pATConnection) return false;
  // Only ReconnectStarted counts as open; any other result leaves the flag false, and callers test
  // the flag before they send.
  m_bATConnectionOpen = m_pATConnection->Reconnect() == IConnection::ReconnectStarted;
  return m_bATConnectionOpen;
}

// ---- Ready to dial ------------------------------------------------------------------------------

bool CModemConnectionManagement::SetModemParameters(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::SMP");
  if (!m_pConnectionParams) return false;
  char achAnswer[kDialAnswerSize];
  // The SIM is looked up first because a known IMSI can rewrite the parameters, and the APN is
  // read from them further down. An unreadable or unknown IMSI is only logged, and the parameters
  // already set are used.
  if (m_pConnectionParams->m_eModemConfigMethod == MCM_AUTOMATIC) {
    ShowStatus("SIM Detection");
    const int iCount = Send(pConnection, "AT+CIMI\r", achAnswer, sizeof(achAnswer));
    const std::string sIMSI = atm::ParseIMSI(achAnswer, iCount > 0 ? iCount : 0);
    if (sIMSI.empty()) {
      Warn("Failed to read SIM identifier: %.*s", iCount > 0 ? iCount : 0, achAnswer);
    } else {
      std::string sOperator;
      bool bKnown = false;
      // Other threads read these parameters: the rewrite takes the device's
      // lock on them.
      LockedParams([&] { bKnown = m_pConnectionParams->FromIMSI(sIMSI, sOperator); });
      if (bKnown)
        Warn("Known SIM from \"%s\" (%.*s).", sOperator.c_str(), static_cast<int>(sIMSI.size()), sIMSI.c_str());
      else
        Warn("Unknown IMSI: %.*s.", static_cast<int>(sIMSI.size()), sIMSI.c_str());
    }
    if (MustStop(pConnection)) return false;
  }
  ShowStatus("Configure APN");
  std::string sAPN;
  // The APN is copied under the lock, so the check and the command use the same text even if
  // another thread changes the setting meanwhile.
  LockedParams([&] { sAPN = mu::WideStringToNarrow(m_pConnectionParams->m_wsAccessPointName); });
  if (!atm::IsValidAccessPointName(sAPN)) {
    Warn("Modem APN setting is not letters, digits, '.' and '-': not sent.");
    return false;
  }
  Warn("Setting Modem APN: %s", sAPN.c_str());
  // The APN "internet" gives AT+CGDCONT=1,"IP","internet" and a carriage return. Context 1 is also
  // the one whose address is asked for, and which may be deactivated, in PrepareForDialing.
  const std::string sCommand = "AT+CGDCONT=1,\"IP\",\"" + sAPN + "\"\r";
  const int iCount = Send(pConnection, sCommand.c_str(), achAnswer, sizeof(achAnswer));
  return atm::IsATAnswerOK(achAnswer, iCount);
}

bool CModemConnectionManagement::WaitForModemDataContextAttachment(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::WFMDCA");
  ShowStatus("Context Attach");
  char achAnswer[kDialAnswerSize];
  // There is no limit on attempts: the query repeats about once a second until the modem reports
  // that it is attached or MustStop ends the wait.
  while (!MustStop(pConnection)) {
    int iCount = Send(pConnection, "AT+CGATT?\r", achAnswer, sizeof(achAnswer));
    atm::EAttachAnswer eAnswer = atm::ParseAttachState(achAnswer, iCount > 0 ? iCount : 0);
    // An answer without the attach token may be an unsolicited line ahead of the real one, so
    // reading goes on without sending the query again. An empty read ends this loop and counts as
    // not attached.
    while (eAnswer == atm::AA_NO_TOKEN && iCount > 0 && !MustStop(pConnection)) {
      Warn("Invalid PS Attach Test Response: %.*s", iCount, achAnswer);
      iCount = pConnection->Receive(achAnswer, sizeof(achAnswer));
      eAnswer = atm::ParseAttachState(achAnswer, iCount > 0 ? iCount : 0);
    }
    if (eAnswer == atm::AA_ATTACHED) {
      Warn("%s", "PS Attached");
      return true;
    }
    Warn("%s", "PS Not Attached");
    WaitOnTermination(1000);
  }
  return false;
}

bool CModemConnectionManagement::PrepareForDialing(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::DMDC");
  ShowStatus("Check Existing Context");
  bool bResult = false;
  char achAnswer[kContextAnswerSize];
  // The loop ends early on an inactive context, or on an active one that is not to be deactivated.
  // ConfigureGSMModemDataConnection ignores the result; what counts later is m_bDataContextActive.
  for (int iAttempt = 0; iAttempt < kContextAttempts && !MustStop(pConnection); ++iAttempt) {
    int iCount = Send(pConnection, "AT+CGACT?\r", achAnswer, sizeof(achAnswer));
    char chState = 0;
    bool bFound = false;
    while (iCount > 0 && !IsTerminating()) {
      if (atm::ParseContextState(achAnswer, iCount, chState)) {
        bFound = true;
        break;
      }
      Warn("Invalid Context Activation Test Response: %.*s", iCount, achAnswer);
      iCount = pConnection->Receive(achAnswer, sizeof(achAnswer));
    }
    if (!bFound) continue;
    if (chState == '0') {
      m_bDataContextActive = false;
      Warn("Context is not active, ready for dialing.");
      return true;
    }
    // Kept for ConfigureDataConnection, which skips the dial when a context that should have been
    // deactivated is still active.
    m_bDataContextActive = true;
    Warn("Context is active (%c), not ready for dialing.", chState);
    WaitOnTermination(500);
    if (IsTerminating()) return false;
    if (IsSierraWirelessModem(m_eModemDeviceType)) {
      iCount = Send(pConnection, "AT!GSTATUS?\r", achAnswer, sizeof(achAnswer));
      // Leaves out two characters at each end, the line breaks around an answer: one of 30 bytes
      // is logged as 26 bytes from index 2. Four bytes or fewer have nothing to show.
      if (iCount > 4) Warn("%.*s", iCount - 4, achAnswer + 2);
    }
    iCount = Send(pConnection, "AT+CGPADDR=1\r", achAnswer, sizeof(achAnswer));
    if (iCount > 4) Warn("%.*s", iCount - 4, achAnswer + 2);
    // An active context is left alone unless deactivation is wanted, and the dial then goes ahead
    // on top of it.
    if (!m_bDeactivateActiveContext) return true;
    // Only this type is told to deactivate; for the others the loop goes on asking until the
    // context drops or the rounds run out. An OK here does not end the loop either, as the next
    // round checks the state again.
    if (m_eModemDeviceType == MDT_1199_683C) {
      iCount = Send(pConnection, "AT+CGACT=0,1\r", achAnswer, sizeof(achAnswer));
      if (iCount <= 0) return false;
      bResult = atm::IsATAnswerOK(achAnswer, iCount);
      if (!bResult && iCount > 4) Warn("Deactivation result: %.*s", iCount, achAnswer);
    }
  }
  return bResult;
}

bool CModemConnectionManagement::ConfigureGSMModemDataConnection() {
  FUNC_STATE_ENTRY("MCM::CGSMMDC");
  IConnection* pAT = m_pATConnection;
  if (!m_bATConnectionOpen || !pAT) return false;
  // Order matters: the network must be found before the APN and the attachment, and the context is
  // checked last. Results of SetModemParameters and PrepareForDialing are dropped, so only the
  // network search, the attachment or a stop can end the setup.
  if (!PollToFindNetworkStatus(pAT) || MustStop(pAT)) return false;
  (void)SetModemParameters(pAT);
  if (MustStop(pAT)) return false;
  if (!WaitForModemDataContextAttachment(pAT) || MustStop(pAT)) return false;
  (void)PrepareForDialing(pAT);
  return !MustStop(pAT);
}

// ---- The dial -----------------------------------------------------------------------------------

bool CModemConnectionManagement::DialModemDataConnection(IConnection* pData) {
  FUNC_STATE_ENTRY("MCM::DMDC");
  if (!pData || !m_pConnectionParams) return false;
  std::string sDial;
  LockedParams([&] { sDial = mu::WideStringToNarrow(m_pConnectionParams->m_wsModemDialString); });
  if (!atm::IsValidDialString(sDial)) {
    Warn("Invalid dial string: %s", sDial.c_str());
    return false;
  }
  // The dial string *99# becomes ATD*99# and a carriage return, 8 characters; a shorter write
  // counts as a failure.
  const std::string sCommand = "ATD" + sDial + "\r";
  ShowStatus("Dialing");
  Warn("Dialing: %s", sCommand.c_str());
  const int iLength = static_cast<int>(sCommand.size());
  if (pData->Send(sCommand.data(), iLength, nullptr) != iLength) {
    Warn("Failed to send dial string command: %.*s", iLength, sCommand.c_str());
    return false;
  }
  WaitOnTermination(50);
  const long long llStart = Now();
  char achAnswer[kDialAnswerSize];
  int iCollected = 0;
  int iTries = 0;
  while (!IsTerminating()) {
    // iCollected is below the buffer size at the top of each round, because a full buffer is
    // halved further down. There is thus room for at least one byte.
    const int iRoom = kDialAnswerSize - iCollected;
    const int iCount = iRoom > 0 ? pData->Receive(achAnswer + iCollected, iRoom) : 0;
    if (iCount <= 0) {
      // The deadline is tested before the pause, so silence ends the dial at the first empty read
      // after kDialTimeoutUs.
      if (Now() - llStart >= kDialTimeoutUs) break;
      WaitOnTermination(200);
      if (IsTerminating()) break;
      ++iTries;
      continue;
    }
    // "~" is the flag byte that starts a PPP frame: the modem is already in data mode, and this
    // counts as connected even without a CONNECT line. The index points at the first byte of the
    // block just read.
    if (achAnswer[iCollected] == '~') {
      ShowStatus("PPP Char");
      Warn("Detected PPP Character. Length=%d", iCollected);
      return true;
    }
    iCollected += iCount;
    // The whole collected text is classified, not just the new block, so a CONNECT that arrives as
    // "CONN" and "ECT" is still recognised.
    switch (atm::ClassifyDialAnswer(achAnswer, iCollected)) {
      case atm::DA_CONNECT: {
        ShowStatus("CONNECT");
        const std::string sTidy = atm::TidyAnswer(achAnswer, iCollected);
        Warn("Dialing %s connected: %.*s", sDial.c_str(), static_cast<int>(sTidy.size()), sTidy.c_str());
        return true;
      }
      case atm::DA_NO_CARRIER:
        ShowStatus("NO CARRIER");
        Warn("Dial result: no carrier");
        return false;
      case atm::DA_ERROR:
        Warn("Dial error: %.*s", iCollected, achAnswer);
        return false;
      case atm::DA_NONE: break;
    }
    // An echo or another line: kept, and the modem left to dial.
    if (iCollected >= kDialAnswerSize) {
      // Only the newest half is searched from here on.
      memmove(achAnswer, achAnswer + kDialAnswerSize / 2, kDialAnswerSize / 2);
      iCollected = kDialAnswerSize / 2;
    }
    // Tested after a received block as well, so a modem that keeps sending other lines cannot hold
    // the dial past its deadline.
    if (Now() - llStart >= kDialTimeoutUs) break;
  }
  ShowStatus("DIAL TIMEOUT");
  Warn("Dial timeout after %d retries.", iTries);
  return false;
}

// ---- The call -----------------------------------------------------------------------------------

void CModemConnectionManagement::ConfigureDataConnection(bool& bRepeat) {
  FUNC_STATE_ENTRY("MCM::CDC");
  const char* szStage = "configure data connection";
  FUNC_STATE_PARAM(szStage);
  bRepeat = false;
  m_bModemConfigured = ConfigureGSMModemDataConnection();
  // No repeat is asked for here: bRepeat stays false and the job ends. A modem without a data port
  // still counts as configured.
  if (!m_bModemConfigured || !m_pModemInterfaces || !m_pModemInterfaces->HasDataInterface()) return;
  szStage = "release previous data connection";
  ReleaseDataConnection();
  szStage = "open data connection";
  m_pDataConnection = m_pModemInterfaces->GetDataConnection();
  if (!m_pDataConnection) return;
  // The port comes without a reference for the caller, so the one that ReleaseDataConnection drops
  // later is taken here.
  m_pDataConnection->AddRef();
  // The dial is left out only when deactivation was wanted and the context was still active at the
  // last check; PPP then starts on the port directly.
  if (!(m_bDeactivateActiveContext && m_bDataContextActive)) {
    szStage = "dial modem data";
    const bool bDialed = DialModemDataConnection(m_pDataConnection);
    if (IsTerminating()) return;
    if (!bDialed) {
      // The job repeats and keeps its reference, so the whole setup runs again, from the network
      // search on.
      bRepeat = true;
      return;
    }
    szStage = "delay before starting PPP";
    WaitOnTermination(500);
    if (IsTerminating()) return;
  }
  szStage = "starting PPP";
  m_bPPPLaunched = m_pConnectionParams && m_pModemInterfaces->StartPPP(*m_pConnectionParams);
  if (!m_bPPPLaunched) {
    // Without the daemon the call is of no use: it ends, and is tried again.
    Warn("PPP did not start: the call ends and is set up again in 20 s.");
    // m_bPPPLaunched is false here, so DisconnectCall does not stop a daemon; it hangs up and
    // checks the context again. The retry is a new job with its own reference, which is why
    // bRepeat stays false.
    DisconnectCall();
    (void)ScheduleJob(kPPPRetryDelayUs, "reconfigure data connection", &m_ConfigureTask);
    return;
  }
  szStage = "delay after starting PPP";
  WaitOnTermination(1000);
  if (IsTerminating()) return;
  szStage = "disconnecting data connection";
  m_pDataConnection->Disconnect();
  // When one port serves both purposes, closing it closes the AT side too, and no AT job is
  // scheduled below. With separate ports the AT port stays usable during the call, so text
  // messages are possible.
  if (m_pDataConnection == m_pATConnection) {
    m_bATConnectionOpen = false;
  } else if (m_pCaptureDevice) {
    m_pCaptureDevice->SetPhoneTextMessagesCapability(true);
  }
  szStage = "delay during IP configuration";
  // The daemon gets time to bring the link up before it is watched: 1 s, these 20 s and the job's
  // delay of 1 s put the first check about 22 s after its start.
  WaitOnTermination(20000);
  if (IsTerminating()) return;
  szStage = "scheduling PPP inquiries";
  (void)ScheduleJob(1000LL * 1000, "check PPP", &m_CheckPPPTask);
  if (m_bATConnectionOpen) {
    szStage = "scheduling AT reads";
    (void)ScheduleJob(kPollPeriodUs, "check data technology", &m_PollTask);
    if (m_eModemDeviceType == MDT_12D1_1573)
      (void)ScheduleJob(2000LL * 1000, "read AT messages", &m_ReadATMessagesTask);
    (void)ScheduleJob(2000LL * 1000, "check SMS queue", &m_SMSTask);
  }
}

bool CModemConnectionManagement::CheckPPP() {
  FUNC_STATE_ENTRY("MCM::CPPP");
  // A disabled modem also gives true, so the check stays scheduled and does not start a new call.
  if (!m_bModemEnabled.load() || !m_pModemInterfaces || m_pModemInterfaces->IsPPPOK()) return true;
  Warn("PPP daemon ended.");
  m_bPPPLaunched = false;
  m_bModemConfigured = false;
  // A port shared with PPP was closed for the daemon and must be open again before the modem can
  // be configured.
  if (!m_bATConnectionOpen) (void)ReopenATConnection();
  RemoveCallJobs();
  // The hub tests its links at once instead of at its next poll, so the
  // lost address is noticed now.
  if (m_pNetworkScanner) m_pNetworkScanner->HandleNetworkChanges();
  // The new setup schedules its own check once PPP runs, so this one ends with false. Without an
  // open AT port no setup is scheduled here.
  if (m_bATConnectionOpen) (void)ScheduleJob(0, "reconfigure data connection", &m_ConfigureTask);
  return false;
}

void CModemConnectionManagement::DisconnectCall() {
  FUNC_STATE_ENTRY("MCM::DC");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  ShowStatus("Disconnecting");
  // On a shared port the AT side is closed during the call, so no ATH is sent and the call ends by
  // stopping the daemon.
  if (m_bATConnectionOpen && m_pATConnection) {
    szStage = "send ATH";
    (void)m_pATConnection->Send("ATH\r", 4, nullptr);
  }
  if (m_bPPPLaunched && m_pModemInterfaces) {
    szStage = "stop PPP";
    // The daemon is stopped before the AT port is reopened further down, since on a shared port
    // both use the same device.
    m_pModemInterfaces->StopPPP();
    m_bPPPLaunched = false;
  }
  szStage = "de-schedule tasks";
  RemoveCallJobs();
  m_bModemConfigured = false;
  if (m_pATConnection && !m_bATConnectionOpen) {
    szStage = "finally reopen AT connection";
    if (!ReopenATConnection()) {
      WaitOnTermination(50);
      (void)ReopenATConnection();
    }
  }
  // Refreshes m_bDataContextActive for the next call and, where the modem type and the setting
  // call for it, deactivates a context left over from this one.
  if (m_pATConnection && m_bATConnectionOpen) {
    szStage = "prepare for dialing";
    (void)PrepareForDialing(m_pATConnection);
  }
}
