// CGZFile: gzip streams over the file interfaces (see GzipFile.h).
#include "core/GzipFile.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/FunctionState.h"

namespace {

// Reads and writes gzip data through a reader or writer object, with zlib doing raw deflate and
// the gzip framing handled by hand. SetReader and SetWriter build the stream state; Open does the
// same for a path, through a file object the class owns. On the reading side check_header parses a
// member header, then Read inflates, verifies the trailer and looks for a further member. On the
// writing side Write deflates, and Close has to run to finish the member and append its trailer.
// Errors are kept in the shared m_iStatus, which Read and Write check before doing anything.
const int GZ_BUFFER_SIZE = 16384;
const int OS_CODE = 3;  // Unix

const unsigned char GZ_MAGIC_1 = 0x1F;
const unsigned char GZ_MAGIC_2 = 0x8B;

// Header flag bits.
const int FLAG_HEAD_CRC = 0x02;
const int FLAG_EXTRA_FIELD = 0x04;
const int FLAG_ORIG_NAME = 0x08;
const int FLAG_COMMENT = 0x10;
// A header with one of the top three bits set, such as flags 0x20, is refused as a data error,
// because the layout that follows would be unknown.
const int FLAG_RESERVED = 0xE0;

}  // namespace

// One open stream.
struct SGZStreamState {
  // While reading, next_in and avail_in are also the cursor of the header and trailer parser, so
  // inflate and get_byte take turns on the same buffered bytes.
  z_stream m_zStream;
  bool m_bStreamStarted;  // inflateInit2/deflateInit2 succeeded
  // 0 OK, 1 stream end, -1 input/output failure, -3 data error.
  int m_iStatus;
  // Set once the reader delivers nothing more, by end or by failure; m_iStatus tells the two
  // apart.
  bool m_bEndOfInput;
  // Compressed input while reading; while writing it stays null until Seek needs a block of zero
  // bytes.
  unsigned char* m_pInBuffer;
  // Deflate output waiting to be written; while reading it stays null until Seek needs somewhere
  // to discard data.
  unsigned char* m_pOutBuffer;
  // Running CRC-32 of the uncompressed bytes: restarted for each member when reading, covering the
  // whole stream when writing.
  unsigned long m_ulCrc;
  // The input does not begin with the gzip magic, so its bytes are handed out unchanged.
  bool m_bTransparent;
  // Reading: the status the first member's header left (stream end for an
  // empty input, data error for a bad header); a rewind returns to it.
  int m_iFirstHeaderStatus;
  char m_cMode;
  // Reading: file position of the first byte after the first header, or of the first data byte in
  // transparent mode. Rewind returns here.
  unsigned long long m_ullStart;
  // The meaning follows the mode: bytes taken from the file when reading, framing included, but
  // uncompressed bytes accepted when writing.
  unsigned long long m_ullTotalIn;
  unsigned long long m_ullTotalOut;
  // Uncompressed bytes of the current member, for its length trailer.
  unsigned long long m_ullMemberOut;
};

CGZFile::CGZFile() : m_pState(nullptr), m_pFile(nullptr), m_pReader(nullptr), m_pWriter(nullptr) {}

// Closing first matters for a writer: Close still needs m_pFile to write the remaining output and
// the trailer.
CGZFile::~CGZFile() {
  Close();
  delete m_pFile;
}

// Overwrites m_pState without freeing it, so callers must first make sure that it is null.
bool CGZFile::Init(char cMode) {
  m_pState = new (std::nothrow) SGZStreamState;
  if (m_pState == nullptr) return false;
  SGZStreamState& s = *m_pState;
  // The zeroed allocator fields make zlib use its own default allocation functions.
  memset(&s.m_zStream, 0, sizeof(s.m_zStream));
  s.m_bStreamStarted = false;
  s.m_iStatus = Z_OK;
  s.m_bEndOfInput = false;
  s.m_pInBuffer = nullptr;
  s.m_pOutBuffer = nullptr;
  s.m_ulCrc = crc32(0L, Z_NULL, 0);
  s.m_bTransparent = false;
  s.m_iFirstHeaderStatus = Z_OK;
  s.m_cMode = cMode;
  s.m_ullStart = 0;
  s.m_ullTotalIn = 0;
  s.m_ullTotalOut = 0;
  s.m_ullMemberOut = 0;
  return true;
}

