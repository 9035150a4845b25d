// The command table of the binary control protocol.
#include "control/binctl/BinaryControlCommands.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "app/AppParamsStorage.h"
#include "app/MemoryRequirementsMap.h"
#include "control/binctl/FlashProgramming.h"
#include "control/binctl/LocalNetworkFiles.h"
#include "control/usb/USBNetworkEmulation.h"
#include "control/usb/USBWritingTest.h"
#include "core/FunctionState.h"
#include "core/LimitedTextLogger.h"
#include "core/Locks.h"
#include "core/LogTextFiles.h"
#include "core/MemBlock.h"
#include "core/SystemFunctions.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "core/ZlibBuffers.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

namespace {

// The most an inflated parameters document may take.
constexpr unsigned int kMaxInflated = 16u * 1024u * 1024u;
// Upper bound handed to GetDiagnosticInformation for the size of one diagnostic answer.
constexpr int kMaxDiagnostic = 65536;
// 4 MiB, or 4,194,304 bytes. BuildUsbLog takes a buffer of this size from the heap for each log
// request, since it would be too large for a thread's stack.
constexpr int kLogBuffer = 4 * 1024 * 1024;

// Underlines the title with one '=' per character, so "Crashes Log" gets 11 of them. Lines end in
// CR LF to match the DOS text around them.
void AppendTitle(std::string& sText, const char* szTitle) {
  sText += "\r\n";
  sText += szTitle;
  sText += "\r\n";
  sText.append(std::char_traits<char>::length(szTitle), '=');
  sText += "\r\n";
}

// The four commands whose outcome is reported with BCC_PARAMETERS_RESULT. SavedOk and Error use
// this to decide whether the peer gets an answer at all, so a new document command must be added
// here too.
bool IsParametersCommand(uint32_t uCommand) {
  return uCommand == BCC_SET_PARAMETERS || uCommand == BCC_MERGE_PARAMETERS || uCommand == BCC_SET_COMPRESSED ||
         uCommand == BCC_MERGE_COMPRESSED;
}

}  // namespace

namespace binctl {

// The title is written before the file is read, so a missing or empty file still leaves its
// heading in the text with nothing under it.
void AppendFileToDosString(std::string& sText, const std::wstring& wsPath, const char* szTitle) {
  AppendTitle(sText, szTitle);
  CMemBlockPtr block;
  const int iLength = mu::ReadFileReplaceNewLinesLimited(wsPath, block, 0);
  if (iLength > 0 && block.m_pData) sText.append(reinterpret_cast<const char*>(block.m_pData), static_cast<size_t>(iLength));
}

}  // namespace binctl

// Defined here, where the flash programming and writing test classes are complete types, because
// destroying the objects the state holds needs their full definitions.
CBinaryControlChannelState::CBinaryControlChannelState() = default;
CBinaryControlChannelState::~CBinaryControlChannelState() = default;

// The link functions that this class calls itself are tested before each call, so an empty one
// turns its feature off or selects a default.
CBinaryControlCommands::CBinaryControlCommands(const SBinaryControlServices& services, SBinaryControlLinks links)
    : m_Services(services), m_Links(std::move(links)) {}

// The link takes precedence over the device configuration, and the value is fetched anew on each
// call. An empty result means that no password is configured: pipe and USB peers may then read the
// parameters at once, while a radio peer cannot log in.
std::wstring CBinaryControlCommands::Password() const {
  if (m_Links.fnPassword) return m_Links.fnPassword();
  if (!m_Services.pDevice) return std::wstring();
  return m_Services.pDevice->CopyDeviceConfig().m_wsConfigPassword;
}

