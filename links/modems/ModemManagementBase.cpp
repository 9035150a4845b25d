// The modem managers' shared part (see ModemManagementBase.h).
#include "links/modems/ModemManagementBase.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/SmsPdu.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/ATAnswers.h"

// Sends AT commands and gathers their answers, passes modem status on to the capture device, and
// holds the references to the device and the two schedulers. Signal strength and connection
// technology are each handed over through a single slot: the setter stores the value, clears a
// flag and schedules a job on the sending scheduler, and the job delivers the value and sets the
// flag again. A scheduled hand-over holds a reference to this object until it has run or is
// cancelled. RemoveAllTasks must come before ReleaseBaseResources, because it needs the sending
// scheduler that the latter drops.
CModemManagementBase::CModemManagementBase(ISchedulerClock* pClock)
    : m_pClock(pClock),
      m_pConnectionTechnologyTask(std::make_unique<CScheduledTaskMethod<CModemManagementBase>>(
          this, &CModemManagementBase::TimeToSetConnectionTechnology, &CModemManagementBase::CancelTask)),
      m_pSignalStrengthTask(std::make_unique<CScheduledTaskMethod<CModemManagementBase>>(
          this, &CModemManagementBase::TimeToSetModemSignalStrength, &CModemManagementBase::CancelTask)) {}

// The device holds a reference while the manager is registered: by now it
// has let go, and only the references are left to drop.
CModemManagementBase::~CModemManagementBase() {
  // After ReleaseBaseResources these pointers are null, so no reference is dropped twice.
  if (m_pMainScheduler) m_pMainScheduler->Release();
  if (m_pSendingScheduler) m_pSendingScheduler->Release();
  if (m_pCaptureDevice) m_pCaptureDevice->Release();
}

namespace {
// Exchanges one counted pointer for another; null just clears it. The new object is referenced and
// stored before the old one is released, so code that runs during that Release already finds the
// new pointer.
template <class T>
void Replace(T*& pHeld, T* pNew) {
  if (pHeld == pNew) return;
  if (pNew) pNew->AddRef();
  T* pOld = pHeld;
  pHeld = pNew;
  if (pOld) pOld->Release();
}
}  // namespace

void CModemManagementBase::SetCaptureDeviceBase(CCaptureDeviceBehaviorBase* pDevice) {
  Replace(m_pCaptureDevice, pDevice);
  // Registration follows the storing of the pointer, so a call back from the device finds it set.
  if (m_pCaptureDevice) m_pCaptureDevice->RegisterModem(AsModem());
}

void CModemManagementBase::SetMainSchedulerBase(IScheduler* pScheduler) { Replace(m_pMainScheduler, pScheduler); }

void CModemManagementBase::SetSendingSchedulerBase(IScheduler* pScheduler) {
  Replace(m_pSendingScheduler, pScheduler);
}

void CModemManagementBase::ReleaseBaseResources() {
  // The device drops its reference to this manager here, and members are still used below, so the
  // caller must hold a reference of its own.
  if (m_pCaptureDevice) m_pCaptureDevice->ReleaseModem(AsModem());
  // The cast is needed because the template cannot deduce its type from a bare nullptr.
  Replace(m_pMainScheduler, static_cast<IScheduler*>(nullptr));
  Replace(m_pSendingScheduler, static_cast<IScheduler*>(nullptr));
  Replace(m_pCaptureDevice, static_cast<CCaptureDeviceBehaviorBase*>(nullptr));
}

void CModemManagementBase::RemoveAllTasks() {
  if (!m_pSendingScheduler) return;
  (void)m_pSendingScheduler->RemoveTask(m_pSignalStrengthTask.get(), nullptr, this, 0);
  (void)m_pSendingScheduler->RemoveTask(m_pConnectionTechnologyTask.get(), nullptr, this, 0);
}

// ---- Hand-overs ---------------------------------------------------------------------------------

