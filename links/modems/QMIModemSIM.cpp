// The QMI manager's identity, capabilities and SIM handling: UIM state, card
// status, PIN and PUK, IMSI and ICCID (see QMIConnectionManagement.h).
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/SmsPdu.h"
#include "core/TextConversion.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/ATAnswers.h"
#include "links/modems/QMIConnectionManagement.h"
#include "records/ConnectionParameters.h"

namespace {

constexpr int kATAnswerSize = 256;

// N is taken from the table itself, so the bound follows when a table grows. A value outside the
// table gives null, which callers must test before printing with %s: kCardStates has three
// entries, so 3 gives null.
template <size_t N>
const char* TextOf(const char* const (&aTexts)[N], int iValue) {
  return iValue >= 0 && static_cast<size_t>(iValue) < N ? aTexts[iValue] : nullptr;
}

// The tables from here to kSIMCapabilities are indexed by a byte of the reply, so their order is
// part of the protocol: an entry put in the middle would shift the names after it. In kPinStates,
// 4 is "blocked", the value for which GetUIMCardStatus calls UnblockPIN.
const char* const kCardStates[] = {"absent", "present", "error"};
const char* const kPinStates[] = {"not initialized", "enabled not verified", "enabled verified",
                                  "disabled",        "blocked",              "permanently blocked"};
const char* const kCardErrors[] = {"unknown", "power down", "poll", "no ATR", "voltage mismatch", "parity",
                                   "possibly removed", "technical"};
const char* const kAppTypes[] = {"unknown", "SIM", "USIM", "RUIM", "CSIM", "ISIM"};
const char* const kAppStates[] = {"unknown", "detected", "PIN1-Required", "PUK1-Required",
                                  "Check Personalization State", "PIN1 Blocked", "Illegal", "Ready"};
const char* const kPersoStates[] = {"unknown", "in progress", "ready", "code required", "puk required",
                                    "permanently blocked"};
const char* const kPersoFeatures[] = {"GW Network", "GW Network Subset", "GW Service Provider", "GW Corporate",
                                      "GW UIM", "1x Network Type 1", "1x Network Type 2", "1x HRPD",
                                      "1x Service Provider", "1x Corporate", "1x RUIM", "unknown"};
// DMS has its own list of PIN states. The first six agree in meaning with kPinStates, so 1 and 4
// can be tested alike in both status methods; 6 and 7 exist only here.
const char* const kDMSPinStates[] = {"not initialized", "enabled, not verified", "enabled and verified", "disabled",
                                     "blocked", "permanently blocked", "unblocked", "changed"};
const char* const kUIMStates[] = {"Initialization Complete", "Locked", "Not present", "Reserved"};
const char* const kDataCapabilities[] = {"none", "cs", "ps", "simultaneous cs and ps", "non simultaneous cs and ps"};
const char* const kSIMCapabilities[] = {"unknown", "not supported", "supported"};

}  // namespace

const char* GetNasRadioInterfaceName(int iCode, int* piMask);
// The masks are consecutive bits, not shifts by the code: 4 gives 0x04, 5 gives 0x08 and 8 gives
// 0x10. A code not listed gives mask 0, by which GetCapabilities tells an unknown radio. piMask
// may be null when only the name is wanted.
const char* GetNasRadioInterfaceName(int iCode, int* piMask) {
  int iMask = 0;
  const char* szName = "unknown";
  switch (iCode) {
    case 1: szName = "CDMA", iMask = 0x01; break;
    case 2: szName = "EVDO", iMask = 0x02; break;
    case 4: szName = "GSM", iMask = 0x04; break;
    case 5: szName = "UMTS", iMask = 0x08; break;
    case 8: szName = "LTE", iMask = 0x10; break;
    default: break;
  }
  if (piMask) *piMask = iMask;
  return szName;
}

// ---- Settings -----------------------------------------------------------------------------------

std::wstring CQMIConnectionManagement::ReadParam(const std::wstring SApplicationConnectionParams::*pField) {
  std::wstring ws;
  if (!m_pConnectionParams) return ws;
  // The copy is made inside the lambda so that it happens under the device's lock, and the
  // returned string no longer depends on the parameters. Without a device the lambda runs
  // directly, with no lock.
  auto fn = [&] { ws = m_pConnectionParams->*pField; };
  if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
  else fn();
  return ws;
}

int CQMIConnectionManagement::ReadIntParam(int SApplicationConnectionParams::*pField) {
  int i = 0;
  // A result of 0 means either that there are no parameters or that the setting is 0.
  if (!m_pConnectionParams) return i;
  auto fn = [&] { i = m_pConnectionParams->*pField; };
  if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
  else fn();
  return i;
}

