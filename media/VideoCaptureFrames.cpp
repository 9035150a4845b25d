// CVideoCapture: the frame pump behind Get and Put, the driver buffers and
// the hand-over of demultiplexed pictures.
#include <sys/mman.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "media/EdmaResizer.h"
#include "media/MuxedLineHeader.h"
#include "media/VideoCapture.h"
#include "platform/V4L2Access.h"

namespace {

// The layout of a captured frame in the driver's format.
struct SFrameLayout {
  // The defaults describe NV12, so LayoutOf leaves this field alone for that format.
  plat::ColorSpace_Type eColorSpace = plat::ColorSpace_YUV420PSEMI;
  int32_t iLineLength = 0;
  int32_t iSize = 0;
};

// Line length is the bytes of one luma or packed row, size is the whole frame. For 720x576, NV16
// gives 720 and 829440, YUYV 1440 and 829440, NV12 720 and 622080. The products are 32-bit, so the
// caller has to bound the dimensions first, as ResizeVideoBuffers does.
SFrameLayout LayoutOf(uint32_t uFormat, int32_t iWidth, int32_t iHeight) {
  SFrameLayout layout;
  if (uFormat == mu::FOURCC_NV16) {
    layout.eColorSpace = plat::ColorSpace_YUV422PSEMI;
    layout.iLineLength = iWidth;
    layout.iSize = iWidth * iHeight * 2;
  } else if (uFormat == mu::FOURCC_YUYV || uFormat == mu::FOURCC_UYVY) {
    // Both packed byte orders share this colour space value; code that cares about the order has
    // to look at the pixel format, as FillBlack does.
    layout.eColorSpace = plat::ColorSpace_UYVY;
    layout.iLineLength = 2 * iWidth;
    layout.iSize = iWidth * iHeight * 2;
  } else {
    // An unknown format is logged and then laid out like NV12 instead of being refused.
    if (uFormat != mu::FOURCC_NV12) {
      char szFormat[5];
      mu::FourCCText(uFormat, szFormat);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Missing line length calculation for format %s", szFormat);
    }
    layout.iLineLength = iWidth;
    layout.iSize = iWidth * iHeight * 3 / 2;
  }
  return layout;
}

// Black in the frame's format: luma 0, chroma 128.
void FillBlack(uint8_t* pData, int32_t iSize, uint32_t uFormat) {
  // A negative size would turn into a huge count in memset, so it is turned away together with a
  // null pointer.
  if (pData == nullptr || iSize <= 0) return;
  if (uFormat == mu::FOURCC_UYVY || uFormat == mu::FOURCC_YUYV) {
    // Packed formats alternate luma and chroma bytes: UYVY has chroma at even offsets, YUYV at odd
    // ones.
    const int iChromaOffset = uFormat == mu::FOURCC_UYVY ? 0 : 1;
    for (int32_t i = 0; i < iSize; ++i) pData[i] = (i & 1) == iChromaOffset ? 128 : 0;
    return;
  }
  // Chroma takes half of an NV16 frame and a third of an NV12 frame. An NV12 frame of 622080 bytes
  // gets 414720 zeros followed by 207360 bytes of 128.
  const int32_t iLuma = uFormat == mu::FOURCC_NV16 ? iSize / 2 : iSize * 2 / 3;
  memset(pData, 0, static_cast<size_t>(iLuma));
  memset(pData + iLuma, 128, static_cast<size_t>(iSize - iLuma));
}

}  // namespace

// ---- Frame entries ----

SCapturedVideoFrameEntry* CVideoCapture::AllocateFrameEntry() {
  // Entries are handed out in ring order. If the next one is still held the result is null, even
  // when a later one has been freed, so a consumer that keeps one entry for long stalls the ring.
  if (m_iEntriesInUse >= FRAME_ENTRIES || m_abEntryInUse[m_iNextEntry]) return nullptr;
  const int iIndex = m_iNextEntry;
  m_iNextEntry = (m_iNextEntry + 1) % FRAME_ENTRIES;
  m_abEntryInUse[iIndex] = true;
  ++m_iEntriesInUse;
  // Clears what the previous use left behind, so no old buffer handle or channel number survives
  // into the new picture.
  m_aEntries[iIndex] = SCapturedVideoFrameEntry();
  return &m_aEntries[iIndex];
}

// The index is recovered from the entry's place in the array. An entry that is already free is
// ignored, so a second call does not lower the count twice.
void CVideoCapture::FreeFrameEntry(SCapturedVideoFrameEntry* pEntry) {
  const ptrdiff_t iIndex = pEntry - m_aEntries;
  if (iIndex < 0 || iIndex >= FRAME_ENTRIES || !m_abEntryInUse[iIndex]) return;
  m_abEntryInUse[iIndex] = false;
  --m_iEntriesInUse;
}

// ---- Get and Put ----

