// The flash programming a control tool drives (see FlashProgramming.h).
#include "control/binctl/FlashProgramming.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "control/updates/ProgramFiles.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

// Takes an image from a control tool and puts it into flash, reporting progress back over the
// channel. PrepareForProgramming must come first, since WriteProgramData refuses pieces while
// m_fdProgram is negative, and CloseProgramFile ends the transfer. WriteToFlash then works from a
// path, not from that descriptor: the type found by FileType sends an image to a fixed partition
// or a package to a kept CUsbUpgrade. Both classes answer through the same channel pointer, and a
// null one silences the replies without stopping the work. ReadAndWriteUARTFlag stands apart from
// the file and edits descriptors already in flash.
constexpr IBaseLogger::Severity kStep = IBaseLogger::Status;
constexpr IBaseLogger::Severity kInfo = IBaseLogger::Warning;
constexpr int kRawPiece = 10240;
constexpr uint32_t kDescriptorMark = 0xA1ACED00;
const char* const kRawFunction = "void CBinaryControlChannel::WriteFileToMtdPartition(const char*, const char*, long unsigned int)";

// Assembles the word byte by byte, so neither host byte order nor alignment matters: 12 ED AC A1
// in memory gives 0xA1ACED12. Each byte is widened first, because shifting a promoted int left by
// 24 could reach the sign bit.
uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The classifier's description of an open file; empty when it has none.
std::string DescribeFile(int fd) {
  magic_t cookie = magic_open(MAGIC_NONE);
  if (!cookie) return std::string();
  std::string sText;
  // The classifier may close what it is given: it gets its own descriptor.
  const int fdOwn = dup(fd);
  // The null path loads libmagic's default database. A duplicate descriptor shares its file offset
  // with the original, so the seek makes the classifier start at byte 0 but also moves fd's own
  // position.
  if (magic_load(cookie, nullptr) == 0 && fdOwn >= 0 && lseek(fdOwn, 0, SEEK_SET) == 0) {
    // The returned text belongs to the cookie, so it is copied into sText before magic_close frees
    // it.
    if (const char* sz = magic_descriptor(cookie, fdOwn)) sText = sz;
  }
  if (fdOwn >= 0) (void)close(fdOwn);
  magic_close(cookie);
  return sText;
}

// Exactly uLength bytes at the device's current position; false otherwise.
bool ReadDevice(IFlashDevice& device, void* p, int iLength, int& iError) {
  // A short read counts as failure but may leave iError at 0, so a caller that needs an errno
  // value must supply one itself.
  return device.Read(p, iLength, iError) == iLength;
}

}  // namespace

// ---- The upgrade's replies --------------------------------------------------------------------

void CUsbUpgrade::Reply(uint32_t uCommand, long long llParameter) {
  // The reply's parameter is 32 bits wide, so only the low 32 bits of a byte count reach the tool.
  if (m_pChannel)
    (void)m_pChannel->SendStructuredData(uCommand, 0, static_cast<uint32_t>(llParameter), nullptr, nullptr, nullptr);
}

// The base class does its own accounting first and the tool hears afterwards; the other progress
// overrides keep the same order.
void CUsbUpgrade::UpdateBytesWritten(long long llBytes) {
  CSoftwareUpgrade::UpdateBytesWritten(llBytes);
  Reply(FR_WRITTEN, llBytes);
}

void CUsbUpgrade::UpdateBytesErased(long long llBytes) {
  CSoftwareUpgrade::UpdateBytesErased(llBytes);
  Reply(FR_ERASED, llBytes);
}

void CUsbUpgrade::UpdateBytesVerified(long long llBytes) {
  CSoftwareUpgrade::UpdateBytesVerified(llBytes);
  Reply(FR_VERIFIED, llBytes);
}

void CUsbUpgrade::UpdateComplete() {
  CSoftwareUpgrade::UpdateComplete();
  Reply(FR_DONE, 0);
}

void CUsbUpgrade::UpdateFailure() {
  CSoftwareUpgrade::UpdateFailure();
  Reply(FR_UPGRADE_FAILED, 2);
}

// ---- The programming file ---------------------------------------------------------------------

CFlashProgramming::CFlashProgramming(IStructuredProtocolSender* pChannel, int iHardwareVersion,
                                     std::function<void()> fnPrepare)
    : m_pChannel(pChannel),
      m_iHardwareVersion(iHardwareVersion),
      m_fnPrepare(std::move(fnPrepare)),
      m_fnOpenFlash(&plat::OpenFlashDevice) {}

