// The frame text: white glyph cells where the scales put them, read back
// from a decoded encoded frame, and nothing drawn beyond the picture.
#include "media/FrameText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/CodecEngine.h"
#include "media/VideoEncoder.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/encoded_video_check.h"
#include "support/media/picture_buffers.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Whether the cell of a character at (iX, iY) in a luma plane shows the
// glyph: each font pixel's block averages above 128 when set, below when
// clear, and the spacing column and the bottom row are black.
::testing::AssertionResult CellShows(const uint8_t* pLuma, int iPitch, int iX, int iY, int iHs, int iVs,
                                     const uint8_t* pGlyph) {
  for (int r = 0; r < CFrameText::CELL_ROWS; ++r) {
    for (int c = 0; c < CFrameText::CELL_COLUMNS; ++c) {
      int iSum = 0;
      for (int dy = 0; dy < iVs; ++dy)
        for (int dx = 0; dx < iHs; ++dx) iSum += pLuma[(iY + r * iVs + dy) * iPitch + iX + c * iHs + dx];
      const bool bWhite = iSum / (iHs * iVs) >= 128;
      const bool bSet = c < CFrameText::GLYPH_COLUMNS && (pGlyph[c] >> r & 1);
      if (bWhite != bSet)
        return ::testing::AssertionFailure() << "font pixel (" << c << ", " << r << ") of the cell at (" << iX << ", "
                                             << iY << ") is " << (bWhite ? "white" : "black");
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(FrameText, ScalesAndPenFollowThePictureSize) {
  struct SCase {
    int w, h, iHs, iVs, iAdvance;
  };
  const SCase kCases[] = {{704, 576, 2, 2, 12}, {352, 288, 1, 1, 6}, {640, 368, 2, 1, 12}, {400, 401, 1, 2, 6}};
  for (const SCase& c : kCases) {
    CFrameText text;
    text.SetImageResolution(c.w, c.h, c.w);
    EXPECT_EQ(text.GetHorizontalScale(), c.iHs) << c.w << "x" << c.h;
    EXPECT_EQ(text.GetVerticalScale(), c.iVs) << c.w << "x" << c.h;
    EXPECT_EQ(text.GetCharacterAdvance(), c.iAdvance) << c.w << "x" << c.h;
    std::vector<uint8_t> luma(static_cast<size_t>(c.w * c.h), 90);
    text.DrawString(luma.data(), L"A", 1);
    // The first cell starts at (10, 10) font pixels.
    EXPECT_TRUE(CellShows(luma.data(), c.w, 10 * c.iHs, 10 * c.iVs, c.iHs, c.iVs, CFrameText::GetCharFontFace('A')));
    EXPECT_EQ(luma[static_cast<size_t>((10 * c.iVs - 1) * c.w + 10 * c.iHs)], 90);  // above the cell
  }
}

TEST(FrameText, LineFeedsAndUnknownCharacters) {
  CFrameText text;
  text.SetImageResolution(352, 288, 352);
  std::vector<uint8_t> luma(352 * 288, 200);
  const wchar_t wszText[] = L"12\n34\u00B0";
  text.DrawString(luma.data(), wszText, 6);
  const uint8_t* pLuma = luma.data();
  EXPECT_TRUE(CellShows(pLuma, 352, 10, 10, 1, 1, CFrameText::GetCharFontFace('1')));
  EXPECT_TRUE(CellShows(pLuma, 352, 16, 10, 1, 1, CFrameText::GetCharFontFace('2')));
  EXPECT_TRUE(CellShows(pLuma, 352, 10, 20, 1, 1, CFrameText::GetCharFontFace('3')));
  EXPECT_TRUE(CellShows(pLuma, 352, 16, 20, 1, 1, CFrameText::GetCharFontFace('4')));
  // A degree sign is a blank black cell.
  EXPECT_EQ(CFrameText::GetCharFontFace(0xB0), CFrameText::GetCharFontFace(' '));
  EXPECT_EQ(CFrameText::GetCharFontFace(31), CFrameText::GetCharFontFace(' '));
  EXPECT_NE(CFrameText::GetCharFontFace(127), CFrameText::GetCharFontFace(' '));
  for (int y = 20; y < 28; ++y)
    for (int x = 22; x < 28; ++x) EXPECT_EQ(pLuma[y * 352 + x], 0) << x << "," << y;
  const uint8_t* pA = CFrameText::GetCharFontFace('A');
  EXPECT_EQ(std::vector<uint8_t>(pA, pA + 5), (std::vector<uint8_t>{0x7E, 0x11, 0x11, 0x11, 0x7E}));
}

TEST(FrameText, TextIsClippedAtThePicturesEdges) {
  // A 100 x 40 picture in lines of 128 bytes, in a block exactly that long:
  // a long text and more lines than fit must stay inside the picture.
  CFrameText text;
  text.SetImageResolution(100, 40, 128);
  std::vector<uint8_t> luma(128 * 40, 77);
  const std::wstring ws = L"0123456789ABCDEFGHIJ\nKLMNOP\nQRSTUV\nWXYZ\nabcd";
  text.DrawString(luma.data(), ws.c_str(), static_cast<int>(ws.size()));
  for (int y = 0; y < 40; ++y)
    for (int x = 100; x < 128; ++x) ASSERT_EQ(luma[static_cast<size_t>(y * 128 + x)], 77) << x << "," << y;
  // The partly visible 15th character at column 94 was drawn up to the edge.
  EXPECT_TRUE(CellShows(luma.data(), 128, 10 + 6 * 13, 10, 1, 1, CFrameText::GetCharFontFace('D')));
  ASSERT_EQ(CFrameText::GetCharFontFace('E')[0] & 1, 1);
  EXPECT_EQ(luma[10 * 128 + 94], 255);  // the top of the left column of 'E'
  // The third line starts at row 30 and is cut after two of its rows.
  EXPECT_EQ(luma[30 * 128 + 10], CFrameText::GetCharFontFace('Q')[0] & 1 ? 255 : 0);
  // Cells left of and above the picture are cut too.
  std::vector<uint8_t> small(8 * 8, 50);
  CFrameText tiny;
  tiny.SetImageResolution(8, 8, 8);
  tiny.DrawString(small.data(), L"X", 1);  // starts at (10, 10): wholly outside
  for (uint8_t by : small) EXPECT_EQ(by, 50);
  tiny.DrawChar(-3, -2, CFrameText::GetCharFontFace('#'));
  EXPECT_EQ(small[0], CFrameText::GetCharFontFace('#')[3] >> 2 & 1 ? 255 : 0);
}

TEST(FrameText, ReadsBackAsWhiteGlyphCellsFromADecodedFrame) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  constexpr int W = 704, H = 576;
  CCodecEngine engine;
  CMutualExclusion mtxCodecEngine;
  CVideoEncoder encoder(engine.GetHandle(), &mtxCodecEngine);
  SVideoEncoderParams params;
  params.m_iWidth = params.m_iCaptureMaxWidth = W;
  params.m_iHeight = params.m_iCaptureMaxHeight = H;
  params.m_iFrameRate = params.m_iMaxFrameRate = params.m_iCaptureMaxFrameRate = 25;
  params.m_iBitrate = 3000000;
  params.m_iMaxBitrate = 6000000;
  params.m_iChannelIndex = 0;
  params.m_bFeedsRemote = true;
  ASSERT_TRUE(encoder.Open(params));
  vrxtest::CTestPicture input(W, H, plat::ColorSpace_YUV420PSEMI, W * H * 3 / 2);
  CBuffer output;
  ASSERT_TRUE(output.Initialize(1024 * 1024, plat::Buffer_Attrs_DEFAULT));
  SVideoWriterData item;
  item.m_hOutBuf = output.GetHandle();

  const std::wstring wsText = L"2026/12/19 05:30:00\nCH1 Unit-7";
  CFrameText text;
  text.SetImageResolution(W, H, W);
  std::string sStream;
  for (uint32_t n = 0; n < 3; ++n) {
    const std::vector<uint8_t> pic = vrxtest::PatternNV12(W, H, n);
    std::memcpy(input.Bytes(), pic.data(), pic.size());
    text.DrawString(input.Bytes(), wsText.c_str(), static_cast<int>(wsText.size()));
    SCapturedVideoFrameEntry entry;
    ASSERT_TRUE(encoder.Encode(input.Handle(), &entry, &item));
    sStream.append(reinterpret_cast<const char*>(output.GetUserPtr()), static_cast<size_t>(output.GetBytesUsed()));
  }
  const std::string sPath = dir.File("text.h264");
  vrxtest::WriteFile(sPath, sStream);
  const auto luma = vrxtest::DecodeLuma(sPath, W, H);
  ASSERT_EQ(luma.size(), 3u);
  for (const auto& frame : luma) {
    int x = 20, y = 20;
    for (wchar_t wc : wsText) {
      if (wc == L'\n') {
        x = 20;
        y += 20;
        continue;
      }
      EXPECT_TRUE(CellShows(frame.data(), W, x, y, 2, 2, CFrameText::GetCharFontFace(wc))) << char(wc);
      x += 12;
    }
  }
}

}  // namespace