void CModemManagementBase::SetSignalStrength(int iStrength) {
  // A value that arrives while another is pending is dropped, not queued: if 17 waits for its job
  // and 20 comes in, the device gets 17, and 20 is lost unless it is set again later.
  if (!m_bCanSetSignalStrength.load(std::memory_order_acquire) || !m_pSendingScheduler) return;
  m_iSignalStrength = iStrength;
  m_bCanSetSignalStrength.store(false, std::memory_order_relaxed);
  // Taken before Schedule, since the job may run and call Release before Schedule returns.
  AddRef();
  if (!m_pSendingScheduler->Schedule(0, "set signal strength", m_pSignalStrengthTask.get(), nullptr, nullptr, this,
                                     0)) {
    // A job that was not accepted will not set the flag itself; without this, later values would
    // be dropped for good.
    m_bCanSetSignalStrength.store(true, std::memory_order_release);
    Release();
  }
}

void CModemManagementBase::TimeToSetModemSignalStrength(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  if (m_pCaptureDevice) m_pCaptureDevice->SetModemSignalStrength(m_iSignalStrength);
  // Set only after the value has been delivered. The release store pairs with the acquire load in
  // the setter, so the next write to the value cannot overlap with this read.
  m_bCanSetSignalStrength.store(true, std::memory_order_release);
  Release();
}

void CModemManagementBase::SetConnectionTechnology(const std::string& sTechnology) {
  // Here the flag protects a string: a setter that wrote it during delivery could free the buffer
  // the job is reading.
  if (!m_bCanSetConnectionTechnology.load(std::memory_order_acquire) || !m_pSendingScheduler) return;
  m_strConnectionTechnology = sTechnology;
  m_bCanSetConnectionTechnology.store(false, std::memory_order_relaxed);
  AddRef();
  if (!m_pSendingScheduler->Schedule(0, "set connection technology", m_pConnectionTechnologyTask.get(), nullptr,
                                     nullptr, this, 0)) {
    m_bCanSetConnectionTechnology.store(true, std::memory_order_release);
    Release();
  }
}

void CModemManagementBase::TimeToSetConnectionTechnology(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  if (m_pCaptureDevice) m_pCaptureDevice->SetConnectionTechnology(m_strConnectionTechnology.c_str());
  // The device was given a pointer into m_strConnectionTechnology, so the slot opens only after
  // that call has returned.
  m_bCanSetConnectionTechnology.store(true, std::memory_order_release);
  Release();
}

// A job cancelled before it ran gives back here the reference taken when it was scheduled.
void CModemManagementBase::CancelTask(IScheduler*, void* pContext, int) {
  (void)pContext;
  m_bCanSetSignalStrength.store(true, std::memory_order_release);
  m_bCanSetConnectionTechnology.store(true, std::memory_order_release);
  Release();
}

// ---- Helpers ------------------------------------------------------------------------------------

void CModemManagementBase::WaitOnTermination(int iMilliseconds) {
  // Without a capture device this returns at once, so the callers' loops then run without pauses.
  if (m_pCaptureDevice) (void)m_pCaptureDevice->WaitForTermination(iMilliseconds);
}

bool CModemManagementBase::IsTerminating() const { return m_pCaptureDevice && m_pCaptureDevice->IsTerminating(); }

long long CModemManagementBase::Now() const {
  return m_pClock ? m_pClock->GetMonotonicMicroseconds() : static_cast<long long>(mu::GetTimestamp());
}

void CModemManagementBase::ShowStatus(const char* szText) {
  if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatus(szText);
}

void CModemManagementBase::Warn(const char* szFormat, ...) {
  // Tested before formatting, so a message nobody takes costs little.
  if (!mu::IsLoggerAccepting(m_pXMLLogger, IBaseLogger::Warning)) return;
  char szText[1024];
  va_list args;
  va_start(args, szFormat);
  const int iLength = std::vsnprintf(szText, sizeof(szText), szFormat, args);
  va_end(args);
  // A text that does not fit is dropped, not cut: 1023 characters are logged, 1024 are not. Empty
  // texts and format errors are dropped as well.
  if (iLength < 1 || iLength >= static_cast<int>(sizeof(szText))) return;
  std::wstring wsText;
  mu::ConvertString(szText, iLength, wsText);
  CXMLLogMessage::SendText(m_pXMLLogger, IBaseLogger::Warning, wsText.c_str());
}

