// zlib-format whole buffers (see ZlibBuffers.h).
#include "core/ZlibBuffers.h"

#include <zlib.h>

#include <cstring>

#include "core/FunctionState.h"
#include "core/MemBlock.h"

namespace {

// Used only when block and source are both empty; otherwise the first capacity is already above 0.
const unsigned int FIRST_CAPACITY = 1024;

// Grows the block to uiNew bytes keeping the first uiKeep. A block over the
// caller's memory is replaced by an owned one without its content, so the
// bytes produced so far are carried over by hand.
bool GrowKeeping(CMemBlockPtr& block, unsigned int uiKeep, unsigned int uiNew) {
  if (uiKeep == 0) return block.Resize(uiNew) != nullptr;
  // Taken before the resize, which may drop the old content. False means that either allocation
  // failed.
  CMemBlockPtr kept(block.m_pData, uiKeep);
  if (kept.m_pData == nullptr) return false;
  if (block.Resize(uiNew) == nullptr) return false;
  memcpy(block.m_pData, kept.m_pData, uiKeep);
  return true;
}

}  // namespace

namespace mu {

int ZlibUncompressBuffer(void* pSource, unsigned int uiSourceLength, CMemBlockPtr& block,
                         unsigned int* puiLength, unsigned int uiMaxLength) {
  FUNC_STATE_ENTRY("::ZUB");
  FUNC_STATE_PARAM(uiSourceLength);
  FUNC_STATE_PARAM(uiMaxLength);
  // Cleared first, so every failing exit leaves the length at 0.
  if (puiLength != nullptr) *puiLength = 0;
  if (puiLength == nullptr || (pSource == nullptr && uiSourceLength > 0)) return Z_STREAM_ERROR;

  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  zs.next_in = static_cast<Bytef*>(pSource);
  zs.avail_in = uiSourceLength;
  int iResult = inflateInit(&zs);
  if (iResult != Z_OK) return iResult;

  unsigned int uiCapacity = block.m_uiLength;
  if (uiCapacity < uiSourceLength) {
    // Starts at the source length but never above the maximum, so a large input cannot force a
    // larger block than the caller allows.
    unsigned int uiFirst = uiSourceLength < uiMaxLength ? uiSourceLength : uiMaxLength;
    if (uiFirst > uiCapacity) {
      if (!GrowKeeping(block, 0, uiFirst)) {
        inflateEnd(&zs);
        return -1;
      }
      uiCapacity = uiFirst;
    }
  }

  unsigned int uiProduced = 0;
  for (;;) {
    // A block longer than uiMaxLength is filled only up to the maximum: capacity 8192 with maximum
    // 1000 gives a limit of 1000.
    const unsigned int uiLimit = uiCapacity < uiMaxLength ? uiCapacity : uiMaxLength;
    if (uiProduced >= uiLimit) {
      if (uiProduced >= uiMaxLength) {
        // At the maximum: the stream must end here, without one more byte.
        unsigned char bSpare = 0;
        // Output that exactly fills the maximum may still have its end marker or checksum unread.
        // One spare byte lets inflate finish: if it stays unused at the stream's end the data
        // fitted, if it is written there was too much.
        zs.next_out = &bSpare;
        zs.avail_out = 1;
        iResult = inflate(&zs, Z_NO_FLUSH);
        if (iResult == Z_STREAM_END && zs.avail_out == 1) break;
        // inflate returns with room left only when the input ran out.
        if (zs.avail_out == 0)
          iResult = Z_BUF_ERROR;
        else if (iResult >= Z_OK || iResult == Z_BUF_ERROR)
          iResult = Z_DATA_ERROR;
        inflateEnd(&zs);
        return iResult;
      }
      // Doubled in 64 bits, since 32 would wrap from 2 GiB on. With capacity 1500 and maximum 4000
      // the steps are 3000, then 4000.
      unsigned long long ullNew = uiCapacity == 0 ? FIRST_CAPACITY : 2ULL * uiCapacity;
      if (ullNew > uiMaxLength) ullNew = uiMaxLength;
      if (!GrowKeeping(block, uiProduced, static_cast<unsigned int>(ullNew))) {
        inflateEnd(&zs);
        return -1;
      }
      uiCapacity = static_cast<unsigned int>(ullNew);
      continue;
    }
    zs.next_out = block.m_pData + uiProduced;
    zs.avail_out = uiLimit - uiProduced;
    iResult = inflate(&zs, Z_NO_FLUSH);
    uiProduced = uiLimit - zs.avail_out;
    if (iResult == Z_STREAM_END) break;
    // Z_NEED_DICT is positive and would break the rule that failures are negative.
    if (iResult == Z_NEED_DICT) iResult = Z_DATA_ERROR;
    // Z_BUF_ERROR only means no progress was possible; the room left, tested below, tells whether
    // to grow or to give up.
    if (iResult != Z_OK && iResult != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return iResult;
    }
    if (zs.avail_out == 0) continue;
    // Room left and no end of the stream: the input ran out inside it.
    inflateEnd(&zs);
    return Z_DATA_ERROR;
  }
  iResult = inflateEnd(&zs);
  if (iResult == Z_OK) *puiLength = uiProduced;
  return iResult;
}

int ZlibCompressBuffer(void* pDest, unsigned int* puiDestLength, void const* pSource,
                       unsigned int uiSourceLength) {
  FUNC_STATE_ENTRY("::ZCB");
  FUNC_STATE_PARAM(uiSourceLength);
  if (puiDestLength == nullptr || (pSource == nullptr && uiSourceLength > 0)) return Z_STREAM_ERROR;
  if (pDest == nullptr || *puiDestLength == 0) return 1;

  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  int iResult = deflateInit(&zs, Z_BEST_SPEED);
  if (iResult != Z_OK) return iResult;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(pSource));
  zs.avail_in = uiSourceLength;
  zs.next_out = static_cast<Bytef*>(pDest);
  zs.avail_out = *puiDestLength;

  // The input is taken in first and the stream finished by a second call. Input left over after
  // this one means that pDest is full.
  iResult = deflate(&zs, Z_NO_FLUSH);
  if (iResult != Z_OK && iResult != Z_BUF_ERROR) {
    deflateEnd(&zs);
    return iResult;
  }
  if (zs.avail_in != 0) {
    deflateEnd(&zs);
    return 1;
  }
  iResult = deflate(&zs, Z_FINISH);
  // With Z_FINISH, anything but Z_STREAM_END means the stream is incomplete; Z_OK and Z_BUF_ERROR
  // both stand for lack of room and become 1.
  if (iResult != Z_STREAM_END) {
    deflateEnd(&zs);
    return iResult == Z_OK || iResult == Z_BUF_ERROR ? 1 : iResult;
  }
  const unsigned int uiLength = *puiDestLength - zs.avail_out;
  iResult = deflateEnd(&zs);
  // Written only on success: after a failure the caller's value is still the room it passed in.
  if (iResult == Z_OK) *puiDestLength = uiLength;
  return iResult;
}

}  // namespace mu
