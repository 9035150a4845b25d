/*
 * Logs in to an XMPP push server over TLS and then exchanges JSON messages wrapped in XML stanzas.
 * Connect only starts the session; connection events drive the rest: ManageConnectionProtocol
 * sorts them, Read cuts the input into stanzas, and HandleInputXML moves m_eState through
 * authentication and binding to PS_READY. Messages enqueued before that wait in m_Queue and are
 * written once binding is confirmed. Where both locks are needed, m_mtxRead is taken before
 * m_mtxSend, and the session's Connect, Disconnect and Reconnect are called with m_mtxSend free.
 * Methods ending in _Unprotected expect their caller to hold m_mtxSend.
 */
#include "messaging/hub/XMPPClient.h"

#include <vector>

#include "core/Json.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"

namespace {

constexpr IBaseLogger::Severity kXMPPLogSeverity = IBaseLogger::Warning;
// The wide names are compared with parsed input in GetChildByName; the narrow streams name is
// written into outgoing text and into the wrapper of HandleInputXML.
const wchar_t kSaslNamespace[] = L"urn:ietf:params:xml:ns:xmpp-sasl";
const wchar_t kBindNamespace[] = L"urn:ietf:params:xml:ns:xmpp-bind";
const wchar_t kGcmNamespace[] = L"google:mobile:data";
const char kStreamsNamespace[] = "http://etherx.jabber.org/streams";

// Text and attribute values written into a stanza.
std::string EscapeXML(const std::string& sText) {
  // Works byte by byte, so UTF-8 sequences pass unchanged: none of their bytes equals one of the
  // five escaped characters.
  std::string sOut;
  sOut.reserve(sText.size());
  for (char c : sText) {
    switch (c) {
      case '&': sOut += "&amp;"; break;
      case '<': sOut += "&lt;"; break;
      case '>': sOut += "&gt;"; break;
      case '"': sOut += "&quot;"; break;
      case '\'': sOut += "&apos;"; break;
      default: sOut += c; break;
    }
  }
  return sOut;
}

std::string Base64(const void* pData, int iLength) {
  // Base64 needs 4 characters for each started group of 3 bytes, so this leaves at least 4 to
  // spare. For 5 bytes: 5 / 3 * 4 + 8 = 12, of which 8 are used.
  std::vector<char> vOut(static_cast<size_t>(iLength) / 3 * 4 + 8);
  int iChars = mu::base64_encode(pData, iLength, vOut.data(), static_cast<int>(vOut.size()));
  return std::string(vOut.data(), static_cast<size_t>(iChars > 0 ? iChars : 0));
}

void SendWithParameters(IXMLLogger* pLogger, const wchar_t* wszText,
                        std::initializer_list<std::pair<const wchar_t*, std::string>> params) {
  CXMLLogMessage::SendIfWanted(pLogger, kXMPPLogSeverity, wszText, [&](CXMLLogMessage& message) {
    for (const auto& param : params) message.AddParameter(param.first, param.second);
  });
}

}  // namespace

// Indexed directly by m_eState in GetStatistics, so the order must follow EProtocolState: entry 7
// is "Ready" for PS_READY. A new state needs its text at the same position.
const char* const CFCMXMPPClient::s_vszProtocolStateStrings[11] = {
    "Invalid",       "Connecting", "Connected", "Authenticating", "Authentication Failure",
    "Authenticated", "Bind",       "Ready",     "Draining",       "Closing",
    "Disconnected"};

CFCMXMPPClient::CFCMXMPPClient() : m_TagReader(kMaxInputText) {
  // The prefix is made once per client from the current timestamp; SendDataMessage_Unprotected
  // appends the running count to it.
  std::wstring wsPrefix;
  mu::Int64ToHexDisplay(static_cast<int64_t>(mu::GetTimestamp()), wsPrefix);
  m_sMessageIDPrefix = mu::WideStringToNarrow(wsPrefix) + "_";
}

CFCMXMPPClient::~CFCMXMPPClient() {
  // Must come before the lock below: the session may report its closing, and that event needs
  // m_mtxRead.
  Disconnect();
  // An event still being handled ends before the reader goes.
  CMutexProtection lock(m_mtxRead);
  m_pReader.reset();
}

