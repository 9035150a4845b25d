// The AT modem manager: start-up, QMI switch, SIM and status (see
// ModemConnectionManagement.h).
#include "links/modems/ModemConnectionManagement.h"

#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "records/ConnectionParameters.h"

namespace {
// Runs a modem through its AT port, from start-up to power-off. Manage opens the port, sends the
// initial commands and then either switches the modem to QMI and has it rediscovered, or prepares
// the SIM and stays in a loop while scheduled jobs configure the call and poll the status. Other
// callers reach it through EnableModem, which queues a task on the private scheduler that Manage
// creates. Commands go out through Send into small stack buffers, whose byte count the atm parsers
// use to read the answer. MustStop is tested between steps, so that a lost connection or a
// termination ends a sequence early.
constexpr int kAnswerSize = 256;
}  // namespace

CModemConnectionManagement::CModemConnectionManagement(ISchedulerClock* pClock)
    : CModemManagerFace<IModemConnectionManagement>(pClock),
      m_pSchedulerClock(pClock),
      m_EnableTask(this, &CModemConnectionManagement::TimeToEnableModem, &CModemConnectionManagement::TaskCancelled),
      m_PollTask(this, &CModemConnectionManagement::TimeToPollModemStatus,
                 &CModemConnectionManagement::TaskCancelled),
      m_ConfigureTask(this, &CModemConnectionManagement::TimeToConfigureDataConnection,
                      &CModemConnectionManagement::TaskCancelled),
      m_CheckPPPTask(this, &CModemConnectionManagement::TimeToCheckPPP, &CModemConnectionManagement::TaskCancelled),
      m_SMSTask(this, &CModemConnectionManagement::TimeToSendSMS, &CModemConnectionManagement::TaskCancelled),
      m_ReadATMessagesTask(this, &CModemConnectionManagement::TimeToReadATMessages,
                           &CModemConnectionManagement::TaskCancelled),
      m_EnableGPSTask(this, &CModemConnectionManagement::TimeToEnableGPS, &CModemConnectionManagement::TaskCancelled),
      m_ActivateGPSTask(this, &CModemConnectionManagement::TimeToActivateGPS,
                        &CModemConnectionManagement::TaskCancelled),
      m_ReactivateGPSTask(this, &CModemConnectionManagement::TimeToReactivateGPS,
                          &CModemConnectionManagement::TaskCancelled),
      m_ReceiveNMEATask(this, &CModemConnectionManagement::TimeToReceiveNMEABuffer,
                        &CModemConnectionManagement::TaskCancelled),
      m_ProcessNMEATask(this, &CModemConnectionManagement::TimeToProcessNMEABuffer,
                        &CModemConnectionManagement::NMEAProcessingCancelled),
      m_QueryLocationTask(this, &CModemConnectionManagement::TimeToQueryLocation,
                          &CModemConnectionManagement::TaskCancelled),
      m_pNMEAContext(std::make_unique<SNMEAContext>()) {}

CModemConnectionManagement::~CModemConnectionManagement() { ReleaseResources(); }

void CModemConnectionManagement::SetModemInterfaces(IModemInterfacesManager* pInterfaces) {
  // The new reference is taken before the old one is released, so passing the same object again
  // cannot destroy it in between.
  if (pInterfaces) pInterfaces->AddRef();
  IModemInterfacesManager* pOld = m_pModemInterfaces;
  m_pModemInterfaces = pInterfaces;
  if (pOld) pOld->Release();
}

void CModemConnectionManagement::ReleaseResources() {
  IScheduler* pScheduler = nullptr;
  {
    CMutexProtection lock(m_mtxScheduler);
    // Taking the pointer out under the lock makes a later EnableModem store its flag rather than
    // schedule on a scheduler that is being shut down. Queued jobs are aborted before the
    // connections they use are released.
    pScheduler = m_pScheduler;
    m_pScheduler = nullptr;
  }
  if (pScheduler) {
    (void)pScheduler->AbortAll();
    pScheduler->Release();
  }
  ReleaseDataConnection();
  // This task is queued on m_pSendingScheduler, so it is removed there by name; AbortAll above was
  // for the private scheduler. It goes before the context and the NMEA connection it works with.
  if (m_pSendingScheduler) (void)m_pSendingScheduler->RemoveTask(&m_ProcessNMEATask, nullptr);
  if (m_pCaptureDevice) m_pCaptureDevice->UnsetNMEAContext(m_pNMEAContext.get());
  ReleaseNMEAConnection();
  m_bNMEAChannelOpen = false;
  if (m_pATConnection) m_pATConnection->Release();
  m_pATConnection = nullptr;
  m_bATConnectionOpen = false;
  SetModemInterfaces(nullptr);
  RemoveAllTasks();
  ReleaseBaseResources();
}

bool CModemConnectionManagement::SetModemAccessCode(const std::wstring& wsCode) {
  // The form is checked because the code is later placed between quotes in an AT command. A
  // rejected value leaves the earlier code in use.
  if (!atm::IsValidAccessCode(wsCode)) {
    Warn("Modem access code setting is not one letter and three digits: not used.");
    return false;
  }
  m_wsAccessCode = wsCode;
  return true;
}

