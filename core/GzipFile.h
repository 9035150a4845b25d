// CGZFile: a gzip stream (RFC 1952) over the file interfaces. Reading
// decompresses what an IFileReader delivers (several members read as one
// stream; input that is not gzip passes through unchanged); writing
// compresses into an IFileWriter as one member, level 6, finished by Close.
// A path can be opened directly, through a file object the stream keeps.
//
// Input is checked as a reader must: a member's header CRC (when flagged)
// and its CRC-32 and length trailer are compared with what was read, and a
// mismatch, a bad header or input that ends inside a member makes the read
// return what it delivered and every later read return -1. Bytes after the last complete member that do
// not start another member are ignored.
//
// One thread at a time; no lock. The stream does not own the reader or
// writer it is given.
#pragma once

#include <string>

#include "core/FileAccess.h"
#include "core/FileInterfaces.h"

struct SGZStreamState;

class CGZFile final : public IFileRW {
 public:
  // 1 reads; 2 writes into an emptied file; 3 writes from position 0 of a
  // file whose content is kept. Any other value is refused.
  using FileMode = CFileAccess::FileMode;

  CGZFile();
  // Close, then destroys the file object.
  ~CGZFile();
  CGZFile(const CGZFile&) = delete;
  CGZFile& operator=(const CGZFile&) = delete;

  // IFileReader: up to iLength uncompressed bytes; the full count unless the
  // data ends (0 once everything was delivered) or fails (-1 when nothing
  // was delivered). -2 when the stream is not open for reading.
  int Read(void* pBuffer, int iLength) override;
  // Seek; true when the stream is then at ullPosition.
  bool SetPosition(unsigned long long ullPosition) override;
  // The uncompressed position (bytes given when writing, delivered when
  // reading); 0 while closed.
  unsigned long long GetPosition() override;

  // IFileWriter: compresses the bytes and returns iLength, or -1 when the
  // writer failed (the stream is then broken: later writes and Close fail).
  // -2 when the stream is not open for writing.
  int Write(void const* pData, int iLength) override;
  // Writes out everything given so far (sync flush), then flushes the
  // writer; false when not writing or either step fails.
  bool Flush() override;

  // Closes, opens the path with the file object in the same mode and starts
  // reading (1) or writing (2, 3) on it. The flag has no effect.
  bool Open(wchar_t const* wszPath, FileMode eMode, bool bFlag = false);
  // Start reading or writing on a closed stream; false when the stream is
  // open, the argument is null, zlib or memory fails, or (writing) the gzip
  // header cannot be written.
  bool SetReader(IFileReader* pReader);
  bool SetWriter(IFileWriter* pWriter);
  // Writing: finishes the member and appends its trailer. Then closes the
  // file object (when Open made one) and returns to the closed state; the
  // reader or writer itself is neither flushed nor closed. Returns false
  // when the member could not be completed; true for reading and when
  // already closed.
  bool Close();

  // Moves to an uncompressed offset; returns it, or -1. Writing goes forward
  // only, inserting zero bytes; reading backwards rewinds and decompresses
  // again from the start, forwards decompresses and discards.
  long long Seek(unsigned long long ullOffset);
  // The uncompressed size is not known: always 0.
  unsigned long long GetSize() { return 0; }
  // Reading only: back to the start of the first member's data. Returns the
  // reader offset of that data, or -1.
  long long Rewind();
  // True while a reader or writer is set.
  bool IsValid() const { return m_pReader != nullptr || m_pWriter != nullptr; }

 private:
  bool Init(char cMode);
  void FreeState();
  int get_byte();
  // Parses a member header at the input (bFirst: the start of the data,
  // where input that is not gzip is read transparently).
  void check_header(bool bFirst);
  bool getLong(unsigned long& ulValue);
  bool putLong(unsigned long ulValue);
  int do_flush(int iFlush);
  int ReadTransparent(unsigned char* pOut, int iLength);

  SGZStreamState* m_pState;
  CFileAccess* m_pFile;
  IFileReader* m_pReader;
  IFileWriter* m_pWriter;
  std::wstring m_wsPath;
};
