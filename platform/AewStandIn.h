// The statistics stand-in: sums the windows of a colour-filter model of the
// camera stand-in's last frame, as the front end's AEW engine sums the raw
// sensor samples.
//
// Model: each 2 x 2 pixel cell of the frame is a colour-filter cell whose
// four positions (top-left, top-right, bottom-left, bottom-right; words 0..3
// of a window) sample one colour of the pixel at that position, turned from
// full-range YCbCr back to RGB and scaled to 10 bits: green, blue, red,
// green, or red, green, green, blue when the sensor named in
// "/sys/bus/i2c/devices/1-0048/name" under the unit root is the "mt9p011".
// Window (i, j) covers width x height pixels from (horizontal start +
// 2 x width x i, vertical start + 2 x height x j), a window and a gap of its
// size in turn; within it every increment-th cell across and down is summed.
// Each sum is shifted right by the record's shift and kept to 16 bits;
// words 4..7 are 0. Pixels outside the frame add nothing.
//
// Reads give the statistics of the last frame published (the same again
// until another comes; EAGAIN before the first); a read shorter than the
// buffer gets its first bytes. A configuration while enabled is refused
// (EBUSY), and so is a read while disabled (EINVAL).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/Locks.h"
#include "platform/AewAccess.h"
#include "platform/StandInPicture.h"

namespace plat {

struct SAewConfiguration {
  uint32_t uOutputFormat = 0;
  uint32_t uShift = 0;
  int iWindowWidth = 0, iWindowHeight = 0;
  int iHorizontalStart = 0, iVerticalStart = 0;
  int iHorizontalCount = 0, iVerticalCount = 0;
  int iHorizontalIncrement = 0, iVerticalIncrement = 0;
};

// Reads the driver's 64-byte record; false when a field is out of the
// engine's range (then nothing is changed).
bool ParseAewConfiguration(const uint8_t* pRecord, SAewConfiguration& rConfiguration);

// The statistics buffer of one frame under one configuration.
std::vector<uint8_t> ComputeAewStatistics(const CStandInLastFrame::SFrame& rFrame,
                                          const SAewConfiguration& rConfiguration, bool bMt9p011);

class CAewStandIn : public IAewAccess {
 public:
  // Null: the process's own last frame.
  explicit CAewStandIn(CStandInLastFrame* pLastFrame = nullptr);
  ~CAewStandIn() override;
  CAewStandIn(const CAewStandIn&) = delete;
  CAewStandIn& operator=(const CAewStandIn&) = delete;

  int Open(const char* szDevicePath, int iFlags) override;
  int Close(int iFd) override;
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override;
  ssize_t Read(int iFd, void* pBuffer, size_t uCount) override;

 private:
  struct SOpenFile {
    bool bConfigured = false;
    bool bEnabled = false;
    bool bMt9p011 = false;
    SAewConfiguration sConfiguration;
  };

  CStandInLastFrame* const m_pLastFrame;
  CMutualExclusion m_mtx;
  std::map<int, SOpenFile> m_mapFiles GUARDED_BY(m_mtx);
};

}  // namespace plat
