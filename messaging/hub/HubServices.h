// What the messaging hub uses of the subsystems above it: recording (the
// recorders, the playback agents, the locations and events histories, the
// device location map), media distribution and file transfer (the streaming
// map, the upload and download agents, the remote file publishers), the web
// and streaming front (the guest monitor channels, the web extensions set,
// the session cookies), software upgrade (the software updates map), server
// administration (the whois map) and the push-messaging connections.
//
// Those layers implement these interfaces; the device application hands the
// hub one IHubServicesFactory before InitializeResources, and the hub asks
// it for each object there (a null answer leaves that part out: the hub's
// forwarders then answer 0, false or null). Every object is reference
// counted; the hub holds one reference on each and releases it when it is
// destroyed. Each interface holds only what the hub calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/XmlDocument.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "messaging/connection/HubInterfaces.h"  // IConnectionLeaveListener
#include "messaging/connection/packets/MediaPacket.h"
#include "records/LocationPacket.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderStatus.h"
#include "records/SharedEnumerations.h"
#include "records/MonitorMessage.h"  // EStorageFunctionalState
#include "messaging/hub/MediaDownloads.h"

class CAccessPermissionTables;
class CCaptureDeviceChannelsMap;
class INetworkConnectionsProvider;
class CMessagingConnnectionContext;
struct SMediaPacketTimeID;
class IHubBase;
class IHubCommandsAndRecords;
class IHubStorage;
class IHubServerLookup;
class IHubMediaDistribution;
class IHubWebAndChannels;
class IMonitorHandler;
class IHasCaptureDeviceInformation;

// The key of a live stream: the device, the kind of its channel and the
// channel's index, ordered field by field.
struct SStreamSource {
  int32_t m_iDeviceID = 0;
  ESourceChannelType m_eChannelType = SCT_UNDEFINED;  // 1 video, 2 audio
  int32_t m_iChannelIndex = 0;

  void FromMediaPacket(const SMediaPacket& media) {
    m_iDeviceID = media.iDeviceID;
    m_eChannelType = media.eChannelType;
    m_iChannelIndex = media.iChannel;
  }
  bool operator<(const SStreamSource& other) const {
    if (m_iDeviceID != other.m_iDeviceID) return m_iDeviceID < other.m_iDeviceID;
    if (m_eChannelType != other.m_eChannelType) return m_eChannelType < other.m_eChannelType;
    return m_iChannelIndex < other.m_iChannelIndex;
  }
  bool operator==(const SStreamSource& other) const {
    return !(*this < other) && !(other < *this);
  }
};

// ---- Recording (subsystem 9) ------------------------------------------------------

// The local recorders. Also a local monitor (GetMonitorHandler), which the
// hub registers with its monitor handlers.
class IMediaRecordersCollection : public virtual ISticky {
 public:
  virtual IMonitorHandler* GetMonitorHandler() = 0;
  virtual void SetMessagingProtocol(IHubStorage* pHub) = 0;
  virtual void SetXMLLogger(IXMLLogger* pLogger) = 0;
  // Closes the open recording files; the recorders go on in new files
  // unless bFinal, after which they make none until the recording
  // configuration is applied again.
  virtual void CloseAllInternalFiles(bool bFinal) = 0;
  virtual void FlushAllFiles() = 0;
  virtual void StopAllRecordings() = 0;
  // The recorders' configuration back to its defaults.
  virtual void ResetConfiguration() = 0;
  // The local recording configuration changed: the recorders apply it.
  virtual void HandleConfigurationChange() {}
  virtual int ReportState(char* szBuffer, int iSize) = 0;
  virtual bool IsWritingFile(const wchar_t* wszDirectory, const wchar_t* wszFileName) = 0;
  virtual bool GetStatus(SMediaRecorderStatus& status) = 0;
  virtual void StartRecordersFromSavedStatus(const SMediaRecorderStatus& status) = 0;
  // Whether the local recorder configuration records device events
  // ("vrx:RecordEvents").
  virtual bool IsRecordingEvents() = 0;
  // Whether it records device locations ("vrx:RecordLocations").
  virtual bool IsRecordingLocations() { return false; }
  // Removes the oldest recordings while the storage is short of room (a
  // downloaded block was just written).
  virtual void RemoveOldFiles() {}
  // The configured root of a transfer category's files (recordings and
  // downloads; a fixed path of the unit, before mapping); empty: none.
  virtual std::wstring GetRootDirectory(EFileTransferCategory /*eCategory*/) { return std::wstring(); }
  virtual void SetRecordingBuffer() = 0;
  virtual void ReleaseAllResources() = 0;
  // This unit records remote devices (told to peers in "Ready").
  virtual bool AllowToRecordRemoteDevices() = 0;
  // The local recorder configuration keeps downloads in a folder of their own.
  virtual bool HasSeparateDownloadsDirectory() = 0;
  // It keeps each device's recordings in a folder of the device's own
  // ("vrx:SeparateDeviceFolders"): each device then has its own events history.
  virtual bool HasSeparateDeviceFolders() { return false; }

