// CTAR: TAR archives over the file interfaces. Reading finds an entry by
// name and leaves the reader at its data (the software upgrade package and
// ".tgz" update files are read this way through a CGZFile); writing adds
// files and whole directory trees from the file system, optionally deleting
// what was added, and ends the archive on Close.
//
// Headers are written in the old (v7) layout with 512-byte blocks; sizes of
// 2^33 bytes and more use the binary (base-256) size field. Names longer
// than the 100-byte name field are refused, never cut. Reading also knows
// the later formats' names (ustar prefix, GNU long names, pax path and
// size records). Headers read from an archive are outside input: their
// checksums and size fields are checked before use.
//
// The object does not own its reader or writer. One thread at a time.
#pragma once

#include <string>

#include "core/FileInterfaces.h"

class ITextLogger;

class CTAR {
 public:
  enum { TAR_BLOCK_SIZE = 512, TAR_NAME_SIZE = 100 };
  enum EEntryType { TAR_TYPE_FILE = 0, TAR_TYPE_DIRECTORY = 5 };

  // Takes the global text logger as it is now (not counted; may be null).
  CTAR();
  ~CTAR();
  CTAR(const CTAR&) = delete;
  CTAR& operator=(const CTAR&) = delete;

  // Close, then keep the reader or writer; true.
  bool OpenForReading(IFileReader* pReader);
  bool OpenForWriting(IFileWriter* pWriter);

  // Finds the first entry named exactly szName (searching from the start),
  // the whole name as GNU tar lists it. True when found: the reader then
  // stands at its first data byte and ullSize holds its size. False when no
  // archive is open for reading, the name is empty, the archive ends (a
  // zero block) or its headers run out first, or a header has a wrong
  // checksum, a malformed size or a malformed extended record.
  bool SeekToFile(char const* szName, unsigned long long& ullSize);
  // One Read of the reader at its current position (it does not stop at the
  // end of the entry); -1 when no archive is open for reading.
  int Read(void* pBuffer, int iLength);

  // Writes one header (type 0 file, 5 directory; time in seconds since
  // 1970). False when no archive is open for writing, the name is empty,
  // holds a zero byte or is longer than 100 bytes, the size is negative, or
  // the writer does not take the whole block.
  bool WriteHeaderEntry(std::string const& sName, long long llSize, int iType, long long llTime);

  // Adds the file or directory at wsBase + wsRelative + wsName (plain
  // concatenation) under the archive name wsRelative + wsName; a directory
  // with all its content. With bDelete, each file is deleted once it is
  // completely in the archive, and each directory once all its content was
  // added. False when the path is missing, a file cannot be opened or read
  // or written completely (its entry is then padded with zeros so the
  // archive stays readable, and the file is kept), a header cannot be
  // written, or (directories) any part of the content failed.
  bool AddFile(std::wstring const& wsBase, std::wstring const& wsRelative, std::wstring const& wsName,
               bool bDirectory, bool bDelete);
  // The same with an empty relative folder; false when no archive is open
  // for writing. An empty name with bDirectory adds the content of wsBase at
  // the top of the archive; an empty name without it adds the file wsBase
  // under its own name.
  bool AddFile(std::wstring const& wsBase, std::wstring const& wsName, bool bDirectory, bool bDelete);

  // Forgets the reader. Writing: appends the two zero blocks that end the
  // archive, flushes the writer and forgets it; false when either failed.
  bool Close();

 private:
  bool CopyFileData(IFileReader* pFile, unsigned long long ullSize, const std::string& sName);

  IFileReader* m_pReader;
  IFileWriter* m_pWriter;
  ITextLogger* m_ptlLogger;
  unsigned char m_abyHeader[TAR_BLOCK_SIZE];
};
