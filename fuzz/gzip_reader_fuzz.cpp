// Feeds arbitrary bytes to the gzip reader and to the zlib buffer
// decompression. The reader must never read outside its buffers, must give
// the same bytes when read again after a rewind or a seek, and must stay
// failed once it failed; the buffer decompression must never exceed its
// maximum.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/GzipFile.h"
#include "core/MemBlock.h"
#include "core/ZlibBuffers.h"

namespace {

// Small enough that a highly compressed input cannot make a run slow.
const size_t MAX_OUTPUT = 1 << 21;

// Reads up to MAX_OUTPUT bytes in pieces whose sizes come from the input.
std::vector<unsigned char> ReadAll(CGZFile& gz, unsigned int uiPieceSeed, int& iLast) {
  std::vector<unsigned char> vOut;
  unsigned char ac[7000];
  iLast = 0;
  unsigned int uiSeed = uiPieceSeed;
  while (vOut.size() < MAX_OUTPUT) {
    uiSeed = uiSeed * 1103515245u + 12345u;
    const int iPiece = 1 + int((uiSeed >> 16) % sizeof(ac));
    iLast = gz.Read(ac, iPiece);
    if (iLast <= 0) break;
    if (iLast > iPiece) __builtin_trap();
    vOut.insert(vOut.end(), ac, ac + iLast);
  }
  return vOut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;
  CMemBlockPtr in(CMemBlockPtr::Static, const_cast<uint8_t*>(pData), static_cast<unsigned int>(uSize));
  CGZFile gz;
  if (!gz.SetReader(&in)) __builtin_trap();

  int iLast = 0;
  const std::vector<unsigned char> vFirst = ReadAll(gz, uSize > 0 ? pData[0] : 0, iLast);
  if (iLast < 0) {
    // A failed stream stays failed.
    unsigned char c;
    if (gz.Read(&c, 1) != -1) __builtin_trap();
  }

  // Again from the start, in other pieces: the same bytes.
  if (gz.Rewind() < 0) __builtin_trap();
  int iLastAgain = 0;
  const std::vector<unsigned char> vSecond = ReadAll(gz, 77, iLastAgain);
  const size_t nCommon = vFirst.size() < vSecond.size() ? vFirst.size() : vSecond.size();
  if (nCommon > 0 && memcmp(vFirst.data(), vSecond.data(), nCommon) != 0) __builtin_trap();
  if (vFirst.size() < MAX_OUTPUT && vSecond.size() < MAX_OUTPUT &&
      (vFirst.size() != vSecond.size() || (iLast < 0) != (iLastAgain < 0)))
    __builtin_trap();

  // A seek backwards into the data lands on the same bytes.
  if (vFirst.size() > 2 && vFirst.size() < MAX_OUTPUT) {
    const size_t nAt = vFirst.size() / 2;
    if (gz.Seek(nAt) != static_cast<long long>(nAt)) __builtin_trap();
    unsigned char c = 0;
    if (gz.Read(&c, 1) != 1 || c != vFirst[nAt]) __builtin_trap();
  }
  gz.Close();

  CMemBlockPtr block;
  unsigned int uiLength = 0;
  const int iResult = mu::ZlibUncompressBuffer(const_cast<uint8_t*>(pData), static_cast<unsigned int>(uSize),
                                               block, &uiLength, MAX_OUTPUT);
  if (iResult == 0 && (uiLength > MAX_OUTPUT || uiLength > block.m_uiLength)) __builtin_trap();
  if (iResult != 0 && uiLength != 0) __builtin_trap();
  return 0;
}
