// The recordings list and the recording file commands (see
// RecordingFileCommands.h).
#include "distribution/RecordingFileCommands.h"

#include <algorithm>
#include <memory>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "core/XmlLogMessage.h"
#include "distribution/FileUploadAgent.h"
#include "messaging/hub/HubStorage.h"
#include "recording/MediaRecorder.h"
#include "recording/OldFilesRemover.h"
#include "records/MaintenanceMessage.h"

namespace {

// Answers commands about recorded files on this unit's disk: lists a directory, uploads a file to
// the asker, deletes, renames, and cuts out a section. A directory from a command is first reduced
// to a clean relative path, and file names are checked, before either is joined to the storage
// root of the command's category. Where a command comes with a connection and is server indexed,
// the list, upload, delete and rename paths also ask the hub for permission before acting.
// Successful deletions by command and renames end by sending a fresh list, so the asker sees the
// new state without asking again. No state is kept between calls; all of it comes from the hub.
constexpr unsigned int kSendToChain = 4;
constexpr int kDescriptionsPerYield = 8;

// Both separators count on every platform, so a path written with backslashes splits the same way
// on a unit that uses '/'.
bool IsDirectorySeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The names of a relative directory, "." kept; false for an empty name
// (leading or doubled separator) or "..". One trailing separator is allowed.
bool SplitRelativeDirectory(const std::wstring& wsDirectory, std::vector<std::wstring>& vNames) {
  // Cleared before any return, so an empty directory gives true with no names, which stands for
  // the root itself.
  vNames.clear();
  if (wsDirectory.empty()) return true;
  // A leading separator would make the path absolute, so it is refused before any name is read.
  if (IsDirectorySeparator(wsDirectory.front())) return false;
  std::wstring wsName;
  // Runs one step past the last character so that the last name is closed by the same code as the
  // others. "a/./b" gives "a", "." and "b".
  for (size_t i = 0; i <= wsDirectory.size(); ++i) {
    const bool bEnd = i == wsDirectory.size();
    if (!bEnd && !IsDirectorySeparator(wsDirectory[i])) {
      wsName += wsDirectory[i];
      continue;
    }
    // An empty name in the middle means a doubled separator: "a//b" fails at the second '/'. In
    // "a/b/" the empty name turns up only at the end, where the loop stops with "a" and "b" kept.
    if (wsName.empty()) {
      if (bEnd && i > 0) break;  // the trailing separator
      return false;
    }
    // "." is let through before the name check because CleanRelativeDirectory drops it later; each
    // other name must pass.
    if (wsName != L"." && !mu::IsSafeOutsideName(wsName)) return false;  // ".." among them
    vNames.push_back(wsName);
    wsName.clear();
  }
  return true;
}
}  // namespace

// Uses the same split as CleanRelativeDirectory, so a directory accepted here is exactly one that
// can be cleaned there.
bool CRecordingFileCommands::IsAcceptedRelativeDirectory(const std::wstring& wsDirectory) {
  std::vector<std::wstring> vNames;
  return SplitRelativeDirectory(wsDirectory, vNames);
}

// Joins the names again with '/', leaving out each ".": "a/.\b/" becomes "a/b", while "." becomes
// empty, the root. On false wsClean is left as it was, since it is cleared only after the split
// succeeds.
bool CRecordingFileCommands::CleanRelativeDirectory(const std::wstring& wsDirectory, std::wstring& wsClean) {
  std::vector<std::wstring> vNames;
  if (!SplitRelativeDirectory(wsDirectory, vNames)) return false;
  wsClean.clear();
  for (const std::wstring& wsName : vNames) {
    if (wsName == L".") continue;
    if (!wsClean.empty()) wsClean += L'/';
    wsClean += wsName;
  }
  return true;
}

// Empty when the hub has no recorders collection; callers must test for that before building a
// path, or the path would start at the wrong place.
std::wstring CRecordingFileCommands::CategoryRoot(EFileTransferCategory eCategory) {
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pHub->GetRecordersCollection();
  return pRecorders ? pRecorders->GetRootDirectory(eCategory) : std::wstring();
}

// Each pair is a parameter's name and value. Manual deletions are put on record through this too,
// not just refusals.
void CRecordingFileCommands::Warn(const wchar_t* wszText,
                                  const std::vector<std::pair<const wchar_t*, std::wstring>>& vParams) {
  CXMLLogMessage::SendIfWanted(m_pHub->GetLogger().Get(), IBaseLogger::Warning, wszText, [&](CXMLLogMessage& log) {
    for (const auto& param : vParams) log.AddParameter(param.first, param.second);
  });
}

