// Sections cut out of recorded MP4 files by time and by time stamp, read
// back with ffprobe; requests that name paths outside the storage area.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecorder.h"
#include "support/recording/recorder_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The number comes back zero-padded to four digits in file names, as in 14_05_09_0012_1. Requests
// use it as the source device, while their own m_iDeviceID is 3, so an answer that mixed up the
// two would be noticed.
constexpr int DEVICE = 12;

// The time stands still until it is set again, so the recording's name and start time depend only
// on the value set before the packets are fed.
unsigned long long s_ullClock = 0;
unsigned long long FixedClock() { return s_ullClock; }

class MediaSectionTest : public ::testing::Test {
 protected:
  // One 20 s recording made at 2014/03/15 14:05:09, its index last
  // modified 20 s after its status change.
  static void SetUpTestSuite() {
    // Lives for the whole suite, since all tests cut from the same recording; TearDownTestSuite
    // deletes it.
    s_pDir = new vrxtest::TempDir();
    vrxtest::SRecordedStreams streams;
    // On failure s_bMade stays false and SetUp then fails each test, so none goes on to look for a
    // recording that was not made.
    s_bMade = vrxtest::MakeRecordedStreams(s_pDir->Path(), 20, 160, 96, streams);
    if (!s_bMade) return;
    s_Config.m_wsRootDirectory = L"/sections/";
    s_Config.m_eAudioVideoFileFormat = MFF_MP4;
    vrxtest::CFakeRecorderHub hub;
    hub.SetStatus(vrxtest::MakeDeviceStatus(DEVICE, 160, 96));
    hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
    mu::SetLocalTimeComponents(s_ullClock, mu::STimeComponents(2014, 3, 15, 14, 5, 9));
    // The previous source is kept so that it can be put back once the recorder is closed. The
    // fixed time is set before the switch, so no packet is stamped with zero.
    mu::PFNWallClock pfnPrevious = mu::SetWallClockSource(&FixedClock);
    {
      // The inner block drops this handle before the clock is switched back, while the hub,
      // declared outside, is still there.
      CStickyPtr<CMediaRecorder> p(new AutoDeleteThreadObjectImpl<CMediaRecorder>());
      p->SetDeviceID(DEVICE);
      p->SetConfiguration(&s_Config);
      p->SetProtocolManagement(&hub);
      p->SetVideoChannel(0);
      p->SetAudioChannel(0);
      for (const SMediaPacket& packet :
           vrxtest::MakePackets(vrxtest::Interleave(streams.vVideo, streams.vAudio), DEVICE).vPackets) {
        // A refused packet only clears the flag; the loop goes on so that Close and the restoring
        // of the clock are still reached.
        if (p->HandleMediaPacket(packet) < 0) s_bMade = false;
      }
      // Has to come before the touch below: a later write to the index would replace the
      // modification time set there.
      p->Close();
    }
    mu::SetWallClockSource(pfnPrevious);
    s_sFolder = vrxtest::Narrow(mu::UnitPath(std::wstring(L"/sections/2014/03 March/15")));
    // Needs the real time. touch can set the modification time, but the system stamps the status
    // change itself with the moment of the call, so the 20 s gap is made by moving the
    // modification time ahead of now.
    const long long llNow = static_cast<long long>(mu::GetCurrentUTCTime());
    s_bMade = s_bMade && vrxtest::RunTool({"/usr/bin/touch", "-m", "-d", "@" + std::to_string(llNow + 20),
                                           s_sFolder + "/14_05_09_0012_1.mif"}) == 0;
  }
  static void TearDownTestSuite() { delete s_pDir; }

  void SetUp() override { ASSERT_TRUE(s_bMade); }
  // The quotes keep the blank in "03 March" together, and the pattern stands outside them so that
  // the shell expands it. Tests that count sections rely on starting with none.
  void TearDown() override { vrxtest::RunShell("rm -f '" + s_sFolder + "'/Section_*"); }

