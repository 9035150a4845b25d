// CFileAccess: file object over a POSIX descriptor and whole-file operations
// by path (see FileAccess.h).
#include "core/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/MemBlock.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"

namespace {

// Wraps one POSIX descriptor in logged operations and builds whole-file helpers on top of them.
// The members work on m_iDescriptor, where -1 means closed, and m_iLastError holds the number that
// ReportError compares with before it logs. Open or OpenAt has to succeed before reading, writing
// or seeking can. Most path functions use a local CFileAccess, whose destructor closes the file on
// an early return. GetStrFileContent and SetStrFileContent call the system directly with a narrow
// path and do their own logging.
const int COPY_STEP = 512;
const int SMALL_FILE_BLOCK = 4096;

// A null path gives an empty string, which lets Open convert the name before it checks the
// pointer.
std::string ToUtf8(const wchar_t* wszPath) {
  std::string sPath;
  if (wszPath != nullptr) mu::ConvertString(wszPath, static_cast<int>(wcslen(wszPath)), sPath);
  return sPath;
}

int OpenFlags(CFileAccess::FileMode eMode) {
  // Descriptors are not inherited by the programs the unit starts, so a
  // long-running child cannot keep a recording open.
  switch (eMode) {
    case CFileAccess::FM_CreateOrTruncate:
      return O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE | O_CLOEXEC;
    case CFileAccess::FM_OpenOrCreate:
      return O_RDWR | O_CREAT | O_LARGEFILE | O_CLOEXEC;
    case CFileAccess::FM_ReadWriteExisting:
      return O_RDWR | O_LARGEFILE | O_CLOEXEC;
    // FM_ReadOnly shares this branch with unknown values, so a stray mode can neither create nor
    // empty a file.
    default:
      return O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  }
}

// A name beside the target for a copy in progress.
std::wstring CopyTemporaryPath(const wchar_t* wszTarget) {
  // The process id separates programs and the counter separates calls within one: process 812
  // copying to a.bin uses a.bin.part812_0 first and a.bin.part812_1 next. The name stays in the
  // target's folder because a rename cannot cross file systems.
  static std::atomic<unsigned int> s_uiCounter{0};
  return std::wstring(wszTarget) + L".part" + std::to_wstring(static_cast<long long>(getpid())) + L"_" +
         std::to_wstring(s_uiCounter.fetch_add(1));
}

}  // namespace

CFileAccess::CFileAccess() : m_iDescriptor(-1), m_iLastError(0) {}

CFileAccess::~CFileAccess() { Close(); }

// The comparison ignores which operation stored the number: a read failing with EIO right after a
// write that failed with EIO logs nothing. The number comes in as a parameter because callers also
// report values the system did not set, such as EINVAL for bad arguments and EFBIG for a file that
// is too large.
void CFileAccess::ReportError(EOperation eOperation, int iErrno, const char* szPath,
                              unsigned long long ullPosition) {
  if (iErrno == m_iLastError) return;
  m_iLastError = iErrno;
  ITextLogger* ptl = mu::g_ptlTextLogger;
  const char* szText = strerror(iErrno);
  switch (eOperation) {
    case OP_Open:
      LogTextMessageF(ptl, IBaseLogger::Error, "Error opening file %s: (%d) %s", szPath ? szPath : "", iErrno,
                      szText);
      break;
    case OP_Read:
      LogTextMessageF(ptl, IBaseLogger::Error, "Error reading from file: (%d) %s", iErrno, szText);
      break;
    case OP_Write:
      LogTextMessageF(ptl, IBaseLogger::Error, "Error writing to file: (%d) %s", iErrno, szText);
      break;
    case OP_SetPosition:
      LogTextMessageF(ptl, IBaseLogger::Error, "Error setting file position to %lld: (%d) %s",
                      static_cast<long long>(ullPosition), iErrno, szText);
      break;
    case OP_GetPosition:
      LogTextMessageF(ptl, IBaseLogger::Error, "Error getting file position: (%d) %s", iErrno, szText);
      break;
    case OP_Flush:
      LogTextMessageF(ptl, IBaseLogger::Error, "Error flushing file: (%d) %s", iErrno, szText);
      break;
  }
}

