// Contiguous buffers and buffer tables: ownership, reuse, dimensions and
// the fifo they feed.
#include "media/Buffers.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "platform/ContiguousMemory.h"
#include "support/core/scoped_test_logger.h"

namespace {

// Tests CBuffer and CBufferTable on the platform's contiguous memory. Most ownership checks
// compare CountContiguousBlocks with a count taken at the start, so a leaked or needless
// allocation shows up as a difference. Tables hand their buffers to a fifo through FillFifo, and
// this simple queue stands at the receiving end so that the tests can look at what arrived and in
// which order.
class CVectorFifo : public IFifo<plat::Buffer_Handle> {
 public:
  // The counts are fixed and never reach zero, because the fifo lives on the test's stack and must
  // not be deleted through its interface.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Put(const plat::Buffer_Handle& item) override {
    m_items.push_back(item);
    return 0;
  }
  // Gives the oldest item first; when empty it returns false and leaves *pItem untouched.
  bool Get(plat::Buffer_Handle* pItem) override {
    if (m_items.empty()) return false;
    *pItem = m_items.front();
    m_items.pop_front();
    return true;
  }
  std::deque<plat::Buffer_Handle> m_items;
};

}  // namespace

TEST(Buffer, OwnsOneContiguousBlockAndNamesItselfItsOwner) {
  size_t uBefore = plat::CountContiguousBlocks();
  {
    CBuffer buffer;
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(buffer.GetSize(), 0);
    ASSERT_TRUE(buffer.Initialize(1000, plat::Buffer_Attrs_DEFAULT));
    EXPECT_EQ(plat::CountContiguousBlocks(), uBefore + 1);
    // The id leads from a bare platform handle back to the CBuffer that owns it.
    EXPECT_EQ(plat::Buffer_getId(buffer.GetHandle()), &buffer);
    EXPECT_EQ(buffer.GetSize(), 1000);
    EXPECT_NE(plat::Buffer_getPhysicalPtr(buffer.GetHandle()), 0u);
    // A second Initialize replaces the old buffer rather than leaking it.
    ASSERT_TRUE(buffer.Initialize(2000, plat::Buffer_Attrs_DEFAULT));
    EXPECT_EQ(plat::CountContiguousBlocks(), uBefore + 1);
    EXPECT_FALSE(buffer.SetUserPtr(nullptr));  // it owns its memory
    // The size may move freely up to the 2000 bytes allocated; a refused size leaves the 1500 in
    // place.
    EXPECT_TRUE(buffer.SetSize(1500));
    EXPECT_FALSE(buffer.SetSize(2001));  // never beyond what it owns
    EXPECT_EQ(buffer.GetSize(), 1500);
  }
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore);
}

TEST(Buffer, AFailedCreationLeavesItEmptyAndReusable) {
  CBuffer buffer;
  ASSERT_TRUE(buffer.Initialize(64, plat::Buffer_Attrs_DEFAULT));
  // The old 64-byte buffer is gone even though the new one could not be made, so callers cannot
  // fall back on it after a failure.
  EXPECT_FALSE(buffer.Initialize(0, plat::Buffer_Attrs_DEFAULT));
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(buffer.GetUserPtr(), nullptr);
  ASSERT_TRUE(buffer.Initialize(64, plat::Buffer_Attrs_DEFAULT));
  buffer.Destroy();
  // A second Destroy on an empty buffer must do no harm.
  buffer.Destroy();
  EXPECT_TRUE(buffer.IsEmpty());
}

TEST(Buffer, AReferenceBufferTakesItsMemoryLater) {
  size_t uBefore = plat::CountContiguousBlocks();
  plat::Buffer_Attrs attrs = plat::Buffer_Attrs_DEFAULT;
  attrs.reference = true;
  CBuffer reference;
  // A reference has a size but allocates no block, and its user pointer stays null until
  // SetUserPtr.
  ASSERT_TRUE(reference.Initialize(4096, attrs));
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore);
  EXPECT_EQ(reference.GetUserPtr(), nullptr);
  CBuffer owner;
  ASSERT_TRUE(owner.Initialize(8192, plat::Buffer_Attrs_DEFAULT));
  // Points at the second half of the owner's 8192 bytes, so the 4096-byte reference ends exactly
  // where the block does. The physical address has to move by the same offset.
  ASSERT_TRUE(reference.SetUserPtr(owner.GetUserPtr() + 4096));
  EXPECT_EQ(plat::Buffer_getPhysicalPtr(reference.GetHandle()),
            plat::Buffer_getPhysicalPtr(owner.GetHandle()) + 4096);
  int8_t aOutside[16];
  ASSERT_TRUE(reference.SetUserPtr(aOutside));
  EXPECT_EQ(plat::Buffer_getPhysicalPtr(reference.GetHandle()), 0u);  // not contiguous memory
  plat::BufferGfx_Dimensions dim = {0, 0, 64, 32, 64};
  EXPECT_TRUE(reference.SetDimensions(dim));
  plat::BufferGfx_Dimensions back = {};
  ASSERT_TRUE(reference.GetDimensions(&back));
  EXPECT_EQ(back.width, 64);
  EXPECT_EQ(back.height, 32);
  EXPECT_EQ(back.lineLength, 64);
}

