// The command record: its enumeration tables, the table of the 109 command
// types (name, required level, permission category, acknowledgement, the
// elements each type carries) and the one routine that writes and reads it.
#include "records/CaptureDeviceCommand.h"

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "records/RecordSync.h"

// The three tables above the unnamed namespace pair an enumeration value with the text that stands
// for it in XML; SyncField passes them to SyncXMLChildEnum for both directions. A changed text
// therefore changes what goes to and is expected from the other side. This table has no row for
// MR_UNDEFINED, the role SetMachineRoleByStorageHostType sets for a host type it does not map.
const SXMLEnumText g_MachineRoleEnums[3] = {
    {MR_LOCAL, L"Local"},
    {MR_SERVER, L"Server"},
    {MR_DEVICE, L"Device"},
};

// Used for vrx:PlaybackType. Unlike the machine roles, the undefined value has a text of its own
// here.
const SXMLEnumText g_PlaybackTypeEnums[3] = {
    {PBT_UNDEFINED, L"Undefined"},
    {PBT_MEDIA, L"Media"},
    {PBT_LOCATION, L"Location"},
};

// Texts of vrx:OperationLimit, carried by the three sleep commands (types 85 to 87). The spaces
// are part of the text.
const SXMLEnumText g_DeviceOperationLimits[4] = {
    {DOL_UNDEFINED, L"Undefined"},
    {DOL_NORMAL_OPERATION, L"Normal Operation"},
    {DOL_COMPLETE_SHUTDOWN, L"Complete Shutdown"},
    {DOL_WIRELESS_MODEMS_DISABLED, L"Wireless Modems Disabled"},
};

