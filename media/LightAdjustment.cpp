// Light adjustment from the sensor statistics (see LightAdjustment.h).
#include "media/LightAdjustment.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/FunctionState.h"
#include "core/UnitPaths.h"

namespace {

// Runs a feedback loop on an image sensor's gain and colour balance. A thread periodically reads
// colour sums per window from the statistics device, reduces them to one median per colour and
// corrects the gain; red and blue are corrected only in a cycle that left the gain alone. The
// frame size comes from another thread through a lock and a flag, and makes the next cycle
// reconfigure the engine before it reads. Start and the ending thread settle under a shared lock
// whether the old thread goes on or a new one is launched.
const char* const STATISTICS_DEVICE = "/dev/dm365_aew";
const char* const SENSOR_NAME_FILE = "/sys/bus/i2c/devices/1-0048/name";
const unsigned long STATISTICS_PERIOD_MS = 300;

// Compares the whole content, newline included. Up to 15 bytes are read, so a longer name with the
// same beginning does not match, and a file that cannot be opened counts as a different sensor.
bool SensorIsMt9p011() {
  std::ifstream in(mu::UnitPath(SENSOR_NAME_FILE), std::ios::binary);
  if (!in) return false;
  char szName[16] = {};
  in.read(szName, sizeof szName - 1);
  return std::string(szName, static_cast<size_t>(in.gcount())) == "mt9p011\n";
}

// Writes the lowest byte first whatever the processor's byte order or the alignment of p: 640,
// which is 0x280, becomes 80 02 00 00.
void PutLE32(uint8_t* p, uint32_t u) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Low byte first: the bytes 0x34 0x12 give 0x1234.
uint16_t Word(const uint8_t* pWindow, int iWord) {
  return static_cast<uint16_t>(pWindow[2 * iWord] | pWindow[2 * iWord + 1] << 8);
}

}  // namespace

CLightAdjustment::CLightAdjustment(TOutput fnOutput)
    : m_fnOutput(std::move(fnOutput)),
      m_pAew(plat::GetAewAccess()),
      m_bMt9p011(SensorIsMt9p011()),
      m_Thread(this, &CLightAdjustment::StatisticsThreadMain) {
  // No thread exists yet, so the event starts out in the ended state; Start resets it.
  m_evThreadEnded.Signal();
}

CLightAdjustment::~CLightAdjustment() {
  // The thread holds a reference from Start until its last statement, so it cannot still be using
  // the descriptor here.
  if (m_iStatisticsFD >= 0) m_pAew->Close(m_iStatisticsFD);
}

void CLightAdjustment::Print(const char* szFormat, ...) {
  char szText[256];
  va_list args;
  va_start(args, szFormat);
  // Text beyond 255 characters is cut.
  vsnprintf(szText, sizeof szText, szFormat, args);
  va_end(args);
  if (m_fnOutput) {
    m_fnOutput(szText);
    return;
  }
  fputs(szText, stdout);
  fflush(stdout);
}

void CLightAdjustment::SetFrameParams(int iWidth, int iHeight) {
  CMutexProtection lock(m_mtxFrame);
  // Repeating the same size must not make the engine stop and be configured again.
  if (iWidth == m_iWidth && iHeight == m_iHeight) return;
  m_iWidth = iWidth;
  m_iHeight = iHeight;
  m_bFrameParamsChanged.store(true);
}

void CLightAdjustment::Start() {
  bool bGiveBack = false;
  {
    CMutexProtection lock(m_mtxThread);
    if (m_bRunning.load()) return;
    m_bRunning.store(true);
    // A thread that has not ended yet keeps running (it checks the flag
    // under this lock before it ends).
    if (m_bThreadStarted.load()) return;
    // Reset before the thread exists: a leftover stop signal would cut its first wait short, and a
    // leftover end signal would let WaitForThreadEnd return while it runs.
    m_evStop.Reset();
    m_evThreadEnded.Reset();
    m_bThreadStarted.store(true);
    // The thread's reference, taken before it runs so the object cannot go
    // while it starts.
    AddRef();
    if (!m_Thread.StartThread("Video Sensor Color Statistics", nullptr, nullptr)) {
      m_bThreadStarted.store(false);
      m_evThreadEnded.Signal();
      bGiveBack = true;
    }
  }
  // Given back after the lock's scope has closed, because the last release may destroy the object
  // together with that mutex.
  if (bGiveBack) Release();
}