CFlashProgramming::~CFlashProgramming() { CloseProgramFile(); }

void CFlashProgramming::Reply(uint32_t uCommand, uint32_t uParameter) {
  if (m_pChannel) (void)m_pChannel->SendStructuredData(uCommand, 0, uParameter, nullptr, nullptr, nullptr);
}

void CFlashProgramming::CloseProgramFile() {
  // Setting the descriptor to -1 makes a repeated call harmless, which matters because both the
  // destructor and PrepareForProgramming call this. The byte count is left alone, so
  // GetProgramBytes still answers after the file is closed.
  if (m_fdProgram >= 0) (void)close(m_fdProgram);
  m_fdProgram = -1;
}

bool CFlashProgramming::PrepareForProgramming() {
  FUNC_STATE_ENTRY("BCC::PFP");
  // The preparation callback runs before the earlier programming file is closed and replaced, and
  // it runs even if creating the new file then fails.
  if (m_fnPrepare) m_fnPrepare();
  CloseProgramFile();
  const std::string sPath = mu::UnitPath(std::string(kProgramFile));
  m_fdProgram = upg::CreateFileAnew(sPath);
  if (m_fdProgram < 0) {
    // errno is saved at once, because the logging call may change it before the message is
    // formatted.
    const int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, kInfo, "Failed to open program file \"%s\" for writing: (%d) %s",
                    kProgramFile, iError, std::strerror(iError));
    return false;
  }
  // The count restarts only once the new file is open. After a failed open it keeps its earlier
  // value, while the negative descriptor makes WriteProgramData refuse every piece.
  m_ulProgramBytes = 0;
  Reply(FR_PROGRAM_FILE_OPEN, 0);
  return true;
}

bool CFlashProgramming::WriteProgramData(const void* pData, int iLength) {
  // The negative length is ruled out here, before the cast below could turn it into a huge
  // unsigned count. The total grows only by pieces that were written whole.
  if (m_fdProgram < 0 || iLength < 0 || !upg::WriteWhole(m_fdProgram, pData, iLength)) return false;
  m_ulProgramBytes += static_cast<unsigned long>(iLength);
  return true;
}

// ---- Writing by type --------------------------------------------------------------------------

EFlashFileType CFlashProgramming::FileType(const char* szPath) {
  FUNC_STATE_ENTRY("BCC::FT");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  // The path is opened without mu::UnitPath, so a caller must pass one that is mapped already,
  // unlike the partition names, which are mapped when the device is opened.
  const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogTextMessageF(pLog, kInfo, "Failed to open file \"%s\".", szPath);
    return FFT_UNKNOWN;
  }
  unsigned char ab[2] = {0, 0};
  // pread leaves the file offset where it was. A file of fewer than two bytes, or a failed read,
  // is not refused here but still goes to the classifier.
  const ssize_t n = pread(fd, ab, 2, 0);
  if (n == 2 && ab[0] == 0x1F && ab[1] == 0x8B) {
    (void)close(fd);
    LogTextMessageF(pLog, kInfo, "File \"%s\" is a gzip file!", szPath);
    return FFT_PACKAGE;
  }
  if (n == 2)
    LogTextMessageF(pLog, kInfo, "Input file header first two first bytes: 0x%02X 0x%02X", ab[0], ab[1]);
  else
    LogTextMessageF(pLog, kInfo, "Failed to read first 2 bytes from input file \"%s\".", szPath);
  const std::string sText = DescribeFile(fd);
  (void)close(fd);
  if (sText.empty()) return FFT_UNKNOWN;
  // The order of these tests matters, since descriptions overlap: libmagic's text for a gzip file
  // contains "data" as well, so the bare "data" test must come last or it would claim packages as
  // raw images.
  auto has = [&sText](const char* sz) { return sText.find(sz) != std::string::npos; };
  if (has("jffs2 filesystem")) return FFT_JFFS2;
  if (has("Compressed ROM File System")) return FFT_CRAMFS;
  // The classifier's newer name of the same legacy boot image.
  if (has("PPCBoot image") || has("u-boot legacy uImage")) return FFT_BOOT;
  if (has("gzip")) return FFT_PACKAGE;
  if (has("data")) return FFT_RAW;
  return FFT_UNKNOWN;
}

