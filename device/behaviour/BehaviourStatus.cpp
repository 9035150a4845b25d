// What the behaviour changes in its records reaches the monitors and the
// parameters file through here: the status-update flags, the device events,
// the minutes-alive report, the warning logger, the small handler
// operations (packet send failures, recorder changes, the largest packet,
// the active connections count, the ECG and temperature streams), the
// diagnostic channels and the status texts (frame overlay, resend
// statistics, rate reductions, local addresses).
//
// Records are read and changed under the behaviour lock; the hub, the saver
// and the logger are called from copies with it released.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"
#include "core/XmlDocument.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// Bits that ask for the parameters file to be written.
constexpr unsigned long SAVE_FLAGS = CCaptureDeviceBehaviorBase::SUF_SAVE_SETTINGS |
                                     CCaptureDeviceBehaviorBase::SUF_SAVE;
constexpr long long MICROSECONDS_PER_MINUTE = 60000000LL;
constexpr int WARNING_BUFFER_SIZE = 1024;

// Appends a piece to a wide buffer when the whole piece fits with the
// terminator; false, the buffer as it was, when it does not.
bool AppendPiece(wchar_t* wszBuffer, int iCapacity, int& iLength, const wchar_t* wszPiece) {
  // iLength must be the length of the text already in the buffer: the copy starts on the old
  // terminator and brings its own, so the text stays terminated after each piece.
  const int iPiece = static_cast<int>(std::wcslen(wszPiece));
  // The extra 1 is the terminator. With a capacity of 10 and 6 characters present, a piece of 3
  // fits exactly and one of 4 is refused.
  if (iLength + iPiece + 1 > iCapacity) return false;
  std::wmemcpy(wszBuffer + iLength, wszPiece, static_cast<size_t>(iPiece) + 1);
  iLength += iPiece;
  return true;
}

// The same for a narrow buffer of iSize bytes.
bool AppendLine(char* szBuffer, int iSize, int& iLength, const char* szLine) {
  const int iLine = static_cast<int>(std::strlen(szLine));
  if (iLength + iLine + 1 > iSize) return false;
  std::memcpy(szBuffer + iLength, szLine, static_cast<size_t>(iLine) + 1);
  iLength += iLine;
  return true;
}

}  // namespace

bool IsInterestingMessage(IBaseLogger* pLogger, IBaseLogger::Severity eSeverity) {
  return mu::IsLoggerAccepting(pLogger, eSeverity);
}

// ---- Status updates ---------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::UpdateDeviceStatusFlag(unsigned long ulFlags) {
  {
    CMutexProtection lock(m_mtxState);
    // Flags are added, not assigned, so requests from several threads join into one update instead
    // of replacing each other.
    m_ulPendingStatusFlags |= ulFlags;
  }
  UpdateDeviceStatus();
}