namespace {

// The zoom, focus and iris tables all serve an element named vrx:Direction, each for a different
// member of the command. The command type alone tells which table applies, so a row may list only
// one of the three direction fields. Zoom has no undefined value, while the other two do.
const SXMLEnumText g_ZoomDirectionEnums[2] = {
    {SCaptureDeviceCommand::ZOOM_IN, L"In"},
    {SCaptureDeviceCommand::ZOOM_OUT, L"Out"},
};

const SXMLEnumText g_FocusDirectionEnums[4] = {
    {SCaptureDeviceCommand::FOCUS_UNDEFINED, L"Undefined"},
    {SCaptureDeviceCommand::FOCUS_NEAR, L"Near"},
    {SCaptureDeviceCommand::FOCUS_FAR, L"Far"},
    {SCaptureDeviceCommand::FOCUS_AUTOMATIC, L"Automatic"},
};

// The same shape as the focus table, but it fills m_eIrisDirection; "Automatic" appears in both
// and means a different enumeration value in each.
const SXMLEnumText g_IrisDirectionEnums[4] = {
    {SCaptureDeviceCommand::IRIS_UNDEFINED, L"Undefined"},
    {SCaptureDeviceCommand::IRIS_OPEN, L"Open"},
    {SCaptureDeviceCommand::IRIS_CLOSE, L"Close"},
    {SCaptureDeviceCommand::IRIS_AUTOMATIC, L"Automatic"},
};

// The values a command type carries, each with its own element (a field that
// goes by several element names has one entry per name).
enum EField : unsigned char {
  // Must stay 0: the rows of g_aCommandTypes name only the fields they carry, and C++ fills the
  // rest of aFields with zeros, which then end the list. The other numbers never leave the
  // program, because the XML holds element names, so new fields may be inserted anywhere after
  // this one.
  F_END = 0,
  F_MEDIA_TYPE,
  F_INDEX,
  F_STREAM_DESTINATION,
  F_BITRATE,
  F_BAUD_RATE,  // the bit rate field
  F_FRAME_RATE,
  F_WIDTH,
  F_HEIGHT,
  F_NAME,
  F_NEW_NAME,
  F_DEINTERLACE,
  F_SAMPLE_RATE,
  F_NUMBER_OF_CHANNELS,
  F_CHANNEL_ATTRIBUTES,  // the block of "Set Channel Attributes" chosen by media type
  F_USE_SINGLE_ENCODER,
  F_DISPLAY_FRAME_TEXT,
  F_WRITE_LOCATION,
  F_DETECT_MOTION,
  F_SYNC_FRAMES,
  F_FILTER_NOISE,
  F_ENABLE_PARALLEL_IN_OUT,
  F_ENABLE,
  // The value comes in three kinds that share the element name vrx:Value: an integer, a text and a
  // real number, each kept in its own member. A row picks the kind; listing two of them in one row
  // would put two different members under one name.
  F_VALUE,
  F_VALUE_TEXT,
  F_VALUE_REAL,
  F_RESTART_PERIOD,  // the value field
  F_MINUTES,         // the value field
  F_MACHINE_ROLE,
  F_VIDEO_CHANNEL,
  F_AUDIO_CHANNEL,
  F_ANGLE,
  F_SPEED,
  F_PLAYBACK_SPEED,
  F_TIME_IN_MS,
  F_LOCATION_INDEX,
  F_ZOOM_DIRECTION,
  F_FOCUS_DIRECTION,
  F_IRIS_DIRECTION,
  F_TIME,
  F_NUMBER_OF_SECONDS,  // the time field
  F_TIME_TEXT,
  F_STORAGE_SOURCE,
  F_DIRECTORY,
  F_RECEIVE_TOKEN,
  F_PLAYBACK_TYPE,
  F_POSITION,
  F_SIZE,
  F_TIMESTAMP,
  F_SEND_LOCATIONS,
  F_RESET_BUFFER,
  F_COMMAND_INDEX,
  F_INDICES,
  F_TEXT,
  F_PHONE_NUMBER,
  F_SEND_IMAGE,
  F_SEND_DATA,
  F_PUBLISH,
  F_DISTANCE_IF_ENABLED,
  F_ZONE_IF_ENABLED,  // four attributes of the command element
  F_CONTROL,
  F_ADDRESS,
  F_USER_NAME,
  F_PASSWORD,
  F_TRANSPORT_PROTOCOL,
  F_OPERATION_LIMIT,
  F_SOURCE_DEVICE_ID,
  F_PACKET_NUMBER,
  F_NUM_PACKETS,
  F_DST,
  F_DATA_SIZE,
};

// Permission categories that depend on the command's fields.
const int FEATURE_BY_STREAM = -1;     // what a stream of the media type shows
const int FEATURE_BY_SETTING = -2;    // setting video or audio parameters
const int FEATURE_BY_RESET = -3;      // resetting video or audio
const int FEATURE_BY_RECORDING = -4;  // recording video, else audio

// All that is fixed for one command type. The access checks use eLevel and iFeature, SyncXML uses
// wszName and aFields, so a new command is added mainly by adding its row.
struct SCommandTypeRow {
  // Goes out as the vrx:Type attribute and is compared exactly, including letter case, when a
  // command is read. It must be unique, since the first matching row wins, and changing it breaks
  // the exchange with peers that still use the former text.
  wchar_t const* wszName;
  EDeviceAccessLevel eLevel;
  // GetRequiredFeature tests for the four rules first and casts anything else to EDeviceFeature,
  // so no real feature may have a value from -1 to -4.
  int iFeature;  // an EDeviceFeature or one of the FEATURE_BY_ rules
  bool bAckRequired;
  // At most eleven fields fit, because the twelfth place is needed for F_END. "Clone media
  // section" (101) already uses all eleven; a longer row needs a larger array, otherwise
  // SyncFields would run past its end. The order matters wherever one field depends on another:
  // the media type stands before the channel attributes, and the enable flag before the distance
  // and the zone.
  EField aFields[12];  // in element order, ended by F_END
};

// Bounds both the lookup by number and the search by name. It must equal the number of rows: with
// too many rows the table does not compile, but with too few the remaining rows are zero-filled
// and have a null name, which the comparison in SyncXML cannot take.
const int COMMAND_TYPE_COUNT = 109;

// Row i describes type i + 1. "Send Media Headers" (58) has no level of its
// own and gets the Administrative level of unknown types.
const SCommandTypeRow g_aCommandTypes[COMMAND_TYPE_COUNT] = {
    {L"Start Streaming", DAL_PASSIVE, FEATURE_BY_STREAM, true, {F_MEDIA_TYPE, F_INDEX}},  // 1
    {L"Stop Streaming", DAL_PASSIVE, FEATURE_BY_STREAM, true, {F_MEDIA_TYPE, F_INDEX}},  // 2
    {L"Set Bit Rate", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_STREAM_DESTINATION, F_BITRATE}},  // 3
    {L"Set Frame Rate", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_STREAM_DESTINATION, F_FRAME_RATE}},  // 4
    {L"Set Image Size", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_STREAM_DESTINATION, F_WIDTH, F_HEIGHT}},  // 5
    {L"Set Channel Name", DAL_ADMINISTRATIVE, DF_NAMING, true, {F_MEDIA_TYPE, F_INDEX, F_NAME}},  // 6
    {L"Set Device Name", DAL_ADMINISTRATIVE, DF_NAMING, true, {F_NAME}},  // 7
    {L"Set Interlace", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_STREAM_DESTINATION, F_DEINTERLACE}},  // 8
    {L"Set Sample Rate", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_SAMPLE_RATE}},  // 9
    {L"Set Number of Channels", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_NUMBER_OF_CHANNELS}},  // 10
    {L"Set Channel Attributes", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_CHANNEL_ATTRIBUTES, F_BITRATE, F_NAME, F_ENABLE}},  // 11
    {L"Set Port Value", DAL_ACTIVE, DF_SET_PORT_VALUES, true, {F_INDEX, F_VALUE}},  // 12
    {L"Start Recording", DAL_ACTIVE, FEATURE_BY_RECORDING, true, {F_MACHINE_ROLE, F_VIDEO_CHANNEL, F_AUDIO_CHANNEL}},  // 13
    {L"Stop Recording", DAL_ACTIVE, DF_MODIFY_RECORDINGS, true, {F_MACHINE_ROLE, F_INDEX}},  // 14
    {L"Set Output Port Name", DAL_ADMINISTRATIVE, DF_NAMING, true, {F_INDEX, F_NAME}},  // 15
    {L"Set Input Port Name", DAL_ADMINISTRATIVE, DF_NAMING, true, {F_INDEX, F_NAME}},  // 16
    {L"Restart Machine", DAL_ADMINISTRATIVE, DF_RESET_DEVICE, true, {}},  // 17
    {L"Enable Channel", DAL_ADMINISTRATIVE, DF_ENABLING, true, {F_MEDIA_TYPE, F_INDEX, F_ENABLE}},  // 18
    {L"Restart Channel", DAL_PASSIVE, FEATURE_BY_RESET, true, {F_MEDIA_TYPE, F_INDEX}},  // 19
    {L"Refresh Encoder", DAL_PASSIVE, FEATURE_BY_RESET, true, {F_MEDIA_TYPE, F_INDEX, F_STREAM_DESTINATION}},  // 20
    {L"Move Camera", DAL_ACTIVE, DF_MOVE_CAMERA, true, {F_INDEX, F_ANGLE, F_SPEED, F_TIME_IN_MS}},  // 21
    {L"Save Camera Location", DAL_ACTIVE, DF_SAVE_CAMERA_LOCATION, true, {F_INDEX, F_LOCATION_INDEX}},  // 22
    {L"Move Camera To Location", DAL_ACTIVE, DF_MOVE_CAMERA, true, {F_INDEX, F_LOCATION_INDEX}},  // 23
    {L"Zoom Camera", DAL_ACTIVE, DF_ZOOM_CAMERA, true, {F_INDEX, F_ZOOM_DIRECTION, F_TIME_IN_MS}},  // 24
    {L"Set Camera Location Name", DAL_ACTIVE, DF_NAMING, true, {F_INDEX, F_LOCATION_INDEX, F_NAME}},  // 25
    {L"Empty Locations List", DAL_ACTIVE, DF_RESET_CAMERA_LOCATIONS, true, {F_INDEX}},  // 26
    {L"Focus", DAL_ACTIVE, DF_ZOOM_CAMERA, true, {F_INDEX, F_FOCUS_DIRECTION, F_TIME_IN_MS}},  // 27
    {L"Set Iris", DAL_ACTIVE, DF_ZOOM_CAMERA, true, {F_INDEX, F_IRIS_DIRECTION, F_TIME_IN_MS}},  // 28
    {L"Display Camera Menu", DAL_ACTIVE, DF_RESET_CAMERA_LOCATIONS, true, {F_INDEX}},  // 29
    {L"Go to preset number", DAL_ACTIVE, DF_MOVE_CAMERA, true, {F_INDEX, F_VALUE}},  // 30
    {L"Set camera preset name", DAL_ACTIVE, DF_NAMING, true, {F_INDEX, F_VALUE, F_NAME}},  // 31
    {L"Remove camera preset", DAL_ACTIVE, DF_RESET_CAMERA_LOCATIONS, true, {F_INDEX, F_VALUE}},  // 32
    {L"Empty camera presets list", DAL_ACTIVE, DF_RESET_CAMERA_LOCATIONS, true, {F_INDEX}},  // 33
    {L"Set default camera location", DAL_ACTIVE, DF_MOVE_CAMERA, true, {F_INDEX, F_LOCATION_INDEX, F_TIME}},  // 34
    {L"Get Recordings List", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_STORAGE_SOURCE, F_DIRECTORY, F_RECEIVE_TOKEN}},  // 35
    {L"Initialize Playback", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_STORAGE_SOURCE, F_PLAYBACK_TYPE, F_DIRECTORY, F_NAME, F_POSITION, F_SEND_LOCATIONS}},  // 36
    {L"Close Playback", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX}},  // 37
    {L"Start Playback", DAL_PASSIVE, DF_PLAYBACK, true, {F_RESET_BUFFER, F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_COMMAND_INDEX}},  // 38
    {L"Stop Playback", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_COMMAND_INDEX}},  // 39
    {L"Set Playback Position", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_POSITION, F_COMMAND_INDEX, F_RESET_BUFFER}},  // 40
    {L"Pause Playback", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_COMMAND_INDEX}},  // 41
    {L"Playback Set Alive", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX}},  // 42
    {L"Set Playback Frame Rate", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_INDEX, F_FRAME_RATE}},  // 43
    {L"Rename Recording", DAL_ACTIVE, DF_MODIFY_RECORDINGS, true, {F_MACHINE_ROLE, F_STORAGE_SOURCE, F_DIRECTORY, F_NAME, F_NEW_NAME, F_RECEIVE_TOKEN}},  // 44
    {L"Delete Recording", DAL_ACTIVE, DF_MODIFY_RECORDINGS, true, {F_MACHINE_ROLE, F_STORAGE_SOURCE, F_DIRECTORY, F_NAME, F_RECEIVE_TOKEN}},  // 45
    {L"Start Streaming Multiple Channels", DAL_PASSIVE, FEATURE_BY_STREAM, true, {F_MEDIA_TYPE, F_INDICES}},  // 46
    {L"Set Maximal Packet Data Size", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_VALUE}},  // 47
    {L"Restart Controller", DAL_ADMINISTRATIVE, DF_UNDEFINED, true, {}},  // 48
    {L"Set Phone Text Message", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_TEXT}},  // 49
    {L"Set Target Phone Entry", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_INDEX, F_NAME, F_PHONE_NUMBER, F_SEND_IMAGE}},  // 50
    {L"Remove Target Phone Entry", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_INDEX}},  // 51
    {L"Enable Sending Phone Text Messages", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_ENABLE}},  // 52
    {L"Get Access Level", DAL_AWARE, DF_UNDEFINED, true, {}},  // 53
    {L"Set Time", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_TIME_TEXT}},  // 54
    {L"Attach Audio Channel To Video", DAL_ACTIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_AUDIO_CHANNEL}},  // 55
    {L"Set Default Channel Index", DAL_ACTIVE, DF_SET_MISC_PARAMETERS, true, {F_MEDIA_TYPE, F_INDEX}},  // 56
    {L"Delete Directory", DAL_ACTIVE, DF_MODIFY_RECORDINGS, true, {F_MACHINE_ROLE, F_STORAGE_SOURCE, F_DIRECTORY}},  // 57
    {L"Send Media Headers", DAL_ADMINISTRATIVE, FEATURE_BY_STREAM, true, {F_MEDIA_TYPE, F_INDEX}},  // 58
    {L"Request File Content", DAL_PASSIVE, DF_PLAYBACK, false, {F_MACHINE_ROLE, F_STORAGE_SOURCE, F_DIRECTORY, F_NAME, F_POSITION, F_SIZE, F_RECEIVE_TOKEN}},  // 59
    {L"Request Diagnostic Information", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX}},  // 60
    {L"Send SMS", DAL_ACTIVE, DF_SET_SMS_PARAMETERS, true, {F_TEXT, F_PHONE_NUMBER}},  // 61
    {L"Add User Event", DAL_ACTIVE, DF_ADD_EVENTS, true, {F_NAME}},  // 62
    {L"Send SMS On Contact Alarm", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_ENABLE}},  // 63
    {L"Send SMS On Motion Detection", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_ENABLE}},  // 64
    {L"Send SMS On Location Event", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_ENABLE}},  // 65
    {L"Send SMS On Low Battery Event", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_ENABLE}},  // 66
    {L"Send SMS On Temperature Event", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_ENABLE}},  // 67
    {L"Send SMS On Storage Event", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_ENABLE}},  // 68
    {L"Set Distance Trigger", DAL_ACTIVE, DF_ADD_EVENTS, true, {F_ENABLE, F_DISTANCE_IF_ENABLED}},  // 69
    {L"Set VMD Rectangle", DAL_ACTIVE, DF_SET_VIDEO_PARAMETERS, true, {F_INDEX, F_ENABLE, F_ZONE_IF_ENABLED}},  // 70
    {L"Set Channel Control Value", DAL_ACTIVE, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_CONTROL, F_VALUE_TEXT}},  // 71
    {L"Set Playback Speed", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_PLAYBACK_SPEED}},  // 72
    {L"Send Image SMS", DAL_ACTIVE, DF_SET_SMS_PARAMETERS, true, {F_INDEX}},  // 73
    {L"Set minimal time between messages", DAL_ADMINISTRATIVE, DF_SET_SMS_PARAMETERS, true, {F_TIME}},  // 74
    {L"Web Service Get", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_RECEIVE_TOKEN, F_NAME, F_POSITION, F_SIZE, F_SEND_DATA, F_ENABLE}},  // 75
    {L"Web Service Post", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_RECEIVE_TOKEN, F_NAME, F_TEXT, F_ENABLE}},  // 76
    {L"Web Service Continue", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_RECEIVE_TOKEN}},  // 77
    {L"Set Restart Period", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_RESTART_PERIOD}},  // 78
    {L"Text Message", DAL_ACTIVE, DF_SET_SMS_PARAMETERS, true, {F_MACHINE_ROLE, F_NAME, F_TEXT, F_PUBLISH}},  // 79
    {L"Set Media Output Stream", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_ENABLE, F_NAME, F_ADDRESS, F_USER_NAME, F_PASSWORD, F_VIDEO_CHANNEL, F_AUDIO_CHANNEL, F_TRANSPORT_PROTOCOL}},  // 80
    {L"Delete Media Output Stream", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX}},  // 81
    {L"Delete all media output streams", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {}},  // 82
    {L"Set Dynamic Port Value", DAL_ACTIVE, DF_SET_PORT_VALUES, true, {F_INDEX, F_VALUE, F_NAME}},  // 83
    {L"Set VMD Output Port", DAL_ACTIVE, DF_SET_PORT_VALUES, true, {F_VIDEO_CHANNEL, F_INDEX, F_VALUE}},  // 84
    {L"Sleep Minutes", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_VALUE, F_OPERATION_LIMIT}},  // 85
    {L"Sleep Until", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_TIME_TEXT, F_OPERATION_LIMIT}},  // 86
    {L"Sleep Indefinitely", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_OPERATION_LIMIT}},  // 87
    {L"Set VMD Spacial Threshold", DAL_ACTIVE, DF_SET_VIDEO_PARAMETERS, true, {F_INDEX, F_ENABLE, F_VALUE}},  // 88
    {L"Set VMD Light Threshold", DAL_ACTIVE, DF_SET_VIDEO_PARAMETERS, true, {F_INDEX, F_ENABLE, F_VALUE}},  // 89
    {L"Enable VMD", DAL_ACTIVE, DF_SET_VIDEO_PARAMETERS, true, {F_INDEX, F_ENABLE}},  // 90
    {L"Set Camera Power Output Port", DAL_ADMINISTRATIVE, DF_UNDEFINED, true, {F_VIDEO_CHANNEL, F_INDEX, F_VALUE}},  // 91
    {L"Set Minimal Partial Battery Power", DAL_ACTIVE, DF_SET_MISC_PARAMETERS, true, {F_ENABLE, F_VALUE_REAL}},  // 92
    {L"Playback Next Media File", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_COMMAND_INDEX}},  // 93
    {L"Set Minimum Temperature", DAL_ADMINISTRATIVE, DF_UNDEFINED, true, {F_ENABLE, F_NAME, F_VALUE}},  // 94
    {L"Set Maximum Temperature", DAL_ADMINISTRATIVE, DF_UNDEFINED, true, {F_ENABLE, F_NAME, F_VALUE}},  // 95
    {L"Set Playback Time", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_TIME, F_COMMAND_INDEX}},  // 96
    {L"Allow User Device Access", DAL_SEARCHABLE, DF_UNDEFINED, true, {F_ENABLE, F_NAME, F_SOURCE_DEVICE_ID}},  // 97
    {L"Call Request", DAL_ACTIVE, DF_UNDEFINED, true, {F_ENABLE, F_NAME, F_SOURCE_DEVICE_ID}},  // 98
    {L"Resend playback packet", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_PLAYBACK_TYPE, F_INDEX, F_PACKET_NUMBER, F_NUM_PACKETS}},  // 99
    {L"Set Encoder Control Value", DAL_ACTIVE, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_STREAM_DESTINATION, F_CONTROL, F_VALUE_TEXT}},  // 100
    {L"Clone media section", DAL_ACTIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_SOURCE_DEVICE_ID, F_TIME_TEXT, F_STORAGE_SOURCE, F_VIDEO_CHANNEL, F_AUDIO_CHANNEL, F_NAME, F_DIRECTORY, F_NUMBER_OF_SECONDS, F_INDEX, F_TIMESTAMP}},  // 101
    {L"Set video frame rotation", DAL_ACTIVE, DF_SET_VIDEO_PARAMETERS, true, {F_INDEX, F_VALUE}},  // 102
    {L"Initialize Abstract Playback", DAL_PASSIVE, DF_PLAYBACK, true, {F_MACHINE_ROLE, F_SOURCE_DEVICE_ID, F_TIME_TEXT, F_STORAGE_SOURCE, F_VIDEO_CHANNEL, F_AUDIO_CHANNEL, F_NUMBER_OF_SECONDS, F_PLAYBACK_TYPE, F_SEND_LOCATIONS, F_INDEX}},  // 103
    {L"Set Timezone", DAL_ADMINISTRATIVE, DF_SET_MISC_PARAMETERS, true, {F_NAME, F_MINUTES, F_DST}},  // 104
    {L"Set Geo-fences", DAL_ACTIVE, DF_SET_MISC_PARAMETERS, true, {F_DATA_SIZE}},  // 105
    {L"Set baud rate", DAL_ADVANCED, FEATURE_BY_SETTING, true, {F_MEDIA_TYPE, F_INDEX, F_BAUD_RATE}},  // 106
    {L"Connect", DAL_ACTIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_RECEIVE_TOKEN}},  // 107
    {L"Disconnect", DAL_ACTIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_RECEIVE_TOKEN}},  // 108
    {L"Send", DAL_ACTIVE, DF_SET_MISC_PARAMETERS, true, {F_INDEX, F_RECEIVE_TOKEN, F_DATA_SIZE}},  // 109
};

