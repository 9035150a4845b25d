// The still-image encoder.
#include "media/Jpeg.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextLogger.h"

// Keeps a JPEG codec and its output buffer between images and renews them only on demand.
// SetFrameSize just records sizes and raises flags; Encode acts on them, dropping the codec for
// new maximums, creating one where none is open, and otherwise sending a new size to the open
// codec. The engine and the frame size must be set before the first Encode. The buffer outlives
// the codec, so the JPEG can still be read after ReleaseEncoder.
CJpeg::CJpeg() {
  std::memset(&m_StaticParams, 0, sizeof(m_StaticParams));
  m_StaticParams.size = sizeof(m_StaticParams);
  m_StaticParams.maxScans = 0;
  m_StaticParams.dataEndianness = 1;
  m_StaticParams.forceChromaFormat = plat::XDM_YUV_420P;
  std::memset(&m_DynamicParams, 0, sizeof(m_DynamicParams));
  m_DynamicParams.size = sizeof(m_DynamicParams);
  m_DynamicParams.numAU = 0;
  m_DynamicParams.inputChromaFormat = plat::XDM_YUV_420P;
  m_DynamicParams.generateHeader = 0;
  m_DynamicParams.qValue = QUALITY;
}

CJpeg::~CJpeg() { FreeResources(); }

void CJpeg::SetFrameSize(int32_t iWidth, int32_t iHeight, int32_t iMaxWidth, int32_t iMaxHeight) {
  FUNC_STATE_ENTRY("JPG::SFS");
  if (iMaxWidth != m_iMaxWidth || iMaxHeight != m_iMaxHeight) {
    m_iMaxWidth = iMaxWidth;
    m_iMaxHeight = iMaxHeight;
    m_bMaximumsChanged = true;
  }
  if (iWidth != m_iWidth || iHeight != m_iHeight) {
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    m_bSizeChanged = true;
  }
}

bool CJpeg::Encode(plat::Buffer_Handle hInBuf) {
  FUNC_STATE_ENTRY("JPEG::Enc");
  const char* szState = "start";
  FUNC_STATE_PARAM(szState);
  // The maximums are handed over only in Ienc1_create, so an open codec has to go before new ones
  // can take effect.
  if (m_bMaximumsChanged && m_hCodec) {
    szState = "delete image encoder";
    ReleaseEncoder();
  }
  bool bNeedOutputBuffer = false;
  if (!m_hCodec) {
    m_StaticParams.maxWidth = m_iMaxWidth;
    m_StaticParams.maxHeight = m_iMaxHeight;
    m_StaticParams.maxScans = 0;
    m_StaticParams.dataEndianness = 1;
    m_StaticParams.forceChromaFormat = plat::XDM_YUV_420P;
    m_DynamicParams.inputWidth = m_iWidth;
    m_DynamicParams.inputHeight = m_iHeight;
    m_DynamicParams.captureWidth = 0;
    m_DynamicParams.inputChromaFormat = plat::XDM_YUV_420P;
    // Creation passes the current size along, so a pending size change needs no second call below.
    // Clearing both flags before the call loses nothing on failure: m_hCodec stays null and the
    // next Encode comes through here again.
    m_bSizeChanged = false;
    m_bMaximumsChanged = false;
    // Two bytes per pixel of the largest picture, more than the 1.5 of the planar 4:2:0 input: 640
    // by 480 gives 614400.
    m_iOutputSize = m_iMaxWidth * m_iMaxHeight * 2;
    szState = "create image encoder";
    m_hCodec = Ienc1_create(m_hEngine, "jpegenc", &m_StaticParams, &m_DynamicParams);
    if (!m_hCodec) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "Error in %s: Failed to create jpeg encoder. width=%d height=%d", __PRETTY_FUNCTION__,
                      m_iWidth, m_iHeight);
      return false;
    }
    bNeedOutputBuffer = true;
  } else {
    // Covers a codec left open by an earlier call that could not get its output buffer.
    bNeedOutputBuffer = m_OutputBuffer.IsEmpty();
  }
  if (m_bSizeChanged) {
    m_bSizeChanged = false;
    m_DynamicParams.inputWidth = m_iWidth;
    m_DynamicParams.inputHeight = m_iHeight;
    szState = "set dynamic parameters";
    Ienc1_setDynamicParams(m_hCodec, &m_DynamicParams);
  }
  if (bNeedOutputBuffer) {
    plat::Buffer_Attrs attrs = plat::Buffer_Attrs_DEFAULT;
    attrs.align = -1;
    attrs.segment = 0;
    attrs.type = plat::Buffer_Type_BASIC;
    attrs.useMask = 1;
    // Maximums that were never set are still 0 and give a size of 0, which is refused before any
    // allocation.
    if (m_iOutputSize < 1 || !m_OutputBuffer.Initialize(m_iOutputSize, attrs)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "Error in %s: Failed to create JPEG encoder output buffer of size %d", __PRETTY_FUNCTION__,
                      m_iOutputSize);
      return false;
    }
  }
  szState = "encode to JPEG";
  const int iResult = Ienc1_process(m_hCodec, hInBuf, m_OutputBuffer.GetHandle());
  if (iResult < 0) {
    // Keeps the previous picture's length from being read as this one's. The buffer still exists,
    // so GetOutputBuffer returns true, with 0 bytes.
    plat::Buffer_setNumBytesUsed(m_OutputBuffer.GetHandle(), 0);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Ienc1process failed. Error=%d",
                    __PRETTY_FUNCTION__, iResult);
    return false;
  }
  return true;
}

void CJpeg::ReleaseEncoder() {
  FUNC_STATE_ENTRY("JPG::RE");
  if (m_hCodec) Ienc1_delete(m_hCodec);
  // Makes a second release harmless and tells the next Encode to create a codec.
  m_hCodec = nullptr;
}

bool CJpeg::GetOutputBuffer(const uint8_t** ppData, int32_t* piBytes) const {
  FUNC_STATE_ENTRY("JPEG::GOB");
  const bool bHas = !m_OutputBuffer.IsEmpty();
  // Points into the output buffer itself, so the caller must be done with it before the next
  // Encode or FreeResources.
  if (ppData) *ppData = bHas ? reinterpret_cast<const uint8_t*>(m_OutputBuffer.GetUserPtr()) : nullptr;
  if (piBytes) *piBytes = bHas ? m_OutputBuffer.GetBytesUsed() : 0;
  return bHas;
}

int CJpeg::ResourcesReport(char* szBuffer, int iSize) const {
  if (!szBuffer || iSize <= 0) return 0;
  const int iLength = mu::SNPrintF(szBuffer, iSize, "JPEG outbufsize=%d\r\n", m_iOutputSize);
  // Text that does not fit is dropped whole instead of being cut: a buffer of 10 ends up holding
  // an empty string, and the result is 0.
  if (iLength < 0 || iLength >= iSize) {
    szBuffer[0] = '\0';
    return 0;
  }
  return iLength;
}

void CJpeg::FreeResources() {
  FUNC_STATE_ENTRY("JPG::FR");
  ReleaseEncoder();
  m_OutputBuffer.Destroy();
}
