// The statistics stand-in (see AewStandIn.h).
#include "platform/AewStandIn.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/UnitPaths.h"

namespace plat {

namespace {

// Imitates the statistics device on top of the last published frame. Open creates a descriptor
// that keys a per-file state, Ioctl must then store a configuration before it can enable the file,
// and Read turns the newest frame into window sums under that configuration. The lock guards the
// map of open files, while the sums are computed outside it from copies.
uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

int Fail(int iError) {
  errno = iError;
  return -1;
}

int Clip8(int i) { return std::min(255, std::max(0, i)); }

// Full-range YCbCr to one RGB colour (0 red, 1 green, 2 blue), 8 bits.
int Colour(int y, int u, int v, int iColour) {
  // The factors are 16-bit fixed point (91881 / 65536 is about 1.402), and 32768 adds the half
  // that rounds. With y = 100 and v = 228, red is 100 + (9220868 >> 16) = 240.
  u -= 128;
  v -= 128;
  switch (iColour) {
    case 0:
      return Clip8(y + ((91881 * v + 32768) >> 16));
    case 1:
      return Clip8(y - ((22554 * u + 46802 * v + 32768) >> 16));
    default:
      return Clip8(y + ((116130 * u + 32768) >> 16));
  }
}

bool SensorIsMt9p011() {
  std::ifstream in(mu::UnitPath("/sys/bus/i2c/devices/1-0048/name"), std::ios::binary);
  if (!in) return false;
  char szName[16] = {};
  in.read(szName, sizeof szName - 1);
  // The line feed is part of the match, so the same name without it, or with more text after it,
  // counts as another sensor, as does a missing file.
  return std::string(szName, static_cast<size_t>(in.gcount())) == "mt9p011\n";
}

}  // namespace

bool ParseAewConfiguration(const uint8_t* pRecord, SAewConfiguration& rConfiguration) {
  // Filled apart from the caller's record, so that a refused configuration leaves the one in force
  // untouched.
  SAewConfiguration s;
  s.uOutputFormat = ReadLE32(pRecord + 4);
  s.uShift = pRecord[8];
  s.iWindowWidth = static_cast<int>(ReadLE32(pRecord + 24));
  s.iWindowHeight = static_cast<int>(ReadLE32(pRecord + 28));
  s.iHorizontalStart = static_cast<int>(ReadLE32(pRecord + 32));
  s.iVerticalStart = static_cast<int>(ReadLE32(pRecord + 36));
  s.iHorizontalCount = static_cast<int>(ReadLE32(pRecord + 40));
  s.iVerticalCount = static_cast<int>(ReadLE32(pRecord + 44));
  s.iHorizontalIncrement = static_cast<int>(ReadLE32(pRecord + 48));
  s.iVerticalIncrement = static_cast<int>(ReadLE32(pRecord + 52));
  // The engine's ranges: at most 36 x 128 windows of 2..256 pixels, sampled
  // every 1..32 cells, from a start within 4096 pixels.
  auto In = [](int i, int lo, int hi) { return i >= lo && i <= hi; };
  // A field above the int range turns negative in the cast and fails here too. Counts may be 0,
  // which gives empty statistics, but an increment of 0 would keep the summing loops from ever
  // advancing.
  if (s.uOutputFormat > 2 || s.uShift > 15 || !In(s.iWindowWidth, 2, 256) || !In(s.iWindowHeight, 2, 256) ||
      !In(s.iHorizontalStart, 0, 4095) || !In(s.iVerticalStart, 0, 4095) || !In(s.iHorizontalCount, 0, 36) ||
      !In(s.iVerticalCount, 0, 128) || !In(s.iHorizontalIncrement, 1, 32) || !In(s.iVerticalIncrement, 1, 32))
    return false;
  rConfiguration = s;
  return true;
}

std::vector<uint8_t> ComputeAewStatistics(const CStandInLastFrame::SFrame& rFrame,
                                          const SAewConfiguration& rConfiguration, bool bMt9p011) {
  const SAewConfiguration& c = rConfiguration;
  // Starts zeroed, so words 4..7 of each window need no writing, and an unknown format or a frame
  // with too few bytes gives zeros of the full size.
  std::vector<uint8_t> vecStatistics(static_cast<size_t>(c.iHorizontalCount) * static_cast<size_t>(c.iVerticalCount) *
                                     AEW_WINDOW_BYTES);
  const int w = rFrame.iWidth, h = rFrame.iHeight;
  const bool bNv12 = rFrame.uPixelFormat == V4L2_PIX_FMT_NV12;
  const bool bUyvy = rFrame.uPixelFormat == V4L2_PIX_FMT_UYVY;
  const bool bYuyv = rFrame.uPixelFormat == V4L2_PIX_FMT_YUYV;
  if ((!bNv12 && !bUyvy && !bYuyv) || rFrame.vecBytes.size() < StandInFrameSize(rFrame.uPixelFormat, w, h))
    return vecStatistics;
  const uint8_t* p = rFrame.vecBytes.data();
  const size_t uW = static_cast<size_t>(w);
  // Luma of a pixel and the chroma of its cell.
  auto Pixel = [&](int x, int y, int& yy, int& u, int& v) {
    const size_t ux = static_cast<size_t>(x), uy = static_cast<size_t>(y);
    if (bNv12) {
      yy = p[uy * uW + ux];
      // One row of U, V pairs serves two luma rows and follows the whole luma plane. In a 640 x
      // 480 frame, pixel (5, 3) has its luma at 1925 and its U at 307200 + 640 + 4 = 307844.
      const uint8_t* pC = p + uW * static_cast<size_t>(h) + (uy / 2) * uW + (ux & ~size_t{1});
      u = pC[0];
      v = pC[1];
      return;
    }
    // Two neighbouring pixels share four bytes. At width 640, pixel (5, 3) belongs to the group at
    // 3 * 1280 + 8 = 3848 and, being odd, takes the group's second luma.
    const uint8_t* pPair = p + uy * uW * 2 + (ux & ~size_t{1}) * 2;
    if (bUyvy) {
      yy = pPair[(ux & 1) ? 3 : 1];
      u = pPair[0];
      v = pPair[2];
    } else {
      yy = pPair[(ux & 1) ? 2 : 0];
      u = pPair[1];
      v = pPair[3];
    }
  };
  // Colour of positions 0..3 of a cell.
  static const int aOther[4] = {1, 2, 0, 1};
  static const int aMt9p011[4] = {0, 1, 1, 2};
  const int* pColours = bMt9p011 ? aMt9p011 : aOther;
  for (int j = 0; j < c.iVerticalCount; ++j) {
    for (int i = 0; i < c.iHorizontalCount; ++i) {
      // With start 10 and width 20, window 2 begins at 10 + 2 * 20 * 2 = 90, covers 90..109 and
      // leaves 110..129 as the gap.
      const int x0 = c.iHorizontalStart + 2 * c.iWindowWidth * i;
      const int y0 = c.iVerticalStart + 2 * c.iWindowHeight * j;
      uint64_t aSums[4] = {0, 0, 0, 0};
      // Steps count in cells of two pixels, so an increment of 2 moves 4 pixels. The cy + 1 test
      // keeps the cell's lower row inside the frame, since Pixel checks no bounds.
      for (int cy = y0; cy < y0 + c.iWindowHeight && cy + 1 < h; cy += 2 * c.iVerticalIncrement) {
        for (int cx = x0; cx < x0 + c.iWindowWidth && cx + 1 < w; cx += 2 * c.iHorizontalIncrement) {
          for (int k = 0; k < 4; ++k) {
            int yy, u, v;
            // Bit 0 of k is the column and bit 1 the row, which gives the order top-left,
            // top-right, bottom-left, bottom-right.
            Pixel(cx + (k & 1), cy + (k >> 1), yy, u, v);
            aSums[k] += static_cast<uint64_t>(Colour(yy, u, v, pColours[k])) * 4;
          }
        }
      }
      uint8_t* pWindow =
          vecStatistics.data() + (static_cast<size_t>(j) * static_cast<size_t>(c.iHorizontalCount) + static_cast<size_t>(i)) *
                                     AEW_WINDOW_BYTES;
      for (int k = 0; k < 4; ++k) {
        // A full 256 x 256 window at increment 1 sums up to 16384 * 1020 = 16711680. Shifted by 8
        // that is 65280 and fits; shifted by 7 it is 130560 and is held at 65535.
        const uint64_t ullValue = std::min<uint64_t>(aSums[k] >> c.uShift, 0xFFFF);
        pWindow[2 * k] = static_cast<uint8_t>(ullValue & 0xFF);
        pWindow[2 * k + 1] = static_cast<uint8_t>(ullValue >> 8);
      }
    }
  }
  return vecStatistics;
}

CAewStandIn::CAewStandIn(CStandInLastFrame* pLastFrame)
    : m_pLastFrame(pLastFrame ? pLastFrame : &GetStandInLastFrame()) {}

CAewStandIn::~CAewStandIn() {
  CMutexProtection lock(m_mtx);
  for (auto& rEntry : m_mapFiles) ::close(rEntry.first);
}

int CAewStandIn::Open(const char* szDevicePath, int iFlags) {
  if (!szDevicePath || strcmp(szDevicePath, "/dev/dm365_aew") != 0) return Fail(ENOENT);
  // An eventfd serves as a real descriptor whose number no other open file in the process has; its
  // counter is not used.
  const int iFd = eventfd(0, EFD_CLOEXEC);
  if (iFd < 0) return -1;
  SOpenFile sFile;
  // Looked up once per open, so a changed sensor name takes effect at the next Open.
  sFile.bMt9p011 = SensorIsMt9p011();
  CMutexProtection lock(m_mtx);
  m_mapFiles[iFd] = sFile;
  return iFd;
}

int CAewStandIn::Close(int iFd) {
  CMutexProtection lock(m_mtx);
  // The entry goes before the descriptor is closed, because the kernel may hand the same number
  // out again at once. A descriptor not in the map is left open.
  if (m_mapFiles.erase(iFd) == 0) return Fail(EBADF);
  return ::close(iFd);
}

int CAewStandIn::Ioctl(int iFd, unsigned long ulRequest, void* pArgument) {
  CMutexProtection lock(m_mtx);
  auto it = m_mapFiles.find(iFd);
  if (it == m_mapFiles.end()) return Fail(EBADF);
  SOpenFile& rFile = it->second;
  switch (ulRequest) {
    case AEW_S_PARAM: {
      if (!pArgument) return Fail(EFAULT);
      if (rFile.bEnabled) return Fail(EBUSY);
      if (!ParseAewConfiguration(static_cast<const uint8_t*>(pArgument), rFile.sConfiguration)) return Fail(EINVAL);
      rFile.bConfigured = true;
      return 0;
    }
    case AEW_ENABLE:
      if (!rFile.bConfigured) return Fail(EINVAL);
      rFile.bEnabled = true;
      return 0;
    case AEW_DISABLE:
      // The configuration stays, so the file can be enabled again without a new one.
      rFile.bEnabled = false;
      return 0;
    default:
      return Fail(ENOTTY);
  }
}

ssize_t CAewStandIn::Read(int iFd, void* pBuffer, size_t uCount) {
  SOpenFile sFile;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_mapFiles.find(iFd);
    if (it == m_mapFiles.end()) return Fail(EBADF);
    sFile = it->second;
  }
  if (!sFile.bEnabled) return Fail(EINVAL);
  if (uCount == 0) return 0;
  const CStandInLastFrame::SFrame sFrame = m_pLastFrame->Get();
  // Sequence 0 means that no frame has been published yet.
  if (sFrame.ullSequence == 0) return Fail(EAGAIN);
  const std::vector<uint8_t> vecStatistics = ComputeAewStatistics(sFrame, sFile.sConfiguration, sFile.bMt9p011);
  const size_t uCopied = std::min(uCount, vecStatistics.size());
  if (uCopied) memcpy(pBuffer, vecStatistics.data(), uCopied);
  return static_cast<ssize_t>(uCopied);
}

}  // namespace plat
