// SMS text commands and reports: incoming commands from the modem managers
// (checked against the configured authorization code), the outgoing queue
// the modems send from, the automatic warnings and their throttle, the
// status summary and the phone-text capability.
#include <cstdio>
#include <string>

#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/XmlLogMessage.h"
#include "core/FunctionState.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/SMSFilePublisher.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// "reset device" restarts only this long after start, so that an SMS read
// again after the restart cannot restart the unit in a loop.
constexpr unsigned long long kResetDeviceGuard = 300000000ULL;  // us
// The LTE bit of the preferred radio access technologies, and the values
// that stand for "no preference" once LTE is switched on or off.
constexpr int kRatLte = 0x10;
constexpr int kRatAllWithLte = 0x1C;
// Differs from kRatAllWithLte in the LTE bit alone.
constexpr int kRatAllWithoutLte = 0x0C;

bool IsArgumentEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text from iStart up to the first blank, as wide text.
std::wstring ArgumentAt(const std::string& sLine, size_t uStart) {
  // Stops at the first blank, so "server host extra" yields "host". A blank at uStart itself
  // yields an empty text: "apn  x" with two blanks has no argument and is refused by changeParams.
  size_t uEnd = uStart;
  while (uEnd < sLine.size() && !IsArgumentEnd(sLine[uEnd])) ++uEnd;
  std::wstring ws;
  if (uEnd > uStart)
    mu::ConvertString(sLine.data() + uStart, static_cast<int>(uEnd - uStart), ws);
  return ws;
}

// The narrow counterpart of ArgumentAt. uStart must not lie beyond the end of the line, where
// substr throws; the callers test the length first.
std::string NarrowArgumentAt(const std::string& sLine, size_t uStart) {
  size_t uEnd = uStart;
  while (uEnd < sLine.size() && !IsArgumentEnd(sLine[uEnd])) ++uEnd;
  return sLine.substr(uStart, uEnd - uStart);
}

// A line shorter than the keyword compares unequal, so no length test is needed for this call
// itself.
bool StartsWith(const std::string& sLine, const char* szKeyword) {
  return sLine.compare(0, std::char_traits<char>::length(szKeyword), szKeyword) == 0;
}

const wchar_t* StorageStateText(EStorageFunctionalState eState) {
  for (const SXMLEnumText& entry : g_StorageFunctionalStates)
    if (entry.iValue == static_cast<int>(eState)) return entry.wszText;
  // Null for a state missing from the table; callers test for it and leave the text out.
  return nullptr;
}

}  // namespace

// ---- Incoming commands ----

int CCaptureDeviceBehaviorBase::VerifyAndProcessTextCommand(const std::wstring& wsSender,
                                                            bool bInternational,
                                                            const std::wstring& wsText) {
  // The code and the logger are copied under the lock, and the rest works on the copies. The
  // result is 1 once the code was accepted, even if no line was recognised, and 0 when the message
  // was refused as a whole.
  std::wstring wsCode;
  CStickyPtr<IXMLLogger> pLogger;
  {
    CMutexProtection lock(m_mtxState);
    wsCode = m_Records.m_Config.m_wsSMSCommandAuthCode;
    pLogger = m_pLogger;
  }
  auto warn = [&](const wchar_t* wszText) {
    CXMLLogMessage::SendSevereText(pLogger.Get(), IBaseLogger::Warning, wszText);
  };
  // Without a code anyone who knows the unit's number could reconfigure or
  // restart it.
  if (wsCode.empty()) {
    warn(L"SMS command refused: no SMS command authorization code is configured");
    return 0;
  }
  const size_t uCode = wsCode.size();
  // At least one character must follow the code, which also makes the read of the separator at
  // wsText[uCode] valid.
  if (wsText.size() <= uCode) {
    warn(L"SMS Too short");
    return 0;
  }
  // The comparison is exact and case-sensitive; only the command lines are lowered later.
  if (wsText.compare(0, uCode, wsCode) != 0) {
    warn(L"Invalid SMS command authentication code");
    return 0;
  }
  const wchar_t cSeparator = wsText[uCode];
  // Without a separator the code would also match as the start of a longer word: with the code
  // "1234", the text "12345 status" is refused here.
  if (cSeparator != L'\r' && cSeparator != L'\n' && cSeparator != L' ' && cSeparator != L'\t') {
    warn(L"Invalid SMS command authentication code space");
    return 0;
  }

  // The lines only raise these flags. A message with several settings is thus saved once and
  // restarts the unit once, after its last line.
  bool bSave = false;
  bool bRestart = false;
  size_t uPos = uCode + 1;
  // Each line end is handled singly, so "apn x\r\nstatus" gives "apn x", an empty line that is
  // skipped, and "status". A position equal to the size yields one last empty line, and the loop
  // ends.
  while (uPos <= wsText.size()) {
    size_t uEnd = wsText.find_first_of(L"\r\n", uPos);
    if (uEnd == std::wstring::npos) uEnd = wsText.size();
    std::wstring wsLine = wsText.substr(uPos, uEnd - uPos);
    uPos = uEnd + 1;
    mu::TrimSideWhiteSpaces(wsLine);
    if (wsLine.empty()) continue;
    // An unknown line is only logged; the lines after it are still carried out.
    if (!ProcessSMSTextCommand(wsSender, bInternational, wsLine, bSave, bRestart))
      warn(L"Unrecognized SMS command");
  }

  if (bSave) {
    ISaveable* pSaveable = nullptr;
    {
      CMutexProtection lock(m_mtxState);
      pSaveable = m_pSaveable;
    }
    // Saved before the restart below, or the new settings would be gone after it. The pointer is
    // copied under the lock, but Save runs without it.
    if (pSaveable) pSaveable->Save();
  }
  if (bRestart) RestartSystem("SMS with changes that require restart");
  return 1;
}

