// The FLV, AVI, WAV and raw writers against real tools: ffmpeg-made streams
// written as the recorder writes them must read back in ffprobe, ffmpeg
// (-xerror), flvmeta, python's wave and sox as the source; the RIFF layout
// is walked by a small python reader; and the writers' own edge cases
// (tag sizes, sound bytes, a changed SPS, short packets) are checked on
// the bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "core/Sticky.h"
#include "records/CaptureDeviceStatus.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/RawFileFormatWriter.h"
#include "support/recording/mp4_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::SWriterUnit;

// One picture at 25 frames a second, 1,000,000 / 25 microseconds. It has to agree with the frame
// rate of 25 that WriteFile gives the writer, since the duration checks rest on both.
constexpr int FRAME_MICROS = 40000;

// What a test varies between runs of WriteFile. The defaults describe the fixture's AAC stream, so
// a PCM test has to set codec, rate and channel count itself.
struct SWriterSetup {
  bool bVideo = true;
  bool bAudio = true;
  EMediaCodec eAudioCodec = MEDIA_CODEC_AAC;
  int iSampleRate = 48000;
  int iAudioChannels = 2;
  std::wstring wsVideoName;
};

// Drives one writer through one file as the recorder does; false on a
// refused packet or a write error.
bool WriteFile(CFileFormatStreamWriter& writer, EMediaFileFormatNumber eFormat, const std::string& sBase,
               const char* szExtension, const SWriterSetup& setup, IMP4StreamHeaderSource& headers,
               const std::vector<SWriterUnit>& vUnits) {
  if (!writer.Create(vrxtest::Wide(sBase), vrxtest::Wide(szExtension).c_str(), L".mif")) return false;
  writer.m_eMediaFileFormat = eFormat;
  writer.SetProtocolManagement(&headers);
  // A kind of stream that is not recorded gets -1 as its channel. The stream numbers in the file
  // follow from this: with audio off, an AVI's video chunks are "00dc" instead of "01dc".
  writer.SetChannels(3, setup.bAudio ? 0 : -1, setup.bVideo ? 0 : -1);
  writer.m_VideoAttributes.m_eCodec = MEDIA_CODEC_H264;
  writer.m_VideoAttributes.m_wsName = setup.wsVideoName;
  writer.m_VideoAttributes.m_ImageSize.m_iWidth = 640;
  writer.m_VideoAttributes.m_ImageSize.m_iHeight = 360;
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.m_VideoAttributes.m_iBitrate = 1000000;
  writer.m_AudioAttributes.m_eCodec = setup.eAudioCodec;
  writer.m_AudioAttributes.m_iSampleRate = setup.iSampleRate;
  writer.m_AudioAttributes.m_iNumberOfChannels = setup.iAudioChannels;
  writer.m_AudioAttributes.m_iChannelSampleSize = 2;
  writer.m_AudioAttributes.m_iBitrate = 128000;
  writer.Prepare();
  if (!writer.WriteFileHeader()) return false;
  for (const SWriterUnit& unit : vUnits) {
    // Channel, time stamp and flags reach the writer as members and not as arguments of Write. All
    // three must be set before each call, or a packet would be written with the values of the one
    // before it.
    writer.m_eCurrentChannelType = unit.eChannel;
    writer.m_ullCurrentTimestamp = unit.ullTimestamp;
    writer.m_dwCurrentFlags = unit.dwFlags;
    // Write returns the number of bytes it took, so anything but the full size counts as a
    // refusal. The error counter is checked after every packet as well, so a failed write stops
    // the run at the packet that met it.
    if (writer.Write(unit.sData.data(), static_cast<int>(unit.sData.size())) != static_cast<int>(unit.sData.size())) {
      return false;
    }
    if (writer.GetWriteErrors() != 0) return false;
  }
  // The file is complete only after this call, because sizes and indexes are patched at close.
  // Tests read the file back only once WriteFile has returned.
  writer.Close();
  return true;
}

std::string Probe(const std::string& sArgs) { return vrxtest::FfprobeText(sArgs); }

using vrxtest::VideoFrameHashes;

// 16-bit PCM made by ffmpeg, cut into packets of 1024 samples.
std::vector<SWriterUnit> PcmPackets(const std::string& sFolder, int iRate, int iChannels, double dSeconds,
                                    std::string& sSamples) {
  // The name is built from rate and channel count alone. PcmStreamsInFlvAndAvi builds the same
  // name again to hash this file, so the two must change together. A later call with the same pair
  // overwrites the file, whatever its length.
  const std::string sPath = sFolder + "/pcm_" + std::to_string(iRate) + "_" + std::to_string(iChannels) + ".raw";
  const int iResult = vrxtest::RunTool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=" + std::to_string(iRate) +
                                            ":duration=" + std::to_string(dSeconds),
                                        "-ac", std::to_string(iChannels), "-f", "s16le", "-c:a", "pcm_s16le", sPath});
  std::vector<SWriterUnit> vPackets;
  // An empty result stands for a failed ffmpeg run, and sSamples is then left as the caller passed
  // it.
  if (iResult != 0) return vPackets;
  sSamples = vrxtest::ReadFile(sPath);
  // One block is a 16-bit sample for each channel. Stereo gives 4 bytes, so a packet of 1,024
  // blocks holds 4,096 bytes.
  const size_t uBlock = static_cast<size_t>(2 * iChannels);
  const size_t uPacket = 1024 * uBlock;
  for (size_t uAt = 0; uAt < sSamples.size(); uAt += uPacket) {
    SWriterUnit unit;
    unit.eChannel = SCT_AUDIO;
    // The stamp is computed from the position in the stream and not by adding up packet lengths,
    // so rounding does not build up. At 11,025 Hz the second packet is stamped 92,879 and the
    // third 185,759, where doubling the rounded length would give 185,758.
    unit.ullTimestamp = static_cast<uint64_t>(uAt / uBlock) * 1000000ull / static_cast<uint64_t>(iRate);
    // substr stops at the end of the data, so the last packet may be short: 16,000 samples make 15
    // full packets and one of 640 samples.
    unit.sData = sSamples.substr(uAt, uPacket);
    vPackets.push_back(unit);
  }
  return vPackets;
}