void CModemManagementBase::LogCommandMessage(IBaseLogger::Severity eSeverity, const wchar_t* wszText,
                                             const char* szCommand, int iBlocks, const char* pAnswer, int iCount) {
  // Severities below Warning skip the question to the logger and are sent whenever there is one.
  if (!m_pXMLLogger || (eSeverity >= IBaseLogger::Warning && !mu::IsLoggerAccepting(m_pXMLLogger, eSeverity)))
    return;
  CXMLLogMessage message(wszText);
  const int iCommandLength = static_cast<int>(std::strlen(szCommand));
  // The carriage return at the end is left out before masking: the 8 characters of AT+CIMI and its
  // return become 7.
  message.AddParameter(L"Command", atm::MaskATCommand(szCommand, iCommandLength > 0 ? iCommandLength - 1 : 0));
  // A negative block count means that there is no answer to log, and pAnswer may then be null.
  // Zero blocks still log an empty response, which marks a modem that stayed silent.
  if (iBlocks >= 0) {
    message.AddParameter(L"Number of blocks received", iBlocks);
    message.AddParameter(L"Response", std::string(pAnswer, static_cast<size_t>(iCount)));
  }
  message.Send(m_pXMLLogger, eSeverity);
}

// ---- AT commands --------------------------------------------------------------------------------

int CModemManagementBase::SendATCommand(IConnection* pConnection, const char* szCommand, char* pAnswer, int iSize) {
  FUNC_STATE_ENTRY("MMB::SATC");
  FUNC_STATE_PARAM(szCommand);
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  int iTryIndex = 0;
  FUNC_STATE_PARAM(iTryIndex);
  if (!pConnection || !szCommand || !pAnswer || iSize <= 0) return kWriteFailure;
  const int iCommandLength = static_cast<int>(std::strlen(szCommand));
  szStage = "send";
  if (pConnection->Send(szCommand, iCommandLength, nullptr) != iCommandLength) {
    LogCommandMessage(IBaseLogger::Status, L"Modem command write failure", szCommand, -1, nullptr, 0);
    return kWriteFailure;
  }
  if (m_bModemDebug.load()) {
    const std::string sShown = atm::MaskATCommand(szCommand, iCommandLength);
    Warn("AT Command: %.*s", static_cast<int>(sShown.size()), sShown.c_str());
  }
  szStage = "wait";
  WaitOnTermination(2);
  // Restarted after each block, so the limits below measure silence and not the length of the
  // whole exchange.
  long long llTimerStart = Now();
  int iCount = 0;
  int iBlocks = 0;
  for (;;) {
    szStage = "receive";
    // The remaining room is at least one byte, because a full buffer returns further down.
    const int iRead = pConnection->Receive(pAnswer + iCount, iSize - iCount);
    if (iRead > 0) {
      if (m_bModemDebug.load()) Warn("AT Response: %.*s", iRead, pAnswer + iCount);
      iCount += iRead;
      ++iBlocks;
      // The test covers all that was collected, so a final OK split over two reads is found. An
      // error answer also returns its length: callers must look at the text, not just the count.
      if (atm::IsATAnswerOK(pAnswer, iCount) || atm::IsATAnswerError(pAnswer, iCount)) return iCount;
      llTimerStart = Now();
      // A full buffer ends the wait without a final result. The answer has no terminating zero in
      // any case, so callers must use the returned count.
      if (iCount >= iSize) {
        LogCommandMessage(IBaseLogger::Warning, L"AT response buffer end", szCommand, -1, nullptr, 0);
        return iCount;
      }
    } else {
      if (iRead < 0 && mu::IsLoggerAccepting(m_pXMLLogger, IBaseLogger::Warning))
        CXMLLogMessage::SendText(m_pXMLLogger, IBaseLogger::Warning, L"Dialer failed to receive from AT port.");
      if (pConnection->GetConnectionStatus() != IConnection::ConnectionConnected) {
        if (mu::IsLoggerAccepting(m_pXMLLogger, IBaseLogger::Warning))
          CXMLLogMessage::SendText(m_pXMLLogger, IBaseLogger::Warning, L"AT connection not open");
        return iCount;
      }
      const long long llSilence = Now() - llTimerStart;
      // Two limits apply: kSilenceAfterBlockUs once part of an answer has come, kAnswerTimeoutUs
      // while nothing has. What was collected is returned either way, possibly 0 bytes.
      if ((iCount > 0 && llSilence >= kSilenceAfterBlockUs) || llSilence >= kAnswerTimeoutUs) {
        LogCommandMessage(IBaseLogger::Warning, L"AT Command Response Timeout", szCommand, iBlocks, pAnswer,
                          iCount);
        return iCount;
      }
    }
    szStage = "wait after not received";
    // Also runs after a block that did not finish the answer, so each further block costs about
    // 200 ms.
    WaitOnTermination(200);
    ++iTryIndex;
  }
}

