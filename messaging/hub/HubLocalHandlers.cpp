// Registration of the local capture devices and the local-storage command
// queue with its drain on the local-storage thread.

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// Announces newly registered capture devices to connected monitors and runs storage commands off
// the thread that received them. A command goes into m_pCommandsQueue, a scheduler job drains the
// queue in order, and each command is tried on the recorders, then the storage layer, then the
// local device handlers. When the separate scheduler is off or absent, the same execution step
// runs directly on the caller's thread. The storage state is measured by a job of its own and
// passed to the device handlers when it changes.
const char g_szDeviceCommandJob[] = "device command";
// The recorders' reason flag of a recording asked for by a user.
constexpr unsigned int kManualRecordingReason = 1;

void LogCommandWarning(IXMLLogger* pLogger, const wchar_t* wszText,
                       const SCaptureDeviceCommand& command) {
  if (!mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) return;
  CXMLLogMessage message(wszText);
  message.AddParameter(L"Device ID", command.m_iDeviceID);
  const wchar_t* wszName = command.GetCommandName();
  message.AddParameter(L"Command", wszName ? wszName : L"");
  message.Send(pLogger, IBaseLogger::Warning);
}

}  // namespace

// The handler is added before the messages are built because the builder finds the device by its
// ID among the registered handlers; in the other order it would find nothing to introduce.
void CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler) {
  FUNC_STATE_ENTRY("MPM::RCDH");
  if (!pHandler || !m_pCaptureDeviceHandlers) return;
  m_pCaptureDeviceHandlers->AddCaptureDeviceHandler(pHandler);
  if (GetNumMonitorChannels() <= 0) return;
  // Monitors already connected learn of the device at once; those that
  // connect later get it with their introductions.
  CStringsVector vTexts;
  // A null context means no particular monitor: the texts carry no access level, no device user,
  // no login data and no geo-fences, so one set can go to all monitors.
  if (!BuildDeviceConnectionMessagesForMonitor(pHandler->GetDeviceID(), &vTexts,
                                               nullptr))
    return;
  for (const std::string& sText : vTexts) SendMessageToMonitors(sText, 4);
}

// Switching off clears the flag but keeps the scheduler, so jobs already queued still run and a
// later switch-on reuses it. The scheduler is stored before the flag is set, so whoever sees the
// flag raised also finds the scheduler.
void CMessagingProtocolManagement::EnqueueLocalStorageCommands(bool bEnable) {
  FUNC_STATE_ENTRY("MPM::ELSCS");
  if (bEnable) {
    CMutexProtection lock(m_mtxLocalStorage);
    if (!m_pLocalStorageScheduler) {
      CScheduler* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(m_pSchedulerClock);
      pScheduler->m_bLogLongTaskRuns.store(true);
      m_pLocalStorageScheduler.Reset(pScheduler);
    }
  }
  m_bLocalStorageCommands.store(bEnable);
}

// False means the command was not taken: the hub is releasing, there is no queue, or the queue is
// full. True means accepted, not that it succeeded, since failures during execution are logged and
// not returned.
bool CMessagingProtocolManagement::EnqueueLocalStorageCommand(const SCaptureDeviceCommand& command,
                                                              CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::ELSC");
  if (m_bReleasing.load() || !m_pCommandsQueue) return false;
  // The scheduler is copied under the mutex and used after it is let go, so the mutex is never
  // held while a command runs or is queued.
  CStickyPtr<IScheduler> pStorage;
  if (m_bLocalStorageCommands.load()) {
    CMutexProtection lock(m_mtxLocalStorage);
    pStorage = m_pLocalStorageScheduler;
  }
  if (!pStorage) {
    // No thread of its own: the command runs on the thread that took it.
    ExecuteLocalStorageCommand(command, pContext);
    return true;
  }
  const int iQueued = m_pCommandsQueue->EnqueueCommand(command, pContext);
  if (iQueued == 0) {
    LogCommandWarning(GetLogger().Get(), L"Local storage commands queue full", command);
    return false;
  }
  // A drain is pending or running whenever the queue was not empty; it
  // takes this command too.
  if (iQueued == 1 &&
      !pStorage->Schedule(0, g_szDeviceCommandJob, nullptr, &TimeToDequeueStorageCommand, nullptr,
                          this, 0))
    CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Error,
                                   L"Failed to schedule the local storage commands");
  return true;
}

void CMessagingProtocolManagement::TimeToDequeueStorageCommand(IScheduler*, void* pHub, int,
                                                               bool& bReschedule) {
  bReschedule = false;
  static_cast<CMessagingProtocolManagement*>(pHub)->DequeueAndExecuteStorageCommand();
}

