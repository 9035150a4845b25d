// The media recorder: ffmpeg-made streams recorded into chains of MP4 files
// and checked with ffprobe and ffmpeg; the cut rules, names, gaps in the
// packet numbers and the description of each file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/FileSystem.h"
#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecordersCollection.h"
#include "support/recording/mp4_test_support.h"
#include "support/recording/recorder_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CFakeRecorderHub;

// The NAL type of a unit with its start code (3 or 4 bytes).
int NalType(const SMediaPacket& packet) {
  const int iHeader = packet.pData[2] == 1 ? 3 : 4;
  return packet.iDataLength > iHeader ? packet.pData[iHeader] & 0x1F : -1;
}

constexpr int DEVICE = 12;

// Streams shared by the tests of this file: made once.
class MediaRecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new vrxtest::TempDir();
    s_pLong = new vrxtest::SRecordedStreams();
    s_pShort = new vrxtest::SRecordedStreams();
    const std::string sLong = s_pDir->File("long"), sShort = s_pDir->File("short");
    vrxtest::RunTool({"/bin/mkdir", "-p", sLong, sShort});
    s_bMade = vrxtest::MakeRecordedStreams(sShort, 10, 160, 96, *s_pShort);
    s_bLongMade = false;
  }
  // The minute at 320x180 is most of what the suite's start would cost (each
  // test runs in a process of its own), and only the tests that cut and kill
  // long recordings use it: they make it on first use.
  static bool LongStreamsMade() {
    if (!s_bLongMade) s_bLongMade = vrxtest::MakeRecordedStreams(s_pDir->File("long"), 60, 320, 180, *s_pLong);
    return s_bLongMade;
  }
  static void TearDownTestSuite() {
    delete s_pLong;
    delete s_pShort;
    delete s_pDir;
  }

  void SetUp() override {
    ASSERT_TRUE(s_bMade);
    // A parameterised test's name holds a '/': one folder of its own still.
    std::string sName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(sName.begin(), sName.end(), '/', '_');
    m_wsRoot = L"/rec_" + vrxtest::Wide(sName) + L"/";
    m_sRoot = vrxtest::Narrow(mu::UnitPath(m_wsRoot));
    m_Config.m_wsRootDirectory = m_wsRoot;
    m_Config.m_eAudioVideoFileFormat = MFF_MP4;
    m_Config.m_eVideoFileFormat = MFF_MP4;
    m_Config.m_eAudioFileFormat = MFF_MP4;
    m_Hub.SetStatus(vrxtest::MakeDeviceStatus(DEVICE, 320, 180));
  }

  void UseStreams(const vrxtest::SRecordedStreams& streams) {
    m_Hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
  }

  CStickyPtr<CMediaRecorder> MakeRecorder(int iVideo, int iAudio) {
    CStickyPtr<CMediaRecorder> p(new AutoDeleteThreadObjectImpl<CMediaRecorder>());
    p->SetDeviceID(DEVICE);
    p->SetRecordingID(1);
    p->SetConfiguration(&m_Config);
    p->SetProtocolManagement(&m_Hub);
    p->SetVideoChannel(iVideo);
    p->SetAudioChannel(iAudio);
    p->SetOnline(true);
    return p;
  }

  // Every file of the recordings tree ending in sEnding, by path.
  std::vector<std::string> Recorded(const std::string& sEnding) const {
    std::vector<std::string> v;
    for (const std::string& s : vrxtest::SplitLines(
             vrxtest::ShellOutput("find '" + m_sRoot + "' -type f -name '*" + sEnding + "' 2>/dev/null | sort"))) {
      if (!s.empty()) v.push_back(s);
    }
    return v;
  }

  static std::string Probe(const std::string& sFile, const std::string& sArgs) {
    return vrxtest::ShellOutput("/usr/bin/ffprobe -v error " + sArgs + " '" + sFile + "'");
  }

  // The hash column of ffmpeg's framemd5 for one stream.
  static std::vector<std::string> FrameHashes(const std::string& sFile, const std::string& sStream, bool bCopy,
                                              const std::string& sExtra = std::string()) {
    std::vector<std::string> v;
    const std::string sOut = vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sFile + "' -map 0:" +
                                                  sStream + (bCopy ? " -c copy" : "") + sExtra + " -f framemd5 - 2>&1");
    for (const std::string& sLine : vrxtest::SplitLines(sOut)) {
      if (sLine.empty() || sLine[0] == '#') continue;
      // stream, dts, pts, duration, size, hash[, side data]
      size_t uAt = 0;
      for (int i = 0; i < 5 && uAt != std::string::npos; ++i) uAt = sLine.find(',', uAt + 1);
      if (uAt == std::string::npos) continue;
      const size_t uEnd = sLine.find(',', uAt + 1);
      v.push_back(sLine.substr(uAt + 1, uEnd == std::string::npos ? std::string::npos : uEnd - uAt - 1));
    }
    return v;
  }

  static vrxtest::TempDir* s_pDir;
  static vrxtest::SRecordedStreams* s_pLong;
  static vrxtest::SRecordedStreams* s_pShort;
  static bool s_bMade;
  static bool s_bLongMade;

  // The wall clock follows the stream: files cut seconds apart in stream
  // time get names seconds apart, as they would when recorded live.
  void FollowStream(const SMediaPacket& packet) {
    s_ullStreamClock = m_ullClockStart + packet.ullTimestamp / 1000000u;
  }
  static unsigned long long StreamClock() { return s_ullStreamClock; }
  static std::atomic<unsigned long long> s_ullStreamClock;
  unsigned long long m_ullClockStart = mu::GetCurrentUTCTime();

  std::wstring m_wsRoot;
  std::string m_sRoot;
  CMediaRecorderConfiguration m_Config;
  CFakeRecorderHub m_Hub;
};