  // A request that is not yet complete: the time stamp of -1 means none is given, and each test
  // adds a time or a time stamp. Chain 9, device 3 and index 4 are arbitrary values that
  // CheckSection expects back unchanged.
  static SCaptureDeviceCommand Request() {
    SCaptureDeviceCommand command;
    command.m_eType = SCaptureDeviceCommand::CMD_CLONE_MEDIA_SECTION;
    command.m_iSourceDeviceID = DEVICE;
    command.m_iDeviceID = 3;
    command.m_iIndex = 4;
    command.m_wsMonitorsChain = L"9";
    command.m_llTimestamp = -1;
    command.m_iTime = 6;
    command.m_eStorageSource = FTC_RECORDING;
    return command;
  }

  // sArgs goes into the shell command unquoted so that it can hold several options; only the file
  // name is quoted, because of the blank in its folder.
  static std::string Probe(const std::string& sFile, const std::string& sArgs) {
    return vrxtest::ShellOutput("/usr/bin/ffprobe -v error " + sArgs + " '" + sFile + "'");
  }

  // The section named in the answer: read by ffprobe, from a key frame,
  // of the asked length within a second.
  static void CheckSection(const SMonitorMessage& answer, int iSeconds) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(answer.m_iType, SMonitorMessage::MMT_NEW_MEDIA_SECTION);
    EXPECT_EQ(answer.m_wsDirectory, L"2014/03 March/15");
    EXPECT_EQ(answer.m_wsMediaFileExtension, L".mp4");
    EXPECT_EQ(answer.m_wsMonitorsChain, L"9");
    EXPECT_EQ(answer.m_iDeviceID, 3);
    EXPECT_EQ(answer.m_iIndex, 4);
    const std::string sBase = s_sFolder + "/" + vrxtest::Narrow(answer.m_wsName);
    const std::string sFile = sBase + ".mp4";
    // Decodes the whole file and throws the result away. Errors are joined to the output, so an
    // empty text means that every packet could be decoded.
    EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sFile + "' -f null - 2>&1"), "");
    // The interval limits reading to the first packet; the K in its flags marks a key frame,
    // without which a player could not start decoding there.
    EXPECT_EQ(Probe(sFile, "-select_streams v -show_entries packet=flags -of csv=p=0 -read_intervals %+#1"), "K_");
    const std::string sDuration = Probe(sFile, "-show_entries format=duration -of csv=p=0");
    // std::stod throws on an empty text, so a missing duration has to end the check here.
    ASSERT_FALSE(sDuration.empty());
    // For a request of 6 s anything from 5 to 7 s passes, which leaves room for a cut that has to
    // begin at a key frame.
    EXPECT_NEAR(std::stod(sDuration), iSeconds, 1.0);
    // With --noout only the exit code counts: it is 0 when the description is well-formed XML.
    EXPECT_EQ(vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sBase + ".mfd"}), 0);
    SMediaFileStatus status;
    // Takes the path without an extension. The description holds the recording device, 12, whereas
    // the answer carries the requester's 3.
    ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(vrxtest::Wide(sBase), status));
    EXPECT_EQ(status.m_wsStartTime, answer.m_wsStartingTime);
    EXPECT_EQ(status.m_iDeviceID, DEVICE);
  }

  static std::vector<std::string> Sections() {
    std::vector<std::string> v;
    // Counts files, not sections: one section adds an entry for each of its extensions. The 8 is
    // the length of "Section_".
    for (const std::string& s : vrxtest::SplitLines(vrxtest::ShellOutput("ls -1 '" + s_sFolder + "'"))) {
      if (s.compare(0, 8, "Section_") == 0) v.push_back(s);
    }
    return v;
  }

  static vrxtest::TempDir* s_pDir;
  static bool s_bMade;
  static CMediaRecorderConfiguration s_Config;
  static std::string s_sFolder;
};

vrxtest::TempDir* MediaSectionTest::s_pDir = nullptr;
bool MediaSectionTest::s_bMade = false;
CMediaRecorderConfiguration MediaSectionTest::s_Config;
std::string MediaSectionTest::s_sFolder;