// The audio in packets of two ADTS frames, stamped with the first.
std::vector<SWriterUnit> PairAdts(const std::vector<SWriterUnit>& vFrames) {
  std::vector<SWriterUnit> vPackets;
  for (size_t i = 0; i < vFrames.size(); i += 2) {
    SWriterUnit unit = vFrames[i];
    // With an odd number of frames the last one travels alone. Pairing makes the writers split a
    // packet into its frames, which the chunk count in AviListsHeadersAndIndexAgree relies on.
    if (i + 1 < vFrames.size()) unit.sData += vFrames[i + 1].sData;
    vPackets.push_back(unit);
  }
  return vPackets;
}

// The source streams are made once and shared by all tests of the suite through static members,
// which the tests only read, apart from the hash cache. Output files share one folder too, so
// every test needs file names of its own.
class CContainerWritersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pFolder = new vrxtest::TempDir();
    vrxtest::SStreamOptions options;
    // The call fills in the two paths, which the next lines read. The tests expect a stream of 250
    // pictures, 10 seconds at 25 a second.
    ASSERT_TRUE(vrxtest::MakeFfmpegStreams(s_pFolder->Path(), options, s_sH264Path, s_sAdtsPath));
    s_sH264 = vrxtest::ReadFile(s_sH264Path);
    s_sAdts = vrxtest::ReadFile(s_sAdtsPath);
    // Statics outlive the suite, so a repeated run in the same process would otherwise compare
    // against the pictures of the previous run's source.
    s_vSourceHashes.clear();
  }
  static void TearDownTestSuite() {
    delete s_pFolder;
    s_pFolder = nullptr;
  }
  // Returns the packets in the order the recorder would deliver them. The list of a stream that is
  // not wanted stays empty, and merging then leaves just the other one.
  static std::vector<SWriterUnit> Units(bool bVideo, bool bAudio) {
    std::vector<SWriterUnit> vVideo, vAudio;
    if (bVideo) vVideo = vrxtest::CutH264Units(s_sH264, FRAME_MICROS);
    // An AAC frame is 1,024 samples, at 48,000 Hz 21,333 microseconds after integer division.
    // Tests that predict time stamps have to use the same truncated value.
    if (bAudio) vAudio = PairAdts(vrxtest::CutAdtsFrames(s_sAdts, 1024000000 / 48000));
    return vrxtest::Interleave(vVideo, vAudio);
  }

  // The source's decoded pictures, made on first use: two of the tests
  // compare against them, and decoding takes a processor-second.
  static const std::vector<std::string>& SourceHashes() {
    // An empty list means not decoded yet, so a decoding that produced nothing is tried again on
    // the next call. Callers first assert a size of 250, because two empty lists would compare as
    // equal.
    if (s_vSourceHashes.empty()) s_vSourceHashes = VideoFrameHashes(s_sH264Path, "-f h264");
    return s_vSourceHashes;
  }

  static vrxtest::TempDir* s_pFolder;
  static std::string s_sH264Path, s_sAdtsPath, s_sH264, s_sAdts;
  static std::vector<std::string> s_vSourceHashes;
};
vrxtest::TempDir* CContainerWritersTest::s_pFolder = nullptr;
std::string CContainerWritersTest::s_sH264Path, CContainerWritersTest::s_sAdtsPath, CContainerWritersTest::s_sH264,
    CContainerWritersTest::s_sAdts;
std::vector<std::string> CContainerWritersTest::s_vSourceHashes;

// Makes the writer class for a format; callers hand the new object straight to a CStickyPtr. The
// choice here is separate from the format WriteFile stores in the writer, so a test passes the
// same number to both.
CFileFormatStreamWriter* NewWriter(EMediaFileFormatNumber eFormat) {
  switch (eFormat) {
    case MFFN_FLV: return new AutoDeleteThreadObjectImpl<CFLVFileFormatWriter>();
    case MFFN_AVI: return new AutoDeleteThreadObjectImpl<CAVIFileFormatWriter>();
    case MFFN_WAV: return new AutoDeleteThreadObjectImpl<CWAVFileFormatWriter>();
    case MFFN_MP4: return new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>();
    // MFFN_RAW has no case of its own and arrives here, as does any format not listed above.
    default: return new AutoDeleteThreadObjectImpl<CRawFileFormatWriter>();
  }
}

// ---- H.264 and AAC as FLV and AVI -------------------------------------------------------------------

struct SMuxCase {
  // Serves as both the trace label and the base name of the output file, so it must be unique
  // within the suite's folder.
  const char* szName;
  EMediaFileFormatNumber eFormat;
  bool bVideo;
  bool bAudio;
};

