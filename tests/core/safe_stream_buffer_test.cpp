// Safe stream buffer on one thread: ring states, block allocation edge
// cases, commits and their refusals, transport-done commits, storage changes
// and a randomised run against a plain byte queue.
#include "core/SafeStreamBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Drives a ring buffer from a single thread and compares its state text, counts and bytes with
// exact expected values. Bytes go in by Write or by allocating, filling and committing a block,
// and come out by Read or by fetching a block and committing it; HandleTransportDone can replace
// either commit. The fixture's ring holds 16 bytes, so a few letters are enough to reach the end
// of the storage and wrap. Equal read and write positions mean full or empty depending on HasData,
// which is why the state text is compared whole. With no second thread, a read that had to wait
// for more bytes would hang.
typedef CStaticStickyImpl<CSafeStreamBuffer> CRing;

// "Size=.. Used=.. HasData=.. WrtPtr=.. RdPtr=.." of PrintState.
std::string State(CRing& ring) {
  char acText[200];
  int iLength = ring.PrintState(acText, sizeof acText, "r");
  std::string s(acText, static_cast<size_t>(iLength));
  size_t uStart = s.find("Size=");
  // The 2 characters dropped at the end are the line break that PrintState appends, so the
  // expected strings can be written without it.
  return s.substr(uStart, s.size() - uStart - 2);
}

// Takes an explicit length because blocks of the ring carry no terminating zero.
std::string Bytes(const void* p, int iSize) {
  return std::string(static_cast<const char*>(p), static_cast<size_t>(iSize));
}

// Writes iSize bytes "abc..." continuing from cNext.
int WriteLetters(CRing& ring, int iSize, char& cNext) {
  std::string s;
  for (int i = 0; i < iSize; ++i) {
    s += cNext;
    // The letter advances for each byte offered, not for each byte taken. A caller that goes on
    // with cNext therefore has to check that the whole size was written.
    cNext = cNext == 'z' ? 'a' : static_cast<char>(cNext + 1);
  }
  return ring.Write(s.data(), iSize);
}

// A minimum of 0 makes this return at once, with an empty string when nothing is unread. One call
// is enough because the rings here are far smaller than 4096 bytes; the read itself joins the two
// parts of wrapped data.
std::string ReadAll(CRing& ring) {
  char acBuffer[4096];
  int iRead = ring.Read(acBuffer, 0, sizeof acBuffer);
  return Bytes(acBuffer, iRead);
}

class SafeStreamBufferTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be used
  // in a constructor.
  SafeStreamBufferTest() { EXPECT_TRUE(m_ring.SetBufferSize(16)); }
  // Writes iSize letters and reads iRead of them back.
  void WriteRead(int iWrite, int iRead) {
    ASSERT_EQ(WriteLetters(m_ring, iWrite, m_cNext), iWrite);
    // The extra byte keeps the vector non-empty, so data() points at real storage even when iRead
    // is 0.
    std::vector<char> v(static_cast<size_t>(iRead) + 1);
    // Minimum and maximum are the same, so exactly iRead bytes are consumed. iRead must not exceed
    // the unread bytes, or the call would wait for a writer that does not exist.
    ASSERT_EQ(m_ring.Read(v.data(), iRead, iRead), iRead);
  }
  CRing m_ring;
  char m_cNext = 'a';
};

TEST(SafeStreamBufferSetup, NewRingHasNoStorageAndRefusesEverything) {
  CRing ring;
  char acText[100];
  int iLength = ring.PrintState(acText, sizeof acText, "audio");
  EXPECT_EQ(Bytes(acText, iLength), "audio: Enabled Size=0 Used=0 HasData=0 WrtPtr=0 RdPtr=0\r\n");
  EXPECT_EQ(ring.AllocateBlock(1), nullptr);
  // Starting from -1 proves that a refused call still sets the size to 0.
  int iSize = -1;
  EXPECT_EQ(ring.AllocateBlockGetSize(iSize), nullptr);
  EXPECT_EQ(iSize, 0);
  EXPECT_EQ(ring.Write("x", 1), 0);
  EXPECT_EQ(ring.PollBlockToRead(iSize), nullptr);
  EXPECT_EQ(ring.GetAvailableSizeToWrite(), 0);
  EXPECT_TRUE(ring.IsStreaming());
  // With room for 10 characters the text is cut to 9 plus the terminating zero, and the result
  // counts what was stored, not the full length.
  EXPECT_EQ(ring.PrintState(acText, 10, "audio"), 9);
  EXPECT_EQ(std::string(acText), "audio: En");
}

