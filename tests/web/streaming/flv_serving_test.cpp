// The pieces of the RTMP and HTTP-FLV serving that need no running unit:
// the "/stream/" paths, the FLV file header, the "up" user of a stream's
// address, the onMetaData values and message, and the pending queue that
// keeps audio and video in timestamp order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/streaming/GuestFlvState.h"
#include "web/streaming/HttpFlvStreams.h"
#include "web/streaming/RTMPMetaData.h"
#include "web/streaming/StreamUsers.h"

namespace {

// Checks serving pieces that work on plain values, with no connection or channel map. Stream paths
// and login values are split from text, and the FLV file header is compared byte by byte. For the
// metadata, a source description is turned into AMF values, these are written as one RTMP message,
// and the message is read back. The last tests hand packets to CGuestFlvState one at a time and
// look at which ones come out, in what order, and how many still wait.
TEST(FlvServing, StreamPathsSplitIntoPagesAndStreams) {
  const struct {
    const char* szPath;
    CHttpFlvStreams::EStreamPath eKind;
    const char* szIdentifier;
  } aCases[] = {
      {"/stream/device_1_camera_1_mic_1.flv", CHttpFlvStreams::SP_FLV, "device_1_camera_1_mic_1"},
      {"/stream/device_1_camera_1.html", CHttpFlvStreams::SP_PAGE, "device_1_camera_1"},
      {"/stream/rtmp/device_1_camera_1.html", CHttpFlvStreams::SP_RTMP_PAGE, "device_1_camera_1"},
      {"/stream/rtmp/device_1_camera_1", CHttpFlvStreams::SP_RTMP_PAGE, "device_1_camera_1"},
      {"/stream/.flv", CHttpFlvStreams::SP_DECLINED, ""},
      {"/stream/device_1_camera_1.mp4", CHttpFlvStreams::SP_DECLINED, ""},
      {"/stream/device_1_camera_1", CHttpFlvStreams::SP_DECLINED, ""},
      {"/stream/device_1_camera_1.flv.html", CHttpFlvStreams::SP_DECLINED, ""},
      {"/stream/rtmp/", CHttpFlvStreams::SP_DECLINED, ""},
      {"/streams/device_1_camera_1.flv", CHttpFlvStreams::SP_DECLINED, ""},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szPath);
    // Filled beforehand, so a declined path passes only if the parser clears the identifier.
    std::string sIdentifier = "left over";
    // Both the folder and the ending decide. Directly under "/stream/" an ending is required,
    // while under "/stream/rtmp/" the name may stand with or without ".html".
    EXPECT_EQ(CHttpFlvStreams::ParseStreamPath(c.szPath, sIdentifier), c.eKind);
    EXPECT_EQ(sIdentifier, c.szIdentifier);
  }
}

TEST(FlvServing, FileHeaderFlagsTheTracks) {
  const struct {
    bool bVideo, bAudio;
    // In the FLV format bit 0 marks video and bit 2 marks audio, so both together give 0x01 + 0x04
    // = 0x05.
    unsigned char byFlags;
  } aCases[] = {{true, true, 0x05}, {true, false, 0x01}, {false, true, 0x04}};
  for (const auto& c : aCases) {
    unsigned char aby[13];
    CHttpFlvStreams::WriteFLVFileHeader(aby, c.bVideo, c.bAudio);
    // The letters "FLV", version 1, the flags and the header's length of 9 as a 32-bit big-endian
    // number. The last four zeros are the size of the tag before the first one, which does not
    // exist.
    const unsigned char abyWanted[13] = {0x46, 0x4C, 0x56, 0x01, c.byFlags, 0, 0, 0, 0x09, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(aby, aby + 13), std::vector<unsigned char>(abyWanted, abyWanted + 13));
  }
  // The stream's answer has a status line curl reads and ends with the
  // connection.
  EXPECT_EQ(std::string(CHttpFlvStreams::kStreamHeaderGet).compare(0, 36, "HTTP/1.1 200 OK\r\nConnection: close\r\n"), 0);
  // An answer to HEAD has no body, so no close is needed to mark the end of one.
  EXPECT_EQ(std::string(CHttpFlvStreams::kStreamHeaderHead).find("Connection: close"), std::string::npos);
}

