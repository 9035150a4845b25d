// The transport stream demultiplexer: frames out of an ffmpeg-made stream
// equal ffmpeg's own demux, byte for byte; continuity errors, PES packets
// split over packets or ended by their length, tables that must not
// replace a running parser, and the bounds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/media/ffmpeg_streams.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tests/web/receivers/receiver_sink.h"
#include "web/receivers/MPEGTSParser.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- A small packet writer for hand-made streams ----

uint32_t Crc32Mpeg(const Bytes& v) {
  // The register starts at all ones and shifts left, with no bit reversal and no final inversion.
  // This is the CRC-32 form that PSI sections use, so another CRC-32 routine can't stand in for
  // it.
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : v) {
    c ^= uint32_t(b) << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

// A section with its length field and CRC filled in.
Bytes Section(int iTableID, int iExtension, const Bytes& vBody) {
  // Eight header bytes: table id, two length bytes filled in below, the extension, 0xC1 for
  // version 0 and currently valid, then section 0 of last section 0.
  Bytes v = {static_cast<unsigned char>(iTableID), 0, 0, static_cast<unsigned char>(iExtension >> 8),
             static_cast<unsigned char>(iExtension), 0xC1, 0, 0};
  v.insert(v.end(), vBody.begin(), vBody.end());
  // The length counts what follows its own field: the 3 bytes up to it are left out and the 4 CRC
  // bytes still to come are added. A PAT of one program has 12 bytes here, so 12 - 3 + 4 = 13.
  const size_t uLength = v.size() - 3 + 4;
  v[1] = static_cast<unsigned char>(0xB0 | (uLength >> 8));
  v[2] = static_cast<unsigned char>(uLength);
  // Taken only after the length is in place, since the CRC covers those bytes too; it is appended
  // high byte first.
  const uint32_t c = Crc32Mpeg(v);
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<unsigned char>(c >> (8 * i)));
  return v;
}

// One program entry. The PID has 13 bits under three reserved ones, so PID 0x1000 is written as
// 0xF0 0x00.
Bytes PAT(int iProgram, int iPMTPID) {
  return Section(0, 1, {static_cast<unsigned char>(iProgram >> 8), static_cast<unsigned char>(iProgram),
                        static_cast<unsigned char>(0xE0 | (iPMTPID >> 8)),
                        static_cast<unsigned char>(iPMTPID)});
}

struct SStream {
  int iType;
  int iPID;
};
Bytes PMT(int iProgram, const std::vector<SStream>& vStreams) {
  // PCR PID 0x100 and no program descriptors. Each stream then adds five bytes: its type, its PID
  // and an empty descriptor length.
  Bytes v = {0xE1, 0x00, 0xF0, 0x00};
  for (const SStream& s : vStreams) {
    v.push_back(static_cast<unsigned char>(s.iType));
    v.push_back(static_cast<unsigned char>(0xE0 | (s.iPID >> 8)));
    v.push_back(static_cast<unsigned char>(s.iPID));
    v.push_back(0xF0);
    v.push_back(0x00);
  }
  return Section(2, iProgram, v);
}

