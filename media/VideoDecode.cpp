// The video decoders: the buffer store, the decoder over the codec kit's
// H.264 decoder, the decoder contexts with their threads, their vector and
// the decode object that tells the device of new sizes.
#include "media/VideoDecode.h"

#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {

// The byte the store's new picture buffers are filled with.
constexpr int kFreshBufferFill = 102;

}  // namespace

// ---- CBufferStore ------------------------------------------------------------

CBufferStore::CBufferStore(int iSlots) {
  // Each slot is its own heap object, so the address of its buffer stays fixed; the decoder passes
  // that address to the codec as the picture's ID.
  for (int i = 0; i < iSlots; ++i) m_vSlots.emplace_back(new SSlot);
  Reset();
}

// Rebuilds the free list from the slots themselves, so it also reclaims buffers still handed out.
// Walking from the last slot down leaves slot 0 as the head: 8 slots end up linked 0, 1, ... 7.
// The buffers' memory is left alone, so a slot that was initialized once stays so.
void CBufferStore::Reset() {
  // The old links are void, and LinkHead chains onto whatever head it finds, so the head has to be
  // cleared before the loop.
  m_iFreeHead = -1;
  for (int i = static_cast<int>(m_vSlots.size()) - 1; i >= 0; --i) {
    m_vSlots[static_cast<size_t>(i)]->bInUse = false;
    LinkHead(i);
  }
  m_iUsed = m_iHighWater = m_iShortages = 0;
}

// Only the links change here; callers keep bInUse and m_iUsed right themselves. With head 3,
// linking slot 5 gives slot 5 iNext=3, slot 3 iPrev=5 and head 5.
void CBufferStore::LinkHead(int iIndex) {
  SSlot& slot = *m_vSlots[static_cast<size_t>(iIndex)];
  slot.iPrev = -1;
  slot.iNext = m_iFreeHead;
  if (m_iFreeHead >= 0) m_vSlots[static_cast<size_t>(m_iFreeHead)]->iPrev = iIndex;
  m_iFreeHead = iIndex;
}

// Compares addresses and never follows the pointer, so an unknown or null pointer simply gives -1.
int CBufferStore::IndexOf(const CBuffer* pBuffer) const {
  for (size_t i = 0; i < m_vSlots.size(); ++i)
    if (&m_vSlots[i]->buffer == pBuffer) return static_cast<int>(i);
  return -1;
}

// The list is last in, first out: the slot given back most recently is the next one taken, so
// buffers that already have memory are reused before untouched ones.
CBuffer* CBufferStore::Take() {
  if (m_iFreeHead < 0) {
    ++m_iShortages;
    return nullptr;
  }
  SSlot& slot = *m_vSlots[static_cast<size_t>(m_iFreeHead)];
  m_iFreeHead = slot.iNext;
  // The new head has lost its predecessor; when the last free slot was taken the head is now -1
  // and there is nothing to mend.
  if (m_iFreeHead >= 0) m_vSlots[static_cast<size_t>(m_iFreeHead)]->iPrev = -1;
  slot.iNext = slot.iPrev = -1;
  slot.bInUse = true;
  if (++m_iUsed > m_iHighWater) m_iHighWater = m_iUsed;
  return &slot.buffer;
}

bool CBufferStore::GiveBack(const CBuffer* pBuffer) {
  const int iIndex = IndexOf(pBuffer);
  // A second return of the same buffer is refused here. Otherwise the slot would be linked twice
  // and m_iUsed would drop twice for one Take.
  if (iIndex < 0 || !m_vSlots[static_cast<size_t>(iIndex)]->bInUse) return false;
  m_vSlots[static_cast<size_t>(iIndex)]->bInUse = false;
  --m_iUsed;
  LinkHead(iIndex);
  return true;
}

bool CBufferStore::IsSlotInUse(const CBuffer* pBuffer) const {
  const int iIndex = IndexOf(pBuffer);
  return iIndex >= 0 && m_vSlots[static_cast<size_t>(iIndex)]->bInUse;
}