// False is returned just for an invalid directory. A missing root or a directory that can't be
// opened still gives true with an empty list, so the asker gets an answer.
bool CRecordingFileCommands::BuildRecordingsList(const SCaptureDeviceCommand& command,
                                                 CMessagingConnnectionContext* pContext, SMonitorMessage& message) {
  FUNC_STATE_ENTRY("RFC::BRL");
  std::wstring wsClean;
  if (!CleanRelativeDirectory(command.m_wsDirectory, wsClean)) {
    Warn(L"Send recordings list - invalid relative directory", {{L"Directory", command.m_wsDirectory}});
    return false;
  }
  // Reset comes first, as the fields set after it would be lost otherwise. The directory is echoed
  // as the command wrote it, not in its cleaned form, along with the asker's token and chain.
  message.Reset();
  message.m_iType = SMonitorMessage::MMT_MEDIA_FILES_LIST;
  message.m_iDeviceID = command.m_iDeviceID;
  message.m_wsMonitorsChain = command.m_wsMonitorsChain;
  message.m_wsDirectory = command.m_wsDirectory;
  message.m_iReceiveToken = command.m_iReceiveToken;
  message.m_eStorageHostType = command.GetStorageHostTypeByMachineRole();
  message.m_eStorageSource = command.m_eStorageSource;
  const std::wstring wsRoot = CategoryRoot(command.m_eStorageSource);
  unsigned long long ullTotal = 0, ullFree = 0;
  // The shift by 20 turns bytes into megabytes: 5368709120 free bytes give 5120. The cap keeps a
  // huge disk from overflowing the int field.
  if (!wsRoot.empty() && mu::GetDiskSpaceAvailable(mu::UnitPath(wsRoot).c_str(), ullTotal, ullFree))
    message.m_iFreeSpaceMBytes = static_cast<int>(std::min<unsigned long long>(ullFree >> 20, 0x7fffffff));

  CRootedDirectory directory;
  if (wsRoot.empty() || !directory.Open(mu::UnitPath(wsRoot), wsClean)) return true;  // an empty list
  // Without a connection, or for a command that is not server indexed, no permission is asked and
  // every recognised file is listed.
  const bool bCheck = pContext && command.IsServerIndexed();
  auto allowed = [&](int iDeviceID, EDeviceFeature eFeature) {
    return !bCheck || m_pHub->VerifyFeatureContextPermissions(iDeviceID, eFeature, pContext);
  };
  // For items known by name alone; duration, channels and times stay at their defaults. Recordings
  // are filled in separately below from their descriptions.
  auto add = [&](EMediaFileType eType, const std::wstring& wsName, int iDeviceID) {
    SMonitorMessage::SMediaFile file;
    file.m_eMediaType = eType;
    file.m_wsName = wsName;
    file.m_iDeviceID = iDeviceID;
    message.m_vMediaFiles.push_back(file);
  };

  std::vector<std::wstring> vNames;
  (void)directory.FindDirectories(vNames);
  mu::SortFileNames(vNames);
  // Folders belong to no single device, so they carry ID 0 and no permission is asked here. Their
  // contents are checked when the folder is itself listed.
  for (const std::wstring& wsName : vNames) add(MFT_FILES_FOLDER, wsName, 0);

  vNames.clear();
  (void)directory.FindFiles(L".txt", vNames);
  mu::SortFileNames(vNames);
  for (const std::wstring& wsName : vNames) {
    int iDevice = 0;
    // The first matching kind wins, and each kind is guarded by its own feature, so an asker may
    // see a device's events log but not its locations. A .txt file of no known kind is left out
    // without a warning.
    if (COldFilesRemover::IsLocationsLogFile(wsName, iDevice)) {
      if (allowed(iDevice, DF_VIEW_LOCATION)) add(MFT_LOCATIONS_LOG, wsName, iDevice);
    } else if (COldFilesRemover::IsEventsLogFile(wsName, iDevice)) {
      if (allowed(iDevice, DF_VIEW_EVENTS)) add(MFT_EVENTS_LOG, wsName, iDevice);
    } else if (COldFilesRemover::IsDebugLogFile(wsName, iDevice)) {
      if (allowed(iDevice, DF_VIEW_LOG)) add(MFT_DEBUG_LOG, wsName, iDevice);
    } else if (COldFilesRemover::IsTransfersListFile(wsName, iDevice)) {
      if (allowed(iDevice, DF_VIEW_FILE_TRANSFERS)) add(MFT_TRANSFERS_LIST, wsName, iDevice);
    }
  }

  vNames.clear();
  (void)directory.FindFiles(L".jpg", vNames);
  mu::SortFileNames(vNames);
  for (const std::wstring& wsName : vNames) {
    int iDevice = 0;
    if (COldFilesRemover::IsAutoImageFile(wsName, iDevice) && allowed(iDevice, DF_VIEW_EVENTS))
      add(MFT_JPEG_IMAGE_FILE, wsName, iDevice);
  }

  vNames.clear();
  // The three endings are gathered into one vector and sorted together, so it is cleared before
  // the loop and not between searches.
  for (const wchar_t* wszEnding : {L".log", L".bin", L".dml"}) (void)directory.FindFiles(wszEnding, vNames);
  mu::SortFileNames(vNames);
  for (const std::wstring& wsName : vNames)
    if (COldFilesRemover::IsModemDiagnosticsLogFile(wsName) && allowed(0, DF_VIEW_LOG))
      add(MFT_MODEM_DIAGNOSTIC_LOG, wsName, 0);

  vNames.clear();
  (void)directory.FindFiles(L".mfd", vNames);
  mu::SortFileNames(vNames);
  int iDescriptions = 0;
  int iListed = 0;
  for (const std::wstring& wsFile : vNames) {
    // Cuts the four characters of ".mfd": "clip.mfd" becomes "clip". The search ending guarantees
    // at least four, so the subtraction can't wrap; a file named just ".mfd" leaves an empty base
    // and is rejected below.
    const std::wstring wsBase = wsFile.substr(0, wsFile.size() - 4);
    // Counted before the description is read, so rejected ones count as well: the thread yields at
    // the 8th, 16th and so on, and a long directory doesn't hold it throughout.
    if (++iDescriptions % kDescriptionsPerYield == 0) (void)mu::ThreadContextSwitch("media recordings list");
    SMediaFileStatus status;
    // One unreadable description costs only its own entry; the rest of the list still goes out.
    if (wsBase.empty() || !CMediaRecorder::GetMediaFileStatus(directory, wsBase, status)) {
      Warn(L"Media file with bad status rejected from list", {{L"Directory", wsClean}, {L"File", wsBase}});
      continue;
    }
    // The device comes from the description's status, so this check can't be made until the status
    // has been read.
    if (!allowed(status.m_iDeviceID, DF_PLAYBACK)) {
      Warn(L"Media file with no permission rejected from list", {{L"Directory", wsClean}, {L"File", wsBase}});
      continue;
    }
    SMonitorMessage::SMediaFile file;
    file.m_eMediaType = status.m_eType;
    // The name goes without ".mfd"; the extension of the media file itself travels in its own
    // field.
    file.m_wsName = wsBase;
    file.m_wsMediaFileExtension = status.m_wsExtension;
    file.m_iDeviceID = status.m_iDeviceID;
    file.m_iVideoChannel = status.m_iVideoChannel;
    file.m_iAudioChannel = status.m_iAudioChannel;
    file.m_iDuration = status.m_iDuration;
    file.m_wsStartingTime = status.m_wsStartTime;
    file.m_wsEndingTime = status.m_wsEndTime;
    file.m_bLocalDevice = status.m_bLocalDevice;
    message.m_vMediaFiles.push_back(file);
    ++iListed;
  }
  // Tells two cases apart: descriptions were found but each was rejected, even if folders or logs
  // were listed, or the list holds nothing at all.
  if (iDescriptions > 0 && iListed == 0)
    Warn(L"No media files confirmed.", {{L"Directory", wsClean}});
  else if (message.m_vMediaFiles.empty())
    Warn(L"Empty directory items list.", {{L"Directory", wsClean}});
  return true;
}

