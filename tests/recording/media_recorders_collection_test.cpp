// The recording control: starting, extending and stopping recordings for
// their reasons, post-event stops on a hand-moved clock, shared channels,
// the recording ring and its drain jobs, and the storage state after a
// write failure.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "recording/MediaRecordersCollection.h"
#include "support/core/recording_xml_logger.h"
#include "support/recording/recorder_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CFakeRecorderHub;
using R = CMediaRecorder;

// The hub's status, its local device, the start commands and the test packets all carry this one
// ID. A packet or command with another ID would not match the recordings made here.
constexpr int DEVICE = 5;

// Deletes nothing. It answers with a number the test chooses and counts how often it was asked, so
// a test can tell whether a write failure led to a removal.
class CCountingRemover : public IOldFilesRemover {
 public:
  // The comma operator raises the call count first and then yields m_iRemoves, so with m_iRemoves
  // at 3 the first call leaves m_iCalls at 1 and returns 3.
  int RemoveOldFiles() override { return ++m_iCalls, m_iRemoves; }
  bool RemoveAllFiles(const std::wstring&, EFileTransferCategory) override { return true; }
  // The product is the total only while m_iRemoves stays the same between calls: one call at 3
  // gives 3.
  int GetNumFilesDeleted() override { return m_iCalls * m_iRemoves; }
  void SetXMLLogger(IXMLLogger*) override {}
  int m_iCalls = 0;
  int m_iRemoves = 0;
};

// The encoded streams are made once for the suite and only read by the tests, while the hub,
// logger and collection are new for each test. The collection is given raw pointers to the hub and
// logger, so it is declared after them: members are destroyed in reverse order, and both outlive
// m_pCollection.
class RecordersCollectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new vrxtest::TempDir();
    s_pStreams = new vrxtest::SRecordedStreams();
    // The result is kept instead of asserted here, so that SetUp can fail every test that would
    // otherwise run on missing streams.
    s_bMade = vrxtest::MakeRecordedStreams(s_pDir->Path(), 4, 160, 96, *s_pStreams);
  }
  static void TearDownTestSuite() {
    delete s_pStreams;
    delete s_pDir;
  }

  void SetUp() override {
    // A failed assertion leaves SetUp before the collection is made. GoogleTest then skips the
    // test body but still calls TearDown, which is why TearDown checks the pointer.
    ASSERT_TRUE(s_bMade);
    CCaptureDeviceStatus status = vrxtest::MakeDeviceStatus(DEVICE, 160, 96);
    // A second video channel sharing audio channel 0, and a disabled third.
    status.m_vVideoChannels.push_back(status.m_vVideoChannels[0]);
    // Passing an element of the vector to its own push_back is well defined, even when the vector
    // has to reallocate.
    status.m_vVideoChannels.push_back(status.m_vVideoChannels[0]);
    status.m_vVideoChannels[2].m_bEnabled = false;
    m_Hub.SetStatus(status);
    m_Hub.m_iLocalDevice = DEVICE;
    m_Hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(s_pStreams->sH264, s_pStreams->sAdts));
    m_pCollection.Reset(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
    m_pCollection->SetRecorderHub(&m_Hub);
    m_pCollection->SetXMLLogger(&m_Logger);
    // The test's name becomes part of the recordings root, such as /ctl_RingSizes/, so the files
    // of one test never mix with those of another. The test that sums file sizes on disk depends
    // on this.
    const std::string sName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    CMediaRecorderConfiguration* pConfig = m_pCollection->GetConfiguration();
    pConfig->m_wsRootDirectory = L"/ctl_" + vrxtest::Wide(sName) + L"/";
    pConfig->m_eAudioVideoFileFormat = MFF_MP4;
    pConfig->m_eVideoFileFormat = MFF_MP4;
    // With removal off, a write failure shows in the storage state. The write failure test turns
    // it on for its last part.
    pConfig->m_bDeleteOldFiles = false;
  }
  void TearDown() override {
    if (m_pCollection) m_pCollection->ReleaseAllResources();
  }

  // A channel of -1 means none was asked for, and uReasons may combine several RR_ bits. The
  // result is the recording's ID, or -1 when nothing could be started.
  int Start(int iVideo, int iAudio, unsigned int uReasons) {
    SCaptureDeviceCommand command;
    command.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
    command.m_iDeviceID = DEVICE;
    command.m_iVideoChannel = iVideo;
    command.m_iAudioChannel = iAudio;
    return m_pCollection->SetupRecorder(command, uReasons);
  }
  // Returns 0 for an ID that is no longer found, so a stopped recording can be checked without a
  // null test. The reasons are copied out while the scope is still open.
  unsigned int Reasons(int iID) {
    CStickyScope scope;
    CMediaRecorder* p = m_pCollection->FindRecordingByID(iID, scope);
    return p ? p->GetRecordingReasons() : 0;
  }
  vrxtest::SStreamPackets VideoPackets() { return vrxtest::MakePackets(s_pStreams->vVideo, DEVICE); }

  static vrxtest::TempDir* s_pDir;
  static vrxtest::SRecordedStreams* s_pStreams;
  static bool s_bMade;
  CFakeRecorderHub m_Hub;
  vrxtest::CRecordingXMLLogger m_Logger;
  CStickyPtr<CMediaRecordersCollection> m_pCollection;
};

