// The RTP readers: the fixed header's variants, H.264 payloads into units
// with start codes (fragments, aggregates, parameter sets sent again before
// key frames) and AAC payloads into ADTS frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/receivers/receiver_sink.h"
#include "web/receivers/RTPDepacketizers.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kSC("\0\0\0\1", 4);


struct SH264Rig {
  SH264Rig() : h264(Target()) {
    h264.SetSPS({0x67, 0x42, 0x00});
    h264.SetPPS({0x68, 0xce});
  }
  CRTPReceiver Target() {
    CRTPReceiver t;
    t.m_iIndex = 3;
    t.m_pSink = &sink;
    return t;
  }
  void Feed(const Bytes& v, uint16_t uSeq) { h264.ProcessInputPacket(v.data(), static_cast<int>(v.size()), uSeq); }
  // The units handed on, each without its start code, as text.
  std::vector<std::string> Units() {
    std::vector<std::string> v;
    for (const auto& f : sink.Frames()) {
      EXPECT_EQ(f.sData.compare(0, 4, kSC), 0);
      size_t uStart = 4;
      for (;;) {
        const size_t uNext = f.sData.find(kSC, uStart);
        v.push_back(f.sData.substr(uStart, uNext - uStart));
        if (uNext == std::string::npos) break;
        uStart = uNext + 4;
      }
    }
    return v;
  }
  // The buffers handed on, as their units' types.
  std::vector<std::string> Buffers() {
    std::vector<std::string> v;
    for (const auto& f : sink.Frames()) {
      std::string sTypes;
      for (size_t u = f.sData.find(kSC); u != std::string::npos; u = f.sData.find(kSC, u + 4))
        sTypes += std::to_string(f.sData[u + 4] & 0x1F) + " ";
      v.push_back(sTypes);
    }
    return v;
  }
  vrxtest::CRecordingMediaSink sink;
  CH264RTPStreamReceiver h264;
};

const std::string kSPS("\x67\x42\x00", 3);
const std::string kPPS("\x68\xce", 2);

TEST(RTPHeader, Cases) {
  struct SCase {
    const char* szName;
    Bytes vPacket;
    bool bOk;
    std::string sPayload;
    uint16_t uSeq;
  } aCases[] = {
      {"plain", {0x80, 0x60, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}, true, "ab", 0x1234},
      {"too short", {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, "", 0},
      {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'a'}, false, "", 0},
      {"one contributing source", {0x81, 0x60, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 'x'}, true, "x", 2},
      {"sources past the end", {0x82, 0x60, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}, false, "", 0},
      {"extension of one word", {0x90, 0x60, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1, 7, 7, 7, 7, 'y'},
       true, "y", 3},
      {"extension past the end", {0x90, 0x60, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2, 7, 7, 7, 7},
       false, "", 0},
      {"padding removed", {0xA0, 0x60, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 'z', 0, 0, 3}, true, "z", 4},
      {"padding larger than the payload", {0xA0, 0x60, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 'z', 9}, false, "", 0},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    const unsigned char* p = c.vPacket.data();
    int iLength = static_cast<int>(c.vPacket.size());
    uint16_t uSeq = 0;
    ASSERT_EQ(msr::ReadRTPHeader(nullptr, &p, &iLength, &uSeq), c.bOk);
    if (!c.bOk) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(iLength)), c.sPayload);
    EXPECT_EQ(uSeq, c.uSeq);
  }
}

