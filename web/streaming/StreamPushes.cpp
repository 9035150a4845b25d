// Pushes to outside servers (see StreamPushes.h).
#include "web/streaming/StreamPushes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "core/FunctionState.h"
#include "core/Scheduler.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/GuestClientConnections.h"
#include "records/MonitorIdentification.h"
#include "web/streaming/GuestMonitorChannelsMap.h"
#include "web/streaming/RTPPortPair.h"
#include "web/streaming/RTSPServer.h"

namespace {

constexpr size_t kShortestAddress = 8;
// The RTMP message type of an AMF0 command. HandleRTMPServerMessage reads the payload of this type
// alone and lets the others pass.
constexpr uint8_t kCommandMessage = 20;
// How often the ANNOUNCE job looks for the description (microseconds).
constexpr long long kAnnouncePoll = 50000;

// One scheme decides both how the channel formats its media and how the connection talks to the
// server. The port applies only when the address names none.
struct SSchemeRow {
  const char* szScheme;
  CGuestMonitorChannel::EMediaStreamFormat eChannelFormat;
  EConnectionFormat eConnectionFormat;
  int iDefaultPort;
};

// The schemes are written in lower case because ParsePushAddress lowers the address's scheme
// before comparing. A new row also needs a case in that function's switch, or it falls to the
// default one, which takes the whole path as the stream name.
constexpr SSchemeRow kSchemes[] = {
    {"rtmp", CGuestMonitorChannel::MSF_RTMP, CF_RTMP, 1935},
    {"rtsp", CGuestMonitorChannel::MSF_RTSP, CF_RTSP, 554},
    {"http", CGuestMonitorChannel::MSF_HTTP_FLV, CF_HTTP, 80},
};

// The character goes through unsigned char because tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A decimal port of 1..65535 spanning the whole text; 0 otherwise.
int PortNumber(const std::string& sText) {
  // Five digits at most keep the sum at 99999 or less, so the int cannot overflow before the range
  // check. "70000" passes here and is refused at the end; "0" yields 0 and so reads as a refusal
  // too.
  if (sText.empty() || sText.size() > 5) return 0;
  int iPort = 0;
  for (char c : sText) {
    if (c < '0' || c > '9') return 0;
    iPort = iPort * 10 + (c - '0');
  }
  return iPort <= 65535 ? iPort : 0;
}

// The text of an AMF0 string property of an object value; empty when absent.
std::string StringProperty(const SRTMPValue& value, const char* szName) {
  // A value that is no object, a missing property and one of another type all give the empty text,
  // so callers can compare the result without telling these cases apart.
  if (value.m_eType != SRTMPValue::RVT_OBJECT || !value.m_pObject) return std::string();
  const SRTMPValue* pFound = value.m_pObject->Find(szName);
  return pFound && pFound->m_eType == SRTMPValue::RVT_STRING ? pFound->m_sString : std::string();
}

}  // namespace

namespace streaming {

bool ParsePushAddress(const std::string& sAddress, SPushAddress& address) {
  address = SPushAddress();
  if (sAddress.size() < kShortestAddress) return false;
  const size_t nSchemeEnd = sAddress.find("://");
  if (nSchemeEnd == std::string::npos) return false;
  const std::string sScheme = Lower(sAddress.substr(0, nSchemeEnd));
  const SSchemeRow* pRow = nullptr;
  for (const SSchemeRow& row : kSchemes)
    if (sScheme == row.szScheme) pRow = &row;
  if (!pRow) return false;
  std::string sKept = sAddress;  // without the user part
  size_t nHost = nSchemeEnd + 3;
  // Whichever of the three marks comes first decides what the text before it is. An "@" counts as
  // the end of a user only when no ":" or "/" precedes it, so an "@" inside the path does no harm,
  // and "bob:pw@host" is not read as user and password: "bob" becomes the host and "pw@host" fails
  // as a port.
  size_t nEnd = sKept.find_first_of("@:/", nHost);
  if (nEnd == std::string::npos) return false;
  if (sKept[nEnd] == '@') {
    address.m_bHasUser = true;
    address.m_sUser = sKept.substr(nHost, nEnd - nHost);
    // Cutting out the user together with its "@" leaves nHost pointing at the host's first
    // character, while nEnd is stale and has to be searched again. It also keeps the user out of
    // the RTSP stream name, which is taken from sKept.
    sKept.erase(nHost, nEnd - nHost + 1);
    nEnd = sKept.find_first_of(":/", nHost);
    if (nEnd == std::string::npos) return false;
  }
  address.m_sHost = sKept.substr(nHost, nEnd - nHost);
  if (address.m_sHost.empty()) return false;
  // Without a port the host ends at the "/" where the path begins. With one, the path begins at
  // the next "/" and the port is the text between, so "host:/x" has an empty port text and is
  // refused rather than given the default.
  size_t nPath = nEnd;
  address.m_iPort = pRow->iDefaultPort;
  if (sKept[nEnd] == ':') {
    nPath = sKept.find('/', nEnd + 1);
    if (nPath == std::string::npos) return false;
    address.m_iPort = PortNumber(sKept.substr(nEnd + 1, nPath - nEnd - 1));
    if (address.m_iPort <= 0) return false;
  }
  address.m_eChannelFormat = pRow->eChannelFormat;
  address.m_eConnectionFormat = pRow->eConnectionFormat;
  const std::string sPath = sKept.substr(nPath);  // from the "/"
  switch (pRow->eChannelFormat) {
    case CGuestMonitorChannel::MSF_RTMP: {
      // For "/live/cam/x" the second slash is at 5 and the third at 9: the application is the 4
      // characters from 1, "live", and the stream name the 3 from 6, "cam". What follows the third
      // slash is dropped. "/live" alone has no second slash and leaves the stream name empty.
      const size_t nSecond = sPath.find('/', 1);
      address.m_sApplication = sPath.substr(1, nSecond == std::string::npos ? std::string::npos : nSecond - 1);
      address.m_sTcUrl = sScheme + "://" + address.m_sHost + ":" + std::to_string(address.m_iPort) + "/" +
                         address.m_sApplication;
      if (nSecond != std::string::npos) {
        const size_t nThird = sPath.find('/', nSecond + 1);
        address.m_sStreamName =
            sPath.substr(nSecond + 1, nThird == std::string::npos ? std::string::npos : nThird - nSecond - 1);
      }
      break;
    }
    case CGuestMonitorChannel::MSF_RTSP:
      // RTSP requests name the whole address, so it is kept as written, port and letter case
      // included, with only the user taken out.
      address.m_sStreamName = sKept;
      break;
    default:
      address.m_sStreamName = sPath;
      break;
  }
  return true;
}

}  // namespace streaming

