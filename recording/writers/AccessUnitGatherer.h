// CAccessUnitGatherer: the NAL units of one video access unit joined back
// into one frame. The recorder hands a frame's units over one by one (the
// parameter sets, then the slices), all with the frame's time stamp and back
// to back; containers that store one frame per tag or chunk (FLV, AVI) keep
// them here until a unit of another time stamp, an audio packet or the
// close ends the frame. Start codes are stripped by their length (3 or 4
// bytes); a unit that holds nothing past its start code is refused.
//
// One writer owns one gatherer; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CAccessUnitGatherer {
 public:
  // Where one unit lies in the gathered bytes (start code stripped).
  struct SNalUnit {
    size_t uOffset = 0;
    size_t uLength = 0;
  };

  // The length of the start code the data opens with (3, 4 or 0).
  static int StartCodeLength(const uint8_t* pData, int iLength);

  // True when a frame is being gathered and has the time stamp.
  bool IsSameFrame(uint64_t ullTimestamp) const { return !m_vUnits.empty() && m_ullTimestamp == ullTimestamp; }
  bool IsEmpty() const { return m_vUnits.empty(); }
  // Adds one packet of units (a packet may hold several, each after its own
  // start code) to the frame of that time stamp; the caller ends a frame of
  // another stamp first. False, nothing kept, when the packet holds no unit.
  [[nodiscard]] bool Add(const uint8_t* pData, int iLength, uint64_t ullTimestamp, uint32_t dwFlags);
  // Drops every unit whose type (first byte & 0x1F) is iType.
  void DropUnitsOfType(int iType);

  uint64_t GetTimestamp() const { return m_ullTimestamp; }
  uint32_t GetFlags() const { return m_dwFlags; }
  const std::vector<SNalUnit>& GetUnits() const { return m_vUnits; }
  const uint8_t* GetBytes() const { return m_vBytes.data(); }
  // The frame as 4-byte big-endian lengths, each before its unit.
  size_t GetLengthPrefixedSize() const;
  void AppendLengthPrefixed(std::vector<uint8_t>& vOut) const;
  // The frame with a 4-byte start code before each unit.
  void AppendAnnexB(std::vector<uint8_t>& vOut) const;
  void Clear();

 private:
  std::vector<uint8_t> m_vBytes;
  std::vector<SNalUnit> m_vUnits;
  uint64_t m_ullTimestamp = 0;
  uint32_t m_dwFlags = 0;
};
