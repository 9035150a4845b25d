// The RTMP server of an accepted conversation over a scripted connection:
// the handshake answered once, in order, however C1 arrives; the control
// messages byte for byte; chunking at the default and a raised chunk size;
// commands that do not fit their buffer sent not at all; the player's
// messages handed to the front and answered; the player's chunk size;
// the conversation closed when its stream cannot be read; and the client
// side's handshake on a connection the unit made.
#include <gtest/gtest.h>

#include "core/Numbers.h"
#include "support/messaging/connection_test_support.h"
#include "support/messaging/rtmp_test_support.h"

namespace {

using vrxtest::AmfCommand;
using vrxtest::Chunked;
using vrxtest::CStubWebFront;

// Builds a byte string from ints, zero bytes included, so wire bytes can be written as plain
// numbers.
std::string Bytes(std::initializer_list<int> il) {
  std::string s;
  for (int i : il) s.push_back(static_cast<char>(i));
  return s;
}

// A 1536-byte handshake block whose bytes start at the seed and rise by 7, wrapping at 256. Blocks
// with different seeds differ at every position, so an echo of the wrong block cannot pass. Bytes
// 4 to 7 are not zero for 'a', unlike those expected in the unit's own S1.
std::string Handshake(char cSeed) {
  std::string s(1536, '\0');
  for (size_t u = 0; u < s.size(); ++u) s[u] = static_cast<char>(cSeed + u * 7);
  return s;
}

// One message the unit sent, taken apart.
struct SSent {
  // The fields of the 12-byte format 0 header plus the joined payload. The chunk count includes
  // the first chunk, so an unsplit message has 1.
  uint32_t dwChunkStream;
  int iType;
  uint32_t dwMessageStream;
  std::string sPayload;
  int iChunks;
};

// Splits what the unit sent into messages: format-0 headers, then format-3
// chunks of the chunk size its Set Chunk Size messages announce.
std::vector<SSent> Parse(const std::string& s, bool* pbWhole) {
  std::vector<SSent> v;
  size_t u = 0;
  // 128 is the size RTMP starts with. Parsing begins with it on each call, so a Set Chunk Size
  // cleared from the connection beforehand is unknown here and later long messages would be split
  // wrongly.
  size_t uChunkSize = 128;
  *pbWhole = false;
  while (u < s.size()) {
    // Fewer than 12 bytes left, or a header that is not format 0, ends the parse with *pbWhole
    // still false; the messages found up to then are returned. An extended timestamp is not looked
    // for, so its four bytes would be counted as payload.
    if (s.size() - u < 12 || (static_cast<unsigned char>(s[u]) >> 6) != 0) return v;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + u);
    SSent sent;
    sent.dwChunkStream = p[0] & 0x3F;
    // After the basic header byte and three timestamp bytes come three length bytes, the type, and
    // the message stream id, which is the one little-endian field.
    const size_t uLength = static_cast<size_t>(mu::ThreeBytesToIntBE(p + 4, false));
    sent.iType = p[7];
    sent.dwMessageStream = mu::FourBytesToIntLE(p + 8);
    sent.iChunks = 1;
    u += 12;
    while (sent.sPayload.size() < uLength) {
      // An empty payload so far means this is the first chunk, whose header has been consumed
      // above. Further chunks need a one-byte format 3 header on the same chunk stream, C3 for
      // stream 3, before their piece.
      if (!sent.sPayload.empty()) {
        if (u >= s.size() || static_cast<unsigned char>(s[u]) != (0xC0 | sent.dwChunkStream)) return v;
        ++u;
        ++sent.iChunks;
      }
      const size_t uPiece = std::min(uChunkSize, uLength - sent.sPayload.size());
      if (s.size() - u < uPiece) return v;
      sent.sPayload += s.substr(u, uPiece);
      u += uPiece;
    }
    // A new chunk size holds from the next message on, so it is taken over after this one is
    // complete. The payload must have its four bytes, since they are read without a length check.
    if (sent.iType == 1) uChunkSize = mu::FourBytesToIntBE(sent.sPayload.data());
    v.push_back(sent);
  }
  *pbWhole = true;
  return v;
}

