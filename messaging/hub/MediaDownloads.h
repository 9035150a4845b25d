// What the hub's download agents offer the layers above for whole
// recordings: a media download agent fetches every file of one recording of
// a device into the downloads area, skipping what is already there.
#pragma once

#include <cstdint>
#include <string>

#include "core/Sticky.h"
#include "records/SharedEnumerations.h"

// Hears the end (whatever the reason) and the progress of the agent's
// current recording, on the thread that moves the transfer.
class IMediaDownloadOwner {
 public:
  virtual void HandleMediaDownloadEnd() = 0;
  virtual void HandleMediaDownloadProgress(uint64_t ullDone, uint64_t ullTotal) = 0;

 protected:
  ~IMediaDownloadOwner() = default;
};

class IMediaDownload : public virtual ISticky {
 public:
  virtual void SetRecordingRequest(int iDeviceID, EStorageHostType eHostType, EFileTransferCategory eCategory,
                                   const std::wstring& wsDirectory, const std::wstring& wsName) = 0;
  // "YYYY/MM/DD hh:mm:ss" times given to the finished files.
  virtual void SetRecordingTimes(const std::wstring& wsStart, const std::wstring& wsEnd) = 0;
  // True when a transfer started: its end comes through the owner.
  [[nodiscard]] virtual bool StartRecordingDownload() = 0;
  // Ends a transfer in progress; once it returns the owner hears nothing
  // more and no call of it is still running.
  virtual void StopRecordingDownload() = 0;

 protected:
  ~IMediaDownload() override = default;
};

// Where the downloads go: the root mapped onto the unit root, and whether
// each device has a folder of its own there.
struct SMediaDownloadsArea {
  std::wstring m_wsRoot;
  bool m_bSeparateDeviceFolders = false;
};

class IMediaDownloadAgents {
 public:
  // A new agent with one reference in the result; null when none can be made.
  virtual CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(const SMediaDownloadsArea& area,
                                                              IMediaDownloadOwner* pOwner) = 0;

 protected:
  ~IMediaDownloadAgents() = default;
};