// A PES packet: start code, stream id, length (0: unknown), a 5-byte PTS.
Bytes PES(int iStreamID, const std::string& sPayload, bool bLengthKnown) {
  // Fourteen bytes, the last five a PTS of 0 with its marker bits set.
  Bytes v = {0, 0, 1, static_cast<unsigned char>(iStreamID), 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
  if (bLengthKnown) {
    // The length field counts from the byte after itself, so the first 6 bytes are left out: "abc"
    // gives 14 - 6 + 3 = 11.
    const size_t u = v.size() - 6 + sPayload.size();
    v[4] = static_cast<unsigned char>(u >> 8);
    v[5] = static_cast<unsigned char>(u);
  }
  v.insert(v.end(), sPayload.begin(), sPayload.end());
  return v;
}

// Collects whole 188-byte packets in s, keeping one continuity counter for each PID across calls,
// so that later packets of a PID follow on without a gap.
struct STSWriter {
  // Cuts vData into packets of iPID; the first has unit start. A section
  // gets its pointer field. Packets are padded by adaptation stuffing.
  void Put(int iPID, const Bytes& vData, bool bSection) {
    Bytes v = vData;
    // A pointer field of 0 says that the section starts right behind it.
    if (bSection) v.insert(v.begin(), 0);
    size_t uAt = 0;
    bool bFirst = true;
    do {
      const size_t uTake = std::min<size_t>(184, v.size() - uAt);
      // bSection also picks the padding. A section has its own length, so 0xFF bytes may follow
      // it, while behind a PES payload of unknown length they would be read as picture data.
      Packet(iPID, bFirst, Bytes(v.begin() + uAt, v.begin() + uAt + uTake), bSection);
      uAt += uTake;
      bFirst = false;
    } while (uAt < v.size());
  }
  // A payload may have at most 184 bytes, or the unsigned padding size below wraps round. An
  // iCounter of 0 or more replaces the running counter, and later packets count on from it: 9
  // given makes the next one 10.
  void Packet(int iPID, bool bStart, const Bytes& vPayload, bool bPadWithFF, int iCounter = -1) {
    int& iCC = aiCounter[iPID];
    const int iUse = iCounter >= 0 ? iCounter : iCC;
    iCC = (iUse + 1) & 0x0F;
    Bytes p = {0x47, static_cast<unsigned char>((bStart ? 0x40 : 0) | (iPID >> 8)),
               static_cast<unsigned char>(iPID), static_cast<unsigned char>(0x10 | iUse)};
    const size_t uPad = 184 - vPayload.size();
    if (uPad > 0 && !bPadWithFF) {
      p[3] |= 0x20;
      // The field's length byte does not count itself, and with one byte to fill it is 0 and
      // stands alone. A payload of 1 byte leaves 183 to fill: the length 182, a flags byte of 0
      // and 181 stuffing bytes.
      p.push_back(static_cast<unsigned char>(uPad - 1));
      if (uPad > 1) p.push_back(0x00);
      for (size_t u = 2; u < uPad; ++u) p.push_back(0xFF);
    }
    p.insert(p.end(), vPayload.begin(), vPayload.end());
    while (p.size() < 188) p.push_back(0xFF);
    s.insert(s.end(), p.begin(), p.end());
  }
  void Tables(const std::vector<SStream>& vStreams) {
    // The PAT goes first, since it is what tells the parser which PID carries the PMT.
    Put(0, PAT(1, 0x1000), true);
    Put(0x1000, PMT(1, vStreams), true);
  }
  std::map<int, int> aiCounter;
  Bytes s;
};

struct SRig {
  // The sink is declared before the parser that holds its address, so it is built earlier and
  // destroyed later.
  SRig() : parser(nullptr, &sink, 4) {}
  int Feed(const Bytes& v, bool bClear = false) { return parser.ParseData(v.data(), v.size(), bClear); }
  // Each frame as its codec number, a colon and its payload; in the cases below 1 is H.264, 2 AAC
  // and 0 undefined.
  std::vector<std::string> Frames() {
    std::vector<std::string> v;
    for (const auto& f : sink.Frames()) v.push_back(std::to_string(f.eCodec) + ":" + f.sData);
    return v;
  }
  vrxtest::CRecordingMediaSink sink;
  CMPEGTS_Parser parser;
};

// ---- Against ffmpeg ----

TEST(MPEGTSDemux, FramesEqualFFmpegDemux) {
  vrxtest::TempDir dir;
  const std::string sTS = dir.File("in.ts");
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264",
                              "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", sTS}),
            0);
  const std::string sData = vrxtest::ReadFile(sTS);
  ASSERT_GT(sData.size(), 188u * 100);
  SRig rig;
  rig.parser.ParseData(reinterpret_cast<const unsigned char*>(sData.data()), sData.size(), false);
  // No next unit start comes after the last picture, so a PES without a length would stay in the
  // parser; the flush hands it on before the counts are compared.
  rig.parser.FlushFrames();
  EXPECT_EQ(rig.parser.GetContinuityErrors(), 0);

  // ffmpeg's packets, copied out unchanged: video one per picture.
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-i", sTS, "-map", "0:v", "-c",
                              "copy", "-f", "data", dir.File("v.h264")}),
            0);
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-i", sTS, "-map", "0:a", "-c",
                              "copy", "-f", "data", dir.File("a.aac")}),
            0);
  const std::vector<std::string> vSizes = vrxtest::SplitLines(vrxtest::ShellOutput(
      std::string(vrxtest::FFPROBE_PATH) + " -v error -select_streams v -show_entries packet=size -of default=nw=1:nk=1 " + sTS));
  std::vector<std::string> vOurSizes;
  for (const auto& f : rig.sink.Frames())
    if (f.eCodec == MEDIA_CODEC_H264) vOurSizes.push_back(std::to_string(f.sData.size()));
  // 3 s at 25 pictures a second. The sizes in order show that the cuts fall where ffmpeg's do,
  // which the joined bytes alone would not.
  EXPECT_EQ(vOurSizes.size(), 75u);
  EXPECT_EQ(vOurSizes, vSizes);
  EXPECT_TRUE(rig.sink.Stream(MEDIA_CODEC_H264) == vrxtest::ReadFile(dir.File("v.h264")));
  const std::string sAudio = rig.sink.Stream(MEDIA_CODEC_AAC);
  EXPECT_GT(sAudio.size(), 1000u);
  EXPECT_TRUE(sAudio == vrxtest::ReadFile(dir.File("a.aac")));
  const std::vector<std::string> vCalls = rig.sink.Calls();
  // AAC by its first frame's header: 48 kHz mono.
  EXPECT_EQ(vCalls, (std::vector<std::string>{"video 4 1 0x0", "audio 4 2 48000 1 16"}));
}