bool CVideoCapture::Get(SCapturedVideoFrameEntry** ppEntry) {
  // Delivers one picture per call. Pending changes are applied first, then the video standard is
  // checked, then the capture mode decides which method fills the entry. *ppEntry is written on
  // success only, and the entry has to come back through Put.
  FUNC_STATE_ENTRY("VidCap::Get");
  const char* szStage = "Create";
  FUNC_STATE_PARAM(szStage);
  FUNC_STATE_PARAM(m_bRequireStandard);
  // Called on every Get: the first call opens the device and makes the table, later ones find both
  // in place and return at once.
  if (!CaptureCreate()) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to create capture device.", __PRETTY_FUNCTION__);
    return false;
  }
  for (;;) {
    szStage = "initial";
    if (m_bStopped) return false;
    // exchange reads and clears the request in one step, so a request raised while the change is
    // under way stays set for the next pass. A size change also takes the place of a pending
    // frame-rate request, which is cleared before the work begins.
    if (m_bChangeImageSize.exchange(false)) {
      m_bChangeFrameRate = false;
      szStage = "change image size";
      InternalChangeImageSize();
    } else if (m_bChangeFrameRate.exchange(false)) {
      szStage = "set frame rate";
      SetFrameRate();
    }
    if (!m_bChannelsActive) {
      szStage = "wait for status change";
      // Blocks without limit, so code that stops the capture or activates a channel has to signal
      // this event as well.
      m_evStatus.Wait(INFINITE_TIMEOUT);
      // The event is reset before the loop rereads the flags. A change signalled just before the
      // reset is therefore still seen at the top of the next pass.
      m_evStatus.Reset();
      continue;
    }
    szStage = "query standard";
    bool bRetry = false;
    SuperviseStandard(bRetry);
    // No entry is held yet at this point, so going round again needs no clean-up.
    if (bRetry) continue;

    SCapturedVideoFrameEntry* pEntry = AllocateFrameEntry();
    if (pEntry == nullptr) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No captured frame entries available for mode %d", m_eCaptureMode);
      return false;
    }
    // Stamped before the capture starts, so the entry carries the generation of the settings it
    // was captured under.
    pEntry->iParamsGeneration = m_iImageSizeGeneration;
    bool bCaptured = false;
    if (m_eCaptureMode == CAPTURE_DEMUXED) {
      bCaptured = CaptureReturnDemuxedFrame(pEntry);
    } else if (m_eCaptureMode == CAPTURE_WHOLE_FRAMES) {
      bCaptured = CaptureSingleFrameDirectly(pEntry);
    }
    // A mode that matches neither branch above also ends here, with nothing captured.
    if (!bCaptured) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Capture failure mode=%d", m_eCaptureMode);
      FreeFrameEntry(pEntry);
      // Makes the next Get go through InternalChangeImageSize before it tries to capture again.
      m_bChangeImageSize = true;
      return false;
    }
    // Taken once the picture is complete, so the time includes waiting for the driver and any
    // conversion or demultiplexing.
    pEntry->ullCaptureTime = mu::GetTimestamp();
    // A single field counts as progressive too; only two fields woven into one picture do not.
    pEntry->bProgressive = !pEntry->bWovenFields;
    SVideoCaptureChannelParams& channel = m_pChannels[pEntry->iChannel];
    // A single-image request is used up by the first picture of its channel, and the size change
    // it triggers is carried out by the next Get.
    if (channel.m_bSingleImageRequested.exchange(false)) m_bChangeImageSize = true;
    // The picture is passed on through hBuffer, so the data pointers are left empty.
    pEntry->pLumaData = nullptr;
    pEntry->pChromaData = 0;
    *ppEntry = pEntry;
    return true;
  }
}

// Takes back an entry from Get, and its buffer decides what happens. A demultiplexed picture frees
// its channel, a driver buffer is queued again, and the conversion frame needs neither because its
// driver buffer went back right after the conversion. Returns -1 for null, otherwise the result of
// the queueing, or 0.
int CVideoCapture::Put(SCapturedVideoFrameEntry* const& pEntry) {
  FUNC_STATE_ENTRY("VidCap::Put");
  if (pEntry == nullptr) return -1;
  int iResult = 0;
  const int iChannel = pEntry->iChannel;
  // The channel number is checked against its range before it is used as an index into the table
  // and the channel array.
  const bool bDemuxed = m_demuxedTable.IsInitialized() && iChannel >= 0 && iChannel < m_iNumVideoChannels &&
                        pEntry->hBuffer == m_demuxedTable.GetBufferHandle(iChannel);
  if (bDemuxed) {
    m_pChannels[iChannel].m_ePictureState = PICTURE_FREE;
  } else if (pEntry->hBuffer != nullptr && pEntry->hBuffer != m_conversionFrame.GetHandle()) {
    iResult = CapturePut(pEntry->hBuffer);
    if (iResult != 0) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to return buffer: %d", iResult);
  }
  // Signalled for every kind of buffer; CaptureSingleFrameDirectly waits on it before it writes to
  // the conversion frame again.
  m_evFrameReturned.Signal();
  // Comes last because the entry may be handed out anew once it is free. It is freed even when
  // queueing the buffer failed.
  FreeFrameEntry(pEntry);
  return iResult;
}

