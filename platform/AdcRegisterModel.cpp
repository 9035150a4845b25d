// The converter model: a small state file read word by word.
#include "platform/AdcRegisterModel.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

constexpr char kMagic[8] = {'V', 'R', 'X', 'A', 'D', 'C', '0', '1'};
constexpr uint32_t kFormatVersion = 1;
constexpr int kWordVersion = 2;
constexpr int kWordChannels = 3;
constexpr int kWordFirstValue = 4;
constexpr int kWordBusy = kWordFirstValue + plat::kAdcChannelCount;
constexpr int kModelWords = kWordBusy + 1;

bool IsModelFile(int fd) {
  uint32_t adw[kModelWords];
  if (pread(fd, adw, sizeof(adw), 0) != static_cast<ssize_t>(sizeof(adw))) return false;
  return std::memcmp(adw, kMagic, sizeof(kMagic)) == 0 && le32toh(adw[kWordVersion]) == kFormatVersion &&
         le32toh(adw[kWordChannels]) == static_cast<uint32_t>(plat::kAdcChannelCount);
}

bool WriteFreshModel(int fd) {
  uint32_t adw[kModelWords] = {};
  std::memcpy(adw, kMagic, sizeof(kMagic));
  adw[kWordVersion] = htole32(kFormatVersion);
  adw[kWordChannels] = htole32(static_cast<uint32_t>(plat::kAdcChannelCount));
  if (ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, adw, sizeof(adw), 0) == static_cast<ssize_t>(sizeof(adw));
}

}  // namespace

std::string CAdcRegisterModel::DefaultModelPath() {
  return mu::UnitPath(std::string("/var/lib/vrx-platform/adc-registers.bin"));
}

CAdcRegisterModel::CAdcRegisterModel(const std::string& sModelPath) {
  FUNC_STATE_ENTRY("ARM::ARM");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(sModelPath).parent_path(), ec);
  m_fdModel = open(sModelPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fdModel >= 0 && (IsModelFile(m_fdModel) || WriteFreshModel(m_fdModel))) return;
  const int iError = errno;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to open the ADC model %s: %d %s",
                  sModelPath.c_str(), iError, strerror(iError));
  if (m_fdModel >= 0) close(m_fdModel);
  m_fdModel = -1;
}

CAdcRegisterModel::~CAdcRegisterModel() {
  if (m_fdModel >= 0) close(m_fdModel);
}

// One whole word per read or write, so an outside writer never shows half a value.
uint32_t CAdcRegisterModel::LoadWord(int iWord) const {
  uint32_t dw = 0;
  if (m_fdModel < 0 || pread(m_fdModel, &dw, sizeof(dw), static_cast<off_t>(iWord) * 4) != sizeof(dw)) return 0;
  return le32toh(dw);
}

bool CAdcRegisterModel::StoreWord(int iWord, uint32_t dwValue) {
  const uint32_t dw = htole32(dwValue);
  return m_fdModel >= 0 && pwrite(m_fdModel, &dw, sizeof(dw), static_cast<off_t>(iWord) * 4) == sizeof(dw);
}

uint32_t CAdcRegisterModel::ReadDWord(uint32_t dwPhysicalAddress) {
  if (m_fdModel < 0) return 0;
  if (dwPhysicalAddress == plat::kAdcControl) return LoadWord(kWordBusy) ? plat::kAdcBusyBit : 0;
  CMutexProtection lock(m_mtxLock);
  if (dwPhysicalAddress == plat::kAdcClockDivider) return m_dwClockDivider;
  if (dwPhysicalAddress == plat::kAdcChannelSelect) return m_dwChannelSelect;
  if (dwPhysicalAddress >= plat::kAdcData0 && dwPhysicalAddress < plat::kAdcData0 + 4 * plat::kAdcChannelCount &&
      (dwPhysicalAddress - plat::kAdcData0) % 4 == 0)
    return LoadWord(kWordFirstValue + static_cast<int>((dwPhysicalAddress - plat::kAdcData0) / 4)) & 0x3FFu;
  return 0;
}

void CAdcRegisterModel::WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) {
  if (m_fdModel < 0) return;
  CMutexProtection lock(m_mtxLock);
  if (dwPhysicalAddress == plat::kAdcControl && (dwValue & 1u)) ++m_iConversionsStarted;
  else if (dwPhysicalAddress == plat::kAdcClockDivider) m_dwClockDivider = dwValue;
  else if (dwPhysicalAddress == plat::kAdcChannelSelect) m_dwChannelSelect = dwValue;
}

bool CAdcRegisterModel::SetChannelValue(int iChannel, uint32_t dwRaw) {
  if (iChannel < 0 || iChannel >= plat::kAdcChannelCount) return false;
  return StoreWord(kWordFirstValue + iChannel, dwRaw);
}

bool CAdcRegisterModel::SetBusy(bool bBusy) { return StoreWord(kWordBusy, bBusy ? 1u : 0u); }

uint32_t CAdcRegisterModel::GetChannelSelect() {
  CMutexProtection lock(m_mtxLock);
  return m_dwChannelSelect;
}

int CAdcRegisterModel::GetConversionsStarted() {
  CMutexProtection lock(m_mtxLock);
  return m_iConversionsStarted;
}
