// One MTD flash partition (see FlashPartition.h).
#include "app/FlashPartition.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

// perror's line for an errno value that came back as a result.
void PrintError(const char* szWhat, int iError) {
  errno = iError;
  std::perror(szWhat);
}

}  // namespace

CFlashPartition::CFlashPartition() : m_Info() {}

CFlashPartition::~CFlashPartition() = default;

// Clears the old device and geometry before anything can fail, so a failed reopen leaves no stale
// size behind.
bool CFlashPartition::Open(const char* szDevice) {
  m_szDevice = szDevice;
  m_pDevice.reset();
  m_Info = mtd_info_user();
  if (!szDevice) return false;
  int iError = 0;
  // The errno value comes back in iError, which is why PrintError puts it into errno before
  // calling perror.
  m_pDevice = plat::OpenFlashDevice(mu::UnitPath(std::string(szDevice)), iError);
  if (!m_pDevice) {
    PrintError(szDevice, iError);
    return false;
  }
  mtd_info_user info = {};
  // The geometry goes into a local first: when this call fails, m_Info stays zero even though the
  // device remains open.
  if (m_pDevice->GetInfo(info) != 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in %s: %s doesn't seem to be a valid MTD flash Partition!",
                    "bool CFlashPartition::Open(const char*)", szDevice);
    return false;
  }
  m_Info = info;
  return true;
}

bool CFlashPartition::DoesFileFit(int iFileSize) {
  // Both sides are widened so that the unsigned partition size and the signed file size compare by
  // value.
  if (static_cast<long long>(m_Info.size) >= static_cast<long long>(iFileSize)) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: filesize(0x%08X) to big for %s",
                  "bool CFlashPartition::DoesFileFit(int)", static_cast<unsigned int>(iFileSize),
                  m_szDevice ? m_szDevice : "");
  return false;
}

bool CFlashPartition::SetStartAddress(int iAddress) {
  // EBADF stands in when no device is open; otherwise Seek itself returns the errno value, 0 for
  // success.
  const int iError = m_pDevice ? m_pDevice->Seek(iAddress) : EBADF;
  if (iError == 0) return true;
  PrintError("lseek device", iError);
  return false;
}

bool CFlashPartition::EraseBlock(int iAddress) {
  int iError = EBADF;
  // A negative address is refused before the cast, which would turn -1 into 0xFFFFFFFF. The length
  // is the erase size that Open read.
  if (m_pDevice)
    iError = iAddress < 0 ? EINVAL : m_pDevice->Erase(static_cast<uint32_t>(iAddress), m_Info.erasesize);
  if (iError == 0) return true;
  PrintError("erase", iError);
  return false;
}

bool CFlashPartition::Read(void* pBuffer, int iSize) {
  int iError = EBADF;
  // Only a negative result is a failure; the byte count is dropped, so callers cannot learn of a
  // short read from here.
  if (m_pDevice && m_pDevice->Read(pBuffer, iSize, iError) >= 0) return true;
  PrintError(m_szDevice ? m_szDevice : "flash", iError);
  return false;
}

bool CFlashPartition::Write(const void* pBytes, int iLength) {
  int iError = EBADF;
  if (m_pDevice && m_pDevice->Write(pBytes, iLength, iError) >= 0) return true;
  PrintError(m_szDevice ? m_szDevice : "flash", iError);
  return false;
}