TEST_F(CContainerWritersTest, FfmpegStreamsReadBackAsTheSource) {
  // Fails early if the source could not be decoded; otherwise an empty source and an unreadable
  // output would pass the picture comparison below.
  ASSERT_EQ(SourceHashes().size(), 250u);
  const SMuxCase aCases[] = {
      {"flv_av", MFFN_FLV, true, true},   {"flv_v", MFFN_FLV, true, false}, {"flv_a", MFFN_FLV, false, true},
      {"avi_av", MFFN_AVI, true, true},   {"avi_v", MFFN_AVI, true, false}, {"avi_a", MFFN_AVI, false, true},
  };
  for (const SMuxCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    const char* szExtension = c.eFormat == MFFN_FLV ? ".flv" : ".avi";
    // Built anew for each case, so no writer sees a header source that an earlier one has used.
    vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
    CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(c.eFormat));
    SWriterSetup setup;
    setup.bVideo = c.bVideo;
    setup.bAudio = c.bAudio;
    const std::string sBase = s_pFolder->File(c.szName);
    const std::string sFile = sBase + szExtension;
    ASSERT_TRUE(WriteFile(*pWriter.Get(), c.eFormat, sBase, szExtension, setup, headers, Units(c.bVideo, c.bAudio)));

    const std::string sCodecs = Probe("-show_entries stream=codec_name -of csv=p=0 '" + sFile + "'");
    // Compared as two truth values, so the check works both ways: a stream that was asked for must
    // be there, and one that was not must be absent.
    EXPECT_EQ(sCodecs.find("h264") != std::string::npos, c.bVideo) << sCodecs;
    EXPECT_EQ(sCodecs.find("aac") != std::string::npos, c.bAudio) << sCodecs;
    // Decodes the whole file and discards the result. With -xerror ffmpeg ends with a non-zero
    // status at an error, where it would otherwise carry on.
    EXPECT_EQ(vrxtest::RunShell("/usr/bin/ffmpeg -nostdin -v error -xerror -i '" + sFile + "' -f null - 2>&1"), 0);
    const double dDuration = std::atof(Probe("-show_entries format=duration -of csv=p=0 '" + sFile + "'").c_str());
    // The tolerance is just over one 40 ms picture, because a container may end at the start of
    // its last picture or at its end. A length of 9.96 s passes and 9.92 s does not.
    EXPECT_NEAR(dDuration, 10.0, 0.045);
    if (c.bVideo) {
      // -count_frames makes ffprobe decode and count the pictures, so a wrong total in a header
      // can't satisfy this check.
      EXPECT_EQ(Probe("-select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + sFile +
                      "'"),
                "250");
      const std::string sFirst =
          Probe("-select_streams v -show_entries packet=flags -read_intervals %+#1 -of csv=p=0 '" + sFile + "'");
      // ffprobe starts a key packet's flags with K. The read interval above stops after one
      // packet, so this says the file opens on a picture that can be decoded by itself.
      EXPECT_EQ(sFirst.substr(0, 1), "K") << sFirst;
      // Without a format argument the container is detected from its content. Equal hashes mean
      // the same pictures in the same order, which the frame count alone would not show.
      EXPECT_EQ(VideoFrameHashes(sFile, ""), SourceHashes());
    }
    if (c.eFormat == MFFN_FLV) {
      std::string sOut;
      EXPECT_EQ(vrxtest::RunTool({"/usr/bin/flvmeta", "--check", sFile}, &sOut), 0) << sOut;
    }
  }
}

// 16-bit PCM in both containers; an AVI's audio lasts its samples over the
// rate, and an FLV's keeps the samples (format 3) at every rate.
TEST_F(CContainerWritersTest, PcmStreamsInFlvAndAvi) {
  struct SPcmCase {
    int iRate;
    int iChannels;
  } aCases[] = {{8000, 1}, {8000, 2}, {11025, 1}, {11025, 2}, {44100, 1}, {44100, 2}};
  for (const SPcmCase& c : aCases) {
    for (EMediaFileFormatNumber eFormat : {MFFN_AVI, MFFN_FLV}) {
      const std::string sName = std::string(eFormat == MFFN_AVI ? "avi" : "flv") + "_pcm_" +
                                std::to_string(c.iRate) + "_" + std::to_string(c.iChannels);
      SCOPED_TRACE(sName);
      std::string sSamples;
      const std::vector<SWriterUnit> vPackets = PcmPackets(s_pFolder->Path(), c.iRate, c.iChannels, 2.5, sSamples);
      // An empty list would leave nothing to write or compare, so a failed ffmpeg run ends the
      // test here.
      ASSERT_FALSE(vPackets.empty());
      vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
      headers.m_sAudioConfig = std::string("\x15\x88", 2);  // a PCM stream's header is only a marker
      CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(eFormat));
      SWriterSetup setup;
      setup.bVideo = false;
      setup.eAudioCodec = MEDIA_CODEC_PCM;
      setup.iSampleRate = c.iRate;
      setup.iAudioChannels = c.iChannels;
      const char* szExtension = eFormat == MFFN_AVI ? ".avi" : ".flv";
      const std::string sFile = s_pFolder->File(sName) + szExtension;
      ASSERT_TRUE(WriteFile(*pWriter.Get(), eFormat, s_pFolder->File(sName), szExtension, setup, headers, vPackets));
      const std::string sStream =
          Probe("-show_entries stream=codec_name,channels,sample_rate -of csv=p=0 '" + sFile + "'");
      // "pcm_s16le" is nine characters long, and ffprobe puts the codec name first.
      EXPECT_EQ(sStream.substr(0, 9), "pcm_s16le") << sStream;
      EXPECT_NE(sStream.find("," + std::to_string(c.iChannels)), std::string::npos) << sStream;
      EXPECT_EQ(vrxtest::RunShell("/usr/bin/ffmpeg -nostdin -v error -xerror -i '" + sFile + "' -f null - 2>&1"), 0);
      // The samples come back whole.
      const std::string sDecoded = vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sFile +
                                                        "' -f s16le -c:a pcm_s16le - | /usr/bin/md5sum");
      // md5sum reads standard input in both commands and so prints the same file name after each
      // digest, which lets the two outputs be compared whole.
      const std::string sSource = vrxtest::ShellOutput("/usr/bin/md5sum < '" + s_pFolder->Path() + "/pcm_" +
                                                       std::to_string(c.iRate) + "_" + std::to_string(c.iChannels) +
                                                       ".raw'");
      EXPECT_EQ(sDecoded, sSource);
      if (eFormat == MFFN_AVI) {
        // The rate is compared for AVI only. FLV's sound byte has two bits for the rate, with no
        // code for 8,000 Hz, so ffprobe can't be expected to report it there.
        EXPECT_NE(sStream.find(std::to_string(c.iRate)), std::string::npos) << sStream;
        // The stream's length is its samples; its time, samples over the rate.
        const std::string sLength =
            Probe("-select_streams a -show_entries stream=nb_frames,time_base -of csv=p=0 '" + sFile + "'");
        // Each sample is one tick of the time base. For 2.5 s of stereo at 8,000 Hz the data is
        // 80,000 bytes, 80,000 / 4 = 20,000 samples, and the text is "1/8000,20000". ffprobe
        // prints the fields in its own order, not in that of the request.
        EXPECT_EQ(sLength, "1/" + std::to_string(c.iRate) + "," + std::to_string(sSamples.size() / (2 * c.iChannels)));
      } else {
        std::string sOut;
        EXPECT_EQ(vrxtest::RunTool({"/usr/bin/flvmeta", "--check", sFile}, &sOut), 0) << sOut;
      }
    }
  }
}