  // ---- Streams the command routing starts and ends ----
  // Whether the local recorder configuration records the media traffic of
  // every stream ("vrx:RecordMediaTraffic").
  virtual bool IsRecordingMediaTraffic() { return false; }
  // Starts or extends a recording of the "Start Recording" command's
  // channels for the reasons given (bit 8: media traffic); the recorder's
  // identity, or -1 when none was made.
  virtual int SetupRecorder(const SCaptureDeviceCommand& /*command*/, unsigned int /*uReasons*/) {
    return -1;
  }
  // Takes the reasons given off the recording iRecordingID, which stops
  // once none is left; false when no such recording runs.
  virtual bool StopRecording(int /*iRecordingID*/, bool /*bReport*/, unsigned int /*uReasons*/) {
    return false;
  }
  // Whether a recording of the device's video or audio channel runs here;
  // iRecordingID its identity, -1 when none; uReasons its reason flags.
  virtual bool GetChannelRecordingStatus(int /*iDeviceID*/, ESourceChannelType /*eType*/, int /*iChannel*/,
                                         int& iRecordingID, unsigned int& uReasons) {
    iRecordingID = -1;
    uReasons = 0;
    return false;
  }
  // A stream lost a target: its media-traffic recording stops when only
  // the recorders' own target is left.
  virtual void StopUnnecessaryMediaTrafficRecording(const SStreamSource& /*source*/) {}

  // ---- Stored files the storage commands change ----
  // Deletes the tree at the relative directory below the category's root
  // (the directory itself included); false when it could not go.
  virtual bool RemoveAllFiles(const std::wstring& /*wsRelativeDirectory*/, EFileTransferCategory /*eCategory*/) {
    return false;
  }
  // Cuts the asked section of a stored recording and fills the answer;
  // false, nothing to send, when it could not even search.
  virtual bool ExtractMediaSection(const SCaptureDeviceCommand& /*command*/, SMonitorMessage& /*answer*/) {
    return false;
  }

 protected:
  ~IMediaRecordersCollection() override = default;
};

// The agents that play recordings back to peers.
class IPlaybackAgentsCollection : public virtual ISticky {
 public:
  virtual void SetMessagingProtocol(IHubStorage* pHub) = 0;
  virtual void SetMaxPacketDataSize(int iBytes) = 0;
  virtual void SetLogger(IXMLLogger* pLogger) = 0;
  virtual void ReleaseAllResources() = 0;
  // Runs one playback command of the storage thread (pContext: the
  // connection it came over, or null); false when it was refused.
  virtual bool HandlePlaybackCommand(const SCaptureDeviceCommand& /*command*/,
                                     CMessagingConnnectionContext* /*pContext*/) {
    return false;
  }

 protected:
  ~IPlaybackAgentsCollection() override = default;
};

// The latest locations of every device.
class IDeviceLocationMap : public virtual ISticky {
 public:
  // False when the device has no location (or no speed can be given).
  virtual bool FindDeviceLocation(int iDeviceID, SLocationPacket& location) = 0;
  virtual bool FindDeviceSpeed(int iDeviceID, double& dSpeed) = 0;
  // Stores the device's latest location; false when the map held none of
  // the device before.
  virtual bool SetDeviceLocation(const SLocationPacket& /*location*/) { return true; }
  // Appends the summary of the newest fixes the requester may see (the
  // connection, or the tables' public levels without one) to the parent;
  // a map that keeps no fixes appends nothing.
  virtual void ToXML(IHubCommandsAndRecords* /*pHub*/, CMessagingConnnectionContext* /*pContext*/,
                     const CAccessPermissionTables* /*pTables*/, CEasyXMLNode& /*xnParent*/) {}

 protected:
  ~IDeviceLocationMap() override = default;
};

