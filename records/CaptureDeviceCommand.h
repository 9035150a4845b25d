// The one record in which every command to a field unit travels
// ("vrx:CaptureDeviceCommand", message type 1), the enumerations only
// commands use, and what the hub must know of each command type:
// its name, the access level and permission category it needs and whether
// the peer acknowledges it. The record is a flat union: the type selects
// which fields mean anything and which elements are written and read.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/AccessPermissionTables.h"
#include "records/SharedEnumerations.h"

enum EMachineRole : int {
  MR_UNDEFINED = 0,
  MR_DEVICE = 1,
  MR_SERVER = 2,
  MR_LOCAL = 3,
};
extern const SXMLEnumText g_MachineRoleEnums[3];

enum EPlaybackType : int {
  PBT_UNDEFINED = 0,
  PBT_MEDIA = 1,
  PBT_LOCATION = 2,
};
extern const SXMLEnumText g_PlaybackTypeEnums[3];

enum EDeviceOperationLimit : int {
  DOL_UNDEFINED = 0,
  DOL_NORMAL_OPERATION = 1,
  DOL_COMPLETE_SHUTDOWN = 2,
  DOL_WIRELESS_MODEMS_DISABLED = 3,
};
extern const SXMLEnumText g_DeviceOperationLimits[4];

