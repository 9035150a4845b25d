// The FAT layout writer: size tables, boot sector, FSInfo, FATs, root
// directory and master boot record (see Volformat.h).
#include "tools/volformat/Volformat.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"

namespace {

// Lays out an empty FAT16 or FAT32 volume on a block device and can enter it in a master boot
// record. The device and the sizes must be set before Format(). CreateBPB() then chooses the type
// and the layout, keeps them in the members and writes the boot sector; the later steps place
// FSInfo, both FATs and the root directory from those members, all through WriteSector().
// UpdatePartitionTable() comes after Format(), because it needs the chosen type and the final
// sector count and size.
struct SDiskSizeRow {
  uint64_t m_ullMaxSectors;
  uint32_t m_uiSectorsPerCluster;
};

// The FAT disk-size tables for 512-byte sectors. The FAT16 rows past
// 1048576 sectors are never reached: larger volumes are FAT32.
const SDiskSizeRow kFat16Table[] = {{8400, 0},      {32680, 2},    {262144, 4},
                                    {524288, 8},    {1048576, 16}, {2097152, 32},
                                    {4194304, 64},  {0xFFFFFFFFull, 0}};
// FAT32 is chosen only above 1048576 sectors, so the first two rows are not reached and the
// smallest result is 8.
const SDiskSizeRow kFat32Table[] = {{66600, 0},          {532480, 1},
                                    {16777216, 8},       {33554432, 16},
                                    {67108864, 32},      {0xFFFFFFFFull, 64}};

constexpr uint64_t kLargestFat16Volume = 1048576;
constexpr uint32_t kLargestSectorSize = 4096;
constexpr uint32_t kMbrSectorSize = 512;
// Four entries of 16 bytes start here and end at 510, where the two signature bytes follow.
constexpr int kPartitionTableOffset = 446;

// The first row whose limit is not below the total wins, so rows must be in ascending order. In
// the FAT16 table 300000 sectors pass 262144 and stop at 524288, giving 8. A result of 0 means no
// cluster size.
uint32_t LookUpSectorsPerCluster(const SDiskSizeRow* pRows, size_t uiRows, uint64_t ullTotal) {
  for (size_t i = 0; i < uiRows; ++i) {
    if (ullTotal <= pRows[i].m_ullMaxSectors) return pRows[i].m_uiSectorsPerCluster;
  }
  return 0;
}

const char* ResultText(bool bOk) { return bOk ? "OK." : "Failed!"; }

// CHS address of an LBA sector with the boot sector's own geometry (255
// heads, 63 sectors a track); past cylinder 1023 the address saturates.
void LbaToChs(uint64_t ullLba, uint8_t* pChs) {
  // One cylinder is 16065 sectors. LBA 2048 gives cylinder 0, head 32 and sector 33, since sectors
  // count from 1.
  const uint64_t ullPerCylinder = 255 * 63;
  uint64_t ullCylinder = ullLba / ullPerCylinder;
  unsigned int uiHead = static_cast<unsigned int>((ullLba / 63) % 255);
  unsigned int uiSector = static_cast<unsigned int>(ullLba % 63) + 1;
  if (ullCylinder > 1023) {
    ullCylinder = 1023;
    uiHead = 254;
    uiSector = 63;
  }
  pChs[0] = static_cast<uint8_t>(uiHead);
  // The sector takes the low six bits and the cylinder's bits 8 and 9 the top two. The saturated
  // address 1023/254/63 becomes the bytes FE FF FF.
  pChs[1] = static_cast<uint8_t>((uiSector & 0x3F) | ((ullCylinder >> 2) & 0xC0));
  pChs[2] = static_cast<uint8_t>(ullCylinder & 0xFF);
}

// On-disk names have a fixed width and no terminator: "VRX" in 11 bytes is three letters and eight
// spaces, and longer text is cut.
void PutSpacePadded(uint8_t* pDest, size_t uiWidth, const char* szText) {
  memset(pDest, ' ', uiWidth);
  for (size_t i = 0; i < uiWidth && szText[i] != '\0'; ++i) pDest[i] = static_cast<uint8_t>(szText[i]);
}

}  // namespace

