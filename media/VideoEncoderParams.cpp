// Encoder entry settings and stream state.
#include "media/VideoEncoderParams.h"

#include "core/FunctionState.h"
#include "core/Numbers.h"

namespace {

// Fits an encoder entry's picture size to its rates, tells whether two sets of settings match, and
// keeps a lock-guarded account of the entry's output stream. Shrinking halves one side and rounds
// it up to a multiple of 16, so 1080 becomes 544. The stream state is a few counters plus a ring
// of recent NAL unit types, which RememberUnitType fills and DiagnosticReport empties. The
// _Unprotected methods need m_mtx held by the caller; their plain twins take it themselves.
int32_t HalfUpTo16(int32_t iValue) { return (iValue / 2 + 15) / 16 * 16; }

}  // namespace

// The flag is stored, so it keeps its old value after a size change until this runs again;
// AreEncoderStaticParamsSimilar compares the stored value.
void SVideoEncoderParams::CalculateInternalParameters() { m_bLowResolution = m_iWidth < 320 || m_iHeight < 128; }

bool SVideoEncoderParams::AreEncoderStaticParamsSimilar(const SVideoEncoderParams& other) const {
  return m_iCaptureMaxWidth == other.m_iCaptureMaxWidth && m_iCaptureMaxHeight == other.m_iCaptureMaxHeight &&
         m_bInterlaced == other.m_bInterlaced && m_bLowResolution == other.m_bLowResolution;
}

bool SVideoEncoderParams::AreEncoderDynamicParamsSimilar(const SVideoEncoderParams& other) const {
  return m_iWidth == other.m_iWidth && m_iHeight == other.m_iHeight && m_iFrameRate == other.m_iFrameRate &&
         m_iBitrate == other.m_iBitrate && m_iMaxFrameRate == other.m_iMaxFrameRate;
}

void SVideoEncoderParams::ChangeImageSizeToFitBitrateFramerate() {
  if (m_iFrameRate < 1) return;
  const int64_t llBitsPerFrame = m_iBitrate / m_iFrameRate;
  // At 1000000 bits and 30 frames per second this gives 33333 bits per frame and a limit of
  // 555544, so 1280x720 (921600) becomes 640x720. The square needs 64 bits: 66666 bits per frame
  // would already overflow 32.
  const int64_t llLimit = llBitsPerFrame * llBitsPerFrame / 2000;
  int64_t llArea = static_cast<int64_t>(m_iWidth) * m_iHeight;
  while (llArea > llLimit) {
    if (m_iWidth > 640 && m_iWidth > m_iHeight) {
      m_iWidth = HalfUpTo16(m_iWidth);
      llArea /= 2;
    } else {
      llArea /= 2;
      // Only a portrait picture higher than 256 loses height; any other that reaches this branch
      // keeps its size, even above the limit.
      if (m_iHeight <= 256 || m_iWidth >= m_iHeight) break;
      m_iHeight = HalfUpTo16(m_iHeight);
    }
  }
}

void SVideoEncoderParams::ChangeImageSizeToDisableHD() {
  // 1920 goes to 960 and then 480, while 1440 stops at 720, which is accepted although it is above
  // 704.
  if (m_iWidth > 720)
    while (m_iWidth > 704 && m_iWidth != 720) m_iWidth = HalfUpTo16(m_iWidth);
  if (m_iHeight > 720)
    while (m_iHeight > 704 && m_iHeight != 720) m_iHeight = HalfUpTo16(m_iHeight);
}

void SVideoEncodingVars::Enable(const SVideoEncoderParams& params) {
  m_bFeedsLocal = params.m_bFeedsLocal;
  m_bFeedsRemote = params.m_bFeedsRemote;
}

void SVideoEncodingVars::ResetStreamVars() {
  CMutexProtection lock(m_mtx);
  ResetStreamVars_Unprotected();
}

void SVideoEncodingVars::ResetStreamVars_Unprotected() {
  m_mtx.AssertHeld();
  m_bPreviousWasPPS = false;
  m_iPacketCounter = 0;
  m_iNALUnitCount = 0;
  m_iFrameCount = 0;
  m_iHistoryRead = m_iHistoryWrite = m_iHistoryCount = 0;
  m_bHistoryNotEmpty = false;
}

void SVideoEncodingVars::RememberUnitType(uint8_t byType) {
  CMutexProtection lock(m_mtx);
  RememberUnitType_Unprotected(byType);
}

void SVideoEncodingVars::RememberUnitType_Unprotected(uint8_t byType) {
  FUNC_STATE_ENTRY("VEV::RUT");
  m_mtx.AssertHeld();
  // In a full ring the write index stands on the oldest entry, so the read index moves on before
  // that slot is overwritten.
  if (m_iHistoryCount == NAL_HISTORY_SIZE) {
    m_iHistoryRead = (m_iHistoryRead + 1) % NAL_HISTORY_SIZE;
    --m_iHistoryCount;
  }
  m_abyHistory[m_iHistoryWrite] = byType;
  m_iHistoryWrite = (m_iHistoryWrite + 1) % NAL_HISTORY_SIZE;
  ++m_iHistoryCount;
  m_bHistoryNotEmpty = true;
}

int32_t SVideoEncodingVars::GetNALUnitCount() const {
  CMutexProtection lock(m_mtx);
  return m_iNALUnitCount;
}

int SVideoEncodingVars::DiagnosticReport(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  const bool bLocal = m_bFeedsLocal;
  const bool bRemote = m_bFeedsRemote;
  const char* szDestination = bLocal && bRemote ? "local+remote" : bRemote ? "remote" : bLocal ? "local" : "";
  CMutexProtection lock(m_mtx);
  int iLength = mu::SNPrintF(szBuffer, iSize, "Channel:%d %s #Frames:%d\r\nNAL Types: ", m_iChannelIndex,
                             szDestination, m_iNALUnitCount);
  // Leaving here keeps the history for a later report, since nothing has been taken from the ring
  // yet.
  if (iLength < 0 || iLength >= iSize) {
    szBuffer[0] = '\0';
    return 0;
  }
  bool bFits = true;
  while (m_iHistoryCount > 0) {
    const int iType = m_abyHistory[m_iHistoryRead];
    m_iHistoryRead = (m_iHistoryRead + 1) % NAL_HISTORY_SIZE;
    --m_iHistoryCount;
    // Types that no longer fit are still taken out, so the ring ends up empty whatever the buffer
    // size.
    if (!bFits) continue;
    const int iItem = mu::SNPrintF(szBuffer + iLength, iSize - iLength, "%d ", iType);
    if (iItem < 0 || iItem >= iSize - iLength) {
      szBuffer[iLength] = '\0';
      bFits = false;
      continue;
    }
    iLength += iItem;
  }
  m_iHistoryRead = m_iHistoryWrite = 0;
  m_bHistoryNotEmpty = false;
  const int iEnd = mu::SNPrintF(szBuffer + iLength, iSize - iLength, "\r\n");
  if (iEnd >= 0 && iEnd < iSize - iLength) iLength += iEnd;
  else szBuffer[iLength] = '\0';
  return iLength;
}
