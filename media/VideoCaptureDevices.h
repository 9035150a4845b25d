// The V4L2 capture nodes found on the board: what each offers (inputs,
// the pixel format chosen for capture, its discrete sizes and frame rates)
// and the choice of the one the unit captures from. All calls go through
// IV4L2Access.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/CaptureDeviceConfiguration.h"

class IV4L2Access;

// One discrete frame size with the whole frame rates it offers.
struct SVideoDeviceFrameProps {
  int m_iWidth = 0;
  int m_iHeight = 0;
  std::vector<int> m_vFrameRates;  // frames per second
};
using CVideoDeviceFrameSizesVector = std::vector<SVideoDeviceFrameProps>;

// One detected capture node.
struct SVideoDeviceProps {
  int m_iIndex = -1;  // N of "/dev/video%d"
  int m_iNumInputs = 0;
  int m_iFD = -1;     // open descriptor, -1 once closed
  char m_szPath[32] = {};
  v4l2_capability m_Capabilities = {};
  bool m_bTargetFormatFound = false;
  bool m_bCompatibleFormatFound = false;
  bool m_bHasFrameIntervals = false;
  uint32_t m_uPixelFormat = 0;  // chosen for capture
  CVideoDeviceFrameSizesVector m_vFrameSizes;
};
using CVideoDevicePropsVector = std::vector<SVideoDeviceProps>;

namespace mu {

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr uint32_t FOURCC_NV12 = FourCC('N', 'V', '1', '2');
constexpr uint32_t FOURCC_NV16 = FourCC('N', 'V', '1', '6');
constexpr uint32_t FOURCC_YUYV = FourCC('Y', 'U', 'Y', 'V');
constexpr uint32_t FOURCC_UYVY = FourCC('U', 'Y', 'V', 'Y');

// The four characters and a terminating zero.
void FourCCText(uint32_t uFourCC, char szText[5]);

// Bytes of one frame: 3/2 per pixel for NV12, 2 for NV16, YUYV and UYVY,
// 1 otherwise (64-bit so that no driver-given size overflows).
int64_t GetFormatSize(uint32_t uPixelFormat, int iWidth, int iHeight);

// The largest frame the capture buffers take; bigger discrete sizes are
// dropped at detection.
constexpr int64_t MAX_CAPTURE_FRAME_BYTES = 3840000;

// Opens "/dev/video0", "/dev/video1", ... until one cannot be opened and
// keeps every node that captures, streams, has inputs and offers
// uTargetFormat or a format convertible to it; the kept ones stay open.
CVideoDevicePropsVector DetectCaptureDevices(IV4L2Access& access, uint32_t uTargetFormat);

// The index of the device whose largest discrete size has the largest area
// (the earlier one on equal areas); device 0 when none has sizes; -1 when
// the list is empty.
int SelectCaptureDevice(const CVideoDevicePropsVector& vDevices);

// Closes every device but the selected one and marks it closed.
void CloseUnusedCaptureDevices(IV4L2Access& access, CVideoDevicePropsVector& vDevices,
                               int iSelected);

// The sizes offered for a device without discrete sizes (an analogue
// decoder); the HD rows only with the HD capacity.
std::vector<CCaptureDeviceConfiguration::SImageSize> GetStandardImageSizes(bool bHDCapacity);

}  // namespace mu
