// Feeds arbitrary bytes to the reader of an MP4 file's open-file record (the
// ".open" file a cut leaves beside it on removable storage). A record that
// reads must write back as the same bytes, and its headers stay within
// their bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "recording/writers/MP4OpenFileRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  SMP4OpenFileRecord record;
  if (!record.FromBytes(pData, nSize)) return 0;
  if (record.m_sVideoHeader.size() > SMP4OpenFileRecord::MAX_HEADER ||
      record.m_sAudioHeader.size() > SMP4OpenFileRecord::MAX_HEADER) {
    abort();
  }
  const std::string sBack = record.ToBytes();
  if (sBack.size() != nSize || std::memcmp(sBack.data(), pData, nSize) != 0) abort();
  return 0;
}