// ---- The device and its buffers ----

bool CVideoCapture::CaptureCreate() {
  // The board's resizer and previewer run in continuous mode from the
  // capture front end; the copy engine does their work here.
  if (m_iCaptureFD < 0) {
    if (m_iSelectedDevice < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: No video device selected!", __PRETTY_FUNCTION__);
      return false;
    }
    m_iCaptureFD = m_pAccess->Open(m_sDevicePath.c_str(), O_RDWR);
    if (m_iCaptureFD < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Cannot open %s: %d (%s)", __PRETTY_FUNCTION__, m_sDevicePath.c_str(),
          errno, strerror(errno));
      // With no descriptor open this skips the device part and just drops the held frame, the
      // driver buffer list and the working frames.
      CaptureCleanup();
      return false;
    }
    // The device list mirrors the descriptor; CaptureCleanup sets both back to -1 together.
    m_vDevices[static_cast<size_t>(m_iSelectedDevice)].m_iFD = m_iCaptureFD;
  }
  // The table is made once. The picture memory comes later, when AllocateCaptureBuffers points
  // each of its buffers at a driver mapping. If this fails the device stays open and the next call
  // retries from here.
  if (!m_captureTable.IsInitialized() &&
      !m_captureTable.Initialize("Video Capture", CAPTURE_BUFFERS, 1, CBufferTable::BufferGraphics, true)) {
    return false;
  }
  return true;
}

void CVideoCapture::CaptureCleanup() {
  FUNC_STATE_ENTRY("Cap_Cleanup");
  if (m_iCaptureFD >= 0) {
    // Streaming stops before the mappings go, so the driver is no longer filling buffers while
    // they are taken away, and the descriptor is closed last because stopping needs it.
    SetStreaming(false);
    UnmapCaptureBuffers();
    m_bBuffersMapped = false;
    if (m_pAccess->Close(m_iCaptureFD) < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to close capture device: (%d) %s", errno, strerror(errno));
    }
    m_iCaptureFD = -1;
    if (m_iSelectedDevice >= 0) m_vDevices[static_cast<size_t>(m_iSelectedDevice)].m_iFD = -1;
  }
  // The handle is dropped without queueing the buffer again, since the device it belonged to is
  // closed.
  m_hHeldMuxedFrame = nullptr;
  if (m_pDemuxer) {
    m_pDemuxer->EndFrame();
    m_pDemuxer->CloseCopyDevice();
  }
  // Must follow UnmapCaptureBuffers, which walks this array. The zero count turns later loops over
  // the buffers into no-ops.
  m_pDriverBuffers.reset();
  m_iDriverBuffers = 0;
  m_conversionFrame.Destroy();
  m_stagingFrame.Destroy();
}

// Asks the driver for buffers, queries each for its length and offset, maps it and attaches the
// mapping to the table buffer of the same index. Returns at once when that is already done; a
// failure part way unmaps what was mapped so far.
bool CVideoCapture::AllocateCaptureBuffers() {
  if (m_bBuffersMapped) return true;
  v4l2_requestbuffers req = {};
  req.count = static_cast<uint32_t>(m_captureTable.GetCount());
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_REQBUFS, &req) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: VIDIOC_REQBUFS failed: (%d) %s", __PRETTY_FUNCTION__, errno,
        strerror(errno));
    return false;
  }
  // V4L2 lets a driver change the count it was asked for. Fewer buffers than the table holds would
  // leave table entries without memory, so that is an error.
  if (req.count == 0 || req.count < static_cast<uint32_t>(m_captureTable.GetCount())) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Insufficient device driver buffer memory", __PRETTY_FUNCTION__);
    return false;
  }
  // The table has as many buffers as asked; more granted are not used.
  const int iCount = m_captureTable.GetCount();
  // The array is kept until CaptureCleanup, so mapping again after a failed attempt reuses it.
  if (!m_pDriverBuffers) {
    m_pDriverBuffers.reset(new SDriverBuffer[static_cast<size_t>(iCount)]);
    m_iDriverBuffers = iCount;
  }
  for (int i = 0; i < iCount; ++i) {
    SDriverBuffer& driver = m_pDriverBuffers[i];
    driver.buffer = v4l2_buffer();
    driver.buffer.index = static_cast<uint32_t>(i);
    driver.buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    driver.buffer.memory = V4L2_MEMORY_MMAP;
    if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_QUERYBUF, &driver.buffer) < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Query buffer failed: (%d) %s", errno, strerror(errno));
      UnmapCaptureBuffers();
      return false;
    }
    if (driver.buffer.length == 0) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Buffer length is %u", driver.buffer.length);
    // The offset from the query is a token that tells the driver which buffer to map, not a
    // position in a real file.
    void* pMapping = m_pAccess->Mmap(driver.buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_iCaptureFD,
                                     static_cast<off_t>(driver.buffer.m.offset));
    if (pMapping == MAP_FAILED) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to mmap buffer: (%d) %s", __PRETTY_FUNCTION__, errno,
          strerror(errno));
      UnmapCaptureBuffers();
      return false;
    }
    // The length is kept beside the pointer because unmapping needs it, and ResizeVideoBuffers
    // checks frame sizes against it.
    driver.pMapping = pMapping;
    driver.uMappedLength = driver.buffer.length;
    plat::Buffer_Handle hBuffer = m_captureTable.GetBufferHandle(i);
    // The table buffer now refers to the driver's own memory, so a captured frame can be passed on
    // without a copy.
    plat::Buffer_setUserPtr(hBuffer, static_cast<int8_t*>(pMapping));
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Capture buffer map length %u index %d offset %X to user-ptr %p phys-ptr 0x%08lX",
        driver.buffer.length, i, driver.buffer.m.offset, pMapping,
        static_cast<unsigned long>(plat::Buffer_getPhysicalPtr(hBuffer)));
    driver.hBuffer = hBuffer;
    driver.bDequeued = false;
  }
  // Set only after every buffer is mapped, since this flag makes later calls skip the whole
  // procedure.
  m_bBuffersMapped = true;
  return true;
}

