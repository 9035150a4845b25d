// Test support for the hardware watchdog: a board context of a given
// hardware version whose GPIO registers keep each pin write with the time
// of a test clock, and clocks for the watchdog's own waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/RevarazCaptureDevice.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "platform/GpioLayouts.h"
#include "platform/PhysicalRegisters.h"
#include "support/core/hand_clock.h"

namespace vrxtest {

// A clock whose waits take no real time: each one moves the clock by its
// full length. Once iFreeWaits waits have passed, a wait lasts until its
// event is signalled, so a pulse thread parks there until it is stopped.
class CSteppingClock : public ISchedulerClock {
 public:
  explicit CSteppingClock(int iFreeWaits) : m_iFreeWaits(iFreeWaits) {}
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void WaitForEvent(CWinEvent& evWait, long long llMicroseconds) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (static_cast<int>(m_vWaits.size()) < m_iFreeWaits) {
        m_vWaits.push_back(llMicroseconds);
        m_llNow.fetch_add(llMicroseconds);
        return;
      }
      m_bParked = true;
    }
    (void)evWait.Wait(INFINITE_TIMEOUT);
  }
  // Every wait so far, in microseconds, in order.
  std::vector<long long> Waits() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vWaits;
  }
  bool Parked() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_bParked;
  }

 private:
  const int m_iFreeWaits;
  std::atomic<long long> m_llNow{1000000};
  std::mutex m_mtx;
  std::vector<long long> m_vWaits;
  bool m_bParked = false;
};

// One pin write: the clock's time, the pin and the level written.
struct SPinWrite {
  long long llTime;
  int iPin;
  int iLevel;
  bool operator==(const SPinWrite& o) const { return llTime == o.llTime && iPin == o.iPin && iLevel == o.iLevel; }
};

// The GPIO registers of layout 0: the words in a map; writes to a bank's set
// and clear registers are kept as pin writes with the clock's time.
class CPinWritesRegisters final : public IPhysicalRegisters {
 public:
  struct SLog {
    std::mutex mtx;
    std::map<uint32_t, uint32_t> mapWords;
    std::vector<SPinWrite> vWrites;
  };
  CPinWritesRegisters(std::shared_ptr<SLog> pLog, ISchedulerClock* pClock)
      : m_pLog(std::move(pLog)), m_pClock(pClock) {}
  bool IsOpen() const override { return true; }
  uint32_t ReadDWord(uint32_t dwAddress) override {
    std::lock_guard<std::mutex> lock(m_pLog->mtx);
    auto it = m_pLog->mapWords.find(dwAddress);
    return it == m_pLog->mapWords.end() ? 0 : it->second;
  }
  void WriteDWord(uint32_t dwAddress, uint32_t dwValue) override {
    const plat::SGpioRegisterLayout* pLayout = plat::GetGpioRegisterLayout(plat::GPIO_LAYOUT_DM365);
    std::lock_guard<std::mutex> lock(m_pLog->mtx);
    m_pLog->mapWords[dwAddress] = dwValue;
    for (int iBank = 0; iBank < plat::kGpioBankCount; ++iBank) {
      const uint32_t dwBase = pLayout->m_adwBankBase[iBank];
      const bool bSet = dwAddress == dwBase + pLayout->m_dwSetData;
      if (!bSet && dwAddress != dwBase + pLayout->m_dwClearData) continue;
      for (int iBit = 0; iBit < plat::kGpioPinsPerBank; ++iBit)
        if (dwValue & (1u << iBit))
          m_pLog->vWrites.push_back({m_pClock->GetMonotonicMicroseconds(), iBank * plat::kGpioPinsPerBank + iBit,
                                     bSet ? 1 : 0});
    }
  }

 private:
  std::shared_ptr<SLog> m_pLog;
  ISchedulerClock* m_pClock;
};

// The board of one hardware version as the watchdog sees it.
class CWatchdogBoard : public ICommonContext {
 public:
  CWatchdogBoard(int iHWVer, ISchedulerClock* pClock, IScheduler* pScheduler = nullptr)
      : m_pLog(std::make_shared<CPinWritesRegisters::SLog>()),
        m_gpio(std::make_unique<CPinWritesRegisters>(m_pLog, pClock)),
        m_pScheduler(pScheduler) {
    m_hardware.SetHWVer(iHWVer);
    m_gpio.SetRegisterLayout(m_hardware.GetPlatformIndex());
  }
  CHardwareContext* GetHardwareContext() override { return &m_hardware; }
  CGpio* GetGPIO() override { return &m_gpio; }
  IScheduler* GetScheduler() override { return m_pScheduler; }

  std::vector<SPinWrite> Writes() {
    std::lock_guard<std::mutex> lock(m_pLog->mtx);
    return m_pLog->vWrites;
  }
  // The writes of one pin.
  std::vector<SPinWrite> WritesOf(int iPin) {
    std::vector<SPinWrite> v;
    for (const SPinWrite& w : Writes())
      if (w.iPin == iPin) v.push_back(w);
    return v;
  }

 private:
  std::shared_ptr<CPinWritesRegisters::SLog> m_pLog;
  CHardwareContext m_hardware;
  CGpio m_gpio;
  IScheduler* m_pScheduler;
};

}  // namespace vrxtest
