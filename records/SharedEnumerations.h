// The enumerations the records share, with their XML texts: media channel
// types, stream destinations, transport protocols, the permission categories
// of commands, file transfer areas and storage hosts. Commands, status,
// rules, monitor and maintenance messages and the binary packets all use
// them; they live apart from the command record so that using one does not
// pull in the other.
#pragma once

#include "core/XmlDocument.h"

enum ESourceChannelType : int {
  SCT_UNDEFINED = 0,
  SCT_VIDEO = 1,
  SCT_AUDIO = 2,
  SCT_PLAYBACK_VIDEO = 3,
  SCT_PLAYBACK_AUDIO = 4,
  SCT_MIXED = 5,
  SCT_VIDEO_OUT = 6,
  SCT_AUDIO_OUT = 7,
  SCT_END_OF_STREAM = 8,
  SCT_ECG_STREAM = 9,
  SCT_DIAGNOSTIC_STREAM = 10,
  SCT_GENERAL = 11,
  SCT_TEMPERATURE = 12,
  SCT_SERIAL_PORT = 13,
  SCT_SERIAL_PORT_OUT = 14,
};
extern const SXMLEnumText g_SourceChannelTypesEnumeration[15];

enum EMediaStreamDestination : int {
  MSD_BROADCAST = 0,
  MSD_RECORDING = 1,
};
extern const SXMLEnumText g_MediaStreamDestinationEnums[2];

enum ETransportLayerProtocol : int {
  TLP_ANY = 0,
  TLP_TCP = 1,
  TLP_UDP = 2,
};
extern const SXMLEnumText g_TransportLayerProtocolEnums[3];

// Permission categories of commands.
enum EDeviceFeature : int {
  DF_UNDEFINED = 0,
  DF_WATCH_VIDEO = 1,
  DF_HEAR_AUDIO = 2,
  DF_SET_VIDEO_PARAMETERS = 3,
  DF_SET_AUDIO_PARAMETERS = 4,
  DF_NAMING = 5,
  DF_ENABLING = 6,
  DF_SET_PORT_VALUES = 7,
  DF_RECORD_VIDEO = 8,
  DF_RECORD_AUDIO = 9,
  DF_RESET_DEVICE = 10,
  DF_RESET_VIDEO = 11,
  DF_RESET_AUDIO = 12,
  DF_MOVE_CAMERA = 13,
  DF_ZOOM_CAMERA = 14,
  DF_SAVE_CAMERA_LOCATION = 15,
  DF_RESET_CAMERA_LOCATIONS = 16,
  DF_PLAYBACK = 17,
  DF_MODIFY_RECORDINGS = 18,
  DF_SET_SMS_PARAMETERS = 19,
  DF_SET_MISC_PARAMETERS = 20,
  DF_BROADCAST_VIDEO = 21,
  DF_BROADCAST_AUDIO = 22,
  DF_VIEW_LOCATION = 23,
  DF_VIEW_SIGNAL = 24,
  DF_ADD_EVENTS = 25,
  DF_VIEW_BATTERY_STATUS = 26,
  DF_VIEW_TIME_ALIVE = 27,
  DF_VIEW_EVENTS = 28,
  DF_VIEW_LOG = 29,
  DF_VIEW_MOTION_SENSING = 30,
  DF_VIEW_FILE_TRANSFERS = 31,
};
extern const SXMLEnumText g_DeviceFeatureEnums[32];

// Storage areas of file transfers.
enum EFileTransferCategory : int {
  FTC_UNDEFINED = 0,
  FTC_RECORDING = 1,
  FTC_SOFTWARE_UPDATE = 2,
  FTC_DOWNLOADS = 3,
};
extern const SXMLEnumText g_FileTransferCategoriesEnumeration[4];

// Where a stored file lives, as file transfers name it.
enum EStorageHostType : int {
  SHT_UNDEFINED = 0,
  SHT_DEVICE = 1,
  SHT_NODE = 2,
  SHT_MONITOR = 3,
};
extern const SXMLEnumText g_StorageHostTypeEnums[4];