vrxtest::TempDir* MediaRecorderTest::s_pDir = nullptr;
vrxtest::SRecordedStreams* MediaRecorderTest::s_pLong = nullptr;
vrxtest::SRecordedStreams* MediaRecorderTest::s_pShort = nullptr;
bool MediaRecorderTest::s_bMade = false;
bool MediaRecorderTest::s_bLongMade = false;
std::atomic<unsigned long long> MediaRecorderTest::s_ullStreamClock{0};

TEST_F(MediaRecorderTest, SixtySecondsCutEveryTenSecondsPlayWholeAndJoinWithoutGapOrOverlap) {
  ASSERT_TRUE(LongStreamsMade());
  UseStreams(*s_pLong);
  m_Config.m_iFileTimeSplitThreshold = 10;
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, 0);
  const vrxtest::SStreamPackets packets =
      vrxtest::MakePackets(vrxtest::Interleave(s_pLong->vVideo, s_pLong->vAudio), DEVICE);
  long long llGrowth = 0;
  mu::PFNWallClock pfnPrevious = mu::SetWallClockSource(&StreamClock);
  for (const SMediaPacket& packet : packets.vPackets) {
    FollowStream(packet);
    const int iResult = pRecorder->HandleMediaPacket(packet);
    ASSERT_GE(iResult, 0);
    llGrowth += iResult;
  }
  mu::SetWallClockSource(pfnPrevious);
  pRecorder->Close();

  const std::vector<std::string> vFiles = Recorded(".mp4");
  // Key frames every 2 s; a cut is due once a file passes 10 whole seconds,
  // so each file holds 12 s.
  ASSERT_EQ(vFiles.size(), 5u);
  long long llBytes = 0;
  std::vector<std::string> vVideoHashes, vAudioHashes;
  for (const std::string& sFile : vFiles) {
    SCOPED_TRACE(sFile);
    const std::string sName = sFile.substr(sFile.rfind('/') + 1);
    int iHour = -1, iMinute = -1, iSecond = -1, iDevice = 0, iChannel = -1;
    EXPECT_TRUE(CMediaRecorder::GetMediaInformationFromBaseFileName(
        vrxtest::Wide(sName.substr(0, sName.size() - 4)), iHour, iMinute, iSecond, iDevice, iChannel));
    EXPECT_EQ(sName.substr(8), "_0012_1.mp4");
    EXPECT_EQ(iDevice, DEVICE);
    EXPECT_EQ(iChannel, 0);
    llBytes += static_cast<long long>(mu::FileSize(sFile.c_str()));
    // Plays: ffmpeg decodes it without a complaint.
    EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sFile + "' -f null - 2>&1"), "");
    // Starts with a key frame.
    EXPECT_EQ(Probe(sFile, "-select_streams v -show_entries packet=flags -of csv=p=0 -read_intervals %+#1"),
              "K_");
    // Lasts its frame count, give or take a frame.
    const std::string sFrames = Probe(sFile, "-select_streams v -count_packets -show_entries stream=nb_read_packets "
                                             "-of csv=p=0");
    const std::string sDuration = Probe(sFile, "-select_streams v -show_entries stream=duration -of csv=p=0");
    ASSERT_FALSE(sFrames.empty());
    ASSERT_FALSE(sDuration.empty());
    EXPECT_NEAR(std::stod(sDuration), std::stoi(sFrames) * 0.04, 0.041);
    // Its description and index beside it.
    const std::string sBase = sFile.substr(0, sFile.size() - 4);
    EXPECT_EQ(vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sBase + ".mfd"}), 0);
    const std::string sDescription = vrxtest::ReadFile(sBase + ".mfd");
    EXPECT_EQ(sDescription.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_NE(sDescription.find(">.mp4<"), std::string::npos);
    EXPECT_NE(sDescription.find(">Mixed File<"), std::string::npos);
    EXPECT_NE(sDescription.find(">12<"), std::string::npos);
    const std::vector<vrxtest::SMifRecord> vRecords = vrxtest::ReadMifWithPython(sBase + ".mif");
    ASSERT_GT(vRecords.size(), 2u);
    EXPECT_EQ(vRecords.back().iChannel, SCT_END_OF_STREAM);
    for (size_t i = 0; i + 1 < vRecords.size(); ++i) {
      EXPECT_LE(vRecords[i].ullPosition + vRecords[i].dwSize, mu::FileSize(sFile.c_str()));
    }
    SMediaFileStatus status;
    ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sBase), status));
    EXPECT_EQ(status.m_eType, MFT_MIXED_FILE);
    EXPECT_EQ(status.m_iDeviceID, DEVICE);
    EXPECT_EQ(status.m_iVideoChannel, 0);
    EXPECT_EQ(status.m_iAudioChannel, 0);
    EXPECT_EQ(status.m_wsExtension, L".mp4");
    for (const std::string& s : FrameHashes(sFile, "v", false)) vVideoHashes.push_back(s);
    for (const std::string& s : FrameHashes(sFile, "a", true)) vAudioHashes.push_back(s);
  }
  // Every byte the recorder reported is in the files, which add only their
  // movie boxes, written at close.
  EXPECT_LE(llGrowth, llBytes);
  EXPECT_GT(llGrowth, llBytes * 9 / 10);
  // The source, frame for frame, no gap and no overlap.
  EXPECT_EQ(vVideoHashes, FrameHashes(s_pLong->sH264Path, "v", false));
  EXPECT_EQ(vAudioHashes, FrameHashes(s_pLong->sAdtsPath, "a", true, " -bsf:a aac_adtstoasc"));
}