// What "Set Channel Attributes" carries for a video channel between the index and the bit rate.
// The array takes its size from this list, so nothing is zero-filled and F_END has to be written
// out. F_CHANNEL_ATTRIBUTES must not appear here, as SyncField would then call itself without end.
const EField g_aVideoChannelAttributes[] = {
    F_STREAM_DESTINATION, F_USE_SINGLE_ENCODER, F_FRAME_RATE,     F_WIDTH,         F_HEIGHT,
    F_DEINTERLACE,        F_DISPLAY_FRAME_TEXT, F_WRITE_LOCATION, F_DETECT_MOTION, F_SYNC_FRAMES,
    F_END};
// The counterpart for audio input and audio output channels, under the same two rules: an explicit
// F_END and no F_CHANNEL_ATTRIBUTES.
const EField g_aAudioChannelAttributes[] = {F_SAMPLE_RATE, F_NUMBER_OF_CHANNELS, F_FILTER_NOISE,
                                            F_ENABLE_PARALLEL_IN_OUT, F_END};

// Turns a type number into its row, counting from 1: type 1 is row 0 and type 109 is row 108,
// while 0, negative numbers and 110 give a null pointer. Each caller chooses its own answer for
// null. The row belongs to the constant table, so the pointer stays valid and must not be freed.
SCommandTypeRow const* FindCommandType(int iType) {
  if (iType < 1 || iType > COMMAND_TYPE_COUNT) return nullptr;
  return &g_aCommandTypes[iType - 1];
}

