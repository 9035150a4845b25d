// The media packet splitter on a hub whose only viewers are recording
// guest monitors, so every fragment's transport completes on the test's
// thread: the cut at the fragment size, audio overtaking video between
// fragments, the queue-length limits and the broken video chain, the
// numbering restart, emptying, a source without stream and the statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/distribution/splitter_rig.h"

namespace {

using vrxtest::SFragment;
using vrxtest::SOwnedMedia;
using vrxtest::SSplitterRig;

constexpr uint32_t kWhole = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;

std::vector<size_t> Lengths(const std::vector<SFragment>& vFragments) {
  std::vector<size_t> v;
  for (const SFragment& fragment : vFragments) v.push_back(fragment.sPayload.size());
  return v;
}

TEST(MediaPacketsSplitter, CutsAPacketAtTheFragmentSizeWithTheRestInTwoNearHalves) {
  struct SCase {
    int iFragmentSize;
    int iLength;
    std::vector<size_t> vLengths;
  } const cases[] = {
      {1000, 2600, {1000, 801, 799}},
      {1000, 1000, {501, 499}},
      {1000, 999, {999}},
      {1000, 5000, {1000, 1000, 1000, 1000, 501, 499}},
      {0, 2600, {2600}},  // no fragment size: whole packets
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iLength);
    SSplitterRig rig;
    rig.Watch(vrxtest::VideoSource());
    rig.pSplitter->SetMaxPacketDataSize(c.iFragmentSize);
    SOwnedMedia media(SCT_VIDEO, c.iLength, kWhole | SMediaPacket::MPF_KEY_FRAME);
    EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&media.packet), MDS_QUEUED);
    const std::vector<SFragment> vFragments = rig.below.Guests().Fragments();
    EXPECT_EQ(Lengths(vFragments), c.vLengths);
    std::string sJoined;
    for (size_t i = 0; i < vFragments.size(); ++i) {
      const bool bFirst = i == 0, bLast = i + 1 == vFragments.size();
      EXPECT_EQ(vFragments[i].dwFlags, (bFirst ? 1u : 0u) | (bLast ? 2u : 0u) | SMediaPacket::MPF_KEY_FRAME);
      EXPECT_EQ(vFragments[i].iSerial, static_cast<int>(i));
      sJoined += vFragments[i].sPayload;
    }
    EXPECT_EQ(sJoined, media.sPayload);
    // The packet is done once, with its ring space free again.
    ASSERT_EQ(rig.done.DoneCount(), 1u);
    EXPECT_EQ(rig.done.Done()[0].first, &media.packet);
    int iPackets = -1, iBytes = -1;
    rig.pSplitter->GetVideoQueueSize(iPackets, iBytes);
    EXPECT_EQ(iPackets, 0);
    EXPECT_EQ(iBytes, 0);
  }
}

TEST(MediaPacketsSplitter, AudioArrivingMidPacketGoesNextAndTheVideoResumesWhereItStopped) {
  SSplitterRig rig;
  rig.pSplitter->Initialize(1000, false, true, rig.hub.Get());  // one packet a round
  rig.Watch(vrxtest::VideoSource());
  SStreamSource audio = vrxtest::VideoSource();
  audio.m_eChannelType = SCT_AUDIO;
  rig.Watch(audio);
  SOwnedMedia video(SCT_VIDEO, 2600, kWhole, 1);
  SOwnedMedia sound(SCT_AUDIO, 300, kWhole, 1);
  EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&video.packet), MDS_QUEUED);
  EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&sound.packet), MDS_QUEUED);
  while (rig.done.DoneCount() < 2) ASSERT_EQ(rig.pSplitter->ContinueDistribution(), MDS_QUEUED);
  const std::vector<SFragment> vFragments = rig.below.Guests().Fragments();
  ASSERT_EQ(vFragments.size(), 4u);
  EXPECT_EQ(vFragments[0].iChannelType, SCT_VIDEO);
  EXPECT_EQ(vFragments[1].iChannelType, SCT_AUDIO);
  EXPECT_EQ(vFragments[1].iSerial, 0);
  EXPECT_EQ(vFragments[1].sPayload, sound.sPayload);
  EXPECT_EQ(vFragments[2].iChannelType, SCT_VIDEO);
  EXPECT_EQ(vFragments[2].iSerial, 1);
  EXPECT_EQ(vFragments[3].iSerial, 2);
  EXPECT_EQ(vFragments[0].sPayload + vFragments[2].sPayload + vFragments[3].sPayload, video.sPayload);
  EXPECT_EQ(rig.done.Done()[0].first, &sound.packet);
  EXPECT_EQ(rig.done.Done()[1].first, &video.packet);
}