bool CCaptureDeviceBehaviorBase::ProcessSMSTextCommand(const std::wstring& wsSender,
                                                       bool bInternational,
                                                       const std::wstring& wsLine, bool& bSave,
                                                       bool& bRestart) {
  // Returns whether the line was recognised, not whether it changed anything. The whole line is
  // lowered, ASCII letters only, so keywords match in any case and values taken from sLine are in
  // lower case too.
  std::string sLine;
  mu::ConvertString(wsLine.data(), static_cast<int>(wsLine.size()), sLine);
  for (char& c : sLine)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  if (sLine == "reset device") {
    bool bLongEnough = false;
    {
      CMutexProtection lock(m_mtxState);
      bLongEnough = m_TimeAliveTimer.GetTime() > kResetDeviceGuard;
    }
    // Within the first 300 seconds the command is still recognised, so no warning is logged, but
    // it has no effect.
    if (bLongEnough) bRestart = true;
    return true;
  }

  // The connection parameters a keyword changes; the keyword is refused
  // without them, and with an empty value (a blank unit is no setting).
  auto changeParams = [&](size_t uArgument,
                          const std::function<bool(SApplicationConnectionParams&,
                                                   const std::wstring&)>& fnChange,
                          bool bRestarts) {
    // Shared path of the setting keywords: take the value, let fnChange compare and store it under
    // the lock, then raise the flags. False means that the keyword could not be applied; an
    // unchanged value still returns true.
    const std::wstring wsValue = ArgumentAt(sLine, uArgument);
    if (wsValue.empty()) return false;
    bool bChanged = false;
    {
      CMutexProtection lock(m_mtxState);
      if (!m_pConnectionParams) return false;
      bChanged = fnChange(*m_pConnectionParams, wsValue);
    }
    // A message repeated with the same values neither saves nor restarts, so a setting read twice
    // does not restart the unit twice.
    if (bChanged) {
      bSave = true;
      if (bRestarts) bRestart = true;
    }
    return true;
  };

  // A keyword refused by changeParams falls through the remaining tests and ends as unrecognised
  // at the final return.
  if (sLine.size() > 7 && StartsWith(sLine, "server ")) {
    if (changeParams(
            7,
            [](SApplicationConnectionParams& params, const std::wstring& wsValue) {
              // The type is compared as well: the same address still counts as a change when the
              // unit was using another kind of connection.
              if (params.m_wsServerAddress == wsValue &&
                  params.m_eConnectionType == CT_CONNECTION_TO_SERVER)
                return false;
              params.m_wsServerAddress = wsValue;
              params.m_eConnectionType = CT_CONNECTION_TO_SERVER;
              return true;
            },
            true))
      return true;
  }
  if (sLine.size() > 4 && StartsWith(sLine, "apn ")) {
    if (changeParams(
            4,
            [](SApplicationConnectionParams& params, const std::wstring& wsValue) {
              if (params.m_wsAccessPointName == wsValue) return false;
              params.m_wsAccessPointName = wsValue;
              return true;
            },
            true))
      return true;
  }
  // This number is saved but needs no restart, unlike the server address and the access point.
  if (sLine.size() >= 7 && StartsWith(sLine, "smsip ")) {
    if (changeParams(
            6,
            [](SApplicationConnectionParams& params, const std::wstring& wsValue) {
              if (params.m_wsConnSMSPhoneNumber == wsValue) return false;
              params.m_wsConnSMSPhoneNumber = wsValue;
              return true;
            },
            false))
      return true;
  }
  if (sLine.size() >= 9 && StartsWith(sLine, "disable "))
    return ProcessSMSDisableCommand(NarrowArgumentAt(sLine, 8), bSave, bRestart);
  if (sLine.size() > 7 && StartsWith(sLine, "enable "))
    return ProcessSMSEnableCommand(NarrowArgumentAt(sLine, 7), bSave, bRestart);
  // The reply goes to the sender through the outgoing queue, with the number type the message came
  // with. Nothing is saved or restarted.
  if (sLine == "status") {
    std::wstring wsSummary;
    CreateStatusSummaryTextMessage(wsSummary);
    QueueSMSMessage(wsSender, bInternational ? PNT_INTERNATIONAL : PNT_LOCAL, wsSummary);
    return true;
  }
  return false;
}

