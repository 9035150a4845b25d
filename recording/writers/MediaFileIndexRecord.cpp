// The ".mif" index record in its three layouts.
#include "recording/writers/MediaFileIndexRecord.h"

#include "core/FileInterfaces.h"
#include "core/Numbers.h"

namespace {

// Converts index records between their fields and the packed bytes of the layout that m_iVersion
// selects, and does the size and offset arithmetic for finding records in a file. The version must
// be set, by ReadVersion or by the caller, before a record is read or written. The offsets in
// WriteToFile and ReadFromFile mirror each other and add up to the sizes below, so the three
// change together.
constexpr int RECORD_SIZE_V0 = 5;
constexpr int RECORD_SIZE_V1 = 21;
constexpr int RECORD_SIZE_V2 = 25;
constexpr int VERSION_WORD_SIZE = 4;

}  // namespace

int SMediaFileIndexRecord::GetRecordSize(int iVersion) {
  switch (iVersion) {
    case 0:
      return RECORD_SIZE_V0;
    case 2:
      return RECORD_SIZE_V2;
    default:
      return RECORD_SIZE_V1;
  }
}

int SMediaFileIndexRecord::GetFileHeaderSize(int iVersion) { return iVersion == 0 ? 0 : VERSION_WORD_SIZE; }

uint64_t SMediaFileIndexRecord::GetRecordsCount(int iVersion, uint64_t ullIndexFileSize) {
  const uint64_t ullHeader = static_cast<uint64_t>(GetFileHeaderSize(iVersion));
  if (ullIndexFileSize < ullHeader) return 0;
  // The division drops a record cut short at the end: a version 2 file of 1039 bytes gives 1035 /
  // 25 = 41 whole records, the last 10 bytes ignored.
  return (ullIndexFileSize - ullHeader) / static_cast<uint64_t>(GetRecordSize(iVersion));
}

uint64_t SMediaFileIndexRecord::GetRecordFilePosition(int iVersion, uint64_t ullRecord) {
  return static_cast<uint64_t>(GetFileHeaderSize(iVersion)) +
         ullRecord * static_cast<uint64_t>(GetRecordSize(iVersion));
}

bool SMediaFileIndexRecord::WriteVersion(IFileWriter& file) const {
  if (m_iVersion == 0) return true;
  uint8_t abWord[VERSION_WORD_SIZE];
  mu::IntToFourBytesLE(static_cast<uint32_t>(m_iVersion), abWord);
  return file.Write(abWord, VERSION_WORD_SIZE) == VERSION_WORD_SIZE;
}

bool SMediaFileIndexRecord::ReadVersion(IFileReader& file) {
  uint8_t abWord[VERSION_WORD_SIZE];
  if (file.Read(abWord, VERSION_WORD_SIZE) != VERSION_WORD_SIZE) return false;
  // The word is stored without a range check; 0xFFFFFFFF becomes -1, which ReadFromFile then
  // refuses.
  m_iVersion = static_cast<int>(mu::FourBytesToIntLE(abWord));
  return true;
}

bool SMediaFileIndexRecord::WriteToFile(IFileWriter& file) const {
  uint8_t abRecord[RECORD_SIZE_V2];
  int iSize;
  switch (m_iVersion) {
    case 0:
      abRecord[0] = static_cast<uint8_t>(m_iChannelType);
      // This layout has room for the low 32 bits of the position only.
      mu::IntToFourBytesLE(static_cast<uint32_t>(m_ullFilePosition), abRecord + 1);
      iSize = RECORD_SIZE_V0;
      break;
    case 1:
      mu::IntToEightBytesLE(m_ullTimeOffset, abRecord);
      mu::IntToEightBytesLE(m_ullFilePosition, abRecord + 8);
      mu::IntToFourBytesLE(m_dwSize, abRecord + 16);
      abRecord[20] = static_cast<uint8_t>(m_iChannelType);
      iSize = RECORD_SIZE_V1;
      break;
    case 2:
      mu::IntToEightBytesLE(m_ullTimeOffset, abRecord);
      mu::IntToEightBytesLE(m_ullFilePosition, abRecord + 8);
      mu::IntToFourBytesLE(m_dwSize, abRecord + 16);
      mu::IntToFourBytesLE(m_dwFlags, abRecord + 20);
      abRecord[24] = static_cast<uint8_t>(m_iChannelType);
      iSize = RECORD_SIZE_V2;
      break;
    default:
      return false;
  }
  return file.Write(abRecord, iSize) == iSize;
}

bool SMediaFileIndexRecord::ReadFromFile(IFileReader& file) {
  // Must come before GetRecordSize, which answers 21 for an unknown version instead of failing.
  if (m_iVersion < 0 || m_iVersion > CURRENT_VERSION) return false;
  uint8_t abRecord[RECORD_SIZE_V2];
  const int iSize = GetRecordSize(m_iVersion);
  // Nothing is decoded until the whole record is there, so a short read leaves the fields as they
  // were.
  if (file.Read(abRecord, iSize) != iSize) return false;
  switch (m_iVersion) {
    case 0:
      m_iChannelType = abRecord[0];
      m_ullFilePosition = mu::FourBytesToIntLE(abRecord + 1);
      m_ullTimeOffset = 0;
      m_dwSize = 0;
      break;
    case 1:
      m_ullTimeOffset = mu::EightBytesToIntLE(abRecord);
      m_ullFilePosition = mu::EightBytesToIntLE(abRecord + 8);
      m_dwSize = mu::FourBytesToIntLE(abRecord + 16);
      m_iChannelType = abRecord[20];
      break;
    // Version 2, the one value the range check leaves for this branch.
    default:
      m_ullTimeOffset = mu::EightBytesToIntLE(abRecord);
      m_ullFilePosition = mu::EightBytesToIntLE(abRecord + 8);
      m_dwSize = mu::FourBytesToIntLE(abRecord + 16);
      m_dwFlags = mu::FourBytesToIntLE(abRecord + 20);
      m_iChannelType = abRecord[24];
      break;
  }
  return true;
}