void CFCMXMPPClient::SetParameters(const std::string& sAppName, long long llSenderID,
                                   const std::string& sServerKey) {
  m_sAppName = sAppName;
  m_llSenderID = llSenderID;
  m_sServerKey = sServerKey;
}

void CFCMXMPPClient::SetEndpoint(const SFCMServiceEndpoint& endpoint) { m_Endpoint = endpoint; }

void CFCMXMPPClient::SetLogger(IXMLLogger* pLogger) { m_pLogger.Reset(pLogger); }

CFCMXMPPClient::EProtocolState CFCMXMPPClient::GetState() {
  CMutexProtection lock(m_mtxSend);
  return m_eState;
}

// Builds the layers from the inside out: the TCP connection, a reader on it for the TLS session,
// then a second reader on the session for the decrypted stream. True means only that connecting
// has started; the login follows in later events.
bool CFCMXMPPClient::Connect(INetworkConnectionsProvider* pProvider) {
  IInternetConnection* pTcp = pProvider ? pProvider->CreateConnectionObject() : nullptr;
  if (!pTcp) return false;
  CStickyPtr<IInternetConnection> pHeldTcp(pTcp);
  IStdSecureSession* pNew = m_pSecureFactory ? m_pSecureFactory->CreateStdSecureSession() : nullptr;
  if (!pNew) return false;
  CStickyPtr<IStdSecureSession> pSession(pNew);
  pSession->SetServerRole(false);
  pSession->SetLogger(m_pLogger.Get());
  pSession->SetInternalConnection(pTcp, new CBufferedConnectionReader(pTcp, kReaderSize));
  {
    // The reading side is prepared before the session starts, so the first event finds an empty
    // tokenizer and a reader on the new session.
    CMutexProtection lock(m_mtxRead);
    m_pReader.reset(new CBufferedConnectionReader(pSession.Get(), kReaderSize));
    m_TagReader.Reset();
    m_sPending.clear();
    m_bReading = false;
  }
  CStickyPtr<IStdSecureSession> pOld;
  {
    // The state must be PS_CONNECTING before the session's Connect is called, because
    // HandleConnected ignores an opened event in any other state.
    CMutexProtection lock(m_mtxSend);
    pOld = m_pSession;
    m_pSession = pSession;
    m_eState = PS_CONNECTING;
  }
  // Done after m_mtxSend is released, as closing may report an event whose handler takes that
  // lock.
  if (pOld) pOld->Disconnect();
  if (!pSession->Connect(m_Endpoint.sHost.c_str(), true, m_Endpoint.iPort, this)) {
    CMutexProtection lock(m_mtxSend);
    // The member is cleared only if it still holds this session; another call may have replaced or
    // removed it while no lock was held.
    if (m_pSession.Get() == pSession.Get()) m_pSession.Reset();
    m_eState = PS_INVALID;
    return false;
  }
  return true;
}

void CFCMXMPPClient::Close() {
  {
    CMutexProtection lock(m_mtxSend);
    // Leaving PS_READY first means that the closed event is not taken for a lost connection, which
    // HandleDisconnected would reconnect.
    m_eState = PS_CLOSING;
  }
  Disconnect();
}

void CFCMXMPPClient::Disconnect() {
  CStickyPtr<IStdSecureSession> pSession;
  {
    CMutexProtection lock(m_mtxSend);
    // The stream end has to be written before the swap, since Write_Unprotected refuses once
    // m_pSession is empty. The emptied member also keeps HandleDisconnected from reconnecting. A
    // second call finds no session and does nothing.
    if (m_pSession) SendStreamEnd_Unprotected();
    pSession.Swap(m_pSession);  // nothing is written on it any more
  }
  if (pSession) pSession->Disconnect();
}

// ---- Writing ---------------------------------------------------------------------------

bool CFCMXMPPClient::Write_Unprotected(const std::string& sText) {
  // True only when the session took the whole text; a partial write counts as a failure and the
  // remainder is not sent again here.
  m_mtxSend.AssertHeld();
  if (!m_pSession) return false;
  const int iLength = static_cast<int>(sText.size());
  return m_pSession->Send(sText.data(), iLength, nullptr) == iLength;
}

