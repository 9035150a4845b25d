// The QMI manager's network side: operating mode, registration and the
// serving system, the data call with the modem's network interface, signal
// and technology, and the indication dispatch (see
// QMIConnectionManagement.h).
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/QMIConnectionManagement.h"
#include "messaging/hub/NetworkChangesTrigger.h"
#include "records/ConnectionParameters.h"

// Builds the modem's data connection out of QMI requests and the messages that come back. A
// request packs its values into TLVs that point at local buffers and goes out through SendMsg,
// either waiting for the reply or, with a wait of 0, leaving the outcome to a later message.
// StartNetwork leaves its transaction ID pending, HandleNetworkStartIndication keeps the call's
// handle and schedules a check, and HandleNetworkConnectionStatus then sets up the interface.
// HandleNetworkDown reverses that setup and schedules the next look at the service. The connected
// flag, the packet data handle and the pending transaction tie these steps together, so a change
// to one step must keep them in agreement.
const char* GetNasRadioInterfaceName(int iCode, int* piMask);

namespace {

// Indexed directly by the registration byte, so the bound check at the use must match the five
// entries.
const char* const kRegistrationStates[] = {"Net Not Registered", "Network Registered", "Searching Net",
                                           "Registration Denied", "Network Unknown"};
// Indexed directly by the attach byte; 1, "attached", is the value that readiness asks for.
const char* const kAttachStates[] = {"unknown", "attached", "detached"};
// Indexed by the packet service status less one, since the accepted statuses run from 1 to 4.
const char* const kConnectionStates[] = {"disconnected", "connected", "suspended", "authenticating"};
// Indexed by the bearer technology less one: a reported 10 picks entry 9, "LTE". The range check
// in GetDataBearerTechnology must follow the length of this table.
const char* const kBearerTechnologies[] = {"CDMA20001X", "1xEVDO",      "GSM",         "UMTS",
                                           "EVDO-REVA",  "Edge",        "HSDPA",       "HSUPA",
                                           "HSDPA/HSUPA", "LTE",        "EHRPD",       "HSDPA+",
                                           "HSDPA+/HSUPA", "DC-HSDPA+", "DC-HSDPA+/HSUPA"};

}  // namespace

// ---- Enabling -----------------------------------------------------------------------------------

void CQMIConnectionManagement::EnableModemScheduled(bool bEnable) {
  FUNC_STATE_ENTRY("QMICM::EMS");
  FUNC_STATE_PARAM(bEnable);
  // A repeated request changes nothing. Without connection parameters, or with the method
  // MCM_NONE, a disable is ignored just as an enable is, and the flag keeps its value.
  if (bEnable == m_bModemEnabled.load() || ParamsConfigMethodIs(MCM_NONE) || !m_pConnectionParams) return;
  // Stored before the call is ended, because HandleNetworkDown reads this flag: a down report that
  // follows a disable must not schedule another service check.
  m_bModemEnabled.store(bEnable);
  if (bEnable) {
    (void)SetOperatingMode(QDOM_ONLINE);
    ScheduleFirstCheck();
    return;
  }
  RemoveModemTasks();
  EndCallInLowPower();
}

// Ends the call at whichever stage it has reached: a start still unanswered is aborted by its
// transaction, a started call is stopped by its handle. Low power comes last, so both requests go
// out before the mode changes.
void CQMIConnectionManagement::EndCallInLowPower() {
  // The ID is kept in an int, wider than the 16-bit transaction number, so that -1 can stand for
  // no start outstanding.
  if (m_iPendingStartTransaction != -1) {
    AbortDataServiceTransaction(static_cast<unsigned short>(m_iPendingStartTransaction));
    m_iPendingStartTransaction = -1;
  }
  if (m_pCaptureDevice) m_pCaptureDevice->SetPhoneTextMessagesCapability(false);
  StopDataNetwork();
  (void)SetOperatingMode(QDOM_LOW_POWER);
}

// ---- Registration and serving system ------------------------------------------------------------

