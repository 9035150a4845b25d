// The "aacenc" module and CRevarazAACEncoder.
#include "media/AacEncoder.h"

#include <cstdio>
#include <new>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

// Encodes PCM blocks to AAC through the codec engine. The AacEnc functions wrap one codec handle
// with the sizes and sample layout it was created for; CRevarazAACEncoder owns such a handle and
// its two buffers. Open fills the parameters, creates the encoder and sizes the buffers from what
// the codec reports; then Write encodes one block per call, and Close frees everything. Input is
// read in place from the caller's memory, while output goes to one buffer that the next Write
// reuses.
AacEnc_Handle AacEnc_create(plat::Engine_Handle hEngine, const char* szCodecName, const plat::SAacEncoderParams* pParams) {
  if (!hEngine || !szCodecName || !pParams) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Cannot pass null for engine, codec name, params or dynamic params", "AacEnc_create");
    return nullptr;
  }
  SAacEncObject* pObject = new (std::nothrow) SAacEncObject;
  if (!pObject) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to allocate space for AacEnc Object codec %s", "AacEnc_create", szCodecName);
    return nullptr;
  }
  pObject->hCodec = plat::AUDENC1_create(hEngine, szCodecName, &pParams->audenc);
  if (!pObject->hCodec) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to create AAC Encoder object %s", "AacEnc_create", szCodecName);
    delete pObject;
    return nullptr;
  }
  // The codec is asked for its buffer needs right away; if it cannot answer, the handle just
  // created is closed again and the caller gets null.
  plat::IAUDENC1_Status status = {};
  status.size = sizeof status;
  const int32_t iResult = plat::AUDENC1_control(pObject->hCodec, plat::XDM_GETBUFINFO, nullptr, &status);
  if (iResult != plat::XDM_EOK) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: XDM_GETBUFINFO failed, status=%d extErr=0x%lX", "AacEnc_create", static_cast<int>(iResult),
             static_cast<unsigned long>(static_cast<uint32_t>(status.extendedError)));
    plat::AUDENC1_delete(pObject->hCodec);
    delete pObject;
    return nullptr;
  }
  // Only the first entry is taken, since AacEnc_process passes exactly one input and one output
  // buffer.
  pObject->iMinInBufSize = status.bufInfo.minInBufSize[0];
  pObject->iMinOutBufSize = status.bufInfo.minOutBufSize[0];
  // 16 bits give 2 bytes. This and the channel count below are divisors in AacEnc_process, so the
  // parameters must give at least 8 bits and one channel.
  pObject->bytesPerSample = pParams->audenc.inputBitsPerSample / 8;
  // The channel count is taken from the first extension entry, where FillParams puts it; the two
  // must stay in step.
  pObject->numChannels = pParams->aExtension[0];
  return pObject;
}

void AacEnc_delete(AacEnc_Handle hEncoder) {
  if (!hEncoder) return;
  if (hEncoder->hCodec) plat::AUDENC1_delete(hEncoder->hCodec);
  delete hEncoder;
}

// Encodes the input's bytes used and sets the output's to the bytes generated. Any codec error
// gives -1; unlike the decoder, fatal and non-fatal errors are not told apart.
int AacEnc_process(AacEnc_Handle hEncoder, plat::Buffer_Handle hInBuf, plat::Buffer_Handle hOutBuf) {
  // Cleared first, so a failed call leaves the output marked empty although old bytes are still in
  // its memory.
  plat::Buffer_setNumBytesUsed(hOutBuf, 0);
  int8_t* apIn[1] = {plat::Buffer_getUserPtr(hInBuf)};
  int32_t aiInSizes[1] = {plat::Buffer_getNumBytesUsed(hInBuf)};
  int8_t* apOut[1] = {plat::Buffer_getUserPtr(hOutBuf)};
  int32_t aiOutSizes[1] = {plat::Buffer_getSize(hOutBuf)};
  plat::XDM_BufDesc inBufs = {apIn, 1, aiInSizes};
  plat::XDM_BufDesc outBufs = {apOut, 1, aiOutSizes};
  plat::IAUDENC1_InArgs inArgs = {};
  inArgs.size = sizeof inArgs;
  // Samples are counted per channel: 4096 bytes at 2 bytes per sample and 2 channels give 4096 / 2
  // / 2 = 1024. A remainder is cut off by the integer division.
  inArgs.numInSamples = aiInSizes[0] / hEncoder->bytesPerSample / hEncoder->numChannels;
  plat::IAUDENC1_OutArgs outArgs = {};
  outArgs.size = sizeof outArgs;
  const int32_t iResult = plat::AUDENC1_process(hEncoder->hCodec, &inBufs, &outBufs, &inArgs, &outArgs);
  if (iResult != plat::XDM_EOK) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: AUDENC1_process() failed with error (%d)", "AacEnc_process", static_cast<int>(iResult));
    return -1;
  }
  plat::Buffer_setNumBytesUsed(hOutBuf, outArgs.bytesGenerated);
  return 0;
}

