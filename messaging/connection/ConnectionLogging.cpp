// How a context describes itself: XML log messages with its connection
// parameters, its row of the connections table, the ring of the last sent
// messages and the state report lines gathered for hang and debugging
// reports. A message is built only when the logger accepts its severity.
// Kept message texts have their secrets masked.
#include <cstdarg>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/SecretMask.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

// Appends one piece of the state report when it fits whole (terminator
// included); otherwise the buffer ends where it ended before.
bool AppendPiece(char* szBuffer, int iSize, int& iUsed, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));

// iUsed counts the characters written so far without the terminator, so szBuffer + iUsed is where
// the next piece starts, overwriting the previous zero byte. With iSize 100 and iUsed 90 the room
// is 10: a piece of 9 characters fits, one of 10 is taken back.
bool AppendPiece(char* szBuffer, int iSize, int& iUsed, const char* szFormat, ...) {
  const int iRoom = iSize - iUsed;
  // A room of 1 holds just the terminator that is already there.
  if (iRoom <= 1) return false;
  va_list args;
  va_start(args, szFormat);
  const int iWritten = mu::VSNPrintF(szBuffer + iUsed, iRoom, szFormat, args);
  va_end(args);
  // A result at or above the room means the text was cut. Writing the terminator back at iUsed
  // removes the partial piece, and as iUsed stays unchanged a later, shorter piece can still be
  // appended.
  if (iWritten < 0 || iWritten >= iRoom) {
    szBuffer[iUsed] = '\0';
    return false;
  }
  iUsed += iWritten;
  return true;
}

// A report's hold on one of the context's locks, never waited for: a
// thread that holds the lock already (a report asked from within this
// conversation's own request) reads under its own hold rather than take
// the lock a second time.
class SCOPED_CAPABILITY CContextReportHold {
 public:
  // The lock is tried only when this thread does not hold it yet, so m_bTaken is true just for a
  // lock that this object has to give back.
  explicit CContextReportHold(CMutualExclusion& rMutex) ACQUIRE(rMutex) NO_THREAD_SAFETY_ANALYSIS
      : m_rMutex(rMutex),
        m_bHeldBefore(rMutex.IsLockedByCurrentThread()),
        m_bTaken(!m_bHeldBefore && rMutex.Lock(0)) {}
  ~CContextReportHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { Unlock(); }
  CContextReportHold(const CContextReportHold&) = delete;
  CContextReportHold& operator=(const CContextReportHold&) = delete;

  // When false, another thread has the lock, and the fields it guards must not be read.
  bool IsHeld() const { return m_bHeldBefore || m_bTaken; }
  // Gives back only a lock taken here; one held before stays with the code that took it. Both
  // flags are cleared, so IsHeld turns false and the destructor's second call does nothing.
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (m_bTaken) m_rMutex.Unlock();
    m_bTaken = false;
    m_bHeldBefore = false;
  }

 private:
  CMutualExclusion& m_rMutex;
  // Must stay declared before m_bTaken: members are initialised in declaration order, and the
  // initialiser of m_bTaken reads this one.
  bool m_bHeldBefore;
  bool m_bTaken;
};

}  // namespace

// Returns the formatter's result unchecked; the caller compares it with iSize to learn whether the
// line was cut.
int SMessagePacketEntry::ReportState(char* szBuffer, int iSize) const {
  return mu::SNPrintF(szBuffer, iSize, "PacketEntry Number=%d CurSize=%d RemSize=%d\r\n",
                      m_iMessageNumber, m_iCurrentSize, m_iRemainingSize);
}

void CMessagingConnnectionContext::LogText(IBaseLogger::Severity eSeverity, const wchar_t* wszText) {
  CXMLLogMessage::SendSevereText(m_pLogger, eSeverity, wszText);
}

void CMessagingConnnectionContext::LogTextWithMinimalConnectionParameters(
    IBaseLogger::Severity eSeverity, const wchar_t* wszText) {
  CXMLLogMessage::SendIfWanted(m_pLogger, eSeverity, wszText, [&](CXMLLogMessage& message) {
    AppendMinimalConnectionParameters(message);
  });
}

// ---- Connection parameters ----------------------------------------------------------------------

void CMessagingConnnectionContext::AppendMinimalConnectionParameters(CXMLLogMessage& message) const {
  // The TCP name wins over the UDP name; with both empty the parameter is left out.
  const std::string& sRemote = !m_sRemoteTCPName.empty() ? m_sRemoteTCPName : m_sRemoteUDPName;
  if (!sRemote.empty()) message.AddParameter(L"Remote Address", sRemote);
}