vrxtest::TempDir* RecordersCollectionTest::s_pDir = nullptr;
vrxtest::SRecordedStreams* RecordersCollectionTest::s_pStreams = nullptr;
bool RecordersCollectionTest::s_bMade = false;

TEST_F(RecordersCollectionTest, StartExtendAndStopByReasons) {
  char ac[256];
  // The return value is used as the length of the text, so it has to count the characters without
  // a terminator. A negative value would turn into a huge size_t here.
  EXPECT_EQ(std::string(ac, static_cast<size_t>(m_pCollection->ReportState(ac, sizeof(ac)))), "No recordings.\r\n");
  // Video without audio takes the audio attached to it.
  const int iID = Start(0, -1, R::RR_MANUAL);
  EXPECT_EQ(iID, 1);
  // Taking the commands also empties the hub's list, so each later check sees just what was issued
  // since the one before.
  EXPECT_EQ(m_Hub.TakeCommands(), (std::vector<std::string>{"start video 0", "start audio 0"}));
  ASSERT_EQ(m_Hub.m_vReports.size(), 1u);
  EXPECT_TRUE(m_Hub.m_vReports[0].bManual);
  // The same channels again: the same recording, a new reason, no command.
  EXPECT_EQ(Start(0, 0, R::RR_MOTION), iID);
  EXPECT_TRUE(m_Hub.TakeCommands().empty());
  // Reasons are bits of one mask: the second start adds its bit to the recording that already
  // runs.
  EXPECT_EQ(Reasons(iID), R::RR_MANUAL | R::RR_MOTION);
  // Stopping the manual reason leaves the motion one running, reported.
  EXPECT_FALSE(m_pCollection->StopRecording(iID, true, R::RR_MANUAL));
  EXPECT_EQ(Reasons(iID), static_cast<unsigned>(R::RR_MOTION));
  // The start gave the first report; adding the motion reason and dropping the manual one bring
  // two more.
  EXPECT_EQ(m_Hub.m_vReports.size(), 3u);
  EXPECT_TRUE(m_Hub.TakeCommands().empty());
  SMediaRecorderStatus status;
  ASSERT_TRUE(m_pCollection->GetStatus(status));
  ASSERT_EQ(status.m_vRecordings.size(), 1u);
  EXPECT_FALSE(status.m_vRecordings[0].m_bManual);
  EXPECT_EQ(status.m_vRecordings[0].m_iAudioChannelIndex, 0);
  // The last reason ends it and the streams it alone used.
  EXPECT_TRUE(m_pCollection->StopRecording(iID, true, R::RR_ALL));
  EXPECT_EQ(m_Hub.TakeCommands(), (std::vector<std::string>{"stop video 0", "stop audio 0"}));
  // The recording is gone, so there is nothing to stop. False is also the answer when other
  // reasons keep a recording running, so it does not by itself mean that the recording goes on.
  EXPECT_FALSE(m_pCollection->StopRecording(iID, true, R::RR_ALL));
  // IDs are never given twice.
  EXPECT_EQ(Start(0, 0, R::RR_MANUAL), 2);
}