void CModemConnectionManagement::SetPrivateScheduler(IScheduler* pScheduler) {
  // Both the member and the caller hold a reference after this. The old scheduler is released
  // outside the lock.
  if (pScheduler) pScheduler->AddRef();
  IScheduler* pOld = nullptr;
  {
    CMutexProtection lock(m_mtxScheduler);
    pOld = m_pScheduler;
    m_pScheduler = pScheduler;
  }
  if (pOld) pOld->Release();
}

// ---- Enabling -----------------------------------------------------------------------------------

void CModemConnectionManagement::EnableModem(bool bEnable) {
  // Held across Schedule, so the scheduler cannot be swapped out and released while it is being
  // used.
  CMutexProtection lock(m_mtxScheduler);
  if (!m_pScheduler) {
    // With no scheduler yet, the wish is just stored; Manage copies it into m_bActivateModem once
    // the scheduler is in place.
    m_bModemEnabled.store(bEnable);
    return;
  }
  // The queued task needs this object alive, and may run before Schedule returns, so the reference
  // comes first. It is given back by TimeToEnableModem, by TaskCancelled, or below when the task
  // was not accepted.
  AddRef();
  if (!m_pScheduler->Schedule(0, "enable modem", &m_EnableTask, nullptr, nullptr, this, bEnable ? 1 : 0))
    Release();
}

void CModemConnectionManagement::TimeToEnableModem(IScheduler*, void*, int iParam, bool& bReschedule) {
  bReschedule = false;
  EnableModemScheduled(iParam != 0);
  // This may be the last reference, so no member may be touched after it.
  Release();
}

// The counterpart of the reference taken when a task was queued: a cancelled task never reaches
// its own Release.
void CModemConnectionManagement::TaskCancelled(IScheduler*, void*, int) { Release(); }

void CModemConnectionManagement::EnableModemScheduled(bool bEnable) {
  FUNC_STATE_ENTRY("MCM::EMS");
  FUNC_STATE_PARAM(bEnable);
  // A request for the present state does nothing. With the configuration method set to none, the
  // request is dropped below and the flag keeps its old value.
  if (bEnable == m_bModemEnabled.load()) return;
  if (!m_pConnectionParams || m_pConnectionParams->m_eModemConfigMethod == MCM_NONE) return;
  m_bModemEnabled.store(bEnable);
  if (bEnable) {
    // Power comes before the SIM test, since a modem at minimum functionality may not give access
    // to the SIM.
    if (m_bATConnectionOpen) (void)PowerModem(m_pATConnection, true);
    // A connection that needs no SIM counts as ready even without an AT port. Otherwise the port
    // must be open and the SIM test must succeed.
    m_bSIMReady = IsSIMRequiredForConnection()
                      ? (m_bATConnectionOpen && TestAndFixModemSIMStatus(m_pATConnection, *m_pConnectionParams))
                      : true;
    if (m_bATConnectionOpen && m_bSIMReady && !m_bModemConfigured)
      (void)ScheduleJob(0, "configure data connection", &m_ConfigureTask);
  } else {
    // The call ends while the modem still has power to take the commands for it.
    DisconnectCall();
    if (m_bATConnectionOpen) (void)PowerModem(m_pATConnection, false);
  }
}

// ---- Helpers ------------------------------------------------------------------------------------

bool CModemConnectionManagement::MustStop(IConnection* pConnection) {
  // The null test stands before the status query, so a missing connection counts as a reason to
  // stop.
  return IsTerminating() || !pConnection || pConnection->GetConnectionStatus() != IConnection::ConnectionConnected;
}

int CModemConnectionManagement::Send(IConnection* pConnection, const char* szCommand, char* pAnswer, int iSize) {
  return SendATCommand(pConnection, szCommand, pAnswer, iSize);
}

bool CModemConnectionManagement::OpenATConnection() {
  if (!m_pModemInterfaces) return false;
  // The type is stored before any return for a missing AT port, because Manage names it in its
  // warning.
  m_eModemDeviceType = m_pModemInterfaces->GetModemDeviceType();
  // A type 1 modem's active context is deactivated before a call.
  m_bDeactivateActiveContext = m_eModemDeviceType == MDT_1199_683C;
  // A connection already held is kept, without asking for another or taking a second reference.
  if (m_pATConnection || !m_pModemInterfaces->HasATInterface()) return m_pATConnection != nullptr;
  m_pATConnection = m_pModemInterfaces->GetATConnection();
  if (m_pATConnection) m_pATConnection->AddRef();
  m_bATConnectionOpen = m_pATConnection != nullptr;
  return m_bATConnectionOpen;
}

bool CModemConnectionManagement::PowerModem(IConnection* pConnection, bool bUp) {
  if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("Modem power %s", bUp ? "up" : "down");
  char achAnswer[kAnswerSize];
  // AT+CFUN=1 selects full and AT+CFUN=0 minimum functionality. The port still takes commands
  // after "down": start-up relies on this for its queries.
  const int iCount = Send(pConnection, bUp ? "AT+CFUN=1\r" : "AT+CFUN=0\r", achAnswer, sizeof(achAnswer));
  return atm::IsATAnswerOK(achAnswer, iCount);
}

// ---- Start-up -----------------------------------------------------------------------------------