// The preferred radio access technologies change through fnChange (old
// value to new); only "lte" is known.
static bool ChangeRatPreference(CMutualExclusion& mtx, SApplicationConnectionParams* pParams,
                                const std::string& sArgument, int (*pfnChange)(int),
                                bool& bSave, bool& bRestart) {
  // Other names are refused before the lock is taken, and the caller then logs the line as
  // unrecognised.
  if (sArgument != "lte") return false;
  bool bChanged = false;
  {
    // Reading, computing and storing happen under one lock, so a change by another thread cannot
    // be lost in between.
    CMutexProtection lock(mtx);
    if (!pParams) return false;
    const int iNew = pfnChange(pParams->m_iCellRatPref);
    bChanged = iNew != pParams->m_iCellRatPref;
    pParams->m_iCellRatPref = iNew;
  }
  // Enabling LTE where its bit is already set gives the same value and so neither saves nor
  // restarts.
  if (bChanged) {
    bSave = true;
    bRestart = true;
  }
  return true;
}

bool CCaptureDeviceBehaviorBase::ProcessSMSEnableCommand(const std::string& sArgument,
                                                         bool& bSave, bool& bRestart) {
  SApplicationConnectionParams* pParams = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    pParams = m_pConnectionParams;
  }
  // An unset preference, zero or below, becomes 0x1C; otherwise the LTE bit is added and the rest
  // is kept, so 0x0C becomes 0x1C.
  return ChangeRatPreference(
      m_mtxState, pParams, sArgument,
      [](int iValue) { return iValue <= 0 ? kRatAllWithLte : (iValue | kRatLte); }, bSave,
      bRestart);
}

bool CCaptureDeviceBehaviorBase::ProcessSMSDisableCommand(const std::string& sArgument,
                                                          bool& bSave, bool& bRestart) {
  SApplicationConnectionParams* pParams = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    pParams = m_pConnectionParams;
  }
  // An unset preference becomes 0x0C, which spells out everything but LTE; otherwise only the LTE
  // bit is removed, so 0x1C becomes 0x0C.
  return ChangeRatPreference(
      m_mtxState, pParams, sArgument,
      [](int iValue) { return iValue <= 0 ? kRatAllWithoutLte : (iValue & ~kRatLte); }, bSave,
      bRestart);
}

