// The channel's record writing and its named-pipe carrier.
#include "control/binctl/BinaryControlChannel.h"

#include "control/binctl/BinaryControlCommands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PacketBufferInterfaces.h"
#include "core/SystemFunctions.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "control/usb/UsbGadget.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

namespace {

// Length of one wait in the pipe code, in milliseconds. Blocked reads and writes wait in slices
// this long and look at their stop flag between them, so it bounds how late a stop is noticed
// there.
constexpr int kPollMilliseconds = 10;

}  // namespace

namespace binctl {

// Returns true only when sPath ends up as a FIFO owned by the effective user and closed to group
// and others. An entry that already fits is kept, so a peer that has it open is not cut off;
// anything else is unlinked and made anew.
bool PrepareFifo(const std::string& sPath) {
  struct stat st = {};
  // lstat looks at the entry itself, so a symbolic link is judged as a link and replaced, even
  // when it points to a proper FIFO.
  if (lstat(sPath.c_str(), &st) == 0) {
    // The mask keeps the permission bits of group and others: 0600 & 077 is 0 and passes, while
    // 0640 & 077 leaves 040 and the entry is replaced.
    const bool bOurs = S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    if (bOurs) return true;
    // Whatever else stands there (a link into another file, a FIFO others
    // may open, a plain file) is not our pipe.
    if (unlink(sPath.c_str()) != 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: cannot remove %s: (%d) %s",
                      "binctl::PrepareFifo", sPath.c_str(), errno, strerror(errno));
      return false;
    }
  } else if (errno != ENOENT) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: cannot check %s: (%d) %s",
                    "binctl::PrepareFifo", sPath.c_str(), errno, strerror(errno));
    return false;
  }
  // The folder of the pipes (the unit's /tmp; a fresh unit root has none).
  const size_t nSlash = sPath.rfind('/');
  // Makes only the last folder level; for "/tmp/x" nSlash is 4 and "/tmp" is made. The result is
  // ignored because the folder usually exists, and if it cannot be made, mkfifo reports the error.
  if (nSlash != std::string::npos && nSlash > 0) (void)mkdir(sPath.substr(0, nSlash).c_str(), 0755);
  // EEXIST is let through because another process may have created the entry since the unlink; the
  // check below decides whether that entry is acceptable.
  if (mkfifo(sPath.c_str(), 0600) != 0 && errno != EEXIST) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: mkfifo %s failed: (%d) %s",
                    "binctl::PrepareFifo", sPath.c_str(), errno, strerror(errno));
    return false;
  }
  // The same test as at the top is repeated on what now stands at the path, since it need not be
  // the FIFO this call made.
  return lstat(sPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Input and output are named from this program's side: PipeThreadMain reads commands from the
// first and writes replies to the second. Both are used only when the services name no pipes.
std::string DefaultInputPipe() { return mu::UnitPath(std::string("/tmp/vrx_app_in.pipe")); }
std::string DefaultOutputPipe() { return mu::UnitPath(std::string("/tmp/vrx_app_out.pipe")); }

}  // namespace binctl

