// IHubStorage: what the storage and file-transfer layers use of the hub:
// the recorders, playback and upload agents it holds, the folders each
// transfer category is served from, and its packet pool for the file
// blocks; the storage state, the recording status told to the monitors,
// the streams' MP4 headers the recorders write, playback packets sent along
// their chain; with the commands and records role their checks need. The
// hub implements it.
#pragma once

#include <string>

#include "core/MemBlock.h"
#include "messaging/hub/HubCommandsAndRecords.h"
#include "messaging/hub/HubPacketSupply.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/MonitorHandlers.h"  // IMessagingHub
#include "records/SharedEnumerations.h"  // EFileTransferCategory
#include "transport/stream/StreamPacketsSupply.h"

class IHubStorage : public virtual IHubCommandsAndRecords, public virtual IHubPacketSupply {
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
  // The hub as the local monitors and the events history read it; no
  // reference is taken for the caller.
  virtual IMessagingHub* GetMessagingHub() = 0;

  // The storage of the local recordings as last analysed, and a changed
  // state stored, logged and told to the local capture-device handlers.
  virtual EStorageFunctionalState GetStorageFunctionalState() const = 0;
  virtual void SetStorageFunctionalState(EStorageFunctionalState eState) = 0;
  // The local device's recording status to the monitors.
  virtual void DistributeLocalDeviceRecordingStatusToMonitors(bool bRecording) = 0;
  // Recording for a source of a local device, broadcast for any other.
  virtual EMediaStreamDestination GetMediaStreamDestinationForLocalRecording(const SStreamSource& source) = 0;
  // Copies the destination's MP4 header of the source's stream into the
  // block; its size, 0 while there is none (bAvailable: see the hub).
  virtual int RequestMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination eDestination,
                                     CMemBlockPtr& block, bool& bAvailable) = 0;
  // A playback packet to the monitor that asked (bReturnPacket: the caller
  // keeps the packet).
  virtual bool SendPlaybackPacketAlongChain(SBinaryPacketFields* pPacket, bool& bReturnPacket) = 0;
  // Closes the local recorders' files; queues "recording config changed"
  // on the local-storage scheduler.
  virtual void CloseAllFiles() = 0;
  virtual void HandleLocalRecordingConfigChange() = 0;

 protected:
  ~IHubStorage() override = default;
};
