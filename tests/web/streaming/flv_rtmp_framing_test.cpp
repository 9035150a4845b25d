// FLV tags and RTMP message headers of guest media, and RTMP times that
// follow the media times without drift.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "web/streaming/FlvRtmpFraming.h"

namespace {

using namespace streaming;

uint32_t BigEndian24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

TEST(FlvRtmpFraming, KeyAndInterFramesAsRTMPMessages) {
  CRTMPChunkTimes times;
  uint8_t aby[CRTMPChunkTimes::kMaxHeaderSize + kFLVVideoTagHeaderSize];
  // A key frame: a 12-byte header on chunk stream 4, type 9, stream 1.
  const int iNAL = 5000;
  const int iMessage = kFLVVideoTagHeaderSize + iNAL;
  int n = times.WriteHeader(aby, kRTMPVideoChunkStream, 0, iMessage, kFLVTypeVideo, 1, true);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(aby[0], 0x04);
  EXPECT_EQ(BigEndian24(aby + 1), 0u);
  EXPECT_EQ(BigEndian24(aby + 4), static_cast<uint32_t>(iMessage));
  EXPECT_EQ(aby[7], 9);
  EXPECT_EQ(aby[8], 1);  // little-endian stream ID
  EXPECT_EQ(aby[11], 0);
  WriteFLVVideoTagHeader(aby + n, true, iNAL);
  const uint8_t abyKey[9] = {0x17, 0x01, 0, 0, 0, 0, 0, 0x13, 0x88};
  EXPECT_EQ(std::vector<uint8_t>(aby + n, aby + n + 9), std::vector<uint8_t>(abyKey, abyKey + 9));
  // The next inter frame: an 8-byte header with the 100 ms since, and 0x27.
  n = times.WriteHeader(aby, kRTMPVideoChunkStream, 100, iMessage, kFLVTypeVideo, 1, false);
  ASSERT_EQ(n, 8);
  EXPECT_EQ(aby[0], 0x44);
  EXPECT_EQ(BigEndian24(aby + 1), 100u);
  WriteFLVVideoTagHeader(aby + n, false, iNAL);
  EXPECT_EQ(aby[n], 0x27);
  // The audio chunk stream keeps its own times.
  n = times.WriteHeader(aby, kRTMPAudioChunkStream, 150, 100, kFLVTypeAudio, 1, false);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(BigEndian24(aby + 1), 150u);
  EXPECT_EQ(times.WriteHeader(aby, 64, 0, 1, 8, 1, true), 0);
}

TEST(FlvRtmpFraming, SixtySecondsOfAudioStayOnTheMediaClock) {
  // AAC at 44.1 kHz: 1024 samples are 23.22 ms, never a whole number.
  CRTMPChunkTimes times;
  uint8_t aby[CRTMPChunkTimes::kMaxHeaderSize];
  uint64_t ullPlayerTime = 0;
  const uint64_t ullStart = 7000000;  // microseconds
  for (int i = 0; i * 1024LL * 1000000 / 44100 < 60000000; ++i) {
    const uint64_t ullMedia = ullStart + static_cast<uint64_t>(i) * 1024 * 1000000 / 44100;
    const uint32_t dwMs = static_cast<uint32_t>((ullMedia - ullStart) / 1000);
    const int n = times.WriteHeader(aby, kRTMPAudioChunkStream, dwMs, 10, kFLVTypeAudio, 1, i == 0);
    ASSERT_GT(n, 0);
    const uint32_t dwField = BigEndian24(aby + 1);
    ullPlayerTime = (aby[0] >> 6) == 0 ? dwField : ullPlayerTime + dwField;
    const double dMediaMs = static_cast<double>(ullMedia - ullStart) / 1000.0;
    ASSERT_NEAR(static_cast<double>(ullPlayerTime), dMediaMs, 1.0) << i;
  }
}

TEST(FlvRtmpFraming, LongTimesUseTheExtendedField) {
  CRTMPChunkTimes times;
  uint8_t aby[CRTMPChunkTimes::kMaxHeaderSize];
  const uint32_t dwLate = 0x1000000 + 5;  // past 0xFFFFFF ms
  const int n = times.WriteHeader(aby, kRTMPVideoChunkStream, dwLate, 10, kFLVTypeVideo, 1, true);
  ASSERT_EQ(n, 16);
  EXPECT_EQ(BigEndian24(aby + 1), 0xFFFFFFu);
  EXPECT_EQ((uint32_t{aby[12]} << 24) | BigEndian24(aby + 13), dwLate);
  // A small difference after it needs no extended field.
  EXPECT_EQ(times.WriteHeader(aby, kRTMPVideoChunkStream, dwLate + 40, 10, kFLVTypeVideo, 1, false), 8);
}

TEST(FlvRtmpFraming, FLVTagsOfBothTracks) {
  uint8_t aby[kFLVTagHeaderSize];
  WriteFLVTagHeader(aby, kFLVTypeVideo, 0x012345, 0x01ABCDEF);
  const uint8_t abyWant[kFLVTagHeaderSize] = {9, 0x01, 0x23, 0x45, 0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(aby, aby + 11), std::vector<uint8_t>(abyWant, abyWant + 11));
  uint8_t abyAudio[2];
  WriteFLVAudioTagHeader(abyAudio);
  EXPECT_EQ(abyAudio[0], 0xAF);
  EXPECT_EQ(abyAudio[1], 0x01);
  uint8_t abySize[4];
  WriteFLVPreviousTagSize(abySize, 375);  // 373 bytes of AAC and its tag header
  EXPECT_EQ((uint32_t{abySize[0]} << 24) | BigEndian24(abySize + 1), 386u);
}

}  // namespace
