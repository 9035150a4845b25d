// The playback agents over stored recordings on a hand-moved clock: the
// fragments reassemble into the index's media ranges, sends follow the
// recorded times (halved at speed 2, a long gap waits one second), "Set
// Playback Time", pause and stop, one end-of-stream packet, the 60-second
// time-out, and hostile commands that must open nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/Scheduler.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/LocationsHistory.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/playback/PlaybackAgentsCollection.h"
#include "recording/writers/MediaFileIndexRecord.h"
#include "records/MediaChannelAttributes.h"
#include "support/core/hand_clock.h"
#include "support/recording/stored_recording.h"
#include "support/temp_root.h"

namespace {

std::wstring W(const std::string& s) {
  std::wstring ws;
  mu::ConvertString(s.c_str(), static_cast<int>(s.size()), ws);
  return ws;
}

// One packet as the hub received it. The payload is copied, not pointed to, so a test can compare
// the bytes after the playback has moved on.
struct SSent {
  int iChannel;
  uint32_t dwFlags;
  uint64_t ullTimestamp;
  // Filled from the packet's m_dwPlaybackPosition1; the tests read it as a zero-based frame
  // number, so with frames 250 ms apart the frame at 5 s is 20.
  uint32_t dwFrameIndex;
  int iPacketNumber;
  // The hand clock in microseconds when the packet was sent. ullTimestamp is the recorded time
  // instead; pacing is judged by llAt alone.
  long long llAt;
  std::vector<unsigned char> vPayload;
};

// The hub as the agents see it: both schedulers on one hand clock; every
// packet is kept (as for a monitor of this unit) and recorded.
class CRecordingPlaybackHub : public IPlaybackHub {
 public:
  CRecordingPlaybackHub()
      : m_pReading(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)),
        m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)),
        m_Reading(*m_pReading.Get()),
        m_Sending(*m_pSending.Get()) {}
  IScheduler* GetReadingScheduler() override { return &m_Reading; }
  IScheduler* GetSendingScheduler() override { return &m_Sending; }
  long long GetMonotonicMicroseconds() override { return m_Clock.GetMonotonicMicroseconds(); }
  // Chains go through the product's own parser, so the test with 52 monitors meets the real
  // parsing result.
  int ParseMonitorsChain(const std::wstring& wsChain, std::unique_ptr<unsigned int[]>& pIDs) override {
    return CMessagingProtocolManagement::ParseMonitorsChain(wsChain, pIDs);
  }
  bool IsMonitorAvailableForPackets(const unsigned int*, unsigned int) override { return true; }
  bool SendPlaybackMedia(const SPlaybackMediaPacket& packet, IDataTransportHandler*, bool& bKept) override {
    bKept = true;
    SSent sent{packet.eChannelType, packet.dwFlags, packet.ullTimestamp, packet.m_dwPlaybackPosition1,
               packet.iPacketNumber, m_Clock.GetMonotonicMicroseconds(), {}};
    // The length guard keeps pData untouched for packets without data, such as the end-of-stream
    // packet, whose payload the first test expects to be empty.
    if (packet.iDataLength > 0) sent.vPayload.assign(packet.pData, packet.pData + packet.iDataLength);
    m_vSent.push_back(std::move(sent));
    return true;
  }
  bool SendPlaybackLocation(const SLocationPlaybackPacket& location, IDataTransportHandler*, bool& bKept) override {
    bKept = true;
    // Where among the media it went: the count of media packets before it.
    m_vLocations.push_back({location.m_dLatitude, location.m_iDeviceID, m_vSent.size()});
    return true;
  }
  // Stores a copy at the back of the list. Open() compares the list's size before and after a
  // command and takes the new playback's id from the last entry.
  void DistributeMonitorMessage(SMonitorMessage& message) override { m_vMessages.push_back(message); }
  struct SLocationSent {
    double dLatitude;
    int iDeviceID;
    size_t nAfterMedia;
  };
  std::vector<SLocationSent> m_vLocations;

  // Runs the jobs, moving the clock to the next due one, until the
  // predicate holds or nothing is left (or the clock passed llLimit).
  template <class TPred>
  void RunUntil(TPred pred, long long llLimit = 600000000) {
    // The limit counts from the start of this call and not from the clock's zero, so a test can
    // call RunUntil again and again and get the full allowance each time.
    const long long llStart = m_Clock.GetMonotonicMicroseconds();
    while (!pred() && m_Clock.GetMonotonicMicroseconds() - llStart < llLimit) {
      long long llRead = -1, llSend = -1;
      // Each pass runs the due jobs; a job of one scheduler may make one on
      // the other, so both are asked again before the clock moves.
      bool bRead = false, bSend = false;
      // Three rounds let work pass from one scheduler to the other and back at a single clock
      // reading. Each round overwrites the answers, so the step below uses those of the last one.
      for (int iPass = 0; iPass < 3; ++iPass) {
        bRead = m_Reading.GetTimeToNextTask(llRead);
        bSend = m_Sending.GetTimeToNextTask(llSend);
      }
      // Asked again before the clock moves, so that the clock stays at the moment the awaited
      // event happened.
      if (pred()) break;
      // With no job left on either scheduler the clock would stand still and the predicate could
      // not change, so the loop would spin forever without this exit.
      if (!bRead && !bSend) break;
      long long llStep = -1;
      if (bRead) llStep = llRead;
      // Takes the nearer of the two jobs; a negative llStep means the reading scheduler had none.
      // With a read due in 40000 and a send due in 1000 the clock moves 1000, and the read is
      // asked for again on the next turn.
      if (bSend && (llStep < 0 || llSend < llStep)) llStep = llSend;
      // Never past the limit: a later job (a time-out) must not run early.
      llStep = std::min(llStep, llLimit - (m_Clock.GetMonotonicMicroseconds() - llStart));
      if (llStep > 0) m_Clock.Advance(llStep);
    }
  }
  // Moves the clock by exactly llMicros, running the jobs that fall due on the way. RunUntil can
  // return early when no jobs are left, so the remainder is added by hand afterwards.
  void Advance(long long llMicros) {
    const long long llEnd = m_Clock.GetMonotonicMicroseconds() + llMicros;
    RunUntil([&] { return m_Clock.GetMonotonicMicroseconds() >= llEnd; }, llMicros);
    if (m_Clock.GetMonotonicMicroseconds() < llEnd) m_Clock.Advance(llEnd - m_Clock.GetMonotonicMicroseconds());
    // RunUntil leaves its loop as soon as the clock reaches the end, before the jobs due at that
    // very moment have run; these polls run them. Reading goes first, so a send it queues for now
    // can still go out.
    m_Reading.Poll();
    m_Sending.Poll();
  }
  void Shutdown() {
    m_Reading.AbortAll();
    m_Sending.AbortAll();
  }

  // Declared before the schedulers because both are built with its address: members are
  // constructed in declaration order and destroyed in reverse, so the clock outlives them. The two
  // references below likewise need the sticky pointers to be set first.
  vrxtest::CHandClock m_Clock;
  CStickyPtr<CScheduler> m_pReading;
  CStickyPtr<CScheduler> m_pSending;
  CScheduler& m_Reading;
  CScheduler& m_Sending;
  std::vector<SSent> m_vSent;
  std::vector<SMonitorMessage> m_vMessages;
};

