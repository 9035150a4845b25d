// The XML texts of the shared record enumerations.
#include "records/SharedEnumerations.h"

// A const array at namespace scope is local to its file by default; the extern declarations in the
// included header are what make these tables visible to others. Each size is repeated there, so a
// new row means changing both places.
const SXMLEnumText g_SourceChannelTypesEnumeration[15] = {
    {SCT_UNDEFINED, L"Undefined"},
    {SCT_VIDEO, L"Video"},
    {SCT_AUDIO, L"Audio"},
    {SCT_PLAYBACK_VIDEO, L"Playback Video"},
    {SCT_PLAYBACK_AUDIO, L"Playback Audio"},
    {SCT_MIXED, L"Mixed"},
    {SCT_VIDEO_OUT, L"Video Out"},
    {SCT_AUDIO_OUT, L"Audio Out"},
    {SCT_END_OF_STREAM, L"End Of Stream"},
    {SCT_ECG_STREAM, L"ECG Stream"},
    {SCT_DIAGNOSTIC_STREAM, L"Diagnostic Stream"},
    {SCT_GENERAL, L"General"},
    {SCT_TEMPERATURE, L"Temperature"},
    {SCT_SERIAL_PORT, L"Serial Port"},
    {SCT_SERIAL_PORT_OUT, L"Serial Port Out"},
};

// This enumeration has no undefined member: its value 0 is a real destination, so a
// zero-initialised variable already means broadcast.
const SXMLEnumText g_MediaStreamDestinationEnums[2] = {
    {MSD_BROADCAST, L"Broadcast"},
    {MSD_RECORDING, L"Recording"},
};

// The connection records pass this table when they sync "vrx:TransportProtocol", so its texts are
// part of the stored parameters. "Any" belongs to the value those records start with.
const SXMLEnumText g_TransportLayerProtocolEnums[3] = {
    {TLP_ANY, L"Any"},
    {TLP_TCP, L"TCP"},
    {TLP_UDP, L"UDP"},
};

// Rows follow the numeric values 0 to 31 without a gap. If the size grows without a row, the last
// element is zero-filled: value 0, which is also DF_UNDEFINED, with a null text.
const SXMLEnumText g_DeviceFeatureEnums[32] = {
    {DF_UNDEFINED, L"Undefined"},
    {DF_WATCH_VIDEO, L"Watch Video"},
    {DF_HEAR_AUDIO, L"Hear Audio"},
    {DF_SET_VIDEO_PARAMETERS, L"Set Video Parameters"},
    {DF_SET_AUDIO_PARAMETERS, L"Set Audio Parameters"},
    {DF_NAMING, L"Naming"},
    {DF_ENABLING, L"Enabling"},
    {DF_SET_PORT_VALUES, L"Set Port Values"},
    {DF_RECORD_VIDEO, L"Record Video"},
    {DF_RECORD_AUDIO, L"Record Audio"},
    {DF_RESET_DEVICE, L"Reset Device"},
    {DF_RESET_VIDEO, L"Reset Video"},
    {DF_RESET_AUDIO, L"Reset Audio"},
    {DF_MOVE_CAMERA, L"Move Camera"},
    {DF_ZOOM_CAMERA, L"Zoom Camera"},
    {DF_SAVE_CAMERA_LOCATION, L"Save Camera Location"},
    {DF_RESET_CAMERA_LOCATIONS, L"Reset Camera Locations"},
    {DF_PLAYBACK, L"Playback"},
    {DF_MODIFY_RECORDINGS, L"Modify Recordings"},
    {DF_SET_SMS_PARAMETERS, L"Set SMS Parameters"},
    {DF_SET_MISC_PARAMETERS, L"Set Misc Parameters"},
    {DF_BROADCAST_VIDEO, L"Broadcast Video"},
    {DF_BROADCAST_AUDIO, L"Broadcast Audio"},
    {DF_VIEW_LOCATION, L"View Location"},
    {DF_VIEW_SIGNAL, L"View Signal"},
    {DF_ADD_EVENTS, L"Add Events"},
    {DF_VIEW_BATTERY_STATUS, L"View Battery Status"},
    {DF_VIEW_TIME_ALIVE, L"View Time Alive"},
    {DF_VIEW_EVENTS, L"View Events"},
    {DF_VIEW_LOG, L"View Log"},
    {DF_VIEW_MOTION_SENSING, L"View Motion Sensing"},
    {DF_VIEW_FILE_TRANSFERS, L"View File Transfers"},
};

// "Recording" also occurs among the stream destinations, so a text has meaning only together with
// its own table.
const SXMLEnumText g_FileTransferCategoriesEnumeration[4] = {
    {FTC_UNDEFINED, L"Undefined"},
    {FTC_RECORDING, L"Recording"},
    {FTC_SOFTWARE_UPDATE, L"Software Update"},
    {FTC_DOWNLOADS, L"Downloads"},
};

const SXMLEnumText g_StorageHostTypeEnums[4] = {
    {SHT_UNDEFINED, L"Undefined"},
    {SHT_DEVICE, L"Device"},
    {SHT_NODE, L"Node"},
    {SHT_MONITOR, L"Monitor"},
};