void CVideoCapture::UnmapCaptureBuffers() {
  FUNC_STATE_ENTRY("VC::UnMCB");
  for (int i = 0; i < m_iDriverBuffers; ++i) {
    SDriverBuffer& driver = m_pDriverBuffers[i];
    // Skips buffers that were never mapped or are already unmapped, which lets this run after a
    // partial failure and more than once.
    if (driver.pMapping == nullptr) continue;
    if (m_pAccess->Munmap(driver.pMapping, driver.uMappedLength) < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to unmap capture buffer %d %p: %d %s", i, driver.pMapping, errno,
          strerror(errno));
    }
    // Clears the address in the table buffer too, so that later code finds null there and not
    // memory that is gone.
    if (driver.hBuffer) plat::Buffer_setUserPtr(driver.hBuffer, nullptr);
    driver.pMapping = nullptr;
    driver.uMappedLength = 0;
  }
}

// Maps the buffers if needed, reads back the format in force, describes and blackens each buffer
// accordingly and then queues them all. The table has to exist already, which CaptureCreate sees
// to.
bool CVideoCapture::ResizeVideoBuffers() {
  FUNC_STATE_ENTRY("VidCap::ResVidBufs");
  if (!m_captureTable.IsInitialized()) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Buffer table not initialized", __PRETTY_FUNCTION__);
    return false;
  }
  if (!AllocateCaptureBuffers()) return false;
  v4l2_format fmt = {};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The size is read from the driver because V4L2 drivers may adjust a requested size to one they
  // support.
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_G_FMT, &fmt) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "VIDIOC_G_FMT failed: (%d) %s", errno, strerror(errno));
    return false;
  }
  const int64_t llPixels = static_cast<int64_t>(fmt.fmt.pix.width) * fmt.fmt.pix.height;
  // Besides rejecting an empty frame, this bound keeps the 32-bit products in LayoutOf small: at
  // most 3840000 * 2 = 7680000 bytes.
  if (llPixels <= 0 || llPixels > mu::MAX_CAPTURE_FRAME_BYTES) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Resize Video Buffers: unusable size %ux%u", fmt.fmt.pix.width, fmt.fmt.pix.height);
    return false;
  }
  const int32_t iWidth = static_cast<int32_t>(fmt.fmt.pix.width);
  const int32_t iHeight = static_cast<int32_t>(fmt.fmt.pix.height);
  const SFrameLayout layout = LayoutOf(m_uCapturePixelFormat, iWidth, iHeight);
  // Kept for CaptureSingleFrameDirectly, which sizes the converted picture by what the driver
  // delivers.
  m_iFrameWidth = iWidth;
  m_iFrameHeight = iHeight;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status,
      "Resize Video Buffers: %dx%d orig-bpl=%u new-bpl=%d colorspc=%d orig-sz=%u new-sz=%d", iWidth, iHeight,
      fmt.fmt.pix.bytesperline, layout.iLineLength, layout.eColorSpace, fmt.fmt.pix.sizeimage, layout.iSize);
  for (int i = 0; i < m_iDriverBuffers; ++i) {
    plat::Buffer_Handle hBuffer = m_captureTable.GetBufferHandle(i);
    if (hBuffer == nullptr) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Missing buffer at index %d", __PRETTY_FUNCTION__, i);
      return false;
    }
    auto* pData = reinterpret_cast<uint8_t*>(plat::Buffer_getUserPtr(hBuffer));
    if (pData == nullptr) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Missing buffer data at index %d", __PRETTY_FUNCTION__, i);
      return false;
    }
    // The frame must fit the driver's mapping, whatever size the driver
    // reports for its format.
    if (static_cast<size_t>(layout.iSize) > m_pDriverBuffers[i].uMappedLength) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Buffer %d maps %zu bytes, the frame needs %d", __PRETTY_FUNCTION__, i,
          m_pDriverBuffers[i].uMappedLength, layout.iSize);
      return false;
    }
    plat::BufferGfx_Attrs gfx = plat::BufferGfx_Attrs_DEFAULT;
    gfx.colorSpace = layout.eColorSpace;
    gfx.dim = plat::BufferGfx_Dimensions{0, 0, iWidth, iHeight, layout.iLineLength};
    plat::BufferGfx_setAttrs(hBuffer, plat::BufferGfx_getBufferAttrs(&gfx));
    plat::Buffer_setSize(hBuffer, layout.iSize);
    plat::Buffer_setNumBytesUsed(hBuffer, layout.iSize);
    // Done before queueing, because a queued buffer belongs to the driver. Parts that the driver
    // leaves unwritten then show black.
    FillBlack(pData, layout.iSize, m_uCapturePixelFormat);
  }
  return FillCaptureDriverBuffersQueue();
}