int32_t AacEnc_getInBufSize(AacEnc_Handle hEncoder) { return hEncoder ? hEncoder->iMinInBufSize : 0; }
int32_t AacEnc_getOutBufSize(AacEnc_Handle hEncoder) { return hEncoder ? hEncoder->iMinOutBufSize : 0; }
plat::AUDENC1_Handle AacEnc_getVisaHandle(AacEnc_Handle hEncoder) { return hEncoder ? hEncoder->hCodec : nullptr; }

// Works from the members, so Open must store the new settings before calling it.
void CRevarazAACEncoder::FillParams() {
  plat::IAUDENC1_Params& p = m_Params.audenc;
  // The size of the whole structure, not of the audenc part: AacEnc_create passes only a pointer
  // to audenc, and this size tells the codec that the extension follows it.
  p.size = sizeof m_Params;
  p.sampleRate = m_iSampleRate;
  p.bitRate = m_iBitRate;
  // One less than the channel count: mono gives 0, stereo 1.
  p.channelMode = m_iChannels - 1;
  p.dataEndianness = plat::XDM_LE_16;
  p.encMode = 0;
  p.inputFormat = plat::IAUDIO_INTERLEAVED;
  p.inputBitsPerSample = 8 * m_iBytesPerSample;
  p.maxBitRate = m_iBitRate;
  p.dualMonoMode = p.crcFlag = p.ancFlag = p.lfeFlag = 0;
  // The order of the entries is fixed by position; the first must remain the channel count, which
  // AacEnc_create reads back.
  const int32_t aExtension[15] = {m_iChannels, 1, 0, 0, 0, 0, 0, 2, 1, 1, 0, 0, 0, 0, 0};
  for (int i = 0; i < 15; ++i) m_Params.aExtension[i] = aExtension[i];
}