struct SCaptureDeviceCommand : public IXMLAble {
  enum ECommandType : int {
    CMD_NONE = 0,
    CMD_START_STREAMING = 1,
    CMD_STOP_STREAMING = 2,
    CMD_SET_BIT_RATE = 3,
    CMD_SET_FRAME_RATE = 4,
    CMD_SET_IMAGE_SIZE = 5,
    CMD_SET_CHANNEL_NAME = 6,
    CMD_SET_DEVICE_NAME = 7,
    CMD_SET_INTERLACE = 8,
    CMD_SET_SAMPLE_RATE = 9,
    CMD_SET_NUMBER_OF_CHANNELS = 10,
    CMD_SET_CHANNEL_ATTRIBUTES = 11,
    CMD_SET_PORT_VALUE = 12,
    CMD_START_RECORDING = 13,
    CMD_STOP_RECORDING = 14,
    CMD_SET_OUTPUT_PORT_NAME = 15,
    CMD_SET_INPUT_PORT_NAME = 16,
    CMD_RESTART_MACHINE = 17,
    CMD_ENABLE_CHANNEL = 18,
    CMD_RESTART_CHANNEL = 19,
    CMD_REFRESH_ENCODER = 20,
    CMD_MOVE_CAMERA = 21,
    CMD_SAVE_CAMERA_LOCATION = 22,
    CMD_MOVE_CAMERA_TO_LOCATION = 23,
    CMD_ZOOM_CAMERA = 24,
    CMD_SET_CAMERA_LOCATION_NAME = 25,
    CMD_EMPTY_LOCATIONS_LIST = 26,
    CMD_FOCUS = 27,
    CMD_SET_IRIS = 28,
    CMD_DISPLAY_CAMERA_MENU = 29,
    CMD_GO_TO_PRESET_NUMBER = 30,
    CMD_SET_CAMERA_PRESET_NAME = 31,
    CMD_REMOVE_CAMERA_PRESET = 32,
    CMD_EMPTY_CAMERA_PRESETS_LIST = 33,
    CMD_SET_DEFAULT_CAMERA_LOCATION = 34,
    CMD_GET_RECORDINGS_LIST = 35,
    CMD_INITIALIZE_PLAYBACK = 36,
    CMD_CLOSE_PLAYBACK = 37,
    CMD_START_PLAYBACK = 38,
    CMD_STOP_PLAYBACK = 39,
    CMD_SET_PLAYBACK_POSITION = 40,
    CMD_PAUSE_PLAYBACK = 41,
    CMD_PLAYBACK_SET_ALIVE = 42,
    CMD_SET_PLAYBACK_FRAME_RATE = 43,
    CMD_RENAME_RECORDING = 44,
    CMD_DELETE_RECORDING = 45,
    CMD_START_STREAMING_MULTIPLE_CHANNELS = 46,
    CMD_SET_MAXIMAL_PACKET_DATA_SIZE = 47,
    CMD_RESTART_CONTROLLER = 48,
    CMD_SET_PHONE_TEXT_MESSAGE = 49,
    CMD_SET_TARGET_PHONE_ENTRY = 50,
    CMD_REMOVE_TARGET_PHONE_ENTRY = 51,
    CMD_ENABLE_SENDING_PHONE_TEXT_MESSAGES = 52,
    CMD_GET_ACCESS_LEVEL = 53,
    CMD_SET_TIME = 54,
    CMD_ATTACH_AUDIO_CHANNEL_TO_VIDEO = 55,
    CMD_SET_DEFAULT_CHANNEL_INDEX = 56,
    CMD_DELETE_DIRECTORY = 57,
    CMD_SEND_MEDIA_HEADERS = 58,
    CMD_REQUEST_FILE_CONTENT = 59,
    CMD_REQUEST_DIAGNOSTIC_INFORMATION = 60,
    CMD_SEND_SMS = 61,
    CMD_ADD_USER_EVENT = 62,
    CMD_SEND_SMS_ON_CONTACT_ALARM = 63,
    CMD_SEND_SMS_ON_MOTION_DETECTION = 64,
    CMD_SEND_SMS_ON_LOCATION_EVENT = 65,
    CMD_SEND_SMS_ON_LOW_BATTERY_EVENT = 66,
    CMD_SEND_SMS_ON_TEMPERATURE_EVENT = 67,
    CMD_SEND_SMS_ON_STORAGE_EVENT = 68,
    CMD_SET_DISTANCE_TRIGGER = 69,
    CMD_SET_VMD_RECTANGLE = 70,
    CMD_SET_CHANNEL_CONTROL_VALUE = 71,
    CMD_SET_PLAYBACK_SPEED = 72,
    CMD_SEND_IMAGE_SMS = 73,
    CMD_SET_MINIMAL_TIME_BETWEEN_MESSAGES = 74,
    CMD_WEB_SERVICE_GET = 75,
    CMD_WEB_SERVICE_POST = 76,
    CMD_WEB_SERVICE_CONTINUE = 77,
    CMD_SET_RESTART_PERIOD = 78,
    CMD_TEXT_MESSAGE = 79,
    CMD_SET_MEDIA_OUTPUT_STREAM = 80,
    CMD_DELETE_MEDIA_OUTPUT_STREAM = 81,
    CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS = 82,
    CMD_SET_DYNAMIC_PORT_VALUE = 83,
    CMD_SET_VMD_OUTPUT_PORT = 84,
    CMD_SLEEP_MINUTES = 85,
    CMD_SLEEP_UNTIL = 86,
    CMD_SLEEP_INDEFINITELY = 87,
    CMD_SET_VMD_SPACIAL_THRESHOLD = 88,
    CMD_SET_VMD_LIGHT_THRESHOLD = 89,
    CMD_ENABLE_VMD = 90,
    CMD_SET_CAMERA_POWER_OUTPUT_PORT = 91,
    CMD_SET_MINIMAL_PARTIAL_BATTERY_POWER = 92,
    CMD_PLAYBACK_NEXT_MEDIA_FILE = 93,
    CMD_SET_MINIMUM_TEMPERATURE = 94,
    CMD_SET_MAXIMUM_TEMPERATURE = 95,
    CMD_SET_PLAYBACK_TIME = 96,
    CMD_ALLOW_USER_DEVICE_ACCESS = 97,
    CMD_CALL_REQUEST = 98,
    CMD_RESEND_PLAYBACK_PACKET = 99,
    CMD_SET_ENCODER_CONTROL_VALUE = 100,
    CMD_CLONE_MEDIA_SECTION = 101,
    CMD_SET_VIDEO_FRAME_ROTATION = 102,
    CMD_INITIALIZE_ABSTRACT_PLAYBACK = 103,
    CMD_SET_TIMEZONE = 104,
    CMD_SET_GEO_FENCES = 105,
    CMD_SET_BAUD_RATE = 106,
    CMD_CONNECT = 107,
    CMD_DISCONNECT = 108,
    CMD_SEND = 109,
  };
  enum EZoomDirection : int { ZOOM_NONE = 0, ZOOM_IN = 1, ZOOM_OUT = 2 };
  enum EFocusDirection : int { FOCUS_UNDEFINED = 0, FOCUS_NEAR = 1, FOCUS_FAR = 2, FOCUS_AUTOMATIC = 3 };
  enum EIrisDirection : int { IRIS_UNDEFINED = 0, IRIS_OPEN = 1, IRIS_CLOSE = 2, IRIS_AUTOMATIC = 3 };

  // The largest block of extra data a command may announce in "vrx:DataSize";
  // a document announcing more (or a negative size) is refused.
  static const int MAX_EXTRA_DATA_SIZE = 16 * 1024 * 1024;

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  SCaptureDeviceCommand() noexcept;
  SCaptureDeviceCommand(SCaptureDeviceCommand const&);
  SCaptureDeviceCommand(SCaptureDeviceCommand&&) noexcept;
  SCaptureDeviceCommand& operator=(SCaptureDeviceCommand const&);
  SCaptureDeviceCommand& operator=(SCaptureDeviceCommand&&) noexcept;
  ~SCaptureDeviceCommand();
  // Every field back to its default (texts and indices emptied, extra data
  // pointer and size cleared; the block itself is not the record's).
  void Reset();