bool CQMIConnectionManagement::EnableRoaming() {
  // Roaming counts as enabled when there are no connection parameters to say otherwise.
  bool bRoaming = true;
  if (m_pConnectionParams) {
    // One lambda does the read in both cases: through the device's locked call when there is a
    // device, directly when there is none.
    auto fn = [&] { bRoaming = m_pConnectionParams->m_bRoamingEnabled; };
    if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
    else fn();
  }
  if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("%s roaming", bRoaming ? "Enable" : "Disable");
  unsigned char aValue[2];
  qmi::Put16(aValue, bRoaming ? 0x00FF : 0x0001);
  // SetRadioAccessTechnologyPreference sends the same message 0x0033; the TLV type, 0x14 here and
  // 0x11 there, decides which setting changes.
  const qmi::STLV tlv = {0x14, 2, aValue};
  return SendMsg(qmi::SVC_NAS, 0x0033, 1, &tlv, kReplyWaitMs);
}

bool CQMIConnectionManagement::InitNetworkRegister(QmiNasNetworkRegisterType eType) {
  ShowStatus("Start Network Registration");
  const unsigned char cAction = static_cast<unsigned char>(eType);
  // The TLV takes the address of cAction, so the byte has to stay in scope until SendMsg returns.
  const qmi::STLV tlv = {0x01, 1, &cAction};
  return SendMsg(qmi::SVC_NAS, 0x0022, 1, &tlv, kReplyWaitMs);
}

bool CQMIConnectionManagement::SetRadioTechnologyPreference(int iPreference) {
  if (m_pCaptureDevice)
    m_pCaptureDevice->DisplayModemStatusF("Set radio technology preference = 0x%02X", iPreference);
  // The value is three bytes long: the preference cut to 16 bits, then a single byte. Unlike the
  // access technology preference below, it is not compared with the modem's capabilities.
  unsigned char aValue[3];
  qmi::Put16(aValue, static_cast<uint16_t>(iPreference));
  aValue[2] = 1;
  const qmi::STLV tlv = {0x01, 3, aValue};
  return SendMsg(qmi::SVC_NAS, 0x002A, 1, &tlv, kReplyWaitMs);
}

bool CQMIConnectionManagement::SetRadioAccessTechnologyPreference(int iPreference) {
  // Refuses a preference with a bit outside the capabilities. With capabilities 0x0C, 0x04 passes,
  // while 0x14 leaves 0x10 after the mask and is refused. A preference of 0 passes this test.
  if ((iPreference & ~m_iRadioCapabilities) != 0) {
    Warn("Invalid radio access technology preference (0x%02X) where caps = 0x%02X.", iPreference,
         m_iRadioCapabilities);
    return false;
  }
  if (m_pCaptureDevice)
    m_pCaptureDevice->DisplayModemStatusF("Set radio access technology preference = 0x%02X", iPreference);
  unsigned char aValue[2];
  qmi::Put16(aValue, static_cast<uint16_t>(iPreference));
  const qmi::STLV tlv = {0x11, 2, aValue};
  return SendMsg(qmi::SVC_NAS, 0x0033, 1, &tlv, kReplyWaitMs);
}

// Asks for the serving system and runs the reply through the parser that also takes the
// indications, so the remembered states and the provider name are updated on the way. A failed
// request and an unknown state both give false.
bool CQMIConnectionManagement::IsServiceReady() {
  FUNC_STATE_ENTRY("QMICM::ISR");
  if (!SendMsg(qmi::SVC_NAS, 0x0024, 0, nullptr, kReplyWaitMs) || !HasUsableReply()) return false;
  // Copied because the parser may call GetPLMNName, which sends a request of its own; the reply
  // buffer could then change while this message is still being read.
  const std::vector<unsigned char> vReply(GetReply(), GetReply() + GetReplyLength());
  return ProcessServingSystemMessage(vReply.data()) == NDRS_READY;
}