namespace {

// The descriptor of pPath opened without following a link, when it is a
// FIFO; -1 otherwise (errno tells why; EINVAL: not a FIFO).
int OpenFifo(const std::string& sPath, int iFlags) {
  // With O_NONBLOCK, opening for reading succeeds at once without a writer, and opening for
  // writing fails with ENXIO while no reader exists. PipeThreadMain relies on both.
  const int fd = open(sPath.c_str(), iFlags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st = {};
  // The type is checked on the open descriptor rather than the path, so the answer concerns
  // exactly the object that will be used.
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    // Set after close, which may itself change errno; the caller logs this value.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

// Writes until all bytes are out, the stop flag is seen or an error occurs. With 100 bytes asked,
// a failure after 40 returns 40, a failure before the first byte returns -1, and a stop before the
// first byte returns 0. Callers therefore have to compare the result with the length they asked
// for.
int CFDWriter::Write(void const* pData, int iLength) {
  if (iLength <= 0) return 0;
  // A peer that went away gives EPIPE here, not a signal to the process.
  sigset_t sigsPipe;
  sigset_t sigsOld;
  sigemptyset(&sigsPipe);
  sigaddset(&sigsPipe, SIGPIPE);
  // Changes the mask of the calling thread only, which is where a SIGPIPE caused by its own write
  // arrives. The old mask is restored on the single way out below.
  pthread_sigmask(SIG_BLOCK, &sigsPipe, &sigsOld);
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  int iDone = 0;
  bool bFailed = false;
  while (iDone < iLength) {
    const ssize_t n = write(m_fd, p + iDone, static_cast<size_t>(iLength - iDone));
    if (n > 0) {
      iDone += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The stop flag is optional and is looked at only when the pipe is full; without one, the
      // loop keeps waiting for the peer to make room.
      if (m_pbStop && m_pbStop->load()) break;
      struct pollfd pfd = {m_fd, POLLOUT, 0};
      (void)poll(&pfd, 1, kPollMilliseconds);
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      // The blocked SIGPIPE is still pending after EPIPE. Taking it here with a zero timeout keeps
      // it from being delivered as soon as the old mask is restored.
      const struct timespec tsNow = {0, 0};
      (void)sigtimedwait(&sigsPipe, nullptr, &tsNow);
    }
    bFailed = true;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &sigsOld, nullptr);
  return iDone > 0 || !bFailed ? iDone : -1;
}

// Uses the endpoints given in the services, or else the process-wide ones. They are held by
// reference and must outlive the channel. Both threads are bound to their main functions here, but
// neither runs until StartCarrier.
CBinaryControlChannel::CBinaryControlChannel(const SBinaryControlServices& services)
    : m_Services(services),
      m_rUSB(services.pUSBEndpoints ? *services.pUSBEndpoints : ProcessGadgetEndpoints()),
      m_vReceive(binctl::kHeaderSize), m_PipeThread(this, &CBinaryControlChannel::PipeThreadMain),
      m_USBThread(this, &CBinaryControlChannel::USBThreadMain) {}

// Stop comes first: once the carrier thread has ended it can no longer call into pCommands, and
// only then is the command object told that the channel is gone.
CBinaryControlChannel::~CBinaryControlChannel() {
  Stop();
  if (m_Services.pCommands) m_Services.pCommands->ChannelGone(*this);
}

// Both carriers share the stop flag, the end event and m_bStarted, so a channel runs one carrier
// at a time.
bool CBinaryControlChannel::StartCarrier(EBinaryCarrier eCarrier, CSimpleThread& thread, const char* szThreadName,
                                         const char* szSignature) {
  m_eCarrier = eCarrier;
  m_bStop = false;
  // Flag and event are reset before the thread starts. A thread that ends at once, as when the USB
  // setup fails, would otherwise have its end signal wiped and Stop would wait forever.
  m_evThreadEnded.Reset();
  if (!thread.StartThread(szThreadName, nullptr, nullptr)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "%s - CBinaryControlChannel::Initialize failed to start thread",
                    szSignature);
    return false;
  }
  m_bStarted = true;
  return true;
}

bool CBinaryControlChannel::InitializePipe() {
  return StartCarrier(EBinaryCarrier::NamedPipes, m_PipeThread, "Pipe Communications",
                      "bool CBinaryControlChannel::InitializePipe()");
}

bool CBinaryControlChannel::InitializeUSB() {
  return StartCarrier(EBinaryCarrier::USBGadget, m_USBThread, "USB Configure", "bool CBinaryControlChannel::InitializeUSB()");
}

// Raises the flag and waits without limit for the carrier's end signal, so it must not be called
// from the carrier thread. Clearing m_bStarted lets a second call, such as the destructor's,
// return at once.
void CBinaryControlChannel::Stop() {
  m_bStop = true;
  if (!m_bStarted) return;
  (void)m_evThreadEnded.Wait(INFINITE_TIMEOUT);
  m_bStarted = false;
}

bool CBinaryControlChannel::IsStopping() const {
  return m_bStop.load() || (m_Services.pDevice && m_Services.pDevice->IsTerminating());
}

// The writer is not owned; it lives on the carrier thread's stack. Since a send holds the same
// mutex throughout, SetWriter(nullptr) returns only after a running send has finished with the
// writer.
void CBinaryControlChannel::SetWriter(IFileWriter* pWriter) {
  CMutexProtection lock(m_mxSend);
  m_pWriter = pWriter;
}

// Sends a record without trailing data on whichever carrier is active, the pipes included. The
// parameter comes before the size here, the reverse of SendStructuredData.
bool CBinaryControlChannel::WriteUsbData(uint32_t ulCommand, uint32_t ulParameter, uint32_t ulSize, const void* pData) {
  return SendStructuredData(ulCommand, ulSize, ulParameter, pData, nullptr, nullptr);
}

// Sends one record: header, payload, then an optional trailing buffer. The mutex is held from the
// first byte to the last, so records sent by different threads cannot mix. A false result can also
// mean that part of the record has already gone out.
bool CBinaryControlChannel::SendStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter,
                                               const void* pData, IDataTransportHandler* /*pHandler*/,
                                               ITrailingBuffersProvider* pProvider) {
  FUNC_STATE_ENTRY("BCC::SSD");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(ulCommand);
  FUNC_STATE_PARAM(ulSize);
  FUNC_STATE_PARAM(szStage);
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  CMutexProtection lock(m_mxSend);
  if (!m_pWriter) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Failed to send binary protocol header: %d instead of %d bytes", 0,
                    binctl::kHeaderSize);
    return false;
  }
  // A header announcing data that is not there would break the stream.
  if (ulSize > 0 && !pData) return false;
  void* pTrailing = nullptr;
  int iTrailing = 0;
  if (pProvider && !pProvider->GetTrailingBuffer(1, &pTrailing, &iTrailing)) iTrailing = 0;
  // A negative length or a missing pointer counts as no trailing data, so the header does not
  // announce bytes that cannot be written.
  if (iTrailing < 0 || (iTrailing > 0 && !pTrailing)) iTrailing = 0;
  SUSBCB header;
  header.m_uiCommand = ulCommand;
  header.m_uiParameter = ulParameter;
  // The peer sees payload and trailing data as one block: 100 bytes of payload and 20 trailing
  // bytes are announced as 120.
  header.m_uiLength = ulSize + static_cast<uint32_t>(iTrailing);
  unsigned char abHeader[binctl::kHeaderSize];
  control::EncodeCarrierHeader(header, abHeader);
  szStage = "write header";
  const int iHeader = m_pWriter->Write(abHeader, binctl::kHeaderSize);
  if (iHeader != binctl::kHeaderSize) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Failed to send binary protocol header: %d instead of %d bytes",
                    iHeader, binctl::kHeaderSize);
    return false;
  }
  szStage = "write data";
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  // The payload goes out in pieces of at most kWritePiece bytes; two and a half pieces' worth
  // takes three writes. The first short write ends the record.
  for (uint32_t ulDone = 0; ulDone < ulSize;) {
    const uint32_t ulLeft = ulSize - ulDone;
    const int iPiece = ulLeft > static_cast<uint32_t>(binctl::kWritePiece) ? binctl::kWritePiece : static_cast<int>(ulLeft);
    const int iWritten = m_pWriter->Write(p + ulDone, iPiece);
    if (iWritten != iPiece) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Failed to send binary protocol data: %d instead of %d bytes",
                      iWritten, iPiece);
      return false;
    }
    ulDone += static_cast<uint32_t>(iPiece);
  }
  if (iTrailing > 0) {
    szStage = "write additional data";
    const int iWritten = m_pWriter->Write(pTrailing, iTrailing);
    if (iWritten != iTrailing) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Failed to send binary protocol data: %d instead of %d bytes",
                      iWritten, iTrailing);
      return false;
    }
  }
  szStage = "final";
  return true;
}

