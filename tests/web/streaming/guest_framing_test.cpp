// RTP, AAC and H.264 framing and the session description of guest media.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/web/guest_media_frames.h"
#include "web/streaming/GuestFraming.h"

namespace {

using namespace streaming;

// iPayload counts the AAC bytes alone. The tests below expect a 7-byte header before them, or 9
// bytes with bCRC.
std::vector<uint8_t> AdtsFrame(int iPayload, bool bCRC) { return vrxtest::AdtsAudioFrame(iPayload, bCRC, 0x5A); }

TEST(GuestFraming, RTPTimeStaysExactPastSixtyFourBits) {
  // 50000 seconds at 90 kHz make 4500000000 ticks. The RTP time is 32 bits wide and wraps, so
  // 4500000000 - 4294967296 = 205032704 is left.
  EXPECT_EQ(RTPTimestamp(50000000000ULL, 90000), 205032704u);
  // 2^64 / 90000 microseconds would overflow a plain product.
  const uint64_t ullLate = 300000000000000ULL;  // about 9.5 years
  // Dividing first loses nothing here because ullLate is a whole number of seconds, and 300000000
  // * 90000 fits in 64 bits. For a time with a fraction of a second this expected value would be
  // wrong.
  EXPECT_EQ(RTPTimestamp(ullLate, 90000), static_cast<uint32_t>((ullLate / 1000000) * 90000ULL));
  EXPECT_EQ(RTPTimestamp(1000, 16000), 16u);
  // 999 * 16000 / 1000000 is 15.984, so rounding to nearest would give 16.
  EXPECT_EQ(RTPTimestamp(999, 16000), 15u);  // the fraction dropped
}

TEST(GuestFraming, RTPHeaderAndInterleavedFrame) {
  uint8_t aby[16] = {};
  WriteInterleavedHeader(aby, 2, 0x1234);
  WriteRTPHeader(aby + 4, true, 97, 0xBEEF, 0x01020304, 7);
  // The interleaved header is '$', the channel and a big-endian length, written as given and not
  // checked against the bytes that follow. 0x80 is RTP version 2 with no padding, extension or
  // CSRC. 0xE1 is the marker bit 0x80 over payload type 97 (0x61). Sequence number, time and SSRC
  // follow, also big-endian.
  const uint8_t abyWant[16] = {'$', 2, 0x12, 0x34, 0x80, 0xE1, 0xBE, 0xEF, 1, 2, 3, 4, 0, 0, 0, 7};
  EXPECT_EQ(memcmp(aby, abyWant, sizeof(aby)), 0);
}

TEST(GuestFraming, EveryADTSFrameIsTakenWithItsOwnHeaderLength) {
  // A 400-byte packet whose header says 380: one frame of 373 bytes, AU header 0x0BA8.
  std::vector<uint8_t> v = AdtsFrame(373, false);
  // The 20 zero bytes after the 380-byte frame carry no ADTS sync word. The walk has to end there,
  // without counting them as a frame or adding them to the first one's length.
  v.resize(400, 0);
  std::vector<int> vLengths;
  EXPECT_EQ(ForEachADTSFrame(v.data(), static_cast<int>(v.size()),
                             [&](const uint8_t*, int iLength) { vLengths.push_back(iLength); }),
            1);
  ASSERT_EQ(vLengths, std::vector<int>({373}));
  uint8_t abyAU[4];
  // The first two bytes give the length of the AU headers in bits, 16. The next two hold the size
  // in the upper 13 bits above a 3-bit index: 373 << 3 = 2984 = 0x0BA8.
  WriteAUHeader(abyAU, 373);
  EXPECT_EQ(abyAU[0], 0x00);
  EXPECT_EQ(abyAU[1], 0x10);
  EXPECT_EQ(abyAU[2], 0x0B);
  EXPECT_EQ(abyAU[3], 0xA8);
  // Two frames in one packet, the second with a CRC (9-byte header).
  std::vector<uint8_t> vTwo = AdtsFrame(100, false);
  const std::vector<uint8_t> vSecond = AdtsFrame(50, true);
  vTwo.insert(vTwo.end(), vSecond.begin(), vSecond.end());
  std::vector<std::pair<size_t, int>> vFrames;
  EXPECT_EQ(ForEachADTSFrame(vTwo.data(), static_cast<int>(vTwo.size()),
                             [&](const uint8_t* p, int iLength) {
                               // The offset into the packet is kept, so the checks below show
                               // where each payload begins and not just how long it is.
                               vFrames.emplace_back(static_cast<size_t>(p - vTwo.data()), iLength);
                             }),
            2);
  ASSERT_EQ(vFrames.size(), 2u);
  EXPECT_EQ(vFrames[0], std::make_pair(size_t{7}, 100));
  // The second frame starts at 107, after 7 header and 100 payload bytes, and its payload 9 bytes
  // later. Assuming 7 bytes for both headers would send the CRC as sound.
  EXPECT_EQ(vFrames[1], std::make_pair(size_t{107 + 9}, 50));
  // A frame that claims more than the packet holds is not sent.
  std::vector<uint8_t> vCut = AdtsFrame(100, false);
  // The header still announces 107 bytes while 60 are left.
  vCut.resize(60);
  EXPECT_EQ(ForEachADTSFrame(vCut.data(), static_cast<int>(vCut.size()), [](const uint8_t*, int) {}), 0);
}

TEST(GuestFraming, LargeNALUnitsGoAsFragmentationUnits) {
  std::vector<uint8_t> vNAL(3000);
  vNAL[0] = 0x65;  // IDR slice, nal_ref_idc 3
  // The values repeat every 256 bytes. A full fragment of 1398 bytes is no multiple of that, so
  // fragments lost or joined in the wrong order show in the comparison below.
  for (size_t i = 1; i < vNAL.size(); ++i) vNAL[i] = static_cast<uint8_t>(i);
  struct SPart {
    std::vector<uint8_t> vPrefix;
    int iPayload;
    bool bLast;
  };
  std::vector<SPart> vParts;
  std::vector<uint8_t> vJoined;
  // The limit of 1400 includes the two prefix bytes, which leaves 1398 for payload. Without its
  // header byte the unit has 2999 bytes; two fragments carry at most 2796, so a third is needed.
  ASSERT_TRUE(ForEachH264Packet(vNAL.data(), static_cast<int>(vNAL.size()), 1400,
                                [&](const uint8_t* pPrefix, int iPrefix, const uint8_t* pPayload, int iPayload,
                                    bool bLast) {
                                  vParts.push_back({std::vector<uint8_t>(pPrefix, pPrefix + iPrefix), iPayload, bLast});
                                  vJoined.insert(vJoined.end(), pPayload, pPayload + iPayload);
                                  return true;
                                }));
  ASSERT_EQ(vParts.size(), 3u);
  // The low five bits repeat the unit's type, 5, from 0x65. The start bit adds 0x80 and the end
  // bit 0x40.
  const uint8_t abyHeaders[3] = {0x85, 0x05, 0x45};  // S, neither, E
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(vParts[i].vPrefix.size(), 2u);
    // The NRI bits are taken over from the unit's header: 0x65 & 0x60 = 0x60, and 0x60 | 28 =
    // 0x7C.
    EXPECT_EQ(vParts[i].vPrefix[0], 0x7C);  // NRI 3, type 28
    EXPECT_EQ(vParts[i].vPrefix[1], abyHeaders[i]);
    EXPECT_EQ(vParts[i].bLast, i == 2);
    EXPECT_LE(vParts[i].iPayload + 2, 1400);
  }
  // The header byte travels in the FU bytes; the rest is whole and in order.
  EXPECT_EQ(vJoined, std::vector<uint8_t>(vNAL.begin() + 1, vNAL.end()));
  // A unit that fits is one packet without prefix.
  int iPackets = 0;
  // Exactly at the limit: no prefix is added, so all 1400 bytes may be payload. One byte more
  // would need fragments.
  ASSERT_TRUE(ForEachH264Packet(vNAL.data(), 1400, 1400, [&](const uint8_t*, int iPrefix, const uint8_t*, int iPayload,
                                                             bool bLast) {
    EXPECT_EQ(iPrefix, 0);
    EXPECT_EQ(iPayload, 1400);
    EXPECT_TRUE(bLast);
    ++iPackets;
    return true;
  }));
  EXPECT_EQ(iPackets, 1);
}