// ---- The RIFF layout --------------------------------------------------------------------------------

// Walks the lists and chunks, checks the sizes add up, that every idx1
// entry points at a chunk header ("movi"-relative) of its fourcc and data
// size, and prints the header values.
constexpr const char* RIFF_WALKER_PY = R"PY(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[0:4] == b'RIFF' and d[8:12] == b'AVI ', 'not AVI'
assert struct.unpack('<I', d[4:8])[0] == len(d) - 8, 'RIFF size'
chunks = {}
movi = None
idx = None
strh = []
avih = None
def walk(start, end):
    global movi, idx, avih
    p = start
    while p < end:
        fcc = d[p:p+4]; size = struct.unpack('<I', d[p+4:p+8])[0]
        assert p + 8 + size <= end, 'size past its list at %d' % p
        if fcc == b'LIST':
            kind = d[p+8:p+12]
            if kind == b'movi':
                movi = p + 8
            walk(p + 12, p + 8 + size)
        else:
            chunks[p] = (fcc, size)
            if fcc == b'idx1': idx = (p + 8, size)
            if fcc == b'avih': avih = d[p+8:p+8+56]
            if fcc == b'strh': strh.append(d[p+8:p+8+56])
        p += 8 + size + (size & 1)
    assert p == end, 'list sizes do not add up: %d != %d' % (p, end)
walk(12, len(d))
assert movi is not None and idx is not None
n = idx[1] // 16
counts = {}
for i in range(n):
    fcc, flags, off, size = struct.unpack('<4sIII', d[idx[0] + 16*i: idx[0] + 16*i + 16])
    pos = movi + off
    assert pos in chunks, 'entry %d points at no chunk header' % i
    assert chunks[pos] == (fcc, size), 'entry %d: %r != %r' % (i, chunks[pos], (fcc, size))
    if i == 0: assert off == 4, 'first offset %d' % off
    counts[fcc] = counts.get(fcc, 0) + 1
    if i == 0: print('firstkey', flags & 0x10)
us, bps, gran, fl, total, init, streams = struct.unpack('<7I', avih[:28])
print('avih', us, total, streams)
for s in strh:
    t, h, fl, pr, lang, ini, scale, rate, start, length, buf, q, ss = struct.unpack('<4s4sIHHIIIIIIiI', s[:48])
    print('strh', t.decode(), h.decode(), scale, rate, length, ss, q)
for k in sorted(counts): print('count', k.decode(), counts[k])
)PY";

TEST_F(CContainerWritersTest, AviListsHeadersAndIndexAgree) {
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(MFFN_AVI));
  SWriterSetup setup;
  // The name ends up in the video stream's "strn" chunk, checked at the end of this test.
  setup.wsVideoName = L"Cam1";
  const std::string sBase = s_pFolder->File("walk");
  ASSERT_TRUE(WriteFile(*pWriter.Get(), MFFN_AVI, sBase, ".avi", setup, headers, Units(true, true)));
  // A failed assert in the walker ends the script before it prints the avih, strh and count lines.
  // The searches below then fail, so they cover the layout checks too.
  const std::string sOut = vrxtest::RunPython(RIFF_WALKER_PY, vrxtest::ReadFile(sBase + ".avi"));
  // Only the number of frames matters here, so the frame length passed is a dummy 1.
  const size_t uAacFrames = vrxtest::CutAdtsFrames(s_sAdts, 1).size();
  // Audio is stream 0, video stream 1; frame time and total count video:
  // the span of the file's time stamps over its 250 frames.
  const uint64_t ullLast = (uAacFrames - 1) * (1024000000ull / 48000);
  // The divisor is the number of video frames, but the span ends with the audio. With 469 AAC
  // frames the last stamp would be 468 * 21,333 = 9,983,844, and the frame time 39,935 instead of
  // 40,000.
  EXPECT_NE(sOut.find("avih " + std::to_string(ullLast / 250) + " 250 2"), std::string::npos) << sOut;
  // The walker prints the flags of the first idx1 entry masked with 0x10, the key frame bit, so 16
  // means it is set.
  EXPECT_NE(sOut.find("firstkey 16"), std::string::npos) << sOut;
  // The two blanks after AAC are the fourth character of the code and the separator. Scale over
  // rate, 1,024 / 48,000, is the length of one frame, so the stream's length counts frames and its
  // sample size is 0.
  EXPECT_NE(sOut.find("strh auds AAC  1024 48000 " + std::to_string(uAacFrames) + " 0 -1"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("strh vids H264 1 25 250 0 -1"), std::string::npos) << sOut;
  // There is one chunk for each AAC frame, although the writer was given them two to a packet. One
  // chunk per packet would give about half this count.
  EXPECT_NE(sOut.find("count 00wb " + std::to_string(uAacFrames)), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("count 01dc 250"), std::string::npos) << sOut;
  // The stream name: "Cam1" and its zero byte, padded.
  const std::string sFile = vrxtest::ReadFile(sBase + ".avi");
  // The headers stand before "movi", so the first match is the chunk and not a chance run of bytes
  // in the media data.
  const size_t uStrn = sFile.find("strn");
  ASSERT_NE(uStrn, std::string::npos);
  // The size field follows the four-character code. It counts the four letters and the zero byte
  // but not the padding.
  EXPECT_EQ(mu::FourBytesToIntLE(sFile.data() + uStrn + 4), 5u);
  // The fifth byte ends the string; the sixth is the pad that brings the next chunk to an even
  // offset.
  EXPECT_EQ(sFile.substr(uStrn + 8, 6), std::string("Cam1\0\0", 6));
}

