// The small interfaces the board's objects are handed instead of the whole
// capture device: what they share (ICommonContext), the sink of the
// external input streams' media (IMediaDataHandler) and the trace of the
// objects the device makes and frees (IBoardObjectsTrace).
#pragma once

class CGpio;
class CHardwareContext;
class IScheduler;
enum EMediaCodec : int;

// What the board's objects share: its properties, its pins and the main
// scheduler.
class ICommonContext {
 public:
  virtual CHardwareContext* GetHardwareContext() = 0;
  virtual CGpio* GetGPIO() = 0;
  virtual IScheduler* GetScheduler() = 0;

 protected:
  ~ICommonContext() = default;
};

// Media of the external input streams, delivered by their receivers on the
// receivers' threads; the index is the media input stream.
class IMediaDataHandler {
 public:
  virtual void HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight,
                                           int iBitrate, int iFrameRate) = 0;
  virtual void HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate,
                                           int iChannels, int iSampleSize, int iBitrate) = 0;
  virtual void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                               unsigned int uSize) = 0;
  virtual void HandleMediaAvailability(int iIndex, bool bAvailable) = 0;

 protected:
  ~IMediaDataHandler() = default;
};

// Told each board object the device makes and frees, by the name its
// destructor stage gives it; tests record the order.
class IBoardObjectsTrace {
 public:
  virtual void Made(const char* szObject) = 0;
  virtual void Freed(const char* szObject) = 0;

 protected:
  ~IBoardObjectsTrace() = default;
};
