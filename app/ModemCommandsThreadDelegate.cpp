/*
 * Holds what a modem's worker threads need while they run: a gate that counts them, the modem's
 * serial connections, its PPP daemon and a counted reference to the capture device. Both delegates
 * name a CRevarazCaptureDevice member as the thread's main function and share the gate by
 * shared_ptr. Connections and the daemon object are made at first use from the factory and kept
 * for later calls. StartPPP hands pppd the data port by its path and does not go through
 * GetDataConnection. The destructors give the references back.
 */
#include "app/ModemCommandsThreadDelegate.h"

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "records/ConnectionParameters.h"

// ---- CModemThreadsGate ----------------------------------------------------------------------

void CModemThreadsGate::Enter() {
  CMutexProtection lock(m_mtx);
  ++m_iRunning;
  // The reset shares the lock with the count, so it cannot slip in after a Leave that has just
  // brought the count to 0 and wipe out its signal.
  m_evAllEnded.Reset();
}

void CModemThreadsGate::Leave() {
  CMutexProtection lock(m_mtx);
  // Only the step from 1 to 0 signals. A Leave without a matching Enter changes nothing, so the
  // count cannot go negative.
  if (m_iRunning > 0 && --m_iRunning == 0) m_evAllEnded.Signal();
}

int CModemThreadsGate::GetRunning() const {
  CMutexProtection lock(m_mtx);
  return m_iRunning;
}

bool CModemThreadsGate::WaitForAll(int iMilliseconds) {
  CPreciseTimer timer;
  timer.StartTimer();
  for (;;) {
    // The count decides, not the event: another thread may enter between the signal and this
    // thread waking, so it is read again after each wait.
    if (GetRunning() == 0) return true;
    unsigned long ulWait = INFINITE_TIMEOUT;
    // A negative iMilliseconds keeps this value and waits without a limit.
    if (iMilliseconds >= 0) {
      // The timer's reading is divided by 1000 to get milliseconds: with a limit of 500 and a
      // reading of 200000, 300 are left. Taking what is left each round keeps repeated wake-ups
      // from stretching the limit.
      const long long llLeft = iMilliseconds - timer.GetTime() / 1000;
      // One last look at the count catches a thread that left just at the deadline. A limit of 0
      // ends here at once, so it serves as a plain query.
      if (llLeft <= 0) return GetRunning() == 0;
      ulWait = static_cast<unsigned long>(llLeft);
    }
    (void)m_evAllEnded.Wait(ulWait);
  }
}

// ---- CModemCommandsThreadDelegate ---------------------------------------------------------------

CModemCommandsThreadDelegate::CModemCommandsThreadDelegate(CRevarazCaptureDevice* pThreadOwner,
                                                           IModemManagersFactory* pFactory,
                                                           std::shared_ptr<CModemThreadsGate> pGate)
    : CSimpleThreadDelegate<CRevarazCaptureDevice>(pThreadOwner, &CRevarazCaptureDevice::ModemCommandsThreadMainFunc),
      m_pFactory(pFactory),
      m_pGate(std::move(pGate)) {}

// Releases the three connections, then the PPP object, and the device last; szStage names the step
// in progress.
CModemCommandsThreadDelegate::~CModemCommandsThreadDelegate() {
  FUNC_STATE_ENTRY("MCTD::Dtor");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  szStage = "release AT channel";
  // A data connection shared with the AT port holds its own reference.
  if (m_pATConnection) m_pATConnection->Release();
  m_pATConnection = nullptr;
  szStage = "release data channel";
  if (m_pDataConnection) m_pDataConnection->Release();
  m_pDataConnection = nullptr;
  szStage = "release NMEA channel";
  if (m_pNMEAConnection) m_pNMEAConnection->Release();
  m_pNMEAConnection = nullptr;
  szStage = "delete PPP";
  m_pPPP.reset();
  szStage = "release device object";
  if (m_pDevice) m_pDevice->Release();
  m_pDevice = nullptr;
  szStage = "final";
}

void CModemCommandsThreadDelegate::SetDevice(CRevarazCaptureDevice* pDevice) {
  if (!pDevice) return;
  // The new reference is taken before the old one is dropped, so passing the device already held
  // cannot destroy it in between.
  pDevice->AddRef();
  if (m_pDevice) m_pDevice->Release();
  m_pDevice = pDevice;
}

// pSlot refers to the member that owns the connection. A connection that fails to open stays in
// its slot, and the next call tries that same object again. The caller gets the pointer without a
// reference of its own and must not release it.
IConnection* CModemCommandsThreadDelegate::CreateOpenReturn(const char* szLabel, const std::string& sPath,
                                                            IUSBSerialPortConnection*& pSlot) {
  if (sPath.empty()) return nullptr;
  if (!pSlot) {
    pSlot = m_pFactory ? m_pFactory->CreateUSBSerialPortConnection() : nullptr;
    if (!pSlot) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "No serial port connection for %s port %s modem type %d", szLabel, sPath.c_str(),
                      static_cast<int>(m_eModemType));
      return nullptr;
    }
  }
  // An open connection is returned as it is, so the getters can be called before each use; one
  // that has dropped is opened again below.
  if (pSlot->GetConnectionStatus() == IConnection::ConnectionConnected) return pSlot;
  if (pSlot->Open(sPath.c_str())) return pSlot;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to open %s command connection port %s modem type %d",
                  szLabel, sPath.c_str(), static_cast<int>(m_eModemType));
  return nullptr;
}