void CModemConnectionManagement::TakeAccessCodeSetting() {
  if (!m_pConnectionParams) return;
  const std::wstring& wsCode = m_pConnectionParams->m_wsModemAccessCode;
  if (wsCode == m_wsAccessCodeSetting) return;
  m_wsAccessCodeSetting = wsCode;
  // A code of another form is not used (the last good one stays), and is
  // reported once per change of the setting.
  (void)SetModemAccessCode(wsCode);
}

bool CModemConnectionManagement::SendAccessCode(IConnection* pConnection) {
  // The setting is looked at again before each use, so a changed code takes effect without a
  // restart.
  TakeAccessCodeSetting();
  // The setting is one letter and three digits (checked when set).
  const std::string sCommand = "AT!ENTERCND=\"" + mu::WideStringToNarrow(m_wsAccessCode) + "\"\r";
  char achAnswer[kAnswerSize];
  (void)Send(pConnection, sCommand.c_str(), achAnswer, sizeof(achAnswer));
  // The modem's answer is not examined: true means that the connection is still usable, not that
  // the code was accepted.
  return !MustStop(pConnection);
}

void CModemConnectionManagement::SetTemperatureLimits(IConnection* pConnection) {
  CCaptureDeviceBehaviorBase* pDevice = m_pCaptureDevice;
  if (!pDevice) return;
  const EModemDeviceType eType = m_eModemDeviceType;
  // The names given here are the ones under which QueryTemperature reports its readings, so a
  // renamed sensor must change in both places.
  auto limits = [pDevice](const wchar_t* wszName, int iMin, int iMax) {
    pDevice->SetMinTemperature(wszName, iMin);
    pDevice->SetMaxTemperature(wszName, iMax);
  };
  if (eType == 1) {
    limits(L"WCDMA", -25, 95);
    limits(L"GSM", -25, 95);
  } else if (eType == 9) {
    limits(L"Modem Power Amplifier", -25, 95);
  } else if (IsQuectelModem(eType)) {
    for (const wchar_t* wszName : {L"pmic", L"xo", L"pa"}) limits(wszName, -25, 100);
  } else if (eType >= 3 && eType <= 6) {
    // Types 3 to 6 report their own limits instead of using fixed ones; the access code is sent
    // ahead of that query.
    if (!SendAccessCode(pConnection)) return;
    char achAnswer[kAnswerSize];
    const int iCount = Send(pConnection, "AT!PCTEMPLIMITS?\r", achAnswer, sizeof(achAnswer));
    int iValue = 0;
    // The 9 is the length of the token with its last space. "HI WARN: 90" sets a maximum of 90. A
    // token without a number behind it leaves the limit as it was.
    if (mu::FindTokenInBuffer(achAnswer, iCount, "HI WARN: ", 9) < 0)
      Warn("Failed to find high modem temperature warning");
    else if (atm::FindNumberAfterToken(achAnswer, iCount, "HI WARN: ", 0, iValue))
      pDevice->SetMaxTemperature(L"Modem", iValue);
    if (mu::FindTokenInBuffer(achAnswer, iCount, "LO CRIT: ", 9) < 0)
      Warn("Failed to find low critical modem temperature");
    else if (atm::FindNumberAfterToken(achAnswer, iCount, "LO CRIT: ", 0, iValue))
      pDevice->SetMinTemperature(L"Modem", iValue);
  }
}

// False means that there is no connection or that MustStop ended the sequence. A query without a
// usable answer does not stop it.
bool CModemConnectionManagement::SendInitialModemCommands() {
  FUNC_STATE_ENTRY("MCM::SIMC");
  IConnection* pAT = m_pATConnection;
  if (!pAT) return false;
  char achAnswer[kAnswerSize];
  // Echo goes off first, so that later answers do not start with the command that was sent.
  ShowStatus("Echo off");
  (void)Send(pAT, "ATE0\r", achAnswer, sizeof(achAnswer));
  if (MustStop(pAT)) return false;
  (void)PowerModem(pAT, false);
  // The modem now stays powered down through the queries and settings below. The power-up at the
  // end depends on m_bActivateModem.
  if (MustStop(pAT)) return false;

  ShowStatus("Modem Model");
  int iCount = Send(pAT, "AT+GMM\r", achAnswer, sizeof(achAnswer));
  if (iCount >= 1) {
    // The count, not a terminating zero, marks the end of the answer, so it is passed along with
    // the buffer.
    const std::string s = atm::TidyAnswer(achAnswer, iCount);
    if (m_pCaptureDevice) m_pCaptureDevice->SetModemModel(s.data(), static_cast<int>(s.size()));
  } else {
    Warn("Failed to read modem model. Response length=%d", iCount);
  }
  if (MustStop(pAT)) return false;

  ShowStatus("Modem Revision");
  iCount = Send(pAT, "AT+GMR\r", achAnswer, sizeof(achAnswer));
  if (iCount >= 1) {
    const std::string s = atm::TidyAnswer(achAnswer, iCount);
    if (m_pCaptureDevice) m_pCaptureDevice->SetModemRevision(s.data(), static_cast<int>(s.size()));
  } else {
    Warn("Failed to read modem revision. Response length=%d", iCount);
  }
  if (MustStop(pAT)) return false;

  ShowStatus("Modem Temperature");
  SetTemperatureLimits(pAT);
  if (MustStop(pAT)) return false;

  ShowStatus("Modem IMEI");
  iCount = Send(pAT, "AT+CGSN\r", achAnswer, sizeof(achAnswer));
  // The number may come in a later piece than the first answer. The loop goes on receiving until
  // it is found or a receive brings nothing.
  std::string sIMEI;
  while (iCount > 0 && !atm::FindIMEI(achAnswer, iCount, sIMEI)) iCount = pAT->Receive(achAnswer, kAnswerSize);
  if (!sIMEI.empty() && m_pCaptureDevice) m_pCaptureDevice->SetIMEI(sIMEI.data(), static_cast<int>(sIMEI.size()));
  if (MustStop(pAT)) return false;

  if (IsSierraWirelessModem(m_eModemDeviceType)) {
    // Without connection parameters roaming is switched off. The third value of the command below
    // carries the choice, 1 or 0.
    const bool bRoaming = m_pConnectionParams && m_pConnectionParams->m_bRoamingEnabled;
    if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("%s roaming", bRoaming ? "Enable" : "Disable");
    (void)Send(pAT, bRoaming ? "AT^SYSCONFIG=16,3,1,4\r" : "AT^SYSCONFIG=16,3,0,4\r", achAnswer, sizeof(achAnswer));
    if (MustStop(pAT)) return false;
  }

  // Configured commands follow the built-in ones, so they can override them, and still go out
  // before the power-up.
  if (m_pConnectionParams) SendModemCommands(pAT, m_pConnectionParams->m_wsModemCommand);
  if (MustStop(pAT)) return false;

  if (m_bActivateModem) {
    (void)PowerModem(pAT, true);
    WaitOnTermination(100);
    if (MustStop(pAT)) return false;
  }
  return true;
}

