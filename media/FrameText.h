// Text burnt into the luma plane of a video frame before it is encoded
// (date and time, device and channel, location, speed, motion): white
// characters of a 5 x 7 font in black cells, scaled 2 x 2 on large
// pictures. Only luma is touched, and nothing is drawn outside the picture.
// Used by the encode thread only.
#pragma once

#include <cstdint>

class CFrameText {
 public:
  // Glyphs of the codes 32..127, five column bytes each (bit 0 the top row).
  static constexpr int FIRST_CODE = 32;
  static constexpr int LAST_CODE = 127;
  static constexpr int GLYPH_COLUMNS = 5;
  // A cell is six font columns (the sixth is spacing) by eight font rows.
  static constexpr int CELL_COLUMNS = 6;
  static constexpr int CELL_ROWS = 8;

  // Scales 2 across when wider than 400, 2 down when taller than 400.
  void SetImageResolution(int iWidth, int iHeight, int iLineLength);
  // Draws iCount characters from the pen at (10, 10) font pixels; a line
  // feed starts a new line 10 font rows down. Characters or parts of them
  // beyond the picture's edges are left out.
  void DrawString(uint8_t* pLuma, const wchar_t* wszText, int iCount);
  // One cell at luma column iX and row iY (clipped at the edges).
  void DrawChar(int iX, int iY, const uint8_t* pGlyph);
  // The glyph of a code, the blank's for a code outside 32..127.
  static const uint8_t* GetCharFontFace(int iCode);

  int GetHorizontalScale() const { return m_iHorizontalScale; }
  int GetVerticalScale() const { return m_iVerticalScale; }
  int GetCharacterAdvance() const { return m_iCharacterAdvance; }

 private:
  uint8_t* m_pPixels = nullptr;
  int m_iLineLength = 0;
  int m_iHorizontalScale = 1;
  int m_iVerticalScale = 1;
  int m_iCharacterAdvance = 0;
  // The picture's size, for clipping.
  int m_iWidth = 0;
  int m_iHeight = 0;
};
