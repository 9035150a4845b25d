// The EDMA resizer: each picture operation as a few three-dimensional copies
// between physical addresses (acnt bytes per array, bcnt arrays per row,
// ccnt rows unless said otherwise).
#include "media/EdmaResizer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {

// Turns picture conversions into strided copy requests that the device carries out on physical
// addresses. Each operation first reads both buffers' geometry, then takes the lock once and
// issues its luma and chroma requests in turn, so requests of other threads do not come in
// between. All requests pass through one function, which logs the first few and reports refusals.
// A failed request does not stop the ones after it; the operation just returns false at the end.
const char kDevice[] = "/dev/dm365mmap";
// The first requests of a resizer's life are logged in full.
constexpr int kLoggedCopies = 5;

struct SPicture {
  uint32_t uPhysical = 0;
  int32_t iWidth = 0;
  int32_t iHeight = 0;
  int32_t iLineLength = 0;
  // Size of the whole buffer in bytes; with 460800 bytes (640 x 480 NV12) the chroma plane starts
  // at offset 307200.
  int32_t iSize = 0;
  // NV12 keeps its chroma plane two thirds into the buffer (by its size).
  uint32_t Chroma() const { return uPhysical + static_cast<uint32_t>(static_cast<int64_t>(iSize) * 2 / 3); }
};

SPicture Describe(plat::Buffer_Handle hBuf) {
  SPicture pic;
  plat::BufferGfx_Dimensions dim = {0, 0, 0, 0, 0};
  plat::BufferGfx_getDimensions(hBuf, &dim);
  pic.uPhysical = plat::Buffer_getPhysicalPtr(hBuf);
  pic.iWidth = dim.width;
  pic.iHeight = dim.height;
  pic.iLineLength = dim.lineLength;
  pic.iSize = plat::Buffer_getSize(hBuf);
  return pic;
}

// Builds one request. The B steps lead from one array to the next within a row, the C steps from
// the start of one row to the start of the next; either may be negative to walk backwards, or 0 to
// stay on the same byte.
dm365mmap_params Copy(uint32_t uSrc, int32_t iSrcB, int32_t iSrcC, uint32_t uDst, int32_t iDstB, int32_t iDstC,
                      int32_t iAcnt, int32_t iBcnt, int32_t iCcnt) {
  dm365mmap_params params;
  // Fields not assigned below, such as the source and destination modes and fifo widths, reach the
  // device as 0.
  std::memset(&params, 0, sizeof(params));
  params.src = uSrc;
  params.dst = uDst;
  params.srcbidx = iSrcB;
  params.srccidx = iSrcC;
  params.dstbidx = iDstB;
  params.dstcidx = iDstC;
  params.acnt = static_cast<uint32_t>(iAcnt);
  params.bcnt = static_cast<uint32_t>(iBcnt);
  params.ccnt = static_cast<uint32_t>(iCcnt);
  params.bcntrld = params.bcnt;
  params.syncmode = 1;
  return params;
}

// Adds in 64 bits and only then narrows to the 32-bit physical address.
uint32_t At(uint32_t uBase, int64_t llOffset) { return static_cast<uint32_t>(static_cast<int64_t>(uBase) + llOffset); }

}  // namespace

CEdmaResizer::CEdmaResizer(bool bOpen) {
  if (!bOpen) return;
  m_iFd = plat::GetDmaCopyAccess()->Open(kDevice, O_RDWR | O_SYNC);
  if (m_iFd < 0) {
    // Saved before logging, because the calls made there may change errno.
    int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to open %s: (%d) %s", kDevice, iError,
                    strerror(iError));
    m_iFd = -1;
  }
}

CEdmaResizer::~CEdmaResizer() {
  if (m_iFd > 0) plat::GetDmaCopyAccess()->Close(m_iFd);
}

bool CEdmaResizer::IsConvertibleFormat(const char* szSourceFormat, const char* szTargetFormat) {
  if (!szSourceFormat || !szTargetFormat) return false;
  bool bSource = std::strcmp(szSourceFormat, "YUYV") == 0 || std::strcmp(szSourceFormat, "UYVY") == 0;
  return bSource && std::strcmp(szTargetFormat, "NV12") == 0;
}

// For single requests from outside. The multi-step operations already hold the lock and call the
// unprotected form directly.
bool CEdmaResizer::EDMAMemCopy(dm365mmap_params* pParams) {
  CMutexProtection lock(m_mutex);
  return EDMAMemCopy_Unprotected(pParams);
}

