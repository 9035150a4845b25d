// The upload block window: the window's size and its narrowing, which
// blocks an acknowledgement or a new range releases and marks for resend,
// and what happens to a block's packet when it is let go mid-send.
#include <gtest/gtest.h>

#include <vector>

#include "distribution/UploadFileBlocks.h"
#include "support/distribution/upload_test_support.h"

namespace {

using vrxtest::CTestUploadHub;

struct SNoOwner : IUploadBlocksOwner {
  void HandleBlockTransportDone(SUploadFileBlock*, const void*, int) override {}
};

struct SWindowRig {
  CTestUploadHub hub;
  SNoOwner owner;
  CUploadFileBlocks blocks{&owner, &hub};

  // A block of 1000 bytes at that offset with a "Reserved" pool packet.
  SUploadFileBlock* Sent(uint64_t ullOffset, int iSize = 1000) {
    SUploadFileBlock* pBlock = blocks.GetFreeBlockToSend(ullOffset);
    if (!pBlock) return nullptr;
    pBlock->m_iPayloadSize = iSize;
    pBlock->m_pPacket = hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_FILE_BLOCK);
    pBlock->m_pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_RESERVED;
    return pBlock;
  }
};

TEST(UploadFileBlocks, WindowNarrowsAndRestores) {
  SWindowRig rig;
  EXPECT_EQ(rig.blocks.GetAllowedCount(), 64);
  EXPECT_FALSE(rig.blocks.RestoreNumAllowedBlocks());
  const std::vector<int> vSteps = {48, 36, 27, 20, 15, 11, 8, 6, 4, 3, 2, 1};
  std::vector<int> vSeen;
  for (size_t i = 0; i < vSteps.size(); ++i) {
    EXPECT_TRUE(rig.blocks.ReduceNumAllowedBlocks());
    vSeen.push_back(rig.blocks.GetAllowedCount());
  }
  EXPECT_EQ(vSeen, vSteps);
  EXPECT_FALSE(rig.blocks.ReduceNumAllowedBlocks());
  EXPECT_EQ(rig.blocks.GetAllowedCount(), 1);
  EXPECT_TRUE(rig.blocks.RestoreNumAllowedBlocks());
  EXPECT_EQ(rig.blocks.GetAllowedCount(), 64);
}

TEST(UploadFileBlocks, NarrowedWindowBoundsBlocksInFlight) {
  SWindowRig rig;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.blocks.ReduceNumAllowedBlocks());
  ASSERT_EQ(rig.blocks.GetAllowedCount(), 27);
  int iTaken = 0;
  while (rig.Sent(static_cast<uint64_t>(iTaken) * 1000)) ++iTaken;
  EXPECT_EQ(iTaken, 27);
  EXPECT_FALSE(rig.blocks.HasFreeBlocks());
  // One acknowledgement frees one place.
  EXPECT_TRUE(rig.blocks.ReleaseBlockByOffset(0));
  EXPECT_NE(rig.Sent(27000), nullptr);
  EXPECT_EQ(rig.Sent(28000), nullptr);
  // The full table without narrowing: 64 slots.
  EXPECT_TRUE(rig.blocks.RestoreNumAllowedBlocks());
  while (rig.Sent(static_cast<uint64_t>(iTaken++) * 1000 + 100000)) {
  }
  EXPECT_EQ(rig.blocks.GetInUseCount(), 64);
  const int iFree = rig.hub.GetBinaryPacketsAvailableCount();
  rig.blocks.Reset();
  EXPECT_EQ(rig.hub.GetBinaryPacketsAvailableCount(), iFree + 64);
}