CQMIConnectionManagement::ENetworkDataReadyState CQMIConnectionManagement::ProcessServingSystemMessage(
    const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("QMICM::PSSM");
  // Stays unknown when the registration TLV is missing or too short, which callers can tell apart
  // from a definite not ready.
  ENetworkDataReadyState eReady = NDRS_UNKNOWN;
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, 0x01, w);
  if (p && w > 4) {
    const int iRegistration = p[0];
    const int iAttach = p[2];
    // The last values are remembered so that the status text appears on a change and not with each
    // message. A value past the table is remembered too, but shows no text.
    if (iRegistration != m_iLastRegistrationState) {
      if (iRegistration < 5) ShowStatus(kRegistrationStates[iRegistration]);
      m_iLastRegistrationState = iRegistration;
    }
    if (iAttach != m_iLastPSAttachState) {
      if (iAttach < 3 && m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("PS %s", kAttachStates[iAttach]);
      m_iLastPSAttachState = iAttach;
    }
    // Both conditions must hold: registered (1) but detached (2) is not ready.
    eReady = iRegistration == 1 && iAttach == 1 ? NDRS_READY : NDRS_NOT_READY;
  }
  // The network codes are handled apart from readiness, so a message without this TLV leaves the
  // current codes and provider name as they were.
  p = qmi::GetMsgTlv(pMessage, 0x12, w);
  if (p && w > 3) {
    const unsigned short wMCC = qmi::Get16(p), wMNC = qmi::Get16(p + 2);
    // The codes are stored before the name is looked up. A lookup that fails is therefore not
    // repeated with the next message, but when the codes change.
    if (wMCC != m_wCurrentMCC || wMNC != m_wCurrentMNC) {
      m_wCurrentMCC = wMCC;
      m_wCurrentMNC = wMNC;
      std::string sDescription;
      // The name's length byte is at 4 and its text starts at 5, so the text fits when the length
      // is below w - 4. With w = 12 a length of 7 ends exactly at the last byte, while 8 is
      // refused and the name is requested from the modem instead.
      if (w > 4 && p[4] != 0 && p[4] < w - 4) {
        sDescription.assign(reinterpret_cast<const char*>(p + 5), p[4]);
        if (!m_pCaptureDevice || !m_pCaptureDevice->SetConnectionProviderName(sDescription.c_str())) {
          Warn("Invalid PLMN provider name from serving system message: %s",
               qmi::Hex(p + 5, sDescription.size()).c_str());
          (void)GetPLMNName(wMCC, wMNC);
        }
      } else {
        (void)GetPLMNName(wMCC, wMNC);
      }
      // The description is the one carried by the message; it is empty here when the name had to
      // be requested through GetPLMNName.
      Warn("Current PLMN: MCC=%d MNC=%d Description=\"%s\"", wMCC, wMNC, sDescription.c_str());
    }
  }
  return eReady;
}

bool CQMIConnectionManagement::GetPLMNName(unsigned short wMCC, unsigned short wMNC) {
  FUNC_STATE_ENTRY("QMICM::GPLMNN");
  // The two codes go out side by side, country code first, in the order in which the serving
  // system message delivers them.
  unsigned char aValue[4];
  qmi::Put16(aValue, wMCC);
  qmi::Put16(aValue + 2, wMNC);
  const qmi::STLV tlv = {0x01, 4, aValue};
  if (!SendMsg(qmi::SVC_NAS, 0x0044, 1, &tlv, kReplyWaitMs) || !HasUsableReply()) return false;
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x10, w);
  if (!p) return false;
  const std::wstring wsName = qmi::DecodeNameFromPLMNNameData(p, w);
  // An empty result means that no name could be decoded; the provider name set earlier then stays.
  if (wsName.empty() || !m_pCaptureDevice) return false;
  return m_pCaptureDevice->SetConnectionProviderName(wsName);
}

// ---- The data call ------------------------------------------------------------------------------