void CLightAdjustment::Stop() {
  Print("Light adjustment - Stop\r");
  // The flag goes first. In the other order the thread could wake, find itself still running,
  // reset the event and sleep for another full period. Stop does not wait for the thread;
  // WaitForThreadEnd does.
  m_bRunning.store(false);
  m_evStop.Signal();
}

bool CLightAdjustment::WaitForThreadEnd(unsigned long ulMilliseconds) {
  if (!m_bThreadStarted.load()) return true;
  return m_evThreadEnded.Wait(ulMilliseconds);
}

void CLightAdjustment::StatisticsThreadMain(void*) {
  FUNC_STATE_ENTRY("LA::STM");
  for (;;) {
    while (m_bRunning.load()) {
      InspectHardwareSensorStatistics();
      // Woken early by Stop: the next wait waits again.
      if (m_evStop.Wait(STATISTICS_PERIOD_MS)) m_evStop.Reset();
    }
    // Done before taking the lock, so Start is not held up by the device. If the thread is started
    // again, the next cycle enables the engine once more.
    DisableAEW();
    // Held only within the loop body: break releases it before the signal and the Release below.
    CMutexProtection lock(m_mtxThread);
    if (m_bRunning.load()) continue;  // started again before this thread ended
    m_bThreadStarted.store(false);
    break;
  }
  // Must come before Release, which may destroy the object and this event with it.
  m_evThreadEnded.Signal();
  Release();
}

SLightAdjustmentConfiguration CLightAdjustment::Configure(int iWidth, int iHeight) {
  SLightAdjustmentConfiguration s;
  // Bytes 9 to 11 are not written below and keep this zero.
  memset(s.aRecord, 0, sizeof s.aRecord);
  // One window per full 128 pixels, with the rest split evenly to centre the grid. 1280 by 720
  // gives 10 by 5 windows; nothing is left across and 80 lines are left down, so the start offsets
  // are 0 and 40. A negative size gives no windows.
  s.iHorizontalWindows = std::max(0, iWidth) / 128;
  s.iVerticalWindows = std::max(0, iHeight) / 128;
  uint8_t* p = s.aRecord;
  PutLE32(p + 0, 0);    // A-law off
  PutLE32(p + 4, 2);    // sums only
  p[8] = 15;            // right shift of the sums
  PutLE32(p + 12, 640); // saturation limit
  PutLE32(p + 16, 0);   // median filter off
  PutLE32(p + 20, 0);
  PutLE32(p + 24, 64);  // window width
  PutLE32(p + 28, 64);  // window height
  PutLE32(p + 32, static_cast<uint32_t>((iWidth - 128 * s.iHorizontalWindows) / 2));
  PutLE32(p + 36, static_cast<uint32_t>((iHeight - 128 * s.iVerticalWindows) / 2));
  PutLE32(p + 40, static_cast<uint32_t>(s.iHorizontalWindows));
  PutLE32(p + 44, static_cast<uint32_t>(s.iVerticalWindows));
  PutLE32(p + 48, 2);   // sampling increments
  PutLE32(p + 52, 2);
  PutLE32(p + 56, 64);  // black window height
  PutLE32(p + 60, 0);
  return s;
}