bool CFCMXMPPClient::SendStreamIntention_Unprotected() {
  // The element is left open on purpose: an XMPP stream is one long XML document, and
  // SendStreamEnd_Unprotected closes it. It is sent twice per connection, after connecting and
  // again after the authentication success, as SASL requires a new stream.
  return Write_Unprotected("<stream:stream to=\"" + EscapeXML(m_Endpoint.sDomain) +
                           "\" version=\"1.0\" xmlns=\"jabber:client\" xmlns:stream=\"" +
                           kStreamsNamespace + "\">");
}

bool CFCMXMPPClient::SendStreamEnd_Unprotected() { return Write_Unprotected("</stream:stream>"); }

void CFCMXMPPClient::SendAuthenticationReply_Unprotected() {
  m_mtxSend.AssertHeld();
  // The key goes only to a server whose certificate and name were checked.
  if (!m_pSession || !m_pSession->IsPeerVerified()) {
    CXMLLogMessage::SendText(m_pLogger.Get(), kXMPPLogSeverity, L"FCM XMPP server not verified");
    // HandleInputXML looks for this state right after the call and stops reading, which makes
    // ManageConnectionProtocol close the connection.
    m_eState = PS_INVALID;
    return;
  }
  std::string sPlain;
  sPlain += '\0';
  sPlain += std::to_string(m_llSenderID) + "@" + m_Endpoint.sSenderDomain;
  sPlain += '\0';
  sPlain += m_sServerKey;
  std::string sStanza = "<auth mechanism=\"PLAIN\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">" +
                        Base64(sPlain.data(), static_cast<int>(sPlain.size())) + "</auth>";
  const int iLength = static_cast<int>(sStanza.size());
  const int iWritten = m_pSession->Send(sStanza.data(), iLength, nullptr);
  CXMLLogMessage::SendIfWanted(m_pLogger.Get(), kXMPPLogSeverity, L"Sending authentication reply",
                               [&](CXMLLogMessage& message) {
                                 // The log gets the number of bytes written and not the stanza,
                                 // which contains the key.
                                 message.AddParameter(L"Result", iWritten);
                               });
  // Overwritten before release: the copies held the key.
  std::fill(sPlain.begin(), sPlain.end(), '\0');
  std::fill(sStanza.begin(), sStanza.end(), '\0');
}

bool CFCMXMPPClient::SendBindRequest_Unprotected() {
  // The empty bind element asks for no particular resource, so the server assigns one.
  return Write_Unprotected(
      "<iq type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>");
}

bool CFCMXMPPClient::SendGcm_Unprotected(const std::string& sJSON) {
  // The JSON travels as character data of the gcm element, so its quotes, "&" and "<" must be
  // escaped: {"to":"x"} is sent as {&quot;to&quot;:&quot;x&quot;}.
  return Write_Unprotected("<message id=\"\"><gcm xmlns=\"google:mobile:data\">" +
                           EscapeXML(sJSON) + "</gcm></message> ");
}

bool CFCMXMPPClient::SendDataMessage_Unprotected(const std::string& sToken, const void* pData,
                                                 int iLength) {
  // Counted before the write, so failed writes are included. The count also numbers the message:
  // with prefix "ab_" the third one gets the id "ab_3".
  ++m_iSent;
  CJSONObjectPtr data;
  // JSON strings cannot carry arbitrary bytes, so the payload goes as Base64 in a "data" member
  // inside the outer "data" object. HandleMessage unpacks upstream messages from the same nesting.
  data.SetValue(L"data", Base64(pData, iLength));
  CJSONObjectPtr json;
  json.SetValue(L"to", sToken);
  json.SetValue(L"message_id", m_sMessageIDPrefix + std::to_string(m_iSent));
  json.SetValue(L"priority", "high");
  // The service counts this in seconds: an undelivered message is kept for five minutes.
  json.SetValue(L"time_to_live", 300);
  json.SetValue(L"delivery_receipt_requested", true);
  json.SetValue(L"data", data);
  std::string sJSON;
  json.ToText(sJSON);
  return SendGcm_Unprotected(sJSON);
}