// The result of the read is dropped, so a damaged payload shows up as a list that is too short or
// ends in an undefined value. Check the size before indexing into the list.
CRTMPValuesVector Values(const std::string& sPayload) {
  CRTMPValuesVector values;
  values.Read(reinterpret_cast<const unsigned char*>(sPayload.data()), 0,
              static_cast<int>(sPayload.size()));
  return values;
}

// A context detected as RTMP, with room for the handshake in the write
// queue and the stub front behind the hub.
struct SRtmpRig : vrxtest::SContextRig {
  CStubWebFront front;

  SRtmpRig() {
    // 1 << 22 is 4 MiB of room in the write queue, far more than these tests send.
    pConnection->m_iAvailable = 1 << 22;
    hub.m_pWebFront = &front;
  }
  // Detection, the whole handshake; what it sent is cleared.
  void Connect() {
    // The single byte 3 is the version C0, by which the conversation is detected as RTMP; the two
    // blocks after it are C1 and C2. A failing ASSERT here leaves Connect only, and the calling
    // test carries on.
    ASSERT_TRUE(Step(std::string(1, '\x03')));
    ASSERT_TRUE(Step(Handshake('a')));
    ASSERT_TRUE(Step(Handshake('b')));
    pConnection->ClearSent();
  }
  // The state is read under the conversation mutex, as the tests do for the context's other state;
  // the lock is released on return, so the caller gets a snapshot.
  CMessagingConnnectionContext::ERTMPState State() {
    CMutexProtection lock(pContext->GetConversationMutex());
    return pContext->GetRTMPState();
  }
  // Parses all that was sent since the last ClearSent and fails the test when bytes are left that
  // form no whole message.
  std::vector<SSent> SentMessages() {
    bool bWhole = false;
    std::vector<SSent> v = Parse(pConnection->Sent(), &bWhole);
    EXPECT_TRUE(bWhole);
    return v;
  }
};

TEST(RtmpServer, C1InPiecesIsAnsweredOnceWithS0S1S2InOrder) {
  SRtmpRig rig;
  ASSERT_TRUE(rig.Step(std::string(1, '\x03')));
  // The version byte alone is enough for S0 to go out; the unit does not wait for C1.
  EXPECT_EQ(rig.pConnection->Sends(), std::vector<std::string>{std::string(1, '\x03')});
  const std::string sC1 = Handshake('a');
  // Cut positions within C1, giving pieces of 1, 699, 835 and 1 byte. Up to 1535 bytes nothing may
  // be sent beyond S0; the last byte releases S1 and S2 together.
  const size_t auCuts[] = {0, 1, 700, 1535, 1536};
  for (size_t i = 0; i + 1 < sizeof(auCuts) / sizeof(auCuts[0]); ++i) {
    ASSERT_TRUE(rig.Step(sC1.substr(auCuts[i], auCuts[i + 1] - auCuts[i])));
    if (auCuts[i + 1] < 1536) {
      EXPECT_EQ(rig.pConnection->Sends().size(), 1u) << auCuts[i + 1];
    }
  }
  const std::vector<std::string> vSends = rig.pConnection->Sends();
  ASSERT_EQ(vSends.size(), 3u);
  const std::string& sS1 = vSends[1];
  const std::string& sS2 = vSends[2];
  ASSERT_EQ(sS1.size(), 1536u);
  ASSERT_EQ(sS2.size(), 1536u);
  EXPECT_EQ(sS1.substr(4, 4), std::string(4, '\0'));
  // S2 is C1 with the time the unit answered in bytes 4 to 7.
  EXPECT_EQ(sS2.substr(0, 4), sC1.substr(0, 4));
  // Bytes 4 to 7 are left out of the comparison because they hold a time that changes from run to
  // run.
  EXPECT_EQ(sS2.substr(8), sC1.substr(8));
  EXPECT_EQ(rig.logger.Count("RTMP HS 1 Complete"), 1);
  EXPECT_TRUE(rig.pContext->IsRTMPHandshakeDone());
  EXPECT_EQ(rig.State(), CContextRtmp::RTMPS_WAIT_C2);
  // C2 in two pieces; a message behind it in the same read.
  const std::string sC2 = Handshake('c');
  ASSERT_TRUE(rig.Step(sC2.substr(0, 1000)));
  EXPECT_EQ(rig.State(), CContextRtmp::RTMPS_WAIT_C2);
  // The remaining 536 bytes of C2 arrive with a command behind them. The bytes after the handshake
  // must go on to the message reader in the same step, or the command would wait for a read event
  // that never comes.
  ASSERT_TRUE(rig.Step(sC2.substr(1000) + Chunked(3, 20, 0, AmfCommand("getStreamLength", 5))));
  EXPECT_EQ(rig.State(), CContextRtmp::RTMPS_MESSAGES);
  EXPECT_EQ(rig.logger.Count("RTMP HS 2 Complete"), 1);
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_TRUE(rig.pContext->IsActive());
  }
  EXPECT_EQ(rig.front.Commands(), std::vector<std::string>{"getStreamLength"});
  // S0, S1, S2 and the answer to getStreamLength: four sends, so the handshake was not answered
  // twice.
  EXPECT_EQ(rig.pConnection->Sends().size(), 4u);
  EXPECT_TRUE(rig.pConnection->IsOpen());
}