// ---- CVideoDecoder -------------------------------------------------------------

CVideoDecoder::CVideoDecoder() {
  m_OutputAttrs = plat::BufferGfx_Attrs_DEFAULT;
  m_OutputAttrs.bAttrs.memType = plat::Buffer_Memory_CONTIGUOUS;
  m_OutputAttrs.bAttrs.align = 256;
  m_OutputAttrs.bAttrs.type = plat::Buffer_Type_GRAPHICS;
  m_OutputAttrs.bAttrs.useMask = 1;
  m_OutputAttrs.colorSpace = plat::ColorSpace_YUV420PSEMI;
  // 1088 is 1080 rounded up to whole 16-line macroblocks (68 * 16). These dimensions are only the
  // start value; HandleH264Data replaces them with the stream's own size and pitch.
  m_OutputAttrs.dim = {0, 0, 1920, 1088, 1920};
}

CVideoDecoder::~CVideoDecoder() {
  // The codec goes first because it may still hold pictures that lie in the store's buffers.
  Delete();
  m_pStore.reset();
}

// The handle is copied now and used by the next Create; a codec that exists already is not remade.
void CVideoDecoder::SetCodecEngine(CCodecEngine* pEngine) {
  m_pEngine = pEngine;
  m_hEngine = pEngine ? pEngine->GetHandle() : nullptr;
}

// A non-null processor needs a non-null lock, since the lock is dereferenced for each frame handed
// over.
void CVideoDecoder::SetFramesProcessor(IVideoFramesProcessor* pProcessor, CMutualExclusion* pProcessorLock) {
  m_pFramesProcessor = pProcessor;
  m_pProcessorLock = pProcessorLock;
}

// Makes the codec instance for the current engine handle. Only a failed creation returns false;
// failing control calls afterwards are logged and the codec is kept.
bool CVideoDecoder::Create() {
  FUNC_STATE_ENTRY("VDecoder::Crt");
  m_StaticParams = {};
  // The size is that of the whole extended structure, not just its viddec part. The largest
  // picture is 1920 by 1088, the rate is in frames per 1000 seconds (30000 is 30 fps) and the bit
  // rate limit is 10 * 1024 * 1024.
  m_StaticParams.viddec = {sizeof m_StaticParams, 1088, 1920, 30000, 10485760, 1, plat::XDM_YUV_420SP};
  m_StaticParams.aiExtension1[0] = m_StaticParams.aiExtension1[1] = 0;
  m_StaticParams.bExtensionFlag = 0;
  m_StaticParams.aiExtension2[0] = 42;
  m_StaticParams.aiExtension2[1] = 0;
  m_StaticParams.aiExtension2[2] = 1;
  m_StaticParams.aiExtension2[3] = 1;
  m_DynamicParams = {};
  m_DynamicParams.viddec.size = sizeof m_DynamicParams;
  m_DynamicParams.bExtensionFlag = 1;
  m_hCodec = plat::VIDDEC2_create(m_hEngine, "h264dec", &m_StaticParams.viddec);
  if (!m_hCodec) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to create video decoder object!");
    CCodecAlgorithm algorithm;
    // Purely diagnostic: the codec's memory needs are logged to show what the creation asked for,
    // and Create fails whether or not the report can be made.
    if (m_pEngine && algorithm.Init(*m_pEngine, "h264dec", "ti.sdo.ce.video2.IVIDDEC2")) {
      char szReport[4096];
      const int iLength = algorithm.ReportAllocationRequirements(
          reinterpret_cast<const plat::IALG_Params*>(&m_StaticParams.viddec), szReport, sizeof szReport);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "H264 Video decoder memory allocations:\r\n%.*s", iLength, szReport);
    }
    return false;
  }
  plat::IVIDDEC2_Status status = {};
  status.size = 196;
  long lResult = plat::VIDDEC2_control(m_hCodec, plat::XDM_SETPARAMS, &m_DynamicParams.viddec, &status);
  if (lResult != 0) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder set params returned %ld", lResult);
  // The buffer needs are only logged. The real output buffers are sized by the class's constants,
  // so a codec with larger needs requires changing those.
  lResult = plat::VIDDEC2_control(m_hCodec, plat::XDM_GETBUFINFO, &m_DynamicParams.viddec, &status);
  if (lResult != 0) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder get buffer information returned %ld", lResult);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder input buffers: %ld", static_cast<long>(status.bufInfo.minNumInBufs));
  // The second bound keeps the index within the fixed arrays of bufInfo, whatever count the codec
  // reports.
  for (int i = 0; i < status.bufInfo.minNumInBufs && i < plat::XDM_MAX_IO_BUFFERS; ++i)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Input buffer %d: %ld bytes", i, static_cast<long>(status.bufInfo.minInBufSize[i]));
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder output buffers: %ld", static_cast<long>(status.bufInfo.minNumOutBufs));
  for (int i = 0; i < status.bufInfo.minNumOutBufs && i < plat::XDM_MAX_IO_BUFFERS; ++i)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Output buffer %d: %ld bytes", i, static_cast<long>(status.bufInfo.minOutBufSize[i]));
  return true;
}