// Only the header is handed over; the payload stays in m_vReceive until the next record overwrites
// it. Without a command object, each command is answered as unknown.
void CBinaryControlChannel::ProcessCommand(const SUSBCB& header) {
  if (m_Services.pCommands) {
    m_Services.pCommands->ProcessCommand(*this, header);
    return;
  }
  AnswerUnknownCommand(header);
}

void CBinaryControlChannel::AnswerUnknownCommand(const SUSBCB& header) {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Unknown command = 0x%02X",
                  "void CBinaryControlChannel::ProcessCommand(const _USBCB*)", header.m_uiCommand);
  (void)WriteUsbData(binctl::kReplyUnknownCommand, 0, 0, nullptr);
}

// An installed m_fnDelayReply takes over both the wait and the reply. Otherwise the calling thread
// itself sleeps for ulMs; the send mutex is not held meanwhile, so other threads can still send.
void CBinaryControlChannel::DelayedReply(unsigned long ulMs, uint32_t ulCommand, uint32_t ulParameter) {
  if (m_fnDelayReply) {
    m_fnDelayReply(ulMs, ulCommand, ulParameter);
    return;
  }
  CWinEvent evPause;  // never signalled: an interval wait
  (void)evPause.Wait(ulMs);
  (void)WriteUsbData(ulCommand, ulParameter, 0, nullptr);
}

