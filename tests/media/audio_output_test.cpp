// The audio output: ffmpeg's AAC frames handed in as audio-out packets are
// decoded and played into the sound stand-in's playback file; bad frames
// recreate the decoder, corrupt ring records end the thread, a full ring
// drops frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/RevarazAudioOutStream.h"
#include "support/media/audio_stream_fixture.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/tone_check.h"
#include "support/temp_root.h"

namespace {

class AudioOutputTest : public vrxtest::CAudioStreamFixture {
 protected:
  std::vector<std::string> Frames(int iChannels, int iSeconds) {
    vrxtest::SAacStreamSpec spec;
    spec.iSampleRate = 16000;
    spec.iChannels = iChannels;
    spec.iSeconds = iSeconds;
    const std::string sData = vrxtest::ReadFile(vrxtest::MakeAacStream(m_Out.Path(), spec));
    std::vector<std::string> v;
    for (const vrxtest::SStreamPiece& piece : vrxtest::SplitAdtsFrames(sData)) v.push_back(sData.substr(piece.uOffset, piece.uSize));
    return v;
  }
  // Hands a frame in once the ring has room for it (the decoder takes
  // frames as fast as the stand-in plays them).
  void Hand(CRevarazAudioOutStream& out, const std::string& sFrame) {
    ASSERT_TRUE(vrxtest::WaitUntil([&] {
      return out.GetRing()->GetLargestAvailableBlockSizeToWrite() >= static_cast<int>(sFrame.size()) + 4;
    }));
    SMediaPacket packet;
    packet.eChannelType = SCT_AUDIO_OUT;
    packet.pData = reinterpret_cast<const unsigned char*>(sFrame.data());
    packet.iDataLength = static_cast<int>(sFrame.size());
    out.HandlePacket(packet);
  }
  std::string Played() { return vrxtest::ReadFile(mu::UnitPath(std::string(plat::kSoundStandInPlayback))); }

  vrxtest::TempDir m_Out;
};

TEST_F(AudioOutputTest, FfmpegFramesArePlayedAsTheToneAndBadFramesRecreateTheDecoder) {
  ASSERT_TRUE(m_Sound.SetParameters(16000, 1, 2));
  ASSERT_TRUE(m_Sound.EnableOutput(true));
  const std::vector<std::string> vMono = Frames(1, 2);
  const std::vector<std::string> vStereo = Frames(2, 1);
  ASSERT_GT(vMono.size(), 20u);
  const std::string sGarbage(64, 'x');
  {
    CRevarazAudioOutStream out;
    ASSERT_TRUE(out.SetEnv(&m_mtxCodec, &m_Engine, &m_Sound));
    // A bad first frame is dropped; one after good frames is retried with
    // a new decoder, then dropped.
    Hand(out, sGarbage);
    for (size_t i = 0; i < vMono.size(); ++i) {
      Hand(out, vMono[i]);
      if (i == vMono.size() / 2) Hand(out, sGarbage);
    }
    for (const std::string& sFrame : vStereo) Hand(out, sFrame);
    out.Terminate();
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return !out.IsDecoderRunning(); }));
    char szReport[128];
    const int iLength = out.ResourcesReport(szReport, sizeof szReport);
    EXPECT_EQ(std::string(szReport, static_cast<size_t>(iLength)), "AAC Decoder in-size=8191 out-size=8192\r\n");
    // After the end no frame is played any more.
    const size_t uPlayed = Played().size();
    Hand(out, vMono[0]);
    EXPECT_EQ(Played().size(), uPlayed);
  }
  ASSERT_TRUE(m_Sound.EnableOutput(false));
  const std::string sPcm = Played();
  // Every good frame's 1024 samples, nothing of the bad ones.
  EXPECT_EQ(sPcm.size(), (vMono.size() + vStereo.size()) * 1024 * 2);
  EXPECT_EQ(CountLines("Closing audio decoder."), 3);
  EXPECT_EQ(CountLines("Recreating audio decoder."), 3);
  EXPECT_EQ(CountLines("Audio decoder: 1 channels ; 16000 samples per second."), 1);
  EXPECT_EQ(CountLines("Audio decoder: 2 channels ; 16000 samples per second."), 1);
  EXPECT_TRUE(HasLine("Error in Adec1_process: AUDDEC1_process() failed with error (-1 ext: 0xc000)"));
  const std::string sRaw = m_Out.File("played.raw");
  ASSERT_TRUE(vrxtest::WriteFile(sRaw, sPcm));
  const std::vector<double> vTones = vrxtest::MeasureTonesHz(sRaw, 16000, 1, 2048);
  ASSERT_EQ(vTones.size(), 1u);
  EXPECT_NEAR(vTones[0], 440.0, 5.0);
}

TEST_F(AudioOutputTest, EmptyPacketsAreIgnoredAndAFullRingDropsFrames) {
  CRevarazAudioOutStream out;  // no decoder: nothing takes the frames
  CSafeStreamBuffer* pRing = out.GetRing();
  SMediaPacket packet;
  const std::string sFrame(1000, 'a');
  packet.iDataLength = 1000;
  out.HandlePacket(packet);  // no payload
  packet.pData = reinterpret_cast<const unsigned char*>(sFrame.data());
  packet.iDataLength = 0;
  out.HandlePacket(packet);
  EXPECT_EQ(pRing->GetReadQueueLength(), 0);
  packet.iDataLength = 1000;
  for (int i = 0; i < 10; ++i) out.HandlePacket(packet);
  EXPECT_EQ(pRing->GetReadQueueLength(), 8 * 1004);
  packet.iDataLength = 9000;  // never fits
  out.HandlePacket(packet);
  EXPECT_EQ(pRing->GetReadQueueLength(), 8 * 1004);
  out.ResetBuffer();
  EXPECT_EQ(pRing->GetReadQueueLength(), 0);
  char szReport[8] = "x";
  EXPECT_EQ(out.ResourcesReport(szReport, sizeof szReport), 0);
  CRevarazAudioOutStream none;
  EXPECT_FALSE(none.SetEnv(&m_mtxCodec, &m_Engine, nullptr));
  EXPECT_TRUE(HasLine("Error in bool CRevarazAudioOutStream::SetEnv(CMutualExclusion*, CCodecEngine*, CRevarazSound*): "
                      "parameter error sound device not defined"));
}

TEST_F(AudioOutputTest, ACorruptRingRecordEndsTheDecoderThread) {
  struct SCase {
    std::string sBlock;
    const char* szLine;
  } kCases[] = {
      {std::string("\x03\x00\x00", 3), "Invalid audio out pre-decode buffer read size: 3"},
      {std::string("\x64\x00\x00\x00", 4) + std::string(10, 'z'),
       "Invalid audio out pre-decode buffer data length 100 with size: 14"},
  };
  ASSERT_TRUE(m_Sound.SetParameters(16000, 1, 2));
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.szLine);
    CRevarazAudioOutStream out;
    ASSERT_TRUE(out.SetEnv(&m_mtxCodec, &m_Engine, &m_Sound));
    ASSERT_EQ(out.GetRing()->Write(c.sBlock.data(), static_cast<int>(c.sBlock.size())), static_cast<int>(c.sBlock.size()));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return !out.IsDecoderRunning(); }));
    EXPECT_TRUE(HasLine(c.szLine));
  }
}

}  // namespace
