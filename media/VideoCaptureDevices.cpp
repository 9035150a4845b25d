// Detection and choice of the V4L2 capture node.
#include "media/VideoCaptureDevices.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "media/EdmaResizer.h"
#include "platform/V4L2Access.h"

namespace {

// The resizer takes formats as text, so both codes are spelled out first; five bytes hold the four
// characters and the zero that FourCCText appends.
bool IsConvertibleFormat(uint32_t uSource, uint32_t uTarget) {
  char szSource[5], szTarget[5];
  mu::FourCCText(uSource, szSource);
  mu::FourCCText(uTarget, szTarget);
  return CEdmaResizer::IsConvertibleFormat(szSource, szTarget);
}

// A driver that offers an absurd range must not make the list endless.
constexpr int MAX_RATES_PER_SIZE = 240;

// Turns a range of frame intervals into whole rates. Intervals are seconds per frame, so the
// longest one gives the lowest rate and the list grows upwards from there. The starting rate is
// cut to a whole number while the upper limit stays fractional: a shortest interval of 1001/30000
// gives 29.97, which still admits 29.
void AddRateRange(std::vector<int>& vRates, const v4l2_fract& fastest, const v4l2_fract& slowest,
                  int iStep) {
  // A zero numerator would make the integer division below undefined, so such a range adds
  // nothing.
  if (slowest.numerator == 0 || fastest.numerator == 0) return;
  const double dHighest = static_cast<double>(fastest.denominator) / fastest.numerator;
  // A step under 1 would leave the loop standing still. A driver step of 2/1 seconds, for
  // instance, arrives here as 1 / 2 = 0.
  if (iStep < 1) iStep = 1;
  // The size limit counts what the list already holds, so discrete rates added earlier use up the
  // same allowance.
  for (long long llRate = slowest.denominator / slowest.numerator;
       static_cast<double>(llRate) < dHighest && vRates.size() < MAX_RATES_PER_SIZE; llRate += iStep) {
    vRates.push_back(static_cast<int>(llRate));
  }
}

// Frame rates of one size; sets bHasIntervals when one enumeration succeeded.
void EnumerateFrameRates(IV4L2Access& access, SVideoDeviceProps& props, SVideoDeviceFrameProps& size) {
  for (uint32_t uIndex = 0; size.m_vFrameRates.size() < MAX_RATES_PER_SIZE; ++uIndex) {
    // The request is zeroed on every pass because the driver writes its answer into it and V4L2
    // wants the reserved fields to be zero.
    v4l2_frmivalenum ival = {};
    ival.index = uIndex;
    ival.pixel_format = props.m_uPixelFormat;
    ival.width = static_cast<uint32_t>(size.m_iWidth);
    ival.height = static_cast<uint32_t>(size.m_iHeight);
    if (access.Ioctl(props.m_iFD, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) {
      // EINVAL is how V4L2 reports an index past the last entry, so this is the normal end and is
      // not logged.
      if (errno == EINVAL) return;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: Can't enumerate frame intervals - %s", props.m_szPath, strerror(errno));
      continue;
    }
    // Set before the entry is looked at, so an interval with a zero numerator still counts as an
    // answer even though it adds no rate.
    props.m_bHasFrameIntervals = true;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (ival.discrete.numerator != 0) {
        // An interval of 1/25 s becomes 25; 1001/30000 s is cut to 29.
        size.m_vFrameRates.push_back(static_cast<int>(ival.discrete.denominator / ival.discrete.numerator));
      }
    } else {
      int iStep = 1;
      // A continuous range keeps the step of 1, which lists whole rates one apart.
      if (ival.type == V4L2_FRMIVAL_TYPE_STEPWISE && ival.stepwise.step.numerator != 0) {
        iStep = static_cast<int>(ival.stepwise.step.denominator / ival.stepwise.step.numerator);
      }
      // In V4L2 the minimum interval is the shortest one and therefore the fastest rate, hence the
      // order of the arguments.
      AddRateRange(size.m_vFrameRates, ival.stepwise.min, ival.stepwise.max, iStep);
      return;  // a range describes every interval at once
    }
  }
}

// Needs an open descriptor and m_uPixelFormat already chosen, since drivers list sizes per format.
// Discrete sizes are the ones recorded; a continuous or stepwise answer is logged and leaves the
// list as it is, and SelectCaptureDevice copes with an empty list.
void EnumerateFrameSizes(IV4L2Access& access, SVideoDeviceProps& props) {
  for (uint32_t uIndex = 0;; ++uIndex) {
    v4l2_frmsizeenum fs = {};
    fs.index = uIndex;
    fs.pixel_format = props.m_uPixelFormat;
    if (access.Ioctl(props.m_iFD, VIDIOC_ENUM_FRAMESIZES, &fs) < 0) {
      if (errno == EINVAL) return;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: Can't enumerate frame size - %s", props.m_szPath, strerror(errno));
      // Errors other than EINVAL move on to the next index; this bound ends the loop for a driver
      // that keeps failing and never reports the end.
      if (uIndex > 1024) return;
      continue;
    }
    // One answer of this type, or of the stepwise type below, describes the whole range, so there
    // is no further index to ask for.
    if (fs.type == V4L2_FRMSIZE_TYPE_CONTINUOUS) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "  Step size: %d-%d X %d-%d", fs.stepwise.min_width, fs.stepwise.max_width,
          fs.stepwise.min_height, fs.stepwise.max_height);
      return;
    }
    if (fs.type == V4L2_FRMSIZE_TYPE_STEPWISE) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "  Step size: %d-(%d)-%d X %d-(%d)-%d", fs.stepwise.min_width,
          fs.stepwise.step_width, fs.stepwise.max_width, fs.stepwise.min_height, fs.stepwise.step_height,
          fs.stepwise.max_height);
      return;
    }
    SVideoDeviceFrameProps size;
    size.m_iWidth = static_cast<int>(fs.discrete.width);
    size.m_iHeight = static_cast<int>(fs.discrete.height);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Discrete size: %dx%d", size.m_iWidth, size.m_iHeight);
    // The size is worked out for the format chosen for capture. A 1600x1200 YUYV frame is exactly
    // 3840000 bytes and is kept; 1920x1088 takes 4177920 bytes in NV16 and is dropped, but 3133440
    // in NV12 and is kept.
    const int64_t llBytes = mu::GetFormatSize(props.m_uPixelFormat, size.m_iWidth, size.m_iHeight);
    // The sign tests also catch driver values too large for an int, which turn negative in the
    // casts above; two negative sides would otherwise multiply to a plausible positive size.
    if (llBytes > mu::MAX_CAPTURE_FRAME_BYTES || size.m_iWidth <= 0 || size.m_iHeight <= 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Format size (%lld) is bigger than maximal (%lld).", static_cast<long long>(llBytes),
          static_cast<long long>(mu::MAX_CAPTURE_FRAME_BYTES));
      continue;
    }
    // Rates are gathered first because push_back stores a copy of the size.
    EnumerateFrameRates(access, props, size);
    props.m_vFrameSizes.push_back(size);
  }
}