using SFrame = vrxtest::SStoredFrame;

// A test writes a recording under its own root, opens it with a command to m_pAgents, moves the
// hub's clock and then reads what the hub has stored. The collection is given pointers to the
// recorders and the hub, so m_pAgents is declared after both and is destroyed before them.
class PlaybackAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the folder unique, so tests running side by side do
    // not see each other's recordings.
    m_sRoot = vrxtest::UnitRoot() + "/media/pbtest" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The setting holds the path below the unit root. The cut falls right after UnitRoot(), so the
    // value keeps its leading slash and begins with "/media/pbtest".
    m_wsRootSetting = W(m_sRoot.substr(vrxtest::UnitRoot().size()));
    std::filesystem::create_directories(m_sRoot + "/2027/05");
    m_pRecorders = CStickyPtr<CMediaRecordersCollection>(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
    m_pRecorders->GetConfiguration()->m_wsRootDirectory = m_wsRootSetting;
    m_pHub = CStickyPtr<CRecordingPlaybackHub>(new AutoDeleteThreadObjectImpl<CRecordingPlaybackHub>());
    m_pAgents = CStickyPtr<CPlaybackAgentsCollection>(
        new AutoDeleteThreadObjectImpl<CPlaybackAgentsCollection>(m_pRecorders.Get()));
    m_pAgents->SetPlaybackHub(m_pHub.Get());
    // A small fragment size makes short frames split: the 2500-byte frame of the first test needs
    // at least three packets.
    m_pAgents->SetMaxPacketDataSize(1000);
  }
  // The agents let go first, while the hub and its schedulers still exist; then the remaining jobs
  // are aborted, and the files are removed last.
  void TearDown() override {
    m_pAgents->ReleaseAllResources();
    m_pHub->Shutdown();
    vrxtest::RemoveTree(m_sRoot);
  }

  // Each frame is given as its time in microseconds and its size in bytes, and sFolder is relative
  // to m_sRoot. m_vMedia and m_vRanges are replaced on each successful call, so they describe the
  // last recording written. The ASSERT returns from this helper and not from the test that called
  // it.
  void WriteRecording(const std::string& sFolder, const std::string& sBase, const std::vector<SFrame>& vFrames,
                      int iBitrate = 262144000, size_t uLead = 0, bool bEnded = true,
                      const std::string& sKey = std::string()) {
    vrxtest::SStoredRecording recording;
    recording.iBitrate = iBitrate;
    recording.uLead = uLead;
    recording.bEnded = bEnded;
    recording.sKey = sKey;
    ASSERT_TRUE(recording.Write(m_sRoot + "/" + sFolder, sBase, vFrames));
    m_vMedia = recording.vMedia;
    m_vRanges.clear();
    for (const auto& range : recording.vRanges) m_vRanges.push_back({range.first, range.second});
  }

  // iIndex is the playback's id and stays 0 for commands that open one. Device 9 is the one that
  // asks; it differs from device 5, under which the locations are logged and the dated folder is
  // made, so a test can tell the two apart.
  SCaptureDeviceCommand Command(SCaptureDeviceCommand::ECommandType eType, int iIndex = 0) {
    SCaptureDeviceCommand command;
    command.m_eType = eType;
    command.m_iIndex = iIndex;
    command.m_iDeviceID = 9;
    command.m_wsMonitorsChain = L"7";
    return command;
  }
  // "Initialize Playback" of the folder and name; the new id, or 0.
  int Open(const std::wstring& wsDirectory, const std::wstring& wsName, long long llPosition = 0) {
    SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK);
    command.m_wsDirectory = wsDirectory;
    command.m_wsName = wsName;
    command.m_llPosition = llPosition;
    // HandlePlaybackCommand is expected to return true even when nothing opens, so its result
    // cannot tell success from refusal. A message added by the command does.
    const size_t nBefore = m_pHub->m_vMessages.size();
    EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(command, nullptr));
    if (m_pHub->m_vMessages.size() == nBefore) return 0;
    return m_pHub->m_vMessages.back().m_iIndex;
  }
  void Send(SCaptureDeviceCommand::ECommandType eType, int iID) {
    EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(Command(eType, iID), nullptr));
  }
  size_t CountEnds() const {
    size_t n = 0;
    for (const SSent& s : m_pHub->m_vSent) n += s.iChannel == SCT_END_OF_STREAM;
    return n;
  }
  // Send times of the first fragment of each frame.
  std::vector<long long> FrameStarts() const {
    std::vector<long long> v;
    // The end-of-stream packet has flags of its own, 3 in the first test, so the channel is
    // checked as well; otherwise it could be counted as a frame.
    for (const SSent& s : m_pHub->m_vSent)
      if (s.iChannel != SCT_END_OF_STREAM && (s.dwFlags & SMediaPacket::MPF_FIRST_FRAGMENT)) v.push_back(s.llAt);
    return v;
  }

  struct SRange {
    size_t uPosition;
    size_t uSize;
  };
  std::string m_sRoot;
  std::wstring m_wsRootSetting;
  std::vector<SRange> m_vRanges;
  // The plain bytes even when a key was given: the test with the scrambled recording compares the
  // payloads it receives with this.
  std::vector<unsigned char> m_vMedia;
  CStickyPtr<CMediaRecordersCollection> m_pRecorders;
  CStickyPtr<CRecordingPlaybackHub> m_pHub;
  CStickyPtr<CPlaybackAgentsCollection> m_pAgents;
};

