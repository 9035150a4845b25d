// The playback agents collection (see PlaybackAgentsCollection.h).
#include "recording/playback/PlaybackAgentsCollection.h"

#include <vector>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/RootedDirectory.h"
#include "core/TextLogger.h"
#include "core/TimeComponents.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecorder.h"

namespace {

// One command to a running playback (pAgent may be null: nothing is run);
// false for a type that is no playback command.
bool RunAgentCommand(CPlaybackAgent* pAgent, const SCaptureDeviceCommand& command) {
  // The outcome of the agent's method is dropped in each case, so true means only that the type is
  // a playback command. A null agent or a refused position still gives true; false is left for the
  // default case.
  switch (command.m_eType) {
    case SCaptureDeviceCommand::CMD_START_PLAYBACK:
      if (pAgent) (void)pAgent->Play(command.m_iCommandIndex, command.m_bResetBuffer);
      return true;
    case SCaptureDeviceCommand::CMD_STOP_PLAYBACK:
      if (pAgent) pAgent->Stop(command.m_iCommandIndex);
      return true;
    // m_llPosition is a record number in this command, while CreateNewAgent takes the same field
    // as seconds from the start of the file.
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_POSITION:
      if (pAgent) (void)pAgent->SetPosition(command.m_iCommandIndex, command.m_llPosition, command.m_bResetBuffer);
      return true;
    case SCaptureDeviceCommand::CMD_PAUSE_PLAYBACK:
      if (pAgent) pAgent->Pause(command.m_iCommandIndex);
      return true;
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_FRAME_RATE:
      if (pAgent) (void)pAgent->SetFrameRate(command.m_iFrameRate);
      return true;
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_SPEED:
      if (pAgent) (void)pAgent->SetSpeedFactor(command.m_dPlaybackSpeed);
      return true;
    case SCaptureDeviceCommand::CMD_PLAYBACK_NEXT_MEDIA_FILE:
      if (pAgent) (void)pAgent->SetNextMediaFile(command.m_iCommandIndex);
      return true;
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_TIME:
      // FindTime takes no command index, unlike SetPosition and Play, so the index is handed over
      // by a second call, whatever FindTime returned.
      if (pAgent) {
        (void)pAgent->FindTime(command.m_iTime);
        pAgent->SetCommandIndex(command.m_iCommandIndex);
      }
      return true;
    case SCaptureDeviceCommand::CMD_PLAYBACK_SET_ALIVE:
    case SCaptureDeviceCommand::CMD_RESEND_PLAYBACK_PACKET:
      return true;  // they only re-arm the time-out
    default:
      return false;
  }
}

}  // namespace

CPlaybackAgentsCollection::CPlaybackAgentsCollection(CMediaRecordersCollection* pRecorders)
    : m_pRecorders(pRecorders) {}

CPlaybackAgentsCollection::~CPlaybackAgentsCollection() { ReleaseAllResources(); }

void CPlaybackAgentsCollection::SetPlaybackHub(IPlaybackHub* pHub) {
  CMutexProtection lock(m_mtxAgents);
  m_pHub = pHub;
}

void CPlaybackAgentsCollection::SetMaxPacketDataSize(int iBytes) {
  FUNC_STATE_ENTRY("PAC::SMPDS");
  // A size of zero or less is ignored, and both the stored size and the running agents keep their
  // old value.
  if (iBytes <= 0) return;
  // The pointers are copied under the lock and used after it, because each agent takes its own
  // mutex in SetMaxPacketDataSize. The copied references keep an agent alive if it is deleted from
  // the map meanwhile.
  std::vector<CStickyPtr<CPlaybackAgent>> vAgents;
  {
    CMutexProtection lock(m_mtxAgents);
    m_iMaxPacketDataSize = iBytes;
    for (auto& entry : m_mapAgents) vAgents.push_back(entry.second);
  }
  for (auto& pAgent : vAgents) pAgent->SetMaxPacketDataSize(iBytes);
}

int CPlaybackAgentsCollection::GetNumAgents() const {
  CMutexProtection lock(m_mtxAgents);
  return static_cast<int>(m_mapAgents.size());
}

CPlaybackAgent* CPlaybackAgentsCollection::GetAgent(int iID, CStickyScope& scope) {
  FUNC_STATE_ENTRY("PAC::GA");
  CMutexProtection lock(m_mtxAgents);
  auto it = m_mapAgents.find(iID);
  if (it == m_mapAgents.end()) return nullptr;
  // The scope takes its reference while the lock is still held. Otherwise a DeleteAgent on another
  // thread could drop the last reference between the lookup and the caller's use of the pointer.
  scope.Assign(it->second.Get());
  return it->second.Get();
}