bool CFlashProgramming::WriteToFlash(const char* szPath, unsigned long ulSize) {
  FUNC_STATE_ENTRY("BCC::WTF");
  // Indexed by EFlashFileType, so the order must follow the enum. Slot 0 is never used because
  // FFT_UNKNOWN returns first, and FFT_PACKAGE (5) lies past the end and must be kept away from
  // the lookup.
  static const char* const kPartitions[] = {nullptr, "/dev/mtd0", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4"};
  const EFlashFileType eType = FileType(szPath);
  if (eType == FFT_UNKNOWN) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: unknown filetype for %s",
                    "void CBinaryControlChannel::WriteToFlash(const char*, long unsigned int)", szPath);
    return false;
  }
  if (eType != FFT_PACKAGE) return WriteFileToMtdPartition(szPath, kPartitions[eType], ulSize);
  // The upgrade object is kept for later packages. On this route ulSize is not used; only the raw
  // write takes it, to scale its erase progress.
  if (!m_pUsbUpgrade) m_pUsbUpgrade = std::make_unique<CUsbUpgrade>(m_iHardwareVersion, m_pChannel);
  const bool bOk = m_pUsbUpgrade->Upgrade(szPath);
  LogTextMessageF(mu::g_ptlTextLogger, kInfo, "%s", bOk ? "Flash upgrade complete" : "Flash upgrade failed.\r\n");
  return bOk;
}

// ---- Raw partition writing --------------------------------------------------------------------

