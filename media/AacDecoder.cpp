// The "Adec1" module and the thread "AAC Decoder".
#include "media/AacDecoder.h"

#include <cstdio>
#include <new>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "media/CodecEngineHold.h"
#include "media/CodecModuleTrace.h"

namespace {

// Turns length-prefixed AAC records from a ring into PCM for a writer, on one thread. The Adec1
// functions wrap a codec handle with its buffer sizes and last reported format; CAACDecoder drives
// them. ThreadMain takes a block, ProcessRecord checks its length prefix and creates the decoder
// if there is none, and DecodeFrame calls Adec1_process until the frame is used up, writing PCM
// after each call. A record is committed back to the ring only after decoding, because the codec
// reads it in place. Codec calls in the loop run under the codec-engine lock, taken through a hold
// passed down from ThreadMain.
constexpr IBaseLogger::Severity kSev2 = IBaseLogger::Warning;
constexpr IBaseLogger::Severity kSev3 = IBaseLogger::Error;
// ProcessRecord logs under this signature too, so a bad record appears in the log as an error of
// ThreadMain.
constexpr const char* kThreadSignature = "int CAACDecoder::ThreadMain(void*)";
constexpr const char* kOpenSignature = "bool CAACDecoder::Open()";

// Adds in 64 bits and caps the result at INT32_MAX, so large sizes cannot wrap to a negative
// total. The count comes from the codec and is limited to the length of the size array; a count of
// zero gives 0.
int32_t SumSizes(const int32_t* pSizes, int32_t iCount) {
  int64_t llSum = 0;
  for (int32_t i = 0; i < iCount && i < plat::XDM_MAX_IO_BUFFERS; ++i) llSum += pSizes[i];
  return llSum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llSum);
}

}  // namespace

// The caller owns the returned object and frees it with Adec1_delete. Until the codec handle
// exists a plain delete is enough on failure; after that Adec1_delete must close the codec as
// well.
Adec1_Handle Adec1_create(plat::Engine_Handle hEngine, const char* szCodecName, const plat::IAUDDEC1_Params* pParams,
                          const plat::IAUDDEC1_DynamicParams* pDynParams) {
  if (!hEngine || !szCodecName || !pParams || !pDynParams) {
    CodecModuleTrace("[Adec1] Cannot pass null for engine, codec name, params or dynamic params\n");
    return nullptr;
  }
  SAdec1Object* pObject = new (std::nothrow) SAdec1Object;
  if (!pObject) {
    CodecModuleTrace("[Adec1] Failed to allocate space for Adec1 Object\n");
    return nullptr;
  }
  pObject->hCodec = plat::AUDDEC1_create(hEngine, szCodecName, pParams);
  if (!pObject->hCodec) {
    CodecModuleTrace("[Adec1] Failed to open audio decode algorithm: %s\n", szCodecName);
    delete pObject;
    return nullptr;
  }
  plat::IAUDDEC1_Status status = {};
  status.size = sizeof status;
  int32_t iResult = plat::AUDDEC1_control(pObject->hCodec, plat::XDM_SETPARAMS, pDynParams, &status);
  if (iResult != plat::XDM_EOK) {
    CodecModuleTrace("[Adec1] XDM_SETPARAMS failed, status=%d\n", static_cast<int>(iResult));
    Adec1_delete(pObject);
    return nullptr;
  }
  // Asked only after the parameters are set, so the sizes belong to the configuration in use. They
  // are copied into the object because status is a local.
  iResult = plat::AUDDEC1_control(pObject->hCodec, plat::XDM_GETBUFINFO, pDynParams, &status);
  if (iResult != plat::XDM_EOK) {
    CodecModuleTrace("[Adec1] XDM_GETBUFINFO control failed\n");
    Adec1_delete(pObject);
    return nullptr;
  }
  pObject->bufInfo = status.bufInfo;
  pObject->iSampleRate = 0;
  CodecModuleTrace("[Adec1] Codec requires buffer sizes in %u and out %u\n",
      static_cast<unsigned>(Adec1_getInBufSize(pObject)), static_cast<unsigned>(Adec1_getOutBufSize(pObject)));
  return pObject;
}