bool CPlaybackAgentsCollection::DeleteAgent(int iID) {
  FUNC_STATE_ENTRY("PAC::DA");
  // The entry is moved out and erased under the lock, so of two calls with the same id, say a
  // close command and a time-out, one closes the agent and the other returns false. Close runs
  // after the lock is released, since it takes the agent's own mutex.
  CStickyPtr<CPlaybackAgent> pAgent;
  {
    CMutexProtection lock(m_mtxAgents);
    auto it = m_mapAgents.find(iID);
    if (it == m_mapAgents.end()) return false;
    pAgent = std::move(it->second);
    m_mapAgents.erase(it);
  }
  pAgent->Close();
  return true;
}

void CPlaybackAgentsCollection::StopAllPlaybacks() {
  FUNC_STATE_ENTRY("PAC::StAlPl");
  // Swapping with an empty map takes out all agents in one step, so they can be closed without the
  // collection's lock, and a second call finds nothing to close.
  std::map<int, CStickyPtr<CPlaybackAgent>> mapAgents;
  {
    CMutexProtection lock(m_mtxAgents);
    mapAgents.swap(m_mapAgents);
  }
  for (auto& entry : mapAgents) entry.second->Close();
}

void CPlaybackAgentsCollection::ReleaseAllResources() {
  StopAllPlaybacks();
  // Declared outside the locked block so that the hub's reference is dropped after the lock is
  // released. With m_pHub empty, CreateNewAgent refuses new playbacks until SetPlaybackHub is
  // called again.
  CStickyPtr<IPlaybackHub> pHub;
  {
    CMutexProtection lock(m_mtxAgents);
    pHub = std::move(m_pHub);
  }
}

void CPlaybackAgentsCollection::AgentTimeout(IScheduler*, void* pContext, int iParam, bool& bReschedule) {
  FUNC_STATE_ENTRY("PAC::AT");
  // The time-out runs once; a later command to the playback schedules a new one.
  bReschedule = false;
  auto* pCollection = static_cast<CPlaybackAgentsCollection*>(pContext);
  (void)pCollection->DeleteAgent(iParam);
  // Gives back the reference that HandlePlaybackCommand took for this job. It must stay the last
  // use of pCollection, which may be destroyed here.
  pCollection->Release();
}

void CPlaybackAgentsCollection::AgentTimeoutCancelled(IScheduler*, void* pContext, int) {
  // A cancelled job never reaches AgentTimeout, so the reference taken for it is given back here
  // instead.
  static_cast<CPlaybackAgentsCollection*>(pContext)->Release();
}

CPlaybackAgent* CPlaybackAgentsCollection::CreateNewAgent(const SCaptureDeviceCommand& command, CStickyScope& scope) {
  FUNC_STATE_ENTRY("PAC::CNA");
  // The hub and packet size are copied under the lock, then the agent is built and its files are
  // opened without it, so slow storage does not hold up other commands. The agent enters the map
  // only once it is open and positioned.
  CStickyPtr<IPlaybackHub> pHub;
  CPlaybackAgent::SSettings settings;
  {
    CMutexProtection lock(m_mtxAgents);
    // The id is used up even when the playback cannot open.
    settings.iPlaybackID = ++m_iLastID;
    if (!m_pHub || static_cast<int>(m_mapAgents.size()) >= MAX_AGENTS) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Playback refused: %d playbacks run",
                      static_cast<int>(m_mapAgents.size()));
      return nullptr;
    }
    pHub = m_pHub;
    settings.iMaxPacketDataSize = m_iMaxPacketDataSize;
  }
  if (!m_pRecorders) return nullptr;
  const std::wstring wsRoot = m_pRecorders->GetRootDirectory(command.m_eStorageSource);
  // An empty root means there is no directory for this storage source, so nothing is opened.
  if (wsRoot.empty()) return nullptr;
  settings.iDeviceID = command.m_iDeviceID;
  settings.eStorageHostType = command.GetStorageHostTypeByMachineRole();
  settings.wsMonitorsChain = command.m_wsMonitorsChain;
  settings.encryption = m_pRecorders->GetFileEncryption();
  settings.bSendLocations = command.m_bSendLocations;
  CStickyPtr<CPlaybackAgent> pAgent(new AutoDeleteThreadObjectImpl<CPlaybackAgent>(pHub.Get(), settings));
  // The peer's folder and name stay below the root: the rooted directory
  // refuses "..", absolute parts and links on the way.
  if (!pAgent->Init(mu::UnitPath(wsRoot), command.m_wsDirectory, command.m_wsName)) {
    // An agent holds its hub reference until Close, so a failed one is closed too, not just
    // dropped.
    pAgent->Close();
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Playback of %ls/%ls could not open",
                    command.m_wsDirectory.c_str(), command.m_wsName.c_str());
    return nullptr;
  }
  // Here m_llPosition counts seconds. When FindTime refuses it, for instance as negative or past
  // the end, playback starts at record 0 instead of failing; -1 stands for no command index, as in
  // a new agent.
  if (!pAgent->FindTime(static_cast<int>(command.m_llPosition)))
    (void)pAgent->SetPosition(-1, 0, true);
  {
    CMutexProtection lock(m_mtxAgents);
    // The limit is checked again because the lock was released while the files were opened. With
    // one place left, two commands can both pass the first check; the one that gets here second is
    // closed and refused.
    if (static_cast<int>(m_mapAgents.size()) >= MAX_AGENTS) {
      lock.Unlock();
      pAgent->Close();
      return nullptr;
    }
    m_mapAgents[settings.iPlaybackID] = pAgent;
  }
  // The local pAgent still holds a reference here, so the agent survives even if it is deleted
  // from the map right after the insertion.
  scope.Assign(pAgent.Get());
  return pAgent.Get();
}