// ---- The push the behaviour holds ----

// What a push reaches of the pushes: cleared when they go, so that a push
// the behaviour ends late touches nothing.
struct SPushesLink {
  // Held for the whole of a call into the pushes, not just while the pointer is read. The
  // destructor of CStreamPushes takes it as well and therefore waits until such a call is out.
  CMutualExclusion m_mtx;
  CStreamPushes* m_pPushes GUARDED_BY(m_mtx) = nullptr;
};

namespace {

// The handle given to the behaviour. It knows its push only by channel ID, so a second Disconnect
// finds no record and does nothing, and it may outlive the CStreamPushes that made it.
class CStreamPush : public IDisconnectable {
 public:
  CStreamPush(std::shared_ptr<SPushesLink> pLink, int iChannelID)
      : m_pLink(std::move(pLink)), m_iChannelID(iChannelID) {}
  void Disconnect() override {
    // The link's mutex is the outermost lock: EndPush takes m_mtx and then the conversation mutex
    // beneath it. Code that holds either of those must not take the link's mutex, or the two
    // orders could deadlock.
    CMutexProtection lock(m_pLink->m_mtx);
    if (m_pLink->m_pPushes) m_pLink->m_pPushes->EndPush(m_iChannelID);
  }

 private:
  const std::shared_ptr<SPushesLink> m_pLink;
  const int m_iChannelID;
};

}  // namespace

// Sends a push's ANNOUNCE once the distribution made the description.
struct SAnnounceTask final : public IScheduledTask {
  SAnnounceTask(std::shared_ptr<SPushesLink> pLink, int iChannelID)
      : m_pLink(std::move(pLink)), m_iChannelID(iChannelID) {}
  // SendAnnounce returns true when there is nothing left to do, so its negation asks for another
  // round. Once the pushes are gone the pointer is null and the job ends.
  void TimeArrived(IScheduler*, void*, int, bool& bReschedule) override {
    FUNC_STATE_ENTRY("SAT::TA");
    {
      CMutexProtection lock(m_pLink->m_mtx);
      bReschedule = m_pLink->m_pPushes && !m_pLink->m_pPushes->SendAnnounce(m_iChannelID);
    }
    // The job owns itself and must go only after the lock's scope has closed: deleting it may drop
    // the last reference to the link, and with it the mutex that would still be locked.
    if (!bReschedule) delete this;
  }
  // The other end of the job's life: when the scheduler gives it up, TimeArrived does not get to
  // delete it.
  void Abort(IScheduler*, void*, int) override { delete this; }

  const std::shared_ptr<SPushesLink> m_pLink;
  const int m_iChannelID;
};

CStreamPushes::CStreamPushes(IGuestClientConnections* pClients, CGuestMonitorChannelsMap* pMap,
                             std::function<CStickyPtr<IXMLLogger>()> fnLogger, SRTSPPushServices rtsp)
    : m_pClients(pClients),
      m_pMap(pMap),
      m_fnLogger(std::move(fnLogger)),
      m_RTSP(std::move(rtsp)),
      m_pLink(std::make_shared<SPushesLink>()) {
  CMutexProtection lock(m_pLink->m_mtx);
  m_pLink->m_pPushes = this;
}