TEST_F(MediaRecorderTest, AKilledRecorderLeavesWholeFilesAndABackedIndex) {
  ASSERT_TRUE(LongStreamsMade());
  UseStreams(*s_pLong);
  m_Config.m_iFileTimeSplitThreshold = 10;
  const vrxtest::SStreamPackets packets =
      vrxtest::MakePackets(vrxtest::Interleave(s_pLong->vVideo, s_pLong->vAudio), DEVICE);
  int aPipe[2];
  ASSERT_EQ(pipe(aPipe), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The recorder process: records 30 s, says so, and waits to be killed
    // in the middle of its third file.
    close(aPipe[0]);
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, 0);
    mu::SetWallClockSource(&StreamClock);
    for (const SMediaPacket& packet : packets.vPackets) {
      if (packet.ullTimestamp > 31000000) break;
      FollowStream(packet);
      if (pRecorder->HandleMediaPacket(packet) < 0) _exit(1);
    }
    const char c = 'r';
    if (write(aPipe[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(aPipe[1]);
  char c = 0;
  ASSERT_EQ(read(aPipe[0], &c, 1), 1);
  close(aPipe[0]);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(iStatus));

  const std::vector<std::string> vFiles = Recorded(".mp4");
  ASSERT_EQ(vFiles.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(vFiles[i]);
    EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + vFiles[i] + "' -f null - 2>&1"), "");
    EXPECT_EQ(Probe(vFiles[i], "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0"),
              "300");
  }
  // The cut file: its index, read by an independent reader, points only at
  // media data that is there (the last record may have been cut short).
  const std::string sCut = vFiles[2];
  const std::vector<vrxtest::SMifRecord> vRecords =
      vrxtest::ReadMifWithPython(sCut.substr(0, sCut.size() - 4) + ".mif");
  ASSERT_GT(vRecords.size(), 100u);
  const unsigned long long ullMedia = mu::FileSize(sCut.c_str());
  for (size_t i = 0; i + 1 < vRecords.size(); ++i) {
    EXPECT_LE(vRecords[i].ullPosition + vRecords[i].dwSize, ullMedia) << i;
    EXPECT_NE(vRecords[i].iChannel, SCT_END_OF_STREAM);
  }
}

// Stream seconds after which the recorder dies; -1: at its close. Five at a
// time in a test, so that the four groups go side by side in a test run.
constexpr double kKillMoments[] = {0.0,   0.02, 0.5,  3.3,  7.9,  11.96, 12.0, 12.04, 15.5,  19.99,
                                   23.96, 24.0, 24.1, 27.7, 30.0, 35.96, 36.0, 38.5,  39.96, -1};
constexpr size_t kKillMomentsPerTest = 5;
class MediaRecorderKills : public MediaRecorderTest, public ::testing::WithParamInterface<size_t> {};

// Killed at twenty moments of 40 s recorded in 10 s files (the first key
// frame, inside each file, at the cuts, at the close), the recording's
// files are completed as the next start does it: each then plays from a key
// frame, together they hold the source's pictures with at most the last
// second missing, and a file that could not be completed reads as damaged.
TEST_P(MediaRecorderKills, KilledAtAnyMomentEveryFileIsCompletedWithAtMostTheLastSecondLost) {
  ASSERT_TRUE(LongStreamsMade());
  UseStreams(*s_pLong);
  m_Config.m_iFileTimeSplitThreshold = 10;
  const vrxtest::SStreamPackets packets =
      vrxtest::MakePackets(vrxtest::Interleave(s_pLong->vVideo, s_pLong->vAudio), DEVICE);
  const uint64_t ullBase = 1000000, ullEnd = ullBase + 40000000;
  const std::vector<std::string> vSource = FrameHashes(s_pLong->sH264Path, "v", false);
  ASSERT_EQ(vSource.size(), 1500u);
  for (size_t iMoment = GetParam() * kKillMomentsPerTest; iMoment < (GetParam() + 1) * kKillMomentsPerTest; ++iMoment) {
    const double dMoment = kKillMoments[iMoment];
    SCOPED_TRACE("killed at " + std::to_string(dMoment) + " s");
    const std::wstring wsRoot = m_wsRoot + L"k" + std::to_wstring(iMoment) + L"/";
    m_Config.m_wsRootDirectory = wsRoot;
    const std::string sRoot = vrxtest::Narrow(mu::UnitPath(wsRoot));
    const uint64_t ullKill = dMoment < 0 ? ullEnd : ullBase + static_cast<uint64_t>(dMoment * 1000000.0 + 0.5);
    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(aPipe[0]);
      CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, 0);
      mu::SetWallClockSource(&StreamClock);
      for (const SMediaPacket& packet : packets.vPackets) {
        if (packet.ullTimestamp >= ullEnd) break;
        if (packet.ullTimestamp > ullKill) raise(SIGKILL);
        FollowStream(packet);
        if (pRecorder->HandleMediaPacket(packet) < 0) _exit(1);
      }
      // At the close the parent kills it, while the movie box is being
      // made or just after.
      const char c = 'c';
      if (write(aPipe[1], &c, 1) != 1) _exit(1);
      pRecorder->Close();
      for (;;) pause();
    }
    close(aPipe[1]);
    char c = 0;
    if (dMoment < 0) {
      ASSERT_EQ(read(aPipe[0], &c, 1), 1);
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    close(aPipe[0]);
    ASSERT_TRUE(WIFSIGNALED(iStatus));

    // The pictures handed over before the kill.
    size_t nSent = 0;
    uint64_t ullLastPicture = 0;
    for (const SMediaPacket& packet : packets.vPackets) {
      if (packet.ullTimestamp > ullKill || packet.ullTimestamp >= ullEnd) break;
      if (packet.eChannelType == SCT_VIDEO && (NalType(packet) == 1 || NalType(packet) == 5) &&
          (nSent == 0 || packet.ullTimestamp != ullLastPicture)) {
        ++nSent;
        ullLastPicture = packet.ullTimestamp;
      }
    }

    const SOpenFilesCompletion done = CMediaRecorder::CompleteFilesLeftOpen(wsRoot, nullptr);
    EXPECT_EQ(vrxtest::ShellOutput("find '" + sRoot + "' -name '*.open' 2>/dev/null"), "");
    std::vector<std::string> vHashes;
    int iDamaged = 0;
    for (const std::string& sFile : vrxtest::SplitLines(
             vrxtest::ShellOutput("find '" + sRoot + "' -type f -name '*.mp4' 2>/dev/null | sort"))) {
      if (sFile.empty()) continue;
      SCOPED_TRACE(sFile);
      const std::string sBase = sFile.substr(0, sFile.size() - 4);
      SMediaFileStatus status;
      ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sBase), status));
      if (status.m_bDamaged) {
        // Only a file cut before its first picture cannot be completed.
        ++iDamaged;
        const std::vector<vrxtest::SMifRecord> vRecords = vrxtest::ReadMifWithPython(sBase + ".mif");
        for (const vrxtest::SMifRecord& record : vRecords) EXPECT_NE(record.iChannel, SCT_VIDEO);
        continue;
      }
      EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sFile + "' -f null - 2>&1"), "");
      EXPECT_EQ(Probe(sFile, "-select_streams v -show_entries packet=flags -of csv=p=0 -read_intervals %+#1"),
                "K_");
      const std::vector<vrxtest::SMifRecord> vRecords = vrxtest::ReadMifWithPython(sBase + ".mif");
      ASSERT_FALSE(vRecords.empty());
      EXPECT_EQ(vRecords.back().iChannel, SCT_END_OF_STREAM);
      for (const std::string& sHash : FrameHashes(sFile, "v", false)) vHashes.push_back(sHash);
    }
    EXPECT_EQ(done.iDamaged, iDamaged);
    // What is on the disk is the source from its start, without a gap, and
    // at most one second (25 pictures) short of what was sent.
    ASSERT_LE(vHashes.size(), nSent);
    EXPECT_LE(nSent - vHashes.size(), 25u) << nSent << " sent";
    EXPECT_TRUE(std::equal(vHashes.begin(), vHashes.end(), vSource.begin()));
  }
}
static_assert(std::size(kKillMoments) % kKillMomentsPerTest == 0, "whole groups of moments");
INSTANTIATE_TEST_SUITE_P(Moments, MediaRecorderKills,
                         ::testing::Range<size_t>(0, std::size(kKillMoments) / kKillMomentsPerTest));

