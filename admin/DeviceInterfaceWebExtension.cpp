// The device-interface proxy (see DeviceInterfaceWebExtension.h).
#include "admin/DeviceInterfaceWebExtension.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Scheduler.h"
#include "core/TextConversion.h"
#include "messaging/hub/HubAdministration.h"

namespace {

// Passes a browser's requests on to the web interface of a device and the device's answer back to
// the browser. The request target is parsed into device, interface and path, the connection's
// access level is checked, and a command goes out with the connection's context ID as its receive
// token. HandleWebContent finds the session again by that token, runs the bytes through the
// session's filter and queues them on the connection; ContinueWriteReliableBuffer then asks the
// device for more. The wires, the session map and each session have a mutex of their own. A
// session's target and filter must be set before the command is sent.
std::wstring WideOf(const char* pText, size_t nLength) {
  std::wstring ws;
  if (nLength > 0) (void)mu::ConvertString(pText, static_cast<int>(nLength), ws);
  return ws;
}

// A decimal number read as strtol reads it, ending nUsed characters on (0
// when no digit was read); false when it does not fit 32 bits.
bool ReadNumber(const char* p, long long& llValue, size_t& nUsed) {
  char* pStop = nullptr;
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise refuse a good number.
  errno = 0;
  llValue = std::strtoll(p, &pStop, 10);
  nUsed = static_cast<size_t>(pStop - p);
  // The range is tested as well as errno because 2147483648 fits a long long without ERANGE. Text
  // without digits passes with value 0 and nUsed 0, which the caller has to handle.
  return errno != ERANGE && llValue <= INT_MAX && llValue >= INT_MIN;
}

}  // namespace

// ---- Session --------------------------------------------------------------------------------------

void CDeviceInterfaceSessionContext::SetTarget(int iDeviceID, int iInterfaceIndex) {
  // Device and index change under one lock, so GetTarget cannot return the device of one request
  // with the interface of another.
  CMutexProtection lock(m_mtx);
  m_iDeviceID = iDeviceID;
  m_iInterfaceIndex = iInterfaceIndex;
}

void CDeviceInterfaceSessionContext::GetTarget(int& iDeviceID, int& iInterfaceIndex) {
  CMutexProtection lock(m_mtx);
  iDeviceID = m_iDeviceID;
  iInterfaceIndex = m_iInterfaceIndex;
}

void CDeviceInterfaceSessionContext::BeginAnswer(bool bRewrite) {
  CMutexProtection lock(m_mtx);
  m_Filter.Begin(bRewrite);
}

// Checks one piece of an answer against the current target and filters it under a single lock, so
// a new request cannot change either halfway. A piece from a device that is no longer the target
// is dropped. SEND may come with sOut empty; the caller then has nothing to send.
CDeviceInterfaceSessionContext::EAnswer CDeviceInterfaceSessionContext::TakeAnswer(int iDeviceID, const void* pData,
                                                                                   int iLength, std::string& sOut) {
  sOut.clear();
  CMutexProtection lock(m_mtx);
  // Once refused, the rest of that answer is dropped without another close.
  if (iDeviceID != m_iDeviceID || iLength < 0 || m_Filter.IsRefused()) return EAnswer::DROP;
  const auto eStep = m_Filter.Take(static_cast<const char*>(pData), static_cast<size_t>(iLength), sOut);
  return eStep == CDeviceAnswerFilter::EStep::REFUSED ? EAnswer::CLOSE : EAnswer::SEND;
}

// Two effects belong together here: the refused filter makes TakeAnswer drop the later pieces, and
// the flag makes the next ContinueWriteReliableBuffer end the connection.
void CDeviceInterfaceSessionContext::RefuseAnswer() {
  CMutexProtection lock(m_mtx);
  m_Filter.Refuse();
  m_bCloseWhenSent = true;
}

// Reads and clears the flag in one step, so one refusal leads to one close.
bool CDeviceInterfaceSessionContext::TakeCloseWhenSent() {
  CMutexProtection lock(m_mtx);
  const bool bClose = m_bCloseWhenSent;
  m_bCloseWhenSent = false;
  return bClose;
}