// An odd chunk: size 1,001 and a pad byte in "movi", an index record of
// 1,010, an idx1 entry of 1,001.
TEST_F(CContainerWritersTest, AviOddChunkIsPaddedAndIndexedByItsLength) {
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(MFFN_AVI));
  SWriterSetup setup;
  // With audio off, video becomes stream 0, hence "00dc" below.
  setup.bAudio = false;
  std::vector<SWriterUnit> vUnits(2);
  for (size_t i = 0; i < vUnits.size(); ++i) {
    vUnits[i].eChannel = SCT_VIDEO;
    vUnits[i].ullTimestamp = i * FRAME_MICROS;
    vUnits[i].dwFlags = 0x08;
    // 4-byte start code + 997 bytes: a chunk of 4 + 997 = 1,001 bytes.
    vUnits[i].sData = std::string("\0\0\0\1\x65", 5) + std::string(996, '\x11');
  }
  const std::string sBase = s_pFolder->File("odd");
  ASSERT_TRUE(WriteFile(*pWriter.Get(), MFFN_AVI, sBase, ".avi", setup, headers, vUnits));
  const std::string sOut = vrxtest::RunPython(RIFF_WALKER_PY, vrxtest::ReadFile(sBase + ".avi"));
  EXPECT_NE(sOut.find("count 00dc 2"), std::string::npos) << sOut;
  const std::string sFile = vrxtest::ReadFile(sBase + ".avi");
  const size_t uChunk = sFile.find("00dc");
  ASSERT_NE(uChunk, std::string::npos);
  // The size field carries the true length. If it included the pad, a reader would hand the
  // decoder one byte too many.
  EXPECT_EQ(mu::FourBytesToIntLE(sFile.data() + uChunk + 4), 1001u);
  // One zero byte of padding, then the next chunk's code. The literal is in two parts because
  // "\000dc" would be read as a single octal escape followed by "dc".
  EXPECT_EQ(sFile.substr(uChunk + 8 + 1001, 5), std::string("\0" "00dc", 5));
  // The searched bytes are 0x03F2 in little endian, 1,010: the 8-byte chunk header, 1,001 bytes of
  // data and the pad. The record thus holds the space taken in the file, while idx1 holds the data
  // length.
  const std::string sIndex = vrxtest::ReadFile(sBase + ".mif");
  // The index file's version header, then records that carry the size 1,010.
  EXPECT_NE(sIndex.find(std::string("\xf2\x03\0\0", 4)), std::string::npos);
}

// A file closed before any header could be had: RIFF, hdrl with avih, an
// empty idx1.
TEST_F(CContainerWritersTest, AviWithoutHeadersClosesAsAnEmptyFile) {
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  // The source now has no stream headers to give, so the writer never gets to the stream lists.
  headers.m_bAvailable = false;
  CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(MFFN_AVI));
  SWriterSetup setup;
  const std::string sBase = s_pFolder->File("noheaders");
  std::vector<SWriterUnit> vUnits = Units(true, false);
  vUnits.resize(10);
  // WriteFile returning true shows that Write still reports each packet as taken, though the size
  // checked below leaves no room for any of them.
  ASSERT_TRUE(WriteFile(*pWriter.Get(), MFFN_AVI, sBase, ".avi", setup, headers, vUnits));
  const std::string sFile = vrxtest::ReadFile(sBase + ".avi");
  // The terms are the RIFF header, the "hdrl" list header, the avih chunk of 8 + 56 bytes and an
  // idx1 header without entries, 96 bytes in all.
  ASSERT_EQ(sFile.size(), 12u + 12u + 64u + 8u);
  EXPECT_EQ(mu::FourBytesToIntLE(sFile.data() + 4), sFile.size() - 8);
  // The list size at offset 16 counts the four characters "hdrl" and the avih chunk, 68 bytes. The
  // list therefore ends at 20 + 68 = 88, where idx1 begins.
  EXPECT_EQ(mu::FourBytesToIntLE(sFile.data() + 16), 4u + 64u);
  EXPECT_EQ(sFile.substr(88, 4), "idx1");
  EXPECT_EQ(mu::FourBytesToIntLE(sFile.data() + 92), 0u);
}

// ---- FLV tags ---------------------------------------------------------------------------------------