bool CModemConnectionManagement::SetOtherModemInterface() {
  // Only this modem type, with QMI chosen in the settings, goes further. True makes Manage reset
  // the modem and look for it anew, so each other outcome has to return false.
  if (m_eModemDeviceType != MDT_1199_68A3 || !m_pConnectionParams ||
      m_pConnectionParams->m_eModemInterfaceType != MIT_QMI)
    return false;
  IConnection* pAT = m_pATConnection;
  char achAnswer[kAnswerSize];
  const int iCount = Send(pAT, "AT+GMM\r", achAnswer, sizeof(achAnswer));
  if (MustStop(pAT)) return false;
  // A model name that was read must be exactly MC7710. A query without an answer does not stop the
  // switch.
  if (iCount >= 1) {
    const std::string sModel = atm::TidyAnswer(achAnswer, iCount);
    if (sModel != "MC7710") {
      Warn("Modem model \"%.*s\" not allowed to switch to QMI.", static_cast<int>(sModel.size()), sModel.c_str());
      return false;
    }
  }
  if (!SendAccessCode(pAT)) return false;
  // Asks the modem to use USB product id 68A2 instead of 68A3. Manage resets it afterwards.
  const int iSwitch = Send(pAT, "AT!UDPID=68A2\r", achAnswer, sizeof(achAnswer));
  if (MustStop(pAT)) return false;
  return atm::IsATAnswerOK(achAnswer, iSwitch);
}

// ---- SIM ----------------------------------------------------------------------------------------

bool CModemConnectionManagement::MaySendCode(ESIMCode eCode, const std::wstring& wsValue, bool bPUK) {
  // The eCode value is the index, so the order of the names must follow ESIMCode.
  static const char* const s_aNames[] = {"PIN", "PIN2", "PH-SIM PIN", "PUK", "PUK2", "PH-SIM PUK"};
  if (!atm::IsValidSIMCode(wsValue, bPUK)) {
    Warn("SIM %s setting is not %s: not sent.", s_aNames[eCode], bPUK ? "8 digits" : "4 to 8 digits");
    return false;
  }
  // A SIM allows only a few wrong codes before it locks, so a value already sent for this code is
  // not sent twice. After "1234" has gone out, another "1234" is held back while "4321" passes.
  auto it = m_mapSentCodes.find(eCode);
  if (it != m_mapSentCodes.end() && it->second == wsValue) {
    Warn("SIM %s was refused before: not sent again until the setting changes.", s_aNames[eCode]);
    return false;
  }
  return true;
}

bool CModemConnectionManagement::FixSIMPin(IConnection* pConnection, ESIMCode eCode, const std::wstring& wsPin) {
  FUNC_STATE_ENTRY("MCM::FxSIMPin");
  if (!MaySendCode(eCode, wsPin, false)) return false;
  ShowStatus("SIM PIN");
  // Recorded before sending, so a try whose answer gets lost counts as well.
  m_mapSentCodes[eCode] = wsPin;
  const std::string sCommand = "AT+CPIN=\"" + mu::WideStringToNarrow(wsPin) + "\"\r";
  char achAnswer[kAnswerSize];
  (void)Send(pConnection, sCommand.c_str(), achAnswer, sizeof(achAnswer));
  // True means sent, not accepted. TestAndFixModemSIMStatus learns the result by asking for the
  // state again.
  return true;
}

