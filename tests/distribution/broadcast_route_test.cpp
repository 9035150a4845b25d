// The way out of the hub a media packet's fragments share: found once at
// the packet's first fragment, it still ends at once when the streaming
// map lets the stream go in the middle of the packet, and the next packet
// finds the stream's new targets.
#include <gtest/gtest.h>

#include "support/distribution/splitter_rig.h"

namespace {

using vrxtest::SOwnedMedia;
using vrxtest::SSplitterRig;

constexpr uint32_t kWhole = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;

TEST(BroadcastRoute, AStreamLetGoInThePacketsMiddleTakesNoMoreOfItsFragments) {
  SSplitterRig rig;
  rig.Watch(vrxtest::VideoSource());
  SOwnedMedia head(SCT_VIDEO, 3000, kWhole, 1);
  rig.below.Guests().OnNextFragment([&] { rig.Map()->DisconnectEverything(); });
  EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&head.packet), MDS_QUEUED);
  EXPECT_EQ(rig.below.Guests().Fragments().size(), 1u) << "the rest of the packet went to a stream let go";
  EXPECT_EQ(rig.done.DoneCount(), 1u);

  // Watched again: the next packet finds the new stream, every fragment.
  rig.Watch(vrxtest::VideoSource());
  SOwnedMedia next(SCT_VIDEO, 3000, kWhole, 2);
  EXPECT_EQ(rig.pSplitter->DivideAndDistributeMediaPacket(&next.packet), MDS_QUEUED);
  const auto vFragments = rig.below.Guests().Fragments();
  ASSERT_GE(vFragments.size(), 4u);
  std::string sJoined;
  for (size_t i = 1; i < vFragments.size(); ++i) sJoined += vFragments[i].sPayload;
  EXPECT_EQ(sJoined, next.sPayload);
  EXPECT_EQ(rig.done.DoneCount(), 2u);
}

}  // namespace