void CMessagingProtocolManagement::DequeueAndExecuteStorageCommand() {
  FUNC_STATE_ENTRY("MPM::DAESC");
  if (!m_pCommandsQueue) return;
  // One scope for the loop: each context stays referenced until the next
  // entry takes its place or the drain ends.
  CStickyScope scope;
  SCaptureDeviceCommand command;
  CMessagingConnnectionContext* pContext = nullptr;
  // The release flag is read before each dequeue, so a release stops the drain between two
  // commands and never in the middle of one.
  while (!m_bReleasing.load() && m_pCommandsQueue->DequeueCommand(command, pContext, scope))
    ExecuteLocalStorageCommand(command, pContext);
}

void CMessagingProtocolManagement::ExecuteLocalStorageCommand(const SCaptureDeviceCommand& command,
                                                              CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::ELSC1");
  // Recordings are the recorders' business, never the device's.
  switch (command.m_eType) {
    case SCaptureDeviceCommand::CMD_START_RECORDING:
    case SCaptureDeviceCommand::CMD_STOP_RECORDING: {
      CStickyPtr<IMediaRecordersCollection> pRecorders = m_pRecorders;
      if (!pRecorders) {
        LogCommandWarning(GetLogger().Get(), L"No recorders for the recording command", command);
        return;
      }
      if (command.m_eType == SCaptureDeviceCommand::CMD_START_RECORDING) {
        if (pRecorders->SetupRecorder(command, kManualRecordingReason) < 0)
          LogCommandWarning(GetLogger().Get(), L"Recording not started", command);
      } else if (!pRecorders->StopRecording(command.m_iIndex, true, kManualRecordingReason)) {
        LogCommandWarning(GetLogger().Get(), L"No such recording to stop", command);
      }
      return;
    }
    default:
      break;
  }
  if (CStickyPtr<ILocalStorageCommands> pStorage = m_pStorageCommands) {
    pStorage->ExecuteLocalStorageCommand(command, pContext);
    return;
  }
  // Without the storage layer the local device may know the command.
  if (!m_pCaptureDeviceHandlers) return;
  // A snapshot lets HandleCommand run without walking the live collection. The first handler with
  // the command's device ID takes it and the search ends there.
  std::vector<CStickyPtr<ICaptureDeviceHandler>> vHandlers;
  m_pCaptureDeviceHandlers->Snapshot(vHandlers);
  for (auto& pHandler : vHandlers) {
    if (pHandler->GetDeviceID() != command.m_iDeviceID) continue;
    (void)pHandler->HandleCommand(pContext, command);
    return;
  }
  LogCommandWarning(GetLogger().Get(), L"No local device for the storage command", command);
}

void CMessagingProtocolManagement::SetStorageFunctionalState(EStorageFunctionalState eState) {
  FUNC_STATE_ENTRY("MPM::SSFS");
  // The exchange returns the previous state in one atomic step. If two threads report the same new
  // state, only one sees a difference, so the log line and the device handlers get the change
  // once.
  if (m_eStorageState.exchange(eState) == eState) return;
  const wchar_t* wszState = mu::EnumValueToText(eState, g_StorageFunctionalStates, 7);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Recording storage state: %ls",
                  wszState ? wszState : L"?");
  if (m_pCaptureDeviceHandlers) m_pCaptureDeviceHandlers->HandleStorageFunctionalState(eState);
}

void CMessagingProtocolManagement::AnalyzeStorageFunctionalState() {
  FUNC_STATE_ENTRY("MPM::ASFS");
  unsigned long long ullTotal = 0;
  // Without a storage layer these starting values stand: state SFS_MISSING and a total size of 0.
  // The size is stored first, so a handler told of the new state can already read the size that
  // goes with it.
  EStorageFunctionalState eState = SFS_MISSING;
  if (CStickyPtr<ILocalStorageCommands> pStorage = m_pStorageCommands)
    eState = pStorage->AnalyzeStorageFunctionalState(ullTotal);
  m_ullStorageTotalSize.store(ullTotal);
  SetStorageFunctionalState(eState);
}

bool CMessagingProtocolManagement::ScheduleStorageAnalysis() {
  IScheduler* pScheduler = GetLocalStorageScheduler();
  if (!pScheduler) return false;
  // The job needs a reference that keeps the hub alive until it runs. It is taken before Schedule
  // because the job may run and release it on another thread before Schedule returns; a failed
  // Schedule gives it back here.
  AddRef();
  if (pScheduler->Schedule(0, "analyse storage", nullptr, &StorageAnalysisTime, &ReleaseHubJob, this, 0)) return true;
  Release();
  return false;
}

void CMessagingProtocolManagement::StorageAnalysisTime(IScheduler*, void* pHub, int, bool& bReschedule) {
  bReschedule = false;
  auto* pThis = static_cast<CMessagingProtocolManagement*>(pHub);
  if (!pThis->m_bReleasing.load()) pThis->AnalyzeStorageFunctionalState();
  // Gives back the reference taken by ScheduleStorageAnalysis, also when the analysis was skipped.
  // It has to be the last use of pThis, since the hub may be gone afterwards.
  pThis->Release();
}
