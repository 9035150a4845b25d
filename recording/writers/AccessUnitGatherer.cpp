// The NAL units of one access unit, gathered for one tag or chunk.
#include "recording/writers/AccessUnitGatherer.h"

#include "core/Numbers.h"

namespace {

// The offset of the next "00 00 01" at or after iFrom, or iLength.
int FindThreeByteStartCode(const uint8_t* pData, int iFrom, int iLength) {
  for (int i = iFrom; i + 2 < iLength; ++i) {
    // A byte above 1 at i + 2 can be no part of 00 00 01, so no start code begins at i, i + 1 or i
    // + 2. With the loop's own ++i the search moves three bytes on.
    if (pData[i + 2] > 1) {
      i += 2;
    } else if (pData[i] == 0 && pData[i + 1] == 0 && pData[i + 2] == 1) {
      return i;
    }
  }
  return iLength;
}

}  // namespace

int CAccessUnitGatherer::StartCodeLength(const uint8_t* pData, int iLength) {
  if (iLength >= 3 && pData[0] == 0 && pData[1] == 0 && pData[2] == 1) return 3;
  if (iLength >= 4 && pData[0] == 0 && pData[1] == 0 && pData[2] == 0 && pData[3] == 1) return 4;
  return 0;
}

bool CAccessUnitGatherer::Add(const uint8_t* pData, int iLength, uint64_t ullTimestamp, uint32_t dwFlags) {
  if (pData == nullptr || iLength <= 0) return false;
  const int iStart = StartCodeLength(pData, iLength);
  if (iStart == 0 && iLength < 4) return false;  // shorter than any start code
  const size_t uUnitsBefore = m_vUnits.size();
  auto Keep = [&](int iFrom, int iTo) {
    // Zero bytes before the next start code are not part of the unit.
    while (iTo > iFrom && pData[iTo - 1] == 0) --iTo;
    // Two start codes in a row, or zeros alone, leave nothing. Recording no unit keeps every unit
    // at least one byte long, which DropUnitsOfType relies on when it reads the type byte.
    if (iTo <= iFrom) return;
    SNalUnit unit;
    unit.uOffset = m_vBytes.size();
    unit.uLength = static_cast<size_t>(iTo - iFrom);
    m_vBytes.insert(m_vBytes.end(), pData + iFrom, pData + iTo);
    m_vUnits.push_back(unit);
  };
  if (iStart == 0) {
    // A unit without a start code is taken whole.
    SNalUnit unit;
    unit.uOffset = m_vBytes.size();
    unit.uLength = static_cast<size_t>(iLength);
    m_vBytes.insert(m_vBytes.end(), pData, pData + iLength);
    m_vUnits.push_back(unit);
  } else {
    int iAt = iStart;
    // For 00 00 00 01 67 42 00 00 00 01 68, iAt starts at 4 and the next code is found at 7; Keep
    // trims the zero at 6 and stores 67 42. The second round stores 68, and iNext = iLength then
    // ends the loop.
    while (iAt < iLength) {
      const int iNext = FindThreeByteStartCode(pData, iAt, iLength);
      Keep(iAt, iNext);
      iAt = iNext + 3;
    }
  }
  if (m_vUnits.size() == uUnitsBefore) return false;
  if (uUnitsBefore == 0) {
    m_ullTimestamp = ullTimestamp;
    m_dwFlags = 0;
  }
  // Flags add up over the packets of a frame, so one packet marked as a key frame marks the whole
  // frame.
  m_dwFlags |= dwFlags;
  return true;
}

void CAccessUnitGatherer::DropUnitsOfType(int iType) {
  std::vector<SNalUnit> vKept;
  for (const SNalUnit& unit : m_vUnits) {
    if ((m_vBytes[unit.uOffset] & 0x1F) != iType) vKept.push_back(unit);
  }
  // Only the unit list shrinks. The dropped bytes stay in m_vBytes, so the offsets of the kept
  // units still hold.
  m_vUnits.swap(vKept);
}

size_t CAccessUnitGatherer::GetLengthPrefixedSize() const {
  size_t uSize = 0;
  for (const SNalUnit& unit : m_vUnits) uSize += 4 + unit.uLength;
  return uSize;
}

void CAccessUnitGatherer::AppendLengthPrefixed(std::vector<uint8_t>& vOut) const {
  for (const SNalUnit& unit : m_vUnits) {
    uint8_t abLength[4];
    mu::IntToFourBytesBE(static_cast<uint32_t>(unit.uLength), abLength);
    vOut.insert(vOut.end(), abLength, abLength + 4);
    vOut.insert(vOut.end(), m_vBytes.begin() + static_cast<long>(unit.uOffset),
                m_vBytes.begin() + static_cast<long>(unit.uOffset + unit.uLength));
  }
}

void CAccessUnitGatherer::AppendAnnexB(std::vector<uint8_t>& vOut) const {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  for (const SNalUnit& unit : m_vUnits) {
    vOut.insert(vOut.end(), kStartCode, kStartCode + 4);
    vOut.insert(vOut.end(), m_vBytes.begin() + static_cast<long>(unit.uOffset),
                m_vBytes.begin() + static_cast<long>(unit.uOffset + unit.uLength));
  }
}

void CAccessUnitGatherer::Clear() {
  m_vBytes.clear();
  m_vUnits.clear();
  // The time stamp may stay as it is: IsSameFrame looks at the empty unit list first, and the next
  // Add into an empty frame sets it anew.
  m_dwFlags = 0;
}