// Builds the whole text in memory, crash file first, because the reply record must state its size
// up front. Both headings appear even when a section has no text.
std::string CBinaryControlCommands::BuildUsbLog() const {
  std::string sText;
  binctl::AppendFileToDosString(sText, mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX/Crashes.txt")), "Crashes Log");
  AppendTitle(sText, "Application Log");
  if (m_Services.pAppLog) {
    std::vector<char> vBuffer(kLogBuffer);
    const int iLength = m_Services.pAppLog->GetLatestText(vBuffer.data(), kLogBuffer);
    if (iLength > 0) sText.append(vBuffer.data(), static_cast<size_t>(iLength));
  }
  return sText;
}

// The results of unlink are ignored, so a log that does not exist is no error. The application log
// is cleared separately because its text is held by the logger object.
void CBinaryControlCommands::ResetLogFile() const {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Deleting logs");
  for (const char* szPath : {"/etc/velmarix/data/VRX/mediaunit.log", "/etc/velmarix/data/VRX/messages",
                             "/etc/velmarix/data/VRX/Crashes.txt"}) {
    (void)unlink(mu::UnitPath(std::string(szPath)).c_str());
  }
  if (m_Services.pAppLog) m_Services.pAppLog->ClearText();
}

// Answers with parameter 1 for success, but only when the channel's current command is one of the
// document commands; otherwise the message is just logged.
void CBinaryControlCommands::SavedOk(CBinaryControlChannel& channel, const char* pszMessage) {
  FUNC_STATE_ENTRY("BCC::SOK");
  FUNC_STATE_PARAM(pszMessage);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "%s", pszMessage);
  if (IsParametersCommand(channel.CommandState().m_uCurrentCommand))
    (void)channel.WriteUsbData(BCC_PARAMETERS_RESULT, 1, 0, nullptr);
}

// Logs the message and sends the failure answer, parameter 0, that belongs to the command in
// progress. It relies on ProcessCommand having stored m_uCurrentCommand; a command outside these
// two groups gets a log line and no answer.
void CBinaryControlCommands::Error(CBinaryControlChannel& channel, const char* pszMessage) {
  FUNC_STATE_ENTRY("BCC::Err");
  FUNC_STATE_PARAM(pszMessage);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: %s",
                  "void CBinaryControlChannel::Error(const char*)", pszMessage);
  const uint32_t uCommand = channel.CommandState().m_uCurrentCommand;
  if (IsParametersCommand(uCommand)) (void)channel.WriteUsbData(BCC_PARAMETERS_RESULT, 0, 0, nullptr);
  else if (uCommand == BCC_SET_DEFAULTS) (void)channel.WriteUsbData(BCC_DEFAULTS_RESULT, 0, 0, nullptr);
}

// Writes the network files and the memory script, then saves the parameters, and ends each path
// with one SavedOk or Error. A failure in the LAN or DHCP step returns before Save is reached.
void CBinaryControlCommands::SaveSystemParameters(CBinaryControlChannel& channel, bool bApplied) {
  FUNC_STATE_ENTRY("BCC::SSP");
  // Names the step in progress for the function state. It is moved on before each step, so a new
  // step needs its own text.
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  if (!bApplied) {
    Error(channel, "SaveSystemParameters merge failed -> may not save parameters.");
    return;
  }
  if (!mu::g_bEnableFileSystemSync.load()) {
    Error(channel, "File system synchronization is disabled -> may not save parameters.");
    return;
  }
  // Channels run on different threads, and this keeps two saves from mixing their files. The
  // answer is also sent while it is held, so the channel's send lock is taken inside this one;
  // never take them the other way round.
  CMutexProtection lock(m_mtxSave);
  const SLocalNetworkConfig network = m_Links.fnCopyLocalNetwork ? m_Links.fnCopyLocalNetwork() : SLocalNetworkConfig();
  const std::wstring wsHardwareID = m_Services.pDevice ? m_Services.pDevice->CopyDeviceConfig().m_wsHardwareID : L"";
  szStage = "lan";
  if (!binctl::SetLANParameters(network, wsHardwareID)) {
    Error(channel, "Failed to save LAN Parameters");
    return;
  }
  szStage = "nat-dhcp-server";
  if (!binctl::SetDHCPServerParameters(network)) {
    Error(channel, "Failed to save DHCP Parameters");
    return;
  }
  // With no link the requirements stay as constructed. The script's result is ignored, so failing
  // to write it does not stop the parameters from being saved.
  szStage = "create-load-cmem-script-file";
  CMemoryRequirementsMap memory;
  if (m_Links.fnMemoryRequirements) m_Links.fnMemoryRequirements(memory);
  (void)binctl::CreateLoadCMEMScriptFile(m_Links.iHardwareVersion, memory);
  szStage = "save";
  // A missing parameters storage counts as a failed save.
  const bool bSaved = m_Services.pParams && m_Services.pParams->Save();
  szStage = "is-saved";
  if (bSaved) {
    szStage = "sync";
    // Pushes the written files out of the system's cache before success is reported, so the peer
    // is not told "saved" while the data are still only in memory.
    sync();
    szStage = "saved-ok";
    SavedOk(channel, "SaveSystemParameters system parameters saved.");
  } else {
    szStage = "saved-err";
    // Comes before Error, whose logging and sending could overwrite errno.
    perror("SaveSystemParameters");
    Error(channel, "SaveSystemParameters system parameters save failed.");
  }
  szStage = "final";
}