bool CQMIConnectionManagement::StartNetwork() {
  // Sends the start request and returns without waiting for the modem. True says that the request
  // went out, not that the call is up: HandleNetworkStartIndication receives the outcome.
  FUNC_STATE_ENTRY("QMICM::StNet");
  ShowStatus("Starting IP Data Network");
  const std::string sAPN = mu::WideStringToNarrow(ReadParam(&SApplicationConnectionParams::m_wsAccessPointName));
  const std::string sUser = mu::WideStringToNarrow(ReadParam(&SApplicationConnectionParams::m_wsUserName));
  const std::string sPassword = mu::WideStringToNarrow(ReadParam(&SApplicationConnectionParams::m_wsPassword));
  int iAuth = PPP_AUTH_NONE;
  if (m_pConnectionParams) {
    auto fn = [&] { iAuth = m_pConnectionParams->m_ePPPAuthType; };
    if (m_pCaptureDevice) m_pCaptureDevice->RunWithConnectionParamsLocked(fn);
    else fn();
  }
  const unsigned char cFamily = 4;
  // A setting other than PAP, CHAP or ANY, PPP_AUTH_NONE included, is sent as 0.
  const unsigned char cAuth = iAuth == PPP_AUTH_PAP ? 1 : iAuth == PPP_AUTH_CHAP ? 2 : iAuth == PPP_AUTH_ANY ? 3 : 0;
  const unsigned char cAutoconnect = 0;
  // Measured after the conversion, so in bytes: 4095 passes and 4096 is refused. The limit also
  // keeps the 16-bit casts below from cutting a length.
  if (sAPN.size() > 0xFFF || sUser.size() > 0xFFF || sPassword.size() > 0xFFF) {
    Warn("Access point, user name or password setting too long: no data call.");
    return false;
  }
  // The TLVs point into the strings and bytes above, which must live until SendMsg returns. An
  // empty setting still goes out, as a TLV of length 0.
  const qmi::STLV aTLVs[6] = {{0x19, 1, &cFamily},
                              {0x14, static_cast<uint16_t>(sAPN.size()), sAPN.data()},
                              {0x17, static_cast<uint16_t>(sUser.size()), sUser.data()},
                              {0x18, static_cast<uint16_t>(sPassword.size()), sPassword.data()},
                              {0x16, 1, &cAuth},
                              {0x33, 1, &cAutoconnect}};
  if (!SendMsg(qmi::SVC_WDS, 0x0020, 6, aTLVs, 0)) return false;
  // Read directly after the send, before another message of this service can move the number on.
  // EndCallInLowPower needs it to abort a start that has had no answer.
  m_iPendingStartTransaction = m_TransactionIDs[qmi::SVC_WDS];
  return true;
}

// Settles a start request, whether the message came as a response or as an indication. A
// successful start does not yet count as connected; the scheduled check has to confirm the status
// first.
void CQMIConnectionManagement::HandleNetworkStartIndication(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("QMICM::HNSI");
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, 0x01, w);
  // Kept for StopDataNetwork, which names the call by this handle. A TLV of another length leaves
  // the earlier handle in place.
  if (p && w == 4) m_dwPacketDataHandle = qmi::Get32(p);
  // The request has its answer, good or bad, so there is nothing left to abort.
  m_iPendingStartTransaction = -1;
  p = qmi::GetMsgTlv(pMessage, 0x10, w);
  // A two-byte TLV 0x10 marks a failed start. HandleNetworkDown then schedules the service recheck
  // from which a new attempt can follow.
  if (p && w == 2) {
    if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("Net Start Err %d", qmi::Get16(p));
    HandleNetworkDown();
    return;
  }
  ShowStatus("Network Started");
  // An earlier check is dropped first, so that the new one is timed from this start.
  RemoveJob(&m_ConnectionTask);
  (void)ScheduleJob(1000000, "check connection", &m_ConnectionTask);
}