TEST(FLVFileFormatWriter, PcmSoundBytesUseTheLinearFormatAtEveryRate) {
  // The byte holds the format in its upper four bits, then two bits of rate, one for 16-bit
  // samples and one for stereo. 0x36 is 0011 01 1 0: linear PCM, 11,025 Hz, 16 bits, mono. Rates
  // without a code, such as 8,000, 16,000 and 48,000, get rate bits 0.
  struct {
    int iRate, iChannels, iBytes;
    uint8_t uByte;
  } aCases[] = {{8000, 1, 2, 0x32},  {8000, 2, 2, 0x33},  {16000, 1, 2, 0x32}, {11025, 1, 2, 0x36},
                {22050, 2, 2, 0x3B}, {44100, 2, 2, 0x3F}, {44100, 1, 1, 0x3C}, {48000, 2, 2, 0x33}};
  for (const auto& c : aCases) {
    EXPECT_EQ(CFLVFileFormatWriter::PCMSoundByte(c.iChannels, c.iBytes, c.iRate), c.uByte) << c.iRate;
  }
}

// Tags of the bytes: the sequence header first, one IDR access unit of a
// PPS and a 1,000-byte slice as one tag; a short packet refused; a changed
// SPS ends the file.
TEST_F(CContainerWritersTest, FlvTagsOfOneAccessUnit) {
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  // This test drives the writer by hand and not through WriteFile, which gives up at the first
  // refused packet; here a refusal is one of the expected results.
  CStickyPtr<CFLVFileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CFLVFileFormatWriter>());
  CFLVFileFormatWriter& writer = *pWriter.Get();
  const std::string sBase = s_pFolder->File("tags");
  ASSERT_TRUE(writer.Create(vrxtest::Wide(sBase), L".flv", L".mif"));
  writer.SetProtocolManagement(&headers);
  writer.SetChannels(3, -1, 0);
  writer.Prepare();
  ASSERT_TRUE(writer.WriteFileHeader());
  // Sets the three per-packet members and returns what Write returned, the bytes taken or 0. It
  // refers to the writer itself, so it also serves the second file below.
  auto Put = [&](const std::string& sData, uint64_t ullStamp, uint32_t dwFlags) {
    writer.m_eCurrentChannelType = SCT_VIDEO;
    writer.m_ullCurrentTimestamp = ullStamp;
    writer.m_dwCurrentFlags = dwFlags;
    return writer.Write(sData.data(), static_cast<int>(sData.size()));
  };
  const std::string sSps("\0\0\0\1\x67\x42\x00\x1e", 8);
  EXPECT_EQ(Put(sSps, 1000000, 0x10), 8);
  EXPECT_EQ(Put(std::string("\0\0\1", 3), 1000000, 0x10), 0);  // nothing past the start code
  // A PPS behind a three-byte start code. It shares its time stamp with the slice that follows,
  // which puts both into one tag.
  EXPECT_EQ(Put(std::string("\0\0\1\x68\xce", 5), 1000000, 0x10), 5);
  EXPECT_EQ(Put(std::string("\0\0\0\1\x65", 5) + std::string(995, '\x22'), 1000000, 0x08), 1000);
  // The later time stamp begins a new access unit and so a tag of its own.
  EXPECT_EQ(Put(std::string("\0\0\0\1\x41", 5) + std::string(95, '\x33'), 1040000, 0), 100);
  writer.Close();
  const std::string sFile = vrxtest::ReadFile(sBase + ".flv");
  // An FLV begins with a 9-byte header and a 4-byte previous tag size, 13 bytes; a tag header
  // takes 11. Anything shorter has no tag to walk.
  ASSERT_GT(sFile.size(), 13u + 11u);
  EXPECT_EQ(sFile.substr(0, 4), "FLV\x01");
  // The flags byte has 1 for video and 4 for audio. This file was opened with video alone.
  EXPECT_EQ(sFile[4], 1);
  size_t uAt = 13;
  std::vector<std::string> vTags;
  while (uAt + 11 <= sFile.size()) {
    // Sizes in a tag header are 24-bit big endian. The cast to uint8_t matters where char is
    // signed: in 1,011, 0x0003F3, the byte 0xF3 would otherwise extend to a negative number and
    // spoil the sum.
    const uint32_t dwSize = (static_cast<uint8_t>(sFile[uAt + 1]) << 16) | (static_cast<uint8_t>(sFile[uAt + 2]) << 8) |
                            static_cast<uint8_t>(sFile[uAt + 3]);
    const uint32_t dwMillis = (static_cast<uint8_t>(sFile[uAt + 4]) << 16) |
                              (static_cast<uint8_t>(sFile[uAt + 5]) << 8) | static_cast<uint8_t>(sFile[uAt + 6]);
    // Stops before a wrong size can lead the reads below past the end of the file.
    ASSERT_LE(uAt + 11 + dwSize + 4, sFile.size());
    // Each tag is followed by its own length, header included: 1,022 for the tag with 1,011 bytes
    // of data.
    EXPECT_EQ(mu::FourBytesToIntBE(sFile.data() + uAt + 11 + dwSize), dwSize + 11);
    // Each tag becomes "size@milliseconds:first data byte", so that one string comparison checks
    // all three.
    vTags.push_back(std::to_string(dwSize) + "@" + std::to_string(dwMillis) + ":" +
                    std::to_string(static_cast<uint8_t>(sFile[uAt + 11])));
    uAt += 11 + dwSize + 4;
  }
  // The walk has to end exactly on the last byte; a few left over would mean a truncated tag.
  EXPECT_EQ(uAt, sFile.size());
  // The sequence header, the IDR access unit and the inter frame. Neither the SPS sent in the
  // stream nor the refused packet leaves a tag of its own.
  ASSERT_EQ(vTags.size(), 3u);
  EXPECT_EQ(vTags[0], std::to_string(5 + headers.m_sAvcC.size()) + "@0:23");  // 0x17: the sequence header
  // PPS (4 + 2) and slice (4 + 996) behind the 5-byte own header.
  EXPECT_EQ(vTags[1], "1011@0:23");
  // Stamps count from the first packet, so 1,040,000 becomes 40 ms. Start codes of either length
  // are replaced by 4-byte lengths, which is why the 5-byte PPS packet above takes 6 bytes in its
  // tag.
  EXPECT_EQ(vTags[2], "105@40:39");  // 0x27: an inter frame, 5 + 4 + 96

  // A second writer meets a changed SPS: the file ends before it.
  ASSERT_TRUE(writer.Create(vrxtest::Wide(sBase + "2"), L".flv", L".mif"));
  // The same writer object is used again after Close, under a new name, and gets its header source
  // and channels once more.
  writer.SetProtocolManagement(&headers);
  writer.SetChannels(3, -1, 0);
  ASSERT_TRUE(writer.WriteFileHeader());
  EXPECT_EQ(Put(std::string("\0\0\0\1\x65", 5) + std::string(95, '\x22'), 0, 0x08), 100);
  // Checked before the new SPS arrives, so that the false below can only come from that packet.
  EXPECT_TRUE(writer.IsValid());
  // The packet is still reported as taken, all 8 bytes. The end of the file shows only in IsValid,
  // so a caller that looks at Write's result alone would not notice it.
  EXPECT_EQ(Put(std::string("\0\0\0\1\x67\x4d\x00\x1f", 8), 40000, 0x10), 8);
  EXPECT_FALSE(writer.IsValid());
}

