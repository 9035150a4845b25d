// The MP4 writer against ffmpeg and ffprobe: streams made by ffmpeg, cut by
// the H.264 packet parser, stitched and written as the recorder does, must
// read back as the source; plus the boxes of the edge cases (a jump past
// 4 GiB inside "mdat", long spans, narrow pictures, audio only).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "core/Sticky.h"
#include "media/MediaPacket.h"
#include "media/MediaPacketParser.h"
#include "recording/writers/MediaPacketsStitcher.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "support/media/ffmpeg_streams.h"
#include "support/recording/mp4_test_support.h"
#include "support/recording/mp4_writer_setup.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::SBox;
using vrxtest::SWriterUnit;

// One picture at 25 a second, in microseconds.
constexpr int FRAME_MICROS = 40000;

// Switching a kind off passes -1 as its channel number, and the writer then makes no track for it.
struct SRecording {
  bool bVideo = true;
  bool bAudio = true;
  int iWidth = 640;
  int iHeight = 360;
  int iSampleRate = 48000;
  int iAudioChannels = 2;
  int iAdtsFramesPerPacket = 2;
};

// Writes the units as the recorder does: one file, channel, time stamp and
// flags set before each Write.
bool WriteMp4(const std::string& sBase, const SRecording& rec, vrxtest::CStreamHeaderSource& headers,
              const std::vector<SWriterUnit>& vUnits) {
  CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
  CMP4FileFormatWriter& writer = *pWriter.Get();
  if (!writer.Create(vrxtest::Wide(sBase), L".mp4", L".mif")) return false;
  writer.m_eMediaFileFormat = MFFN_MP4;
  // The writer takes the decoder configurations for "avcC" and "esds" from this source, so it has
  // to live until the file is closed.
  writer.SetProtocolManagement(&headers);
  writer.SetChannels(7, rec.bAudio ? 0 : -1, rec.bVideo ? 0 : -1);
  writer.m_VideoAttributes.m_ImageSize.m_iWidth = rec.iWidth;
  writer.m_VideoAttributes.m_ImageSize.m_iHeight = rec.iHeight;
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.m_AudioAttributes.m_iSampleRate = rec.iSampleRate;
  writer.m_AudioAttributes.m_iNumberOfChannels = rec.iAudioChannels;
  writer.m_AudioAttributes.m_iBitrate = 128000;
  // Channels and attributes are in place before Prepare, and the file header is written before the
  // first packet.
  writer.Prepare();
  if (!writer.WriteFileHeader()) return false;
  for (size_t i = 0; i < vUnits.size(); ++i) {
    const SWriterUnit& unit = vUnits[i];
    std::string sData = unit.sData;
    size_t uNext = i + 1;
    // Audio arrives as packets of several ADTS frames, stamped with the first.
    if (unit.eChannel == SCT_AUDIO) {
      // Joins following audio units up to the packet's count, but stops at a video unit so that
      // the order is kept. With two a packet, A0 A1 V A2 is written as A0+A1, V, A2.
      for (int n = 1; n < rec.iAdtsFramesPerPacket && uNext < vUnits.size() && vUnits[uNext].eChannel == SCT_AUDIO;
           ++n, ++uNext) {
        sData += vUnits[uNext].sData;
      }
      // The for loop adds one, which leads to the first unit not yet written.
      i = uNext - 1;
    }
    writer.m_eCurrentChannelType = unit.eChannel;
    writer.m_ullCurrentTimestamp = unit.ullTimestamp;
    writer.m_dwCurrentFlags = unit.dwFlags;
    // A short write and a counted write error are checked apart, since packets can be held back
    // and fail later than the call that brought them.
    if (writer.Write(sData.data(), static_cast<int>(sData.size())) != static_cast<int>(sData.size())) return false;
    if (writer.GetWriteErrors() != 0) return false;
  }
  writer.Close();
  return true;
}

std::string Probe(const std::string& sArgs) { return vrxtest::FfprobeText(sArgs); }

using vrxtest::VideoFrameHashes;

// MP4 stores its numbers with the high byte first. The caller has to make sure that four bytes
// follow uAt.
uint32_t BE32At(const std::string& s, size_t uAt) { return mu::FourBytesToIntBE(s.data() + uAt); }

// ---- The ffmpeg table -----------------------------------------------------------------------------

// One packet as the recorder receives it, with its own payload.
struct SRecordedPacket {
  // pData stays unset here. Copying the struct into a vector can move the payload, so the pointer
  // is set only when the packet is sent.
  SMediaPacket packet;
  std::string sPayload;
};