// Turns a status into connection state for both the polled check and the indication. bRepeat tells
// the caller to look again; it stays false for a disconnect, because HandleNetworkDown arranges
// its own recheck.
void CQMIConnectionManagement::HandleNetworkConnectionStatus(int iStatus, bool& bRepeat) {
  bRepeat = false;
  if (iStatus == QWCS_DISCONNECTED) {
    HandleNetworkDown();
    return;
  }
  // A status that is neither connected nor disconnected leaves the connection as it is and asks
  // for another look.
  if (iStatus != QWCS_CONNECTED) {
    bRepeat = true;
    return;
  }
  // A repeated connected status must not set up the interface or schedule the jobs a second time.
  if (m_bNetworkConnected) return;
  // The addresses come before the flag: if they can't be fetched, the flag is still false and the
  // next check goes through the whole setup again.
  if (!GetConnectionSettings()) {
    bRepeat = true;
    return;
  }
  m_bNetworkConnected = true;
  if (m_pCaptureDevice) {
    if (m_pConnectionParams) m_pCaptureDevice->HandleModemConnectionIPAddress(m_strIPAddress, *m_pConnectionParams);
    m_pCaptureDevice->SetPhoneTextMessagesCapability(true);
  }
  if (m_pModemInterface)
    m_pModemInterface->SetupNetwork(m_strIPAddress.c_str(), m_strDNS1.c_str(), m_strDNS2.c_str(),
                                    m_strGateway.c_str(), m_strSubnetMask.c_str());
  // Told last, once the interface has been given its addresses.
  if (m_pNetworkScanner) m_pNetworkScanner->HandleNetworkChanges();
  (void)ScheduleJob(20000000, "check data technology", &m_QualityTask);
  (void)ScheduleJob(2000000, "check SMS queue", &m_SMSQueueTask);
}

// Returns 1 to 4, or 0 when the TLV is missing, has the wrong length or holds a value outside that
// range.
int CQMIConnectionManagement::GetPacketServiceStatus(const void* pMessage) {
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, 0x01, w);
  if (!p) {
    Warn("Missing packet service status TLV.");
    return 0;
  }
  if (w != 1) {
    Warn("Invalid packet service status TLV length: %d [Status=%s]", w, qmi::Hex(p, w).c_str());
    return 0;
  }
  if (p[0] < 1 || p[0] > 4) return 0;
  // Status 2 picks entry 1, "connected".
  if (m_pCaptureDevice) m_pCaptureDevice->DisplayModemStatusF("Data %s", kConnectionStates[p[0] - 1]);
  return p[0];
}

int CQMIConnectionManagement::QueryPacketServiceStatus() {
  FUNC_STATE_ENTRY("QMICM::GPSS");
  if (!SendMsg(qmi::SVC_WDS, 0x0022, 0, nullptr, kReplyWaitMs) || !HasUsableReply()) return 0;
  return GetPacketServiceStatus(GetReply());
}

// The polled way into the status handling; the job that runs it gets bRepeat back and so learns
// whether to run again.
void CQMIConnectionManagement::CheckNetworkConnection(bool& bRepeat) {
  HandleNetworkConnectionStatus(QueryPacketServiceStatus(), bRepeat);
}

void CQMIConnectionManagement::ProcessPacketServiceStatusIndication(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("QMICM::PPSSI");
  bool bRepeat = false;
  HandleNetworkConnectionStatus(GetPacketServiceStatus(pMessage), bRepeat);
  // An indication arrives once and has no job behind it that could repeat, so a wish for another
  // look becomes a scheduled check here.
  if (!bRepeat) return;
  RemoveJob(&m_ConnectionTask);
  (void)ScheduleJob(1000000, "recheck packet service", &m_ConnectionTask);
}