CVolformat::CVolformat()
    : m_eFormatType(None),
      m_szVolumeLabel{},
      m_bMediaDescriptor(0),
      m_uiBytesPerSector(0),
      m_iBytesPerSectorLog(0),
      m_uiBytesPerCluster(0),
      m_iBytesPerClusterLog(0),
      m_uiMinClusterSize(0),
      m_uiMinClusterSizeLog(0),
      m_uiSectorsPerCluster(0),
      m_iSectorsPerClusterLog(0),
      m_uiHiddenSectors(kDefaultHiddenSectors),
      m_uiFATSize(0),
      m_uiReservedSectors(0),
      m_uiRootDirSectors(0),
      m_uiFirstDataSector(0),
      m_uiDataSectors(0),
      m_uiClusterMask(0),
      m_ullTotalSectors(0),
      m_bRemovableMedia(true),
      m_pDevice(nullptr),
      m_pLogger(nullptr) {
  // The array starts zeroed and its last byte is not copied over, so the label stays terminated.
  strncpy(m_szVolumeLabel, "VRX", sizeof(m_szVolumeLabel) - 1);
}

// The name is also stored in the boot sector's type field, so changing it changes the volume and
// not just the log.
const char* CVolformat::GetFormatTypeName(EFormatType eType) {
  switch (eType) {
    case FAT12: return "FAT12";
    case FAT16: return "FAT16";
    case FAT32: return "FAT32";
    case None: break;
  }
  return "None";
}