// ---- Wiring ---------------------------------------------------------------------------------------

// Ends a browser connection whose device answer was refused, on the
// sending scheduler: the thread that delivered the answer may hold another
// connection's conversation mutex.
struct CDeviceInterfaceWebExtension::SCloseTask final : public IScheduledTask {
  explicit SCloseTask(CMessagingConnnectionContext* pConnection) : m_pConnection(pConnection) {}
  void TimeArrived(IScheduler*, void*, int, bool& bReschedule) override {
    FUNC_STATE_ENTRY("DIWE::CT");
    // The task deletes itself below, so it must not be run a second time.
    bReschedule = false;
    {
      // The lock has its own block because deleting the task gives back its reference on the
      // connection, which owns this mutex; the mutex has to be released before that.
      CMutexProtection lock(m_pConnection->GetConversationMutex());
      m_pConnection->Disconnect();
    }
    delete this;
  }
  // An aborted task never reaches TimeArrived, so it has to delete itself here.
  void Abort(IScheduler*, void*, int) override { delete this; }

  // Keeps the connection in existence until the scheduler gets to the task.
  CStickyPtr<CMessagingConnnectionContext> m_pConnection;
};

CDeviceInterfaceWebExtension::CDeviceInterfaceWebExtension() = default;

CDeviceInterfaceWebExtension::~CDeviceInterfaceWebExtension() { ReleaseResources(); }

void CDeviceInterfaceWebExtension::SetProtocolManagement(IHubAdministration* pHub) {
  // A null hub detaches the protocol too. The base class is called before m_mtxWires is taken, so
  // the lock covers just the pointer.
  CMonitorBehaviorBase::SetMessagingProtocol(pHub ? pHub->GetMessagingHub() : nullptr);
  CMutexProtection lock(m_mtxWires);
  m_pHub.Reset(pHub);
}

// With null here, a request lacking the access level is not answered with an authentication:
// HandleRequest returns false.
void CDeviceInterfaceWebExtension::SetChallengeScheduler(IHttpChallengeScheduler* pChallenges) {
  CMutexProtection lock(m_mtxWires);
  m_pChallenges = pChallenges;
}

void CDeviceInterfaceWebExtension::ReleaseResources() {
  CMonitorBehaviorBase::ReleaseResources();
  // Declared outside the locked block, so that the reference, perhaps the last one, is given back
  // after m_mtxWires is released.
  CStickyPtr<IHubAdministration> pHub;
  {
    CMutexProtection lock(m_mtxWires);
    pHub = m_pHub;
    m_pHub.Reset();
    m_pChallenges = nullptr;
  }
}

// Hands out a reference of its own, so callers use the hub without the lock even while
// ReleaseResources runs.
CStickyPtr<IHubAdministration> CDeviceInterfaceWebExtension::GetHub() {
  CMutexProtection lock(m_mtxWires);
  return m_pHub;
}

// ---- Targets --------------------------------------------------------------------------------------

