// CBinaryControlChannel: the binary control protocol on one carrier. It
// reads records, hands each complete record to its command processor and
// writes replies (and the records other threads send) through the
// carrier's current writer, one whole record at a time.
//
// Carriers: the named pipes (InitializePipe, thread "Pipe Communications"),
// the USB gadget's bulk endpoints (InitializeUSB, thread "USB Configure")
// and, for accepted connections, the connection context that feeds the
// channel (BinaryControlConnections.h). The pipe carrier never blocks: the
// read end is opened non-blocking and polled, the write end is retried
// every 10 ms until the peer opens it, every wait is 10 ms at most, so Stop
// returns soon after it is called.
//
// Threads and locks: m_mxSend serialises whole outgoing records and guards
// the writer; it is never held while a command runs. The receive state is
// the carrier thread's alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/binctl/BinaryControlRecord.h"
#include "core/FileInterfaces.h"
#include "core/Locks.h"
#include "core/SimpleThread.h"

class CCaptureDeviceBehaviorBase;
class CLimitedTextLogger;
class CRevarazAppParamsStorage;
class CBinaryControlChannel;
class CBinaryControlChannelState;
class IGadgetEndpoints;
class IScheduler;

// Executes one record whose data are in the channel's receive buffer.
class IBinaryControlCommands {
 public:
  virtual void ProcessCommand(CBinaryControlChannel& channel, const SUSBCB& header) = 0;
  // The channel is about to go (its carrier has stopped).
  virtual void ChannelGone(CBinaryControlChannel& /*channel*/) {}

 protected:
  ~IBinaryControlCommands() = default;
};

// What a channel is given; not owned. The device's termination ends the
// carrier threads as Stop does.
struct SBinaryControlServices {
  CRevarazAppParamsStorage* pParams = nullptr;
  CCaptureDeviceBehaviorBase* pDevice = nullptr;
  CLimitedTextLogger* pAppLog = nullptr;
  // Executes the records; null: every command gets the unknown-command
  // answer.
  IBinaryControlCommands* pCommands = nullptr;
  // The main scheduler: connection channels send their delayed replies
  // from its jobs (null: at once).
  IScheduler* pMainScheduler = nullptr;
  // The pipe carrier's paths (the unit's "/tmp/vrx_app_in.pipe" and
  // "/tmp/vrx_app_out.pipe" unless a test gives its own).
  std::string sInputPipe;
  std::string sOutputPipe;
  // The USB carrier's endpoints; null: the process's gadget
  // (ProcessGadgetEndpoints). Taken once, at the channel's construction.
  IGadgetEndpoints* pUSBEndpoints = nullptr;
};

// Connection: an accepted byte-stream connection (a radio peer).
enum class EBinaryCarrier : int { None = 0, USBGadget = 1, NamedPipes = 2, Connection = 3 };

// One write of the whole block on a descriptor: waits (10 ms at a time)
// while the pipe is full, gives up when the channel stops or the peer has
// gone (EPIPE, without the signal).
class CFDWriter final : public IFileWriter {
 public:
  CFDWriter(int fd, const std::atomic<bool>* pbStop) : m_fd(fd), m_pbStop(pbStop) {}
  int Write(void const* pData, int iLength) override;
  bool Flush() override { return true; }

 private:
  const int m_fd;
  const std::atomic<bool>* m_pbStop;
};

// One write on the USB gadget's bulk IN endpoint.
class CUSBGadgetEndpointWriter final : public IFileWriter {
 public:
  explicit CUSBGadgetEndpointWriter(IGadgetEndpoints& rEndpoints) : m_rEndpoints(rEndpoints) {}
  int Write(void const* pData, int iLength) override;
  bool Flush() override { return true; }

 private:
  IGadgetEndpoints& m_rEndpoints;
};

class CBinaryControlChannel final : public IStructuredProtocolSender {
 public:
  explicit CBinaryControlChannel(const SBinaryControlServices& services);
  // Stops the carrier thread and waits for it.
  ~CBinaryControlChannel();
  CBinaryControlChannel(const CBinaryControlChannel&) = delete;
  CBinaryControlChannel& operator=(const CBinaryControlChannel&) = delete;

  // Starts the pipe carrier; false (logged) when the thread does not start.
  [[nodiscard]] bool InitializePipe();
  // Starts the USB carrier (thread "USB Configure") on the channel's
  // endpoints; false (logged) when the thread does not start.
  [[nodiscard]] bool InitializeUSB();
  // Asks the carrier thread to end and waits until it has (the pipes are
  // closed and removed then). Any thread but the carrier's; repeatable.
  void Stop();
  bool IsStopping() const;