void CVolformat::LogLine(IBaseLogger::Severity eSeverity, const char* szFormat, ...) const {
  if (!mu::IsLoggerAccepting(m_pLogger, eSeverity)) return;
  va_list args;
  va_start(args, szFormat);
  m_pLogger->LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

// Cluster sizes are later computed by shifting with these logarithms, so the sector size must be a
// power of two. A minimum cluster below one sector is raised to one sector.
void CVolformat::SetPartitionSizes(uint32_t uiBytesPerSector, uint32_t uiMinClusterSize,
                                   uint64_t ullTotalSectors) {
  m_uiBytesPerSector = uiBytesPerSector;
  m_iBytesPerSectorLog = mu::Log2(uiBytesPerSector);
  m_uiMinClusterSize = uiMinClusterSize < uiBytesPerSector ? uiBytesPerSector : uiMinClusterSize;
  m_uiMinClusterSizeLog = static_cast<uint32_t>(mu::Log2(m_uiMinClusterSize));
  m_ullTotalSectors = ullTotalSectors;
}

// The 64-bit sector number makes the product 64 bits wide. CreateBPB() may enlarge the sector
// size, so sector numbers are in units of the final size.
bool CVolformat::WriteSector(uint64_t ullSector, const uint8_t* pSector) {
  return m_pDevice->WriteBlock(ullSector * m_uiBytesPerSector, m_uiBytesPerSector, pSector);
}

// Valid only once Format() has set the first data sector. With 16 reserved sectors, two FATs of
// 256 and 32 root sectors, data starts at 560 and a FAT16 root at 528. A FAT32 root is an ordinary
// cluster, the first of the data area.
uint32_t CVolformat::GetRootDirStart() const {
  return m_eFormatType == FAT32 ? m_uiFirstDataSector : m_uiFirstDataSector - m_uiRootDirSectors;
}

// The first failure ends the run, and what was written before it stays on the device.
bool CVolformat::Format() {
  FUNC_STATE_ENTRY("VfFormat");
  if (!CreateBPB()) return false;
  if (m_eFormatType == FAT32 && !WriteFSInfo()) return false;
  m_uiFirstDataSector = m_uiRootDirSectors + m_uiReservedSectors + 2 * m_uiFATSize;
  // The cast loses nothing, because CreateBPB() has refused or reduced any count that needs more
  // than 32 bits.
  m_uiDataSectors = static_cast<uint32_t>(m_ullTotalSectors) - m_uiFirstDataSector;
  return WriteFirstFATSector() && ClearOtherFATSectors() && WriteFirstDirSector() &&
         ClearOtherRootDirSectors();
}

bool CVolformat::CreateBPB() {
  FUNC_STATE_ENTRY("VfCreateBPB");
  LogLine(IBaseLogger::Status, "Creating BPB.");
  if (!m_pDevice || m_uiBytesPerSector < kMbrSectorSize || m_iBytesPerSectorLog == 0) {
    LogLine(IBaseLogger::Error, "No device or an unusable sector size (%u).", m_uiBytesPerSector);
    return false;
  }
  // The FAT16 table gives no cluster size this small: refuse, write nothing.
  if (m_ullTotalSectors < kMinimumVolumeSectors) {
    LogLine(IBaseLogger::Error, "Volume of %llu sectors is too small (at least %llu).",
            static_cast<unsigned long long>(m_ullTotalSectors),
            static_cast<unsigned long long>(kMinimumVolumeSectors));
    return false;
  }
  uint32_t uiRootEntries = 0;
  if (m_ullTotalSectors <= kLargestFat16Volume) {
    m_eFormatType = FAT16;
    // Passing 5 rows ends the search at the 1048576 row, which is also the FAT16 limit.
    m_uiSectorsPerCluster = LookUpSectorsPerCluster(kFat16Table, 5, m_ullTotalSectors);
    m_uiReservedSectors = 1;
    uiRootEntries = 512;
    m_uiClusterMask = 0xFFFF;
  } else {
    m_eFormatType = FAT32;
    m_uiReservedSectors = 32;
    m_uiClusterMask = 0x0FFFFFFF;
    if (m_ullTotalSectors <= 0xFFFFFFFFull) {
      m_uiSectorsPerCluster = LookUpSectorsPerCluster(
          kFat32Table, sizeof(kFat32Table) / sizeof(kFat32Table[0]), m_ullTotalSectors);
    } else {
      // Larger sectors until the count fits the boot sector's 32 bits.
      uint32_t uiBytesPerSector = m_uiBytesPerSector;
      uint64_t ullTotal = m_ullTotalSectors;
      while (ullTotal > 0xFFFFFFFFull) {
        uiBytesPerSector *= 2;
        ullTotal /= 2;
        if (uiBytesPerSector > kLargestSectorSize) {
          LogLine(IBaseLogger::Error, "Volume of %llu sectors is too large.",
                  static_cast<unsigned long long>(m_ullTotalSectors));
          return false;
        }
      }
      m_uiBytesPerSector = uiBytesPerSector;
      m_iBytesPerSectorLog = mu::Log2(uiBytesPerSector);
      m_ullTotalSectors = ullTotal;
      m_uiSectorsPerCluster = 64;
    }
  }
  m_iSectorsPerClusterLog = mu::Log2(m_uiSectorsPerCluster);
  LogLine(IBaseLogger::Status, "Format name: %s", GetFormatTypeName(m_eFormatType));
  LogLine(IBaseLogger::Status, "Bytes per sector: %d", static_cast<int>(m_uiBytesPerSector));

  // Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. FAT32 has 0
  // entries here and so gets 0 sectors.
  m_uiRootDirSectors = (m_uiBytesPerSector - 1 + 32 * uiRootEntries) / m_uiBytesPerSector;
  m_iBytesPerClusterLog = m_iSectorsPerClusterLog + m_iBytesPerSectorLog;
  m_uiBytesPerCluster = 1u << m_iBytesPerClusterLog;

  // The table's choice is raised to the requested minimum but never beyond 64 sectors. The
  // logarithms and the byte size must follow, since the FAT size below is computed from them.
  if (m_uiBytesPerCluster < m_uiMinClusterSize && m_uiSectorsPerCluster <= 63) {
    m_uiSectorsPerCluster = m_uiMinClusterSize / m_uiBytesPerSector;
    if (m_uiSectorsPerCluster > 64) m_uiSectorsPerCluster = 64;
    m_iSectorsPerClusterLog = mu::Log2(m_uiSectorsPerCluster);
    m_iBytesPerClusterLog = m_iSectorsPerClusterLog + m_iBytesPerSectorLog;
    m_uiBytesPerCluster = 1u << m_iBytesPerClusterLog;
  }
  // A fixed root directory takes at least one cluster, and the entry count grows with it: 64
  // sectors of 512 bytes hold 1024 entries. The test for 0 leaves FAT32 out.
  if (m_uiRootDirSectors != 0 && m_uiSectorsPerCluster > m_uiRootDirSectors) {
    m_uiRootDirSectors = m_uiSectorsPerCluster;
    uiRootEntries = m_uiSectorsPerCluster * m_uiBytesPerSector / 32;
  }
  // The reserved area is at least one cluster long: FAT16's single sector grows to the cluster
  // size, and FAT32's 32 grow to 64 when clusters have 64 sectors.
  if (m_uiReservedSectors != 0 && m_uiReservedSectors < m_uiSectorsPerCluster) {
    m_uiReservedSectors = m_uiSectorsPerCluster;
  }
  LogLine(IBaseLogger::Status, "Sectors per cluster: %d", static_cast<int>(m_uiSectorsPerCluster));
  LogLine(IBaseLogger::Status, "Bytes per cluster: %d", static_cast<int>(m_uiBytesPerCluster));
  LogLine(IBaseLogger::Status, "Reserved sectors: %d", static_cast<int>(m_uiReservedSectors));
  LogLine(IBaseLogger::Status, "Root sectors: %d", static_cast<int>(m_uiRootDirSectors));

  std::vector<uint8_t> vSector(m_uiBytesPerSector);
  uint8_t* p = vSector.data();
  // The old sector is the starting point, so bytes not set below keep their content, such as 62 to
  // 509 on FAT16. A failed read ends the format before anything is written.
  if (!m_pDevice->ReadBlock(0, m_uiBytesPerSector, p)) return false;

  // Sectors served by one FAT sector plus a share for the two FATs; FAT32 entries are twice as
  // wide, so it is halved. With 1048576 sectors, 8192-byte clusters, 16 reserved and 32 root
  // sectors the divisor is 4098 and each FAT takes 256 sectors.
  uint32_t uiDivisor = m_uiBytesPerCluster / 2 + 2;
  if (m_eFormatType == FAT32) uiDivisor /= 2;
  const uint32_t uiTotal32 = static_cast<uint32_t>(m_ullTotalSectors);
  m_uiFATSize = (uiTotal32 - m_uiReservedSectors - m_uiRootDirSectors + uiDivisor - 1) / uiDivisor;
  LogLine(IBaseLogger::Status, "FAT Size: %d sectors", static_cast<int>(m_uiFATSize));

  m_bMediaDescriptor = m_bRemovableMedia ? 0xF0 : 0xF8;
  // A jump over the parameter block to where the boot code starts.
  p[0] = 0xEB;
  // The jump counts from byte 2: 0x3C lands on 62 and 0x58 on 90, just past the type name written
  // below.
  p[1] = m_eFormatType == FAT32 ? 0x58 : 0x3C;
  p[2] = 0x90;
  memcpy(p + 3, "MSWIN4.1", 8);
  mu::IntToTwoBytesLE(m_uiBytesPerSector, p + 11);
  p[13] = static_cast<uint8_t>(m_uiSectorsPerCluster);
  mu::IntToTwoBytesLE(m_uiReservedSectors, p + 14);
  p[16] = 2;
  mu::IntToTwoBytesLE(uiRootEntries, p + 17);
  // The total goes either into the 16-bit field at 19 or the 32-bit field at 32, and the other is
  // 0 to tell readers which one counts.
  const bool bSmall = m_ullTotalSectors <= 65535;
  mu::IntToTwoBytesLE(bSmall ? uiTotal32 : 0, p + 19);
  p[21] = m_bMediaDescriptor;
  mu::IntToTwoBytesLE(m_eFormatType == FAT32 ? 0 : m_uiFATSize, p + 22);
  mu::IntToTwoBytesLE(63, p + 24);
  mu::IntToTwoBytesLE(255, p + 26);
  mu::IntToFourBytesLE(m_uiHiddenSectors, p + 28);
  mu::IntToFourBytesLE(bSmall ? 0 : uiTotal32, p + 32);
  int iExt = 36;
  if (m_eFormatType == FAT32) {
    mu::IntToFourBytesLE(m_uiFATSize, p + 36);
    mu::IntToTwoBytesLE(0, p + 40);
    mu::IntToTwoBytesLE(0, p + 42);
    // The root directory starts at cluster 2, the information sector is 1 and the backup boot
    // sector 6. These must agree with GetRootDirStart(), WriteFSInfo() and the second write below.
    mu::IntToFourBytesLE(2, p + 44);
    mu::IntToTwoBytesLE(1, p + 48);
    mu::IntToTwoBytesLE(6, p + 50);
    iExt = 64;
  }
  p[iExt] = 0x80;
  p[iExt + 1] = 0;
  // This mark tells readers that the serial number, label and type name after it are present.
  p[iExt + 2] = 0x29;
  mu::IntToFourBytesLE(0, p + iExt + 3);
  PutSpacePadded(p + iExt + 7, 11, m_szVolumeLabel);
  PutSpacePadded(p + iExt + 18, 8, GetFormatTypeName(m_eFormatType));
  // The signature stays at 510 even when sectors are larger than 512 bytes.
  p[510] = 0x55;
  p[511] = 0xAA;

  // FAT32 keeps a backup of the boot sector at the sector it names.
  bool bOk = WriteSector(0, p);
  if (bOk && m_eFormatType == FAT32) bOk = WriteSector(6, p);
  LogLine(IBaseLogger::Warning, "Writing BPB: %s", ResultText(bOk));
  return bOk;
}

bool CVolformat::WriteFSInfo() {
  FUNC_STATE_ENTRY("VfWriteFSInfo");
  std::vector<uint8_t> vSector(m_uiBytesPerSector, 0);
  uint8_t* p = vSector.data();
  const uint8_t abLead[] = {0x52, 0x52, 0x61, 0x41};
  const uint8_t abStruct[] = {0x72, 0x72, 0x41, 0x61};
  const uint8_t abTrail[] = {0x00, 0x00, 0x55, 0xAA};
  memcpy(p, abLead, 4);
  memcpy(p + 484, abStruct, 4);
  // All ones means the free count is unknown, so a driver has to count for itself; the 2 is only a
  // hint where to start looking for free clusters.
  mu::IntToFourBytesLE(0xFFFFFFFFu, p + 488);
  mu::IntToFourBytesLE(2, p + 492);
  memcpy(p + 508, abTrail, 4);
  const bool bFirst = WriteSector(1, p);
  LogLine(IBaseLogger::Warning, "Writing FS Info 1: %s", ResultText(bFirst));
  // The copy sits next to the backup boot sector. It is tried even when the first write failed,
  // but both must succeed.
  const bool bSecond = WriteSector(7, p);
  LogLine(IBaseLogger::Warning, "Writing FS Info 2: %s", ResultText(bSecond));
  return bFirst && bSecond;
}

bool CVolformat::WriteFirstFATSector() {
  FUNC_STATE_ENTRY("VfFirstFAT");
  std::vector<uint8_t> vSector(m_uiBytesPerSector, 0);
  uint8_t* p = vSector.data();
  // Entry 1 with the clean-shutdown and no-error bits set: a fresh volume.
  if (m_eFormatType == FAT32) {
    // Entry 0 carries the media byte in its low eight bits, matching the boot sector. Entry 2 ends
    // the chain of the root directory's only cluster; without it that cluster would look free.
    mu::IntToFourBytesLE(0xFFFFFF00u | m_bMediaDescriptor, p);
    mu::IntToFourBytesLE(0x0FFFFFFFu, p + 4);
    mu::IntToFourBytesLE(0x0FFFFFFFu, p + 8);
  } else {
    mu::IntToTwoBytesLE(0xFF00u | m_bMediaDescriptor, p);
    mu::IntToTwoBytesLE(0xFFFFu, p + 2);
  }
  bool bOk = WriteSector(m_uiReservedSectors, p);
  LogLine(IBaseLogger::Warning, "Writing FAT %d Sector 0: %s", 0, ResultText(bOk));
  if (!bOk) return false;
  bOk = WriteSector(static_cast<uint64_t>(m_uiReservedSectors) + m_uiFATSize, p);
  LogLine(IBaseLogger::Warning, "Writing FAT %d Sector 0: %s", 1, ResultText(bOk));
  return bOk;
}

bool CVolformat::ClearOtherFATSectors() {
  FUNC_STATE_ENTRY("VfClearFAT");
  if (m_uiFATSize <= 1) return true;
  const uint64_t ullCount = 2 * (static_cast<uint64_t>(m_uiFATSize) - 1);
  // Rounded up so that at most about 100 progress lines appear: two FATs of 256 sectors leave 510
  // to clear, so every 6th is logged.
  const uint64_t ullStep = (ullCount + 99) / 100;
  std::vector<uint8_t> vZero(m_uiBytesPerSector, 0);
  uint64_t ullWritten = 0;
  uint64_t ullSinceLine = 0;
  for (uint32_t f = 0; f < 2; ++f) {
    for (uint32_t k = 1; k < m_uiFATSize; ++k) {
      const uint64_t ullSector =
          m_uiReservedSectors + static_cast<uint64_t>(f) * m_uiFATSize + k;
      const bool bOk = WriteSector(ullSector, vZero.data());
      // The counter runs across both FATs, and a failure is logged at once. The percentage counts
      // only sectors finished before this one, so it stays below 100.
      if (++ullSinceLine >= ullStep || !bOk) {
        LogLine(IBaseLogger::Warning, "Writing FAT %d Sector %d (%d%%): %s", static_cast<int>(f),
                static_cast<int>(k), static_cast<int>(100 * ullWritten / ullCount), ResultText(bOk));
        ullSinceLine = 0;
      }
      if (!bOk) return false;
      ++ullWritten;
    }
  }
  return true;
}

bool CVolformat::WriteFirstDirSector() {
  FUNC_STATE_ENTRY("VfFirstDir");
  std::vector<uint8_t> vSector(m_uiBytesPerSector, 0);
  ADI_FAT_DIR_ENTRY entry;
  // Attribute 0x08 marks the volume label, which has no cluster and no size. The zeros after it in
  // the sector end the directory.
  CreateDirEntry(&entry, m_szVolumeLabel, 0x08, 0, 0);
  memcpy(vSector.data(), &entry, sizeof(entry));
  const bool bOk = WriteSector(GetRootDirStart(), vSector.data());
  LogLine(IBaseLogger::Warning, "Writing root directory first sector: %s", ResultText(bOk));
  return bOk;
}

bool CVolformat::ClearOtherRootDirSectors() {
  FUNC_STATE_ENTRY("VfClearRoot");
  // On FAT32 the root is one cluster, and stale bytes in it would be read as entries, so the whole
  // cluster is cleared.
  const uint32_t uiCount = m_eFormatType == FAT32 ? m_uiSectorsPerCluster : m_uiRootDirSectors;
  if (uiCount <= 1) return true;
  const uint32_t uiStep = (uiCount - 1 + 99) / 100;
  const uint64_t ullStart = GetRootDirStart();
  std::vector<uint8_t> vZero(m_uiBytesPerSector, 0);
  for (uint32_t i = 1; i < uiCount; ++i) {
    const bool bOk = WriteSector(ullStart + i, vZero.data());
    if (i % uiStep == 0 || !bOk) {
      LogLine(IBaseLogger::Warning, "Clearing root directory sector %d (%d%%): %s",
              static_cast<int>(i), static_cast<int>(100 * (i - 1) / (uiCount - 1)), ResultText(bOk));
    }
    if (!bOk) return false;
  }
  return true;
}

void CVolformat::CreateDirEntry(ADI_FAT_DIR_ENTRY* pEntry, const char* szName, uint8_t bAttributes,
                                uint32_t uiFirstCluster, uint32_t uiFileSize) const {
  memset(pEntry, 0, sizeof(*pEntry));
  PutSpacePadded(pEntry->m_abName, sizeof(pEntry->m_abName), szName);
  // Must be set before SetClusterDirEntry(), which reads it.
  pEntry->m_bAttributes = bAttributes;
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  struct tm tmNow;
  memset(&tmNow, 0, sizeof(tmNow));
  mu::TimeComponentsToStandardTimeStruct(&tmNow, tc);
  // FAT dates start in 1980; an unset clock gives that first day.
  const int iYear = tmNow.tm_year + 1900 < 1980 ? 0 : tmNow.tm_year + 1900 - 1980;
  const int iMonth = tmNow.tm_year + 1900 < 1980 ? 1 : tmNow.tm_mon + 1;
  const int iDay = tmNow.tm_year + 1900 < 1980 ? 1 : tmNow.tm_mday;
  // Hours, minutes and two-second steps share 16 bits: 13:45:30 gives 26624 + 1440 + 15 = 28079.
  const unsigned int uiTime =
      static_cast<unsigned int>(tmNow.tm_hour * 2048 + tmNow.tm_min * 32 + tmNow.tm_sec / 2);
  // Seven bits of year since 1980, four of month and five of day; the first day of 1980 is 33.
  const unsigned int uiDate = static_cast<unsigned int>(iYear * 512 + iMonth * 32 + iDay);
  mu::IntToTwoBytesLE(uiTime, pEntry->m_abCreationTime);
  mu::IntToTwoBytesLE(uiTime, pEntry->m_abWriteTime);
  mu::IntToTwoBytesLE(uiDate, pEntry->m_abCreationDate);
  mu::IntToTwoBytesLE(uiDate, pEntry->m_abLastAccessDate);
  mu::IntToTwoBytesLE(uiDate, pEntry->m_abWriteDate);
  SetClusterDirEntry(pEntry, uiFirstCluster);
  mu::IntToFourBytesLE(uiFileSize, pEntry->m_abFileSize);
}

void CVolformat::SetClusterDirEntry(ADI_FAT_DIR_ENTRY* pEntry, uint32_t uiCluster) const {
  // The FAT16 mask keeps 16 bits, so the high half is 0 there; FAT32 keeps 28.
  uint32_t uiValue = uiCluster & m_uiClusterMask;
  // An end mark on an entry with the archive bit means a file without clusters, which is stored as
  // 0.
  if (uiCluster == 0x0FFFFFFF && (pEntry->m_bAttributes & 0x20) != 0) uiValue = 0;
  mu::IntToTwoBytesLE(uiValue >> 16, pEntry->m_abFirstClusterHigh);
  mu::IntToTwoBytesLE(uiValue & 0xFFFF, pEntry->m_abFirstClusterLow);
}

// pDevice must address the whole disk from its first sector, unlike the volume's own device, whose
// sector 0 is the boot sector.
bool CVolformat::UpdatePartitionTable(IRandomPositionRW* pDevice, bool bNewTable) {
  FUNC_STATE_ENTRY("VfUpdateMBR");
  if (!pDevice || m_eFormatType == None || m_uiBytesPerSector < kMbrSectorSize) return false;
  // The entry counts 512-byte sectors in 32 bits.
  const uint64_t ullSectors = m_ullTotalSectors * (m_uiBytesPerSector / kMbrSectorSize);
  // Inclusive: a start of 63 and 1000 sectors end at 1062.
  const uint64_t ullLast = static_cast<uint64_t>(m_uiHiddenSectors) + ullSectors - 1;
  if (ullSectors == 0 || ullLast > 0xFFFFFFFFull) {
    LogLine(IBaseLogger::Error, "Partition of %llu sectors does not fit the table.",
            static_cast<unsigned long long>(ullSectors));
    return false;
  }
  uint8_t abSector[kMbrSectorSize];
  if (!pDevice->ReadBlock(0, kMbrSectorSize, abSector)) return false;
  uint8_t* pTable = abSector + kPartitionTableOffset;
  uint8_t* pEntry = pTable;
  if (bNewTable) {
    // A new table also erases the boot code and the other entries.
    memset(abSector, 0, sizeof(abSector));
  } else {
    pEntry = nullptr;
    for (int i = 0; i < 4 && !pEntry; ++i) {
      // An entry is recognised by its start sector alone, so formatting the same partition again
      // updates it and leaves the other three as they are.
      if (mu::FourBytesToIntLE(pTable + 16 * i + 8) == m_uiHiddenSectors) pEntry = pTable + 16 * i;
    }
    // Without a match the whole table is dropped and the first entry used, but the boot code
    // before it remains.
    if (!pEntry) {
      memset(pTable, 0, 64);
      pEntry = pTable;
    }
  }
  // Byte 0, the boot flag, is not written: a matched entry keeps its flag and a cleared one has 0.
  LbaToChs(m_uiHiddenSectors, pEntry + 1);
  // Both types tell readers to use the LBA fields, which stay exact where the CHS addresses
  // saturate.
  pEntry[4] = m_eFormatType == FAT32 ? 0x0C : 0x0E;
  LbaToChs(ullLast, pEntry + 5);
  mu::IntToFourBytesLE(m_uiHiddenSectors, pEntry + 8);
  mu::IntToFourBytesLE(static_cast<uint32_t>(ullSectors), pEntry + 12);
  abSector[510] = 0x55;
  abSector[511] = 0xAA;
  const bool bOk = pDevice->WriteBlock(0, kMbrSectorSize, abSector);
  LogLine(IBaseLogger::Warning, "Writing MBR with table: %s", ResultText(bOk));
  return bOk;
}