CStreamPushes::~CStreamPushes() {
  {
    // Clearing the link comes first. From here on a late Disconnect or announce job sees null, and
    // one already running has finished before the lock is granted, so the members below are torn
    // down with nobody inside through the link.
    CMutexProtection lock(m_pLink->m_mtx);
    m_pLink->m_pPushes = nullptr;
  }
  std::map<int, SPush> mapLeft;
  {
    CMutexProtection lock(m_mtx);
    // The records are swapped out so that their connections and port pairs are released after
    // m_mtx is free. Releasing them can run other code, and m_mtx is a leaf lock.
    mapLeft.swap(m_mapPushes);
  }
}

// The logger is asked for anew at each call, and the temporary pointer lasts until the whole
// statement is done. Call this with m_mtx released, as the handlers here do.
void CStreamPushes::Log(IBaseLogger::Severity eSeverity, const wchar_t* wszText) {
  CXMLLogMessage::SendSevereText(m_fnLogger ? m_fnLogger().Get() : nullptr, eSeverity, wszText);
}

// The order is: parse the address, bind ports, set up the channel, enter it in the map, open the
// connection, then record the push. The ID from the map ties it all together, being also the
// connection's guest monitor ID and the key in m_mapPushes. The dialogue itself is started later
// by the connect handlers.
IDisconnectable* CStreamPushes::StartStreamingToServer(INetworkConnectionsProvider* pProvider,
                                                       const std::string& sAddress, int iDeviceID,
                                                       int iVideoChannel, int iAudioChannel,
                                                       const std::wstring& wsUserName,
                                                       const std::wstring& wsPassword,
                                                       ETransportLayerProtocol eProtocol) {
  FUNC_STATE_ENTRY("SP::SSTS");
  if (!m_pClients || !m_pMap || !pProvider) return nullptr;
  SPushAddress address;
  if (!streaming::ParsePushAddress(sAddress, address)) return nullptr;
  // The HTTP form only sends its HEAD request.
  const bool bRTSP = address.m_eChannelFormat == CGuestMonitorChannel::MSF_RTSP;
  if (bRTSP && (!m_RTSP.m_pRTSP || !m_RTSP.m_fnScheduler)) {
    Log(IBaseLogger::Error, L"No RTSP services for pushes: output stream not started");
    return nullptr;
  }
  // RTSP over UDP: each track's RTP leaves from the even port its SETUP
  // names, a pair of this push's own.
  const bool bRTSPOverUDP = bRTSP && eProtocol == TLP_UDP;
  std::unique_ptr<CRTPPortPair> pAudioPorts, pVideoPorts;
  // Both pairs are bound before a channel exists, whichever tracks the device turns out to have.
  // The unique pointers close what was bound on each early return, until the pairs move into the
  // push's record.
  if (bRTSPOverUDP) {
    pAudioPorts = CRTPPortPair::Bind(pProvider);
    pVideoPorts = pAudioPorts ? CRTPPortPair::Bind(pProvider) : nullptr;
    if (!pVideoPorts) {
      Log(IBaseLogger::Error, L"No UDP ports for the RTSP push: output stream not started");
      return nullptr;
    }
  }
  CStickyPtr<IXMLLogger> pLogger = m_fnLogger ? m_fnLogger() : CStickyPtr<IXMLLogger>();
  auto* pChannel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
  CStickyScope channelScope(pChannel);
  pChannel->SetSource(iDeviceID, iVideoChannel, iAudioChannel);
  pChannel->SetLogger(pLogger.Get());
  pChannel->SetStreamFormat(address.m_eChannelFormat);
  // Other protocols leave the channel's own setting alone for RTMP and HTTP. For RTSP the next
  // line decides in any case: UDP if asked for, otherwise TCP, so TLP_ANY means TCP there.
  if (eProtocol == TLP_TCP || eProtocol == TLP_UDP) pChannel->SetTransportLayerProtocol(eProtocol);
  if (bRTSP) pChannel->SetTransportLayerProtocol(bRTSPOverUDP ? TLP_UDP : TLP_TCP);
  if (bRTSPOverUDP) {
    // The senders stay with the channel across the push's reconnections;
    // each SETUP answer aims them at the server's ports.
    pChannel->SetTargetAudioPacketsSender(pAudioPorts->NewSender());
    pChannel->SetTargetVideoPacketsSender(pVideoPorts->NewSender());
  }
  const int iID = m_pMap->AddGuestMonitorChannel(pChannel);
  if (iID <= 0) return nullptr;
  if (address.m_sStreamName.empty() && !bRTSP)
    CXMLLogMessage::SendSevereText(pLogger.Get(), IBaseLogger::Error,
                                   L"RTMP address must contain both app and obj");
  pChannel->SetStreamName(address.m_sStreamName);
  CMonitorIdentification identification;
  // The argument is only the fallback: a user named in the address replaces it below. The password
  // comes from the argument alone, as the address form has no place for one.
  identification.m_wsUserName = wsUserName;
  if (address.m_bHasUser)
    (void)mu::ConvertString(address.m_sUser.data(), static_cast<int>(address.m_sUser.size()),
                            identification.m_wsUserName);
  identification.m_wsPassword = wsPassword;
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Connecting client stream",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Address", address.m_sHost);
                                 message.AddParameter(L"Port", address.m_iPort);
                                 message.AddParameter(L"Format", static_cast<int>(address.m_eConnectionFormat));
                                 message.AddParameter(L"User", identification.m_wsUserName);
                                 message.AddParameter(L"Monitor channel ID", iID);
                               });
  CRTSPPushDialogue::SSetup rtspSetup;
  if (bRTSP) {
    rtspSetup.m_sStreamName = address.m_sStreamName;
    rtspSetup.m_eProtocol = bRTSPOverUDP ? TLP_UDP : TLP_TCP;
    if (bRTSPOverUDP) {
      rtspSetup.m_iAudioClientPort = pAudioPorts->GetRTPPort();
      rtspSetup.m_iVideoClientPort = pVideoPorts->GetRTPPort();
    }
    (void)mu::ConvertString(identification.m_wsUserName.data(), static_cast<int>(identification.m_wsUserName.size()),
                            rtspSetup.m_sUser);
    (void)mu::ConvertString(wsPassword.data(), static_cast<int>(wsPassword.size()), rtspSetup.m_sPassword);
  }
  CMessagingConnnectionContext* pContext = nullptr;
  // The call returns the counted reference and, through pContext, the plain pointer to the same
  // connection. The record stores both, because the plain one is good only as long as the
  // reference is held. The channel's send ring goes along so that the connection sends what is put
  // there.
  CStickyPtr<IDisconnectable> pHeld = m_pClients->StartGuestClientContext(
      pProvider, address.m_sHost.c_str(), address.m_iPort, address.m_eConnectionFormat, &identification,
      static_cast<uint32_t>(iID), pChannel->GetSendRing(), &pContext);
  identification.Reset();  // the password is overwritten
  if (!pHeld || !pContext) {
    (void)m_pMap->RemoveChannelByID(iID);
    return nullptr;
  }
  pChannel->SetConnectionContext(pContext);
  (void)pChannel->AddUseCount(1);
  {
    CMutexProtection lock(m_mtx);
    // The index operator creates the record here. Elsewhere a record may have been ended in the
    // meantime, so code that takes the lock again should use find, lest it bring back an empty
    // one.
    SPush& push = m_mapPushes[iID];
    push.m_pHeld = pHeld;
    push.m_pContext = pContext;
    push.m_sApplication = address.m_sApplication;
    push.m_sTcUrl = address.m_sTcUrl;
    push.m_sStreamName = address.m_sStreamName;
    if (bRTSP) {
      // Having a dialogue is what marks a record as an RTSP push; the RTSP handlers treat a record
      // without one as no push of theirs.
      push.m_pDialogue = std::make_unique<CRTSPPushDialogue>(m_RTSP.m_fnDigest);
      push.m_RTSPSetup = rtspSetup;
      push.m_pAudioPorts = std::move(pAudioPorts);
      push.m_pVideoPorts = std::move(pVideoPorts);
    }
  }
  // Only this local copy is overwritten. The record keeps its own in m_RTSPSetup, since each
  // reconnection needs the password again to start the dialogue.
  std::fill(rtspSetup.m_sPassword.begin(), rtspSetup.m_sPassword.end(), '\0');
  auto* pPush = new AutoDeleteThreadObjectImpl<CStreamPush>(m_pLink, iID);
  pPush->AddRef();
  return pPush;
}