bool CQMIConnectionManagement::ParamsConfigMethodIs(int iMethod) {
  // Without parameters no method matches, whichever one is asked for.
  if (!m_pConnectionParams) return false;
  int i = 0;
  auto fn = [&] { i = m_pConnectionParams->m_eModemConfigMethod; };
  if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
  else fn();
  return i == iMethod;
}

void CQMIConnectionManagement::SetPINServiceTypeByModem() {
  const int t = m_eModemDeviceType;
  // This choice decides which service SendPINRequest talks to and which status query CheckUIMState
  // makes for a locked card. With any value other than these two, no PIN or PUK is sent.
  m_iPINServiceType = (t == 5 || t == 6 || t == 14 || t == 15) ? PS_UIM : PS_DMS;
}

// ---- Identity -----------------------------------------------------------------------------------

bool CQMIConnectionManagement::SetOperatingMode(QmiDmsOperatingMode eMode) {
  if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("Set operating mode: %d", static_cast<int>(eMode));
  const unsigned char cMode = static_cast<unsigned char>(eMode);
  const qmi::STLV tlv = {0x01, 1, &cMode};
  return SendMsg(qmi::SVC_DMS, 0x002E, 1, &tlv, kReplyWaitMs);
}

namespace {

// The reply's TLV 0x01 (or another) text, when the request succeeded.
bool ReplyText(CQMIConnectionManagement& manager, bool bSent, unsigned char cType, const unsigned char*& p,
               unsigned short& wLength) {
  // Callers pass the SendMsg call itself as bSent, so the request is complete before the reply is
  // looked at. The pointer handed back leads into the reply slot and is good only until the next
  // request; the text has a length and no terminator to rely on.
  if (!bSent || !manager.HasUsableReply()) return false;
  p = manager.GetReplyTlv(cType, wLength);
  return p != nullptr;
}

}  // namespace

// The text is left in m_sLastText, from which GetIMSI and GetICCID take it after asking with
// IT_NONE. The other kinds are also handed to the device. A later call overwrites the text, so it
// must be used or copied at once.
bool CQMIConnectionManagement::QueryDMSText(const char* szStatus, unsigned short wMessage, unsigned char cType,
                                            EIdentityText eText) {
  if (szStatus) ShowStatus(szStatus);
  const unsigned char* p = nullptr;
  unsigned short w = 0;
  if (!ReplyText(*this, SendMsg(qmi::SVC_DMS, wMessage, 0, nullptr, kReplyWaitMs), cType, p, w)) return false;
  m_sLastText.assign(reinterpret_cast<const char*>(p), w);
  CCaptureDeviceBehaviorBase* pDevice = m_pCaptureDevice;
  // Having no device to tell is still a success, because the text itself was read.
  if (!pDevice) return true;
  const char* sz = m_sLastText.data();
  const int n = static_cast<int>(m_sLastText.size());
  switch (eText) {
    case IT_MANUFACTURER: pDevice->SetModemManufacturer(sz, n); break;
    case IT_MODEL: pDevice->SetModemModel(sz, n); break;
    case IT_REVISION: pDevice->SetModemRevision(sz, n); break;
    case IT_IMEI: pDevice->SetIMEI(sz, n); break;
    case IT_NONE: break;
  }
  return true;
}

bool CQMIConnectionManagement::GetManufacturer() {
  return QueryDMSText("Manufacturer", 0x0021, 0x01, IT_MANUFACTURER);
}

bool CQMIConnectionManagement::GetModel() {
  return QueryDMSText("Modem Model", 0x0022, 0x01, IT_MODEL);
}

bool CQMIConnectionManagement::GetRevision() {
  return QueryDMSText("Modem Revision", 0x0023, 0x01, IT_REVISION);
}

bool CQMIConnectionManagement::GetIDs() {
  // The IMEI is in TLV 0x11 of this reply, not in 0x01 as the other texts are. A modem that
  // reports no IMEI makes the call return false.
  return QueryDMSText("Modem IMEI", 0x0025, 0x11, IT_IMEI);
}

bool CQMIConnectionManagement::GetIMSI() {
  if (!QueryDMSText("Modem IMSI", 0x0043, 0x01, IT_NONE)) return false;
  HandleIMSI(m_sLastText.data(), static_cast<int>(m_sLastText.size()));
  return true;
}

bool CQMIConnectionManagement::GetICCID() {
  if (!QueryDMSText(nullptr, 0x003C, 0x01, IT_NONE)) return false;
  // Set only after a successful query, so a failed one keeps the earlier ICCID. MaySendCode and
  // NoteCodeSent build their keys from it, which ties the record of sent codes to one card.
  m_sICCID = m_sLastText;
  Warn("SIM ICCID: %.*s", static_cast<int>(m_sICCID.size()), m_sICCID.c_str());
  return true;
}

