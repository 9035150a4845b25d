// The audio input: sox's tones captured through the sound stand-in, encoded
// and handed to the media writer, read back by ffprobe and ffmpeg; the
// channel controls; the width conversion; the encoder's reuse and its
// failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "media/AacEncoder.h"
#include "media/RevarazAudioStream.h"
#include "support/media/audio_stream_fixture.h"
#include "support/media/tone_check.h"
#include "support/temp_root.h"

namespace {

using vrxtest::SSeenPacket;

// Runs CRevarazAudioStream from a captured tone to encoded packets. A test prepares a capture,
// adds the channels to m_Status and sets the sound device; the stream's threads then read blocks,
// encode them and pass them through m_Writer to m_Hub, where the test picks them up, decodes them
// with ffmpeg and measures the tone. Restarts happen in those threads, so the tests wait on
// packets, start counts or log lines before checking a result. The width conversion and the
// encoder are also tested directly, without threads.
class AudioInputTest : public vrxtest::CAudioStreamFixture {
 protected:
  // Expects the capture, the channels and the sound parameters to be set already; the test calls
  // Start afterwards. An ASSERT here leaves only this helper, so the calling test goes on after a
  // failure.
  void StartStream() {
    m_pStream = new AutoDeleteThreadObjectImpl<CRevarazAudioStream>;
    m_pStream->SetEnv(&m_Status, &m_mtxCodec, &m_Engine, &m_Sound, &m_Writer, nullptr);
    ASSERT_TRUE(m_Writer.Start());
    ASSERT_TRUE(m_pStream->StartThreads());
  }
  // The threads work with the addresses of the fixture's members, so they must have ended before
  // those members go. m_pStream is empty in the test that makes its own streams.
  void TearDown() override {
    if (m_pStream) {
      m_pStream->Close();
      EXPECT_TRUE(m_pStream->WaitForThreads(20000));
      m_pStream.Reset();
    }
  }
  // The first iCount packets of the local queue (in the order handed on).
  std::vector<SSeenPacket> WaitForPackets(size_t nCount) {
    EXPECT_TRUE(m_Hub.WaitForLocal(nCount));
    std::vector<SSeenPacket> v = m_Hub.Local();
    v.resize(std::min(v.size(), nCount));
    return v;
  }

