// Push messaging: the XMPP client's stream reader, the client's protocol
// over a scripted TLS session (authentication, binding, data messages,
// acks, receipts, nacks, upstream data, draining, the output queue, the
// key kept from an unverified server), the clients' list, and the "/fcm"
// request through a real hub.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Json.h"
#include "core/TextConversion.h"
#include "messaging/hub/PushMessagingConnections.h"
#include "messaging/hub/XMPPClient.h"
#include "messaging/hub/XMPPTagReader.h"
#include "support/core/recording_xml_logger.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xmpp_test_support.h"

namespace {

using vrxtest::CRecordingXMLLogger;
using vrxtest::CScriptedSessionFactory;
using vrxtest::CScriptedTLSSession;

// ---- The stream reader -------------------------------------------------------------------

struct SReadEvent {
  CXMPPTagReader::EEvent eEvent;
  std::string sText;
};

// Feeds the input in pieces of uChunk bytes and collects each event with the text the reader holds
// at that moment. It stops when the input is used up or right after the first error, so an error
// is the last entry of the result.
std::vector<SReadEvent> ReadAll(const std::string& sInput, size_t uChunk = 1) {
  CXMPPTagReader reader(200);
  std::vector<SReadEvent> vEvents;
  size_t uPos = 0;
  std::string sPending;
  // The second condition keeps the loop going when the input has been cut up completely but the
  // reader has not yet taken all of the last piece.
  while (uPos < sInput.size() || !sPending.empty()) {
    if (sPending.empty()) {
      sPending = sInput.substr(uPos, uChunk);
      uPos += sPending.size();
    }
    CXMPPTagReader::EEvent eEvent;
    // Feed returns how many bytes it took, which can be fewer than offered when an event falls
    // inside the piece. The rest stays in sPending and is offered again, so two stanzas in one
    // piece give two events. The loop relies on a call without an event taking at least one byte.
    sPending.erase(0, reader.Feed(sPending.data(), sPending.size(), eEvent));
    if (eEvent == CXMPPTagReader::XE_NONE) continue;
    vEvents.push_back({eEvent, reader.Text()});
    // The reader keeps its text until told otherwise. Without this, the next event's text would
    // begin with the previous stanza.
    reader.ClearText();
    if (eEvent == CXMPPTagReader::XE_ERROR) break;
  }
  return vEvents;
}

TEST(XMPPTagReaderTest, FindsTheStreamHeaderStanzasAndTailWhateverTheyHold) {
  const std::string sHeader = "<stream:stream from='s' xmlns:stream='http://etherx.jabber.org/streams'>";
  // The stanza holds what could fool a search for brackets: a '>' and a "/>" inside quoted values,
  // a bare '>' in the text, an escaped end tag and a nested empty element. None of them may end
  // the stanza early.
  const std::string sStanza = "<message a=\"x>y\" b='1/>'><body>3 > 2 &amp; &lt;/body&gt;</body><x/></message>";
  const std::string sInput = "<?xml version='1.0' encoding='x>y'?>" + sHeader + "\n " + sStanza +
                             "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/></stream:stream>";
  // The pieces are single bytes, seven bytes (which cut tags and values at odd places) and the
  // whole input at once. The events must not depend on how the input was split.
  for (size_t uChunk : {size_t{1}, size_t{7}, sInput.size()}) {
    SCOPED_TRACE(uChunk);
    std::vector<SReadEvent> v = ReadAll(sInput, uChunk);
    // The events are the header, two stanzas and the tail. The XML declaration and the white space
    // between header and stanza give no event and must not show up in any text either.
    ASSERT_EQ(4u, v.size());
    EXPECT_EQ(CXMPPTagReader::XE_HEADER, v[0].eEvent);
    EXPECT_EQ(sHeader, v[0].sText);
    EXPECT_EQ(CXMPPTagReader::XE_ELEMENT, v[1].eEvent);
    EXPECT_EQ(sStanza, v[1].sText);
    EXPECT_EQ(CXMPPTagReader::XE_ELEMENT, v[2].eEvent);
    EXPECT_EQ("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", v[2].sText);
    EXPECT_EQ(CXMPPTagReader::XE_TAIL, v[3].eEvent);
  }
}

TEST(XMPPTagReaderTest, RefusesMalformedInput) {
  const std::string sHeader = "<stream:stream>";
  struct SCase {
    const char* szName;
    std::string sInput;
    CXMPPTagReader::EError eError;
  } vCases[] = {
      {"mismatched end", sHeader + "<a><b></a>", CXMPPTagReader::XR_END_MISMATCH},
      {"end with nothing open", "</a>", CXMPPTagReader::XR_END_EMPTY_STACK},
      {"text before the stream", "hello<stream:stream>", CXMPPTagReader::XR_MISSING_TAG_START},
      {"comment", sHeader + "<!-- x -->", CXMPPTagReader::XR_MALFORMED},
      {"tag inside a value", sHeader + "<a b='<'>", CXMPPTagReader::XR_MALFORMED},
      {"too long", sHeader + "<a>" + std::string(300, 'x') + "</a>", CXMPPTagReader::XR_TOO_LONG},
  };
  // Each case runs twice: through ReadAll, to see that the error is the last event, and through a
  // second reader, because ReadAll does not hand out the error code. The pieces differ too, five
  // bytes and then one.
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    std::vector<SReadEvent> v = ReadAll(c.sInput, 5);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(CXMPPTagReader::XE_ERROR, v.back().eEvent);
    CXMPPTagReader reader(200);
    CXMPPTagReader::EEvent eEvent = CXMPPTagReader::XE_NONE;
    for (size_t i = 0; i < c.sInput.size() && eEvent != CXMPPTagReader::XE_ERROR; ++i) {
      reader.Feed(&c.sInput[i], 1, eEvent);
      // This also runs after the error event, so the code read below has to survive ClearText.
      // Clearing after the header keeps its 15 characters out of the text that the "too long" case
      // builds up against the limit of 200.
      if (eEvent != CXMPPTagReader::XE_NONE) reader.ClearText();
    }
    EXPECT_EQ(c.eError, reader.GetError());
  }
}