// Declared ahead because the two routines call each other: SyncFields walks a list through
// SyncField, and SyncField hands the channel attributes back to SyncFields as a nested list.
bool SyncFields(SCaptureDeviceCommand& cmd, EField const* pFields, CEasyXMLNode& xn, bool bWrite);

// One value of the command in its element (or attributes). False only when
// the value refuses the record.
bool SyncField(SCaptureDeviceCommand& cmd, EField eField, CEasyXMLNode& xn, bool bWrite) {
  using mu::SyncXMLChild;
  using mu::SyncXMLChildEnum;
  // One switch serves both directions, so writer and reader cannot disagree on an element name or
  // its member. There is no default case on purpose of completeness: a field without a case would
  // reach the final return, carry nothing and still count as accepted. Results of the helpers are
  // dropped for ordinary values; only the data size can make the record fail.
  switch (eField) {
    case F_END: break;
    case F_MEDIA_TYPE:
      SyncXMLChildEnum(xn, L"vrx:MediaType", cmd.m_eMediaType, g_SourceChannelTypesEnumeration, bWrite);
      break;
    case F_INDEX: SyncXMLChild(xn, L"vrx:Index", cmd.m_iIndex, bWrite); break;
    // Only some rows with a media type and index also name a destination; "Set Sample Rate" (9),
    // for instance, does not.
    case F_STREAM_DESTINATION:
      SyncXMLChildEnum(xn, L"vrx:MediaStreamDestination", cmd.m_eStreamDestination,
                       g_MediaStreamDestinationEnums, bWrite);
      break;
    case F_BITRATE: SyncXMLChild(xn, L"vrx:Bitrate", cmd.m_iBitrate, bWrite); break;
    // Shares m_iBitrate with F_BITRATE and differs only in the element name. Code that handles
    // "Set baud rate" (106) therefore finds the rate in the bit rate member.
    case F_BAUD_RATE: SyncXMLChild(xn, L"vrx:BaudRate", cmd.m_iBitrate, bWrite); break;
    case F_FRAME_RATE: SyncXMLChild(xn, L"vrx:FrameRate", cmd.m_iFrameRate, bWrite); break;
    case F_WIDTH: SyncXMLChild(xn, L"vrx:Width", cmd.m_iWidth, bWrite); break;
    case F_HEIGHT: SyncXMLChild(xn, L"vrx:Height", cmd.m_iHeight, bWrite); break;
    case F_NAME: SyncXMLChild(xn, L"vrx:Name", cmd.m_wsName, bWrite); break;
    case F_NEW_NAME: SyncXMLChild(xn, L"vrx:NewName", cmd.m_wsNewName, bWrite); break;
    case F_DEINTERLACE: SyncXMLChild(xn, L"vrx:Deinterlace", cmd.m_bDeinterlace, bWrite); break;
    case F_SAMPLE_RATE: SyncXMLChild(xn, L"vrx:SampleRate", cmd.m_iSampleRate, bWrite); break;
    case F_NUMBER_OF_CHANNELS: SyncXMLChild(xn, L"vrx:NumberOfChannels", cmd.m_iNumberOfChannels, bWrite); break;
    // Picks the block by the media type, which the row must list earlier so that it is already
    // known when reading. A video channel gets the ten video fields, audio input and output the
    // four audio fields. Any other type, SCT_VIDEO_OUT included, adds nothing here, and the row
    // goes on with the bit rate, name and enable flag.
    case F_CHANNEL_ATTRIBUTES:
      if (cmd.m_eMediaType == SCT_VIDEO) return SyncFields(cmd, g_aVideoChannelAttributes, xn, bWrite);
      if (cmd.m_eMediaType == SCT_AUDIO || cmd.m_eMediaType == SCT_AUDIO_OUT) {
        return SyncFields(cmd, g_aAudioChannelAttributes, xn, bWrite);
      }
      break;
    case F_USE_SINGLE_ENCODER: SyncXMLChild(xn, L"vrx:UseSingleEncoder", cmd.m_bUseSingleEncoder, bWrite); break;
    case F_DISPLAY_FRAME_TEXT: SyncXMLChild(xn, L"vrx:DisplayFrameText", cmd.m_bDisplayFrameText, bWrite); break;
    case F_WRITE_LOCATION: SyncXMLChild(xn, L"vrx:WriteLocation", cmd.m_bWriteLocation, bWrite); break;
    case F_DETECT_MOTION: SyncXMLChild(xn, L"vrx:DetectMotion", cmd.m_bDetectMotion, bWrite); break;
    case F_SYNC_FRAMES: SyncXMLChild(xn, L"vrx:SyncFrames", cmd.m_bSyncFrames, bWrite); break;
    case F_FILTER_NOISE: SyncXMLChild(xn, L"vrx:FilterNoise", cmd.m_bFilterNoise, bWrite); break;
    case F_ENABLE_PARALLEL_IN_OUT:
      SyncXMLChild(xn, L"vrx:EnableParallelInOut", cmd.m_bEnableParallelInOut, bWrite);
      break;
    case F_ENABLE: SyncXMLChild(xn, L"vrx:Enable", cmd.m_bEnable, bWrite); break;
    case F_VALUE: SyncXMLChild(xn, L"vrx:Value", cmd.m_iValue, bWrite); break;
    case F_VALUE_TEXT: SyncXMLChild(xn, L"vrx:Value", cmd.m_wsValue, bWrite); break;
    case F_VALUE_REAL: SyncXMLChild(xn, L"vrx:Value", cmd.m_dValue, bWrite); break;
    // This and F_MINUTES store into m_iValue, the member of F_VALUE, under their own element
    // names. Two of these three in one row would overwrite each other on reading.
    case F_RESTART_PERIOD: SyncXMLChild(xn, L"vrx:RestartPeriod", cmd.m_iValue, bWrite); break;
    case F_MINUTES: SyncXMLChild(xn, L"vrx:Minutes", cmd.m_iValue, bWrite); break;
    case F_MACHINE_ROLE: SyncXMLChildEnum(xn, L"vrx:MachineRole", cmd.m_eMachineRole, g_MachineRoleEnums, bWrite); break;
    case F_VIDEO_CHANNEL: SyncXMLChild(xn, L"vrx:VideoChannel", cmd.m_iVideoChannel, bWrite); break;
    case F_AUDIO_CHANNEL: SyncXMLChild(xn, L"vrx:AudioChannel", cmd.m_iAudioChannel, bWrite); break;
    case F_ANGLE: SyncXMLChild(xn, L"vrx:Angle", cmd.m_iAngle, bWrite); break;
    case F_SPEED: SyncXMLChild(xn, L"vrx:Speed", cmd.m_iSpeed, bWrite); break;
    // The same element name as F_SPEED, but a different member: camera movement (21) uses
    // m_iSpeed, while "Set Playback Speed" (72) uses m_dPlaybackSpeed.
    case F_PLAYBACK_SPEED: SyncXMLChild(xn, L"vrx:Speed", cmd.m_dPlaybackSpeed, bWrite); break;
    case F_TIME_IN_MS: SyncXMLChild(xn, L"vrx:TimeInMilliseconds", cmd.m_iTimeInMilliseconds, bWrite); break;
    case F_LOCATION_INDEX: SyncXMLChild(xn, L"vrx:LocationIndex", cmd.m_iLocationIndex, bWrite); break;
    case F_ZOOM_DIRECTION: SyncXMLChildEnum(xn, L"vrx:Direction", cmd.m_eZoomDirection, g_ZoomDirectionEnums, bWrite); break;
    case F_FOCUS_DIRECTION:
      SyncXMLChildEnum(xn, L"vrx:Direction", cmd.m_eFocusDirection, g_FocusDirectionEnums, bWrite);
      break;
    case F_IRIS_DIRECTION: SyncXMLChildEnum(xn, L"vrx:Direction", cmd.m_eIrisDirection, g_IrisDirectionEnums, bWrite); break;
    case F_TIME: SyncXMLChild(xn, L"vrx:Time", cmd.m_iTime, bWrite); break;
    // Stored in m_iTime, like F_TIME. Rows 101 and 103 combine it with F_TIME_TEXT, which works
    // because the text has its own member, m_wsTime, and its own element.
    case F_NUMBER_OF_SECONDS: SyncXMLChild(xn, L"vrx:NumberOfSeconds", cmd.m_iTime, bWrite); break;
    // Shares the name vrx:Time with F_TIME but keeps a text, so a row may list one or the other,
    // not both. "Set Time" (54) takes the text, "Set Playback Time" (96) the number.
    case F_TIME_TEXT: SyncXMLChild(xn, L"vrx:Time", cmd.m_wsTime, bWrite); break;
    case F_STORAGE_SOURCE:
      SyncXMLChildEnum(xn, L"vrx:StorageSource", cmd.m_eStorageSource, g_FileTransferCategoriesEnumeration, bWrite);
      break;
    case F_DIRECTORY: SyncXMLChild(xn, L"vrx:Directory", cmd.m_wsDirectory, bWrite); break;
    case F_RECEIVE_TOKEN: SyncXMLChild(xn, L"vrx:ReceiveToken", cmd.m_iReceiveToken, bWrite); break;
    case F_PLAYBACK_TYPE: SyncXMLChildEnum(xn, L"vrx:PlaybackType", cmd.m_ePlaybackType, g_PlaybackTypeEnums, bWrite); break;
    case F_POSITION: SyncXMLChild(xn, L"vrx:Position", cmd.m_llPosition, bWrite); break;
    case F_SIZE: SyncXMLChild(xn, L"vrx:Size", cmd.m_llSize, bWrite); break;
    case F_TIMESTAMP: SyncXMLChild(xn, L"vrx:Timestamp", cmd.m_llTimestamp, bWrite); break;
    case F_SEND_LOCATIONS: SyncXMLChild(xn, L"vrx:SendLocations", cmd.m_bSendLocations, bWrite); break;
    case F_RESET_BUFFER: SyncXMLChild(xn, L"vrx:ResetBuffer", cmd.m_bResetBuffer, bWrite); break;
    case F_COMMAND_INDEX: SyncXMLChild(xn, L"vrx:CommandIndex", cmd.m_iCommandIndex, bWrite); break;
    // Fills the list m_viIndices and leaves m_iIndex alone, although the name vrx:Index is used
    // for both. "Start Streaming Multiple Channels" (46) has the list in place of a single index.
    case F_INDICES: mu::SyncXMLValueListIn(xn, L"vrx:Indices", L"vrx:Index", cmd.m_viIndices, bWrite); break;
    case F_TEXT: SyncXMLChild(xn, L"vrx:Text", cmd.m_wsText, bWrite); break;
    case F_PHONE_NUMBER: SyncXMLChild(xn, L"vrx:PhoneNumber", cmd.m_wsPhoneNumber, bWrite); break;
    case F_SEND_IMAGE: SyncXMLChild(xn, L"vrx:SendImage", cmd.m_bSendImage, bWrite); break;
    case F_SEND_DATA: SyncXMLChild(xn, L"vrx:SendData", cmd.m_bSendData, bWrite); break;
    case F_PUBLISH: SyncXMLChild(xn, L"vrx:Publish", cmd.m_bPublish, bWrite); break;
    case F_DISTANCE_IF_ENABLED:
      // The enable element comes first in the row, so it is already read.
      if (cmd.m_bEnable) SyncXMLChild(xn, L"vrx:Distance", cmd.m_iDistance, bWrite);
      break;
    case F_ZONE_IF_ENABLED:
      // Row 70 lists the enable flag before the zone, so the flag is already known here. With the
      // flag off, nothing is written, and on reading the four members keep the values they had.
      // The node is the command element itself, so these are its attributes and not those of a
      // child.
      if (cmd.m_bEnable) {
        mu::SyncXMLAttribute(xn, L"vrx:XStart", cmd.m_iZoneLeft, bWrite);
        mu::SyncXMLAttribute(xn, L"vrx:XEnd", cmd.m_iZoneRight, bWrite);
        mu::SyncXMLAttribute(xn, L"vrx:YStart", cmd.m_iZoneTop, bWrite);
        mu::SyncXMLAttribute(xn, L"vrx:YEnd", cmd.m_iZoneBottom, bWrite);
      }
      break;
    case F_CONTROL: SyncXMLChild(xn, L"vrx:Control", cmd.m_iControl, bWrite); break;
    case F_ADDRESS: SyncXMLChild(xn, L"vrx:Address", cmd.m_wsAddress, bWrite); break;
    case F_USER_NAME: SyncXMLChild(xn, L"vrx:UserName", cmd.m_wsUserName, bWrite); break;
    case F_PASSWORD: SyncXMLChild(xn, L"vrx:Password", cmd.m_wsPassword, bWrite); break;
    case F_TRANSPORT_PROTOCOL:
      SyncXMLChildEnum(xn, L"vrx:TransportProtocol", cmd.m_eTransportProtocol, g_TransportLayerProtocolEnums, bWrite);
      break;
    case F_OPERATION_LIMIT:
      SyncXMLChildEnum(xn, L"vrx:OperationLimit", cmd.m_eOperationLimit, g_DeviceOperationLimits, bWrite);
      break;
    case F_SOURCE_DEVICE_ID: SyncXMLChild(xn, L"vrx:SourceDeviceID", cmd.m_iSourceDeviceID, bWrite); break;
    case F_PACKET_NUMBER: SyncXMLChild(xn, L"vrx:PacketNumber", cmd.m_iPacketNumber, bWrite); break;
    case F_NUM_PACKETS: SyncXMLChild(xn, L"vrx:NumPackets", cmd.m_iNumberOfPackets, bWrite); break;
    case F_DST: SyncXMLChild(xn, L"vrx:DST", cmd.m_bDaylightSaving, bWrite); break;
    case F_DATA_SIZE:
      // The size says how many bytes the reader takes from the connection
      // after the text: a peer's value outside the limit refuses the command.
      return mu::SyncXMLByteCount(xn, L"vrx:DataSize", cmd.m_iExtraDataSize,
                                  SCaptureDeviceCommand::MAX_EXTRA_DATA_SIZE, bWrite) != mu::SCR_REFUSED;
  }
  // Reached by every field except the data size and the two nested attribute lists, which return
  // their own result.
  return true;
}