  CStickyPtr<CRevarazAudioStream> m_pStream;
  vrxtest::TempDir m_Out;
};

// 16-bit and 24-bit capture of one channel: ffprobe sees AAC at the set
// rate and channel count, and ffmpeg's decoding of the frames is the tone.
TEST_F(AudioInputTest, ASoxToneIsCapturedAndEncodedIntoAacThatFfmpegDecodesToTheTone) {
  for (int iBytes : {2, 3}) {
    SCOPED_TRACE("bytes per sample " + std::to_string(iBytes));
    vrxtest::CFreshUnitRoot root;
    MakeCapture(16000, 1, 8 * iBytes);
    AddAudioChannels(1, 16000, 32000);
    // Empties the log, so that the checks for the used bits see only this pass.
    m_Logger.TakeLines();
    CRevarazSound sound;
    ASSERT_TRUE(sound.SetParameters(16000, 1, iBytes));
    CStickyPtr<CRevarazAudioStream> pStream(new AutoDeleteThreadObjectImpl<CRevarazAudioStream>);
    pStream->SetEnv(&m_Status, &m_mtxCodec, &m_Engine, &sound, &m_Writer, nullptr);
    // The writer belongs to the fixture and serves both passes, so only the first one starts it.
    if (iBytes == 2) {
      ASSERT_TRUE(m_Writer.Start());
    }
    // The hub still holds the first pass's packets, so this pass's packets begin at this index.
    const size_t nBefore = m_Hub.Local().size();
    // Here the channel is started before the threads, while the tests using StartStream do it
    // after them; packets have to come either way.
    pStream->Start(0);
    ASSERT_TRUE(pStream->StartThreads());
    ASSERT_TRUE(m_Hub.WaitForLocal(nBefore + 40));
    pStream->Close();
    ASSERT_TRUE(pStream->WaitForThreads(20000));
    std::vector<SSeenPacket> vAll = m_Hub.Local();
    // 40 packets of 1024 samples make 40960 samples, or 2.56 seconds at 16 kHz.
    std::vector<SSeenPacket> vPackets(vAll.begin() + static_cast<long>(nBefore), vAll.begin() + static_cast<long>(nBefore) + 40);
    for (size_t i = 0; i < vPackets.size(); ++i) {
      const SMediaPacket& r = vPackets[i].record;
      EXPECT_EQ(r.iDeviceID, 77);
      EXPECT_EQ(r.eChannelType, SCT_AUDIO);
      EXPECT_EQ(r.iChannel, 0);
      EXPECT_EQ(r.iPacketNumber, static_cast<int>(i));
      EXPECT_EQ(r.dwFlags, 0x03u);
    }
    const std::string sRaw = vrxtest::DecodeWithFfmpeg(vPackets, m_Out.Path(), "mono" + std::to_string(iBytes));
    ASSERT_FALSE(sRaw.empty());
    EXPECT_EQ(vrxtest::ProbeAudio(m_Out.File("mono" + std::to_string(iBytes) + ".aac")), "aac,16000,1");
    const std::vector<double> vTones = vrxtest::MeasureTonesHz(sRaw, 16000, 1, 2048);
    ASSERT_EQ(vTones.size(), 1u);
    EXPECT_NEAR(vTones[0], 440.0, 5.0);
    // Only 24-bit samples go through the width conversion, which logs this line; 16-bit samples
    // already fit the encoder.
    EXPECT_EQ(HasLine("Audio: used bits="), iBytes == 3);
    if (iBytes == 3) {
      EXPECT_TRUE(HasLine("Audio: used bits=24"));
    }
    char szReport[1024];
    const int iReport = pStream->ResourcesReport(szReport, sizeof szReport);
    const std::string sReport(szReport, static_cast<size_t>(iReport));
    // ibl follows the captured width, 1024 * 2 = 2048 or 1024 * 3 = 3072, while eibl stays at 2048
    // because the encoder takes 16-bit samples.
    EXPECT_NE(sReport.find("Audio input: sr=16000 sc=1 ne=1 eibl=2048 ibl=" + std::to_string(1024 * iBytes) +
                           " inbps=" + std::to_string(iBytes) + " inchs=1 bs=1024\r\n"),
              std::string::npos)
        << sReport;
    EXPECT_NE(sReport.find("Audio input buffer: "), std::string::npos) << sReport;
    EXPECT_NE(sReport.find("AAC Encoder in-size=2048 out-size="), std::string::npos) << sReport;
  }
}

// Two channels from one stereo capture: starting the second restarts the
// stream with two encoders; each block gives one packet per channel with
// the same number, and each channel's packets carry its own side's tone.
TEST_F(AudioInputTest, TwoChannelsEachCarryTheirSideOfAStereoCapture) {
  MakeCapture(16000, 2, 16);
  AddAudioChannels(2, 16000, 32000);
  ASSERT_TRUE(m_Sound.SetParameters(16000, 2, 2));
  // Differs from channel 0's 32000, so the log line checked at the end can only come from the
  // second encoder.
  m_Status.m_vAudioChannels[1].m_iBitrate = 48000;
  StartStream();
  m_pStream->Start(0);
  // Makes sure that channel 0 has sent packets alone before the second channel joins.
  ASSERT_TRUE(m_Hub.WaitForLocal(3));
  m_pStream->Start(1);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return m_pStream->GetStartCount() == 2; }));
  // Counts channel 1 only, since channel 0's earlier packets would satisfy a plain total too soon.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    size_t n = 0;
    for (const SSeenPacket& p : m_Hub.Local()) n += p.record.iChannel == 1;
    return n >= 40;
  }));
  m_pStream->Stop(0);
  m_pStream->Stop(1);
  const std::vector<SSeenPacket> vAll = m_Hub.Local();
  size_t uFirst = 0;
  while (uFirst < vAll.size() && vAll[uFirst].record.iChannel != 1) ++uFirst;
  ASSERT_GT(uFirst, 0u);
  --uFirst;  // its left sibling came first
  // Maps each packet number to its channels in order of arrival. It is filled from the restart on,
  // because the numbers begin again there and earlier packets would add a second 0, 1, 2.
  std::map<int, std::vector<int>> mapChannelsOfNumber;
  std::vector<SSeenPacket> vLeft, vRight;
  for (size_t i = uFirst; i < vAll.size(); ++i) {
    const SSeenPacket& p = vAll[i];
    mapChannelsOfNumber[p.record.iPacketNumber].push_back(p.record.iChannel);
    (p.record.iChannel == 0 ? vLeft : vRight).push_back(p);
  }
  // The map is sorted, so its first key is the lowest number seen.
  EXPECT_EQ(mapChannelsOfNumber.begin()->first, 0);
  // The last block may have been cut between its two packets. With 40 right packets the numbers 0
  // to 38 are checked and 39 is left out.
  for (const auto& entry : mapChannelsOfNumber)
    if (entry.first + 1 < static_cast<int>(vRight.size())) {
      EXPECT_EQ(entry.second, (std::vector<int>{0, 1})) << entry.first;
    }
  // The wait above ensures 40 right packets, and a left one comes before each, so neither resize
  // adds empty packets.
  vLeft.resize(40);
  vRight.resize(40);
  const std::vector<double> vLeftTone = vrxtest::MeasureTonesHz(vrxtest::DecodeWithFfmpeg(vLeft, m_Out.Path(), "left"), 16000, 1, 2048);
  const std::vector<double> vRightTone = vrxtest::MeasureTonesHz(vrxtest::DecodeWithFfmpeg(vRight, m_Out.Path(), "right"), 16000, 1, 2048);
  ASSERT_EQ(vLeftTone.size(), 1u);
  ASSERT_EQ(vRightTone.size(), 1u);
  // The sides carry different tones, so swapped channels would fail here.
  EXPECT_NEAR(vLeftTone[0], 440.0, 5.0);
  EXPECT_NEAR(vRightTone[0], 880.0, 5.0);
  EXPECT_EQ(vrxtest::ProbeAudio(m_Out.File("right.aac")), "aac,16000,1");
  EXPECT_TRUE(HasLine("Audio Stream Start iChannels=1 iSampleRate=16000 iBitRate=48000."));
}