bool CFileAccess::Open(wchar_t const* wszFileName, FileMode eMode, bool bFlag) {
  FUNC_STATE_ENTRY("FA::Op");
  FUNC_STATE_PARAM(wszFileName);
  FUNC_STATE_PARAM_AS(eMode, FSP_INT32);
  // The old descriptor goes first, even if the new open then fails, so IsValid speaks for the
  // latest attempt. Calling Close here instead would reset m_iLastError, and each retry of a
  // missing file would log again.
  if (m_iDescriptor >= 0) {
    close(m_iDescriptor);
    m_iDescriptor = -1;
  }
  const std::string sPath = ToUtf8(wszFileName);
  if (wszFileName == nullptr) {
    ReportError(OP_Open, EINVAL, "");
    return false;
  }
  int iDescriptor;
  do {
    // EINTR means a signal interrupted the call before it gave a descriptor, so it is simply
    // repeated. The 0600 matters only when O_CREAT makes a new file; an existing one keeps its
    // mode.
    iDescriptor = open(sPath.c_str(), OpenFlags(eMode), 0600);
  } while (iDescriptor < 0 && errno == EINTR);
  if (iDescriptor < 0) {
    ReportError(OP_Open, errno, sPath.c_str());
    return false;
  }
  m_iDescriptor = iDescriptor;
  m_iLastError = 0;
  return true;
}

// Follows the same steps as Open, but with a narrow name resolved from iDirectory. O_NOFOLLOW
// covers just the last component, and openat ignores the directory for an absolute name, so
// callers have to pass a relative name whose earlier components they have already resolved.
bool CFileAccess::OpenAt(int iDirectory, char const* szName, FileMode eMode) {
  FUNC_STATE_ENTRY("FA::OpAt");
  FUNC_STATE_PARAM(szName);
  if (m_iDescriptor >= 0) {
    close(m_iDescriptor);
    m_iDescriptor = -1;
  }
  if (szName == nullptr || iDirectory < 0) {
    ReportError(OP_Open, EINVAL, "");
    return false;
  }
  int iDescriptor;
  do {
    iDescriptor = openat(iDirectory, szName, OpenFlags(eMode) | O_NOFOLLOW, 0600);
  } while (iDescriptor < 0 && errno == EINTR);
  if (iDescriptor < 0) {
    ReportError(OP_Open, errno, szName);
    return false;
  }
  m_iDescriptor = iDescriptor;
  m_iLastError = 0;
  return true;
}

// Works on a closed object too, where it just resets the error number; this lets the destructor
// run it after an explicit Close.
void CFileAccess::Close() {
  if (m_iDescriptor >= 0) {
    FUNC_STATE_ENTRY("FA::Cl");
    close(m_iDescriptor);
    m_iDescriptor = -1;
  }
  m_iLastError = 0;
}

// Makes one system read, repeated only on EINTR, so a count below the one asked for is a normal
// result and not a failure. A null buffer is accepted when the length is 0. On a closed object the
// system refuses descriptor -1 with EBADF, which is reported like other read errors.
int CFileAccess::Read(void* pBuffer, int iBufferLength) {
  FUNC_STATE_ENTRY("FA::Rd");
  FUNC_STATE_PARAM(iBufferLength);
  if (iBufferLength < 0 || (pBuffer == nullptr && iBufferLength > 0)) {
    ReportError(OP_Read, EINVAL);
    return -1;
  }
  ssize_t nRead;
  do {
    nRead = read(m_iDescriptor, pBuffer, static_cast<size_t>(iBufferLength));
  } while (nRead < 0 && errno == EINTR);
  if (nRead < 0) {
    ReportError(OP_Read, errno);
    return -1;
  }
  m_iLastError = 0;
  return static_cast<int>(nRead);
}