// ---- WAV and raw ------------------------------------------------------------------------------------

TEST_F(CContainerWritersTest, WavOfASineAgreesWithWaveSoxAndTheSource) {
  std::string sSamples;
  const std::vector<SWriterUnit> vPackets = PcmPackets(s_pFolder->Path(), 8000, 1, 2.0, sSamples);
  ASSERT_FALSE(vPackets.empty());
  // WAV needs no stream headers, so the source is given empty streams.
  vrxtest::CStreamHeaderSource headers("", "");
  CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(MFFN_WAV));
  SWriterSetup setup;
  setup.bVideo = false;
  setup.eAudioCodec = MEDIA_CODEC_PCM;
  setup.iSampleRate = 8000;
  setup.iAudioChannels = 1;
  const std::string sBase = s_pFolder->File("sine");
  ASSERT_TRUE(WriteFile(*pWriter.Get(), MFFN_WAV, sBase, ".wav", setup, headers, vPackets));
  const std::string sFile = sBase + ".wav";
  const std::string sWave = vrxtest::RunPython(
      "import sys, wave\nw = wave.open(sys.argv[1], 'rb')\n"
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n",
      vrxtest::ReadFile(sFile));
  // Channels, bytes per sample, rate and frames. Mono 16-bit frames are 2 bytes each, so two
  // seconds come to 16,000. RunPython keeps the final newline; the sox results below are compared
  // without one.
  EXPECT_EQ(sWave, "1 2 8000 " + std::to_string(sSamples.size() / 2) + "\n");
  EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/sox --i -r '" + sFile + "'"), "8000");
  EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/sox --i -c '" + sFile + "'"), "1");
  EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/sox --i -s '" + sFile + "'"), std::to_string(sSamples.size() / 2));
  // The header is 44 bytes, and everything after it must be the samples, so a chunk added behind
  // the data would fail here.
  EXPECT_EQ(vrxtest::ReadFile(sFile).substr(44), sSamples);
  // Offset 28 holds the byte rate: 8,000 samples * 1 channel * 2 bytes.
  EXPECT_EQ(mu::FourBytesToIntLE(vrxtest::ReadFile(sFile).data() + 28), 16000u);  // byte rate

  // Closed without a frame: 0 frames.
  CStickyPtr<CFileFormatStreamWriter> pEmpty(NewWriter(MFFN_WAV));
  // With no packets WriteFile goes from the header straight to Close, so the sizes must be right
  // without any Write to set them.
  ASSERT_TRUE(WriteFile(*pEmpty.Get(), MFFN_WAV, sBase + "_empty", ".wav", setup, headers, {}));
  EXPECT_EQ(vrxtest::RunPython("import sys, wave\nprint(wave.open(sys.argv[1], 'rb').getnframes())\n",
                               vrxtest::ReadFile(sBase + "_empty.wav")),
            "0\n");
}

TEST_F(CContainerWritersTest, RawVideoIsTheElementaryStream) {
  ASSERT_EQ(SourceHashes().size(), 250u);
  vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
  CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(MFFN_RAW));
  SWriterSetup setup;
  setup.bAudio = false;
  const std::string sBase = s_pFolder->File("raw");
  ASSERT_TRUE(WriteFile(*pWriter.Get(), MFFN_RAW, sBase, ".h264", setup, headers, Units(true, false)));
  // Byte equality shows two things: the cut units join up to the whole source, and the writer
  // adds, drops or converts nothing, start codes included.
  EXPECT_EQ(vrxtest::ReadFile(sBase + ".h264"), s_sH264);
  EXPECT_EQ(VideoFrameHashes(sBase + ".h264", "-f h264"), SourceHashes());
  CStickyPtr<CFileFormatStreamWriter> pEmpty(NewWriter(MFFN_RAW));
  ASSERT_TRUE(WriteFile(*pEmpty.Get(), MFFN_RAW, sBase + "_empty", ".h264", setup, headers, {}));
  // A raw file has no header or trailer, so without packets it exists but is empty.
  EXPECT_EQ(vrxtest::ReadFile(sBase + "_empty.h264"), "");
}

// ---- Signatures -------------------------------------------------------------------------------------