void CQMIConnectionManagement::HandleIMSI(const char* szIMSI, int iLength) {
  FUNC_STATE_ENTRY("QMICM::HIMSI");
  Warn("Modem IMSI: %.*s", iLength, szIMSI);
  // Settings are looked up from the IMSI only under the automatic method; with any other method
  // the IMSI is logged and nothing more happens.
  if (!m_pConnectionParams || !ParamsConfigMethodIs(MCM_AUTOMATIC)) return;
  // The text need not end in a null, so the string is built from the length given.
  const std::string sIMSI(szIMSI, static_cast<size_t>(iLength));
  std::string sOperator;
  bool bKnown = false;
  // FromIMSI works on the shared parameters, so it runs under the device's lock like the plain
  // reads. The two results are carried out by reference and logged after the lock is released.
  auto fn = [&] { bKnown = m_pConnectionParams->FromIMSI(sIMSI, sOperator); };
  if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
  else fn();
  if (bKnown)
    Warn("Known SIM from \"%s\".", sOperator.c_str());
  else
    Warn("Unknown IMSI.");
}

bool CQMIConnectionManagement::GetCapabilities() {
  FUNC_STATE_ENTRY("QMICM::GetCaps");
  const unsigned char* p = nullptr;
  unsigned short w = 0;
  // The fixed part takes 11 bytes: two 32-bit rates, the two capability bytes at 8 and 9, and the
  // radio count at 10. A shorter value is refused before anything is read from it.
  if (!ReplyText(*this, SendMsg(qmi::SVC_DMS, 0x0020, 0, nullptr, kReplyWaitMs), 0x01, p, w) || w <= 10)
    return false;
  Warn("Max Tx Rate: %d b/s ; Max Rx Rate: %d b/s", static_cast<int>(qmi::Get32(p)), static_cast<int>(qmi::Get32(p + 4)));
  if (const char* sz = TextOf(kDataCapabilities, p[8])) Warn("Data service capability: %s", sz);
  if (const char* sz = TextOf(kSIMCapabilities, p[9])) Warn("SIM capability: %s", sz);
  // SendOnePhoneTextMessage reads this flag to choose the format byte of an outgoing message.
  m_bSIMSupported = p[9] == 2;
  // Cleared first so that a second query doesn't keep radios from the one before.
  m_iRadioCapabilities = 0;
  const int nRadios = p[10];
  // The count comes from the modem and is also held to the bytes received: with a count of 5 and a
  // length of 13, only bytes 11 and 12 are read.
  for (int i = 0; i < nRadios && 11 + i < w; ++i) {
    int iMask = 0;
    const char* szName = GetNasRadioInterfaceName(p[11 + i], &iMask);
    if (iMask) {
      Warn("Radio capability: %s", szName);
      m_iRadioCapabilities |= iMask;
    } else {
      Warn("Unknown radio capability: %d", p[11 + i]);
    }
  }
  return true;
}

void CQMIConnectionManagement::SetDMSEventReport(unsigned char cTLVType) {
  const unsigned char cOn = 1;
  // The caller picks the event by its TLV type. The request is sent with a wait of 0 and its
  // result is dropped, unlike the queries above.
  const qmi::STLV tlv = {cTLVType, 1, &cOn};
  (void)SendMsg(qmi::SVC_DMS, 0x0001, 1, &tlv, 0);
}

bool CQMIConnectionManagement::SetOtherModemInterface() {
  // Applies to one modem type only, and further down only when the setting asks for AT with PPP.
  // False also covers the cases where there was nothing to do.
  if (m_eModemDeviceType != MDT_1199_68A2 || !m_pConnectionParams || !m_pModemInterface) return false;
  int iInterface = 0;
  auto fn = [&] { iInterface = m_pConnectionParams->m_eModemInterfaceType; };
  if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
  else fn();
  if (iInterface != MIT_AT_PPP) return false;
  IConnection* pOpened = m_pModemInterface->GetATConnection();
  // The sticky pointer takes its own reference before the interface's is released. In the opposite
  // order the count could reach zero while the connection is still needed.
  CStickyPtr<IConnection> pAT(pOpened);
  if (pOpened) pOpened->Release();  // the one the interface gave
  if (!pAT.Get()) return false;
  // The privileged-mode code is the setting, used only as one letter and
  // three digits.
  std::wstring wsCode = ReadParam(&SApplicationConnectionParams::m_wsModemAccessCode);
  // The code is placed between quotes in an AT command, so a quote or carriage return in the
  // setting would end the command early. The check rules both out, and a setting that fails is
  // replaced by a fixed code.
  if (!atm::IsValidAccessCode(wsCode)) {
    Warn("Modem access code setting is not one letter and three digits: not used.");
    wsCode = L"Q582";
  }
  char achAnswer[kATAnswerSize];
  const std::string sEnter = "AT!ENTERCND=\"" + mu::WideStringToNarrow(wsCode) + "\"\r";
  (void)SendATCommand(pAT.Get(), sEnter.c_str(), achAnswer, sizeof achAnswer);
  // This answer overwrites the one to the enter command in the same buffer, and it alone decides
  // the result. The modem is reset only after an OK, and the outcome of the reset doesn't change
  // the return value.
  const int iCount = SendATCommand(pAT.Get(), "AT!UDPID=68A3\r", achAnswer, sizeof achAnswer);
  if (!atm::IsATAnswerOK(achAnswer, iCount)) return false;
  (void)SendResetModemCommand(m_eModemDeviceType, pAT.Get());
  return true;
}