// The ID alone is not enough: the record found must also hold this very context. The scan covers a
// context whose guest ID was cleared when its connection ended, which is the case at a
// reconnection.
int CStreamPushes::FindPush_Unprotected(CMessagingConnnectionContext* pContext) {
  m_mtx.AssertHeld();
  const int iGuest = static_cast<int>(pContext->GetGuestMonitorID());
  auto it = m_mapPushes.find(iGuest);
  if (iGuest > 0 && it != m_mapPushes.end() && it->second.m_pContext == pContext) return iGuest;
  // The push holds its context, so the address names no other object.
  for (const auto& entry : m_mapPushes)
    if (entry.second.m_pContext == pContext) return entry.first;
  return 0;
}

void CStreamPushes::BindChannel(CMessagingConnnectionContext* pContext, CGuestMonitorChannel* pChannel, int iID) {
  // A reconnection: the hub let the channel go with the old connection.
  if (pContext->GetGuestMonitorID() != static_cast<uint32_t>(iID)) {
    // The ID and the use count are restored together. When the context still carries the ID,
    // neither is touched, so a connection does not count the channel twice.
    pContext->SetGuestMonitorID(static_cast<uint32_t>(iID));
    (void)pChannel->AddUseCount(1);
  }
  // Nothing of the last connection's media may go out ahead of the dialogue.
  pChannel->SetState(CGuestMonitorChannel::GMCS_SET_UP);
  pChannel->GetSendRing()->Reset();
  pChannel->SetConnectionContext(pContext);
}

