// The ECG front-end's control operations, its reader, processing and
// detection threads, and the stream packets of each block.
#include "sensors/ecg/ECGAcquisition.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "app/Gpio.h"
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "messaging/hub/HubMediaDistribution.h"
#include "platform/EcgFrontEndAccess.h"
#include "sensors/ecg/EcgLog.h"

namespace ecg {

namespace {

// Rows go out from first to last, each as one three-byte transfer.
const uint8_t kRegisters9[][3] = {{0x41, 0x00, 0x02}, {0x42, 0x00, 0xE0}, {0x43, 0x00, 0x00}, {0x46, 0x00, 0x2C},
                                  {0x47, 0x00, 0x3C}, {0x49, 0x00, 0x02}, {0x44, 0x00, 0x81}, {0x45, 0x00, 0x00}};
const uint8_t kRegisters6[][3] = {{0x41, 0x00, 0x02}, {0x42, 0x00, 0xA0}, {0x43, 0x00, 0xF0},
                                  {0x46, 0x00, 0x2C}, {0x47, 0x00, 0x0F}, {0x49, 0x00, 0x02},
                                  {0x4A, 0x00, 0x03}, {0x44, 0x00, 0x00}, {0x45, 0x00, 0x00}};
constexpr uint8_t kBeforeRegisters = 0x11;
constexpr uint8_t kAfterRegisters = 0x10;
constexpr uint8_t kStopConversions = 0x0A;
constexpr uint8_t kStartConversions = 0x08;

// The running thread's policy; a failure is written as perror would.
void SetPolicy(int iPolicy, int iPriority, const char* szWhat) {
  sched_param param{};
  param.sched_priority = iPriority;
  // pthread functions return the error number and need not set errno, hence strerror on the
  // result.
  const int iError = pthread_setschedparam(pthread_self(), iPolicy, &param);
  if (iError != 0) std::fprintf(stderr, "%s: %s\n", szWhat, std::strerror(iError));
}

// The kernel's thread id, which is not the same thing as pthread_self.
int CurrentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace

// Builds a mutex with priority inheritance. The reader runs at real-time priority and shares
// m_mxQueue with the ordinary processing thread; while the reader waits, the holder is raised to
// its priority, so other threads can't keep the holder off the processor. If the protocol can't be
// set, the mutex is still created without it.
CInheritingMutex::CInheritingMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) != 0) std::perror("prio_inher failed");
  pthread_mutex_init(&m_mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

CInheritingMutex::~CInheritingMutex() { pthread_mutex_destroy(&m_mutex); }

// Opens both device files but does not report a failure here; Initialize, Start and the other
// operations that test IsValid do so later. Without an access object from the caller the
// platform's own is used.
CECGAcquisition::CECGAcquisition(IHubMediaDistribution* pHub, CGpio* pGpio, FnHeartRate fnHeartRate, int iSourceID,
                                 IEcgFrontEndAccess* pAccess)
    : m_pHub(pHub),
      m_pGpio(pGpio),
      m_fnHeartRate(std::move(fnHeartRate)),
      m_iSourceID(iSourceID),
      m_pAccess(pAccess ? pAccess : plat::GetEcgFrontEndAccess()),
      m_piQueue(new int[kQueueCapacity]()),
      m_pdWindows(new double[kWindowRing]()) {
  FUNC_STATE_ENTRY("ECG::ECG");
  m_iProcECG = m_pAccess->Open("/proc/ecg/my_proc", O_WRONLY);
  m_iSPIFile = m_pAccess->Open("/dev/spidev0.0", O_RDWR);
  pthread_cond_init(&m_cvQueue, nullptr);
  m_chain.Clear();
}

// Both users of the run are cleared first, then the threads are joined. The files and the
// condition variable go last, because the threads use them until they end.
CECGAcquisition::~CECGAcquisition() {
  FUNC_STATE_ENTRY("ECG::~ECG");
  {
    CWaitableLock lock(m_mxControl);
    m_bStarted = false;
    m_bStreaming = false;
    if (m_bRunning) InternalStop();
  }
  if (m_iProcECG >= 0) (void)m_pAccess->Close(m_iProcECG);
  if (m_iSPIFile >= 0) (void)m_pAccess->Close(m_iSPIFile);
  pthread_cond_destroy(&m_cvQueue);
}

void CECGAcquisition::LogNotValid(const char* szFunction) const {
  EcgLog(IBaseLogger::Error, "Error in %s: ECG object not valid: m_iProcECG=%d m_iSPIFile=%d", szFunction, m_iProcECG,
         m_iSPIFile);
}

// Shares m_mxControl with the control operations, so a call made during a stop waits until the
// threads are joined.
bool CECGAcquisition::IsRunning() const {
  CWaitableLock lock(m_mxControl);
  return m_bRunning;
}

// Order is reader, processing, detection. Zero means that the thread has not set its id yet or
// that the run has ended. The three are read one by one, not as a single snapshot.
void CECGAcquisition::GetThreadIDs(int aiTids[3]) const {
  for (int i = 0; i < 3; ++i) aiTids[i] = m_aiThreadIDs[i].load();
}

// ---- Control operations ---------------------------------------------------------------------------

bool CECGAcquisition::Initialize() {
  FUNC_STATE_ENTRY("ECG::Init");
  CWaitableLock lock(m_mxControl);
  if (!IsValid()) {
    LogNotValid("bool CECG::Initialize()");
    return false;
  }
  // A repeated call is logged but counts as success, and the registers are not written again.
  if (m_bInitialized) {
    EcgLog(IBaseLogger::Error, "Error in %s: already initialized.", "bool CECG::Initialize()");
    return true;
  }
  ConfigureRegisters9Bytes();
  m_bInitialized = true;
  return true;
}

bool CECGAcquisition::Start() {
  FUNC_STATE_ENTRY("ECG::Start");
  CWaitableLock lock(m_mxControl);
  if (!IsValid()) {
    LogNotValid("bool CECG::Start()");
    return false;
  }
  if (m_bStarted) {
    EcgLog(IBaseLogger::Error, "Error in %s: already started.", "bool CECG::Start()");
    return true;
  }
  // Start and StartStreaming share one run of the threads. Whichever comes first starts it, the
  // other just sets its flag, and the run ends when both flags are clear.
  if (m_bStreaming) {
    m_bStarted = true;
  } else {
    m_bStarted = InternalStart();
  }
  return m_bStarted;
}

void CECGAcquisition::Stop() {
  FUNC_STATE_ENTRY("ECG::Stop");
  CWaitableLock lock(m_mxControl);
  if (!IsValid()) {
    LogNotValid("void CECG::Stop()");
    return;
  }
  m_bStarted = false;
  // A diagnostic stream still needs the run, so it goes on and only the ordinary stream's blocks
  // cease.
  if (!m_bStreaming) InternalStop();
  EcgLog(IBaseLogger::Warning, "ECG Counter: %d , ECG Status bits errs: %d ", m_iFrameCounter.load(),
         m_iStatusErrors.load());
}

bool CECGAcquisition::ResetAcquisition() {
  FUNC_STATE_ENTRY("ECG::Reset");
  CWaitableLock lock(m_mxControl);
  if (!IsValid()) {
    LogNotValid("bool CECG::Reset()");
    return false;
  }
  if (!m_bInitialized) {
    EcgLog(IBaseLogger::Error, "Error in %s: ECG object not initialized.", "bool CECG::Reset()");
    return false;
  }
  // With no run in use there is nothing to restart, and the call succeeds without touching the
  // front-end.
  if (m_bStarted || m_bStreaming) {
    ConfigureRegisters9Bytes();
    // The old run ends (its threads joined) before the new one starts.
    InternalStop();
    (void)InternalStart();
  }
  return true;
}

bool CECGAcquisition::StartStreaming(int iChannel) {
  FUNC_STATE_ENTRY("ECG::StSt");
  CWaitableLock lock(m_mxControl);
  if (!IsValid()) {
    LogNotValid("virtual bool CECG::StartStreaming(int)");
    return false;
  }
  if (m_bStreaming) {
    EcgLog(IBaseLogger::Error, "Error in %s: already started.", "virtual bool CECG::StartStreaming(int)");
    return true;
  }
  // Set before m_bStreaming, because the processing thread may send a block with this channel as
  // soon as it sees the flag. A call made while streaming has returned above and leaves the
  // channel as it was.
  m_iDiagnosticChannel = iChannel;
  if (m_bStarted) {
    m_bStreaming = true;
  } else {
    m_bStreaming = InternalStart();
  }
  return true;
}

bool CECGAcquisition::StopStreaming(int) {
  FUNC_STATE_ENTRY("ECG::SpSt");
  CWaitableLock lock(m_mxControl);
  m_bStreaming = false;
  if (!m_bStarted) InternalStop();
  return true;
}

// Resets the state of the run and then creates its threads. The caller holds m_mxControl.
bool CECGAcquisition::InternalStart() {
  FUNC_STATE_ENTRY("ECG::IStart");
  EcgLog(IBaseLogger::Warning, "Starting ECG!");
  if (m_bRunning) InternalStop();  // never two runs on one state
  // No lock is needed for these two: the threads that use them are not running at this point.
  m_chain.Clear();
  m_iWindowWrite = 0;
  {
    CWaitableLock lock(m_mxWindows);
    m_wInWindow = 0;
    m_wWindowCounter = 0;
    m_bWindowReady = false;
    m_bECGDetected = false;
  }
  m_iFrameCounter = 0;
  m_iStatusErrors = 0;
  // Both flags must be set before the threads exist. A leftover m_bRunEnding would make the reader
  // return at once, and InternalStop joins the threads only if m_bRunning is true, which the
  // failure path below relies on.
  m_bRunEnding = false;
  m_bRunning = true;
  try {
    m_thReader = std::thread(&CECGAcquisition::ReadSamplesTask, this);
    m_thProcessing = std::thread(&CECGAcquisition::SamplesProcessingTask, this);
    m_thDetection = std::thread(&CECGAcquisition::ECGDetectionTask, this);
  } catch (const std::system_error& e) {
    EcgLog(IBaseLogger::Error, "Error in %s: Thread creation failed: (%d) [%s]", "bool CECG::InternalStart()",
           e.code().value(), e.what());
    // A part of a run would run with no flag to stop it: it ends now.
    InternalStop();
    return false;
  }
  return true;
}

// Ends the run and returns once its threads are joined. The caller holds m_mxControl. Without a
// run it still sends the stop command.
void CECGAcquisition::InternalStop() {
  FUNC_STATE_ENTRY("ECG::IStop");
  EcgLog(IBaseLogger::Warning, "Stopping ECG!");
  {
    // After the reader's own start commands, or instead of them.
    CInheritingLock lock(m_mxQueue);
    // Flag and command go under one lock: a reader that gets the lock later sees the flag and
    // sends no start command.
    m_bRunEnding = true;
    WriteCommand_Unprotected(&kStopConversions, 1);
  }
  if (m_bRunning) JoinRun();
}

// Wakes the two waiting threads and joins all three. m_bRunEnding must be set already, or they
// would go back to waiting.
void CECGAcquisition::JoinRun() {
  {
    CInheritingLock lock(m_mxQueue);
    pthread_cond_broadcast(&m_cvQueue);
  }
  {
    // The flag was set without this mutex. Taking it before the notify closes a gap: the detection
    // thread has either not tested the flag yet, and will see it, or is already waiting and gets
    // the wake-up.
    CWaitableLock lock(m_mxWindows);
    m_cvWindows.notify_all();
  }
  for (std::thread* p : {&m_thReader, &m_thProcessing, &m_thDetection}) {
    // After a failed thread creation some of the three were never started, and joining those would
    // throw.
    if (p->joinable()) p->join();
  }
  m_bRunning = false;
  // Cleared after the joins, since each task writes its own id when it starts.
  for (auto& iTid : m_aiThreadIDs) iTid = 0;
}

// ---- Front-end transfers --------------------------------------------------------------------------

void CECGAcquisition::ConfigureRegisters9Bytes() {
  WriteCommandByte(kBeforeRegisters);
  for (const auto& abRegister : kRegisters9) WriteCommand(abRegister, 3);
  WriteCommandByte(kAfterRegisters);
}

void CECGAcquisition::ConfigureRegisters6Bytes() {
  WriteCommandByte(kBeforeRegisters);
  for (const auto& abRegister : kRegisters6) WriteCommand(abRegister, 3);
  WriteCommandByte(kAfterRegisters);
}

void CECGAcquisition::WriteCommand(const uint8_t* pbData, int iLength) {
  // One transfer on the bus at a time: the reader reads under this lock.
  CInheritingLock lock(m_mxQueue);
  WriteCommand_Unprotected(pbData, iLength);
}

// The caller holds m_mxQueue. The select line is low during the transfer. A failure is logged and
// not passed on to the caller.
void CECGAcquisition::WriteCommand_Unprotected(const uint8_t* pbData, int iLength) {
  FUNC_STATE_ENTRY("ECG::WSPI");
  // SPI receives as many bytes as it sends, and these are thrown away. iLength must not exceed 16,
  // or the driver would write past the buffer.
  uint8_t abScratch[16] = {};
  spi_ioc_transfer transfer{};
  transfer.tx_buf = reinterpret_cast<uintptr_t>(pbData);
  transfer.rx_buf = reinterpret_cast<uintptr_t>(abScratch);
  transfer.len = static_cast<uint32_t>(iLength);
  m_pGpio->Set(m_iGpioLine, 0);
  const int iResult = m_pAccess->Ioctl(m_iSPIFile, SPI_IOC_MESSAGE(1), &transfer);
  // Saved at once, as the GPIO call below may change errno.
  const int iError = errno;
  // A running reader keeps the line low for its frames.
  if (!m_bReaderHoldsLine) m_pGpio->Set(m_iGpioLine, 1);
  if (iResult < 0) EcgLog(IBaseLogger::Warning, "SPI write status: %d - %s.", iResult, std::strerror(iError));
}

// ---- Reader thread --------------------------------------------------------------------------------

void CECGAcquisition::ReadSamplesTask() {
  FUNC_STATE_ENTRY("ECG::RST");
  m_aiThreadIDs[0] = CurrentTid();
  {
    // A stop that came first has sent its command: the front-end stays off.
    CInheritingLock lock(m_mxQueue);
    // The line is not taken yet at this point, so there is nothing to give back.
    if (m_bRunEnding) return;
    WriteCommand_Unprotected(&kStopConversions, 1);
    WriteCommand_Unprotected(&kStartConversions, 1);
  }
  // 99 is the highest real-time priority on Linux. It is set after the start commands, so these
  // still run at the old priority.
  SetPolicy(SCHED_FIFO, 99, "sched_setscheduler ReadSampleTask");
  {
    CInheritingLock lock(m_mxQueue);
    // Set under the lock that command writers hold, so none of them raises the line between the
    // reader's frames.
    m_bReaderHoldsLine = true;
    m_pGpio->Set(m_iGpioLine, 0);
  }
  while (!m_bRunEnding) WaitAndRead();
  CInheritingLock lock(m_mxQueue);
  m_bReaderHoldsLine = false;
  m_pGpio->Set(m_iGpioLine, 1);
}

void CECGAcquisition::WaitAndRead() {
  const char cReady = '1';
  // Done before the lock is taken, so time spent in this write holds up neither the processing
  // thread nor a command. If it does not write its one byte, no frame is read and the loop tries
  // again.
  const ssize_t iWritten = m_pAccess->Write(m_iProcECG, &cReady, 1);
  CInheritingLock lock(m_mxQueue);
  if (iWritten == 1) ReadFrame();
}

// Reads one frame and queues one sample. The caller holds m_mxQueue, which guards both the bus and
// the queue.
void CECGAcquisition::ReadFrame() {
  uint8_t abZeros[kFrameBytes] = {};
  uint8_t abFrame[kFrameBytes] = {};
  spi_ioc_transfer transfer{};
  transfer.tx_buf = reinterpret_cast<uintptr_t>(abZeros);
  transfer.rx_buf = reinterpret_cast<uintptr_t>(abFrame);
  transfer.len = kFrameBytes;
  // The ioctl returns the number of bytes transferred. A failed or empty transfer counts as no
  // frame and queues nothing.
  if (m_pAccess->Ioctl(m_iSPIFile, SPI_IOC_MESSAGE(1), &transfer) <= 0) return;
  ++m_iFrameCounter;
  const CEcgGlitchFilter::SOutput out = m_glitchFilter.Take(abFrame);
  // A bad status is only counted; the filter's value is queued all the same, so the samples keep
  // their pace.
  if (!out.bStatusOk) ++m_iStatusErrors;
  if (m_iQueueCount < kQueueCapacity) {
    // The free slot lies m_iQueueCount places after the read index and wraps at the end: with the
    // read index on the last slot and one sample waiting, the new one goes to slot 0. When the
    // queue is full the new sample is dropped and the older ones stay.
    m_piQueue[(m_iQueueRead + m_iQueueCount) % kQueueCapacity] = out.iValue;
    ++m_iQueueCount;
    pthread_cond_signal(&m_cvQueue);
  } else {
    ++m_llDropped;
    EcgLog(IBaseLogger::Warning, out.bNew ? "Curr Val SensorQueue Is Full" : "Last Val SensorQueue Is Full");
  }
}

// ---- Processing thread ----------------------------------------------------------------------------

void CECGAcquisition::SamplesProcessingTask() {
  FUNC_STATE_ENTRY("ECG::SPT");
  m_aiThreadIDs[1] = CurrentTid();
  SetPolicy(SCHED_OTHER, 0, "sched_setscheduler SamplesProcessingTask");
  EcgLog(IBaseLogger::Warning, "SamplesProcessingTask started");
  for (;;) {
    int iSample = 0;
    {
      CInheritingLock lock(m_mxQueue);
      while (m_iQueueCount == 0 && !m_bRunEnding) pthread_cond_wait(&m_cvQueue, m_mxQueue.Native());
      // A stop takes precedence over samples still queued; they are not processed in this run.
      if (m_bRunEnding) break;
      // Copied out so that the lock is free during filtering and sending, and the reader is not
      // kept from its next frame.
      iSample = m_piQueue[m_iQueueRead];
      m_iQueueRead = (m_iQueueRead + 1) % kQueueCapacity;
      --m_iQueueCount;
    }
    const SChainStep step = m_chain.Process(iSample);
    if (step.bBlockReady) {
      // One timestamp serves both streams, so their packets for the same block match.
      const unsigned long long ullTimestamp = mu::GetTimestamp();
      if (m_bStarted) SendBlock(SCT_ECG_STREAM, 0, ullTimestamp);
      if (m_bStreaming) SendBlock(SCT_DIAGNOSTIC_STREAM, m_iDiagnosticChannel.load(), ullTimestamp);
    }
    StoreWindowSample(step.dWindowSample);
    ++m_llProcessed;
  }
}

// Sends the chain's current block as one packet. It runs on the processing thread before the next
// sample is processed, so the block doesn't change meanwhile.
void CECGAcquisition::SendBlock(ESourceChannelType eType, int iChannel, unsigned long long ullTimestamp) {
  FUNC_STATE_ENTRY("ECG::SB");
  // A packet of its own per block: the hub may keep a sent one for resending.
  SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(
      eType == SCT_ECG_STREAM ? SBinaryPacketFields::BPT_ECG_STREAM : SBinaryPacketFields::BPT_DIAGNOSTIC_STREAM);
  // Without a packet from the hub this block is skipped for this stream and processing goes on.
  if (!pPacket) return;
  SMediaPacket media;
  media.iDeviceID = m_iSourceID;
  media.eChannelType = eType;
  media.iChannel = iChannel;
  media.iPacketNumber = m_chain.GetPacketCounter();
  // First and last at once: the block is a single fragment.
  media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
  media.ullTimestamp = ullTimestamp;
  media.pData = m_chain.GetBlock();
  media.iDataLength = kBlockBytes;
  if (!pPacket->AllocateMediaPacket(media)) {
    m_pHub->ReturnPacket(pPacket);
    return;
  }
  // Still ours when the hub never took it for sending.
  if (!m_pHub->DistributeRemoteDeviceMedia(media, pPacket) &&
      pPacket->m_iPoolStatus.load() == SBinaryPacketFields::PPS_LOCKED) {
    m_pHub->ReturnPacket(pPacket);
  }
}

// Adds a sample to the ring and announces each full window. The ring is written without the lock,
// since only this thread writes it; the detection thread reads a window after it was announced.
void CECGAcquisition::StoreWindowSample(double dValue) {
  m_pdWindows[m_iWindowWrite] = dValue;
  m_iWindowWrite = (m_iWindowWrite + 1) % kWindowRing;
  CWaitableLock lock(m_mxWindows);
  if (++m_wInWindow < kPeaksWindow) return;
  m_wInWindow = 0;
  ++m_wWindowCounter;
  if (m_wWindowCounter == 0) return;  // a wrap to 0 wakes no one
  // A flag, not a count: if several windows fill while detection is busy, it wakes once and takes
  // the latest.
  m_bWindowReady = true;
  m_cvWindows.notify_all();
}

// ---- Detection thread -----------------------------------------------------------------------------

void CECGAcquisition::ECGDetectionTask() {
  FUNC_STATE_ENTRY("ECG::EDT");
  m_aiThreadIDs[2] = CurrentTid();
  CHeartRateDetection detection(m_averages);
  EcgLog(IBaseLogger::Warning, "DetermineIfECG Created");
  // SCHED_IDLE gives this thread processor time that others leave over, so detection doesn't delay
  // reading or processing.
  SetPolicy(SCHED_IDLE, 0, "sched_setscheduler ECGDetectionTaks");
  unsigned long long ullPrevious = mu::GetTimestamp();
  for (;;) {
    uint16_t wCounter = 0;
    bool bDetected = false;
    {
      CWaitableLock lock(m_mxWindows);
      m_cvWindows.wait(m_mxWindows, [this]() REQUIRES(m_mxWindows) { return m_bWindowReady || m_bRunEnding; });
      // Tested before the window flag is used, so a window that is ready when the run ends is left
      // alone.
      if (m_bRunEnding) break;
      m_bWindowReady = false;
      // Copied under the lock, because the processing thread may count further windows while this
      // one is examined.
      wCounter = m_wWindowCounter;
      const unsigned long long ullNow = mu::GetTimestamp();
      EcgLog(IBaseLogger::Warning, "Loop Time: %d, Starting Block: %d", static_cast<int>(ullNow - ullPrevious),
             (wCounter - 1) % kWindows);
      ullPrevious = mu::GetTimestamp();
      bDetected = m_bECGDetected;
    }
    // Turns the count into the slot just filled. If kWindows were 4, counts 1 to 5 would give
    // slots 0, 1, 2, 3 and 0. Adding kWindows before subtracting keeps the index from going
    // negative at count 0.
    const double* pdWindow = &m_pdWindows[static_cast<size_t>((wCounter + kWindows - 1) % kWindows) * kPeaksWindow];
    const SWindowStep step = detection.OnWindow(pdWindow, bDetected);
    if (step.bFirstAccepted) {
      CWaitableLock lock(m_mxWindows);
      // Stays set for the rest of the run; InternalStart clears it.
      m_bECGDetected = true;
    }
    // Called on this thread with none of the class's locks held. The callback must not call Stop
    // or another control operation: a stop in progress holds m_mxControl while it joins this
    // thread, and a stop made from here would join itself.
    if (step.bSendEvent) m_fnHeartRate(step.wAverage);
  }
}

}  // namespace ecg