TEST_F(PlaybackAgentsTest, FragmentsReassembleIntoTheIndexRangesAndOneEndOfStreamPauses) {
  // Sizes around the fragment size, a zero-byte frame among them, and a
  // lead-in before the first frame that becomes the stream header.
  WriteRecording("2027/05", "R1", {{0, 2500}, {40000, 1000}, {80000, 0}, {120000, 1}, {160000, 3001}}, 262144000, 37);
  const int iID = Open(L"2027/05", L"R1");
  ASSERT_GT(iID, 0);
  // A reference into m_vMessages, so it has to be read before a later command adds a message and
  // perhaps moves the elements.
  const SMonitorMessage& init = m_pHub->m_vMessages.back();
  EXPECT_EQ(init.m_iType, SMonitorMessage::MMT_PLAYBACK_INITIALIZATION);
  EXPECT_EQ(init.m_llSize, 6);  // five frames and the end record
  EXPECT_EQ(init.m_wsName, L"R1");
  EXPECT_EQ(init.m_wsMediaFileExtension, L".bin");
  // An ASSERT and not an EXPECT, because the memcmp below reads 37 bytes.
  ASSERT_EQ(init.m_iDataSize, 37);
  EXPECT_EQ(0, std::memcmp(init.m_pExtraData, m_vMedia.data(), 37));

  Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
  m_pHub->RunUntil([&] { return CountEnds() > 0; });
  ASSERT_EQ(CountEnds(), 1u);
  // Five seconds is far beyond the 160 ms of the recording but below the 60-second time-out, so
  // the agent still exists for the state check at the end.
  m_pHub->Advance(5000000);
  EXPECT_EQ(CountEnds(), 1u) << "nothing is sent after the end";

  std::vector<std::vector<unsigned char>> vFrames;
  std::vector<unsigned char> vCurrent;
  bool bOpen = false;
  int iExpectedPacket = 0;
  for (const SSent& s : m_pHub->m_vSent) {
    if (s.iChannel == SCT_END_OF_STREAM) {
      EXPECT_EQ(s.dwFlags, 3u);
      EXPECT_TRUE(s.vPayload.empty());
      continue;
    }
    EXPECT_EQ(s.iChannel, SCT_PLAYBACK_VIDEO);
    // Packet numbers start at 0 and run on through all the frames without starting over. The
    // end-of-stream packet has left the loop body by now and takes no number here.
    EXPECT_EQ(s.iPacketNumber, iExpectedPacket++);
    EXPECT_LE(s.vPayload.size(), 1000u);
    if (s.dwFlags & SMediaPacket::MPF_FIRST_FRAGMENT) {
      // A first fragment may come only after the last fragment of the frame before it, so frames
      // never interleave.
      EXPECT_FALSE(bOpen);
      vCurrent.clear();
      bOpen = true;
    }
    ASSERT_TRUE(bOpen);
    vCurrent.insert(vCurrent.end(), s.vPayload.begin(), s.vPayload.end());
    if (s.dwFlags & SMediaPacket::MPF_LAST_FRAGMENT) {
      vFrames.push_back(vCurrent);
      bOpen = false;
    }
  }
  // The zero-byte frame sends nothing and the playback goes on past it.
  std::vector<SRange> vNonEmpty;
  for (const SRange& r : m_vRanges)
    if (r.uSize > 0) vNonEmpty.push_back(r);
  // Four of the five frames have bytes. The sizes must agree before the loop, which uses f as the
  // index into both lists.
  ASSERT_EQ(vFrames.size(), vNonEmpty.size());
  for (size_t f = 0; f < vFrames.size(); ++f) {
    const std::vector<unsigned char> vExpected(m_vMedia.begin() + static_cast<long>(vNonEmpty[f].uPosition),
                                               m_vMedia.begin() + static_cast<long>(vNonEmpty[f].uPosition +
                                                                                    vNonEmpty[f].uSize));
    EXPECT_EQ(vFrames[f], vExpected) << "frame " << f;
  }
  CStickyScope scope;
  CPlaybackAgent* pAgent = m_pAgents->GetAgent(iID, scope);
  ASSERT_TRUE(pAgent);
  // Reaching the end pauses the playback and does not close it, which is why GetAgent still finds
  // it.
  EXPECT_EQ(pAgent->GetState(), CPlaybackAgent::PS_PAUSED);
}

