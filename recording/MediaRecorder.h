// CMediaRecorder: one recording — the media of one device from at most one
// video and one audio channel — written into a chain of media files, each
// with its ".mif" index and ".mfd" description. A file is cut when the
// configured size or duration is passed, at the next clean point of the
// video (the packet carrying the parameter sets in front of a key frame).
// Video reaches the container writer through a stitcher, audio directly.
//
// The static members work on a stored recording as a group of files by its
// directory and base name: its status and extension from the description,
// renaming and deleting it with its companions, parsing base names, telling
// which device and permission a stored file belongs to, and cutting a time
// section out of it (MediaSection.cpp). Directories named from outside are
// a storage root plus a checked relative path, opened name by name
// (CRootedDirectory).
//
// Threads: packets come on the local-storage thread; status updates,
// configuration changes, close requests and disconnections come from the
// recording control's other threads. One lock per recorder serialises them.
// The identity (device, channels, recording ID, reasons) is atomic, so the
// control can match packets without waiting for a write in progress.
// Created as AutoDeleteThreadObjectImpl<CMediaRecorder>.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TimeComponents.h"
#include "media/MediaPacket.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/SharedEnumerations.h"
#include "records/MonitorMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecorderServices.h"
#include "recording/writers/FileFormatStreamWriter.h"
#include "recording/writers/MediaPacketsStitcher.h"

class CEasyXML;
class CRootedDirectory;

// A stored recording's status as its description and index give it.
struct SMediaFileStatus {
  EMediaFileType m_eType = MFT_UNDEFINED;
  std::wstring m_wsStartTime;  // "YYYY/MM/DD hh:mm:ss"
  std::wstring m_wsEndTime;
  int m_iDuration = 0;  // seconds; written only when computed
  std::wstring m_wsExtension;
  int m_iDeviceID = 0;
  int m_iVideoChannel = -1;
  int m_iAudioChannel = -1;
  bool m_bLocalDevice = false;
  // A cut left the file unfinished and it could not be completed.
  bool m_bDamaged = false;
};

// What the completion of the files left open under a recordings root did.
struct SOpenFilesCompletion {
  int iCompleted = 0;
  int iDamaged = 0;
};

class CMediaRecorder : public virtual ISticky {
 public:
  // Reason bits of m_uiReasonFlags.
  enum ERecordingReason : unsigned int {
    RR_MANUAL = 1,
    RR_MOTION = 2,
    RR_INPUT_ALARM = 4,
    RR_MEDIA_TRAFFIC = 8,
    RR_GEOFENCE = 16,
    RR_ALL = 31,
  };
  // The longest base name a recorder makes.
  static constexpr int MAX_BASE_NAME = 119;

  CMediaRecorder();
  ~CMediaRecorder() override;
  CMediaRecorder(const CMediaRecorder&) = delete;
  CMediaRecorder& operator=(const CMediaRecorder&) = delete;

  // ---- Set-up by the recording control ----
  void SetConfiguration(CMediaRecorderConfiguration* pConfiguration) EXCLUDES(m_mtxRecorder);
  // Runs fn with the recorder's lock held, so that the configuration it
  // reads under that lock may change meanwhile (the control's change).
  void RunWithRecorderLocked(const std::function<void()>& fn) EXCLUDES(m_mtxRecorder);
  // A reference on the new hub, then the old one released.
  void SetProtocolManagement(IRecorderHub* pHub) EXCLUDES(m_mtxRecorder);
  void SetRecordingID(int iID) { m_iRecordingID = iID; }
  int GetRecordingID() const { return m_iRecordingID; }
  void SetDeviceID(int iID) { m_iDeviceID = iID; }
  int GetDeviceID() const { return m_iDeviceID; }
  void SetVideoChannel(int iChannel) { m_iVideoChannel = iChannel; }
  void SetAudioChannel(int iChannel) { m_iAudioChannel = iChannel; }
  int GetVideoChannel() const { return m_iVideoChannel; }
  int GetAudioChannel() const { return m_iAudioChannel; }
  void SetLocalDevice(bool bLocal) EXCLUDES(m_mtxRecorder);
  bool IsLocalDevice() const EXCLUDES(m_mtxRecorder);
  void SetOnline(bool bOnline) EXCLUDES(m_mtxRecorder);
  void SetChannelsOpened(bool bOpened) { m_bChannelsOpened = bOpened; }
  bool AreChannelsOpened() const { return m_bChannelsOpened; }

  // ORs the bits in; true when the flags changed.
  bool SetRecordingReasons(unsigned int uReasons);
  // Clears the bits; true when one of them was set.
  bool UnsetRecordingReasons(unsigned int uReasons);
  unsigned int GetRecordingReasons() const { return m_uiReasonFlags; }