bool CEdmaResizer::EDMAMemCopy_Unprotected(dm365mmap_params* pParams) {
  m_mutex.AssertHeld();
  FUNC_STATE_ENTRY("EDMARes::ExCopy");
  if (!pParams) return false;
  // The counter also advances for refused requests, so the full log covers the first five
  // attempts, not the first five successes.
  if (m_iCopies < kLoggedCopies) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status,
                    "Calling mmap IOCMEMCPY with params:\r\nsrc=0x%08lX dst=0x%08lX srcmode=%d srcfifowidth=%d "
                    "srcbidx=%d srccidx=%d dstmode=%d dstfifowidth=%d\r\ndstbidx=%d dstcidx=%d acnt=%d bcnt=%d "
                    "ccnt=%d bcntrld=%d syncmode=%d",
                    static_cast<unsigned long>(pParams->src), static_cast<unsigned long>(pParams->dst),
                    static_cast<int>(pParams->srcmode), static_cast<int>(pParams->srcfifowidth), pParams->srcbidx,
                    pParams->srccidx, static_cast<int>(pParams->dstmode), static_cast<int>(pParams->dstfifowidth),
                    pParams->dstbidx, pParams->dstcidx, static_cast<int>(pParams->acnt),
                    static_cast<int>(pParams->bcnt), static_cast<int>(pParams->ccnt),
                    static_cast<int>(pParams->bcntrld), static_cast<int>(pParams->syncmode));
  }
  // Without an open device no call is made; the request fails as -1 with EBADF, so it is logged
  // like any refusal.
  int iResult = m_iFd >= 0 ? plat::GetDmaCopyAccess()->Ioctl(m_iFd, kDm365MmapIocMemcpy, pParams) : -1;
  int iError = m_iFd >= 0 ? errno : EBADF;
  ++m_iCopies;
  if (iResult < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to execute EDMA copy (%d): (%d) %s", iResult,
                    iError, strerror(iError));
    return false;
  }
  return true;
}

// Only the source's dimensions shape the copies; the destination supplies its address and, through
// its size, the place of its chroma plane. Unrotated rows are written L / 2 bytes apart (a
// 1280-byte source line gives 640), so the destination's line length has to match that.
bool CEdmaResizer::ConvertFormat(plat::Buffer_Handle hSrc, const char* szSourceFormat, plat::Buffer_Handle hDst,
                                 const char* szTargetFormat, int iRotation) {
  FUNC_STATE_ENTRY("EDMARes::ConvFmt");
  FUNC_STATE_PARAM_NAMED("hSrc", hSrc);
  FUNC_STATE_PARAM_NAMED("hDst", hDst);
  if (!szSourceFormat || !szTargetFormat || std::strcmp(szTargetFormat, "NV12") != 0) return false;
  bool bYuyv = std::strcmp(szSourceFormat, "YUYV") == 0;
  bool bUyvy = std::strcmp(szSourceFormat, "UYVY") == 0;
  if (!bYuyv && !bUyvy) return false;

  SPicture src = Describe(hSrc);
  SPicture dst = Describe(hDst);
  const int32_t w = src.iWidth, h = src.iHeight, L = src.iLineLength;
  const uint32_t S = src.uPhysical, D = dst.uPhysical, C = dst.Chroma();
  if (bYuyv) iRotation = 0;  // YUYV is never rotated
  // Any other angle, 360 and negative ones included, counts as no rotation.
  if (iRotation != 90 && iRotation != 180 && iRotation != 270) iRotation = 0;

  CMutexProtection lock(m_mutex);
  bool bOk = true;
  // Luma: every second byte of each row (even bytes for YUYV, odd for UYVY).
  const uint32_t uLumaSrc = bYuyv ? S : S + 1;
  // One byte per array, w arrays per row: the source advances 2 bytes while the destination
  // advances 1, which drops the chroma bytes in between.
  dm365mmap_params luma = Copy(uLumaSrc, 2, L, D, 1, L / 2, 1, w, h);
  if (iRotation == 180) {
    // Starts at the last pixel and runs backwards: for a 4 x 2 source, row 0 lands at offsets 7,
    // 6, 5, 4 and row 1 at 3, 2, 1, 0.
    luma.dst = At(D, static_cast<int64_t>(w) * h - 1);
    luma.dstbidx = -1;
    luma.dstcidx = -w;
  } else if (iRotation == 270) {
    // Rotated rows are h bytes long. Source row 0 climbs the left column: for a 4 x 2 source it
    // lands at 6, 4, 2, 0 and row 1 at 7, 5, 3, 1.
    luma.dst = At(D, static_cast<int64_t>(h) * (w - 1));
    luma.dstbidx = -h;
    luma.dstcidx = 1;
  } else if (iRotation == 90) {
    // Source row 0 runs down the rightmost column: for a 4 x 2 source it lands at 1, 3, 5, 7 and
    // row 1 at 0, 2, 4, 6.
    luma.dst = At(D, h - 1);
    luma.dstbidx = h;
    luma.dstcidx = -1;
  }
  // The call stands before "&& bOk" so that it runs even when an earlier copy has failed; the same
  // order is kept throughout.
  bOk = EDMAMemCopy_Unprotected(&luma) && bOk;

  // Chroma from every other source row, U and V kept as a pair.
  const uint32_t uChromaSrc = bYuyv ? S + 1 : S;
  if (iRotation == 0) {
    // Every second byte is alternately U and V, already the order NV12 wants, so w single bytes
    // per row make w / 2 pairs. The source row step of 2 * L halves the vertical resolution.
    dm365mmap_params chroma = Copy(uChromaSrc, 2, 2 * L, C, 1, L / 2, 1, w, h / 2);
    bOk = EDMAMemCopy_Unprotected(&chroma) && bOk;
    return bOk;
  }
  // Rotated: U and V as single samples, each moved to its rotated place.
  int64_t llStart = 0;
  int32_t iDstB = 0, iDstC = 0;
  if (iRotation == 180) {
    // Offsets move in pairs of 2 bytes. For a 4 x 4 source the chroma plane has 8 bytes, and the U
    // samples of the first row land at 6 and 4, those of the next at 2 and 0.
    llStart = static_cast<int64_t>(w) * h / 2 - 2;
    iDstB = -2;
    iDstC = -w;
  } else if (iRotation == 270) {
    // For a 4 x 4 source the first row's U samples land at 4 and 0, the next row's at 6 and 2.
    llStart = static_cast<int64_t>(h) * (w / 2 - 1);
    iDstB = -h;
    iDstC = 2;
  } else {
    // For a 4 x 4 source the first row's U samples land at 2 and 6, the next row's at 0 and 4.
    llStart = h - 2;
    iDstB = h;
    iDstC = -2;
  }
  // Only UYVY gets here, as YUYV had its rotation forced to 0, so in each 4-byte group U is byte 0
  // and V is byte 2.
  dm365mmap_params u = Copy(S, 4, 2 * L, At(C, llStart), iDstB, iDstC, 1, w / 2, h / 2);
  dm365mmap_params v = Copy(S + 2, 4, 2 * L, At(C, llStart + 1), iDstB, iDstC, 1, w / 2, h / 2);
  bOk = EDMAMemCopy_Unprotected(&u) && bOk;
  bOk = EDMAMemCopy_Unprotected(&v) && bOk;
  return bOk;
}