// Leaves the store as it is; callers that drop the codec for good reset the store after this.
void CVideoDecoder::Delete() {
  FUNC_STATE_ENTRY("VidDec::Del");
  if (m_hCodec) plat::VIDDEC2_delete(m_hCodec);
  m_hCodec = nullptr;
  // The flag describes the deleted codec. Left set, it would make HandleH264Data withhold an
  // output buffer from the next one.
  m_bOutputBuffersInUse = false;
}

// Memory is allocated per slot on first use and kept through GiveBack and Reset, so a stream that
// needs two pictures at a time costs two buffers, and the store never exceeds 8 * 3523584 =
// 28188672 bytes of pictures.
CBuffer* CVideoDecoder::GetOutputBuffer() {
  FUNC_STATE_ENTRY("VidDec::GOB");
  const char* szStage = "alloc storage";
  FUNC_STATE_PARAM(szStage);
  if (!m_pStore) m_pStore.reset(new CBufferStore(kStoreSlots));
  szStage = "alloc single";
  CBuffer* pBuffer = m_pStore->Take();
  if (!pBuffer) {
    szStage = "fail";
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder: not enough buffers in the buffer store!!!");
    return nullptr;
  }
  szStage = "check";
  if (pBuffer->IsEmpty()) {
    szStage = "init";
    if (!pBuffer->Initialize(kOutputBufferBytes, m_OutputAttrs.bAttrs)) {
      szStage = "fail";
      // Without this a failed allocation would also cost the store one of its slots.
      m_pStore->GiveBack(pBuffer);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder failed to initialize a new buffer! Used=%d", m_pStore->GetUsed());
      return nullptr;
    }
    szStage = "reset mem";
    // Done once per allocation; a recycled buffer still shows its former picture until the codec
    // writes over it.
    std::memset(pBuffer->GetUserPtr(), kFreshBufferFill, kOutputBufferBytes);
  }
  return pBuffer;
}

// Brings codec and store back to a common start: after a reset no picture is counted as held by
// the codec, so all slots become free. If the reset fails, both are thrown away, and the next
// HandleH264Data and GetOutputBuffer make them anew.
void CVideoDecoder::ResetAlgorithm() {
  plat::IVIDDEC2_Status status = {};
  status.size = 196;
  const int iResult = plat::VIDDEC2_control(m_hCodec, plat::XDM_RESET, nullptr, &status);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Reset algorithm result: %d", iResult);
  if (m_pStore) m_pStore->Reset();
  if (iResult != plat::XDM_EOK) {
    Delete();
    m_pStore.reset();
  }
}