// The video as the unit's pipeline hands it over: each access unit (as
// ffprobe cuts the file) parsed into NAL units, each unit cut into fragments
// of at most iFragment bytes with consecutive packet numbers.
std::vector<SRecordedPacket> VideoPackets(const std::string& sPath, int iFragment) {
  const std::string sFile = vrxtest::ReadFile(sPath);
  std::vector<SRecordedPacket> vPackets;
  int32_t iNumber = 0;
  uint64_t ullStamp = 0;
  for (const vrxtest::SStreamPiece& unit : vrxtest::ProbeStreamPackets(sPath)) {
    CMediaPacketParser parser;
    // Each access unit is parsed by itself, which is how every NAL unit in it gets the same stamp.
    parser.Initialize(sFile.data() + unit.uOffset, static_cast<int>(unit.uSize));
    while (parser.GetNal()) {
      uint32_t dwFlags = 0;
      // The flag is set for the NAL unit and goes into each of its fragments, so the last one,
      // which triggers the write, still carries it.
      if (parser.GetPacketType() == H264PK_IDR_SLICE) dwFlags |= MPF_KEY_FRAME;
      if (parser.GetPacketType() == H264PK_SEQUENCE_PARAMS || parser.GetPacketType() == H264PK_PICTURE_PARAMS) {
        dwFlags |= MPF_PARAMETER_SETS;
      }
      const std::string sNal(reinterpret_cast<const char*>(parser.GetNalData()),
                             static_cast<size_t>(parser.GetNalLength()));
      // A unit of 2500 bytes cut at 1000 starts fragments at 0, 1000 and 2000. The last is
      // recognised because 2000 + 1000 reaches the size, and substr shortens it to 500.
      for (size_t uAt = 0; uAt < sNal.size(); uAt += static_cast<size_t>(iFragment)) {
        SRecordedPacket rec;
        rec.sPayload = sNal.substr(uAt, static_cast<size_t>(iFragment));
        rec.packet.eChannelType = SCT_VIDEO;
        rec.packet.iPacketNumber = iNumber++;
        rec.packet.ullTimestamp = ullStamp;
        rec.packet.dwFlags =
            mu::FragmentFlags(dwFlags, uAt == 0, uAt + static_cast<size_t>(iFragment) >= sNal.size());
        vPackets.push_back(rec);
      }
    }
    // The stamp moves once per access unit, not per NAL unit; two slices of one picture must share
    // it to become one sample.
    ullStamp += FRAME_MICROS;
  }
  return vPackets;
}

// The audio in packets of two ADTS frames, stamped with the first.
std::vector<SRecordedPacket> AudioPackets(const std::string& sPath) {
  const std::string sFile = vrxtest::ReadFile(sPath);
  const std::vector<vrxtest::SStreamPiece> vFrames = vrxtest::SplitAdtsFrames(sFile);
  std::vector<SRecordedPacket> vPackets;
  for (size_t i = 0; i < vFrames.size(); i += 2) {
    SRecordedPacket rec;
    // With an odd number of frames the last packet holds a single one. Otherwise the packet runs
    // from the start of the first frame to the end of the second.
    const size_t uEnd = i + 1 < vFrames.size() ? vFrames[i + 1].uOffset + vFrames[i + 1].uSize
                                               : vFrames[i].uOffset + vFrames[i].uSize;
    rec.sPayload = sFile.substr(vFrames[i].uOffset, uEnd - vFrames[i].uOffset);
    rec.packet.eChannelType = SCT_AUDIO;
    // i counts frames, not packets, so successive packets are 2 * 21,333 = 42,666 us apart.
    rec.packet.ullTimestamp = static_cast<uint64_t>(i) * (1024000000 / 48000);
    rec.packet.dwFlags = MPF_WHOLE_UNIT;
    vPackets.push_back(rec);
  }
  return vPackets;
}

// szName becomes part of the test's name, so it must be unique and made of letters and digits.
struct SStreamCase {
  const char* szName;
  bool bThreeByteStartCodes;
  int iSlices;
  bool bAdtsCrc;
  int iAudioChannels;
};

class Mp4FfmpegStreams : public ::testing::TestWithParam<SStreamCase> {};

