// The unit's own automatic exposure and white balance for a raw image
// sensor: reads the front end's auto-exposure/white-balance statistics,
// takes the median green, red and blue over all windows, and nudges the
// sensor's gain and red and blue balance until the green median sits in
// 4..6 and red and blue no longer exceed green. Runs on its own thread,
// "Video Sensor Color Statistics", one statistics cycle every 300 ms.
//
// The capture object creates it, sets its gain controller, hands it the
// frame size of channel 0 and starts and stops it around each
// reconfiguration. Every text goes to standard output (or the output given
// at construction), never to the text logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "media/ColorGainController.h"
#include "platform/AewAccess.h"

// The statistics engine's configuration record (64 bytes, little-endian)
// for a frame, with the window counts it asks for.
struct SLightAdjustmentConfiguration {
  uint8_t aRecord[plat::AEW_CONFIGURATION_SIZE];
  int iHorizontalWindows;
  int iVerticalWindows;
};

class CLightAdjustment : public virtual ISticky {
 public:
  using TOutput = std::function<void(const std::string&)>;

  // Null output: standard output. The statistics node is reached through
  // plat::GetAewAccess() as it is at construction. Create through
  // AutoDeleteThreadObjectImpl<CLightAdjustment>.
  explicit CLightAdjustment(TOutput fnOutput = nullptr);
  ~CLightAdjustment() override;
  CLightAdjustment(const CLightAdjustment&) = delete;
  CLightAdjustment& operator=(const CLightAdjustment&) = delete;

  // The capture object, not owned; set before Start.
  void SetGainController(IColorGainController* pController) { m_pGainController.store(pController); }
  // The frame size of channel 0; a new size reconfigures the engine.
  void SetFrameParams(int iWidth, int iHeight);
  void Start();
  void Stop();

  // Waits up to ulMilliseconds for the statistics thread to end after Stop;
  // true when no thread runs.
  bool WaitForThreadEnd(unsigned long ulMilliseconds);

  // One statistics cycle as the thread runs it; the thread is its only
  // caller while it runs.
  void InspectHardwareSensorStatistics();

  // The arithmetic of one step; true when the value changed.
  static bool ChangeGain(int& iGain, int iGreenMedian);
  static bool ChangeColorGain(int& iBalance, int iColorMedian, int iGreenMedian);
  static SLightAdjustmentConfiguration Configure(int iWidth, int iHeight);

  static constexpr int MAX_GAIN = 141312;  // 0x22800
  static constexpr int MAX_BALANCE = 4095;

 private:
  void StatisticsThreadMain(void* pArgument);
  void HandleStatisticsBuffer();
  void EnableAEW();
  void DisableAEW();
  void Print(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

  const TOutput m_fnOutput;
  IAewAccess* const m_pAew;
  const bool m_bMt9p011;

  // Handed over by the capture object's thread.
  CMutualExclusion m_mtxFrame;
  int m_iWidth GUARDED_BY(m_mtxFrame) = 0;
  int m_iHeight GUARDED_BY(m_mtxFrame) = 0;
  std::atomic<bool> m_bFrameParamsChanged{false};
  std::atomic<IColorGainController*> m_pGainController{nullptr};

  // Start, Stop and the thread's end agree under this lock on whether a
  // thread runs.
  CMutualExclusion m_mtxThread;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bThreadStarted{false};
  CWinEvent m_evStop;
  CWinEvent m_evThreadEnded;
  CSimpleThreadDelegate<CLightAdjustment> m_Thread;

  // The statistics thread's own.
  int m_iStatisticsFD = -1;
  bool m_bStatisticsEnabled = false;
  bool m_bGainsRead = false;
  int m_iGain = 0;
  int m_iBlueBalance = 0;
  int m_iRedBalance = 0;
  int m_iHorizontalWindows = 0;
  int m_iVerticalWindows = 0;
  uint32_t m_uLastChecksum = 0;
  std::vector<uint8_t> m_vecStatistics;
  std::vector<uint16_t> m_vecSort;
};