TEST(H264Depacketizer, FragmentsMakeOneUnitAndAGapDropsIt) {
  SH264Rig rig;
  rig.Feed({0x41, 0x01, 'f'}, 9);  // a P slice first (parameter sets go before it)
  rig.sink.Clear();
  // FU-A: NRI 3 in the indicator, type 5 in the header.
  rig.Feed({0x7C, 0x85, 'a'}, 10);
  rig.Feed({0x7C, 0x05, 'b'}, 11);
  rig.Feed({0x7C, 0x05, 'c'}, 12);
  rig.Feed({0x7C, 0x45, 'd'}, 13);
  EXPECT_EQ(rig.Units(), (std::vector<std::string>{kSPS, kPPS, "\x65" "abcd"}));
  rig.sink.Clear();
  rig.Feed({0x7C, 0x81, 'a'}, 20);
  rig.Feed({0x7C, 0x01, 'b'}, 22);  // 21 lost
  rig.Feed({0x7C, 0x41, 'c'}, 23);
  EXPECT_TRUE(rig.Units().empty());
  // The next unit comes whole.
  rig.Feed({0x7C, 0x81, 'x'}, 24);
  rig.Feed({0x7C, 0x41, 'y'}, 25);
  EXPECT_EQ(rig.Units(), (std::vector<std::string>{"\x61xy"}));
}