// Hands every buffer to the driver. It stops at the first refusal and leaves the earlier ones
// queued.
bool CVideoCapture::FillCaptureDriverBuffersQueue() {
  FUNC_STATE_ENTRY("VC::FCDBQ");
  for (int i = 0; i < m_iDriverBuffers; ++i) {
    SDriverBuffer& driver = m_pDriverBuffers[i];
    // The ioctl writes into its argument, so a copy is passed and the stored description from
    // VIDIOC_QUERYBUF stays intact for later use.
    v4l2_buffer buffer = driver.buffer;
    buffer.bytesused = 0;
    if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_QBUF, &buffer) < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to queue v4l2 buffer index %d: (%d) %s", i, errno, strerror(errno));
      return false;
    }
    driver.bDequeued = false;
  }
  return true;
}

// Takes one filled buffer from the driver. Returns 0, or -1 with *phBuffer untouched. The node is
// opened without O_NONBLOCK, so the dequeue normally waits for a frame, and that wait is part of
// m_llCaptureTime.
int CVideoCapture::CaptureGet(plat::Buffer_Handle* phBuffer) {
  FUNC_STATE_ENTRY("VC::CG");
  const int64_t llStart = static_cast<int64_t>(mu::GetTimestamp());
  v4l2_buffer buffer = {};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_DQBUF, &buffer) < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "VIDIOC_DQBUF failed: (%d) %s", errno, strerror(errno));
    return -1;
  }
  // The index comes from the driver and is checked before it selects an array element.
  if (buffer.index >= static_cast<uint32_t>(m_iDriverBuffers)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "VIDIOC_DQBUF gave unknown buffer index %u", buffer.index);
    return -1;
  }
  SDriverBuffer& driver = m_pDriverBuffers[buffer.index];
  // Marks the buffer as held by this side; CapturePut looks for this mark.
  driver.bDequeued = true;
  *phBuffer = driver.hBuffer;
  ++m_iCapturedFrames;
  m_llCaptureTime += static_cast<int64_t>(mu::GetTimestamp()) - llStart;
  return 0;
}

// Returns 0 once a dequeued buffer is back with the driver, -1 when the driver refuses it, in
// which case it stays marked as dequeued, and -4 when no buffer is out at all.
int CVideoCapture::CapturePut(plat::Buffer_Handle hBuffer) {
  FUNC_STATE_ENTRY("VC::CP");
  for (int i = 0; i < m_iDriverBuffers; ++i) {
    SDriverBuffer& driver = m_pDriverBuffers[i];
    if (!driver.bDequeued) continue;
    v4l2_buffer buffer = driver.buffer;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.bytesused = 0;
    if (m_pAccess->Ioctl(m_iCaptureFD, VIDIOC_QBUF, &buffer) < 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "VIDIOC_QBUF failed: (%d) %s", errno, strerror(errno));
      return -1;
    }
    driver.bDequeued = false;
    driver.hBuffer = hBuffer;
    return 0;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "You must get a captured buffer before putting one.");
  return -4;
}

// ---- Whole frames ----