TEST_F(MediaSectionTest, ByTime) {
  SCaptureDeviceCommand command = Request();
  command.m_wsTime = L"2014/03/15 14:05:14";
  SMonitorMessage answer;
  ASSERT_TRUE(CMediaRecorder::ExtractMediaSection(command, s_Config, answer));
  // The recording is found by time alone, as no name is given. The cut starts 5 s after 14:05:09,
  // and the new name takes that start time while keeping the device and the final number.
  EXPECT_EQ(answer.m_wsName, L"Section_14_05_14_0012_1");
  EXPECT_EQ(answer.m_wsStartingTime, L"2014/03/15 14:05:14");
  CheckSection(answer, 6);
  EXPECT_EQ(Sections().size(), 3u);
}

TEST_F(MediaSectionTest, ByTimestampAndByName) {
  SCaptureDeviceCommand command = Request();
  // In microseconds from the recording's start: 14:05:09 plus 8 s gives the 14_05_17 expected in
  // the name.
  command.m_llTimestamp = 8000000;
  command.m_wsName = L"14_05_09_0012_1";
  command.m_wsDirectory = L"2014/03 March/15";
  command.m_iTime = 4;
  SMonitorMessage answer;
  ASSERT_TRUE(CMediaRecorder::ExtractMediaSection(command, s_Config, answer));
  EXPECT_EQ(answer.m_wsName, L"Section_14_05_17_0012_1");
  CheckSection(answer, 4);
}

TEST_F(MediaSectionTest, NothingFoundLeavesNoSectionFiles) {
  struct {
    const wchar_t* wszTime;
    long long llTimestamp;
  } aCases[] = {
      {L"2014/03/15 14:05:09", -1},  // the recording's own start: not strictly inside
      {L"2014/03/15 14:05:28", -1},  // past its end
      {L"", 19500000},               // after the last key frame: no start point
      {L"2014/03/15 14:05:27", -1},  // the same by time
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(vrxtest::Narrow(c.wszTime) + " " + std::to_string(c.llTimestamp));
    SCaptureDeviceCommand command = Request();
    command.m_wsTime = c.wszTime;
    command.m_llTimestamp = c.llTimestamp;
    // A time stamp counts from the start of one recording, so that recording has to be named with
    // it.
    if (c.llTimestamp >= 0) command.m_wsName = L"14_05_09_0012_1";
    SMonitorMessage answer;
    // Finding nothing is still an answer: the call returns true and the message type tells the
    // outcome. Refused requests return false instead.
    ASSERT_TRUE(CMediaRecorder::ExtractMediaSection(command, s_Config, answer));
    EXPECT_EQ(answer.m_iType, SMonitorMessage::MMT_MEDIA_SECTION_NOT_FOUND);
    // Checked inside the loop because TearDown runs only after the last case; a leftover is thus
    // reported under the case that made it.
    EXPECT_TRUE(Sections().empty());
  }
  // Another device's request finds nothing either.
  SCaptureDeviceCommand command = Request();
  command.m_wsTime = L"2014/03/15 14:05:14";
  // The time is the one that succeeds in ByTime, so only the device number can be the cause of the
  // empty result.
  command.m_iSourceDeviceID = 13;
  SMonitorMessage answer;
  ASSERT_TRUE(CMediaRecorder::ExtractMediaSection(command, s_Config, answer));
  EXPECT_EQ(answer.m_iType, SMonitorMessage::MMT_MEDIA_SECTION_NOT_FOUND);
}

// Rewrites the records of a version-2 index: "size" sets every key-frame
// record's size past the media file, "second" stamps every record 5 s.
constexpr const char* DAMAGE_MIF_PY = R"PY(
import struct, sys
path, mode = sys.argv[1], sys.argv[2]
data = bytearray(open(path, 'rb').read())
pos = 4
while pos + 25 <= len(data):
    t, p, s, f, c = struct.unpack('<QQIIB', data[pos:pos + 25])
    if mode == 'size' and f & 1:
        s = 0xFFFFFF00
    if mode == 'second':
        t = 5000000
    data[pos:pos + 25] = struct.pack('<QQIIB', t, p, s, f, c)
    pos += 25