bool CDeviceInterfaceWebExtension::ParseRequestObject(const char* szTarget, int& iDeviceID, int& iIndex,
                                                      std::string& sRest) {
  FUNC_STATE_ENTRY("DIWE::PRO");
  // After the prefix, "7/2/a.html" gives device 7, index 1 and rest "/a.html"; "7/Main/a.html" has
  // the index looked up by the name "Main".
  if (!szTarget || std::strncmp(szTarget, kPrefix, kPrefixLength) != 0) return false;
  long long llDevice = 0;
  size_t nUsed = 0;
  // Above 2^31-1 a device ID would wrap to another device.
  if (!ReadNumber(szTarget + kPrefixLength, llDevice, nUsed)) return false;
  const char* pEnd = szTarget + kPrefixLength + nUsed;
  if (*pEnd != '/') {
    iDeviceID = static_cast<int>(llDevice);
    // No slash follows the number: the rest starts at the prefix's last character and iIndex stays
    // as the caller set it, -1 from HandleRequest. Without digits the device is 0, which
    // HandleRequest refuses.
    sRest = szTarget + kPrefixLength - 1;
    return true;
  }
  const char* pInterface = pEnd + 1;
  long long llNumber = 0;
  const bool bFits = ReadNumber(pInterface, llNumber, nUsed);
  const char* pAfter = pInterface + nUsed;
  if (nUsed > 0) {
    // INT_MIN is excluded because one less no longer fits an int. Text such as "2nd/" is refused
    // here and not tried as a name.
    if (!bFits || llNumber == INT_MIN || *pAfter != '/') return false;
    iDeviceID = static_cast<int>(llDevice);
    // The target counts interfaces from 1, the index from 0: "3" gives 2.
    iIndex = static_cast<int>(llNumber - 1);
    sRest = pAfter;
    return true;
  }
  // No number, so this is a name, and it needs a slash to end it.
  const char* pSlash = std::strchr(pInterface, '/');
  if (!pSlash) return false;
  const std::wstring wsName = WideOf(pInterface, static_cast<size_t>(pSlash - pInterface));
  CStickyPtr<IHubAdministration> pHub = GetHub();
  if (!pHub) return false;
  int iFound = -1;
  {
    CStickyScope scope;
    IHasCaptureDeviceInformation* pDevice = pHub->FindDevice(static_cast<int>(llDevice), scope);
    if (!pDevice) return false;
    // Only the index is taken out of the callback; nothing refers to the records after it.
    pDevice->ReadRecords(
        [&](const SCaptureDeviceRecords& records) { iFound = records.m_Config.GetWebInterfaceIndexByName(wsName); });
  }
  if (iFound < 0) return false;
  // The outputs are written once nothing can fail any more, so a false return leaves the caller's
  // values as they were.
  iDeviceID = static_cast<int>(llDevice);
  iIndex = iFound;
  sRest = pSlash;
  return true;
}

// ---- Requests -------------------------------------------------------------------------------------

CDeviceInterfaceSessionContext* CDeviceInterfaceWebExtension::SessionFor(IWebServerExtContext* pContext) {
  void** ppSlot = pContext->GetPrivateDataPtr();
  if (!ppSlot) return nullptr;
  if (!*ppSlot) {
    // First request on this connection. The new session is held twice, by the slot for calls that
    // bring the context and by the map for HandleWebContent, which has just the ID.
    const int iContextID = pContext->GetContextID();
    CStickyPtr<CDeviceInterfaceSessionContext> pSession(
        new AutoDeleteThreadObjectImpl<CDeviceInterfaceSessionContext>(iContextID));
    pSession->AddRef();  // the slot's reference, given back by ReleasePrivateData
    *ppSlot = pSession.Get();
    CMutexProtection lock(m_mtxSessions);
    // Replaces an entry that an earlier connection with the same ID may have left;
    // ReleasePrivateData allows for that.
    m_mapSessions[iContextID] = pSession;
  }
  return static_cast<CDeviceInterfaceSessionContext*>(*ppSlot);
}

CStickyPtr<CDeviceInterfaceSessionContext> CDeviceInterfaceWebExtension::FindSession(int iContextID) {
  CMutexProtection lock(m_mtxSessions);
  auto it = m_mapSessions.find(iContextID);
  // The returned reference keeps the session usable if its connection is released on another
  // thread meanwhile.
  return it == m_mapSessions.end() ? CStickyPtr<CDeviceInterfaceSessionContext>() : it->second;
}

void CDeviceInterfaceWebExtension::ReleasePrivateData(void* pData) {
  if (!pData) return;
  auto* pSession = static_cast<CDeviceInterfaceSessionContext*>(pData);
  {
    CMutexProtection lock(m_mtxSessions);
    auto it = m_mapSessions.find(pSession->GetContextID());
    // A later connection given the same index keeps its own session.
    if (it != m_mapSessions.end() && it->second.Get() == pSession) m_mapSessions.erase(it);
  }
  // Comes last, since this may be the final reference and pSession is still read above.
  pSession->Release();
}