// Save runs after the hub and device resets, so whatever they change in the storage reaches the
// file. When synchronization is disabled nothing is touched and Error answers BCC_DEFAULTS_RESULT
// with 0.
void CBinaryControlCommands::SetDefaultParameters(CBinaryControlChannel& channel) {
  FUNC_STATE_ENTRY("BCC::SDP");
  if (!mu::g_bEnableFileSystemSync.load()) {
    Error(channel, "File system synchronization is disabled -> may not set default parameters.");
    return;
  }
  if (m_Links.fnResetHubParameters) m_Links.fnResetHubParameters();
  if (m_Services.pDevice) m_Services.pDevice->ClearUserSettingsRestoreDevice();
  if (m_Services.pParams) (void)m_Services.pParams->Save();
  (void)unlink(mu::UnitPath(std::string("/etc/velmarix/data/VRX/AccelerometerParameters.xml")).c_str());
  (void)channel.WriteUsbData(BCC_DEFAULTS_RESULT, 1, 0, nullptr);
}

// Common path of the four document commands: check access, inflate if needed, apply with MergeXML
// or SetXML, then save. Each path sends one BCC_PARAMETERS_RESULT, directly or through Error and
// SavedOk.
void CBinaryControlCommands::ApplyDocument(CBinaryControlChannel& channel, const SUSBCB& header, bool bCompressed,
                                           bool bMerge) {
  CBinaryControlChannelState& state = channel.CommandState();
  // On the pipe and USB carriers access comes from SendParameters, so a host has to read the
  // parameters before it may write them. A radio peer also gains it by logging in.
  if (!state.m_bAccessGranted) {
    (void)channel.WriteUsbData(BCC_PARAMETERS_RESULT, 0, 0, nullptr);
    return;
  }
  if (!m_Services.pParams) {
    Error(channel, "no parameters storage");
    return;
  }
  // Points straight into the receive buffer, which is not copied. The text has no terminator to
  // rely on, so its length travels with it.
  const char* pText = reinterpret_cast<const char*>(channel.GetReceiveBuffer());
  int iLength = static_cast<int>(header.m_uiLength);
  // Declared outside the branch because pText points into this block until the document has been
  // applied.
  CMemBlockPtr inflated;
  if (bCompressed) {
    unsigned int uiInflated = 0;
    // An empty record is refused before inflating. The limit of 16,777,216 bytes keeps a small
    // record from growing without bound and ensures that the inflated length fits the int used
    // below.
    if (header.m_uiLength == 0 ||
        mu::ZlibUncompressBuffer(channel.GetReceiveBuffer(), header.m_uiLength, inflated, &uiInflated, kMaxInflated) != 0) {
      Error(channel, "uncompress failed");
      return;
    }
    pText = reinterpret_cast<const char*>(inflated.m_pData);
    iLength = static_cast<int>(uiInflated);
  }
  const bool bApplied = bMerge ? m_Services.pParams->MergeXML(pText, iLength) : m_Services.pParams->SetXML(pText, iLength);
  SaveSystemParameters(channel, bApplied);
}

