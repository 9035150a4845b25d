// CSoftwareUpgrade: writes a software upgrade package (a gzip-compressed TAR
// of "partitions.txt", the images it names and the signature member) into
// the flash partition /dev/mtd5. The package is checked whole before
// anything is erased: its partition list and target platform, the size and
// place of every region (64-bit sums, so nothing ending past the flash
// passes), and its signature against the unit's upgrade keys. Then only the
// regions that differ from their images are erased, written and verified,
// each up to five times. Progress goes through the overridable Update*
// slots (the console lines here; the USB upgrade replies to its tool).
//
// One thread at a time; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/FlashPartition.h"
#include "core/GzipFile.h"
#include "core/TarArchive.h"

// One region of the partition list.
struct SPartitionEntry {
  uint32_t m_uOffset = 0;
  uint32_t m_uImageSize = 0;   // found in the package; 0 until then
  uint32_t m_uRegionSize = 0;  // 0 in the list: the image's size
  std::string m_sImageName;    // empty: the region is only erased
};

namespace upg {

// The header of a partition list.
struct SPartitionsHeader {
  std::string m_sVersion;
  std::string m_sPlatform;  // '_' turned into blanks
  std::string m_sDate;
};

enum EPartitionsTextResult {
  PTR_OK = 0,
  PTR_NO_HEADER_END,   // the first line does not end with LF
  PTR_BAD_HEADER,      // fewer than three blanks
};

// Parses the text of "partitions.txt": the header and the entry lines up to
// the first line that ends the list (no blank, no "0x", a malformed number;
// each such line logged as the installer logs it). A last line without LF
// is ignored.
[[nodiscard]] EPartitionsTextResult ParsePartitionsText(const char* pText, size_t uLength,
                                                        SPartitionsHeader& header,
                                                        std::vector<SPartitionEntry>& vEntries);

// The platform type of a hardware version (0: 0, 1: 8, 2..13: n + 10); -1
// above 13 or below 0.
int PlatformTypeOfHardware(int iHardwareVersion);

}  // namespace upg

class CSoftwareUpgrade {
 public:
  static constexpr int PIECE_SIZE = 131072;
  static constexpr int MAX_TRIES = 5;

  explicit CSoftwareUpgrade(int iHardwareVersion);
  virtual ~CSoftwareUpgrade();
  CSoftwareUpgrade(const CSoftwareUpgrade&) = delete;
  CSoftwareUpgrade& operator=(const CSoftwareUpgrade&) = delete;

  // The whole upgrade from the package at szPath (a path as given: the
  // caller maps unit paths). False before any erase for a package-level
  // error (no UpdateFailure then); false with UpdateFailure when a region
  // could not be written in five tries.
  [[nodiscard]] bool Upgrade(const char* szPath);

  // The counters; they move together from 0 to the total, region by region.
  long long GetTotalBytes() const { return m_llTotalBytes; }
  long long GetBytesErased() const { return m_llBytesErased; }
  long long GetBytesWritten() const { return m_llBytesWritten; }
  long long GetBytesVerified() const { return m_llBytesVerified; }
  const std::vector<SPartitionEntry>& GetEntries() const { return m_vEntries; }

  // The flash device the package is written to.
  static const char* const kFlashDevice;

 protected:
  virtual void UpdateBytesWritten(long long llBytes);
  virtual void UpdateBytesErased(long long llBytes);
  virtual void UpdateBytesVerified(long long llBytes);
  virtual void UpdateComplete();
  virtual void UpdateFailure();

  // The steps of Upgrade (public to the derived channel's upgrade).
  [[nodiscard]] bool ReadPartitionsFile();
  [[nodiscard]] bool CalcTotalBytes();
  [[nodiscard]] bool VerifySignature();
  [[nodiscard]] bool FlashAllPartitions();
  [[nodiscard]] bool CompareFileWithPartition(const SPartitionEntry& entry, bool& bSame);
  [[nodiscard]] bool FlashPartition(const SPartitionEntry& entry);

 private:
  void UpdateAllCounters();
  // Positions the package at the member; its size in ullSize.
  bool SeekToMember(const std::string& sName, unsigned long long& ullSize);
  // Reads exactly iLength bytes of the package; false otherwise.
  bool ReadPackage(void* pBuffer, int iLength);
  void CloseReaders();

  long long m_llTotalBytes = 0;
  long long m_llBytesErased = 0;
  long long m_llBytesWritten = 0;
  long long m_llBytesVerified = 0;
  unsigned long long m_ullFileSize = 0;
  const int m_iHardwareVersion;
  CFlashPartition m_Flash;
  std::vector<unsigned char> m_vPackageBuffer;
  std::vector<unsigned char> m_vFlashBuffer;
  std::unique_ptr<CTAR> m_pTar;
  std::unique_ptr<CGZFile> m_pGzip;
  std::vector<SPartitionEntry> m_vEntries;
  std::string m_sPartitionsText;  // the list as read, signed with the images
};