// Releases whatever a partly or fully set up stream holds, so the setup functions can call it at
// any failure point. It writes nothing; unfinished output is dropped unless do_flush ran before. A
// null m_pState afterwards marks the object as closed.
void CGZFile::FreeState() {
  if (m_pState == nullptr) return;
  // The End calls are valid only after a successful Init call, and m_cMode picks the matching one.
  if (m_pState->m_bStreamStarted) {
    if (m_pState->m_cMode == 'w')
      deflateEnd(&m_pState->m_zStream);
    else
      inflateEnd(&m_pState->m_zStream);
  }
  free(m_pState->m_pInBuffer);
  free(m_pState->m_pOutBuffer);
  delete m_pState;
  m_pState = nullptr;
  m_pReader = nullptr;
  m_pWriter = nullptr;
}

bool CGZFile::Open(wchar_t const* wszPath, FileMode eMode, bool bFlag) {
  FUNC_STATE_ENTRY("GZ::Op");
  FUNC_STATE_PARAM(wszPath);
  FUNC_STATE_PARAM_AS(eMode, FSP_INT32);
  Close();
  // Checked before the file is touched, so a bad mode creates nothing.
  if (wszPath == nullptr ||
      (eMode != CFileAccess::FM_ReadOnly && eMode != CFileAccess::FM_CreateOrTruncate &&
       eMode != CFileAccess::FM_OpenOrCreate))
    return false;
  // The file object is kept between calls, so a second Open reuses it.
  if (m_pFile == nullptr) {
    m_pFile = new (std::nothrow) CFileAccess;
    if (m_pFile == nullptr) return false;
  }
  if (!m_pFile->Open(wszPath, eMode, bFlag)) return false;
  m_wsPath = wszPath;
  const bool bResult = eMode == CFileAccess::FM_ReadOnly ? SetReader(m_pFile) : SetWriter(m_pFile);
  if (!bResult) m_pFile->Close();
  return bResult;
}

// Succeeds even when the header is bad or the input is empty: the outcome stays in m_iStatus, and
// the first Read then returns -1 or 0. False means only a stream already open, a null reader or a
// failed setup.
bool CGZFile::SetReader(IFileReader* pReader) {
  FUNC_STATE_ENTRY("GZ::SR");
  if (m_pState != nullptr || pReader == nullptr) return false;
  if (!Init('r')) return false;
  SGZStreamState& s = *m_pState;
  s.m_pInBuffer = static_cast<unsigned char*>(malloc(GZ_BUFFER_SIZE));
  s.m_zStream.next_in = s.m_pInBuffer;
  s.m_zStream.avail_in = 0;
  // Raw inflate: the gzip framing is parsed here.
  if (s.m_pInBuffer == nullptr || inflateInit2(&s.m_zStream, -MAX_WBITS) != Z_OK) {
    FreeState();
    return false;
  }
  s.m_bStreamStarted = true;
  m_pReader = pReader;
  check_header(true);
  s.m_iFirstHeaderStatus = s.m_iStatus;
  const unsigned long long ullPosition = pReader->GetPosition();
  // The reader is ahead of the parser by the bytes still buffered. With a 10-byte header in a
  // 500-byte file read at once from position 0, the position is 500, avail_in is 490 and the start
  // becomes 10.
  s.m_ullStart = ullPosition >= s.m_zStream.avail_in ? ullPosition - s.m_zStream.avail_in : 0;
  return true;
}