// True means that a usable reply came, not that it held all five addresses. An address whose TLV
// is missing or not four bytes long keeps its earlier text.
bool CQMIConnectionManagement::GetConnectionSettings() {
  FUNC_STATE_ENTRY("QMICM::GCS");
  unsigned char aMask[4];
  qmi::Put32(aMask, 0x310);
  const qmi::STLV tlv = {0x10, 4, aMask};
  if (!SendMsg(qmi::SVC_WDS, 0x002D, 1, &tlv, kReplyWaitMs) || !HasUsableReply()) return false;
  // Pairs each TLV type with the member it fills and its log text; another four-byte address needs
  // just one more row, if the requested mask covers it.
  struct SSetting {
    unsigned char cType;
    std::string* pText;
    const char* szFormat;
  } const aSettings[] = {{0x1E, &m_strIPAddress, "QMI IP Address: %s"},
                         {0x15, &m_strDNS1, "QMI DNS1 Address: %s"},
                         {0x16, &m_strDNS2, "QMI DNS2 Address: %s"},
                         {0x20, &m_strGateway, "QMI Gateway Address: %s"},
                         {0x21, &m_strSubnetMask, "QMI Gateway Subnet Mask: %s"}};
  for (const SSetting& setting : aSettings) {
    unsigned short w = 0;
    const unsigned char* p = GetReplyTlv(setting.cType, w);
    if (!p || w != 4) continue;
    *setting.pText = qmi::IP4LEToString(qmi::Get32(p));
    Warn(setting.szFormat, setting.pText->c_str());
  }
  return true;
}

// Undoes the setup if there was one, and in either case looks for service again while the modem is
// enabled. A failed start arrives here unconnected and so goes straight to the recheck.
void CQMIConnectionManagement::HandleNetworkDown() {
  FUNC_STATE_ENTRY("QMICM::HND");
  if (m_bNetworkConnected) {
    // Cleared before the teardown, so that a further down report skips it.
    m_bNetworkConnected = false;
    RemoveJob(&m_QualityTask);
    RemoveJob(&m_SMSQueueTask);
    if (m_pModemInterface) m_pModemInterface->NetworkDown();
    StopDataNetwork();
    if (m_pCaptureDevice) m_pCaptureDevice->SetPhoneTextMessagesCapability(false);
    if (m_pNetworkScanner) m_pNetworkScanner->HandleNetworkChanges();
  }
  // Several down reports in a row leave one recheck, timed from the last of them.
  RemoveJob(&m_NetworkServiceTask);
  if (m_bModemEnabled.load()) (void)ScheduleJob(1000000, "recheck network service", &m_NetworkServiceTask);
}

void CQMIConnectionManagement::StopDataNetwork() {
  // A handle of 0 means that there is no call to stop. The handle is zeroed below whatever the
  // send gives, so a second stop sends nothing.
  if (m_dwPacketDataHandle == 0) return;
  Warn("Stopping data network");
  unsigned char aHandle[4];
  qmi::Put32(aHandle, m_dwPacketDataHandle);
  const qmi::STLV tlv = {0x01, 4, aHandle};
  (void)SendMsg(qmi::SVC_WDS, 0x0021, 1, &tlv, 0);
  m_dwPacketDataHandle = 0;
}

void CQMIConnectionManagement::AbortDataServiceTransaction(unsigned short wTransaction) {
  unsigned char aValue[2];
  qmi::Put16(aValue, wTransaction);
  const qmi::STLV tlv = {0x01, 2, aValue};
  (void)SendMsg(qmi::SVC_WDS, 0x0002, 1, &tlv, 0);
}

bool CQMIConnectionManagement::ResetData() { return SendMsg(qmi::SVC_WDS, 0x0000, 0, nullptr, kReplyWaitMs); }

// ---- Signal and technology ----------------------------------------------------------------------

bool CQMIConnectionManagement::GetDataBearerTechnology() {
  FUNC_STATE_ENTRY("QMICM::GDBT");
  if (!SendMsg(qmi::SVC_WDS, 0x0037, 0, nullptr, kReplyWaitMs) || !HasUsableReply()) return false;
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x01, w);
  if (!p || w != 1) return false;
  // The technology is passed on when it changes. A value outside 1 to 15 is remembered, but the
  // technology set before stays in place.
  if (p[0] != m_iLastDataBearerTechnology) {
    m_iLastDataBearerTechnology = p[0];
    if (p[0] >= 1 && p[0] <= 15) SetConnectionTechnology(kBearerTechnologies[p[0] - 1]);
  }
  return true;
}