TEST(FlvServing, TheUserAndPasswordOfAStreamAddress) {
  const struct {
    const char* szValue;
    const char* szUser;
    const char* szPassword;
  } aCases[] = {
      {"user,password", "user", "password"},
      {"user", "user", ""},
      {"user,pass,word", "user", "pass,word"},
      {",x", ",x", ""},       // the comma is looked for from the second character on
      {",a,b", ",a", "b"},
      {"user,", "user", ""},
      {"", "", ""},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szValue);
    // The question marks must be gone afterwards even for an empty value, so both outputs have to
    // be written in each case.
    std::string sUser = "?", sPassword = "?";
    streaming::SplitStreamUserValue(c.szValue, sUser, sPassword);
    EXPECT_EQ(sUser, c.szUser);
    EXPECT_EQ(sPassword, c.szPassword);
  }
  std::string sIdentifier, sQuery;
  // The question mark itself lands in neither part, and the query keeps all its parameters
  // undivided.
  streaming::SplitStreamNameQuery("device_1_camera_1?up=a,b&x=1", sIdentifier, sQuery);
  EXPECT_EQ(sIdentifier, "device_1_camera_1");
  EXPECT_EQ(sQuery, "up=a,b&x=1");
  // The strings still hold the previous result, so this also shows that a name without a query
  // empties sQuery.
  streaming::SplitStreamNameQuery("device_1_mic_1", sIdentifier, sQuery);
  EXPECT_EQ(sIdentifier, "device_1_mic_1");
  EXPECT_EQ(sQuery, "");
}

// The properties of the metadata message's associative array.
const CRTMPPropertiesVector& MetaProperties(const CRTMPValuesVector& values) {
  // Static, so that the returned reference stays valid. A message of the wrong shape then shows up
  // as an empty list of names.
  static const CRTMPPropertiesVector s_none;
  if (values.size() != 2 || values[1].m_eType != SRTMPValue::RVT_ECMA_ARRAY || !values[1].m_pMixed ||
      !values[1].m_pMixed->m_pProperties)
    return s_none;
  // The reference points into the given values, which must outlive its use.
  return *values[1].m_pMixed->m_pProperties;
}

// Keeps the stored order, so the comparisons below fix the order of the properties as well as
// their names.
std::vector<std::string> Names(const CRTMPPropertiesVector& properties) {
  std::vector<std::string> v;
  for (const auto& property : properties) v.push_back(property.first);
  return v;
}

streaming::SRTMPMetaDataSource AudioSource() {
  streaming::SRTMPMetaDataSource source;
  source.m_sTitle = "Microphone";
  source.m_sCreationDate = "2026/12/19 23:00:00\n";
  source.m_bAudio = true;
  source.m_iAudioChannels = 1;
  source.m_iAudioSampleRate = 16000;
  source.m_bAAC = true;
  source.m_iAudioBitrate = 16000;
  source.m_iAudioRTPRate = 16000;
  // The AAC configuration in bits: 00010 is object type 2 (LC), 1000 is index 8 (16000 Hz) and
  // 0001 is one channel. It agrees with the rate and channel count set above.
  source.m_vAudioHeader = {0x14, 0x08};
  source.m_iChannelID = 3;
  source.m_iVersion = 100990977;
  source.m_sLocalAddress = "127.0.0.1";
  return source;
}