// The broadcast queue's thread as the splitter's caller: asked back, it
// continues the distribution at once, and a finished packet makes it hand
// over the next one it holds (which a running round leaves queued).
class CContinuingCaller : public IMediaPacketTransportHandler {
 public:
  CContinuingCaller(CMediaPacketsSplitter* pSplitter, vrxtest::CDoneRecorder& done)
      : m_pSplitter(pSplitter), m_done(done) {}
  void HandlePacketTransportDone(SMediaPacket* pPacket, int iStatus) override {
    m_done.HandlePacketTransportDone(pPacket, iStatus);
    if (m_nNext < m_vNext.size()) (void)m_pSplitter->DivideAndDistributeMediaPacket(m_vNext[m_nNext++]);
  }
  void HandlePacketFragmentTransportDone() override {
    ++m_iAskedBack;
    if (m_pSplitter->ContinueDistribution() == MDS_BUSY) ++m_iFoundRunning;
  }
  std::vector<SMediaPacket*> m_vNext;
  int m_iAskedBack = 0;
  int m_iFoundRunning = 0;

 private:
  CMediaPacketsSplitter* m_pSplitter;
  vrxtest::CDoneRecorder& m_done;
  size_t m_nNext = 0;
};

// One packet a round: what is left for the next round (the rest of a
// packet, a packet handed over while the round ran) goes out because the
// caller is asked back once the round has ended, never while it still
// runs and would turn the caller away.
TEST(MediaPacketsSplitter, ACallerAskedBackFindsTheRoundEndedAndWhatIsLeftGoesOn) {
  struct SCase {
    const char* szName;
    std::vector<int> vLengths;  // the first put, the others handed over as each one ends
    size_t nFragments;
  } const cases[] = {
      {"the rest of a packet", {2600}, 3},
      {"a packet handed over during the round", {300, 300, 2600}, 5},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SSplitterRig rig;
    rig.pSplitter->Initialize(1000, false, true, rig.hub.Get());
    rig.Watch(vrxtest::VideoSource());
    CContinuingCaller caller(rig.pSplitter, rig.done);
    rig.pSplitter->SetTransportHandler(&caller);
    std::vector<std::unique_ptr<SOwnedMedia>> vMedia;
    for (size_t i = 0; i < c.vLengths.size(); ++i) {
      vMedia.push_back(std::make_unique<SOwnedMedia>(SCT_VIDEO, c.vLengths[i], kWhole, static_cast<int>(i) + 1));
      if (i > 0) caller.m_vNext.push_back(&vMedia.back()->packet);
    }
    (void)rig.pSplitter->DivideAndDistributeMediaPacket(&vMedia[0]->packet);
    // Nobody but the caller continued.
    EXPECT_EQ(rig.done.DoneCount(), c.vLengths.size());
    EXPECT_EQ(rig.below.Guests().Fragments().size(), c.nFragments);
    EXPECT_GT(caller.m_iAskedBack, 0);
    EXPECT_EQ(caller.m_iFoundRunning, 0);
    rig.pSplitter->SetTransportHandler(&rig.done);
  }
}