bool CGZFile::SetWriter(IFileWriter* pWriter) {
  FUNC_STATE_ENTRY("GZ::SW");
  if (m_pState != nullptr || pWriter == nullptr) return false;
  if (!Init('w')) return false;
  SGZStreamState& s = *m_pState;
  // Raw deflate, level 6, 15 window bits, memory level 8.
  if (deflateInit2(&s.m_zStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    FreeState();
    return false;
  }
  // Set before the next allocation, so that FreeState also ends the deflate stream if that
  // allocation fails.
  s.m_bStreamStarted = true;
  s.m_pOutBuffer = static_cast<unsigned char*>(malloc(GZ_BUFFER_SIZE));
  if (s.m_pOutBuffer == nullptr) {
    FreeState();
    return false;
  }
  s.m_zStream.next_out = s.m_pOutBuffer;
  s.m_zStream.avail_out = GZ_BUFFER_SIZE;
  // Method deflate, no flags, time 0, no extra flags, Unix.
  const unsigned char abHeader[10] = {GZ_MAGIC_1, GZ_MAGIC_2, Z_DEFLATED, 0, 0, 0, 0, 0, 0, OS_CODE};
  // A stream without its header could never be read back.
  if (pWriter->Write(abHeader, sizeof(abHeader)) != static_cast<int>(sizeof(abHeader))) {
    FreeState();
    return false;
  }
  m_pWriter = pWriter;
  s.m_ullStart = sizeof(abHeader);
  return true;
}

// Returns the next input byte as 0 to 255, or -1 when there is none. A plain end of input leaves
// m_iStatus alone, so the caller decides whether it is an error; a read failure sets Z_ERRNO.
int CGZFile::get_byte() {
  SGZStreamState& s = *m_pState;
  if (s.m_zStream.avail_in == 0) {
    if (s.m_bEndOfInput) return -1;
    const int iRead = m_pReader->Read(s.m_pInBuffer, GZ_BUFFER_SIZE);
    if (iRead <= 0) {
      s.m_bEndOfInput = true;
      if (iRead < 0) s.m_iStatus = Z_ERRNO;
      return -1;
    }
    s.m_zStream.next_in = s.m_pInBuffer;
    s.m_zStream.avail_in = static_cast<uInt>(iRead);
  }
  s.m_zStream.avail_in--;
  s.m_ullTotalIn++;
  return *s.m_zStream.next_in++;
}

// Parses a member header at the cursor and reports only through m_iStatus: still Z_OK means
// compressed data or, for the first header, transparent data follows. Bytes that turn out not to
// be the magic are left unconsumed, which transparent mode relies on.
void CGZFile::check_header(bool bFirst) {
  FUNC_STATE_ENTRY("GZ::CH");
  SGZStreamState& s = *m_pState;
  z_stream& zs = s.m_zStream;

  // Two bytes are needed to tell a member from other data.
  if (zs.avail_in < 2) {
    // A single leftover byte moves to the front of the buffer, so the refill lands directly behind
    // it and the two magic bytes are adjacent.
    if (zs.avail_in == 1) s.m_pInBuffer[0] = zs.next_in[0];
    zs.next_in = s.m_pInBuffer;
    while (zs.avail_in < 2 && !s.m_bEndOfInput) {
      const int iRead = m_pReader->Read(s.m_pInBuffer + zs.avail_in, GZ_BUFFER_SIZE - static_cast<int>(zs.avail_in));
      if (iRead <= 0) {
        s.m_bEndOfInput = true;
        if (iRead < 0) {
          s.m_iStatus = Z_ERRNO;
          return;
        }
      } else {
        zs.avail_in += static_cast<uInt>(iRead);
      }
    }
  }
  if (zs.avail_in < 2 || zs.next_in[0] != GZ_MAGIC_1 || zs.next_in[1] != GZ_MAGIC_2) {
    // Only the start of the input may be plain data; even a single byte counts as such.
    if (bFirst && zs.avail_in > 0) {
      s.m_bTransparent = true;
    } else {
      // Nothing at all, or bytes after the last member that start no other
      // one (padding): the data ends here.
      s.m_iStatus = Z_STREAM_END;
    }
    return;
  }
  zs.avail_in -= 2;
  zs.next_in += 2;
  s.m_ullTotalIn += 2;

  // Every header byte goes into the header CRC that flag 0x02 may carry.
  static const unsigned char abMagic[2] = {GZ_MAGIC_1, GZ_MAGIC_2};
  unsigned long ulHeaderCrc = crc32(crc32(0L, Z_NULL, 0), abMagic, 2);
  // Reads one byte and adds it to the header CRC; a missing byte gives -1 and leaves the CRC
  // unchanged.
  auto HeaderByte = [this, &ulHeaderCrc]() {
    const int c = get_byte();
    if (c >= 0) {
      const unsigned char b = static_cast<unsigned char>(c);
      ulHeaderCrc = crc32(ulHeaderCrc, &b, 1);
    }
    return c;
  };

  const int iMethod = HeaderByte();
  const int iFlags = HeaderByte();
  // A missing method byte is -1 and fails the first test, so a header that ends here is a data
  // error as well.
  if (iMethod != Z_DEFLATED || iFlags < 0 || (iFlags & FLAG_RESERVED) != 0) {
    s.m_iStatus = Z_DATA_ERROR;
    return;
  }
  // Modification time, extra flags and operating system.
  for (int i = 0; i < 6; i++) HeaderByte();
  if (iFlags & FLAG_EXTRA_FIELD) {
    const int iLow = HeaderByte();
    const int iHigh = HeaderByte();
    // The length is stored low byte first: 0x05, 0x01 gives 5 + 256 = 261 bytes to skip. A length
    // cut off counts as 0, and the end-of-input check below reports it.
    int iLength = iLow < 0 || iHigh < 0 ? 0 : iLow + (iHigh << 8);
    while (iLength-- > 0 && HeaderByte() >= 0) {
    }
  }
  if (iFlags & FLAG_ORIG_NAME) {
    int c;
    // Stops at the terminating zero and also at -1, so a name without its terminator cannot loop
    // forever.
    while ((c = HeaderByte()) > 0) {
    }
  }
  if (iFlags & FLAG_COMMENT) {
    int c;
    while ((c = HeaderByte()) > 0) {
    }
  }
  // A header cut off by the end of the input.
  if (s.m_bEndOfInput && s.m_iStatus != Z_ERRNO) {
    s.m_iStatus = Z_DATA_ERROR;
    return;
  }
  if (iFlags & FLAG_HEAD_CRC) {
    // The low 16 bits of the CRC-32 of the header up to here.
    const int iLow = get_byte();
    // Both CRC bytes are read with get_byte, not HeaderByte, since the stored value does not cover
    // itself.
    const int iHigh = get_byte();
    if (iLow < 0 || iHigh < 0) {
      if (s.m_iStatus != Z_ERRNO) s.m_iStatus = Z_DATA_ERROR;
      return;
    }
    if (static_cast<unsigned long>(iLow | (iHigh << 8)) != (ulHeaderCrc & 0xFFFFUL)) {
      s.m_iStatus = Z_DATA_ERROR;
      return;
    }
  }
  if (s.m_bEndOfInput && s.m_iStatus != Z_ERRNO) s.m_iStatus = Z_DATA_ERROR;
}

// Reads four bytes, lowest first: 78 56 34 12 (hex) gives 0x12345678. An end of input inside the
// value becomes a data error, and ulValue is then left unchanged.
bool CGZFile::getLong(unsigned long& ulValue) {
  unsigned long ulResult = 0;
  for (int i = 0; i < 4; i++) {
    const int c = get_byte();
    if (c < 0) {
      if (m_pState->m_iStatus != Z_ERRNO) m_pState->m_iStatus = Z_DATA_ERROR;
      return false;
    }
    ulResult |= static_cast<unsigned long>(c) << (8 * i);
  }
  ulValue = ulResult;
  return true;
}

// The counterpart of getLong: lowest byte first, straight to the writer. Deflate output must
// therefore have left m_pOutBuffer before, or the trailer would land in front of it.
bool CGZFile::putLong(unsigned long ulValue) {
  bool bResult = true;
  for (int i = 0; i < 4; i++) {
    const unsigned char b = static_cast<unsigned char>(ulValue >> (8 * i));
    if (m_pWriter->Write(&b, 1) != 1) bResult = false;
  }
  return bResult;
}

// Hands out the bytes buffered while looking for the magic, then reads directly into the caller's
// memory. With 10 bytes buffered and 100 wanted, 10 are copied and up to 90 read.
int CGZFile::ReadTransparent(unsigned char* pOut, int iLength) {
  SGZStreamState& s = *m_pState;
  z_stream& zs = s.m_zStream;
  int iCount = zs.avail_in < static_cast<uInt>(iLength) ? static_cast<int>(zs.avail_in) : iLength;
  if (iCount > 0) {
    memcpy(pOut, zs.next_in, static_cast<size_t>(iCount));
    zs.next_in += iCount;
    zs.avail_in -= static_cast<uInt>(iCount);
  }
  if (iCount < iLength) {
    const int iRead = m_pReader->Read(pOut + iCount, iLength - iCount);
    if (iRead < 0) {
      s.m_iStatus = Z_ERRNO;
      // Bytes already copied are still delivered; the stored status makes the next Read return -1.
      if (iCount == 0) return -1;
    } else {
      iCount += iRead;
    }
  }
  s.m_ullTotalIn += static_cast<unsigned long long>(iCount);
  s.m_ullTotalOut += static_cast<unsigned long long>(iCount);
  if (iCount == 0) s.m_bEndOfInput = true;
  return iCount;
}

// Returns the uncompressed bytes delivered, 0 at the end of the data, -1 on an error and -2 when
// no stream is open for reading. Members that follow one another are read as one continuous
// stream, even within a single call.
int CGZFile::Read(void* pBuffer, int iLength) {
  FUNC_STATE_ENTRY("GZ::Rd");
  FUNC_STATE_PARAM(iLength);
  if (m_pState == nullptr || m_pState->m_cMode != 'r') return -2;
  SGZStreamState& s = *m_pState;
  if (s.m_iStatus == Z_DATA_ERROR || s.m_iStatus == Z_ERRNO) return -1;
  if (iLength < 0 || (pBuffer == nullptr && iLength > 0)) return -1;
  if (s.m_iStatus == Z_STREAM_END || iLength == 0) return 0;
  unsigned char* pOut = static_cast<unsigned char*>(pBuffer);
  if (s.m_bTransparent) return ReadTransparent(pOut, iLength);

  z_stream& zs = s.m_zStream;
  zs.next_out = pOut;
  zs.avail_out = static_cast<uInt>(iLength);
  while (zs.avail_out != 0) {
    if (zs.avail_in == 0 && !s.m_bEndOfInput) {
      const int iRead = m_pReader->Read(s.m_pInBuffer, GZ_BUFFER_SIZE);
      if (iRead > 0) {
        zs.next_in = s.m_pInBuffer;
        zs.avail_in = static_cast<uInt>(iRead);
      } else {
        // Still inflate below: it may hold output that needs no more input.
        s.m_bEndOfInput = true;
      }
    }
    Bytef* pBefore = zs.next_out;
    const uInt uiInBefore = zs.avail_in;
    int iResult = inflate(&zs, Z_NO_FLUSH);
    // inflate advances next_out, so the distance from pBefore is exactly this round's output; the
    // CRC and the counters must cover those bytes and no others.
    const uInt uiProduced = static_cast<uInt>(zs.next_out - pBefore);
    s.m_ulCrc = crc32(s.m_ulCrc, pBefore, uiProduced);
    s.m_ullMemberOut += uiProduced;
    s.m_ullTotalOut += uiProduced;
    s.m_ullTotalIn += uiInBefore - zs.avail_in;

    if (iResult == Z_STREAM_END) {
      // The trailer: CRC-32 and length (modulo 2^32) of the member.
      unsigned long ulCrc = 0, ulLength = 0;
      // The trailer sits right behind the deflate data, where inflate left the cursor. getLong has
      // already set the status when it fails.
      if (!getLong(ulCrc) || !getLong(ulLength)) break;
      // The length is compared modulo 2^32: a member of 4294967301 bytes carries a stored length
      // of 5.
      if (ulCrc != (s.m_ulCrc & 0xFFFFFFFFUL) || ulLength != (s.m_ullMemberOut & 0xFFFFFFFFULL)) {
        s.m_iStatus = Z_DATA_ERROR;
        break;
      }
      check_header(false);
      if (s.m_iStatus != Z_OK) break;
      // Readies inflate, the CRC and the member length for the next member; the stream totals run
      // on, because positions count across members.
      inflateReset(&zs);
      s.m_ulCrc = crc32(0L, Z_NULL, 0);
      s.m_ullMemberOut = 0;
      continue;
    }
    if (iResult != Z_OK && iResult != Z_BUF_ERROR) {
      s.m_iStatus = iResult == Z_MEM_ERROR ? Z_ERRNO : Z_DATA_ERROR;
      break;
    }
    // Z_BUF_ERROR alone is harmless, since the next round refills the input; it is final only when
    // no input is left.
    if (iResult == Z_BUF_ERROR && s.m_bEndOfInput) {
      // No progress and no more input: the member is cut off.
      s.m_iStatus = Z_ERRNO;
      break;
    }
  }
  const int iDelivered = iLength - static_cast<int>(zs.avail_out);
  // The caller's buffer is valid only during this call, so no pointer to it is kept.
  zs.next_out = nullptr;
  zs.avail_out = 0;
  // Data produced before an error is returned first; the error shows on the next call through the
  // status check at the top.
  if (iDelivered == 0 && (s.m_iStatus == Z_ERRNO || s.m_iStatus == Z_DATA_ERROR)) return -1;
  return iDelivered;
}

// Compresses iLength bytes into m_pOutBuffer, which goes to the writer only when it is full; the
// rest waits for a later Write or do_flush. Returns iLength or -1, never a partial count.
int CGZFile::Write(void const* pData, int iLength) {
  FUNC_STATE_ENTRY("GZ::Wr");
  FUNC_STATE_PARAM(iLength);
  if (m_pState == nullptr || m_pState->m_cMode != 'w') return -2;
  SGZStreamState& s = *m_pState;
  // After a failure the member is broken; more data would only hide that.
  if (s.m_iStatus != Z_OK) return -1;
  if (iLength < 0 || (pData == nullptr && iLength > 0)) return -1;
  if (iLength == 0) return 0;
  z_stream& zs = s.m_zStream;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(pData));
  zs.avail_in = static_cast<uInt>(iLength);
  while (zs.avail_in != 0) {
    if (zs.avail_out == 0) {
      const int iWritten = m_pWriter->Write(s.m_pOutBuffer, GZ_BUFFER_SIZE);
      if (iWritten > 0) s.m_ullTotalOut += static_cast<unsigned long long>(iWritten);
      if (iWritten != GZ_BUFFER_SIZE) {
        s.m_iStatus = Z_ERRNO;
        break;
      }
      zs.next_out = s.m_pOutBuffer;
      zs.avail_out = GZ_BUFFER_SIZE;
    }
    const int iResult = deflate(&zs, Z_NO_FLUSH);
    if (iResult != Z_OK) {
      s.m_iStatus = iResult == Z_MEM_ERROR ? Z_ERRNO : Z_DATA_ERROR;
      break;
    }
  }
  // The CRC and the total advance only by what deflate consumed, so both always describe the same
  // bytes.
  const int iTaken = iLength - static_cast<int>(zs.avail_in);
  s.m_ulCrc = crc32(s.m_ulCrc, static_cast<const Bytef*>(pData), static_cast<uInt>(iTaken));
  s.m_ullTotalIn += static_cast<unsigned long long>(iTaken);
  zs.next_in = nullptr;
  zs.avail_in = 0;
  return s.m_iStatus == Z_OK ? iTaken : -1;
}