// Inputs, formats, sizes and standards of one open capture node; false when
// the node cannot serve (the caller closes it).
bool ExamineDevice(IV4L2Access& access, SVideoDeviceProps& props, uint32_t uTargetFormat) {
  // The checks run from cheap to detailed, and each failure returns at once with the descriptor
  // still open. The format loop must come before the size enumeration, which reads the format
  // chosen there.
  if (access.Ioctl(props.m_iFD, VIDIOC_QUERYCAP, &props.m_Capabilities) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: Can't query capabilities.", props.m_szPath);
    return false;
  }
  // The names are printed with %s below, so their last byte is forced to zero in case the driver
  // filled the whole array.
  props.m_Capabilities.driver[sizeof(props.m_Capabilities.driver) - 1] = 0;
  props.m_Capabilities.card[sizeof(props.m_Capabilities.card) - 1] = 0;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video device detection... Driver: %s ; Card: %s",
      reinterpret_cast<const char*>(props.m_Capabilities.driver),
      reinterpret_cast<const char*>(props.m_Capabilities.card));
  if ((props.m_Capabilities.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s is not a video capture device.", props.m_szPath);
    return false;
  }
  // Capture works with memory-mapped buffers that are queued and dequeued, which V4L2 offers only
  // with streaming i/o.
  if ((props.m_Capabilities.capabilities & V4L2_CAP_STREAMING) == 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video capture device does not support streaming i/o.");
    return false;
  }
  // Inputs: a failure other than the end goes on with the next index, up to
  // a bound a real decoder never reaches.
  for (uint32_t uIndex = 0; uIndex < 64; ++uIndex) {
    v4l2_input input = {};
    input.index = uIndex;
    if (access.Ioctl(props.m_iFD, VIDIOC_ENUMINPUT, &input) < 0) {
      if (errno == EINVAL) break;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Can't enumerate input %u - %s", uIndex, strerror(errno));
      continue;
    }
    input.name[sizeof(input.name) - 1] = 0;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Input %u: %s", uIndex, reinterpret_cast<const char*>(input.name));
    // Counts the inputs that answered, so failed indexes do not make a node look usable.
    ++props.m_iNumInputs;
  }
  if (props.m_iNumInputs == 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No video inputs!");
    return false;
  }
  for (uint32_t uIndex = 0; uIndex < 256; ++uIndex) {
    v4l2_fmtdesc fmt = {};
    fmt.index = uIndex;
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (access.Ioctl(props.m_iFD, VIDIOC_ENUM_FMT, &fmt) < 0) {
      if (errno == EINVAL) break;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Can't enumerate format %u", uIndex);
      continue;
    }
    fmt.description[sizeof(fmt.description) - 1] = 0;
    const uint32_t u = fmt.pixelformat;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Format %u: %c%c%c%c %s", uIndex, u & 0xFF, (u >> 8) & 0xFF, (u >> 16) & 0xFF,
        (u >> 24) & 0xFF, reinterpret_cast<const char*>(fmt.description));
    // An exact match wins over a convertible one in either order. With NV12 as the target and YUYV
    // convertible to it, a driver listing YUYV first has YUYV replaced when NV12 appears; one
    // listing NV12 first keeps it, because the branch below then sets its flag without touching
    // the format.
    if (u == uTargetFormat && !props.m_bTargetFormatFound) {
      props.m_bTargetFormatFound = true;
      props.m_uPixelFormat = u;
    } else if (!props.m_bCompatibleFormatFound && IsConvertibleFormat(u, uTargetFormat)) {
      props.m_bCompatibleFormatFound = true;
      if (!props.m_bTargetFormatFound) props.m_uPixelFormat = u;
    }
  }
  if (!props.m_bTargetFormatFound && !props.m_bCompatibleFormatFound) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Could not find target nor compatible format!");
    return false;
  }
  EnumerateFrameSizes(access, props);
  // Counted for the log message alone: a node without standards, such as a digital camera, is
  // still accepted.
  int iStandards = 0;
  for (uint32_t uIndex = 0; uIndex < 256; ++uIndex) {
    v4l2_standard std = {};
    std.index = uIndex;
    if (access.Ioctl(props.m_iFD, VIDIOC_ENUMSTD, &std) < 0) {
      if (errno == EINVAL) break;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: Can't enumerate standard - %s", props.m_szPath, strerror(errno));
      continue;
    }
    std.name[sizeof(std.name) - 1] = 0;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Standard #%u: 0x%016llX name:\"%s\"", uIndex,
        static_cast<unsigned long long>(std.id), reinterpret_cast<const char*>(std.name));
    ++iStandards;
  }
  if (iStandards == 0) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No v4l2 standards defined.");
  return true;
}

}  // namespace