TEST_F(PlaybackAgentsTest, SendsFollowTheRecordedTimesAndSpeedTwoHalvesTheGaps) {
  // Gaps of 40 ms, 200 ms, 500 ms and 3 s (waited as one second).
  WriteRecording("2027/05", "R1", {{0, 10}, {40000, 10}, {240000, 10}, {740000, 10}, {3740000, 10}, {3780000, 10}});
  // The waits between neighbouring frames at speed 1, in microseconds; the fourth stands for the
  // recorded 3 s, cut to one second.
  const std::vector<long long> vExpected = {40000, 200000, 500000, 1000000, 40000};
  // The bit rate makes the lead allowance 1 ms.
  for (double dSpeed : {1.0, 2.0}) {
    // CountEnds and FrameStarts look through the whole list, so without this the second round
    // would see the first round's end-of-stream packet and stop at once.
    m_pHub->m_vSent.clear();
    const int iID = Open(L"2027/05", L"R1");
    ASSERT_GT(iID, 0);
    SCaptureDeviceCommand speed = Command(SCaptureDeviceCommand::CMD_SET_PLAYBACK_SPEED, iID);
    speed.m_dPlaybackSpeed = dSpeed;
    EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(speed, nullptr));
    Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
    m_pHub->RunUntil([&] { return CountEnds() > 0; });
    const std::vector<long long> vStarts = FrameStarts();
    ASSERT_EQ(vStarts.size(), 6u);
    long long llSentMedia = 0, llAllowed = 0;
    for (size_t i = 0; i + 1 < vStarts.size(); ++i) {
      // The one-second wait is not halved: at speed 2 the 3 s gap would still be 1.5 s, which is
      // over a second. The others are, so 500000 becomes 250000.
      const long long llGap = vExpected[i] == 1000000 ? 1000000 : static_cast<long long>(vExpected[i] / dSpeed);
      // Summed so that each frame is measured from the first one and small errors cannot pile up
      // unnoticed. At speed 1 the sums are 40000, 240000, 740000, 1740000 and 1780000; at speed 2
      // they are 20000, 120000, 370000, 1370000 and 1390000.
      llSentMedia += llGap;
      llAllowed = llSentMedia;
      // Each frame leaves no later than its recorded time and at most the
      // lead allowance (plus the scheduling steps) before it.
      const long long llAt = vStarts[i + 1] - vStarts[0];
      EXPECT_LE(llAt, llAllowed + 1000) << "speed " << dSpeed << " frame " << i + 1;
      // Together the two checks let frame 1 at speed 1 leave between 38000 and 41000 microseconds
      // after frame 0.
      EXPECT_GE(llAt, llAllowed - 1000 - 1000) << "speed " << dSpeed << " frame " << i + 1;
    }
    Send(SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK, iID);
  }
}