// ---- The client over a scripted session ------------------------------------------------

const char kServerHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='1' version='1.0'>";
// Sent after the first stream header. PLAIN is the only mechanism on offer.
const char kSaslFeatures[] =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";
// Sent after the second stream header, once authentication has succeeded. It offers binding and no
// mechanisms.
const char kBindFeatures[] =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";
const char kBound[] =
    "<iq type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid></bind></iq>";

// Puts the JSON into the stanza as it is, without escaping. The text passed in must therefore hold
// no '<' or '&'.
std::string Gcm(const std::string& sJSON) {
  return "<message><gcm xmlns='google:mobile:data'>" + sJSON + "</gcm></message>";
}

// Flattens each callback into one string joined by '|', so a test can compare a whole list at once
// and notice an extra call as well as a missing one.
struct SCallbackRecorder : IFCMAppCallback {
  void FCM_MessageFromDevice(const char* szApp, const char* szToken, const void* pData,
                             int iLength) override {
    // The data comes as a pointer and a length, so the string is built from both and does not
    // depend on a terminating zero.
    vUpstream.push_back(std::string(szApp) + "|" + szToken + "|" +
                        std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength)));
  }
  void FCM_DeviceUnreachable(const char* szApp, const char* szToken) override {
    vUnreachable.push_back(std::string(szApp) + "|" + szToken);
  }
  std::vector<std::string> vUpstream;
  std::vector<std::string> vUnreachable;
};