TEST(RtmpServer, ControlMessagesByteForByte) {
  // Each case calls one sender on a freshly connected context and compares all that went out. 00
  // 13 12 D0 is 1250000 and 00 10 00 00 is 1048576. The create stream reply has 10 bytes of
  // string, 9 of number, 1 null and 9 of number, which gives the length 29 in its header.
  struct SCase {
    const char* szName;
    std::function<bool(CMessagingConnnectionContext*)> fnSend;
    std::string sBytes;
  } cases[] = {
      {"window acknowledgement size", [](CMessagingConnnectionContext* p) { return p->SendWindowAcknowledgementSize(); },
       Bytes({2, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0x00, 0x13, 0x12, 0xD0})},
      {"peer bandwidth", [](CMessagingConnnectionContext* p) { return p->SendPeerBandwidth(); },
       Bytes({2, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0x00, 0x13, 0x12, 0xD0, 0x02})},
      {"chunk size", [](CMessagingConnnectionContext* p) { return p->SendSetRTMPMaxChunkSize(1048576); },
       Bytes({2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00})},
      {"stream begin", [](CMessagingConnnectionContext* p) { return p->SendRTMPClearStream(1); },
       Bytes({2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 1})},
      {"buffer ready", [](CMessagingConnnectionContext* p) { return p->SendRTMPControlReady(0x01020304); },
       Bytes({2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0x00, 0x20, 1, 2, 3, 4})},
      {"create stream reply", [](CMessagingConnnectionContext* p) { return p->SendRTMPCreateStreamReply(0, 2, 1); },
       Bytes({3, 0, 0, 0, 0, 0, 29, 20, 0, 0, 0, 0, 0x02, 0x00, 0x07}) + "_result" +
           Bytes({0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"sample access", [](CMessagingConnnectionContext* p) { return p->NotifySampleAccess(1); },
       Bytes({4, 0, 0, 0, 0, 0, 24, 18, 1, 0, 0, 0, 0x02, 0x00, 0x11}) + "|RtmpSampleAccess" +
           Bytes({0x01, 0x00, 0x01, 0x00})},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SRtmpRig rig;
    rig.Connect();
    EXPECT_TRUE(c.fnSend(rig.pContext));
    EXPECT_EQ(rig.pConnection->Sent(), c.sBytes);
  }
  SRtmpRig rig;
  rig.Connect();
  EXPECT_EQ(rig.pContext->GetRTMPOutputChunkSize(), 128u);
  EXPECT_TRUE(rig.pContext->SendSetRTMPMaxChunkSize(4096));
  // A successful send also raises the size the unit uses for its own later chunks, so both ends
  // change together. The refused 0 below leaves it at 4096.
  EXPECT_EQ(rig.pContext->GetRTMPOutputChunkSize(), 4096u);
  EXPECT_FALSE(rig.pContext->SendSetRTMPMaxChunkSize(0));
  EXPECT_EQ(rig.pContext->GetRTMPOutputChunkSize(), 4096u);
}

TEST(RtmpServer, MediaIsChunkedAtTheOutputChunkSize) {
  SRtmpRig rig;
  rig.Connect();
  ASSERT_TRUE(CStubWebFront::SendMedia(rig.pContext, 1));
  std::vector<SSent> v = rig.SentMessages();
  ASSERT_EQ(v.size(), 1u);
  // 3000 bytes at 128 are 23 full chunks, 2944 bytes, and one of 56. The first has the 12-byte
  // header and the other 23 one byte each.
  EXPECT_EQ(v[0].iChunks, 24);
  EXPECT_EQ(v[0].sPayload.size(), 3000u);
  // 12 header bytes, 3000 payload bytes and 23 format-3 bytes, 0xC6.
  const std::string sAll = rig.pConnection->Sent();
  EXPECT_EQ(sAll.size(), 12u + 3000u + 23u);
  EXPECT_EQ(static_cast<unsigned char>(sAll[12 + 128]), 0xC6);

  rig.pConnection->ClearSent();
  ASSERT_TRUE(rig.pContext->SendSetRTMPMaxChunkSize(1048576));
  ASSERT_TRUE(CStubWebFront::SendMedia(rig.pContext, 1));
  v = rig.SentMessages();
  // The Set Chunk Size message itself is v[0], which also tells Parse the new size; the media is
  // v[1] and now fits into one chunk.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].iChunks, 1);
  EXPECT_EQ(rig.pConnection->Sent().size(), 16u + 12u + 3000u);

  // A first chunk partly sent already; an extended timestamp behind each
  // further chunk header.
  rig.pConnection->ClearSent();
  ASSERT_TRUE(rig.pContext->SendSetRTMPMaxChunkSize(100));
  // Clears the Set Chunk Size message too, since the next check compares raw bytes and needs the
  // payload chunks alone.
  rig.pConnection->ClearSent();
  const std::string sPayload(250, 'p');
  // 40 bytes of the first chunk count as sent, so 60 go out before the next header is due; then
  // come 100 and 90, together 250. C5 is format 3 on chunk stream 5, and 01 00 00 00 is the
  // timestamp, too large for 24 bits, repeated behind both headers.
  ASSERT_TRUE(rig.pContext->SendRTMPPayloadChunks(sPayload.data(), 250, 5, 40, 0x01000000));
  EXPECT_EQ(rig.pConnection->Sent(), std::string(60, 'p') + Bytes({0xC5, 1, 0, 0, 0}) +
                                         std::string(100, 'p') + Bytes({0xC5, 1, 0, 0, 0}) +
                                         std::string(90, 'p'));
}

TEST(RtmpServer, CommandsThatDoNotFitTheirBufferAreNotSent) {
  SRtmpRig rig;
  rig.Connect();
  const std::string sLong(500, 'd');
  // A text of 500 characters overflows the command's buffer. The call reports failure and not one
  // byte goes out; a command cut short would leave the player with a message it cannot decode.
  EXPECT_FALSE(rig.pContext->InvokeRTMPStatus("details", 1, "NetStream.Play.Failed", sLong.c_str()));
  EXPECT_FALSE(rig.pContext->InvokeFCSubscribe(sLong.c_str(), 1));
  EXPECT_TRUE(rig.pConnection->Sent().empty());
  // The same call with a short text works afterwards, so the refusal did not harm the
  // conversation.
  EXPECT_TRUE(rig.pContext->InvokeRTMPStatus("details", 1, "NetStream.Play.Failed", "short"));
  std::vector<SSent> v = rig.SentMessages();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].dwChunkStream, 3u);
  EXPECT_EQ(v[0].iType, 20);
  EXPECT_EQ(v[0].dwMessageStream, 1u);
  CRTMPValuesVector values = Values(v[0].sPayload);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].m_sString, "onStatus");
  ASSERT_TRUE(values[3].m_pObject);
  std::string sNames;
  // Joins the property names in their order on the wire, each with a comma after it, so one
  // comparison covers names, order and count.
  for (const auto& property : *values[3].m_pObject) sNames += property.first + ",";
  EXPECT_EQ(sNames, "level,code,description,details,clientid,");
  EXPECT_EQ(values[3].m_pObject->Find("code")->m_sString, "NetStream.Play.Failed");
}