// Also the last step of the delete and rename commands. A failure to build or send the list is not
// returned, so it doesn't turn their success into a failure.
void CRecordingFileCommands::SendRecordingsList(const SCaptureDeviceCommand& command,
                                                CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("RFC::SRL");
  SMonitorMessage message;
  if (!BuildRecordingsList(command, pContext, message)) return;
  (void)m_pHub->DistributeMonitorMessage(message, kSendToChain);
}

// Decides in three steps: find the file's device and feature, fall back to the default access
// level if it has no device, else ask for the device's feature. A file that can't be identified is
// refused.
bool CRecordingFileCommands::IsLocalServerFileAccessAllowed(CMessagingConnnectionContext* pContext,
                                                            EFileTransferCategory eCategory,
                                                            const std::wstring& wsDirectory,
                                                            const std::wstring& wsName, const wchar_t* wszAction,
                                                            EDeviceFeature eFeature, EDeviceAccessLevel eLevel) {
  FUNC_STATE_ENTRY("RFC::ILSFAA");
  const std::wstring wsRoot = CategoryRoot(eCategory);
  std::wstring wsClean;
  int iDeviceID = 0;
  EDeviceFeature eOwn = DF_UNDEFINED;
  // The order matters: the path is put together only once the root, directory and name have
  // passed. An empty clean directory adds no second '/'.
  if (wsRoot.empty() || !CleanRelativeDirectory(wsDirectory, wsClean) || !mu::IsValidNonPathFileName(wsName) ||
      !CMediaRecorder::GetFileAssociatedDeviceAndFeatures(
          mu::UnitPath(wsRoot) + L"/" + (wsClean.empty() ? std::wstring() : wsClean + L"/") + wsName, iDeviceID,
          eOwn)) {
    Warn(L"Server file access denied of unidentified file",
         {{L"Directory", wsDirectory}, {L"File", wsName}, {L"Action", wszAction}});
    return false;
  }
  // With no device there are no device permissions to ask for, so eLevel is used here and nowhere
  // else. The comparison relies on the access levels being numbered in rising order.
  if (iDeviceID < 1) {
    if (static_cast<int>(m_pHub->GetDefaultAccessLevel(pContext)) >= static_cast<int>(eLevel)) return true;
    Warn(L"Server file access denied by default permission",
         {{L"Directory", wsDirectory}, {L"File", wsName}, {L"Action", wszAction}});
    return false;
  }
  // DF_UNDEFINED from the caller means the feature that goes with the file's own kind, as for
  // downloads. Delete and rename pass DF_MODIFY_RECORDINGS, which overrides it.
  if (m_pHub->VerifyFeatureContextPermissions(iDeviceID, eFeature == DF_UNDEFINED ? eOwn : eFeature, pContext))
    return true;
  Warn(L"Server file access denied by device feature", {{L"Directory", wsDirectory},
                                                        {L"File", wsName},
                                                        {L"Device", std::to_wstring(iDeviceID)},
                                                        {L"Action", wszAction}});
  return false;
}

