// The board's media input streams: H.264 from a receiver is cut into one
// packet per NAL unit and handed to the media writer, with the flags,
// numbering and timestamps the recorders and the broadcast rely on.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/media_writer_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Stands in for the external stream receivers: every index below the
// configured count asks for video and audio.
class CReceiverDevice : public CRevarazCaptureDevice {
 protected:
  bool GetInputStreamRequestedComponents(int iIndex, bool& bVideo, bool& bAudio) const override {
    bVideo = bAudio = iIndex >= 0 && iIndex < 3;
    return bVideo;
  }
};

// A version 5 board with three input streams, forwarding as is, whose media
// writer hands local packets to a test hub.
class BoardMediaStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hub.m_pScheduler = &m_storageScheduler;
    m_params.m_iHardwareVersion = 5;
    m_pDevice = new AutoDeleteThreadObjectImpl<CReceiverDevice>();
    m_pDevice->AddRef();
    m_pDevice->SetProgParams(&m_params);
    m_pDevice->ChangeRecords([](SBehaviourRecords& r) {
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(r.m_Rules.SetMediaInputStream(i, true, L"in", L"rtsp://127.0.0.1/x", L"", L""));
    });
    m_pDevice->SetConstantAndHardwareConfiguration();
    m_pDevice->ChangeRecords([](SBehaviourRecords& r) {
      r.m_Status.m_vVideoChannels.resize(static_cast<size_t>(r.m_Config.m_iNumVideoChannels));
      r.m_Status.m_vAudioChannels.resize(static_cast<size_t>(r.m_Config.m_iNumAudioChannels));
    });
    m_pDevice->SetMediaWriterHub(&m_hub);
    m_pDevice->PerformPostLoadingOperations();
    ASSERT_NE(m_pDevice->GetMediaWriter(), nullptr);
  }
  void TearDown() override {
    m_pDevice->Terminate();
    m_pDevice->Release();
  }

  vrxtest::CScopedTestLogger m_logger;
  vrxtest::CFreshUnitRoot m_root;
  CProgParams m_params;
  CStaticStickyImpl<CScheduler> m_storageScheduler;
  vrxtest::CTestHub m_hub;
  CRevarazCaptureDevice* m_pDevice = nullptr;
};

