// Runs the demultiplexer over a multiplexed frame whose line headers are the
// input's bytes, with channels of the sizes the input picks. Every copy it
// asks for goes to the software copy device, which refuses any copy that
// would leave the frame or a channel's picture buffer: a refusal aborts, as
// it means the demultiplexer trusted a line number it must not.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/LineJumpsSummary.h"
#include "media/MuxedFrameDemuxer.h"
#include "media/MuxedLineHeader.h"
#include "platform/ContiguousMemory.h"
#include "platform/DmaCopy.h"

namespace {

constexpr uint32_t PICTURE_BYTES = 921600;
constexpr uint32_t FRAME_BYTES = mux::LINE_BYTES * mux::LINES_PER_CHANNEL * 4;

// The stand-in underneath; any refused copy is a finding.
class CCheckedCopies : public IDmaCopyAccess {
 public:
  int Open(const char* szPath, int iFlags) override { return Inner()->Open(szPath, iFlags); }
  int Close(int iFd) override { return Inner()->Close(iFd); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArg) override { return Inner()->Ioctl(iFd, ulRequest, pArg); }
  ssize_t Write(int iFd, const void* pRecords, size_t uCount) override {
    const ssize_t iResult = Inner()->Write(iFd, pRecords, uCount);
    if (iResult < 0) abort();
    return iResult;
  }

 private:
  static IDmaCopyAccess* Inner() { return plat::GetDmaCopyStandIn(); }
};

struct SBlocks {
  plat::SContiguousBlock frame;
  plat::SContiguousBlock pictures[4];
  bool bValid = true;
  SBlocks() {
    bValid = plat::AllocateContiguous(FRAME_BYTES, &frame);
    for (auto& picture : pictures) bValid = bValid && plat::AllocateContiguous(PICTURE_BYTES, &picture);
  }
};

struct SSize {
  int iWidth, iHeight;
};
const SSize g_aSizes[] = {{704, 576}, {640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 128}, {704, 288}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static SBlocks s_blocks;
  static CCheckedCopies s_copies;
  if (!s_blocks.bValid || uSize < 5) return 0;
  const int iInputs = (pData[0] & 1) != 0 ? 4 : 2;
  CMuxedFrameDemuxer demuxer(iInputs);
  CLineJumpsSummary jumps;
  demuxer.SetCopyAccess(&s_copies);
  demuxer.SetLineJumpsSummary(&jumps);
  demuxer.SetDropPartialFrames((pData[0] & 2) != 0);

  SVideoCaptureChannelParams aChannels[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t uPick = pData[1 + i];
    SVideoCaptureChannelParams& c = aChannels[i];
    const SSize& size = g_aSizes[(uPick & 0x7F) % (sizeof(g_aSizes) / sizeof(g_aSizes[0]))];
    c.m_bActive = (uPick & 0x80) == 0;
    c.m_iLineLength = size.iWidth;
    c.m_iHorzDecimation = size.iWidth >= 640 ? 1 : (size.iWidth < 320 ? 4 : 2);
    c.m_iWidth = size.iWidth >= 640 ? 704 : (size.iWidth < 320 ? 176 : 352);
    if (c.m_iWidth > size.iWidth) c.m_iWidth = size.iWidth;
    c.m_iVertDecimation = size.iHeight >= 480 ? 1 : (size.iHeight < 240 ? 4 : 2);
    c.m_bBothFields = size.iHeight >= 480;
    c.m_iHeight = size.iHeight;
    c.m_iFrameRate = 1000;
    c.m_aDecimators[0].Initialize(1000);
    c.m_aDecimators[1].Initialize(1000);
    c.m_pLuma = s_blocks.pictures[i].pVirtual;
    c.m_uLumaPhys = s_blocks.pictures[i].uPhysical;
    c.m_pChroma = c.m_pLuma + PICTURE_BYTES * 2 / 3;
    c.m_uChromaPhys = c.m_uLumaPhys + PICTURE_BYTES * 2 / 3;
  }

  // The headers: four bytes per line from the input, dummy lines after it.
  const size_t uHeaders = (uSize - 5) / 4;
  const int iLines = mux::LINES_PER_CHANNEL * iInputs;
  const uint32_t uFrameBytes = static_cast<uint32_t>(iLines * mux::LINE_BYTES);
  for (int iLine = 0; iLine < iLines; ++iLine) {
    uint8_t* pLine = s_blocks.frame.pVirtual + static_cast<size_t>(iLine) * mux::LINE_BYTES;
    if (static_cast<size_t>(iLine) < uHeaders) {
      const uint8_t* pHeader = pData + 5 + static_cast<size_t>(iLine) * 4;
      pLine[0] = pHeader[0];
      pLine[2] = pHeader[1];
      pLine[4] = pHeader[2];
      pLine[6] = pHeader[3];
    } else {
      pLine[0] = pLine[2] = pLine[4] = pLine[6] = 1;
    }
  }

  demuxer.StartFrame(s_blocks.frame.pVirtual, s_blocks.frame.uPhysical, uFrameBytes);
  for (int iGuard = 0; iGuard < 4 * iLines; ++iGuard) {
    const int iChannel = demuxer.DemuxFrames(aChannels, 4, 0);
    if (iChannel < 0) break;
    if (iChannel >= iInputs || !aChannels[iChannel].m_bActive) abort();
    aChannels[iChannel].m_ePictureState = PICTURE_FREE;
  }
  char szReport[4096];
  jumps.Report(szReport, sizeof(szReport));
  demuxer.ReportMuxedFrameStructure(szReport, sizeof(szReport));
  demuxer.CloseCopyDevice();
  return 0;
}