bool CQMIConnectionManagement::GetRSSI() {
  FUNC_STATE_ENTRY("QMICM::GRSSI");
  unsigned char aMask[2];
  qmi::Put16(aMask, 1);
  const qmi::STLV tlv = {0x10, 2, aMask};
  if (!SendMsg(qmi::SVC_NAS, 0x0020, 1, &tlv, kReplyWaitMs) || !HasUsableReply()) return false;
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x11, w);
  // Byte 2 is the one read below, so at least three bytes are needed.
  if (!p || w <= 2) return false;
  const int iStrength = qmi::SignalStrengthFromRSSI(p[2]);
  // A negative result marks a reading that can't be converted; the last signal strength then
  // stays.
  if (iStrength < 0) {
    Warn("Invalid signal strength: %d", p[2]);
    return false;
  }
  SetSignalStrength(iStrength);
  return true;
}

void CQMIConnectionManagement::SetSignalEventReport() {
  static const unsigned char s_aThresholds[7] = {0x01, 0x05, 0x83, 0x96, 0x9C, 0xA3, 0xAA};
  // Sent without waiting. The reports come back later as NAS indications with the same number,
  // 0x0002, and go to ProcessNetworkSignalEventReport.
  const qmi::STLV tlv = {0x10, 7, s_aThresholds};
  (void)SendMsg(qmi::SVC_NAS, 0x0002, 1, &tlv, 0);
}

void CQMIConnectionManagement::RegisterSignalIndications() {
  const unsigned char cOn = 1;
  const qmi::STLV tlv = {0x19, 1, &cOn};
  (void)SendMsg(qmi::SVC_NAS, 0x0003, 1, &tlv, 0);
}

// Logs what the report carries and changes no state; the displayed strength comes from GetRSSI.
// The five TLVs are independent of each other, and an absent one is skipped.
void CQMIConnectionManagement::ProcessNetworkSignalEventReport(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("QMICM::PNSER");
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, 0x10, w);
  if (p) {
    if (w == 2)
      Warn("Network signal strength event: strength %d interface %s", static_cast<signed char>(p[0]),
           GetNasRadioInterfaceName(p[1], nullptr));
    else
      Warn("Network signal strength event length %d", w);
  }
  p = qmi::GetMsgTlv(pMessage, 0x11, w);
  if (p && w >= 1) {
    // One count byte is followed by records of five bytes: a length of 11 gives (11 - 1) / 5 = 2,
    // which must equal the count. This check keeps the loop below inside the TLV.
    if ((w - 1) / 5 != p[0]) {
      Warn("Network RF bands event length %d [0]=%d", w, p[0]);
    } else {
      for (int i = 0; i < p[0]; ++i) {
        // Records start at offsets 1, 6, 11 and so on, each with the interface in one byte, then
        // band and channel in two bytes each.
        const unsigned char* q = p + 1 + 5 * i;
        Warn("RF interface %s band %d channel %d", GetNasRadioInterfaceName(q[0], nullptr), qmi::Get16(q + 1),
             qmi::Get16(q + 3));
      }
    }
  }
  p = qmi::GetMsgTlv(pMessage, 0x12, w);
  if (p) {
    if (w == 3) Warn("Network registration reject cause: %d", qmi::Get16(p + 1));
    else Warn("Network registration reject reason length %d", w);
  }
  p = qmi::GetMsgTlv(pMessage, 0x13, w);
  if (p) {
    if (w == 2) Warn("Network RSSI event: %s %d", GetNasRadioInterfaceName(p[1], nullptr), p[0]);
    else Warn("Network RSSI event length %d", w);
  }
  p = qmi::GetMsgTlv(pMessage, 0x14, w);
  if (p) {
    if (w == 2) Warn("Network ECIO event: %s %d", GetNasRadioInterfaceName(p[1], nullptr), p[0]);
    else Warn("Network ECIO event length %d", w);
  }
}