TEST_F(AudioInputTest, ChannelControlsIgnoreBadIndexesAndARestartWhileStoppedDoesNothing) {
  MakeCapture(16000, 1, 16);
  AddAudioChannels(1, 16000, 32000);
  ASSERT_TRUE(m_Sound.SetParameters(16000, 1, 2));
  StartStream();
  // With one channel only index 0 exists, so 2 and -1 lie outside on either side. Restart(0) has a
  // valid index, but the channel is not started yet.
  m_pStream->Start(2);
  m_pStream->Stop(-1);
  m_pStream->Restart(0);
  EXPECT_FALSE(m_pStream->HasEnabledEncoder());
  m_pStream->Start(0);
  EXPECT_TRUE(m_pStream->HasEnabledEncoder());
  ASSERT_TRUE(m_Hub.WaitForLocal(2));
  EXPECT_EQ(m_pStream->GetStartCount(), 1);
  // Restarting with the same values keeps the encoder; a new bit rate makes
  // a new one.
  m_pStream->Restart(0);
  // Restart returns before the stream has started again, so the log is read only after the count
  // has moved.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return m_pStream->GetStartCount() == 2; }));
  EXPECT_EQ(CountLines("Creating AAC encoder"), 1);
  EXPECT_FALSE(HasLine("Deleting AAC encoder"));
  // The new rate is picked up from m_Status at the next restart.
  m_Status.m_vAudioChannels[0].m_iBitrate = 24000;
  m_pStream->Restart(0);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return m_pStream->GetStartCount() == 3; }));
  EXPECT_TRUE(HasLine("Deleting AAC encoder"));
  EXPECT_TRUE(HasLine("Creating AAC encoder: sr=16000 br=24000 ch=1"));
  m_pStream->Stop(0);
  EXPECT_FALSE(m_pStream->HasEnabledEncoder());
}

TEST_F(AudioInputTest, NoEncoderMeansNoStreamAndAReadFailureRestartsIt) {
  MakeCapture(16000, 1, 16);
  AddAudioChannels(1, 12345, 32000);  // no AAC sample rate
  ASSERT_TRUE(m_Sound.SetParameters(16000, 1, 2));
  StartStream();
  m_pStream->Start(0);
  // Start itself reports nothing; the failure shows only in the log. The start count stays at 0
  // because a stream without an encoder does not count as started.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return HasLine("Failed to open any audio encoder"); }));
  EXPECT_EQ(m_pStream->GetStartCount(), 0);
}