void Adec1_delete(Adec1_Handle hDecoder) {
  if (!hDecoder) return;
  if (hDecoder->hCodec) plat::AUDDEC1_delete(hDecoder->hCodec);
  delete hDecoder;
}

// The input buffer's byte count carries data both ways: on entry the bytes available, on success
// the bytes consumed. A caller must keep its own copy of the remaining length.
int Adec1_process(Adec1_Handle hDecoder, plat::Buffer_Handle hInBuf, plat::Buffer_Handle hOutBuf, int iChannels) {
  // The playback's channel count is 0 until SetHWParams is called; that is decoded as one channel.
  if (iChannels < 1) iChannels = 1;
  int8_t* apIn[1] = {plat::Buffer_getUserPtr(hInBuf)};
  int32_t aiInSizes[1] = {plat::Buffer_getSize(hInBuf)};
  int8_t* apOut[1] = {plat::Buffer_getUserPtr(hOutBuf)};
  int32_t aiOutSizes[1] = {plat::Buffer_getSize(hOutBuf)};
  plat::XDM_BufDesc inBufs = {apIn, 1, aiInSizes};
  plat::XDM_BufDesc outBufs = {apOut, 1, aiOutSizes};
  plat::IAUDDEC1_InArgs inArgs = {};
  inArgs.size = sizeof inArgs;
  inArgs.numBytes = plat::Buffer_getNumBytesUsed(hInBuf);
  // The mode is the channel count less one: 1 channel gives 0, 2 channels give 1.
  inArgs.desiredChannelMode = iChannels - 1;
  inArgs.lfeFlag = 0;
  plat::IAUDDEC1_OutArgs outArgs = {};
  outArgs.size = sizeof outArgs;
  // Cleared before the call, so that after an error the buffer does not still claim the PCM of the
  // previous frame.
  plat::Buffer_setNumBytesUsed(hOutBuf, 0);
  const int32_t iResult = plat::AUDDEC1_process(hDecoder->hCodec, &inBufs, &outBufs, &inArgs, &outArgs);
  if (iResult != plat::XDM_EOK) {
    const uint32_t uExtended = static_cast<uint32_t>(outArgs.extendedError);
    // The fatal bit of the extended error decides, not the return code: without it the caller
    // gives up the frame but keeps the decoder.
    if (!(uExtended & plat::XDM_FATALERROR)) {
      LogTextMessageF(mu::g_ptlTextLogger, kSev3, "Error in %s: AUDDEC1_process() non-fatal error 0x%x", "Adec1_process", uExtended);
      return 4;
    }
    LogTextMessageF(mu::g_ptlTextLogger, kSev3, "Error in %s: AUDDEC1_process() failed with error (%d ext: 0x%x)", "Adec1_process",
        static_cast<int>(iResult), uExtended);
    return -1;
  }
  plat::IAUDDEC1_Status status = {};
  status.size = sizeof status;
  plat::AUDDEC1_control(hDecoder->hCodec, plat::XDM_GETSTATUS, nullptr, &status);
  plat::Buffer_setNumBytesUsed(hInBuf, outArgs.bytesConsumed);
  // Samples are counted per channel and take 2 bytes each: 1024 samples in 2 channels make 1024 *
  // 2 * 2 = 4096 bytes.
  plat::Buffer_setNumBytesUsed(hOutBuf, status.numSamples * 2 * iChannels);
  hDecoder->iSampleRate = status.sampleRate;
  hDecoder->iChannels = plat::AudioChannelModeChannels(status.channelMode);
  return 0;
}