// One pass: offer the codec the bytes and a free picture buffer, read its status, report a new
// size, pass on the pictures it releases for display, then take back the buffers it no longer
// needs. One call can show no picture or several, and not necessarily the buffer offered in it.
void CVideoDecoder::HandleH264Data(const uint8_t* pData, int iLength, int* piConsumed) {
  FUNC_STATE_ENTRY("VDecoder::HH264D");
  const char* szStage = "create decoder";
  FUNC_STATE_PARAM(szStage);
  // *piConsumed is left untouched on this return, so the caller has to preset it; DecodeBuffer
  // sets it to 0.
  if (!m_hCodec && !Create()) return;

  szStage = "assign inputs";
  int8_t* pIn = reinterpret_cast<int8_t*>(const_cast<uint8_t*>(pData));
  int32_t iInSize = iLength;
  plat::XDM_BufDesc inDesc = {&pIn, 1, &iInSize};
  {
    // For the log only. After a four-byte start code, byte 4 is the NAL header and its low five
    // bits are the unit type: 0x67 gives 7 (sequence parameter set), 0x65 gives 5 (IDR slice).
    // Data of four bytes or fewer logs -1.
    const int iType = iLength > 4 ? (pData[4] & 0x1F) : -1;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Decoder input index %d offset %d type %d size %ld", 0, 0, iType, static_cast<long>(iLength));
  }

  szStage = "assign output buffer";
  // While the codec has reported its output buffers in use, none is offered; the call then goes
  // out with numBufs 0 and input ID 0, as it does when the store is short.
  CBuffer* pOutput = m_bOutputBuffersInUse ? nullptr : GetOutputBuffer();
  int8_t* apOut[2] = {nullptr, nullptr};
  int32_t aiOutSizes[2] = {kLumaBytes, kChromaBytes};
  plat::XDM_BufDesc outDesc = {apOut, 0, aiOutSizes};
  if (pOutput) {
    apOut[0] = pOutput->GetUserPtr();
    // Both planes share one allocation: chroma starts 2349056 bytes in, and 2349056 + 1174528 is
    // exactly kOutputBufferBytes.
    apOut[1] = apOut[0] + kLumaBytes;
    outDesc.numBufs = 2;
  }
  // The buffer's address serves as its ID. The codec hands it back in outputID and freeBufID,
  // where it is cast to a CBuffer pointer again; 0 stands for no buffer.
  plat::IVIDDEC2_InArgs inArgs = {sizeof inArgs, iLength, pOutput ? reinterpret_cast<intptr_t>(pOutput) : 0};
  plat::IVIDDEC2_OutArgs outArgs;
  outArgs.size = sizeof outArgs;

  szStage = "decode process";
  const int32_t iResult = plat::VIDDEC2_process(m_hCodec, &inDesc, &outDesc, &inArgs, &outArgs);
  int iConsumed = outArgs.bytesConsumed;
  szStage = "get status";
  plat::IVIDDEC2_Status status = {};
  status.size = 196;
  // Asked after every process call, because the picture size, the frame rate and the extended
  // error used below all come from this status.
  const int32_t iStatusResult = plat::VIDDEC2_control(m_hCodec, plat::XDM_GETSTATUS, nullptr, &status);
  if (iStatusResult != 0) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder get status information returned %ld", static_cast<long>(iStatusResult));
  if (iResult != 0)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder result=%ld ext-error=%#lX len=%d consumed=%d", static_cast<long>(iResult),
        static_cast<unsigned long>(static_cast<uint32_t>(status.extendedError)), iLength, iConsumed);
  else
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder len=%d consumed=%d", iLength, iConsumed);

  // The codec counts frames per 1000 seconds: 30000 becomes 30, and 29970 is cut to 29.
  const int iFrameRate = status.frameRate / 1000;
  // A size outside 1 to 9999 is never stored or reported, and it also triggers the reset at the
  // end of this method.
  const bool bValidSize =
      status.outputWidth >= 1 && status.outputWidth <= 9999 && status.outputHeight >= 1 && status.outputHeight <= 9999;
  if (!bValidSize) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid image size: width=%d height=%d", static_cast<int>(status.outputWidth),
        static_cast<int>(status.outputHeight));
  } else if (status.outputWidth != m_iWidth || status.outputHeight != m_iHeight) {
    szStage = "new resolution";
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoded width=%d height=%d", static_cast<int>(status.outputWidth), static_cast<int>(status.outputHeight));
    m_iWidth = status.outputWidth;
    m_iHeight = status.outputHeight;
    m_iFrameRate = iFrameRate;
    // Called on the decoding thread, before the pictures of this call are handed on, so the device
    // hears of the size ahead of the first frame that has it. A change of frame rate alone does
    // not get here.
    if (m_pAttributesHandler) m_pAttributesHandler->HandleVideoResolution(m_iChannel, m_iWidth, m_iHeight, iFrameRate);
  }
  // Kept for the next call, which decides by it whether to offer a buffer.
  m_bOutputBuffersInUse = outArgs.outBufsInUseFlag != 0;
  if (m_bOutputBuffersInUse) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder output buffers in use.");

  szStage = "display buffers";
  // The codec ends the list with a zero ID; the bound covers a completely filled one.
  for (int i = 0; i < plat::IVIDDEC2_MAX_IO_BUFFERS && outArgs.outputID[i] != 0; ++i) {
    CBuffer* pShown = reinterpret_cast<CBuffer*>(outArgs.outputID[i]);
    const plat::IVIDEO1_BufDesc& shown = outArgs.displayBufs[i];
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder output frame %ld width=%ld height=%ld pitch=%d #buffers=%d", static_cast<long>(outArgs.outputID[i]),
        static_cast<long>(shown.frameWidth), static_cast<long>(shown.frameHeight), static_cast<int>(shown.framePitch[0]),
        static_cast<int>(shown.numBufs));
    m_iPitch = shown.framePitch[0];
    // Only buffers of the store the codec was given can be shown.
    if (shown.numBufs != 2 || !m_pStore || !m_pStore->IsSlotInUse(pShown)) continue;
    // Size and pitch are written to each shown buffer, since a recycled one may still carry those
    // of an earlier picture.
    m_OutputAttrs.dim.width = m_iWidth;
    m_OutputAttrs.dim.height = m_iHeight;
    m_OutputAttrs.dim.lineLength = m_iPitch;
    plat::BufferGfx_setAttrs(pShown->GetHandle(), plat::BufferGfx_getBufferAttrs(&m_OutputAttrs));
    plat::BufferGfx_setDimensions(pShown->GetHandle(), &m_OutputAttrs.dim);
    if (m_pFramesProcessor) {
      SCapturedVideoFrameEntry frame;
      frame.iChannel = m_iChannel;
      frame.bOddField = frame.bWovenFields = frame.bProgressive = false;
      frame.hBuffer = pShown->GetHandle();
      // The plane addresses come from the codec's display descriptor, not from the start of the
      // buffer, so a picture placed further inside the buffer is still found.
      frame.pLumaData = reinterpret_cast<uint8_t*>(shown.bufDesc[0].buf);
      frame.pChromaData = reinterpret_cast<uintptr_t>(shown.bufDesc[1].buf);
      // Held over both the generation query and ProcessFrame, so no other channel's decoder comes
      // between the two.
      CMutexProtection lock(*m_pProcessorLock);
      // The encoder drops frames of another generation: a decoded one is of
      // the encoder's own.
      frame.iParamsGeneration = m_pFramesProcessor->GetParamsGeneration();
      m_pFramesProcessor->ProcessFrame(&frame);
    }
  }

  szStage = "free buffers";
  // Has to follow the display loop: a buffer may be listed as shown and as free in the same call,
  // and once given back it would fail the IsSlotInUse check there and its picture would be lost.
  // GiveBack ignores addresses that are no slot in use.
  for (int i = 0; i < plat::IVIDDEC2_MAX_IO_BUFFERS && outArgs.freeBufID[i] != 0; ++i)
    if (m_pStore) m_pStore->GiveBack(reinterpret_cast<const CBuffer*>(outArgs.freeBufID[i]));

  // A non-zero process result alone is not enough for a reset; it takes a failed status query, the
  // fatal bit or an unusable size.
  if (iStatusResult != 0 || (static_cast<uint32_t>(status.extendedError) & plat::XDM_FATALERROR) || !bValidSize) {
    szStage = "reset algorithm";
    ResetAlgorithm();
    szStage = "reset frame buffers";
    // The rest of the data is abandoned: with 5000 bytes given and 1200 used, 5000 is reported,
    // which ends the loop in DecodeBuffer.
    iConsumed = iLength;
  }
  *piConsumed = iConsumed;
}