  static EDeviceAccessLevel GetRequiredAccessLevelForCommand(int iCommandType);
  EDeviceAccessLevel GetRequiredAccessLevelForCommand() const;
  // Null for a type without a name (0 and numbers outside 1 to 109).
  wchar_t const* GetCommandName() const;
  EDeviceFeature GetRequiredFeature() const;
  static bool IsAckRequiredForCommand(int iCommandType);
  void SetMachineRoleByStorageHostType(EStorageHostType eHostType);
  EStorageHostType GetStorageHostTypeByMachineRole() const;
  bool IsServerIndexed() const;
  // The monitor that forwarded the command last (0 for an empty chain).
  int GetFirstMonitorInChain() const;
  void AddMonitorToChainStart(int iMonitorID);

  // Writes (bWrite) or reads the record in its own element. Reading leaves
  // every field the element does not mention as it was, and reports false
  // when the element announces extra data outside 0..MAX_EXTRA_DATA_SIZE
  // (the size is then 0: the record must be refused).
  bool SyncXML(CEasyXMLNode& xnNode, bool bWrite);
  // MediaType then Index.
  bool SyncXMLForChannel(CEasyXMLNode& xnNode, bool bWrite);

  // Appends "vrx:CaptureDeviceCommand" to the parent and writes into it;
  // nothing for type 0.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads from the "vrx:CaptureDeviceCommand" element itself; false means
  // the record is refused (see SyncXML).
  bool FromXML(CEasyXMLNode& xnNode) override;
  // Stores the address of m_pExtraData into *pppData; the extra data size.
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override { return XMT_CAPTURE_DEVICE_COMMAND; }

  ECommandType m_eType = CMD_NONE;
  ESourceChannelType m_eMediaType = SCT_UNDEFINED;
  EMediaStreamDestination m_eStreamDestination = MSD_BROADCAST;
  std::wstring m_wsMonitorsChain;  // monitor IDs, latest forwarder first, comma separated
  std::wstring m_wsDirectory;
  int m_iDeviceID = 0;
  int m_iIndex = 0;
  int m_iBitrate = 0;
  int m_iFrameRate = 0;
  int m_iValue = 0;
  int m_iVideoChannel = -1;
  int m_iAudioChannel = -1;
  int m_iTimeInMilliseconds = 0;
  int m_iLocationIndex = -1;
  int m_iSampleRate = 0;
  int m_iNumberOfChannels = 0;
  int m_iCommandIndex = 0;
  int m_iReceiveToken = 0;
  int m_iDistance = 0;
  int m_iZoneLeft = -1;
  int m_iZoneRight = -1;
  int m_iZoneTop = -1;
  int m_iZoneBottom = -1;
  int m_iControl = 0;
  int m_iTime = 0;
  int m_iSourceDeviceID = 0;
  int m_iPacketNumber = 0;
  int m_iNumberOfPackets = 0;
  bool m_bDeinterlace = false;
  bool m_bDetectMotion = false;
  bool m_bEnable = false;
  bool m_bDisplayFrameText = false;
  bool m_bWriteLocation = false;
  bool m_bFilterNoise = false;
  bool m_bEnableParallelInOut = false;
  bool m_bSyncFrames = false;
  bool m_bUseSingleEncoder = true;
  bool m_bSendImage = false;
  bool m_bSendLocations = false;
  bool m_bPublish = false;
  bool m_bResetBuffer = true;
  bool m_bDaylightSaving = false;
  bool m_bSendData = true;
  std::wstring m_wsName;
  std::wstring m_wsNewName;
  std::wstring m_wsText;
  std::wstring m_wsPhoneNumber;
  std::wstring m_wsTime;
  std::wstring m_wsValue;
  std::wstring m_wsAddress;
  std::wstring m_wsUserName;
  std::wstring m_wsPassword;
  double m_dPlaybackSpeed = 1.0;
  double m_dValue = 0.0;
  long long m_llPosition = 0;
  long long m_llSize = 0;
  long long m_llTimestamp = -1;
  int m_iWidth = 0;
  int m_iHeight = 0;
  std::vector<int> m_viIndices;
  EMachineRole m_eMachineRole = MR_UNDEFINED;
  int m_iAngle = 0;
  int m_iSpeed = 0;
  EZoomDirection m_eZoomDirection = ZOOM_NONE;
  EPlaybackType m_ePlaybackType = PBT_MEDIA;
  EFocusDirection m_eFocusDirection = FOCUS_UNDEFINED;
  EIrisDirection m_eIrisDirection = IRIS_UNDEFINED;
  ETransportLayerProtocol m_eTransportProtocol = TLP_ANY;
  EFileTransferCategory m_eStorageSource = FTC_RECORDING;
  EDeviceOperationLimit m_eOperationLimit = DOL_UNDEFINED;
  void* m_pExtraData = nullptr;  // not owned
  int m_iExtraDataSize = 0;
};
