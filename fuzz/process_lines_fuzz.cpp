// The tracked programs' output split into lines, fed in the pieces the first
// byte chooses: every line is 1 to the limit bytes without CR or LF, and the
// lines together are the output without its line ends, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "links/process/ProcessLineSplitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize == 0) return 0;
  const size_t uPiece = static_cast<size_t>(pData[0] % 64) + 1;
  const int iLimit = 1 + (pData[0] >> 6) * 40;  // 1, 41, 81 or 121
  const char* pOutput = reinterpret_cast<const char*>(pData + 1);
  const size_t uOutput = uSize - 1;

  CProcessLineSplitter splitter(iLimit);
  std::string sJoined;
  const CProcessLineSplitter::FLine fnLine = [&](const char* pText, int iLength) {
    if (iLength < 1 || iLength > iLimit) std::abort();
    for (int i = 0; i < iLength; ++i)
      if (pText[i] == '\r' || pText[i] == '\n') std::abort();
    sJoined.append(pText, static_cast<size_t>(iLength));
  };
  for (size_t uAt = 0; uAt < uOutput; uAt += uPiece) {
    // An exact-size copy of each piece, so a read past it is caught.
    const size_t uSizeNow = uOutput - uAt < uPiece ? uOutput - uAt : uPiece;
    std::string sPiece(pOutput + uAt, uSizeNow);
    char* pCopy = static_cast<char*>(std::malloc(uSizeNow));
    std::copy(sPiece.begin(), sPiece.end(), pCopy);
    splitter.Feed(pCopy, uSizeNow, fnLine);
    std::free(pCopy);
  }
  splitter.Flush(fnLine);
  std::string sExpected;
  for (size_t i = 0; i < uOutput; ++i)
    if (pOutput[i] != '\r' && pOutput[i] != '\n') sExpected += pOutput[i];
  if (sJoined != sExpected) std::abort();
  return 0;
}