// ---- CVideoDecoderContext ---------------------------------------------------------

CVideoDecoderContext::~CVideoDecoderContext() {
  // The thread uses the decoder and the ring, so both must outlive it. Ending the stream lets it
  // leave its read loop, and the wait has no time limit.
  if (m_bThreadRunning.load()) {
    if (m_pStream) m_pStream->SetEndOfStream();
    m_evThreadEnded.Wait(INFINITE_TIMEOUT);
  }
  m_pStream.Reset();
  // Freed after the stream is let go, because the stream works directly in this memory.
  if (m_InputMemory.pVirtual) plat::FreeContiguous(m_InputMemory.pVirtual);
}

// A repeated call updates channel and handler but keeps the existing ring. Without the contiguous
// memory the stream is dropped, the context stays inactive, and Start, Stop and incoming data do
// nothing.
bool CVideoDecoderContext::Init(int iChannel, IVideoAttributesHandler* pHandler) {
  FUNC_STATE_ENTRY("VDC::Init");
  m_Decoder.SetChannel(iChannel);
  m_Decoder.SetAttributesHandler(pHandler);
  if (!m_pStream) {
    m_pStream.Reset(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>);
    if (plat::AllocateContiguous(kInputMemoryBytes, &m_InputMemory)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video decoder external input buffer: %p", static_cast<void*>(m_InputMemory.pVirtual));
      m_pStream->SetExternalBuffer(m_InputMemory.pVirtual, static_cast<int>(kInputMemoryBytes));
    } else {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to allocate CMEM buffer size %d for video decoder.", static_cast<int>(kInputMemoryBytes));
      m_pStream.Reset();
    }
  }
  m_bActive = m_pStream.Get() != nullptr;
  return m_bActive;
}