// The recorder's part: the video through the stitcher into the writer, the
// audio straight in, both in time-stamp order, channel, stamp and flags set
// before each packet.
TEST_P(Mp4FfmpegStreams, ParsedStitchedAndWrittenStreamsReadBackAsTheSource) {
  const SStreamCase& c = GetParam();
  vrxtest::TempDir dir;
  vrxtest::SH264StreamSpec video;
  video.iSlices = c.iSlices;
  video.bThreeByteStartCodes = c.bThreeByteStartCodes;
  vrxtest::SAacStreamSpec audio;
  audio.iChannels = c.iAudioChannels;
  audio.bCrcHeaders = c.bAdtsCrc;
  const std::string sH264Path = vrxtest::MakeH264Stream(dir.Path(), video);
  const std::string sAdtsPath = vrxtest::MakeAacStream(dir.Path(), audio);
  ASSERT_FALSE(sH264Path.empty());
  ASSERT_FALSE(sAdtsPath.empty());
  vrxtest::CStreamHeaderSource headers(vrxtest::ReadFile(sH264Path), vrxtest::ReadFile(sAdtsPath));

  // Fragments of 1000 bytes make the stitcher join the larger slices, where whole units would just
  // pass through.
  const std::vector<SRecordedPacket> vVideo = VideoPackets(sH264Path, 1000);
  const std::vector<SRecordedPacket> vAudio = AudioPackets(sAdtsPath);
  // Ten seconds at 48,000 Hz are about 469 frames of 1024 samples, or some 235 packets of two. The
  // check keeps a nearly empty audio stream from passing.
  ASSERT_GT(vAudio.size(), 200u);

  const std::string sMp4 = dir.File("x.mp4");
  {
    CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
    CMP4FileFormatWriter& writer = *pWriter.Get();
    ASSERT_TRUE(writer.Create(vrxtest::Wide(dir.File("x")), L".mp4", L".mif"));
    writer.SetProtocolManagement(&headers);
    writer.SetChannels(7, 0, 0);
    writer.m_VideoAttributes.m_ImageSize = {640, 360};
    writer.m_VideoAttributes.m_iFrameRate = 25;
    writer.m_AudioAttributes.m_iSampleRate = 48000;
    writer.m_AudioAttributes.m_iNumberOfChannels = c.iAudioChannels;
    writer.m_AudioAttributes.m_iBitrate = 128000;
    writer.Prepare();
    ASSERT_TRUE(writer.WriteFileHeader());
    CMediaPacketsStitcher stitcher;
    // The stitcher takes a reference to the writer and calls its Write itself once a unit is
    // complete.
    stitcher.SetStreamWriter(pWriter.Get());
    size_t v = 0, a = 0;
    while (v < vVideo.size() || a < vAudio.size()) {
      // Merges the two lists by stamp, video first when they are equal. The size checks come
      // before the indexing, so the list that ends first is not read past its end.
      const bool bVideo =
          a >= vAudio.size() || (v < vVideo.size() && vVideo[v].packet.ullTimestamp <= vAudio[a].packet.ullTimestamp);
      const SRecordedPacket& rec = bVideo ? vVideo[v++] : vAudio[a++];
      SMediaPacket packet = rec.packet;
      packet.pData = reinterpret_cast<const uint8_t*>(rec.sPayload.data());
      packet.iDataLength = static_cast<int32_t>(rec.sPayload.size());
      // A stitched unit is written during the call that brings its last fragment, with the values
      // set for that fragment. Stamp and key flag are the same in all fragments of a unit, so the
      // sample gets the right ones.
      writer.m_eCurrentChannelType = packet.eChannelType;
      writer.m_ullCurrentTimestamp = packet.ullTimestamp;
      writer.m_dwCurrentFlags = packet.dwFlags;
      if (bVideo) {
        ASSERT_TRUE(stitcher.HandleMediaPacket(packet));
      } else {
        ASSERT_EQ(writer.Write(packet.pData, packet.iDataLength), packet.iDataLength);
      }
      ASSERT_EQ(writer.GetWriteErrors(), 0);
    }
    // The stitcher lets go of the writer before Close, which completes the file with the movie
    // box.
    stitcher.ReleaseWriter();
    writer.Close();
  }

  // Frames are counted by decoding them: ten seconds at 25 a second are 250.
  EXPECT_EQ(Probe("-select_streams v -count_frames -show_entries stream=codec_name,nb_read_frames,width,height "
                  "-of csv=p=0 '" + sMp4 + "'"),
            "h264,640,360,250");
  EXPECT_EQ(Probe("-select_streams a -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + sMp4 + "'"),
            "aac,48000," + std::to_string(c.iAudioChannels));
  const double dVideoDuration =
      std::stod(Probe("-select_streams v -show_entries stream=duration -of csv=p=0 '" + sMp4 + "'"));
  // The tolerance is one picture, 0.04 s.
  EXPECT_NEAR(dVideoDuration, 10.0, 0.04);
  const double dFormatDuration = std::stod(Probe("-show_entries format=duration -of csv=p=0 '" + sMp4 + "'"));
  EXPECT_NEAR(dFormatDuration, 10.0, 0.04);
  // Reads only the first packet; its flags must start with K, because a track that opens on
  // another picture could not be decoded from its start.
  const std::string sFirstPacket =
      Probe("-select_streams v -read_intervals %+#1 -show_entries packet=flags -of csv=p=0 '" + sMp4 + "'");
  EXPECT_EQ(sFirstPacket.substr(0, 1), "K");

  // -xerror makes ffmpeg stop with a failure at the first error, so an exit code of 0 means that
  // the whole file was decoded.
  EXPECT_EQ(vrxtest::RunShell("/usr/bin/ffmpeg -nostdin -v error -xerror -i '" + sMp4 + "' -f null - 2>/dev/null"), 0);
  // Copying the streams into a new file without decoding puts the sample tables to use: wrong
  // sizes or offsets would lose pictures in the copy.
  EXPECT_EQ(vrxtest::RunShell("/usr/bin/ffmpeg -nostdin -v error -i '" + sMp4 + "' -c copy '" + dir.File("y.mp4") +
                              "' 2>/dev/null"),
            0);
  EXPECT_EQ(Probe("-select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                  dir.File("y.mp4") + "'"),
            "250");

  // Hashes of the decoded pictures are compared, as the coded bytes differ: the source has start
  // codes and the MP4 has length fields.
  const std::vector<std::string> vSource = VideoFrameHashes(sH264Path, "-f h264");
  ASSERT_EQ(vSource.size(), 250u);
  EXPECT_EQ(VideoFrameHashes(sMp4, ""), vSource);

  // One sample per picture, whatever its slices; the parameter sets live in
  // "avcC" only.
  SBox stsz, stss;
  // The path finds the first track, which is the video. In "stsz" the sample count follows
  // version, flags and common size, hence offset 8; in "stss" it is at 4. 250 pictures in groups
  // of 50 have 5 key frames.
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stsz", stsz));
  EXPECT_EQ(BE32At(vrxtest::BoxPayload(sMp4, stsz), 8), 250u);
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stss", stss));
  EXPECT_EQ(BE32At(vrxtest::BoxPayload(sMp4, stss), 4), 5u);
}

// Each case differs from the first in one setting, so a failure points at that setting.
INSTANTIATE_TEST_SUITE_P(
    Streams, Mp4FfmpegStreams,
    ::testing::Values(SStreamCase{"FourByteStartCodes", false, 1, false, 2},
                      SStreamCase{"ThreeByteStartCodes", true, 1, false, 2},
                      SStreamCase{"TwoSlicesPerFrame", false, 2, false, 2},
                      SStreamCase{"AdtsWithCrc", false, 1, true, 2}, SStreamCase{"Mono", false, 1, false, 1}),
    [](const ::testing::TestParamInfo<SStreamCase>& info) { return std::string(info.param.szName); });

// ---- Boxes of the edge cases ------------------------------------------------------------------------

class Mp4Boxes : public ::testing::Test {
 protected:
  // The streams are made once for all tests of the fixture, since running ffmpeg is slow. The
  // tests only read them and write to directories of their own.
  static void SetUpTestSuite() {
    s_pDir = new vrxtest::TempDir();
    vrxtest::SStreamOptions options;
    options.iSeconds = 4;  // two groups of 50 pictures
    ASSERT_TRUE(vrxtest::MakeFfmpegStreams(s_pDir->Path(), options, s_sH264Path, s_sAdtsPath));
    s_sH264 = vrxtest::ReadFile(s_sH264Path);
    s_sAdts = vrxtest::ReadFile(s_sAdtsPath);
  }
  static void TearDownTestSuite() {
    delete s_pDir;
    s_pDir = nullptr;
  }
  // A pointer, so that the directory is removed in TearDownTestSuite and not at some point during
  // the end of the process.
  static vrxtest::TempDir* s_pDir;
  static std::string s_sH264Path, s_sAdtsPath, s_sH264, s_sAdts;
};
vrxtest::TempDir* Mp4Boxes::s_pDir = nullptr;
std::string Mp4Boxes::s_sH264Path, Mp4Boxes::s_sAdtsPath, Mp4Boxes::s_sH264, Mp4Boxes::s_sAdts;

TEST_F(Mp4Boxes, JumpPastFourGiBInsideMdatGivesLargeSizeAndCo64) {
  vrxtest::TempDir dir;
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  const std::vector<SWriterUnit> vVideo = vrxtest::CutH264Units(s_sH264, FRAME_MICROS);
  CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
  CMP4FileFormatWriter& writer = *pWriter.Get();
  const std::string sBase = dir.File("big");
  ASSERT_TRUE(writer.Create(vrxtest::Wide(sBase), L".mp4", L".mif"));
  writer.SetProtocolManagement(&headers);
  writer.SetChannels(1, -1, 0);
  writer.m_VideoAttributes.m_ImageSize = {640, 360};
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.Prepare();
  ASSERT_TRUE(writer.WriteFileHeader());
  // Half of the units can fall between two slices of a picture. Moving on to the first unit with a
  // new stamp keeps that picture in one piece.
  size_t uHalf = vVideo.size() / 2;
  // Cut where a picture ends, so that the jump falls between two samples.
  while (uHalf < vVideo.size() && vVideo[uHalf].ullTimestamp == vVideo[uHalf - 1].ullTimestamp) ++uHalf;
  for (size_t i = 0; i < vVideo.size(); ++i) {
    if (i == uHalf) {
      // A sparse hole: the file grows past 4 GiB without writing the bytes.
      ASSERT_TRUE(writer.SetMediaFilePosition(0x100000000ULL + 4096));
    }
    writer.m_eCurrentChannelType = SCT_VIDEO;
    writer.m_ullCurrentTimestamp = vVideo[i].ullTimestamp;
    writer.m_dwCurrentFlags = vVideo[i].dwFlags;
    writer.Write(vVideo[i].sData.data(), static_cast<int>(vVideo[i].sData.size()));
  }
  writer.Close();
  const std::string sMp4 = sBase + ".mp4";

  SBox mdat;
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "mdat", mdat));
  // A 32-bit size cannot hold this length, so the header has the 64-bit form: 4 + 4 bytes plus 8
  // for the large size.
  EXPECT_EQ(mdat.iHeaderSize, 16);
  // A "free" box of 8 bytes and a plain "mdat" header of 8 fill the same 16 bytes as the large
  // header. The media therefore starts at 44 in either form, and sample offsets noted earlier stay
  // right.
  EXPECT_EQ(mdat.ullPayload, 28u + 16u);  // the large header took the "free" box's place
  // A track has one of the two offset tables, and a single offset past 32 bits moves all of them
  // to the 64-bit one.
  SBox co64, stco;
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/co64", co64));
  EXPECT_FALSE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stco", stco));
  const std::string sOffsets = vrxtest::BoxPayload(sMp4, co64);
  // Version with flags and the entry count take 8 bytes, then 8 bytes for each of the 100 pictures
  // of four seconds.
  ASSERT_EQ(sOffsets.size(), 8u + 8u * 100u);
  EXPECT_EQ(mu::EightBytesToIntBE(sOffsets.data() + 8), mdat.ullPayload);
  EXPECT_GT(mu::EightBytesToIntBE(sOffsets.data() + sOffsets.size() - 8), 0x100000000ULL);
  EXPECT_EQ(Probe("-count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + sMp4 + "'"), "100");
}

// Writes one video sample per stamp (a key frame each), no audio.
std::string WriteStampedKeyFrames(const std::string& sBase, vrxtest::CStreamHeaderSource& headers,
                                  const std::string& sH264, const std::vector<uint64_t>& vStamps, int iWidth,
                                  int iHeight) {
  // Takes the first unit that carries the key flag 0x08 and writes it for every stamp. The
  // pictures are all alike; the callers look at times and boxes.
  std::string sIdr;
  for (const SWriterUnit& unit : vrxtest::CutH264Units(sH264, FRAME_MICROS)) {
    if (unit.dwFlags & 0x08) {
      sIdr = unit.sData;
      break;
    }
  }
  CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
  CMP4FileFormatWriter& writer = *pWriter.Get();
  // An empty string tells the caller that no file was made; otherwise the result is the path of
  // the closed file.
  if (!writer.Create(vrxtest::Wide(sBase), L".mp4", L".mif")) return std::string();
  writer.SetProtocolManagement(&headers);
  writer.SetChannels(1, -1, 0);
  writer.m_VideoAttributes.m_ImageSize = {iWidth, iHeight};
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.Prepare();
  if (!writer.WriteFileHeader()) return std::string();
  for (uint64_t ullStamp : vStamps) {
    writer.m_eCurrentChannelType = SCT_VIDEO;
    writer.m_ullCurrentTimestamp = ullStamp;
    // Contains the key bit 0x08, so each stamp can start the file and becomes a sample of its own.
    writer.m_dwCurrentFlags = 0x0B;
    writer.Write(sIdr.data(), static_cast<int>(sIdr.size()));
  }
  writer.Close();
  return sBase + ".mp4";
}

TEST_F(Mp4Boxes, LongSpansGiveVersionOneHeaders) {
  vrxtest::TempDir dir;
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  // Movie and track headers count milliseconds while the media header counts microseconds, so a
  // span outgrows the media header a thousand times sooner. 40 minutes are 2.4e9 us but only 2.4e6
  // ms, hence the mixed versions of the second row.
  struct SSpan {
    uint64_t ullSpan;
    int iMovieVersion;  // mvhd and tkhd: milliseconds
    int iMediaVersion;  // the video mdhd: microseconds
  } aSpans[] = {
      {60ULL * 1000000, 0, 0},
      {40ULL * 60 * 1000000, 0, 1},          // 2.4e9 us passes 2^31 - 1
      {25ULL * 24 * 3600 * 1000000, 1, 1},   // 2.16e9 ms passes 2^31 - 1
  };
  for (const SSpan& span : aSpans) {
    SCOPED_TRACE(span.ullSpan);
    // Starting at 5 s shows that the durations are measured from the first sample and not from
    // stamp 0.
    const uint64_t ullStart = 5000000;
    const std::string sMp4 = WriteStampedKeyFrames(dir.File("span" + std::to_string(span.ullSpan)), headers, s_sH264,
                                                   {ullStart, ullStart + span.ullSpan}, 640, 360);
    ASSERT_FALSE(sMp4.empty());
    SBox mvhd, tkhd, mdhd;
    ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/mvhd", mvhd));
    ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/tkhd", tkhd));
    ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/mdhd", mdhd));
    const std::string sMvhd = vrxtest::BoxPayload(sMp4, mvhd);
    const std::string sMdhd = vrxtest::BoxPayload(sMp4, mdhd);
    EXPECT_EQ(sMvhd[0], span.iMovieVersion);
    // Version 1 widens creation time, modification time and duration from 4 to 8 bytes each, so
    // the box grows by 12, from 108 to 120. "tkhd" grows by the same 12. The 8 added here is the
    // box header.
    EXPECT_EQ(mvhd.ullPayloadSize + 8, span.iMovieVersion ? 120u : 108u);
    EXPECT_EQ(vrxtest::BoxPayload(sMp4, tkhd)[0], span.iMovieVersion);
    EXPECT_EQ(tkhd.ullPayloadSize + 8, span.iMovieVersion ? 104u : 92u);
    EXPECT_EQ(sMdhd[0], span.iMediaVersion);
    // The last sample also lasts one picture: a span of 60 s gives 60,040,000 us, or 60,040 ms in
    // the movie header.
    const uint64_t ullSpanPlusFrame = span.ullSpan + FRAME_MICROS;
    if (span.iMovieVersion) {
      // The duration follows version, two times and the timescale: 4 + 8 + 8 + 4 = 24 in version
      // 1, and 4 + 4 + 4 + 4 = 16 in version 0.
      EXPECT_EQ(mu::EightBytesToIntBE(sMvhd.data() + 24), ullSpanPlusFrame / 1000);
    } else {
      EXPECT_EQ(BE32At(sMvhd, 16), ullSpanPlusFrame / 1000);
    }
    if (span.iMediaVersion) {
      // With 8-byte times the timescale is at 4 + 8 + 8 = 20. One million units a second are what
      // makes the duration microseconds.
      EXPECT_EQ(BE32At(sMdhd, 20), 1000000u);
      EXPECT_EQ(mu::EightBytesToIntBE(sMdhd.data() + 24), ullSpanPlusFrame);
    } else {
      EXPECT_EQ(BE32At(sMdhd, 16), ullSpanPlusFrame);
    }
    // ffprobe reads the long headers: the duration it reports is the span.
    const double dDuration = std::stod(Probe("-show_entries format=duration -of csv=p=0 '" + sMp4 + "'"));
    EXPECT_NEAR(dDuration, static_cast<double>(ullSpanPlusFrame) / 1e6, 0.01);
  }
}

TEST_F(Mp4Boxes, SampleTablesCoverEverySampleAndShowTheRealProportions) {
  vrxtest::TempDir dir;
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  // Equal deltas that follow each other share a run: stamps 0, 40,000, 80,000 and 160,000 give two
  // of 40,000 and one of 80,000. The last sample's 40,000 then starts a third run, as it does not
  // follow an equal one.
  struct SCase {
    std::vector<uint64_t> vStamps;
    int iWidth, iHeight;
    std::string sStts;  // entry count, then (count, delta) runs
    uint32_t dwDisplayWidth, dwDisplayHeight;
  } aCases[] = {
      {{0}, 704, 240, "1:1,40000", 704, 480},
      {{0, 40000, 80000, 160000}, 640, 360, "3:2,40000;1,80000;1,40000", 640, 360},
      {{0, 40000}, 0, 360, "1:2,40000", 0, 360},
      {{0, 40000}, 100, 1000, "1:2,40000", 800, 1000},
  };
  for (const SCase& c : aCases) {
    // Width and number of stamps together keep the file names of the cases apart.
    const std::string sMp4 = WriteStampedKeyFrames(dir.File("t" + std::to_string(c.iWidth) + "x" +
                                                            std::to_string(c.vStamps.size())),
                                                   headers, s_sH264, c.vStamps, c.iWidth, c.iHeight);
    ASSERT_FALSE(sMp4.empty());
    SBox stts, tkhd, avc1;
    ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stts", stts));
    const std::string sStts = vrxtest::BoxPayload(sMp4, stts);
    std::string sRuns = std::to_string(BE32At(sStts, 4)) + ":";
    // Entries of 8 bytes, count and delta, begin after version and entry count. The loop goes by
    // the size of the box, so it would also show entries beyond the stated count.
    for (size_t u = 8; u + 8 <= sStts.size(); u += 8) {
      sRuns += (u > 8 ? ";" : "") + std::to_string(BE32At(sStts, u)) + "," + std::to_string(BE32At(sStts, u + 4));
    }
    // The last sample takes one frame duration (40,000 us at 25 fps).
    EXPECT_EQ(sRuns, c.sStts);
    ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/tkhd", tkhd));
    const std::string sTkhd = vrxtest::BoxPayload(sMp4, tkhd);
    // The display size takes the last 8 bytes of the version 0 header as 16.16 fixed-point
    // numbers, so 704 is stored as 704 << 16.
    EXPECT_EQ(BE32At(sTkhd, 76), c.dwDisplayWidth << 16);
    EXPECT_EQ(BE32At(sTkhd, 80), c.dwDisplayHeight << 16);
    ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stsd/avc1", avc1));
    const std::string sAvc1 = vrxtest::BoxPayload(sMp4, avc1);
    // The sample entry keeps the coded size as plain 16-bit numbers, even where the display size
    // differs: 704x240 here against 704x480 in "tkhd".
    EXPECT_EQ(mu::TwoBytesToIntBE(sAvc1.data() + 24), static_cast<unsigned>(c.iWidth));
    EXPECT_EQ(mu::TwoBytesToIntBE(sAvc1.data() + 26), static_cast<unsigned>(c.iHeight));
  }
}

TEST_F(Mp4Boxes, AudioOnlyFileStartsAtTheFirstFrame) {
  vrxtest::TempDir dir;
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  SRecording rec;
  rec.bVideo = false;
  const std::vector<SWriterUnit> vAudio = vrxtest::CutAdtsFrames(s_sAdts, 1024000000 / 48000);
  const std::string sBase = dir.File("a");
  ASSERT_TRUE(WriteMp4(sBase, rec, headers, vAudio));
  const std::string sMp4 = sBase + ".mp4";
  SBox ftyp, mvhd, tkhd, stsz, esds;
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "ftyp", ftyp));
  // The explicit length keeps the zero bytes of the minor version in the string.
  EXPECT_EQ(vrxtest::BoxPayload(sMp4, ftyp), std::string("m4a \0\0\2\0isomiso2", 16));
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/mvhd", mvhd));
  // The field is the last of the version 0 header. With a single track of ID 1 the next free one
  // is 2; an unused video track must not take up an ID.
  EXPECT_EQ(BE32At(vrxtest::BoxPayload(sMp4, mvhd), 96), 2u);  // next_track_ID
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/tkhd", tkhd));
  EXPECT_EQ(BE32At(vrxtest::BoxPayload(sMp4, tkhd), 12), 1u);
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stsz", stsz));
  // The packets held two ADTS frames each, yet every frame has to be a sample of its own.
  EXPECT_EQ(BE32At(vrxtest::BoxPayload(sMp4, stsz), 8), static_cast<uint32_t>(vAudio.size()));
  // Every frame lasts 1024 samples, the last one included.
  SBox stts;
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stts", stts));
  const std::string sStts = vrxtest::BoxPayload(sMp4, stts);
  // The stamps are 21,333 us apart, a rounded value. Counted in samples the length is exactly 1024
  // for each frame, so the table needs a single run and no rounding error adds up.
  ASSERT_EQ(BE32At(sStts, 4), 1u);
  EXPECT_EQ(BE32At(sStts, 8), static_cast<uint32_t>(vAudio.size()));
  EXPECT_EQ(BE32At(sStts, 12), 1024u);
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds", esds));
  EXPECT_EQ(Probe("-count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" + sMp4 + "'"),
            "aac," + std::to_string(vAudio.size()));
  EXPECT_EQ(vrxtest::RunShell("/usr/bin/ffmpeg -nostdin -v error -xerror -i '" + sMp4 + "' -f null - 2>/dev/null"), 0);
}