// Carries out the pending requests. The flags and the two pointers are taken under the lock, and
// everything that calls the hub or the saver works from those copies.
void CCaptureDeviceBehaviorBase::UpdateDeviceStatus() {
  FUNC_STATE_ENTRY("CDBB::UDS");
  unsigned long ulFlags = 0;
  CStickyPtr<CMessagingProtocolManagement> pHub;
  ISaveable* pSaveable = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    ulFlags = m_ulPendingStatusFlags;
    // Reading and clearing happen under one lock, so no request is handled twice. A flag added
    // after this point stays pending for the next update. Without a hub the distribution requests
    // are dropped, while saving still happens.
    m_ulPendingStatusFlags = 0;
    pHub = m_pHub;
    pSaveable = m_pSaveable;
  }
  FUNC_STATE_PARAM(ulFlags);
  if (pHub) {
    // Must come before the status is distributed and saved, because both are meant to carry the
    // fresh recorder state. If the hub cannot give it, the old state stays in the records.
    if (ulFlags & SUF_REFRESH_RECORDERS) {
      SMediaRecorderStatus recorders;
      if (pHub->GetLocalRecordersStatus(recorders)) {
        CMutexProtection lock(m_mtxState);
        m_Records.m_Status.m_RecorderStatus = recorders;
      }
    }
    if (ulFlags & SUF_DISTRIBUTE_STATUS) pHub->DistributeDeviceStatus(CopyDeviceStatus());
    if (ulFlags & SUF_DISTRIBUTE_RULES) {
      CCaptureDeviceRules rules = CopyDeviceRules();
      pHub->DistributeDeviceRules(rules);
    }
    if (ulFlags & SUF_DISTRIBUTE_GEOFENCES) {
      SGeoFences fences = CopyDeviceGeoFences();
      CEasyXML document;
      CEasyXMLNode xnFences = document.AddRoot(L"vrx:Fences", mu::g_wszSystemNamespaceURI);
      std::string sFences;
      // Each step depends on the one before, and a failure in any of them means that no message is
      // sent.
      if (xnFences.IsValid() && fences.SyncXML(xnFences, true) && document.GetXML(sFences)) {
        SMonitorMessage message;
        message.m_iType = SMonitorMessage::MMT_DEVICE_GEO_FENCES;
        message.m_iDeviceID = GetDeviceID();
        // The message only points into sFences, which therefore has to stay alive and unchanged
        // during the hub call. The size is in bytes, without the terminator.
        message.m_pExtraData = &sFences[0];
        message.m_iDataSize = static_cast<int>(sFences.size());
        pHub->DistributeMonitorMessage(message, 4);
      }
    }
  }
  // Either of the two save bits is enough. Saving comes last, when a recorder refresh asked for by
  // the same flags is already in the records.
  if ((ulFlags & SAVE_FLAGS) && pSaveable) pSaveable->Save();
}

// ---- Events -----------------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::DistributeEvent(SCaptureDeviceEvent& event) {
  // The other overloads end here, so the device ID is filled in at one place and whatever the
  // caller put there is overwritten. With no hub the event is dropped.
  event.m_iDeviceID = GetDeviceID();
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (pHub) pHub->DistributeDeviceEvent(event);
}

void CCaptureDeviceBehaviorBase::DistributeEvent(SCaptureDeviceEvent::EEventType eType,
                                                 const std::wstring& wsName, int iValue) {
  SCaptureDeviceEvent event;
  event.m_eType = eType;
  event.m_wsName = wsName;
  event.m_iValue = iValue;
  DistributeEvent(event);
}

void CCaptureDeviceBehaviorBase::DistributeEvent(SCaptureDeviceEvent::EEventType eType,
                                                 int iIndex, const std::wstring& wsName) {
  SCaptureDeviceEvent event;
  event.m_eType = eType;
  event.m_iIndex = iIndex;
  event.m_wsName = wsName;
  DistributeEvent(event);
}

void CCaptureDeviceBehaviorBase::DistributeEvent(SCaptureDeviceEvent::EEventType eType,
                                                 int iIndex, int iValue) {
  SCaptureDeviceEvent event;
  event.m_eType = eType;
  event.m_iIndex = iIndex;
  event.m_iValue = iValue;
  DistributeEvent(event);
}

void CCaptureDeviceBehaviorBase::DistributeEvent(SCaptureDeviceEvent::EEventType eType,
                                                 int iIndex, bool bValue) {
  // The conditional gives an int and so selects the int overload. Passing bValue itself would
  // select this overload again and recurse without end.
  DistributeEvent(eType, iIndex, bValue ? 1 : 0);
}

void CCaptureDeviceBehaviorBase::DistributeEvent(SCaptureDeviceEvent::EEventType eType,
                                                 int iIndex, double dValue) {
  SCaptureDeviceEvent event;
  event.m_eType = eType;
  event.m_iIndex = iIndex;
  event.m_dValue = dValue;
  DistributeEvent(event);
}

// ---- Session and streaming state --------------------------------------------------------------