// Finds or creates the upload agent for this asker, chain and token, then opens the file, sets the
// requested range and starts. Refusals before there is an agent only return false; later ones also
// go through refuse.
bool CRecordingFileCommands::SendDeviceFileContent(const SCaptureDeviceCommand& command,
                                                   CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("RFC::SDFC");
  std::wstring wsClean;
  if (!CleanRelativeDirectory(command.m_wsDirectory, wsClean)) {
    Warn(L"Send file invalid relative directory", {{L"Directory", command.m_wsDirectory}});
    return false;
  }
  if (!mu::IsValidNonPathFileName(command.m_wsName)) {
    Warn(L"Send file invalid file name", {{L"Filename", command.m_wsName}});
    return false;
  }
  if (pContext && command.IsServerIndexed() &&
      !IsLocalServerFileAccessAllowed(pContext, command.m_eStorageSource, command.m_wsDirectory, command.m_wsName,
                                      L"VRX Download", DF_UNDEFINED, DAL_PASSIVE)) {
    Warn(L"File access for upload was not allowed at server side",
         {{L"Directory", command.m_wsDirectory}, {L"Filename", command.m_wsName}});
    return false;
  }
  std::unique_ptr<unsigned int[]> pIDs;
  // The count includes this unit's own channel. With 3 IDs the agent gets the last 2; with 1 it
  // gets a null pointer and a count of 0.
  const int iChain = IHubCommandsAndRecords::ParseMonitorsChain(command.m_wsMonitorsChain, pIDs);
  if (iChain <= 0) {
    Warn(L"Empty monitor identification for file upload was rejected.",
         {{L"Directory", command.m_wsDirectory}, {L"Filename", command.m_wsName}});
    return false;
  }
  CStickyPtr<IFileTransferAgents> pAgents = m_pHub->GetUploadAgents();
  const std::wstring wsRoot = CategoryRoot(command.m_eStorageSource);
  std::wstring wsPath;
  const std::wstring wsRelative = wsClean.empty() ? command.m_wsName : wsClean + L"/" + command.m_wsName;
  // The agent opens the file below the hub's root, which is mapped onto
  // the unit's root: the path must begin with the same mapped root.
  if (!pAgents || wsRoot.empty() || !mu::JoinOutsideRelativePath(mu::UnitPath(wsRoot), wsRelative, wsPath))
    return false;
  // The data packets go to the chain's monitors after this unit's channel.
  const uint32_t* pAfterFirst = iChain > 1 ? pIDs.get() + 1 : nullptr;
  // Declared outside the branches because both lookup and creation are given it, and pAgent, a
  // plain pointer, is used until the end of the method.
  CStickyScope scope;
  IUploadAgent* pAgent =
      pAgents->FindUploadAgentForChain(pContext, pAfterFirst, iChain - 1, command.m_iReceiveToken, scope);
  if (pAgent) {
    // A repeated request with the same token reaches the agent already at work and is handed to it
    // as a response, instead of starting a second one. The file and limits are then set again
    // below, as for a new agent.
    SMaintenanceMessage answered;
    answered.m_iReceiveToken = command.m_iReceiveToken;
    pAgent->HandleResponse(answered);
  } else {
    pAgent = pAgents->CreateUploadAgentForChain(1, pContext, pAfterFirst, iChain - 1, command.m_iReceiveToken, scope);
    if (!pAgent) {
      CXMLLogMessage::SendSevereText(m_pHub->GetLogger().Get(), IBaseLogger::Warning,
                                     L"Upload agent creation failure for device");
      return false;
    }
    // A device's file: its blocks carry the chain, so a server relays them.
    pAgent->SetDeviceID(command.m_iDeviceID);
  }
  // A refusal is told to the asker, which would otherwise ask again and
  // again for a file it never gets.
  const auto refuse = [pAgent] {
    // The error packet belongs to the file agent class, not the interface, hence the cast. Any
    // other agent just gets the false, which the lambda returns so that callers can return it
    // directly.
    if (auto* pFileAgent = dynamic_cast<CFileUploadAgent*>(pAgent)) pFileAgent->SendFileErrorPacket();
    return false;
  };
  if (!pAgent->Open(command.m_eStorageSource, wsPath)) {
    Warn(L"Send file could not be opened", {{L"Directory", command.m_wsDirectory}, {L"Filename", command.m_wsName}});
    return refuse();
  }
  // The limits must be accepted before the upload starts; if they are refused, StartUpload is not
  // called.
  if (!pAgent->SetUploadLimits(command.m_llPosition, command.m_llSize) || !pAgent->StartUpload()) return refuse();
  return true;
}

