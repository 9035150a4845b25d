// IHubResources: what the administration's resource-limit and report pages
// change and read of the hub: the binary packets pool and the share of it
// one connection may hold, the input threads, the schedulers and the
// plain-text state reports, the running file transfers. Each call locks what it touches itself.
#pragma once

#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/hub/HubBase.h"
#include "messaging/hub/HubServices.h"
#include "records/SharedEnumerations.h"
#include "transport/SocketTrafficListener.h"

class IHubResources : public virtual IHubBase {
 public:
  // The most packets in use at once since the pool was made.
  virtual int GetBinaryPacketsPeakUsageCount() = 0;
  // The size the pool was last given, and the change (the pool is rebuilt
  // under its lock; below 1 changes nothing).
  virtual int GetBinaryPacketsPoolSize() const = 0;
  virtual void SetBinaryPacketsPoolSize(int iSize) = 0;
  // Taken only below the configured pool size; the old limit stays else.
  virtual int GetConnectionPacketsPoolSize() const = 0;
  virtual void SetConnectionPacketsPoolSize(int iSize) = 0;
  virtual int GetNumInputThreads() const = 0;
  // The number of threads started, and of threads stopped (joined).
  virtual int StartInputThreads(ISocketTrafficListener* pListener, int iCount) = 0;
  virtual int StopInputThreads() = 0;
  // The sending context's scheduler and index; null without a sending
  // thread. No reference is taken for the caller.
  virtual IScheduler* GetSendingScheduler(int& iIndex) = 0;
  using IHubBase::GetSendingScheduler;
  // The main scheduler (null before the resources exist).
  virtual IScheduler* GetScheduler() = 0;
  // The folder a file-transfer category's files are served from; empty
  // when there is none.
  virtual std::wstring GetFileTransferCategoryRootDirectory(EFileTransferCategory eCategory) = 0;
  // A referenced copy of the software updates map (empty when the unit
  // offers none).
  virtual CStickyPtr<ISoftwareUpdates> GetSoftwareUpdates() = 0;
  // A referenced copy of the unit's events history (empty when none).
  virtual CStickyPtr<IRecordingHistory> GetEventsHistory() = 0;
  // The running file uploads and downloads: without an array the number of
  // them, else up to iMax rows copied (0 without transfer agents).
  virtual int GetFileUploadsSummary(SFileUploadEntry* pRows, int iMax) = 0;
  virtual int GetFileDownloadsSummary(SFileDownloadEntry* pRows, int iMax) = 0;
  // Text reports into the buffer (always terminated); the bytes written.
  virtual int ReportConnectionsState(char* szBuffer, int iSize) = 0;
  virtual int ReportRecordingState(char* szBuffer, int iSize) = 0;

 protected:
  ~IHubResources() override = default;
};