// A short write returns its positive count and is not continued here. Callers that need the whole
// block compare the result with the length, as WriteBlock and WriteUTF8Header do.
int CFileAccess::Write(void const* pData, int iMessageLength) {
  FUNC_STATE_ENTRY("FA::Wr");
  FUNC_STATE_PARAM(iMessageLength);
  if (iMessageLength < 0 || (pData == nullptr && iMessageLength > 0)) {
    ReportError(OP_Write, EINVAL);
    return -1;
  }
  ssize_t nWritten;
  do {
    nWritten = write(m_iDescriptor, pData, static_cast<size_t>(iMessageLength));
  } while (nWritten < 0 && errno == EINTR);
  if (nWritten < 0) {
    ReportError(OP_Write, errno);
    return -1;
  }
  m_iLastError = 0;
  const int iWritten = static_cast<int>(nWritten);
  if (iWritten < iMessageLength)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Wrote %d bytes out of %d requested bytes to file.",
                    iWritten, iMessageLength);
  return iWritten;
}

bool CFileAccess::SetPosition(unsigned long long ullPosition) {
  FUNC_STATE_ENTRY("FA::SP");
  FUNC_STATE_PARAM(ullPosition);
  // off64_t is signed: a larger value would turn negative in the cast below, so it is refused
  // before the seek.
  if (ullPosition > static_cast<unsigned long long>(LLONG_MAX)) {
    ReportError(OP_SetPosition, EINVAL, nullptr, ullPosition);
    return false;
  }
  const off64_t llResult = lseek64(m_iDescriptor, static_cast<off64_t>(ullPosition), SEEK_SET);
  if (llResult < 0) {
    ReportError(OP_SetPosition, errno, nullptr, ullPosition);
    return false;
  }
  m_iLastError = 0;
  return static_cast<unsigned long long>(llResult) == ullPosition;
}

unsigned long long CFileAccess::GetPosition() {
  FUNC_STATE_ENTRY("FA::GP");
  // Seeking by 0 from the current place moves nothing and returns the offset.
  const off64_t llResult = lseek64(m_iDescriptor, 0, SEEK_CUR);
  if (llResult < 0) {
    ReportError(OP_GetPosition, errno);
    return 0;
  }
  m_iLastError = 0;
  return static_cast<unsigned long long>(llResult);
}

bool CFileAccess::Flush() {
  FUNC_STATE_ENTRY("FA::Fl");
  if (fsync(m_iDescriptor) != 0) {
    ReportError(OP_Flush, errno);
    return false;
  }
  m_iLastError = 0;
  return true;
}

unsigned long long CFileAccess::GetSize() {
  FUNC_STATE_ENTRY("FA::GS");
  struct stat64 st;
  if (fstat64(m_iDescriptor, &st) != 0) {
    m_iLastError = errno;
    return 0;
  }
  return static_cast<unsigned long long>(st.st_size);
}

bool CFileAccess::Truncate(unsigned long long ullLength) {
  FUNC_STATE_ENTRY("FA::Tr1");
  FUNC_STATE_PARAM(ullLength);
  if (ullLength > static_cast<unsigned long long>(LLONG_MAX)) {
    m_iLastError = EINVAL;
    return false;
  }
  if (ftruncate64(m_iDescriptor, static_cast<off64_t>(ullLength)) != 0) {
    m_iLastError = errno;
    return false;
  }
  // ftruncate64 does not move the file offset. If it stayed beyond the new end, the next write
  // would leave a gap of zero bytes before its data. With the position at 100 and a new length of
  // 40 it moves to 40; a position of 30 stays.
  const off64_t llPosition = lseek64(m_iDescriptor, 0, SEEK_CUR);
  if (llPosition > 0 && static_cast<unsigned long long>(llPosition) > ullLength)
    lseek64(m_iDescriptor, static_cast<off64_t>(ullLength), SEEK_SET);
  return true;
}

bool CFileAccess::WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) {
  FUNC_STATE_ENTRY("FA::WB");
  FUNC_STATE_PARAM(ullPosition);
  FUNC_STATE_PARAM(uiSize);
  if (!SetPosition(ullPosition)) return false;
  // One Write takes an int count: a block above 2 GiB goes in pieces.
  const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
  unsigned int uiLeft = uiSize;
  // The body runs once even for a size of 0, so an empty block, with or without a pointer,
  // succeeds through Write. A null pointer with a nonzero size fails there with EINVAL.
  do {
    const int iPiece = uiLeft > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(uiLeft);
    if (Write(pBytes, iPiece) != iPiece) return false;
    if (pBytes != nullptr) pBytes += iPiece;
    uiLeft -= static_cast<unsigned int>(iPiece);
  } while (uiLeft > 0);
  return true;
}