// Drives deflate until it holds nothing back for the given flush mode, writing the buffer out as
// it goes. Returns Z_OK also when the stream was finished, though m_iStatus then holds
// Z_STREAM_END and Write refuses more data.
int CGZFile::do_flush(int iFlush) {
  FUNC_STATE_ENTRY("GZ::DF");
  FUNC_STATE_PARAM(iFlush);
  if (m_pState == nullptr || m_pState->m_cMode != 'w') return Z_STREAM_ERROR;
  SGZStreamState& s = *m_pState;
  if (s.m_iStatus != Z_OK && s.m_iStatus != Z_STREAM_END) return s.m_iStatus;
  z_stream& zs = s.m_zStream;
  zs.avail_in = 0;
  bool bDone = false;
  for (;;) {
    // Bytes waiting in the buffer: with avail_out at 16000, 384 are pending.
    const int iPending = GZ_BUFFER_SIZE - static_cast<int>(zs.avail_out);
    if (iPending != 0) {
      const int iWritten = m_pWriter->Write(s.m_pOutBuffer, iPending);
      if (iWritten > 0) s.m_ullTotalOut += static_cast<unsigned long long>(iWritten);
      if (iWritten != iPending) {
        s.m_iStatus = Z_ERRNO;
        return Z_ERRNO;
      }
      zs.next_out = s.m_pOutBuffer;
      zs.avail_out = GZ_BUFFER_SIZE;
    }
    // Tested after the write, so the output of the last deflate call still reaches the writer
    // before the loop ends.
    if (bDone) break;
    int iResult = deflate(&zs, iFlush);
    // Nothing was pending and nothing more to do.
    if (iPending == 0 && iResult == Z_BUF_ERROR) iResult = Z_OK;
    if (iResult != Z_OK && iResult != Z_STREAM_END) {
      s.m_iStatus = iResult == Z_MEM_ERROR ? Z_ERRNO : Z_DATA_ERROR;
      break;
    }
    s.m_iStatus = iResult;
    // Room left in the buffer means deflate had no more to give; a buffer filled to the last byte
    // may hide further output and needs another round.
    bDone = zs.avail_out != 0 || iResult == Z_STREAM_END;
  }
  return s.m_iStatus == Z_STREAM_END ? Z_OK : s.m_iStatus;
}