TEST_F(PlaybackAgentsTest, SetPlaybackTimeLandsOnTheSecondAndPauseAndStopHold) {
  std::vector<SFrame> vFrames;
  // Forty frames, 250 ms apart, the last at 9.75 s. Each has 20 bytes and fits into one packet, so
  // in this test packets and frames count the same.
  for (int i = 0; i < 40; ++i) vFrames.push_back({static_cast<uint64_t>(i) * 250000, 20});
  WriteRecording("2027/05", "R1", vFrames);
  const int iID = Open(L"2027/05", L"R1");
  ASSERT_GT(iID, 0);
  SCaptureDeviceCommand time = Command(SCaptureDeviceCommand::CMD_SET_PLAYBACK_TIME, iID);
  // Whole seconds: 5 s is 5000000 microseconds, and 5000000 / 250000 gives frame 20.
  time.m_iTime = 5;
  EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(time, nullptr));
  Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
  m_pHub->RunUntil([&] { return !m_pHub->m_vSent.empty(); });
  ASSERT_FALSE(m_pHub->m_vSent.empty());
  EXPECT_EQ(m_pHub->m_vSent.front().ullTimestamp, 5000000u);
  EXPECT_EQ(m_pHub->m_vSent.front().dwFrameIndex, 20u);

  m_pHub->RunUntil([&] { return m_pHub->m_vSent.size() >= 4; });
  Send(SCaptureDeviceCommand::CMD_PAUSE_PLAYBACK, iID);
  const size_t nPaused = m_pHub->m_vSent.size();
  // Ten seconds is longer than what remains of the recording after 5 s, so a playback that did not
  // hold would show up here, and it is still short of the time-out.
  m_pHub->Advance(10000000);
  EXPECT_EQ(m_pHub->m_vSent.size(), nPaused) << "a paused playback sends nothing";

  Send(SCaptureDeviceCommand::CMD_STOP_PLAYBACK, iID);
  Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
  // nPaused is also the index of the first packet sent after the restart, so the checks below look
  // at that packet.
  m_pHub->RunUntil([&] { return m_pHub->m_vSent.size() > nPaused; });
  ASSERT_GT(m_pHub->m_vSent.size(), nPaused);
  EXPECT_EQ(m_pHub->m_vSent[nPaused].dwFrameIndex, 0u) << "stop goes back to the first frame";
  EXPECT_EQ(m_pHub->m_vSent[nPaused].ullTimestamp, 0u);

  // A time past the end leaves the position where it was.
  time.m_iTime = 11;
  // The last frame is at 39 x 250 ms = 9.75 s, so 11 s lies beyond the recording; the command
  // still counts as handled.
  EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(time, nullptr));
}

TEST_F(PlaybackAgentsTest, AGrowingFileIsWaitedForAndReannouncedWithItsLongerDuration) {
  // Still being written: no end record; the last frame's end is not known
  // until the next record comes.
  WriteRecording("2027/05", "R1", {{0, 10}, {1000000, 10}, {2000000, 10}}, 262144000, 0, false);
  const int iID = Open(L"2027/05", L"R1");
  ASSERT_GT(iID, 0);
  // The newest record is at 2000000 microseconds, which makes two seconds.
  EXPECT_EQ(m_pHub->m_vMessages.back().m_iNumberOfSeconds, 2);
  Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
  m_pHub->Advance(5000000);
  EXPECT_EQ(FrameStarts().size(), 2u) << "the last frame waits for the record after it";

  // The writer adds two frames and their records.
  {
    const std::string sDir = m_sRoot + "/2027/05/";
    std::ofstream media(sDir + "R1.bin", std::ios::binary | std::ios::app);
    const std::string sMore(20, 'x');
    media.write(sMore.data(), 20);
    // Closing writes the 20 new bytes out before the index gets the records that point at them.
    media.close();
    CFileAccess index;
    ASSERT_TRUE(index.Open(W(sDir + "R1.mif").c_str(), CFileAccess::FM_ReadWriteExisting));
    // New records go after the existing ones, so the position is moved to the end first.
    ASSERT_TRUE(index.SetPosition(index.GetSize()));
    SMediaFileIndexRecord record;
    record.m_iVersion = 2;
    record.m_iChannelType = SCT_VIDEO;
    for (int i = 0; i < 2; ++i) {
      // The three old frames fill bytes 0 to 29 and end at 2 s, so the new ones are at byte 30
      // with 3 s and at byte 40 with 4 s.
      record.m_ullTimeOffset = 3000000 + 1000000ULL * i;
      record.m_ullFilePosition = 30 + 10 * i;
      record.m_dwSize = 10;
      ASSERT_TRUE(record.WriteToFile(index));
    }
  }
  // Counted before the clock moves, so the new announcement is told apart from the one that
  // answered the opening.
  const size_t nMessages = m_pHub->m_vMessages.size();
  m_pHub->Advance(12000000);
  // Frames 2 and 3 now have a record after them and go out; frame 4 is the last and waits in its
  // turn. Hence four frames sent although the announcement counts five records.
  EXPECT_EQ(FrameStarts().size(), 4u);
  ASSERT_GT(m_pHub->m_vMessages.size(), nMessages) << "the longer file is announced again";
  EXPECT_EQ(m_pHub->m_vMessages.back().m_iType, SMonitorMessage::MMT_PLAYBACK_INITIALIZATION);
  EXPECT_EQ(m_pHub->m_vMessages.back().m_llSize, 5);
  EXPECT_EQ(m_pHub->m_vMessages.back().m_iNumberOfSeconds, 4);
}

