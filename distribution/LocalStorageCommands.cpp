// The hub's storage commands by type (see LocalStorageCommands.h).
#include "distribution/LocalStorageCommands.h"

#include "distribution/FilePublishing.h"

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/HubStorage.h"

// Routes the hub's storage commands by type to the code that carries them out, and builds the
// objects the hub needs for storage and publishing. File commands go to the file command member;
// playback commands go to a collection fetched from the hub for each call. The storage state comes
// from the recordings root, looked up at the time, and the analysis object. The two factory
// functions hand out objects that already carry one reference. The link class forwards what file
// publishing asks for to the hub, or to a server lookup that may be absent.
CLocalStorageCommands::CLocalStorageCommands(IHubStorage* pHub,
                                             std::unique_ptr<CStorageStateAnalysis> pAnalysis)
    : m_pHub(pHub), m_FileCommands(pHub), m_pAnalysis(std::move(pAnalysis)) {}

// Nothing is returned, and the bool results of the file commands are dropped, so a caller cannot
// tell from here whether a command succeeded. pContext is handed on as it came.
void CLocalStorageCommands::ExecuteLocalStorageCommand(const SCaptureDeviceCommand& command,
                                                       CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("LSC::ELSC");
  switch (command.m_eType) {
    case SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST:
      m_FileCommands.SendRecordingsList(command, pContext);
      return;
    case SCaptureDeviceCommand::CMD_RENAME_RECORDING:
      (void)m_FileCommands.RenameRecording(command, pContext);
      return;
    case SCaptureDeviceCommand::CMD_DELETE_RECORDING:
      (void)m_FileCommands.DeleteRecording(command, pContext);
      return;
    case SCaptureDeviceCommand::CMD_DELETE_DIRECTORY:
      (void)m_FileCommands.DeleteDirectory(command, pContext);
      return;
    case SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT:
      (void)m_FileCommands.SendDeviceFileContent(command, pContext);
      return;
    case SCaptureDeviceCommand::CMD_CLONE_MEDIA_SECTION:
      (void)m_FileCommands.ExtractMediaSection(command, pContext);
      return;
    // Playback types share one call, and the collection tells them apart by the command itself. A
    // new playback type must be added to this list, or it ends in the default branch and is
    // dropped without a log line.
    case SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK:
    case SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK:
    case SCaptureDeviceCommand::CMD_START_PLAYBACK:
    case SCaptureDeviceCommand::CMD_STOP_PLAYBACK:
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_POSITION:
    case SCaptureDeviceCommand::CMD_PAUSE_PLAYBACK:
    case SCaptureDeviceCommand::CMD_PLAYBACK_SET_ALIVE:
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_FRAME_RATE:
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_SPEED:
    case SCaptureDeviceCommand::CMD_PLAYBACK_NEXT_MEDIA_FILE:
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_TIME:
    case SCaptureDeviceCommand::CMD_RESEND_PLAYBACK_PACKET:
    case SCaptureDeviceCommand::CMD_INITIALIZE_ABSTRACT_PLAYBACK: {
      CStickyPtr<IPlaybackAgentsCollection> pAgents = m_pHub->GetPlaybackAgents();
      // A hub without a playback collection and a collection that refuses the command end the same
      // way: a warning with the numeric type, and no answer sent from here.
      if (!pAgents || !pAgents->HandlePlaybackCommand(command, pContext))
        CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning, L"Playback command not handled",
                                     [&](CXMLLogMessage& log) {
                                       log.AddParameter(L"Command", static_cast<long long>(command.m_eType));
                                     });
      return;
    }
    default:
      return;
  }
}

EStorageFunctionalState CLocalStorageCommands::AnalyzeStorageFunctionalState(unsigned long long& ullTotal) {
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pHub->GetRecordersCollection();
  // Without a recorders collection the analysis gets an empty root and decides the state from
  // that; ullTotal is only passed through.
  const std::wstring wsRoot = pRecorders ? pRecorders->GetRootDirectory(FTC_RECORDING) : std::wstring();
  return m_pAnalysis->Analyze(wsRoot, ullTotal);
}

ILocalStorageCommands* CreateHubLocalStorageCommands(IHubStorage* pHub) {
  CLocalStorageCommands* pCommands = new AutoDeleteThreadObjectImpl<CLocalStorageCommands>(
      pHub, std::make_unique<CStorageStateAnalysis>(std::make_unique<CSystemDiskSpace>(),
                                                    std::make_unique<CStorageTestFile>()));
  // This reference goes to the caller together with the raw pointer, and giving it back is the
  // caller's job.
  pCommands->AddRef();
  return pCommands;
}

namespace {

// The hub as file publishing sees it.
class CHubFilePublishingLink final : public IFilePublishingHub {
 public:
  // Both pointers are kept raw, so the hub and the server lookup must outlive the publishers map
  // that owns this link. pServers may be null.
  CHubFilePublishingLink(IHubStorage* pHub, IHubServerLookup* pServers) : m_pHub(pHub), m_pServers(pServers) {}
  IScheduler* GetLocalStorageScheduler() override { return m_pHub->GetLocalStorageScheduler(); }
  std::wstring GetDownloadsRootDirectory() override {
    return m_pHub->GetFileTransferCategoryRootDirectory(FTC_DOWNLOADS);
  }
  bool VerifyContextForDevice(int iDeviceID, CMessagingConnnectionContext* pContext) override {
    return m_pHub->VerifyContextForDevice(iDeviceID, pContext);
  }
  void GetCurrentLocalTime(mu::STimeComponents& tc) override { mu::GetCurrentLocalTimeComponents(tc); }
  bool SendMaintenanceMessage(CMessagingConnnectionContext* pContext, SMaintenanceMessage& message) override {
    // As the hub's own maintenance answers go: XML text.
    return pContext && pContext->SendMessage(message, 4);
  }
  EOwnAddressLookup FindOwnPublishingAddress(std::wstring& wsAddress) override {
    // Without a lookup the answer is a result of its own and wsAddress stays as the caller passed
    // it.
    if (!m_pServers) return OAL_NO_PROVIDER;
    return m_pServers->FindOwnPublishingAddress(wsAddress);
  }
  CMessagingConnnectionContext* FindServerContext(CStickyScope& scope, std::string& sRemoteAddress) override {
    // A null result also covers the missing lookup; scope and sRemoteAddress are then left alone.
    return m_pServers ? m_pServers->FindServerContext(scope, sRemoteAddress) : nullptr;
  }
  CStickyPtr<IXMLLogger> GetLogger() override { return m_pHub->GetLogger(); }

 private:
  IHubStorage* const m_pHub;
  IHubServerLookup* const m_pServers;
};

}  // namespace

IRemoteFilePublishers* CreateHubRemoteFilePublishers(IHubStorage* pHub, IHubServerLookup* pServers) {
  CRemoteFilePublishersMap* pMap = new AutoDeleteThreadObjectImpl<CRemoteFilePublishersMap>(
      std::make_unique<CHubFilePublishingLink>(pHub, pServers));
  pMap->AddRef();
  return pMap;
}
