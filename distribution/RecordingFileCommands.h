// CRecordingFileCommands: the recordings list and the file commands peers
// send about this unit's stored files (list, rename, delete a recording,
// delete a directory, send a file's content, cut a media section).
//
// Every name and folder from a peer is checked before it reaches the
// storage: a relative directory may not start with a separator, hold an
// empty name or "..", and its "." names are dropped; a file name is one
// name. Folders are then opened name by name below the category's root
// without following links (CRootedDirectory).
//
// Runs on the local-storage thread, one command at a time; the hub's own
// locks are taken inside the hub calls.
#pragma once

#include <string>
#include <vector>

#include "core/RootedDirectory.h"
#include "messaging/hub/HubServices.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"

class IHubStorage;
class CMessagingConnnectionContext;

class CRecordingFileCommands {
 public:
  // pHub: kept, not owned; it outlives these commands.
  explicit CRecordingFileCommands(IHubStorage* pHub) : m_pHub(pHub) {}

  // The relative directory a peer may name, and the same without its "."
  // names ('/' between the others, no separator at either end).
  static bool IsAcceptedRelativeDirectory(const std::wstring& wsDirectory);
  static bool CleanRelativeDirectory(const std::wstring& wsDirectory, std::wstring& wsClean);

  // Builds the list of the command's directory (false, nothing sent, when
  // the directory is refused or cannot be listed) and, with bSend, hands it
  // to the hub for the monitors chain.
  bool BuildRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext,
                           SMonitorMessage& message);
  void SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext);
  bool SendDeviceFileContent(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext);
  bool DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext);
  bool RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext);
  bool DeleteDirectory(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext);
  bool DeleteAllRecordings();
  bool ExtractMediaSection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext);
  bool IsLocalServerFileAccessAllowed(CMessagingConnnectionContext* pContext, EFileTransferCategory eCategory,
                                      const std::wstring& wsDirectory, const std::wstring& wsName,
                                      const wchar_t* wszAction, EDeviceFeature eFeature, EDeviceAccessLevel eLevel);

 private:
  IHubStorage* const m_pHub;

  // The category's configured root (a fixed path of the unit); empty: none.
  std::wstring CategoryRoot(EFileTransferCategory eCategory);
  void Warn(const wchar_t* wszText, const std::vector<std::pair<const wchar_t*, std::wstring>>& vParams);
};
