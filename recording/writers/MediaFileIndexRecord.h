// One record of a recording's ".mif" index file: where a stored frame lies in
// the media file, when it was taken and what it holds. Playback and the MP4
// writer read the index back; the writers append to it while recording.
//
// File layout, all integers little-endian. Version 0 has no file header and
// 5-byte records (channel byte, 32-bit position). Versions 1 and 2 begin with
// a 32-bit version word; version 1 records are 21 bytes (time offset 64,
// position 64, size 32, channel 8), version 2 records 25 bytes (time offset
// 64, position 64, size 32, flags 32, channel 8). The writers always write
// version 2. A version outside 0..2 counts as 21-byte records behind a 4-byte
// header, and its records cannot be read.
#pragma once

#include <cstdint>

#include "records/SharedEnumerations.h"

class IFileReader;
class IFileWriter;

struct SMediaFileIndexRecord {
  // Flag bits of m_dwFlags.
  enum EFlags : uint32_t {
    MFIR_KEY_FRAME = 0x01,
    MFIR_PARAMETER_SETS = 0x02,
  };
  static constexpr int CURRENT_VERSION = 2;

  int m_iChannelType = SCT_UNDEFINED;
  uint64_t m_ullFilePosition = 0;
  uint64_t m_ullTimeOffset = 0;  // microseconds from the file's first frame
  int m_iVersion = 0;
  uint32_t m_dwSize = 0;
  uint32_t m_dwFlags = 0;

  // Every field 0.
  void Reset() { *this = SMediaFileIndexRecord(); }

  static int GetRecordSize(int iVersion);
  static int GetFileHeaderSize(int iVersion);
  // Whole records behind the header of a file of that size; 0 when the file
  // is shorter than its header.
  static uint64_t GetRecordsCount(int iVersion, uint64_t ullIndexFileSize);
  // Where record number ullRecord (from 0) starts.
  static uint64_t GetRecordFilePosition(int iVersion, uint64_t ullRecord);

  // Writes the 4-byte version word (nothing for version 0); false on a short
  // write.
  [[nodiscard]] bool WriteVersion(IFileWriter& file) const;
  // Reads the 4-byte version word into m_iVersion; false when fewer bytes
  // were read (the version is then unchanged).
  [[nodiscard]] bool ReadVersion(IFileReader& file);
  // One record in the layout of m_iVersion; false for a short write or an
  // unknown version.
  [[nodiscard]] bool WriteToFile(IFileWriter& file) const;
  // The next record in the layout of m_iVersion; false for a short read or
  // an unknown version. Version 0 leaves the time offset, the size and the
  // upper half of the position 0; versions 0 and 1 leave the flags as they
  // were.
  [[nodiscard]] bool ReadFromFile(IFileReader& file);
};