bool CRecordingFileCommands::DeleteRecording(const SCaptureDeviceCommand& command,
                                             CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("RFC::DR");
  std::wstring wsClean;
  if (!CleanRelativeDirectory(command.m_wsDirectory, wsClean)) {
    Warn(L"Delete recording invalid relative directory", {{L"Directory", command.m_wsDirectory}});
    return false;
  }
  if (!mu::IsValidNonPathFileName(command.m_wsName)) {
    Warn(L"Delete recording invalid file name", {{L"Filename", command.m_wsName}});
    return false;
  }
  const std::wstring wsRoot = CategoryRoot(command.m_eStorageSource);
  // Logged before the permission check and the deletion, so an attempt that is then refused or
  // fails is on record too.
  Warn(L"Delete Recording Manually", {{L"Directory", wsRoot + L"/" + wsClean}, {L"File", command.m_wsName}});
  if (pContext && command.IsServerIndexed() &&
      !IsLocalServerFileAccessAllowed(pContext, command.m_eStorageSource, command.m_wsDirectory, command.m_wsName,
                                      L"Delete File", DF_MODIFY_RECORDINGS, DAL_ACTIVE))
    return false;
  if (wsRoot.empty() || !CMediaRecorder::DeleteMediaFiles(mu::UnitPath(wsRoot), wsClean, command.m_wsName))
    return false;
  // The same command names the directory, so the list sent is the one the file was just removed
  // from.
  SendRecordingsList(command, pContext);
  return true;
}