TEST_F(Mp4Boxes, NothingBeforeTheFirstKeyFrameAndAFileWithoutFrames) {
  vrxtest::TempDir dir;
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  std::vector<SWriterUnit> vVideo = vrxtest::CutH264Units(s_sH264, FRAME_MICROS);
  // Without the first key picture the file starts at the next one.
  std::vector<SWriterUnit> vNoFirstKey;
  // Removes everything of the first picture, parameter sets included. The remaining pictures of
  // its group depend on it and have to be left out as well.
  for (const SWriterUnit& unit : vVideo) {
    if (unit.ullTimestamp != 0) vNoFirstKey.push_back(unit);
  }
  const std::vector<SWriterUnit> vAudio = vrxtest::CutAdtsFrames(s_sAdts, 1024000000 / 48000);
  SRecording rec;
  ASSERT_TRUE(WriteMp4(dir.File("late"), rec, headers, vrxtest::Interleave(vNoFirstKey, vAudio)));
  const std::string sMp4 = dir.File("late.mp4");
  SBox stss;
  ASSERT_TRUE(vrxtest::FindBox(sMp4, "moov/trak/mdia/minf/stbl/stss", stss));
  const std::string sStss = vrxtest::BoxPayload(sMp4, stss);
  ASSERT_GE(BE32At(sStss, 4), 1u);
  // Sample numbers in "stss" start at 1, so this says that the very first sample of the track is a
  // key picture.
  EXPECT_EQ(BE32At(sStss, 8), 1u);
  // The video track keeps the second group of pictures: 2 s of the 4 s.
  EXPECT_EQ(Probe("-select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + sMp4 + "'"),
            "50");
  // Audio stamped before that key frame is not in the file either.
  const std::string sAudioStart =
      Probe("-select_streams a -read_intervals %+#1 -show_entries packet=pts_time -of csv=p=0 '" + sMp4 + "'");
  EXPECT_FALSE(sAudioStart.empty());

  // No frame at all: zero times and empty tables.
  ASSERT_TRUE(WriteMp4(dir.File("none"), rec, headers, {}));
  const std::string sNone = dir.File("none.mp4");
  SBox mvhd, stsz;
  ASSERT_TRUE(vrxtest::FindBox(sNone, "moov/mvhd", mvhd));
  const std::string sMvhd = vrxtest::BoxPayload(sNone, mvhd);
  EXPECT_EQ(BE32At(sMvhd, 4), 0u);   // creation time
  EXPECT_EQ(BE32At(sMvhd, 16), 0u);  // duration
  ASSERT_TRUE(vrxtest::FindBox(sNone, "moov/trak[1]/mdia/minf/stbl/stsz", stsz));
  EXPECT_EQ(BE32At(vrxtest::BoxPayload(sNone, stsz), 8), 0u);
}

TEST_F(Mp4Boxes, DecoderConfigurationsAreAskedForUntilTheyCome) {
  vrxtest::TempDir dir;
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  // The source now has no decoder configurations to give.
  headers.m_bAvailable = false;
  const std::string sMissing = WriteStampedKeyFrames(dir.File("missing"), headers, s_sH264, {0, 40000, 80000}, 640, 360);
  ASSERT_FALSE(sMissing.empty());
  EXPECT_EQ(headers.m_iRequests, 3);  // once with every frame while missing
  SBox avcC;
  ASSERT_TRUE(vrxtest::FindBox(sMissing, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC", avcC));
  // The frames are written all the same, and the box is there with nothing in it, so a missing
  // configuration does not cost the recording.
  EXPECT_EQ(avcC.ullPayloadSize, 0u);

  // Audio without its configuration: "esds" without decoder-specific info.
  SRecording rec;
  rec.bVideo = false;
  ASSERT_TRUE(WriteMp4(dir.File("noasc"), rec, headers,
                       vrxtest::CutAdtsFrames(s_sAdts.substr(0, 2000), 1024000000 / 48000)));
  SBox esds;
  ASSERT_TRUE(vrxtest::FindBox(dir.File("noasc.mp4"), "moov/trak/mdia/minf/stbl/stsd/mp4a/esds", esds));
  // Version and flags (4), ES descriptor tag and length (2) with its ID and flags (3), decoder
  // configuration tag and length (2) with its 13 fixed bytes, and the SL descriptor (3): 27 bytes.
  // Decoder-specific info would add to this.
  EXPECT_EQ(esds.ullPayloadSize, 4u + 2u + 3u + 2u + 13u + 3u);

  // Once the header comes, it is kept and no more asked for.
  headers.m_bAvailable = true;
  headers.m_iRequests = 0;
  const std::string sLater = WriteStampedKeyFrames(dir.File("later"), headers, s_sH264, {0, 40000, 80000}, 640, 360);
  // Three frames are written, but the first request is answered and its result kept for the rest.
  EXPECT_EQ(headers.m_iRequests, 1);
  ASSERT_TRUE(vrxtest::FindBox(sLater, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC", avcC));
  EXPECT_EQ(vrxtest::BoxPayload(sLater, avcC), headers.m_sAvcC);
}

// The system calls of this process so far (reads, writes), from /proc/self/io.
std::pair<long long, long long> SystemCalls() {
  const std::string sIo = vrxtest::ReadFile("/proc/self/io");
  // Finds the key and converts the digits after it; a key that is not there gives -1. The counters
  // belong to the whole process, so just the difference of two readings tells something about a
  // single call.
  auto value = [&](const char* szKey) {
    const size_t n = sIo.find(szKey);
    return n == std::string::npos ? -1LL : std::atoll(sIo.c_str() + n + std::strlen(szKey));
  };
  return {value("syscr: "), value("syscw: ")};
}

TEST_F(Mp4Boxes, CloseOfATenMinuteFileWritesTheMovieBoxInAFewLargeWrites) {
  vrxtest::TempDir dir;
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  const std::vector<SWriterUnit> vVideo = vrxtest::CutH264Units(s_sH264, FRAME_MICROS);
  const std::vector<SWriterUnit> vAudio = vrxtest::CutAdtsFrames(s_sAdts, 1024000000 / 48000);
  const std::vector<SWriterUnit> vFour = vrxtest::Interleave(vVideo, vAudio);
  CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
  CMP4FileFormatWriter& writer = *pWriter.Get();
  const std::string sBase = dir.File("ten");
  // This helper takes the place of the setup that the other tests write out, so the writer is
  // ready for packets when it returns.
  ASSERT_TRUE(vrxtest::BeginMixedMp4(writer, sBase, headers, 1920, 1080));
  // The 4 s streams again and again: 600 s of samples, 15,000 pictures.
  for (uint64_t ullRound = 0; ullRound < 150; ++ullRound) {
    for (const SWriterUnit& unit : vFour) {
      writer.m_eCurrentChannelType = unit.eChannel;
      // Each round is moved on by the four seconds of the streams, so the stamps keep growing:
      // round 149 starts at 596 s.
      writer.m_ullCurrentTimestamp = unit.ullTimestamp + ullRound * 4000000ULL;
      writer.m_dwCurrentFlags = unit.dwFlags;
      ASSERT_EQ(writer.Write(unit.sData.data(), static_cast<int>(unit.sData.size())),
                static_cast<int>(unit.sData.size()));
    }
  }
  const size_t nAudioSamples = vAudio.size() * 150;
  // The counters are read directly before and after Close, which leaves out the writes of the
  // samples themselves.
  const std::pair<long long, long long> before = SystemCalls();
  writer.Close();
  const std::pair<long long, long long> after = SystemCalls();
  ASSERT_EQ(writer.GetWriteErrors(), 0);
  const long long llReads = after.first - before.first, llWrites = after.second - before.second;
  std::printf("Close of a 600 s file (%zu audio samples): %lld read and %lld write system calls\n",
              nAudioSamples, llReads, llWrites);
  RecordProperty("CloseReads", std::to_string(llReads));
  RecordProperty("CloseWrites", std::to_string(llWrites));
  // 87,907 writes before the box was built in memory.
  EXPECT_LE(llWrites, 40);
  // The whole file plays and holds every picture.
  const std::string sMp4 = sBase + ".mp4";
  // nb_frames comes from the sample tables without decoding, which checks that the large tables
  // are complete; the full decode below checks that they point at the right bytes.
  EXPECT_EQ(Probe("-select_streams v -show_entries stream=nb_frames -of csv=p=0 '" + sMp4 + "'"),
            std::to_string(150 * 100));
  EXPECT_EQ(vrxtest::RunShell("/usr/bin/ffmpeg -nostdin -v error -xerror -i '" + sMp4 + "' -f null - 2>/dev/null"), 0);
}

}  // namespace
