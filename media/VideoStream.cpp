// The video pipeline's owner and its "Video Stream" thread.
#include "media/VideoStream.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextHelpers.h"
#include "core/TextLogger.h"
#include "media/EdmaResizer.h"
#include "media/VideoCapture.h"
#include "media/VideoDecode.h"
#include "media/VideoEncode.h"
#include "media/MediaWriter.h"
#include "media/VideoEncodeHost.h"
#include "media/VideoWrite.h"

namespace {
// Builds the capture, encoder, writer and fifos, wires them together and runs them from one
// supervising thread. Control calls record a request in atomic flags and signal m_evStatus;
// ThreadMain wakes, compares the flags with what it has started, and calls InternalStart,
// InternalStop or Cleanup. Parameter changes skip that thread and go straight to the capture and
// encoder. The setters come before Prepare, which hands their pointers on, and Prepare comes
// before the first start, which fails without an encoder and writer. Calls from other threads work
// on counted copies of the object pointers, so Cleanup can clear the members meanwhile.
constexpr const char* kReportSeparator = "===============\r\n";
}

// The capture exists from here on, while the fifos, encoder and writer wait for Prepare; this lets
// SetDevice and SetProtocol reach the capture before Prepare runs.
CVideoStream::CVideoStream(IV4L2Access* pAccess, IDmaCopyAccess* pCopyAccess)
    : m_pThreadEnd(new AutoDeleteThreadObjectImpl<SThreadEnd>()) {
  m_evStatus.Reset();
  m_pResizer = new CEdmaResizer(true);
  CMutexProtection lock(m_mtxObjects);
  m_pCapture = new AutoDeleteThreadObjectImpl<CVideoCapture>(pAccess, pCopyAccess);
  m_pCapture->SetResizer(m_pResizer);
}

// Cleanup finds the capture, encoder and writer pointers already empty if the stream thread has
// run it before. The fifos go only here, and the resizer last, because the capture and the encoder
// were given its plain pointer.
CVideoStream::~CVideoStream() {
  Cleanup();
  {
    CMutexProtection lock(m_mtxObjects);
    m_pEncodedData.Reset();
    m_pFreeBuffers.Reset();
  }
  delete m_pResizer;
}

CStickyPtr<CVideoCapture> CVideoStream::Capture() const {
  CMutexProtection lock(m_mtxObjects);
  return m_pCapture;
}

CStickyPtr<CVideoEncode> CVideoStream::Encoder() const {
  CMutexProtection lock(m_mtxObjects);
  return m_pEncoder;
}

CStickyPtr<CVideoWrite> CVideoStream::GetWriter() const {
  CMutexProtection lock(m_mtxObjects);
  return m_pWriter;
}

CStickyPtr<CBufferPtrFifo> CVideoStream::GetFreeBufferFifo() const {
  CMutexProtection lock(m_mtxObjects);
  return m_pFreeBuffers;
}

CStickyPtr<CVideoWriterDataFifo> CVideoStream::GetEncodedDataFifo() const {
  CMutexProtection lock(m_mtxObjects);
  return m_pEncodedData;
}

// Has to come before Prepare, which takes the device ID and the HD capacity from m_pDevice; with
// no device the ID is 0 and HD is off.
void CVideoStream::SetDevice(IVideoEncodeDevice* pDevice) {
  m_pDevice = pDevice;
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) pCapture->SetDevice(pDevice);
}

void CVideoStream::SetVideoCaptureDeviceParameters() {
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) pCapture->SetVideoCaptureDeviceParameters();
}

void CVideoStream::SetProtocol(IHubMediaDistribution* pProtocol, IVideoCaptureStreams* pStreams) {
  m_pProtocol = pProtocol;
  m_pStreams = pStreams;
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) pCapture->SetProtocolManagement(pStreams);
}