bool CFileAccess::WriteUTF8Header() {
  static const unsigned char s_abBom[3] = {0xEF, 0xBB, 0xBF};
  return Write(s_abBom, 3) == 3;
}

long long CFileAccess::Copy(IFileReader* pReader) {
  FUNC_STATE_ENTRY("FA::Cp1");
  long long llTotal = 0;
  FUNC_STATE_PARAM(llTotal);
  if (pReader == nullptr) return 0;
  unsigned char abBuffer[COPY_STEP];
  for (;;) {
    const int iRead = pReader->Read(abBuffer, COPY_STEP);
    // 0 is the end of the data and a negative count a failure. A count above the buffer size
    // cannot be right, and passing it on would make Write read beyond abBuffer.
    if (iRead <= 0 || iRead > COPY_STEP) break;
    const int iWritten = Write(abBuffer, iRead);
    if (iWritten <= 0) break;
    llTotal += iWritten;
    // A short step ends the copy without another Read, by the IFileReader rule that fewer bytes
    // than asked means the data ended. 1200 bytes arrive as 512, 512 and 176. A failure also just
    // ends the loop, so a caller can notice it only by comparing the total with the length it
    // expects.
    if (iRead != COPY_STEP || iWritten != iRead) break;
  }
  return llTotal;
}

bool CFileAccess::DetectTextFileEncoding(ETextFileEncoding& eEncoding, int& iHeaderLength) {
  FUNC_STATE_ENTRY("FA::DTFE1");
  const unsigned long long ullSize = GetSize();
  // Asking for no more than the file holds lets the next line treat a smaller count as a failure.
  const int iWanted = ullSize < 3 ? static_cast<int>(ullSize) : 3;
  unsigned char ab[3] = {0, 0, 0};
  if (Read(ab, iWanted) != iWanted) return false;
  if (ullSize >= 3 && ab[0] == 0xEF && ab[1] == 0xBB && ab[2] == 0xBF) {
    eEncoding = TFE_UTF8;
    iHeaderLength = 3;
    return true;
  }
  // The remaining tests need two real bytes. A file of 0 or 1 byte stays undetected, and ToString
  // returns false for it.
  if (ullSize < 2) return false;
  if (ab[0] == 0xFF && ab[1] == 0xFE) {
    eEncoding = TFE_UTF16LE;
    iHeaderLength = 2;
    return true;
  }
  if (ab[0] == 0xFE && ab[1] == 0xFF) {
    eEncoding = TFE_UTF16BE;
    iHeaderLength = 2;
    return true;
  }
  // No mark: a zero among the first two bytes tells UTF-16 and its order.
  if (ab[0] != 0 && ab[1] != 0)
    eEncoding = TFE_UTF8;
  else if (ab[0] != 0)
    eEncoding = TFE_UTF16LE;
  else if (ab[1] != 0)
    eEncoding = TFE_UTF16BE;
  else
    return false;
  // There is no mark to skip, so the text starts at byte 0. By the tests above, 41 00 counts as
  // UTF-16LE, 00 41 as UTF-16BE and 41 42 as UTF-8.
  iHeaderLength = 0;
  return true;
}

wchar_t* CFileAccess::GetLastErrorString(wchar_t* wszBuffer, int iLength) {
  if (wszBuffer == nullptr || iLength <= 0) return wszBuffer;
  const char* szText = strerror(m_iLastError);
  mu::ConvertString(szText, static_cast<int>(strlen(szText)), wszBuffer, iLength);
  return wszBuffer;
}

char* CFileAccess::GetLastErrorString(char* szBuffer, int iLength) {
  if (szBuffer == nullptr || iLength <= 0) return szBuffer;
  strncpy(szBuffer, strerror(m_iLastError), static_cast<size_t>(iLength));
  szBuffer[iLength - 1] = '\0';  // strncpy leaves a long text unterminated
  return szBuffer;
}