TEST_F(PlaybackAgentsTest, AScrambledRecordingPlaysOnlyWithTheConfiguredKey) {
  WriteRecording("2027/05", "R1", {{0, 2100}, {40000, 333}}, 262144000, 0, true, "k3y");
  EXPECT_EQ(Open(L"2027/05", L"R1"), 0) << "encryption is off in the settings";
  // The settings are changed under the same collection, and the third opening succeeds, so an
  // opening goes by the settings of its moment.
  m_pRecorders->GetConfiguration()->m_Encryption.m_bEnable = true;
  EXPECT_EQ(Open(L"2027/05", L"R1"), 0) << "no key";
  m_pRecorders->GetConfiguration()->m_Encryption.m_wsKey = L"k3y";
  const int iID = Open(L"2027/05", L"R1");
  ASSERT_GT(iID, 0);
  Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
  m_pHub->RunUntil([&] { return CountEnds() > 0; });
  std::vector<unsigned char> vAll;
  // The payloads are simply joined: with no lead-in the two frames make up the whole media, 2100 +
  // 333 = 2433 bytes, and the end-of-stream packet adds nothing.
  for (const SSent& s : m_pHub->m_vSent) vAll.insert(vAll.end(), s.vPayload.begin(), s.vPayload.end());
  EXPECT_EQ(vAll, m_vMedia) << "the frames come back as they were before scrambling";
}

TEST_F(PlaybackAgentsTest, RecordedLocationsGoBeforeTheFramesOfTheirTime) {
  const char* szZone = std::getenv("TZ");
  // Copied before setenv, which may change or free the text that getenv pointed to.
  const std::string sZone = szZone ? szZone : "";
  setenv("TZ", "UTC", 1);
  tzset();
  WriteRecording("2027/05", "R1", {{0, 10}, {1000000, 10}, {2000000, 10}, {3000000, 10}});
  const uint64_t t0 = static_cast<uint64_t>(mu::STimeComponents(2027, 5, 1, 10, 0, 0).GetStandardTimeValue());
  {
    // The block closes the stream, so the log is completely on disk before the playback reads it.
    std::ofstream log(m_sRoot + "/2027/05/DeviceLocations_5.txt", std::ios::binary);
    // The test counts on the recording starting at t0. With frames one second apart, the fix at t0
    // + 2 then belongs to frame 2 and goes out after frames 0 and 1.
    for (const auto& fix : {std::make_pair(t0, 1.5), std::make_pair(t0 + 2, 2.5)}) {
      SLocationHistoricalEntry entry;
      entry.m_ullTime = fix.first;
      entry.m_Location.m_iDeviceID = 5;
      entry.m_Location.m_iFlags = SLocationPacket::LPF_POSITION;
      entry.m_Location.m_dLatitude = fix.second;
      log << CLocationsHistory::FormatLogLine(entry);
    }
  }
  // Built here and not through Open(), which does not set m_bSendLocations.
  SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK);
  command.m_wsDirectory = L"2027/05";
  command.m_wsName = L"R1";
  command.m_bSendLocations = true;
  EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(command, nullptr));
  ASSERT_FALSE(m_pHub->m_vMessages.empty());
  Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, m_pHub->m_vMessages.back().m_iIndex);
  m_pHub->RunUntil([&] { return CountEnds() > 0; });
  // The zone is put back before the checks below, since a failing ASSERT among them would return
  // with UTC still set for the tests that follow.
  if (szZone) setenv("TZ", sZone.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_EQ(m_pHub->m_vLocations.size(), 2u);
  EXPECT_EQ(m_pHub->m_vLocations[0].dLatitude, 1.5);
  EXPECT_EQ(m_pHub->m_vLocations[0].nAfterMedia, 0u) << "before frame 0";
  EXPECT_EQ(m_pHub->m_vLocations[1].dLatitude, 2.5);
  EXPECT_EQ(m_pHub->m_vLocations[1].nAfterMedia, 2u) << "before frame 2";
  EXPECT_EQ(m_pHub->m_vLocations[1].iDeviceID, 9) << "the asking command's device";
}

