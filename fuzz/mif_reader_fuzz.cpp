// Feeds arbitrary bytes to the ".mif" index reader as a whole index file:
// the version word, then records until a read falls short. The reader must
// stay inside the input, read exactly the whole records the size allows for
// a known version and none for an unknown one, and every record it read
// must write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/MemBlock.h"
#include "recording/writers/MediaFileIndexRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;
  CMemBlockPtr input(CMemBlockPtr::Static, const_cast<uint8_t*>(pData), static_cast<unsigned int>(uSize));
  SMediaFileIndexRecord record;
  if (!record.ReadVersion(input)) {
    if (uSize >= 4) __builtin_trap();
    return 0;
  }
  const int iVersion = record.m_iVersion;
  const bool bKnown = iVersion >= 0 && iVersion <= SMediaFileIndexRecord::CURRENT_VERSION;
  const int iRecordSize = SMediaFileIndexRecord::GetRecordSize(iVersion);
  // Version 0 files have no version word: read them from the start.
  if (iVersion == 0 && !input.SetPosition(0)) __builtin_trap();
  uint64_t ullRead = 0;
  while (record.ReadFromFile(input)) {
    if (!bKnown) __builtin_trap();
    const uint64_t ullAt = SMediaFileIndexRecord::GetRecordFilePosition(iVersion, ullRead);
    if (ullAt + static_cast<uint64_t>(iRecordSize) > uSize) __builtin_trap();
    uint8_t abBack[32];
    CMemBlockPtr back(CMemBlockPtr::Static, abBack, sizeof(abBack));
    if (!record.WriteToFile(back)) __builtin_trap();
    if (back.GetPosition() != static_cast<unsigned long long>(iRecordSize)) __builtin_trap();
    // Version 0 keeps only the low byte of the channel and 32 bits of position.
    if (std::memcmp(abBack, pData + ullAt, static_cast<size_t>(iRecordSize)) != 0) __builtin_trap();
    ++ullRead;
  }
  const uint64_t ullExpected = bKnown ? SMediaFileIndexRecord::GetRecordsCount(iVersion, uSize) : 0;
  if (ullRead != ullExpected) __builtin_trap();
  return 0;
}