TEST(MediaPacketsSplitter, AnOrdinaryFrameOverTheLimitBreaksTheVideoChainUntilAKeyFrameInTime) {
  SSplitterRig rig;
  rig.pSplitter->SetLimits(10, 10, 10);
  rig.Watch(vrxtest::VideoSource());
  // Behind the head: five frames, parameter sets, four frames, a key frame
  // and a frame (the head's queue: 13 at first).
  std::vector<std::unique_ptr<SOwnedMedia>> vQueued;
  const uint32_t aFlags[] = {kWhole, kWhole, kWhole, kWhole, kWhole, kWhole | SMediaPacket::MPF_PARAMETER_SETS,
                             kWhole, kWhole, kWhole, kWhole, kWhole | SMediaPacket::MPF_KEY_FRAME, kWhole};
  for (size_t i = 0; i < sizeof(aFlags) / sizeof(aFlags[0]); ++i)
    vQueued.emplace_back(new SOwnedMedia(SCT_VIDEO, 100, aFlags[i], static_cast<int>(i) + 2));
  SOwnedMedia head(SCT_VIDEO, 100, kWhole, 1);
  rig.below.Guests().OnNextFragment([&] {
    for (auto& p : vQueued) EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&p->packet), MDS_BUSY);
  });
  EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&head.packet), MDS_QUEUED);
  // The head, the parameter sets, the key frame and the frame after it go.
  std::vector<int> vSent;
  for (const SFragment& fragment : rig.below.Guests().Fragments()) vSent.push_back(static_cast<int>(fragment.dwFlags));
  EXPECT_EQ(vSent, (std::vector<int>{3, 3 | 0x10, 3 | 0x08, 3}));
  EXPECT_EQ(rig.done.DoneCount(), vQueued.size() + 1);
  EXPECT_EQ(rig.pSplitter->GetNumRejectedPackets(), 9);
  EXPECT_EQ(rig.pSplitter->GetAndResetDroppedPacketsSize(), 900);
  EXPECT_EQ(rig.pSplitter->GetAndResetDroppedPacketsSize(), 0);
}

TEST(MediaPacketsSplitter, APacketNumberedZeroRestartsItsChannelsFragmentNumbers) {
  SSplitterRig rig;
  rig.Watch(vrxtest::VideoSource());
  SOwnedMedia first(SCT_VIDEO, 1500, kWhole, 5);
  SOwnedMedia restart(SCT_VIDEO, 100, kWhole, 0);
  (void)rig.pSplitter->DivideAndDistributeMediaPacket(&first.packet);
  (void)rig.pSplitter->DivideAndDistributeMediaPacket(&restart.packet);
  std::vector<int> vSerials;
  for (const SFragment& fragment : rig.below.Guests().Fragments()) vSerials.push_back(fragment.iSerial);
  EXPECT_EQ(vSerials, (std::vector<int>{0, 1, 0}));
}

TEST(MediaPacketsSplitter, EmptyingDuringARoundFinishesTheQueueAndWhileIdleClearsAndReportsEachPacket) {
  // During a round: the round lets every queued packet go unsent.
  {
    SSplitterRig rig;
    rig.Watch(vrxtest::VideoSource());
    SOwnedMedia head(SCT_VIDEO, 2600, kWhole, 1);
    SOwnedMedia behind(SCT_VIDEO, 100, kWhole, 2);
    rig.below.Guests().OnNextFragment([&] {
      EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&behind.packet), MDS_BUSY);
      EXPECT_EQ(rig.pSplitter->EmptyQueuesGracefully(), 0);
    });
    EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&head.packet), MDS_QUEUED);
    EXPECT_EQ(rig.below.Guests().Fragments().size(), 1u);
    EXPECT_EQ(rig.done.DoneCount(), 2u);
  }
  // While idle: each queued packet is reported cleared (-1).
  {
    SSplitterRig rig;
    rig.pSplitter->Initialize(1000, false, true, rig.hub.Get());
    rig.Watch(vrxtest::VideoSource());
    SOwnedMedia head(SCT_VIDEO, 2600, kWhole, 1);
    SOwnedMedia second(SCT_VIDEO, 100, kWhole, 2);
    SOwnedMedia third(SCT_AUDIO, 100, kWhole, 3);
    rig.below.Guests().OnNextFragment([&] {
      (void)rig.pSplitter->DivideAndDistributeMediaPacket(&second.packet);
      (void)rig.pSplitter->DivideAndDistributeMediaPacket(&third.packet);
    });
    EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&head.packet), MDS_QUEUED);
    EXPECT_EQ(rig.pSplitter->EmptyQueuesGracefully(), 3);
    const auto vDone = rig.done.Done();
    ASSERT_EQ(vDone.size(), 3u);
    EXPECT_EQ(vDone[0].first, &third.packet);  // audio first
    for (const auto& done : vDone) EXPECT_EQ(done.second, -1);
  }
}