// The JSON objects of the data stanzas in written text.
std::vector<CJSONObjectPtr> GcmObjects(const std::string& sWritten) {
  std::vector<CJSONObjectPtr> v;
  // The client writes its attributes in double quotes, while Gcm() above uses single ones. This
  // search therefore matches the client's stanzas and not the ones the tests feed in.
  const std::string sOpen = "<gcm xmlns=\"google:mobile:data\">";
  for (size_t i = sWritten.find(sOpen); i != std::string::npos; i = sWritten.find(sOpen, i + 1)) {
    const size_t uStart = i + sOpen.size();
    std::string sText = sWritten.substr(uStart, sWritten.find("</gcm>", uStart) - uStart);
    // The ampersand has to come last. Text such as "&amp;lt;" stands for "&lt;", and undoing
    // "&amp;" first would turn it into "<".
    for (auto [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"},
                            {"&gt;", ">"}, {"&apos;", "'"}, {"&amp;", "&"}}) {
      // The search goes on behind the character just put in, so a restored '&' is not looked at a
      // second time.
      for (size_t p = sText.find(from); p != std::string::npos; p = sText.find(from, p + 1))
        sText.replace(p, from.size(), to);
    }
    CJSONObjectPtr json;
    // A failed parse is reported with its text, but the object is still added. The result has one
    // entry for each stanza, and the indexes used by the tests stay in step.
    EXPECT_TRUE(json.FromText(sText.data(), static_cast<int>(sText.size()))) << sText;
    v.push_back(json);
  }
  return v;
}

// The result of GetValue is not checked. A test that compares with a non-empty text notices a
// missing member anyway.
std::string Member(const CJSONObjectPtr& json, const wchar_t* wszKey) {
  std::string s;
  json.GetValue(wszKey, s);
  return s;
}