void CLightAdjustment::EnableAEW() {
  FUNC_STATE_ENTRY("LA::EnAEW");
  if (m_bStatisticsEnabled || m_iStatisticsFD < 0) return;
  if (m_pAew->Ioctl(m_iStatisticsFD, plat::AEW_ENABLE, nullptr) < 0) {
    // Saved at once, since the output done by Print may change errno.
    const int iError = errno;
    Print("Failed to enable aew: %d %s\r\n", iError, strerror(iError));
    return;
  }
  // Set only on success, so after a failure the next cycle tries to enable the engine again.
  m_bStatisticsEnabled = true;
}

void CLightAdjustment::DisableAEW() {
  FUNC_STATE_ENTRY("LA::DisAEW");
  if (!m_bStatisticsEnabled || m_iStatisticsFD < 0) return;
  if (m_pAew->Ioctl(m_iStatisticsFD, plat::AEW_DISABLE, nullptr) < 0) {
    const int iError = errno;
    Print("Failed to disable aew: %d %s\r\n", iError, strerror(iError));
    return;
  }
  m_bStatisticsEnabled = false;
}

void CLightAdjustment::InspectHardwareSensorStatistics() {
  FUNC_STATE_ENTRY("LA::IHSS");
  const char* szState = "open file";
  FUNC_STATE_PARAM(szState);
  int iHzIndex = 0, iVtIndex = 0;
  FUNC_STATE_PARAM(iHzIndex);
  FUNC_STATE_PARAM(iVtIndex);
  // Opened by the first cycle and kept until destruction, across Stop and Start. A failed open is
  // tried again in the next cycle.
  if (m_iStatisticsFD < 0) {
    m_iStatisticsFD = m_pAew->Open(STATISTICS_DEVICE, O_RDWR);
    if (m_iStatisticsFD < 0) {
      const int iError = errno;
      Print("Failed to open statistics interface %s: %d %s.\r\n", STATISTICS_DEVICE, iError, strerror(iError));
      return;
    }
  }
  // The flag is cleared before the size is read. A size set in between is picked up now and
  // configured once more next cycle, whereas clearing afterwards could lose it.
  if (m_bFrameParamsChanged.exchange(false)) {
    szState = "configure";
    // The engine is turned off while its parameters change; the enable step further down turns it
    // on again.
    DisableAEW();
    int iWidth, iHeight;
    {
      // Copies the pair under the lock so that width and height belong together, and lets go
      // before the slow device calls.
      CMutexProtection lock(m_mtxFrame);
      iWidth = m_iWidth;
      iHeight = m_iHeight;
    }
    SLightAdjustmentConfiguration sConfiguration = Configure(iWidth, iHeight);
    m_iHorizontalWindows = sConfiguration.iHorizontalWindows;
    m_iVerticalWindows = sConfiguration.iVerticalWindows;
    iHzIndex = m_iHorizontalWindows;
    iVtIndex = m_iVerticalWindows;
    szState = "set parameters";
    if (m_pAew->Ioctl(m_iStatisticsFD, plat::AEW_S_PARAM, sConfiguration.aRecord) < 0) {
      const int iError = errno;
      Print("Failed to set aew parameters: %d %s\r\n", iError, strerror(iError));
      // Tried again next cycle: reading with windows the engine was never
      // given would only fail.
      m_bFrameParamsChanged.store(true);
      return;
    }
  }
  if (!m_bStatisticsEnabled) {
    EnableAEW();
    if (!m_bStatisticsEnabled) return;
  }
  szState = "resize buffer";
  const size_t uSize = static_cast<size_t>(m_iHorizontalWindows) * static_cast<size_t>(m_iVerticalWindows) *
                       plat::AEW_WINDOW_BYTES;
  m_vecStatistics.resize(uSize);
  szState = "read buffer";
  // A read that returns 0 does not set errno, and the text below would otherwise show an old
  // error.
  errno = 0;
  const ssize_t n = m_pAew->Read(m_iStatisticsFD, m_vecStatistics.data(), uSize);
  if (n <= 0) {
    szState = "read error";
    const int iError = errno;
    Print("Failed to read %d bytes from aew: %d %s\r\n", static_cast<int>(uSize), iError, strerror(iError));
    return;
  }
  // The windows at the end would hold old or zero values and distort the medians, so the whole
  // cycle is dropped.
  if (static_cast<size_t>(n) < uSize) {
    szState = "partial read";
    Print("Invalid read size %d when reading %d bytes from aew.\r\n", static_cast<int>(n), static_cast<int>(uSize));
    return;
  }
  const uint32_t uChecksum =
      static_cast<uint32_t>(crc32(0L, m_vecStatistics.data(), static_cast<uInt>(uSize)));
  // Equal data only adds a text; the statistics are handled in both cases.
  if (uChecksum == m_uLastChecksum) {
    Print("Similar AEW buffer CRC!\r");
  } else {
    m_uLastChecksum = uChecksum;
  }
  HandleStatisticsBuffer();
}