// May be called again while open: an encoder with the same channels, sample rate and bit rate is
// kept, otherwise it is replaced. When it returns false, the parts already made stay for the next
// Open or for Close.
bool CRevarazAACEncoder::Open(plat::Engine_Handle hEngine, int iChannels, int iBytesPerSample, int iSampleRate,
                              int iBitRate) {
  FUNC_STATE_ENTRY("RAE::Open");
  // Compares with the settings of the previous Open, so this has to come before the members are
  // overwritten below.
  if (m_hEncoder && (iChannels != m_iChannels || iSampleRate != m_iSampleRate || iBitRate != m_iBitRate)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Deleting AAC encoder");
    AacEnc_delete(m_hEncoder);
    m_hEncoder = nullptr;
  }
  m_iChannels = iChannels;
  m_iBytesPerSample = iBytesPerSample;
  m_iSampleRate = iSampleRate;
  m_iBitRate = iBitRate;
  FillParams();
  if (!m_hEncoder) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Creating AAC encoder: sr=%d br=%d ch=%d", iSampleRate,
                    iBitRate, iChannels);
    m_hEncoder = AacEnc_create(hEngine, "aacenc", &m_Params);
    if (!m_hEncoder) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to open %s encoder", "bool CRevarazAACEncoder::Open(Engine_Obj*, int, int, int, int)",
               "aacenc");
      return false;
    }
  }
  const int32_t iOutSize = AacEnc_getOutBufSize(m_hEncoder);
  if (iOutSize < 1) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Invalid output buffer size: %d", "bool CRevarazAACEncoder::Open(Engine_Obj*, int, int, int, int)",
             static_cast<int>(iOutSize));
    return false;
  }
  // The buffer is kept while the size is unchanged. The stored size is 0 during the change, so
  // after a failed Initialize the next Open sees a difference and tries again.
  if (iOutSize != m_iOutBufSize || m_OutputBuffer.IsEmpty()) {
    m_iOutBufSize = 0;
    if (!m_OutputBuffer.Initialize(iOutSize, plat::Buffer_Attrs_DEFAULT)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to create output buffer", "bool CRevarazAACEncoder::Open(Engine_Obj*, int, int, int, int)");
      return false;
    }
    m_iOutBufSize = iOutSize;
  }
  const int32_t iInSize = AacEnc_getInBufSize(m_hEncoder);
  if (iInSize < 1) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Invalid input buffer size: %d", "bool CRevarazAACEncoder::Open(Engine_Obj*, int, int, int, int)",
             static_cast<int>(iInSize));
    return false;
  }
  m_iInBufSize = iInSize;
  // Made once and kept when the encoder is replaced: it owns no memory, and Write sets its pointer
  // and size for each block.
  if (!m_hInputBuffer) {
    plat::Buffer_Attrs attrs = plat::Buffer_Attrs_DEFAULT;
    attrs.reference = true;
    m_hInputBuffer = plat::Buffer_create(iInSize, &attrs);
    if (!m_hInputBuffer) return false;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "AAC Encoder In Size = %d ; Out Size = %d",
                  static_cast<int>(m_iInBufSize), static_cast<int>(m_iOutBufSize));
  return true;
}

// Returns the number of encoded bytes, or 0 when not open, without input or on an error. The
// pointer handed out leads into the output buffer: it holds until the next Write, a reopening that
// resizes the buffer, or Close, and the caller must not free it.
int CRevarazAACEncoder::Write(const void* pPcm, int iSize, unsigned char** ppOut) {
  if (ppOut) *ppOut = nullptr;
  if (!m_hEncoder || !m_hInputBuffer || m_OutputBuffer.IsEmpty() || !pPcm || iSize < 1) return 0;
  // The cast only satisfies the buffer interface; the PCM is not copied, so it must stay valid
  // until the encode below returns.
  plat::Buffer_setUserPtr(m_hInputBuffer, static_cast<int8_t*>(const_cast<void*>(pPcm)));
  plat::Buffer_setSize(m_hInputBuffer, iSize);
  plat::Buffer_setNumBytesUsed(m_hInputBuffer, iSize);
  // A failed encode gives no bytes: the output buffer still holds the
  // previous frame.
  if (AacEnc_process(m_hEncoder, m_hInputBuffer, m_OutputBuffer.GetHandle()) != 0) return 0;
  if (ppOut) *ppOut = reinterpret_cast<unsigned char*>(m_OutputBuffer.GetUserPtr());
  return m_OutputBuffer.GetBytesUsed();
}

// Handles are nulled and sizes zeroed, so a second call finds nothing to free, Write returns 0 and
// Open can start afresh.
void CRevarazAACEncoder::Close() {
  if (m_hEncoder) AacEnc_delete(m_hEncoder);
  m_hEncoder = nullptr;
  if (m_hInputBuffer) plat::Buffer_delete(m_hInputBuffer);
  m_hInputBuffer = nullptr;
  m_OutputBuffer.Destroy();
  m_iInBufSize = m_iOutBufSize = 0;
}

int CRevarazAACEncoder::Report(char* szBuffer, int iSize) const {
  if (!szBuffer || iSize < 1) return 0;
  const int iLength = snprintf(szBuffer, static_cast<size_t>(iSize), "AAC Encoder in-size=%d out-size=%d\r\n",
                               static_cast<int>(m_iInBufSize), static_cast<int>(m_iOutBufSize));
  // Gives the characters really written: if the text needs 40 and the buffer has 16, snprintf
  // returns 40 and the result is 15, leaving out the terminator.
  return iLength < 0 ? 0 : (iLength >= iSize ? iSize - 1 : iLength);
}
