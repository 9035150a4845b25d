// The session description reader: the items the RTSP client needs, taken
// from SDP bodies shaped as cameras write them, and the control URLs
// completed against the content base.
#include <gtest/gtest.h>

#include <string>

#include "web/receivers/MediaSessionDescription.h"

namespace {

// Runs SDP texts through ParseSDP and compares the fields it leaves in the description. Parse
// builds a fresh SMediaSessionDescription for each text, so no case sees values of the one before.
// The last test calls ParseSDP itself because it needs a length shorter than its string. Control
// URLs are stored as the text gives them and completed in a separate step, which has to follow the
// parsing.
SMediaSessionDescription Parse(const std::string& sText) {
  SMediaSessionDescription d;
  d.ParseSDP(sText.data(), static_cast<int>(sText.size()));
  return d;
}

TEST(SessionDescription, ReadsTheItemsOfEachMedium) {
  // The attributes of format 97 stand before those of 96, so a reader that took the first rtpmap
  // or fmtp it met would report MP4V-ES. The audio part ends its lines with a bare line feed and
  // has an empty line in it, which must not end the section.
  const SMediaSessionDescription d = Parse(
      "v=0\r\nb=AS:999\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96 97\r\nb=AS:1500\r\n"
      "a=rtpmap:97 MP4V-ES/90000\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:97 sprop-parameter-sets=AAAA,BBBB\r\n"
      "a=fmtp:96 packetization-mode=1; profile-level-id=42e01e;sprop-parameter-sets=Z0IAHpWoKA9k,aM48gA==\r\n"
      "a=framesize:96 1280-720\r\na=framerate:29.97\r\na=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 98\n\nb=AS:64\na=rtpmap:98 mpeg4-generic/44100/2\n"
      "a=fmtp:98 streamtype=5;config=1210;mode=AAC-hbr\na=control:rtsp://other/audio\n");
  EXPECT_TRUE(d.m_bHasVideo);
  EXPECT_TRUE(d.m_bHasAudio);
  EXPECT_EQ(d.m_sVideoEncodingName, "H264");  // the first format, not 97
  EXPECT_EQ(d.m_iWidth, 1280);
  EXPECT_EQ(d.m_iHeight, 720);
  // The fraction is cut, not rounded: 29.97 gives 29.
  EXPECT_EQ(d.m_iFrameRate, 29);
  EXPECT_EQ(d.m_iVideoBandwidth, 1500);  // the session-level 999 counts nowhere
  EXPECT_EQ(d.m_iAudioBandwidth, 64);
  // The base64 text before the comma, without a start code: Z0IA gives 67 42 00.
  EXPECT_EQ(d.m_vSPS, (std::vector<unsigned char>{0x67, 0x42, 0x00, 0x1e, 0x95, 0xa8, 0x28, 0x0f, 0x64}));
  EXPECT_EQ(d.m_vPPS, (std::vector<unsigned char>{0x68, 0xce, 0x3c, 0x80}));
  EXPECT_EQ(d.m_sAudioEncodingName, "mpeg4-generic");
  EXPECT_EQ(d.m_iSampleRate, 44100);
  EXPECT_EQ(d.m_iChannels, 2);
  // The config value is read as hex digits, not as base64: 1210 gives the bytes 0x12 and 0x10.
  EXPECT_EQ(d.m_vAACConfig, (std::vector<unsigned char>{0x12, 0x10}));
  EXPECT_EQ(d.m_sVideoControlURL, "trackID=1");
  EXPECT_EQ(d.m_sAudioControlURL, "rtsp://other/audio");
}

TEST(SessionDescription, EdgeCases) {
  struct SCase {
    const char* szName;
    const char* szText;
    // Zero stands for an item that the text did not yield.
    int iWidth, iHeight, iSampleRate, iChannels;
    size_t uSPS;
    const char* szVideoName;
  } aCases[] = {
      {"size joined by a space gives none", "m=video 0 RTP/AVP 96\na=framesize:96 1280 720\n", 0, 0, 0,
       0, 0, ""},
      {"two dashes give none", "m=video 0 RTP/AVP 96\na=framesize:96 1280-720-1\n", 0, 0, 0, 0, 0, ""},
      {"framesize of another format", "m=video 0 RTP/AVP 96\na=framesize:97 640-480\n", 0, 0, 0, 0, 0,
       ""},
      {"PCMU without channels is mono", "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", 0, 0, 8000, 1,
       0, ""},
      {"one parameter set without a comma fills none",
       "m=video 0 RTP/AVP 96\na=fmtp:96 sprop-parameter-sets=Z0IAHpWoKA9k\n", 0, 0, 0, 0, 0, ""},
      {"media line with too few words", "m=video 0\na=rtpmap:0 H264/90000\n", 0, 0, 0, 0, 0, ""},
      {"name ends at the line end", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264", 0, 0, 0, 0, 0, "H264"},
      {"attribute before any medium", "a=rtpmap:96 H264/90000\nm=video 0 RTP/AVP 96\n", 0, 0, 0, 0, 0,
       ""},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    const SMediaSessionDescription d = Parse(c.szText);
    EXPECT_EQ(d.m_iWidth, c.iWidth);
    EXPECT_EQ(d.m_iHeight, c.iHeight);
    EXPECT_EQ(d.m_iSampleRate, c.iSampleRate);
    EXPECT_EQ(d.m_iChannels, c.iChannels);
    EXPECT_EQ(d.m_vSPS.size(), c.uSPS);
    EXPECT_EQ(d.m_sVideoEncodingName, c.szVideoName);
  }
}

TEST(SessionDescription, ControlURLsAreCompletedAgainstTheBase) {
  struct SCase {
    const char* szURL;
    const char* szResult;
  } aCases[] = {
      {"", ""},
      {"trackID=0", "rtsp://cam/live/trackID=0"},
      {"rtsp://cam/other", "rtsp://cam/other"},
      {"RTSP://cam/other", "rtsp://cam/live/RTSP://cam/other"},
  };
  for (const SCase& c : aCases) {
    std::string sURL = c.szURL;
    // The URL is changed in place, by putting the base directly in front, so the base must bring
    // its own closing slash. An empty URL stays empty.
    SMediaSessionDescription::ApplyContentBasePrefixOnString("rtsp://cam/live/", sURL);
    EXPECT_EQ(sURL, c.szResult) << c.szURL;
  }
  // Only the media present are completed.
  SMediaSessionDescription d = Parse("m=video 0 RTP/AVP 96\na=control:v\n");
  // Set by hand, as the text has no audio section. An empty URL would stay empty anyway and prove
  // nothing.
  d.m_sAudioControlURL = "a";
  d.ApplyContentBasePrefix("rtsp://cam/");
  EXPECT_EQ(d.m_sVideoControlURL, "rtsp://cam/v");
  EXPECT_EQ(d.m_sAudioControlURL, "a");
}

TEST(SessionDescription, NeverReadsPastTheGivenLength) {
  // The length cuts the text inside the rtpmap: the name ends there.
  const std::string sText = "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/2";
  SMediaSessionDescription d;
  // Seven characters less leaves out "/8000/2". They are still in memory behind the given end, so
  // a rate of 8000 would show a read past it.
  d.ParseSDP(sText.data(), static_cast<int>(sText.size()) - 7);
  EXPECT_EQ(d.m_sAudioEncodingName, "PCMU");
  EXPECT_EQ(d.m_iSampleRate, 0);
}

}  // namespace