open(path, 'wb').write(data)
)PY";

TEST_F(MediaSectionTest, DamagedIndexesGiveNoSection) {
  for (const char* szMode : {"size", "second"}) {
    SCOPED_TRACE(szMode);
    // A copy of the recording under another name, its index damaged.
    const std::string sCopy = s_sFolder + "/14_05_09_0012_2";
    for (const char* szExtension : {".mfd", ".mif", ".mp4"}) {
      ASSERT_EQ(vrxtest::RunTool({"/bin/cp", "-p", s_sFolder + "/14_05_09_0012_1" + szExtension,
                                  sCopy + szExtension}),
                0);
    }
    // The script steps through records of 8 + 8 + 4 + 4 + 1 = 25 bytes after a 4-byte head, at
    // offsets 4, 29, 54 and so on. It rewrites the file, which renews its modification time, so
    // the touch has to follow.
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", "-c", DAMAGE_MIF_PY, sCopy + ".mif", szMode}), 0);
    const long long llNow = static_cast<long long>(mu::GetCurrentUTCTime());
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/touch", "-m", "-d", "@" + std::to_string(llNow + 20), sCopy + ".mif"}), 0);
    SCaptureDeviceCommand command = Request();
    if (std::string(szMode) == "size") {
      command.m_wsTime = L"2014/03/15 14:05:14";
    } else {
      // The first record's own second: both ends of the search lie in it.
      command.m_llTimestamp = 5000000;
    }
    // Names the damaged copy; the intact recording covers the same times and could otherwise
    // answer the request.
    command.m_wsName = L"14_05_09_0012_2";
    command.m_wsDirectory = L"2014/03 March/15";
    SMonitorMessage answer;
    ASSERT_TRUE(CMediaRecorder::ExtractMediaSection(command, s_Config, answer));
    if (std::string(szMode) == "size") {
      EXPECT_EQ(answer.m_iType, SMonitorMessage::MMT_MEDIA_SECTION_NOT_FOUND);
      EXPECT_TRUE(Sections().empty());
    } else {
      // All in one second: the search stops at once and copies from the
      // first key frame.
      EXPECT_EQ(answer.m_iType, SMonitorMessage::MMT_NEW_MEDIA_SECTION);
    }
    // TearDown removes only Section_ files, so the copy has to go here, or later searches by time
    // could come upon it.
    for (const char* szExtension : {".mfd", ".mif", ".mp4"}) unlink((sCopy + szExtension).c_str());
    vrxtest::RunShell("rm -f '" + s_sFolder + "'/Section_*");
  }
}

TEST_F(MediaSectionTest, RequestsOutsideTheStorageAreaAreRefused) {
  struct {
    const wchar_t* wszDirectory;
    const wchar_t* wszName;
  } aCases[] = {
      {L"..", L""},
      {L"2014/../../..", L""},
      {L"/etc", L""},
      {L"2014/03 March/15", L"../14_05_09_0012_1"},
      {L"2014/03 March/15", L"x/14_05_09_0012_1"},
      {L"", L"2014/03 March/15/14_05_09_0012_1"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(vrxtest::Narrow(c.wszDirectory) + " | " + vrxtest::Narrow(c.wszName));
    SCaptureDeviceCommand command = Request();
    // This time lies inside the recording, so a refusal can only come from the folder or the name.
    command.m_wsTime = L"2014/03/15 14:05:14";
    command.m_wsDirectory = c.wszDirectory;
    // A name with a separator is refused even when it would lead to the real recording, as in the
    // last case.
    command.m_wsName = c.wszName;
    SMonitorMessage answer;
    EXPECT_FALSE(CMediaRecorder::ExtractMediaSection(command, s_Config, answer));
  }
  EXPECT_TRUE(Sections().empty());
  // Neither time nor time stamp: nothing to answer.
  SCaptureDeviceCommand command = Request();
  SMonitorMessage answer;
  EXPECT_FALSE(CMediaRecorder::ExtractMediaSection(command, s_Config, answer));
}

}  // namespace
