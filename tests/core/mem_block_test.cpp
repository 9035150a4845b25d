// Memory block: growth, static blocks, copies and the in-memory file
// behaviour through the file interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/MemBlock.h"

namespace {

// Takes the bytes up to the position and not up to m_uiLength, which is the capacity and may
// include bytes never written.
std::string Content(CMemBlockPtr& block) {
  return std::string(reinterpret_cast<char*>(block.m_pData), static_cast<size_t>(block.GetPosition()));
}

TEST(MemBlock, OwnedBlockGrowsByDoublingOrToTheNeededSize) {
  struct Case {
    std::vector<int> vWrites;
    unsigned int uiLength;
    unsigned int uiPosition;
  };
  // The first allocation is at least 32. 10 + 30 = 40 doubles 32 to 64, whereas 10 + 200 = 210 is
  // more than the doubled 64, so the block gets exactly 210.
  const Case cases[] = {
      {{10}, 32, 10},
      {{10, 30}, 64, 40},
      {{100}, 100, 100},
      {{32, 1}, 64, 33},
      {{10, 200}, 210, 210},
  };
  for (const Case& c : cases) {
    CMemBlockPtr block;
    std::string sExpected;
    for (int iCount : c.vWrites) {
      // The letter depends on the bytes written so far, so pieces differ: after 10 bytes the next
      // one is made of "k". Content lost or misplaced while growing then shows up.
      std::string sPiece(static_cast<size_t>(iCount), static_cast<char>('a' + sExpected.size() % 26));
      EXPECT_EQ(iCount, block.Write(sPiece.data(), iCount));
      sExpected += sPiece;
    }
    EXPECT_EQ(c.uiLength, block.m_uiLength);
    EXPECT_EQ(c.uiPosition, block.GetPosition());
    EXPECT_EQ(sExpected, Content(block));
  }
}

TEST(MemBlock, NegativeOrZeroCountsDoNothing) {
  CMemBlockPtr block;
  char c = 'x';
  EXPECT_EQ(0, block.Write(&c, -1));
  EXPECT_EQ(0, block.Write(&c, 0));
  // A refused write must not allocate either, so the block still has no memory.
  EXPECT_EQ(nullptr, block.m_pData);
  EXPECT_EQ(0, block.Read(&c, -5));
}

TEST(MemBlock, StaticBlockWritesWhatFitsAndNeverGrows) {
  unsigned char abMem[8] = {};
  CMemBlockPtr block(CMemBlockPtr::Static, abMem, sizeof(abMem));
  // A short write is reported by its count and not as an error: 8 of the 10 bytes fit. Callers
  // have to compare the result with what they asked for.
  EXPECT_EQ(8, block.Write("0123456789", 10));
  EXPECT_EQ(8u, block.GetPosition());
  EXPECT_EQ(abMem, block.m_pData);
  EXPECT_EQ(8u, block.m_uiLength);
  EXPECT_EQ(0, std::memcmp(abMem, "01234567", 8));
  EXPECT_EQ(0, block.Write("x", 1));
}

TEST(MemBlock, ReadsToTheEndThenZero) {
  CMemBlockPtr block("0123456789", 10);
  char acBuf[16];
  EXPECT_EQ(10, block.Read(acBuf, 16));
  EXPECT_EQ(0, std::memcmp(acBuf, "0123456789", 10));
  EXPECT_EQ(10u, block.GetPosition());
  EXPECT_EQ(0, block.Read(acBuf, 16));

  ASSERT_TRUE(block.SetPosition(4));
  // Reading starts at the position just set, so bytes 4 to 6 arrive.
  EXPECT_EQ(3, block.Read(acBuf, 3));
  EXPECT_EQ(0, std::memcmp(acBuf, "456", 3));
}

TEST(MemBlock, SetPositionUpToTheLength) {
  CMemBlockPtr block(16u);
  // The position may equal the length. That is the end of the block, where a read gives nothing
  // and a write appends.
  EXPECT_TRUE(block.SetPosition(16));
  EXPECT_EQ(16u, block.GetPosition());
  EXPECT_FALSE(block.SetPosition(17));
  EXPECT_EQ(16u, block.GetPosition());
  // Far beyond 32 bits must not wrap onto a valid position.
  EXPECT_FALSE(block.SetPosition(0x100000004ULL));
  // Cut down to 32 bits the value would be 4, a valid place in this block, and the position would
  // have moved.
  EXPECT_EQ(16u, block.GetPosition());
}

TEST(MemBlock, WriteBlockStaysInsideTheLengthAndKeepsThePosition) {
  CMemBlockPtr block("..........", 10);
  ASSERT_TRUE(block.SetPosition(2));
  // Offset 6 plus 4 bytes ends exactly at the length of 10, the last place where this write fits.
  EXPECT_TRUE(block.WriteBlock(6, 4, "abcd"));
  EXPECT_EQ(0, std::memcmp(block.m_pData, "......abcd", 10));
  EXPECT_EQ(2u, block.GetPosition());

  EXPECT_FALSE(block.WriteBlock(7, 4, "wxyz"));
  EXPECT_FALSE(block.WriteBlock(0xFFFFFFFFFFFFFFFEULL, 4, "wxyz"));  // wraps if added naively
  // An offset beyond the end is refused even when there is nothing to write.
  EXPECT_FALSE(block.WriteBlock(11, 0, "w"));
  EXPECT_EQ(0, std::memcmp(block.m_pData, "......abcd", 10));
  EXPECT_EQ(10u, block.m_uiLength);
}

TEST(MemBlock, ResizeIfNeededNeverShrinks) {
  CMemBlockPtr block("abcdef", 6);
  unsigned char* pBefore = block.m_pData;
  EXPECT_EQ(pBefore, block.ResizeIfNeeded(3));
  EXPECT_EQ(6u, block.m_uiLength);
  EXPECT_EQ(0, std::memcmp(block.m_pData, "abcdef", 6));

  // Growing may move the memory, so a pointer taken earlier, such as pBefore, must not be used
  // from here on.
  ASSERT_NE(nullptr, block.ResizeIfNeeded(1000));
  EXPECT_EQ(1000u, block.m_uiLength);
  EXPECT_EQ(0, std::memcmp(block.m_pData, "abcdef", 6));

  CMemBlockPtr empty;
  // Null is the normal answer for an empty block asked for nothing, so null alone does not mean
  // that an allocation failed.
  EXPECT_EQ(nullptr, empty.ResizeIfNeeded(0));
}

TEST(MemBlock, ResizeOfAStaticBlockLeavesTheCallersMemoryAlone) {
  unsigned char abMem[4] = {'s', 't', 'a', 't'};
  CMemBlockPtr block(CMemBlockPtr::Static, abMem, sizeof(abMem));
  // The block cannot enlarge memory it does not own, so it takes a new allocation and leaves the
  // caller's array as it was.
  unsigned char* p = block.Resize(16);
  ASSERT_NE(nullptr, p);
  EXPECT_NE(abMem, p);
  EXPECT_EQ(16u, block.m_uiLength);
  EXPECT_EQ(0, std::memcmp(abMem, "stat", 4));
  // Now owned: it grows on write (and ASan checks it is freed as ours).
  ASSERT_TRUE(block.SetPosition(16));
  // Position 16 plus 4 bytes needs 20, and doubling 16 gives 32.
  EXPECT_EQ(4, block.Write("more", 4));
  EXPECT_EQ(32u, block.m_uiLength);
}

TEST(MemBlock, ResizeToZeroFreesAndEmpties) {
  CMemBlockPtr block("abc", 3);
  EXPECT_EQ(nullptr, block.Resize(0));
  EXPECT_EQ(nullptr, block.m_pData);
  EXPECT_EQ(0u, block.m_uiLength);
}

TEST(MemBlock, ShrinkingBelowThePositionReadsNothingAndStaysInBounds) {
  CMemBlockPtr block("0123456789", 10);
  ASSERT_TRUE(block.SetPosition(8));
  ASSERT_NE(nullptr, block.Resize(4));
  // Resizing does not pull the position back, so it may lie beyond the length. Code that works out
  // the remaining bytes must allow for this: 4 - 8 in unsigned arithmetic would be a huge count.
  EXPECT_EQ(8u, block.GetPosition());
  char acBuf[8];
  EXPECT_EQ(0, block.Read(acBuf, 8));
  // Writing grows the owned block to cover the position again.
  EXPECT_EQ(2, block.Write("xy", 2));
  EXPECT_EQ(10u, block.GetPosition());
  // Only a lower bound is checked, and bytes 4 to 7, between the kept text and the new one, are
  // not compared.
  EXPECT_GE(block.m_uiLength, 10u);
  EXPECT_EQ(0, std::memcmp(block.m_pData, "0123", 4));
  EXPECT_EQ(0, std::memcmp(block.m_pData + 8, "xy", 2));
}

TEST(MemBlock, CopiesShareStaticMemoryAndDuplicateOwnedMemory) {
  unsigned char abMem[6] = {'s', 't', 'a', 't', 'i', 'c'};
  CMemBlockPtr stat(CMemBlockPtr::Static, abMem, sizeof(abMem));
  ASSERT_TRUE(stat.SetPosition(2));
  CMemBlockPtr statCopy(stat);
  // A copy of a static block points at the same array, so that array has to outlive both blocks.
  EXPECT_EQ(abMem, statCopy.m_pData);
  EXPECT_EQ(6u, statCopy.m_uiLength);
  EXPECT_EQ(2u, statCopy.GetPosition());

  CMemBlockPtr owned("owned!", 6);
  ASSERT_TRUE(owned.SetPosition(3));
  CMemBlockPtr ownedCopy(owned);
  // Each owned block needs memory of its own, since each one frees what it holds.
  EXPECT_NE(owned.m_pData, ownedCopy.m_pData);
  EXPECT_EQ(3u, ownedCopy.GetPosition());
  ownedCopy.m_pData[0] = 'X';
  EXPECT_EQ('o', owned.m_pData[0]);
}

TEST(MemBlock, AssignmentFollowsTheSourceKind) {
  CMemBlockPtr target("target content", 14);
  ASSERT_TRUE(target.SetPosition(5));

  CMemBlockPtr owned("abc", 3);
  target = owned;
  // The length drops from 14 to 3 while the position stays at 5, so the target now stands beyond
  // its end, where reads return 0.
  EXPECT_EQ(3u, target.m_uiLength);
  EXPECT_NE(owned.m_pData, target.m_pData);
  EXPECT_EQ(0, std::memcmp(target.m_pData, "abc", 3));
  EXPECT_EQ(5u, target.GetPosition());  // the target keeps its position

  unsigned char abMem[2] = {1, 2};
  CMemBlockPtr stat(CMemBlockPtr::Static, abMem, 2);
  target = stat;
  // A static source is shared and not duplicated, so the target refers to the caller's array from
  // now on.
  EXPECT_EQ(abMem, target.m_pData);
  EXPECT_EQ(0u, target.GetPosition());

  target = target;  // self-assignment keeps everything
  EXPECT_EQ(abMem, target.m_pData);
}

TEST(MemBlock, AssignStaticBlockFreesAnOwnedOne) {
  CMemBlockPtr block("abc", 3);
  ASSERT_TRUE(block.SetPosition(2));
  unsigned char abMem[5] = {};
  EXPECT_TRUE(block.AssignStaticBlock(abMem, 5));
  EXPECT_EQ(abMem, block.m_pData);
  // Unlike assigning an owned block, taking over static memory starts again at the beginning: the
  // position was 2.
  EXPECT_EQ(0u, block.GetPosition());
  block.Clear();
  EXPECT_EQ(nullptr, block.m_pData);
  EXPECT_EQ(0u, block.m_uiLength);
}

TEST(MemBlock, AssignDataKeepsThePositionAndRefusesNullData) {
  CMemBlockPtr block;
  EXPECT_TRUE(block.AssignData("hello", 5));
  EXPECT_EQ(0u, block.GetPosition());
  EXPECT_EQ(0, std::memcmp(block.m_pData, "hello", 5));
  // Null with a nonzero count is refused before anything changes, so the old content survives.
  EXPECT_FALSE(block.AssignData(nullptr, 5));
  EXPECT_EQ(0, std::memcmp(block.m_pData, "hello", 5));
  // Null with a count of 0 is a valid request for an empty block.
  EXPECT_TRUE(block.AssignData(nullptr, 0));
  EXPECT_EQ(0u, block.m_uiLength);
}

// The block as an in-memory file seen only through the interfaces.
TEST(MemBlock, WorksAsAnInMemoryFileThroughTheInterfaces) {
  CMemBlockPtr block;
  IFileRW& rw = block;
  IRandomPositionWriter& rpw = block;
  std::string sText;
  // Ten lines of 7 bytes and ninety of 8 make 790 bytes.
  for (int i = 0; i < 100; ++i) sText += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(static_cast<int>(sText.size()), rw.Write(sText.data(), static_cast<int>(sText.size())));
  EXPECT_TRUE(rw.Flush());
  // Patches the start without moving the position, which is why the position read next is still
  // the end of the text.
  EXPECT_TRUE(rpw.WriteBlock(0, 4, "LINE"));
  unsigned long long ullEnd = rw.GetPosition();
  EXPECT_EQ(sText.size(), ullEnd);

  ASSERT_TRUE(rw.SetPosition(0));
  std::string sBack;
  char acBuf[64];
  int iRead;
  // Reads run up to the block's length, which can be larger than the text. The size check ends the
  // loop once enough has arrived, and the resize below cuts off any surplus.
  while ((iRead = rw.Read(acBuf, sizeof(acBuf))) > 0 && sBack.size() < ullEnd)
    sBack.append(acBuf, static_cast<size_t>(iRead));
  sBack.resize(static_cast<size_t>(ullEnd));  // the length is the capacity
  EXPECT_EQ("LINE" + sText.substr(4), sBack);
}

}  // namespace