TEST(MediaPacketsSplitter, WithoutAStreamThePacketEndsAfterItsFirstFragmentAndThePoolGetsItsPacketBack) {
  SSplitterRig rig;
  const int iAvailable = rig.hub->GetBinaryPacketsAvailableCount();
  SOwnedMedia media(SCT_VIDEO, 2600, kWhole, 1);
  EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&media.packet), MDS_QUEUED);
  EXPECT_EQ(rig.done.DoneCount(), 1u);
  EXPECT_EQ(rig.pSplitter->GetFragmentsCount(), 0);
  EXPECT_EQ(rig.hub->GetBinaryPacketsAvailableCount(), iAvailable);
}

// The pool runs short before a packet or after its first fragment. Short
// before it, the round finds no packet (the kept ones are none yet), waits a
// moment for a report that cannot come, ends and asks its caller back; the
// packet goes once packets are free. Short after its first fragment, each
// next fragment takes back the packet kept last. Either way the packet
// arrives whole and in order, is done once, and every packet is the pool's
// again (free, or kept by the stream) once the test gives its own back.
TEST(MediaPacketsSplitter, APoolRunningShortBeforeOrWithinAPacketLosesNoFragmentAndNoPacket) {
  struct SCase {
    const char* szName;
    bool bShortWithin;
    size_t nFragmentsAtFirst;
    int iAskedBack;
  } const cases[] = {
      {"short before the packet", false, 0, 1},
      {"short after the first fragment", true, 3, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SSplitterRig rig;
    rig.hub->SetBinaryPacketsPoolSize(48);
    rig.Watch(vrxtest::VideoSource());
    const int iPool = rig.hub->GetPotentiallyAvailableBinaryPacketsCount();
    ASSERT_EQ(iPool, 48);
    std::vector<SBinaryPacketFields*> vHeld;
    auto TakeEveryPacket = [&] {
      while (SBinaryPacketFields* p = rig.hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE))
        vHeld.push_back(p);
    };
    if (c.bShortWithin) rig.below.Guests().OnNextFragment(TakeEveryPacket);
    else TakeEveryPacket();
    SOwnedMedia media(SCT_VIDEO, 2600, kWhole | SMediaPacket::MPF_KEY_FRAME, 1);
    EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&media.packet), MDS_QUEUED);
    EXPECT_EQ(rig.below.Guests().Fragments().size(), c.nFragmentsAtFirst);
    EXPECT_EQ(rig.done.FragmentReports(), c.iAskedBack);
    EXPECT_FALSE(vHeld.empty());
    for (SBinaryPacketFields* p : vHeld) rig.hub->ReturnPacket(p);
    for (int i = 0; i < 3 && rig.done.DoneCount() == 0; ++i)
      EXPECT_EQ(rig.pSplitter->ContinueDistribution(), MDS_QUEUED);
    const std::vector<SFragment> vFragments = rig.below.Guests().Fragments();
    ASSERT_EQ(Lengths(vFragments), (std::vector<size_t>{1000, 801, 799}));
    for (size_t i = 0; i < vFragments.size(); ++i) EXPECT_EQ(vFragments[i].iSerial, static_cast<int>(i));
    EXPECT_EQ(vFragments[0].sPayload + vFragments[1].sPayload + vFragments[2].sPayload, media.sPayload);
    ASSERT_EQ(rig.done.DoneCount(), 1u);
    EXPECT_EQ(rig.done.Done()[0].second, 0);
    EXPECT_EQ(rig.hub->GetPotentiallyAvailableBinaryPacketsCount(), iPool);
  }
}

// Waiting for each fragment's report: the report (here inside the send)
// wakes the round, which then sends the next fragment. A round left waiting
// would never return, so the test gives it a generous time on a thread of
// its own and ends the run rather than hang.
TEST(MediaPacketsSplitter, WaitingForEachFragmentTheReportWakesTheRoundForTheNext) {
  SSplitterRig rig;
  rig.pSplitter->Initialize(1000, true, false, rig.hub.Get());
  rig.Watch(vrxtest::VideoSource());
  SOwnedMedia first(SCT_VIDEO, 2600, kWhole | SMediaPacket::MPF_KEY_FRAME, 1);
  SOwnedMedia second(SCT_VIDEO, 1500, kWhole, 2);
  std::future<void> rounds = std::async(std::launch::async, [&] {
    EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&first.packet), MDS_QUEUED);
    EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&second.packet), MDS_QUEUED);
  });
  if (rounds.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "a round waiting for its fragment's report was never woken\n");
    std::abort();
  }
  rounds.get();
  EXPECT_EQ(Lengths(rig.below.Guests().Fragments()), (std::vector<size_t>{1000, 801, 799, 751, 749}));
  ASSERT_EQ(rig.done.DoneCount(), 2u);
  EXPECT_EQ(rig.pSplitter->GetFragmentsCount(), 5);
}

