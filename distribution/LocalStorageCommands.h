// CLocalStorageCommands: the hub's storage commands beyond starting and
// stopping recordings, by command type: the recordings list and the file
// commands (CRecordingFileCommands), the playback commands (the hub's
// playback agents), and the look at the recordings storage behind the
// hub's storage state (CStorageStateAnalysis).
//
// Runs on the local-storage thread, one command at a time.
#pragma once

#include <memory>

#include "core/Sticky.h"
#include "distribution/RecordingFileCommands.h"
#include "distribution/StorageStateAnalysis.h"
#include "messaging/hub/HubServices.h"

class CLocalStorageCommands : public ILocalStorageCommands {
 public:
  // pHub: kept, not owned (it holds this object and outlives it); the
  // analysis is this object's. Made through AutoDeleteThreadObjectImpl.
  CLocalStorageCommands(IHubStorage* pHub, std::unique_ptr<CStorageStateAnalysis> pAnalysis);

  void ExecuteLocalStorageCommand(const SCaptureDeviceCommand& command,
                                  CMessagingConnnectionContext* pContext) override;
  EStorageFunctionalState AnalyzeStorageFunctionalState(unsigned long long& ullTotal) override;

  CRecordingFileCommands& FileCommands() { return m_FileCommands; }

 private:
  IHubStorage* const m_pHub;
  CRecordingFileCommands m_FileCommands;
  std::unique_ptr<CStorageStateAnalysis> m_pAnalysis;
};

// The hub's storage commands on the real file system, one reference for
// the hub.
ILocalStorageCommands* CreateHubLocalStorageCommands(IHubStorage* pHub);
