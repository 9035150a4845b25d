// CFlashPartition: reads, erases and writes one flash partition through its
// MTD device (the image file under the unit root on a machine without the
// board, platform/FlashDevice.h). The software upgrade compares partition
// images with the flash and programs them through it.
//
// Every operation answers true or false and prints or logs its failure.
// No lock: one user (the installer's thread) at a time.
#pragma once

#include <mtd/mtd-user.h>

#include <memory>

#include "platform/FlashDevice.h"

class CFlashPartition {
 public:
  CFlashPartition();
  ~CFlashPartition();
  CFlashPartition(const CFlashPartition&) = delete;
  CFlashPartition& operator=(const CFlashPartition&) = delete;

  // Keeps the path (borrowed: it must outlive the object), maps it onto the
  // unit root and opens the device for reading and writing with synchronous
  // writes, then reads its geometry. False when it does not open (printed)
  // or is no flash partition (logged; the device stays open until the
  // object goes).
  [[nodiscard]] bool Open(const char* szDevice);
  // Whether a file of iFileSize bytes fits in the partition (logged when not).
  [[nodiscard]] bool DoesFileFit(int iFileSize);
  // Moves to an absolute byte address of the partition.
  [[nodiscard]] bool SetStartAddress(int iAddress);
  // Erases the one erase block that starts at the address.
  [[nodiscard]] bool EraseBlock(int iAddress);
  // One read or write at the current position; a short transfer counts as
  // success.
  [[nodiscard]] bool Read(void* pBuffer, int iSize);
  [[nodiscard]] bool Write(const void* pBytes, int iLength);

  // The geometry as the device reported it (zero before a good Open).
  const mtd_info_user& GetInfo() const { return m_Info; }

 private:
  const char* m_szDevice = nullptr;
  std::unique_ptr<IFlashDevice> m_pDevice;
  mtd_info_user m_Info;
};