// Copies the behaviour's own values under one lock, asks the hub after releasing it, then builds
// the text. Identity, name and connection counts are present in each summary; the other lines
// appear only when their value is known.
void CCaptureDeviceBehaviorBase::CreateStatusSummaryTextMessage(std::wstring& wsOut) const {
  int iDeviceID = 0;
  std::wstring wsName;
  std::wstring wsTechnology;
  std::wstring wsProvider;
  std::string sIPAddress;
  EStorageFunctionalState eStorage = SFS_UNKNOWN;
  // Zeroed, so a report that writes nothing leaves an empty string and the battery line is left
  // out.
  char szBattery[32] = {};
  {
    CMutexProtection lock(m_mtxState);
    iDeviceID = m_Records.m_Status.m_iDeviceID;
    wsName = m_Records.m_Status.m_wsName;
    wsTechnology = m_Records.m_Status.m_wsConnectionTechnology;
    wsProvider = m_Records.m_Status.m_wsConnectionProvider;
    sIPAddress = m_sModemIPAddress;
    eStorage = m_Records.m_Extension.m_Storage.m_eFunctionalState;
    m_BatteryStatus.Report(szBattery, static_cast<int>(sizeof(szBattery)));
  }
  const int iSignal = m_iLastSignalStrength.load();
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  // Without a hub both counts are 0 and the line reads 0/0.
  const int iActive = pHub ? pHub->GetNumActiveConnections() : 0;
  const int iConnections = pHub ? pHub->GetNumConnections() : 0;

  wsOut = L"ID: " + std::to_wstring(iDeviceID);
  wsOut += L"\nName: " + wsName;
  wsOut += L"\nConnections: " + std::to_wstring(iActive) + L"/" + std::to_wstring(iConnections);
  if (szBattery[0]) {
    std::wstring wsBattery;
    mu::ConvertString(szBattery, -1, wsBattery);
    wsOut += L"\nBattery: " + wsBattery;
  }
  if (!sIPAddress.empty()) {
    std::wstring wsIP;
    mu::ConvertString(sIPAddress.data(), static_cast<int>(sIPAddress.size()), wsIP);
    wsOut += L"\nIP: " + wsIP;
  }
  // The strength is scaled from 0..255 to percent and truncated: 128 gives 50. A negative value
  // means no reading, and the line is omitted.
  if (iSignal >= 0) wsOut += L"\nSignal: " + std::to_wstring(iSignal * 100 / 255) + L"%";
  if (!wsTechnology.empty()) wsOut += L"\nTechnology: " + wsTechnology;
  if (!wsProvider.empty()) wsOut += L"\nProvider: " + wsProvider;
  if (eStorage != SFS_UNKNOWN) {
    if (const wchar_t* wszState = StorageStateText(eStorage))
      wsOut += std::wstring(L"\nStorage: ") + wszState;
  }
}

// ---- The outgoing queue ----

void CCaptureDeviceBehaviorBase::QueueSMSMessage(const std::wstring& wsPhoneNumber,
                                                 EPhoneNumberType eType,
                                                 const std::wstring& wsText) {
  // Does not wait for room: when the queue will not take the entry, the new message is lost with a
  // warning in the log and the caller is not told.
  SSMSMessageQueueEntry entry;
  entry.m_wsPhoneNumber = wsPhoneNumber;
  entry.m_wsText = wsText;
  entry.m_eType = eType;
  if (m_pSMSQueue->Push(entry)) return;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning,
                                 L"SMS queue full: message dropped");
}

bool CCaptureDeviceBehaviorBase::SendSMSFile(const std::wstring& wsFileName, const void* pData, int iSize) {
  FUNC_STATE_ENTRY("CDB::SSMSF");
  CStickyPtr<CMessagingProtocolManagement> pHub;
  CSMSFilePublisher* pPublisher = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    pHub = m_pHub;
    // Made by the first preparation; it lives as long as the behaviour.
    pPublisher = m_pSMSFilePublisher.get();
  }
  // Before the first preparation there is no publisher, and the file is refused.
  if (!pHub || !pPublisher) return false;
  return pHub->PublishFile(GetDeviceID(), wsFileName, pData, iSize, pPublisher, nullptr);
}

bool CCaptureDeviceBehaviorBase::GetNextSMSMessageToSend(std::wstring& wsPhoneNumber,
                                                         EPhoneNumberType& eType,
                                                         std::wstring& wsText) {
  // The three outputs are written only when an entry was taken; on an empty queue they keep their
  // values. The entry leaves the queue here, so a modem that fails to send it must deal with that
  // itself.
  SSMSMessageQueueEntry entry;
  if (!m_pSMSQueue->Pop(entry)) return false;
  wsPhoneNumber = std::move(entry.m_wsPhoneNumber);
  eType = entry.m_eType;
  wsText = std::move(entry.m_wsText);
  return true;
}

// ---- Warnings ----

bool CCaptureDeviceBehaviorBase::IsAutomaticSMSAllowed() {
  CMutexProtection lock(m_mtxState);
  // A timer that is not running means no automatic warning has been sent yet, so the first one is
  // free.
  if (!m_AutomaticSMSTimer.IsRunning()) return true;
  // Widened before the multiplication: 3600 seconds are 3600000000 microseconds, more than an int
  // holds.
  const long long llMinimal =
      static_cast<long long>(m_Records.m_Rules.m_SMSRules.m_iMinimalTime) * 1000000LL;
  // A negative interval counts as zero; cast directly, it would become a huge unsigned number and
  // block all warnings. This method does not restart the timer, so SendPhoneTextWarning tests
  // again before it sends.
  return m_AutomaticSMSTimer.GetTime() >= static_cast<unsigned long long>(llMinimal < 0 ? 0 : llMinimal);
}