namespace mu {

// The first character sits in the lowest byte, the same order FourCC packs them in, so the two are
// inverses.
void FourCCText(uint32_t uFourCC, char szText[5]) {
  for (int i = 0; i < 4; ++i) szText[i] = static_cast<char>((uFourCC >> (8 * i)) & 0xFF);
  szText[4] = 0;
}

int64_t GetFormatSize(uint32_t uPixelFormat, int iWidth, int iHeight) {
  // Widening one factor before multiplying makes the product 64-bit. 1280x720 gives 921600 pixels,
  // hence 1382400 bytes in NV12 and 1843200 in YUYV.
  const int64_t llPixels = static_cast<int64_t>(iWidth) * iHeight;
  if (uPixelFormat == FOURCC_NV12) return llPixels * 3 / 2;
  if (uPixelFormat == FOURCC_NV16 || uPixelFormat == FOURCC_YUYV || uPixelFormat == FOURCC_UYVY) {
    return llPixels * 2;
  }
  return llPixels;
}

// Nodes are tried in number order, and the first one that cannot be opened ends the search, so a
// gap in the numbering hides the nodes after it. A node that opens but is rejected does not end
// it.
CVideoDevicePropsVector DetectCaptureDevices(IV4L2Access& access, uint32_t uTargetFormat) {
  FUNC_STATE_ENTRY("VC::DetCaDevs");
  CVideoDevicePropsVector vDevices;
  for (int iIndex = 0;; ++iIndex) {
    SVideoDeviceProps props;
    props.m_iIndex = iIndex;
    snprintf(props.m_szPath, sizeof(props.m_szPath), "/dev/video%d", iIndex);
    props.m_iFD = access.Open(props.m_szPath, O_RDWR);
    if (props.m_iFD < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Cannot open %s: %d %s.", props.m_szPath, errno, strerror(errno));
      break;
    }
    if (!ExamineDevice(access, props, uTargetFormat)) {
      access.Close(props.m_iFD);
      continue;
    }
    // The stored copy carries the open descriptor. The structure has no destructor that closes it,
    // so the holder of the list has to, for example through CloseUnusedCaptureDevices.
    vDevices.push_back(props);
  }
  return vDevices;
}

int SelectCaptureDevice(const CVideoDevicePropsVector& vDevices) {
  FUNC_STATE_ENTRY("VC::SelCapDev");
  int iSelected = -1;
  int64_t llBestArea = 0;
  for (size_t i = 0; i < vDevices.size(); ++i) {
    for (const auto& size : vDevices[i].m_vFrameSizes) {
      const int64_t llArea = static_cast<int64_t>(size.m_iWidth) * size.m_iHeight;
      // The strict comparison keeps the earlier device on a tie. With 640x480 on device 0 (307200)
      // and 1280x720 on device 1 (921600), device 1 is chosen.
      if (llArea > llBestArea) {
        llBestArea = llArea;
        iSelected = static_cast<int>(i);
      }
    }
  }
  if (iSelected >= 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Selecting video device: %s", vDevices[static_cast<size_t>(iSelected)].m_szPath);
    return iSelected;
  }
  if (vDevices.empty()) return -1;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Selecting default video device: %s", vDevices[0].m_szPath);
  return 0;
}

// Entries stay in the list, so iSelected and other indexes remain valid. With iSelected at -1
// nothing matches and every open device is closed; a repeated call skips those already marked -1.
void CloseUnusedCaptureDevices(IV4L2Access& access, CVideoDevicePropsVector& vDevices, int iSelected) {
  FUNC_STATE_ENTRY("VC::ClUnCD");
  for (size_t i = 0; i < vDevices.size(); ++i) {
    if (static_cast<int>(i) == iSelected || vDevices[i].m_iFD < 0) continue;
    access.Close(vDevices[i].m_iFD);
    vDevices[i].m_iFD = -1;
  }
}

std::vector<CCaptureDeviceConfiguration::SImageSize> GetStandardImageSizes(bool bHDCapacity) {
  struct SRow {
    const wchar_t* wszName;
    int iWidth, iHeight, iRate;
    bool bHD;
  };
  // Every width and height is a multiple of 16, which is why 1088, 544 and 368 stand here. Rows
  // are offered in table order: 13 with the HD capacity, 8 without.
  static const SRow s_aRows[] = {
      {L"HD 2 MP", 1920, 1088, 30, true},      {L"HD 1 MP", 1280, 720, 30, true},
      {L"Wide 0.25 MP", 640, 368, 30, true},   {L"Wide 0.5 MP", 960, 544, 30, true},
      {L"HD 1.3 MP", 1280, 1024, 30, true},    {L"PAL CIF", 352, 288, 25, false},
      {L"NTSC CIF", 320, 240, 30, false},      {L"PAL D1", 704, 576, 25, false},
      {L"PAL D1 Field", 704, 288, 25, false},  {L"NTSC D1", 640, 480, 30, false},
      {L"NTSC D1 Field", 640, 240, 30, false}, {L"PAL QCIF", 192, 144, 25, false},
      {L"NTSC QCIF", 160, 128, 30, false},
  };
  std::vector<CCaptureDeviceConfiguration::SImageSize> vSizes;
  for (const auto& row : s_aRows) {
    if (row.bHD && !bHDCapacity) continue;
    vSizes.emplace_back(row.wszName, row.iWidth, row.iHeight, row.iRate);
  }
  return vSizes;
}

}  // namespace mu
