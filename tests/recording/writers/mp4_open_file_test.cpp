// MP4 files a cut left open: the record written beside each file from its
// header on, and the completion from the index and that record. A writer
// dropped without its Close leaves the file as a kill does (media data and
// index written, no movie box, no end record).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "core/FileSystem.h"
#include "core/Sticky.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/MP4OpenFileRecord.h"
#include "support/media/ffmpeg_streams.h"
#include "support/recording/mp4_test_support.h"
#include "support/recording/mp4_writer_setup.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::SWriterUnit;

constexpr int FRAME_MICROS = 40000;

class Mp4OpenFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new vrxtest::TempDir();
    vrxtest::SStreamOptions options;
    options.iSeconds = 4;
    ASSERT_TRUE(vrxtest::MakeFfmpegStreams(s_pDir->Path(), options, s_sH264Path, s_sAdtsPath));
    s_sH264 = vrxtest::ReadFile(s_sH264Path);
    s_sAdts = vrxtest::ReadFile(s_sAdtsPath);
  }
  static void TearDownTestSuite() {
    delete s_pDir;
    s_pDir = nullptr;
  }

  // Writes the first nUnits units of 4 s of video and audio; closes the file
  // only when bClose is set. With a key the file is scrambled.
  void Write(const std::string& sBase, size_t nUnits, bool bClose, const std::wstring& wsKey = L"") {
    vrxtest::CStreamHeaderSource headers(s_sH264, s_sAdts);
    const std::vector<SWriterUnit> vUnits = vrxtest::Interleave(vrxtest::CutH264Units(s_sH264, FRAME_MICROS),
                                                                vrxtest::CutAdtsFrames(s_sAdts, 1024000000 / 48000));
    CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
    CMP4FileFormatWriter& writer = *pWriter.Get();
    ASSERT_TRUE(vrxtest::BeginMixedMp4(writer, sBase, headers, 640, 360, wsKey));
    for (size_t i = 0; i < nUnits && i < vUnits.size(); ++i) {
      writer.m_eCurrentChannelType = vUnits[i].eChannel;
      writer.m_ullCurrentTimestamp = vUnits[i].ullTimestamp;
      writer.m_dwCurrentFlags = vUnits[i].dwFlags;
      writer.Write(vUnits[i].sData.data(), static_cast<int>(vUnits[i].sData.size()));
    }
    if (bClose) writer.Close();
  }

  static std::string Probe(const std::string& sArgs) { return vrxtest::FfprobeText(sArgs); }
  static bool Exists(const std::string& s) { return mu::FileExists(s.c_str()); }

  static vrxtest::TempDir* s_pDir;
  static std::string s_sH264Path, s_sAdtsPath, s_sH264, s_sAdts;
};
vrxtest::TempDir* Mp4OpenFile::s_pDir = nullptr;
std::string Mp4OpenFile::s_sH264Path, Mp4OpenFile::s_sAdtsPath, Mp4OpenFile::s_sH264, Mp4OpenFile::s_sAdts;

}  // namespace

TEST(Mp4OpenFileRecord, ReadsWhatItWroteAndRefusesAnythingElse) {
  SMP4OpenFileRecord record;
  record.m_bVideo = true;
  record.m_bAudio = true;
  record.m_iWidth = 1920;
  record.m_iHeight = 1080;
  record.m_iFrameRate = 30;
  record.m_iSampleRate = 48000;
  record.m_iAudioChannels = 2;
  record.m_iAudioBitrate = 128000;
  record.m_ullCreationTime = 3849000000ULL;
  record.m_sVideoHeader = std::string("\x01\x64\x00\x28\xff\xe1", 6);
  record.m_sAudioHeader = "\x11\x90";
  const std::string sBytes = record.ToBytes();
  SMP4OpenFileRecord back;
  ASSERT_TRUE(back.FromBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), sBytes.size()));
  EXPECT_EQ(back.ToBytes(), sBytes);
  EXPECT_EQ(back.m_iHeight, 1080);
  EXPECT_EQ(back.m_sVideoHeader, record.m_sVideoHeader);

  std::string sLongHeader = sBytes;
  sLongHeader[41] = '\x7f';  // the video header's length far past the end
  std::string sFlags = sBytes;
  sFlags[8] = '\x04';
  const std::string aBad[] = {sBytes.substr(0, sBytes.size() - 1), sBytes + "x", "WRXO" + sBytes.substr(4),
                              sLongHeader, sFlags, std::string()};
  for (const std::string& sBad : aBad) {
    SMP4OpenFileRecord unchanged = back;
    EXPECT_FALSE(unchanged.FromBytes(reinterpret_cast<const uint8_t*>(sBad.data()), sBad.size()));
    EXPECT_EQ(unchanged.ToBytes(), sBytes);
  }
}