TEST_F(RecordersCollectionTest, ChannelsTheStatusRefuses) {
  // In these rows -1 is a real value meaning no channel, which is why a separate -2 is needed for
  // a refused start. In the second row the audio is recorded although its video is refused.
  struct {
    int iVideo, iAudio;
    int iExpectedVideo, iExpectedAudio;  // -2: nothing made
  } aCases[] = {
      {2, -1, -2, -2},  // disabled video, no audio
      {2, 0, -1, 0},    // disabled video, audio kept
      {7, -1, -2, -2},  // unknown video
      {-1, 3, -2, -2},  // unknown audio, no video
      {1, -1, 1, 0},    // attached audio
      {-1, 0, -1, 0},   // audio only
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(std::to_string(c.iVideo) + "/" + std::to_string(c.iAudio));
    const int iID = Start(c.iVideo, c.iAudio, R::RR_MANUAL);
    if (c.iExpectedVideo == -2) {
      EXPECT_EQ(iID, -1);
      continue;
    }
    ASSERT_GT(iID, 0);
    CStickyScope scope;
    CMediaRecorder* p = m_pCollection->FindRecordingByID(iID, scope);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetVideoChannel(), c.iExpectedVideo);
    EXPECT_EQ(p->GetAudioChannel(), c.iExpectedAudio);
    EXPECT_TRUE(p->IsLocalDevice());
    // Every reason is removed so that the recording ends and the next row starts with none
    // running. Otherwise a row with the same channels would extend the old recording.
    EXPECT_TRUE(m_pCollection->StopRecording(iID, false, R::RR_ALL));
  }
}

TEST_F(RecordersCollectionTest, SharedAudioKeepsStreamingForTheOtherRecording) {
  const int iFirst = Start(0, 0, R::RR_MANUAL);
  const int iSecond = Start(1, 0, R::RR_MANUAL);
  ASSERT_NE(iFirst, iSecond);
  // Drops the start commands, so the lists compared below hold stops alone.
  m_Hub.TakeCommands();
  EXPECT_TRUE(m_pCollection->StopRecording(iFirst, true, R::RR_ALL));
  // Audio 0 is still used by the second recording, so only the video stops. The audio stop comes
  // with the last recording that uses it.
  EXPECT_EQ(m_Hub.TakeCommands(), (std::vector<std::string>{"stop video 0"}));
  EXPECT_TRUE(m_pCollection->StopRecording(iSecond, true, R::RR_ALL));
  EXPECT_EQ(m_Hub.TakeCommands(), (std::vector<std::string>{"stop video 1", "stop audio 0"}));
}