void CCaptureDeviceBehaviorBase::ResetSessionLimitedVariables() {
  CMutexProtection lock(m_mtxState);
  CCaptureDeviceStatus& status = m_Records.m_Status;
  status.m_bGPSActive = false;
  // Whether a modem can send text messages is learnt again; whether the
  // user wants them sent is a setting and stays.
  status.m_bPhoneTextPossible = false;
  status.m_wsConnectionTechnology.clear();
  status.m_wsConnectionProvider.clear();
  // A negative value cannot be a real charge fraction, so the last reading of the old session is
  // not taken for a current one.
  m_Records.m_Extension.SetPartialBatteryPower(-1.0);
  m_Records.m_Extension.SetBatteryChargingState(BCS_UNKNOWN);
  m_Records.m_Rules.m_LocationRules.m_CentralLocation.m_bTriggerActive = false;
}

// The two flags are only ever raised here, never lowered, so the caller must set them to false
// first. Nothing is distributed; the caller learns from the flags what has been stopped.
void CCaptureDeviceBehaviorBase::SetNonStreamingStatus(bool& bVideoWasActive,
                                                       bool& bAudioWasActive) {
  CMutexProtection lock(m_mtxState);
  CCaptureDeviceStatus& status = m_Records.m_Status;
  for (auto& channel : status.m_vVideoChannels) {
    // Detected motion counts as video activity even on a channel that was not streaming. The test
    // has to come before the two fields are cleared.
    if (channel.m_bStreaming || channel.m_bMotionDetected) bVideoWasActive = true;
    channel.m_bStreaming = false;
    channel.m_bMotionDetected = false;
  }
  // Audio input and output channels are treated alike and share one flag. Serial ports are cleared
  // below without being reported.
  for (auto* pChannels : {&status.m_vAudioChannels, &status.m_vAudioOutChannels}) {
    for (auto& channel : *pChannels) {
      if (channel.m_bStreaming) bAudioWasActive = true;
      channel.m_bStreaming = false;
    }
  }
  for (auto& port : status.m_vSerialPorts) port.m_bStreaming = false;
}

// ---- Small handler operations -----------------------------------------------------------------

void CCaptureDeviceBehaviorBase::HandleLocalRecorderStatusChange(bool bRecording) {
  // A started recorder is kept in the parameters file, so that it starts
  // again after a restart.
  UpdateDeviceStatusFlag(bRecording ? (SUF_REFRESH_RECORDERS | SUF_SAVE_SETTINGS |
                                       SUF_DISTRIBUTE_STATUS)
                                    : (SUF_REFRESH_RECORDERS | SUF_DISTRIBUTE_STATUS));
}

void CCaptureDeviceBehaviorBase::HandlePacketSendFailure() { m_iPacketSendFailures.fetch_add(1); }

bool CCaptureDeviceBehaviorBase::SetMaxPacketDataSize(int iSize) {
  // Both bounds are themselves allowed. False is returned for a size out of range and also for the
  // size already in use, so it means "nothing changed" rather than "invalid".
  if (iSize < MIN_MAX_PACKET_DATA_SIZE || iSize > MAX_MAX_PACKET_DATA_SIZE) return false;
  {
    CMutexProtection lock(m_mtxState);
    if (m_Records.m_Status.m_iMaxPacketDataSize == iSize) return false;
    m_Records.m_Status.m_iMaxPacketDataSize = iSize;
  }
  UpdateDeviceStatusFlag(SUF_DISTRIBUTE_STATUS | SUF_SAVE_SETTINGS);
  return true;
}

void CCaptureDeviceBehaviorBase::HandleActiveConnectionsCount(int iCount) {
  FUNC_STATE_ENTRY("CDBB::HACC");
  FUNC_STATE_PARAM(iCount);
  Warn("Active connections count = %d", iCount);
  int iLast = 0;
  CStickyPtr<CMessagingProtocolManagement> pHub;
  {
    CMutexProtection lock(m_mtxState);
    // The old count is read and the new one stored under one lock, so two simultaneous reports
    // cannot both see the same old value.
    iLast = m_iActiveConnectionsCount;
    m_iActiveConnectionsCount = iCount;
    pHub = m_pHub;
  }
  // May be null when there is no hub or it has no scheduler; the pointer is handed on to the two
  // reset functions as it is.
  IScheduler* pScheduler = pHub ? pHub->GetScheduler() : nullptr;
  // Only crossing zero matters. Going from 0 to 2 cancels the pending reset, 2 to 1 does nothing,
  // and 1 to 0 schedules one if the modems are enabled. A repeated 0 does not schedule it again.
  if (iCount != 0 && iLast == 0)
    CancelConnectionlessReset(pScheduler);
  else if (iCount == 0 && iLast != 0 && AreModemsEnabled())
    ScheduleConnectionlessReset(pScheduler);
}