// ---- UIM state and card status ------------------------------------------------------------------

bool CQMIConnectionManagement::GetUIMState(int& iState) {
  FUNC_STATE_ENTRY("QMICM::GUIMS");
  const unsigned char* p = nullptr;
  unsigned short w = 0;
  if (!ReplyText(*this, SendMsg(qmi::SVC_DMS, 0x0044, 0, nullptr, kReplyWaitMs), 0x01, p, w) || w < 1) return false;
  iState = p[0];
  // CheckUIMState asks again and again, so the state is logged only when it differs from the last
  // one seen.
  if (iState != m_iLastUIMState)
    if (const char* sz = TextOf(kUIMStates, iState)) Warn("UIM State: %s", sz);
  m_iLastUIMState = iState;
  return true;
}

// The return value tells only whether the request went through. A missing or short status TLV
// still returns true and leaves iState untouched, so callers must set it beforehand to a value
// that is no state, as CheckUIMState does with 255.
bool CQMIConnectionManagement::GetUIMCardStatus(int& iState) {
  FUNC_STATE_ENTRY("QMICM::GUIMCS");
  const bool bSent = SendMsg(qmi::SVC_UIM, 0x002F, 0, nullptr, kReplyWaitMs);
  if (!bSent || !HasUsableReply()) return bSent;
  unsigned short w = 0;
  const unsigned char* pTLV = GetReplyTlv(0x10, w);
  if (!pTLV) return bSent;
  // Nine bytes are the four 16-bit fields logged below and the card count.
  if (w < 9) {
    Warn("Invalid UIM Card status length: %d", w);
    return bSent;
  }
  // The PIN requests below reuse the reply slot: walk a copy.
  m_CardStatus.assign(pTLV, pTLV + w);
  const unsigned char* p = m_CardStatus.data();
  const int n = w;
  Warn("UIM GWPri:%d 1xPri:%d GWSec:%d 1xSec:%d", qmi::Get16(p), qmi::Get16(p + 2), qmi::Get16(p + 4),
       qmi::Get16(p + 6));
  const int nCards = p[8];
  Warn("Number of cards = %d", nCards);
  // iAt is the offset of the next unread byte. Each part is checked against the bytes left before
  // it is read: 6 for a card, 7 for the start of an application, the identifier, then 7 for its
  // PINs. One card with one application and a 16-byte identifier takes 9 + 6 + 7 + 16 + 7 = 45
  // bytes.
  int iAt = 9;
  for (int iCard = 0; iCard < nCards; ++iCard) {
    if (n - iAt < 6) {
      Warn("Invalid card status format");
      break;
    }
    const int iCardState = p[iAt], iUPin = p[iAt + 1], iUPinRetries = p[iAt + 2], iUPukRetries = p[iAt + 3];
    const int iError = p[iAt + 4], nApps = p[iAt + 5];
    iAt += 6;
    if (const char* sz = TextOf(kCardStates, iCardState)) Warn("Card %d state: %s", iCard, sz);
    else Warn("Invalid card state %d", iCardState);
    // State 1, a present card, sets nothing here: its applications decide further down. A card in
    // error is reported as locked.
    if (iCardState == 0) iState = QDUS_NOT_PRESENT;
    if (iCardState == 2) iState = QDUS_LOCKED;
    if (const char* sz = TextOf(kPinStates, iUPin)) Warn("Card %d PIN state: %s", iCard, sz);
    else Warn("Invalid card pin state %d", iUPin);
    // Index 3 is the universal PIN, for which VerifyPIN and UnblockPIN use the same settings as
    // for PIN 1. State 1 is "enabled not verified" and 4 is "blocked"; the results are dropped
    // because the next status query shows the effect.
    if (iUPin == 1) (void)VerifyPIN(iCard, 3);
    if (iUPin == 4) (void)UnblockPIN(iCard, 3);
    Warn("Card %d PIN retries %d PUK retries %d", iCard, iUPinRetries, iUPukRetries);
    if (const char* sz = TextOf(kCardErrors, iError)) Warn("Card %d error: %s", iCard, sz);
    else Warn("Invalid card error %d", iError);
    Warn("Applications: %d", nApps);
    for (int iApp = 0; iApp < nApps; ++iApp) {
      if (n - iAt < 7) {
        Warn("Invalid card status application format (1)");
        break;
      }
      const int iType = p[iAt], iAppState = p[iAt + 1], iPerso = p[iAt + 2], iFeature = p[iAt + 3];
      const int iPersoRetries = p[iAt + 4], iPersoUnblock = p[iAt + 5], nAID = p[iAt + 6];
      iAt += 7;
      if (const char* sz = TextOf(kAppTypes, iType)) Warn("Card application type: %s", sz);
      else Warn("Invalid card app type: %d", iType);
      if (const char* sz = TextOf(kAppStates, iAppState)) Warn("Card application state: %s", sz);
      else Warn("Invalid card app state: %d", iAppState);
      // Either sign is enough for the card to count as ready: application state 7, "Ready", or
      // personalization state 2, "ready", a few lines below.
      if (iAppState == 7) iState = QDUS_INITIALIZATION_COMPLETE;
      if (const char* sz = TextOf(kPersoStates, iPerso)) Warn("Card personalization state: %s", sz);
      else Warn("Invalid card app personalization state: %d", iPerso);
      if (iPerso == 2) iState = QDUS_INITIALIZATION_COMPLETE;
      if (const char* sz = TextOf(kPersoFeatures, iFeature)) Warn("Card personalization feature: %s", sz);
      else Warn("Invalid card personalization feature: %d", iFeature);
      Warn("Card app Personalization retries:%d unblock-retries:%d", iPersoRetries, iPersoUnblock);
      Warn("Card application identifier length: %d", nAID);
      // Compared with the bytes left before iAt moves, so that the offset can't pass the end of
      // the copy.
      if (nAID > n - iAt) {
        Warn("Invalid application identifier length");
        break;
      }
      iAt += nAID;
      if (n - iAt < 7) {
        Warn("Invalid card status application format (2)");
        break;
      }
      Warn("UPIN replaces PIN1: %d", p[iAt]);
      // After the flag byte come two groups of three bytes, one for each PIN: state, PIN retries,
      // PUK retries.
      const int iPin1 = p[iAt + 1], iPin1Retries = p[iAt + 2], iPuk1Retries = p[iAt + 3];
      const int iPin2 = p[iAt + 4], iPin2Retries = p[iAt + 5], iPuk2Retries = p[iAt + 6];
      iAt += 7;
      if (const char* sz = TextOf(kPinStates, iPin1))
        Warn("PIN-1 State:%s; retries:%d; puk-retries:%d", sz, iPin1Retries, iPuk1Retries);
      else
        Warn("Invalid PIN1 state: %d", iPin1);
      // Sent while the walk is still going on, which is why p points into m_CardStatus and not
      // into the reply.
      if (iPin1 == 1) (void)VerifyPIN(iCard, 1);
      if (iPin1 == 4) (void)UnblockPIN(iCard, 1);
      if (const char* sz = TextOf(kPinStates, iPin2))
        Warn("PIN-2 State:%s; retries:%d; puk-retries:%d", sz, iPin2Retries, iPuk2Retries);
      else
        Warn("Invalid PIN2 state: %d", iPin2);
      if (iPin2 == 1) (void)VerifyPIN(iCard, 2);
      if (iPin2 == 4) (void)UnblockPIN(iCard, 2);
    }
  }
  return bSent;
}