bool CEdmaResizer::Resize420SP(plat::Buffer_Handle hSrc, plat::Buffer_Handle hDst, int iHorzRatio,
                               int iVertRatio) {
  FUNC_STATE_ENTRY("EDMARes::ExecDMA");
  if (iHorzRatio < 1 || iVertRatio < 1) return false;
  SPicture src = Describe(hSrc);
  SPicture dst = Describe(hDst);
  const int32_t a = iHorzRatio, b = iVertRatio;
  const int32_t w = src.iWidth, h = src.iHeight, L = src.iLineLength;
  const int32_t W = dst.iWidth, H = dst.iHeight, M = dst.iLineLength;
  const uint32_t S = src.uPhysical, D = dst.uPhysical;
  int32_t iCopyW = W, iCopyH = H;
  // A shortfall of up to 7 source pixels still counts as a full picture. With w = 640, a = 2 and W
  // = 352, 647 is below 704, so 320 columns are copied and 32 are left to fill; with w = 720 all
  // 352 are copied.
  if (static_cast<int64_t>(w) + 7 < static_cast<int64_t>(a) * W) iCopyW = w / a;
  if (static_cast<int64_t>(h) + 7 < static_cast<int64_t>(b) * H) iCopyH = h / b;

  CMutexProtection lock(m_mutex);
  bool bOk = true;
  dm365mmap_params luma = Copy(S, a, b * L, D, 1, M, 1, iCopyW, iCopyH);
  bOk = EDMAMemCopy_Unprotected(&luma) && bOk;
  // A margin the source cannot fill is black: the processor writes one seed
  // byte and the engine replicates it (source steps 0).
  if (iCopyW < W) bOk = Fill_Unprotected(hDst, iCopyW, 0, M, W - iCopyW, iCopyH) && bOk;
  // Spans the full width W, so it also covers the corner below the right margin, which is only
  // iCopyH rows high.
  if (iCopyH < H) bOk = Fill_Unprotected(hDst, static_cast<int64_t>(iCopyH) * M, 0, M, W, H - iCopyH) && bOk;

  const uint32_t uSrcChroma = src.Chroma(), uDstChroma = dst.Chroma();
  const int64_t llDstChroma = static_cast<int64_t>(dst.iSize) * 2 / 3;
  // Moves whole U/V pairs of 2 bytes; at a horizontal ratio of 2 they come from byte offsets 0, 4,
  // 8 of the chroma row.
  dm365mmap_params chroma = Copy(uSrcChroma, 2 * a, b * L, uDstChroma, 2, M, 2, iCopyW / 2, iCopyH / 2);
  bOk = EDMAMemCopy_Unprotected(&chroma) && bOk;
  // A chroma row has as many bytes as the luma row has columns, so iCopyW serves as byte offset
  // here too, and one value of 128 suits both U and V.
  if (iCopyW < W) bOk = Fill_Unprotected(hDst, llDstChroma + iCopyW, 128, M, W - iCopyW, iCopyH / 2) && bOk;
  if (iCopyH < H)
    bOk = Fill_Unprotected(hDst, llDstChroma + static_cast<int64_t>(iCopyH / 2) * M, 128, M, W, (H - iCopyH) / 2) &&
          bOk;
  // Set whether or not the copies succeeded; 352 x 288 gives 152064 bytes.
  plat::Buffer_setNumBytesUsed(hDst, W * H * 3 / 2);
  return bOk;
}