// iAvailable is all free space, iLargest the longest piece in one run. For "partly read", 6 bytes
// are free at the tail and 4 at the start, giving 10 and 6; for "start free" the start has 7, so
// the largest piece changes sides. "empty" and "full" have the same positions and differ in
// HasData.
TEST_F(SafeStreamBufferTest, SizesOfEachRingState) {
  struct SCase {
    const char* szName;
    int iWrite, iRead;  // after an empty ring at 0
    int iAvailable, iLargest, iQueue;
    const char* szState;
  } cases[] = {
      {"empty", 0, 0, 16, 16, 0, "Size=16 Used=0 HasData=0 WrtPtr=0 RdPtr=0"},
      {"written", 10, 0, 6, 6, 10, "Size=16 Used=10 HasData=1 WrtPtr=10 RdPtr=0"},
      {"partly read", 10, 4, 10, 6, 6, "Size=16 Used=10 HasData=1 WrtPtr=10 RdPtr=4"},
      {"start free", 10, 7, 13, 7, 3, "Size=16 Used=10 HasData=1 WrtPtr=10 RdPtr=7"},
      {"wrapped", 20, 9, 5, 5, 11, "Size=16 Used=16 HasData=1 WrtPtr=4 RdPtr=9"},
      {"full", 16, 0, 0, 0, 16, "Size=16 Used=16 HasData=1 WrtPtr=0 RdPtr=0"},
      {"empty again", 10, 10, 16, 16, 0, "Size=16 Used=10 HasData=0 WrtPtr=10 RdPtr=10"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    m_ring.Reset();
    // Writing 20 needs room made first: 16, read 9, then 4 more.
    int iFirst = std::min(c.iWrite, 16);
    // Only the wrapping case reads here, because its last 4 bytes need the room: 16 written, 9
    // read, 4 more leave 16 - 9 + 4 = 11 unread. The other cases read in the second WriteRead
    // below.
    int iFirstRead = c.iWrite > 16 ? c.iRead : 0;
    WriteRead(iFirst, iFirstRead);
    if (c.iWrite > 16)
      ASSERT_EQ(WriteLetters(m_ring, c.iWrite - 16, m_cNext), c.iWrite - 16);
    else
      WriteRead(0, c.iRead);
    EXPECT_EQ(State(m_ring), c.szState);
    EXPECT_EQ(m_ring.GetAvailableSizeToWrite(), c.iAvailable);
    EXPECT_EQ(m_ring.GetLargestAvailableBlockSizeToWrite(), c.iLargest);
    EXPECT_EQ(m_ring.GetReadQueueLength(), c.iQueue);
  }
}

TEST_F(SafeStreamBufferTest, LargeBlockInAnEmptyRingMovesAllPositionsToTheStart) {
  // Both positions are now 10, which leaves 6 bytes at the tail and 10 at the start. Neither run
  // holds 16 or 12 bytes, but with nothing unread the ring can restart at 0 and offer its whole
  // storage.
  WriteRead(10, 10);
  void* pStart = m_ring.AllocateBlock(16);
  ASSERT_NE(pStart, nullptr);
  EXPECT_EQ(State(m_ring), "Size=16 Used=0 HasData=0 WrtPtr=0 RdPtr=0");
  m_ring.Reset();
  WriteRead(10, 10);
  EXPECT_EQ(m_ring.AllocateBlock(12), pStart);
  EXPECT_EQ(State(m_ring), "Size=16 Used=0 HasData=0 WrtPtr=0 RdPtr=0");
  memcpy(pStart, "ABCDEFGHIJKL", 12);
  EXPECT_TRUE(m_ring.CommitWrittenBlock(pStart, 12));
  EXPECT_EQ(ReadAll(m_ring), "ABCDEFGHIJKL");
}

TEST_F(SafeStreamBufferTest, BlockAtTheStartLeavesThePositionsAndItsCommitWraps) {
  WriteRead(10, 10);
  // 8 bytes do not fit the 6 at the tail but do fit the 10 before the reader, so unlike a 12-byte
  // request this one needs no restart. The positions change only at the commit.
  void* pBlock = m_ring.AllocateBlock(8);
  ASSERT_NE(pBlock, nullptr);
  EXPECT_EQ(State(m_ring), "Size=16 Used=10 HasData=0 WrtPtr=10 RdPtr=10");
  memcpy(pBlock, "12345678", 8);
  EXPECT_TRUE(m_ring.CommitWrittenBlock(pBlock, 8));
  // Used stays at 10 because it marks where the data of the reader's lap ends, not how much is
  // unread. The reader stands on that mark, so the 8 unread bytes are the ones from 0 to 8.
  EXPECT_EQ(State(m_ring), "Size=16 Used=10 HasData=1 WrtPtr=8 RdPtr=10");
  EXPECT_EQ(m_ring.GetReadQueueLength(), 8);
  int iSize = 0;
  void* pRead = m_ring.GetBlockToRead(iSize);
  EXPECT_EQ(pRead, pBlock);  // the reader moved to the start
  EXPECT_EQ(Bytes(pRead, iSize), "12345678");
  EXPECT_TRUE(m_ring.CommitReadBlock(pRead, iSize));
  // Once the reader has followed the writer to the start, the data end drops from 10 to the write
  // position, 8.
  EXPECT_EQ(State(m_ring), "Size=16 Used=8 HasData=0 WrtPtr=8 RdPtr=8");
}

TEST_F(SafeStreamBufferTest, CommitOfLessThanAllocatedAtTheStartStillWraps) {
  WriteRead(12, 6);  // unread "ghijkl" at 6..12
  void* pBlock = m_ring.AllocateBlock(5);
  ASSERT_NE(pBlock, nullptr);
  memcpy(pBlock, "XY", 2);
  // The allocated size is passed as well, since the 2 used bytes alone would have fitted the
  // 4-byte tail although the block lies at the start. The tail stays unused and the data end
  // remains 12.
  EXPECT_TRUE(m_ring.CommitWrittenBlock(pBlock, 2, 5));
  EXPECT_EQ(State(m_ring), "Size=16 Used=12 HasData=1 WrtPtr=2 RdPtr=6");
  EXPECT_EQ(ReadAll(m_ring), "ghijklXY");
}

TEST_F(SafeStreamBufferTest, NoRoomGrowsTheRingAndMovesTheUnreadBytesToTheStart) {
  WriteRead(12, 4);  // unread "efghijkl"; 4 free at the tail, 4 at the start
  EXPECT_EQ(m_ring.AllocateBlock(6), nullptr);
  // The new capacity is the old one plus the request, 16 + 6 = 22. The 8 free bytes would be
  // enough in total but lie in two runs of 4. A refusal for the maximum leaves the ring as it was.
  EXPECT_EQ(m_ring.AllocateBlockResizeIfNeeded(6, 21), nullptr);  // 22 is above the maximum
  EXPECT_EQ(State(m_ring), "Size=16 Used=12 HasData=1 WrtPtr=12 RdPtr=4");
  char* pBlock = static_cast<char*>(m_ring.AllocateBlockResizeIfNeeded(6, 0));
  ASSERT_NE(pBlock, nullptr);
  EXPECT_EQ(State(m_ring), "Size=22 Used=8 HasData=1 WrtPtr=8 RdPtr=0");
  // The 8 unread bytes now lie directly before the new block, so the 4 bytes already read are gone
  // from the storage and Used falls from 12 to 8.
  EXPECT_EQ(Bytes(pBlock - 8, 8), "efghijkl");
  memcpy(pBlock, "MNOPQR", 6);
  EXPECT_TRUE(m_ring.CommitWrittenBlock(pBlock, 6));
  EXPECT_EQ(ReadAll(m_ring), "efghijklMNOPQR");
}

TEST_F(SafeStreamBufferTest, WrappedUnreadBytesMoveInReadingOrderWhenGrowing) {
  WriteRead(16, 12);
  ASSERT_EQ(WriteLetters(m_ring, 10, m_cNext), 10);  // unread "mnop" + "qrstuvwxyz"
  EXPECT_EQ(State(m_ring), "Size=16 Used=16 HasData=1 WrtPtr=10 RdPtr=12");
  // Only the 2 bytes between writer and reader are free, so a request for 3 grows the ring to 19.
  // The 4 bytes from the tail go first and the 10 from the start follow, giving a data end of 14.
  char* pBlock = static_cast<char*>(m_ring.AllocateBlockResizeIfNeeded(3, 0));
  ASSERT_NE(pBlock, nullptr);
  EXPECT_EQ(State(m_ring), "Size=19 Used=14 HasData=1 WrtPtr=14 RdPtr=0");
  memcpy(pBlock, "123", 3);
  EXPECT_TRUE(m_ring.CommitWrittenBlock(pBlock, 3));
  EXPECT_EQ(ReadAll(m_ring), "mnopqrstuvwxyz123");
}

TEST_F(SafeStreamBufferTest, BlockLargerThanTheRingGrowsIt) {
  EXPECT_EQ(m_ring.AllocateBlock(20), nullptr);
  void* pBlock = m_ring.AllocateBlockResizeIfNeeded(20, 0);
  ASSERT_NE(pBlock, nullptr);
  // The request is added to the old capacity even though the ring is empty: 16 + 20 = 36.
  EXPECT_EQ(State(m_ring), "Size=36 Used=0 HasData=0 WrtPtr=0 RdPtr=0");
}

TEST_F(SafeStreamBufferTest, FullRingRefusesEveryWriteAndIsNotGrown) {
  struct SCase {
    const char* szName;
    int iWrite, iRead, iWriteMore;
    int iQueue;
  } cases[] = {
      {"full from the start", 16, 0, 0, 16},
      {"full after an early wrap", 10, 10, 10, 10},  // data end 10, both positions 10
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    m_ring.Reset();
    WriteRead(c.iWrite, c.iRead);
    if (c.iWriteMore) {
      // The block skips the 6 tail bytes, and the next 2 letters bring the writer from 8 up to the
      // reader at 10. The ring is then full with only 10 unread bytes, as the skipped tail cannot
      // be used in this lap.
      void* pBlock = m_ring.AllocateBlock(8);  // at the start: the tail has only 6
      ASSERT_TRUE(m_ring.CommitWrittenBlock(pBlock, 8));
      ASSERT_EQ(WriteLetters(m_ring, 2, m_cNext), 2);
    }
    EXPECT_EQ(m_ring.AllocateBlock(1), nullptr);
    // Growing needs some free space to begin with: a completely full ring refuses even without a
    // maximum, so a writer has to wait for the reader.
    EXPECT_EQ(m_ring.AllocateBlockResizeIfNeeded(1, 0), nullptr);
    int iSize = -1;
    EXPECT_EQ(m_ring.AllocateBlockGetSize(iSize), nullptr);
    EXPECT_EQ(iSize, 0);
    EXPECT_EQ(m_ring.Write("x", 1), 0);
    EXPECT_EQ(m_ring.GetAvailableSizeToWrite(), 0);
    EXPECT_EQ(m_ring.GetLargestAvailableBlockSizeToWrite(), 0);
    EXPECT_EQ(m_ring.GetReadQueueLength(), c.iQueue);
    EXPECT_EQ(ReadAll(m_ring).size(), static_cast<size_t>(c.iQueue));
  }
}

TEST_F(SafeStreamBufferTest, AllocateBlockGetSizeGivesTheFreeTailOrTheGapToTheReader) {
  int iSize = 0;
  // A block that is never committed costs nothing: the write that follows starts at the same
  // position.
  EXPECT_NE(m_ring.AllocateBlockGetSize(iSize), nullptr);
  EXPECT_EQ(iSize, 16);
  WriteRead(10, 10);
  EXPECT_NE(m_ring.AllocateBlockGetSize(iSize), nullptr);
  // The start has 10 free bytes, but this call offers the run at the write position and does not
  // look for a larger one.
  EXPECT_EQ(iSize, 6);  // the tail only
  // 6 letters fill the tail and 3 go to the start, so the writer is at 3 and the reader at 10, 7
  // bytes apart.
  ASSERT_EQ(WriteLetters(m_ring, 9, m_cNext), 9);
  EXPECT_NE(m_ring.AllocateBlockGetSize(iSize), nullptr);
  EXPECT_EQ(iSize, 7);  // wrapped: up to the reader
}

TEST_F(SafeStreamBufferTest, WriteCommitsAreCheckedBeforeAnythingChanges) {
  WriteRead(4, 0);
  char* pBlock = static_cast<char*>(m_ring.AllocateBlock(6));
  ASSERT_NE(pBlock, nullptr);
  std::string sBefore = State(m_ring);
  struct SCase {
    const char* szName;
    void* pBlock;
    int iCommitted, iAllocated;
  } cases[] = {
      {"more than allocated", pBlock, 7, 6},
      {"negative size", pBlock, -1, 6},
      {"negative allocation", pBlock, 2, -1},
      {"above the capacity", pBlock, 2, 17},
      {"not at the write position", pBlock + 1, 2, 6},
      {"no block", nullptr, 2, 6},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_FALSE(m_ring.CommitWrittenBlock(c.pBlock, c.iCommitted, c.iAllocated));
    // A refused commit must leave the block usable, because the same pBlock is committed
    // successfully after all these cases.
    EXPECT_EQ(State(m_ring), sBefore);
  }
  // A size of 0 is accepted before the pointer and the allocation are looked at, so both may be
  // invalid here.
  EXPECT_TRUE(m_ring.CommitWrittenBlock(nullptr, 0, -5));  // nothing to commit
  EXPECT_TRUE(m_ring.CommitWrittenBlock(pBlock, 6));
  EXPECT_EQ(m_ring.GetReadQueueLength(), 10);
}

TEST_F(SafeStreamBufferTest, ReadCommitsAreCheckedBeforeAnythingChanges) {
  WriteRead(10, 2);
  int iSize = 0;
  char* pBlock = static_cast<char*>(m_ring.PollBlockToRead(iSize));
  ASSERT_EQ(iSize, 8);
  EXPECT_FALSE(m_ring.CommitReadBlock(pBlock, 9));
  EXPECT_FALSE(m_ring.CommitReadBlock(pBlock, -1));
  EXPECT_FALSE(m_ring.CommitReadBlock(pBlock + 1, 2));
  EXPECT_TRUE(m_ring.CommitReadBlock(pBlock, 0));
  // One block may be given back in pieces, as long as each piece starts where the previous one
  // ended: 3 bytes at 0, then 5 at 3, counted from the block.
  EXPECT_TRUE(m_ring.CommitReadBlock(pBlock, 3));
  EXPECT_TRUE(m_ring.CommitReadBlock(pBlock + 3, 5));
  EXPECT_FALSE(m_ring.CommitReadBlock(pBlock + 8, 1));  // no data
  EXPECT_EQ(State(m_ring), "Size=16 Used=10 HasData=0 WrtPtr=10 RdPtr=10");
}

TEST_F(SafeStreamBufferTest, BlocksTakenBeforeAResetCannotBeCommitted) {
  // Both blocks sit at offset 0 before and after the Reset: only the stale
  // flags tell them apart.
  void* pWrite = m_ring.AllocateBlock(4);
  m_ring.Reset();
  EXPECT_FALSE(m_ring.CommitWrittenBlock(pWrite, 4));
  // Allocating again yields the same address and makes it valid for a commit, so it is the new
  // allocation that counts and not the pointer value.
  EXPECT_EQ(m_ring.AllocateBlock(4), pWrite);
  EXPECT_TRUE(m_ring.CommitWrittenBlock(pWrite, 4));

  int iSize = 0;
  void* pRead = m_ring.PollBlockToRead(iSize);
  m_ring.Reset();
  // Puts 4 bytes back at the same offset, so address and size of the old read block would both
  // match. Its commit is still refused until the reader fetches the block again.
  ASSERT_EQ(m_ring.Write("wxyz", 4), 4);
  EXPECT_FALSE(m_ring.CommitReadBlock(pRead, 4));
  EXPECT_EQ(m_ring.PollBlockToRead(iSize), pRead);
  EXPECT_TRUE(m_ring.CommitReadBlock(pRead, 4));
}

TEST_F(SafeStreamBufferTest, ReadWithoutMinimumNeverWaits) {
  char acBuffer[8];
  EXPECT_EQ(m_ring.Read(acBuffer, 0, 8), 0);
  // A maximum of 0 wins over the minimum of 5; otherwise this call would wait forever on the empty
  // ring.
  EXPECT_EQ(m_ring.Read(acBuffer, 5, 0), 0);
  ASSERT_EQ(m_ring.Write("abc", 3), 3);
  EXPECT_EQ(m_ring.Read(acBuffer, 0, 8), 3);
  EXPECT_EQ(m_ring.Read(acBuffer, 0, 8), 0);
}

TEST_F(SafeStreamBufferTest, WriteAndReadCrossTheEndOfTheStorage) {
  WriteRead(10, 10);
  // Write takes what fits and reports it: 6 bytes to the tail and 10 to the start, leaving out the
  // last 5. Both positions are 10 again, this time with HasData set.
  EXPECT_EQ(m_ring.Write("ABCDEFGHIJKLMNOPQRSTU", 21), 16);
  EXPECT_EQ(State(m_ring), "Size=16 Used=16 HasData=1 WrtPtr=10 RdPtr=10");
  char acBuffer[32];
  EXPECT_EQ(m_ring.Read(acBuffer, 1, 5), 5);
  EXPECT_EQ(Bytes(acBuffer, 5), "ABCDE");
  // Joins the last tail byte, F, with the 10 bytes at the start.
  EXPECT_EQ(m_ring.Read(acBuffer, 1, 32), 11);
  EXPECT_EQ(Bytes(acBuffer, 11), "FGHIJKLMNOP");
}

TEST_F(SafeStreamBufferTest, EndOfStreamLetsTheReaderDrainAndThenStop) {
  char acBuffer[8];
  ASSERT_EQ(m_ring.Write("abc", 3), 3);
  m_ring.SetEndOfStream();
  // The stream counts as running until the unread bytes are gone, so a reader looping on this does
  // not lose the rest.
  EXPECT_TRUE(m_ring.IsStreaming());
  EXPECT_EQ(m_ring.Read(acBuffer, 8, 8), 3);  // does not wait for the minimum
  EXPECT_FALSE(m_ring.IsStreaming());
  int iSize = -1;
  EXPECT_EQ(m_ring.GetBlockToRead(iSize), nullptr);  // does not wait either
  EXPECT_EQ(iSize, 0);
  m_ring.Reset();
  EXPECT_TRUE(m_ring.IsStreaming());
}

TEST_F(SafeStreamBufferTest, SetBufferSizeKeepsTheDataOrRefusesToCutIt) {
  WriteRead(12, 3);
  std::string sBefore = State(m_ring);
  // The limit is the data end, 12, and not the 9 unread bytes: this call keeps every position, so
  // nothing may lie beyond the new capacity.
  EXPECT_FALSE(m_ring.SetBufferSize(11));
  EXPECT_EQ(State(m_ring), sBefore);
  EXPECT_TRUE(m_ring.SetBufferSize(16));
  EXPECT_TRUE(m_ring.SetBufferSize(40));
  EXPECT_EQ(State(m_ring), "Size=40 Used=12 HasData=1 WrtPtr=12 RdPtr=3");
  EXPECT_EQ(ReadAll(m_ring), "defghijkl");
}

TEST_F(SafeStreamBufferTest, RingCutToItsDataEndWrapsItsWritePosition) {
  WriteRead(12, 3);
  EXPECT_TRUE(m_ring.SetBufferSize(12));
  // A write position equal to the capacity is stored as 0. The free space is then the 3 bytes
  // already read at the start, which is why the next write takes 3 of 5.
  EXPECT_EQ(State(m_ring), "Size=12 Used=12 HasData=1 WrtPtr=0 RdPtr=3");
  EXPECT_EQ(m_ring.Write("ABCDE", 5), 3);
  EXPECT_EQ(ReadAll(m_ring), "defghijklABC");
}

TEST_F(SafeStreamBufferTest, ExternalStorageHoldsTheBytesAndIsNeverFreed) {
  std::vector<char> vExternal(24, '.');
  WriteRead(6, 2);
  EXPECT_FALSE(m_ring.SetExternalBuffer(nullptr, 24));
  EXPECT_FALSE(m_ring.SetExternalBuffer(vExternal.data(), 5));  // below the data end
  EXPECT_TRUE(m_ring.SetExternalBuffer(vExternal.data(), 24));
  // Everything up to the data end is copied, including the 2 bytes already read, so the positions
  // stay valid in the new memory.
  EXPECT_EQ(std::string(vExternal.data(), 6), "abcdef");
  ASSERT_EQ(m_ring.Write("XYZ", 3), 3);
  EXPECT_EQ(std::string(vExternal.data(), 10), "abcdefXYZ.");
  EXPECT_EQ(ReadAll(m_ring), "cdefXYZ");
  // Back to owned storage: the external memory is left alone (the vector
  // frees it).
  EXPECT_TRUE(m_ring.SetBufferSize(32));
  ASSERT_EQ(m_ring.Write("Q", 1), 1);
  EXPECT_EQ(vExternal[9], '.');
  EXPECT_EQ(ReadAll(m_ring), "Q");
}

TEST_F(SafeStreamBufferTest, TransportDoneCommitsReadBlocksByAddress) {
  WriteRead(10, 0);
  int iSize = 0;
  char* pBlock = static_cast<char*>(m_ring.GetBlockToRead(iSize));
  ASSERT_EQ(iSize, 10);
  // Unlike CommitReadBlock, which accepts a size of 0, a transport must report at least one byte.
  EXPECT_FALSE(m_ring.HandleTransportDone(pBlock, 0, 0));
  EXPECT_FALSE(m_ring.HandleTransportDone(pBlock, -3, 0));
  EXPECT_TRUE(m_ring.HandleTransportDone(pBlock, 4, 77));
  EXPECT_FALSE(m_ring.HandleTransportDone(pBlock + 4, 7, 0));  // only 6 unread
  EXPECT_TRUE(m_ring.HandleTransportDone(pBlock + 4, 6, 0));
  EXPECT_EQ(State(m_ring), "Size=16 Used=10 HasData=0 WrtPtr=10 RdPtr=10");
  EXPECT_FALSE(m_ring.HandleTransportDone(pBlock + 13, 1, 0));  // nobody's block
}

TEST_F(SafeStreamBufferTest, TransportDoneCommitsWriteBlocksByAddress) {
  WriteRead(6, 6);
  int iSize = 0;
  char* pBlock = static_cast<char*>(m_ring.AllocateBlockGetSize(iSize));
  ASSERT_EQ(iSize, 10);
  memcpy(pBlock, "0123456789", 10);
  EXPECT_FALSE(m_ring.HandleTransportDone(pBlock, 11, 0));
  // Reader and writer both stand at 6, so the address alone fits either side. As nothing is
  // unread, the bytes count as written.
  EXPECT_TRUE(m_ring.HandleTransportDone(pBlock, 10, 0));
  EXPECT_EQ(State(m_ring), "Size=16 Used=16 HasData=1 WrtPtr=0 RdPtr=6");
  // The storage start is the writer's next block: up to the reader.
  memcpy(pBlock - 6, "abcdef", 6);
  EXPECT_FALSE(m_ring.HandleTransportDone(pBlock - 6, 7, 0));
  EXPECT_TRUE(m_ring.HandleTransportDone(pBlock - 6, 6, 0));
  EXPECT_EQ(m_ring.GetReadQueueLength(), 16);
  EXPECT_EQ(ReadAll(m_ring), "0123456789abcdef");
}

TEST_F(SafeStreamBufferTest, TransportDoneAtTheStartWrapsTheWriterBelowTheReader) {
  WriteRead(12, 8);  // unread "ijkl" at 8..12
  char* pStart = static_cast<char*>(m_ring.AllocateBlock(8));  // the tail has only 4
  ASSERT_NE(pStart, nullptr);
  memcpy(pStart, "ABCDEFGH", 8);
  EXPECT_FALSE(m_ring.HandleTransportDone(pStart, 9, 0));
  // The writer goes from 12 to 8 and meets the reader there: 4 bytes at the tail plus 8 at the
  // start are unread. One byte more would have overwritten the reader's first.
  EXPECT_TRUE(m_ring.HandleTransportDone(pStart, 8, 0));
  EXPECT_EQ(State(m_ring), "Size=16 Used=12 HasData=1 WrtPtr=8 RdPtr=8");
  EXPECT_EQ(ReadAll(m_ring), "ijklABCDEFGH");
}

TEST_F(SafeStreamBufferTest, TransportDoneAtTheStartConsumesTheReadersNextLap) {
  WriteRead(12, 12);
  void* pStart = m_ring.AllocateBlock(6);
  ASSERT_TRUE(m_ring.CommitWrittenBlock(pStart, 6));  // the reader is still at 12
  EXPECT_EQ(State(m_ring), "Size=16 Used=12 HasData=1 WrtPtr=6 RdPtr=12");
  EXPECT_FALSE(m_ring.HandleTransportDone(pStart, 7, 0));
  // The reader has used up its lap and has its next bytes at the start, so this address now means
  // a read. Of the 6 bytes there, 2 and then 4 are consumed.
  EXPECT_TRUE(m_ring.HandleTransportDone(pStart, 2, 0));
  EXPECT_EQ(m_ring.GetReadQueueLength(), 4);
  EXPECT_TRUE(m_ring.HandleTransportDone(static_cast<char*>(pStart) + 2, 4, 0));
  EXPECT_EQ(m_ring.GetReadQueueLength(), 0);
}

// The writer grows the ring while the reader still holds a block of the old
// storage: the block stays readable until the reader is done with it, and
// its commit is refused.
TEST_F(SafeStreamBufferTest, GrowingWhileTheReaderHoldsABlockKeepsTheBlockReadable) {
  struct SCase {
    const char* szName;
    int iWrite, iRead, iGrow;
    bool bByTransport;
  } cases[] = {
      {"reader inside the storage", 12, 4, 6, false},
      {"reader at the start", 12, 0, 6, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CRing ring;
    ASSERT_TRUE(ring.SetBufferSize(16));
    char cNext = 'a';
    ASSERT_EQ(WriteLetters(ring, c.iWrite, cNext), c.iWrite);
    char acSkip[16];
    ASSERT_EQ(ring.Read(acSkip, c.iRead, c.iRead), c.iRead);
    int iSize = 0;
    char* pHeld = static_cast<char*>(ring.PollBlockToRead(iSize));
    std::string sHeld = Bytes(pHeld, iSize);
    // Neither case has 6 free bytes in one run, so the ring moves to new storage. In the second
    // case the unread bytes are at offset 0 before and after, so the offset cannot reveal the
    // move.
    ASSERT_NE(ring.AllocateBlockResizeIfNeeded(c.iGrow, 0), nullptr);
    EXPECT_EQ(Bytes(pHeld, iSize), sHeld);  // still the old bytes, still mapped
    if (c.bByTransport)
      EXPECT_FALSE(ring.HandleTransportDone(pHeld, iSize, 0));
    else
      EXPECT_FALSE(ring.CommitReadBlock(pHeld, iSize));
    // The refused commit consumed nothing, so fetching again delivers the same bytes from the new
    // storage. A reader that already used them has to expect them twice.
    char* pNew = static_cast<char*>(ring.PollBlockToRead(iSize));
    EXPECT_EQ(Bytes(pNew, iSize), sHeld);
    EXPECT_TRUE(ring.CommitReadBlock(pNew, iSize));
  }
}

// Random operations of both styles against a byte queue.
TEST(SafeStreamBufferModel, RandomOperationsKeepTheBytesInOrder) {
  CRing ring;
  ASSERT_TRUE(ring.SetBufferSize(64));
  std::deque<char> model;
  // A fixed seed gives the same sequence in each run, so a failing step can be repeated.
  std::mt19937 rng(2024);
  unsigned char ucNext = 0;
  auto Produce = [&](char* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<char>(ucNext++);
  };
  auto Check = [&](const char* p, int n) {
    for (int i = 0; i < n; ++i) {
      // A failed ASSERT in this lambda leaves only the lambda; the loop over the steps goes on.
      ASSERT_FALSE(model.empty());
      ASSERT_EQ(p[i], model.front());
      model.pop_front();
    }
  };
  for (int iStep = 0; iStep < 20000; ++iStep) {
    // Sizes run from 1 to 80 on a 64-byte ring, so some requests can never fit and the refusals
    // are exercised too.
    int iSize = static_cast<int>(rng() % 80) + 1;
    switch (rng() % 7) {
      case 0: {  // copy in
        std::vector<char> v(static_cast<size_t>(iSize));
        Produce(v.data(), iSize);
        int iFree = ring.GetAvailableSizeToWrite();
        int iWritten = ring.Write(v.data(), iSize);
        ASSERT_EQ(iWritten, std::min(iSize, iFree));
        model.insert(model.end(), v.begin(), v.begin() + iWritten);
        // Takes back the numbers of the bytes that did not fit, so the stream has no gap: with 70
        // offered and 64 written, the counter goes back by 6. The cast keeps it right across the
        // wrap at 256.
        ucNext = static_cast<unsigned char>(ucNext - (iSize - iWritten));
        break;
      }
      case 1: {  // block in, partly used
        char* p = static_cast<char*>(ring.AllocateBlock(iSize));
        // Checked in one direction only: a block that fits must be given, while a null result for
        // a larger one is normal and ends the step.
        if (iSize <= ring.GetLargestAvailableBlockSizeToWrite()) {
          ASSERT_NE(p, nullptr);
        }
        if (!p) break;
        // Ranges from 0 to the full iSize, so empty and partial commits both occur; the commit
        // gets iSize as the allocated size.
        int iUsed = static_cast<int>(rng() % static_cast<unsigned>(iSize + 1));
        Produce(p, iUsed);
        ASSERT_TRUE(ring.CommitWrittenBlock(p, iUsed, iSize));
        // Reading the block after its commit works only because no other thread can consume and
        // reuse it meanwhile.
        model.insert(model.end(), p, p + iUsed);
        break;
      }
      case 2: {  // free block by transport
        int iFree = 0;
        char* p = static_cast<char*>(ring.AllocateBlockGetSize(iFree));
        if (!p) break;
        int iUsed = std::min(iFree, iSize);
        Produce(p, iUsed);
        ASSERT_TRUE(ring.HandleTransportDone(p, iUsed, 0));
        model.insert(model.end(), p, p + iUsed);
        break;
      }
      case 3:
      case 4: {  // copy out
        std::vector<char> v(static_cast<size_t>(iSize));
        int iRead = ring.Read(v.data(), 0, iSize);
        ASSERT_EQ(iRead, std::min<int>(iSize, static_cast<int>(model.size())));
        Check(v.data(), iRead);
        break;
      }
      case 5: {  // block out, partly consumed
        int iBlock = 0;
        char* p = static_cast<char*>(ring.PollBlockToRead(iBlock));
        ASSERT_EQ(p == nullptr, model.empty());
        if (!p) break;
        int iUsed = std::min(iBlock, iSize);
        // Compared before the commit, since the commit hands these bytes back to the writer.
        Check(p, iUsed);
        if (rng() % 2)
          ASSERT_TRUE(ring.CommitReadBlock(p, iUsed));
        else
          ASSERT_TRUE(ring.HandleTransportDone(p, iUsed, 0));
        break;
      }
      case 6:
        // Taken about once in 350 steps, some 57 times in the run, so the ring has time to fill
        // and wrap between resets.
        if (rng() % 50 == 0) {
          ring.Reset();
          model.clear();
        }
        break;
    }
    // Runs after refused operations as well, because the breaks above leave only the switch. A
    // wrong count is thus caught at the step that caused it.
    ASSERT_EQ(ring.GetReadQueueLength(), static_cast<int>(model.size()));
  }
}

}  // namespace