int32_t Adec1_getInBufSize(Adec1_Handle h) {
  return h ? SumSizes(h->bufInfo.minInBufSize, h->bufInfo.minNumInBufs) : 0;
}
int32_t Adec1_getOutBufSize(Adec1_Handle h) {
  return h ? SumSizes(h->bufInfo.minOutBufSize, h->bufInfo.minNumOutBufs) : 0;
}
int32_t Adec1_getSampleRate(Adec1_Handle h) { return h ? h->iSampleRate : 0; }
int Adec1_getNumChannels(Adec1_Handle h) { return h ? h->iChannels : 0; }
plat::AUDDEC1_Handle Adec1_getVisaHandle(Adec1_Handle h) { return h ? h->hCodec : nullptr; }

CAACDecoder::~CAACDecoder() { Close(); }

void CAACDecoder::SetOutput(IStreamWriter* pWriter) { m_pOutput.Reset(pWriter); }
void CAACDecoder::SetInputBuffer(CSafeStreamBuffer* pRing) { m_pInput.Reset(pRing); }

// DecodeFrame reads the channel count for each codec call, so a change takes effect with the next
// call, even within a frame. The sample rate is only kept for GetSampleRate; the PCM is not
// resampled here.
void CAACDecoder::SetHWParams(int iSampleRate, int iChannels) {
  m_iHwSampleRate.store(iSampleRate);
  m_iHwChannels.store(iChannels);
}

// Each part is made only if missing. After CloseEncoder this replaces just the decoder and keeps
// both buffers; after a failure the parts already made stay for the next call or for Close.
bool CAACDecoder::Open() {
  FUNC_STATE_ENTRY("AACD::Open");
  CCodecEngineHold hold(m_pCodecMutex);
  hold.Take();
  if (!m_hDecoder) {
    plat::IAUDDEC1_Params params = {};
    params.size = sizeof params;
    params.outputPCMWidth = 16;
    params.pcmFormat = plat::IAUDIO_INTERLEAVED;
    params.dataEndianness = plat::XDM_LE_16;
    plat::IAUDDEC1_DynamicParams dynParams = {};
    dynParams.size = sizeof dynParams;
    dynParams.downSampleSbrFlag = 0;
    // Without an engine the handle is null, which Adec1_create refuses, so Open fails with a log
    // entry.
    m_hDecoder = Adec1_create(m_pEngine ? m_pEngine->GetHandle() : nullptr, "aacdec", &params, &dynParams);
    if (!m_hDecoder) {
      LogTextMessageF(mu::g_ptlTextLogger, kSev3, "Error in %s: Failed to create audio decoder 1 !", kOpenSignature);
      return false;
    }
    // Stored before the buffers are made, since both take their size from here. They are atomics
    // because ResourcesReport reads them too.
    m_iInBufSize.store(Adec1_getInBufSize(m_hDecoder));
    m_iOutBufSize.store(Adec1_getOutBufSize(m_hDecoder));
    m_bDecodedSinceCreate = false;
  }
  if (m_OutputBuffer.IsEmpty() && !m_OutputBuffer.Initialize(m_iOutBufSize.load(), plat::Buffer_Attrs_DEFAULT)) {
    LogTextMessageF(mu::g_ptlTextLogger, kSev3, "Error in %s: Failed to create Output Buffer!", kOpenSignature);
    return false;
  }
  if (!m_hInputBuffer) {
    plat::Buffer_Attrs attrs = plat::Buffer_Attrs_DEFAULT;
    // A reference buffer has no memory of its own; DecodeFrame points it at the bytes to decode.
    attrs.reference = true;
    m_hInputBuffer = plat::Buffer_create(m_iInBufSize.load(), &attrs);
    if (!m_hInputBuffer) {
      LogTextMessageF(mu::g_ptlTextLogger, kSev3, "Error in %s: Failed to create Input Buffer!", kOpenSignature);
      return false;
    }
  }
  return true;
}

void CAACDecoder::CloseEncoder() {
  if (m_hDecoder) Adec1_delete(m_hDecoder);
  m_hDecoder = nullptr;
}