int CCaptureDeviceBehaviorBase::GetActiveConnectionsCount() const {
  CMutexProtection lock(m_mtxState);
  return m_iActiveConnectionsCount;
}

// The six stream operations here refuse whatever channel they are given: they change nothing and
// return false.
bool CCaptureDeviceBehaviorBase::StartStreamingECG(int) { return false; }
bool CCaptureDeviceBehaviorBase::StopStreamingECG(int) { return false; }
bool CCaptureDeviceBehaviorBase::RestartStreamingECG(int) { return false; }
bool CCaptureDeviceBehaviorBase::StartStreamingTemperature(int) { return false; }
bool CCaptureDeviceBehaviorBase::StopStreamingTemperature(int) { return false; }
bool CCaptureDeviceBehaviorBase::RestartStreamingTemperature(int) { return false; }

// ---- Time alive -------------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::SendAliveCount() {
  FUNC_STATE_ENTRY("CDBB::SAC");
  long long llMicroseconds = 0;
  CStickyPtr<CMessagingProtocolManagement> pHub;
  {
    CMutexProtection lock(m_mtxState);
    llMicroseconds = static_cast<long long>(m_TimeAliveTimer.GetTime());
    pHub = m_pHub;
  }
  // The division drops the remainder: 119 seconds, or 119000000 microseconds, count as 1 minute.
  const int iMinutes = static_cast<int>(llMicroseconds / MICROSECONDS_PER_MINUTE);
  if (!pHub) return iMinutes;
  const int iDeviceID = GetDeviceID();
  // Held from the transport check to the end of the hand-over. There is one reusable packet, and a
  // second caller must not refill it between these steps. The state lock is already released here.
  CMutexProtection packets(m_mtxPackets);
  {
    // The report before may still be on its way: its bytes stay as they are.
    CMutexProtection packet(m_MinutesAlivePacket.m_mtxPacket);
    if (m_MinutesAlivePacket.m_bInTransport) return iMinutes;
  }
  if (m_MinutesAlivePacket.AllocateMinutesAlivePacket(static_cast<unsigned int>(iDeviceID),
                                                      static_cast<unsigned int>(iMinutes)))
    pHub->DistributeDevicePacketToRemoteMonitors(iDeviceID, &m_MinutesAlivePacket,
                                                 DF_VIEW_TIME_ALIVE, false);
  return iMinutes;
}

void CCaptureDeviceBehaviorBase::SendAliveTime(IScheduler*, void* pContext, int,
                                               bool& bReschedule) {
  auto* pThis = static_cast<CCaptureDeviceBehaviorBase*>(pContext);
  pThis->SendAliveCount();
  // The task keeps itself going until the object is terminating. pContext must be this object, and
  // it must outlive the task.
  bReschedule = !pThis->IsTerminating();
}

// ---- Warnings ---------------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::Warn(const char* szFormat, ...) {
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  // Tested before any formatting, so a warning that the logger would not accept costs little.
  if (!mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) return;
  char szText[WARNING_BUFFER_SIZE];
  va_list args;
  va_start(args, szFormat);
  // vsnprintf returns the length the whole text needs, not the length stored. A result of 1023
  // fits with its terminator, while 1024 already means a lost character.
  const int iLength = std::vsnprintf(szText, sizeof(szText), szFormat, args);
  va_end(args);
  // An empty text, or one cut by the buffer, is not sent.
  if (iLength < 1 || iLength >= WARNING_BUFFER_SIZE) return;
  std::wstring wsText;
  mu::ConvertString(szText, iLength, wsText);
  CXMLLogMessage::SendText(pLogger.Get(), IBaseLogger::Warning, wsText.c_str());
}