bool CQMIConnectionManagement::GetDMSPINStatus() {
  FUNC_STATE_ENTRY("QMICM::GPINS");
  if (!SendMsg(qmi::SVC_DMS, 0x002B, 0, nullptr, kReplyWaitMs) || !HasUsableReply()) return false;
  // HandleAndFixPinStatus may send a PIN for the first entry and so overwrite the reply. The copy
  // keeps the second entry readable.
  std::vector<unsigned char> vReply(GetReply(), GetReply() + GetReplyLength());
  for (int iPin = 1; iPin <= 2; ++iPin) {
    unsigned short w = 0;
    // PIN 1 is in TLV 0x11 and PIN 2 in 0x12. A PIN the modem leaves out gives a null pointer,
    // which the handler ignores.
    const unsigned char* p = qmi::GetMsgTlv(vReply.data(), static_cast<unsigned char>(0x10 + iPin), w);
    HandleAndFixPinStatus(iPin, p, w);
  }
  return true;
}

void CQMIConnectionManagement::HandleAndFixPinStatus(int iPinIndex, const unsigned char* p, unsigned short w) {
  FUNC_STATE_ENTRY("QMICM::HAFPS");
  // The three bytes are the status, the verify retries and the unblock retries.
  if (!p || w < 3) return;
  const int iStatus = p[0];
  if (const char* sz = TextOf(kDMSPinStates, iStatus))
    Warn("SIM PIN%d status \"%s\" verify retries %d unblock retries %d", iPinIndex, sz, p[1], p[2]);
  // The card index is 0 because a DMS request has no field for it; SendPINRequest uses the index
  // only for UIM.
  if (iStatus == 1) (void)VerifyPIN(0, iPinIndex);
  if (iStatus == 4 || iStatus == 5) (void)UnblockPIN(0, iPinIndex);
}

