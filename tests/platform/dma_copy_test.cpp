// The copy devices' stand-in: three-dimensional copies over the contiguous
// registry, refused whenever an array would leave its block, and the
// start-up choice between the kernel's nodes and the stand-in.
#include "platform/DmaCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "platform/ContiguousMemory.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// A registered block freed with the test.
class CBlock {
 public:
  // The block is allocated here and may fail, so a test that relies on it should check IsOk before
  // using the addresses.
  explicit CBlock(uint32_t uSize) { m_bOk = plat::AllocateContiguous(uSize, &m_block); }
  ~CBlock() {
    if (m_bOk) plat::FreeContiguous(m_block.pVirtual);
  }
  bool IsOk() const { return m_bOk; }
  // A signed offset can point before the block or past its end, which the refusal tests need.
  // Nothing is checked here.
  uint32_t Phys(int64_t llOffset = 0) const { return static_cast<uint32_t>(m_block.uPhysical + llOffset); }
  uint8_t* Bytes() const { return m_block.pVirtual; }

 private:
  plat::SContiguousBlock m_block;
  bool m_bOk = false;
};

// Builds a copy of uC frames of uB arrays of uA bytes. The B steps lead from array to array and
// the C steps from frame to frame, both in bytes, and they may be negative.
dm365mmap_params Record(uint32_t uSrc, int32_t iSrcB, int32_t iSrcC, uint32_t uDst, int32_t iDstB, int32_t iDstC,
                        uint32_t uA, uint32_t uB, uint32_t uC) {
  dm365mmap_params p;
  // Clears the fields that are not set below, which would otherwise hold whatever was on the
  // stack.
  std::memset(&p, 0, sizeof(p));
  p.src = uSrc;
  p.dst = uDst;
  p.srcbidx = iSrcB;
  p.srccidx = iSrcC;
  p.dstbidx = iDstB;
  p.dstcidx = iDstC;
  p.acnt = uA;
  p.bcnt = uB;
  p.ccnt = uC;
  p.bcntrld = uB;
  p.syncmode = 1;
  return p;
}

}  // namespace

TEST(ContiguousMemory, BlocksTranslateBothWaysAndNeverTouch) {
  size_t uBefore = plat::CountContiguousBlocks();
  CBlock a(100), b(5000);
  ASSERT_TRUE(a.IsOk() && b.IsOk());
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore + 2);
  EXPECT_EQ(a.Phys() % 4096, 0u);
  EXPECT_EQ(plat::VirtualToPhysical(a.Bytes() + 99), a.Phys(99));
  EXPECT_EQ(plat::VirtualToPhysical(a.Bytes() + 100), 0u);  // past the block
  // 10 + 4990 is exactly the block's 5000 bytes, so one byte more must fail.
  EXPECT_EQ(plat::PhysicalToVirtual(b.Phys(10), 4990), b.Bytes() + 10);
  EXPECT_EQ(plat::PhysicalToVirtual(b.Phys(10), 4991), nullptr);
  EXPECT_EQ(plat::PhysicalToVirtual(a.Phys(100), 1), nullptr);
  // A free page lies between any two blocks.
  uint32_t uLow = a.Phys() < b.Phys() ? a.Phys() : b.Phys();
  uint32_t uHigh = a.Phys() < b.Phys() ? b.Phys() : a.Phys();
  // If the 100-byte block is the lower one, it fills one page and the free page follows, so the
  // next block starts 8192 bytes on. The 5000-byte block takes two pages and gives a larger
  // distance.
  EXPECT_GE(uHigh - uLow, 8192u);
  // Only the start of a block frees it. Both blocks stay registered and are freed by their
  // destructors.
  EXPECT_FALSE(plat::FreeContiguous(a.Bytes() + 1));
}

TEST(DmaCopy, CopiesArraysFramesWithSignedSteps) {
  CBlock src(64), dst(64);
  for (int i = 0; i < 64; ++i) src.Bytes()[i] = static_cast<uint8_t>(i);
  // 2-byte arrays, 3 per frame 5 bytes apart, 2 frames 20 apart, written
  // backwards into the destination.
  dm365mmap_params p = Record(src.Phys(1), 5, 20, dst.Phys(40), -2, -6, 2, 3, 2);
  ASSERT_EQ(plat::ExecuteDmaCopy(p), 0);
  std::vector<uint8_t> want(64, 0);
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 3; ++b)
      for (int a = 0; a < 2; ++a) want[static_cast<size_t>(40 - 6 * c - 2 * b + a)] = static_cast<uint8_t>(1 + 20 * c + 5 * b + a);
  EXPECT_EQ(std::vector<uint8_t>(dst.Bytes(), dst.Bytes() + 64), want);
}