bool CVideoCapture::CaptureSingleFrameDirectly(SCapturedVideoFrameEntry* pEntry) {
  // Delivers the driver's frame itself when it already has the target format, otherwise a
  // converted copy. There is a single conversion frame, so one converted picture can be out at a
  // time.
  FUNC_STATE_ENTRY("VC::CSFD");
  const char* szStage = "capture get";
  FUNC_STATE_PARAM(szStage);
  plat::Buffer_Handle hCaptured = nullptr;
  if (CaptureGet(&hCaptured) != 0) return false;
  // A whole frame serves one channel, so the first active one gets it, or channel 0 when none is
  // listed.
  pEntry->iChannel = m_vActiveChannels.empty() ? 0 : m_vActiveChannels.front();
  pEntry->bOddField = false;
  pEntry->bWovenFields = false;
  pEntry->hBuffer = hCaptured;
  // No copy is made here: the consumer holds the driver's buffer until Put queues it again.
  if (m_uCapturePixelFormat == m_uTargetPixelFormat) return true;

  szStage = "wait for converted frame";
  // Waits until the previous converted picture has come back through Put. The event stays set
  // after a failed conversion, so the next call is not held up by it.
  m_evFrameReturned.Wait(INFINITE_TIMEOUT);
  const int iRotation = m_pDevice ? m_pDevice->GetVideoFrameRotation(pEntry->iChannel) : 0;
  // A quarter turn swaps the sides: 90 / 90 = 1 and 270 / 90 = 3 are odd, 180 / 90 = 2 is even. A
  // 1280x720 frame turned by 90 comes out as 720x1280.
  const bool bSwapped = (iRotation / 90) % 2 != 0;
  // The frame as the driver delivers it, whatever size was asked for.
  const int32_t iWidth = bSwapped ? m_iFrameHeight : m_iFrameWidth;
  const int32_t iHeight = bSwapped ? m_iFrameWidth : m_iFrameHeight;
  plat::BufferGfx_Attrs gfx = plat::BufferGfx_Attrs_DEFAULT;
  gfx.colorSpace = plat::ColorSpace_YUV420PSEMI;
  gfx.dim = plat::BufferGfx_Dimensions{0, 0, iWidth, iHeight, iWidth};
  // The byte count is the same whether or not the sides are swapped; 1280x720 needs 1382400 bytes.
  const int32_t iBytes = m_iFrameWidth * m_iFrameHeight * 3 / 2;
  // The frame is made on first use and replaced when a larger one is needed; a smaller picture
  // reuses it.
  if (m_conversionFrame.IsEmpty() || m_conversionFrame.GetSize() < iBytes) {
    szStage = "create conversion frame buffer";
    if (!m_conversionFrame.Initialize(iBytes, *plat::BufferGfx_getBufferAttrs(&gfx))) {
      // The driver buffer has to go back on this path as well, or the driver would have one fewer
      // to fill. Get then frees just the entry and does not call Put, so the buffer is not
      // returned twice.
      CapturePut(hCaptured);
      return false;
    }
    plat::Buffer_setNumBytesUsed(m_conversionFrame.GetHandle(), iBytes);
    FillBlack(reinterpret_cast<uint8_t*>(m_conversionFrame.GetUserPtr()), iBytes, mu::FOURCC_NV12);
  }
  // Set for each picture, because a new rotation changes the shape while the byte size, and so the
  // frame, stays the same.
  m_conversionFrame.SetDimensions(gfx.dim);
  szStage = "convert buffer format";
  char szSource[5], szTarget[5];
  mu::FourCCText(m_uCapturePixelFormat, szSource);
  mu::FourCCText(m_uTargetPixelFormat, szTarget);
  plat::Buffer_Handle hSource = ReachableFrame(hCaptured);
  const bool bConverted = m_pResizer != nullptr && hSource != nullptr &&
                          m_pResizer->ConvertFormat(hSource, szSource,
                                                                              m_conversionFrame.GetHandle(), szTarget,
                                                                              iRotation);
  szStage = "returns capture buffer";
  // Returned whether or not the conversion worked. It must not happen earlier, since the driver
  // may overwrite a queued buffer while it is still being read.
  CapturePut(hCaptured);
  if (!bConverted) return false;
  // Marks the conversion frame as taken; the signal in Put releases it.
  m_evFrameReturned.Reset();
  pEntry->hBuffer = m_conversionFrame.GetHandle();
  return true;
}

// The board's capture buffers are contiguous memory the copy engine reaches
// by physical address. A driver whose buffers are not (the capture
// stand-in's are shared memory) has its frame staged through one contiguous
// frame first; null when that cannot be made.
plat::Buffer_Handle CVideoCapture::ReachableFrame(plat::Buffer_Handle hFrame) {
  // A physical address of zero means the copy engine cannot reach the buffer; any other frame is
  // returned as it is, without a copy.
  if (plat::Buffer_getPhysicalPtr(hFrame) != 0) return hFrame;
  const int32_t iSize = plat::Buffer_getSize(hFrame);
  const int8_t* pSource = plat::Buffer_getUserPtr(hFrame);
  if (pSource == nullptr || iSize <= 0) return nullptr;
  plat::BufferGfx_Attrs gfx = plat::BufferGfx_Attrs_DEFAULT;
  gfx.colorSpace = plat::BufferGfx_getColorSpace(hFrame);
  plat::BufferGfx_getDimensions(hFrame, &gfx.dim);
  // One staging frame is shared by all calls and grows when needed, so a staged picture lasts only
  // until the next frame is staged.
  if (m_stagingFrame.IsEmpty() || m_stagingFrame.GetSize() < iSize) {
    if (!m_stagingFrame.Initialize(iSize, *plat::BufferGfx_getBufferAttrs(&gfx))) return nullptr;
  }
  plat::Buffer_Handle hStaged = m_stagingFrame.GetHandle();
  // A reused staging frame may still describe an earlier picture, so colour space and dimensions
  // are copied along with the data.
  plat::BufferGfx_setAttrs(hStaged, plat::BufferGfx_getBufferAttrs(&gfx));
  memcpy(plat::Buffer_getUserPtr(hStaged), pSource, static_cast<size_t>(iSize));
  plat::Buffer_setNumBytesUsed(hStaged, plat::Buffer_getNumBytesUsed(hFrame));
  return hStaged;
}

