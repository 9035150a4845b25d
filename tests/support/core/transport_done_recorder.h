// The transport-done handler of the tests: it keeps every completion it is
// told of (block, byte count, result) and may react to each on the caller's
// thread. Thread-safe; not counted (lives as long as the test that made it).
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/SafeStreamBuffer.h"

namespace vrxtest {

struct STransportDone {
  const void* pData;
  int iBytes;
  int iError;  // 0, an errno, or one of the transport's or sender's codes
};

class CRecordingTransportHandler : public IDataTransportHandler {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool HandleTransportDone(const void* pBlock, int iSize, int iError) override {
    std::function<void(const void*)> reaction;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vDone.push_back({pBlock, iSize, iError});
      reaction = m_reaction;
    }
    if (reaction) reaction(pBlock);
    return true;
  }
  // Called with each completed block, after it is recorded.
  void SetReaction(std::function<void(const void*)> reaction) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_reaction = std::move(reaction);
  }
  std::vector<STransportDone> Done() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDone;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return static_cast<int>(m_vDone.size());
  }
  // The single result; 1 (never a result code) when there was not exactly one.
  int OnlyResult() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDone.size() == 1 ? m_vDone[0].iError : 1;
  }

 private:
  std::mutex m_mtx;
  std::vector<STransportDone> m_vDone;
  std::function<void(const void*)> m_reaction;
};

}  // namespace vrxtest
