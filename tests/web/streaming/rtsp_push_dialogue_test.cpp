// The RTSP push dialogue: the requests it sends for the server's replies,
// its Session and its answers to a server's challenge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "web/http/HttpAuthorization.h"
#include "web/streaming/RTSPPushDialogue.h"

namespace {

using D = CRTSPPushDialogue;

const char kName[] = "rtsp://127.0.0.1:8554/live/cam";
// The dialogue passes this text on as the body. Which tracks are set up comes from SSetup alone:
// the video-only cases below send it with its audio line too.
const char kSDP[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nm=audio 0 RTP/AVP 97\r\nm=video 0 RTP/AVP 96\r\n";

// The dialogue is handed its digest calculation from outside, so every test constructs it with
// this function.
const auto Digest = mu::DigestAnswerLine;

// The client ports are even, and the UDP test expects each track to name its port and the next
// one. Without a user the password stays empty as well, which makes a push without credentials.
D::SSetup PushSetup(bool bAudio, bool bVideo, ETransportLayerProtocol eProtocol = TLP_TCP, const char* szUser = "") {
  D::SSetup setup;
  setup.m_sStreamName = kName;
  setup.m_bAudio = bAudio;
  setup.m_bVideo = bVideo;
  setup.m_eProtocol = eProtocol;
  setup.m_iAudioClientPort = 40002;
  setup.m_iVideoClientPort = 40004;
  setup.m_sUser = szUser;
  setup.m_sPassword = szUser[0] ? "s3cret" : "";
  return setup;
}

D::SReply Reply(int iCode, int iCSeq, const char* szSession = "", std::vector<std::string> vAuth = {}) {
  D::SReply reply;
  reply.m_iCode = iCode;
  reply.m_iCSeq = iCSeq;
  reply.m_sSession = szSession;
  reply.m_vAuthenticate = std::move(vAuth);
  // These channels differ on purpose from those the dialogue asks for, so a test can tell the
  // server's transport from the requested one.
  reply.m_sTransport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  return reply;
}

// Without a line break find gives npos and the whole text comes back, so an empty request gives an
// empty line.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find("\r\n")); }

bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

// The value of a header line of a request; empty when absent.
std::string Header(const std::string& sRequest, const std::string& sName) {
  // The leading line break ties the name to the start of a line, so neither the request line nor
  // the end of a longer header name can match. The comparison is case-sensitive.
  const size_t n = sRequest.find("\r\n" + sName + ": ");
  if (n == std::string::npos) return std::string();
  // The 4 stands for the line break before the name and the colon and space after it.
  const size_t nStart = n + 4 + sName.size();
  return sRequest.substr(nStart, sRequest.find("\r\n", nStart) - nStart);
}

}  // namespace

TEST(RTSPPushDialogue, BothTracksOverTCPWithTheServersSession) {
  D dialogue(Digest);
  dialogue.Reset(PushSetup(true, true));
  const std::string sAnnounce = dialogue.MakeAnnounce(kSDP);
  EXPECT_EQ(FirstLine(sAnnounce), std::string("ANNOUNCE ") + kName + " RTSP/1.0");
  EXPECT_EQ(Header(sAnnounce, "CSeq"), "1");
  EXPECT_EQ(Header(sAnnounce, "Content-Type"), "application/sdp");
  // The length counts the body's bytes only, which start after the blank line checked next.
  EXPECT_EQ(Header(sAnnounce, "Content-Length"), std::to_string(strlen(kSDP)));
  EXPECT_EQ(sAnnounce.substr(sAnnounce.find("\r\n\r\n") + 4), kSDP);
  EXPECT_FALSE(Has(sAnnounce, "Authorization"));
  EXPECT_TRUE(dialogue.MakeAnnounce(kSDP).empty()) << "one ANNOUNCE per connection";

  std::string sRequest;
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 1), sRequest), D::RRR_REQUEST);
  EXPECT_EQ(FirstLine(sRequest), std::string("SETUP ") + kName + "/trackID=1 RTSP/1.0");
  // Audio asks for channels 2-3 and video for 4-5, an even one for RTP and the odd one after it
  // for RTCP. Two tracks sharing a pair could not be told apart on the one connection.
  EXPECT_EQ(Header(sRequest, "Transport"), "RTP/AVP/TCP;interleaved=2-3;mode=record");
  EXPECT_EQ(Header(sRequest, "Session"), "") << "the first SETUP has no session yet";
  EXPECT_EQ(dialogue.GetStage(), D::RCS_AUDIO_SETUP_SENT);

  // The session ID ends at the semicolon, and the space before it goes too. The next request must
  // carry the bare 8F3A21, without the timeout.
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 2, "8F3A21 ;timeout=60"), sRequest), D::RRR_REQUEST);
  EXPECT_EQ(FirstLine(sRequest), std::string("SETUP ") + kName + "/trackID=2 RTSP/1.0");
  EXPECT_EQ(Header(sRequest, "Transport"), "RTP/AVP/TCP;interleaved=4-5;mode=record");
  EXPECT_EQ(Header(sRequest, "Session"), "8F3A21");
  // What is kept is the transport from the server's reply, 0-1, and not the 2-3 that was
  // requested.
  EXPECT_EQ(dialogue.GetTrackTransport(SCT_AUDIO), "RTP/AVP/TCP;unicast;interleaved=0-1");

  ASSERT_EQ(dialogue.HandleReply(Reply(200, 3, "8F3A21;timeout=60"), sRequest), D::RRR_REQUEST);
  EXPECT_EQ(FirstLine(sRequest), std::string("RECORD ") + kName + " RTSP/1.0");
  EXPECT_EQ(Header(sRequest, "Session"), "8F3A21");
  EXPECT_EQ(Header(sRequest, "CSeq"), "4");
  // This reply names no session and is still taken: code and CSeq decide.
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 4), sRequest), D::RRR_RECORDING);
  EXPECT_EQ(dialogue.GetStage(), D::RCS_RECORDING);
  EXPECT_TRUE(dialogue.HasTrack(SCT_AUDIO));
  EXPECT_TRUE(dialogue.HasTrack(SCT_VIDEO));
  // A repeat of the last reply, with the same CSeq, must not move a push that is already
  // recording.
  EXPECT_EQ(dialogue.HandleReply(Reply(200, 4), sRequest), D::RRR_IGNORED) << "nothing is outstanding";
}