// ---- Demultiplexed pictures ----

bool CVideoCapture::ResizeDemuxedChannelsTable() {
  // Prepares a buffer and the demultiplexing state for each active channel. The table is made once
  // with a buffer for every channel, active or not, so channel numbers index it directly. A
  // channel with an unusable size makes the whole call fail.
  FUNC_STATE_ENTRY("VC::RDCT");
  if (!m_demuxedTable.IsInitialized() &&
      !m_demuxedTable.Initialize("Demuxed Channels Table", m_iNumVideoChannels, DEMUXED_CHANNEL_BYTES,
                                 CBufferTable::BufferGraphics, false)) {
    return false;
  }
  m_pDemuxer->ResetCounters();
  for (const int iChannel : m_vActiveChannels) {
    SVideoCaptureChannelParams& channel = m_pChannels[iChannel];
    const int32_t w = channel.m_iWidth;
    const int32_t h = channel.m_iHeight;
    plat::Buffer_Handle hBuffer = m_demuxedTable.GetBufferHandle(iChannel);
    if (w <= 0 || h <= 0 || !m_demuxedTable.SetDimensions(iChannel, w, h)) return false;
    // Taken from the width as requested, before it is limited below, so the row spacing matches
    // the dimensions just set in the table.
    channel.m_iLineLength = plat::BufferGfx_calcLineLength(w, plat::ColorSpace_YUV420PSEMI);
    channel.m_bBothFields = false;
    channel.m_iDemuxedFrames = 0;
    int32_t iWidth = w;
    // Chooses how many source pixels go into one picture pixel. A width of 720 is limited to 704
    // with decimation 1, 352 uses 2 and 176 uses 4.
    if (w >= 640) {
      channel.m_iHorzDecimation = 1;
      if (iWidth > 704) iWidth = 704;
    } else if (w < 320) {
      channel.m_iHorzDecimation = 4;
      if (iWidth >= 176) iWidth = 176;
    } else {
      channel.m_iHorzDecimation = 2;
      if (iWidth > 352) iWidth = 352;
    }
    channel.m_iWidth = iWidth;
    // From 480 lines up the picture needs both fields: 576 gives decimation 1 with both fields,
    // 288 gives 2 and 144 gives 4, each from one field.
    if (h >= 480) {
      channel.m_iVertDecimation = 1;
      channel.m_bBothFields = true;
    } else {
      channel.m_iVertDecimation = h < 240 ? 4 : 2;
    }
    const int32_t iSize = plat::Buffer_getSize(hBuffer);
    // Rows past the luma plane are never written: line numbers come from
    // the decoder.
    if (channel.m_iLineLength > 0 && channel.m_iHeight > iSize * 2 / 3 / channel.m_iLineLength) {
      channel.m_iHeight = iSize * 2 / 3 / channel.m_iLineLength;
    }
    auto* pStart = reinterpret_cast<uint8_t*>(plat::Buffer_getUserPtr(hBuffer));
    const uint32_t uPhys = plat::Buffer_getPhysicalPtr(hBuffer);
    channel.m_pLuma = pStart;
    channel.m_uLumaPhys = uPhys;
    // Chroma starts at two thirds of the buffer size whatever the picture height, which is the
    // same boundary FillBlack uses. The physical address below has to use the same offset.
    channel.m_pChroma = pStart + iSize * 2 / 3;
    channel.m_uChromaPhys = uPhys + static_cast<uint32_t>(iSize * 2 / 3);
    plat::Buffer_setNumBytesUsed(hBuffer, h * iWidth * 3 / 2);
    FillBlack(pStart, iSize, mu::FOURCC_NV12);
    channel.m_iSourceLine = 0;
    channel.m_bBlanking = false;
    channel.m_iField = 0;
    // The state Put restores when a picture comes back, so each channel begins as if nothing were
    // out.
    channel.m_ePictureState = PICTURE_FREE;
    channel.m_bTakingPicture = false;
    // -1 lies before the first row, so no row counts as written yet.
    channel.m_iLastTargetLine = -1;
    channel.DropRun();
  }
  return true;
}

bool CVideoCapture::StartMuxedFrame() {
  // Dequeues the next multiplexed frame and passes it to the demuxer, by both virtual and physical
  // address, after staging it if the copy engine cannot reach it.
  plat::Buffer_Handle hFrame = nullptr;
  if (CaptureGet(&hFrame) != 0) return false;
  // What is remembered is the driver's buffer and not the staged copy, because this is the one
  // that has to be queued again.
  m_hHeldMuxedFrame = hFrame;
  plat::Buffer_Handle hReachable = ReachableFrame(hFrame);
  if (hReachable == nullptr) return false;
  m_pDemuxer->StartFrame(reinterpret_cast<const uint8_t*>(plat::Buffer_getUserPtr(hReachable)),
                         plat::Buffer_getPhysicalPtr(hReachable), static_cast<uint32_t>(plat::Buffer_getSize(hReachable)));
  return true;
}