// Makes and connects the objects in local pointers first, then publishes the four together under
// the lock, so other threads cannot pick up an encoder or writer without its queues. A false
// return leaves them published but skips the decoder setup.
bool CVideoStream::Prepare() {
  FUNC_STATE_ENTRY("VS::Prep");
  CStickyPtr<CVideoWriterDataFifo> pEncodedData(new AutoDeleteThreadObjectImpl<CVideoWriterDataFifo>());
  CStickyPtr<CBufferPtrFifo> pFreeBuffers(new AutoDeleteThreadObjectImpl<CBufferPtrFifo>());
  CStickyPtr<CVideoEncode> pEncoder(new AutoDeleteThreadObjectImpl<CVideoEncode>());
  CStickyPtr<CVideoWrite> pWriter(new AutoDeleteThreadObjectImpl<CVideoWrite>());
  CStickyPtr<CVideoCapture> pCapture = Capture();
  pWriter->SetQueues(pEncodedData.Get(), pFreeBuffers.Get());
  m_iDeviceID = m_pDevice ? m_pDevice->GetDeviceID() : 0;
  // The capture is both the source of frames and the fifo that takes them back.
  pEncoder->SetQueues(pCapture.Get(), pCapture.Get(), pEncodedData.Get(), pFreeBuffers.Get());
  {
    CMutexProtection lock(m_mtxObjects);
    m_pEncodedData = pEncodedData;
    m_pFreeBuffers = pFreeBuffers;
    m_pEncoder = pEncoder;
    m_pWriter = pWriter;
  }
  // Outside the objects' lock: the encoders open under the codec-engine lock.
  pEncoder->Initialize(m_pCodecEngineLock, m_pCodecEngine, m_pDevice, m_pStreams, m_pResizer, true);
  // The encoder and the writer must get the same address, because the marker travels through the
  // fifo as a plain pointer and has no content to be recognised by.
  pEncoder->SetEndOfStreamMarker(&m_uEndOfStreamMarker);
  pEncoder->InitializeEncoders();
  pWriter->SetHDCapacity(m_pDevice && m_pDevice->HasHDCapacity());
  if (!pWriter->Initialize(m_iDeviceID, m_pMediaWriter, m_pProtocol)) return false;
  pWriter->SetEndOfStreamMarker(&m_uEndOfStreamMarker);
  // Decoders that already exist are left alone, so their number comes from the stream count at the
  // first Prepare that gets this far.
  if (m_pDecode && m_pDecode->GetDecoders().GetCount() == 0) {
    m_pDecode->Init(m_iSoftwareInputStreams, m_pDecodeDevice);
    m_pDecode->SetCodecEngine(m_pCodecEngine);
    m_pDecode->SetFramesProcessor(pEncoder.Get());
  }
  return true;
}

// The reference is taken and the running flag raised before the thread exists, because the thread
// may run to its end, with its own Release, before StartThread returns. A failed start undoes all
// of it and signals the end, so that nobody waits for a thread that never ran.
bool CVideoStream::StartStreamThread() {
  AddRef();
  m_pThreadEnd->m_evEnded.Reset();
  m_pThreadEnd->m_bRunning = true;
  if (StartThread("Video Stream", nullptr, nullptr)) return true;
  m_pThreadEnd->m_bRunning = false;
  m_pThreadEnd->m_evEnded.Signal();
  Release();
  return false;
}

// Also true when the thread was never started, since the flag is raised only by StartStreamThread.
bool CVideoStream::WaitForThreadEnd(unsigned long ulMilliseconds) {
  if (!m_pThreadEnd->m_bRunning.load()) return true;
  return m_pThreadEnd->m_evEnded.Wait(ulMilliseconds);
}

// ---- Control ----

void CVideoStream::Restart() {
  // On a stopped stream this only raises the running flag, and the thread does a plain start. On a
  // running one the exchange lets a single request through: a second call before the thread has
  // handled the first returns without a signal, so both end in one restart.
  if (!m_bRunning.load()) {
    m_bRunning = true;
  } else {
    bool bExpected = false;
    if (!m_bRestartRequested.compare_exchange_strong(bExpected, true)) return;
  }
  m_evStatus.Signal();
}

// On a running stream nothing is restarted; the capture and encoder are handed the current
// generation again, without raising it.
void CVideoStream::StartStreaming() {
  if (!m_bRunning.load()) {
    Restart();
    return;
  }
  const int iGeneration = m_iParamsGeneration.load();
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) pCapture->ChangeImageSize(iGeneration);
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder()) pEncoder->ChangeParams(iGeneration);
}

// The pipeline keeps running: m_bRunning is cleared by Close alone. The capture and encoder are
// only told to look at their parameters again.
void CVideoStream::StopStreaming() {
  const int iGeneration = m_iParamsGeneration.load();
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) pCapture->ChangeImageSize(iGeneration);
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder()) pEncoder->ChangeParams(iGeneration);
}

