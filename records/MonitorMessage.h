// The monitor message: everything devices, servers and monitors tell each
// other that is neither a device command nor a status (notices, stream
// headers, file lists, playback replies, setting changes, dynamic ports,
// time synchronisation, storage conditions, routing statistics, the traffic
// of port-forwarded clients). One record serves all 35 types; the type
// chooses which members travel. Element "vrx:MonitorCommand", message type
// 10, with an optional block of bytes after the XML text.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/AccessPermissionTables.h"
#include "records/MediaChannelAttributes.h"
#include "records/SharedEnumerations.h"

// How usable a unit's storage is.
enum EStorageFunctionalState : int {
  SFS_UNKNOWN = 0,
  SFS_OK = 1,
  SFS_READ_ONLY = 2,
  SFS_FULL = 3,
  SFS_LIMITED = 4,
  SFS_FAULTY = 5,
  SFS_MISSING = 6,
};
// "Unknown", "OK", "Read Only", "Full", "Limited", "Faulty", "Missing".
extern const SXMLEnumText g_StorageFunctionalStates[7];

// What an entry of a media files list is.
enum EMediaFileType : int {
  MFT_UNDEFINED = 0,
  MFT_AUDIO_FILE = 1,
  MFT_VIDEO_FILE = 2,
  MFT_MIXED_FILE = 3,
  MFT_FILES_FOLDER = 4,
  MFT_LOCATIONS_LOG = 5,
  MFT_JPEG_IMAGE_FILE = 6,
  MFT_EVENTS_LOG = 7,
  MFT_DEBUG_LOG = 8,
  MFT_TRANSFERS_LIST = 9,
  MFT_MODEM_DIAGNOSTIC_LOG = 10,
};
extern const SXMLEnumText g_MediaFileTypeEnums[11];

struct SMonitorMessage final : public IXMLAble {
  enum EMonitorMessageType : int {
    MMT_NONE = 0,
    MMT_SET_MONITOR_ID = 1,
    MMT_DEVICE_DISCONNECTION = 2,
    MMT_DEVICE_TEXT_MESSAGE = 3,
    MMT_MONITOR_TEXT_MESSAGE = 4,
    MMT_SET_STREAM_HEADER = 5,
    MMT_SET_MP4_STREAM_HEADER = 6,
    MMT_PACKET = 7,
    MMT_MEDIA_FILES_LIST = 8,
    MMT_PLAYBACK_INITIALIZATION = 9,
    MMT_NODE_CONNECTION = 10,
    MMT_NODE_DISCONNECTION = 11,
    MMT_DEVICE_ACCESS_LEVEL = 12,
    MMT_DIAGNOSTIC_INFORMATION = 13,
    MMT_CHANNEL_CONTROL_VALUE_CHANGE = 14,
    MMT_CHANNEL_RATES_CHANGE = 15,
    MMT_WEB_CONTENT = 16,
    MMT_DYNAMIC_INPUT_PORT_DEFINITION = 17,
    MMT_DYNAMIC_OUTPUT_PORT_DEFINITION = 18,
    MMT_DYNAMIC_INPUT_PORT_REMOVED = 19,
    MMT_DYNAMIC_OUTPUT_PORT_REMOVED = 20,
    MMT_DYNAMIC_TEMPERATURE_READING = 21,
    MMT_DYNAMIC_TEMPERATURE_READING_REMOVED = 22,
    MMT_CALL_RESPONSE = 23,
    MMT_DEVICE_TIMESTAMP_SYNC = 24,
    MMT_ENCODER_CONTROL_VALUE_CHANGE = 25,
    MMT_NEW_MEDIA_SECTION = 26,
    MMT_MEDIA_SECTION_NOT_FOUND = 27,
    MMT_ABSTRACT_PLAYBACK_NOT_FOUND = 28,
    MMT_DEVICE_GEO_FENCES = 29,
    MMT_DEVICE_COMMAND_REJECTED = 30,
    MMT_DEVICE_STORAGE_CONDITIONS = 31,
    MMT_DEVICE_ROUTING_STATISTICS = 32,
    MMT_CLIENT_CONNECTED = 33,
    MMT_CLIENT_DISCONNECTED = 34,
    MMT_CLIENT_DATA = 35,
  };

  // The largest block of bytes a peer may announce after the XML text; a
  // larger (or negative) "vrx:DataSize" refuses the message.
  enum { MAX_EXTRA_DATA_SIZE = 16 * 1024 * 1024 };

  // One file of a media files list ("vrx:MediaFile", all attributes).
  struct SMediaFile {
    EMediaFileType m_eMediaType = MFT_UNDEFINED;
    unsigned int m_uReserved = 0;  // kept in memory only
    std::wstring m_wsName;
    std::wstring m_wsMediaFileExtension;
    int m_iDeviceID = 0;
    int m_iVideoChannel = -1;  // -1: none
    int m_iAudioChannel = -1;  // -1: none
    int m_iDuration = 0;       // seconds
    std::wstring m_wsStartingTime;
    std::wstring m_wsEndingTime;
    bool m_bLocalDevice = false;  // kept in memory only