TEST(FlvServing, MetaDataOfAnAudioOnlyChannel) {
  CRTMPValuesVector values;
  streaming::BuildRTMPMetaData(AudioSource(), values);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values[0].m_sString, "onMetaData");
  const CRTMPPropertiesVector& meta = MetaProperties(values);
  EXPECT_EQ(Names(meta), (std::vector<std::string>{"title", "creationdate", "audiochannels", "audiosamplerate",
                                                   "audiocodecid", "audiodatarate", "trackinfo", "rtpsessioninfo"}));
  ASSERT_NE(meta.Find("audiodatarate"), nullptr);
  // The source holds bits per second and the metadata thousands of them: 16000 becomes 16.
  EXPECT_EQ(meta.Find("audiodatarate")->m_dNumber, 16);
  const SRTMPValue* pTracks = meta.Find("trackinfo");
  ASSERT_TRUE(pTracks && pTracks->m_eType == SRTMPValue::RVT_STRICT_ARRAY && pTracks->m_pArray);
  ASSERT_EQ(pTracks->m_pArray->size(), 1u);
  const CRTMPPropertiesVector& track = *(*pTracks->m_pArray)[0].m_pObject;
  EXPECT_EQ(Names(track),
            (std::vector<std::string>{"timescale", "language", "sampledescription", "type", "config", "description"}));
  // The two header bytes 0x14 and 0x08 written as hex digits.
  EXPECT_EQ(track.Find("config")->m_sString, "1408");
  EXPECT_EQ(track.Find("description")->m_sString,
            "{AACFrame: codec:AAC, channels:1, frequency:16000, samplesPerFrame:1024, objectType:LC}");
  const CRTMPPropertiesVector& session = *meta.Find("rtpsessioninfo")->m_pObject;
  // Built like the origin line of an SDP: no user name, then the channel's ID, the version and the
  // local address.
  EXPECT_EQ(session.Find("origin")->m_sString, "- 3 100990977 IN IP4 127.0.0.1");

  // The message goes on chunk stream 5 as AMF0 data, and reads back whole.
  uint8_t aby[1000];
  const int iLength = streaming::WriteRTMPMetaDataMessage(values, false, 1, aby, sizeof(aby));
  ASSERT_GT(iLength, 12);
  EXPECT_EQ(aby[0], 0x05);
  // The length field is 24 bits, big-endian, and counts only what follows the 12-byte header.
  EXPECT_EQ((aby[4] << 16) | (aby[5] << 8) | aby[6], iLength - 12);
  EXPECT_EQ(aby[7], 18);
  EXPECT_EQ(aby[8], 1);
  CRTMPValuesVector back;
  // Reading starts behind the header and must stop exactly at the end, so no byte is left over or
  // missing.
  EXPECT_EQ(back.Read(aby, 12, iLength), iLength);
  EXPECT_EQ(Names(MetaProperties(back)), Names(meta));
  // Too small a buffer writes nothing.
  EXPECT_EQ(streaming::WriteRTMPMetaDataMessage(values, false, 1, aby, 100), -1);
}

TEST(FlvServing, MetaDataOfBothTracks) {
  streaming::SRTMPMetaDataSource source = AudioSource();
  source.m_bVideo = true;
  source.m_sTitle = "Camera";
  source.m_sDeviceName = "Unit";
  source.m_iFrameRate = 10;
  source.m_iWidth = 640;
  source.m_iHeight = 480;
  source.m_sVideoCodec = "avc1";
  source.m_iVideoBitrate = 200000;
  // An AVC record: version, profile 0x64, compatibility 0, level 0x1F,
  // length size, one SPS of 4 bytes, one PPS of 2.
  source.m_vVideoHeader = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F,
                           0x01, 0x00, 0x02, 0x68, 0xEE};
  CRTMPValuesVector values;
  streaming::BuildRTMPMetaData(source, values);
  const CRTMPPropertiesVector& meta = MetaProperties(values);
  EXPECT_EQ(Names(meta), (std::vector<std::string>{"title", "creationdate", "audiochannels", "audiosamplerate",
                                                   "audiocodecid", "audiodatarate", "videodevice", "framerate", "width",
                                                   "height", "videocodecid", "videodatarate", "trackinfo",
                                                   "rtpsessioninfo"}));
  EXPECT_EQ(meta.Find("title")->m_sString, "Camera");
  // Scaled like the audio rate: 200000 becomes 200.
  EXPECT_EQ(meta.Find("videodatarate")->m_dNumber, 200);
  const CRTMPValuesVector& tracks = *meta.Find("trackinfo")->m_pArray;
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].m_pObject->Find("type")->m_sString, "audio");
  const CRTMPPropertiesVector& video = *tracks[1].m_pObject;
  EXPECT_EQ(video.Find("type")->m_sString, "video");
  // Bytes 1 to 3 of the AVC record: profile 64, compatibility 00, level 1F.
  EXPECT_EQ(video.Find("profile-level-id")->m_sString, "64001F");
  // The SPS and the PPS are cut out of the record by their length fields and encoded separately:
  // 67 64 00 1F gives "Z2QAHw==" and 68 EE gives "aO4=".
  EXPECT_EQ(video.Find("sprop-parameter-sets")->m_sString, "Z2QAHw==,aO4=");
  // Profile 0x64 is 100, High. Level 0x1F is 31, which is written as 3.1.
  EXPECT_EQ(video.Find("description")->m_sString,
            "{H264CodecConfigInfo: codec:H264, profile:High, level:3.1 frameSize:640x480, displaySize:640x480}");
  uint8_t aby[4096];
  const int iLength = streaming::WriteRTMPMetaDataMessage(values, true, 1, aby, sizeof(aby));
  ASSERT_GT(iLength, 12);
  // With the second argument true the message goes on chunk stream 4, where the audio-only one
  // went on 5.
  EXPECT_EQ(aby[0], 0x04);
}