void CVideoStream::ChangeParams(int /*iChannel*/, bool bImageSizeChanged) {
  FUNC_STATE_ENTRY("VS::ChgPrms");
  FUNC_STATE_PARAM(bImageSizeChanged);
  CStickyPtr<CVideoCapture> pCapture = Capture();
  int iGeneration = m_iParamsGeneration.load();
  if (bImageSizeChanged) {
    // The capture and the encoder get the same new number, for example 5 after 4. Without a size
    // change the number stays, and the capture is asked only for a new frame rate.
    iGeneration = ++m_iParamsGeneration;
    if (pCapture) pCapture->ChangeImageSize(iGeneration);
  } else if (pCapture) {
    pCapture->RequestFrameRateChange();
  }
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder()) pEncoder->ChangeParams(iGeneration);
  if (m_pMediaWriter) m_pMediaWriter->UpdateQueueLengthFrameCountLimits();
}

void CVideoStream::RefreshEncoder(int iChannel, EMediaStreamDestination eDestination) {
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder()) pEncoder->RefreshEncoder(iChannel, eDestination);
}

bool CVideoStream::SetEncoderControlValue(int iChannel, EMediaStreamDestination eDestination, int iControl,
                                          const std::wstring& wsValue) {
  CStickyPtr<CVideoEncode> pEncoder = Encoder();
  return pEncoder && pEncoder->SetEncoderControlValue(iChannel, eDestination, iControl, wsValue);
}

bool CVideoStream::SetChannelControlValue(int, int, const std::wstring&) { return false; }

bool CVideoStream::SendImageSMS(int iChannel) {
  bool bResult = false;
  // The encoder is told before the capture is asked for the picture. The result says only that an
  // encoder existed to take the request, not that an image was sent.
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder()) {
    pEncoder->SetSendSMSImage(iChannel);
    bResult = true;
  }
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) pCapture->CaptureImageFromChannel(iChannel);
  // A stopped pipeline delivers no picture, so it is started for the request.
  if (!m_bRunning.load()) Restart();
  return bResult;
}

// A later call changes the count but keeps the decoders already made; InternalStart then only
// looks at whether the count is above 0.
void CVideoStream::SetSoftwareInputStreamsMode(int iChannels) {
  m_iSoftwareInputStreams = iChannels;
  if (!m_pDecode) m_pDecode.reset(new CVideoDecode);
}

void CVideoStream::HandleSoftwareStreamH264VideoData(int iChannel, const uint8_t* pData, int iLength) {
  if (m_pDecode) m_pDecode->HandleSoftwareStreamH264VideoData(iChannel, pData, iLength);
}

void CVideoStream::Close() {
  // Both flags are set before the signal, so the woken thread sees them. Nothing lowers the close
  // flag again, which makes a close final for this stream.
  m_bCloseRequested = true;
  m_bRunning = false;
  m_evStatus.Signal();
}

// ---- The stream thread ----

int CVideoStream::ThreadMain(void*) {
  FUNC_STATE_ENTRY("VS::thMain");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  // What this thread has done, as opposed to m_bRunning, which is what others asked for; each pass
  // acts on the difference between the two.
  bool bStarted = false;
  bool bWait = true;
  for (;;) {
    if (bWait) {
      szStage = "Wait for status change";
      m_evStatus.Wait(INFINITE_TIMEOUT);
    }
    bWait = true;
    // Reset before the flags are read: a request that comes in after this line signals the event
    // again and ends the next wait at once. Resetting after the reads could lose it.
    m_evStatus.Reset();
    const bool bClose = m_bCloseRequested.load();
    // A start asked for after the close (Restart sets the running flag
    // again) must not keep the pipeline running: the close wins.
    const bool bRunning = m_bRunning.load() && !bClose;
    // Nothing was started, so there is nothing to stop; the destructor does the cleanup in this
    // case.
    if (bClose && !bStarted) break;
    if (m_bRestartRequested.load() && bRunning && bStarted) {
      szStage = "Restarting";
      InternalStop();
      // Lowered only after the stop, so requests made while stopping are covered by this restart,
      // and one made during the start below causes another.
      m_bRestartRequested = false;
      // A pause of up to a second that any signal cuts short, so a close does not have to sit it
      // out; the check below then ends the thread without starting again.
      m_evStatus.Wait(1000);
      if (m_bCloseRequested.load()) {
        bStarted = false;
        Cleanup();
        break;
      }
      szStage = "Starting";
      InternalStart();
      continue;
    }
    if (bRunning && !bStarted) {
      // A restart asked for before the first start is fulfilled by that start.
      m_bRestartRequested = false;
      szStage = "Starting";
      InternalStart();
      // Set whatever InternalStart returned, so that a close after a partial start still passes
      // through InternalStop and Cleanup.
      bStarted = true;
      szStage = "Wait for status change";
      m_evStatus.Wait(INFINITE_TIMEOUT);
      // The wait has just been done here, so the next pass goes directly to the flags. A signal
      // raised during the start is still set and ends that wait immediately.
      bWait = false;
      continue;
    }
    if (!bRunning && bStarted) {
      szStage = "Stopping";
      InternalStop();
      bStarted = bClose;
      if (bClose) {
        mu::SleepMS(100);
        Cleanup();
        break;
      }
    }
  }
  // The stream may go with this Release: only the local token is used after it.
  CStickyPtr<SThreadEnd> pEnd = m_pThreadEnd;
  Release();
  pEnd->m_bRunning = false;
  pEnd->m_evEnded.Signal();
  return 0;
}