TEST(H264Depacketizer, ParameterSetsBeforeKeyFrames) {
  struct SCase {
    const char* szName;
    std::vector<Bytes> vPackets;
    std::vector<std::string> vUnits;
  } aCases[] = {
      {"STAP-A of SPS, PPS and IDR passes as is",
       {{24, 0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xce, 0, 2, 0x65, 'i'}},
       {kSPS, kPPS, "\x65i"}},
      {"an IDR after a slice gets SPS and PPS",
       {{0x67, 0x42, 0x00}, {0x68, 0xce}, {0x65, 'i'}, {0x41, 'p'}, {0x65, 'j'}},
       {kSPS, kPPS, "\x65i", "\x41p", kSPS, kPPS, "\x65j"}},
      {"a PPS not after an SPS gets the SPS", {{0x67, 0x42, 0x00}, {0x41, 'p'}, {0x68, 0xce}, {0x41, 'r'}},
       {kSPS, "\x41p", kSPS, kPPS, "\x41r"}},
      {"STAP-B skips its DON", {{25, 0, 9, 0, 2, 0x41, 'b'}}, {kSPS, kPPS, "\x41" "b"}},
      {"MTAP16 skips DOND and offset", {{26, 0, 9, 0, 2, 1, 0, 0, 0x41, 'm'}}, {kSPS, kPPS, "\x41m"}},
      {"MTAP24 skips DOND and offset", {{27, 0, 9, 0, 2, 1, 0, 0, 0, 0x41, 'n'}}, {kSPS, kPPS, "\x41n"}},
      {"an empty aggregated unit is skipped", {{24, 0, 0, 0, 2, 0x41, 'e'}}, {kSPS, kPPS, "\x41" "e"}},
      {"an aggregate longer than its packet stops", {{24, 0, 9, 0x41, 'e'}}, {}},
      // After a reset a middle fragment has no unit to join.
      {"a middle fragment without a start", {{0x7C, 0x05, 'm'}, {0x7C, 0x45, 'e'}}, {}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    SH264Rig rig;
    uint16_t uSeq = 0;
    for (const Bytes& v : c.vPackets) rig.Feed(v, uSeq++);
    const std::vector<std::string> vUnits = rig.Units();
    EXPECT_EQ(vUnits, c.vUnits);
  }
}

TEST(H264Depacketizer, UnitsBeforeASliceTravelInItsBuffer) {
  SH264Rig rig;
  rig.Feed({24, 0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xce, 0, 2, 0x65, 'i'}, 0);
  rig.Feed({0x06, 's'}, 1);  // SEI
  rig.Feed({0x41, 'p'}, 2);
  rig.Feed({0x67, 0x42, 0x00}, 3);  // a set with no slice after it yet
  EXPECT_EQ(rig.Buffers(), (std::vector<std::string>{"7 8 5 ", "6 1 "}));
  rig.h264.Reset();  // what was held goes with the reset
  rig.Feed({0x41, 'q'}, 10);
  EXPECT_EQ(rig.Buffers().back(), "7 8 1 ");
}

TEST(H264Depacketizer, AParameterSetNeverReceivedIsNotSent) {
  vrxtest::CRecordingMediaSink sink;
  CRTPReceiver target;
  target.m_pSink = &sink;
  CH264RTPStreamReceiver h264(target);  // no sets from a description
  const Bytes vSlice = {0x41, 'p'};
  h264.ProcessInputPacket(vSlice.data(), 2, 0);
  const auto vFrames = sink.Frames();
  ASSERT_EQ(vFrames.size(), 1u);  // no bare start codes in front
  EXPECT_EQ(vFrames[0].sData, kSC + "\x41p");
  EXPECT_EQ(vFrames[0].eCodec, MEDIA_CODEC_H264);
}

TEST(H264Depacketizer, AnOversizedFragmentedUnitIsDropped) {
  SH264Rig rig;
  Bytes vPiece(60000, 'x');
  vPiece[0] = 0x7C;
  vPiece[1] = 0x81;
  uint16_t uSeq = 0;
  rig.Feed(vPiece, uSeq++);
  vPiece[1] = 0x01;
  for (size_t u = 0; u < msr::kMaxAssembledUnit / 60000 + 2; ++u) rig.Feed(vPiece, uSeq++);
  vPiece[1] = 0x41;
  rig.Feed(vPiece, uSeq++);
  EXPECT_TRUE(rig.Units().empty());
}

TEST(AACDepacketizer, AccessUnitsBecomeADTSFrames) {
  vrxtest::CRecordingMediaSink sink;
  CRTPReceiver target;
  target.m_pSink = &sink;
  CAACRTPReceiver aac(target);
  aac.SetConfig({0x12, 0x10});  // AAC LC, 44100 Hz, stereo
  aac.SetConfig({0x11});        // refused: the previous stays
  // Headers length 16: one AU of 200 bytes.
  Bytes vPacket = {0x00, 0x10, 200 >> 5, (200 << 3) & 0xFF};
  vPacket.insert(vPacket.end(), 200, 0x21);
  aac.ProcessInputPacket(vPacket.data(), static_cast<int>(vPacket.size()));
  auto vFrames = sink.Frames();
  ASSERT_EQ(vFrames.size(), 1u);
  EXPECT_EQ(vFrames[0].eCodec, MEDIA_CODEC_AAC);
  ASSERT_EQ(vFrames[0].sData.size(), 207u);
  EXPECT_EQ(static_cast<unsigned char>(vFrames[0].sData[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(vFrames[0].sData[1]), 0xF1);
  // LC (object type 2 less 1), 44100 Hz (index 4), 2 channels, length 207;
  // the live RTSP test decodes a whole stream of these with ffmpeg.
  const unsigned char* h = reinterpret_cast<const unsigned char*>(vFrames[0].sData.data());
  EXPECT_EQ(h[2], 0x50);
  EXPECT_EQ(h[3], 0x80);
  EXPECT_EQ(h[4], 207 >> 3);
  EXPECT_EQ(h[5], (207 & 7) << 5);
  EXPECT_EQ(h[6], 0);

  struct SCase {
    const char* szName;
    Bytes vPacket;
    size_t uFrames;
  } aCases[] = {
      {"headers length 24: the first unit, then the odd byte", {0x00, 0x18, 0x00, 0x10, 0x00, 'a', 'b'}, 1},
      {"unit longer than the data", {0x00, 0x10, 0x00, 0x50, 'a'}, 0},
      {"headers longer than the packet", {0x00, 0x40, 0x00, 0x08}, 0},
      {"no headers length", {0x00}, 0},
      // 8190 bytes would need a 14-bit ADTS length.
      {"unit too long for ADTS", [] {
         Bytes v = {0x00, 0x10, 0xFF, 0xF0};
         v.resize(4 + 8190, 0x21);
         return v;
       }(), 0},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    sink.Clear();
    aac.ProcessInputPacket(c.vPacket.data(), static_cast<int>(c.vPacket.size()));
    EXPECT_EQ(sink.Frames().size(), c.uFrames);
  }
}

}  // namespace