// Carries the fields of a list in order, up to F_END; the list must contain that end mark. An
// empty row such as "Restart Machine" starts with F_END, so nothing is carried and the result is
// true.
bool SyncFields(SCaptureDeviceCommand& cmd, EField const* pFields, CEasyXMLNode& xn, bool bWrite) {
  bool bAccepted = true;
  for (; *pFields != F_END; ++pFields) {
    // A refusal is remembered but does not stop the loop, so the later fields are still carried.
    // After a false result on reading, the command is partly filled and must not be carried out.
    if (!SyncField(cmd, *pFields, xn, bWrite)) bAccepted = false;
  }
  return bAccepted;
}

// The category for types 1, 2, 46 and 58. The direction counts: starting SCT_AUDIO needs
// DF_HEAR_AUDIO, while starting SCT_AUDIO_OUT needs DF_BROADCAST_AUDIO. The data channels have no
// category of their own and share one of the two receiving ones: diagnostic streams go with video,
// and ECG, temperature and serial port with audio.
EDeviceFeature FeatureOfStream(ESourceChannelType eMediaType) {
  switch (eMediaType) {
    case SCT_VIDEO: return DF_WATCH_VIDEO;
    case SCT_AUDIO: return DF_HEAR_AUDIO;
    case SCT_VIDEO_OUT: return DF_BROADCAST_VIDEO;
    case SCT_AUDIO_OUT: return DF_BROADCAST_AUDIO;
    case SCT_ECG_STREAM: return DF_HEAR_AUDIO;
    case SCT_DIAGNOSTIC_STREAM: return DF_WATCH_VIDEO;
    case SCT_TEMPERATURE: return DF_HEAR_AUDIO;
    case SCT_SERIAL_PORT: return DF_HEAR_AUDIO;
    // A media type without a case still needs a category, so a newly added channel type is not
    // left without one.
    default: return DF_SET_MISC_PARAMETERS;
  }
}

