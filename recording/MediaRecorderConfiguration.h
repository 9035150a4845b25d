// The recording and storage settings of the unit ("vrx:MediaRecorderConfig"):
// where recordings and downloads go, when files are cut, which recordings
// start by themselves, the containers, a remote file system to record onto
// and the encryption of media files. It also owns the folder layout of the
// storage areas: an optional folder per device, then dated folders, such as
// "Device 12/2014/03 March/15".
//
// A plain value: its owner serialises access.
#pragma once

#include <string>

#include "core/TimeComponents.h"
#include "core/XmlDocument.h"
#include "records/SharedEnumerations.h"

// Containers of recorded media.
enum EMediaFileFormat : int {
  MFF_ANY = 0,
  MFF_RAW = 1,
  MFF_FLV = 2,
  MFF_AVI = 3,
  MFF_MP4 = 4,
  MFF_WAV = 5,
};
extern const SXMLEnumText g_MediaFileFormatEnums[6];

// Kinds of storage the unit can mount and record onto.
enum ERemoteFileSystemType : int {
  RFST_NONE = 0,
  RFST_SMB = 1,
  RFST_NFS = 2,
  RFST_USB = 3,
};
extern const SXMLEnumText g_RemoteFileSystemTypeEnums[4];

// A network or USB file system to record onto ("vrx:RemoteFileSystem").
struct SRemoteFileSystem {
  ERemoteFileSystemType m_eType = RFST_NONE;
  std::wstring m_wsAddress;
  std::wstring m_wsUserName;
  std::wstring m_wsPassword;

  void Reset() { *this = SRemoteFileSystem(); }
  // Address, user name and password travel only with a type other than
  // None; an unknown type text leaves the type as it was.
  bool SyncXML(CEasyXMLNode& xnRemote, bool bWrite);
};

// Encryption of media files ("vrx:Encryption"); files are encrypted only
// when enabled with a key.
struct SFileEncryption {
  bool m_bEnable = false;
  std::wstring m_wsKey;

  void Reset() { *this = SFileEncryption(); }
  bool IsActive() const { return m_bEnable && !m_wsKey.empty(); }
  // The key travels only while enabled: written only then, read only when
  // the element says enabled.
  bool SyncXML(CEasyXMLNode& xnEncryption, bool bWrite);
};

class CMediaRecorderConfiguration : public IXMLAble {
 public:
  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  CMediaRecorderConfiguration() noexcept;
  CMediaRecorderConfiguration(CMediaRecorderConfiguration const&);
  CMediaRecorderConfiguration& operator=(CMediaRecorderConfiguration const&);
  virtual ~CMediaRecorderConfiguration();

  // Every field back to its default.
  void Reset() { *this = CMediaRecorderConfiguration(); }
  // The size at which the unit's own recordings are cut on a new or
  // restored unit: a power cut then costs at most one file.
  static constexpr long long DEFAULT_LOCAL_FILE_SIZE_SPLIT = 50000000;
  // What a new or restored unit starts with (the other fields keep theirs).
  void SetDefaultSoftwareSettings() { m_llFileSizeSplitThreshold = DEFAULT_LOCAL_FILE_SIZE_SPLIT; }

  // ---- XML ----
  // Appends "vrx:MediaRecorderConfig" to the parent and writes into it.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads from the given "vrx:MediaRecorderConfig"; a missing element or
  // attribute, an unknown enumeration text and a root that is not a safe
  // absolute path leave their field as it was.
  bool FromXML(CEasyXMLNode& xnNode) override;
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override { return XMT_MEDIA_RECORDER_CONFIGURATION; }
  bool SyncXML(CEasyXMLNode& xnConfig, bool bWrite);

  // ---- Storage areas ----
  // The configured root of the area: the downloads root for the downloads
  // area when it is set, else the recordings root. Empty: no storage.
  std::wstring GetRootDir(EFileTransferCategory eCategory) const;
  // A downloads root that is set and differs from the recordings root.
  bool HasSeparateDownloadsDirectory() const;
  // "Device <id>/" when the area keeps a folder per device and the ID is
  // above 0, else empty.
  void GetDeviceRecordingsPrefixFolder(int iDeviceID, std::wstring& wsFolder) const;
  void GetDeviceDownloadsPrefixFolder(int iDeviceID, std::wstring& wsFolder) const;
  // The recordings form for the recordings area, the downloads form for the
  // downloads area; wsFolder is not touched for other areas.
  void GetDevicePrefixFolder(int iDeviceID, EFileTransferCategory eCategory, std::wstring& wsFolder) const;
  // The folder of a file made at the time: wsRelative is the device folder
  // and the date ("Device 12/2014/03 March/15"), wsFull the area's root
  // mapped onto the unit's root, a separator and wsRelative. False, with
  // both untouched, when the area has no root.
  bool GetDirectoryForTime(EFileTransferCategory eCategory, mu::STimeComponents const& tc, int iDeviceID,
                           std::wstring& wsRelative, std::wstring& wsFull) const;
  // GetDirectoryForTime, then creates every missing level of the full folder.
  bool CreateDirectoryForNewFile(EFileTransferCategory eCategory, mu::STimeComponents const& tc, int iDeviceID,
                                 std::wstring& wsRelative, std::wstring& wsFull) const;

  // A storage root from outside: empty (no storage) or an absolute path
  // whose names pass the core checks of outside paths.
  static bool IsAcceptableRoot(std::wstring const& wsRoot);

  // ---- Fields ----
  std::wstring m_wsRootDirectory;           // recordings area; empty: none
  std::wstring m_wsDownloadsRootDirectory;  // empty: the recordings root
  long long m_llFileSizeSplitThreshold = 0;  // bytes; 0: never cut by size
  int m_iRecordingEventTime = 60;            // seconds after an event ends
  int m_iBufferSize = 0;                     // bytes of the shared ring; 0: none
  int m_iFileTimeSplitThreshold = 0;         // seconds; 0: never cut by time
  bool m_bEnableFileSystemOptimizations = false;
  bool m_bVerifyWrites = false;
  bool m_bRecordIfMotionDetected = true;
  bool m_bDeleteOldFiles = true;
  bool m_bSignFiles = false;
  bool m_bRecordLocations = true;
  bool m_bRecordVideoOnAlarm = false;
  bool m_bRecordAudioOnAlarm = false;
  bool m_bRecordEvents = true;
  bool m_bUseNamesInFiles = false;
  bool m_bRecordMediaTraffic = false;
  bool m_bSeparateDeviceFolders = false;
  bool m_bSeparateDownloadsDeviceFolders = false;
  EMediaFileFormat m_eAudioFileFormat = MFF_RAW;
  EMediaFileFormat m_eVideoFileFormat = MFF_RAW;
  EMediaFileFormat m_eAudioVideoFileFormat = MFF_FLV;
  SRemoteFileSystem m_RemoteFileSystem;
  SFileEncryption m_Encryption;

 private:
  static void GetDeviceFolder(int iDeviceID, bool bSeparate, std::wstring& wsFolder);
};
