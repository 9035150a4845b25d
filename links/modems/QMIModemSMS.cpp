// The QMI manager's text messages over WMS: an SMS-SUBMIT PDU sent raw, and
// the messages of both storages listed, read, logged, deleted and handed to
// the device's text commands (see QMIConnectionManagement.h).
#include <cstring>

#include "core/FunctionState.h"
#include "core/SmsPdu.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/QMIConnectionManagement.h"

namespace {

// Message formats of a raw message.
constexpr unsigned char kFormatCDMA = 0;
constexpr unsigned char kFormatGWPointToPoint = 6;
// Message modes.
constexpr unsigned char kModeCDMA = 0;
constexpr unsigned char kModeGW = 1;
// Lies outside both modes and means that the message was read, or is to be deleted, without a
// known mode.
constexpr int kNoMode = 255;
// A listed message: index (32-bit) and tag.
constexpr int kListEntrySize = 5;
// The short delay moves the reading out of ProcessMessagingReport into a job, so the report
// handler sends no requests itself.
constexpr long long kNewMessageDelayUs = 1000;

}  // namespace

bool CQMIConnectionManagement::ReportNewMessages(bool bOn) {
  const unsigned char cOn = bOn ? 1 : 0;
  const qmi::STLV tlv = {0x10, 1, &cOn};
  return SendMsg(qmi::SVC_WMS, 0x0001, 1, &tlv, kReplyWaitMs);
}

// ---- Sending ----------------------------------------------------------------------------------

bool CQMIConnectionManagement::SendOnePhoneTextMessage(const std::wstring& wsNumber, bool bInternational,
                                                       const std::wstring& wsText) {
  FUNC_STATE_ENTRY("QMICM::SPTM");
  // A queued number may still carry its "+".
  std::wstring wsDigits = wsNumber;
  if (!wsDigits.empty() && wsDigits[0] == L'+') {
    wsDigits.erase(0, 1);
    bInternational = true;
  }
  std::string sPDU;
  // The PDU comes as hex text with two digits for each octet, so an odd length can't be converted
  // and is refused with the other failures.
  if (mu::GenerateSMSPDU(wsDigits, bInternational, wsText, sPDU) < 0 || sPDU.empty() || sPDU.size() % 2) {
    Warn("SMS: the phone number is not 1 to 20 digits: not sent.");
    return false;
  }
  const size_t nPDU = sPDU.size() / 2;
  // The value is a format byte, a 16-bit length and the octets: 40 hex digits make 20 octets and a
  // value of 23 bytes.
  std::vector<unsigned char> vValue(3 + nPDU);
  vValue[0] = m_bSIMSupported ? kFormatGWPointToPoint : kFormatCDMA;
  qmi::Put16(vValue.data() + 1, static_cast<uint16_t>(nPDU));
  for (size_t i = 0; i < nPDU; ++i)
    vValue[3 + i] = static_cast<unsigned char>(std::stoi(sPDU.substr(2 * i, 2), nullptr, 16));
  const qmi::STLV tlv = {0x01, static_cast<uint16_t>(vValue.size()), vValue.data()};
  // The reply is examined even when SendMsg returns false, because a refusal carries the causes
  // logged below. Clearing the length keeps an older reply from being taken for this one.
  m_wReplyLength = 0;
  const bool bSent = SendMsg(qmi::SVC_WMS, 0x0020, 1, &tlv, kReplyWaitMs);
  if (!HasUsableReply()) return false;
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x10, w);
  if (p && w >= 2) Warn("SMS Send CDMA Error Cause 0x%04X", qmi::Get16(p));
  p = GetReplyTlv(0x12, w);
  if (p && w >= 3) Warn("SMS Send WCDMA Rp Cause 0x%04X Tp Cause 0x%02X", qmi::Get16(p), p[2]);
  return bSent;
}

// ---- Receiving --------------------------------------------------------------------------------

void CQMIConnectionManagement::ProcessMessagingReport(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("QMICM::PMR");
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, 0x10, w);
  // Five bytes are needed: the storage type and a 32-bit index.
  if (!p || w <= 4) return;
  Warn("A new message reported at storage type %d index %u", p[0], qmi::Get32(p + 1));
  (void)ScheduleJob(kNewMessageDelayUs, "check new messages", &m_NewMessagesTask);
}

void CQMIConnectionManagement::QueryIncomingMessages() {
  FUNC_STATE_ENTRY("QMICM::QIM");
  for (unsigned char cStorage = 0; cStorage <= 1; ++cStorage) {
    const unsigned char cMode = kModeGW;
    const qmi::STLV aTLVs[2] = {{0x01, 1, &cStorage}, {0x11, 1, &cMode}};
    // A storage that can't be listed is skipped so that the other one is still read.
    if (!SendMsg(qmi::SVC_WMS, 0x0031, 2, aTLVs, kReplyWaitMs)) continue;
    unsigned short w = 0;
    const unsigned char* p = GetReplyTlv(0x01, w);
    if (!p || w <= 3) continue;
    // Each read below reuses the reply slot: the list is kept apart.
    const std::vector<unsigned char> vList(p, p + w);
    const uint32_t uCount = qmi::Get32(vList.data());
    // The list has a 4-byte count and then 5 bytes for each message. The loop stops at the smaller
    // of the count and what fits: 19 bytes hold 3 entries, even if the count says 5.
    const size_t nFit = (vList.size() - 4) / kListEntrySize;
    for (size_t i = 0; i < nFit && i < uCount; ++i) {
      const uint32_t uIndex = qmi::Get32(vList.data() + 4 + i * kListEntrySize);
      // False means that the message couldn't be read. It is deleted so that it doesn't come up in
      // every later listing; a message that was read and decoded is deleted by ProcessInputMessage
      // itself.
      if (!ProcessInputMessage(cStorage, uIndex)) (void)DeleteInputMessage(cStorage, kNoMode, uIndex);
    }
  }
}