// The input buffer object may still point into the ring's memory, so it goes before the ring is
// released. The output writer is left alone; SetEndOfStream releases it.
void CAACDecoder::Close() {
  if (m_hInputBuffer) plat::Buffer_delete(m_hInputBuffer);
  m_hInputBuffer = nullptr;
  m_OutputBuffer.Destroy();
  CloseEncoder();
  m_pInput.Reset();
}

void CAACDecoder::SetEndOfStream() {
  if (m_pOutput) m_pOutput->SetEndOfStream();
  m_pOutput.Reset();
}

int CAACDecoder::ResourcesReport(char* szBuffer, int iSize) const {
  if (!szBuffer || iSize < 1) return 0;
  const int iLength = snprintf(szBuffer, static_cast<size_t>(iSize), "AAC Decoder in-size=%d out-size=%d\r\n",
                               static_cast<int>(m_iInBufSize.load()), static_cast<int>(m_iOutBufSize.load()));
  // snprintf returns the length it wanted, not what fitted: a 40-character text in a buffer of 20
  // returns 40, and 19 is reported.
  return iLength < 0 ? 0 : (iLength >= iSize ? iSize - 1 : iLength);
}

bool CAACDecoder::StartDecoderThread() {
  // The reference and the flag come before the start because the thread may finish, clear the flag
  // and release its reference before StartThread returns. A failed start undoes both.
  AddRef();  // the running thread's
  m_bThreadRunning.store(true);
  if (!StartThread("AAC Decoder", nullptr, nullptr)) {
    m_bThreadRunning.store(false);
    Release();
    return false;
  }
  return true;
}

int CAACDecoder::ThreadMain(void*) {
  FUNC_STATE_ENTRY("AACD::ThMain");
  CSafeStreamBuffer* pRing = m_pInput.Get();
  if (pRing) {
    // Lives in this inner scope so that it is destroyed before the Release below, which may delete
    // this object.
    CCodecEngineHold hold(m_pCodecMutex);
    for (;;) {
      int iSize = 0;
      void* pBlock = pRing->GetBlockToRead(iSize);
      if (!pBlock || iSize <= 0) break;
      // exchange clears the request as it reads it, so one request causes one flush. The block
      // just fetched is dropped with the rest.
      if (m_bFlushInput.exchange(false)) {
        // Everything queued goes, the end of the stream stays.
        (void)pRing->CommitReadBlock(pBlock, iSize);
        while (pRing->GetReadQueueLength() > 0) {
          pBlock = pRing->GetBlockToRead(iSize);
          if (!pBlock || iSize <= 0) break;
          (void)pRing->CommitReadBlock(pBlock, iSize);
        }
        continue;
      }
      int iRecord = 0;
      if (!ProcessRecord(static_cast<const unsigned char*>(pBlock), iSize, hold, &iRecord)) break;
      // Commits the record only, not the whole block: a block of 500 bytes starting with a
      // 260-byte record leaves 240 for the next pass.
      pRing->CommitReadBlock(pBlock, iRecord);
      hold.AfterItem(pRing->GetReadQueueLength() > 0);
    }
  }
  // Must precede Release: that may be the last reference, and no member may be touched after it.
  m_bThreadRunning.store(false);
  Release();  // the running thread's
  return 0;
}