    // "vrx:Name" and "vrx:MediaType" always; audio, video and mixed files
    // also carry times, device ID, extension and duration, then the video
    // channel (video, mixed) and the audio channel (audio, mixed).
    bool SyncXML(CEasyXMLNode& xnFile, bool bWrite);
  };

  // Traffic of one connection ("vrx:Entry").
  struct SRouteStatisticsEntry {
    std::string m_sAddress;  // UTF-8
    int m_iSize = 0;

    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  SMonitorMessage() noexcept;
  SMonitorMessage(SMonitorMessage const&);
  SMonitorMessage(SMonitorMessage&&) noexcept;
  SMonitorMessage& operator=(SMonitorMessage const&);
  SMonitorMessage& operator=(SMonitorMessage&&) noexcept;
  ~SMonitorMessage();

  // ---- IXMLAble ----------------------------------------------------------------
  // Appends "vrx:MonitorCommand" to the parent and writes the message.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads the message from its "vrx:MonitorCommand" element; false when the
  // element is missing or announces a byte count outside
  // 0..MAX_EXTRA_DATA_SIZE (the message is refused).
  bool FromXML(CEasyXMLNode& xnNode) override;
  // Stores the address of the extra-data pointer and returns the data size.
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override { return XMT_MONITOR_MESSAGE; }

  // The "vrx:Type" attribute, then the members of that type in the order
  // of the type table. Reading leaves the type and every member whose
  // attribute or element is missing or unknown as it was; lists are
  // emptied and refilled. False when writing into an invalid element or
  // when a read byte count is refused.
  bool SyncXML(CEasyXMLNode& xnMessage, bool bWrite);
  // Back to the state of a new message; the extra data is not freed.
  void Reset();
  // Takes the first monitor ID off the chain and returns it; bChainEmpty
  // tells whether the chain is empty afterwards (0 and true for an empty
  // chain).
  int RemoveFirstMonitorFromChain(bool& bChainEmpty);

  // ---- Members ------------------------------------------------------------------
  int m_iType = MMT_NONE;  // EMonitorMessageType
  std::wstring m_wsMonitorsChain;  // decimal monitor IDs joined by ","
  ESourceChannelType m_eMediaType = SCT_UNDEFINED;
  std::wstring m_wsNodeAddress;    // node connections, in memory only
  std::wstring m_wsLocalAddress;   // node connections, in memory only
  EMediaStreamDestination m_eMediaStreamDestination = MSD_BROADCAST;
  EStorageHostType m_eStorageHostType = SHT_DEVICE;
  EFileTransferCategory m_eStorageSource = FTC_RECORDING;
  EStorageFunctionalState m_eFunctionalState = SFS_UNKNOWN;
  int m_iIndex = 0;
  int m_iDeviceID = 0;
  int m_iMonitorID = 0;
  int m_iPort = 0;  // node connections, in memory only
  int m_iFreeSpaceMBytes = 0;
  int m_iPacketPort = 0;  // node connections, in memory only
  int m_iControl = 0;
  int m_iBitrate = 0;
  int m_iFrameRate = 0;
  int m_iReceiveToken = 0;
  int m_iValue = 0;
  int m_iDefaultValue = 0;
  int m_iNumberOfSeconds = 0;
  int m_iSourceDeviceID = 0;
  long long m_llSize = 0;
  long long m_llNTPTime = 0;
  long long m_llTimestamp = 0;
  int m_iFlags = 0;  // in memory only; bit 0: received over a connection
  std::wstring m_wsName;
  std::wstring m_wsApplicationName;     // node connections, in memory only
  std::wstring m_wsText;
  std::wstring m_wsDirectory;
  std::wstring m_wsMediaFileExtension;
  std::wstring m_wsValue;
  std::wstring m_wsStartingTime;
  std::wstring m_wsEndingTime;
  std::wstring m_wsVersion;             // node connections, in memory only
  std::wstring m_wsConnectionFormat;    // node connections, in memory only
  std::wstring m_wsConnectionSecurity;  // node connections, in memory only
  bool m_bSecure = false;  // node connections, in memory only
  bool m_bHasRecordableStorage = false;  // node connections, in memory only
  bool m_bHasDownloadsFolder = false;  // node connections, in memory only
  bool m_bEnable = false;
  SAudioChannelAttributes m_AudioAttributes;
  SVideoChannelAttributes m_VideoAttributes;
  EDeviceAccessLevel m_eDeviceAccessLevel = DAL_UNDEFINED;
  std::vector<SMediaFile> m_vMediaFiles;
  std::vector<SRouteStatisticsEntry> m_vRouteStatistics;
  void* m_pExtraData = nullptr;  // not owned; follows the XML text
  int m_iDataSize = 0;
};

// "Set Monitor ID" ... "Client Data": the "vrx:Type" texts of types 1 to 35.
extern const SXMLEnumText g_MonitorMessageTypeEnums[35];