int CFileAccess::ToBuffer(wchar_t const* wszPath, CMemBlockPtr& block) {
  FUNC_STATE_ENTRY("FA::TB");
  FUNC_STATE_PARAM(wszPath);
  CFileAccess file;
  if (!file.Open(wszPath, FM_ReadOnly)) return -1;
  const unsigned long long ullSize = file.GetSize();
  // The block is left as it was, old content included, so callers must go by the returned count.
  if (ullSize == 0) return 0;
  // One read takes an int count.
  if (ullSize > static_cast<unsigned long long>(INT_MAX)) {
    file.ReportError(OP_Read, EFBIG);
    return -1;
  }
  if (block.ResizeIfNeeded(static_cast<unsigned int>(ullSize)) == nullptr) return -1;
  // The file may have shrunk since GetSize; a lower count, or -1, is passed on unchanged.
  return file.Read(block.m_pData, static_cast<int>(ullSize));
}

bool CFileAccess::DetectTextFileEncoding(wchar_t const* wszPath, ETextFileEncoding& eEncoding,
                                         int& iHeaderLength) {
  FUNC_STATE_ENTRY("FA::DTFE2");
  FUNC_STATE_PARAM(wszPath);
  CFileAccess file;
  if (!file.Open(wszPath, FM_ReadOnly)) return false;
  return file.DetectTextFileEncoding(eEncoding, iHeaderLength);
}

bool CFileAccess::ToString(wchar_t const* wszPath, std::wstring& wsText) {
  FUNC_STATE_ENTRY("FA::TS");
  FUNC_STATE_PARAM(wszPath);
  CFileAccess file;
  if (!file.Open(wszPath, FM_ReadOnly)) return false;
  ETextFileEncoding eEncoding = TFE_Unknown;
  int iHeaderLength = 0;
  if (!file.DetectTextFileEncoding(eEncoding, iHeaderLength)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No detection of text encoding for file: %s",
                    ToUtf8(wszPath).c_str());
    return false;
  }
  // Detection has already read up to three bytes, so the position is set anew: to 3 after a UTF-8
  // mark, to 2 after a UTF-16 mark and back to 0 without one. Otherwise the first characters of an
  // unmarked text would be lost.
  if (!file.SetPosition(static_cast<unsigned long long>(iHeaderLength))) return false;
  const unsigned long long ullSize = file.GetSize();
  // Should the file have shrunk below its mark since detection, the plain unsigned difference
  // would wrap to a huge length; it counts as 0 instead.
  const unsigned long long ullLeft = ullSize > static_cast<unsigned long long>(iHeaderLength)
                                         ? ullSize - static_cast<unsigned long long>(iHeaderLength)
                                         : 0;
  if (ullLeft > static_cast<unsigned long long>(INT_MAX)) {
    file.ReportError(OP_Read, EFBIG);
    return false;
  }
  CMemBlockPtr buffer(static_cast<unsigned int>(ullLeft));
  // A null buffer is an error only if there is something to read; with nothing left, Read accepts
  // it and returns 0.
  if (ullLeft > 0 && buffer.m_pData == nullptr) {
    file.ReportError(OP_Read, ENOMEM);
    return false;
  }
  const int iCount = file.Read(buffer.m_pData, static_cast<int>(ullLeft));
  if (iCount < 0) return false;
  const unsigned char* pb = buffer.m_pData;
  if (eEncoding == TFE_UTF16LE || eEncoding == TFE_UTF16BE) {
    // A trailing odd byte is dropped. Wide characters are 32-bit here, so a
    // surrogate pair becomes the one character it encodes; a lone surrogate
    // is kept as it is.
    const int iUnits = iCount / 2;
    // Puts a unit together from single bytes, so the result does not depend on the byte order of
    // the machine: 3D D8 gives 0xD83D as UTF-16LE.
    auto Unit = [pb, eEncoding](int i) -> unsigned int {
      const unsigned int uiFirst = pb[2 * i], uiSecond = pb[2 * i + 1];
      return eEncoding == TFE_UTF16LE ? (uiSecond << 8 | uiFirst) : (uiFirst << 8 | uiSecond);
    };
    std::wstring wsResult;
    wsResult.reserve(static_cast<size_t>(iUnits));
    for (int i = 0; i < iUnits; ++i) {
      const unsigned int uiUnit = Unit(i);
      // A high surrogate may be the last unit of the text. The test of i + 1 keeps Unit from
      // reading past the bytes that were loaded.
      if (uiUnit >= 0xD800 && uiUnit < 0xDC00 && i + 1 < iUnits) {
        const unsigned int uiLow = Unit(i + 1);
        if (uiLow >= 0xDC00 && uiLow < 0xE000) {
          // For the units D83D DE00: 0xD83D - 0xD800 is 0x3D, shifted by 10 it is 0xF400, and
          // 0xDE00 - 0xDC00 is 0x200. Added to 0x10000 this gives 0x1F600. The extra ++i then
          // steps over the low half, which would otherwise be stored again as a character of its
          // own.
          wsResult.push_back(static_cast<wchar_t>(0x10000 + ((uiUnit - 0xD800) << 10) + (uiLow - 0xDC00)));
          ++i;
          continue;
        }
      }
      wsResult.push_back(static_cast<wchar_t>(uiUnit));
    }
    wsText.swap(wsResult);
  } else if (iCount == 0) {
    // Reached by a file that holds nothing but the UTF-8 mark: a valid, empty text.
    wsText.clear();
  } else {
    // A file cut at a bad byte would read as a shorter, different text.
    std::wstring wsResult;
    const char* pBad = nullptr;
    mu::ConvertString(reinterpret_cast<const char*>(pb), iCount, wsResult, &pBad);
    if (pBad != nullptr) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid UTF-8 at byte %d of file: %s",
                      iHeaderLength + static_cast<int>(pBad - reinterpret_cast<const char*>(pb)) - 1,
                      ToUtf8(wszPath).c_str());
      return false;
    }
    // Decoding goes into a local string and is swapped in at the end, so the failing return above
    // leaves the caller's text alone.
    wsText.swap(wsResult);
  }
  return true;
}