bool CModemConnectionManagement::FixSIMPukPin(IConnection* pConnection, ESIMCode ePukCode, const std::wstring& wsPuk,
                                              ESIMCode ePinCode, const std::wstring& wsPin) {
  FUNC_STATE_ENTRY("MCM::FxSIMPukPin");
  if (!MaySendCode(ePukCode, wsPuk, true)) return false;
  // The PIN is checked for its form alone, not against the codes already sent: this is the new PIN
  // to set, and may equal one tried before. Nothing is sent if it is malformed, so no PUK try is
  // spent.
  if (!atm::IsValidSIMCode(wsPin, false)) {
    Warn("SIM new PIN setting is not 4 to 8 digits: PUK not sent.");
    return false;
  }
  ShowStatus("SIM PIN PUK");
  m_mapSentCodes[ePukCode] = wsPuk;
  // Both values are recorded, so FixSIMPin will not send this PIN again by itself.
  m_mapSentCodes[ePinCode] = wsPin;
  // PUK 12345678 with PIN 1234 becomes AT+CPIN="12345678","1234".
  const std::string sCommand =
      "AT+CPIN=\"" + mu::WideStringToNarrow(wsPuk) + "\",\"" + mu::WideStringToNarrow(wsPin) + "\"\r";
  char achAnswer[kAnswerSize];
  (void)Send(pConnection, sCommand.c_str(), achAnswer, sizeof(achAnswer));
  return true;
}

bool CModemConnectionManagement::TestAndFixModemSIMStatus(IConnection* pConnection,
                                                          const SApplicationConnectionParams& params) {
  FUNC_STATE_ENTRY("MCM::TAFMSS");
  ShowStatus("SIM Status");
  const SSIMConfig& sim = params.m_SIMConfig;
  char achAnswer[kAnswerSize];
  int iCount = 0;
  // Three rounds cover the usual course: the first finds a code wanted and sends it, the next
  // reads the ready state.
  int iAttempts = 3;
  for (int iAttempt = 0; iAttempt < iAttempts && !IsTerminating(); ++iAttempt) {
    iCount = Send(pConnection, "AT+CPIN?\r", achAnswer, sizeof(achAnswer));
    // A modem that does not answer ends the test at once, without the failure message below.
    if (iCount <= 0) return false;
    bool bSent = true;
    switch (atm::ParseSIMState(achAnswer, iCount)) {
      case atm::SS_READY: return true;
      case atm::SS_BUSY:
        WaitOnTermination(1000);
        // A busy SIM only needs time, so the limit grows to 20 rounds, about 20 seconds if it
        // stays busy. bSent is still true here, which keeps the loop going.
        iAttempts = 20;
        break;
      case atm::SS_PH_SIM_PIN: bSent = FixSIMPin(pConnection, SC_PHPIN, sim.m_wsPHPIN); break;
      case atm::SS_PH_SIM_PUK: bSent = FixSIMPukPin(pConnection, SC_PHPUK, sim.m_wsPHPUK, SC_PHPIN, sim.m_wsPHPIN); break;
      case atm::SS_SIM_PIN2: bSent = FixSIMPin(pConnection, SC_PIN2, sim.m_wsPIN2); break;
      case atm::SS_SIM_PUK2: bSent = FixSIMPukPin(pConnection, SC_PUK2, sim.m_wsPUK2, SC_PIN2, sim.m_wsPIN2); break;
      case atm::SS_SIM_PIN: bSent = FixSIMPin(pConnection, SC_PIN, sim.m_wsPIN); break;
      case atm::SS_SIM_PUK: bSent = FixSIMPukPin(pConnection, SC_PUK, sim.m_wsPUK, SC_PIN, sim.m_wsPIN); break;
      case atm::SS_UNKNOWN: bSent = false; break;
    }
    // Nothing more to try: asking again would only read the same answer.
    if (!bSent) break;
  }
  if (mu::IsLoggerAccepting(m_pXMLLogger, IBaseLogger::Warning)) {
    CXMLLogMessage message(L"SIM preparation failure");
    // The last answer is attached if there was one. iCount is still 0 when termination kept the
    // loop from asking, and the unfilled buffer is then left out.
    if (iCount >= 1 && iCount <= 255) message.AddParameter(L"Response", std::string(achAnswer, static_cast<size_t>(iCount)));
    message.Send(m_pXMLLogger, IBaseLogger::Warning);
  }
  return false;
}

// ---- Status -------------------------------------------------------------------------------------

bool CModemConnectionManagement::QuerySignalQuality(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::QSQ");
  char achAnswer[kAnswerSize];
  int iCount = Send(pConnection, "AT+CSQ\r", achAnswer, sizeof(achAnswer));
  // Other text may arrive ahead of the wanted line, so reading goes on until a valid value is
  // found or nothing more comes.
  while (iCount > 0) {
    int iRssi = -1;
    if (atm::ParseSignalQuality(achAnswer, iCount, iRssi)) {
      const int iStrength = atm::SignalStrengthFromRssi(iRssi);
      // A negative strength marks an rssi value that cannot be converted. It is reported and the
      // next piece is tried.
      if (iStrength >= 0) {
        SetSignalStrength(iStrength);
        return true;
      }
      Warn("Invalid signal strength: %d", iRssi);
    } else if (iCount > 2) {
      // The last two bytes, room for the closing CR LF, are left out of the warning: an answer of
      // 30 bytes prints 28. Shorter ones of up to two bytes are passed over silently.
      Warn("CSQ token not found. Result = %.*s", iCount - 2, achAnswer);
    }
    iCount = pConnection->Receive(achAnswer, kAnswerSize);
  }
  return false;
}