bool CRecordingFileCommands::RenameRecording(const SCaptureDeviceCommand& command,
                                             CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("RFC::RR");
  std::wstring wsClean;
  if (!CleanRelativeDirectory(command.m_wsDirectory, wsClean)) {
    Warn(L"Rename recording invalid relative directory", {{L"Directory", command.m_wsDirectory}});
    return false;
  }
  if (!mu::IsValidNonPathFileName(command.m_wsName)) {
    Warn(L"Rename recording invalid file name", {{L"Filename", command.m_wsName}});
    return false;
  }
  // The new name is held to the same rule as the old one: a bare file name, so a rename can't move
  // the file to another directory.
  if (!mu::IsValidNonPathFileName(command.m_wsNewName)) {
    Warn(L"Rename recording invalid new file name", {{L"Filename", command.m_wsNewName}});
    return false;
  }
  if (pContext && command.IsServerIndexed() &&
      !IsLocalServerFileAccessAllowed(pContext, command.m_eStorageSource, command.m_wsDirectory, command.m_wsName,
                                      L"Rename File", DF_MODIFY_RECORDINGS, DAL_ACTIVE))
    return false;
  const std::wstring wsRoot = CategoryRoot(command.m_eStorageSource);
  if (wsRoot.empty() ||
      !CMediaRecorder::RenameMediaFiles(mu::UnitPath(wsRoot), wsClean, command.m_wsName, command.m_wsNewName))
    return false;
  SendRecordingsList(command, pContext);
  return true;
}

bool CRecordingFileCommands::DeleteDirectory(const SCaptureDeviceCommand& command,
                                             CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("RFC::DD");
  std::wstring wsClean;
  if (!CleanRelativeDirectory(command.m_wsDirectory, wsClean)) {
    Warn(L"Delete directory invalid relative directory", {{L"Directory", command.m_wsDirectory}});
    return false;
  }
  Warn(L"Delete Recording Directory Manually", {{L"Directory", command.m_wsDirectory}});
  // No single device is looked up for a directory; the asker's default access level is compared
  // with the level the command itself requires.
  if (pContext && command.IsServerIndexed() &&
      static_cast<int>(m_pHub->GetDefaultAccessLevel(pContext)) <
          static_cast<int>(command.GetRequiredAccessLevelForCommand())) {
    Warn(L"Delete directory permission denied", {{L"Directory", command.m_wsDirectory}});
    return false;
  }
  // The root itself is no directory to delete here.
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pHub->GetRecordersCollection();
  // An empty directory passed to RemoveAllFiles means the whole category, as DeleteAllRecordings
  // uses it, so it must be stopped here.
  if (wsClean.empty() || !pRecorders || !pRecorders->RemoveAllFiles(wsClean, command.m_eStorageSource)) return false;
  // The deleted directory can't be listed any more, so a copy of the command is pointed at its
  // parent: "a/b" lists "a", and "a" lists the root.
  SCaptureDeviceCommand parent = command;
  std::wstring wsName;
  mu::RemoveLastFolderNameSection(wsClean, wsName);
  mu::RemoveLastFolderSeparator(wsClean);
  parent.m_wsDirectory = wsClean;
  SendRecordingsList(parent, pContext);
  return true;
}

// The empty path stands for the root of the recording category; other categories are left alone.
// There is no asker here, so no list is sent.
bool CRecordingFileCommands::DeleteAllRecordings() {
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pHub->GetRecordersCollection();
  return pRecorders && pRecorders->RemoveAllFiles(std::wstring(), FTC_RECORDING);
}

bool CRecordingFileCommands::ExtractMediaSection(const SCaptureDeviceCommand& command,
                                                 CMessagingConnnectionContext*) {
  FUNC_STATE_ENTRY("RFC::EMS");
  std::wstring wsClean;
  if (!CleanRelativeDirectory(command.m_wsDirectory, wsClean)) return false;
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pHub->GetRecordersCollection();
  SMonitorMessage answer;
  // The collection gets a copy with the cleaned directory, so it never sees "." names or
  // backslashes. It also fills in the answer, which is sent only if the extraction call succeeds.
  SCaptureDeviceCommand checked = command;
  checked.m_wsDirectory = wsClean;
  if (!pRecorders || !pRecorders->ExtractMediaSection(checked, answer)) return false;
  (void)m_pHub->DistributeMonitorMessage(answer, kSendToChain);
  return true;
}
