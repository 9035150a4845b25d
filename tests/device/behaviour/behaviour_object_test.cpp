// The behaviour object: construction, collaborators and the records.
#include <gtest/gtest.h>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;

// A board built alone must answer each getter here with a neutral value, so code that asks before
// any hub, logger or configuration is given gets a usable answer.
TEST(BehaviourObject, ConstructedWithoutCollaborators) {
  CTestBoard board;
  EXPECT_EQ(board.GetDeviceID(), 0);
  EXPECT_FALSE(board.GetMessagingProtocol());
  EXPECT_FALSE(board.GetLogger());
  EXPECT_FALSE(board.IsTerminating());
  EXPECT_TRUE(board.AreModemsEnabled());
  EXPECT_TRUE(board.AreInputPortValuesHandled());
  EXPECT_EQ(board.GetPacketSendFailures(), 0);
  EXPECT_EQ(board.GetActiveConnectionsCount(), 0);
}

TEST(BehaviourObject, HubRegistersTheBoard) {
  CTestBoardHub rig;
  // Only a count above zero is required, since how many holders the rig adds does not matter here.
  EXPECT_GT(rig.Board().RefCount(), 0);
  EXPECT_EQ(rig.Board().GetMessagingProtocol().Get(), rig.Hub().Get());
}

}  // namespace