// Each row: the tracks, the codes the server answers in turn, then the
// first lines' endings of the requests that follow them and the end.
TEST(RTSPPushDialogue, StagesForTheServersCodes) {
  // vCodes and vRequests run in step: entry i of the second is what reply i leads to, so both need
  // the same length.
  struct SCase {
    const char* szName;
    bool bAudio, bVideo;
    std::vector<int> vCodes;
    std::vector<std::string> vRequests;  // what each reply leads to ("" none)
    D::EStage eEnd;
    bool bAudioKept, bVideoKept;
  };
  // In the second row 200 accepts ANNOUNCE and brings SETUP of track 1, 461 drops audio and goes
  // on to track 2, 200 brings RECORD and the last 200 starts recording. A refused SETUP costs its
  // track only while another remains. A refused ANNOUNCE or RECORD ends the dialogue and leaves
  // the track flags as they were.
  const SCase kCases[] = {
      {"video only goes to track 2", false, true, {200, 200, 200}, {"/trackID=2", "RECORD", ""},
       D::RCS_RECORDING, false, true},
      {"audio SETUP refused drops audio", true, true, {200, 461, 200, 200}, {"/trackID=1", "/trackID=2", "RECORD", ""},
       D::RCS_RECORDING, false, true},
      {"video SETUP refused drops video", true, true, {200, 200, 461, 200}, {"/trackID=1", "/trackID=2", "RECORD", ""},
       D::RCS_RECORDING, true, false},
      {"ANNOUNCE refused", true, true, {403}, {""}, D::RCS_ANNOUNCE_REFUSED, true, true},
      {"RECORD refused", false, true, {200, 200, 455}, {"/trackID=2", "RECORD", ""}, D::RCS_RECORD_REFUSED, false,
       true},
      {"401 without credentials is a refusal", true, false, {401}, {""}, D::RCS_ANNOUNCE_REFUSED, true, false},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    D dialogue(Digest);
    dialogue.Reset(PushSetup(c.bAudio, c.bVideo));
    ASSERT_FALSE(dialogue.MakeAnnounce(kSDP).empty());
    // Each reply leads to one request at most, and requests are numbered from 1, so reply i
    // answers CSeq i + 1. In a new row with another order of requests this count must still hold,
    // or the replies are ignored.
    for (size_t i = 0; i < c.vCodes.size(); ++i) {
      // Fresh for each reply, so an empty text means that this reply brought no request.
      std::string sRequest;
      (void)dialogue.HandleReply(Reply(c.vCodes[i], static_cast<int>(i) + 1, "S1"), sRequest);
      if (c.vRequests[i].empty()) {
        EXPECT_TRUE(sRequest.empty()) << sRequest;
      } else {
        EXPECT_TRUE(Has(FirstLine(sRequest), c.vRequests[i])) << FirstLine(sRequest);
      }
    }
    EXPECT_EQ(dialogue.GetStage(), c.eEnd);
    EXPECT_EQ(dialogue.HasTrack(SCT_AUDIO), c.bAudioKept);
    EXPECT_EQ(dialogue.HasTrack(SCT_VIDEO), c.bVideoKept);
  }
}