TEST(UploadFileBlocks, AckMarksEarlierLowerBlocksForResend) {
  SWindowRig rig;
  std::vector<SUploadFileBlock*> v;
  for (uint64_t ullOffset : {0u, 1000u, 2000u, 3000u, 4000u}) v.push_back(rig.Sent(ullOffset));
  // Acknowledging an offset no block has changes nothing.
  EXPECT_FALSE(rig.blocks.ReleaseBlockByOffset(500));
  EXPECT_EQ(rig.blocks.GetResendCount(), 0);
  // 3000 arrives first: 0, 1000 and 2000 were lost; 4000 may still come.
  EXPECT_TRUE(rig.blocks.ReleaseBlockByOffset(3000));
  EXPECT_EQ(rig.blocks.GetResendCount(), 3);
  EXPECT_TRUE(v[0]->m_bResend && v[1]->m_bResend && v[2]->m_bResend);
  EXPECT_FALSE(v[4]->m_bResend);
  EXPECT_FALSE(v[3]->m_bInUse);
  // Resends come lowest first and each moves to the tail.
  SUploadFileBlock* pFirst = rig.blocks.GetNextBlockToResend();
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(pFirst->m_ullOffset, 0u);
  pFirst->m_bResend = false;
  rig.blocks.NoteResendTaken();
  SUploadFileBlock* pSecond = rig.blocks.GetNextBlockToResend();
  ASSERT_NE(pSecond, nullptr);
  EXPECT_EQ(pSecond->m_ullOffset, 1000u);
  // A block in transport is not marked.
  SWindowRig other;
  SUploadFileBlock* pBusy = other.Sent(0);
  other.Sent(1000);
  pBusy->m_iSendsInTransport = 1;
  EXPECT_TRUE(other.blocks.ReleaseBlockByOffset(1000));
  EXPECT_FALSE(pBusy->m_bResend);
  EXPECT_EQ(other.blocks.GetNextBlockToResend(), nullptr);
}

TEST(UploadFileBlocks, NewRequestReleasesOutsideAndKeepsInside) {
  struct SCase {
    const char* szName;
    uint64_t ullOffset, ullSize;
    int iReleased, iKept;
  } cases[] = {
      {"all kept from 0 to the end", 0, 0, 0, 4},
      {"from 2000 to the end", 2000, 0, 2, 2},
      {"2000 bytes from 1000", 1000, 2000, 2, 2},
      {"beyond every block", 10000, 0, 4, 0},
      // The request's size is 64-bit: narrowed to 32 bits it would be 2048
      // and release the last two.
      {"a size above 4 GiB", 0, 0x100000800ull, 0, 4},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SWindowRig rig;
    for (uint64_t ullOffset : {0u, 1000u, 2000u, 3000u}) ASSERT_NE(rig.Sent(ullOffset), nullptr);
    int iReleased = 0;
    int iKept = 0;
    rig.blocks.ReleaseBlocksByNewRequest(c.ullOffset, c.ullSize, iReleased, iKept);
    EXPECT_EQ(iReleased, c.iReleased);
    EXPECT_EQ(iKept, c.iKept);
    EXPECT_EQ(rig.blocks.GetInUseCount(), c.iKept);
    // Kept blocks go again (their packets are not in transport).
    EXPECT_EQ(rig.blocks.GetResendCount(), c.iKept);
  }
}

TEST(UploadFileBlocks, PacketLetGoMidSendReturnsAfterTheSend) {
  SWindowRig rig;
  const int iFree = rig.hub.GetBinaryPacketsAvailableCount();
  SUploadFileBlock* pSending = rig.Sent(0);
  SUploadFileBlock* pKept = rig.Sent(1000);
  SBinaryPacketFields* pPacket = pSending->m_pPacket;
  pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_SEND_RESERVE;
  pPacket->m_iOutstandingTransports = 1;
  EXPECT_EQ(rig.hub.GetBinaryPacketsAvailableCount(), iFree - 2);
  rig.blocks.ReleaseBlock(pSending);
  // Still with the sender.
  EXPECT_EQ(pPacket->m_iPoolStatus.load(), SBinaryPacketFields::PPS_SEND_ONCE);
  EXPECT_EQ(rig.hub.GetBinaryPacketsAvailableCount(), iFree - 2);
  pPacket->HandleTransportDone(pPacket->m_pPacketBytes, 0, 0);
  EXPECT_EQ(rig.hub.GetBinaryPacketsAvailableCount(), iFree - 1);
  // A "Reserved" packet goes back at once.
  rig.blocks.ReleaseBlock(pKept);
  EXPECT_EQ(rig.hub.GetBinaryPacketsAvailableCount(), iFree);
}

}  // namespace