TEST(RtmpServer, PlayersCommandsAreAnsweredByTheFront) {
  SRtmpRig rig;
  rig.Connect();
  // Five messages arrive in one read and must be handled in turn. The second is of type 5, not a
  // command, with the value 00 26 25 A0, 2500000; it therefore does not appear in the list of
  // commands.
  ASSERT_TRUE(rig.Step(Chunked(3, 20, 0, AmfCommand("connect", 1)) +
                       Chunked(2, 5, 0, Bytes({0, 0x26, 0x25, 0xA0})) +
                       Chunked(3, 20, 0, AmfCommand("createStream", 2)) +
                       Chunked(3, 20, 0, AmfCommand("FCSubscribe", 3, {"live"})) +
                       Chunked(8, 20, 1, AmfCommand("play", 4, {"live"}))));
  EXPECT_EQ(rig.front.m_iFailedAnswers, 0);
  EXPECT_EQ(rig.front.Commands(),
            (std::vector<std::string>{"connect", "createStream", "FCSubscribe", "play"}));
  std::vector<SSent> v = rig.SentMessages();
  std::vector<std::string> vSeen;
  for (const SSent& sent : v) {
    std::string sWhat = std::to_string(sent.iType);
    // Types 20 and 18 carry AMF values, so they are labelled with their first string and, where
    // the fourth value is an object with a code, with that code too. Other types are labelled by
    // number alone.
    if (sent.iType == 20 || sent.iType == 18) {
      CRTMPValuesVector values = Values(sent.sPayload);
      sWhat += ":" + values[0].m_sString;
      if (values.size() > 3 && values[3].m_pObject && values[3].m_pObject->Find("code"))
        sWhat += ":" + values[3].m_pObject->Find("code")->m_sString;
    }
    vSeen.push_back(sWhat);
  }
  // The whole conversation in order, which also fixes the indexes used below: entry 3 is the
  // answer to connect and entry 5 the one to createStream. The "1" stands before the play answers,
  // so the media at the end is sent with the raised chunk size.
  EXPECT_EQ(vSeen, (std::vector<std::string>{
                       "5", "6", "4", "20:_result:NetConnection.Connect.Success",
                       "20:onBWDone", "20:_result", "20:onFCSubscribe:NetStream.Play.Start",
                       "1", "4", "20:onStatus:NetStream.Play.Reset",
                       "20:onStatus:NetStream.Play.Start", "18:|RtmpSampleAccess",
                       "18:onStatus", "4", "9"}));
  // The createStream reply carries the transaction and the new stream.
  CRTMPValuesVector reply = Values(v[5].sPayload);
  // The four values are the name, the transaction number, a null and the new stream's number. The
  // 2 must match the number sent with createStream, or the player could not pair the answer with
  // its request.
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[1].m_dNumber, 2.0);
  EXPECT_EQ(reply[3].m_dNumber, 1.0);
  // The connect answer: its objects, the ECMA array inside included.
  CRTMPValuesVector connect = Values(v[3].sPayload);
  ASSERT_EQ(connect.size(), 4u);
  EXPECT_EQ(connect[2].m_pObject->Find("fmsVer")->m_sString, "FMS/3,5,7,7009");
  const SRTMPValue* pData = connect[3].m_pObject->Find("data");
  ASSERT_NE(pData, nullptr);
  // An ECMA array keeps its named properties under m_pMixed and not in m_pObject, so the type is
  // asserted before that pointer is followed.
  ASSERT_EQ(pData->m_eType, SRTMPValue::RVT_ECMA_ARRAY);
  EXPECT_EQ(pData->m_pMixed->m_pProperties->Find("version")->m_sString, "3,5,7,7009");
  // Play's media goes out whole after the chunk size was raised.
  EXPECT_EQ(v.back().iChunks, 1);
  EXPECT_TRUE(rig.pConnection->IsOpen());
}