// ---- Hand-made streams ----

TEST(MPEGTSDemux, PacketCases) {
  // Nothing is flushed in these cases, so many of them end with an empty PES whose unit start
  // pushes the frame before it out.
  struct SCase {
    const char* szName;
    std::function<void(STSWriter&)> fnBuild;
    std::vector<std::string> vFrames;
  } aCases[] = {
      {"known-length audio PES ends at its length",
       [](STSWriter& w) {
         w.Tables({{0x0F, 0x101}});
         w.Put(0x101, PES(0xC0, "abc", true), false);
       },
       {"2:abc"}},
      {"unknown-length video PES ends at the next unit start",
       [](STSWriter& w) {
         w.Tables({{0x1B, 0x100}});
         w.Put(0x100, PES(0xE0, "first", false), false);
         w.Put(0x100, PES(0xE0, "second", false), false);
       },
       {"1:first"}},
      {"PES split over three packets joins",
       [](STSWriter& w) {
         w.Tables({{0x1B, 0x100}});
         // 14 header bytes and 403 of payload make 417, cut into 184, 184 and 49.
         w.Put(0x100, PES(0xE0, std::string(400, 'x') + "end", false), false);
         w.Put(0x100, PES(0xE0, "", false), false);
       },
       {"1:" + std::string(400, 'x') + "end"}},
      {"stream type 3 goes on as Undefined",
       [](STSWriter& w) {
         w.Tables({{0x03, 0x102}});
         w.Put(0x102, PES(0xC0, "mp3", true), false);
       },
       {"0:mp3"}},
      {"PES before the tables is dropped",
       [](STSWriter& w) {
         w.Put(0x100, PES(0xE0, "early", false), false);
         w.Tables({{0x1B, 0x100}});
         // The PID has a parser by now, but no PES has begun in it, so a packet without unit start
         // adds nothing.
         w.Packet(0x100, false, {'m', 'i', 'd'}, false);
         w.Put(0x100, PES(0xE0, "late", false), false);
         w.Put(0x100, PES(0xE0, "", false), false);
       },
       {"1:late"}},
      {"counter 8 after 6 drops that packet, 9 is taken",
       [](STSWriter& w) {
         w.Tables({{0x1B, 0x100}});
         w.Packet(0x100, true, {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0, 'a'}, false, 5);
         w.Packet(0x100, false, {'b'}, false, 6);
         // The gap costs this packet only: the count goes on from 8, so 9 fits, and the frame
         // stays open and ends up as "abd".
         w.Packet(0x100, false, {'c'}, false, 8);
         w.Packet(0x100, false, {'d'}, false, 9);
         w.Put(0x100, PES(0xE0, "", false), false);
       },
       {"1:abd"}},
      {"a known length ends the frame though the packet runs on",
       [](STSWriter& w) {
         w.Tables({{0x0F, 0x101}});
         Bytes v = PES(0xC0, "abc", true);
         v.insert(v.end(), {'x', 'y', 'z'});
         w.Put(0x101, v, false);
       },
       {"2:abc"}},
      {"PMT naming its own PID, PID 0 or the PAT's parser keeps the tables",
       [](STSWriter& w) {
         // Had the first entry replaced the PMT's parser, the second PMT would go unread, PID
         // 0x101 would stay unknown and "aud" would be missing. "aud" comes before "ok" because
         // its length ends it at once, while "ok" waits for the next unit start.
         w.Tables({{0x1B, 0x1000}, {0x0F, 0}, {0x1B, 0x100}});
         w.Put(0x0, PAT(1, 0x1000), true);
         w.Put(0x1000, PMT(1, {{0x1B, 0x100}, {0x0F, 0x101}}), true);
         w.Put(0x100, PES(0xE0, "ok", false), false);
         w.Put(0x101, PES(0xC0, "aud", true), false);
         w.Put(0x100, PES(0xE0, "", false), false);
       },
       {"2:aud", "1:ok"}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    STSWriter w;
    c.fnBuild(w);
    SRig rig;
    rig.Feed(w.s);
    EXPECT_EQ(rig.Frames(), c.vFrames);
  }
}

TEST(MPEGTSDemux, RepeatedTablesAnnounceOnce) {
  STSWriter w;
  for (int i = 0; i < 3; ++i) w.Tables({{0x1B, 0x100}, {0x0F, 0x101}});
  SRig rig;
  rig.Feed(w.s);
  // AAC waits for a frame's header, never announced as rate 0.
  EXPECT_EQ(rig.sink.Calls(), (std::vector<std::string>{"video 4 1 0x0"}));
}

TEST(MPEGTSDemux, RejectedDataStops) {
  struct SCase {
    const char* szName;
    unsigned char ucSync;
    size_t uExtra;
    int iPackets;
  } aCases[] = {
      {"zero sync byte stops the data", 0x00, 0, 2},
      {"other sync byte stops the data", 0x12, 0, 2},
      {"trailing bytes are ignored", 0x47, 100, 4},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    STSWriter w;
    w.Tables({{0x1B, 0x100}});
    w.Put(0x100, PES(0xE0, "a", false), false);
    w.Put(0x100, PES(0xE0, "b", false), false);
    // The four packets are PAT, PMT and two PES, so this is the sync byte of the first PES packet;
    // a bad one leaves 2 packets counted.
    w.s[2 * 188] = c.ucSync;
    // The tail is filled with sync bytes, so only its being shorter than a packet keeps it from
    // being counted.
    w.s.resize(w.s.size() + c.uExtra, 0x47);
    SRig rig;
    EXPECT_EQ(rig.Feed(w.s), c.iPackets);
  }
}

TEST(MPEGTSDemux, SectionOverThreePacketsAndTooBig) {
  // A PMT padded by descriptors past two packets' worth.
  Bytes vBody = {0xE1, 0x00, 0xF0 | 1, 0x90};
  // 200 empty descriptors of 2 bytes fill the 0x190 = 400 bytes announced above. The section comes
  // to 421 bytes, 422 with the pointer field, and so takes three packets.
  for (int i = 0; i < 400 / 2; ++i) vBody.insert(vBody.end(), {0x80, 0x00});
  vBody.insert(vBody.end(), {0x1B, 0xE1, 0x00, 0xF0, 0x00});
  STSWriter w;
  w.Put(0, PAT(1, 0x1000), true);
  w.Put(0x1000, Section(2, 1, vBody), true);
  w.Put(0x100, PES(0xE0, "pic", false), false);
  w.Put(0x100, PES(0xE0, "", false), false);
  SRig rig;
  rig.Feed(w.s);
  EXPECT_EQ(rig.Frames(), (std::vector<std::string>{"1:pic"}));

  // A length field over 4096: dropped, no parser appears.
  Bytes vBig = PMT(1, {{0x1B, 0x100}});
  // The two bytes now give 0xFFF = 4095, which with the 3 bytes before the count makes a section
  // of 4098.
  vBig[1] = 0xBF;
  vBig[2] = 0xFF;
  STSWriter w2;
  w2.Put(0, PAT(1, 0x1000), true);
  w2.Put(0x1000, vBig, true);
  w2.Put(0x100, PES(0xE0, "pic", false), false);
  w2.Put(0x100, PES(0xE0, "", false), false);
  SRig rig2;
  rig2.Feed(w2.s);
  EXPECT_TRUE(rig2.Frames().empty());
}

TEST(MPEGTSDemux, ClearHandsOnTheFrameInProgress) {
  STSWriter w;
  w.Tables({{0x1B, 0x100}});
  w.Put(0x100, PES(0xE0, "one", false), false);
  w.Put(0x100, PES(0xE0, "last", false), false);
  SRig rig;
  rig.Feed(w.s, true);
  // Clearing comes before the new data is read, so "last" of the first round precedes the second
  // "one", and the second "last" is still held at the end. The same counters start over here,
  // which would be a gap if the old ones were remembered.
  rig.Feed(w.s, true);
  EXPECT_EQ(rig.Frames(), (std::vector<std::string>{"1:one", "1:last", "1:one"}));
  // Each segment announces its streams again, being read afresh.
  EXPECT_EQ(rig.sink.Calls().size(), 2u);
}

TEST(MPEGTSDemux, UnknownLengthPayloadIsBounded) {
  STSWriter w;
  w.Tables({{0x1B, 0x100}});
  // 1000 bytes past the bound: the whole frame is discarded, not cut short, and the next unit
  // start begins a frame as usual.
  w.Put(0x100, PES(0xE0, std::string(msr::kMaxPESPayload + 1000, 'z'), false), false);
  w.Put(0x100, PES(0xE0, "next", false), false);
  w.Put(0x100, PES(0xE0, "", false), false);
  SRig rig;
  rig.Feed(w.s);
  EXPECT_EQ(rig.Frames(), (std::vector<std::string>{"1:next"}));
}

}  // namespace