// A daily history file (locations or events).
class IRecordingHistory : public virtual ISticky {
 public:
  virtual void CloseFiles() = 0;
  // Adds the event; bWriteNow asks for it in the daily file at once.
  virtual void LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow) = 0;
  // Adds the location; bWriteNow asks for it in the daily file at once.
  // The number of entries waiting in memory, -1 when that list is full.
  virtual int LogLocation(const SLocationPacket& /*location*/, bool /*bWriteNow*/) { return 0; }
  // The local recording configuration changed (folders, limits).
  virtual void HandleConfigurationChange() = 0;
  // Writes the entries kept in memory to the daily files.
  virtual void WriteMemoryEntriesToFiles() = 0;
  // A device's own history: the device whose folder and file it writes
  // (given once, right after the history is made for that device).
  virtual void SetDeviceID(int /*iDeviceID*/) {}
  // The entries kept in memory as the latest events page shows them (0 and
  // false where the history keeps none; false for an index out of range).
  virtual int GetKeptEventsCount() { return 0; }
  virtual bool GetKeptEvent(int /*iIndex*/, int& /*iSequenceNumber*/, std::wstring& /*wsTime*/,
                            std::wstring& /*wsType*/, std::wstring& /*wsDevice*/, std::wstring& /*wsIndex*/,
                            std::wstring& /*wsValue*/, std::wstring& /*wsComment*/) {
    return false;
  }
  // The folder the history's file is written in (empty where it has none).
  virtual std::wstring GetFolder() { return std::wstring(); }

 protected:
  ~IRecordingHistory() override = default;
};

// ---- Media distribution and file transfer (subsystem 10) --------------------------
// The storage commands the local-storage thread runs for the hub beyond
// starting and stopping recordings (the hub's own recorders do those):
// recordings lists, renames and deletions, file contents, playbacks and
// media sections; and the look at the recordings storage the hub's
// functional state comes from.
class ILocalStorageCommands : public virtual ISticky {
 public:
  // Runs one storage command (pContext: the connection it came over, held
  // by the caller for the call; null for this unit's own). Commands of
  // other types are left alone.
  virtual void ExecuteLocalStorageCommand(const SCaptureDeviceCommand& command,
                                          CMessagingConnnectionContext* pContext) = 0;
  // The recordings storage as found now (never fails: every problem is one
  // of the states); ullTotal the size of its file system, 0 when unread.
  virtual EStorageFunctionalState AnalyzeStorageFunctionalState(unsigned long long& ullTotal) = 0;

 protected:
  ~ILocalStorageCommands() override = default;
};


// The kinds of a stream's target.
enum EStreamTargetType : int {
  STT_UNDEFINED = 0,
  STT_MESSAGING_PEER = 1,  // a monitor channel, by its monitor ID
  STT_GUEST_MONITOR = 2,   // a guest monitor channel, by its channel ID
};

// One target of a stream. Type 0 (STT_UNDEFINED) stands for this unit's
// local monitors (the recorders among them).
struct SStreamTarget {
  EStreamTargetType m_eType = STT_UNDEFINED;
  uint32_t m_dwID = 0;
};
using CStreamTargetsVector = std::vector<SStreamTarget>;

struct SBinaryPacketFields;

// The live stream of one source. It keeps a remote device's media for
// resending and releases it in serial order to the local monitors and guest
// monitors (through the hub's DistributeSequentiallyRequestedDeviceMedia);
// the hub's reserved packets and resend job reach its resend store.
class IMediaStream : public virtual ISticky {
 public:
  // Takes a media packet of the stream (pContext: the connection it came
  // over; null for this unit's own media). True when the stream keeps the
  // packet for resending: it then gives it back to the pool itself.
  virtual bool Update(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                      CMessagingConnnectionContext* pContext) = 0;
  // This unit's own fragment along a route the hub resolved: as Update
  // without a connection, with the packet's key in the reserved map made
  // from the route, so a fragment costs no lookup of its device.
  virtual bool UpdateOwnFragment(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                                 const SMediaPacketTimeID& key) {
    (void)key;
    return Update(media, pPacket, nullptr);
  }
  // This unit's own media on the local-recording side.
  virtual void UpdateLocal(const SMediaPacket& media) = 0;
  // A copy of the targets.
  virtual void GetTargets(CStreamTargetsVector& vTargets) = 0;
  // The hub takes a kept packet back: the stream drops it from its resend
  // store (takes the stream's lock; may call the hub's
  // FreeDeviceMediaPacketFromReservedMap).
  virtual void RemovePacketFromMap(uint32_t dwSerialIndex) = 0;
  // The hub took a kept packet back from its reserved map for a new holder,
  // which writes it only once this returns: the stream drops the serial's
  // entry only while it still holds that very packet, and reads it no more.
  virtual void RemoveTakenPacket(uint32_t dwSerialIndex, const SBinaryPacketFields* pPacket) {
    (void)pPacket;
    RemovePacketFromMap(dwSerialIndex);
  }
  // Whether the streaming map has let the stream go: media for it go nowhere.
  virtual bool IsReleased() { return false; }
  // Resends kept packets from the first serial over the context; the number
  // resent.
  virtual int SendStoredPackets(uint32_t dwFirst, uint32_t dwCount,
                                CMessagingConnnectionContext* pContext) = 0;