bool CModemConnectionManagement::QueryTemperature(EModemDeviceType eType, IConnection* pConnection) {
  CCaptureDeviceBehaviorBase* pDevice = m_pCaptureDevice;
  if (!pDevice) return false;
  char achAnswer[kAnswerSize];
  int iValue = 0;
  if (eType >= 3 && eType <= 6) {
    int iCount = Send(pConnection, "AT!PCTEMP?\r", achAnswer, sizeof(achAnswer));
    // The reading may follow in a later piece, so the command is sent once and the connection read
    // until the token turns up.
    while (iCount > 0) {
      if (atm::FindNumberAfterToken(achAnswer, iCount, "Temperature: ", 0, iValue))
        return pDevice->SetDynamicTemperatureReading(L"Modem", iValue), true;
      iCount = pConnection->Receive(achAnswer, kAnswerSize);
    }
    return false;
  }
  if (eType == 1) {
    // This type has two readings, asked for one by one. One of them is enough for success, even if
    // the connection is lost before the second.
    bool bAny = false;
    int iCount = Send(pConnection, "AT!DTEMP?0\r", achAnswer, sizeof(achAnswer));
    if (atm::FindSingleDecimalNumberInResponse(achAnswer, iCount, iValue)) {
      pDevice->SetDynamicTemperatureReading(L"WCDMA", iValue);
      bAny = true;
    }
    if (MustStop(pConnection)) return bAny;
    iCount = Send(pConnection, "AT!DTEMP?1\r", achAnswer, sizeof(achAnswer));
    if (atm::FindSingleDecimalNumberInResponse(achAnswer, iCount, iValue)) {
      pDevice->SetDynamicTemperatureReading(L"GSM", iValue);
      bAny = true;
    }
    return bAny;
  }
  if (eType == 9) {
    const int iCount = Send(pConnection, "AT_OPATEMP?\r", achAnswer, sizeof(achAnswer));
    const int iAt = mu::FindTokenInBuffer(achAnswer, iCount, "_OPATEMP: ", 10);
    // More than 16 bytes must follow from the start of the token, which keeps a cut-off answer
    // from being read as a temperature. With the token at offset 2, 18 bytes are refused and 19
    // are parsed.
    if (iAt < 0 || iCount - iAt <= 16 || !atm::FindNumberAfterToken(achAnswer, iCount, "_OPATEMP: ", 0, iValue))
      return false;
    pDevice->SetDynamicTemperatureReading(L"Modem Power Amplifier", iValue);
    return true;
  }
  if (IsQuectelModem(eType)) {
    const int iCount = Send(pConnection, "AT+QTEMP\r", achAnswer, sizeof(achAnswer));
    atm::SQuectelTemperatures temps;
    int iCommas = 0;
    if (!atm::ParseQuectelTemperatures(achAnswer, iCount, temps, iCommas)) {
      Warn("Invalid response to Quectel temperature query (commas=%d): %.*s", iCommas, iCount, achAnswer);
      return false;
    }
    // Each sensor has its own flag, so one missing from the answer leaves its earlier reading
    // alone.
    if (temps.bPmic) pDevice->SetDynamicTemperatureReading(L"pmic", temps.iPmic);
    if (temps.bXo) pDevice->SetDynamicTemperatureReading(L"xo", temps.iXo);
    if (temps.bPa) pDevice->SetDynamicTemperatureReading(L"pa", temps.iPa);
    return true;
  }
  return false;
}

bool CModemConnectionManagement::QueryTechnology(EModemDeviceType eType, IConnection* pConnection) {
  char achAnswer[kAnswerSize];
  std::string sTechnology;
  // Type 2 is left out of this query and falls through to the tests below.
  if (IsSierraWirelessModem(eType) && eType != MDT_TYPE_2) {
    const int iCount = Send(pConnection, "AT*CNTI=0\r", achAnswer, sizeof(achAnswer));
    if (!atm::ParseSierraTechnology(achAnswer, iCount, sTechnology)) return false;
    SetConnectionTechnology(sTechnology);
    return true;
  }
  if (IsQuectelModem(eType)) {
    const int iCount = Send(pConnection, "AT+QNWINFO\r", achAnswer, sizeof(achAnswer));
    if (!atm::ParseQuectelTechnology(achAnswer, iCount, sTechnology)) return false;
    SetConnectionTechnology(sTechnology);
    return true;
  }
  // Needed from here on, because the remaining branches write to the device directly. The two
  // above go through SetConnectionTechnology of this object.
  if (!m_pCaptureDevice) return false;
  if (eType == 7 || eType == 8) {
    const int iCount = Send(pConnection, "AT^HCSQ?\r", achAnswer, sizeof(achAnswer));
    if (!atm::ParseHuaweiTechnology(achAnswer, iCount, sTechnology)) return false;
    m_pCaptureDevice->SetConnectionTechnology(sTechnology.c_str());
    return true;
  }
  if (eType == 9) {
    int iCount = Send(pConnection, "AT_OCTI?\r", achAnswer, sizeof(achAnswer));
    const char* szName = atm::OptionGSMTechnology(achAnswer, iCount);
    // The WCDMA query is sent only when the GSM answer named no technology, and its result
    // replaces the empty one.
    if (!szName && !MustStop(pConnection)) {
      iCount = Send(pConnection, "AT_OWCTI?\r", achAnswer, sizeof(achAnswer));
      szName = atm::OptionWCDMATechnology(achAnswer, iCount);
    }
    if (!szName) return false;
    m_pCaptureDevice->SetConnectionTechnology(szName);
    return true;
  }
  return false;
}