// Waits for the decoders, then the encoder, then the writer: the encode thread sends the marker
// that ends the writer, so waiting the other way round could run into the time limit. A late
// thread does not end the checks, so each one is waited for and logged. Objects that do not exist
// count as ended.
bool CVideoStream::WaitForPreviousThreads() {
  CStickyPtr<CVideoEncode> pEncoder = Encoder();
  CStickyPtr<CVideoWrite> pWriter = GetWriter();
  CStickyPtr<CVideoWriterDataFifo> pEncodedData = GetEncodedDataFifo();
  bool bEnded = true;
  // Decoders still reading the rest of their streams still encode.
  if (m_pDecode && !m_pDecode->WaitForThreadsEnd(THREAD_END_WAIT_MS)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: a video decoder thread has not ended.",
                    "bool CVideoStream::InternalStart()");
    bEnded = false;
  }
  if (pEncoder && !pEncoder->WaitForThreadEnd(THREAD_END_WAIT_MS)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: the video encoding thread has not ended.",
                    "bool CVideoStream::InternalStart()");
    bEnded = false;
  }
  if (pWriter && pWriter->IsThreadRunning()) {
    // Without an encode thread of its own nothing else ends the writer.
    if (!m_bEncodeThreadStarted && pEncodedData) {
      SVideoWriterData* pMarker = reinterpret_cast<SVideoWriterData*>(&m_uEndOfStreamMarker);
      // Put does not wait and returns -1 when all 20 slots are taken; the wait for the writer
      // below follows either way.
      if (pEncodedData->Put(pMarker) != 0) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                        "Error in %s: the end of stream could not reach the video writer.",
                        "bool CVideoStream::InternalStart()");
      }
    }
    if (!pWriter->WaitForThreadEnd(THREAD_END_WAIT_MS)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: the video writing thread has not ended.",
                      "bool CVideoStream::InternalStart()");
      bEnded = false;
    }
  }
  return bEnded;
}

bool CVideoStream::InternalStart() {
  FUNC_STATE_ENTRY("VS::IntSt");
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Starting Video.");
  // Starting over a thread of the previous run would put two threads on one object, so the start
  // is given up instead.
  if (!WaitForPreviousThreads()) return false;
  CStickyPtr<CVideoCapture> pCapture = Capture();
  CStickyPtr<CVideoEncode> pEncoder = Encoder();
  CStickyPtr<CVideoWrite> pWriter = GetWriter();
  if (!pEncoder || !pWriter) return false;
  // Counts attempts that got past the checks, including those where a thread then fails to start.
  ++m_iStarts;
  if (pCapture) pCapture->Resume();
  // Lowered before the attempt, so that after a failed start WaitForPreviousThreads knows it has
  // to send the marker to the writer itself.
  m_bEncodeThreadStarted = false;
  if (m_iSoftwareInputStreams > 0 && m_pDevice && m_pDevice->IsInputStreamsMode()) {
    // The decoder threads drive the encoder directly; no "Encode Video".
  } else if (!pEncoder->StartEncodeThread()) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to start video encoding thread!");
    return false;
  } else {
    m_bEncodeThreadStarted = true;
  }
  if (!pWriter->StartVideoWrite()) return false;
  // The decoders hand their pictures to the encoder once the writer runs.
  if (m_pDecode && !m_bEncodeThreadStarted) m_pDecode->Start();
  return true;
}

// Asks the source first, then the encoder and the decoders. The writer is not addressed, as it
// ends on the marker, and whether the threads have ended is checked only by the next InternalStart
// or by Cleanup.
void CVideoStream::InternalStop() {
  FUNC_STATE_ENTRY("VS::IntStop");
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Stopping video capture.");
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) pCapture->Stop();
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder()) pEncoder->Stop();
  if (m_pDecode) m_pDecode->Stop();
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Video Stopped.");
}

