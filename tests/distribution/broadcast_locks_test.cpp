// The locks this unit's broadcast takes per 1000-byte fragment, counted by
// the mutex's own per-thread count: from the splitter's queue through the
// hub and the stream to the monitors' connections and their sockets' sends.
// Everything runs on the test's thread (the sockets are fakes that take
// every byte at once and report it sent), so the count is the whole path's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "support/distribution/splitter_rig.h"
#include "support/messaging/channel_test_support.h"

// The rig is in the support namespace: the connection support's CTestHub
// and the media writer support's share a name, so this file is compiled on
// its own, never batched with a test that uses the other.
namespace vrxtest {

struct SBroadcast {
  explicit SBroadcast(int iMonitors, int iGuests) {
    const SStreamSource source = vrxtest::VideoSource();
    for (int i = 0; i < iMonitors; ++i) {
      vPeers.emplace_back(new SPeer(false, "10.0.1.1", nullptr, CF_VRX_BIN));
      CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(vPeers.back()->Get());
      SStreamTarget target;
      target.m_eType = STT_MESSAGING_PEER;
      target.m_dwID = rig.hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel);
      (*vPeers.back())->SetMonitorChannel(pChannel);
      pChannel->Release();
      vPeers.back()->MarkIntroduced(vrxtest::kUnitDevice);
      bool bNew = false, bFirst = false;
      CStickyScope scope;
      (void)rig.Map()->Connect(source, target, bNew, bFirst, scope);
    }
    for (int i = 0; i < iGuests; ++i) rig.Watch(source, 900 + static_cast<uint32_t>(i));
  }
  ~SBroadcast() {
    for (auto& pPeer : vPeers) (*pPeer)->SetMonitorChannel(nullptr);
    rig.Map()->DisconnectEverything();
    rig.hub->GetMonitorChannels()->LoseAllMonitors();
  }
  // The fragments the first target got: a guest's, or a monitor's sends.
  size_t Fragments() {
    if (!vPeers.empty()) return vPeers.front()->pConnection->Sends().size();
    return rig.below.Guests().Fragments().size();
  }
  size_t BytesSent() const {
    size_t n = 0;
    for (const auto& pPeer : vPeers) n += pPeer->Sent().size();
    return n;
  }

  SSplitterRig rig;
  std::vector<std::unique_ptr<SPeer>> vPeers;
};

}  // namespace vrxtest

namespace {

using vrxtest::SBroadcast;
using vrxtest::SOwnedMedia;

constexpr int kFragment = 1000;

struct SLocksCase {
  const char* szName;
  int iMonitors;
  int iGuests;
  // What the path takes now, so that it cannot grow back unseen: the
  // splitter's lock once around the fragment's way out and once for its
  // report, the pool's own lock (its thread's stack's, and now and then the
  // pool's as the stack is refilled in a batch), the stream's lock once (the hub keeps the
  // packet, and frees what the stream let go, under its pool mutex with it
  // held), the packet's mutex for its completion; a monitor adds one of its
  // connection's: the connection mutex once for the admission, the room and
  // the connection the fragment goes on (its chunk is framed in the sending
  // thread's block; the sent summary and the devices owed are atomics).
  double dMaxLocksPerFragment;
};

class BroadcastLocks : public ::testing::TestWithParam<SLocksCase> {};

TEST_P(BroadcastLocks, AFragmentTakesABoundedNumberOfLocksFromTheQueueToTheSockets) {
  const SLocksCase& c = GetParam();
  SBroadcast broadcast(c.iMonitors, c.iGuests);
  // A first unit warms up what is made once (the stream, its store).
  constexpr int kUnitBytes = 40 * kFragment;
  SOwnedMedia warm(SCT_VIDEO, kUnitBytes, SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT |
                                             MPF_WHOLE_KEY_FRAME_UNIT, 1);
  ASSERT_GE(broadcast.rig.pSplitter->DivideAndDistributeMediaPacket(&warm.packet), 0);
  const size_t nWarmBytes = broadcast.BytesSent();
  const size_t nWarmGuestFragments = broadcast.rig.below.Guests().Fragments().size();
  const size_t nWarmFragments = broadcast.Fragments();

  constexpr int kUnits = 5;
  std::vector<std::unique_ptr<SOwnedMedia>> vUnits;
  for (int i = 0; i < kUnits; ++i)
    vUnits.emplace_back(new SOwnedMedia(SCT_VIDEO, kUnitBytes, SMediaPacket::MPF_FIRST_FRAGMENT |
                                                                    SMediaPacket::MPF_LAST_FRAGMENT |
                                                                    MPF_WHOLE_UNIT, 2 + i));
  const uint64_t ullBefore = CMutualExclusion::LocksTakenByThisThread();
  for (auto& pUnit : vUnits) {
    ASSERT_GE(broadcast.rig.pSplitter->DivideAndDistributeMediaPacket(&pUnit->packet), 0);
  }
  const uint64_t ullLocks = CMutualExclusion::LocksTakenByThisThread() - ullBefore;

  // The fragments really went: every guest got each one, every monitor's
  // socket the bytes of each.
  const size_t nFragments = broadcast.Fragments() - nWarmFragments;
  ASSERT_GE(nFragments, static_cast<size_t>(kUnits * kUnitBytes / kFragment));
  EXPECT_EQ(broadcast.rig.below.Guests().Fragments().size() - nWarmGuestFragments,
            nFragments * static_cast<size_t>(c.iGuests));
  EXPECT_GE(broadcast.BytesSent() - nWarmBytes, static_cast<size_t>(kUnits * kUnitBytes * c.iMonitors));
  const double dPerFragment = static_cast<double>(ullLocks) / static_cast<double>(nFragments);
  RecordProperty("locks_per_fragment", std::to_string(dPerFragment));
  EXPECT_LE(dPerFragment, c.dMaxLocksPerFragment) << ullLocks << " locks for " << nFragments << " fragments";
}

INSTANTIATE_TEST_SUITE_P(Targets, BroadcastLocks,
                         ::testing::Values(SLocksCase{"OneMonitor", 1, 0, 8.2}, SLocksCase{"OneGuest", 0, 1, 7.1},
                                           SLocksCase{"MonitorAndGuest", 1, 1, 8.2}),
                         [](const testing::TestParamInfo<SLocksCase>& info) { return info.param.szName; });

}  // namespace