  // ---- What the command routing asks of a stream ----
  // The targets the destination's encoder serves: the peers and guests for
  // Broadcast, the local ones for Recording, 0 for any other.
  virtual int GetNumEncoderTargets(EMediaStreamDestination /*eDestination*/) { return 0; }
  // Keeps the identity of the recorder that records the stream's traffic.
  virtual void SetMediaTrafficRecorderID(int /*iRecorderID*/) {}

 protected:
  ~IMediaStream() override = default;
};

// The live streams by source.
class IStreamingMap : public virtual ISticky {
 public:
  // The stream of the source, held by the scope; null without one.
  virtual IMediaStream* GetMediaStream(const SStreamSource& source, CStickyScope& scope) = 0;
  // The hub took a kept packet of the source back: the stream holding it
  // drops it (IMediaStream::RemoveTakenPacket), also one that has left the
  // map but not yet given its kept packets back. False when no stream of
  // the source could be told.
  virtual bool RemoveTakenPacket(const SStreamSource& source, uint32_t dwSerial,
                                 const SBinaryPacketFields* pPacket) {
    CStickyScope scope;
    IMediaStream* pStream = GetMediaStream(source, scope);
    if (!pStream) return false;
    pStream->RemoveTakenPacket(dwSerial, pPacket);
    return true;
  }
  virtual void HandlePeriodComplete() = 0;
  virtual int ReportState(char* szBuffer, int iSize) = 0;
  virtual int GetDeviceLastFrameStartCountSummary(int iDeviceID) = 0;
  // Drops the streams of the device the status no longer enables and, with
  // bRequest, asks the device (over its default context) for the others.
  virtual void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status,
                                        CCaptureDeviceChannelsMap* pDevices, bool bRequest) = 0;
  // Drops every stream of the device.
  virtual void DisconnectDevice(int iDeviceID) = 0;
  // Removes the target from every stream; the sources left without any
  // target are appended to vOrphans (the caller stops them).
  virtual void Disconnect(EStreamTargetType eType, uint32_t dwTargetID,
                          std::vector<SStreamSource>& vOrphans) = 0;
  // A device event: a channel it disables loses its stream.
  virtual void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) = 0;
  // The targets of the source's stream by kind: local recordings, messaging
  // peers and guest monitors; false, the counts untouched, without a stream.
  virtual bool CountTargets(const SStreamSource& source, int& iRecording, int& iPeers,
                            int& iGuests) = 0;
  // The three resend counts of the source's stream; with bAdapt the stream
  // adapts its resend window. False, the counts untouched, without a stream.
  virtual bool GetResendingStats(const SStreamSource& source, unsigned int& uFirst,
                                 unsigned int& uSecond, unsigned int& uThird, bool bAdapt) = 0;
  // The sources of the device's streams.
  virtual void GetDeviceStreamSources(int /*iDeviceID*/, std::vector<SStreamSource>& /*vSources*/) {}

  // ---- Viewers the command routing adds and removes ----
  // Adds the target to the source's stream, made when missing; the stream,
  // held by the scope, or null when the map keeps no streams. bNewStream:
  // the stream was made or had no target before; bFirstOfDestination: the
  // target's destination (Recording for this unit's own target, Broadcast
  // for the others) had none.
  virtual IMediaStream* Connect(const SStreamSource& /*source*/, const SStreamTarget& /*target*/,
                                bool& bNewStream, bool& bFirstOfDestination,
                                CStickyScope& /*scope*/) {
    bNewStream = false;
    bFirstOfDestination = false;
    return nullptr;
  }
  // Removes the target from the source's stream. bNotRequired: the stream
  // has no target left (it leaves the map) or there was none;
  // bDestinationEmptied: the target's destination has no target left.
  virtual void Disconnect(const SStreamSource& /*source*/, const SStreamTarget& /*target*/,
                          bool& bNotRequired, bool& bDestinationEmptied) {
    bNotRequired = true;
    bDestinationEmptied = false;
  }
  // Copies the destination's MP4 decoder configuration of the source's
  // stream into the block; its size, 0 without a stream or before the
  // stream has one (a map that keeps no streams never has one).
  virtual int GetMP4StreamHeader(const SStreamSource& /*source*/, EMediaStreamDestination /*eDestination*/,
                                 CMemBlockPtr& /*block*/) {
    return 0;
  }
  // The stream's codec headers to a target that joined it (nothing without
  // a stream or without headers yet).
  virtual void SendStreamHeadersToTarget(const SStreamSource& /*source*/,
                                         const SStreamTarget& /*target*/) {}

 protected:
  ~IStreamingMap() override = default;
};

struct SMaintenanceMessage;