// The remote port is not added here, because the callers choose between the TCP and the UDP one.
void CMessagingConnnectionContext::AppendMaximalConnectionParameters(CXMLLogMessage& message) const {
  AppendMinimalConnectionParameters(message);
  if (!m_wsInterfaceName.empty()) message.AddParameter(L"Interface", m_wsInterfaceName);
  if (!m_sLocalAddress.empty()) message.AddParameter(L"Local Address", m_sLocalAddress);
  // Port 0 counts as not set: TCP 0 with UDP 5000 logs 5000, and with both 0 no port is logged.
  const int iLocalPort = m_iLocalTCPPort != 0 ? m_iLocalTCPPort : m_iLocalUDPPort;
  if (iLocalPort != 0) message.AddParameter(L"Local Port", iLocalPort);
}

// ---- Log messages ---------------------------------------------------------------------------------

void CMessagingConnnectionContext::LogStatusMessageWithMinimalConnectionParameters(
    const wchar_t* wszText) {
  // Built for a logger that takes status texts, and sent as a warning so
  // that it stands out among them; a logger that takes warnings alone does
  // not get these status texts.
  if (!mu::IsLoggerAccepting(m_pLogger, IBaseLogger::Status)) return;
  CXMLLogMessage message(wszText);
  AppendMinimalConnectionParameters(message);
  message.Send(m_pLogger, IBaseLogger::Warning);
}

void CMessagingConnnectionContext::LogReliableConnectionBeginning() {
  // Cleared before the logger is asked, so the flag follows the connection even when the message
  // is not wanted.
  m_bReliableEndingLogged = false;
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Reliable Connection Beginning",
                               [&](CXMLLogMessage& message) {
                                 AppendMaximalConnectionParameters(message);
                                 message.AddParameter(L"Port", m_iRemoteTCPPort);
                               });
}

void CMessagingConnnectionContext::LogReliableConnectionEnding() {
  // Set whether or not the logger takes the message, unlike the packet session flag, which is set
  // only after a send.
  m_bReliableEndingLogged = true;
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Reliable Connection Ending",
                               [&](CXMLLogMessage& message) {
                                 AppendMaximalConnectionParameters(message);
                                 message.AddParameter(L"Port", m_iRemoteTCPPort);
                               });
}

void CMessagingConnnectionContext::LogPacketSessionBeginning(const wchar_t* wszTitle) {
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, wszTitle ? wszTitle : L"",
                               [&](CXMLLogMessage& message) {
                                 AppendMaximalConnectionParameters(message);
                                 message.AddParameter(L"Port", m_iRemoteUDPPort);
                               });
}

void CMessagingConnnectionContext::LogPacketSessionEnding() {
  // The ending is logged once per setting of the flag. A call that the logger's level turns away
  // leaves the flag clear, so a later call can still log it.
  if (m_bPacketEndingLogged || !mu::IsLoggerAccepting(m_pLogger, IBaseLogger::Error)) return;
  CXMLLogMessage message(L"Packet Session Ending");
  AppendMaximalConnectionParameters(message);
  message.AddParameter(L"Remote Port", m_iRemoteUDPPort);
  message.Send(m_pLogger, IBaseLogger::Error);
  m_bPacketEndingLogged = true;
}

// Logs the element name and, when present, its vrx:Type attribute, but not the content of the
// message.
void CMessagingConnnectionContext::LogValidMessage(CEasyXMLNode& xnChild) {
  if (!mu::IsLoggerAccepting(m_pLogger, IBaseLogger::Undefined)) return;
  std::wstring wsName;
  xnChild.GetName(wsName);
  CXMLLogMessage message((L"Received: " + wsName).c_str());
  std::wstring wsType;
  if (xnChild.GetAttributeValue(L"vrx:Type", wsType)) message.AddParameter(L"Type", wsType);
  AppendMinimalConnectionParameters(message);
  message.Send(m_pLogger, IBaseLogger::Undefined);
}