// The recording control completes what a killed recorder left open when it
// gets its recordings root, as the unit does at start; a file cut before its
// first picture reads as damaged from then on and goes with its companions.
TEST_F(MediaRecorderTest, TheControlCompletesFilesLeftOpenWhenItGetsItsRoot) {
  ASSERT_TRUE(LongStreamsMade());
  UseStreams(*s_pLong);
  m_Config.m_iFileTimeSplitThreshold = 10;
  const vrxtest::SStreamPackets packets =
      vrxtest::MakePackets(vrxtest::Interleave(s_pLong->vVideo, s_pLong->vAudio), DEVICE);
  // Killed 3 s into its second file; then a recording of its own killed
  // as its first picture came, before that picture's sample was complete.
  for (const uint64_t ullKill : {16000000ULL, 13000001ULL}) {
    const bool bLate = ullKill < 16000000ULL;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (bLate) m_ullClockStart += 1000;  // names of their own
      CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, 0);
      mu::SetWallClockSource(&StreamClock);
      for (const SMediaPacket& packet : packets.vPackets) {
        if (packet.ullTimestamp > ullKill) raise(SIGKILL);
        if (bLate && packet.ullTimestamp < 13000000ULL) continue;
        FollowStream(packet);
        if (pRecorder->HandleMediaPacket(packet) < 0) _exit(1);
      }
      _exit(2);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(iStatus));
  }
  ASSERT_EQ(Recorded(".open").size(), 2u);

  CStickyPtr<CMediaRecordersCollection> pControl(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
  pControl->SetRecorderHub(&m_Hub);
  pControl->SetRootDirectory(m_wsRoot);
  EXPECT_TRUE(Recorded(".open").empty());
  const std::vector<std::string> vDamaged = Recorded(".damaged");
  ASSERT_EQ(vDamaged.size(), 1u);
  int iWhole = 0;
  for (const std::string& sFile : Recorded(".mp4")) {
    SCOPED_TRACE(sFile);
    const std::string sBase = sFile.substr(0, sFile.size() - 4);
    SMediaFileStatus status;
    ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sBase), status));
    EXPECT_EQ(status.m_bDamaged, sBase + ".damaged" == vDamaged[0]);
    if (status.m_bDamaged) continue;
    ++iWhole;
    EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sFile + "' -f null - 2>&1"), "");
  }
  EXPECT_EQ(iWhole, 2);
  // Deleting the damaged recording takes its record along.
  const std::string sBase = vDamaged[0].substr(0, vDamaged[0].size() - 8);
  const std::string sFolder = sBase.substr(0, sBase.rfind('/'));
  const std::wstring wsRelative = vrxtest::Wide(sFolder.substr(m_sRoot.size()));
  EXPECT_TRUE(CMediaRecorder::DeleteMediaFiles(vrxtest::Wide(m_sRoot), wsRelative,
                                               vrxtest::Wide(sBase.substr(sFolder.size() + 1))));
  EXPECT_TRUE(Recorded(".damaged").empty());
  pControl->ReleaseAllResources();
}

