// The FAT layout writer over fuzzed volume sizes and sector-0 contents on an
// in-memory device: the boot sector, the whole format of small volumes and
// the master boot record must never write outside the volume or the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/volformat/Volformat.h"

namespace {

// Holds sector 0 (whatever its size); every other sector reads as zero.
class CFuzzDevice : public IRandomPositionRW {
 public:
  CFuzzDevice(uint64_t ullSize, const uint8_t* pSector0, size_t uiLength)
      : m_ullSize(ullSize), m_vSector0(pSector0, pSector0 + uiLength) {}
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) override {
    if (uiSize == 0 || ullPosition + uiSize > m_ullSize || ullPosition + uiSize < ullPosition) abort();
    if (ullPosition == 0) m_vSector0.assign(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + uiSize);
    return true;
  }
  bool ReadBlock(unsigned long long ullPosition, unsigned int uiSize, void* pData) override {
    if (ullPosition + uiSize > m_ullSize) return false;
    uint8_t* p = static_cast<uint8_t*>(pData);
    memset(p, 0, uiSize);
    if (ullPosition == 0 && !m_vSector0.empty()) memcpy(p, m_vSector0.data(), m_vSector0.size() < uiSize ? m_vSector0.size() : uiSize);
    return true;
  }

 private:
  uint64_t m_ullSize;
  std::vector<uint8_t> m_vSector0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  if (uiSize < 9) return 0;
  uint64_t ullSectors = 0;
  for (int i = 0; i < 8; ++i) ullSectors |= static_cast<uint64_t>(pData[i]) << (8 * i);
  ullSectors &= (1ull << 37) - 1;  // up to 64 TiB of 512-byte sectors
  const bool bNewTable = (pData[8] & 1) != 0;
  const uint8_t* pSector0 = pData + 9;
  const size_t uiSector0 = uiSize - 9 > 4096 ? 4096 : uiSize - 9;

  CFuzzDevice volume(ullSectors * 512, pSector0, uiSector0);
  CVolformat vf;
  vf.SetDevice(&volume);
  vf.SetPartitionSizes(512, 512, ullSectors);
  // Small volumes get the whole format; larger ones the boot sector only.
  const bool bOk = ullSectors <= 70000 ? vf.Format() : vf.CreateBPB();
  if (!bOk) return 0;
  CFuzzDevice device((ullSectors + vf.GetHiddenSectors()) * 512, pSector0, uiSector0 < 512 ? uiSector0 : 512);
  (void)vf.UpdatePartitionTable(&device, bNewTable);
  return 0;
}