void CModemManagementBase::SendModemCommands(IConnection* pConnection, const std::wstring& wsCommands) {
  if (wsCommands.empty()) return;
  const std::string sCommands = mu::WideStringToNarrow(wsCommands);
  int iStart = 0;
  const int iTotal = static_cast<int>(sCommands.size());
  while (iStart < iTotal) {
    // For "ATE0", a line feed and "AT+CSQ" the length is 4, the line end at index 4 gives 0 and is
    // stepped over, and the second command starts at 5.
    const int iLength = mu::GetNextLineLength(sCommands, iStart);
    if (iLength == 0) {
      ++iStart;  // a line end, or an empty line
      continue;
    }
    const std::string sLine = atm::UserCommandLine(sCommands.substr(static_cast<size_t>(iStart),
                                                                    static_cast<size_t>(iLength)));
    iStart += iLength;
    // Status and log get the masked form; the plain line goes only to the modem.
    const std::string sShown = atm::MaskATCommand(sLine);
    ShowStatus(sShown.c_str());
    const std::string sCommand = sLine + "\r";
    char achAnswer[512];
    const int iCount = SendATCommand(pConnection, sCommand.c_str(), achAnswer, sizeof(achAnswer));
    // Leaves out the last two characters, normally the line end. A failure or a very short answer
    // gives 0, so the log call does not read the unset buffer.
    const int iShown = iCount > 2 ? iCount - 2 : 0;
    Warn("Command: %.*s Response: %.*s", static_cast<int>(sShown.size()), sShown.c_str(), iShown, achAnswer);
    // A command the modem refuses does not stop the list; only termination or a lost connection
    // does.
    if (IsTerminating() || pConnection->GetConnectionStatus() != IConnection::ConnectionConnected) return;
  }
}

bool CModemManagementBase::SendResetModemCommand(EModemDeviceType eType, IConnection* pConnection) {
  FUNC_STATE_ENTRY("MMB::SRMC");
  const char* szCommand = nullptr;
  switch (eType) {
    // The numbers are values of EModemDeviceType: these five are the types with 1199 in their
    // names, and 7 and 8 those with 12D1. Types without a command here return false and nothing is
    // sent.
    case 1: case 3: case 4: case 5: case 6: szCommand = "AT!RESET\r"; break;
    case 2: szCommand = "AT~RESET\r"; break;
    case 7: case 8: szCommand = "AT+CFUN=1,1\r"; break;
    default: return false;
  }
  const int iLength = static_cast<int>(std::strlen(szCommand));
  Warn("Modem reset: %.*s", iLength - 1, szCommand);
  // True means only that the whole command was written; no answer is read.
  return pConnection && pConnection->Send(szCommand, iLength, nullptr) == iLength;
}

bool CModemManagementBase::SendNextSMSFromQueue() {
  FUNC_STATE_ENTRY("MMB::SNSMSFQ");
  if (!m_pCaptureDevice) return false;
  std::wstring wsNumber;
  std::wstring wsText;
  EPhoneNumberType eType = PNT_FROM_NUMBER;
  // False means there was no message to take. Once one has been taken the result is true even if
  // sending it fails.
  if (!m_pCaptureDevice->GetNextSMSMessageToSend(wsNumber, eType, wsText)) return false;
  bool bInternational = false;
  // Type 2 is international as it stands. For type 0 the number is cleaned and the cleaning
  // decides; other types keep their number and count as local.
  if (eType == 2) {
    bInternational = true;
  } else if (eType == 0) {
    mu::CleanPhoneNumber(wsNumber, bInternational);
  }
  Warn("SMS: Sending message \"%ls\" [len=%d] to phone number \"%ls\" [%s].", wsText.c_str(),
       static_cast<int>(wsText.size()), wsNumber.c_str(), bInternational ? "international" : "local");
  (void)SendOnePhoneTextMessage(wsNumber, bInternational, wsText);
  return true;
}