TEST_F(MediaRecorderTest, ALostVideoPacketSkipsVideoUntilTheNextKeyFrame) {
  UseStreams(*s_pShort);
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  // Drop the unit of frame 60 (GOPs of 50 frames: frames 60..99 go too).
  size_t uDropped = packets.vPackets.size();
  int iSlices = 0;
  for (size_t i = 0; i < packets.vPackets.size(); ++i) {
    const int iType = NalType(packets.vPackets[i]);
    if ((iType == 1 || iType == 5) && iSlices++ == 60) {
      uDropped = i;
      break;
    }
  }
  ASSERT_LT(uDropped, packets.vPackets.size());
  // The dropped picture and the ones after it up to the next key frame are
  // lost; everything else is there.
  int iLost = 0, iPictures = 0;
  bool bLosing = false;
  for (size_t i = 0; i < packets.vPackets.size(); ++i) {
    const int iType = NalType(packets.vPackets[i]);
    if (iType == 5) bLosing = false;
    if (i == uDropped) bLosing = true;
    if (iType == 1 || iType == 5) {
      ++iPictures;
      if (bLosing) ++iLost;
    }
  }
  ASSERT_GT(iLost, 1);
  for (size_t i = 0; i < packets.vPackets.size(); ++i) {
    if (i != uDropped) {
      ASSERT_GE(pRecorder->HandleMediaPacket(packets.vPackets[i]), 0);
    }
  }
  pRecorder->Close();
  const std::vector<std::string> vFiles = Recorded(".mp4");
  ASSERT_EQ(vFiles.size(), 1u);
  EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + vFiles[0] + "' -f null - 2>&1"), "");
  EXPECT_EQ(Probe(vFiles[0], "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0"),
            std::to_string(iPictures - iLost));
}

// A gap between two pictures that an entry of the file's time table
// (microseconds, 32 bits that players read as signed) cannot hold ends the
// file before it; the next file begins at the next key frame. A gap that
// just fits stays in one file, to the microsecond.
TEST_F(MediaRecorderTest, AGapTooLongForTheTimeTableEndsTheFileBeforeIt) {
  struct SCase {
    int iPicture;            // the gap falls before this picture (GOPs of 50)
    uint64_t ullGap;         // microseconds between it and the one before
    std::vector<int> vFiles;  // pictures per file
    bool bWallClockStill = false;  // the unit's clock stays in the file's second
  };
  const SCase aCases[] = {
      {100, 0x7FFFFFFFULL, {250}},  // readers take the entry as signed: the most that plays
      {100, 0x80000000ULL, {100, 150}},
      {100, 0x100000001ULL, {100, 150}},
      {120, 0x100000001ULL, {120, 100}},  // the pictures up to key frame 150 cannot be decoded
      // A next file would replace this one: what follows the gap waits for
      // the next second (here it never comes) and the file stays whole.
      {100, 0x100000001ULL, {100}, true},
  };
  UseStreams(*s_pShort);
  for (const SCase& c : aCases) {
    SCOPED_TRACE("gap of " + std::to_string(c.ullGap) + " us before picture " + std::to_string(c.iPicture));
    vrxtest::RunTool({"/bin/rm", "-rf", m_sRoot});
    vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
    // The first packet of the picture (its parameter sets come first) and
    // the picture before it.
    size_t uFrom = packets.vPackets.size();
    uint64_t ullBefore = 0;
    int iSlices = 0;
    for (size_t i = 0; i < packets.vPackets.size() && uFrom == packets.vPackets.size(); ++i) {
      const int iType = NalType(packets.vPackets[i]);
      if (iType != 1 && iType != 5) continue;
      if (iSlices == c.iPicture - 1) ullBefore = packets.vPackets[i].ullTimestamp;
      if (iSlices++ == c.iPicture) {
        uFrom = i;
        while (uFrom > 0 && packets.vPackets[uFrom - 1].ullTimestamp == packets.vPackets[i].ullTimestamp) --uFrom;
      }
    }
    ASSERT_LT(uFrom, packets.vPackets.size());
    const uint64_t ullShift = c.ullGap - (packets.vPackets[uFrom].ullTimestamp - ullBefore);
    for (size_t i = uFrom; i < packets.vPackets.size(); ++i) packets.vPackets[i].ullTimestamp += ullShift;

    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
    mu::PFNWallClock pfnPrevious = mu::SetWallClockSource(&StreamClock);
    s_ullStreamClock = m_ullClockStart;
    for (const SMediaPacket& packet : packets.vPackets) {
      if (!c.bWallClockStill) FollowStream(packet);
      ASSERT_GE(pRecorder->HandleMediaPacket(packet), 0);
    }
    mu::SetWallClockSource(pfnPrevious);
    pRecorder->Close();

    const std::vector<std::string> vFiles = Recorded(".mp4");
    ASSERT_EQ(vFiles.size(), c.vFiles.size());
    for (size_t f = 0; f < vFiles.size(); ++f) {
      SCOPED_TRACE(vFiles[f]);
      EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + vFiles[f] + "' -f null - 2>&1"), "");
      EXPECT_EQ(Probe(vFiles[f], "-select_streams v -show_entries packet=flags -of csv=p=0 -read_intervals %+#1"),
                "K_");
      EXPECT_EQ(Probe(vFiles[f], "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0"),
                std::to_string(c.vFiles[f]));
      const std::vector<std::string> vTimes =
          vrxtest::SplitLines(Probe(vFiles[f], "-select_streams v -show_entries packet=pts_time -of csv=p=0"));
      ASSERT_GE(vTimes.size(), static_cast<size_t>(c.vFiles[f]));
      const std::string sDuration = Probe(vFiles[f], "-select_streams v -show_entries stream=duration -of csv=p=0");
      ASSERT_FALSE(sDuration.empty());
      if (c.vFiles.size() == 1 && !c.bWallClockStill) {
        // The gap as it was, to the microsecond, in the middle of the file.
        const double dGap = std::stod(vTimes[static_cast<size_t>(c.iPicture)]) -
                            std::stod(vTimes[static_cast<size_t>(c.iPicture - 1)]);
        EXPECT_NEAR(dGap, static_cast<double>(c.ullGap) / 1e6, 2e-6);
        EXPECT_NEAR(std::stod(sDuration), 250 * 0.04 - 0.04 + static_cast<double>(c.ullGap) / 1e6, 0.041);
      } else {
        // No time jumps inside a file: each lasts its pictures.
        EXPECT_NEAR(std::stod(sDuration), c.vFiles[f] * 0.04, 0.041);
      }
    }
  }
}