// Takes the bytes of a file that a download agent receives.
class IDownloadWriter : public virtual ISticky {
 public:
  // False ends the download.
  virtual bool Write(const void* pData, int iLength) = 0;
  // bComplete: every announced byte arrived.
  virtual void Finish(bool bComplete) = 0;

 protected:
  ~IDownloadWriter() override = default;
};

// The software installer: takes an update file a server offers and checks
// it before installing it.
class ISoftwareInstaller : public virtual ISticky {
 public:
  // A writer (referenced in scope) for the announced file; null refuses it.
  virtual IDownloadWriter* GetWriter(const std::wstring& wsFileName, long long llSize,
                                     CStickyScope& scope) = 0;

 protected:
  ~ISoftwareInstaller() override = default;
};

// One upload: a file of this unit sent to the peer that asked for it.
class IUploadAgent : public virtual ISticky {
 public:
  // The peer's next request, the answer to the last block sent.
  virtual void HandleResponse(const SMaintenanceMessage& message) = 0;
  // wsPath: the checked path of the file under the category's root.
  // The device whose file goes out: its blocks then travel as a device's
  // (relayed file data, blocks-sent and error packets with the chain).
  virtual void SetDeviceID(int /*iDeviceID*/) {}
  virtual bool Open(EFileTransferCategory eCategory, const std::wstring& wsPath) = 0;
  virtual bool SetUploadLimits(long long llOffset, long long llSize) = 0;
  virtual bool StartUpload() = 0;
  // The web reply it writes has room again (an upload bound to a device web
  // command); nothing for other uploads.
  virtual void ContinueWriteReliableBuffer() {}

 protected:
  ~IUploadAgent() override = default;
};

// One download: a file a peer sends to this unit.
class IDownloadAgent : public virtual ISticky {
 public:
  virtual int GetDeviceID() = 0;
  virtual bool IsOnContext(CMessagingConnnectionContext* pContext) = 0;
  virtual bool StartDownload() = 0;
  // A received block at that offset of the file.
  virtual void HandleDownloadedBlock(uint64_t /*ullOffset*/, const void* /*pData*/, int /*iLength*/) {}
  // The peer's count of blocks sent (packet types 23 and 24).
  virtual void HandleBlocksSent(const SBinaryPacketFields& /*packet*/) {}
  virtual void SetDownloadSize(uint64_t /*ullSize*/) {}
  // Every block of the file arrived.
  virtual bool IsDone() { return false; }

 protected:
  ~IDownloadAgent() override = default;
};

// What a new download is made of.
struct SDownloadRequest {
  CMessagingConnnectionContext* m_pContext = nullptr;
  int m_iRequestKind = 0;  // 2: a software update
  std::wstring m_wsDirectory;
  std::wstring m_wsFileName;
  long long m_llSize = 0;
  IDownloadWriter* m_pWriter = nullptr;
  ISoftwareInstaller* m_pInstaller = nullptr;
};

// One row of the running uploads (rates are of the last summary period;
// the idle time is in microseconds).
struct SFileUploadEntry {
  std::string m_sPeerAddress;
  std::string m_sState;
  std::wstring m_wsPath;
  double m_dPortionDone = 0;
  int32_t m_iPeriodBytes = 0;
  int32_t m_iPeriodItems = 0;
  int64_t m_llTotalBytes = 0;
  int64_t m_llTotalItems = 0;
  uint64_t m_ullMaxIdleTime = 0;
};

// One row of the running downloads (device ID 0: the source is no device).
struct SFileDownloadEntry {
  std::string m_sPeerAddress;
  std::wstring m_wsPath;
  int m_iDeviceID = 0;
  int32_t m_iPeriodBytes = 0;
  int32_t m_iPeriodItems = 0;
  int64_t m_llTotalBytes = 0;
  int64_t m_llTotalItems = 0;
  double m_dPortionDone = 0;
};

// The file upload agents or the file download agents.
class IFileTransferAgents : public virtual ISticky {
 public:
  virtual void SetLogger(IXMLLogger* pLogger) = 0;
  virtual void SetMaxPacketDataSize(int iBytes) = 0;
  virtual void HandleSummaryPeriodComplete() = 0;
  virtual void HandleConnectionTermination(CMessagingConnnectionContext* pContext) = 0;
  // Slows down or restores the transfers; true when something changed.
  virtual bool ReduceSpeed(bool bStrongly) = 0;
  virtual bool RestoreSpeed(bool bFully) = 0;
  virtual void ReleaseAllResources() = 0;
  // The running transfers' rows, copied: without an array the number of
  // transfers, else up to iMax rows (0 where the collection has none of
  // that kind).
  virtual int GetFileUploadsSummary(SFileUploadEntry* /*pRows*/, int /*iMax*/) { return 0; }
  virtual int GetFileDownloadsSummary(SFileDownloadEntry* /*pRows*/, int /*iMax*/) { return 0; }