// Z_SYNC_FLUSH ends the output on a byte boundary, so all data written so far can be decompressed,
// while the member stays open.
bool CGZFile::Flush() {
  FUNC_STATE_ENTRY("GZ::Fl");
  if (m_pState == nullptr || m_pState->m_cMode != 'w') return false;
  if (do_flush(Z_SYNC_FLUSH) != Z_OK) return false;
  return m_pWriter->Flush();
}

// Closing a stream that is not open succeeds. A reader or writer passed in from outside is only
// forgotten here; just the class's own file gets closed.
bool CGZFile::Close() {
  if (m_pState == nullptr) return true;
  FUNC_STATE_ENTRY("GZ::Cl");
  bool bResult = true;
  if (m_pState->m_cMode == 'w') {
    bResult = do_flush(Z_FINISH) == Z_OK;
    // The trailer only after a complete member: a reader must not take a
    // cut-off member for a whole one.
    if (bResult) {
      // The trailer takes the CRC and then the length, the order in which Read expects them, and
      // needs the state that FreeState is about to delete.
      bResult = putLong(m_pState->m_ulCrc & 0xFFFFFFFFUL);
      bResult = putLong(static_cast<unsigned long>(m_pState->m_ullTotalIn & 0xFFFFFFFFULL)) && bResult;
    }
  }
  FreeState();
  if (m_pFile != nullptr) m_pFile->Close();
  return bResult;
}