TEST_F(Mp4OpenFile, AClosedFileLeavesNoRecordAndAnOpenOneIsCompletedToPlay) {
  vrxtest::TempDir dir;
  const std::string sClosed = dir.File("closed");
  Write(sClosed, 10000, true);
  EXPECT_FALSE(Exists(sClosed + ".open"));
  EXPECT_FALSE(Exists(sClosed + ".open.new"));

  // Cut after about three seconds: the file has its record and no movie box.
  const std::string sCut = dir.File("cut");
  Write(sCut, 450, false);
  ASSERT_TRUE(Exists(sCut + ".open"));
  EXPECT_NE(Probe("'" + sCut + ".mp4'"), "");
  // Some of the last sample's bytes never reached the disk.
  const unsigned long long ullSize = mu::GetFileSizeByPath(vrxtest::Wide(sCut + ".mp4").c_str());
  ASSERT_EQ(truncate((sCut + ".mp4").c_str(), static_cast<off_t>(ullSize - 100)), 0);

  EXPECT_EQ(CMP4FileFormatWriter::CompleteOpenFile(vrxtest::Wide(sCut), vrxtest::Wide(sCut + ".mp4")),
            CMP4FileFormatWriter::OFC_COMPLETED);
  EXPECT_FALSE(Exists(sCut + ".open"));
  const std::string sMp4 = sCut + ".mp4";
  EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sMp4 + "' -f null - 2>&1"), "");
  EXPECT_EQ(Probe("-select_streams v -show_entries packet=flags -of csv=p=0 -read_intervals %+#1 '" + sMp4 + "'"),
            "K_");
  // The pictures are those of the closed file, less its last ones.
  const std::string sFrames = "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '";
  const int iCut = std::atoi(Probe(sFrames + sMp4 + "'").c_str());
  EXPECT_GT(iCut, 50);
  EXPECT_LT(iCut, std::atoi(Probe(sFrames + sClosed + ".mp4'").c_str()));
  // The index ends with its end record now: a second pass changes nothing.
  const std::string sBefore = vrxtest::ReadFile(sMp4);
  EXPECT_EQ(CMP4FileFormatWriter::CompleteOpenFile(vrxtest::Wide(sCut), vrxtest::Wide(sMp4)),
            CMP4FileFormatWriter::OFC_ALREADY_WHOLE);
  EXPECT_EQ(vrxtest::ReadFile(sMp4), sBefore);
}

TEST_F(Mp4OpenFile, WhatCannotBeCompletedIsDamagedAndLeftAsItWas) {
  vrxtest::TempDir dir;
  struct SCase {
    const char* szName;
    size_t nUnits;
    bool bCutRecord;
    const wchar_t* wszKey;
  } aCases[] = {
      {"before_the_first_picture", 2, false, L""},
      {"record_cut_short", 450, true, L""},
      {"scrambled", 450, false, L"secret"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    const std::string sBase = dir.File(c.szName);
    Write(sBase, c.nUnits, false, c.wszKey);
    ASSERT_TRUE(Exists(sBase + ".open"));
    if (c.bCutRecord) {
      ASSERT_EQ(truncate((sBase + ".open").c_str(), 20), 0);
    }
    const std::string sMedia = vrxtest::ReadFile(sBase + ".mp4");
    EXPECT_EQ(CMP4FileFormatWriter::CompleteOpenFile(vrxtest::Wide(sBase), vrxtest::Wide(sBase + ".mp4")),
              CMP4FileFormatWriter::OFC_DAMAGED);
    EXPECT_EQ(vrxtest::ReadFile(sBase + ".mp4"), sMedia);
    EXPECT_TRUE(Exists(sBase + ".open"));
  }
}