void CCaptureDeviceBehaviorBase::SendPhoneTextWarning(const std::wstring& wsWarning) {
  std::vector<CCaptureDeviceStatus::STargetPhoneEntry> vTargets;
  std::wstring wsSignature;
  {
    CMutexProtection lock(m_mtxState);
    const CCaptureDeviceStatus& status = m_Records.m_Status;
    // Nothing is queued and the throttle is not started while phone texts are switched off.
    if (!status.m_bPhoneTextEnabled) return;
    if (m_AutomaticSMSTimer.IsRunning()) {
      const long long llMinimal =
          static_cast<long long>(m_Records.m_Rules.m_SMSRules.m_iMinimalTime) * 1000000LL;
      if (llMinimal > 0 && m_AutomaticSMSTimer.GetTime() < static_cast<unsigned long long>(llMinimal))
        return;
    }
    // Copied out so that the messages can be queued after the lock is released.
    vTargets = status.m_vPhoneTargets;
    wsSignature = status.m_wsPhoneText;
    // Without a configured text the device signs with its name, or with its number if it has none:
    // an unnamed device 12 signs "From 12".
    if (wsSignature.empty())
      wsSignature = L"From " + (status.m_wsName.empty() ? std::to_wstring(status.m_iDeviceID)
                                                        : status.m_wsName);
    // Restarted here, under the same lock as the test above, so that two
    // threads warning at once cannot both pass the throttle.
    if (!vTargets.empty()) m_AutomaticSMSTimer.StartTimer();
  }
  for (const CCaptureDeviceStatus::STargetPhoneEntry& target : vTargets)
    QueueSMSMessage(target.m_wsPhoneNumber, PNT_FROM_NUMBER,
                    target.m_wsName + L",\n" + wsSignature + L"\n" + wsWarning + L"\n");
}

void CCaptureDeviceBehaviorBase::SendStorageFunctionalStatePhoneTextWarning(
    EStorageFunctionalState eState) {
  // A warned storage state counts as an alarm: its recovery is reported too.
  m_bStorageAlarmNotified.store(true);
  // The flag above is set even for a state without a text and for a warning the throttle then
  // holds back.
  if (const wchar_t* wszState = StorageStateText(eState))
    SendPhoneTextWarning(std::wstring(L"Device storage functional state: ") + wszState);
}

void CCaptureDeviceBehaviorBase::SendMotionDetectionPhoneTextWarning(int iVideoChannel) {
  std::wstring wsName;
  {
    CMutexProtection lock(m_mtxState);
    const auto& vChannels = m_Records.m_Status.m_vVideoChannels;
    if (iVideoChannel >= 0 && iVideoChannel < static_cast<int>(vChannels.size()))
      wsName = vChannels[static_cast<size_t>(iVideoChannel)].m_wsName;
  }
  // Used for a channel without a name and also for an index out of range. Numbers shown to people
  // start at 1, so index 0 becomes "channel 1".
  if (wsName.empty()) wsName = L"channel " + std::to_wstring(iVideoChannel + 1);
  SendPhoneTextWarning(L"Motion detection at " + wsName);
}

// ---- Others ----

void CCaptureDeviceBehaviorBase::SetPhoneTextMessagesCapability(bool bPossible) {
  {
    CMutexProtection lock(m_mtxState);
    // An unchanged capability ends here, so the event goes out only on a real change.
    if (m_Records.m_Status.m_bPhoneTextPossible == bPossible) return;
    m_Records.m_Status.m_bPhoneTextPossible = bPossible;
  }
  // Sent after the lock is released, so handlers that need the state do not meet it held by this
  // thread.
  DistributeEvent(SCaptureDeviceEvent::EVT_PHONE_TEXT_SENDING_POSSIBLE, 0, bPossible);
}

int CCaptureDeviceBehaviorBase::FindCommaPositions(const char* szText, int iLength, int iMaxCount,
                                                   int* piPositions) {
  return mu::FindCharPositions(szText, iLength, ',', iMaxCount, piPositions);
}