// The bytes are mere filling taken from the time; the queue tests depend on the type, the time and
// the size.
CGuestFlvState::SPendingPacket Pending(ESourceChannelType eType, uint64_t ullTime, size_t uSize = 10) {
  CGuestFlvState::SPendingPacket packet;
  packet.m_eType = eType;
  packet.m_ullTimestamp = ullTime;
  packet.m_vBytes.assign(uSize, static_cast<uint8_t>(ullTime));
  return packet;
}

std::vector<uint64_t> Times(const std::vector<CGuestFlvState::SPendingPacket>& v) {
  std::vector<uint64_t> vTimes;
  for (const auto& packet : v) vTimes.push_back(packet.m_ullTimestamp);
  return vTimes;
}

TEST(FlvServing, PendingQueueKeepsTimestampOrder) {
  CGuestFlvState state;
  std::vector<CGuestFlvState::SPendingPacket> vOut;
  // Audio at 1000 µs waits for video of that time or later.
  EXPECT_TRUE(state.Order(Pending(SCT_AUDIO, 1000), vOut));
  // More audio releases nothing, because video of an earlier time could still arrive.
  EXPECT_TRUE(state.Order(Pending(SCT_AUDIO, 2000), vOut));
  EXPECT_TRUE(vOut.empty());
  EXPECT_TRUE(state.Order(Pending(SCT_VIDEO, 500), vOut));  // older than what waits: goes at once
  EXPECT_EQ(Times(vOut), (std::vector<uint64_t>{500}));
  // Cleared between the steps so that each check sees only what the latest call released.
  vOut.clear();
  EXPECT_TRUE(state.Order(Pending(SCT_VIDEO, 1500), vOut));  // audio 1000 first; 2000 still waits
  EXPECT_EQ(Times(vOut), (std::vector<uint64_t>{1000, 1500}));
  vOut.clear();
  EXPECT_TRUE(state.Order(Pending(SCT_VIDEO, 2000), vOut));  // equal times: the waiting one first, this one waits
  EXPECT_EQ(Times(vOut), (std::vector<uint64_t>{2000}));
  // Both packets have time 2000, so only the type tells which one came out.
  EXPECT_EQ(vOut[0].m_eType, SCT_AUDIO);
  EXPECT_EQ(state.GetPendingCount(), 1u);
  vOut.clear();
  // Audio has now reached 3000, so the video waiting at 2000 can no longer be preceded by anything
  // and goes out.
  EXPECT_TRUE(state.Order(Pending(SCT_AUDIO, 3000), vOut));
  EXPECT_EQ(Times(vOut), (std::vector<uint64_t>{2000}));
  EXPECT_EQ(vOut[0].m_eType, SCT_VIDEO);
}

TEST(FlvServing, AFullPendingQueueDropsThenEmpties) {
  CGuestFlvState state;
  std::vector<CGuestFlvState::SPendingPacket> vOut;
  // Two halves use up the limit, so even the 10-byte packets that follow find no room.
  const size_t uHalf = CGuestFlvState::kPendingBytes / 2;
  EXPECT_TRUE(state.Order(Pending(SCT_AUDIO, 1, uHalf), vOut));
  EXPECT_TRUE(state.Order(Pending(SCT_AUDIO, 2, uHalf), vOut));
  // Two refusals keep what waits; the third empties the queue.
  EXPECT_FALSE(state.Order(Pending(SCT_AUDIO, 3), vOut));
  EXPECT_FALSE(state.Order(Pending(SCT_AUDIO, 4), vOut));
  // The two large packets are still there; neither refused packet was added.
  EXPECT_EQ(state.GetPendingCount(), 2u);
  EXPECT_FALSE(state.Order(Pending(SCT_AUDIO, 5), vOut));
  // The packet that causes the emptying is lost too, as it is not queued afterwards.
  EXPECT_EQ(state.GetPendingCount(), 0u);
  EXPECT_TRUE(state.Order(Pending(SCT_AUDIO, 6), vOut));
  // The emptied packets were dropped, not handed out: vOut was never cleared in this test and is
  // still empty.
  EXPECT_TRUE(vOut.empty());
  // A new play forgets what waited.
  state.ResetForPlay();
  // Packet 6 was waiting until the reset, so this zero is due to ResetForPlay and not to the
  // emptying above.
  EXPECT_EQ(state.GetPendingCount(), 0u);
}

}  // namespace