TEST(GuestFraming, AnnexBUnitsLoseTheirStartCodes) {
  // Start codes of four and three bytes are mixed. The zero ahead of the last 0, 0, 1 belongs to
  // the start code, so the second unit ends at 3 and not at 3, 0. The last unit has no start code
  // after it and runs to the end of the data.
  const uint8_t aby[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5};
  std::vector<std::vector<uint8_t>> vUnits;
  ForEachAnnexBUnit(aby, sizeof(aby), [&](const uint8_t* p, int n) { vUnits.emplace_back(p, p + n); });
  ASSERT_EQ(vUnits.size(), 3u);
  EXPECT_EQ(vUnits[0], std::vector<uint8_t>({0x67, 1, 2}));
  EXPECT_EQ(vUnits[1], std::vector<uint8_t>({0x68, 3}));
  EXPECT_EQ(vUnits[2], std::vector<uint8_t>({0x65, 4, 5}));
}

TEST(GuestFraming, SessionDescriptionOfBothTracks) {
  // An avcC record: version, three profile and level bytes, the length size, one SPS of 4 bytes,
  // then one PPS of 2 bytes. The profile bytes come back below as 42C01E, and the two sets in
  // base64 as Z0LAHg== and aM4=.
  const uint8_t abyRecord[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E,
                               1, 0, 2, 0x68, 0xCE};
  // 0x1408 reads as object type 2 (AAC-LC), frequency index 8 (16000 Hz) and one channel.
  const uint8_t abyConfig[] = {0x14, 0x08};
  std::string sSDP;
  SSDPSession session{3, 100990977, "127.0.0.1", "rtsp://127.0.0.1:12654/stream/device_1_camera_1_mic_1.sdp"};
  // The three calls append to one string, so the session part has to come first: SDP wants it
  // ahead of the media sections.
  ASSERT_TRUE(AppendSDPSession(session, sSDP));
  ASSERT_TRUE(AppendSDPAudio({5432, "127.0.0.1", 64000, 16000, 1}, abyConfig, 2, sSDP));
  ASSERT_TRUE(AppendSDPVideo({5434, "127.0.0.1", 1000000, 25, 640, 480}, abyRecord, sizeof(abyRecord), sSDP));
  // Each piece is searched for on its own, so a failure names the missing one; their order is not
  // checked. The bit rate of 1000000 appears as b=AS:1000, in kilobits.
  for (const char* szLine :
       {"v=0\r\n", "o=- 3 100990977 IN IP4 127.0.0.1\r\n", "a=control:rtsp://127.0.0.1:12654/stream/device_1_camera_1_mic_1.sdp\r\n",
        "m=audio 5432 RTP/AVP 96\r\n", "a=rtpmap:96 mpeg4-generic/16000/1\r\n", "config=1408\r\n",
        "a=control:trackID=1\r\n", "m=video 5434 RTP/AVP 97\r\n", "b=AS:1000\r\n",
        "profile-level-id=42C01E;sprop-parameter-sets=Z0LAHg==,aM4=\r\n", "a=framesize:97 640-480\r\n",
        "a=control:trackID=2\r\n"}) {
    EXPECT_NE(sSDP.find(szLine), std::string::npos) << szLine << "\n" << sSDP;
  }
  EXPECT_EQ(sSDP.compare(sSDP.size() - 2, 2, "\r\n"), 0);
}

