// The AT modem manager's text messages: one message sent in text or PDU
// mode, and the received list read, deleted and handed to the device's text
// commands (see ModemConnectionManagement.h).
//
// A number enters "AT+CMGS" only as digits (one leading "+" dropped): a
// quote or a CR in it would end the command and start another. A received
// text that begins with the device's SMS command authorization code is
// logged with the code masked and without its raw line, which carries it.
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/SmsPdu.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/ATGPSSMSAnswers.h"
#include "links/modems/ModemConnectionManagement.h"
#include "records/ConnectionParameters.h"

namespace {
constexpr int kSMSAnswerSize = 512;
constexpr int kListBlockSize = 4096;
// Ends the message after the "AT+CMGS" prompt; the modem sends the message once it gets this
// character.
constexpr char kCtrlZ = 0x1A;
}  // namespace

// ---- Sending ------------------------------------------------------------------------------------

int CModemConnectionManagement::WaitForSMSPrompt(IConnection* pConnection, bool bText) {
  // Waits for the modem's go-ahead after "AT+CMGS". Any text without "ERROR" counts as the prompt;
  // "ERROR", a timeout or the end of the program gives -1. bText only chooses the wording of the
  // log.
  const long long llStart = Now();
  char achAnswer[kSMSAnswerSize];
  for (;;) {
    if (IsTerminating()) return -1;
    const int iCount = pConnection->Receive(achAnswer, sizeof(achAnswer));
    if (iCount > 0) {
      Warn(bText ? "SMS command response: %.*s" : "SMS length response: %.*s", iCount, achAnswer);
      return mu::FindTokenInBuffer(achAnswer, iCount, "ERROR", 5) >= 0 ? -1 : iCount;
    }
    const long long llElapsed = Now() - llStart;
    if (llElapsed >= kSMSReplyTimeoutUs) {
      Warn(bText ? "No SMS command response in %d seconds." : "No SMS length response in %d seconds.",
           static_cast<int>(llElapsed / 1000000));
      return -1;
    }
    WaitOnTermination(100);
  }
}

// Collects the modem's reply until it holds a final OK or error. Pieces that decide nothing are
// logged, and the wait goes on.
bool CModemConnectionManagement::WaitForSMSReply(IConnection* pConnection) {
  const long long llStart = Now();
  std::string sReply;
  char achAnswer[kSMSAnswerSize];
  while (!IsTerminating()) {
    const int iCount = pConnection->Receive(achAnswer, sizeof(achAnswer));
    if (iCount > 0) {
      // The final answer may come in pieces: it is looked for in all of them.
      if (sReply.size() < 4 * kSMSAnswerSize) sReply.append(achAnswer, static_cast<size_t>(iCount));
      const int iReply = static_cast<int>(sReply.size());
      const bool bOK = atm::IsATAnswerOK(sReply.data(), iReply);
      if (bOK || atm::IsATAnswerError(sReply.data(), iReply)) {
        // The last two bytes, normally the closing CR LF, are left out of the log line; a shorter
        // reply is shown as empty.
        Warn("SMS buffer reply: %.*s [%s]", iReply > 2 ? iReply - 2 : 0, sReply.data(), bOK ? "OK" : "BAD");
        return bOK;
      }
      Warn("SMS buffer response: %.*s", iCount, achAnswer);
      continue;
    }
    // The time runs from the start of the wait, not from the last piece, and is looked at only
    // when a read gives nothing.
    const long long llElapsed = Now() - llStart;
    if (llElapsed >= kSMSReplyTimeoutUs) {
      Warn("No SMS send reply in %d seconds.", static_cast<int>(llElapsed / 1000000));
      return false;
    }
    WaitOnTermination(100);
  }
  return false;
}