TEST(DmaCopy, RefusesEveryCopyThatLeavesItsBlock) {
  CBlock src(256), dst(256), other(256);
  struct SCase {
    const char* szWhat;
    // The ranges leave their blocks by little. In the first, the fourth array starts at 200 + 3 *
    // 16 = 248 and ends at 264 of 256. In the third, the writes go to 10, 6, 2 and then -2.
    dm365mmap_params p;
  } const cases[] = {
      {"source past its end", Record(src.Phys(200), 1, 16, dst.Phys(), 1, 16, 16, 1, 4)},
      {"destination past its end", Record(src.Phys(), 1, 16, dst.Phys(250), 1, 1, 7, 1, 1)},
      {"negative step before the start", Record(src.Phys(), 1, 16, dst.Phys(10), -4, 0, 1, 4, 1)},
      {"rows running backwards out", Record(src.Phys(), 1, 16, dst.Phys(16), 1, -16, 1, 4, 3)},
      {"address in no block", Record(0x10, 1, 1, dst.Phys(), 1, 1, 1, 1, 1)},
      {"array longer than the engine takes", Record(src.Phys(), 0, 0, dst.Phys(), 0, 0, 70000, 1, 1)},
  };
  for (const SCase& c : cases) {
    std::memset(dst.Bytes(), 0x5A, 256);
    errno = 0;
    EXPECT_EQ(plat::ExecuteDmaCopy(c.p), -1) << c.szWhat;
    EXPECT_TRUE(errno == EFAULT || errno == EINVAL) << c.szWhat;
    // In several cases the first arrays would fit, so an unchanged destination shows that the
    // whole range is checked before anything is copied.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(dst.Bytes()[i], 0x5A) << c.szWhat << " wrote byte " << i;
  }
  // A range running from one block over the gap into the next is refused
  // too, whichever block comes first.
  CBlock& lower = src.Phys() < other.Phys() ? src : other;
  // The span counts both end bytes, so the step used below is uSpan - 1. With blocks 8192 apart
  // the span is 8193 and the second byte is read exactly at the upper block's start. Both bytes
  // lie in registered blocks, yet the copy is refused because the source range does not stay in
  // one.
  uint32_t uSpan = (src.Phys() < other.Phys() ? other.Phys() : src.Phys()) - lower.Phys() + 1;
  // Two single bytes: the lower block's first and the upper block's first.
  EXPECT_EQ(plat::ExecuteDmaCopy(Record(lower.Phys(), static_cast<int32_t>(uSpan - 1), 0, dst.Phys(), 1, 0, 1, 2, 1)),
            -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST(DmaCopy, StandInDevicesTakeRequestsAndBatches) {
  IDmaCopyAccess* pAccess = plat::GetDmaCopyStandIn();
  CBlock src(32), dst(32);
  std::memcpy(src.Bytes(), "abcdefghijklmnopqrstuvwxyz012345", 32);
  int iMmap = pAccess->Open("/dev/dm365mmap", O_RDWR | O_SYNC);
  int iMemcpy = pAccess->Open("/dev/dma_memcpy", O_RDWR | O_SYNC);
  ASSERT_GE(iMmap, 0);
  ASSERT_GE(iMemcpy, 0);
  EXPECT_EQ(pAccess->Open("/dev/video0", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);

  dm365mmap_params one = Record(src.Phys(), 1, 0, dst.Phys(), 1, 0, 4, 1, 1);
  EXPECT_EQ(pAccess->Ioctl(iMmap, kDm365MmapIocMemcpy, &one), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.Bytes()), 4), "abcd");
  EXPECT_EQ(pAccess->Ioctl(iMmap, 8, &one), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(pAccess->Ioctl(iMemcpy, kDm365MmapIocMemcpy, &one), -1);  // batches only there

  dm365mmap_params batch[2] = {Record(src.Phys(4), 1, 0, dst.Phys(4), 1, 0, 4, 1, 1),
                               Record(src.Phys(26), 1, 0, dst.Phys(8), 1, 0, 6, 1, 1)};
  // The count and the result are in records, not bytes.
  EXPECT_EQ(pAccess->Write(iMemcpy, batch, 2), 2);
  EXPECT_EQ(pAccess->Write(iMemcpy, nullptr, 0), 0);  // waits for nothing
  // The first four letters are still there from the single request. The batch added "efgh" and,
  // from source offset 26, the six digits.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.Bytes()), 14), "abcdefgh012345");
  // Four bytes from offset 30 would end at 34 of 32.
  dm365mmap_params bad = Record(src.Phys(30), 1, 0, dst.Phys(), 1, 0, 4, 1, 1);
  EXPECT_EQ(pAccess->Write(iMemcpy, &bad, 1), -1);
  EXPECT_EQ(errno, EFAULT);

  EXPECT_EQ(pAccess->Close(iMmap), 0);
  EXPECT_EQ(pAccess->Close(iMmap), -1);
  // A closed descriptor is refused even though the record itself is still good.
  EXPECT_EQ(pAccess->Ioctl(iMmap, kDm365MmapIocMemcpy, &one), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pAccess->Close(iMemcpy), 0);
}

TEST(DmaCopy, TheKernelNodeUnderTheUnitRootIsChosenWhenItExists) {
  const std::string sNode = mu::UnitPath(std::string("/dev/dm365mmap"));
  EXPECT_EQ(plat::ChooseDmaCopyAccess(), plat::GetDmaCopyStandIn());
  vrxtest::MakeParentFolders(sNode);
  // An empty ordinary file is enough, since the choice depends on the node being there and not on
  // what it is.
  ASSERT_TRUE(vrxtest::WriteFile(sNode, ""));
  IDmaCopyAccess* pKernel = plat::ChooseDmaCopyAccess();
  EXPECT_NE(pKernel, plat::GetDmaCopyStandIn());
  // Paths go under the root: the (ordinary) file opens, and it is no copy
  // device.
  int iFd = pKernel->Open("/dev/dm365mmap", O_RDWR | O_SYNC);
  ASSERT_GE(iFd, 0);
  dm365mmap_params p = Record(0, 0, 0, 0, 0, 0, 1, 1, 1);
  EXPECT_EQ(pKernel->Ioctl(iFd, kDm365MmapIocMemcpy, &p), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(pKernel->Close(iFd), 0);
  ::unlink(sNode.c_str());
  EXPECT_EQ(plat::ChooseDmaCopyAccess(), plat::GetDmaCopyStandIn());
}