void CVideoCapture::ReturnHeldMuxedFrame() {
  // Does nothing when no frame is held, so callers need not check first.
  if (m_hHeldMuxedFrame == nullptr) return;
  CapturePut(m_hHeldMuxedFrame);
  m_hHeldMuxedFrame = nullptr;
  if (m_pDemuxer) m_pDemuxer->EndFrame();
}

bool CVideoCapture::CaptureReturnDemuxedFrame(SCapturedVideoFrameEntry* pEntry) {
  // One multiplexed frame can yield several pictures, so it stays held between calls and
  // demultiplexing resumes where it stopped. The frame is exchanged for a new one only when the
  // demuxer has no finished picture left.
  FUNC_STATE_ENTRY("VC::CRDF");
  FUNC_STATE_PARAM_NAMED("m_iDemuxedFrameCount", m_iNumActiveChannels);
  if (m_bStopped) return false;
  if (m_hHeldMuxedFrame == nullptr && !StartMuxedFrame()) return false;
  for (;;) {
    // A result of zero or more is the channel whose picture is complete; a negative one means the
    // held frame has nothing more to give.
    const int iChannel = m_pDemuxer->DemuxFrames(m_pChannels.get(), m_iNumVideoChannels, m_iCapturedFrames);
    if (iChannel >= 0) {
      const SVideoCaptureChannelParams& channel = m_pChannels[iChannel];
      pEntry->iChannel = iChannel;
      pEntry->bOddField = channel.m_iField != 0;
      pEntry->bWovenFields = channel.m_bBothFields;
      // The picture lies in the channel's own table buffer, which is how Put recognises it and
      // marks the channel free again.
      pEntry->hBuffer = m_demuxedTable.GetBufferHandle(iChannel);
      return true;
    }
    ReturnHeldMuxedFrame();
    // Checked after the old frame went back and before a new one is taken, so stopping here leaves
    // no driver buffer held.
    if (m_bStopped) return false;
    if (!StartMuxedFrame()) return false;
  }
}

// ---- Reports ----

int CVideoCapture::ResourcesReport(char* szBuffer, int iSize) {
  // The result is the number of characters written, without the terminating zero; a missing or
  // empty buffer gives 0.
  if (szBuffer == nullptr || iSize <= 0) return 0;
  int iWritten = 0;
  auto append = [&](const char* szLine, int iLength) {
    // A line that does not fit is left out whole and not cut. With 40 bytes left, 39 characters
    // fit together with the zero that is copied along, and 40 do not.
    if (iLength <= 0 || iLength >= iSize - iWritten) return;
    memcpy(szBuffer + iWritten, szLine, static_cast<size_t>(iLength) + 1);
    iWritten += iLength;
  };
  double dTimer = 0;
  std::vector<int> vChannels;
  {
    // The lock covers just the copying of the timer value and the channel list, so formatting the
    // text does not hold up other threads.
    CMutexProtection lock(m_mtxReport);
    dTimer = static_cast<double>(m_captureRateTimer.GetTime());
    vChannels = m_vReportChannels;
  }
  // The timer counts microseconds: 250 frames in 10000000 give 25 fps. With no time elapsed the
  // rate is reported as 0.
  const double dRate = dTimer > 0 ? m_iCapturedFrames * 1000000.0 / dTimer : 0.0;
  char szFormat[5];
  mu::FourCCText(m_uCapturePixelFormat, szFormat);
  char szLine[300];
  append(szLine, snprintf(szLine, sizeof(szLine),
                          "Video Capture m_bStopped=%d tCapture=%.2fs tDemux=%.2fs tLockBuf=%.2fs #PartRem=%d "
                          "CapRate=%.2f InFmt=%s\r\n",
                          m_bStopped ? 1 : 0, static_cast<double>(m_llCaptureTime) / 1e6,
                          m_pDemuxer ? static_cast<double>(m_pDemuxer->GetDemuxTime()) / 1e6 : 0.0,
                          static_cast<double>(m_llLockBufferTime) / 1e6, GetPartialFramesRemoved(), dRate, szFormat));
  // Writes straight behind the text so far and is told the space that remains, so its result can
  // be added to the running length.
  if (m_pLineJumps) iWritten += m_pLineJumps->Report(szBuffer + iWritten, iSize - iWritten);
  for (const int iChannel : vChannels) {
    // Uses the same copied time as the overall rate, which keeps the channel rates comparable with
    // it.
    const double dChannelRate = dTimer > 0 ? m_pChannels[iChannel].m_iDemuxedFrames * 1000000.0 / dTimer : 0.0;
    append(szLine, snprintf(szLine, sizeof(szLine), "Video Capture Demuxed Channel %d: Rate %.2f fps\r\n", iChannel,
                            dChannelRate));
  }
  return iWritten;
}

int CVideoCapture::ReportMuxedFrameStructure(char* szBuffer, int iSize) const {
  // The demuxer is optional, and without one the report is empty.
  return m_pDemuxer ? m_pDemuxer->ReportMuxedFrameStructure(szBuffer, iSize) : 0;
}