// The state is created on first use and then kept, so successive commands on this channel see the
// same object.
CBinaryControlChannelState& CBinaryControlChannel::CommandState() {
  if (!m_pCommandState) m_pCommandState = std::make_unique<CBinaryControlChannelState>();
  return *m_pCommandState;
}

// Returns null above the length limit. The buffer never shrinks: after a record of 4096 bytes, one
// of 16 leaves the size at 4096, so the valid length must come from the header. Growing may move
// the storage, so earlier pointers must not be kept.
unsigned char* CBinaryControlChannel::GrowReceiveBuffer(uint32_t uLength) {
  if (uLength > binctl::kMaxDataLength) return nullptr;
  if (m_vReceive.size() < uLength) m_vReceive.resize(uLength);
  return m_vReceive.data();
}

// Collects exactly iLength bytes, polling in short slices so that a stop is noticed while the peer
// is silent. An end of input before the first byte is PeerClosed; after, say, 5 of 12 bytes it is
// Fault, because a record was cut.
CBinaryControlChannel::EPipeEnd CBinaryControlChannel::ReadWhole(int fdIn, unsigned char* pBuffer, int iLength) {
  int iDone = 0;
  while (iDone < iLength) {
    if (IsStopping()) return EPipeEnd::Stopped;
    struct pollfd pfd = {fdIn, POLLIN, 0};
    const int iReady = poll(&pfd, 1, kPollMilliseconds);
    if (iReady < 0 && errno != EINTR) return EPipeEnd::Fault;
    if (iReady <= 0) continue;
    // POLLIN is tested before POLLHUP because a peer may write and close at once; what it left in
    // the pipe is read before the hang-up counts.
    if (pfd.revents & POLLIN) {
      const ssize_t n = read(fdIn, pBuffer + iDone, static_cast<size_t>(iLength - iDone));
      if (n > 0) {
        iDone += static_cast<int>(n);
      } else if (n == 0) {
        return iDone == 0 ? EPipeEnd::PeerClosed : EPipeEnd::Fault;
      } else if (errno != EAGAIN && errno != EINTR) {
        return EPipeEnd::Fault;
      }
    } else if (pfd.revents & POLLHUP) {
      return iDone == 0 ? EPipeEnd::PeerClosed : EPipeEnd::Fault;
    } else if (pfd.revents & (POLLERR | POLLNVAL)) {
      return EPipeEnd::Fault;
    }
  }
  return EPipeEnd::Whole;
}

// Handles records one after another until ReadWhole reports something other than Whole, and
// returns that reason. PipeThreadMain chooses by it between a smooth change of peer and a full
// reset.
CBinaryControlChannel::EPipeEnd CBinaryControlChannel::PipeSession(int fdIn) {
  FUNC_STATE_ENTRY("BCC::PS");
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  for (;;) {
    unsigned char abHeader[binctl::kHeaderSize];
    const EPipeEnd eHeader = ReadWhole(fdIn, abHeader, binctl::kHeaderSize);
    if (eHeader != EPipeEnd::Whole) return eHeader;
    const SUSBCB header = control::DecodeCarrierHeader(abHeader);
    if (header.m_uiLength > binctl::kMaxDataLength) {
      LogTextMessageF(pLogger, IBaseLogger::Error, "Error in %s: Invalid USB data read length: %u over %u",
                      "bool CBinaryControlChannel::ReadUsbData(const _USBCB*)", header.m_uiLength,
                      binctl::kMaxDataLength);
      return EPipeEnd::Fault;
    }
    if (header.m_uiLength > 0) {
      unsigned char* pData = GrowReceiveBuffer(header.m_uiLength);
      if (!pData) return EPipeEnd::Fault;
      const EPipeEnd eData = ReadWhole(fdIn, pData, static_cast<int>(header.m_uiLength));
      if (eData == EPipeEnd::Stopped) return eData;
      // PeerClosed becomes a fault here too: a header has promised data, so even an end before the
      // first data byte cuts a record.
      if (eData != EPipeEnd::Whole) {
        LogTextMessageF(pLogger, IBaseLogger::Error, "Error in %s: Invalid USB data read length: short of %u",
                        "bool CBinaryControlChannel::ReadUsbData(const _USBCB*)", header.m_uiLength);
        return EPipeEnd::Fault;
      }
    }
    ProcessCommand(header);
  }
}