TEST(GuestFraming, ShortOrForeignHeadersGiveNoSection) {
  const uint8_t abyRecord[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E,
                               1, 0, 2, 0x68, 0xCE};
  std::string sSDP;
  // Each cut of the record stops inside the SPS, the PPS count or the PPS.
  for (int iCut = 0; iCut < static_cast<int>(sizeof(abyRecord)); ++iCut) {
    SCOPED_TRACE(iCut);
    // sSDP is shared by all the cuts, so a section begun and then given up would still be in it at
    // the check after the loop.
    EXPECT_FALSE(AppendSDPVideo({5434, "127.0.0.1", 0, 25, 640, 480}, abyRecord, iCut, sSDP));
  }
  EXPECT_TRUE(sSDP.empty());
  EXPECT_FALSE(AppendSDPAudio({5432, "127.0.0.1", 0, 16000, 1}, abyRecord, 1, sSDP));
  // No line break may come in from a URL or address.
  EXPECT_FALSE(AppendSDPSession({1, 1, "127.0.0.1", "rtsp://x/\r\na=evil"}, sSDP));
  EXPECT_TRUE(sSDP.empty());
  // The colons in the address select IP6, and an empty URL leaves the control line out instead of
  // writing an empty one.
  ASSERT_TRUE(AppendSDPSession({1, 1, "::1", ""}, sSDP));
  EXPECT_NE(sSDP.find("IN IP6 ::1\r\n"), std::string::npos);
  EXPECT_EQ(sSDP.find("a=control:"), std::string::npos);
}

}  // namespace