// Shared by Get and Post, which fill in the type and payload; the device, index, token and path
// are added here. True means that a reply was written, an authentication scheduled or the command
// handed over, not that the device has answered: the result of the send is ignored.
bool CDeviceInterfaceWebExtension::HandleRequest(IWebServerExtContext* pContext, const char* szTarget,
                                                 SCaptureDeviceCommand& command, bool bSendBody) {
  FUNC_STATE_ENTRY("DIWE::HR");
  int iDeviceID = 0, iIndex = -1;
  std::string sRest;
  if (!pContext || !ParseRequestObject(szTarget, iDeviceID, iIndex, sRest)) return false;
  CDeviceInterfaceSessionContext* pSession = SessionFor(pContext);
  if (!pSession || iDeviceID < 1) return false;
  CStickyPtr<IHubAdministration> pHub = GetHub();
  if (!pHub) return false;
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  bool bHasInterface = false;
  {
    CStickyScope scope;
    // An unknown device leaves bHasInterface false and so gets the same reply as an interface the
    // device does not have.
    if (IHasCaptureDeviceInformation* pDevice = pHub->FindDevice(iDeviceID, scope))
      pDevice->ReadRecords([&](const SCaptureDeviceRecords& records) {
        bHasInterface = records.m_Config.GetWebInterfaceRequiredAccessLevel(iIndex, eLevel);
      });
  }
  if (!bHasInterface) {
    // A HEAD gets the header alone.
    const size_t nLength = std::strlen(kNotFoundReply);
    // The 4 takes in the blank line itself: if it starts at offset 60, the header is 64 bytes.
    // kNotFoundReply must contain it, as strstr would otherwise give null.
    const size_t nHeader = std::strstr(kNotFoundReply, "\r\n\r\n") + 4 - kNotFoundReply;
    return pContext->Write(kNotFoundReply, static_cast<int>(bSendBody ? nLength : nHeader)) != 0;
  }
  CStickyScope scope;
  CMessagingConnnectionContext* pConnection = pHub->GetContextByIndex(pContext->GetContextID(), scope);
  if (!pConnection) return false;
  if (!pConnection->IsDeviceAccessSufficient(iDeviceID, eLevel)) {
    // No "Continue" goes to an interface the connection may not use.
    pSession->SetTarget(0, 0);
    // Copied under the lock but called outside it, so m_mtxWires is not held during the call.
    IHttpChallengeScheduler* pChallenges = nullptr;
    {
      CMutexProtection lock(m_mtxWires);
      pChallenges = m_pChallenges;
    }
    return pChallenges && pChallenges->ScheduleRequestUserAuthenticationFromHttpClient(pConnection);
  }
  // Set after the access check and before the send: TakeAnswer drops pieces from any device but
  // this one, and later "Continue" commands are addressed from it.
  pSession->SetTarget(iDeviceID, iIndex);
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = iIndex;
  // The answer comes back with this token, by which HandleWebContent finds the session and the
  // connection.
  command.m_iReceiveToken = pContext->GetContextID();
  command.m_wsName = WideOf(sRest.data(), sRest.size());
  // The device's pages refuse what another site made the browser send.
  command.m_bEnable = pContext->IsCrossSiteRequest();
  // Set before sending: the unit's own answer arrives inside the send.
  pSession->BeginAnswer(!pHub->IsLocalDevice(iDeviceID));
  (void)SendCommandToDevice(command, SCaptureDeviceCommand::IsAckRequiredForCommand(command.m_eType));
  return true;
}

bool CDeviceInterfaceWebExtension::Get(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) {
  FUNC_STATE_ENTRY("DIWE::Get");
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_WEB_SERVICE_GET;
  // False for a HEAD request.
  command.m_bSendData = bSendBody;
  unsigned long long ullFirst = 0, ullSize = 0;
  // Without a range, position and size keep the command's defaults.
  if (pContext && pContext->GetHTTPRange(ullFirst, ullSize)) {
    command.m_llPosition = static_cast<long long>(ullFirst);
    command.m_llSize = static_cast<long long>(ullSize);
  }
  return HandleRequest(pContext, szTarget, command, bSendBody);
}

bool CDeviceInterfaceWebExtension::Post(IWebServerExtContext* pContext, const char* szTarget, const void* pBody,
                                        int iLength) {
  FUNC_STATE_ENTRY("DIWE::Post");
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_WEB_SERVICE_POST;
  // A missing or empty body still goes out as a POST, with an empty text.
  if (pBody && iLength > 0) command.m_wsText = WideOf(static_cast<const char*>(pBody), static_cast<size_t>(iLength));
  return HandleRequest(pContext, szTarget, command, true);
}

