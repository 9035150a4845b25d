// The streaming map's registry on a hub with the unit's device: targets
// added once, the kinds it knows, removals by target, source, device,
// channel event and device status, and its report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/distribution/splitter_rig.h"

namespace {

using vrxtest::SSplitterRig;
using vrxtest::VideoSource;

// The kind comes in as a plain int so that a test can also pass a value the map keeps no targets
// for, such as 3. In the tests below 0 counts as local, 1 as a peer and 2 as a guest.
SStreamTarget Target(int iKind, uint32_t dwID) {
  SStreamTarget target;
  target.m_eType = static_cast<EStreamTargetType>(iKind);
  target.m_dwID = dwID;
  return target;
}

struct SConnected {
  bool bNew = false;
  bool bFirst = false;
  bool bStream = false;
};

// The sticky scope ends with this call, so only the fact that a stream came back is kept, not its
// pointer. A test that needs the stream itself looks it up with FindStream under a scope of its
// own.
SConnected Connect(CStreamingMap& map, const SStreamSource& source, const SStreamTarget& target) {
  SConnected result;
  CStickyScope scope;
  result.bStream = map.Connect(source, target, result.bNew, result.bFirst, scope) != nullptr;
  return result;
}

TEST(StreamingMap, ATargetIsAddedOnceAndItsDestinationsFirstIsReported) {
  SSplitterRig rig;
  CStreamingMap& map = *rig.Map();
  const SConnected first = Connect(map, VideoSource(), Target(1, 11));
  EXPECT_TRUE(first.bStream && first.bNew && first.bFirst);
  // The same kind and id again: the stream is still returned, but nothing is added, so both flags
  // come back false.
  const SConnected again = Connect(map, VideoSource(), Target(1, 11));
  EXPECT_TRUE(again.bStream);
  EXPECT_FALSE(again.bNew);
  EXPECT_FALSE(again.bFirst);
  // A guest shares the broadcast destination; the recorders have their own.
  EXPECT_FALSE(Connect(map, VideoSource(), Target(2, 12)).bFirst);
  // The stream already has two targets here, yet this one is a first: bFirst is judged per
  // destination, and nothing was recording so far.
  EXPECT_TRUE(Connect(map, VideoSource(), Target(0, 1)).bFirst);
  int iLocal = 0, iPeers = 0, iGuests = 0;
  ASSERT_TRUE(map.CountTargets(VideoSource(), iLocal, iPeers, iGuests));
  EXPECT_EQ(iLocal, 1);
  EXPECT_EQ(iPeers, 1);
  EXPECT_EQ(iGuests, 1);
  CStickyScope scope;
  CMediaStream* pStream = map.FindStream(VideoSource(), scope);
  ASSERT_NE(pStream, nullptr);
  // Peer 11 and guest 12 make two; the repeated connect of peer 11 did not raise the count.
  EXPECT_EQ(pStream->GetNumEncoderTargets(MSD_BROADCAST), 2);
  EXPECT_EQ(pStream->GetNumEncoderTargets(MSD_RECORDING), 1);
}

TEST(StreamingMap, AnUnknownKindMakesAStreamWithoutTargetThatTheNextDisconnectRemoves) {
  SSplitterRig rig;
  CStreamingMap& map = *rig.Map();
  const SConnected odd = Connect(map, VideoSource(), Target(3, 5));
  // The stream is made and reported as new although no target of kind 3 is stored in it.
  EXPECT_TRUE(odd.bStream && odd.bNew);
  EXPECT_EQ(map.GetCount(), 1u);
  bool bNotRequired = false, bEmptied = false;
  // Peer 99 was never connected. The call still finds a stream with no targets left and removes
  // it, so the count drops from 1 to 0.
  map.Disconnect(VideoSource(), Target(1, 99), bNotRequired, bEmptied);
  EXPECT_TRUE(bNotRequired);
  EXPECT_EQ(map.GetCount(), 0u);
  // No stream at all: not required either.
  bNotRequired = false;
  map.Disconnect(VideoSource(1), Target(1, 1), bNotRequired, bEmptied);
  EXPECT_TRUE(bNotRequired);
}

TEST(StreamingMap, ATargetLeavingEveryStreamListsThoseLeftWithoutTargets) {
  SSplitterRig rig;
  CStreamingMap& map = *rig.Map();
  (void)Connect(map, VideoSource(0), Target(1, 11));
  (void)Connect(map, VideoSource(1), Target(1, 11));
  (void)Connect(map, VideoSource(1), Target(2, 12));
  // The list starts with an unrelated entry, so the size of 1 below shows that the call replaces
  // old contents instead of adding to them. Source 1 is not listed because guest 12 still holds
  // it.
  std::vector<SStreamSource> vOrphans{VideoSource(9)};
  map.Disconnect(STT_MESSAGING_PEER, 11, vOrphans);
  ASSERT_EQ(vOrphans.size(), 1u);
  EXPECT_TRUE(vOrphans[0] == VideoSource(0));
  EXPECT_EQ(map.GetCount(), 1u);
}

TEST(StreamingMap, ChannelEventsDropOnlyTheStreamOfTheChannelTheyDisable) {
  struct SCase {
    SCaptureDeviceEvent::EEventType eType;
    int iIndex;
    int iValue;
    size_t nLeft;
  } const cases[] = {
      {SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED, 0, 0, 1},  // video 0 goes
      {SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED, 0, 1, 2},  // enabled: nothing
      {SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED, 1, 0, 2},  // no stream there
      {SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_ENABLED, 0, 0, 1},  // audio 0 goes
      {SCaptureDeviceEvent::EVT_SERIAL_PORT_ENABLE, 0, 0, 2},
      {SCaptureDeviceEvent::EVT_NONE, 0, 0, 2},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.eType));
    // A fresh map for each case, since an event may remove a stream and the next case counts from
    // two again.
    SSplitterRig rig;
    CStreamingMap& map = *rig.Map();
    SStreamSource audio = VideoSource(0);
    // The audio stream shares device and index 0 with the video stream and differs in channel type
    // alone, so an event that ignored the type would drop both.
    audio.m_eChannelType = SCT_AUDIO;
    (void)Connect(map, VideoSource(0), Target(1, 11));
    (void)Connect(map, audio, Target(1, 11));
    SCaptureDeviceEvent event;
    event.m_eType = c.eType;
    event.m_iDeviceID = vrxtest::kUnitDevice;
    event.m_iIndex = c.iIndex;
    event.m_iValue = c.iValue;
    map.ApplyCaptureDeviceEvent(event);
    EXPECT_EQ(map.GetCount(), c.nLeft);
  }
}