// ---- PIN and PUK --------------------------------------------------------------------------------

bool CQMIConnectionManagement::MaySendCode(ECode eCode, const std::string& sValue, bool bPUK) {
  // Indexed by ECode, so the order must match that enumeration. The names are also part of the key
  // in m_setSentCodes and must stay the same as in NoteCodeSent, or the lookup would find nothing.
  static const char* const s_aNames[] = {"PIN", "PIN2", "PUK", "PUK2"};
  std::wstring wsValue;
  mu::ConvertString(sValue.data(), static_cast<int>(sValue.size()), wsValue);
  // The format is checked first, so a malformed setting costs neither a query for the ICCID nor
  // one of the card's few tries.
  if (!atm::IsValidSIMCode(wsValue, bPUK)) {
    Warn("SIM %s setting is not %s: not sent.", s_aNames[eCode], bPUK ? "8 digits" : "4 to 8 digits");
    return false;
  }
  // The card the code is for: its ICCID, asked before the first code.
  if (m_sICCID.empty()) (void)GetICCID();
  // The key is the ICCID, the code's name and its value. Each wrong code uses up a try on the
  // card, and CheckUIMState repeats, so the same code goes to the same card once. Another card or
  // a changed setting makes a new key and is let through.
  if (m_setSentCodes.count(m_sICCID + '\n' + s_aNames[eCode] + '\n' + sValue)) {
    Warn("SIM %s was refused before: not sent again until the setting changes.", s_aNames[eCode]);
    return false;
  }
  return true;
}

void CQMIConnectionManagement::NoteCodeSent(ECode eCode, const std::string& sValue) {
  static const char* const s_aNames[] = {"PIN", "PIN2", "PUK", "PUK2"};
  // Called before the request goes out, so a code whose reply is lost counts as sent. The set
  // therefore holds codes that were tried, whether or not the card took them.
  m_setSentCodes.insert(m_sICCID + '\n' + s_aNames[eCode] + '\n' + sValue);
}

bool CQMIConnectionManagement::SendPINRequest(int iCardIndex, unsigned short wDMSMessage, unsigned short wUIMMessage,
                                              const std::vector<unsigned char>& vValue) {
  const auto wLength = static_cast<uint16_t>(vValue.size());
  if (m_iPINServiceType == PS_DMS) {
    // Both services take the same value bytes. DMS has them in TLV 0x01; UIM needs the session
    // there and takes them in 0x02.
    const qmi::STLV tlv = {0x01, wLength, vValue.data()};
    return SendMsg(qmi::SVC_DMS, wDMSMessage, 1, &tlv, kReplyWaitMs);
  }
  if (m_iPINServiceType == PS_UIM) {
    // Card 0 gives 6, the session byte UIMReadIMSI also uses, and card 1 gives 7.
    const unsigned char aSession[2] = {static_cast<unsigned char>(iCardIndex + 6), 0};
    const qmi::STLV aTLVs[2] = {{0x01, 2, aSession}, {0x02, wLength, vValue.data()}};
    return SendMsg(qmi::SVC_UIM, wUIMMessage, 2, aTLVs, kReplyWaitMs);
  }
  return false;
}

std::string CQMIConnectionManagement::ReadSIMCode(ECode eCode) {
  std::wstring ws;
  if (!m_pConnectionParams) return std::string();
  auto fn = [&] {
    const SSIMConfig& sim = m_pConnectionParams->m_SIMConfig;
    // SC_PUK2 is the fallthrough case: a code added to ECode would read that setting until it gets
    // a branch here.
    ws = eCode == SC_PIN ? sim.m_wsPIN : eCode == SC_PIN2 ? sim.m_wsPIN2 : eCode == SC_PUK ? sim.m_wsPUK : sim.m_wsPUK2;
  };
  if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
  else fn();
  return mu::WideStringToNarrow(ws);
}