// ---- Diagnostic channels ----------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::RegisterDiagnosticChannel(
    IDiagnosticChannel* pChannel, const wchar_t* wszName,
    CCaptureDeviceConfiguration::EDiagnosticValueType eType,
    CCaptureDeviceConfiguration::EDiagnosticValueEncoding eEncoding, int iRangeMin,
    int iRangeMax) {
  CMutexProtection lock(m_mtxState);
  auto& vEntries = m_Records.m_Config.m_vDiagnosticChannels;
  // The index is the position the new entry is about to take. Both lists grow under the same lock,
  // so one index serves both as long as nothing else adds to just one of them.
  const int iIndex = static_cast<int>(vEntries.size());
  // A null name is stored as an empty one.
  vEntries.emplace_back(wszName ? wszName : L"", eType, eEncoding, iRangeMin, iRangeMax);
  m_vDiagnosticChannels.push_back(pChannel);
  return iIndex;
}

// ---- Texts ------------------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::GetFrameText(int iVideoChannel, wchar_t* wszBuffer,
                                             int iCapacity) {
  // Builds the overlay piece by piece and returns its length. The channel's fields are copied
  // under the lock; the clock, the hub and the formatting come after it.
  if (!wszBuffer || iCapacity <= 0) return 0;
  bool bWriteLocation = false;
  bool bMotion = false;
  bool bLocationKnown = false;
  SLocationPacket location;
  int iChannels = 0;
  {
    CMutexProtection lock(m_mtxState);
    const CCaptureDeviceStatus& status = m_Records.m_Status;
    if (iVideoChannel < 0 || iVideoChannel >= static_cast<int>(status.m_vVideoChannels.size()))
      return 0;
    const auto& channel = status.m_vVideoChannels[iVideoChannel];
    // All three conditions are needed. On this return and the one for an unknown channel the
    // buffer is not written, so the caller must go by the length of 0.
    if (!channel.m_bEnabled || !channel.m_bStreaming || !channel.m_bDisplayFrameText) return 0;
    iChannels = static_cast<int>(status.m_vVideoChannels.size());
    bWriteLocation = channel.m_bWriteLocationText;
    bMotion = channel.m_bMotionDetected;
    bLocationKnown = m_bLocationKnown;
    location = m_LastLocation;
  }
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  // With less room than the date and time need, the text goes on without it.
  int iLength = mu::GetTimeComponentsAsChars(tc, wszBuffer, iCapacity);
  wchar_t wszPiece[128];
  std::swprintf(wszPiece, 128, L" D-%d", GetDeviceID());
  // The first piece that does not fit ends the text, so a shorter later piece cannot appear
  // without the ones before it.
  if (!AppendPiece(wszBuffer, iCapacity, iLength, wszPiece)) return iLength;
  // The channel is named only when the device has several, and counted from 1 for the viewer:
  // channel 1 on device 12 reads " D-12 Ch2".
  if (iChannels > 1) {
    std::swprintf(wszPiece, 128, L" Ch%d", iVideoChannel + 1);
    if (!AppendPiece(wszBuffer, iCapacity, iLength, wszPiece)) return iLength;
  }
  if (bWriteLocation && bLocationKnown) {
    // The sign becomes a letter: -33.5 and 151.25 give "33.500000S 151.250000E" on a new line.
    // Exactly 0 counts as north or east.
    std::swprintf(wszPiece, 128, L"\n%.6f%lc %.6f%lc", std::fabs(location.m_dLatitude),
                  static_cast<wint_t>(location.m_dLatitude < 0 ? L'S' : L'N'),
                  std::fabs(location.m_dLongitude),
                  static_cast<wint_t>(location.m_dLongitude < 0 ? L'W' : L'E'));
    if (!AppendPiece(wszBuffer, iCapacity, iLength, wszPiece)) return iLength;
    CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
    double dSpeed = 0.0;
    // The speed belongs to the location line, so it is asked for only after the location has been
    // written, and left out when the hub does not know it.
    if (pHub && pHub->GetDeviceSpeed(GetDeviceID(), dSpeed)) {
      std::swprintf(wszPiece, 128, L" %.1f km/h", dSpeed);
      if (!AppendPiece(wszBuffer, iCapacity, iLength, wszPiece)) return iLength;
    }
  }
  if (bMotion) AppendPiece(wszBuffer, iCapacity, iLength, L" Motion");
  return iLength;
}

