// The converter model: a small state file read word by word.
#include "platform/AdcRegisterModel.h"

#include <endian.h>
#include <unistd.h>

#include <vector>

#include "core/FunctionState.h"
#include "core/UnitPaths.h"
#include "platform/RegisterModelFile.h"

namespace {

// Serves register accesses from two places: channel values and the busy word are read from the
// open file each time, while the clock divider, channel select and conversion count live in memory
// under the lock. The setters change the file alone, so the next ReadDWord sees their values as it
// sees an outside edit. If the open failed, register reads give 0 and writes do nothing.
constexpr char kMagic[8] = {'V', 'R', 'X', 'A', 'D', 'C', '0', '1'};
constexpr uint32_t kFormatVersion = 1;
// Word numbers count from the start of the file. With the four header words of the documented
// layout, the values are words 4..9, the busy word is 10 and the file has 11 words.
constexpr int kWordFirstValue = plat::kRegisterModelHeaderWords;
constexpr int kWordBusy = kWordFirstValue + plat::kAdcChannelCount;
constexpr int kModelWords = kWordBusy + 1;

const plat::SRegisterModelFormat kAdcModelFormat = {kMagic, kFormatVersion,
                                                    static_cast<uint32_t>(plat::kAdcChannelCount), kModelWords};

}  // namespace

std::string CAdcRegisterModel::DefaultModelPath() {
  return mu::UnitPath(std::string("/var/lib/vrx-platform/adc-registers.bin"));
}

CAdcRegisterModel::CAdcRegisterModel(const std::string& sModelPath) {
  FUNC_STATE_ENTRY("ARM::ARM");
  // A fresh converter: every channel 0, not busy.
  m_fdModel = plat::OpenRegisterModelFile(sModelPath, kAdcModelFormat, "ADC",
                                          std::vector<uint32_t>(kModelWords - plat::kRegisterModelHeaderWords, 0));
}

CAdcRegisterModel::~CAdcRegisterModel() {
  if (m_fdModel >= 0) close(m_fdModel);
}

// One whole word per read or write, so an outside writer never shows half a value.
uint32_t CAdcRegisterModel::LoadWord(int iWord) const {
  uint32_t dw = 0;
  // pread takes its own offset and moves no shared file position, so no lock is needed. A short
  // read gives 0 too, which callers cannot tell from a stored 0.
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
  // Channel 3 is at kAdcData0 + 12, and 12 / 4 picks the fourth value word. An address between two
  // words reads 0.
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
  // Without the upper bound, channel 6 would overwrite the busy word. The value is stored whole
  // and masked by ReadDWord: 0x1234 reads back as 0x234.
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