  // ---- Upload agents (null where the collection holds downloads) ----
  // The folder the files of that category are served from; empty: none.
  virtual std::wstring GetCategoryRoot(EFileTransferCategory /*eCategory*/) { return std::wstring(); }
  // The agent of the context with that receive token, referenced in scope.
  virtual IUploadAgent* FindUploadAgent(CMessagingConnnectionContext* /*pContext*/,
                                        int /*iReceiveToken*/, CStickyScope& /*scope*/) {
    return nullptr;
  }
  // A new agent of that protocol for the context and token; null when none
  // can be made.
  virtual IUploadAgent* CreateUploadAgent(int /*iProtocol*/,
                                          CMessagingConnnectionContext* /*pContext*/,
                                          int /*iReceiveToken*/, CStickyScope& /*scope*/) {
    return nullptr;
  }

  // The same for an upload whose data packets go to a monitors chain (the
  // monitors after this unit's own channel); without chains they are the
  // calls above.
  virtual IUploadAgent* FindUploadAgentForChain(CMessagingConnnectionContext* pContext, const uint32_t* /*pIDs*/,
                                                int /*iCount*/, int iReceiveToken, CStickyScope& scope) {
    return FindUploadAgent(pContext, iReceiveToken, scope);
  }
  virtual IUploadAgent* CreateUploadAgentForChain(int iProtocol, CMessagingConnnectionContext* pContext,
                                                  const uint32_t* /*pIDs*/, int /*iCount*/, int iReceiveToken,
                                                  CStickyScope& scope) {
    return CreateUploadAgent(iProtocol, pContext, iReceiveToken, scope);
  }

  // ---- Download agents (null where the collection holds uploads) ----
  virtual IDownloadAgent* CreateDownloadAgent(const SDownloadRequest& /*request*/,
                                              CStickyScope& /*scope*/) {
    return nullptr;
  }
  virtual IDownloadAgent* GetDownloadAgent(int /*iReceiveToken*/, CStickyScope& /*scope*/) {
    return nullptr;
  }
  // A peer's request, acknowledge or multiple acknowledge of file blocks
  // (packet types 33, 37, 55) for an upload of the context.
  virtual void HandleFileBlocksReceivedPacket(const SBinaryPacketFields& /*packet*/,
                                              CMessagingConnnectionContext* /*pContext*/) {}
  virtual void CloseDownloadAgent(IDownloadAgent* /*pAgent*/, int /*iReason*/) {}
  // The makers of media download agents (null where the collection has none).
  virtual IMediaDownloadAgents* GetMediaDownloadAgents() { return nullptr; }

 protected:
  ~IFileTransferAgents() override = default;
};

// The caller of a publishing of this unit's bytes, told of its end.
class IFilePublisherCB {
 public:
  virtual void FilePublished(void* pCallbackData, const std::wstring& wsLink) = 0;
  virtual void FileNotPublished(void* pCallbackData, int iError) = 0;

 protected:
  ~IFilePublisherCB() = default;
};

// File publishing: this unit's bytes made a link, and the peers' requests
// and answers.
class IRemoteFilePublishers : public virtual ISticky {
 public:
  virtual void HandleContextDisconnection(CMessagingConnnectionContext* pContext) = 0;
  // Publishes iLength bytes as wsFileName for the device: stored here when
  // the unit has an address of its own, else sent to its server. The
  // callback hears the end, possibly before this returns. True when the
  // file was published or went to the server; false when it failed (the
  // callback heard the error) or could not be sent (the callback is not
  // called).
  virtual bool PublishFile(int /*iDeviceID*/, const std::wstring& /*wsFileName*/, const void* /*pData*/,
                           int /*iLength*/, IFilePublisherCB* /*pCallback*/, void* /*pCallbackData*/) {
    return false;
  }
  // The publishings of the callback that wait for a server's answer go
  // untold; once this returns the callback is not called (its owner goes).
  virtual void ForgetCallback(IFilePublisherCB* /*pCallback*/) {}
  // "Publish File": publishes the file for the peer of the context.
  virtual bool PublishFile(CMessagingConnnectionContext* /*pContext*/,
                           const SMaintenanceMessage& /*message*/) {
    return false;
  }
  // "File Published": a peer's answer to a publishing of this unit.
  virtual void HandleMaintenanceMessage(CMessagingConnnectionContext* /*pContext*/,
                                        const SMaintenanceMessage& /*message*/) {}

 protected:
  ~IRemoteFilePublishers() override = default;
};

// ---- Web and streaming front (subsystem 11) ---------------------------------------

