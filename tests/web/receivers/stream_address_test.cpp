// The receiver's address, the RTSP reply values it reads and its start and
// stop by media bits.
#include <gtest/gtest.h>

#include <string>

#include "support/core/scoped_test_logger.h"
#include "tests/web/receivers/receiver_sink.h"
#include "web/receivers/MediaStreamReceiver.h"

namespace {

// Checks the text handling around the receiver and then the receiver's own start and stop.
// Addresses are split into their parts and a public form without the login, and single values are
// picked out of RTSP reply headers. The receiver test uses addresses for which no thread is
// started, so the media bits can be followed without a server.
TEST(StreamAddress, Splits) {
  struct SCase {
    const char* szAddress;
    bool bOk;
    EConnectionFormat eFormat;
    const char* szHost;
    // Zero when the address names no port, and also when the port is not a number, as in
    // "cam:abc".
    int iPort;
    const char* szPath;
    const char* szUser;    // null: none in the address
    const char* szPassword;
    const char* szPublic;
  } aCases[] = {
      {"rtsp://cam", true, CF_RTSP, "cam", 0, "", nullptr, nullptr, "rtsp://cam"},
      {"rtsp://u:p@cam:8554/live/cam?x=1", true, CF_RTSP, "cam", 8554, "/live/cam?x=1", "u", "p",
       "rtsp://cam:8554/live/cam?x=1"},
      {"rtsp://u@cam/a", true, CF_RTSP, "cam", 0, "/a", "u", nullptr, "rtsp://cam/a"},
      {"rtsp://u:p@cam", true, CF_RTSP, "cam", 0, "", "u", "p", "rtsp://cam"},
      {"http://web/hls/index.m3u8", true, CF_HTTP, "web", 0, "/hls/index.m3u8", nullptr, nullptr,
       "http://web/hls/index.m3u8"},
      {"ZoVuR://10.0.0.1:80/x", true, CF_ZOVUR, "10.0.0.1", 80, "/x", nullptr, nullptr,
       "ZoVuR://10.0.0.1:80/x"},
      {"rtsp://cam:abc/x", true, CF_RTSP, "cam", 0, "/x", nullptr, nullptr, "rtsp://cam:abc/x"},
      {"rtmp://server/live", true, CF_RTMP, "server", 0, "/live", nullptr, nullptr, "rtmp://server/live"},
      {"https://web/x", false, CF_UNKNOWN, "", 0, "", nullptr, nullptr, ""},
      {"cam:554/live", false, CF_UNKNOWN, "", 0, "", nullptr, nullptr, ""},
      {"rtsp://:/", false, CF_UNKNOWN, "", 0, "", nullptr, nullptr, ""},
      // A doubled login leaves none of itself in the address sent.
      {"rtsp://u:p@u:p@cam/x", true, CF_RTSP, "u", 0, "/x", "u", "p", "rtsp://cam/x"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szAddress);
    SStreamAddress a;
    // The result has to match before the parts are looked at; a mismatch ends the whole test.
    ASSERT_EQ(msr::SplitStreamAddress(c.szAddress, a), c.bOk);
    // After a refusal the parts are not compared, so the empty values in those rows are only
    // fillers.
    if (!c.bOk) continue;
    EXPECT_EQ(a.m_eFormat, c.eFormat);
    EXPECT_EQ(a.m_sHost, c.szHost);
    EXPECT_EQ(a.m_iPort, c.iPort);
    EXPECT_EQ(a.m_sPath, c.szPath);
    EXPECT_EQ(a.m_bHasUserName, c.szUser != nullptr);
    // Comparing a string with a null pointer is undefined, so the value is compared only where the
    // row has one.
    if (c.szUser) {
      EXPECT_EQ(a.m_sUserName, c.szUser);
    }
    EXPECT_EQ(a.m_bHasPassword, c.szPassword != nullptr);
    if (c.szPassword) {
      EXPECT_EQ(a.m_sPassword, c.szPassword);
    }
    EXPECT_EQ(a.m_sPublicAddress, c.szPublic);
  }
  // Only an @ before the path ends the login; the one in "/p@q" belongs to the path and stays.
  EXPECT_EQ(msr::WithoutUserPart("rtsp://a:b@h:1/p@q"), "rtsp://h:1/p@q");
  EXPECT_EQ(msr::WithoutUserPart("rtsp://h/p@q"), "rtsp://h/p@q");
}

TEST(RTSPReplies, Values) {
  EXPECT_EQ(msr::SessionFromHeader("12345678;timeout=60"), "12345678");
  EXPECT_EQ(msr::SessionFromHeader("abc"), "abc");
  EXPECT_EQ(msr::SourceFromTransport("RTP/AVP;unicast;source=10.1.2.3;server_port=1-2"), "10.1.2.3");
  // The parameter name must match as a whole: "xsource" contains "source" but gives no address.
  EXPECT_EQ(msr::SourceFromTransport("RTP/AVP;unicast;xsource=1.1.1.1"), "");
  struct {
    const char* szName;
    EMediaCodec eCodec;
  } aCodecs[] = {{"h264", MEDIA_CODEC_H264}, {"MPEG4-GENERIC", MEDIA_CODEC_AAC}, {"PCM", MEDIA_CODEC_PCM},
                 {"pcma", MEDIA_CODEC_PCMA}, {"PCMU", MEDIA_CODEC_PCMU}, {"H265", MEDIA_CODEC_UNDEFINED}};
  // Names match in either case, and an unlisted one such as H265 gives MEDIA_CODEC_UNDEFINED.
  for (const auto& c : aCodecs) EXPECT_EQ(msr::GetRTPCodecFromName(c.szName), c.eCodec) << c.szName;
  EXPECT_TRUE(msr::IsUsableChallenge("Digest realm=\"cam\", nonce=\"1\""));
  // A Digest client repeats the realm in its Authorization header, where a line break would start
  // another header line.
  EXPECT_FALSE(msr::IsUsableChallenge("Digest realm=\"cam\r\nX-Injected: 1\", nonce=\"1\""));
  SRTSPOptions o;
  o.ParseOptionsPublicResult("OPTIONS,DESCRIBE , SETUP\tTEARDOWN, PLAY,play, GET_PARAMETER");
  EXPECT_TRUE(o.m_bDescribe && o.m_bSetup && o.m_bTeardown && o.m_bPlay && o.m_bGetParameter);
  // The same object is parsed again. m_bDescribe turns false only if the earlier result is cleared
  // and the lower-case "describe" is not taken for the method.
  o.ParseOptionsPublicResult("OPTIONS, describe, PLAY");
  EXPECT_FALSE(o.m_bDescribe);
  EXPECT_TRUE(o.m_bPlay);
}

// Gives the logged lines as one text to search, which is empty if nothing was logged.
std::string Joined(const vrxtest::CScopedTestLogger& logger) {
  std::string s;
  for (const std::string& sLine : logger.Lines()) s += sLine + "\n";
  return s;
}

TEST(MediaStreamReceiver, StartAndStopByMediaBits) {
  struct SCase {
    const char* szAddress;
    const char* szLogged;  // null: nothing
  } aCases[] = {
      {"rtmp://server/live", "Media stream format not supported: /live (3)"},
      {"https://server/live", nullptr},
      {"fcm://server/push", "Media stream format not supported: /push (11)"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szAddress);
    vrxtest::CScopedTestLogger logger;
    SMediaStreamReceiverParams params;
    params.m_sAddress = c.szAddress;
    params.m_pLogger = &logger;
    params.m_uRequestedComponents = MSC_VIDEO | MSC_AUDIO;
    // Declared after the logger, so it is destroyed first and its pointer to the logger stays
    // valid until then.
    CMediaStreamReceiver receiver(params);
    receiver.Start(MSC_VIDEO);
    // Streaming here means that a media bit is set, not that a connection or a thread exists.
    EXPECT_TRUE(receiver.IsStreaming());
    EXPECT_FALSE(receiver.IsThreadStarted());
    receiver.Start(MSC_AUDIO);  // only adds the bit
    EXPECT_EQ(receiver.GetStreamFlags(), MSC_VIDEO | MSC_AUDIO);
    // The audio bit is still set, so streaming goes on; clearing the last bit ends it.
    receiver.Stop(MSC_VIDEO);
    EXPECT_TRUE(receiver.IsStreaming());
    receiver.Stop(MSC_AUDIO);
    EXPECT_FALSE(receiver.IsStreaming());
    if (c.szLogged)
      EXPECT_NE(Joined(logger).find(c.szLogged), std::string::npos) << Joined(logger);
    else
      EXPECT_EQ(Joined(logger), "");
  }
}

}  // namespace