int CCaptureDeviceBehaviorBase::GetPacketsResendingStatsText(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  unsigned int uPackets = 0;
  unsigned int uResent = 0;
  unsigned int uFailed = 0;
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  // Without a hub the three counters stay at 0 and the text is written all the same.
  if (pHub) pHub->GetVideoResendStats(CopyDeviceStatus(), uPackets, uResent, uFailed, false);
  const int iLength = std::snprintf(szBuffer, static_cast<size_t>(iSize),
                                    "Packets:%u; Resent:%u Failed:%u", uPackets, uResent, uFailed);
  // snprintf returns the full length even when it cuts the text. With all counters at 0 the text
  // has 28 characters; in a buffer of 20 the result is 19, the part really stored.
  return iLength < 0 ? 0 : std::min(iLength, iSize - 1);
}

int CCaptureDeviceBehaviorBase::GetRatesReductionReasonCountsText(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  // The labels give the counters 0 to 5 their meaning, so their order here must match the indices
  // used for counting. Each counter is loaded by itself, so the figures need not come from one
  // moment.
  const int iLength = std::snprintf(
      szBuffer, static_cast<size_t>(iSize),
      "Long-Remote-Queue:%d\r\nLong-Local-Queue:%d\r\nHigh-Frame-Rate:%d\r\nSend-Failures:%d\r\n"
      "High-Resend-Failures-Rate:%d\r\nHigh-Temperature:%d\r\n",
      m_aRateReductionCounts[0].load(), m_aRateReductionCounts[1].load(),
      m_aRateReductionCounts[2].load(), m_aRateReductionCounts[3].load(),
      m_aRateReductionCounts[4].load(), m_aRateReductionCounts[5].load());
  return iLength < 0 ? 0 : std::min(iLength, iSize - 1);
}

int CCaptureDeviceBehaviorBase::GetLocalAddressesText(INetworkConnectionsProvider* pProvider,
                                                      char* szBuffer, int iSize) {
  if (!pProvider || !szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  int iLength = 0;
  char szLine[160];
  // Addresses are asked for by rising index until the provider has no more or a line does not fit.
  // Either case ends the list through the bWritten test.
  for (int i = 0; iLength < iSize - 1; ++i) {
    char szAddress[64] = {};
    bool bWritten = false;
    if (pProvider->GetLocalIPAddress(i, szAddress)) {
      // The provider gets a bare array with no size, so the last byte is set to zero again to keep
      // the formatting below inside it.
      szAddress[sizeof(szAddress) - 1] = '\0';
      std::snprintf(szLine, sizeof(szLine), "%d: %s\r\n", i, szAddress);
      bWritten = AppendLine(szBuffer, iSize, iLength, szLine);
    }
    if (!bWritten) {
      // An empty line parts the addresses from the interface rows. It takes two characters and the
      // terminator, hence the test for more than 2 free bytes.
      if (iSize - iLength > 2) AppendLine(szBuffer, iSize, iLength, "\r\n");
      break;
    }
  }
  INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
  if (!pInterfaces) return iLength;
  for (const SInterfaceAddressRow& row : pInterfaces->GetAddressRows()) {
    // Rows lacking a name or an address are passed over; a row that no longer fits ends the list,
    // and the lines already written stay whole.
    if (row.m_wsName.empty() || row.m_sAddress.empty()) continue;
    std::snprintf(szLine, sizeof(szLine), "%s: Address:%s\r\n",
                  mu::WideStringToNarrow(row.m_wsName).c_str(), row.m_sAddress.c_str());
    if (!AppendLine(szBuffer, iSize, iLength, szLine)) break;
  }
  return iLength;
}