// Grants access before sending, so callers must have settled the password question first. The full
// document goes out under BCC_SET_PARAMETERS, the same code that brings one in, and the minimal
// one under BCC_MIN_CONFIG.
void CBinaryControlCommands::SendParameters(CBinaryControlChannel& channel, bool bMinimal) {
  channel.CommandState().m_bAccessGranted = true;
  std::string sXML;
  const bool bOk = m_Services.pParams &&
                   (bMinimal ? m_Services.pParams->GetMinConfigXML(sXML) : m_Services.pParams->GetXML(sXML));
  // A failed export may leave partial text. Clearing it makes the peer receive an empty record
  // instead of a broken document or no answer.
  if (!bOk) sXML.clear();
  (void)channel.WriteUsbData(bMinimal ? BCC_MIN_CONFIG : BCC_SET_PARAMETERS, 0, static_cast<uint32_t>(sXML.size()),
                             sXML.data());
}

// The flash object is made once per channel and kept, since the later program pieces and the end
// record work on the same one.
void CBinaryControlCommands::PrepareForProgramming(CBinaryControlChannel& channel) {
  CBinaryControlChannelState& state = channel.CommandState();
  if (!state.m_pFlash)
    state.m_pFlash = std::make_unique<CFlashProgramming>(&channel, m_Links.iHardwareVersion, m_Links.fnPrepareForProgramming);
  (void)state.m_pFlash->PrepareForProgramming();
}

// Creates the emulation on the first record from the USB host, then passes this and later records
// to the provider from the receive buffer.
void CBinaryControlCommands::HandleEmulationRecord(CBinaryControlChannel& channel, const SUSBCB& header) {
  // The emulation has one sender: the USB host's channel.
  if (channel.GetCarrier() != EBinaryCarrier::USBGadget) {
    channel.AnswerUnknownCommand(header);
    return;
  }
  CSimpleUSBNetworkConnectionProvider* pProvider = nullptr;
  bool bNew = false;
  {
    // Covers only the look-up and set-up of m_pEmulation, which ChannelGone reads under the same
    // lock from whichever thread ends a channel.
    CMutexProtection lock(m_mtxEmulation);
    if (!m_pEmulation) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Initializing USB network connections provider.");
      m_pEmulation = &CSimpleUSBNetworkConnectionProvider::Get();
      m_pEmulation->SetSender(&channel);
      m_pEmulation->SetTextLogger(m_Services.pAppLog);
      m_pEmulation->SetExternalBufferingRequirements(0);
      bNew = true;
    }
    pProvider = m_pEmulation;
  }
  // Only the call that created the provider starts the server, and it does so after releasing the
  // lock, so the callback cannot hold up ChannelGone. A failed start is logged and the record is
  // still handled.
  if (bNew && !(m_Links.fnStartEmulationServer && m_Links.fnStartEmulationServer(pProvider)))
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: the messaging server did not start on USB",
                    "void CBinaryControlChannel::ProcessCommand(const _USBCB*)");
  (void)pProvider->HandleStructuredData(header.m_uiCommand, header.m_uiLength, header.m_uiParameter,
                                        channel.GetReceiveBuffer());
}

// Without this the provider would keep a pointer to a channel that is about to be destroyed.
void CBinaryControlCommands::ChannelGone(CBinaryControlChannel& channel) {
  CMutexProtection lock(m_mtxEmulation);
  if (m_pEmulation) m_pEmulation->ClearSender(&channel);
}