  // IStructuredProtocolSender; any thread.
  bool SendStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter, const void* pData,
                          IDataTransportHandler* pHandler, ITrailingBuffersProvider* pProvider) override;
  // The reply shorthand.
  bool WriteUsbData(uint32_t ulCommand, uint32_t ulParameter, uint32_t ulSize, const void* pData);

  // The writer replies go through (not owned; null: replies are dropped
  // with a log line).
  void SetWriter(IFileWriter* pWriter);

  // Runs one record through the command processor; the carrier's thread.
  void ProcessCommand(const SUSBCB& header);
  // Logs the command as unknown and answers 80 with parameter 0.
  void AnswerUnknownCommand(const SUSBCB& header);
  // Sends the reply after ulMs milliseconds. The pipe and USB carriers wait
  // on their own thread (the next record waits with them); a connection
  // channel hands the wait to its context (SetReplyDelayer), whose
  // multiplexer thread must not stop.
  void DelayedReply(unsigned long ulMs, uint32_t ulCommand, uint32_t ulParameter);
  using FnDelayReply = std::function<void(unsigned long ulMs, uint32_t ulCommand, uint32_t ulParameter)>;
  void SetReplyDelayer(FnDelayReply fnDelay) { m_fnDelayReply = std::move(fnDelay); }
  // The command table's state of this channel, made on first use; the
  // carrier's thread.
  CBinaryControlChannelState& CommandState();
  // The channel of an accepted connection (before its first record).
  void SetConnectionCarrier() { m_eCarrier = EBinaryCarrier::Connection; }
  // The receive buffer grown to at least uLength bytes; null when it cannot
  // grow. Only grows; the carrier's thread.
  unsigned char* GrowReceiveBuffer(uint32_t uLength);
  unsigned char* GetReceiveBuffer() { return m_vReceive.data(); }

  EBinaryCarrier GetCarrier() const { return m_eCarrier; }
  // The pipe carrier's sessions so far (a test's event to wait on).
  int GetSessionCount() const { return m_iSessions.load(); }

 private:
  bool StartCarrier(EBinaryCarrier eCarrier, CSimpleThread& thread, const char* szThreadName, const char* szSignature);
  void PipeThreadMain(void* pArgument);
  void USBThreadMain(void* pArgument);
  // Exactly uLength bytes from the OUT endpoint, as many reads as it takes;
  // the count received when it ends short (stopped, a failed read).
  uint32_t ReadWholeUSB(unsigned char* pBuffer, uint32_t uLength);
  // How a read or a session on the pipes ended.
  enum class EPipeEnd { Whole, PeerClosed, Fault, Stopped };
  // One peer's conversation on open pipes; returns when it ends:
  // PeerClosed when the peer closed between two records.
  EPipeEnd PipeSession(int fdIn);
  // Exactly iLength bytes from the input pipe, waiting 10 ms at a time.
  // PeerClosed when the input ended before the first byte; an end within
  // the block is a Fault.
  EPipeEnd ReadWhole(int fdIn, unsigned char* pBuffer, int iLength);

  const SBinaryControlServices m_Services;
  IGadgetEndpoints& m_rUSB;
  EBinaryCarrier m_eCarrier = EBinaryCarrier::None;
  CMutualExclusion m_mxSend;
  IFileWriter* m_pWriter GUARDED_BY(m_mxSend) = nullptr;
  std::vector<unsigned char> m_vReceive;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_iSessions{0};
  CSimpleThreadDelegate<CBinaryControlChannel> m_PipeThread;
  CSimpleThreadDelegate<CBinaryControlChannel> m_USBThread;
  bool m_bStarted = false;
  CWinEvent m_evThreadEnded;
  FnDelayReply m_fnDelayReply;
  std::unique_ptr<CBinaryControlChannelState> m_pCommandState;
};

namespace binctl {
// Makes sPath a FIFO of this process's user with mode 0600: anything else
// that stands there (a link, a plain file, another user's FIFO, one with
// group or other bits) is removed first. False (logged) when that fails.
bool PrepareFifo(const std::string& sPath);
// The unit's pipe paths.
std::string DefaultInputPipe();
std::string DefaultOutputPipe();
}  // namespace binctl