bool CStreamPushes::HandleRTMPClientConnect(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("SP::HRCC");
  pContext->GetConversationMutex().AssertHeld();
  std::string sApplication, sTcUrl;
  int iID = 0;
  {
    CMutexProtection lock(m_mtx);
    iID = FindPush_Unprotected(pContext);
    if (iID == 0) {
      // Logged below with the lock released.
    } else {
      SPush& push = m_mapPushes[iID];
      // The stage is set before "connect" goes out, so the server's "_result" finds the stage it
      // is matched against. The texts are copied so that sending happens with m_mtx released.
      push.m_eStage = RPS_CONNECT_SENT;
      sApplication = push.m_sApplication;
      sTcUrl = push.m_sTcUrl;
    }
  }
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = iID > 0 ? m_pMap->FindChannel(iID, scope) : nullptr;
  if (!pChannel) {
    Log(IBaseLogger::Warning, L"No guest monitor for RTMP client connect");
    return false;
  }
  Log(IBaseLogger::Status, L"RTMP Client Connect");
  BindChannel(pContext, pChannel, iID);
  // The server at the other end of a new connection has seen nothing yet, so the FLV state and the
  // marks for sent audio and video headers start afresh. Otherwise a reconnected push would go on
  // without the headers a decoder needs.
  pChannel->GetFlvState().ResetForPlay();
  pChannel->SetHeaderSent(SCT_AUDIO, false);
  pChannel->SetHeaderSent(SCT_VIDEO, false);
  pChannel->SetVideoMayStart(false);
  // The chunk size must be announced before anything relies on it, and if that fails "connect" is
  // not tried. 0x100000 is 1048576 bytes, so a message up to that length fits one chunk.
  return pContext->SendSetRTMPMaxChunkSize(kPushChunkSize) &&
         pContext->InvokeRTMPConnect(sApplication.c_str(), sTcUrl.c_str());
}

// The last step of the RTMP dialogue. The state must be marked as publishing before the streams
// are started, as from then on media may be written. A channel that is gone gives false, which
// ends the connection.
bool CStreamPushes::StartPublishing(CMessagingConnnectionContext* pContext, int iChannelID, uint32_t dwStream) {
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = m_pMap->FindChannel(iChannelID, scope);
  if (!pChannel) return false;
  CGuestFlvState& state = pChannel->GetFlvState();
  state.SetRTMPStreamID(dwStream);
  // A publisher sends no play-start messages.
  state.SetPublishing(true);
  state.SetPlayStartSent();
  pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
  (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, true);
  return true;
}