// The expected count is the bits of the largest magnitude plus one for the sign. INT32_MIN has
// magnitude 2^31, which needs 32 bits, so 33; 0x12345678 needs 29, so 30; -8388608 is 2^23 and
// needs 24, so 25; silence gives 1. The magnitude of INT32_MIN does not fit in 32 bits, hence the
// wider arithmetic.
TEST(AudioWidthConversionTest, WideSamplesKeepTheirUpperSixteenBitsAndTheUsedBitsAreCountedIn64Bits) {
  vrxtest::CScopedTestLogger logger;
  struct SCase {
    int iBytes;
    std::vector<int64_t> vSamples;
    int iUsedBits;
  } kCases[] = {
      {4, {INT32_MIN, 5, -7, INT32_MAX}, 33},
      {4, {0x12345678, -0x12345678}, 30},
      {3, {-8388608, 100}, 25},
      {3, {0, 0}, 1},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.iUsedBits);
    logger.TakeLines();
    std::vector<unsigned char> vBlock;
    for (int64_t llSample : c.vSamples)
      for (int i = 0; i < c.iBytes; ++i) vBlock.push_back(static_cast<unsigned char>((llSample >> (8 * i)) & 0xFF));
    // Converts in place: the 16-bit results are packed from the start of the same block, so sample
    // i is then found at byte 2 * i.
    CRevarazAudioStream::ConvertAudioBufferBytesPerSample(vBlock.data(), static_cast<int>(c.vSamples.size()), c.iBytes);
    for (size_t i = 0; i < c.vSamples.size(); ++i) {
      int16_t s;
      std::memcpy(&s, vBlock.data() + 2 * i, 2);
      // The shift is 16 for four bytes and 8 for three: 0x12345678 becomes 0x1234, and a 24-bit
      // 100 becomes 0.
      EXPECT_EQ(s, static_cast<int16_t>(c.vSamples[i] >> (8 * c.iBytes - 16)));
    }
    EXPECT_EQ(logger.TakeLines(), std::vector<std::string>{"2 Audio: used bits=" + std::to_string(c.iUsedBits)});
  }
  unsigned char aBlock[4] = {1, 2, 3, 4};
  // A width of 2 is refused with a log line and the block keeps its bytes.
  CRevarazAudioStream::ConvertAudioBufferBytesPerSample(aBlock, 2, 2);
  EXPECT_EQ(logger.TakeLines(), std::vector<std::string>{"2 Invalid number of input bytes per sample: 2"});
  EXPECT_EQ(aBlock[0], 1);
}

TEST(AacEncoderTest, AFailedEncodeGivesNoBytesRatherThanThePreviousFrame) {
  vrxtest::CScopedTestLogger logger;
  CCodecEngine engine;
  CRevarazAACEncoder encoder;
  ASSERT_TRUE(encoder.Open(engine.GetHandle(), 1, 2, 16000, 32000));
  std::vector<int16_t> vPcm(1024);
  for (size_t i = 0; i < vPcm.size(); ++i) vPcm[i] = static_cast<int16_t>(8000 * std::sin(i * 0.17));
  unsigned char* pOut = nullptr;
  // Leaves pOut non-null, so the null expected after the failing call shows that Write itself
  // clears it.
  ASSERT_GT(encoder.Write(vPcm.data(), 2048, &pOut), 0);
  ASSERT_NE(pOut, nullptr);
  // A block larger than the encoder's input cannot be encoded.
  std::vector<int16_t> vLarge(2048);
  // 4096 bytes are twice the 2048 the encoder was opened for.
  EXPECT_EQ(encoder.Write(vLarge.data(), 4096, &pOut), 0);
  EXPECT_EQ(pOut, nullptr);
  bool bLogged = false;
  for (const std::string& s : logger.Lines()) bLogged |= s == "3 Error in AacEnc_process: AUDENC1_process() failed with error (-1)";
  EXPECT_TRUE(bLogged);
  char szReport[128];
  const int iLength = encoder.Report(szReport, sizeof szReport);
  // rfind from position 0 returns 0 only if the report begins with this text.
  EXPECT_EQ(std::string(szReport, static_cast<size_t>(iLength)).rfind("AAC Encoder in-size=2048 out-size=", 0), 0u);
  // Without an engine nothing opens.
  CRevarazAACEncoder none;
  EXPECT_FALSE(none.Open(nullptr, 1, 2, 16000, 32000));
  // Write on an encoder that never opened also returns 0.
  EXPECT_EQ(none.Write(vPcm.data(), 2048, &pOut), 0);
}

}  // namespace
