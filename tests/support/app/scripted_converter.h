// Converter registers for the analog-to-digital tests: each started
// conversion gives the next value of a script, the converter turns busy
// after a given number of conversions, and a data word reads only while its
// channel is the one selected (another channel's select gives 0x3FF, as a
// half-switched multiplexer would).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/AdcRegisterModel.h"
#include "platform/PhysicalRegisters.h"

namespace vrxtest {

class CScriptedConverter final : public IPhysicalRegisters {
 public:
  // Values per channel, repeated from the start when used up; iBusyAfter
  // conversions before the converter sticks (-1: never).
  CScriptedConverter(std::vector<std::vector<uint32_t>> vvValues, int iBusyAfter = -1)
      : m_vvValues(std::move(vvValues)), m_iBusyAfter(iBusyAfter) {}
  bool IsOpen() const override { return true; }
  uint32_t ReadDWord(uint32_t dwAddress) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (dwAddress == plat::kAdcControl) {
      ++m_iBusyReads;
      return m_iBusyAfter >= 0 && m_iStarted > m_iBusyAfter ? plat::kAdcBusyBit : 0;
    }
    if (dwAddress < plat::kAdcData0) return 0;
    const size_t iChannel = (dwAddress - plat::kAdcData0) / 4;
    if (iChannel >= m_vvValues.size() || m_vvValues[iChannel].empty()) return 0;
    if (m_dwSelect != (1u << iChannel)) return 0x3FF;
    const std::vector<uint32_t>& v = m_vvValues[iChannel];
    return v[m_iNext++ % v.size()];
  }
  void WriteDWord(uint32_t dwAddress, uint32_t dwValue) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (dwAddress == plat::kAdcChannelSelect) {
      m_dwSelect = dwValue;
      m_iNext = 0;
    } else if (dwAddress == plat::kAdcControl) {
      if (dwValue == 1) ++m_iStarted;
      else m_vControlWrites.push_back(dwValue);
    }
  }
  int Started() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iStarted;
  }
  int BusyReads() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iBusyReads;
  }
  std::vector<uint32_t> StopWrites() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vControlWrites;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::vector<uint32_t>> m_vvValues;
  int m_iBusyAfter;
  uint32_t m_dwSelect = 0;
  size_t m_iNext = 0;
  int m_iStarted = 0;
  int m_iBusyReads = 0;
  std::vector<uint32_t> m_vControlWrites;
};

}  // namespace vrxtest