CPlaybackAgent* CPlaybackAgentsCollection::CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command,
                                                                          CStickyScope& scope,
                                                                          SMonitorMessage& message) {
  FUNC_STATE_ENTRY("PAC::CAFAP");
  // "vrx:NumberOfSeconds" travels in m_iTime.
  mu::STimeComponents tcMoment;
  // A readable m_wsTime wins; otherwise the moment lies m_iTime seconds before now, so 90 at
  // 12:00:00 gives 11:58:30. With neither, the return leaves the message untouched, and the caller
  // then sends nothing.
  if (!mu::GetTimeComponentsFromString(command.m_wsTime, tcMoment)) {
    if (command.m_iTime < 1) return nullptr;
    mu::STimeComponents tcNow;
    mu::GetCurrentLocalTimeComponents(tcNow);
    tcMoment.FromStandardTimeValue(tcNow.GetStandardTimeValue() - command.m_iTime);
  }
  std::vector<EFileTransferCategory> vAreas;
  // The areas are searched in this order, so an undefined source prefers downloads to recordings.
  // Any other source leaves the list empty and ends in the not-found message.
  switch (command.m_eStorageSource) {
    case FTC_DOWNLOADS:
      vAreas = {FTC_DOWNLOADS};
      break;
    case FTC_RECORDING:
      vAreas = {FTC_RECORDING};
      break;
    case FTC_UNDEFINED:
      vAreas = {FTC_DOWNLOADS, FTC_RECORDING};
      break;
    default:
      break;
  }
  const long long llMoment = tcMoment.GetStandardTimeValue();
  for (EFileTransferCategory eArea : vAreas) {
    std::wstring wsRelative, wsFull;
    if (!m_pRecorders || !m_pRecorders->GetDirectoryForTime(eArea, tcMoment, command.m_iSourceDeviceID, wsRelative,
                                                             wsFull))
      continue;
    const std::wstring wsRoot = mu::UnitPath(m_pRecorders->GetRootDirectory(eArea));
    CRootedDirectory directory;
    std::vector<std::wstring> vNames;
    if (!directory.Open(wsRoot, wsRelative) || directory.FindFiles(L".mfd", vNames) < 0) continue;
    for (const std::wstring& wsFile : vNames) {
      // Cuts the four characters of ".mfd", as the status reader and the agent take the base name.
      const std::wstring wsBase = wsFile.substr(0, wsFile.size() - 4);
      SMediaFileStatus status;
      mu::STimeComponents tcStart, tcEnd;
      if (!CMediaRecorder::GetMediaFileStatus(directory, wsBase, status) ||
          !mu::GetTimeComponentsFromString(status.m_wsStartTime, tcStart) ||
          !mu::GetTimeComponentsFromString(status.m_wsEndTime, tcEnd))
        continue;
      // A negative channel in the command matches any channel. Both time bounds are exclusive: a
      // file from 10:00:00 to 10:05:00 matches 10:02:00 but neither 10:00:00 nor 10:05:00.
      if (status.m_iDeviceID != command.m_iSourceDeviceID ||
          (command.m_iVideoChannel >= 0 && command.m_iVideoChannel != status.m_iVideoChannel) ||
          (command.m_iAudioChannel >= 0 && command.m_iAudioChannel != status.m_iAudioChannel) ||
          !(tcStart.GetStandardTimeValue() < llMoment) || !(llMoment < tcEnd.GetStandardTimeValue()))
        continue;
      // The match is opened as an ordinary playback through a copy of the command, which keeps the
      // asking monitor's fields and replaces the type, area, folder, name and position.
      SCaptureDeviceCommand open = command;
      open.m_eType = SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK;
      open.m_eStorageSource = eArea;
      open.m_wsDirectory = wsRelative;
      open.m_wsName = wsBase;
      open.m_llPosition = tcMoment.GetNumDaySeconds() - tcStart.GetNumDaySeconds();
      CPlaybackAgent* pAgent = CreateNewAgent(open, scope);
      // A matching file that does not open is passed over and the search goes on with the next
      // one.
      if (pAgent) return pAgent;
    }
  }
  // Reached only when the search is exhausted. The request's own values are echoed so that the
  // asking monitor can tell which request failed.
  message.m_iType = SMonitorMessage::MMT_ABSTRACT_PLAYBACK_NOT_FOUND;
  message.m_wsMonitorsChain = command.m_wsMonitorsChain;
  message.m_iDeviceID = command.m_iDeviceID;
  message.m_eStorageHostType = command.GetStorageHostTypeByMachineRole();
  message.m_eStorageSource = command.m_eStorageSource;
  message.m_iIndex = command.m_iIndex;
  message.m_wsStartingTime = command.m_wsTime;
  message.m_iNumberOfSeconds = command.m_iTime;
  message.m_iSourceDeviceID = command.m_iSourceDeviceID;
  return nullptr;
}