// Each "_result" is accepted only if both the stage and the transaction number fit: 1 answers
// "connect", 2 answers "createStream". Anything unmatched or malformed is passed over with true;
// false is kept for a refusal, an unusable stream ID, a lost push or a failed send.
bool CStreamPushes::HandleRTMPServerMessage(CMessagingConnnectionContext* pContext, const SRTMPPacket& packet) {
  FUNC_STATE_ENTRY("SP::HRSM");
  pContext->GetConversationMutex().AssertHeld();
  // Control messages (chunk size, acknowledgements, bandwidth) ask nothing
  // of a publisher.
  if (packet.m_Params.m_byMessageTypeID != kCommandMessage) return true;
  CRTMPValuesVector values;
  const int iLength = static_cast<int>(packet.m_Params.m_dwMessageLength);
  if (iLength > 0 && packet.GetPayload()) (void)values.Read(packet.GetPayload(), 0, iLength);
  while (!values.empty() && values.back().m_eType == SRTMPValue::RVT_UNDEFINED) values.pop_back();
  if (values.empty() || values[0].m_eType != SRTMPValue::RVT_STRING) return true;
  const std::string& sCommand = values[0].m_sString;
  // -1 stands for a missing or non-numeric transaction number and matches neither 1 nor 2.
  const double dTransaction =
      values.size() > 1 && values[1].m_eType == SRTMPValue::RVT_NUMBER ? values[1].m_dNumber : -1.0;
  int iID = 0;
  ERTMPPushStage eStage = RPS_IDLE;
  std::string sStreamName;
  {
    CMutexProtection lock(m_mtx);
    iID = FindPush_Unprotected(pContext);
    if (iID > 0) {
      eStage = m_mapPushes[iID].m_eStage;
      sStreamName = m_mapPushes[iID].m_sStreamName;
    }
  }
  if (iID == 0) return false;
  // The lock was released after the stage was read, so the push may have ended since. Searching
  // with find leaves it ended, where the index operator would create an empty record.
  auto SetStage = [&](ERTMPPushStage eNew) {
    CMutexProtection lock(m_mtx);
    auto it = m_mapPushes.find(iID);
    if (it != m_mapPushes.end()) it->second.m_eStage = eNew;
  };
  if (sCommand == "_result") {
    if (eStage == RPS_CONNECT_SENT && dTransaction == 1.0) {
      SetStage(RPS_CREATE_STREAM_SENT);
      return pContext->InvokeRTMPCreateStream(2.0);
    }
    if (eStage == RPS_CREATE_STREAM_SENT && dTransaction == 2.0) {
      // The values are the command name, the transaction number, the command object and the stream
      // ID, hence index 3. IDs from 1 to 16777215, the largest 24-bit number, are taken; a 0 ends
      // the push.
      if (values.size() < 4 || values[3].m_eType != SRTMPValue::RVT_NUMBER || values[3].m_dNumber < 1.0 ||
          values[3].m_dNumber > 16777215.0) {
        Log(IBaseLogger::Error, L"RTMP server gave no stream to publish on");
        return false;
      }
      const uint32_t dwStream = static_cast<uint32_t>(values[3].m_dNumber);
      {
        CStickyScope scope;
        CGuestMonitorChannel* pChannel = m_pMap->FindChannel(iID, scope);
        // Kept in the channel's FLV state because the "onStatus" that starts the media arrives as
        // a separate message, and the ID is read back from there.
        if (pChannel) pChannel->GetFlvState().SetRTMPStreamID(dwStream);
      }
      SetStage(RPS_PUBLISH_SENT);
      return pContext->InvokeRTMPPublish(sStreamName.c_str(), "live", dwStream);
    }
    return true;
  }
  if (sCommand == "_error") {
    Log(IBaseLogger::Error, L"RTMP server refused the push");
    // Back to idle, so that a late "_result" on this connection no longer matches a stage.
    SetStage(RPS_IDLE);
    return false;
  }
  if (sCommand == "onStatus") {
    // The information object is the fourth value, after the name, the transaction number and the
    // command object. Without it both texts stay empty and the status is ignored.
    const SRTMPValue* pInfo = values.size() > 3 ? &values[3] : nullptr;
    const std::string sLevel = pInfo ? StringProperty(*pInfo, "level") : std::string();
    const std::string sCode = pInfo ? StringProperty(*pInfo, "code") : std::string();
    if (sLevel == "error") {
      Log(IBaseLogger::Error, L"RTMP server refused the push");
      SetStage(RPS_IDLE);
      return false;
    }
    // The stage check lets the media start once per connection: a repeated status finds
    // RPS_PUBLISHING and does nothing.
    if (sCode == "NetStream.Publish.Start" && eStage == RPS_PUBLISH_SENT) {
      Log(IBaseLogger::Status, L"RTMP push publishing");
      SetStage(RPS_PUBLISHING);
      uint32_t dwStream = 0;
      {
        CStickyScope scope;
        CGuestMonitorChannel* pChannel = m_pMap->FindChannel(iID, scope);
        if (pChannel) dwStream = pChannel->GetFlvState().GetRTMPStreamID();
      }
      return StartPublishing(pContext, iID, dwStream);
    }
  }
  // Other commands ("onBWDone", "onFCPublish", ...) need no answer.
  return true;
}