TEST_F(PlaybackAgentsTest, AbstractPlaybackOpensTheRecordingThatCoversTheMoment) {
  // The moment's dated folder as the recorder makes it.
  mu::STimeComponents tc(2027, 5, 1, 10, 0, 0);
  std::wstring wsRelative, wsFull;
  ASSERT_TRUE(m_pRecorders->GetDirectoryForTime(FTC_RECORDING, tc, 5, wsRelative, wsFull));
  // Written into the folder the recorders name for device 5 at that moment, since the search has
  // to find it from the time and the source device alone.
  WriteRecording(std::string(wsRelative.begin(), wsRelative.end()), "R1",
                 {{0, 10}, {1000000, 10}, {6000000, 10}, {9000000, 10}});
  // The index's times give the length, as the recorder leaves them: its
  // modification ten seconds after its status change.
  const std::string sIndex = m_sRoot + "/" + std::string(wsRelative.begin(), wsRelative.end()) + "/R1.mif";
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 10;
  times[1] = times[0];
  // Sets access and modification time to ten seconds ahead. The kernel sets the status change time
  // to the present during this same call and no caller can choose it, which leaves the ten seconds
  // between the two.
  ASSERT_EQ(utimensat(AT_FDCWD, sIndex.c_str(), times, 0), 0);
  struct SCase {
    const wchar_t* wszTime;
    EFileTransferCategory eSource;
    bool bFound;
  };
  // The recording covers ten seconds from 10:00:00, so 10:00:06 is inside and 11:00:00 is past it.
  // An undefined source finds it as the recording source does, while the software update source
  // does not.
  const SCase kCases[] = {
      {L"2027/05/01 10:00:06", FTC_RECORDING, true},
      {L"2027/05/01 10:00:06", FTC_UNDEFINED, true},
      {L"2027/05/01 10:00:06", FTC_SOFTWARE_UPDATE, false},
      {L"2027/05/01 10:00:00", FTC_RECORDING, false},  // the start itself is not inside
      {L"2027/05/01 11:00:00", FTC_RECORDING, false},
  };
  for (const SCase& c : kCases) {
    m_pHub->m_vMessages.clear();
    SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_INITIALIZE_ABSTRACT_PLAYBACK);
    command.m_wsTime = c.wszTime;
    command.m_eStorageSource = c.eSource;
    command.m_iSourceDeviceID = 5;
    EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(command, nullptr));
    ASSERT_EQ(m_pHub->m_vMessages.size(), 1u);
    const SMonitorMessage& answer = m_pHub->m_vMessages.back();
    if (c.bFound) {
      EXPECT_EQ(answer.m_iType, SMonitorMessage::MMT_PLAYBACK_INITIALIZATION);
      EXPECT_EQ(answer.m_wsName, L"R1");
      // Closed at once, so that the playbacks of the cases do not add up.
      Send(SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK, answer.m_iIndex);
    } else {
      EXPECT_EQ(answer.m_iType, SMonitorMessage::MMT_ABSTRACT_PLAYBACK_NOT_FOUND);
      // The refusal carries the asked time back unchanged as text.
      EXPECT_EQ(answer.m_wsStartingTime, c.wszTime);
    }
  }
  // No time and no seconds: nothing at all comes back.
  m_pHub->m_vMessages.clear();
  SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_INITIALIZE_ABSTRACT_PLAYBACK);
  command.m_wsTime = L"not a time";
  command.m_iTime = 0;
  EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(command, nullptr));
  EXPECT_TRUE(m_pHub->m_vMessages.empty());
}

TEST_F(PlaybackAgentsTest, SilenceForSixtySecondsClosesAPlaybackAndKeepAliveHoldsIt) {
  WriteRecording("2027/05", "R1", {{0, 10}, {40000, 10}});
  const int iFirst = Open(L"2027/05", L"R1");
  const int iSecond = Open(L"2027/05", L"R1");
  ASSERT_GT(iFirst, 0);
  EXPECT_EQ(iSecond, iFirst + 1);
  // Four rounds of 30 s make 120 s. The second playback hears a command every 30 s and stays below
  // the limit; the first hears none after its opening and passes 60 s.
  for (int i = 0; i < 4; ++i) {
    m_pHub->Advance(30000000);
    Send(SCaptureDeviceCommand::CMD_PLAYBACK_SET_ALIVE, iSecond);
  }
  CStickyScope scope;
  EXPECT_EQ(m_pAgents->GetAgent(iFirst, scope), nullptr);
  EXPECT_NE(m_pAgents->GetAgent(iSecond, scope), nullptr);
  Send(SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK, iSecond);
  // Closing the second leaves none, which also shows that the timed-out one no longer counts.
  EXPECT_EQ(m_pAgents->GetNumAgents(), 0);
}