TEST(MediaPacketsSplitter, RefusesOtherChannelTypesAndReportsNothingBeforeItsFirstPacket) {
  SSplitterRig rig;
  char szReport[2048];
  EXPECT_EQ(rig.pSplitter->ResourcesReport(szReport, sizeof(szReport)), 0);
  SOwnedMedia serial(SCT_SERIAL_PORT, 10, kWhole, 1);
  EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&serial.packet), 1);
  EXPECT_EQ(rig.done.DoneCount(), 0u);
  SOwnedMedia media(SCT_VIDEO, 10, kWhole, 1);
  (void)rig.pSplitter->DivideAndDistributeMediaPacket(&media.packet);
  const int iLength = rig.pSplitter->ResourcesReport(szReport, sizeof(szReport));
  ASSERT_GT(iLength, 0);
  EXPECT_NE(std::string(szReport).find("Packets Splitter Errors: Transport: 0 ; Parameters: 1 ;"), std::string::npos)
      << szReport;
  EXPECT_NE(std::string(szReport).find("Splitter Video Packets: Input: 1 ;"), std::string::npos) << szReport;
}

}  // namespace

namespace {

// The unit's own stream keeps following its parameter sets for peers even
// when it had no remote viewer for a while (the fragments numbered in the
// meantime never reached it).
TEST(MediaPacketsSplitter, TheBroadcastHeaderFollowsTheSourceAfterAPauseWithoutRemoteViewers) {
  SSplitterRig rig;
  CStreamingMap& map = *rig.Map();
  SStreamTarget local;
  local.m_eType = STT_UNDEFINED;
  local.m_dwID = 1;
  bool bNew = false, bFirst = false;
  {
    CStickyScope scope;
    (void)map.Connect(vrxtest::VideoSource(), local, bNew, bFirst, scope);
  }
  rig.Watch(vrxtest::VideoSource(), 900);
  const std::string sSets = std::string("\x00\x00\x00\x01\x67\x42\xC0\x1F\x8C\x00\x00\x00\x01\x68\xCE\x3C\x80", 17);
  auto SendSets = [&](int iNumber) {
    SOwnedMedia sets(SCT_VIDEO, static_cast<int>(sSets.size()), kWhole | SMediaPacket::MPF_PARAMETER_SETS, iNumber);
    sets.sPayload = sSets;
    sets.packet.pData = reinterpret_cast<const unsigned char*>(sets.sPayload.data());
    (void)rig.pSplitter->DivideAndDistributeMediaPacket(&sets.packet);
  };
  CMemBlockPtr header;
  SendSets(1);
  EXPECT_GT(map.GetMP4StreamHeader(vrxtest::VideoSource(), MSD_BROADCAST, header), 0);
  // The viewer leaves; frames go on for the recorders only.
  bool bNotRequired = false, bEmptied = false;
  SStreamTarget guest;
  guest.m_eType = STT_GUEST_MONITOR;
  guest.m_dwID = 900;
  map.Disconnect(vrxtest::VideoSource(), guest, bNotRequired, bEmptied);
  EXPECT_TRUE(bEmptied);
  EXPECT_EQ(map.GetMP4StreamHeader(vrxtest::VideoSource(), MSD_BROADCAST, header), 0);
  for (int i = 2; i < 6; ++i) {
    SOwnedMedia frame(SCT_VIDEO, 1500, kWhole, i);
    (void)rig.pSplitter->DivideAndDistributeMediaPacket(&frame.packet);
  }
  // A new viewer: the next parameter sets make the header again.
  rig.Watch(vrxtest::VideoSource(), 901);
  SendSets(6);
  EXPECT_GT(map.GetMP4StreamHeader(vrxtest::VideoSource(), MSD_BROADCAST, header), 0);
}

}  // namespace
