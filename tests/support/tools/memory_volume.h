// A sparse in-memory block device for the volformat tests and fuzz target:
// sectors that were never written read as the fill byte, every write is
// recorded, and a write at one chosen position can be made to fail.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/volformat/Volformat.h"

namespace vrxtest {

// Keeps a volume's bytes in a map of 512-byte blocks that are created on the first write, so a
// large volume costs only what is stored in it. WriteBlock and ReadBlock are the side a formatter
// uses: they check the range and can refuse. Put, Peek and Read are the test's side and go
// straight to the blocks, with no range check, log entry or armed failure. The line collector
// below keeps formatted log text for the test to look at afterwards.
class CMemoryVolume : public IRandomPositionRW {
 public:
  explicit CMemoryVolume(uint64_t ullSizeBytes, uint8_t bFill = 0)
      : m_ullSizeBytes(ullSizeBytes), m_bFill(bFill) {}

  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) override {
    // Logged before the checks, so a refused write also shows up in Writes() and WroteAt().
    m_vWrites.push_back(ullPosition);
    // A write may end exactly at the volume's size; an empty one is refused and counts as outside.
    if (ullPosition + uiSize > m_ullSizeBytes || uiSize == 0) {
      m_bOutside = true;
      return false;
    }
    if (m_bFailArmed && ullPosition == m_ullFailAt) return false;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    for (unsigned int i = 0; i < uiSize; ++i) Byte(ullPosition + i) = p[i];
    return true;
  }
  bool ReadBlock(unsigned long long ullPosition, unsigned int uiSize, void* pData) override {
    if (ullPosition + uiSize > m_ullSizeBytes) {
      m_bOutside = true;
      return false;
    }
    uint8_t* p = static_cast<uint8_t*>(pData);
    for (unsigned int i = 0; i < uiSize; ++i) p[i] = Peek(ullPosition + i);
    return true;
  }

  // Only a write that starts exactly here fails, each time until another position is set; one that
  // merely covers the position succeeds.
  void FailWriteAt(uint64_t ullPosition) {
    m_bFailArmed = true;
    m_ullFailAt = ullPosition;
  }
  void Put(uint64_t ullPosition, const std::string& sBytes) {
    for (size_t i = 0; i < sBytes.size(); ++i) Byte(ullPosition + i) = static_cast<uint8_t>(sBytes[i]);
  }
  // Looks up without creating a block, so reading leaves the map as it is.
  uint8_t Peek(uint64_t ullPosition) const {
    auto it = m_mBlocks.find(ullPosition / kBlock);
    return it == m_mBlocks.end() ? m_bFill : it->second[ullPosition % kBlock];
  }
  std::vector<uint8_t> Read(uint64_t ullPosition, size_t uiSize) const {
    std::vector<uint8_t> v(uiSize);
    for (size_t i = 0; i < uiSize; ++i) v[i] = Peek(ullPosition + i);
    return v;
  }
  bool WroteAt(uint64_t ullPosition) const {
    for (uint64_t ull : m_vWrites)
      if (ull == ullPosition) return true;
    return false;
  }
  const std::vector<uint64_t>& Writes() const { return m_vWrites; }
  bool TouchedOutside() const { return m_bOutside; }

 private:
  static constexpr uint64_t kBlock = 512;
  uint8_t& Byte(uint64_t ullPosition) {
    auto it = m_mBlocks.find(ullPosition / kBlock);
    // A new block is filled first, so the bytes around a short write still read as the fill byte.
    // Position 1000 is block 1, offset 488.
    if (it == m_mBlocks.end())
      it = m_mBlocks.emplace(ullPosition / kBlock, std::vector<uint8_t>(kBlock, m_bFill)).first;
    return it->second[ullPosition % kBlock];
  }

  uint64_t m_ullSizeBytes;
  uint8_t m_bFill;
  std::map<uint64_t, std::vector<uint8_t>> m_mBlocks;
  std::vector<uint64_t> m_vWrites;
  // A separate flag, because 0 is itself a position that can be made to fail.
  bool m_bFailArmed = false;
  uint64_t m_ullFailAt = 0;
  // Stays set once a call has gone outside.
  bool m_bOutside = false;
};

// Collects the lines a formatter logs.
class CLineCollector : public ITextLogger {
 public:
  // Fixed counts: the references taken never delete the collector.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return IBaseLogger::Status; }
  void LogMessage(IBaseLogger::Severity, const char* sz) override { m_vLines.emplace_back(sz); }
  void LogMessageF(IBaseLogger::Severity e, const char* szFormat, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, szFormat);
    LogMessageV(e, szFormat, args);
    va_end(args);
  }
  void LogMessageV(IBaseLogger::Severity, const char* szFormat, va_list args) override
      __attribute__((format(printf, 3, 0))) {
    // Formatted lines are cut to 511 characters; LogMessage keeps its text whole.
    char acLine[512];
    vsnprintf(acLine, sizeof(acLine), szFormat, args);
    m_vLines.emplace_back(acLine);
  }
  std::vector<std::string> m_vLines;
};

}  // namespace vrxtest