  // ---- Packets ----
  bool IsPacketForThisRecorder(const SMediaPacket& packet) const;
  // -1: no file could be made or the writer failed; 0: not taken or the file
  // did not grow; else the bytes by which the media file grew.
  int HandleMediaPacket(const SMediaPacket& packet) EXCLUDES(m_mtxRecorder);
  bool IsPrevFileCloseRecommended(const SMediaPacket& packet) const EXCLUDES(m_mtxRecorder);

  // ---- Files ----
  // bFinal: no new file is made until the configuration is applied again
  // (the unit ends, or its storage is about to be formatted).
  void CloseInternalFiles(bool bFinal = false) EXCLUDES(m_mtxRecorder);
  // Closes at the next clean point instead of at once.
  void SetClosePending() EXCLUDES(m_mtxRecorder);
  void Close() EXCLUDES(m_mtxRecorder);
  void HandleDeviceDisconnection() EXCLUDES(m_mtxRecorder);
  void HandleConfigurationChange() EXCLUDES(m_mtxRecorder);
  void HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status) EXCLUDES(m_mtxRecorder);
  bool FlushFiles() EXCLUDES(m_mtxRecorder);
  bool IsCreateFailed() const EXCLUDES(m_mtxRecorder);
  void ClearCreateFailed() EXCLUDES(m_mtxRecorder);
  // The directory is relative to the recordings root.
  bool IsWritingFile(const std::wstring& wsDirectory, const std::wstring& wsFileName) const EXCLUDES(m_mtxRecorder);
  // Copies of the current file's names (empty without a file).
  std::wstring GetFilePathBase() const EXCLUDES(m_mtxRecorder);
  std::wstring GetFileDirectory() const EXCLUDES(m_mtxRecorder);
  std::wstring GetMediaFileName() const EXCLUDES(m_mtxRecorder);
  int ReportState(char* szBuffer, int iSize) const EXCLUDES(m_mtxRecorder);

  // Writer factory: null for Any, for unknown values and for the containers
  // this unit has no writer for yet.
  static CFileFormatStreamWriter* CreateFileFormatWriterObject(EMediaFileFormat eFormat);

  // ---- Stored recordings (MediaFileDescription.cpp) ----
  // The status of the recording wsBaseName in the directory.
  static bool GetMediaFileStatus(const CRootedDirectory& directory, const std::wstring& wsBaseName,
                                 SMediaFileStatus& status);
  // The same by base path (directory, separator, base name): the unit's own
  // paths.
  static bool GetMediaFileStatus(const std::wstring& wsBasePath, SMediaFileStatus& status);
  // The description of wsBaseName in the directory, read whole (at most
  // 1 MiB, no link followed); false when it is missing or no XML.
  static bool LoadMediaFileDescription(const CRootedDirectory& directory, const std::wstring& wsBaseName,
                                       CEasyXML& xml);
  // The description's extension, only when it is "." plus letters and
  // digits; false otherwise.
  static bool GetMediaFileExtension(const CRootedDirectory& directory, const std::wstring& wsBaseName,
                                    std::wstring& wsExtension);
  static bool GetMediaFileExtension(const std::wstring& wsBasePath, std::wstring& wsExtension);
  static bool GetMediaInformationFromBaseFileName(const std::wstring& wsBaseName, int& iHour, int& iMinute,
                                                  int& iSecond, int& iDeviceID, int& iChannelIndex);
  // wsDirectory is relative to wsRoot (a storage root mapped onto the
  // unit's root); names carry no separator.
  static bool RenameMediaFiles(const std::wstring& wsRoot, const std::wstring& wsDirectory,
                               const std::wstring& wsOldBaseName, const std::wstring& wsNewBaseName);
  static bool DeleteMediaFiles(const std::wstring& wsRoot, const std::wstring& wsDirectory,
                               const std::wstring& wsName);
  // The device a stored file belongs to and the feature that guards it: a
  // log or motion image by its name (device 0 when the name has none), a
  // recording's file by its description; false when it cannot tell.
  static bool GetFileAssociatedDeviceAndFeatures(const std::wstring& wsPath, int& iDeviceID,
                                                 EDeviceFeature& eFeature);
  // The folders below a recordings root that may hold recordings.
  static constexpr int MAX_RECORDING_FOLDER_DEPTH = 6;
  // Completes every MP4 file a kill or a power cut left open under the
  // recordings root (the unit's path of it), except those fnBusy names
  // (directory relative to the root, media file name) as being written;
  // one that cannot be completed keeps its record as base + ".damaged" and
  // reads as damaged from then on.
  static SOpenFilesCompletion CompleteFilesLeftOpen(
      const std::wstring& wsRoot, const std::function<bool(const std::wstring&, const std::wstring&)>& fnBusy);

  // ---- Sections (MediaSection.cpp) ----
  // Cuts the asked section out of a stored recording into new files beside
  // it and fills the answer (26 "New Media Section" or 27 "Media Section
  // Not Found"); false, with nothing to send, when no directory to search
  // can be formed.
  static bool ExtractMediaSection(const SCaptureDeviceCommand& command,
                                  const CMediaRecorderConfiguration& configuration, SMonitorMessage& answer);

 private:
  int HandleMediaPacket_Unprotected(const SMediaPacket& packet) REQUIRES(m_mtxRecorder);
  bool IsPrevFileCloseRecommended_Unprotected(const SMediaPacket& packet) const REQUIRES(m_mtxRecorder);
  bool IsCutDue_Unprotected(const SMediaPacket& packet) REQUIRES(m_mtxRecorder);
  // False when the video packet must be skipped after a lost packet.
  bool FollowVideoSequence_Unprotected(const SMediaPacket& packet) REQUIRES(m_mtxRecorder);
  void CloseInternalFiles_Unprotected() REQUIRES(m_mtxRecorder);
  enum ECreateResult { CFR_CREATED, CFR_FAILED, CFR_NAME_TAKEN };
  [[nodiscard]] ECreateResult CreateFile_Unprotected() REQUIRES(m_mtxRecorder);
  void GetTargetFileExtension_Unprotected(std::wstring& wsExtension) REQUIRES(m_mtxRecorder);
  void MakeBaseName_Unprotected(const mu::STimeComponents& tc, int iChannelNumber, std::wstring& wsBaseName)
      REQUIRES(m_mtxRecorder);
  bool CreateMediaFileDescription_Unprotected(const std::wstring& wsPath, const std::wstring& wsExtension,
                                              const mu::STimeComponents& tc) REQUIRES(m_mtxRecorder);
  EMediaStreamDestination GetVideoDestination_Unprotected() const REQUIRES(m_mtxRecorder);

  mutable CMutualExclusion m_mtxRecorder;
  std::atomic<unsigned int> m_uiReasonFlags{0};
  std::atomic<int> m_iRecordingID{-1};
  std::atomic<int> m_iDeviceID{-1};
  std::atomic<int> m_iAudioChannel{-1};
  std::atomic<int> m_iVideoChannel{-1};
  std::atomic<bool> m_bChannelsOpened{false};
  uint32_t m_dwVideoFlagsSeen GUARDED_BY(m_mtxRecorder) = 0;
  bool m_bOnline GUARDED_BY(m_mtxRecorder) = false;
  bool m_bPacketWritten GUARDED_BY(m_mtxRecorder) = false;
  bool m_bCreateFailed GUARDED_BY(m_mtxRecorder) = false;
  bool m_bClosePending GUARDED_BY(m_mtxRecorder) = false;
  bool m_bFilesEnded GUARDED_BY(m_mtxRecorder) = false;
  bool m_bLocalDevice GUARDED_BY(m_mtxRecorder) = false;
  // The last video packet number taken, and whether video waits for a key
  // frame after a lost packet.
  bool m_bVideoSequenceKnown GUARDED_BY(m_mtxRecorder) = false;
  bool m_bSkippingVideo GUARDED_BY(m_mtxRecorder) = false;
  int32_t m_iLastVideoPacketNumber GUARDED_BY(m_mtxRecorder) = 0;
  EMediaFileFormat m_eFileFormat GUARDED_BY(m_mtxRecorder) = MFF_ANY;
  // When the current file was made: names carry the second, so a file cut
  // within the same second would take the current file's name.
  mu::STimeComponents m_tcFileCreated GUARDED_BY(m_mtxRecorder);
  uint64_t m_ullFileBytes GUARDED_BY(m_mtxRecorder) = 0;
  std::wstring m_wstrFilePathBase GUARDED_BY(m_mtxRecorder);
  std::wstring m_wstrFileDirectory GUARDED_BY(m_mtxRecorder);
  std::wstring m_wstrFileExtension GUARDED_BY(m_mtxRecorder);
  std::wstring m_wstrMediaFileName GUARDED_BY(m_mtxRecorder);
  std::wstring m_wstrIndexFileName GUARDED_BY(m_mtxRecorder);
  CStickyPtr<CFileFormatStreamWriter> m_pWriter GUARDED_BY(m_mtxRecorder);
  std::unique_ptr<CMediaPacketsStitcher> m_pStitcher GUARDED_BY(m_mtxRecorder);
  CMediaRecorderConfiguration* m_pConfiguration GUARDED_BY(m_mtxRecorder) = nullptr;
  CStickyPtr<IRecorderHub> m_pProtocolManagement GUARDED_BY(m_mtxRecorder);
  CCaptureDeviceConfiguration m_DeviceConfiguration GUARDED_BY(m_mtxRecorder);
  CCaptureDeviceStatus m_DeviceStatus GUARDED_BY(m_mtxRecorder);
  CCaptureDeviceRules m_DeviceRules GUARDED_BY(m_mtxRecorder);
};