std::string Sha1Of(const std::string& sPath) {
  // sha1sum prints the digest, blanks and the path. Only the part before the first blank is kept,
  // because the two files compared have different paths.
  const std::string s = vrxtest::ShellOutput("/usr/bin/sha1sum '" + sPath + "'");
  return s.substr(0, s.find(' '));
}

// Every container patches or rewrites parts of its file at close; the
// digest is taken of the file as it stays (descrambled when scrambled).
TEST_F(CContainerWritersTest, TheSignedDigestIsTheFinalFile) {
  // Raw takes video alone and WAV audio alone. AVI comes twice, plain and scrambled, since its
  // patches at close must reach the digest in both forms.
  struct {
    EMediaFileFormatNumber eFormat;
    const char* szExtension;
    bool bVideo;
    bool bEncrypt;
  } aCases[] = {{MFFN_MP4, ".mp4", true, false}, {MFFN_AVI, ".avi", true, false}, {MFFN_FLV, ".flv", true, false},
                {MFFN_RAW, ".h264", true, false}, {MFFN_WAV, ".wav", false, false}, {MFFN_AVI, ".avi", true, true}};
  std::vector<SWriterUnit> vUnits = Units(true, true);
  // The full list must be longer than this, or resize would append empty packets in place of
  // cutting. The same goes for the 200 pictures below, out of 250.
  vUnits.resize(300);
  std::vector<SWriterUnit> vVideo = Units(true, false);
  vVideo.resize(200);
  std::string sSamples;
  const std::vector<SWriterUnit> vPcm = PcmPackets(s_pFolder->Path(), 8000, 1, 1.0, sSamples);
  int iCase = 0;
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szExtension + std::string(c.bEncrypt ? " scrambled" : ""));
    vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
    vrxtest::CRecordingSignatureService service;
    // Declared after the header source and the service, whose addresses it is given, so it is
    // destroyed before them.
    CStickyPtr<CFileFormatStreamWriter> pWriter(NewWriter(c.eFormat));
    CFileFormatStreamWriter& writer = *pWriter.Get();
    // The running number keeps the files apart, as the two AVI cases share an extension.
    const std::string sBase = s_pFolder->File("signed" + std::to_string(iCase++));
    SWriterSetup setup;
    setup.bVideo = c.bVideo;
    setup.bAudio = c.eFormat != MFFN_RAW;
    if (c.eFormat == MFFN_WAV) setup.eAudioCodec = MEDIA_CODEC_PCM;
    writer.SetSignatureService(&service);
    writer.m_bSign = true;  // the recorder's sign flag: Prepare starts the signature
    if (c.bEncrypt) {
      // Scrambled: the same steps with a key.
      ASSERT_TRUE(writer.Create(vrxtest::Wide(sBase), vrxtest::Wide(c.szExtension).c_str(), L".mif"));
      writer.SetProtocolManagement(&headers);
      writer.SetChannels(3, 0, 0);
      writer.m_VideoAttributes.m_eCodec = MEDIA_CODEC_H264;
      writer.m_VideoAttributes.m_iFrameRate = 25;
      writer.m_AudioAttributes.m_eCodec = MEDIA_CODEC_AAC;
      writer.m_AudioAttributes.m_iSampleRate = 48000;
      writer.m_AudioAttributes.m_iNumberOfChannels = 2;
      // The key has to be set before WriteFileHeader, because the header is scrambled as well: the
      // check below undoes the scrambling from byte 0.
      writer.EncryptFile(true, L"secret");
      ASSERT_TRUE(writer.Prepare());
      ASSERT_TRUE(writer.WriteFileHeader());
      for (const SWriterUnit& unit : vUnits) {
        writer.m_eCurrentChannelType = unit.eChannel;
        writer.m_ullCurrentTimestamp = unit.ullTimestamp;
        writer.m_dwCurrentFlags = unit.dwFlags;
        (void)writer.Write(unit.sData.data(), static_cast<int>(unit.sData.size()));
      }
      writer.Close();
      std::string sFile = vrxtest::ReadFile(sBase + c.szExtension);
      const std::string sKey = "secret";
      // Scrambling is an XOR with the key repeated by file offset, so the same XOR restores the
      // bytes. The key has six characters, so byte 6 starts again with its first one.
      for (size_t i = 0; i < sFile.size(); ++i) sFile[i] = static_cast<char>(sFile[i] ^ sKey[i % sKey.size()]);
      EXPECT_EQ(service.m_sSigned.size(), sFile.size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary files; the
      // size check before it gives the useful numbers.
      EXPECT_TRUE(service.m_sSigned == sFile);
      continue;
    }
    // Each format gets a feed it can hold: PCM for WAV, video alone for raw, both streams
    // interleaved for the others.
    const std::vector<SWriterUnit>& vFeed = c.eFormat == MFFN_WAV ? vPcm : (c.eFormat == MFFN_RAW ? vVideo : vUnits);
    ASSERT_TRUE(WriteFile(writer, c.eFormat, sBase, c.szExtension, setup, headers, vFeed));
    // The test service's signature carries the number of bytes it was given, so this ties the .sig
    // file beside the recording to the bytes held in m_sSigned.
    EXPECT_EQ(vrxtest::ReadFile(sBase + ".sig"), "sig:" + std::to_string(service.m_sSigned.size()));
    ASSERT_TRUE(vrxtest::WriteFile(sBase + ".digested", service.m_sSigned));
    // Were the digest taken while packets are being written, sizes patched at close would differ
    // between the signed bytes and the file, and so would these two hashes.
    EXPECT_EQ(Sha1Of(sBase + ".digested"), Sha1Of(sBase + c.szExtension));
  }
}

}  // namespace