bool CFlashProgramming::WriteFileToMtdPartition(const char* szFile, const char* szPartition,
                                                unsigned long ulAnnounced) {
  FUNC_STATE_ENTRY("BCC::WFTMTDP");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  LogTextMessageF(pLog, kStep, "%s - CBinaryControlChannel::WriteFileToMtdPartition pszFilename=%s pszPartition=%s ulFileSize=%lu",
                  kRawFunction, szFile, szPartition, ulAnnounced);
  int iError = 0;
  std::unique_ptr<IFlashDevice> pDevice = m_fnOpenFlash(mu::UnitPath(std::string(szPartition)), iError);
  if (!pDevice) {
    // The opener hands its error back through iError, while perror prints from errno, so the value
    // is copied over first.
    errno = iError;
    std::perror("CBinaryControlChannel::WriteFileToMtdPartition iDeviceReadFd");
    return false;
  }
  mtd_info_user info = {};
  // A zero erase size must be refused here, because the block count below divides by it.
  if (pDevice->GetInfo(info) != 0 || info.erasesize == 0) {
    LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: %s doesn't seem to be a valid MTD flash Partition!",
                    kRawFunction, szPartition);
    return false;
  }
  const int fd = open(szFile, O_RDONLY | O_CLOEXEC);
  struct stat st = {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: while trying to get the file status of %s: %s",
                    kRawFunction, szFile, std::strerror(errno));
    if (fd >= 0) (void)close(fd);
    return false;
  }
  const unsigned long long ullFileSize = static_cast<unsigned long long>(st.st_size);
  // The size is checked before the first erase, so a file that is too large leaves the partition
  // as it was. It also keeps every later offset within the 32-bit size of the device.
  if (ullFileSize > info.size) {
    LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: %s won't fit into %s!", kRawFunction, szFile, szPartition);
    (void)close(fd);
    return false;
  }

  // Whole blocks only: a partition of 0x100000 bytes with 0x20000-byte erase blocks gives 8. The
  // loop covers all of them however small the file is.
  const uint32_t uBlocks = info.size / info.erasesize;
  LogTextMessageF(pLog, kStep, "%s - Erasing iBlocks: 0/%u (0%%)", kRawFunction, uBlocks);
  for (uint32_t i = 1; i <= uBlocks; ++i) {
    LogTextMessageF(pLog, kStep, "%s - \rErasing iBlocks: %u/%u (%u%%)", kRawFunction, i, uBlocks,
                    static_cast<unsigned>(100ull * i / uBlocks));
    // Progress is scaled to the size the tool announced, not to the partition: with 1000000
    // announced and 8 blocks, the first reply carries 125000 and the last 1000000. The product is
    // taken in 64 bits so it cannot wrap where unsigned long has 32.
    Reply(FR_ERASED, static_cast<uint32_t>(static_cast<unsigned long long>(ulAnnounced) * i / uBlocks));
    // i counts from 1 for the progress text, so the offset uses i - 1: the third block of 0x20000
    // bytes starts at 0x40000.
    const uint32_t uStart = (i - 1) * info.erasesize;
    const int iEraseError = pDevice->Erase(uStart, info.erasesize);
    if (iEraseError != 0) {
      LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: while erasing iBlocks 0x%.8x-0x%.8x on %s: %s",
                      kRawFunction, uStart, uStart + info.erasesize, szPartition, std::strerror(iEraseError));
      (void)close(fd);
      return false;
    }
  }
  LogTextMessageF(pLog, kStep, "%s - \rErasing iBlocks: %u/%u (100%%)\n", kRawFunction, uBlocks, uBlocks);
  const unsigned long long ullKiB = ullFileSize / 1024;
  LogTextMessageF(pLog, kStep, "%s - Writing data: 0k/%lluk (0%%)", kRawFunction, ullKiB);

  std::vector<unsigned char> vData(kRawPiece), vBack(kRawPiece);
  unsigned long long ullDone = 0;
  bool bOk = true;
  // An empty file skips this loop, and with it the percentage's division by the file size; the
  // partition is then just erased and the result is still FR_DONE and true.
  while (bOk && ullDone < ullFileSize) {
    // The last piece is whatever remains: 25000 bytes go out as 10240, 10240 and 4520.
    const int iPiece = static_cast<int>(std::min<unsigned long long>(kRawPiece, ullFileSize - ullDone));
    const uint32_t uStart = static_cast<uint32_t>(ullDone);
    const uint32_t uEnd = uStart + static_cast<uint32_t>(iPiece);
    LogTextMessageF(pLog, kStep, "%s - \rWriting data: %lluk/%lluk (%llu%%)", kRawFunction, (ullDone + iPiece) / 1024,
                    ullKiB, (ullDone + iPiece) * 100 / ullFileSize);
    // pread takes an explicit offset, and anything but the full piece is an error, as when the
    // file shrinks after fstat.
    if (pread(fd, vData.data(), static_cast<size_t>(iPiece), static_cast<off_t>(ullDone)) != iPiece) {
      std::perror("read");
      bOk = false;
      break;
    }
    int iWriteError = pDevice->Seek(static_cast<int64_t>(ullDone));
    // A failed seek yields -1 without touching the device, so seek and write errors share the
    // branch below, with the reason in iWriteError.
    const int iWritten = iWriteError == 0 ? pDevice->Write(vData.data(), iPiece, iWriteError) : -1;
    if (iWritten < 0) {
      LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: while writing data to 0x%.8x-0x%.8x on %s: %s",
                      kRawFunction, uStart, uEnd, szPartition, std::strerror(iWriteError));
      bOk = false;
      break;
    }
    // A short write is not resumed; it ends the programming.
    if (iWritten != iPiece) {
      LogTextMessageF(pLog, IBaseLogger::Error,
                      "Error in %s: Short write i returned while writing to x%.8x-0x%.8x on %s: %llu/%llu bytes written to flash",
                      kRawFunction, uStart, uEnd, szPartition, ullDone + static_cast<unsigned>(iWritten), ullFileSize);
      bOk = false;
      break;
    }
    // The write moved the device's position past this piece, so it must be set back before the
    // same bytes can be read for comparison.
    int iReadError = pDevice->Seek(static_cast<int64_t>(ullDone));
    if (iReadError != 0 || !ReadDevice(*pDevice, vBack.data(), iPiece, iReadError)) {
      std::perror("read");
      bOk = false;
      break;
    }
    if (std::memcmp(vData.data(), vBack.data(), static_cast<size_t>(iPiece)) != 0) {
      LogTextMessageF(pLog, IBaseLogger::Error, "Error in %s: File does not seem to match flash data. First mismatch at 0x%.8x-0x%.8x",
                      kRawFunction, uStart, uEnd);
      bOk = false;
      break;
    }
    // The count moves on only after the read-back matched, so each FR_WRITTEN figure covers bytes
    // that were compared, not merely written.
    ullDone += static_cast<unsigned long long>(iPiece);
    Reply(FR_WRITTEN, static_cast<uint32_t>(ullDone));
  }
  (void)close(fd);
  // No reply marks the failure on this route; the caller learns of it from the return value.
  if (!bOk) return false;
  LogTextMessageF(pLog, kStep, "%s - \rWriting data: %lluk/%lluk (100%%)\n", kRawFunction, ullKiB, ullKiB);
  LogTextMessageF(pLog, kStep, "%s - Wrote %llu / %lluk bytes\n", kRawFunction, ullDone, ullKiB);
  Reply(FR_DONE, 0);
  return true;
}