bool CEdmaResizer::Fill_Unprotected(plat::Buffer_Handle hBuf, int64_t llOffset, uint8_t byValue,
                                    int32_t iLineLength, int32_t iColumns, int32_t iRows) {
  m_mutex.AssertHeld();
  // An empty margin is a success with nothing to do, for instance when halving the rows left over
  // gives 0.
  if (iColumns < 1 || iRows < 1) return true;
  int8_t* pBase = plat::Buffer_getUserPtr(hBuf);
  uint32_t uPhysical = plat::Buffer_getPhysicalPtr(hBuf);
  if (!pBase || uPhysical == 0 || llOffset < 0 || llOffset >= plat::Buffer_getSize(hBuf)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to execute EDMA copy (%d): (%d) %s", -1,
                    EFAULT, strerror(EFAULT));
    return false;
  }
  // The seed has to be in the buffer before the request is issued, since the engine reads it as
  // its only source byte.
  pBase[llOffset] = static_cast<int8_t>(byValue);
  uint32_t uSeed = At(uPhysical, llOffset);
  dm365mmap_params fill = Copy(uSeed, 0, 0, uSeed, 1, iLineLength, 1, iColumns, iRows);
  return EDMAMemCopy_Unprotected(&fill);
}

bool CEdmaResizer::Convert420SPto420P(plat::Buffer_Handle hSrc, plat::Buffer_Handle hDst) {
  FUNC_STATE_ENTRY("EDMARes::C420Pto420SP");
  const char* szState = "copy y";
  FUNC_STATE_PARAM(szState);
  SPicture src = Describe(hSrc);
  SPicture dst = Describe(hDst);
  const int32_t w = src.iWidth, h = src.iHeight, L = src.iLineLength;
  const uint32_t D = dst.uPhysical;
  const int64_t llLuma = static_cast<int64_t>(w) * h;

  CMutexProtection lock(m_mutex);
  // Here an array is a whole row of w bytes and the h rows are the B count, so a single C step is
  // enough.
  dm365mmap_params luma = Copy(src.uPhysical, L, 0, D, L, 0, w, h, 1);
  bool bLuma = EDMAMemCopy_Unprotected(&luma);
  szState = "copy cb";
  // Splits the interleaved pairs by taking every second byte. For 640 x 480 with a line length of
  // 640, Cb starts at 307200 and Cr at 384000.
  dm365mmap_params cb = Copy(src.Chroma(), 2, L, At(D, llLuma), 1, L / 2, 1, w / 2, h / 2);
  bool bCb = EDMAMemCopy_Unprotected(&cb);
  szState = "copy cr";
  dm365mmap_params cr = Copy(src.Chroma() + 1, 2, L, At(D, llLuma + llLuma / 4), 1, L / 2, 1, w / 2, h / 2);
  bool bCr = EDMAMemCopy_Unprotected(&cr);
  szState = "Set number of bytes used";
  // The whole buffer counts as used, not a size worked out from the picture's dimensions.
  plat::Buffer_setNumBytesUsed(hDst, plat::Buffer_getSize(hDst));
  return bLuma && bCb && bCr;
}