TEST_F(RecordersCollectionTest, PostEventStopsOnTheClock) {
  // The hub's clock is moved in microseconds, while m_iRecordingEventTime is in seconds.
  const long long SECOND = 1000000;
  m_pCollection->GetConfiguration()->m_iRecordingEventTime = 60;
  const int iID = Start(0, 0, R::RR_MOTION);
  CStickyScope scope;
  CMediaRecorder* p = m_pCollection->FindRecordingByID(iID, scope);
  const SRecordingTaskParams& motion = m_pCollection->GetTaskParams(R::RR_MOTION);
  // Motion ends: the stop is due 60 s later.
  m_pCollection->ScheduleRecordingStop(p, motion);
  m_Hub.Advance(30 * SECOND);
  // Motion ends again: the new stop replaces the pending one.
  m_pCollection->ScheduleRecordingStop(p, motion);
  // The clock now stands at 89 s. The first stop would have been due at 60 s, and its replacement
  // is due at 30 + 60 = 90 s. A recording still running here shows that the first one was dropped,
  // and the next second ends it.
  m_Hub.Advance(59 * SECOND);
  EXPECT_EQ(Reasons(iID), static_cast<unsigned>(R::RR_MOTION));
  m_Hub.Advance(1 * SECOND);
  EXPECT_EQ(Reasons(iID), 0u);
  CStickyScope stopped;
  EXPECT_EQ(m_pCollection->FindRecordingByID(iID, stopped), nullptr);

  // A renewed trigger cancels the stop: the recording runs on.
  const int iNext = Start(0, 0, R::RR_MOTION);
  CStickyScope nextScope;
  CMediaRecorder* pNext = m_pCollection->FindRecordingByID(iNext, nextScope);
  ASSERT_NE(pNext, nullptr);
  m_pCollection->ScheduleRecordingStop(pNext, motion);
  m_pCollection->AbortScheduleRecordingStop(iNext, motion);
  // This is twice the post-event time, so a stop that had survived the abort would have run by
  // now.
  m_Hub.Advance(120 * SECOND);
  EXPECT_EQ(Reasons(iNext), static_cast<unsigned>(R::RR_MOTION));
  // The all-reasons context stops at once.
  m_pCollection->ScheduleRecordingStop(pNext, m_pCollection->GetTaskParams(R::RR_ALL));
  // The clock is not moved, so the stop can only run if it was scheduled without the 60 s delay.
  m_Hub.RunDue();
  CStickyScope gone;
  EXPECT_EQ(m_pCollection->FindRecordingByID(iNext, gone), nullptr);
}

TEST_F(RecordersCollectionTest, WithoutPostEventTimeAMotionRecordingBecomesManual) {
  m_pCollection->GetConfiguration()->m_iRecordingEventTime = 0;
  const int iID = Start(0, 0, R::RR_MOTION);
  CStickyScope scope;
  CMediaRecorder* p = m_pCollection->FindRecordingByID(iID, scope);
  // Counted after the start, so that the comparison below covers only what the scheduled stop
  // reports.
  const size_t uReports = m_Hub.m_vReports.size();
  m_pCollection->ScheduleRecordingStop(p, m_pCollection->GetTaskParams(R::RR_MOTION));
  // An hour in microseconds is 3,600,000,000, more than a 32-bit int can hold, so the product is
  // computed as long long. No stop may fall due in all that time.
  m_Hub.Advance(3600LL * 1000000);
  EXPECT_EQ(Reasons(iID), static_cast<unsigned>(R::RR_MANUAL));
  ASSERT_EQ(m_Hub.m_vReports.size(), uReports + 1);
  EXPECT_TRUE(m_Hub.m_vReports.back().bManual);
}

TEST_F(RecordersCollectionTest, RingSizes) {
  // The rows run in order on one collection, so each begins with the ring the row before it left.
  // The limit of 64 MiB is itself accepted and one byte more is refused, and a size of 0 removes
  // the ring and counts as success.
  struct {
    int iSize;
    bool bResult;
    bool bRing;
  } aCases[] = {
      {-1, false, false},
      {0, true, false},
      {64 * 1024 * 1024 + 1, false, false},
      {1024 * 1024, true, true},
      {64 * 1024 * 1024, true, true},
      {0, true, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.iSize);
    EXPECT_EQ(m_pCollection->SetRecordingBuffer(c.iSize), c.bResult);
    CStickyScope scope;
    EXPECT_EQ(m_pCollection->GetRecordingBuffer(scope) != nullptr, c.bRing);
  }
  // A ring that still holds packets stays.
  ASSERT_TRUE(m_pCollection->SetRecordingBuffer(1024 * 1024));
  // A packet enters the ring only if some recording wants its channel, so one has to run before
  // the ring can be filled.
  Start(0, 0, R::RR_MANUAL);
  const vrxtest::SStreamPackets packets = VideoPackets();
  m_pCollection->HandleMediaPacket(packets.vPackets[0]);
  EXPECT_FALSE(m_pCollection->SetRecordingBuffer(0));
  CStickyScope scope;
  EXPECT_NE(m_pCollection->GetRecordingBuffer(scope), nullptr);
  // Below the data held: refused, the ring kept.
  EXPECT_FALSE(m_pCollection->SetRecordingBuffer(8));
  // The drain job empties the ring, and after that the same request for size 0 goes through.
  m_Hub.RunDue();
  EXPECT_TRUE(m_pCollection->SetRecordingBuffer(0));
}