TEST(RtmpServer, ThePlayersChunkSizeAppliesToItsLaterChunks) {
  SRtmpRig rig;
  rig.Connect();
  // With its name, number and null the command is 15 + 9 + 1 + 9003 = 9028 bytes, which travel as
  // 4096, 4096 and 836. The size change to 0x1000 comes in the same read, so it must take effect
  // before the next message is parsed.
  const std::string sArgument(9000, 'a');
  ASSERT_TRUE(rig.Step(Chunked(2, 1, 0, Bytes({0, 0, 0x10, 0})) +
                       Chunked(3, 20, 0, AmfCommand("createStream", 2, {sArgument}), 4096)));
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_EQ(rig.pContext->GetRTMPInputChunkSize(), 4096u);
  }
  // The front sees the chunk size message as well, although the context has applied it itself.
  ASSERT_EQ(rig.front.m_vSeen.size(), 2u);
  EXPECT_EQ(rig.front.m_vSeen[0].iType, 1);
  EXPECT_EQ(rig.front.m_vSeen[1].sCommand, "createStream");
  EXPECT_EQ(rig.front.m_vSeen[1].sPayload, AmfCommand("createStream", 2, {sArgument}));
  EXPECT_TRUE(rig.pConnection->IsOpen());
}

TEST(RtmpServer, UnreadableStreamsCloseTheConversation) {
  // Inputs after which the start of the next chunk can no longer be known, with the log line
  // expected for each. The last one announces 8388607 bytes and is refused on its header. In the
  // interleaved case 172 of 300 bytes are still owed when chunk stream 4 begins.
  struct SCase {
    const char* szName;
    std::string sInput;
    const char* szLog;
  } cases[] = {
      {"chunk size zero", Chunked(2, 1, 0, Bytes({0, 0, 0, 0})), "RTMP chunk size refused"},
      {"chunk size above the bound", Chunked(2, 1, 0, Bytes({0x01, 0, 0, 0})), "RTMP chunk size refused"},
      {"chunk size message cut short", Chunked(2, 1, 0, Bytes({0, 0})), "RTMP chunk size refused"},
      {"another chunk stream inside a message",
       Chunked(3, 20, 0, std::string(300, 'x')).substr(0, 140) + Chunked(4, 20, 0, "y"),
       "RTMP Failure"},
      {"a message beyond the length bound", Bytes({0x03, 0, 0, 0, 0x7F, 0xFF, 0xFF, 20, 0, 0, 0, 0}),
       "RTMP Failure"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SRtmpRig rig;
    rig.Connect();
    // A false result tells that the conversation is over. The checks below then want one log line,
    // a closed connection, a context no longer in use and exactly one termination reported to the
    // hub.
    EXPECT_FALSE(rig.Step(c.sInput));
    EXPECT_EQ(rig.logger.Count(c.szLog), 1) << rig.logger.Dump();
    EXPECT_FALSE(rig.pConnection->IsOpen());
    EXPECT_FALSE(rig.pContext->IsInUse());
    EXPECT_EQ(rig.hub.m_iTerminations, 1);
  }
}

TEST(RtmpServer, FailedHandshakeSendsCloseTheConversation) {
  // The number says which send fails: 1 is S0, 2 is S1 and 3 is S2, the order in which the
  // handshake sends them.
  for (int iFailing : {1, 2, 3}) {
    SCOPED_TRACE(iFailing);
    SRtmpRig rig;
    rig.pConnection->FailSends({iFailing});
    const bool bDetected = rig.Step(std::string(1, '\x03'));
    if (iFailing == 1) {
      // S0 could not go: set-up failed.
      EXPECT_FALSE(bDetected);
      EXPECT_EQ(rig.logger.Count("RTMP server set-up failed: connection closed"), 1);
    } else {
      // With S0 gone out, detection succeeds; S1 and S2 are not tried until C1 is complete, so
      // their failure shows in the next step.
      ASSERT_TRUE(bDetected);
      EXPECT_FALSE(rig.Step(Handshake('a')));
    }
    EXPECT_FALSE(rig.pConnection->IsOpen());
    EXPECT_EQ(rig.hub.m_iTerminations, 1);
  }
}

TEST(RtmpServer, WithoutAFrontMessagesAreReadAndDropped) {
  SRtmpRig rig;
  // The front is taken away before any bytes arrive, so the handshake too must work without one.
  // Both messages are still read and logged, nothing is answered and the connection stays open.
  rig.hub.m_pWebFront = nullptr;
  rig.Connect();
  ASSERT_TRUE(rig.Step(Chunked(3, 20, 0, AmfCommand("connect", 1)) + Chunked(3, 20, 0, AmfCommand("play", 2))));
  EXPECT_EQ(rig.logger.Count("RTMP Packet"), 2);
  EXPECT_TRUE(rig.pConnection->Sent().empty());
  EXPECT_TRUE(rig.pConnection->IsOpen());
}

}  // namespace