// A thread that runs normally is left alone. One that was told to stop is waited for without a
// time limit, since two threads must not share the decoder and the ring.
void CVideoDecoderContext::Start() {
  FUNC_STATE_ENTRY("VDC::Start");
  if (!m_bActive) return;
  if (m_bThreadRunning.load()) {
    if (!m_bStopRequested.load()) return;  // runs already
    m_evThreadEnded.Wait(INFINITE_TIMEOUT);
  }
  // A stream ended by Stop starts over empty.
  if (m_bStartedBefore) m_pStream->Reset();
  m_bStopRequested.store(false);
  // Clears the signal of an earlier run; otherwise a wait for the new thread would return at once.
  m_evThreadEnded.Reset();
  // Set before the thread starts, because the thread clears it on leaving; set afterwards, it
  // could stay true for a thread that had already ended.
  m_bThreadRunning.store(true);
  m_bStartedBefore = true;
  if (!StartThread("Decoder Context", nullptr, nullptr)) {
    m_bThreadRunning.store(false);
    // Puts the state back to not running and releases anyone who began waiting for the thread.
    m_evThreadEnded.Signal();
  }
}

// Only asks for the end and returns; WaitForThreadEnd tells when the thread is gone. The request
// flag is what lets Start distinguish a thread that is finishing from one that goes on running.
void CVideoDecoderContext::Stop() {
  FUNC_STATE_ENTRY("VDC::Stop");
  if (!m_bActive) return;
  m_bStopRequested.store(true);
  m_pStream->SetEndOfStream();
}