TEST_F(RecordersCollectionTest, PacketsAreFiledAtOnceOrByTheDrainJobs) {
  Start(0, 0, R::RR_MANUAL);
  const vrxtest::SStreamPackets packets = VideoPackets();
  // No ring: written before the call returns.
  m_pCollection->HandleMediaPacket(packets.vPackets[0]);
  // The base for the ring check below: while packets wait in the ring, this figure must not move.
  const long long llFirst = m_pCollection->GetBytesRecorded();
  EXPECT_GT(llFirst, 0);
  // A ring: nothing until the job runs; eleven packets waiting are all
  // filed without another packet arriving.
  ASSERT_TRUE(m_pCollection->SetRecordingBuffer(4 * 1024 * 1024));
  for (size_t i = 1; i <= 11; ++i) m_pCollection->HandleMediaPacket(packets.vPackets[i]);
  EXPECT_EQ(m_pCollection->GetBytesRecorded(), llFirst);
  // Eleven packets share a single pending job, so that job, or one it schedules in turn, has to
  // empty the whole ring.
  EXPECT_EQ(m_Hub.m_Scheduler.CountPresentPendingTasks(), 1);
  m_Hub.RunDue();
  CStickyScope scope;
  EXPECT_EQ(m_pCollection->GetRecordingBuffer(scope)->GetReadQueueLength(), 0);
  EXPECT_EQ(m_Hub.m_Scheduler.GetQueueLength(), 0);
  // What was filed is on disk.
  CStickyScope recorder;
  CMediaRecorder* p = m_pCollection->FindRecording(DEVICE, 0, 0, recorder);
  ASSERT_NE(p, nullptr);
  // Data may still sit in the file buffers, so the files are flushed before their sizes are read
  // from disk.
  ASSERT_TRUE(p->FlushFiles());
  long long llOnDisk = 0;
  // Here find prints the size in bytes of each mp4 below this test's own root, one to a line, so
  // the sum still holds if the recording was split over several files.
  for (const std::string& sLine : vrxtest::SplitLines(vrxtest::ShellOutput(
           "find '" + vrxtest::Narrow(mu::UnitPath(m_pCollection->GetConfiguration()->m_wsRootDirectory)) +
           "' -name '*.mp4' -printf '%s\\n'"))) {
    // Splitting can leave an empty piece, and std::stoll throws on an empty string.
    if (!sLine.empty()) llOnDisk += std::stoll(sLine);
  }
  // The sizes match only if GetBytesRecorded counts everything written to the files, container
  // data included, and not just the packets' payload.
  EXPECT_EQ(llOnDisk, m_pCollection->GetBytesRecorded());
  // Packets nobody records stay out of the ring.
  SMediaPacket other = packets.vPackets[12];
  // Video channel 1 is enabled in the status but has no recording, so the packet is turned away
  // for want of a recording and not because of the channel.
  other.iChannel = 1;
  m_pCollection->HandleMediaPacket(other);
  EXPECT_EQ(m_pCollection->GetRecordingBuffer(scope)->GetReadQueueLength(), 0);
}