TEST(BufferTable, ASecondInitializeAllocatesNothing) {
  vrxtest::CScopedTestLogger log;
  size_t uBefore = plat::CountContiguousBlocks();
  CBufferTable table;
  ASSERT_TRUE(table.Initialize("capture", 3, 4096, CBufferTable::BufferGraphics, false));
  EXPECT_TRUE(log.HasLine("1 Buffers Table Allocation (capture): 3x4096"));
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore + 3);
  plat::Buffer_Handle hFirst = table.GetBufferHandle(0);
  // Only the name, count and size change; the three blocks of 4096 bytes stay. GetCount then says
  // 5 while handles exist for 0 to 2 only, so code that loops up to GetCount must expect null
  // handles.
  ASSERT_TRUE(table.Initialize("encode", 5, 8192, CBufferTable::BufferGraphics, false));
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore + 3);
  EXPECT_EQ(log.Count(IBaseLogger::Status, "Buffers Table Allocation"), 1);
  EXPECT_STREQ(table.GetName(), "encode");
  EXPECT_EQ(table.GetCount(), 5);
  EXPECT_EQ(table.GetBufferSize(), 8192);
  EXPECT_EQ(table.GetBufferHandle(0), hFirst);
  EXPECT_EQ(table.GetBufferHandle(3), nullptr);  // the table itself still has 3
  table.Uninitialize();
  EXPECT_FALSE(table.IsInitialized());
  EXPECT_EQ(table.GetName(), nullptr);
  EXPECT_EQ(table.GetCount(), 0);
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore);
  // After Uninitialize the table allocates again, now two blocks.
  ASSERT_TRUE(table.Initialize("again", 2, 100, CBufferTable::BufferBasic, false));
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore + 2);
}

TEST(BufferTable, FailedCreationLeavesItReusable) {
  CBufferTable table;
  EXPECT_FALSE(table.Initialize("none", 0, 4096, CBufferTable::BufferBasic, false));
  EXPECT_FALSE(table.Initialize("empty", 2, 0, CBufferTable::BufferBasic, false));
  EXPECT_FALSE(table.IsInitialized());
  EXPECT_FALSE(table.SetDimensions(0, 16, 16));
  CVectorFifo fifo;
  // A table that is not initialized puts nothing into the fifo.
  table.FillFifo(&fifo);
  EXPECT_TRUE(fifo.m_items.empty());
  EXPECT_TRUE(table.Initialize("ok", 2, 64, CBufferTable::BufferBasic, false));
}

TEST(BufferTable, FillsTheFifoInIndexOrder) {
  CBufferTable table;
  // The last argument makes the buffers references, which is why their user pointers are null
  // below.
  ASSERT_TRUE(table.Initialize("frames", 4, 256, CBufferTable::BufferGraphics, true));
  CVectorFifo fifo;
  table.FillFifo(&fifo);
  ASSERT_EQ(fifo.m_items.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fifo.m_items[static_cast<size_t>(i)], table.GetBufferHandle(i));
    EXPECT_EQ(plat::Buffer_getUserPtr(table.GetBufferHandle(i)), nullptr);  // references
  }
}

TEST(BufferTable, DimensionsMakeNv12GraphicsBuffers) {
  CBufferTable table;
  // 720 * 576 * 3 / 2 is 622080 bytes: 414720 for luma and half as much for the interleaved
  // chroma. The smaller 352x288 picture needs 152064 and fits as well.
  ASSERT_TRUE(table.Initialize("enc", 3, 720 * 576 * 3 / 2, CBufferTable::BufferBasic, false));
  // Valid indexes are 0 to 2, so the count itself is already refused.
  EXPECT_FALSE(table.SetDimensions(3, 720, 576));
  EXPECT_FALSE(table.SetDimensions(-1, 720, 576));
  // Turns only buffer 1 into a graphics buffer; buffer 0 must remain basic.
  ASSERT_TRUE(table.SetDimensions(1, 352, 288));
  plat::BufferGfx_Dimensions dim = {};
  ASSERT_EQ(plat::BufferGfx_getDimensions(table.GetBufferHandle(1), &dim), 0);
  EXPECT_EQ(dim.width, 352);
  EXPECT_EQ(dim.height, 288);
  EXPECT_EQ(dim.lineLength, 352);
  EXPECT_EQ(plat::BufferGfx_getColorSpace(table.GetBufferHandle(1)), plat::ColorSpace_YUV420PSEMI);
  EXPECT_EQ(plat::Buffer_getType(table.GetBufferHandle(1)), plat::Buffer_Type_GRAPHICS);
  EXPECT_EQ(plat::Buffer_getType(table.GetBufferHandle(0)), plat::Buffer_Type_BASIC);
  // Without an index the call covers the whole table, so buffer 1 goes back from 352 to 720 as
  // well.
  ASSERT_TRUE(table.SetDimensions(720, 576));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(plat::BufferGfx_getDimensions(table.GetBufferHandle(i), &dim), 0);
    EXPECT_EQ(dim.width, 720);
    EXPECT_EQ(dim.lineLength, 720);
  }
}