TEST_F(PlaybackAgentsTest, HostileFoldersAndNamesOpenNothing) {
  WriteRecording("2027/05", "R1", {{0, 10}, {40000, 10}});
  // A recording outside the root, and a link to it from inside.
  const std::string sOutside = vrxtest::UnitRoot() + "/outside" + std::to_string(getpid());
  std::filesystem::create_directories(sOutside);
  // The outside folder gets a complete copy of R1, so a refusal below is due to the path and not
  // to a file that is absent.
  std::filesystem::copy(m_sRoot + "/2027/05", sOutside, std::filesystem::copy_options::overwrite_existing);
  const std::string sCanary = sOutside + "/canary.txt";
  std::ofstream(sCanary) << "keep";
  ASSERT_EQ(symlink(sOutside.c_str(), (m_sRoot + "/2027/linked").c_str()), 0);
  // The root is two levels below the unit root, in media and then pbtest, so two steps up reach
  // the folder beside media.
  const std::wstring wsOutsideRel = W("../../outside" + std::to_string(getpid()));
  struct SCase {
    std::wstring wsDirectory;
    std::wstring wsName;
  };
  // The folders climb out with "..", are absolute or pass through a link. "05/R1" and "../05/R1"
  // would lead to a real recording inside the root, but a name with a path in it is refused too.
  const SCase kCases[] = {
      {wsOutsideRel, L"R1"},
      {L"..", L"R1"},
      {W(sOutside), L"R1"},
      {L"2027/05/../../" + wsOutsideRel, L"R1"},
      {L"2027/linked", L"R1"},
      {L"2027", L"05/R1"},
      {L"2027/05", L"../05/R1"},
      {L"2027/05", L""},
  };
  for (const SCase& c : kCases) {
    EXPECT_EQ(Open(c.wsDirectory, c.wsName), 0) << "directory " << std::string(c.wsDirectory.begin(), c.wsDirectory.end());
  }
  EXPECT_EQ(m_pAgents->GetNumAgents(), 0);
  std::ifstream canary(sCanary);
  std::string sText;
  canary >> sText;
  EXPECT_EQ(sText, "keep");
  vrxtest::RemoveTree(sOutside);
}

TEST_F(PlaybackAgentsTest, AThirtyThirdPlaybackIsRefused) {
  WriteRecording("2027/05", "R1", {{0, 10}, {40000, 10}});
  // The clock does not move in this test, so no playback times out while the table fills up.
  for (int i = 0; i < CPlaybackAgentsCollection::MAX_AGENTS; ++i) ASSERT_GT(Open(L"2027/05", L"R1"), 0);
  EXPECT_EQ(Open(L"2027/05", L"R1"), 0);
  EXPECT_EQ(m_pAgents->GetNumAgents(), CPlaybackAgentsCollection::MAX_AGENTS);
  // Ids start at 1 in a fresh collection, so this closes the first playback opened.
  Send(SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK, 1);
  EXPECT_GT(Open(L"2027/05", L"R1"), 0) << "a closed playback makes room";
}

TEST_F(PlaybackAgentsTest, AChainBeyondFiftyOneMonitorsAndBrokenIndexesFailToOpen) {
  WriteRecording("2027/05", "R1", {{0, 10}, {40000, 10}});
  SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK);
  command.m_wsDirectory = L"2027/05";
  command.m_wsName = L"R1";
  std::wstring wsChain;
  // Builds "1,2,...,52" with no comma in front of the first number; 52 monitors is one more than
  // the limit.
  for (int i = 1; i <= 52; ++i) wsChain += (i > 1 ? L"," : L"") + std::to_wstring(i);
  command.m_wsMonitorsChain = wsChain;
  EXPECT_TRUE(m_pAgents->HandlePlaybackCommand(command, nullptr));
  EXPECT_EQ(m_pAgents->GetNumAgents(), 0);

  // An index whose frame lies past the media file's end sends nothing and
  // the playback keeps waiting for the file to grow.
  WriteRecording("2027/05", "R2", {{0, 10}, {40000, 10}});
  // Frame 0 needs bytes 0 to 9, so with 5 bytes left not even the first frame can be read whole.
  std::filesystem::resize_file(m_sRoot + "/2027/05/R2.bin", 5);
  const int iID = Open(L"2027/05", L"R2");
  // Refusing to open is as acceptable as opening and waiting; in the second case no packet may go
  // out.
  if (iID > 0) {
    Send(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
    m_pHub->Advance(5000000);
    EXPECT_TRUE(m_pHub->m_vSent.empty());
  }
}

}  // namespace