void CVideoStream::Cleanup() {
  FUNC_STATE_ENTRY("VS::Cleanup");
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Starting video stream cleanup.");
  // The decoders feed the encoder: their threads end before it goes.
  if (m_pDecode) m_pDecode->Stop();
  // The threads of the last run end before their objects go, and before
  // this thread does: the owner frees the codec engine and the media host
  // the encoder uses once this thread has ended, however loaded the machine.
  while (!WaitForPreviousThreads())
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Still waiting for the video threads to end.");
  // The members are swapped into locals under the lock and released after it, so a destructor set
  // off by the last reference does not run while control calls wait for m_mtxObjects. From the
  // swap on, those calls find null and do nothing with these objects.
  CStickyPtr<CVideoCapture> pCapture;
  CStickyPtr<CVideoEncode> pEncoder;
  CStickyPtr<CVideoWrite> pWriter;
  {
    CMutexProtection lock(m_mtxObjects);
    pCapture.Swap(m_pCapture);
    pEncoder.Swap(m_pEncoder);
    pWriter.Swap(m_pWriter);
  }
  // The encoder's own thread may give up the last reference on it a moment
  // after it ended: its hold on the capture goes here, not on that thread.
  if (pEncoder && !pEncoder->IsThreadRunning()) pEncoder->SetQueues(nullptr, nullptr, nullptr, nullptr);
  pCapture.Reset();
  pEncoder.Reset();
  pWriter.Reset();
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Ending video stream cleanup.");
}

// ---- Reports ----

int CVideoStream::WriteThreadStateReports(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  int iWritten = 0;
  // Moves past the section just written and adds the separator only if at least one byte stays
  // free behind it. The separator is copied without a terminating zero, so the text is measured by
  // the returned count.
  auto append = [&](int iLength) {
    iWritten += iLength;
    const int iSeparator = static_cast<int>(strlen(kReportSeparator));
    if (iWritten + iSeparator < iSize) {
      memcpy(szBuffer + iWritten, kReportSeparator, static_cast<size_t>(iSeparator));
      iWritten += iSeparator;
    }
  };
  append(WriteStateReport(szBuffer + iWritten, iSize - iWritten));
  // Without an encoder or writer its section is left out together with its separator.
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder())
    append(pEncoder->WriteStateReport(szBuffer + iWritten, iSize - iWritten));
  if (CStickyPtr<CVideoWrite> pWriter = GetWriter())
    append(pWriter->WriteStateReport(szBuffer + iWritten, iSize - iWritten));
  return iWritten;
}

int CVideoStream::ReportMuxedFrameStructure(char* szBuffer, int iSize) {
  CStickyPtr<CVideoCapture> pCapture = Capture();
  return pCapture ? pCapture->ReportMuxedFrameStructure(szBuffer, iSize) : 0;
}

// Appends to sReport and keeps what the caller already has in it.
void CVideoStream::ResourcesReport(std::string& sReport) {
  char szLine[300];
  snprintf(szLine, sizeof(szLine), "Video stream %s%s.\r\n", m_bRunning.load() ? "running" : "stopped",
           m_bRestartRequested.load() ? " and restarting" : "");
  sReport += szLine;
  // With three items waiting, the first fifo gives: name="Video Writer in" size=20 used=3
  // alloc-errors=0. The lines appear from Prepare on and remain after Cleanup, because the fifos
  // live until the destructor.
  auto fifoLine = [&](const char* szName, int iCapacity, int iUsed, int iErrors) {
    snprintf(szLine, sizeof(szLine), "Fifo Buffer name=\"%s\" size=%d used=%d alloc-errors=%d\r\n", szName, iCapacity,
             iUsed, iErrors);
    sReport += szLine;
  };
  if (CStickyPtr<CVideoWriterDataFifo> pFifo = GetEncodedDataFifo())
    fifoLine("Video Writer in", static_cast<int>(pFifo->GetCapacity()), pFifo->GetUsed(), pFifo->GetAllocationErrors());
  if (CStickyPtr<CBufferPtrFifo> pFifo = GetFreeBufferFifo())
    fifoLine("Video Writer out", static_cast<int>(pFifo->GetCapacity()), pFifo->GetUsed(), pFifo->GetAllocationErrors());
  if (CStickyPtr<CVideoCapture> pCapture = Capture()) {
    char szCapture[2048];
    const int iLength = pCapture->ResourcesReport(szCapture, sizeof(szCapture));
    // Appended by the returned length, so a length of 0 or less adds nothing.
    if (iLength > 0) sReport.append(szCapture, static_cast<size_t>(iLength));
  }
  if (CStickyPtr<CVideoEncode> pEncoder = Encoder()) pEncoder->ResourcesReport(sReport);
}