TEST_F(MediaRecorderTest, ANewPacketNumberingFromZeroIsNoLoss) {
  UseStreams(*s_pShort);
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  // The producer starts afresh at the second GOP.
  int32_t iNumber = -1;
  int iSps = 0;
  for (SMediaPacket& packet : packets.vPackets) {
    if ((packet.dwFlags & 0x10) && (packet.dwFlags & 0x01) && packet.iDataLength > 0 &&
        NalType(packet) == 7 && ++iSps == 2) {
      iNumber = 0;
    }
    if (iNumber >= 0) packet.iPacketNumber = iNumber++;
    ASSERT_GE(pRecorder->HandleMediaPacket(packet), 0);
  }
  pRecorder->Close();
  const std::vector<std::string> vFiles = Recorded(".mp4");
  ASSERT_EQ(vFiles.size(), 1u);
  EXPECT_EQ(Probe(vFiles[0], "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0"),
            "250");
}

// Feeds the first GOP of the short stream with its time stamps shifted.
int FeedGop(CMediaRecorder& recorder, const vrxtest::SStreamPackets& packets, uint64_t ullShift, int32_t& iNumber) {
  int iWritten = 0;
  int iSps = 0;
  for (SMediaPacket packet : packets.vPackets) {
    if (NalType(packet) == 7 && ++iSps == 2) break;
    packet.ullTimestamp += ullShift;
    packet.iPacketNumber = ++iNumber;
    if (recorder.HandleMediaPacket(packet) < 0) return -1;
    ++iWritten;
  }
  return iWritten;
}

TEST_F(MediaRecorderTest, TheTimeThresholdCountsWholeSecondsFromTheFilesFirstPacket) {
  UseStreams(*s_pShort);
  m_Config.m_iFileTimeSplitThreshold = 60;
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  int32_t iNumber = 0;
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 0, iNumber), 0);
  // 60.9 s after the first packet: not past 60 whole seconds.
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 60900000, iNumber), 0);
  EXPECT_EQ(Recorded(".mif").size(), 1u);
  // A packet earlier than the first never cuts.
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 0, iNumber), 0);
  EXPECT_EQ(Recorded(".mif").size(), 1u);
  // 61.0 s after it: the parameter sets begin a new file. Names carry the
  // second, so the second file waits for the clock to move on.
  const std::wstring wsFirst = pRecorder->GetMediaFileName();
  mu::STimeComponents tcNow;
  mu::GetCurrentLocalTimeComponents(tcNow);
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    mu::STimeComponents tc;
    mu::GetCurrentLocalTimeComponents(tc);
    return !(tc == tcNow);
  }));
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 61000000, iNumber), 0);
  EXPECT_NE(pRecorder->GetMediaFileName(), wsFirst);
  pRecorder->Close();
  EXPECT_EQ(Recorded(".mif").size(), 2u);
}

TEST_F(MediaRecorderTest, EachClosedFileIsSignedByTheHubsServiceAsStored) {
  UseStreams(*s_pShort);
  m_Config.m_bSignFiles = true;
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  for (const bool bService : {true, false}) {
    vrxtest::RemoveTree(m_sRoot);
    vrxtest::CRecordingSignatureService service;
    m_Hub.m_pSignatureService = bService ? &service : nullptr;
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
    int32_t iNumber = 0;
    ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 0, iNumber), 0);
    pRecorder->Close();
    const std::vector<std::string> vMedia = Recorded(".mp4");
    ASSERT_EQ(vMedia.size(), 1u);
    const std::vector<std::string> vSigs = Recorded(".sig");
    if (!bService) {
      EXPECT_TRUE(vSigs.empty()) << "signed without a service";
      continue;
    }
    ASSERT_EQ(vSigs.size(), 1u);
    EXPECT_EQ(vSigs[0], vMedia[0].substr(0, vMedia[0].size() - 4) + ".sig");
    // The bytes signed are the file as it stays on the disk.
    EXPECT_EQ(service.m_sSigned, vrxtest::ReadFile(vMedia[0]));
    EXPECT_EQ(vrxtest::ReadFile(vSigs[0]), "sig:" + std::to_string(service.m_sSigned.size()));
  }
  m_Hub.m_pSignatureService = nullptr;
}

TEST_F(MediaRecorderTest, AudioOnlyCutsAtTheFirstPacketPastTheSizeThreshold) {
  UseStreams(*s_pShort);
  m_Config.m_llFileSizeSplitThreshold = 20000;
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(-1, 0);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vAudio, DEVICE);
  std::vector<std::wstring> vNames;
  for (size_t i = 0; i < 200; ++i) {
    ASSERT_GE(pRecorder->HandleMediaPacket(packets.vPackets[i]), 0);
    if (vNames.empty() || vNames.back() != pRecorder->GetMediaFileName()) {
      vNames.push_back(pRecorder->GetMediaFileName());
      // A new file each second at most: wait for the clock to move on.
      mu::STimeComponents tcNow;
      mu::GetCurrentLocalTimeComponents(tcNow);
      ASSERT_TRUE(vrxtest::WaitUntil([&] {
        mu::STimeComponents tc;
        mu::GetCurrentLocalTimeComponents(tc);
        return !(tc == tcNow);
      }));
    }
  }
  pRecorder->Close();
  const std::vector<std::string> vFiles = Recorded(".mp4");
  ASSERT_GE(vFiles.size(), 2u);
  for (size_t i = 0; i + 1 < vFiles.size(); ++i) {
    // Each file passes the threshold by less than one AAC frame.
    EXPECT_LT(mu::FileSize(vFiles[i].c_str()), 20000u + 1000u);
  }
  EXPECT_NE(vrxtest::ReadFile(vFiles[0].substr(0, vFiles[0].size() - 4) + ".mfd").find(">Audio File<"),
            std::string::npos);
}