void CLightAdjustment::HandleStatisticsBuffer() {
  FUNC_STATE_ENTRY("LA::HSB");
  IColorGainController* pController = m_pGainController.load();
  // The sensor's values are read once, from the first controller able to give its gain; no
  // adjustment happens before that. Afterwards the members stand for the current settings, and
  // each step starts from them.
  if (!m_bGainsRead) {
    if (!pController || !pController->GetGainValue(m_iGain)) {
      Print("Cannot get gain value.\r");
      return;
    }
    pController->GetBlueBalanceValue(m_iBlueBalance);
    pController->GetRedBalanceValue(m_iRedBalance);
    m_bGainsRead = true;
  }
  const size_t uWindows = static_cast<size_t>(m_iHorizontalWindows) * static_cast<size_t>(m_iVerticalWindows);
  // Also protects Median, which would otherwise index an empty vector.
  if (uWindows == 0 || m_vecStatistics.size() < uWindows * plat::AEW_WINDOW_BYTES) return;
  // Words of each colour: green twice per window, red and blue once.
  const int iGreenA = m_bMt9p011 ? 1 : 0, iGreenB = m_bMt9p011 ? 2 : 3;
  // The four words follow the sensor's colour pattern: red, green, green, blue on the mt9p011, and
  // green, blue, red, green on others.
  const int iRed = m_bMt9p011 ? 0 : 2, iBlue = m_bMt9p011 ? 3 : 1;
  // Gathers the given words of every window and returns the value at uIndex in sorted order. The
  // index must be below the number gathered: 50 windows give 100 green values with index 50, and
  // 50 red values with index 25, the upper of the two middle ones.
  auto Median = [&](std::initializer_list<int> words, size_t uIndex) {
    m_vecSort.clear();
    for (size_t w = 0; w < uWindows; ++w) {
      for (int iWord : words) m_vecSort.push_back(Word(m_vecStatistics.data() + w * plat::AEW_WINDOW_BYTES, iWord));
    }
    // Puts just the wanted element in its sorted place, which is cheaper than a full sort and
    // enough here.
    std::nth_element(m_vecSort.begin(), m_vecSort.begin() + static_cast<ptrdiff_t>(uIndex), m_vecSort.end());
    return static_cast<int>(m_vecSort[uIndex]);
  };
  const int iGreenMedian = Median({iGreenA, iGreenB}, uWindows);
  const int iRedMedian = Median({iRed}, uWindows / 2);
  const int iBlueMedian = Median({iBlue}, uWindows / 2);

  const int iOldGain = m_iGain;
  // The gain goes first and ends the cycle when it changes. Red and blue are judged against green,
  // whose level the new gain moves, so they wait for fresh statistics.
  if (ChangeGain(m_iGain, iGreenMedian)) {
    Print("Green %d %d->%d\r\n", iGreenMedian, iOldGain, m_iGain);
    if (pController) pController->SetGainValue(m_iGain);
    return;
  }
  bool bChanged = false;
  const int iOldRed = m_iRedBalance;
  if (ChangeColorGain(m_iRedBalance, iRedMedian, iGreenMedian)) {
    Print("Red %d (%d) %d->%d\r\n", iRedMedian, iGreenMedian, iOldRed, m_iRedBalance);
    if (pController) pController->SetRedBalanceValue(m_iRedBalance);
    bChanged = true;
  }
  const int iOldBlue = m_iBlueBalance;
  if (ChangeColorGain(m_iBlueBalance, iBlueMedian, iGreenMedian)) {
    Print("Blue %d (%d) %d->%d\r\n", iBlueMedian, iGreenMedian, iOldBlue, m_iBlueBalance);
    if (pController) pController->SetBlueBalanceValue(m_iBlueBalance);
    bChanged = true;
  }
  if (!bChanged) {
    Print("Medians Green:%d Red:%d Blue:%d\r\nGains Gain:%d Red:%d Blue:%d\r\n", iGreenMedian, iRedMedian,
          iBlueMedian, m_iGain, m_iRedBalance, m_iBlueBalance);
  }
}