std::string ReadAll(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST_F(BoardMediaStreamTest, FfmpegStreamBecomesOnePacketPerNalUnit) {
  vrxtest::TempDir dir;
  vrxtest::SH264StreamSpec spec;
  spec.iWidth = 160;
  spec.iHeight = 96;
  spec.iSeconds = 1;
  spec.iKeyFrameInterval = 10;
  spec.iSlices = 2;
  const std::string sPath = vrxtest::MakeH264Stream(dir.Path(), spec);
  ASSERT_FALSE(sPath.empty());
  const std::string sStream = ReadAll(sPath);
  const std::vector<vrxtest::SStreamPiece> vUnits = vrxtest::ProbeStreamPackets(sPath);
  ASSERT_GE(vUnits.size(), 12u);
  ASSERT_TRUE(vUnits[0].bKey);

  ASSERT_TRUE(m_pDevice->StartStreamingVideo(1));
  // Channel 1 streams; channel 0 and the bad indexes get nothing.
  const std::string sFirst = sStream.substr(vUnits[0].uOffset, vUnits[0].uSize);
  for (int iBad : {0, -1, 3, INT_MIN, INT_MAX})
    m_pDevice->HandleMediaData(iBad, MEDIA_CODEC_H264, Bytes(sFirst), static_cast<unsigned>(sFirst.size()));
  // Codecs that carry no video for this channel.
  m_pDevice->HandleMediaData(1, MEDIA_CODEC_UNDEFINED, Bytes(sFirst), static_cast<unsigned>(sFirst.size()));
  m_pDevice->HandleMediaData(1, static_cast<EMediaCodec>(77), Bytes(sFirst), static_cast<unsigned>(sFirst.size()));
  // No start code: no unit.
  const std::string sNoSync(64, '\x5a');
  m_pDevice->HandleMediaData(1, MEDIA_CODEC_H264, Bytes(sNoSync), static_cast<unsigned>(sNoSync.size()));
  m_pDevice->HandleMediaData(1, MEDIA_CODEC_H264, nullptr, 100);

  const size_t nUnits = 12;
  std::string sFed;
  // Buffers that come within one microsecond (here: a clock that stands
  // still) still get stamps of their own, or the recorder would join two
  // pictures into one sample.
  const CPreciseTimer::PFNRawClock pfnClock = CPreciseTimer::SetRawClockSource([] { return 5000000000LL; });
  for (size_t i = 0; i < nUnits; ++i) {
    const std::string sUnit = sStream.substr(vUnits[i].uOffset, vUnits[i].uSize);
    sFed += sUnit;
    m_pDevice->HandleMediaData(1, MEDIA_CODEC_H264, Bytes(sUnit), static_cast<unsigned>(sUnit.size()));
  }
  CPreciseTimer::SetRawClockSource(pfnClock);
  // The flags by the header byte behind each 00 00 00 01 (the file has
  // only 4-byte start codes).
  const std::vector<uint32_t> vExpectedFlags = [&] {
    std::vector<uint32_t> v;
    for (size_t i = 0; i + 4 < sFed.size(); ++i) {
      if (sFed.compare(i, 4, std::string("\0\0\0\1", 4)) != 0) continue;
      const int iType = sFed[i + 4] & 0x1f;
      v.push_back(iType == 7 || iType == 8 ? 0x13u : iType == 5 ? 0x0Bu : 0x03u);
    }
    return v;
  }();
  ASSERT_GE(vExpectedFlags.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(vExpectedFlags.begin(), vExpectedFlags.begin() + 2),
            (std::vector<uint32_t>{0x13, 0x13}));
  ASSERT_TRUE(m_hub.WaitForLocal(vExpectedFlags.size()));
  const std::vector<vrxtest::SSeenPacket> vSeen = m_hub.Local();
  ASSERT_EQ(vSeen.size(), vExpectedFlags.size());

  std::string sJoined;
  std::vector<unsigned long long> vStamps;
  for (size_t i = 0; i < vSeen.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(vSeen[i].record.eChannelType, SCT_VIDEO);
    EXPECT_EQ(vSeen[i].record.iChannel, 1);
    EXPECT_EQ(vSeen[i].record.iPacketNumber, static_cast<int>(i));
    EXPECT_EQ(vSeen[i].record.dwFlags, vExpectedFlags[i]);
    ASSERT_GE(vSeen[i].vPayload.size(), 4u);
    EXPECT_EQ(std::string(vSeen[i].vPayload.begin(), vSeen[i].vPayload.begin() + 4), std::string("\0\0\0\1", 4));
    sJoined.append(vSeen[i].vPayload.begin(), vSeen[i].vPayload.end());
    if (!vStamps.empty() && vStamps.back() != vSeen[i].record.ullTimestamp) {
      EXPECT_GT(vSeen[i].record.ullTimestamp, vStamps.back()) << "stamps of one channel rise";
    }
    if (vStamps.empty() || vStamps.back() != vSeen[i].record.ullTimestamp) vStamps.push_back(vSeen[i].record.ullTimestamp);
  }
  // The units, joined, are the input byte for byte; one time per buffer.
  EXPECT_EQ(sJoined, sFed);
  EXPECT_EQ(vStamps.size(), nUnits);

  // A restart of the stream numbers its packets from 0 again.
  ASSERT_TRUE(m_pDevice->StopStreamingVideo(1));
  m_pDevice->HandleMediaData(1, MEDIA_CODEC_H264, Bytes(sFirst), static_cast<unsigned>(sFirst.size()));
  ASSERT_TRUE(m_pDevice->StartStreamingVideo(1));
  EXPECT_TRUE(m_pDevice->StartStreamingVideo(1));  // already streaming: counter kept
  m_pDevice->HandleMediaData(1, MEDIA_CODEC_H264, Bytes(sFirst), static_cast<unsigned>(sFirst.size()));
  size_t nFirstUnits = 0;
  for (size_t i = 0; i + 4 < sFirst.size(); ++i)
    if (sFirst.compare(i, 4, std::string("\0\0\0\1", 4)) == 0) ++nFirstUnits;
  ASSERT_TRUE(m_hub.WaitForLocal(vSeen.size() + nFirstUnits));
  const std::vector<vrxtest::SSeenPacket> vAfter = m_hub.Local();
  ASSERT_EQ(vAfter.size(), vSeen.size() + nFirstUnits);
  for (size_t i = 0; i < nFirstUnits; ++i)
    EXPECT_EQ(vAfter[vSeen.size() + i].record.iPacketNumber, static_cast<int>(i));
}

TEST_F(BoardMediaStreamTest, ChannelStartChecksTheIndexAndTheEnabledFlag) {
  for (int iBad : {-1, 3, INT_MIN, INT_MAX}) EXPECT_FALSE(m_pDevice->StartStreamingVideo(iBad));
  m_pDevice->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_vVideoChannels[2].m_bEnabled = false; });
  EXPECT_FALSE(m_pDevice->StartStreamingVideo(2));
  bool bStreaming = true;
  m_pDevice->ReadRecords([&](const SBehaviourRecords& r) { bStreaming = r.m_Status.m_vVideoChannels[2].m_bStreaming; });
  EXPECT_FALSE(bStreaming);
  EXPECT_TRUE(m_pDevice->StopStreamingVideo(-5));
}

TEST_F(BoardMediaStreamTest, ForwardedAudioIsOneWholeFramePerBuffer) {
  m_pDevice->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_vAudioChannels[0].m_bStreaming = true; });
  const std::string sFrame(40, '\x21');
  m_pDevice->HandleMediaData(0, MEDIA_CODEC_AAC, Bytes(sFrame), static_cast<unsigned>(sFrame.size()));
  m_pDevice->HandleMediaData(-1, MEDIA_CODEC_AAC, Bytes(sFrame), static_cast<unsigned>(sFrame.size()));
  m_pDevice->HandleMediaData(1, MEDIA_CODEC_AAC, Bytes(sFrame), static_cast<unsigned>(sFrame.size()));
  ASSERT_TRUE(m_hub.WaitForLocal(1));
  const std::vector<vrxtest::SSeenPacket> vSeen = m_hub.Local();
  ASSERT_EQ(vSeen.size(), 1u);
  EXPECT_EQ(vSeen[0].record.eChannelType, SCT_AUDIO);
  EXPECT_EQ(vSeen[0].record.dwFlags, 0x03u);
  EXPECT_EQ(std::string(vSeen[0].vPayload.begin(), vSeen[0].vPayload.end()), sFrame);
}

}  // namespace