bool CFCMXMPPClient::AckDataMessage_Unprotected(const std::string& sToken,
                                                const std::string& sMessageID) {
  // Repeats the id of the received message instead of making a new one, and leaves m_iSent alone.
  CJSONObjectPtr json;
  json.SetValue(L"to", sToken);
  json.SetValue(L"message_id", sMessageID);
  json.SetValue(L"message_type", "ack");
  std::string sJSON;
  json.ToText(sJSON);
  return SendGcm_Unprotected(sJSON);
}

int CFCMXMPPClient::EmptyOutputMessageQueue_Unprotected() {
  int iSent = 0;
  // Each entry is removed before its write and tried once, so the loop ends even when the writes
  // fail. The result counts the successful writes.
  while (!m_Queue.empty()) {
    SOutputMessageQueueEntry entry = std::move(m_Queue.front());
    m_Queue.pop_front();
    if (SendDataMessage_Unprotected(entry.sToken, entry.sData.data(),
                                    static_cast<int>(entry.sData.size())))
      ++iSent;
  }
  return iSent;
}

bool CFCMXMPPClient::EnqueueDataMessage(const char* szToken, const void* pData, int iLength) {
  // Null data is accepted only with length 0, which is an empty message.
  if (!szToken || iLength < 0 || (!pData && iLength > 0)) return false;
  CMutexProtection lock(m_mtxSend);
  // True means written here but merely stored below. In all states other than PS_READY the message
  // is queued, with its own copy of the data, so the caller's buffer may go after the call. With
  // 20 entries waiting, the next one is refused.
  if (m_eState == PS_READY) return SendDataMessage_Unprotected(szToken, pData, iLength);
  if (static_cast<int>(m_Queue.size()) >= kMaxQueuedMessages) return false;
  m_Queue.push_back({szToken, std::string(static_cast<const char*>(pData),
                                          static_cast<size_t>(iLength))});
  return true;
}

void CFCMXMPPClient::GetStatistics(SFCMClientStatisticEntry* pRow) {
  if (!pRow) return;
  // One lock covers the whole row, so the state and the counters belong to the same moment.
  CMutexProtection lock(m_mtxSend);
  pRow->sAppName = m_sAppName;
  pRow->sState = s_vszProtocolStateStrings[m_eState];
  pRow->iSent = m_iSent;
  pRow->iAcks = m_iAcks;
  pRow->iNacks = m_iNacks;
  pRow->iReceipts = m_iReceipts;
  pRow->iUpstream = m_iUpstream;
  pRow->iLostConnections = m_iLost;
  pRow->iControls = m_iControls;
}

// ---- Events and reading ----------------------------------------------------------------

void CFCMXMPPClient::ManageConnectionProtocol(bool /*bAccepted*/, const char* /*szRemoteHost*/,
                                              const char* /*szRemoteAddress*/,
                                              int /*iRemotePort*/,
                                              const char* /*szLocalAddress*/,
                                              int /*iLocalPort*/,
                                              IInternetConnection* /*pConnection*/,
                                              EConversationExtent eExtent,
                                              INetworkConnectionsProvider* /*pProvider*/) {
  // The handlers below run with m_mtxRead held for the whole event, so two events never work on
  // the tokenizer at once. They signal a wanted close through m_bReading, and the close itself
  // waits until the lock is released.
  bool bClose = false;
  {
    CMutexProtection lock(m_mtxRead);
    switch (eExtent) {
      case ExtentOpened:
        HandleConnected();
        // HandleConnected also returns early for an event that came in another state; only
        // PS_INVALID, its sign of a missing session, leads to a close.
        bClose = !m_bReading && GetState() == PS_INVALID;
        break;
      case ExtentInput:
        if (m_bReading) Read();
        // Read clears m_bReading on malformed input or an unverified server. Running out of bytes
        // leaves it set, so the connection stays open for the next event.
        bClose = !m_bReading;
        break;
      case ExtentClosed:
        HandleDisconnected();
        break;
      default:
        break;
    }
  }
  // Closed outside the reading lock: the session may report the closing
  // on this thread.
  if (bClose) Disconnect();
}

