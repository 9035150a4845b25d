// CFileAccess: the system's file object, a thin layer over a POSIX file
// descriptor with 64-bit positions and sizes, plus whole-file operations by
// path (read into a memory block or into wide text with byte-order-mark
// detection, copy, empty, small text values under /proc and /sys).
//
// A failing operation stores errno and logs "(errno) text" at severity Error
// to the global text logger only when the number differs from the one it
// stored last, so a run of identical failures is logged once; a successful
// open, read, write, seek or flush clears the stored number, and so does
// Close. One thread at a time; no lock.
#pragma once

#include <string>

#include "core/FileInterfaces.h"

class CMemBlockPtr;

class CFileAccess : public IRandomPositionWriter, public IFileRW {
 public:
  // Open modes (the gzip stream uses the same values). Any other value opens
  // read-only. Created files get the permissions 0600.
  enum FileMode : int {
    FM_ReadOnly = 1,              // O_RDONLY
    FM_CreateOrTruncate = 2,      // O_RDWR | O_CREAT | O_TRUNC
    FM_OpenOrCreate = 3,          // O_RDWR | O_CREAT, content kept
    FM_ReadWriteExisting = 4,     // O_RDWR
  };

  // Result of byte-order-mark detection; TFE_Unknown is never the result of a
  // successful detection.
  enum ETextFileEncoding : int {
    TFE_Unknown = 0,
    TFE_UTF8 = 1,
    TFE_UTF16LE = 2,
    TFE_UTF16BE = 3,
  };

  CFileAccess();
  // Closes the file. Virtual so that an owner may delete it through a
  // pointer to a derived file object.
  virtual ~CFileAccess();
  CFileAccess(const CFileAccess&) = delete;
  CFileAccess& operator=(const CFileAccess&) = delete;

  // Seeks to ullPosition and writes all uiSize bytes there; the position ends
  // after the block. True when the seek succeeded and every byte was written.
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) override;
  // One write at the current position: the count written, or -1. A short
  // write is logged as a Warning.
  int Write(void const* pData, int iMessageLength) override;
  // One read at the current position: the count read (0 at the end), or -1.
  int Read(void* pBuffer, int iBufferLength) override;
  // Absolute seek; true only when the file is then at ullPosition.
  bool SetPosition(unsigned long long ullPosition) override;
  // fsync.
  bool Flush() override;
  // The current position; 0 after a failure.
  unsigned long long GetPosition() override;

  // Closes any open file first, then opens the path (converted to UTF-8).
  // The stored error survives that, so repeated failing opens log once. The
  // flag is accepted for callers that pass one and has no effect.
  bool Open(wchar_t const* wszFileName, FileMode eMode, bool bFlag = false);
  // Opens szName inside the open directory iDirectory without following a
  // symbolic link in its last name (O_NOFOLLOW), for files below a storage
  // root that outside requests name (CRootedDirectory).
  bool OpenAt(int iDirectory, char const* szName, FileMode eMode);
  // Closes the descriptor when one is open and clears the stored error.
  void Close();
  bool IsValid() const { return m_iDescriptor >= 0; }

  // The size from fstat; 0 on failure (errno stored, nothing logged).
  unsigned long long GetSize();
  // ftruncate to ullLength; a position beyond the new end moves to it.
  // A failure stores errno without logging.
  bool Truncate(unsigned long long ullLength);
  // Writes the UTF-8 byte order mark EF BB BF at the current position.
  bool WriteUTF8Header();
  // Copies from the reader in 512-byte steps until it delivers less than a
  // full step or a write falls short; returns the bytes written.
  long long Copy(IFileReader* pReader);
  // Detects the encoding of a freshly opened file from its first bytes (see
  // the .cpp); the position is left after the bytes read. Outputs are set
  // only on success.
  bool DetectTextFileEncoding(ETextFileEncoding& eEncoding, int& iHeaderLength);

  // The system's text for the stored error, in the caller's buffer of
  // iLength elements; returns the buffer.
  wchar_t* GetLastErrorString(wchar_t* wszBuffer, int iLength);
  char* GetLastErrorString(char* szBuffer, int iLength);

  // Reads the whole file into the start of the block, growing it when
  // needed (never shrinking it, position untouched). Returns the count read,
  // 0 for an empty file, -1 when the file cannot be opened, is too large for
  // one read or the block cannot be grown. The count, not the block's
  // length, is the content length.
  static int ToBuffer(wchar_t const* wszPath, CMemBlockPtr& block);
  // Reads a whole text file into wsText: UTF-8 or UTF-16 by byte order mark,
  // or without one UTF-8, or UTF-16 when one of the first two bytes is zero.
  // UTF-8 text that is not well-formed is refused (false, logged with the
  // path and the byte offset, wsText untouched) rather than cut short.
  static bool ToString(wchar_t const* wszPath, std::wstring& wsText);
  static bool DetectTextFileEncoding(wchar_t const* wszPath, ETextFileEncoding& eEncoding, int& iHeaderLength);
  // Copies a file with its access and modification times. The copy is made
  // beside the target and takes its place only when complete, so a failed
  // copy leaves an earlier target as it was.
  static bool Copy(wchar_t const* wszSource, wchar_t const* wszTarget);
  // Creates or empties the file.
  static bool Truncate(wchar_t const* wszPath);
  // Reads a small file (a /proc or /sys value) by narrow path; false when it
  // cannot be opened (silently) or read.
  static bool GetStrFileContent(char const* szFileName, std::string& sContent);
  // Writes szValue as the whole content of a small file by narrow path; every
  // failure is logged.
  static bool SetStrFileContent(char const* szFileName, char const* szValue);

 private:
  enum EOperation { OP_Open, OP_Read, OP_Write, OP_SetPosition, OP_GetPosition, OP_Flush };
  // Stores iErrno and logs the operation's line when it differs from the
  // stored number.
  void ReportError(EOperation eOperation, int iErrno, const char* szPath = nullptr,
                   unsigned long long ullPosition = 0);

  int m_iDescriptor;
  int m_iLastError;
};