// Overwrites the ring slot at m_iSentIndex, which is the oldest entry once the ring has filled.
void CMessagingConnnectionContext::InternalLogSendMessage(const std::string& sText) {
  CContextSendState::SSentMessage& entry = m_Send.m_aSentMessages[m_Send.m_iSentIndex];
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    // The number is one above the last sent one, so after message 41 the entry is recorded as 42.
    // The queue mutex is held just for reading that counter.
    entry.m_dwNumber = m_Queue.m_dwLastSentMessageNumber + 1;
  }
  entry.m_sText = sText;
  // Masks the ring's own copy; the caller's text stays as it is.
  mu::MaskSecretsInText(entry.m_sText);
  // The index wraps to 0 after the last slot, while m_iSentCount goes on counting and can exceed
  // the number of entries kept.
  m_Send.m_iSentIndex = (m_Send.m_iSentIndex + 1) % CContextSendState::SENT_RING;
  ++m_Send.m_iSentCount;
}

// ---- The connections table ----------------------------------------------------------------------

void CMessagingConnnectionContext::GetConnectionFormat(std::wstring& wsText) const {
  // Both VRX formats are shown by their transport instead of their table text: "VRX ", the
  // protocol name and, with a packet stream, " Packet Stream". A protocol without a name gives
  // plain "VRX".
  if (m_cfConnectionFormat == CF_VRX_XML || m_cfConnectionFormat == CF_VRX_BIN) {
    const wchar_t* wszProtocol = mu::EnumValueToText(m_eTransportProtocol,
                                                     g_TransportLayerProtocolEnums, 3);
    wsText = wszProtocol ? std::wstring(L"VRX ") + wszProtocol : std::wstring(L"VRX");
    if (HasPacketStream()) wsText += L" Packet Stream";
    return;
  }
  const wchar_t* wszFormat =
      mu::EnumValueToText(m_cfConnectionFormat, g_ConFormatEnums, CON_FORMAT_ENUMS_COUNT);
  // A value without a table row leaves wsText untouched, so the caller should pass it in empty, as
  // FillConnectionEntry does.
  if (wszFormat) wsText = wszFormat;
}

void CMessagingConnnectionContext::FillConnectionEntry(SConnectionEntry& entry) {
  FUNC_STATE_ENTRY("MCC::FCE");
  entry.m_wsApplicationName = m_wsPeerApplicationName;
  entry.m_wsVersion = m_wsPeerVersion;
  entry.m_wsTitle = m_wsTitle;
  // Emptied first so that no address from an earlier use of the entry remains.
  entry.m_sAddress.clear();
  GetAnyRemoteAddress(entry.m_sAddress);
  entry.m_iPort = m_iRemoteTCPPort != 0 ? m_iRemoteTCPPort : m_iRemoteUDPPort;
  entry.m_wsType.clear();
  GetConnectionFormat(entry.m_wsType);
  GetConnectionSecurity(entry.m_wsSecurity);
  const CPeriodicSummary& sent = GetSentSummary();
  entry.m_iReceivedBytes = m_psReceived.GetLastPeriodBytes();
  entry.m_iSentBytes = sent.GetLastPeriodBytes();
  entry.m_iReceivedItems = m_psReceived.GetLastPeriodItems();
  entry.m_iSentItems = sent.GetLastPeriodItems();
  // Passed on undivided, whereas ReportState divides the same time by 1000000 before formatting
  // it: 90000000 here is 90 there.
  entry.m_llDuration = static_cast<long long>(m_ptActiveTime.GetTime());
}

// ---- State report ---------------------------------------------------------------------------------

