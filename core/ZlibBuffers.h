// Whole-buffer compression and decompression in the zlib format (RFC 1950),
// used for the compressed messages and packets of the messaging protocol.
// The data comes from peers, so decompression is bounded by a caller-given
// maximum and accepts only a complete, intact stream.
//
// No state between calls; any thread.
#pragma once

class CMemBlockPtr;

namespace mu {

// Decompresses the zlib stream in pSource (header, 15 window bits) into the
// start of block. The block keeps its position; its length is the capacity
// used, which starts at the larger of its length and the source length and
// doubles as needed, never beyond uiMaxLength. On success returns 0 and
// *puiLength holds the decompressed length. Otherwise *puiLength is 0 and the
// result is negative: a zlib error (Z_DATA_ERROR for corrupt or truncated
// data, Z_BUF_ERROR when the data decompresses to more than uiMaxLength),
// or -1 when the block cannot be grown.
int ZlibUncompressBuffer(void* pSource, unsigned int uiSourceLength, CMemBlockPtr& block,
                         unsigned int* puiLength, unsigned int uiMaxLength);

// Compresses the source in the zlib format at level 1 (fastest) in one pass
// into pDest. On entry *puiDestLength is the room at pDest; on success it is
// the compressed length and the result is 0. The result is 1 when the room
// was too small, or a negative zlib error.
int ZlibCompressBuffer(void* pDest, unsigned int* puiDestLength, void const* pSource,
                       unsigned int uiSourceLength);

}  // namespace mu