void CFCMXMPPClient::HandleConnected() {
  {
    CMutexProtection lock(m_mtxSend);
    if (m_eState != PS_CONNECTING) return;
    if (!m_pSession) {
      m_eState = PS_INVALID;
      m_bReading = false;
      return;
    }
    // The TLS handshake runs with the first bytes sent; the server's
    // certificate is checked there, and the key leaves only once it was
    // (SendAuthenticationReply).
    m_eState = PS_CONNECTED;
  }
  m_bReading = true;
  // This runs for the first connection and for each reconnection, so nothing of an earlier stream
  // may remain in the tokenizer.
  m_sPending.clear();
  m_TagReader.Reset();
  CXMLLogMessage::SendText(m_pLogger.Get(), kXMPPLogSeverity, L"Connected to FCM XMPP server.");
  CMutexProtection lock(m_mtxSend);
  SendStreamIntention_Unprotected();
}

void CFCMXMPPClient::HandleDisconnected() {
  CXMLLogMessage::SendText(m_pLogger.Get(), kXMPPLogSeverity, L"Disconnected from FCM XMPP server.");
  m_bReading = false;
  CStickyPtr<IStdSecureSession> pSession;
  {
    CMutexProtection lock(m_mtxSend);
    // Only a connection lost in PS_READY is reconnected. A loss during login, after an
    // authentication failure or while closing keeps its state, so a refused login is not repeated
    // in a loop.
    if (m_eState != PS_READY || !m_pSession) return;
    // The counters describe the current connection and start again at 0; m_iLost runs on across
    // connections.
    m_iSent = m_iAcks = m_iNacks = m_iReceipts = m_iUpstream = m_iControls = 0;
    ++m_iLost;
    m_eState = PS_CONNECTING;
    pSession = m_pSession;
  }
  // Half-read bytes and open tags belong to the lost stream and would corrupt the parsing of the
  // next one. Messages enqueued from here on wait in m_Queue until the new binding.
  m_sPending.clear();
  m_TagReader.Reset();
  if (m_pReader) m_pReader->Reset();
  if (pSession->Reconnect() != IConnection::ReconnectStarted) {
    CMutexProtection lock(m_mtxSend);
    m_eState = PS_DISCONNECTED;
  }
}

void CFCMXMPPClient::LogText(const wchar_t* wszWhat, const std::string& sText) {
  SendWithParameters(m_pLogger.Get(), wszWhat, {{L"Message", sText}});
}

void CFCMXMPPClient::Read() {
  char vBuffer[4096];
  // Feed stops after one event, so the rest of a read stays in m_sPending. If a read holds two
  // stanzas, the first is handled and erased, and the next round feeds the second without reading
  // again. An unfinished stanza is kept in the tokenizer until more bytes come.
  while (m_bReading) {
    if (m_sPending.empty()) {
      const int iRead = m_pReader ? m_pReader->Read(vBuffer, sizeof(vBuffer), false) : 0;
      if (iRead <= 0) return;  // more comes with the next event
      m_sPending.assign(vBuffer, static_cast<size_t>(iRead));
    }
    CXMPPTagReader::EEvent eEvent = CXMPPTagReader::XE_NONE;
    const size_t uUsed = m_TagReader.Feed(m_sPending.data(), m_sPending.size(), eEvent);
    m_sPending.erase(0, uUsed);
    switch (eEvent) {
      case CXMPPTagReader::XE_NONE:
        break;
      case CXMPPTagReader::XE_HEADER:
        LogText(L"FCM XMPP XML Header", m_TagReader.Text());
        m_TagReader.ClearText();
        break;
      case CXMPPTagReader::XE_TAIL:
        LogText(L"FCM XMPP XML Tail", m_TagReader.Text());
        m_TagReader.ClearText();
        break;
      case CXMPPTagReader::XE_ELEMENT: {
        std::string sText;
        // Swapping takes the stanza out without copying it and leaves the tokenizer's text empty
        // for the next one.
        sText.swap(const_cast<std::string&>(m_TagReader.Text()));
        m_TagReader.ClearText();
        LogText(L"FCM XMPP XML Message", sText);
        HandleInputXML(sText);
        break;
      }
      case CXMPPTagReader::XE_ERROR:
        LogReaderError();
        // Ends this loop and makes ManageConnectionProtocol disconnect, since the tokenizer stays
        // failed until its Reset.
        m_bReading = false;
        break;
    }
  }
}