TEST(StreamingMap, AStatusDisablingAVideoChannelDropsItsStreamButNotTheAudioOfThatIndex) {
  SSplitterRig rig;
  CStreamingMap& map = *rig.Map();
  SStreamSource audio = VideoSource(1, 5);
  audio.m_eChannelType = SCT_AUDIO;
  (void)Connect(map, VideoSource(1, 5), Target(1, 11));
  (void)Connect(map, audio, Target(1, 11));
  (void)Connect(map, VideoSource(0, 6), Target(1, 11));
  CCaptureDeviceStatus status;
  status.m_iDeviceID = 5;
  // Two entries, so that index 1 exists. Its video channel alone is switched off here; the audio
  // channels keep their defaults, and the audio stream of index 1 has to survive.
  status.m_vVideoChannels.resize(2);
  status.m_vVideoChannels[1].m_bEnabled = false;
  status.m_vAudioChannels.resize(2);
  map.ApplyCaptureDeviceStatus(status, nullptr, true);
  std::vector<SStreamSource> vLeft;
  map.GetDeviceStreamSources(5, vLeft);
  ASSERT_EQ(vLeft.size(), 1u);
  EXPECT_TRUE(vLeft[0] == audio);
  // The status was for device 5, so the stream of device 6 was still there. It goes now, which
  // leaves the audio stream as the one counted.
  map.DisconnectDevice(6);
  EXPECT_EQ(map.GetCount(), 1u);
}

TEST(StreamingMap, ReportsOneLinePerStreamAndNothingThatDoesNotFit) {
  SSplitterRig rig;
  CStreamingMap& map = *rig.Map();
  (void)Connect(map, VideoSource(0), Target(1, 11));
  (void)Connect(map, VideoSource(0), Target(0, 3));
  char szReport[512];
  const int iLength = map.ReportState(szReport, sizeof(szReport));
  // The string is built from the returned length, so that length has to cover exactly the one
  // line, with its line end and no terminator.
  EXPECT_EQ(std::string(szReport, static_cast<size_t>(iLength)),
            "Stm dev=7 cht=1 ch=0 Local:3 Remote:M11 Buffer:1000.00ms Broadcast-Encoder: HReady=0 HSize=0 "
            "MP4HSize=0; Recording-Encoder: HReady=0 HSize=0 MP4HSize=0; \r\n");
  char szSmall[10];
  // Ten bytes cannot hold the line, and the result is 0, not the length of a cut-off piece.
  EXPECT_EQ(map.ReportState(szSmall, sizeof(szSmall)), 0);
}

}  // namespace