bool CPlaybackAgentsCollection::HandlePlaybackCommand(const SCaptureDeviceCommand& command,
                                                      CMessagingConnnectionContext*) {
  FUNC_STATE_ENTRY("PAC::HPC");
  int ectCommandType = static_cast<int>(command.m_eType);
  FUNC_STATE_PARAM(ectCommandType);
  CStickyPtr<IPlaybackHub> pHub;
  {
    CMutexProtection lock(m_mtxAgents);
    pHub = m_pHub;
  }
  IScheduler* pScheduler = pHub ? pHub->GetReadingScheduler() : nullptr;
  // The pending time-out is removed before the command runs, so it cannot be left to close a
  // playback that is still being commanded. The job is matched by function, collection and
  // playback id.
  if (pScheduler && command.m_iIndex > 0)
    (void)pScheduler->RemoveTask(nullptr, &CPlaybackAgentsCollection::AgentTimeout, this, command.m_iIndex);
  CStickyScope scope;
  CPlaybackAgent* pAgent = nullptr;
  bool bArm = true;
  switch (command.m_eType) {
    case SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK:
      pAgent = CreateNewAgent(command, scope);
      if (pAgent) (void)pAgent->SendAgentInitializationMessage();
      break;
    case SCaptureDeviceCommand::CMD_INITIALIZE_ABSTRACT_PLAYBACK: {
      SMonitorMessage message;
      pAgent = CreateAgentForAbstractPlayback(command, scope, message);
      if (pAgent)
        (void)pAgent->SendAgentInitializationMessage();
      else if (message.m_iType == SMonitorMessage::MMT_ABSTRACT_PLAYBACK_NOT_FOUND && pHub)
        pHub->DistributeMonitorMessage(message);
      break;
    }
    case SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK:
      (void)DeleteAgent(command.m_iIndex);
      bArm = false;
      break;
    default:
      // The commands to a running playback; nothing but the time-out
      // handling when the id names none.
      pAgent = GetAgent(command.m_iIndex, scope);
      // A command for a playback that has already ended still counts as handled; false is returned
      // just for types that are no playback command.
      if (!RunAgentCommand(pAgent, command)) return false;
      break;
  }
  if (pScheduler && pAgent && bArm) {
    // The reference is taken before Schedule because the job may run, and release it, before
    // Schedule returns. If scheduling fails, neither callback will run, so it is released here.
    // The job carries the agent's own id, since an initializing command does not know the new one.
    AddRef();
    if (!pScheduler->Schedule(AGENT_TIMEOUT_MICROS, "playback timeout", nullptr,
                              &CPlaybackAgentsCollection::AgentTimeout,
                              &CPlaybackAgentsCollection::AgentTimeoutCancelled, this, pAgent->GetPlaybackID()))
      Release();
  }
  return true;
}