int CMessagingConnnectionContext::ReportState(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("MCC::RS");
  // Pieces are appended in a fixed order and each is kept whole or dropped. A dropped piece does
  // not stop the later ones, so a short line may appear although a longer one before it is
  // missing.
  if (!szBuffer || iSize <= 0) return 0;
  // Leaves a valid empty string even when no piece fits.
  szBuffer[0] = '\0';
  // A report may be asked for while the conversation hangs: what its mutex
  // guards is left out rather than waited for.
  CContextReportHold conversation(m_mtxConversation);
  // Remembered for the rest of the report, as the hold lasts until the method returns. Without it,
  // Active prints as "?" and the ReadState line is left out.
  const bool bConversation = conversation.IsHeld();
  int iUsed = 0;
  const std::string sInterface = mu::WideStringToNarrow(m_wsInterfaceName);
  char szTime[64];
  mu::GetShortTimeSpanString(static_cast<long long>(m_ptActiveTime.GetTime() / 1000000ULL), szTime,
                             sizeof(szTime));
  CStickyPtr<IMonitorChannel> pChannel;
  {
    CMutexProtection lock(m_mtxMonitorChannel);
    // Copied under its mutex, so the mutex need not be held while the report line is formatted.
    pChannel = m_pMonitorChannel;
  }
  const void* pSender;
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    // Only the address is printed and the sender is never called through it, so a plain pointer is
    // enough after the unlock.
    pSender = m_Sessions.m_pPacketsSender.Get();
  }
  AppendPiece(
      szBuffer, iSize, iUsed,
      "MCC %p LocalIF=%s Local=%s RemPNa=%s RemPNu=%s RemPPort=%d RemRNa=%s RemRNu=%s "
      "RemRPort=%d\r\n    cf=%d prot=%d DS=%p Active=%s maint=%s time=%s rmid=%d gmid=%d\r\n",
      static_cast<void*>(this), sInterface.c_str(), m_sLocalAddress.c_str(),
      m_sRemoteUDPName.c_str(), m_sRemoteUDPNumeric.c_str(), m_iRemoteUDPPort,
      m_sRemoteTCPName.c_str(), m_sRemoteTCPNumeric.c_str(), m_iRemoteTCPPort,
      static_cast<int>(m_cfConnectionFormat), m_eSendMode, pSender,
      !bConversation ? "?" : (m_KeepAlive.m_bActive ? "Yes" : "No"), IsInUse() ? "Yes" : "No",
      szTime,
      pChannel ? pChannel->GetRemoteMonitorID() : 0, static_cast<int>(m_dwGuestMonitorID));
  // The queue lines are left out, too, rather than waited for.
  CContextReportHold queueLock(m_Queue.m_mtxMessageQueue);
  // The hold is tested first, because the window and packet pointers may be read only under the
  // queue mutex.
  if (queueLock.IsHeld() && m_Queue.m_pDatagramWindow) {
    AppendPiece(
        szBuffer, iSize, iUsed,
        "    CurSentPack=%p CurPackNum=%d ntcms=%d AckNum=%d CurTransSrc=%d rtt=%lld "
        "mmrc=%d\r\n",
        static_cast<void*>(m_Queue.m_pCurrentQueuedPacket),
        m_Queue.m_pCurrentQueuedPacket ? m_Queue.m_pCurrentQueuedPacket->m_iMessageNumber : -1,
        m_Queue.m_iCurrentPieceSends, static_cast<int>(m_Queue.m_dwAckNumber),
        m_Queue.m_eTransportSource, m_Queue.m_llRoundTrip, m_Queue.m_iMissingResponseCount);
  }
  // The entry writes straight into the buffer, so AppendPiece's rule is repeated here: with a room
  // of 50, a result of 49 is kept, while 50 or a negative one is cut off at iUsed.
  if (queueLock.IsHeld() && m_Queue.m_pCurrentQueuedPacket && iSize - iUsed > 1) {
    const int iWritten =
        m_Queue.m_pCurrentQueuedPacket->ReportState(szBuffer + iUsed, iSize - iUsed);
    if (iWritten >= 0 && iWritten < iSize - iUsed)
      iUsed += iWritten;
    else
      szBuffer[iUsed] = '\0';
  }
  // Given back before the connection mutex is tried, so this report does not keep a queue lock it
  // took while it asks the connection for its queue lengths.
  queueLock.Unlock();
  // A report may be asked for while the conversation hangs: the connection
  // lines are left out rather than waited for.
  CContextReportHold lock(m_mtxConnection);
  if (lock.IsHeld() && m_pCurrentConnection) {
    // The reading state belongs to the conversation, so the connection mutex alone is not enough
    // to print it.
    if (bConversation)
      AppendPiece(szBuffer, iSize, iUsed, "    ReadState=%d FillPos=%d DataSize=%u\r\n",
                  m_Reading.m_eReadState, m_Reading.m_iChunkFillCount, m_Reading.m_uiMessageSize);
    // With a packet stream, the connection's queue lengths are not reported.
    if (!m_pPacketStream) {
      AppendPiece(szBuffer, iSize, iUsed, "    pCon=%p RQLen=%d WQLen=%d\r\n",
                  static_cast<void*>(m_pCurrentConnection),
                  m_pCurrentConnection->GetAvailableReadQueueLength(),
                  m_pCurrentConnection->GetAvailableWriteQueueLength());
    }
  }
  // The length of the text without its terminator, counting just the pieces that were kept.
  return iUsed;
}