void CDeviceInterfaceWebExtension::ContinueWriteReliableBuffer(IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("DIWE::CWRB");
  // Reads the slot directly instead of through SessionFor, so a connection that made no request
  // here gets no session.
  void** ppSlot = pContext ? pContext->GetPrivateDataPtr() : nullptr;
  if (!ppSlot || !*ppSlot) return;
  auto* pSession = static_cast<CDeviceInterfaceSessionContext*>(*ppSlot);
  // Tested before any "Continue", so the device is not asked for more of an answer that was cut.
  if (pSession->TakeCloseWhenSent()) {
    // What the connection took of a cut answer has gone out: it ends now.
    CStickyPtr<IHubAdministration> pHub = GetHub();
    if (!pHub) return;
    CStickyScope scope;
    if (CMessagingConnnectionContext* pConnection = pHub->GetContextByIndex(pContext->GetContextID(), scope))
      ScheduleClose(pHub.Get(), pConnection);
    return;
  }
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_WEB_SERVICE_CONTINUE;
  pSession->GetTarget(command.m_iDeviceID, command.m_iIndex);
  // The device is 0 after a refused access check, and then nothing is asked for.
  if (command.m_iDeviceID < 1) return;
  command.m_iReceiveToken = pContext->GetContextID();
  (void)SendCommandToDevice(command, SCaptureDeviceCommand::IsAckRequiredForCommand(command.m_eType));
}

// ---- Answers --------------------------------------------------------------------------------------

void CDeviceInterfaceWebExtension::HandleWebContent(int iDeviceID, uint32_t dwReceiveToken, const void* pData,
                                                    int iSize) {
  FUNC_STATE_ENTRY("DIWE::HWC");
  // A token above 2^31-1 names no connection.
  if (dwReceiveToken > static_cast<uint32_t>(INT_MAX) || !pData || iSize <= 0) return;
  const int iContextID = static_cast<int>(dwReceiveToken);
  CStickyPtr<CDeviceInterfaceSessionContext> pSession = FindSession(iContextID);
  if (!pSession) return;
  std::string sOut;
  // The session's lock is released again when this returns, so it is not held while the hub and
  // the connection are used.
  const auto eAnswer = pSession->TakeAnswer(iDeviceID, pData, iSize, sOut);
  if (eAnswer == CDeviceInterfaceSessionContext::EAnswer::DROP) return;
  CStickyPtr<IHubAdministration> pHub = GetHub();
  if (!pHub) return;
  CStickyScope scope;
  CMessagingConnnectionContext* pConnection = pHub->GetContextByIndex(iContextID, scope);
  if (!pConnection) return;  // the connection went: the answer is dropped
  if (eAnswer == CDeviceInterfaceSessionContext::EAnswer::CLOSE) {
    // The filter refused the answer, so the close is scheduled at once. A full queue, further
    // down, waits instead until the queued bytes have gone out.
    ScheduleClose(pHub.Get(), pConnection);
    return;
  }
  // An empty sOut is no failure: this piece gave nothing to pass on.
  if (sOut.empty() || pConnection->SendMessage(sOut.data(), static_cast<int>(sOut.size()), nullptr)) return;
  // The connection's queue is full: the bytes that follow would reach the
  // browser with a hole before them. The answer ends here, and the
  // connection once what it took has gone out (ContinueWriteReliableBuffer).
  pSession->RefuseAnswer();
}

void CDeviceInterfaceWebExtension::ScheduleClose(IHubAdministration* pHub, CMessagingConnnectionContext* pConnection) {
  IScheduler* pScheduler = pHub->GetSendingScheduler();
  auto* pTask = new SCloseTask(pConnection);
  // The scheduler takes over the task only if Schedule succeeds; otherwise neither TimeArrived nor
  // Abort would delete it, so it is deleted here.
  if (!pScheduler || !pScheduler->Schedule(0, kCloseLabel, pTask, nullptr, nullptr, nullptr, 0)) delete pTask;
}