// The queries do not depend on each other: a failed one leaves its value alone and the next still
// runs. False comes from MustStop alone.
bool CModemConnectionManagement::PollModemStatus(EModemDeviceType eType, IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::PMS");
  char achAnswer[kAnswerSize];
  (void)Send(pConnection, "AT\r", achAnswer, sizeof(achAnswer));
  if (MustStop(pConnection)) return false;
  // The query is skipped when its result could not be stored, which saves a round trip on the
  // port.
  if (CanSetSignalStrength()) {
    (void)QuerySignalQuality(pConnection);
    if (MustStop(pConnection)) return false;
  }
  (void)QueryTemperature(eType, pConnection);
  if (MustStop(pConnection)) return false;
  if (CanSetConnectionTechnology()) {
    (void)QueryTechnology(eType, pConnection);
    if (MustStop(pConnection)) return false;
  }
  (void)QueryIncomingMessages(pConnection);
  return true;
}

void CModemConnectionManagement::TimeToPollModemStatus(IScheduler*, void*, int, bool& bReschedule) {
  // The poll is repeated even when the port is closed, so it picks up again by itself once the
  // port is back.
  bReschedule = true;
  if (m_bATConnectionOpen) (void)PollModemStatus(m_eModemDeviceType, m_pATConnection);
}

bool CModemConnectionManagement::QueryNetworkInformation(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::QNI");
  char achAnswer[kAnswerSize];
  const int iCount = Send(pConnection, "AT+COPS?\r", achAnswer, sizeof(achAnswer));
  std::string sOperator;
  if (!atm::ParseOperatorName(achAnswer, iCount, sOperator)) return false;
  std::wstring wsOperator;
  mu::ConvertString(sOperator.data(), static_cast<int>(sOperator.size()), wsOperator);
  if (m_pCaptureDevice) m_pCaptureDevice->SetConnectionProviderName(wsOperator);
  return true;
}

bool CModemConnectionManagement::PollToFindNetworkStatus(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::PTFNS");
  ShowStatus("Network Status");
  static const char* const s_aTexts[] = {"Not searching net", "Home Network", "Searching network",
                                         "Registration Denied", "Unknown network type", "Roaming Network"};
  // There is no limit on the number of rounds. The loop ends on registration, denial, a failed
  // read or MustStop.
  do {
    char achAnswer[512];
    int iCount = Send(pConnection, "AT+CREG?\r", achAnswer, sizeof(achAnswer));
    if (iCount < 0) return false;
    int iStatus = 0;
    atm::ERegistrationParse eParse = atm::ParseRegistration(achAnswer, iCount, iStatus);
    // Text without the token is taken for something else arriving first, so the next piece is read
    // without sending the command again.
    while (eParse == atm::RP_NO_TOKEN && !MustStop(pConnection)) {
      Warn("Invalid network status: %.*s", iCount, achAnswer);
      iCount = pConnection->Receive(achAnswer, sizeof(achAnswer));
      if (iCount <= 0) return false;
      eParse = atm::ParseRegistration(achAnswer, iCount, iStatus);
    }
    if (eParse == atm::RP_NO_TOKEN) return false;
    if (eParse == atm::RP_BAD_LINE) {
      Warn("Invalid network status: %.*s", iCount, achAnswer);
      // In a do-while loop this goes to the MustStop test, so the command is sent again without
      // the one second wait.
      continue;
    }
    // Values outside 0 to 5 use the text for 4: a status of 7 shows as "Unknown network type".
    const char* szText = iStatus >= 0 && iStatus <= 5 ? s_aTexts[iStatus] : s_aTexts[4];
    ShowStatus(szText);
    Warn("Network status: %s (%d)", szText, iStatus);
    // 1 (home) and 5 (roaming) are the registered states. 3 (denied) gives up; the others wait a
    // second and ask again.
    if (iStatus == 1 || iStatus == 5) {
      (void)QueryNetworkInformation(pConnection);
      return true;
    }
    if (iStatus == 3) return false;
    WaitOnTermination(1000);
  } while (!MustStop(pConnection));
  return false;
}

// ---- The thread body ----------------------------------------------------------------------------