void CQMIConnectionManagement::SendModemATCommands() {
  const std::wstring wsCommands = ReadParam(&SApplicationConnectionParams::m_wsModemCommand);
  // With no commands configured the AT connection is not even requested.
  if (wsCommands.empty() || !m_pModemInterface) return;
  IConnection* pOpened = m_pModemInterface->GetATConnection();
  // The smart pointer must take its own reference before the given one is released, or the
  // connection could go away before the commands are sent.
  CStickyPtr<IConnection> pAT(pOpened);
  if (pOpened) pOpened->Release();  // the one the interface gave
  if (pAT) SendModemCommands(pAT.Get(), wsCommands);
}

// ---- Incoming messages --------------------------------------------------------------------------

void CQMIConnectionManagement::HandleQMIResponseAndIndication(const unsigned char* pMessage) {
  // StartNetwork does not wait for its reply, so the response is picked up here. Requests sent
  // with a wait read theirs through GetReply.
  if (qmi::Service(pMessage) == qmi::SVC_WDS && qmi::MessageID(pMessage) == 0x0020)
    HandleNetworkStartIndication(pMessage);
}

void CQMIConnectionManagement::LogUnknownIndication(const unsigned char* pMessage) {
  Warn("QMI Indication from service %d message 0x%04X: %s", qmi::Service(pMessage), qmi::MessageID(pMessage),
       qmi::TLVAreaHex(pMessage).c_str());
}

// Dispatches by service and then by message number. A handled message returns from its case; a
// break leads to the log of unknown indications, so a new handler has to return as well.
void CQMIConnectionManagement::HandleQMIIndication(const unsigned char* pMessage) {
  const int iService = qmi::Service(pMessage);
  const int iMessage = qmi::MessageID(pMessage);
  switch (iService) {
    case qmi::SVC_WDS:
      if (iMessage == 0x0020) return HandleNetworkStartIndication(pMessage);
      if (iMessage == 0x0022) return ProcessPacketServiceStatusIndication(pMessage);
      break;
    case qmi::SVC_NAS:
      if (iMessage == 0x0002) return ProcessNetworkSignalEventReport(pMessage);
      // The readiness is not needed here; the call is made for the states and the provider name
      // that it updates.
      if (iMessage == 0x0024) return (void)ProcessServingSystemMessage(pMessage);
      if (iMessage == 0x0051)
        return CXMLLogMessage::SendSevereText(m_pXMLLogger, IBaseLogger::Status, L"Signal information.");
      if (iMessage == 0x0100)
        return CXMLLogMessage::SendSevereText(m_pXMLLogger, IBaseLogger::Status,
                                              L"Modem indication: data transmission is on.");
      if (iMessage == 0x0101)
        return CXMLLogMessage::SendSevereText(m_pXMLLogger, IBaseLogger::Warning,
                                              L"Modem indication: data transmission is off.");
      break;
    case qmi::SVC_WMS:
      if (iMessage == 0x0001) return ProcessMessagingReport(pMessage);
      break;
    case qmi::SVC_PDS:
      // Two services deliver positions to one handler; the second argument differs between them,
      // 0x10 here and 0x01 for SVC_LOC.
      if (iMessage == 0x0001) return ProcessPositionReport(pMessage, 0x10);
      if (iMessage == 0x0020) return ProcessGPSServiceStateReport(pMessage);
      if (iMessage == 0x0060) return ShowStatus("GPS is ready!");
      if (iMessage == 0x0062)
        return CXMLLogMessage::SendSevereText(m_pXMLLogger, IBaseLogger::Warning, L"Location error report event.");
      break;
    case qmi::SVC_LOC:
      if (iMessage == 0x0026) return ProcessPositionReport(pMessage, 0x01);
      break;
    case qmi::SVC_TS:
      if (iMessage == 0x0022) return ProcessTemperatureSensorReport(pMessage);
      break;
    default:
      break;
  }
  LogUnknownIndication(pMessage);
}