// Returns to the first byte after the first header, so that header is not parsed again. The result
// is the position in the underlying file, for example 10, not an uncompressed offset; Seek only
// tests it for a negative value.
long long CGZFile::Rewind() {
  FUNC_STATE_ENTRY("GZ::Rw");
  if (m_pState == nullptr || m_pState->m_cMode != 'r') return -1;
  SGZStreamState& s = *m_pState;
  s.m_iStatus = s.m_iFirstHeaderStatus;
  s.m_bEndOfInput = false;
  // Buffered bytes belong to the old position and must go before the reader moves.
  s.m_zStream.avail_in = 0;
  s.m_zStream.next_in = s.m_pInBuffer;
  s.m_ulCrc = crc32(0L, Z_NULL, 0);
  s.m_ullMemberOut = 0;
  if (!s.m_bTransparent) inflateReset(&s.m_zStream);
  s.m_ullTotalIn = 0;
  s.m_ullTotalOut = 0;
  if (!m_pReader->SetPosition(s.m_ullStart)) return -1;
  return static_cast<long long>(s.m_ullStart);
}

// Offsets count uncompressed bytes. A writer can only move forward, a transparent reader moves the
// file directly, and a gzip reader has to decompress its way to the target. Returns the new
// position or -1.
long long CGZFile::Seek(unsigned long long ullOffset) {
  FUNC_STATE_ENTRY("GZ::Sk");
  FUNC_STATE_PARAM(ullOffset);
  if (m_pState == nullptr || ullOffset > static_cast<unsigned long long>(LLONG_MAX)) return -1;
  SGZStreamState& s = *m_pState;

  if (s.m_cMode == 'w') {
    if (ullOffset < s.m_ullTotalIn) return -1;
    // Forward: the gap reads back as zero bytes.
    if (s.m_pInBuffer == nullptr) {
      s.m_pInBuffer = static_cast<unsigned char*>(calloc(1, GZ_BUFFER_SIZE));
      if (s.m_pInBuffer == nullptr) return -1;
    }
    while (s.m_ullTotalIn < ullOffset) {
      const unsigned long long ullGap = ullOffset - s.m_ullTotalIn;
      // A gap of 20000 takes two steps, 16384 and 3616; Write advances m_ullTotalIn and so ends
      // the loop.
      const int iStep = ullGap < GZ_BUFFER_SIZE ? static_cast<int>(ullGap) : GZ_BUFFER_SIZE;
      if (Write(s.m_pInBuffer, iStep) <= 0) return -1;
    }
    return static_cast<long long>(s.m_ullTotalIn);
  }

  if (s.m_bTransparent) {
    s.m_zStream.avail_in = 0;
    s.m_zStream.next_in = s.m_pInBuffer;
    s.m_bEndOfInput = false;
    s.m_iStatus = Z_OK;
    if (!m_pReader->SetPosition(s.m_ullStart + ullOffset)) return -1;
    s.m_ullTotalIn = ullOffset;
    s.m_ullTotalOut = ullOffset;
    return static_cast<long long>(ullOffset);
  }

  // Deflate data cannot be read backwards, so an earlier target means starting again from the
  // first member.
  if (ullOffset < s.m_ullTotalOut && Rewind() < 0) return -1;
  if (s.m_ullTotalOut < ullOffset && s.m_pOutBuffer == nullptr) {
    s.m_pOutBuffer = static_cast<unsigned char*>(malloc(GZ_BUFFER_SIZE));
    if (s.m_pOutBuffer == nullptr) return -1;
  }
  while (s.m_ullTotalOut < ullOffset) {
    const unsigned long long ullGap = ullOffset - s.m_ullTotalOut;
    const int iStep = ullGap < GZ_BUFFER_SIZE ? static_cast<int>(ullGap) : GZ_BUFFER_SIZE;
    // A result of 0 is the end of the data: a target beyond it fails, and the position stays at
    // the end.
    if (Read(s.m_pOutBuffer, iStep) <= 0) return -1;
  }
  return static_cast<long long>(s.m_ullTotalOut);
}

bool CGZFile::SetPosition(unsigned long long ullPosition) {
  return Seek(ullPosition) == static_cast<long long>(ullPosition);
}

// The uncompressed position in both modes, matching the offsets Seek takes; 0 when nothing is
// open.
unsigned long long CGZFile::GetPosition() {
  if (m_pState == nullptr) return 0;
  return m_pState->m_cMode == 'w' ? m_pState->m_ullTotalIn : m_pState->m_ullTotalOut;
}
