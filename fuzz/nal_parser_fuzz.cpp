// Arbitrary bytes into the H.264 media packet parser, as a received input
// stream would hand them over. The units must tile the buffer from the first
// start code to its end (a trailing start code left out), each must begin
// with its own start code and have a header byte, and the parser must end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/MediaPacketParser.h"

namespace {

void Check(bool b) {
  if (!b) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 1 << 20) return 0;
  // An exact heap copy, so a read past the end is caught.
  std::vector<uint8_t> vBuffer(pData, pData + uSize);
  const uint8_t* pBuffer = vBuffer.empty() ? nullptr : vBuffer.data();
  const int iLength = static_cast<int>(uSize);

  CMediaPacketParser parser;
  parser.Initialize(pBuffer, iLength);
  int iExpectedAt = -1;
  int iUnits = 0;
  while (parser.GetNal()) {
    Check(++iUnits <= iLength);
    const int iAt = static_cast<int>(parser.GetNalData() - pBuffer);
    const int iCode = parser.GetStartCodeLength();
    Check(iAt >= 0 && parser.GetNalLength() >= iCode);
    Check(iAt + parser.GetNalLength() <= iLength);
    Check(iExpectedAt < 0 || iAt == iExpectedAt);
    Check(mu::H264StartCodeLength(parser.GetNalData(), parser.GetNalLength()) == iCode);
    // The header byte lies inside the buffer (for an empty unit it is the
    // first byte of the next start code).
    Check(iAt + iCode < iLength);
    Check(parser.GetNalType() == (pBuffer[iAt + iCode] & 0x1F));
    const int iKind = parser.GetPacketType();
    Check(iKind >= H264PK_ORDINARY && iKind <= H264PK_IDR_SLICE);
    iExpectedAt = iAt + parser.GetNalLength();
  }
  Check(!parser.GetNal());
  if (iUnits > 0) {
    // Only a start code with nothing behind it may follow the last unit.
    const int iRest = iLength - iExpectedAt;
    Check(iRest == 0 || iRest == 3 || iRest == 4);
    if (iRest > 0) Check(mu::H264StartCodeLength(pBuffer + iExpectedAt, iRest) == iRest);
  }

  int iCode = 0;
  const int iFirst = mu::FindH264StartCode(pBuffer, 0, iLength, iCode);
  Check(iFirst < 0 || (iFirst + iCode <= iLength && (iCode == 3 || iCode == 4)));
  return 0;
}
