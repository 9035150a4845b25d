// Decoding of incoming H.264 streams for re-encoding. For every software
// input channel whose processing action in the device rules is "Transcode",
// a decoder context runs the thread "Decoder Context": it takes the bytes
// the receiving thread wrote into its 2 MiB ring (contiguous memory),
// decodes them with the codec kit's H.264 decoder into a store of 8 picture
// buffers and hands each picture to the encode object as a frame, so it
// leaves the unit like camera video. A new decoded size is told to the
// device's configuration and status.
//
// Threads and locks: each context's thread is the only user of its decoder;
// the contexts reach the frames processor one at a time, under the vector's
// m_mtxFramesProcessor, and stamp each frame with the processor's current
// parameter generation. The decoder's codec calls take no lock (the encode
// object takes the codec-engine lock for its own). A context started again
// after Stop waits for its previous thread's end and empties its ring first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "media/Buffers.h"
#include "media/CapturedVideoFrame.h"
#include "media/CodecEngine.h"
#include "media/VideoDecodeHost.h"
#include "media/VideoEncode.h"
#include "platform/ContiguousMemory.h"
#include "platform/VideoDecoderCodec.h"

// Told of a channel's new decoded size.
class IVideoAttributesHandler {
 public:
  virtual void HandleVideoResolution(int iChannel, int iWidth, int iHeight, int iFrameRate) = 0;

 protected:
  ~IVideoAttributesHandler() = default;
};

// A fixed set of buffers with a free list: taking unlinks the head, giving
// back makes the slot the head. Used by one thread.
class CBufferStore {
 public:
  explicit CBufferStore(int iSlots);
  CBufferStore(const CBufferStore&) = delete;
  CBufferStore& operator=(const CBufferStore&) = delete;

  // The head slot's buffer (its memory may still be missing), or null
  // when every slot is in use (a shortage is counted).
  CBuffer* Take();
  // Gives a slot back; false when the buffer is no slot in use here.
  bool GiveBack(const CBuffer* pBuffer);
  // Marks every slot free and zeroes the counters.
  void Reset();
  bool IsSlotInUse(const CBuffer* pBuffer) const;
  int GetSlotCount() const { return static_cast<int>(m_vSlots.size()); }
  int GetUsed() const { return m_iUsed; }
  int GetHighWater() const { return m_iHighWater; }
  int GetShortages() const { return m_iShortages; }

 private:
  struct SSlot {
    CBuffer buffer;
    bool bInUse = false;
    int iPrev = -1;
    int iNext = -1;
  };
  int IndexOf(const CBuffer* pBuffer) const;
  void LinkHead(int iIndex);

  std::vector<std::unique_ptr<SSlot>> m_vSlots;
  int m_iFreeHead = -1;
  int m_iUsed = 0;
  int m_iHighWater = 0;
  int m_iShortages = 0;
};

class CVideoDecoder {
 public:
  static constexpr int kStoreSlots = 8;
  static constexpr int32_t kOutputBufferBytes = 3523584;
  static constexpr int32_t kLumaBytes = 2349056;
  static constexpr int32_t kChromaBytes = 1174528;

  CVideoDecoder();
  ~CVideoDecoder();
  CVideoDecoder(const CVideoDecoder&) = delete;
  CVideoDecoder& operator=(const CVideoDecoder&) = delete;

  void SetCodecEngine(CCodecEngine* pEngine);
  void SetAttributesHandler(IVideoAttributesHandler* pHandler) { m_pAttributesHandler = pHandler; }
  // The processor and the lock its callers share (both outlive the decoder).
  void SetFramesProcessor(IVideoFramesProcessor* pProcessor, CMutualExclusion* pProcessorLock);
  void SetChannel(int iChannel) { m_iChannel = iChannel; }
  int GetChannel() const { return m_iChannel; }

  bool Create();
  void Delete();
  // A free picture buffer of the store (made on first need), or null.
  CBuffer* GetOutputBuffer();
  // Decodes from the bytes; *piConsumed = the bytes used (0 when the codec
  // could not be made; all of them after a decoding error).
  void HandleH264Data(const uint8_t* pData, int iLength, int* piConsumed);

  int GetWidth() const { return m_iWidth; }
  int GetHeight() const { return m_iHeight; }
  bool HasCodec() const { return m_hCodec != nullptr; }
  CBufferStore* GetBufferStore() { return m_pStore.get(); }

 private:
  void ResetAlgorithm();