TEST_F(MediaRecorderTest, PacketsOfOtherDevicesChannelsOrKindsChangeNothing) {
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  const unsigned char ab[8] = {0, 0, 0, 1, 0x67, 1, 2, 3};
  SMediaPacket packet;
  packet.iDeviceID = DEVICE;
  packet.eChannelType = SCT_VIDEO;
  packet.iChannel = 0;
  packet.dwFlags = 0x13;
  packet.pData = ab;
  packet.iDataLength = 8;
  packet.ullTimestamp = 1000000;
  SMediaPacket other = packet;
  other.iDeviceID = DEVICE + 1;
  EXPECT_EQ(pRecorder->HandleMediaPacket(other), 0);
  other = packet;
  other.iChannel = 1;
  EXPECT_EQ(pRecorder->HandleMediaPacket(other), 0);
  other = packet;
  other.eChannelType = SCT_AUDIO;
  EXPECT_EQ(pRecorder->HandleMediaPacket(other), 0);
  // Nothing seen: any packet is still a clean point.
  other.eChannelType = SCT_VIDEO;
  other.dwFlags = 0x03;
  EXPECT_TRUE(pRecorder->IsPrevFileCloseRecommended(other));
  EXPECT_TRUE(Recorded(".mfd").empty());
  char ac[256];
  const int iLength = pRecorder->ReportState(ac, sizeof(ac));
  EXPECT_EQ(std::string(ac, static_cast<size_t>(iLength)),
            "Recorder dev=12 vid=0 aud=-1 online=1 create-failed=0 rec1=0 closef=0\r\n");
}

unsigned long long s_ullFixedClock = 0;
unsigned long long FixedClock() { return s_ullFixedClock; }

// Sets the wall clock to a local time for the scope.
class CLocalClock {
 public:
  explicit CLocalClock(const mu::STimeComponents& tc) {
    mu::SetLocalTimeComponents(s_ullFixedClock, tc);
    m_pfnPrevious = mu::SetWallClockSource(&FixedClock);
  }
  ~CLocalClock() { mu::SetWallClockSource(m_pfnPrevious); }

 private:
  mu::PFNWallClock m_pfnPrevious = nullptr;
};

struct SNameCase {
  const wchar_t* wszDevice;
  const wchar_t* wszChannel;
  bool bNames;
  const char* szExpected;
};

TEST_F(MediaRecorderTest, BaseNamesFromTheClockTheDeviceAndTheChannel) {
  UseStreams(*s_pShort);
  const std::wstring wsLong(130, L'x');
  const SNameCase aCases[] = {
      {L"Car 7", L"Front", true, "14_05_09_Car_7_Front"},
      {L"Car 7", L"", true, "14_05_09_Car_7_1"},
      {L"", L"Front", true, "14_05_09_12_Front"},
      {L"../up/", L"a\x01z", true, "14_05_09____up__a_z"},
      {wsLong.c_str(), L"Front", true, "14_05_09_0012_1"},
      {L"Car 7", L"Front", false, "14_05_09_0012_1"},
  };
  CLocalClock clock(mu::STimeComponents(2014, 3, 15, 14, 5, 9));
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  for (const SNameCase& c : aCases) {
    SCOPED_TRACE(c.szExpected);
    CCaptureDeviceStatus status = vrxtest::MakeDeviceStatus(DEVICE);
    status.m_wsName = c.wszDevice;
    status.m_vVideoChannels[0].m_wsName = c.wszChannel;
    m_Hub.SetStatus(status);
    m_Config.m_bUseNamesInFiles = c.bNames;
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
    ASSERT_GT(pRecorder->HandleMediaPacket(packets.vPackets[0]), 0);
    EXPECT_EQ(vrxtest::Narrow(pRecorder->GetMediaFileName()), std::string(c.szExpected) + ".mp4");
    EXPECT_EQ(vrxtest::Narrow(pRecorder->GetFileDirectory()), "2014/03 March/15");
    EXPECT_TRUE(pRecorder->IsWritingFile(L"2014\\03 march\\15", vrxtest::Wide(std::string(c.szExpected) + ".mif")));
    pRecorder->Close();
    // Cases that share a name each make their file: a taken name waits.
    std::filesystem::remove_all(m_sRoot + "/2014");
  }
}

TEST_F(MediaRecorderTest, ACutWithinTheFilesOwnSecondWaitsForTheNextSecond) {
  UseStreams(*s_pShort);
  m_Config.m_llFileSizeSplitThreshold = 2000;
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  mu::STimeComponents tc(2014, 3, 15, 14, 5, 9);
  CLocalClock clock(tc);
  int32_t iNumber = 0;
  // Far past the threshold, all in one second: one file, nothing replaced.
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 0, iNumber), 0);
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 2000000, iNumber), 0);
  EXPECT_EQ(Recorded(".mp4").size(), 1u);
  // A second later the next parameter sets begin the next file.
  tc.m_iSecond = 10;
  mu::SetLocalTimeComponents(s_ullFixedClock, tc);
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 4000000, iNumber), 0);
  pRecorder->Close();
  const std::vector<std::string> vFiles = Recorded(".mp4");
  ASSERT_EQ(vFiles.size(), 2u);
  EXPECT_EQ(Probe(vFiles[0], "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0"),
            "100");
}

