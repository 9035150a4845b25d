// Reads back the code band of the capture stand-in's pattern
// (platform/StandInPicture.h): the frame number and the input number, from
// a luma plane of any size the picture was drawn or scaled to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/StandInPicture.h"

namespace vrxtest {

struct SStandInCode {
  uint32_t uFrame = 0;
  int iInput = 0;
  bool bValid = false;  // every block read clearly as 0 or 1, grey blocks grey
};

// pLuma: the first luma sample of the picture; iPitch: bytes from one luma
// sample to the one below; iStep: bytes from one luma sample to the next on
// the right (1 for planar luma, 2 for interleaved 4:2:2 with the luma offset
// already added). iShownWidth: the columns of the iWidth drawn that the
// picture still holds (a picture cut on the right; 0: all); grey blocks
// past it go unread, and the frame and input blocks must all be held.
inline SStandInCode ReadStandInCode(const uint8_t* pLuma, int iWidth, int iHeight, ptrdiff_t iPitch,
                                    ptrdiff_t iStep = 1, int iShownWidth = 0) {
  SStandInCode sCode;
  const int iRow = iHeight / 36;
  const int iShown = iShownWidth > 0 ? iShownWidth : iWidth;
  bool bClear = iHeight >= 36 && iWidth >= 2 * plat::STAND_IN_CODE_BLOCKS;
  for (int k = 0; k < plat::STAND_IN_CODE_BLOCKS && bClear; ++k) {
    const int x = (2 * k + 1) * iWidth / (2 * plat::STAND_IN_CODE_BLOCKS);
    if (x >= iShown) {
      bClear = k >= 36;
      break;
    }
    const uint8_t uLuma = pLuma[iPitch * iRow + iStep * x];
    if (k >= 36) {
      bClear = uLuma > 96 && uLuma < 160;
      continue;
    }
    if (uLuma > 64 && uLuma < 192) bClear = false;
    const bool bOne = uLuma >= 128;
    if (k < 32) {
      if (bOne) sCode.uFrame |= 1U << k;
    } else if (bOne) {
      sCode.iInput |= 1 << (k - 32);
    }
  }
  sCode.bValid = bClear;
  return sCode;
}

}  // namespace vrxtest