// The client side on a connection the unit made: C0 and C1 in one send,
// C2 as the server's S1 with the unit's time in bytes 4 to 7, and the
// front told once S2 is read; another version in S0, or a front that
// refuses the conversation, closes it.
TEST(RtmpServer, ClientHandshakeOpensTheConversationAfterS2) {
  // Each row gives the version byte in S0, whether the front accepts, and whether the conversation
  // must be open at the end. The two closing rows fail at different points: the wrong version at
  // its first byte, the refusal not before S2.
  const struct {
    char cVersion;
    bool bFrontAccepts;
    bool bOpen;
  } aCases[] = {{'\x03', true, true}, {'\x03', false, false}, {'\x06', true, false}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(std::to_string(c.cVersion) + (c.bFrontAccepts ? " accepted" : " refused"));
    vrxtest::SContextRig rig(false, CF_RTMP);
    CStubWebFront front;
    front.m_bClientStartsAccepted = c.bFrontAccepts;
    rig.hub.m_pWebFront = &front;
    rig.pConnection->m_iAvailable = 1 << 22;
    {
      CMutexProtection lock(rig.pContext->GetConversationMutex());
      ASSERT_TRUE(rig.pContext->StartClientConversation());
    }
    ASSERT_EQ(rig.pConnection->Sends().size(), 1u);
    const std::string sC0C1 = rig.pConnection->Sends()[0];
    // One version byte and the 1536 bytes of C1 in a single send. C0 shifts all else by one, so
    // bytes 4 to 7 of C1 are at offset 5 here.
    ASSERT_EQ(sC0C1.size(), 1537u);
    EXPECT_EQ(sC0C1[0], '\x03');
    EXPECT_EQ(sC0C1.substr(5, 4), std::string(4, '\0'));
    const std::string sS1 = Handshake('s');
    // S0 and S1 in two pieces.
    const bool bRead = rig.Step(std::string(1, c.cVersion) + sS1.substr(0, 700));
    if (c.cVersion != '\x03') {
      EXPECT_FALSE(bRead);
      EXPECT_FALSE(rig.pConnection->IsOpen());
      // No C2 was sent: the version is judged as soon as it arrives, although 700 bytes of S1 came
      // with it. The rest of the exchange does not apply to this row.
      EXPECT_EQ(rig.pConnection->Sends().size(), 1u);
      continue;
    }
    ASSERT_TRUE(bRead);
    // The remaining 836 bytes complete S1, and that is what triggers C2, the second send.
    ASSERT_TRUE(rig.Step(sS1.substr(700)));
    ASSERT_EQ(rig.pConnection->Sends().size(), 2u);
    const std::string sC2 = rig.pConnection->Sends()[1];
    ASSERT_EQ(sC2.size(), 1536u);
    EXPECT_EQ(sC2.substr(0, 4), sS1.substr(0, 4));
    EXPECT_EQ(sC2.substr(8), sS1.substr(8));
    // The front must not hear of the conversation yet, since S2 is still outstanding.
    EXPECT_TRUE(front.m_vCalls.empty());
    {
      CMutexProtection lock(rig.pContext->GetConversationMutex());
      EXPECT_EQ(rig.pContext->GetRTMPState(), CContextRtmp::RTMPS_CLIENT_WAIT_S2);
    }
    // S2 completes the handshake and calls the front; its answer decides whether this step
    // succeeds and the connection stays open.
    EXPECT_EQ(rig.Step(Handshake('t')), c.bOpen);
    ASSERT_EQ(front.m_vCalls.size(), 1u);
    EXPECT_EQ(front.m_vCalls[0].sKind, "RTMP_CONNECT");
    EXPECT_EQ(rig.pConnection->IsOpen(), c.bOpen);
    // The handshake counts as done even when the front refused, because S2 had been read by the
    // time the front was asked.
    EXPECT_TRUE(rig.pContext->IsRTMPHandshakeDone());
  }
}