TEST(RTSPPushDialogue, UDPNamesTheSendersPorts) {
  D dialogue(Digest);
  dialogue.Reset(PushSetup(true, true, TLP_UDP));
  (void)dialogue.MakeAnnounce(kSDP);
  std::string sRequest;
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 1), sRequest), D::RRR_REQUEST);
  // The port from the setup and the one after it form the RTP and RTCP pair. The video SETUP below
  // names its own pair, 40004-40005.
  EXPECT_EQ(Header(sRequest, "Transport"), "RTP/AVP/UDP;unicast;client_port=40002-40003;mode=record");
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 2, "77"), sRequest), D::RRR_REQUEST);
  EXPECT_EQ(Header(sRequest, "Transport"), "RTP/AVP/UDP;unicast;client_port=40004-40005;mode=record");
}

TEST(RTSPPushDialogue, RepliesThatAreNotTheAnswerChangeNothing) {
  D dialogue(Digest);
  dialogue.Reset(PushSetup(true, true));
  std::string sRequest;
  EXPECT_EQ(dialogue.HandleReply(Reply(200, 0), sRequest), D::RRR_IGNORED) << "nothing sent yet";
  (void)dialogue.MakeAnnounce(kSDP);
  // Only the CSeq of the outstanding request counts. Taking this 200 for the ANNOUNCE's answer
  // would send SETUP before the server had accepted the description.
  EXPECT_EQ(dialogue.HandleReply(Reply(200, 7), sRequest), D::RRR_IGNORED) << "another request's CSeq";
  EXPECT_EQ(dialogue.GetStage(), D::RCS_ANNOUNCE_SENT);
  // The ignored replies have not used up the outstanding ANNOUNCE; its real answer still moves the
  // dialogue on.
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 1), sRequest), D::RRR_REQUEST);
  // A session a header line cannot carry is not echoed.
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 2, "ab\x01" "cd"), sRequest), D::RRR_REQUEST);
  // The ID is left out whole, not trimmed at the bad character, and the SETUP still goes out. The
  // literal above is split because \x01cd would be read as one hex escape.
  EXPECT_EQ(Header(sRequest, "Session"), "");
}

TEST(RTSPPushDialogue, DigestAnswersTheChallengeOnceAndStays) {
  const std::string kChallenge = "Digest realm=\"cams\", nonce=\"4f1c0e\"";
  D dialogue(Digest);
  dialogue.Reset(PushSetup(false, true, TLP_TCP, "pusher"));
  (void)dialogue.MakeAnnounce(kSDP);
  std::string sRequest;
  // Basic comes first in the list, yet Digest is chosen: the order of the server's headers does
  // not decide.
  ASSERT_EQ(dialogue.HandleReply(Reply(401, 1, "", {"Basic realm=\"cams\"", kChallenge}), sRequest),
            D::RRR_REQUEST);
  EXPECT_EQ(FirstLine(sRequest), std::string("ANNOUNCE ") + kName + " RTSP/1.0");
  // The repeated ANNOUNCE is a new request with its own number, so the server's next reply has to
  // carry 2.
  EXPECT_EQ(Header(sRequest, "CSeq"), "2");
  EXPECT_TRUE(Has(sRequest, "\r\n\r\n" + std::string(kSDP))) << "the description is sent again";
  EXPECT_FALSE(Has(sRequest, "s3cret"));
  // The server's own check of the answer.
  auto Accepts = [&](const std::string& sRequestText, const char* szMethod, const std::string& sTarget) {
    SHttpAuthorization server;
    server.Parse(Header(sRequestText, "Authorization"));
    // Set by hand, as no server here has issued the nonce and could vouch for it.
    server.m_bNonceFresh = true;
    // A digest covers the method and the target. Sending the ANNOUNCE's answer again with SETUP or
    // RECORD would fail here, so each request needs one calculated for itself.
    return server.m_eType == HAT_DIGEST && server.m_sUserName == "pusher" &&
           server.CheckPasswordDigest(szMethod, "s3cret", sTarget);
  };
  EXPECT_TRUE(Accepts(sRequest, "ANNOUNCE", kName));
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 2), sRequest), D::RRR_REQUEST);
  EXPECT_TRUE(Accepts(sRequest, "SETUP", std::string(kName) + "/trackID=2")) << sRequest;
  ASSERT_EQ(dialogue.HandleReply(Reply(200, 3, "S9"), sRequest), D::RRR_REQUEST);
  EXPECT_TRUE(Accepts(sRequest, "RECORD", kName)) << sRequest;
  // A second 401 to the same request is not answered again.
  ASSERT_EQ(dialogue.HandleReply(Reply(401, 4, "", {kChallenge}), sRequest), D::RRR_REQUEST);
  // The limit holds for each request, not for the connection. ANNOUNCE had its 401 answered
  // before, and RECORD still gets one answer of its own, sent as CSeq 5. The 401 to that one ends
  // the push, where answering again could go on forever with a wrong password.
  EXPECT_EQ(dialogue.HandleReply(Reply(401, 5, "", {kChallenge}), sRequest), D::RRR_FAILED);
  EXPECT_EQ(dialogue.GetStage(), D::RCS_RECORD_REFUSED);
}