bool CQMIConnectionManagement::VerifyPIN(int iCardIndex, int iPinIndex) {
  FUNC_STATE_ENTRY("QMICM::VPIN");
  FUNC_STATE_PARAM(iPinIndex);
  if (iPinIndex < 1 || iPinIndex > 3) {
    Warn("Verify PIN: Invalid PIN index %d", iPinIndex);
    return false;
  }
  // Index 1 and index 3 share one setting, and with it one entry in the record of sent codes.
  const ECode eCode = iPinIndex == 2 ? SC_PIN2 : SC_PIN;
  const std::string sPIN = ReadSIMCode(eCode);
  if (sPIN.empty()) {
    Warn("Empty PIN index %d", iPinIndex);
    return false;
  }
  // Tested before NoteCodeSent: otherwise a code would be recorded as sent although SendPINRequest
  // sends nothing for an unknown service.
  if (m_iPINServiceType != PS_DMS && m_iPINServiceType != PS_UIM) return false;
  if (!MaySendCode(eCode, sPIN, false)) return false;
  if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("Verifying PIN %d", iPinIndex);
  // The value is the PIN index, the length and the digits: PIN 1 with "1234" gives 01 04 31 32 33
  // 34. The length fits its byte because MaySendCode has let through at most 8 digits.
  std::vector<unsigned char> vValue = {static_cast<unsigned char>(iPinIndex), static_cast<unsigned char>(sPIN.size())};
  vValue.insert(vValue.end(), sPIN.begin(), sPIN.end());
  NoteCodeSent(eCode, sPIN);
  return SendPINRequest(iCardIndex, 0x0028, 0x0026, vValue);
}

bool CQMIConnectionManagement::UnblockPIN(int iCardIndex, int iPinIndex) {
  FUNC_STATE_ENTRY("QMICM::UPIN");
  if (iPinIndex < 1 || iPinIndex > 3) {
    Warn("Unblock PIN: Invalid PIN index %d", iPinIndex);
    return false;
  }
  const ECode ePukCode = iPinIndex == 2 ? SC_PUK2 : SC_PUK;
  const ECode ePinCode = iPinIndex == 2 ? SC_PIN2 : SC_PIN;
  const std::string sPUK = ReadSIMCode(ePukCode);
  const std::string sPIN = ReadSIMCode(ePinCode);
  if (sPUK.empty()) {
    Warn("Empty PUK index %d", iPinIndex);
    return false;
  }
  if (m_iPINServiceType != PS_DMS && m_iPINServiceType != PS_UIM) return false;
  // Only the PUK is looked up among the codes already sent. The PIN is a new value for the card
  // here, so one that was refused earlier may still be set, provided its format is right.
  if (!MaySendCode(ePukCode, sPUK, true)) return false;
  // The card takes the new PIN with the PUK: it must be a PIN it can take.
  std::wstring wsPIN;
  mu::ConvertString(sPIN.data(), static_cast<int>(sPIN.size()), wsPIN);
  if (!atm::IsValidSIMCode(wsPIN, false)) {
    Warn("SIM new PIN setting is not 4 to 8 digits: PUK not sent.");
    return false;
  }
  if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("Unblocking PIN %d", iPinIndex);
  // The value is the PIN index, then PUK and PIN, each after its length. An 8-digit PUK and a
  // 4-digit PIN give 1 + 1 + 8 + 1 + 4 = 15 bytes.
  std::vector<unsigned char> vValue = {static_cast<unsigned char>(iPinIndex), static_cast<unsigned char>(sPUK.size())};
  vValue.insert(vValue.end(), sPUK.begin(), sPUK.end());
  vValue.push_back(static_cast<unsigned char>(sPIN.size()));
  vValue.insert(vValue.end(), sPIN.begin(), sPIN.end());
  NoteCodeSent(ePukCode, sPUK);
  // The PIN is recorded too, so VerifyPIN won't send the same value to this card again.
  NoteCodeSent(ePinCode, sPIN);
  return SendPINRequest(iCardIndex, 0x0029, 0x0027, vValue);
}

// ---- IMSI ---------------------------------------------------------------------------------------