bool CFileAccess::Copy(wchar_t const* wszSource, wchar_t const* wszTarget) {
  FUNC_STATE_ENTRY("FA::Cp2");
  FUNC_STATE_PARAM(wszSource);
  FUNC_STATE_PARAM(wszTarget);
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  // Has to come before the path handling below, since a std::wstring cannot be built from a null
  // pointer. A null source is refused by Open.
  if (wszTarget == nullptr) return false;
  CFileAccess source;
  if (!source.Open(wszSource, FM_ReadOnly)) return false;

  // A regular target (or a new one) is replaced only by a complete copy;
  // anything else (a device, a pipe) is written in place.
  const std::string sTarget = ToUtf8(wszTarget);
  struct stat64 stTarget;
  const bool bTargetExists = stat64(sTarget.c_str(), &stTarget) == 0;
  const bool bInPlace = bTargetExists && !S_ISREG(stTarget.st_mode);
  const std::wstring wsWritten = bInPlace ? std::wstring(wszTarget) : CopyTemporaryPath(wszTarget);

  CFileAccess target;
  if (!target.Open(wsWritten.c_str(), FM_CreateOrTruncate)) return false;
  // Open created the file with 0600; the permission, set-id and sticky bits of the file to be
  // replaced carry over before data goes in. A target that did not exist yet keeps 0600.
  if (!bInPlace && bTargetExists) fchmod(target.m_iDescriptor, stTarget.st_mode & 07777);

  szStage = "copy";
  // The size is taken once. Bytes appended to the source during the copy are left out, while a
  // source that shrinks gives a short Read and fails the copy. A size of 1300 goes in steps of
  // 512, 512 and 276; an empty source skips the loop and counts as copied.
  unsigned long long ullLeft = source.GetSize();
  unsigned char abBuffer[COPY_STEP];
  bool bCopied = true;
  while (ullLeft > 0) {
    const int iStep = ullLeft < static_cast<unsigned long long>(COPY_STEP) ? static_cast<int>(ullLeft) : COPY_STEP;
    if (source.Read(abBuffer, iStep) != iStep || target.Write(abBuffer, iStep) != iStep) {
      bCopied = false;
      break;
    }
    ullLeft -= static_cast<unsigned long long>(iStep);
  }
  source.Close();
  target.Close();

  szStage = "replace target";
  if (!bInPlace) {
    const std::string sWritten = ToUtf8(wsWritten.c_str());
    // The || stops at an incomplete copy, so such a copy is not renamed. After either failure the
    // temporary file is removed, or it would stay behind beside the target.
    if (!bCopied || !mu::RenameFilePath(wsWritten.c_str(), wszTarget)) {
      unlink(sWritten.c_str());
      return false;
    }
  }
  // Only an in-place copy can get here incomplete. What was already written to the device or pipe
  // cannot be taken back.
  if (!bCopied) return false;

  szStage = "copy times";
  unsigned long long ullChange = 0, ullAccess = 0, ullModification = 0;
  // The times come last because writing the data gave the new file a modification time of its own.
  // Failing to read or set them does not fail the copy.
  if (mu::GetFileTimesByPath(wszSource, ullChange, ullAccess, ullModification))
    mu::SetFileTimesByPath(wszTarget, ullChange, ullAccess, ullModification);
  return true;
}