// Scales the gain by 5 / median, aiming at the middle of the accepted band 4..6. From 100, a
// median of 2 gives 250 and one of 10 gives 50; a median of 0 cannot be divided by, so the gain
// doubles to 200.
bool CLightAdjustment::ChangeGain(int& iGain, int iGreenMedian) {
  // 64 bits keep the multiplications from overflowing whatever gain the controller reported.
  const int64_t llGain = iGain;
  int64_t llNew;
  if (iGreenMedian <= 3) {
    // Too dark.
    if (llGain >= MAX_GAIN) return false;
    // Small gains climb by 1 because scaling could stall: 0 stays 0, and 1 at median 3 gives 5 / 3
    // = 1.
    if (llGain <= 1) {
      // A gain read below 0 starts from 0 rather than doubling away.
      llNew = std::max<int64_t>(llGain, 0) + 1;
    } else {
      llNew = iGreenMedian <= 0 ? llGain * 2 : llGain * 5 / iGreenMedian;
      llNew = std::min<int64_t>(llNew, MAX_GAIN);
    }
  } else if (iGreenMedian <= 6) {
    return false;
  } else {
    // Too bright.
    if (llGain <= 0) return false;
    // Division drops the remainder and may reach 0, as gain 1 does at median 7; the dark branch
    // climbs from there again.
    llNew = std::max<int64_t>(llGain * 5 / iGreenMedian, 0);
  }
  if (llNew == llGain) return false;
  iGain = static_cast<int>(llNew);
  return true;
}

// Raises a balance only if its colour is both at most 3 and below green, and lowers it whenever
// the colour exceeds green. A colour of 4 or more that is not above green stays as it is. With
// green 5 and balance 100, a colour of 2 gives 250 and one of 8 gives 62.
bool CLightAdjustment::ChangeColorGain(int& iBalance, int iColorMedian, int iGreenMedian) {
  const int64_t llBalance = iBalance;
  int64_t llNew;
  if (iColorMedian <= 3 && iColorMedian < iGreenMedian) {
    if (llBalance > MAX_BALANCE - 1) return false;
    if (llBalance <= 1) {
      llNew = std::max<int64_t>(llBalance, 0) + 1;
    } else {
      llNew = iColorMedian <= 0 ? llBalance * 2 : static_cast<int64_t>(iGreenMedian) * llBalance / iColorMedian;
      llNew = std::min<int64_t>(llNew, MAX_BALANCE);
    }
  } else if (iColorMedian > iGreenMedian && llBalance > 0) {
    llNew = std::max<int64_t>(static_cast<int64_t>(iGreenMedian) * llBalance / iColorMedian, 0);
  } else {
    return false;
  }
  // Truncation can cancel a step: balance 2 with colour 3 and green 4 gives 8 / 3 = 2, reported as
  // no change so the sensor is not written.
  if (llNew == llBalance) return false;
  iBalance = static_cast<int>(llNew);
  return true;
}