TEST_F(RecordersCollectionTest, AFullRingLogsTheFirstLossOnly) {
  Start(0, 0, R::RR_MANUAL);
  const vrxtest::SStreamPackets packets = VideoPackets();
  // Room for one packet record with its data and 16 bytes to spare, so a second copy cannot fit
  // until the first is drained.
  ASSERT_TRUE(m_pCollection->SetRecordingBuffer(
      static_cast<int>(sizeof(SMediaPacket)) + packets.vPackets[0].iDataLength + 16));
  m_pCollection->HandleMediaPacket(packets.vPackets[0]);
  m_pCollection->HandleMediaPacket(packets.vPackets[0]);
  m_pCollection->HandleMediaPacket(packets.vPackets[0]);
  const auto vLost = m_Logger.Find("Cannot buffer media packet for recording");
  ASSERT_EQ(vLost.size(), 1u);
  EXPECT_EQ(vLost[0].ParamNames(), "Allocation size,Available size");
  // Draining makes room and also lets the next loss be logged again. Of the five packets handed
  // over, the first and fourth fit and the other three are lost, yet only two messages appear, one
  // for each time the ring filled up.
  m_Hub.RunDue();
  m_pCollection->HandleMediaPacket(packets.vPackets[0]);
  m_pCollection->HandleMediaPacket(packets.vPackets[0]);
  EXPECT_EQ(m_Logger.Count("Cannot buffer media packet for recording"), 2);
}

TEST_F(RecordersCollectionTest, MalformedRingHeadsResetTheRing) {
  Start(0, 0, R::RR_MANUAL);
  ASSERT_TRUE(m_pCollection->SetRecordingBuffer(1024 * 1024));
  CStickyScope scope;
  CSafeStreamBuffer* pRing = m_pCollection->GetRecordingBuffer(scope);
  // Each row breaks the head in another way: 8 bytes are too few for the packet record, a complete
  // record gives a data length of 0, and the last record promises 100 bytes with only 4 behind it.
  // The second row shows that the length check refuses zero too, not just values below it.
  struct {
    int iBlock;
    int iDataLength;
    const char* szMessage;
  } aCases[] = {
      {8, 0, "Cannot extract media packet from recording buffer"},
      {static_cast<int>(sizeof(SMediaPacket)), 0, "Negative media packet data length -> Reset buffer"},
      {static_cast<int>(sizeof(SMediaPacket)) + 4, 100,
       "Available read size for recording media packet too small -> Reset buffer"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szMessage);
    std::vector<uint8_t> vBlock(static_cast<size_t>(c.iBlock), 0);
    // The 8-byte row stays all zeros, since copying a whole record into it would write past the
    // end of the vector.
    if (c.iBlock >= static_cast<int>(sizeof(SMediaPacket))) {
      SMediaPacket record;
      record.iDeviceID = DEVICE;
      record.eChannelType = SCT_VIDEO;
      record.iDataLength = c.iDataLength;
      std::memcpy(vBlock.data(), &record, sizeof(record));
    }
    // The block goes straight into the ring, past HandleMediaPacket, so the test calls the drain
    // itself further down.
    void* pBlock = pRing->AllocateBlock(c.iBlock);
    ASSERT_NE(pBlock, nullptr);
    std::memcpy(pBlock, vBlock.data(), vBlock.size());
    ASSERT_TRUE(pRing->CommitWrittenBlock(pBlock, c.iBlock));
    EXPECT_EQ(m_pCollection->FileNextBufferedMediaPackets(), 0);
    EXPECT_EQ(m_Logger.Count(c.szMessage), 1);
    // An empty ring also means the next row's block is the head that gets read.
    EXPECT_EQ(pRing->GetReadQueueLength(), 0);
  }
}