  CCodecEngine* m_pEngine = nullptr;
  plat::Engine_Handle m_hEngine = nullptr;
  plat::VIDDEC2_Handle m_hCodec = nullptr;
  IVideoAttributesHandler* m_pAttributesHandler = nullptr;
  IVideoFramesProcessor* m_pFramesProcessor = nullptr;
  CMutualExclusion* m_pProcessorLock = nullptr;
  std::unique_ptr<CBufferStore> m_pStore;
  plat::SH264DecoderParams m_StaticParams = {};
  plat::SH264DecoderDynamicParams m_DynamicParams = {};
  plat::BufferGfx_Attrs m_OutputAttrs;
  int m_iWidth = 1920;
  int m_iHeight = 1088;
  int m_iFrameRate = 30;
  int m_iPitch = 1920;
  int m_iChannel = -1;
  bool m_bOutputBuffersInUse = false;
};

class CVideoDecoderContext : public CSimpleThread {
 public:
  static constexpr uint32_t kInputMemoryBytes = 2097152;

  CVideoDecoderContext() = default;
  // Ends a running thread (after it has read the rest) and frees the ring.
  ~CVideoDecoderContext() override;
  CVideoDecoderContext(const CVideoDecoderContext&) = delete;
  CVideoDecoderContext& operator=(const CVideoDecoderContext&) = delete;

  // Makes the ring over 2 MiB of contiguous memory; active = the result.
  bool Init(int iChannel, IVideoAttributesHandler* pHandler);
  void Start();
  void Stop();
  void HandleSoftwareStreamH264VideoData(const uint8_t* pData, int iLength);
  bool IsActive() const { return m_bActive; }
  bool IsThreadRunning() const { return m_bThreadRunning.load(); }
  // Waits up to ulMilliseconds for a running thread to end; true when none runs.
  bool WaitForThreadEnd(unsigned long ulMilliseconds);
  CVideoDecoder& GetDecoder() { return m_Decoder; }

  int ThreadMain(void* pArgument) override;
  void DecodeBuffer(const uint8_t* pData, int iLength);

 private:
  CVideoDecoder m_Decoder;
  CStickyPtr<CSafeStreamBuffer> m_pStream;
  plat::SContiguousBlock m_InputMemory;
  bool m_bActive = false;
  bool m_bStartedBefore = false;
  std::atomic<bool> m_bThreadRunning{false};
  std::atomic<bool> m_bStopRequested{false};
  CWinEvent m_evThreadEnded;
};

class CVideoDecodersVector {
 public:
  CVideoDecodersVector() = default;
  ~CVideoDecodersVector();
  CVideoDecodersVector(const CVideoDecodersVector&) = delete;
  CVideoDecodersVector& operator=(const CVideoDecodersVector&) = delete;

  void Init(int iNumChannels, IVideoAttributesHandler* pHandler, IVideoDecodeDevice* pDevice);
  void SetCodecEngine(CCodecEngine* pEngine);
  void SetFramesProcessor(IVideoFramesProcessor* pProcessor);
  void Start();
  void Stop();
  void HandleSoftwareStreamH264VideoData(int iChannel, const uint8_t* pData, int iLength);
  bool WaitForThreadsEnd(unsigned long ulMilliseconds);
  int GetCount() const { return static_cast<int>(m_vContexts.size()); }
  CVideoDecoderContext* GetContext(int iChannel) { return m_vContexts[static_cast<size_t>(iChannel)].get(); }

 private:
  std::vector<std::unique_ptr<CVideoDecoderContext>> m_vContexts;
  IVideoDecodeDevice* m_pDevice = nullptr;
  // The contexts' threads reach the frames processor one at a time.
  CMutualExclusion m_mtxFramesProcessor;
};

class CVideoDecode : public IVideoAttributesHandler {
 public:
  CVideoDecode() = default;
  CVideoDecode(const CVideoDecode&) = delete;
  CVideoDecode& operator=(const CVideoDecode&) = delete;
  virtual ~CVideoDecode() = default;

  void Init(int iNumChannels, IVideoDecodeDevice* pDevice);
  void SetCodecEngine(CCodecEngine* pEngine) { m_Decoders.SetCodecEngine(pEngine); }
  void SetFramesProcessor(IVideoFramesProcessor* pProcessor) { m_Decoders.SetFramesProcessor(pProcessor); }
  void Start() { m_Decoders.Start(); }
  void Stop() { m_Decoders.Stop(); }
  void HandleSoftwareStreamH264VideoData(int iChannel, const uint8_t* pData, int iLength) {
    m_Decoders.HandleSoftwareStreamH264VideoData(iChannel, pData, iLength);
  }
  void HandleVideoResolution(int iChannel, int iWidth, int iHeight, int iFrameRate) override;
  // Waits up to ulMilliseconds for each context's thread; true when none runs.
  bool WaitForThreadsEnd(unsigned long ulMilliseconds) { return m_Decoders.WaitForThreadsEnd(ulMilliseconds); }
  CVideoDecodersVector& GetDecoders() { return m_Decoders; }

 private:
  void AddAndSetImageSize(int iChannel, int iWidth, int iHeight, int iFrameRate);

  CVideoDecodersVector m_Decoders;
  IVideoDecodeDevice* m_pDevice = nullptr;
};