class XMPPClientTest : public ::testing::Test {
 protected:
  XMPPClientTest() {
    m_client.SetParameters("app", 12345, "sekrit-key");
    SFCMServiceEndpoint endpoint;
    endpoint.sHost = "push.test";
    endpoint.sDomain = "push.test";
    endpoint.sSenderDomain = "senders.test";
    m_client.SetEndpoint(endpoint);
    m_client.SetLogger(&m_logger);
    m_client.SetCallback(&m_callback);
    m_client.SetSecureLayersFactory(&m_factory);
  }
  // Gives the session the factory made last, so it may be called only after Connect has made one.
  CScriptedTLSSession& Session() { return *m_factory.m_pLast; }
  // Connects and runs the stream up to the features with the mechanisms.
  void Start() {
    // A failed ASSERT leaves only this helper, not the test that called it, which then carries on
    // with its next line.
    ASSERT_TRUE(m_client.Connect(&m_provider));
    EXPECT_EQ("push.test", Session().m_sHost);
    // The fixture names no port, so this is the value used when none is set.
    EXPECT_EQ(5235, Session().m_iPort);
    EXPECT_FALSE(Session().m_bServer);
    // The opened event has to come before any input: it stands for the finished connection, on
    // which the stream starts.
    Session().Event(IConnectionProtocolManagement::ExtentOpened);
    Session().Feed(std::string(kServerHeader) + kSaslFeatures);
  }
  void StartReady() {
    Start();
    Session().Feed("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    // XMPP starts the stream afresh after a successful authentication, so the server sends its
    // header a second time, now with the features for binding.
    Session().Feed(std::string(kServerHeader) + kBindFeatures);
    Session().Feed(kBound);
    ASSERT_EQ(CFCMXMPPClient::PS_READY, m_client.GetState());
  }

  CRecordingXMLLogger m_logger;
  SCallbackRecorder m_callback;
  CScriptedSessionFactory m_factory;
  vrxtest::CFakeTcpProvider m_provider;
  // Declared last and therefore destroyed first, while the logger, callback, factory and provider
  // it was given pointers to still exist.
  CFCMXMPPClient m_client;
};

TEST_F(XMPPClientTest, AuthenticatesWithPlainAndBindsThenSendsQueuedMessagesInOrder) {
  // All of this happens before Connect, so the messages can only be queued. The length is 1 for
  // "1" to "9" and 2 from "10" on, matching the digits.
  for (int i = 1; i <= 20; ++i)
    EXPECT_TRUE(m_client.EnqueueDataMessage("tok", std::to_string(i).c_str(), i < 10 ? 1 : 2));
  EXPECT_FALSE(m_client.EnqueueDataMessage("tok", "21", 2));  // the queue is full
  Start();
  const std::string sWritten = Session().TakeWritten();
  // The header has to stand at the very beginning of what was written, not just somewhere in it.
  EXPECT_EQ(0u, sWritten.find("<stream:stream to=\"push.test\" version=\"1.0\" xmlns=\"jabber:client\" "
                              "xmlns:stream=\"http://etherx.jabber.org/streams\">"));
  const std::string sOpen = "<auth mechanism=\"PLAIN\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">";
  const size_t uAuth = sWritten.find(sOpen);
  ASSERT_NE(std::string::npos, uAuth);
  const std::string sBase64 =
      sWritten.substr(uAuth + sOpen.size(), sWritten.find("</auth>") - uAuth - sOpen.size());
  char vPlain[128] = {};
  const int iPlain = mu::base64_decode(sBase64.data(), static_cast<int>(sBase64.size()), vPlain,
                                       sizeof(vPlain));
  // PLAIN sends a zero byte, the user name, a zero byte and the password: 1 + 18 + 1 + 10 = 30
  // bytes. The length is given because the zeros would end the string early. The literal is split
  // after "\0" because "\012" would be read as one octal character.
  EXPECT_EQ(std::string("\0" "12345@senders.test\0sekrit-key", 30), std::string(vPlain, iPlain));
  EXPECT_EQ(1, m_logger.Count("Sending authentication reply"));
  // Neither the key nor its base64 form may reach the log, although the log does note that the
  // reply was sent.
  EXPECT_EQ(std::string::npos, m_logger.Dump().find("sekrit-key"));
  EXPECT_EQ(std::string::npos, m_logger.Dump().find(sBase64));

  Session().Feed("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  EXPECT_EQ(CFCMXMPPClient::PS_AUTHENTICATED, m_client.GetState());
  Session().Feed(std::string(kServerHeader) + kBindFeatures);
  EXPECT_NE(std::string::npos,
            Session().TakeWritten().find("<iq type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>"));
  Session().Feed(kBound);
  EXPECT_EQ(CFCMXMPPClient::PS_READY, m_client.GetState());
  EXPECT_EQ(1, m_logger.Count("FCM XMPP Bound."));

  // Nothing else was enqueued since the connection began, so these 20 stanzas are the queue, sent
  // once the binding was confirmed.
  std::vector<CJSONObjectPtr> v = GcmObjects(Session().TakeWritten());
  ASSERT_EQ(20u, v.size());
  for (int i = 0; i < 20; ++i) {
    const std::string sID = Member(v[i], L"message_id");
    // The identifier ends in an underscore and a counter that starts at 1, so the entry at index 4
    // ends in "_5". This proves that the queue is sent in the order it was filled.
    EXPECT_EQ(std::to_string(i + 1), sID.substr(sID.find('_') + 1));
    EXPECT_EQ("tok", Member(v[i], L"to"));
    EXPECT_EQ("high", Member(v[i], L"priority"));
    int iTTL = 0;
    EXPECT_TRUE(v[i].GetValue(L"time_to_live", iTTL));
    EXPECT_EQ(300, iTTL);
    // The payload sits in a member "data" within an object "data", as base64, so that it can hold
    // arbitrary bytes.
    std::string sData = Member(v[i].GetObject(L"data"), L"data");
    char vData[8] = {};
    const int iData = mu::base64_decode(sData.data(), static_cast<int>(sData.size()), vData, 8);
    // For i = 8 this compares "9" with one decoded character, for i = 9 "10" with two.
    EXPECT_EQ(std::to_string(i + 1).substr(0, i < 9 ? 1 : 2), std::string(vData, iData));
  }
}

TEST_F(XMPPClientTest, AnUnverifiedServerNeverReceivesTheKey) {
  // Set before Connect, because the session is made there.
  m_factory.m_bVerified = false;
  ASSERT_TRUE(m_client.Connect(&m_provider));
  Session().Event(IConnectionProtocolManagement::ExtentOpened);
  Session().m_sInput = std::string(kServerHeader) + kSaslFeatures;
  Session().Event(IConnectionProtocolManagement::ExtentInput);
  // The features fed in offer PLAIN just as in the other tests, so only the failed verification
  // can keep the client from answering with its key.
  EXPECT_EQ(std::string::npos, Session().m_sWritten.find("<auth"));
  EXPECT_TRUE(Session().m_bClosed);
  EXPECT_EQ(1, m_logger.Count("FCM XMPP server not verified"));
}

TEST_F(XMPPClientTest, ARefusedAuthenticationKeepsQueuingUpToTheLimit) {
  Start();
  Session().Feed("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
  EXPECT_EQ(CFCMXMPPClient::PS_AUTH_FAILURE, m_client.GetState());
  EXPECT_EQ(1, m_logger.Count("FCM XMPP Authentication Failure!"));
  // The refusal does not make the client reject messages. They stay in the queue, which was empty
  // until now and so takes exactly 20.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(m_client.EnqueueDataMessage("t", "x", 1));
  EXPECT_FALSE(m_client.EnqueueDataMessage("t", "x", 1));
}

TEST_F(XMPPClientTest, HandlesAcksReceiptsNacksUpstreamDataAndDraining) {
  StartReady();
  Session().TakeWritten();
  Session().Feed(Gcm(R"({"from":"d1","message_type":"ack","message_id":"m"})"));
  Session().Feed(Gcm(R"({"from":"d1","message_type":"receipt","message_id":"r"})"));
  // This error means that the device's token is no longer valid. Besides being counted and logged,
  // it is passed on through FCM_DeviceUnreachable with the application and "d2".
  Session().Feed(Gcm(R"({"from":"d2","message_type":"nack","error":"BAD_REGISTRATION","error_description":"gone"})"));
  Session().Feed(Gcm(R"({"from":"d3","category":"c","message_id":"u1","data":{"data":"aGVsbG8="}})"));
  // These characters are not base64. The message is logged as a decode error and does not reach
  // the callback, but it is still acknowledged below.
  Session().Feed(Gcm(R"({"from":"d3","category":"c","message_id":"u2","data":{"data":"!!!!"}})"));
  Session().Feed(Gcm(R"({"from":"d3","message_id":"u3","data":{"data":"aGVsbG8="}})"));  // no category
  // This one has a category but no data at all. It is logged and acknowledged, without a callback.
  Session().Feed(Gcm(R"({"from":"d3","category":"c","message_id":"u4"})"));
  // Whole lists are compared, so this also proves that the ack and the receipt lead to no
  // callback.
  EXPECT_EQ(std::vector<std::string>{"app|d2"}, m_callback.vUnreachable);
  EXPECT_EQ(std::vector<std::string>{"app|d3|hello"}, m_callback.vUpstream);
  EXPECT_EQ(1, m_logger.Count("FCM XMPP message send failure"));
  EXPECT_EQ(1, m_logger.Count("FCM XMPP data decode error"));
  EXPECT_EQ(1, m_logger.Count("FCM XMPP no data in message"));
  std::vector<CJSONObjectPtr> vAcks = GcmObjects(Session().TakeWritten());
  ASSERT_EQ(3u, vAcks.size());  // u1, u2 (undecodable) and u4; never u3
  const char* vIDs[] = {"u1", "u2", "u4"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vIDs[i], Member(vAcks[i], L"message_id"));
    EXPECT_EQ("ack", Member(vAcks[i], L"message_type"));
    EXPECT_EQ("d3", Member(vAcks[i], L"to"));
  }
  SFCMClientStatisticEntry row;
  m_client.GetStatistics(&row);
  EXPECT_EQ("Ready", row.sState);
  EXPECT_EQ(1, row.iAcks);
  EXPECT_EQ(1, row.iReceipts);
  EXPECT_EQ(1, row.iNacks);
  // The message without a category had data too but does not count, and u4 was acknowledged
  // without counting.
  EXPECT_EQ(2, row.iUpstream);  // u1 and u2 carried data

  EXPECT_TRUE(m_client.EnqueueDataMessage("d1", "now", 3));
  // In the ready state a message is written during the enqueue call itself, without waiting for
  // another event.
  EXPECT_EQ(1u, GcmObjects(Session().TakeWritten()).size());
  Session().Feed(Gcm(R"({"from":"svc","message_type":"control","control_type":"CONNECTION_DRAINING"})"));
  EXPECT_EQ(CFCMXMPPClient::PS_DRAINING, m_client.GetState());
  // Draining still accepts messages, so the caller sees success although nothing goes out on this
  // connection.
  EXPECT_TRUE(m_client.EnqueueDataMessage("d1", "later", 5));
  EXPECT_EQ("", Session().TakeWritten());  // queued, not sent
}

TEST_F(XMPPClientTest, ATokenCannotBreakOutOfTheStanza) {
  StartReady();
  // Needed for the check below: what was written so far includes the client's own bind request,
  // which contains "<iq".
  Session().TakeWritten();
  EXPECT_TRUE(m_client.EnqueueDataMessage("a</gcm><iq type=\"set\"/>", "x", 1));
  const std::string sWritten = Session().TakeWritten();
  EXPECT_EQ(std::string::npos, sWritten.find("<iq"));
  std::vector<CJSONObjectPtr> v = GcmObjects(sWritten);
  ASSERT_EQ(1u, v.size());
  // After the escaping is undone, the token comes back exactly as given, so it was escaped and not
  // cut or altered.
  EXPECT_EQ("a</gcm><iq type=\"set\"/>", Member(v[0], L"to"));
}

TEST_F(XMPPClientTest, ALostReadyConnectionReconnectsAndNumbersAgainFromOne) {
  StartReady();
  EXPECT_TRUE(m_client.EnqueueDataMessage("d", "a", 1));
  EXPECT_TRUE(m_client.EnqueueDataMessage("d", "b", 1));
  // Two messages have been sent, so the counter stands past 1. The first identifier is kept to
  // compare with the first one after the reconnection.
  const std::string sFirstID = Member(GcmObjects(Session().TakeWritten())[0], L"message_id");
  Session().Event(IConnectionProtocolManagement::ExtentClosed);
  // The reconnection uses the same session object, so its counter can be read here and the script
  // goes on with it.
  EXPECT_EQ(1, Session().m_iReconnects);
  EXPECT_EQ(CFCMXMPPClient::PS_CONNECTING, m_client.GetState());
  // Nothing of the old stream carries over: header, authentication and binding are all gone
  // through again before the client is ready.
  Session().Event(IConnectionProtocolManagement::ExtentOpened);
  Session().Feed(std::string(kServerHeader) + kSaslFeatures);
  Session().Feed("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  Session().Feed(std::string(kServerHeader) + kBindFeatures);
  Session().Feed(kBound);
  Session().TakeWritten();
  EXPECT_TRUE(m_client.EnqueueDataMessage("d", "c", 1));
  // The same identifier as before the loss shows that the counter starts over with the new
  // connection.
  EXPECT_EQ(sFirstID, Member(GcmObjects(Session().TakeWritten())[0], L"message_id"));
  SFCMClientStatisticEntry row;
  m_client.GetStatistics(&row);
  EXPECT_EQ(1, row.iLostConnections);
  // Three messages were sent in this test but only one since the reconnection, so this figure
  // starts over too, while the count of lost connections stays.
  EXPECT_EQ(1, row.iSent);

  // Now the session reports that it cannot reconnect, and the client ends up disconnected and not
  // connecting.
  m_factory.m_pLast->m_eReconnect = IConnection::ReconnectNotPossible;
  Session().Event(IConnectionProtocolManagement::ExtentClosed);
  EXPECT_EQ(CFCMXMPPClient::PS_DISCONNECTED, m_client.GetState());
}

TEST_F(XMPPClientTest, MalformedInputClosesTheConnection) {
  Start();
  // The end tag does not match the open one. The error comes after a valid header, so it is met in
  // the middle of a running stream.
  Session().Feed("<a></b>");
  EXPECT_EQ(1, m_logger.Count("Invalid end of XML tag in FCM XMPP"));
  EXPECT_TRUE(Session().m_bClosed);
}

// ---- The clients' list -----------------------------------------------------------------

TEST(FCMConnectionsTest, OneClientPerApplicationAndStatisticsByCapacity) {
  CRecordingXMLLogger logger;
  SCallbackRecorder callback;
  CScriptedSessionFactory factory;
  vrxtest::CFakeTcpProvider provider;
  vrxtest::CTestHub hub;
  hub.m_pFactory = &factory;
  CStickyPtr<CFCMConnections> pConnections(new AutoDeleteThreadObjectImpl<CFCMConnections>(&callback, &hub));
  pConnections->SetLogger(&logger);
  // No parameters are registered for "a" yet, so connecting fails with a log entry and leaves no
  // client behind.
  EXPECT_FALSE(pConnections->Connect(&provider, "a"));
  EXPECT_EQ(1, logger.Count("Missing server parameters for FCM application"));
  for (const char* szApp : {"a", "b", "c"}) pConnections->RegisterAppServerEntry(szApp, 1, "k");
  // "a" is connected twice. Both calls succeed, but the count below is 3, so the second call finds
  // the existing client.
  for (const char* szApp : {"a", "a", "b", "c"}) EXPECT_TRUE(pConnections->Connect(&provider, szApp));
  // Without an array the call returns how many clients there are. With one it returns how many
  // rows it filled, at most the capacity: here 1 of 3.
  EXPECT_EQ(3, pConnections->GetStatistics(nullptr, 0));
  SFCMClientStatisticEntry rows[3];
  EXPECT_EQ(1, pConnections->GetStatistics(rows, 1));
  EXPECT_EQ("a", rows[0].sAppName);
  EXPECT_EQ("Connecting", rows[0].sState);
  // The client of "b" is still connecting, so true means that the message was queued. "z" has no
  // client to queue it.
  EXPECT_TRUE(pConnections->EnqueueDataMessage("b", "t", "x", 1));
  EXPECT_FALSE(pConnections->EnqueueDataMessage("z", "t", "x", 1));
  pConnections->DisconnectAll();
  EXPECT_EQ(0, pConnections->GetStatistics(nullptr, 0));
}

// ---- "/fcm" through a real hub ---------------------------------------------------------

struct SPushFactory : IHubServicesFactory {};

CURLParamsMap Params(const char* szQuery) {
  CURLParamsMap params;
  params.FromBuffer(szQuery, static_cast<int>(strlen(szQuery)));
  return params;
}

TEST(FCMRequestTest, ConnectDisconnectMissingParametersAndNoLogin) {
  SPushFactory servicesFactory;
  vrxtest::CTestHubInstance hub(nullptr, &servicesFactory);
  CScriptedSessionFactory factory;
  hub->SetSecureLayersFactory(&factory);
  CStickyScope scope;
  IPushMessagingConnections* pPush = hub->GetPushMessagingConnections(scope);
  ASSERT_NE(nullptr, pPush);
  pPush->RegisterAppServerEntry("app", 7, "key");
  // The application's client is started here, where connections can be
  // made; a request then finds it running.
  vrxtest::CFakeTcpProvider tcpProvider;
  ASSERT_TRUE(pPush->Connect(&tcpProvider, "app"));
  CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
  // Gives ann a password and an active permission, both in place before the login below.
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({L"ann", L"annpw", L""});
    lists.m_vDefaultUserAccessPermissionsTable.push_back({L"ann", DAL_ACTIVE});
  });
  // This peer never logs in and serves for the 403 case.
  vrxtest::SPeer stranger{true, "10.0.0.1", hub.Get()};
  vrxtest::SPeer user{true, "10.0.0.2", hub.Get()};
  CMonitorIdentification ann;
  ann.m_wsUserName = L"ann";
  ann.m_wsPassword = L"annpw";
  ASSERT_EQ(1, hub->HandleMonitorIdentification(user.Get(), ann, false));
  user.pConnection->Sent();

  // The cases run in order against one hub and build on each other: "disconnect" needs the context
  // made by "connect", and "disconnect again" needs it gone.
  struct SCase {
    const char* szName;
    vrxtest::SPeer* pPeer;
    const char* szQuery;
    const char* szStatus;
    bool bHasContext;  // afterwards, for (app, tok)
  } vCases[] = {
      {"no login", &stranger, "action=connect&appname=app&token=tok", "HTTP/1.1 403 Forbidden", false},
      {"token missing", &user, "action=connect&appname=app", "HTTP/1.1 400 Bad Request", false},
      {"token empty", &user, "action=connect&appname=app&token=", "HTTP/1.1 400 Bad Request", false},
      {"unknown application", &user, "action=connect&appname=other&token=tok", "HTTP/1.1 400 Bad Request", false},
      {"other action", &user, "action=ping&appname=app&token=tok", "HTTP/1.1 400 Bad Request", false},
      {"connect", &user, "action=connect&appname=app&token=tok", "HTTP/1.1 200 OK", true},
      {"disconnect", &user, "action=disconnect&appname=app&token=tok", "HTTP/1.1 200 OK", false},
      {"disconnect again", &user, "action=disconnect&appname=app&token=tok", "HTTP/1.1 200 OK", false},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    // The peer's output grows from case to case. Only what follows this position belongs to the
    // current request, and the status line has to be the first thing in it.
    const size_t uBefore = c.pPeer->Sent().size();
    // The result is true for refused requests as well: it says that the request was answered, and
    // the status line says how.
    EXPECT_TRUE(hub->HandleFCMRequest(*c.pPeer->Get(), Params(c.szQuery)));
    EXPECT_EQ(0u, c.pPeer->Sent().substr(uBefore).find(c.szStatus)) << c.pPeer->Sent().substr(uBefore);
    CStickyScope found;
    EXPECT_EQ(c.bHasContext, hub->GetConnectionsSet()->GetFCMConnectionContext("app", "tok", found) != nullptr);
  }
  // These counts tie the refusals to their causes: the unknown application once, the other action
  // once, and the missing and the empty token under one message. A disconnect is logged even when
  // there is nothing left to disconnect.
  EXPECT_EQ(1, hub.Logger().Count("Missing server parameters for FCM application"));
  EXPECT_EQ(1, hub.Logger().Count("Invalid FCM action request"));
  EXPECT_EQ(2, hub.Logger().Count("Invalid FCM request"));
  EXPECT_EQ(2, hub.Logger().Count("Disconnecting from a device as an FCM client"));
  // The client started at the top is still the only one. The refused application added none, and
  // the device's disconnect did not end the application's client.
  EXPECT_EQ(1, hub->GetFCMClientStatistics(nullptr, 0));
  user->SetMonitorChannel(nullptr);  // the login's channel holds the context
  hub->GetMonitorChannels()->LoseAllMonitors();
}

}  // namespace