bool CStreamPushes::HandleRTSPClientConnect(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("SP::HRTSPCC");
  pContext->GetConversationMutex().AssertHeld();
  int iID = 0;
  {
    CMutexProtection lock(m_mtx);
    iID = FindPush_Unprotected(pContext);
    // A record without a dialogue belongs to an RTMP or HTTP push and is treated as not found.
    if (iID > 0 && !m_mapPushes[iID].m_pDialogue) iID = 0;
  }
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = iID > 0 ? m_pMap->FindChannel(iID, scope) : nullptr;
  if (!pChannel) {
    Log(IBaseLogger::Warning, L"No guest monitor for RTSP client connect");
    return false;
  }
  Log(IBaseLogger::Status, L"RTSP Client Connect");
  BindChannel(pContext, pChannel, iID);
  pChannel->SetSessionAddresses(pContext->GetLocalAddress(), pContext->GetRemoteTCPNumeric(), std::string());
  pChannel->SetVideoMayStart(false);
  pChannel->SetInterleaveIndex(SCT_AUDIO, 2);
  pChannel->SetInterleaveIndex(SCT_VIDEO, 4);
  pContext->SetCSeq(0);
  {
    CMutexProtection lock(m_mtx);
    SPush& push = m_mapPushes[iID];
    // A copy is completed with the tracks the channel has at this moment, so the stored setup
    // stays as it was for the next connection. Reset puts the dialogue back to its start, whatever
    // stage the last connection reached.
    CRTSPPushDialogue::SSetup setup = push.m_RTSPSetup;
    setup.m_bAudio = pChannel->HasTrack(SCT_AUDIO);
    setup.m_bVideo = pChannel->HasTrack(SCT_VIDEO);
    push.m_pDialogue->Reset(setup);
    std::fill(setup.m_sPassword.begin(), setup.m_sPassword.end(), '\0');
  }
  (void)m_pMap->StartStopStreamingGuestMonitor(pContext, pChannel, true);
  IScheduler* pScheduler = m_RTSP.m_fnScheduler();
  auto* pTask = new SAnnounceTask(m_pLink, iID);
  // The scheduler owns the job only if it accepted it; otherwise it is deleted here. The first
  // look comes after 50000 microseconds, a twentieth of a second, and it repeats at that pace
  // until SendAnnounce returns true.
  if (!pScheduler || !pScheduler->Schedule(kAnnouncePoll, "rtsp announce", pTask, nullptr, nullptr, nullptr, 0)) {
    delete pTask;
    Log(IBaseLogger::Error, L"Cannot schedule the RTSP announce");
    return false;
  }
  return true;
}

bool CStreamPushes::SendAnnounce(int iChannelID) {
  FUNC_STATE_ENTRY("SP::SA");
  // Copied from the record so that the connection stays alive while it is used below without
  // m_mtx, even if EndPush removes the record meanwhile.
  CStickyPtr<IDisconnectable> pHeld;
  CMessagingConnnectionContext* pContext = nullptr;
  std::string sSDP;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_mapPushes.find(iChannelID);
    if (it == m_mapPushes.end() || !it->second.m_pDialogue) return true;
    pHeld = it->second.m_pHeld;
    pContext = it->second.m_pContext;
    sSDP = it->second.m_sSDP;
  }
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = m_pMap->FindChannel(iChannelID, scope);
  if (!pChannel || !pContext) return true;
  // The description is taken from the channel once and stored in the record; a reconnection finds
  // it there and can announce at the first look. Until it is made, false asks for another round.
  if (sSDP.empty()) {
    if (!pChannel->TakeSessionDescription(sSDP)) return false;
    CMutexProtection lock(m_mtx);
    auto it = m_mapPushes.find(iChannelID);
    if (it != m_mapPushes.end()) it->second.m_sSDP = sSDP;
  }
  // Waiting for the conversation mutex happens with m_mtx free, and m_mtx is then taken inside it,
  // the same order as in the connect and reply handlers.
  CMutexProtection conversation(pContext->GetConversationMutex());
  // A connection that went down starts its own job when it is up again.
  if (!pContext->IsInUse() || pContext->GetGuestMonitorID() != static_cast<uint32_t>(iChannelID)) return true;
  std::string sRequest;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_mapPushes.find(iChannelID);
    if (it == m_mapPushes.end()) return true;
    sRequest = it->second.m_pDialogue->MakeAnnounce(sSDP);
  }
  if (sRequest.empty()) return true;
  // The job is done even if sending fails; the result only goes to the log. Another ANNOUNCE comes
  // from the job of the next connection.
  const bool bSent = pContext->SendMessage(sRequest.data(), static_cast<int>(sRequest.size()), nullptr);
  CXMLLogMessage::SendIfWanted(pChannel->GetLogger().Get(), IBaseLogger::Status, L"Sending RTSP Announce",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Monitor ID", iChannelID);
                                 message.AddParameter(L"Sent", bSent);
                               });
  return true;
}