TEST_F(RecordersCollectionTest, AWriteFailureSetsFullOrFaultyOrRemovesOldFiles) {
  // A recordings root that cannot be made: every file creation fails.
  const std::string sBlocker = vrxtest::Narrow(mu::UnitPath(std::wstring(L"/ctl_blocked")));
  ASSERT_TRUE(vrxtest::WriteFile(sBlocker, "a file where the folder should be"));
  // The parent in this path is a plain file, so no folder can be made below it, whatever rights
  // the test runs with.
  m_pCollection->GetConfiguration()->m_wsRootDirectory = L"/ctl_blocked/inside/";
  Start(0, 0, R::RR_MANUAL);
  const vrxtest::SStreamPackets packets = VideoPackets();
  // The state the real file system calls for: Full when less than 1/256 of
  // it is free, else Faulty.
  struct statvfs vfs;
  ASSERT_EQ(statvfs(vrxtest::UnitRoot().c_str(), &vfs), 0);
  // statvfs counts blocks in units of f_frsize. Widening before the multiplication keeps large
  // volumes from overflowing.
  const unsigned long long ullTotal = static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize;
  const unsigned long long ullFree = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  // Shifting by 8 divides by 256: on a 256 GiB volume the state is Full with less than 1 GiB free.
  // The expected value is worked out at run time because it depends on the machine's disk.
  const EStorageFunctionalState eExpected = (ullTotal >> 8) > ullFree ? SFS_FULL : SFS_FAULTY;
  // A failed write replaces only the OK and Limited states. Missing and Read-only already say why
  // writing fails, and they are kept.
  struct {
    EStorageFunctionalState eBefore;
    EStorageFunctionalState eAfter;
  } aStates[] = {{SFS_OK, eExpected}, {SFS_LIMITED, eExpected}, {SFS_MISSING, SFS_MISSING}, {SFS_READ_ONLY, SFS_READ_ONLY}};
  CStickyScope recorder;
  CMediaRecorder* pRecorder = m_pCollection->FindRecording(DEVICE, 0, 0, recorder);
  for (const auto& c : aStates) {
    // After a failure the recorder stays quiet until told otherwise.
    pRecorder->ClearCreateFailed();
    m_Hub.m_eState = c.eBefore;
    m_pCollection->FileMediaPacket(packets.vPackets[0]);
    EXPECT_EQ(m_Hub.m_eState.load(), c.eAfter) << c.eBefore;
  }
  // With old files to delete: the remover runs and the state is left alone.
  auto pRemover = std::make_unique<CCountingRemover>();
  // Ownership moves to the collection below, so this raw pointer is kept to read the counter and
  // must not be used once the collection lets go of the remover.
  CCountingRemover* pCounting = pRemover.get();
  pCounting->m_iRemoves = 3;
  m_pCollection->SetOldFilesRemover(std::move(pRemover));
  m_pCollection->GetConfiguration()->m_bDeleteOldFiles = true;
  m_Hub.m_eState = SFS_OK;
  pRecorder->ClearCreateFailed();
  m_pCollection->FileMediaPacket(packets.vPackets[0]);
  EXPECT_EQ(pCounting->m_iCalls, 1);
  EXPECT_EQ(m_Hub.m_eState.load(), SFS_OK);
  // The root is still blocked, so no file was made. The flag is down because old files were
  // removed, and the next packet may try to create a file again.
  EXPECT_FALSE(pRecorder->IsCreateFailed());
}

TEST_F(RecordersCollectionTest, AConfigurationChangeStopsWhatItNoLongerAllows) {
  const int iMotion = Start(0, 0, R::RR_MOTION);
  const int iAlarm = Start(1, 0, R::RR_INPUT_ALARM);
  // This recording has two reasons, of which only the manual one outlasts the change. No geofence
  // setting is touched in this test, yet that bit goes too.
  const int iManual = Start(-1, 0, R::RR_MANUAL | R::RR_GEOFENCE);
  CMediaRecorderConfiguration* pConfig = m_pCollection->GetConfiguration();
  pConfig->m_bRecordIfMotionDetected = false;
  // The alarm recording carries both video and audio, and each has its own alarm setting, so both
  // are turned off.
  pConfig->m_bRecordVideoOnAlarm = false;
  pConfig->m_bRecordAudioOnAlarm = false;
  // The settings above are plain fields, so running recordings are checked against them only when
  // this is called.
  m_pCollection->HandleConfigurationChange();
  CStickyScope scope;
  EXPECT_EQ(m_pCollection->FindRecordingByID(iMotion, scope), nullptr);
  EXPECT_EQ(m_pCollection->FindRecordingByID(iAlarm, scope), nullptr);
  EXPECT_EQ(Reasons(iManual), static_cast<unsigned>(R::RR_MANUAL));
  EXPECT_FALSE(m_Hub.m_vReports.back().bManual);
}

}  // namespace
