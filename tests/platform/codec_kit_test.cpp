// The codec kit's buffers and tables as the media code relies on them.
#include "platform/CodecKit.h"

#include <gtest/gtest.h>

#include "platform/ContiguousMemory.h"

// Checks that a graphics buffer keeps the attributes it was created with and that its physical
// address leads back to its user pointer. It then checks how bad attributes and unset colour
// spaces are refused. The table test compares block counts, so a failed creation or a delete that
// kept memory would show.
TEST(CodecKit, GraphicsAttributesCarryColourSpaceAndDimensions) {
  plat::BufferGfx_Attrs gfx = plat::BufferGfx_Attrs_DEFAULT;
  gfx.colorSpace = plat::ColorSpace_UYVY;
  gfx.dim.width = 720;
  gfx.dim.height = 576;
  gfx.dim.lineLength = plat::BufferGfx_calcLineLength(720, plat::ColorSpace_UYVY);
  // UYVY takes 2 bytes a pixel, so 720 pixels make 1440.
  EXPECT_EQ(gfx.dim.lineLength, 1440);
  plat::Buffer_Attrs* pAttrs = plat::BufferGfx_getBufferAttrs(&gfx);
  ASSERT_NE(pAttrs, nullptr);
  plat::Buffer_Handle h = plat::Buffer_create(720 * 576 * 2, pAttrs);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::Buffer_getType(h), plat::Buffer_Type_GRAPHICS);
  EXPECT_EQ(plat::BufferGfx_getColorSpace(h), plat::ColorSpace_UYVY);
  plat::BufferGfx_Dimensions dim = {};
  ASSERT_EQ(plat::BufferGfx_getDimensions(h, &dim), 0);
  EXPECT_EQ(dim.lineLength, 1440);
  EXPECT_EQ(plat::PhysicalToVirtual(plat::Buffer_getPhysicalPtr(h), 720 * 576 * 2),
            reinterpret_cast<uint8_t*>(plat::Buffer_getUserPtr(h)));
  plat::Buffer_delete(h);

  plat::BufferGfx_Attrs basic = plat::BufferGfx_Attrs_DEFAULT;
  basic.bAttrs.type = plat::Buffer_Type_BASIC;
  EXPECT_EQ(plat::BufferGfx_getBufferAttrs(&basic), nullptr);
  EXPECT_EQ(plat::BufferGfx_calcLineLength(100, plat::ColorSpace_NOTSET), -1);
  // The luma plane of this format has one byte a pixel, so the line is as long as the width.
  EXPECT_EQ(plat::BufferGfx_calcLineLength(100, plat::ColorSpace_YUV420PSEMI), 100);
}

TEST(CodecKit, TablesAreAllOrNothing) {
  size_t uBefore = plat::CountContiguousBlocks();
  EXPECT_EQ(plat::BufTab_create(0, 100, &plat::Buffer_Attrs_DEFAULT), nullptr);
  EXPECT_EQ(plat::BufTab_create(3, 0, &plat::Buffer_Attrs_DEFAULT), nullptr);
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore);
  plat::BufTab_Handle hTab = plat::BufTab_create(3, 100, &plat::Buffer_Attrs_DEFAULT);
  ASSERT_NE(hTab, nullptr);
  EXPECT_EQ(plat::BufTab_getNumBufs(hTab), 3);
  // Valid indexes run from 0 to 2.
  EXPECT_EQ(plat::BufTab_getBuf(hTab, 3), nullptr);
  EXPECT_EQ(plat::BufTab_getBuf(hTab, -1), nullptr);
  // Each of the three buffers takes a block of its own.
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore + 3);
  plat::BufTab_delete(hTab);
  EXPECT_EQ(plat::CountContiguousBlocks(), uBefore);
}
