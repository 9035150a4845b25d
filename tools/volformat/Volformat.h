// CVolformat: writes an empty FAT16 or FAT32 file system onto a volume
// through a positioned block reader/writer, and the master boot record whose
// single partition covers it. Layout from the volume size (the FAT disk-size
// tables for 512-byte sectors); only the boot sector, FSInfo, both FATs and
// the root directory are written, never the data region. Every step reports
// its lines through an ITextLogger. Single-threaded: one object formats one
// volume and is then dropped.
#pragma once

#include <cstdint>

#include "core/FileInterfaces.h"
#include "core/TextLogger.h"

// The volformat tool's own reading side of a positioned block device.
class IRandomPositionReader {
 public:
  // Reads all uiSize bytes at ullPosition into pData; true when every byte
  // was read.
  virtual bool ReadBlock(unsigned long long ullPosition, unsigned int uiSize, void* pData) = 0;
};

// Both sides of a positioned block device; positions count from the first
// byte of the volume (or of the device for the master boot record).
class IRandomPositionRW : public IRandomPositionWriter, public IRandomPositionReader {};

// The 32-byte FAT directory entry, kept as bytes so it has no padding and no
// host byte order; multi-byte fields are little-endian.
struct ADI_FAT_DIR_ENTRY {
  uint8_t m_abName[11];
  uint8_t m_bAttributes;
  uint8_t m_bReserved;
  uint8_t m_bCreationTenths;
  uint8_t m_abCreationTime[2];
  uint8_t m_abCreationDate[2];
  uint8_t m_abLastAccessDate[2];
  uint8_t m_abFirstClusterHigh[2];
  uint8_t m_abWriteTime[2];
  uint8_t m_abWriteDate[2];
  uint8_t m_abFirstClusterLow[2];
  uint8_t m_abFileSize[4];
};
static_assert(sizeof(ADI_FAT_DIR_ENTRY) == 32, "a FAT directory entry is 32 bytes");

class CVolformat {
 public:
  enum EFormatType { FAT12 = 0, FAT16 = 1, FAT32 = 2, None = 3 };

  // The volume starts this many 512-byte sectors into a whole device.
  static constexpr uint32_t kDefaultHiddenSectors = 102;
  // Smallest volume the FAT16 size table gives a cluster size for.
  static constexpr uint64_t kMinimumVolumeSectors = 8401;

  CVolformat();
  CVolformat(const CVolformat&) = delete;
  CVolformat& operator=(const CVolformat&) = delete;

  // Not owned; both must be set before any step runs.
  void SetDevice(IRandomPositionRW* pDevice) { m_pDevice = pDevice; }
  void SetLogger(ITextLogger* pLogger) { m_pLogger = pLogger; }

  // Sector size, lower bound of the cluster size in bytes (raised to at
  // least one sector) and the volume's sector count.
  void SetPartitionSizes(uint32_t uiBytesPerSector, uint32_t uiMinClusterSize,
                         uint64_t ullTotalSectors);

  // All steps in order; false at the first that fails, nothing rolled back.
  [[nodiscard]] bool Format();

  // The single steps; each needs CreateBPB (and Format's data-region values)
  // to have run before it.
  [[nodiscard]] bool CreateBPB();
  [[nodiscard]] bool WriteFSInfo();
  [[nodiscard]] bool WriteFirstFATSector();
  [[nodiscard]] bool ClearOtherFATSectors();
  [[nodiscard]] bool WriteFirstDirSector();
  [[nodiscard]] bool ClearOtherRootDirSectors();

  // Writes the master boot record at position 0 of pDevice (512-byte
  // sectors): one partition from the hidden sectors over the volume.
  [[nodiscard]] bool UpdatePartitionTable(IRandomPositionRW* pDevice, bool bNewTable);

  void CreateDirEntry(ADI_FAT_DIR_ENTRY* pEntry, const char* szName, uint8_t bAttributes,
                      uint32_t uiFirstCluster, uint32_t uiFileSize) const;
  void SetClusterDirEntry(ADI_FAT_DIR_ENTRY* pEntry, uint32_t uiCluster) const;

  static const char* GetFormatTypeName(EFormatType eType);

  // The layout as computed, for callers and tests.
  EFormatType GetFormatType() const { return m_eFormatType; }
  uint32_t GetBytesPerSector() const { return m_uiBytesPerSector; }
  uint32_t GetSectorsPerCluster() const { return m_uiSectorsPerCluster; }
  uint32_t GetBytesPerCluster() const { return m_uiBytesPerCluster; }
  uint32_t GetReservedSectors() const { return m_uiReservedSectors; }
  uint32_t GetRootDirSectors() const { return m_uiRootDirSectors; }
  uint32_t GetFATSize() const { return m_uiFATSize; }
  uint32_t GetFirstDataSector() const { return m_uiFirstDataSector; }
  uint32_t GetHiddenSectors() const { return m_uiHiddenSectors; }
  uint64_t GetTotalSectors() const { return m_ullTotalSectors; }

 private:
  [[nodiscard]] bool WriteSector(uint64_t ullSector, const uint8_t* pSector);
  uint32_t GetRootDirStart() const;
  void LogLine(IBaseLogger::Severity eSeverity, const char* szFormat, ...) const
      __attribute__((format(printf, 3, 4)));

  EFormatType m_eFormatType;
  char m_szVolumeLabel[12];  // 11 characters and a terminating zero
  uint8_t m_bMediaDescriptor;
  uint32_t m_uiBytesPerSector;
  int m_iBytesPerSectorLog;
  uint32_t m_uiBytesPerCluster;
  int m_iBytesPerClusterLog;
  uint32_t m_uiMinClusterSize;
  uint32_t m_uiMinClusterSizeLog;
  uint32_t m_uiSectorsPerCluster;
  int m_iSectorsPerClusterLog;
  uint32_t m_uiHiddenSectors;
  uint32_t m_uiFATSize;
  uint32_t m_uiReservedSectors;
  uint32_t m_uiRootDirSectors;
  uint32_t m_uiFirstDataSector;
  uint32_t m_uiDataSectors;
  uint32_t m_uiClusterMask;
  uint64_t m_ullTotalSectors;
  bool m_bRemovableMedia;
  IRandomPositionRW* m_pDevice;
  ITextLogger* m_pLogger;
};