bool CStreamPushes::HandleRTSPServerReply(CMessagingConnnectionContext* pContext, int iCode,
                                          const char* szTransport) {
  FUNC_STATE_ENTRY("SP::HRTSPSR");
  pContext->GetConversationMutex().AssertHeld();
  CRTSPPushDialogue::SReply reply;
  reply.m_iCode = iCode;
  reply.m_iCSeq = pContext->GetCSeq();
  pContext->SetCSeq(0);  // a reply without CSeq must not take the last one's
  reply.m_sSession = pContext->GetRTSPReplySession();
  reply.m_vAuthenticate = pContext->GetRTSPReplyChallenges();
  reply.m_sTransport = szTransport ? szTransport : "";
  int iID = 0;
  CRTSPPushDialogue::EStage eBefore = CRTSPPushDialogue::RCS_NOTHING_SENT, eAfter = eBefore;
  CRTSPPushDialogue::EReplyResult eResult = CRTSPPushDialogue::RRR_IGNORED;
  std::string sRequest;
  {
    // The dialogue is advanced under m_mtx because GetRTSPStage may read it from another thread.
    // It only writes the next request into sRequest, which is sent after the lock is released.
    CMutexProtection lock(m_mtx);
    iID = FindPush_Unprotected(pContext);
    auto it = iID > 0 ? m_mapPushes.find(iID) : m_mapPushes.end();
    if (it != m_mapPushes.end() && it->second.m_pDialogue) {
      // The stage before the reply tells which request was answered; HandleReply may move it on,
      // so it has to be read first.
      eBefore = it->second.m_pDialogue->GetStage();
      eResult = it->second.m_pDialogue->HandleReply(reply, sRequest);
      eAfter = it->second.m_pDialogue->GetStage();
    } else {
      iID = 0;
    }
  }
  CStickyScope scope;
  CGuestMonitorChannel* pChannel = iID > 0 ? m_pMap->FindChannel(iID, scope) : nullptr;
  if (!pChannel) {
    Log(IBaseLogger::Warning, L"No guest monitor for RTSP server reply");
    return false;
  }
  CXMLLogMessage::SendIfWanted(pChannel->GetLogger().Get(), iCode == 200 ? IBaseLogger::Status : IBaseLogger::Error,
                               L"RTSP Server Reply", [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Code", iCode);
                                 message.AddParameter(L"Client Stage", static_cast<int>(eAfter));
                               });
  const bool bSetupAnswered = iCode == 200 && eResult != CRTSPPushDialogue::RRR_IGNORED &&
                              (eBefore == CRTSPPushDialogue::RCS_AUDIO_SETUP_SENT ||
                               eBefore == CRTSPPushDialogue::RCS_VIDEO_SETUP_SENT);
  // The server's Transport answer is applied before the next request is sent, so the track's
  // target is set by the time recording can begin. Track 1 is audio and 2 is video, following the
  // SETUP that was answered.
  if (bSetupAnswered) {
    std::string sReason, sEcho;
    const int iTrack = eBefore == CRTSPPushDialogue::RCS_AUDIO_SETUP_SENT ? 1 : 2;
    (void)m_RTSP.m_pRTSP->ApplyRTSPTrackParams(pContext, pChannel, iTrack, reply.m_sTransport, sReason, sEcho);
  }
  switch (eResult) {
    case CRTSPPushDialogue::RRR_REQUEST:
      return pContext->SendMessage(sRequest.data(), static_cast<int>(sRequest.size()), nullptr);
    case CRTSPPushDialogue::RRR_RECORDING:
      Log(IBaseLogger::Status, L"RTSP push recording");
      // BindChannel left the channel set up but not playing, and only now may media flow: the
      // server has agreed to record.
      pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
      return true;
    case CRTSPPushDialogue::RRR_FAILED:
      Log(IBaseLogger::Error, L"RTSP server refused the push");
      return false;
    default:
      return false;
  }
}

CRTSPPushDialogue::EStage CStreamPushes::GetRTSPStage(int iChannelID) {
  CMutexProtection lock(m_mtx);
  auto it = m_mapPushes.find(iChannelID);
  return it == m_mapPushes.end() || !it->second.m_pDialogue ? CRTSPPushDialogue::RCS_NOTHING_SENT
                                                            : it->second.m_pDialogue->GetStage();
}

void CStreamPushes::EndPush(int iChannelID) {
  FUNC_STATE_ENTRY("SP::EP");
  // Declared outside the lock so that the record is destroyed at the very end. The reference it
  // holds keeps the context, and so the conversation mutex locked below, alive until that lock is
  // released, and the UDP port pairs close after the channel has left the map.
  SPush push;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_mapPushes.find(iChannelID);
    if (it == m_mapPushes.end()) return;
    // Once the record is erased, the handlers no longer find this push. Moving it out lets the
    // conversation mutex be taken with m_mtx released, as the lock order demands.
    push = std::move(it->second);
    m_mapPushes.erase(it);
  }
  if (push.m_pContext) {
    CMutexProtection conversation(push.m_pContext->GetConversationMutex());
    push.m_pContext->Disconnect();
  }
  (void)m_pMap->RemoveChannelByID(iChannelID);
}

int CStreamPushes::GetPushesCount() {
  CMutexProtection lock(m_mtx);
  return static_cast<int>(m_mapPushes.size());
}

// An unknown channel reads as RPS_IDLE, the same as a refused push. The RTSP handlers do not move
// this stage; theirs is read with GetRTSPStage.
CStreamPushes::ERTMPPushStage CStreamPushes::GetStage(int iChannelID) {
  CMutexProtection lock(m_mtx);
  auto it = m_mapPushes.find(iChannelID);
  return it == m_mapPushes.end() ? RPS_IDLE : it->second.m_eStage;
}