// Runs one session after another: prepare both FIFOs, open the input, wait for a reader on the
// output, then let PipeSession work until the peer leaves, a fault occurs or a stop is asked for.
void CBinaryControlChannel::PipeThreadMain(void* /*pArgument*/) {
  FUNC_STATE_ENTRY("BCC::PT");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  const std::string sIn = m_Services.sInputPipe.empty() ? binctl::DefaultInputPipe() : m_Services.sInputPipe;
  const std::string sOut = m_Services.sOutputPipe.empty() ? binctl::DefaultOutputPipe() : m_Services.sOutputPipe;
  CWinEvent evPause;  // never signalled: an interval wait
  int fdIn = -1;
  int fdOut = -1;
  while (!IsStopping()) {
    if (fdIn < 0) {
      szStage = "mkfifo";
      if (!binctl::PrepareFifo(sIn) || !binctl::PrepareFifo(sOut)) {
        szStage = "open input failure wait";
        (void)evPause.Wait(100);
        continue;
      }
      szStage = "open input";
      fdIn = OpenFifo(sIn, O_RDONLY);
      if (fdIn < 0) {
        LogTextMessageF(pLogger, IBaseLogger::Warning, "Open input pipe failure (%d): (%d) %s", fdIn, errno,
                        strerror(errno));
        szStage = "open input failure wait";
        (void)evPause.Wait(100);
        continue;
      }
    }
    // The write end opens once the peer has the output pipe open for reading.
    szStage = "open output";
    while (fdOut < 0 && !IsStopping()) {
      fdOut = OpenFifo(sOut, O_WRONLY);
      if (fdOut >= 0) break;
      if (errno != ENXIO) {
        LogTextMessageF(pLogger, IBaseLogger::Warning, "Open output pipe failure (%d): (%d) %s", fdOut, errno,
                        strerror(errno));
        break;
      }
      szStage = "open output failure wait";
      (void)evPause.Wait(kPollMilliseconds);
      szStage = "open output";
    }
    // Stays Fault when the output could not be opened, so the code below closes the input as well
    // and the next round starts from fresh pipes.
    EPipeEnd eEnd = EPipeEnd::Fault;
    if (fdOut >= 0) {
      // Given the stop flag so that a reply stuck on a full pipe does not hold up Stop.
      CFDWriter writer(fdOut, &m_bStop);
      SetWriter(&writer);
      ++m_iSessions;
      szStage = "select wait for input";
      eEnd = PipeSession(fdIn);
      // Has to happen before the writer goes out of scope, as other threads may be sending through
      // m_pWriter.
      SetWriter(nullptr);
    } else if (!IsStopping()) {
      (void)evPause.Wait(kPollMilliseconds);
    }
    if (eEnd == EPipeEnd::PeerClosed && binctl::PrepareFifo(sIn) && binctl::PrepareFifo(sOut)) {
      // The next peer may already have opened its ends on ours: the new ends
      // open before the old ones close, so that it meets neither a pipe
      // without a reader nor an early end of our output.
      const int fdNewIn = OpenFifo(sIn, O_RDONLY);
      szStage = "close input pipe";
      close(fdIn);
      // May be -1 if the open failed; the top of the loop then prepares and opens the input again.
      fdIn = fdNewIn;
      const int fdNewOut = OpenFifo(sOut, O_WRONLY);
      szStage = "close output pipe";
      close(fdOut);
      // Usually -1 until the next peer opens its reading end; the loop that waits for the output
      // then takes over.
      fdOut = fdNewOut;
      continue;
    }
    // A fault: what the peer sent of the broken record is dropped, so that
    // the next session starts on a record of its own.
    szStage = "close input pipe";
    if (fdIn >= 0) {
      unsigned char abDrain[4096];
      // The descriptor is non-blocking, so this ends when the pipe is empty even if the peer still
      // holds it open.
      while (read(fdIn, abDrain, sizeof(abDrain)) > 0) {
      }
      close(fdIn);
    }
    fdIn = -1;
    szStage = "close output pipe";
    if (fdOut >= 0) close(fdOut);
    fdOut = -1;
  }
  // Needed because a stop may be noticed right after a change of peer, when the new ends are
  // already open.
  if (fdIn >= 0) close(fdIn);
  if (fdOut >= 0) close(fdOut);
  if (mu::g_bEnableFileSystemSync.load()) {
    szStage = "delete output pipe";
    (void)unlink(sOut.c_str());
    szStage = "delete input pipe";
    (void)unlink(sIn.c_str());
  }
  m_evThreadEnded.Signal();
}