bool CQMIConnectionManagement::ProcessInputMessage(unsigned char cStorage, unsigned int uIndex) {
  FUNC_STATE_ENTRY("QMICM::PIM");
  unsigned char aWhere[5];
  aWhere[0] = cStorage;
  qmi::Put32(aWhere + 1, uIndex);
  int iMode = kNoMode;
  bool bRead = false;
  // Some modems want a mode in the request. Once a read succeeds only with one, the flag is
  // cleared and later reads skip the attempt without it.
  if (m_bReadSMSWithoutMode) {
    const qmi::STLV tlv = {0x01, 5, aWhere};
    bRead = SendMsg(qmi::SVC_WMS, 0x0022, 1, &tlv, kReplyWaitMs);
  }
  if (!bRead) {
    for (const unsigned char cMode : {kModeGW, kModeCDMA}) {
      const qmi::STLV aTLVs[2] = {{0x01, 5, aWhere}, {0x10, 1, &cMode}};
      if (SendMsg(qmi::SVC_WMS, 0x0022, 2, aTLVs, kReplyWaitMs)) {
        bRead = true;
        // Kept for DeleteInputMessage, which then names the same mode.
        iMode = cMode;
        m_bReadSMSWithoutMode = false;
        break;
      }
    }
  }
  if (!bRead || !HasUsableReply()) return false;

  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x01, w);
  // The 16-bit data length is at offset 2 and the data at 4; -1 marks a value too short to hold
  // them.
  const int iDataLength = p && w > 3 ? qmi::Get16(p + 2) : -1;
  if (iDataLength < 0 || iDataLength > w - 4) {
    Warn("Failed to find input message information for storage %d index %u", cStorage, uIndex);
    return bRead;
  }
  const std::string sHex = qmi::Hex(p + 4, static_cast<size_t>(iDataLength));
  const int iHex = static_cast<int>(sHex.size());
  std::wstring wsNumber, wsText;
  bool bInternational = false;
  bool bWithPDU = false;
  const char* szEncoding = "Unknown";
  const char* szFormat = nullptr;
  if (mu::ParseSMSPDU(sHex.c_str(), iHex, &szFormat, wsNumber, bInternational, wsText) && szFormat) {
    szEncoding = szFormat;
  } else {
    // No sender outside a PDU.
    wsNumber.clear();
    bInternational = false;
    bWithPDU = true;
    // Data that is no PDU is tried as UCS-2, then as 7-bit text, and last shown as its own hex
    // digits. For the first two the hex is logged as well because the decoding is a guess; in the
    // last case it already is the message.
    if (mu::GetUnicodeStringFromUCS2HexOctets(sHex.c_str(), iHex, wsText)) {
      szEncoding = "UCS-2";
    } else if (mu::GetUnicodeStringFrom7BitHexOctets(sHex.c_str(), iHex, -1, wsText)) {
      szEncoding = "7-Bit";
    } else {
      wsText.assign(sHex.begin(), sHex.end());
      szEncoding = "Text";
      bWithPDU = false;
    }
  }

  std::wstring wsCode;
  if (m_pCaptureDevice)
    m_pCaptureDevice->ReadRecords(
        [&](const SBehaviourRecords& records) { wsCode = records.m_Config.m_wsSMSCommandAuthCode; });
  // Only the log gets the masked text. The device needs the original below to check the code.
  const std::wstring wsShown = mu::MaskSMSCommandCode(wsText, wsCode);
  // The PDU carries the code in full.
  if (wsShown != wsText) bWithPDU = false;
  CXMLLogMessage::SendIfWanted(m_pXMLLogger, IBaseLogger::Warning, L"QMI SMS Received", [&](CXMLLogMessage& m) {
    m.AddParameter(L"Storage type", static_cast<int>(cStorage));
    m.AddParameter(L"index", static_cast<long long>(uIndex));
    m.AddParameter(L"Encoding Type", std::string(szEncoding));
    m.AddParameter(L"Phone Number", wsNumber);
    m.AddParameter(L"International", bInternational);
    m.AddParameter(L"Message", wsShown);
    if (bWithPDU) m.AddParameter(L"PDU", sHex);
  });
  (void)DeleteInputMessage(cStorage, iMode, uIndex);
  // The message was deleted just before, so a command that restarts the program or the modem isn't
  // found and run again at the next listing.
  if (m_pCaptureDevice) (void)m_pCaptureDevice->VerifyAndProcessTextCommand(wsNumber, bInternational, wsText);
  return bRead;
}

bool CQMIConnectionManagement::DeleteInputMessage(unsigned char cStorage, int iMode, unsigned int uIndex) {
  FUNC_STATE_ENTRY("QMICM::DIM");
  unsigned char aIndex[4];
  qmi::Put32(aIndex, uIndex);
  const unsigned char cMode = static_cast<unsigned char>(iMode);
  // The mode comes last in the array so that the second try can leave it out by passing a count of
  // 2. kNoMode goes out as 0xFF in the first try.
  const qmi::STLV aTLVs[3] = {{0x01, 1, &cStorage}, {0x10, 4, aIndex}, {0x12, 1, &cMode}};
  if (SendMsg(qmi::SVC_WMS, 0x0024, 3, aTLVs, kReplyWaitMs)) return true;
  return SendMsg(qmi::SVC_WMS, 0x0024, 2, aTLVs, kReplyWaitMs);
}