TEST(RTSPPushDialogue, BasicOnlyAsTheServersSoleScheme) {
  std::string sRequest;
  {
    D dialogue(Digest);
    dialogue.Reset(PushSetup(false, true, TLP_TCP, "pusher"));
    (void)dialogue.MakeAnnounce(kSDP);
    ASSERT_EQ(dialogue.HandleReply(Reply(401, 1, "", {"Basic realm=\"cams\""}), sRequest), D::RRR_REQUEST);
    const std::string sValue = Header(sRequest, "Authorization");
    // rfind from position 0 tests for the prefix alone.
    ASSERT_EQ(sValue.rfind("Basic ", 0), 0u) << sValue;
    char szPair[64] = {};
    // The 6 skips "Basic " with its space. The limit of 63 keeps the last byte of the zeroed
    // buffer as a terminator.
    const int iPair = mu::base64_decode(sValue.c_str() + 6, static_cast<int>(sValue.size() - 6), szPair, 63);
    EXPECT_EQ(std::string(szPair, static_cast<size_t>(iPair)), "pusher:s3cret");
    ASSERT_EQ(dialogue.HandleReply(Reply(200, 2), sRequest), D::RRR_REQUEST);
    // Unlike a digest, a Basic value does not depend on method or target, so the very same text is
    // expected.
    EXPECT_EQ(Header(sRequest, "Authorization"), sValue) << "later requests keep the scheme";
  }
  {
    // Beside a scheme this unit does not speak, the password stays home.
    D dialogue(Digest);
    dialogue.Reset(PushSetup(false, true, TLP_TCP, "pusher"));
    (void)dialogue.MakeAnnounce(kSDP);
    EXPECT_EQ(dialogue.HandleReply(Reply(401, 1, "", {"Basic realm=\"cams\"", "Negotiate"}), sRequest),
              D::RRR_FAILED);
    // sRequest still held the SETUP from the block above, so this also shows that a failed reply
    // clears the caller's text. Otherwise an old request could be sent again.
    EXPECT_TRUE(sRequest.empty());
  }
}

TEST(RTSPPushDialogue, AResetStartsOverForTheNextConnection) {
  D dialogue(Digest);
  dialogue.Reset(PushSetup(true, false, TLP_TCP, "pusher"));
  (void)dialogue.MakeAnnounce(kSDP);
  // The three replies leave something of each kind behind: a chosen scheme, a session and a CSeq
  // that has reached 4.
  std::string sRequest;
  (void)dialogue.HandleReply(Reply(401, 1, "", {"Basic realm=\"x\""}), sRequest);
  (void)dialogue.HandleReply(Reply(200, 2), sRequest);
  (void)dialogue.HandleReply(Reply(200, 3, "S1"), sRequest);
  // The settings are the same as before, so any difference in what follows would come from state
  // left over.
  dialogue.Reset(PushSetup(true, false, TLP_TCP, "pusher"));
  EXPECT_EQ(dialogue.GetSession(), "");
  // A second ANNOUNCE is refused within one connection; after Reset it is allowed again.
  const std::string sAnnounce = dialogue.MakeAnnounce(kSDP);
  EXPECT_EQ(Header(sAnnounce, "CSeq"), "1");
  EXPECT_FALSE(Has(sAnnounce, "Authorization")) << "a new connection starts without credentials";
}

TEST(RTSPPushDialogue, AChallengeThatWouldBreakTheHeaderIsNotAnswered) {
  D dialogue(Digest);
  dialogue.Reset(PushSetup(false, true, TLP_TCP, "pusher"));
  (void)dialogue.MakeAnnounce(kSDP);
  std::string sRequest;
  // A digest answer repeats the server's realm in its own header, so the bare carriage return in
  // it would reach the request and could be read there as the end of a line. The dialogue fails
  // instead of sending a changed realm, which could not match the server's digest.
  EXPECT_EQ(dialogue.HandleReply(Reply(401, 1, "", {"Digest realm=\"r\rX-Injected: 1\", nonce=\"n\""}), sRequest),
            D::RRR_FAILED);
  EXPECT_TRUE(sRequest.empty());
}
