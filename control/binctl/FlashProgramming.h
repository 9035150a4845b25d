// The flash programming a control tool drives over a channel: the
// programming file /tmp/flash.bin (made anew, never through a planted link,
// 0600), its type (libmagic on the open file; a gzip file by its first two
// bytes), the raw write of an image into its fixed MTD partition with
// erase, write and read-back, the software upgrade of a gzip package
// through CUsbUpgrade, and the UART flag of the boot-loader descriptors in
// the first partition. Progress and results go to the tool as replies 61
// (written), 64 (upgrade failed), 65 (erased), 66 (done) and 86 (verified).
//
// One thread (the channel's carrier) at a time; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/binctl/BinaryControlRecord.h"
#include "control/updates/SoftwareUpgrade.h"
#include "platform/FlashDevice.h"

// The reply codes of the flash programming.
enum EFlashReply : uint32_t {
  FR_WRITTEN = 61,
  FR_PROGRAM_FILE_OPEN = 63,
  FR_UPGRADE_FAILED = 64,
  FR_ERASED = 65,
  FR_DONE = 66,
  FR_VERIFIED = 86,
};

// The file types FileType tells apart.
enum EFlashFileType : int {
  FFT_UNKNOWN = 0,
  FFT_RAW = 1,       // "/dev/mtd0"
  FFT_BOOT = 2,      // "/dev/mtd2"
  FFT_CRAMFS = 3,    // "/dev/mtd3"
  FFT_JFFS2 = 4,     // "/dev/mtd4"
  FFT_PACKAGE = 5,   // the software upgrade
};

// The software upgrade whose progress goes to the tool.
class CUsbUpgrade final : public CSoftwareUpgrade {
 public:
  CUsbUpgrade(int iHardwareVersion, IStructuredProtocolSender* pChannel)
      : CSoftwareUpgrade(iHardwareVersion), m_pChannel(pChannel) {}

 protected:
  void UpdateBytesWritten(long long llBytes) override;
  void UpdateBytesErased(long long llBytes) override;
  void UpdateBytesVerified(long long llBytes) override;
  void UpdateComplete() override;
  void UpdateFailure() override;

 private:
  void Reply(uint32_t uCommand, long long llParameter);
  IStructuredProtocolSender* const m_pChannel;
};

class CFlashProgramming {
 public:
  // Opens a flash partition (a unit path mapped already); the default is
  // plat::OpenFlashDevice.
  using FnOpenFlash = std::function<std::unique_ptr<IFlashDevice>(const std::string& sPath, int& iError)>;

  // pChannel: where replies go (not owned; required). fnPrepare: the
  // capture device's preparation for programming (may be empty).
  CFlashProgramming(IStructuredProtocolSender* pChannel, int iHardwareVersion, std::function<void()> fnPrepare);
  ~CFlashProgramming();
  CFlashProgramming(const CFlashProgramming&) = delete;
  CFlashProgramming& operator=(const CFlashProgramming&) = delete;

  void SetFlashOpener(FnOpenFlash fnOpen) { m_fnOpenFlash = std::move(fnOpen); }

  // Prepares, and opens /tmp/flash.bin anew for writing; reply 63 with 0.
  // False (logged, no reply) when the file cannot be made.
  [[nodiscard]] bool PrepareForProgramming();
  // Appends a piece of the programming file; false when it is not open or
  // the write fails.
  [[nodiscard]] bool WriteProgramData(const void* pData, int iLength);
  // Closes the programming file (the end of the file's pieces).
  void CloseProgramFile();
  unsigned long GetProgramBytes() const { return m_ulProgramBytes; }

  // Writes the file by its type. True when it was written.
  bool WriteToFlash(const char* szPath, unsigned long ulSize);
  // The file's type (a path as given).
  static EFlashFileType FileType(const char* szPath);
  // Erases the whole partition (a unit path such as "/dev/mtd0"), writes
  // the file from offset 0 and reads each piece back. Replies 65 with
  // ulAnnounced × i / blocks after each block's turn, 61 with the bytes
  // done after each good piece, 66 at the end. False at the first error.
  bool WriteFileToMtdPartition(const char* szFile, const char* szPartition, unsigned long ulAnnounced);
  // Sets the UART flag in the descriptor pages of the first two erase
  // blocks of "/dev/mtd0"; 0 or an errno value.
  int ReadAndWriteUARTFlag();

  static constexpr const char* kProgramFile = "/tmp/flash.bin";

 private:
  void Reply(uint32_t uCommand, uint32_t uParameter);

  IStructuredProtocolSender* const m_pChannel;
  const int m_iHardwareVersion;
  const std::function<void()> m_fnPrepare;
  FnOpenFlash m_fnOpenFlash;
  int m_fdProgram = -1;
  unsigned long m_ulProgramBytes = 0;
  std::unique_ptr<CUsbUpgrade> m_pUsbUpgrade;  // made on the first package
};