// Here input and output of a medium fall together, unlike in FeatureOfStream. The data channels
// are not grouped with audio either: "Set baud rate" (106) on SCT_SERIAL_PORT needs
// DF_SET_MISC_PARAMETERS, although streaming that channel needs DF_HEAR_AUDIO.
EDeviceFeature FeatureOfSetting(ESourceChannelType eMediaType) {
  switch (eMediaType) {
    case SCT_VIDEO:
    case SCT_VIDEO_OUT: return DF_SET_VIDEO_PARAMETERS;
    case SCT_AUDIO:
    case SCT_AUDIO_OUT: return DF_SET_AUDIO_PARAMETERS;
    default: return DF_SET_MISC_PARAMETERS;
  }
}

// Serves "Restart Channel" (19) and "Refresh Encoder" (20). Only the two input types have a
// category of their own; SCT_VIDEO_OUT and SCT_AUDIO_OUT take the default, unlike in
// FeatureOfSetting.
EDeviceFeature FeatureOfReset(ESourceChannelType eMediaType) {
  switch (eMediaType) {
    case SCT_VIDEO: return DF_RESET_VIDEO;
    case SCT_AUDIO: return DF_RESET_AUDIO;
    default: return DF_SET_MISC_PARAMETERS;
  }
}

}  // namespace

