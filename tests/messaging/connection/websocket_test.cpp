// WebSocket on a messaging conversation: the upgrade answer and the
// requests that do not qualify (or come from another origin where the
// front asks for the same one), frames read whole in every length form and
// however the bytes arrive, the limit that ends a conversation, the cookie
// login with its answers, and the frame headers of what the unit sends.
#include <gtest/gtest.h>

#include "support/messaging/connection_test_support.h"
#include "support/messaging/web_front_stub.h"

using vrxtest::CStubWebFront;
using vrxtest::SContextRig;

namespace {

// The front lives in the derived part, so it is destroyed before the hub and context of
// SContextRig. The hub keeps a plain pointer to it, and the destructor body runs while both still
// exist: that is the last moment at which the context can let go of the channel the front gave it.
struct SWebSocketRig : SContextRig {
  CStubWebFront front;
  SWebSocketRig() {
    hub.m_pWebFront = &front;
    pConnection->m_iAvailable = 1000000;
  }
  // The front's channel goes before the context.
  ~SWebSocketRig() { pContext->SetMonitorChannel(nullptr); }
  // Upgrades with a good request; true when it was answered with 101.
  bool Upgrade(const std::string& sExtraHeaders = "", const char* szPath = "/websocket") {
    // Host is the value the origin cases are compared with, so a change here changes which Origin
    // lines match. Connection is a list, which makes the server look for Upgrade among several
    // tokens. Each line in sExtraHeaders must bring its own CRLF, because the CRLF added after it
    // ends the header block.
    Step(std::string("GET ") + szPath +
         " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
         "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Protocol: vrx\r\n" +
         sExtraHeaders + "\r\n");
    const bool bUpgraded = pConnection->Sent().compare(0, 12, "HTTP/1.1 101") == 0;
    // Later checks compare Sent() with whole frames, so the 101 answer must not stay in front of
    // them.
    pConnection->ClearSent();
    return bUpgraded;
  }
};

// A client frame: FIN and the opcode, the masked payload in the length form
// the size needs.
std::string ClientFrame(const std::string& sPayload, int iOpcode = 1, bool bForce64 = false) {
  // A fixed mask keeps the frames reproducible. Its four bytes are applied in turn, payload byte i
  // with mask byte i & 3.
  const unsigned char abyMask[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string s(1, static_cast<char>(0x80 | iOpcode));
  const uint64_t ullLength = sPayload.size();
  if (ullLength <= 125 && !bForce64) {
    // The high bit of the second byte says that the payload is masked, the low seven bits hold the
    // length: 5 bytes give 0x85.
    s.push_back(static_cast<char>(0x80 | ullLength));
  } else if (ullLength <= 65535 && !bForce64) {
    // 126 announces a 16-bit length, high byte first: 300 is sent as 01 2C.
    s.push_back(static_cast<char>(0x80 | 126));
    s.push_back(static_cast<char>(ullLength >> 8));
    s.push_back(static_cast<char>(ullLength & 0xFF));
  } else {
    // 127 announces a 64-bit length, high byte first: 70000 ends in 01 11 70. With bForce64 even
    // 40 bytes take this form.
    s.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>((ullLength >> (8 * i)) & 0xFF));
  }
  s.append(reinterpret_cast<const char*>(abyMask), 4);
  for (size_t i = 0; i < sPayload.size(); ++i)
    s.push_back(static_cast<char>(sPayload[i] ^ abyMask[i & 3]));
  return s;
}

// The tests use this 27-byte message as a probe: the context logs "WebSocket Client is alive!"
// once for each one it is handed, so the log count tells how many frames were read whole.
const std::string kAlive = "{\"MessageType\":\"vrx:Alive\"}";

TEST(WebSocket, UpgradeIsAnsweredAndChangesTheFormat) {
  SWebSocketRig rig;
  // Key and accept value are the sample pair of RFC 6455, so the expected answer does not depend
  // on the code under test.
  rig.Step(
      "GET /websocket HTTP/1.1\r\nHost: unit\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: vrx\r\n\r\n");
  EXPECT_EQ(rig.pConnection->Sent(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: vrx\r\n\r\n");
  EXPECT_EQ(rig.pContext->GetFormat(), CF_WEBSOCKET);
  EXPECT_EQ(rig.logger.Count("HTTP Protocol Upgrade to WebSocket"), 1);
  // The request's headers went with the upgrade.
  CMutexProtection lock(rig.pContext->GetConversationMutex());
  EXPECT_EQ(rig.pContext->GetHTTPQueryHost(), nullptr);
}

TEST(WebSocket, RequestsThatDoNotQualifyAreNotAnswered) {
  // Each entry spoils one header of a request that would otherwise qualify. The path, Host and key
  // are the same for all of them and are added in the loop.
  const char* cases[] = {
      "Upgrade: websocket\r\nConnection: Upgrade\r\n",                   // no protocol
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n",
      "Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: vrx\r\n",
      "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Protocol: vrx\r\n",
  };
  for (const char* szHeaders : cases) {
    SCOPED_TRACE(szHeaders);
    SWebSocketRig rig;
    rig.Step(std::string("GET /websocket HTTP/1.1\r\nHost: unit\r\nSec-WebSocket-Key: a2V5\r\n") +
             szHeaders + "\r\n");
    // Only the stub's own refusal went out.
    EXPECT_EQ(rig.pConnection->Sent().substr(0, 24), "HTTP/1.1 400 Bad Request");
    // The conversation stays an ordinary HTTP one after the refusal.
    EXPECT_EQ(rig.pContext->GetFormat(), CF_HTTP);
  }
}

TEST(WebSocket, AuthorisedUpgradeOnlyFromTheSameOrigin) {
  struct SCase {
    const char* szPath;
    std::string sOrigin;  // the header line, or empty
    bool bUpgraded;
  } cases[] = {
      {"/websocket_auth", "", true},
      {"/websocket_auth", "Origin: http://127.0.0.1:8080\r\n", true},
      {"/websocket_auth", "origin: HTTPS://127.0.0.1:8080/\r\n", true},
      {"/websocket_auth", "Origin: http://evil.example\r\n", false},
      {"/websocket_auth", "Origin: http://127.0.0.1:8081\r\n", false},
      {"/websocket_auth", "Origin: null\r\n", false},
      {"/websocket", "Origin: http://evil.example\r\n", true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.szPath) + " " + c.sOrigin);
    SWebSocketRig rig;
    EXPECT_EQ(rig.Upgrade(c.sOrigin, c.szPath), c.bUpgraded);
    EXPECT_EQ(rig.pContext->GetFormat(), c.bUpgraded ? CF_WEBSOCKET : CF_HTTP);
  }
}

TEST(WebSocket, FramesAreReadWholeInEveryLengthForm) {
  struct SCase {
    const char* szName;
    // Must be at least 27, the size of kAlive, or the padding length computed below wraps around.
    size_t uLength;
    bool bForce64;
  } cases[] = {{"7-bit", 27, false}, {"16-bit", 300, false}, {"64-bit", 70000, false},
               {"64-bit form for a short one", 40, true}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SWebSocketRig rig;
    ASSERT_TRUE(rig.Upgrade());
    // JSON may end in blanks: the alive message padded to the length.
    const std::string sPayload = kAlive + std::string(c.uLength - kAlive.size(), ' ');
    const std::string sFrames = ClientFrame(sPayload, 1, c.bForce64) + ClientFrame(kAlive);
    // Cut inside the first frame.
    const size_t uCut = sFrames.size() - ClientFrame(kAlive).size() - 1;
    EXPECT_TRUE(rig.Step(sFrames.substr(0, uCut)));
    EXPECT_EQ(rig.logger.Count("WebSocket Client is alive!"), 0);
    // This step brings the missing byte and a complete second frame. Both must be handed over in
    // the same step, hence a count going from 0 to 2.
    EXPECT_TRUE(rig.Step(sFrames.substr(uCut)));
    EXPECT_EQ(rig.logger.Count("WebSocket Client is alive!"), 2);
  }
}

TEST(WebSocket, MaskedFrameFedByteByByteIsHandedOverOnce) {
  SWebSocketRig rig;
  ASSERT_TRUE(rig.Upgrade());
  // A 5-byte text frame first (not JSON: dropped), then the alive message.
  const std::string sShort = ClientFrame("hello");
  // Two header bytes, four of mask and five of payload.
  ASSERT_EQ(sShort.size(), 11u);
  EXPECT_EQ(sShort.substr(0, 2), "\x81\x85");
  const std::string sBytes = sShort + ClientFrame(kAlive);
  for (size_t i = 0; i < sBytes.size(); ++i) {
    EXPECT_TRUE(rig.Step(sBytes.substr(i, 1)));
    // The count may change only with the last of the 11 + 33 = 44 bytes. An earlier change would
    // mean that a partial frame was handed over, a higher one that a frame was handed over twice.
    EXPECT_EQ(rig.logger.Count("WebSocket Client is alive!"), i + 1 == sBytes.size() ? 1 : 0);
  }
  EXPECT_EQ(rig.pConnection->Sent(), "");
}

TEST(WebSocket, EmptyPingIsDroppedWithoutAnswer) {
  SWebSocketRig rig;
  ASSERT_TRUE(rig.Upgrade());
  // The alive frame follows in the same bytes, so it is found only if the reader steps over
  // exactly the two bytes of the ping.
  EXPECT_TRUE(rig.Step(std::string("\x89\x00", 2) + ClientFrame(kAlive)));
  EXPECT_EQ(rig.pConnection->Sent(), "");
  EXPECT_EQ(rig.logger.Count("WebSocket Client is alive!"), 1);
}

TEST(WebSocket, FrameAboveTheLimitEndsTheConversation) {
  // A length above 4 GiB whose low 32 bits are small: never read as 5.
  const uint64_t lengths[] = {(1ULL << 32) + 5, 16777217, UINT64_MAX};
  for (uint64_t ullLength : lengths) {
    SCOPED_TRACE(ullLength);
    SWebSocketRig rig;
    ASSERT_TRUE(rig.Upgrade());
    std::string sHeader("\x81\x7F", 2);
    for (int i = 7; i >= 0; --i) sHeader.push_back(static_cast<char>((ullLength >> (8 * i)) & 0xFF));
    // The announced payload never arrives in full, so the length alone must end the conversation.
    EXPECT_FALSE(rig.Step(sHeader + kAlive));
    EXPECT_FALSE(rig.pContext->IsInUse());
    EXPECT_FALSE(rig.pConnection->IsOpen());
    EXPECT_EQ(rig.logger.Count("Web Socket message too long: connection closed"), 1);
    EXPECT_EQ(rig.logger.Count("WebSocket Client is alive!"), 0);
  }
}

TEST(WebSocket, CookieLoginIsWelcomedOrRejected) {
  SWebSocketRig rig;
  ASSERT_TRUE(rig.Upgrade());
  const std::string sWelcome = "{ \"MessageType\":\"Welcome\", \"User\":\"alice\" }";
  const std::string sRejected = "{ \"MessageType\":\"Cookie-Rejected\" }";
  // All steps run on one conversation, so their order matters: iQueueings is a running total, and
  // the last step shows that a repeated login is welcomed without queueing again.
  struct SStep {
    std::string sMessage;
    std::string sAnswer;  // the text of the answer frame
    int iQueueings;       // devices queued for the monitors so far
  } steps[] = {
      {"{\"MessageType\":\"vrx:CookieMonitorIdentification\",\"CookieValue\":\"old\"}", sRejected, 0},
      {"{\"MessageType\":\"vrx:CookieMonitorIdentification\"}", sRejected, 0},
      {"{\"MessageType\":\"vrx:CookieMonitorIdentification\",\"CookieValue\":\"session=good\"}",
       sWelcome, 1},
      // The devices are queued the first time only.
      {"{\"MessageType\":\"vrx:CookieMonitorIdentification\",\"CookieValue\":\"session=good\"}",
       sWelcome, 1},
  };
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.sMessage);
    rig.pConnection->ClearSent();
    EXPECT_TRUE(rig.Step(ClientFrame(step.sMessage)));
    // One length byte is enough because the answers are shorter than 126 bytes: 43 for the welcome
    // and 35 for the rejection. Frames from the server carry no mask.
    EXPECT_EQ(rig.pConnection->Sent(),
              std::string(1, '\x81') + static_cast<char>(step.sAnswer.size()) + step.sAnswer);
    EXPECT_EQ(rig.hub.m_iDeviceQueueings, step.iQueueings);
  }
  // Four messages but three calls: the one without a CookieValue is rejected without asking the
  // front.
  EXPECT_EQ(rig.front.Calls("COOKIE").size(), 3u);
  CMutexProtection lock(rig.pContext->GetConversationMutex());
  EXPECT_TRUE(rig.pContext->AreDeviceIDsEnqueued());
  // The result tells whether the text was JSON, not whether its content was known: an object
  // without a MessageType still gives true.
  EXPECT_FALSE(rig.pContext->HandleWebSocketMessage("not json", 8));
  EXPECT_TRUE(rig.pContext->HandleWebSocketMessage("{\"Other\":1}", 11));
}

