// What the media writer and its queues use of the layers around them,
// declared here so that media/ depends on none of them: the messaging hub's
// local distribution and storage scheduler, the board's capture device, the
// local recorder configuration (as far as the storage preparation reads and
// writes it) and the packet splitter of the remote broadcast. The device
// application implements them over the real objects; tests implement them
// directly.
#pragma once

#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"
#include "media/MediaPacket.h"

class IHubMediaDistribution;

// Kinds of storage the recording storage preparation can mount, numbered as
// the recorder configuration numbers them.
enum ERecordingStorageType : int {
  RST_NONE = 0,  // internal storage
  RST_SMB = 1,
  RST_NFS = 2,
  RST_USB = 3,
};

// The remote file system of the local recorder configuration.
struct SRecordingRemoteFileSystem {
  ERecordingStorageType m_eType = RST_NONE;
  std::wstring m_wsAddress;   // NFS "host:/dir", SMB "//host/share/..." (either slash)
  std::wstring m_wsUserName;  // SMB only
  std::wstring m_wsPassword;  // SMB only; never logged
};

// The local recorder configuration as the storage preparation sees it. Its
// implementation guards the configuration it stands for: both calls come
// from the "Local Media Recording" thread.
class IRecordingStorageConfiguration {
 public:
  // A copy of the remote file system settings.
  virtual SRecordingRemoteFileSystem GetRemoteFileSystem() = 0;
  // Makes the fixed path (for example "/media/sda1/vrx/Recordings/") the
  // root of the recordings.
  virtual void SetRecordingRootDirectory(const std::wstring& wsFixedPath) = 0;

 protected:
  ~IRecordingStorageConfiguration() = default;
};

// The messaging hub as the media writer uses it. Each queue holds a
// reference from Init until Terminate.
class IMediaWriterHub : public virtual ISticky {
 public:
  // Hands a local packet to its media stream and the local recorders; false
  // while the hub terminates or when the packet's stream does not exist.
  virtual bool DistributeLocalDeviceMedia(const SMediaPacket& packet) = 0;
  // The longest output-queue delay, in microseconds, among the connections
  // that receive the packet's stream; 0 when there is none.
  virtual unsigned long long GetMediaPacketLongestRemoteQueueDelayMicroseconds(
      const SMediaPacket& packet) = 0;
  // The local-storage scheduler (the main one when none exists); no
  // reference is given.
  virtual IScheduler* GetLocalStorageScheduler() = 0;
  // The local recorder configuration; null when there is none.
  virtual IRecordingStorageConfiguration* GetLocalRecorderConfigPtr() = 0;
  // Flushes every file of the local recorders.
  virtual void FlushLocalRecordings() = 0;
  // The hub itself, the splitter's source of binary packets (null in tests).
  virtual IHubMediaDistribution* GetMediaDistribution() = 0;

 protected:
  ~IMediaWriterHub() override = default;
};

// The board's capture device as the media writer uses it. It owns the
// writer, so it outlives the writer's threads' use of it (Terminate).
class IMediaWriterDevice {
 public:
  // The sending scheduler, run by "Remote Media Broadcast"; iIndex receives
  // the index of the sending context. Null when there is none.
  virtual IScheduler* GetSendingScheduler(int& iIndex) = 0;
  // The numbers of video and audio channels of the device's configuration.
  virtual void GetMediaChannelCounts(int& iVideoChannels, int& iAudioChannels) = 0;
  // The local recording configuration changed (its root directory).
  virtual void HandleLocalRecordingConfigChange() = 0;
  // Whether recordable storage exists; announced when it first does.
  virtual void SetRecordableStorageExistence(bool bExists) = 0;

 protected:
  ~IMediaWriterDevice() = default;
};

// The receiver of a splitter's transport reports. Both calls may come on
// any thread.
class IMediaPacketTransportHandler {
 public:
  // Every binary packet of the media packet has gone; its payload may go.
  virtual void HandlePacketTransportDone(SMediaPacket* pPacket, int iStatus) = 0;
  // One fragment has gone.
  virtual void HandlePacketFragmentTransportDone() = 0;

 protected:
  ~IMediaPacketTransportHandler() = default;
};

// Statuses of a splitter's distribution; any other value is a failure.
enum EMediaDistributionStatus : int {
  MDS_QUEUED = 4,  // queued and handled
  MDS_BUSY = 5,    // queued, a transport is under way
};

// The packet splitter of the remote broadcast (media distribution): it cuts
// media packets into binary packets for the server and monitor connections.
// It uses a packet's payload where it lies until it reports the packet's
// transport done.
class IMediaPacketsSplitter : public virtual ISticky {
 public:
  virtual void SetTextLogger(ITextLogger* pLogger) = 0;
  // Largest payload of one binary packet, whether to wait for each
  // fragment's transport, the second mode flag and the source of binary
  // packets.
  virtual void Initialize(int iMaxPacketDataSize, bool bWaitForFragmentTransport, bool bSecondMode,
                          IHubMediaDistribution* pHub) = 0;
  // Queue limits in packets: audio, ordinary video, key-frame video.
  virtual void SetLimits(int iAudio, int iVideo, int iKeyFrameVideo) = 0;
  virtual void SetNumberOfVideoChannels(int iChannels) = 0;
  virtual void SetNumberOfAudioChannels(int iChannels) = 0;
  virtual void SetMaxPacketDataSize(int iBytes) = 0;
  // Not counted; null removes it.
  virtual void SetTransportHandler(IMediaPacketTransportHandler* pHandler) = 0;
  // Queues the packet and starts cutting it when no transport is under way;
  // an EMediaDistributionStatus on success.
  virtual int DivideAndDistributeMediaPacket(SMediaPacket* pPacket) = 0;
  // Sends the next binary packets when no transport is under way.
  virtual int ContinueDistribution() = 0;
  // Empties its queues after the packet in transport.
  virtual void EmptyQueueGracefully() = 0;
  virtual void GetVideoQueueSize(int& iPackets, int& iBytes) = 0;
  virtual void GetAudioQueueSize(int& iPackets, int& iBytes) = 0;
  // Bytes it dropped since the last call; the counter is zeroed.
  virtual long long GetAndResetDroppedPacketsSize() = 0;
  // Whether a transport is under way.
  virtual bool IsSending() = 0;
  // Its diagnostics text; returns the length.
  virtual int ResourcesReport(char* szBuffer, int iSize) = 0;

 protected:
  ~IMediaPacketsSplitter() override = default;
};