bool CVideoDecoderContext::WaitForThreadEnd(unsigned long ulMilliseconds) {
  if (!m_bThreadRunning.load()) return true;
  return m_evThreadEnded.Wait(ulMilliseconds);
}

// The writing side of the ring, called on the receiver's thread; decoding happens later in
// ThreadMain. Empty or null data is dropped.
void CVideoDecoderContext::HandleSoftwareStreamH264VideoData(const uint8_t* pData, int iLength) {
  if (!m_bActive || !pData || iLength <= 0) return;
  m_pStream->Write(pData, iLength);
}

int CVideoDecoderContext::ThreadMain(void*) {
  FUNC_STATE_ENTRY("VDC::thMain");
  for (;;) {
    int iSize = 0;
    void* pBlock = m_pStream->GetBlockToRead(iSize);
    // No block means the stream has ended, which is the loop's only way out.
    if (!pBlock || iSize <= 0) break;
    DecodeBuffer(static_cast<const uint8_t*>(pBlock), iSize);
    // Committed only after decoding, since the decoder reads the bytes in place. The whole block
    // is released, including bytes DecodeBuffer left undecoded.
    m_pStream->CommitReadBlock(pBlock, iSize);
  }
  m_bThreadRunning.store(false);
  m_evThreadEnded.Signal();
  return 0;
}

// The codec may use only part of the data per call, so the rest is offered again: of 5000 bytes,
// 1200 used leaves 3800 for the next round.
void CVideoDecoderContext::DecodeBuffer(const uint8_t* pData, int iLength) {
  FUNC_STATE_ENTRY("VDC::DecBuf");
  while (iLength > 0) {
    int iConsumed = 0;
    m_Decoder.HandleH264Data(pData, iLength, &iConsumed);
    // Nothing consumed means no codec or no progress, and trying again with the same bytes could
    // loop forever.
    if (iConsumed <= 0 || iConsumed >= iLength) break;
    pData += iConsumed;
    iLength -= iConsumed;
  }
}

// ---- CVideoDecodersVector -----------------------------------------------------------

CVideoDecodersVector::~CVideoDecodersVector() {
  FUNC_STATE_ENTRY("VDV - Dtor");
  // The contexts' destructors wait for their threads, which lock m_mtxFramesProcessor. That mutex
  // is declared after the vector and would be destroyed before it, so the contexts have to go
  // here, while it still exists.
  m_vContexts.clear();
}

void CVideoDecodersVector::Init(int iNumChannels, IVideoAttributesHandler* pHandler, IVideoDecodeDevice* pDevice) {
  FUNC_STATE_ENTRY("VDV::Init");
  m_pDevice = pDevice;
  for (int i = 0; i < iNumChannels; ++i) {
    std::unique_ptr<CVideoDecoderContext> pContext(new CVideoDecoderContext);
    // Every channel gets a context so that the index equals the channel number, but only
    // transcoding channels are initialized. With 4 channels of which only channel 2 transcodes,
    // contexts 0, 1 and 3 exist and stay inactive. Without a device all are inactive.
    if (pDevice && pDevice->GetVideoInputStreamProcessingAction(i) == SPA_TRANSCODE) pContext->Init(i, pHandler);
    m_vContexts.push_back(std::move(pContext));
  }
}

void CVideoDecodersVector::SetCodecEngine(CCodecEngine* pEngine) {
  FUNC_STATE_ENTRY("VDV::SCE");
  // Reaches only the contexts that exist, so Init has to come first; the same holds for
  // SetFramesProcessor.
  for (auto& pContext : m_vContexts) pContext->GetDecoder().SetCodecEngine(pEngine);
}

void CVideoDecodersVector::SetFramesProcessor(IVideoFramesProcessor* pProcessor) {
  FUNC_STATE_ENTRY("VDV::SFP");
  // All decoders get the same mutex, which is what makes their threads take turns at the
  // processor.
  for (auto& pContext : m_vContexts) pContext->GetDecoder().SetFramesProcessor(pProcessor, &m_mtxFramesProcessor);
}