void CFCMXMPPClient::LogReaderError() {
  IXMLLogger* pLogger = m_pLogger.Get();
  switch (m_TagReader.GetError()) {
    case CXMPPTagReader::XR_END_MISMATCH:
      SendWithParameters(pLogger, L"Invalid end of XML tag in FCM XMPP",
                         {{L"Tag", m_TagReader.GetErrorTag()}, {L"Last", m_TagReader.GetErrorLast()}});
      break;
    case CXMPPTagReader::XR_END_EMPTY_STACK:
      SendWithParameters(pLogger, L"Invalid end of XML tag with empty stack in FCM XMPP",
                         {{L"Tag", m_TagReader.GetErrorTag()}});
      break;
    case CXMPPTagReader::XR_MISSING_TAG_START:
      CXMLLogMessage::SendText(pLogger, kXMPPLogSeverity, L"Missing start of tag in FCM XMPP");
      break;
    default:
      SendWithParameters(pLogger, L"Read string from FCM XMPP error",
                         {{L"Error", std::to_string(static_cast<int>(m_TagReader.GetError()))}});
      break;
  }
}

// Advances the login by at most one state per stanza. Stanzas that a state does not expect are
// ignored, except while authenticating.
void CFCMXMPPClient::HandleInputXML(const std::string& sText) {
  // The stanza is read inside the stream, whose prefix it may use.
  const std::string sWrapped = std::string("<w xmlns:stream=\"") + kStreamsNamespace + "\">" +
                               sText + "</w>";
  CEasyXML document;
  CEasyXMLNode xnRoot = document.LoadFromText(sWrapped.data(), static_cast<int>(sWrapped.size()));
  CEasyXMLNode xn = xnRoot.IsValid() ? xnRoot.GetFirstChild() : CEasyXMLNode();
  std::wstring wsName;
  // Text that cannot be parsed ends up with an empty name, which matches none of the names below.
  if (!xn.IsValid() || !xn.GetName(wsName)) wsName.clear();

  CMutexProtection lock(m_mtxSend);
  switch (m_eState) {
    case PS_CONNECTED:
      if (wsName == L"stream:features" &&
          xn.GetChildByName(L"mechanisms", kSaslNamespace).IsValid()) {
        // Set before the call, because the call may change it to PS_INVALID; the other order would
        // overwrite that.
        m_eState = PS_AUTHENTICATING;
        SendAuthenticationReply_Unprotected();
        // An unverified server: no key, and the connection closes.
        if (m_eState == PS_INVALID) m_bReading = false;
      }
      break;
    case PS_AUTHENTICATING:
      if (wsName == L"success") {
        CXMLLogMessage::SendText(m_pLogger.Get(), kXMPPLogSeverity, L"FCM XMPP Authentication Success!");
        m_eState = PS_AUTHENTICATED;
        // The server opens a new stream after success without ending the old one. With the old
        // "stream:stream" still on the stack, the new one would be the second entry, and no later
        // stanza would bring the stack back to the one entry that marks its end.
        m_TagReader.ClearStack();
        SendStreamIntention_Unprotected();
      } else {
        // Any answer other than "success" counts as a failure, unparsable text included. Later
        // stanzas then fall to the default case.
        CXMLLogMessage::SendText(m_pLogger.Get(), kXMPPLogSeverity, L"FCM XMPP Authentication Failure!");
        m_eState = PS_AUTH_FAILURE;
      }
      break;
    case PS_AUTHENTICATED:
      if (wsName == L"stream:features" && xn.GetChildByName(L"bind", kBindNamespace).IsValid()) {
        CXMLLogMessage::SendText(m_pLogger.Get(), kXMPPLogSeverity, L"FCM XMPP Binding.");
        m_eState = PS_BIND;
        SendBindRequest_Unprotected();
      }
      break;
    case PS_BIND:
      if (wsName == L"iq" && xn.GetChildByName(L"bind", kBindNamespace).IsValid()) {
        // State and queue change under one hold of m_mtxSend, so a message enqueued by another
        // thread cannot overtake the waiting ones.
        m_eState = PS_READY;
        CXMLLogMessage::SendText(m_pLogger.Get(), kXMPPLogSeverity, L"FCM XMPP Bound.");
        EmptyOutputMessageQueue_Unprotected();
      }
      break;
    case PS_READY:
      if (wsName == L"message") {
        // HandleMessage takes m_mtxSend again for the counters and the acknowledgement, and the
        // callback may want to enqueue an answer, which needs it too.
        lock.Unlock();  // the callback is called without the sending lock
        HandleMessage(xn);
      }
      break;
    default:
      break;
  }
}