// A file is never replaced by the next of its name: after a close within
// its own second (a new configuration; a stop does the same) the packets of
// that second wait. After the unit's last close (it ends, or formats its
// storage) no file begins at all until the configuration is applied again.
TEST_F(MediaRecorderTest, AClosedFileIsNotReplacedAndTheLastCloseBeginsNoFile) {
  struct SCase {
    const char* szName;
    bool bFinal;
    int iSecondAfter;  // of the packets that follow the close
  };
  UseStreams(*s_pShort);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  const std::string sProbe = "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0";
  for (const SCase& c : {SCase{"a new configuration", false, 9}, SCase{"the last close", true, 12}}) {
    SCOPED_TRACE(c.szName);
    std::filesystem::remove_all(m_sRoot + "/2014");
    CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
    mu::STimeComponents tc(2014, 3, 15, 14, 5, 9);
    CLocalClock clock(tc);
    int32_t iNumber = 0;
    ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 0, iNumber), 0);
    if (c.bFinal) pRecorder->CloseInternalFiles(true);
    else pRecorder->HandleConfigurationChange();
    tc.m_iSecond = c.iSecondAfter;
    mu::SetLocalTimeComponents(s_ullFixedClock, tc);
    ASSERT_GE(FeedGop(*pRecorder.Get(), packets, 2000000, iNumber), 0);
    std::vector<std::string> vFiles = Recorded(".mp4");
    ASSERT_EQ(vFiles.size(), 1u);
    EXPECT_EQ(Probe(vFiles[0], sProbe), "50");
    // A later second, and for the last close the configuration again.
    if (c.bFinal) pRecorder->HandleConfigurationChange();
    tc.m_iSecond = c.iSecondAfter + 1;
    mu::SetLocalTimeComponents(s_ullFixedClock, tc);
    ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 4000000, iNumber), 0);
    pRecorder->Close();
    vFiles = Recorded(".mp4");
    ASSERT_EQ(vFiles.size(), 2u);
    for (const std::string& sFile : vFiles) EXPECT_EQ(Probe(sFile, sProbe), "50") << sFile;
  }
}

TEST_F(MediaRecorderTest, AClockBefore2013MakesNoFile) {
  CLocalClock clock(mu::STimeComponents(2012, 12, 31, 23, 59, 59));
  UseStreams(*s_pShort);
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(pRecorder->HandleMediaPacket(packets.vPackets[i]), -1);
  EXPECT_TRUE(Recorded(".mfd").empty());
  // An unknown device neither: the hub has no records of it.
}

TEST_F(MediaRecorderTest, ANewImageSizeClosesTheFileAtTheNextParameterSets) {
  UseStreams(*s_pShort);
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  int32_t iNumber = 0;
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 0, iNumber), 0);
  const std::wstring wsFirst = pRecorder->GetFilePathBase();
  m_Hub.SetStatus(vrxtest::MakeDeviceStatus(DEVICE, 640, 360));
  pRecorder->HandleDeviceStatusUpdate(vrxtest::MakeDeviceStatus(DEVICE, 640, 360));
  char ac[512];
  ASSERT_GT(pRecorder->ReportState(ac, sizeof(ac)), 0);
  EXPECT_NE(std::string(ac).find("closef=1"), std::string::npos);
  mu::STimeComponents tcNow;
  mu::GetCurrentLocalTimeComponents(tcNow);
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    mu::STimeComponents tc;
    mu::GetCurrentLocalTimeComponents(tc);
    return !(tc == tcNow);
  }));
  ASSERT_GT(FeedGop(*pRecorder.Get(), packets, 2000000, iNumber), 0);
  const std::wstring wsSecond = pRecorder->GetFilePathBase();
  ASSERT_NE(wsSecond, wsFirst);
  pRecorder->Close();
  EXPECT_NE(vrxtest::ReadFile(vrxtest::Narrow(wsSecond) + ".mfd").find("640"), std::string::npos);
  EXPECT_EQ(vrxtest::ReadFile(vrxtest::Narrow(wsFirst) + ".mfd").find("640"), std::string::npos);
}

TEST_F(MediaRecorderTest, TheFactoryGivesEachFormatItsWriter) {
  for (EMediaFileFormat e : {MFF_ANY, static_cast<EMediaFileFormat>(9)}) {
    EXPECT_EQ(CMediaRecorder::CreateFileFormatWriterObject(e), nullptr) << e;
  }
  for (EMediaFileFormat e : {MFF_RAW, MFF_FLV, MFF_AVI, MFF_MP4, MFF_WAV}) {
    CStickyPtr<CFileFormatStreamWriter> pWriter(CMediaRecorder::CreateFileFormatWriterObject(e));
    EXPECT_NE(pWriter.Get(), nullptr) << e;
  }
  // A video-only recording configured as WAV is written raw by codec: the
  // file is the elementary stream from the first packet on.
  UseStreams(*s_pShort);
  m_Config.m_eVideoFileFormat = MFF_WAV;
  CStickyPtr<CMediaRecorder> pRecorder = MakeRecorder(0, -1);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_pShort->vVideo, DEVICE);
  EXPECT_GT(pRecorder->HandleMediaPacket(packets.vPackets[0]), 0);
  EXPECT_FALSE(pRecorder->IsCreateFailed());
  EXPECT_EQ(pRecorder->GetMediaFileName().substr(pRecorder->GetMediaFileName().size() - 5), L".H264");
  // A new configuration takes a writer of the new kind.
  m_Config.m_eVideoFileFormat = MFF_MP4;
  pRecorder->HandleConfigurationChange();
  EXPECT_GT(pRecorder->HandleMediaPacket(packets.vPackets[0]), 0);
  EXPECT_EQ(pRecorder->GetMediaFileName().substr(pRecorder->GetMediaFileName().size() - 4), L".mp4");
}

}  // namespace