IConnection* CModemCommandsThreadDelegate::GetATConnection() {
  return CreateOpenReturn("AT", m_sATPortPath, m_pATConnection);
}

IConnection* CModemCommandsThreadDelegate::GetNMEAConnection() {
  return CreateOpenReturn("NMEA", m_sNMEAPortPath, m_pNMEAConnection);
}

IConnection* CModemCommandsThreadDelegate::GetDataConnection() {
  if (!m_pDataConnection && !m_sDataPortPath.empty() && m_sDataPortPath == m_sATPortPath) {
    // One device node, one connection: a second descriptor on the same tty
    // would split the modem's bytes between two readers.
    if (!GetATConnection()) return nullptr;
    // Both members now own the connection, which balances the two Release calls in the destructor.
    // If AT and data are both "/dev/ttyUSB2", one object sits in both slots with a reference for
    // each.
    m_pATConnection->AddRef();
    m_pDataConnection = m_pATConnection;
    return m_pDataConnection;
  }
  // A shared connection also comes through here on later calls: its slot is filled and the two
  // paths are equal, so it can be reopened the same way.
  return CreateOpenReturn("Data", m_sDataPortPath, m_pDataConnection);
}

bool CModemCommandsThreadDelegate::ConfigurePPP(const SApplicationConnectionParams& params) {
  // The modem manager may rewrite the credentials from the SIM's operator:
  // they are read under the device's lock on them. They go to the secrets
  // writer only, never to a log.
  std::string sUser, sPassword;
  EPPPAuthType eAuth = PPP_AUTH_NONE;
  // Copies everything needed into locals, so that the secrets are written after the locked section
  // and not inside it.
  auto read = [&] {
    sUser = mu::WideStringToNarrow(params.m_wsUserName);
    sPassword = mu::WideStringToNarrow(params.m_wsPassword);
    eAuth = params.m_ePPPAuthType;
  };
  if (m_pDevice) m_pDevice->RunWithConnectionParamsLocked(read);
  else read();
  bool bPAP = false;
  bool bCHAP = false;
  switch (eAuth) {
    // ANY writes the secrets for both methods. NONE leaves both flags false, yet WriteSecrets is
    // still called and its result still decides.
    case PPP_AUTH_ANY:
      bPAP = bCHAP = true;
      break;
    case PPP_AUTH_PAP:
      bPAP = true;
      break;
    case PPP_AUTH_CHAP:
      bCHAP = true;
      break;
    case PPP_AUTH_NONE:
      break;
  }
  // m_pPPP is used without a test: StartPPP creates it before calling this function, and another
  // caller would have to do the same.
  return m_pPPP->WriteSecrets(sUser, sPassword, bPAP, bCHAP);
}

bool CModemCommandsThreadDelegate::StartPPP(const SApplicationConnectionParams& params) {
  FUNC_STATE_ENTRY("MCTD::SPPP");
  if (m_sDataPortPath.empty()) {
    // pppd without a device would take its standard input as the line.
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No data port for PPP, modem type %d",
                    static_cast<int>(m_eModemType));
    return false;
  }
  // The daemon object and its secrets are set up only once. Later starts, including one after
  // StopPPP, skip this block and do not read params again.
  if (!m_pPPP) {
    m_pPPP = m_pFactory ? m_pFactory->CreatePPP() : nullptr;
    if (!m_pPPP) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No PPP daemon for modem type %d",
                      static_cast<int>(m_eModemType));
      return false;
    }
    if (!ConfigurePPP(params)) {
      // Without its secrets the daemon cannot log in: the next start writes them again.
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to write the PPP secrets, modem type %d",
                      static_cast<int>(m_eModemType));
      // Dropping the object is what makes the next start run this block again; if it were kept,
      // that start would launch without secrets.
      m_pPPP.reset();
      return false;
    }
  }
  return m_pPPP->LaunchDaemon(m_sDataPortPath);
}

void CModemCommandsThreadDelegate::StopPPP() {
  // With no daemon object there is nothing to end, and the pause below is skipped too. The object
  // itself is kept for the next StartPPP.
  if (!m_pPPP) return;
  (void)m_pPPP->Terminate(true);
  mu::SleepMS(50);
}

// Tells only that the daemon has a process, not that the link is up.
bool CModemCommandsThreadDelegate::IsPPPOK() { return m_pPPP && m_pPPP->GetProcessID() > 0; }

// ---- CQMIModemThreadDelegate --------------------------------------------------------------------

CQMIModemThreadDelegate::CQMIModemThreadDelegate(CRevarazCaptureDevice* pDevice, const std::string& sATPortPath,
                                                 EModemDeviceType eType, int iInstanceIndex,
                                                 std::shared_ptr<CModemThreadsGate> pGate)
    : CSimpleThreadDelegate<CRevarazCaptureDevice>(pDevice, &CRevarazCaptureDevice::QMIModemThreadMainFunc),
      m_pDevice(pDevice),
      m_sATPortPath(sATPortPath),
      m_eModemType(eType),
      m_iInstanceIndex(iInstanceIndex),
      m_pGate(std::move(pGate)) {
  // The delegate's own reference keeps the device alive for as long as the delegate exists; the
  // destructor returns it.
  if (m_pDevice) m_pDevice->AddRef();
}

CQMIModemThreadDelegate::~CQMIModemThreadDelegate() {
  if (m_pDevice) m_pDevice->Release();
}