void CVideoDecodersVector::Start() {
  FUNC_STATE_ENTRY("VDV::Start");
  for (auto& pContext : m_vContexts) pContext->Start();
}

void CVideoDecodersVector::Stop() {
  FUNC_STATE_ENTRY("VDV::Stop");
  // No wait between the contexts: all are asked to end, and WaitForThreadsEnd collects them.
  for (auto& pContext : m_vContexts) pContext->Stop();
}

void CVideoDecodersVector::HandleSoftwareStreamH264VideoData(int iChannel, const uint8_t* pData, int iLength) {
  FUNC_STATE_ENTRY("VDV::HSSH264VD");
  if (iChannel < 0 || iChannel >= static_cast<int>(m_vContexts.size())) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid channel %d in software stream for video decoding.", iChannel);
    return;
  }
  m_vContexts[static_cast<size_t>(iChannel)]->HandleSoftwareStreamH264VideoData(pData, iLength);
}

bool CVideoDecodersVector::WaitForThreadsEnd(unsigned long ulMilliseconds) {
  bool bEnded = true;
  // The wait stands left of && so that it also runs after an earlier timeout. Each context gets
  // the full time: 4 channels at 500 ms can take 2000 ms.
  for (auto& pContext : m_vContexts) bEnded = pContext->WaitForThreadEnd(ulMilliseconds) && bEnded;
  return bEnded;
}

// ---- CVideoDecode ---------------------------------------------------------------------

void CVideoDecode::Init(int iNumChannels, IVideoDecodeDevice* pDevice) {
  FUNC_STATE_ENTRY("VidDec::Init");
  FUNC_STATE_PARAM(iNumChannels);
  m_pDevice = pDevice;
  // Passes itself as the handler, so new sizes found by the decoders come back through
  // HandleVideoResolution.
  m_Decoders.Init(iNumChannels, this, pDevice);
}

void CVideoDecode::HandleVideoResolution(int iChannel, int iWidth, int iHeight, int iFrameRate) {
  FUNC_STATE_ENTRY("VidDec::HVR");
  // Runs on the decoder context's thread, so the device calls made from here do too, possibly for
  // several channels at once.
  AddAndSetImageSize(iChannel, iWidth, iHeight, iFrameRate);
}

void CVideoDecode::AddAndSetImageSize(int iChannelIndex, int iWidth, int iHeight, int iFrameRate) {
  FUNC_STATE_ENTRY("VidDec::AASIS");
  const char* szState = "start";
  FUNC_STATE_PARAM(szState);
  FUNC_STATE_PARAM(iChannelIndex);
  FUNC_STATE_PARAM(iWidth);
  FUNC_STATE_PARAM(iHeight);
  FUNC_STATE_PARAM(iFrameRate);
  // Without a usable size or a device neither the configuration nor the status is touched.
  if (iWidth <= 0 || iHeight <= 0 || !m_pDevice) return;
  szState = "add image to config";
  const bool bConfigChanged = m_pDevice->AddVideoAttributes(iWidth, iHeight, iFrameRate);
  szState = "set image size in status";
  bool bStatusChanged = m_pDevice->SetVideoImageSize(iChannelIndex, MSD_BROADCAST, iWidth, iHeight);
  // The call stands left of || so that the recording size is set even when the broadcast size has
  // already changed.
  bStatusChanged = m_pDevice->SetVideoImageSize(iChannelIndex, MSD_RECORDING, iWidth, iHeight) || bStatusChanged;
  // A changed configuration is applied as a whole; the status update alone is sent only when the
  // configuration already knew the size but the channel's status did not. If neither changed,
  // nothing is sent.
  if (bConfigChanged) {
    szState = "apply config to device";
    m_pDevice->ApplyReconfigurationSettings();
  } else if (bStatusChanged) {
    szState = "distribute device status";
    m_pDevice->UpdateDeviceStatusFlag(1);
  }
}
