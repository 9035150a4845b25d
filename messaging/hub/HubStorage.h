// IHubStorage: what the storage and file-transfer layers use of the hub:
// the recorders, playback and upload agents it holds, the folders each
// transfer category is served from, and its packet pool for the file
// blocks; with the commands and records role their checks need. The hub
// implements it.
#pragma once

#include <string>

#include "messaging/hub/HubCommandsAndRecords.h"
#include "messaging/hub/HubServices.h"
#include "records/SharedEnumerations.h"  // EFileTransferCategory
#include "transport/stream/StreamPacketsSupply.h"

class IHubStorage : public virtual IHubCommandsAndRecords {
 public:
  // The recorders collection, the playback agents and the upload agents
  // (empty when absent).
  virtual CStickyPtr<IMediaRecordersCollection> GetRecordersCollection() = 0;
  virtual CStickyPtr<IPlaybackAgentsCollection> GetPlaybackAgents() = 0;
  virtual CStickyPtr<IFileTransferAgents> GetUploadAgents() = 0;
  // Whether a local recorder writes the file now.
  virtual bool IsRecordingToFile(const wchar_t* wszDirectory, const wchar_t* wszFileName) = 0;
  // The folder a file-transfer category's files are served from, mapped
  // onto the unit root; empty when there is none.
  virtual std::wstring GetFileTransferCategoryRootDirectory(EFileTransferCategory eCategory) = 0;
  // The hub's packet pool as the file transfers' packet streams take from
  // it; no reference is taken for the caller.
  virtual IStreamPacketsSupply* GetPacketSupply() = 0;

 protected:
  ~IHubStorage() override = default;
};