// The guest monitor channels (RTP/RTCP and RTMP viewers).
class IGuestMonitorChannels : public virtual ISticky {
 public:
  // Flushes the sending buffer of the guest channel with that ID; false
  // when there is no such channel.
  virtual bool FlushSendingBuffer(uint32_t dwChannelID) = 0;
  virtual void ReleaseAllChannels() = 0;
  virtual int ReportState(char* szBuffer, int iSize) = 0;
  // A guest viewer that connected to this unit left: its channel goes.
  virtual void RemoveChannel(uint32_t dwChannelID) = 0;
  // A connection this unit opened to the channel's server ended: the
  // channel's attached count (and, when bStreaming, its streaming count)
  // drops by one and the channel lets the context go. False when there is
  // no such channel; else the counts left.
  virtual bool ReleaseConnectionContext(uint32_t dwChannelID, CMessagingConnnectionContext* pContext,
                                        bool bStreaming, int& iAttachedLeft,
                                        int& iStreamingLeft) = 0;
  // The media of the stream to its guest monitor targets (those of
  // vTargets of type STT_GUEST_MONITOR).
  virtual void DistributeMedia(const SMediaPacket& /*media*/, IMediaStream* /*pStream*/,
                               const CStreamTargetsVector& /*vTargets*/) {}

 protected:
  ~IGuestMonitorChannels() override = default;
};

// The registered web extensions, as the connections' events reach them.
// It hears of every context that leaves the hub's connections set (its
// ClientDisconnected), outgoing ones included.
class IWebServerExtensionsSet : public virtual ISticky, public IConnectionLeaveListener {
 public:
  virtual void ContinueWriteReliableBuffer(CMessagingConnnectionContext* pContext) = 0;

 protected:
  ~IWebServerExtensionsSet() override = default;
};

// The web sessions; their expiry jobs run on the hub's main scheduler.
class IUserSessionCookies : public virtual ISticky {
 public:
  virtual void RemoveTasks(IScheduler* pScheduler) = 0;

 protected:
  ~IUserSessionCookies() override = default;
};

// ---- Software upgrade (subsystem 14) and administration (subsystem 16) ------------

// One update file of the map: the newest file of an application type and
// platform type in the updates folder.
struct SSoftwareUpdateFileEntry {
  int m_iApplicationType = 0;  // EVRXApplicationType
  int m_iPlatformType = 0;     // EHWSWPlatformType
  int32_t m_iVersion = 0;      // four bytes, most significant first
  std::wstring m_wsFileName;   // inside the updates folder
  long long m_llFileSize = 0;
};

// The software updates this unit offers to its peers.
class ISoftwareUpdates : public virtual ISticky {
 public:
  // The update that fits a peer of that application type, platform and
  // version; false when none does.
  virtual bool FindUpdate(int iApplicationType, int iPlatform, uint32_t dwVersion,
                          std::wstring& wsFolder, std::wstring& wsName, long long& llSize) = 0;
  virtual void ResetConfiguration() = 0;
  virtual void Rebuild() = 0;
  // The configured folder of the update files (the root of file transfer
  // category 2); empty when none is set.
  virtual std::wstring GetRootFolder() = 0;
  // The administration's view: whether updates are offered, the folder
  // (the map is not rebuilt by either change), and the entries (without
  // rows: their number; with rows: up to iCount copied, and how many were).
  virtual bool IsEnabled() { return false; }
  virtual void SetEnabled(bool /*bEnabled*/) {}
  virtual void SetRootFolder(const std::wstring& /*wsFolder*/) {}
  virtual int GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* /*pRows*/, int /*iCount*/) { return 0; }
  // The configuration as "vrx:SoftwareUpdatesConfig" appended to the
  // parent, and read back from that element.
  virtual bool ConfigurationToXML(CEasyXMLNode& /*xnParent*/) { return false; }
  virtual bool ConfigurationFromXML(CEasyXMLNode& /*xnConfig*/) { return false; }

 protected:
  ~ISoftwareUpdates() override = default;
};

// The whois information of peer addresses.
class IAddressInformation : public virtual ISticky {
 public:
  enum ELookupState : int { LookupPending = 0, LookupDone = 2, LookupFailed = 3 };
  // What is known of the address after waiting up to iWaitMs (0: not at
  // all); the texts are set only when the answer is LookupDone. The first
  // call for an address starts its lookup.
  virtual ELookupState LookupAddress(const std::string& sAddress, int iWaitMs, std::string& sOrganisation,
                                     std::string& sCountry) = 0;
  // The address's connection ended: its lookup is forgotten. True when it
  // was known.
  virtual bool EraseAddress(const std::string& sAddress) = 0;

 protected:
  ~IAddressInformation() override = default;
};

// ---- Push messaging ---------------------------------------------------------------