bool CQMIConnectionManagement::UIMReadIMSI() {
  FUNC_STATE_ENTRY("QMICM::GIMSI");
  ShowStatus("Modem IMSI (Read Transparent)");
  const unsigned char aSession[3] = {6, 1, 0x41};
  // Numbers are low byte first: file 0x6F07, the IMSI file, then a path of 4 bytes, 0x3F00 and
  // 0x7F20.
  unsigned char aFile[7] = {0x07, 0x6F, 4, 0x00, 0x3F, 0x20, 0x7F};
  const unsigned char aRead[4] = {0, 0, 0, 0};
  const qmi::STLV aTLVs[3] = {{0x01, 3, aSession}, {0x02, 7, aFile}, {0x03, 4, aRead}};
  bool bSent = SendMsg(qmi::SVC_UIM, 0x0020, 3, aTLVs, kReplyWaitMs);
  if (!bSent) {
    // The second try looks in directory 0x7FFF instead of 0x7F20. aTLVs points at aFile, so
    // changing the last two bytes in place is enough to change the request.
    qmi::Put16(aFile + 5, 0x7FFF);
    bSent = SendMsg(qmi::SVC_UIM, 0x0020, 3, aTLVs, kReplyWaitMs);
  }
  if (!bSent || !HasUsableReply()) return false;
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x11, w);
  if (!p || w < 3) return false;
  Warn("QMI UIM IMSI Read Result: %s", qmi::Hex(p, w).c_str());
  const int iContent = qmi::Get16(p);
  // The content follows its own 2-byte length, so at most w - 2 bytes can be there: with w = 11, a
  // length of 9 passes and 10 doesn't. The method returns true in both cases.
  if (iContent < w - 1) {
    const std::string sIMSI = qmi::TranslateCardIMSI(p + 2, iContent);
    HandleIMSI(sIMSI.data(), static_cast<int>(sIMSI.size()));
  }
  return true;
}

bool CQMIConnectionManagement::GetHomeNetwork(unsigned short& wMCC, unsigned short& wMNC) {
  FUNC_STATE_ENTRY("QMICM::GHN");
  const unsigned char* p = nullptr;
  unsigned short w = 0;
  // Five bytes are needed: two 16-bit codes and the length of the description.
  if (!ReplyText(*this, SendMsg(qmi::SVC_NAS, 0x0025, 0, nullptr, kReplyWaitMs), 0x01, p, w) || w <= 4) return false;
  wMCC = qmi::Get16(p);
  wMNC = qmi::Get16(p + 2);
  const int nDescription = p[4];
  // The description starts at byte 5, so it may have at most w - 5 bytes: with w = 10, a length of
  // 5 is still printed.
  if (nDescription != 0 && nDescription < w - 4)
    Warn("Home network: %.*s", nDescription, reinterpret_cast<const char*>(p + 5));
  return true;
}

// ---- The UIM job --------------------------------------------------------------------------------

void CQMIConnectionManagement::CheckUIMState(bool& bRepeat) {
  FUNC_STATE_ENTRY("QMICM::CUIMS");
  // The job repeats unless registration is started below. Errors, a missing card and a locked one
  // all leave this true.
  bRepeat = true;
  // 255 is none of the states, so a query that sets nothing can't pass for a ready card.
  int iState = 255;
  if (GetUIMState(iState)) {
    if (iState == QDUS_INITIALIZATION_COMPLETE) {
      m_bCheckUIMState = false;
      (void)GetIMSI();
      (void)GetICCID();
      StartRegistration();
      bRepeat = false;
    } else if (iState == QDUS_LOCKED) {
      // The status methods are called for what they do on the way, which is to send the PIN or PUK
      // from the settings. Whether that unlocked the card is seen on the next run, so the state
      // read here is ignored.
      if (m_iPINServiceType == PS_DMS) {
        (void)GetDMSPINStatus();
      } else if (m_iPINServiceType == PS_UIM) {
        int iCardState = 255;
        (void)GetUIMCardStatus(iCardState);
      } else {
        Warn("Invalid PIN service type: %d", m_iPINServiceType);
      }
    }
    return;
  }
  // Reached only when the DMS state query failed: the card status from UIM then decides, and the
  // IMSI is read from the card's file.
  iState = 255;
  if (!GetUIMCardStatus(iState) || iState != QDUS_INITIALIZATION_COMPLETE) return;
  m_bCheckUIMState = false;
  if (!UIMReadIMSI()) {
    unsigned short wMCC = 0, wMNC = 0;
    if (GetHomeNetwork(wMCC, wMNC)) {
      char szFormat[16];
      // The first snprintf builds the format for the second, since the width of the network code
      // depends on the country. A length of 2 gives "%03d%02d", so 262 and 1 become "26201". Only
      // this leading part of an IMSI is known here.
      snprintf(szFormat, sizeof szFormat, "%%03d%%0%dd", mu::GetMobileNetworkCodeLength(wMCC));
      char szIMSI[32];
      snprintf(szIMSI, sizeof szIMSI, szFormat, wMCC, wMNC);
      HandleIMSI(szIMSI, static_cast<int>(strlen(szIMSI)));
    }
  }
  StartRegistration();
  bRepeat = false;
}

void CQMIConnectionManagement::StartRegistration() {
  (void)EnableRoaming();
  (void)InitNetworkRegister(QNNRT_AUTOMATIC);
  // A check still waiting from an earlier start is dropped first, so that one remains and its full
  // delay counts from now.
  RemoveJob(&m_NetworkServiceTask);
  (void)ScheduleJob(1000000, "check network ready", &m_NetworkServiceTask);
}