// ---- The boot loader's UART flag --------------------------------------------------------------

int CFlashProgramming::ReadAndWriteUARTFlag() {
  FUNC_STATE_ENTRY("BCC::RAWUARTF");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  const char* const szPartition = "/dev/mtd0";
  int iError = 0;
  std::unique_ptr<IFlashDevice> pDevice = m_fnOpenFlash(mu::UnitPath(std::string(szPartition)), iError);
  if (!pDevice) {
    LogTextMessageF(pLog, kInfo, "Failed to open partition %s: (%d) %s", szPartition, iError, std::strerror(iError));
    return iError;
  }
  mtd_info_user info = {};
  iError = pDevice->GetInfo(info);
  // A write size of 0 would keep the page loop below from ever advancing. When GetInfo succeeds
  // but the geometry is unusable, EINVAL stands in so that the result is not 0.
  if (iError != 0 || info.erasesize == 0 || info.writesize == 0 || info.writesize > info.erasesize) {
    if (iError == 0) iError = EINVAL;
    LogTextMessageF(pLog, kInfo, "Failed to get mtd(ioctl) %s: (%d) %s", szPartition, iError, std::strerror(iError));
    return iError;
  }
  // Holds one whole erase block, since flash can be erased only by the block and the bytes around
  // the flag have to be written back with it.
  std::vector<unsigned char> vBlock(info.erasesize);
  int iResult = 0;
  // A block is visited only if it lies wholly inside the partition, so a device with a single
  // erase block gets one pass. The 64-bit product keeps the bound from wrapping.
  for (uint32_t uBlock = 0; uBlock < 2 && static_cast<unsigned long long>(uBlock + 1) * info.erasesize <= info.size;
       ++uBlock) {
    const uint32_t uOffset = uBlock * info.erasesize;
    int iReadError = pDevice->Seek(uOffset);
    if (iReadError != 0 || !ReadDevice(*pDevice, vBlock.data(), static_cast<int>(vBlock.size()), iReadError)) {
      if (iReadError == 0) iReadError = EIO;
      LogTextMessageF(pLog, kInfo, "Failed to read the block %s: (%d) offset:%u %s", szPartition, iReadError, uOffset,
                      std::strerror(iReadError));
      return iReadError;
    }
    iResult = 0;
    // A descriptor needs its mark and the flag word 64 bytes in.
    for (uint32_t uPage = 0; uPage + 68 <= info.erasesize; uPage += info.writesize) {
      // The low byte of the mark is ignored, so 0xA1ACED00 to 0xA1ACEDFF all match. A block
      // without a match is never erased.
      if ((LittleEndian32(&vBlock[uPage]) & 0xFFFFFF00u) != kDescriptorMark) continue;
      // OR sets the lowest bit of the flag word, which is little-endian, and keeps the others.
      // vBlock keeps flags set for earlier pages, so each rewrite of the block carries them too.
      vBlock[uPage + 64] |= 0x01;
      int iStepError = pDevice->Erase(uOffset, info.erasesize);
      if (iStepError != 0) {
        LogTextMessageF(pLog, kInfo, "Failed to erase the block(ioctl) %s: (%d) offset:%u %s", szPartition, iStepError,
                        uOffset, std::strerror(iStepError));
        iResult = iStepError;
        break;
      }
      iStepError = pDevice->Seek(uOffset);
      // A short write that reports no error becomes EIO, so that it cannot pass for success.
      if (iStepError == 0 && pDevice->Write(vBlock.data(), static_cast<int>(vBlock.size()), iStepError) !=
                                 static_cast<int>(vBlock.size()) && iStepError == 0)
        iStepError = EIO;
      if (iStepError != 0) {
        LogTextMessageF(pLog, kInfo, "Failed to write to the block %s: (%d) offset:%u %s", szPartition, iStepError,
                        uOffset, std::strerror(iStepError));
        iResult = iStepError;
        break;
      }
    }
  }
  return iResult;
}