bool CAACDecoder::ProcessRecord(const unsigned char* pBlock, int iSize, CCodecEngineHold& hold, int* piRecordSize) {
  if (iSize < 5) {
    LogTextMessageF(mu::g_ptlTextLogger, kSev3, "Error in %s: Invalid audio out pre-decode buffer read size: %d", kThreadSignature, iSize);
    return false;
  }
  // Built byte by byte, so neither alignment nor the machine's byte order matters: 00 01 00 00
  // gives 256, a record of 260 bytes. The check below compares in 64 bits, as a length near the
  // 32-bit limit would wrap when 3 is added. With length 256, a block of 259 is refused and 260
  // accepted.
  const uint32_t uLength = static_cast<uint32_t>(pBlock[0]) | (static_cast<uint32_t>(pBlock[1]) << 8) |
                           (static_cast<uint32_t>(pBlock[2]) << 16) | (static_cast<uint32_t>(pBlock[3]) << 24);
  // The length must fit the block: a record beyond it is corrupt.
  if (uLength == 0 || static_cast<int64_t>(iSize) <= static_cast<int64_t>(uLength) + 3) {
    LogTextMessageF(mu::g_ptlTextLogger, kSev3, "Error in %s: Invalid audio out pre-decode buffer data length %d with size: %d", kThreadSignature,
        static_cast<int>(uLength), iSize);
    return false;
  }
  const int iLength = static_cast<int>(uLength);
  *piRecordSize = iLength + 4;
  if (!m_hDecoder) {
    if (!Open()) return false;
    m_iLastChannels = 1;
  }
  // The result is ignored on purpose: a frame that fails to decode is skipped and the thread goes
  // on to the next record.
  DecodeFrame(pBlock + 4, iLength, hold);
  return true;
}

// One frame may need several codec calls. With 300 bytes and 200 consumed by the first call, the
// second gets the remaining 100. False means that the rest of the frame was given up.
bool CAACDecoder::DecodeFrame(const unsigned char* pFrame, int iLength, CCodecEngineHold& hold) {
  int iLeft = iLength;
  const unsigned char* pPos = pFrame;
  while (iLeft > 0) {
    plat::Buffer_setUserPtr(m_hInputBuffer, reinterpret_cast<int8_t*>(const_cast<unsigned char*>(pPos)));
    plat::Buffer_setSize(m_hInputBuffer, iLeft);
    plat::Buffer_setNumBytesUsed(m_hInputBuffer, iLeft);
    hold.Take();
    const int iResult = Adec1_process(m_hDecoder, m_hInputBuffer, m_OutputBuffer.GetHandle(), m_iHwChannels.load());
    if (iResult < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, kSev2, "Closing audio decoder.");
      CloseEncoder();
      LogTextMessageF(mu::g_ptlTextLogger, kSev2, "Recreating audio decoder.");
      // Open takes the same lock through a hold of its own, so this one is given back first; the
      // next pass takes it again.
      hold.Release();
      // Read before Open, which clears the flag for a new decoder. It limits the retries: a second
      // failure with no success between finds it false and drops the frame, so bad data cannot
      // loop forever. Open is called first in the condition, so the next record has a decoder even
      // then.
      const bool bHadSuccess = m_bDecodedSinceCreate;
      if (!Open() || !bHadSuccess) return false;  // the rest of the frame is dropped
      m_bDecodedSinceCreate = false;
      continue;  // the same bytes once more, with the new decoder
    }
    if (iResult > 0) return false;  // a non-fatal error: the rest yields nothing
    const int iConsumed = plat::Buffer_getNumBytesUsed(m_hInputBuffer);
    m_bDecodedSinceCreate = true;
    const int iRate = Adec1_getSampleRate(m_hDecoder);
    const int iChannels = Adec1_getNumChannels(m_hDecoder);
    if (iRate != m_iLastSampleRate || iChannels != m_iLastChannels) {
      m_iLastSampleRate = iRate;
      m_iLastChannels = iChannels;
      LogTextMessageF(mu::g_ptlTextLogger, kSev2, "Audio decoder: %d channels ; %d samples per second.", iChannels, iRate);
    }
    const int iPcmBytes = m_OutputBuffer.GetBytesUsed();
    // Without a writer the PCM is discarded, but decoding goes on and keeps consuming the ring.
    if (iPcmBytes > 0 && m_pOutput) m_pOutput->Write(m_OutputBuffer.GetUserPtr(), iPcmBytes);
    // A decoder that used nothing (or more than it had) cannot move on.
    if (iConsumed <= 0 || iConsumed > iLeft) return true;
    iLeft -= iConsumed;
    pPos += iConsumed;
  }
  return true;
}