// On the pipe and USB carriers the delay holds back the next record as well, so wrong passwords
// can be tried at most once per m_ulDelayMs.
void CBinaryControlCommands::PasswordRequired(CBinaryControlChannel& channel) {
  channel.DelayedReply(m_ulDelayMs, BCC_PASSWORD_REQUIRED, 0);
}

// Runs one record in a fixed order: note the command, renew the USB hold, turn away radio peers
// not logged in, divert emulation records, then dispatch. The radio check must stay ahead of the
// last two, or its peers would reach them without a login.
void CBinaryControlCommands::ProcessCommand(CBinaryControlChannel& channel, const SUSBCB& header) {
  FUNC_STATE_ENTRY("BCC::PrCom");
  const uint32_t eCommand = header.m_uiCommand;
  FUNC_STATE_PARAM(eCommand);
  CBinaryControlChannelState& state = channel.CommandState();
  // Stored before anything can fail, because SavedOk and Error choose their answer from it.
  state.m_uCurrentCommand = eCommand;
  const bool bRadio = channel.GetCarrier() == EBinaryCarrier::Connection;
  // The USB host's commands hold the unit up until a reset or shutdown
  // request replaces the hold.
  if (channel.GetCarrier() == EBinaryCarrier::USBGadget && m_Links.fnRequestAdministration &&
      eCommand != BCC_RESET_DEVICE && eCommand != BCC_SHUTDOWN_DEVICE)
    m_Links.fnRequestAdministration(1, "USB Command");
  // A radio peer gets nothing before a login with a configured password.
  if (bRadio && !state.m_bAccessGranted && eCommand != BCC_KEEP_ALIVE && eCommand != BCC_PASSWORD) {
    // These three are remembered, so a correct BCC_PASSWORD carries them out without the peer
    // asking again. Other commands are refused, with their own number as the parameter.
    if (eCommand == BCC_GET_PARAMETERS || eCommand == BCC_PREPARE_PROGRAMMING || eCommand == BCC_GET_MIN_CONFIG) {
      state.m_uPendingCommand = eCommand;
      PasswordRequired(channel);
    } else {
      (void)channel.WriteUsbData(BCC_ACCESS_DENIED, eCommand, 0, nullptr);
    }
    return;
  }
  const unsigned char* pData = channel.GetReceiveBuffer();
  // The emulation's record codes form one inclusive range, tested here so that the switch need not
  // list them.
  if (eCommand >= usbnet::R_DATAGRAM && eCommand <= usbnet::R_DATA) {
    HandleEmulationRecord(channel, header);
    return;
  }
  switch (eCommand) {
    case BCC_PROGRAM_PIECE: {
      // Pieces are dropped without an answer until the channel has a flash object.
      if (!state.m_pFlash) return;
      // The CRC-32 of the received piece goes back as the answer's parameter, so the sender can
      // compare it with its own. For the nine bytes "123456789" it would be 0xCBF43926.
      const uint32_t uCRC = static_cast<uint32_t>(crc32(0L, pData, header.m_uiLength));
      if (state.m_pFlash->WriteProgramData(pData, static_cast<int>(header.m_uiLength)))
        (void)channel.WriteUsbData(BCC_PIECE_STORED, uCRC, 0, nullptr);
      else
        (void)channel.WriteUsbData(BCC_PROGRAMMING_FAILURE, 1, 0, nullptr);
      return;
    }
    case BCC_PROGRAM_END: {
      if (!state.m_pFlash) return;
      const unsigned long ulBytes = state.m_pFlash->GetProgramBytes();
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "End of programming file: %ld bytes.",
                      static_cast<long>(ulBytes));
      // The file is closed before its path goes to WriteToFlash, so that buffered data are in it
      // by then.
      state.m_pFlash->CloseProgramFile();
      if (m_Links.fnSetProgrammingState) m_Links.fnSetProgrammingState(true);
      (void)state.m_pFlash->WriteToFlash(mu::UnitPath(std::string(CFlashProgramming::kProgramFile)).c_str(), ulBytes);
      // Cleared whatever WriteToFlash returned, so the programming state does not outlast the
      // attempt.
      if (m_Links.fnSetProgrammingState) m_Links.fnSetProgrammingState(false);
      return;
    }
    case BCC_GET_PARAMETERS:
    case BCC_GET_MIN_CONFIG:
      // With a password configured, each read request withdraws access granted earlier and asks
      // again, even from a radio peer already logged in. SendParameters restores access once the
      // password matches.
      if (!Password().empty()) {
        state.m_bAccessGranted = false;
        state.m_uPendingCommand = eCommand;
        PasswordRequired(channel);
        return;
      }
      SendParameters(channel, eCommand == BCC_GET_MIN_CONFIG);
      return;
    // The two flags are compressed and merge, in that order: plain set is false, false and
    // compressed merge is true, true.
    case BCC_SET_PARAMETERS:
      ApplyDocument(channel, header, false, false);
      return;
    case BCC_MERGE_PARAMETERS:
      ApplyDocument(channel, header, false, true);
      return;
    case BCC_SET_COMPRESSED:
      ApplyDocument(channel, header, true, false);
      return;
    case BCC_MERGE_COMPRESSED:
      ApplyDocument(channel, header, true, true);
      return;
    case BCC_RESET_DEVICE:
    case BCC_SHUTDOWN_DEVICE:
      if (bRadio) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "%s requested by a radio peer: ignored",
                        eCommand == BCC_RESET_DEVICE ? "Reset" : "Shutdown");
        return;
      }
      // The first argument selects the request: 1 is the hold made above for ordinary USB
      // commands, 2 a reset and 3 a shutdown.
      if (m_Links.fnRequestAdministration)
        m_Links.fnRequestAdministration(eCommand == BCC_RESET_DEVICE ? 2 : 3, "USB Request");
      return;
    case BCC_PREPARE_PROGRAMMING:
      // Asks for the password even when access was granted before, but unlike the parameter
      // requests leaves that access in place.
      if (!Password().empty()) {
        state.m_uPendingCommand = eCommand;
        PasswordRequired(channel);
        return;
      }
      PrepareForProgramming(channel);
      return;
    case BCC_GET_LOG:
      if (!state.m_bAccessGranted) {
        (void)channel.WriteUsbData(BCC_ACCESS_DENIED, eCommand, 0, nullptr);
        return;
      }
      {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s - Received USBCMD_USB_EVENTS_LOG",
                        "void CBinaryControlChannel::SendUsbLog()");
        const std::string sLog = BuildUsbLog();
        (void)channel.WriteUsbData(BCC_LOG, 0, static_cast<uint32_t>(sLog.size()), sLog.data());
      }
      return;
    case BCC_RESET_LOG:
      ResetLogFile();
      return;
    case BCC_SET_DEFAULTS: {
      // A channel without access has the logs deleted along with the settings, so a later
      // BCC_GET_LOG does not return what was logged before.
      const bool bAccess = state.m_bAccessGranted;
      SetDefaultParameters(channel);
      if (!bAccess) ResetLogFile();
      return;
    }
    case BCC_WRITING_TEST_START: {
      // The test object stays with the channel between runs. Stop and read requests that arrive
      // before the first start find none and are ignored.
      if (!state.m_pWritingTest) state.m_pWritingTest = std::make_unique<CUSBWritingTestThread>(&channel);
      // No recordings folder, no test.
      state.m_pWritingTest->SetFolder(m_Links.fnRecordingsFolder ? m_Links.fnRecordingsFolder() : std::string());
      if (!state.m_pWritingTest->Start(m_Links.fnLocalStorageScheduler ? m_Links.fnLocalStorageScheduler() : nullptr))
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Writing test: not started");
      return;
    }
    case BCC_WRITING_TEST_STOP:
      if (state.m_pWritingTest) state.m_pWritingTest->Stop();
      return;
    case BCC_WRITING_TEST_READ:
      if (state.m_pWritingTest) (void)state.m_pWritingTest->SwitchToRead();
      return;
    // Gets no answer, and passes the radio check above so that a peer may send it before logging
    // in.
    case BCC_KEEP_ALIVE:
      return;
    case BCC_PASSWORD: {
      std::wstring wsGiven;
      (void)mu::ConvertString(reinterpret_cast<const char*>(pData), static_cast<int>(header.m_uiLength), wsGiven);
      const std::wstring wsPassword = Password();
      // A radio peer never logs in without a configured password.
      if (wsGiven != wsPassword || (bRadio && wsPassword.empty())) {
        PasswordRequired(channel);
        return;
      }
      // Only radio peers gain access by the password alone; for the others it comes when
      // SendParameters runs.
      if (bRadio) state.m_bAccessGranted = true;
      // Resumes what the password was asked for. After BCC_GET_MIN_CONFIG was held back, a match
      // sends the minimal document; with none of these pending, the match brings no answer.
      switch (state.m_uPendingCommand) {
        case BCC_PREPARE_PROGRAMMING:
          PrepareForProgramming(channel);
          break;
        case BCC_GET_MIN_CONFIG:
        case BCC_GET_PARAMETERS:
          SendParameters(channel, state.m_uPendingCommand == BCC_GET_MIN_CONFIG);
          break;
        default:
          break;
      }
      return;
    }
    case BCC_GET_DIAGNOSTIC: {
      if (!state.m_bAccessGranted) {
        (void)channel.WriteUsbData(BCC_ACCESS_DENIED, eCommand, 0, nullptr);
        return;
      }
      CMemBlockPtr block;
      const int iLength =
          m_Services.pDevice ? m_Services.pDevice->GetDiagnosticInformation(static_cast<int>(header.m_uiParameter), block,
                                                                             kMaxDiagnostic)
                             : 0;
      // The request's parameter is returned in the answer, so the peer can tell which diagnostic
      // it got. With no device or no text, nothing is sent.
      if (iLength > 0 && block.m_pData)
        (void)channel.WriteUsbData(BCC_DIAGNOSTIC, header.m_uiParameter, static_cast<uint32_t>(iLength), block.m_pData);
      return;
    }
    case BCC_DELETE_RECORDINGS: {
      // A missing link counts as not deleted and is answered with 0.
      const bool bDeleted = m_Links.fnDeleteAllRecordings && m_Links.fnDeleteAllRecordings();
      (void)channel.WriteUsbData(BCC_RECORDINGS_DELETED, bDeleted ? 1 : 0, 0, nullptr);
      return;
    }
    case BCC_SET_UART_FLAG:
      if (!state.m_bAccessGranted) {
        (void)channel.WriteUsbData(BCC_ACCESS_DENIED, eCommand, 0, nullptr);
        return;
      }
      // Here BCC_UNKNOWN carries the command's number, whereas AnswerUnknownCommand sends
      // parameter 0.
      if (!m_Links.bHasUARTFlag) {
        (void)channel.WriteUsbData(BCC_UNKNOWN, eCommand, 0, nullptr);
        return;
      }
      // Uses the same per-channel flash object as the programming commands and makes it if none
      // exists yet.
      if (!state.m_pFlash)
        state.m_pFlash =
            std::make_unique<CFlashProgramming>(&channel, m_Links.iHardwareVersion, m_Links.fnPrepareForProgramming);
      (void)channel.WriteUsbData(BCC_UART_FLAG_RESULT, static_cast<uint32_t>(state.m_pFlash->ReadAndWriteUARTFlag()), 0,
                                 nullptr);
      return;
    default:
      channel.AnswerUnknownCommand(header);
      return;
  }
}