bool CModemConnectionManagement::SendOnePhoneTextMessage(const std::wstring& wsNumber, bool bInternational,
                                                         const std::wstring& wsText) {
  FUNC_STATE_ENTRY("MCM::SPTM");
  IConnection* pAT = m_pATConnection;
  if (!m_bATConnectionOpen || !pAT) return false;
  std::string sDigits;
  // Comes before any command, so a bad number changes nothing on the modem. The log line does not
  // repeat the number.
  if (!atm::CleanTextModeNumber(wsNumber, sDigits)) {
    Warn("SMS: the phone number is not digits only: message not sent.");
    return false;
  }
  // 1 is text mode and 0 is PDU mode, the same values "AT+CMGF" takes. Text that text mode cannot
  // carry goes as a PDU.
  const int iFormat = mu::IsTextCompatibleWithSMSTextFormat(wsText) ? 1 : 0;
  char achAnswer[kSMSAnswerSize];
  char szCommand[64];
  // Sent until the modem has accepted it once. A refusal does not hold up this message; the
  // command is simply tried again with the next one.
  if (!m_SMSSendContext.m_bServiceTypeSet) {
    const int iService = m_pConnectionParams ? static_cast<int>(m_pConnectionParams->m_eSMSOutputServiceType) : 1;
    std::snprintf(szCommand, sizeof(szCommand), "AT+CGSMS=%d\r", iService);
    const int iCount = Send(pAT, szCommand, achAnswer, sizeof(achAnswer));
    Warn("SMS Set Message Send Service Type Response: %.*s", iCount > 0 ? iCount : 0, achAnswer);
    m_SMSSendContext.m_bServiceTypeSet = atm::IsATAnswerOK(achAnswer, iCount);
    if (MustStop(pAT)) return false;
  }
  if (iFormat != m_SMSSendContext.m_iMessageFormat) {
    std::snprintf(szCommand, sizeof(szCommand), "AT+CMGF=%d\r", iFormat);
    const int iCount = Send(pAT, szCommand, achAnswer, sizeof(achAnswer));
    Warn("SMS Set Format Response: %.*s", iCount > 0 ? iCount : 0, achAnswer);
    // Remembered only when accepted: after a refusal the stored format still differs, so the next
    // message asks for it again.
    if (atm::IsATAnswerOK(achAnswer, iCount)) m_SMSSendContext.m_iMessageFormat = iFormat;
    if (MustStop(pAT)) return false;
  }
  std::string sBody;
  std::string sHeader;
  if (iFormat == 1) {
    // The digits 12345 give AT+CMGS="12345",145 for an international number and 129 at the end
    // otherwise. The dropped "+" thus lives on in the address type.
    sHeader = "AT+CMGS=\"" + sDigits + "\"," + (bInternational ? "145" : "129") + "\r";
    sBody = mu::WideStringToNarrow(wsText);
  } else {
    // The returned length goes into the command and is not the size of sBody; a negative one means
    // that no PDU was built.
    const int iLength = mu::GenerateSMSPDU(std::wstring(sDigits.begin(), sDigits.end()), bInternational, wsText, sBody);
    if (iLength < 0) {
      Warn("SMS: no PDU could be built for the message: not sent.");
      return false;
    }
    std::snprintf(szCommand, sizeof(szCommand), "AT+CMGS=%d\r", iLength);
    sHeader = szCommand;
  }
  const int iHeader = static_cast<int>(sHeader.size());
  if (pAT->Send(sHeader.data(), iHeader, nullptr) != iHeader) return false;
  // The body may follow only after the prompt; sent earlier, the modem could miss it or take it
  // for a command.
  if (WaitForSMSPrompt(pAT, iFormat == 1) < 0) return false;
  // Added in both modes and counted in iBody, so a send that loses this last byte is reported as
  // failed.
  sBody += kCtrlZ;
  const int iBody = static_cast<int>(sBody.size());
  if (pAT->Send(sBody.data(), iBody, nullptr) != iBody) return false;
  return WaitForSMSReply(pAT);
}

// ---- Receiving ----------------------------------------------------------------------------------

int CModemConnectionManagement::ListMessages(IConnection* pConnection, const char* szCommand, std::string& sList) {
  // Reads a list of unknown length into sList. It returns 1 when the list was cut at
  // kMaxSMSListBytes, otherwise 0, also when nothing was received.
  sList.assign(kListBlockSize, '\0');
  int iCount = Send(pConnection, szCommand, &sList[0], kListBlockSize);
  if (iCount < 0) iCount = 0;
  sList.resize(static_cast<size_t>(iCount));
  // A read that leaves room in the 4096 bytes is taken as the whole answer.
  if (iCount < kListBlockSize) return 0;
  // A full buffer: the list goes on until a read gives nothing, but never
  // past the cap (a port that keeps sending would grow it without end).
  char achBlock[kListBlockSize];
  while (!IsTerminating()) {
    if (static_cast<int>(sList.size()) >= kMaxSMSListBytes) {
      Warn("SMS list longer than %d bytes: the rest is not read.", kMaxSMSListBytes);
      return 1;
    }
    // The last read is cut to the room left, so the list does not grow beyond the cap.
    const int iRoom = kMaxSMSListBytes - static_cast<int>(sList.size());
    const int iRead = pConnection->Receive(achBlock, iRoom < kListBlockSize ? iRoom : kListBlockSize);
    if (iRead <= 0) break;
    sList.append(achBlock, static_cast<size_t>(iRead));
  }
  return 0;
}

