// Physical registers for the GPIO tests: each word is kept in a map, and
// every access is recorded in order ("r 0x01C67070", "w 0x01C67068 0x02000000").
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PhysicalRegisters.h"

namespace vrxtest {

struct SRegisterLog {
  std::mutex m_mtx;
  std::map<uint32_t, uint32_t> m_mapWords;
  std::vector<std::string> m_vAccesses;
};

class CRecordingRegisters final : public IPhysicalRegisters {
 public:
  explicit CRecordingRegisters(std::shared_ptr<SRegisterLog> pLog, bool bOpen = true)
      : m_pLog(std::move(pLog)), m_bOpen(bOpen) {}
  bool IsOpen() const override { return m_bOpen; }
  uint32_t ReadDWord(uint32_t dwAddress) override {
    std::lock_guard<std::mutex> lock(m_pLog->m_mtx);
    char sz[32];
    snprintf(sz, sizeof(sz), "r 0x%08X", dwAddress);
    m_pLog->m_vAccesses.push_back(sz);
    auto it = m_pLog->m_mapWords.find(dwAddress);
    return it == m_pLog->m_mapWords.end() ? 0 : it->second;
  }
  void WriteDWord(uint32_t dwAddress, uint32_t dwValue) override {
    std::lock_guard<std::mutex> lock(m_pLog->m_mtx);
    char sz[48];
    snprintf(sz, sizeof(sz), "w 0x%08X 0x%08X", dwAddress, dwValue);
    m_pLog->m_vAccesses.push_back(sz);
    m_pLog->m_mapWords[dwAddress] = dwValue;
  }

 private:
  std::shared_ptr<SRegisterLog> m_pLog;
  bool m_bOpen;
};

}  // namespace vrxtest