// One row of the push-messaging statistics: a client (one application)
// and its counters since its ready connection was last lost.
struct SFCMClientStatisticEntry {
  std::string sAppName;
  std::string sState;  // the client's protocol state text
  int iSent = 0;
  int iAcks = 0;
  int iNacks = 0;
  int iReceipts = 0;
  int iUpstream = 0;
  int iLostConnections = 0;
  int iControls = 0;
};

// Where the push-messaging clients report what mobile devices send.
class IFCMAppCallback {
 public:
  // An upstream data message of the device (application, token).
  virtual void FCM_MessageFromDevice(const char* szAppName, const char* szToken,
                                     const void* pData, int iLength) = 0;
  // The service could not deliver to the device.
  virtual void FCM_DeviceUnreachable(const char* szAppName, const char* szToken) = 0;

 protected:
  ~IFCMAppCallback() = default;
};

// The push-messaging clients, one per application.
class IPushMessagingConnections : public virtual ISticky {
 public:
  virtual void SetLogger(IXMLLogger* pLogger) = 0;
  virtual void DisconnectAll() = 0;
  // Registers an application's server parameters (sender ID, server key).
  virtual void RegisterAppServerEntry(const char* szAppName, long long llSenderID,
                                      const char* szServerKey) = 0;
  // Starts the application's client when it has none; false without its
  // parameters or when the start failed.
  virtual bool Connect(INetworkConnectionsProvider* pProvider, const char* szAppName) = 0;
  // Sends or queues one data message for a device of the application.
  virtual bool EnqueueDataMessage(const char* szAppName, const char* szToken, const void* pData,
                                  int iLength) = 0;
  // With no rows (or iMax <= 0) the number of clients; else the rows filled.
  virtual int GetStatistics(SFCMClientStatisticEntry* pRows, int iMax) = 0;

 protected:
  ~IPushMessagingConnections() override = default;
};

// ---- Guest devices ------------------------------------------------------------------

// The server administration's guest devices, looked up by hardware ID (a
// tracker's IMEI). Set on the hub when the administration loads its data.
class IHasGuestDeviceInformation : public virtual ISticky {
 public:
  // The guest device's records held by the scope, or null for an unknown ID.
  virtual IHasCaptureDeviceInformation* GetGuestDeviceInformation(const char* szHardwareID,
                                                                  CStickyScope& scope) = 0;

 protected:
  ~IHasGuestDeviceInformation() override = default;
};

// Makes the objects above for one hub, in its InitializeResources (the
// hub is given so that an object can keep it or its faces). Each
// answer is a new object with one reference for the hub to keep, or null
// when the unit has no such part.
class IHubServicesFactory {
 public:
  virtual IMediaRecordersCollection* CreateRecordersCollection(IHubStorage* /*pHub*/) { return nullptr; }
  virtual IPlaybackAgentsCollection* CreatePlaybackAgents(IHubStorage* /*pHub*/) { return nullptr; }
  virtual IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage* /*pHub*/) {
    return nullptr;
  }
  virtual IRecordingHistory* CreateLocationsHistory(IHubStorage* /*pHub*/) { return nullptr; }
  virtual IRecordingHistory* CreateEventsHistory(IHubStorage* /*pHub*/) { return nullptr; }
  virtual IStreamingMap* CreateStreamingMap(IHubMediaDistribution* /*pHub*/) { return nullptr; }
  virtual IFileTransferAgents* CreateUploadAgents(IHubStorage* /*pHub*/) { return nullptr; }
  virtual IFileTransferAgents* CreateDownloadAgents(IHubStorage* /*pHub*/) { return nullptr; }
  virtual IRemoteFilePublishers* CreateRemoteFilePublishers(IHubStorage* /*pHub*/,
                                                            IHubServerLookup* /*pServers*/) {
    return nullptr;
  }
  virtual IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels* /*pHub*/) { return nullptr; }
  virtual IWebServerExtensionsSet* CreateWebServerExtensionsSet(IHubWebAndChannels* /*pHub*/) { return nullptr; }
  virtual IUserSessionCookies* CreateUserSessionCookies(IHubWebAndChannels* /*pHub*/) { return nullptr; }
  virtual ISoftwareUpdates* CreateSoftwareUpdates(IHubBase* /*pHub*/) { return nullptr; }
  virtual IAddressInformation* CreateAddressInformation(IHubBase* /*pHub*/) { return nullptr; }
  virtual ILocalStorageCommands* CreateLocalStorageCommands(IHubStorage* /*pHub*/) {
    return nullptr;
  }
  // The hub's own push-messaging connections (PushMessagingConnections.cpp).
  virtual IPushMessagingConnections* CreatePushMessagingConnections(IHubWebAndChannels* pHub);

 protected:
  ~IHubServicesFactory() = default;
};