bool CModemConnectionManagement::QueryIncomingMessages(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCM::QIM");
  std::string sList;
  // The quoted "ALL" is the text mode form of the command; if the modem does not answer OK, the
  // PDU mode form with 4 is tried. A capped list has lost its closing OK, so it is used without
  // that test.
  bool bCapped = ListMessages(pConnection, "AT+CMGL=\"ALL\"\r", sList) > 0;
  if (MustStop(pConnection)) return false;
  if (!bCapped && !atm::IsATAnswerOK(sList.data(), static_cast<int>(sList.size()))) {
    bCapped = ListMessages(pConnection, "AT+CMGL=4\r", sList) > 0;
    if (MustStop(pConnection)) return false;
    if (!bCapped && !atm::IsATAnswerOK(sList.data(), static_cast<int>(sList.size()))) return false;
  }
  ProcessReceivedSMSList(pConnection, sList.data(), static_cast<int>(sList.size()));
  return true;
}

// The modem's answer is logged but not acted on: a failed delete does not stop the work on the
// list.
void CModemConnectionManagement::DeleteReceivedSMS(IConnection* pConnection, int iIndex) {
  char szCommand[32];
  std::snprintf(szCommand, sizeof(szCommand), "AT+CMGD=%d\r", iIndex);
  char achAnswer[kSMSAnswerSize];
  const int iCount = Send(pConnection, szCommand, achAnswer, sizeof(achAnswer));
  if (iCount > 2) Warn("SMS Delete message %d Response: %.*s", iIndex, iCount, achAnswer);
}

void CModemConnectionManagement::ProcessReceivedSMSList(IConnection* pConnection, const char* pText, int iLength) {
  const std::vector<atm::SSMSListEntry> vEntries = atm::ParseSMSList(pText, iLength);
  if (vEntries.empty()) return;
  std::wstring wsCode;
  if (m_pCaptureDevice)
    m_pCaptureDevice->ReadRecords([&](const SBehaviourRecords& r) { wsCode = r.m_Config.m_wsSMSCommandAuthCode; });
  // Messages already read are deleted but not processed again, and stored unsent ones stay on the
  // modem. Deleting first loses nothing, because the entry holds its own copy of the text.
  for (const atm::SSMSListEntry& entry : vEntries) {
    if (!entry.bStoredUnsent) DeleteReceivedSMS(pConnection, entry.iIndex);
    if (!entry.bUnread || !entry.bHasBody) continue;
    atm::SDecodedSMS sms;
    atm::DecodeSMSBody(entry, sms);
    if (mu::IsLoggerAccepting(m_pXMLLogger, IBaseLogger::Warning)) {
      // Differs from the text only when the code was masked. That difference also decides below
      // whether the raw line may be logged.
      const std::wstring wsShown = mu::MaskSMSCommandCode(sms.wsText, wsCode);
      CXMLLogMessage message(L"SMS Received");
      message.AddParameter(L"Encoding Type", std::string(sms.szEncoding));
      message.AddParameter(L"Phone Number", mu::WideStringToNarrow(sms.wsSender));
      message.AddParameter(L"International", sms.bInternational);
      message.AddParameter(L"Message", mu::WideStringToNarrow(wsShown));
      // The raw line carries the code in full.
      if (!sms.bPDU && wsShown == sms.wsText) message.AddParameter(L"Src", entry.sBody);
      message.Send(m_pXMLLogger, IBaseLogger::Warning);
    }
    // Gets the unmasked text, since the code in it has to be checked. It runs whether or not the
    // logger accepted the message above.
    if (m_pCaptureDevice) (void)m_pCaptureDevice->VerifyAndProcessTextCommand(sms.wsSender, sms.bInternational, sms.wsText);
  }
}
