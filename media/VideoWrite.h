// CVideoWrite: the "Write Video" thread of the video pipeline. It owns the
// encoders' output buffers (table "Video Write"), takes each encoded access
// unit from the encoded-data fifo, cuts it into NAL units, puts the stored
// SPS and PPS before every key-frame unit that does not directly follow a
// PPS, hands each unit as one media packet to the media writer's local
// and/or remote queue and gives the output buffer back through the
// free-buffer fifo.
//
// Threads: the thread is the only consumer of the encoded-data fifo and the
// only producer of the free-buffer fifo. The stream state of an encoder
// entry (SPS, PPS, packet counter, NAL count, history) is changed here and
// reset by the encode thread, both under the encoding variables' own lock.
// The media writer's puts lock their own queues and never wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "media/Buffers.h"
#include "media/Fifo.h"
#include "media/MediaPacket.h"
#include "media/VideoEncoderParams.h"
#include "platform/CodecKit.h"

class CMediaWriter;
class IHubMediaDistribution;
struct SVideoWriterData;

class CVideoWrite : public CStickyThread {
 public:
  // Output buffers: 2 of 1920 x 1080 NV12 on boards with the HD capacity,
  // else 3 of 720 x 640 NV12 (so the encoder waits when the writer lags).
  static constexpr int HD_BUFFERS = 2;
  static constexpr int32_t HD_BUFFER_BYTES = 2073600;
  static constexpr int SD_BUFFERS = 3;
  static constexpr int32_t SD_BUFFER_BYTES = 691200;

  CVideoWrite() = default;
  ~CVideoWrite() override;
  CVideoWrite(const CVideoWrite&) = delete;
  CVideoWrite& operator=(const CVideoWrite&) = delete;

  // Holds each fifo; a replaced one is released. Before the thread starts.
  void SetQueues(IFifo<SVideoWriterData*>* pInput, IFifo<plat::Buffer_Handle>* pOutput);
  // The board's HD capacity chooses the size of the buffer table.
  void SetHDCapacity(bool bHDCapacity) { m_bHDCapacity = bHDCapacity; }
  void SetEndOfStreamMarker(const void* pMarker) { m_pEndOfStreamMarker = pMarker; }
  // Keeps the media writer (which must outlive the thread) and the device id;
  // the first call makes the buffer table and fills the free-buffer fifo.
  // False, with "Failed to initialize buffer table" logged, when the table
  // cannot be made.
  [[nodiscard]] bool Initialize(int iDeviceID, CMediaWriter* pMediaWriter, IHubMediaDistribution* pProtocol);
  // Starts "Write Video"; false when the thread could not start.
  bool StartVideoWrite();

  // Waits up to ulMilliseconds for a started thread to end; true when none runs.
  bool WaitForThreadEnd(unsigned long ulMilliseconds);
  bool IsThreadRunning() const { return m_bThreadRunning.load(); }

  int ThreadMain(void* pArgument) override;

  // Cuts the item's access unit into packets and sends them (write thread;
  // tests call it directly).
  void PacketizeBuffer(SVideoWriterData* pItem);
  // Local, then remote queue as the variables feed; always true.
  bool DivideAndDistributeMediaPacket(const SMediaPacket& packet, const SVideoEncodingVars& vars);
  // Fills a packet from the item and its entry's variables and counts it.
  void SetMediaPacket(SVideoEncodingVars& vars, SMediaPacket& packet, uint32_t dwFlags, const uint8_t* pData,
                      int iLength, const SVideoWriterData* pItem) REQUIRES(vars.m_mtx);

  const CBufferTable& GetBufferTable() const { return m_outputBuffers; }
  int GetFrameCount() const { return m_iFrameCount.load(); }

 private:
  // Sends the stored SPS or PPS; logs when none is stored.
  void SendStoredParameterSet(SVideoEncodingVars& vars, const SVideoWriterData* pItem, bool bSPS)
      REQUIRES(vars.m_mtx);

  CStickyPtr<IFifo<SVideoWriterData*>> m_pInput;
  CStickyPtr<IFifo<plat::Buffer_Handle>> m_pOutput;
  CMediaWriter* m_pMediaWriter = nullptr;
  const void* m_pEndOfStreamMarker = nullptr;
  bool m_bHDCapacity = false;
  int32_t m_iDeviceID = 0;
  IHubMediaDistribution* m_pProtocol = nullptr;  // kept, not used
  CBufferTable m_outputBuffers;

  std::atomic<int> m_iFrameCount{0};
  // Start and the thread's end agree here on whether a thread runs.
  std::atomic<bool> m_bThreadRunning{false};
  CWinEvent m_evThreadEnded;
};
