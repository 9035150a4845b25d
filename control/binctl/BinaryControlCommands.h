// CBinaryControlCommands: the command table of the binary control protocol.
// It reads and replaces the parameters (guarded by the device's
// configuration password), restores defaults, sends logs and diagnostic
// texts, receives a programming file and has it written to flash, and asks
// the application to reset or shut the unit down. Each channel keeps its
// own access state (CBinaryControlChannelState), so the pipes, the USB link
// and every connection log in separately.
//
// On a connection channel (a radio peer) every command but 97 and 99 waits
// for a login with a configured, non-empty password: the reset, the
// defaults and the deletion of recordings included.
//
// Threads: ProcessCommand runs on the channel's carrier thread, one record
// at a time per channel; several channels may run it at once. The objects
// it calls lock themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/binctl/BinaryControlChannel.h"
#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "records/ConnectionParameters.h"

class CFlashProgramming;
class CUSBWritingTestThread;
class IScheduler;
class INetworkConnectionsProvider;
class CSimpleUSBNetworkConnectionProvider;
class CMemoryRequirementsMap;

// The reply and command codes of the table.
enum EBinaryControlCode : uint32_t {
  BCC_PROGRAM_PIECE = 53,
  BCC_PIECE_STORED = 54,
  BCC_PROGRAM_END = 55,
  BCC_GET_PARAMETERS = 57,
  BCC_SET_PARAMETERS = 58,
  BCC_PARAMETERS_RESULT = 59,
  BCC_RESET_DEVICE = 60,
  BCC_PREPARE_PROGRAMMING = 62,
  BCC_PROGRAMMING_FAILURE = 64,
  BCC_GET_LOG = 67,
  BCC_LOG = 68,
  BCC_RESET_LOG = 69,
  BCC_MERGE_PARAMETERS = 70,
  BCC_GET_MIN_CONFIG = 71,
  BCC_MIN_CONFIG = 72,
  BCC_SET_COMPRESSED = 78,
  BCC_MERGE_COMPRESSED = 79,
  BCC_UNKNOWN = 80,
  BCC_SHUTDOWN_DEVICE = 83,
  BCC_SET_DEFAULTS = 84,
  BCC_DEFAULTS_RESULT = 85,
  BCC_KEEP_ALIVE = 97,
  BCC_PASSWORD_REQUIRED = 98,
  BCC_PASSWORD = 99,
  BCC_GET_DIAGNOSTIC = 100,
  BCC_DIAGNOSTIC = 101,
  BCC_WRITING_TEST_START = 92,
  BCC_WRITING_TEST_STOP = 93,
  BCC_WRITING_TEST_READ = 94,
  BCC_DELETE_RECORDINGS = 102,
  BCC_RECORDINGS_DELETED = 103,
  BCC_SET_UART_FLAG = 104,
  BCC_UART_FLAG_RESULT = 105,
  BCC_ACCESS_DENIED = 106,
};

// What the table asks of the application; given whole at construction.
struct SBinaryControlLinks {
  // The configuration password; empty: the capture device's
  // vrx:ConfigPassword.
  std::function<std::wstring()> fnPassword;
  // Sets the binary control's slot of the administrative control: a hold
  // (1, "USB Command") while the USB host's commands run, a reset (2) or a
  // shutdown (3) ("USB Request"). The message is a literal.
  std::function<void(int iInterest, const char* szMessage)> fnRequestAdministration;
  // The hub's parameters back to their defaults.
  std::function<void()> fnResetHubParameters;
  // Deletes every recording; the hub's result.
  std::function<bool()> fnDeleteAllRecordings;
  // The local network parameters and the device's hardware id, copied.
  std::function<SLocalNetworkConfig()> fnCopyLocalNetwork;
  // The codecs' memory requirements.
  std::function<void(CMemoryRequirementsMap& map)> fnMemoryRequirements;
  // The capture device's preparation for programming, and the programming
  // state of the application.
  std::function<void()> fnPrepareForProgramming;
  std::function<void(bool bProgramming)> fnSetProgrammingState;
  // The recordings folder (mapped onto the unit root; empty: none) and the
  // local-storage scheduler the writing test runs on.
  std::function<std::string()> fnRecordingsFolder;
  std::function<IScheduler*()> fnLocalStorageScheduler;
  // Starts the hub's messaging server on the USB network emulation (TCP
  // 12654, UDP 12655); false when it did not start.
  std::function<bool(INetworkConnectionsProvider* pProvider)> fnStartEmulationServer;
  int iHardwareVersion = 1;
  // The board's second flag (every hardware version but 1): the boot
  // descriptors carry the UART flag.
  bool bHasUARTFlag = false;
};

// The per-channel state of the table (the channel owns it).
class CBinaryControlChannelState {
 public:
  CBinaryControlChannelState();
  ~CBinaryControlChannelState();
  bool m_bAccessGranted = false;
  uint32_t m_uPendingCommand = 0;
  uint32_t m_uCurrentCommand = 0;
  std::unique_ptr<CFlashProgramming> m_pFlash;
  // Before the flash object: goes first, waiting for a running test.
  std::unique_ptr<CUSBWritingTestThread> m_pWritingTest;
};

class CBinaryControlCommands final : public IBinaryControlCommands {
 public:
  // services: the parameters storage, the capture device and the
  // application log (not owned, required but the log).
  CBinaryControlCommands(const SBinaryControlServices& services, SBinaryControlLinks links);

  void ProcessCommand(CBinaryControlChannel& channel, const SUSBCB& header) override;
  // A channel that goes stops being the emulation's sender.
  void ChannelGone(CBinaryControlChannel& channel) override;

  // The log text of reply 68: the crash file, then the application log.
  std::string BuildUsbLog() const;
  // Deletes the log files and empties the application log.
  void ResetLogFile() const;

  // The password exchange's delay; tests give a shorter one.
  void SetPasswordDelayMilliseconds(unsigned long ulMs) { m_ulDelayMs = ulMs; }

 private:
  void SavedOk(CBinaryControlChannel& channel, const char* szMessage);
  void Error(CBinaryControlChannel& channel, const char* szMessage);
  void SaveSystemParameters(CBinaryControlChannel& channel, bool bApplied);
  void SetDefaultParameters(CBinaryControlChannel& channel);
  void ApplyDocument(CBinaryControlChannel& channel, const SUSBCB& header, bool bCompressed, bool bMerge);
  void SendParameters(CBinaryControlChannel& channel, bool bMinimal);
  void PrepareForProgramming(CBinaryControlChannel& channel);
  void PasswordRequired(CBinaryControlChannel& channel);
  std::wstring Password() const;
  // Records 24 to 29 on the USB channel; the emulation is set up on the
  // first one.
  void HandleEmulationRecord(CBinaryControlChannel& channel, const SUSBCB& header);

  const SBinaryControlServices m_Services;
  const SBinaryControlLinks m_Links;
  unsigned long m_ulDelayMs = 500;
  // One save at a time across the channels: the four local network files
  // and the parameters file of one document go together.
  CMutualExclusion m_mtxSave;
  CMutualExclusion m_mtxEmulation;
  CSimpleUSBNetworkConnectionProvider* m_pEmulation GUARDED_BY(m_mtxEmulation) = nullptr;
};

namespace binctl {
// The title lines, then the file's text with CR LF line ends when it gave any.
void AppendFileToDosString(std::string& sText, const std::wstring& wsPath, const char* szTitle);
}  // namespace binctl