// ---- Construction --------------------------------------------------------------------

void SCaptureDeviceCommand::Reset() { *this = SCaptureDeviceCommand(); }

// ---- What the hub knows of each type ---------------------------------------------------

EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevelForCommand(int iCommandType) {
  SCommandTypeRow const* pRow = FindCommandType(iCommandType);
  // An unknown number gets the highest level, so a type that has no row cannot be used with a
  // lower one.
  return pRow ? pRow->eLevel : DAL_ADMINISTRATIVE;
}

// Applies the static lookup to this command's own type. The level depends on the type alone,
// whereas the feature below also depends on the media type or the channels.
EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevelForCommand() const {
  return GetRequiredAccessLevelForCommand(m_eType);
}

// The table's own text, or a null pointer for a type without a row, so callers must test the
// result before using it as a string. SyncXML does so before writing the attribute.
wchar_t const* SCaptureDeviceCommand::GetCommandName() const {
  SCommandTypeRow const* pRow = FindCommandType(m_eType);
  return pRow ? pRow->wszName : nullptr;
}

// Uses the current field values, so on a received command it gives the right category only after
// the fields have been read. Example: "Set Frame Rate" (4) has FEATURE_BY_SETTING and gives
// DF_SET_VIDEO_PARAMETERS while m_eMediaType is SCT_VIDEO.
EDeviceFeature SCaptureDeviceCommand::GetRequiredFeature() const {
  SCommandTypeRow const* pRow = FindCommandType(m_eType);
  // The same answer comes from known rows such as "Restart Controller" (48) and "Get Access Level"
  // (53), so DF_UNDEFINED does not tell a caller that the type is unknown. The level lookup treats
  // such a type separately.
  if (!pRow) return DF_UNDEFINED;
  switch (pRow->iFeature) {
    case FEATURE_BY_STREAM: return FeatureOfStream(m_eMediaType);
    case FEATURE_BY_SETTING: return FeatureOfSetting(m_eMediaType);
    case FEATURE_BY_RESET: return FeatureOfReset(m_eMediaType);
    case FEATURE_BY_RECORDING:
      // Channel 0 is a valid choice and a negative index means that medium is not chosen. Video is
      // tested first: video 2 with audio 1 gives DF_RECORD_VIDEO, video -1 with audio 0 gives
      // DF_RECORD_AUDIO, and two negative indices give DF_UNDEFINED.
      if (m_iVideoChannel >= 0) return DF_RECORD_VIDEO;
      if (m_iAudioChannel >= 0) return DF_RECORD_AUDIO;
      return DF_UNDEFINED;
    // Only plain features get here, as the four negative rules have been taken by the cases above.
    default: return static_cast<EDeviceFeature>(pRow->iFeature);
  }
}

bool SCaptureDeviceCommand::IsAckRequiredForCommand(int iCommandType) {
  SCommandTypeRow const* pRow = FindCommandType(iCommandType);
  // "Request File Content" (59) is the one row that needs no acknowledgement; an unknown type is
  // treated like the rest and needs one.
  return pRow ? pRow->bAckRequired : true;
}

// The inverse of GetStorageHostTypeByMachineRole: node pairs with server, monitor with local, and
// device with device. A host type added to one of the two switches has to be added to the other,
// or a role will not convert back.
void SCaptureDeviceCommand::SetMachineRoleByStorageHostType(EStorageHostType eHostType) {
  switch (eHostType) {
    case SHT_DEVICE: m_eMachineRole = MR_DEVICE; break;
    case SHT_NODE: m_eMachineRole = MR_SERVER; break;
    case SHT_MONITOR: m_eMachineRole = MR_LOCAL; break;
    // Overwrites any earlier role, so a host type that is not mapped does not leave the former
    // role in place.
    default: m_eMachineRole = MR_UNDEFINED; break;
  }
}