TEST(WebSocket, SentFrameHeaders) {
  // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. Headers
  // containing zero bytes are built with an explicit size, since a plain literal would end at the
  // first zero.
  struct SCase {
    int iLength;
    CMessagingConnnectionContext::EWebSocketMsgType eKind;
    std::string sHeader;
  } cases[] = {
      {0, CMessagingConnnectionContext::WSMT_TEXT, std::string("\x81\x00", 2)},
      {125, CMessagingConnnectionContext::WSMT_TEXT, "\x81\x7D"},
      {126, CMessagingConnnectionContext::WSMT_BINARY, std::string("\x82\x7E\x00\x7E", 4)},
      {65535, CMessagingConnnectionContext::WSMT_TEXT, "\x81\x7E\xFF\xFF"},
      {65536, CMessagingConnnectionContext::WSMT_TEXT,
       std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {70000, CMessagingConnnectionContext::WSMT_TEXT,
       std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iLength);
    SWebSocketRig rig;
    const std::string sPayload(static_cast<size_t>(c.iLength), 'p');
    // No upgrade comes first: this method writes the frame whatever the conversation's format is.
    // The check of the format belongs to the callers tested below.
    EXPECT_EQ(rig.pContext->SendMessageToWebSocket(c.eKind, sPayload.data(), c.iLength), 1);
    // Header and payload in one send.
    ASSERT_EQ(rig.pConnection->Sends().size(), 1u);
    EXPECT_EQ(rig.pConnection->Sent(), c.sHeader + sPayload);
  }
}

TEST(WebSocket, JsonIsSentOnlyOnAWebSocket) {
  SWebSocketRig rig;
  CJSONObjectPtr message;
  message.SetValue(L"MessageType", L"X");
  // Before the upgrade both calls must fail and leave the HTTP conversation untouched, which the
  // empty Sent() confirms.
  EXPECT_FALSE(rig.pContext->SendMessage(message));
  EXPECT_FALSE(rig.pContext->SendWebSocketAliveMessage());
  EXPECT_EQ(rig.pConnection->Sent(), "");
  ASSERT_TRUE(rig.Upgrade());
  EXPECT_TRUE(rig.pContext->SendMessage(message));
  // 0x15 is 21, the length of the JSON text with the blanks its writer puts inside the braces.
  EXPECT_EQ(rig.pConnection->Sent(), "\x81\x15{ \"MessageType\":\"X\" }");
}

}  // namespace
