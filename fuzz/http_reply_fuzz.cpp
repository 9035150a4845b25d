// Arbitrary bytes as a server's reply to the unit's client, fed in pieces
// whose sizes the input picks: the parser takes every byte it is given or
// stops at a complete or malformed reply, and never delivers more body
// bytes than it counts.
#include <cstddef>
#include <cstdint>

#include "web/http/HttpReplyReader.h"

namespace {
class CCountingWriter : public IFileWriter {
 public:
  int Write(const void*, int iLength) override {
    m_llBytes += iLength;
    return iLength;
  }
  bool Flush() override { return true; }
  long long m_llBytes = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2) return 0;
  CCountingWriter writer;
  CHttpReplyReader reader;
  reader.SetLineMode(pData[0] & 1);
  reader.Start(&writer, (pData[0] & 2) ? 0 : -1);
  const size_t uPiece = 1 + pData[1] % 64;
  const char* p = reinterpret_cast<const char*>(pData + 2);
  size_t uLeft = uSize - 2;
  while (uLeft > 0) {
    const int iPiece = static_cast<int>(uLeft < uPiece ? uLeft : uPiece);
    int iUsed = -1;
    const CHttpReplyReader::EFeedResult eResult = reader.Feed(p, iPiece, &iUsed);
    if (iUsed < 0 || iUsed > iPiece) __builtin_trap();
    if (eResult == CHttpReplyReader::FR_MORE && iUsed != iPiece) __builtin_trap();
    if (writer.m_llBytes != reader.GetSizeRead()) __builtin_trap();
    if (eResult != CHttpReplyReader::FR_MORE) {
      if (eResult == CHttpReplyReader::FR_MALFORMED) reader.HandleClose();
      writer.m_llBytes = 0;  // the next reply counts afresh
      reader.Start(&writer, -1);
    }
    p += iUsed > 0 ? iUsed : iPiece;
    uLeft -= static_cast<size_t>(iUsed > 0 ? iUsed : iPiece);
  }
  reader.HandleClose();
  return 0;
}