bool CFileAccess::Truncate(wchar_t const* wszPath) {
  FUNC_STATE_ENTRY("FA::Tr2");
  FUNC_STATE_PARAM(wszPath);
  CFileAccess file;
  // O_TRUNC in the open does the whole job; the destructor closes the file on return.
  return file.Open(wszPath, FM_CreateOrTruncate);
}

bool CFileAccess::GetStrFileContent(char const* szFileName, std::string& sContent) {
  FUNC_STATE_ENTRY("FA::GSFC");
  FUNC_STATE_PARAM(szFileName);
  if (szFileName == nullptr) return false;
  int iDescriptor;
  do {
    iDescriptor = open(szFileName, O_RDONLY | O_CLOEXEC);
  } while (iDescriptor < 0 && errno == EINTR);
  if (iDescriptor < 0) return false;  // optional board files are probed this way
  // Cleared only once the file is open, so whatever the caller had in the string survives a
  // missing file.
  sContent.clear();
  char acBlock[SMALL_FILE_BLOCK];
  for (;;) {
    // Reads until a block comes back short and does not ask for the size, because files under
    // /proc commonly report a size of 0. Content of exactly 4096 bytes takes a second read, which
    // returns 0.
    const ssize_t nRead = read(iDescriptor, acBlock, sizeof(acBlock));
    if (nRead < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the number is saved for the log line first.
      const int iErrno = errno;
      close(iDescriptor);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "File %s read failure: (%d) %s", szFileName, iErrno,
                      strerror(iErrno));
      return false;
    }
    sContent.append(acBlock, static_cast<size_t>(nRead));
    if (nRead != static_cast<ssize_t>(sizeof(acBlock))) break;
  }
  close(iDescriptor);
  return true;
}

bool CFileAccess::SetStrFileContent(char const* szFileName, char const* szValue) {
  FUNC_STATE_ENTRY("FA::SSFC");
  FUNC_STATE_PARAM(szFileName);
  FUNC_STATE_PARAM(szValue);
  if (szFileName == nullptr) return false;
  int iDescriptor;
  do {
    iDescriptor = open(szFileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (iDescriptor < 0 && errno == EINTR);
  if (iDescriptor < 0) {
    const int iErrno = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "File %s open failure: (%d) %s", szFileName, iErrno,
                    strerror(iErrno));
    return false;
  }
  // A null value counts as empty text; O_TRUNC has already emptied an ordinary file by then.
  const size_t nLength = szValue ? strlen(szValue) : 0;
  ssize_t nWritten;
  do {
    // The value goes out in a single write, since a /sys attribute takes each write as a complete
    // value. Sending the rest after a short write would look like a second value, so that case is
    // a failure.
    nWritten = write(iDescriptor, szValue ? szValue : "", nLength);
  } while (nWritten < 0 && errno == EINTR);
  if (nWritten < 0 || static_cast<size_t>(nWritten) != nLength) {
    // A short write leaves no errno of its own: it is reported as an I/O error.
    const int iErrno = nWritten < 0 ? errno : EIO;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "File %s write failure: (%d) %s", szFileName, iErrno,
                    strerror(iErrno));
  }
  close(iDescriptor);
  return nWritten >= 0 && static_cast<size_t>(nWritten) == nLength;
}