// Makes a single endpoint write and does not retry a partial one; SendStructuredData notices the
// smaller count and gives up the record.
int CUSBGadgetEndpointWriter::Write(void const* pData, int iLength) {
  if (iLength <= 0) return 0;
  const ssize_t n = m_rEndpoints.Write(pData, static_cast<size_t>(iLength));
  return n < 0 ? -1 : static_cast<int>(n);
}

// Gathers data over as many reads as it takes; 1000 bytes may arrive as 512 and then 488. An
// error, an empty read or a stop ends it early, so the caller compares the returned count with the
// length.
uint32_t CBinaryControlChannel::ReadWholeUSB(unsigned char* pBuffer, uint32_t uLength) {
  uint32_t uDone = 0;
  while (uDone < uLength && !IsStopping()) {
    const ssize_t n = m_rUSB.Read(pBuffer + uDone, uLength - uDone);
    if (n <= 0) break;
    uDone += static_cast<uint32_t>(n);
  }
  return uDone;
}

// Sets up the endpoints, then reads a header, its data and runs the command, one record at a time.
// Unlike the pipe carrier there are no sessions: after a read error it logs and goes back to
// waiting for input.
void CBinaryControlChannel::USBThreadMain(void* /*pArgument*/) {
  FUNC_STATE_ENTRY("BCC::USBT");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  const char* szSignature = "void CBinaryControlChannel::USBThreadMain(void*)";
  const int iInit = m_rUSB.Init();
  if (iInit != 0) {
    LogTextMessageF(pLogger, IBaseLogger::Status, "%s - libgadget initialization failed rc=%d", szSignature, iInit);
    // Signalled on this early way out as well, because StartCarrier has reported success and Stop
    // will wait for it.
    m_evThreadEnded.Signal();
    return;
  }
  CUSBGadgetEndpointWriter writer(m_rUSB);
  SetWriter(&writer);
  CWinEvent evPause;  // never signalled: an interval wait
  while (!IsStopping()) {
    szStage = "EP can read?";
    if (m_rUSB.CanRead(100) <= 0 || IsStopping()) continue;
    szStage = "Read header from EP";
    unsigned char abHeader[binctl::kHeaderSize];
    const ssize_t n = m_rUSB.Read(abHeader, sizeof abHeader);
    if (IsStopping()) break;
    if (n <= 0) {
      LogTextMessageF(pLogger, IBaseLogger::Error, "Error in %s: USB Params read result=%d error=%d.", szSignature,
                      static_cast<int>(n), errno);
      // The endpoint reports input it does not give (the host went away):
      // not a reason to spin.
      (void)evPause.Wait(100);
      continue;
    }
    if (n < binctl::kHeaderSize) {
      LogTextMessageF(pLogger, IBaseLogger::Error, "Error in %s: USB Params read %d instead of %d bytes.", szSignature,
                      static_cast<int>(n), binctl::kHeaderSize);
      continue;
    }
    const SUSBCB header = control::DecodeCarrierHeader(abHeader);
    if (header.m_uiLength > binctl::kMaxDataLength) {
      LogTextMessageF(pLogger, IBaseLogger::Error, "Error in %s: USB Params read length %u over %u.", szSignature,
                      header.m_uiLength, binctl::kMaxDataLength);
      continue;
    }
    if (header.m_uiLength > 0) {
      szStage = "Read data from EP";
      unsigned char* pData = GrowReceiveBuffer(header.m_uiLength);
      const uint32_t uGot = pData ? ReadWholeUSB(pData, header.m_uiLength) : 0;
      if (uGot != header.m_uiLength) {
        LogTextMessageF(pLogger, IBaseLogger::Error, "Error in %s: Invalid USB data read length: %d instead of %d",
                        "bool CBinaryControlChannel::ReadUsbData(const _USBCB*)", static_cast<int>(uGot),
                        static_cast<int>(header.m_uiLength));
        continue;
      }
    }
    szStage = "Process command";
    ProcessCommand(header);
  }
  szStage = "Terminate";
  // Removed before Terminate, so that no other thread can start a send on endpoints that are being
  // shut down.
  SetWriter(nullptr);
  m_rUSB.Terminate();
  // Comes last, since Stop may return on it and the channel may then be destroyed.
  m_evThreadEnded.Signal();
}