void CModemConnectionManagement::Manage() {
  FUNC_STATE_ENTRY("MCM::Manage");
  if (m_pCaptureDevice) {
    // m_pLoggerHold holds on to the logger while the base class works with the plain pointer.
    m_pLoggerHold = m_pCaptureDevice->GetLogger();
    SetXMLLogger(m_pLoggerHold.Get());
  }
  // Left before the scheduler is made, so there is nothing to take down.
  if (!OpenATConnection()) {
    Warn("Modem type %d: no AT port could be opened.", static_cast<int>(m_eModemDeviceType));
    return;
  }
  auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(m_pSchedulerClock);
  // This reference belongs to the local pointer, and SetPrivateScheduler adds one for the member.
  // The local one stays usable to the end of this method even after the member is cleared.
  pScheduler->AddRef();
  SetPrivateScheduler(pScheduler);
  // Read after the scheduler is in place: earlier enable requests are in the flag, and later ones
  // arrive as tasks.
  m_bActivateModem = m_bModemEnabled.load();
  if (m_pCaptureDevice) {
    m_iDeviceID = m_pCaptureDevice->GetDeviceID();
    m_pCaptureDevice->ReadRecords([this](const SBehaviourRecords& r) {
      // GPS needs both the flag of this object and the device's configuration; either one can turn
      // it off.
      SetGPSSettings(m_bGPSEnabled.load() && r.m_Config.m_bGPSEnable, r.m_Config.m_bGPSReset,
                     r.m_Config.m_iCellularLocationMode);
    });
  }
  // Method "none" overrides an enable request, so the start-up commands leave the modem powered
  // down.
  if (m_pConnectionParams && m_pConnectionParams->m_eModemConfigMethod == MCM_NONE) {
    Warn("Modem configuration is set to 'None'.");
    m_bActivateModem = false;
  }
  // Stays false when the modem is switched to QMI, so the clean-up below sends no shutdown
  // commands to a modem that was just reset.
  bool bServed = false;
  // After a successful switch the modem comes back as another device. It is not served here, but
  // reset and left to the rediscovery.
  if (SendInitialModemCommands() && SetOtherModemInterface()) {
    (void)SendResetModemCommand(m_eModemDeviceType, m_pATConnection);
    (void)m_pModemInterfaces->Reset();
    if (m_pCaptureDevice) m_pCaptureDevice->ScheduleModemRediscovery();
  } else if (!MustStop(m_pATConnection)) {
    bServed = true;
    if (m_bActivateModem)
      m_bSIMReady = !IsSIMRequiredForConnection() ||
                    (m_pConnectionParams && TestAndFixModemSIMStatus(m_pATConnection, *m_pConnectionParams));
    if (m_bActivateGPS) (void)ScheduleJob(0, "activate GPS", &m_ActivateGPSTask);
    // One job or the other starts: a call to set up, or the status poll alone.
    if (m_bActivateModem && m_bATConnectionOpen && m_bSIMReady && !m_bModemConfigured) {
      (void)ScheduleJob(0, "configure data connection", &m_ConfigureTask);
    } else {
      // No call to make: the status poll alone.
      (void)ScheduleJob(kPollPeriodUs, "check data technology", &m_PollTask);
    }
    // The AT port may be the data port, closed while the call is up: the
    // loop runs while the modem is there.
    while (!IsTerminating() && m_pModemInterfaces && m_pModemInterfaces->IsValid()) {
      // Times are in microseconds and the wait in milliseconds, rounded up so as not to wake too
      // early: 1500 gives 2. A task already due gives 1. The one second limit keeps the loop
      // testing whether the modem is still there.
      long long llNext = 1000 * 1000;
      if (pScheduler->GetTimeToNextTask(llNext) && llNext > 1000 * 1000) llNext = 1000 * 1000;
      WaitOnTermination(static_cast<int>(llNext > 0 ? (llNext + 999) / 1000 : 1));
    }
  }
  if (m_pCaptureDevice) m_pCaptureDevice->SetPhoneTextMessagesCapability(false);
  (void)pScheduler->RemoveTask(&m_ConfigureTask, nullptr);
  (void)pScheduler->RemoveTask(&m_CheckPPPTask, nullptr);
  // The jobs go before the call is taken down, so that none of them starts it again or uses the
  // port in between.
  RemoveCallJobs();
  RemoveGPSTasks(true);
  // A modem that was not served, or is no longer there, gets no closing commands.
  const bool bValid = bServed && m_pModemInterfaces && m_pModemInterfaces->IsValid();
  if (bValid) {
    // The unit ends: the call and the daemon go, GPS stops, the modem is
    // powered off.
    DisconnectCall();
    if (m_bActivateGPS) {
      // The NMEA channel is closed before GPS is stopped, and the power-off comes last because the
      // steps before it need a working modem.
      if (m_bNMEAChannelOpen) CloseNMEAPort();
      if (m_bATConnectionOpen) StopGPSWithSetting();
    }
    if (m_bATConnectionOpen) (void)PowerModem(m_pATConnection, false);
  }
  // The device never keeps a context that ends with the manager.
  if (m_pCaptureDevice) m_pCaptureDevice->UnsetNMEAContext(m_pNMEAContext.get());
  // The interface is reset only after the power-off command has gone out through the AT port.
  if (bValid) (void)m_pModemInterfaces->Reset();
  // The member is cleared first, so EnableModem stops adding tasks. Those still queued are then
  // aborted, and their cancel callbacks give back the references they hold.
  SetPrivateScheduler(nullptr);
  (void)pScheduler->AbortAll();
  pScheduler->Release();
  SetXMLLogger(nullptr);
}