EStorageHostType SCaptureDeviceCommand::GetStorageHostTypeByMachineRole() const {
  switch (m_eMachineRole) {
    case MR_DEVICE: return SHT_DEVICE;
    case MR_SERVER: return SHT_NODE;
    case MR_LOCAL: return SHT_MONITOR;
    default: return SHT_UNDEFINED;
  }
}

// Looks at the role member whatever the type, including types whose row has no machine role.
// Starting and stopping a recording are the exceptions: they answer false even with the server
// role.
bool SCaptureDeviceCommand::IsServerIndexed() const {
  return m_eMachineRole == MR_SERVER && m_eType != CMD_START_RECORDING && m_eType != CMD_STOP_RECORDING;
}

int SCaptureDeviceCommand::GetFirstMonitorInChain() const {
  // An empty chain gives 0, so a caller cannot tell it from a chain that starts with the ID 0.
  if (m_wsMonitorsChain.empty()) return 0;
  return mu::StringToInt(m_wsMonitorsChain);  // stops at the first comma
}

// Puts the newest monitor in front, where GetFirstMonitorInChain finds it: adding 12 to "7,3"
// gives "12,7,3", and adding it to an empty chain gives "12". An ID that is already in the chain
// is added again.
void SCaptureDeviceCommand::AddMonitorToChainStart(int iMonitorID) {
  std::wstring wsID;
  mu::IntToString(iMonitorID, wsID);
  if (m_wsMonitorsChain.empty()) {
    // The first ID goes in without a comma, so the chain never ends with a separator.
    m_wsMonitorsChain = wsID;
  } else {
    m_wsMonitorsChain.insert(0, wsID + L",");
  }
}

// ---- XML -------------------------------------------------------------------------------

bool SCaptureDeviceCommand::SyncXMLForChannel(CEasyXMLNode& xnNode, bool bWrite) {
  // Both calls are made before the results are combined. Joined directly with &&, a refused media
  // type would leave the index uncarried.
  bool bMediaType = SyncField(*this, F_MEDIA_TYPE, xnNode, bWrite);
  bool bIndex = SyncField(*this, F_INDEX, xnNode, bWrite);
  return bMediaType && bIndex;
}

// Carries the type first, then the device ID and the monitors chain that every command has, and
// finally the fields of the type's row. Example: reading "Set Port Value" matches i = 11, sets
// type 12, and then reads vrx:Index and vrx:Value. Members outside the row keep their values, so
// an object that is used again needs Reset before it is read into.
bool SCaptureDeviceCommand::SyncXML(CEasyXMLNode& xnNode, bool bWrite) {
  FUNC_STATE_ENTRY("SCDC::SX");
  FUNC_STATE_PARAM(bWrite);
  if (!xnNode.IsValid()) return false;
  if (bWrite) {
    wchar_t const* wszName = GetCommandName();
    // A type without a row has no name, so its element goes out without the attribute.
    if (wszName) xnNode.SetAttributeValue(L"vrx:Type", mu::g_wszSystemNamespaceURI, wszName);
  } else {
    std::wstring wsType;
    // Without the attribute, or with a text that matches no row, m_eType stays as it was before
    // the call.
    if (xnNode.GetAttributeValue(L"vrx:Type", wsType)) {
      for (int i = 0; i < COMMAND_TYPE_COUNT; ++i) {
        if (wsType == g_aCommandTypes[i].wszName) {
          // Row i describes type i + 1, the reverse of the subtraction in FindCommandType.
          m_eType = static_cast<ECommandType>(i + 1);
          break;
        }
      }
    }
  }
  mu::SyncXMLAttribute(xnNode, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLAttribute(xnNode, L"vrx:MonitorsChain", m_wsMonitorsChain, bWrite);

  // Has to come after the type was read, since the row decides which elements are looked for.
  SCommandTypeRow const* pRow = FindCommandType(m_eType);
  // An unknown type is not an error here: the device ID and the chain are kept and the result is
  // true. A caller that must know the type has to check it separately.
  if (!pRow) return true;
  return SyncFields(*this, pRow->aFields, xnNode, bWrite);
}

bool SCaptureDeviceCommand::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("SCDC::TX");
  // Tested before anything is appended, so the parent stays unchanged for a command without a
  // type.
  if (m_eType == CMD_NONE) return false;
  CEasyXMLNode xnCommand = xnParent.AppendChild(L"vrx:CaptureDeviceCommand", mu::g_wszSystemNamespaceURI);
  // The element is already part of the parent at this point; a false result does not take it out
  // again.
  return SyncXML(xnCommand, true);
}

// Expects the command element itself, not its parent, which differs from ToXML. False means an
// invalid node or a refused data size.
bool SCaptureDeviceCommand::FromXML(CEasyXMLNode& xnNode) { return SyncXML(xnNode, false); }

// Gives the size of the binary block that belongs to the command and, on request, the address of
// the pointer to it, so the caller can also set the pointer. Within the XML the size is carried
// only by "Set Geo-fences" (105) and "Send" (109).
int SCaptureDeviceCommand::GetExtraBinaryData(void*** pppData) {
  // A null argument asks for the size alone. The address handed out points into this object and is
  // valid only as long as the object lives.
  if (pppData) *pppData = &m_pExtraData;
  return m_iExtraDataSize;
}

SCaptureDeviceCommand::SCaptureDeviceCommand() noexcept = default;
// Copies member by member. For m_pExtraData this copies the address and not the block, so both
// commands then refer to the same data, and whoever releases it must do so once.
SCaptureDeviceCommand::SCaptureDeviceCommand(SCaptureDeviceCommand const&) = default;
// Being noexcept, it lets std::vector move commands when it grows instead of copying their
// strings. The source's m_pExtraData is not cleared by the move and still holds the same address.
SCaptureDeviceCommand::SCaptureDeviceCommand(SCaptureDeviceCommand&&) noexcept = default;
SCaptureDeviceCommand& SCaptureDeviceCommand::operator=(SCaptureDeviceCommand const&) = default;
SCaptureDeviceCommand& SCaptureDeviceCommand::operator=(SCaptureDeviceCommand&&) noexcept = default;
// Releases the strings and the index list but not the block behind m_pExtraData, since a plain
// pointer member has no clean-up of its own. The same holds for Reset, which assigns a new command
// over this one.
SCaptureDeviceCommand::~SCaptureDeviceCommand() = default;