// Sorts a message by its "message_type": ack, receipt, control and nack are the server's reports,
// and anything else is treated as data from a device. A message without gcm text or without "from"
// is dropped.
void CFCMXMPPClient::HandleMessage(CEasyXMLNode& xnMessage) {
  IXMLLogger* pLogger = m_pLogger.Get();
  CEasyXMLNode xnGcm = xnMessage.GetChildByName(L"gcm", kGcmNamespace);
  std::string sText;
  if (!xnGcm.IsValid() || !xnGcm.GetTextValue(sText)) return;
  CJSONObjectPtr json;
  if (!json.FromText(sText.data(), static_cast<int>(sText.size()))) {
    SendWithParameters(pLogger, L"FCM XMPP JSON message text parse failure", {{L"Message", sText}});
    return;
  }
  std::string sFrom;
  if (!json.GetValue(L"from", sFrom)) return;
  std::string sType;
  json.GetValue(L"message_type", sType);
  if (sType == "ack") {
    CMutexProtection lock(m_mtxSend);
    ++m_iAcks;
  } else if (sType == "receipt") {
    CMutexProtection lock(m_mtxSend);
    ++m_iReceipts;
  } else if (sType == "control") {
    std::string sControl;
    json.GetValue(L"control_type", sControl);
    CMutexProtection lock(m_mtxSend);
    ++m_iControls;
    // From here on EnqueueDataMessage queues instead of writing, as the server has announced that
    // it will close this connection.
    if (sControl == "CONNECTION_DRAINING") m_eState = PS_DRAINING;
  } else if (sType == "nack") {
    {
      // The inner block releases the lock before the callback below.
      CMutexProtection lock(m_mtxSend);
      ++m_iNacks;
    }
    std::string sError, sDescription;
    json.GetValue(L"error", sError);
    json.GetValue(L"error_description", sDescription);
    SendWithParameters(pLogger, L"FCM XMPP message send failure",
                       {{L"Device_Token", sFrom}, {L"Error", sError}, {L"Error_Description", sDescription}});
    if (m_pCallback) m_pCallback->FCM_DeviceUnreachable(m_sAppName.c_str(), sFrom.c_str());
  } else {
    std::string sCategory;
    // Device messages must name a category; without one the message is neither reported nor
    // acknowledged.
    if (!json.GetValue(L"category", sCategory)) return;
    std::string sData;
    CJSONObjectPtr data = json.GetObject(L"data");
    if (!data.IsEmpty() && data.GetValue(L"data", sData)) {
      {
        CMutexProtection lock(m_mtxSend);
        ++m_iUpstream;
      }
      // Decoding yields at most 3 bytes for 4 characters, so the text length is more than enough:
      // 8 characters give at most 6 bytes in a buffer of 12.
      std::vector<unsigned char> vBytes(sData.size() + 4);
      const int iBytes = mu::base64_decode(sData.data(), static_cast<int>(sData.size()),
                                           vBytes.data(), static_cast<int>(vBytes.size()));
      // An empty payload is logged like an undecodable one and does not reach the callback.
      if (iBytes >= 1) {
        if (m_pCallback)
          m_pCallback->FCM_MessageFromDevice(m_sAppName.c_str(), sFrom.c_str(), vBytes.data(),
                                             iBytes);
      } else {
        SendWithParameters(pLogger, L"FCM XMPP data decode error",
                           {{L"Category", sCategory}, {L"Device_Token", sFrom}, {L"Data", sData}});
      }
    } else {
      SendWithParameters(pLogger, L"FCM XMPP no data in message",
                         {{L"Category", sCategory}, {L"Device_Token", sFrom}, {L"Message_Type", sType}});
    }
    std::string sMessageID;
    json.GetValue(L"message_id", sMessageID);
    // Sent after the callback has returned, and also when the data was missing or undecodable,
    // because the service delivers unacknowledged messages again.
    CMutexProtection lock(m_mtxSend);
    AckDataMessage_Unprotected(sFrom, sMessageID);
  }
}
