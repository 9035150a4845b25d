// The monitor message in XML: the type table says which members each type
// carries and in which order; one switch writes or reads each member.
#include "records/MonitorMessage.h"

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "records/RecordSync.h"

// Turns a monitor message into XML and back, driven by a table that lists the members of each
// message type. SyncXML first handles the type attribute, looks up the row for that type and walks
// its members through one switch, with bWrite choosing the direction. ToXML and FromXML are thin
// entries to it, while the records in the media file and route statistics lists handle their own
// attributes. Binary data stays outside the XML: the message carries its size, and
// GetExtraBinaryData gives access to the pointer. The text tables at the top translate the
// enumerated values.
const SXMLEnumText g_StorageFunctionalStates[7] = {
    {SFS_UNKNOWN, L"Unknown"}, {SFS_OK, L"OK"},           {SFS_READ_ONLY, L"Read Only"},
    {SFS_FULL, L"Full"},       {SFS_LIMITED, L"Limited"}, {SFS_FAULTY, L"Faulty"},
    {SFS_MISSING, L"Missing"},
};

// Used for the "vrx:MediaType" attribute of a listed file. The message's own "vrx:MediaType"
// element has the same name but takes its texts from g_SourceChannelTypesEnumeration, so the two
// must not be mixed up.
const SXMLEnumText g_MediaFileTypeEnums[11] = {
    {MFT_UNDEFINED, L"Undefined"},
    {MFT_AUDIO_FILE, L"Audio File"},
    {MFT_VIDEO_FILE, L"Video File"},
    {MFT_MIXED_FILE, L"Mixed File"},
    {MFT_FILES_FOLDER, L"Files Folder"},
    {MFT_LOCATIONS_LOG, L"Locations Log"},
    {MFT_JPEG_IMAGE_FILE, L"JPEG Image File"},
    {MFT_EVENTS_LOG, L"Events Log"},
    {MFT_DEBUG_LOG, L"Debug Log"},
    {MFT_TRANSFERS_LIST, L"Transfers List"},
    {MFT_MODEM_DIAGNOSTIC_LOG, L"Modem Diagnostic Log"},
};

// SyncXML translates the message type through these texts. The member table further down is keyed
// by plain numbers, so a new type needs a row in both, and its number there must equal the
// enumerator used here.
const SXMLEnumText g_MonitorMessageTypeEnums[35] = {
    {SMonitorMessage::MMT_SET_MONITOR_ID, L"Set Monitor ID"},
    {SMonitorMessage::MMT_DEVICE_DISCONNECTION, L"Device Disconnection"},
    {SMonitorMessage::MMT_DEVICE_TEXT_MESSAGE, L"Device Text Message"},
    {SMonitorMessage::MMT_MONITOR_TEXT_MESSAGE, L"Monitor Text Message"},
    {SMonitorMessage::MMT_SET_STREAM_HEADER, L"Set Stream Header"},
    {SMonitorMessage::MMT_SET_MP4_STREAM_HEADER, L"Set MP4 Stream Header"},
    {SMonitorMessage::MMT_PACKET, L"Packet"},
    {SMonitorMessage::MMT_MEDIA_FILES_LIST, L"Media Files List"},
    {SMonitorMessage::MMT_PLAYBACK_INITIALIZATION, L"Playback Initialization"},
    {SMonitorMessage::MMT_NODE_CONNECTION, L"Node Connection"},
    {SMonitorMessage::MMT_NODE_DISCONNECTION, L"Node Disconnection"},
    {SMonitorMessage::MMT_DEVICE_ACCESS_LEVEL, L"Device Access Level"},
    {SMonitorMessage::MMT_DIAGNOSTIC_INFORMATION, L"Diagnostic Information"},
    {SMonitorMessage::MMT_CHANNEL_CONTROL_VALUE_CHANGE, L"Channel Control Value Change"},
    {SMonitorMessage::MMT_CHANNEL_RATES_CHANGE, L"Channel Rates Change"},
    {SMonitorMessage::MMT_WEB_CONTENT, L"Web Content"},
    {SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_DEFINITION, L"Dynamic Input Port Definition"},
    {SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_DEFINITION, L"Dynamic Output Port Definition"},
    {SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_REMOVED, L"Dynamic Input Port Removed"},
    {SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_REMOVED, L"Dynamic Output Port Removed"},
    {SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING, L"Dynamic Temperature Reading"},
    {SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING_REMOVED, L"Dynamic Temperature Reading Removed"},
    {SMonitorMessage::MMT_CALL_RESPONSE, L"Call Response"},
    {SMonitorMessage::MMT_DEVICE_TIMESTAMP_SYNC, L"Device Timestamp Sync"},
    {SMonitorMessage::MMT_ENCODER_CONTROL_VALUE_CHANGE, L"Encoder Control Value Change"},
    {SMonitorMessage::MMT_NEW_MEDIA_SECTION, L"New Media Section"},
    {SMonitorMessage::MMT_MEDIA_SECTION_NOT_FOUND, L"Media Section Not Found"},
    {SMonitorMessage::MMT_ABSTRACT_PLAYBACK_NOT_FOUND, L"Abstract Playback Not Found"},
    {SMonitorMessage::MMT_DEVICE_GEO_FENCES, L"Device Geo-fences"},
    {SMonitorMessage::MMT_DEVICE_COMMAND_REJECTED, L"Device Command Rejected"},
    {SMonitorMessage::MMT_DEVICE_STORAGE_CONDITIONS, L"Device Storage Conditions"},
    {SMonitorMessage::MMT_DEVICE_ROUTING_STATISTICS, L"Device Routing Statistics"},
    {SMonitorMessage::MMT_CLIENT_CONNECTED, L"Client Connected"},
    {SMonitorMessage::MMT_CLIENT_DISCONNECTED, L"Client Disconnected"},
    {SMonitorMessage::MMT_CLIENT_DATA, L"Client Data"},
};

namespace {

// The members a type can carry, each with its XML form.
enum EMonitorMessageField : int {
  // Must stay zero: the slots a row of the member table leaves out are zero-initialized, and that
  // is what ends the row.
  MMF_END = 0,
  MMF_MONITORS_CHAIN,         // element "vrx:MonitorsChain"
  MMF_MEDIA_TYPE,             // element "vrx:MediaType"
  MMF_DESTINATION,            // element "vrx:MediaStreamDestination"
  MMF_STORAGE_HOST_TYPE,      // element "vrx:StorageHostType"
  MMF_STORAGE_SOURCE,         // element "vrx:StorageSource"
  MMF_FUNCTIONAL_STATE,       // element "vrx:FunctionalState"
  MMF_INDEX,                  // element "vrx:Index"
  // Shares m_iIndex with MMF_INDEX and differs in the element name alone, so a type's row should
  // list one or the other.
  MMF_PLAYBACK_INDEX,         // the index as element "vrx:PlaybackIndex"
  MMF_DEVICE_ID,              // element "vrx:DeviceID"
  MMF_MONITOR_ID,             // element "vrx:MonitorID"
  MMF_FREE_SPACE,             // element "vrx:FreeSpaceMBytes"
  MMF_CONTROL,                // element "vrx:Control"
  MMF_BITRATE,                // element "vrx:Bitrate"
  MMF_FRAME_RATE,             // element "vrx:FrameRate"
  MMF_RECEIVE_TOKEN,          // element "vrx:ReceiveToken"
  // MMF_VALUE_TEXT uses the same element name for a different member, m_wsValue. A row holding
  // both would have two members competing for one element.
  MMF_VALUE,                  // integer in element "vrx:Value"
  MMF_DEFAULT_VALUE,          // element "vrx:DefaultValue"
  MMF_NUMBER_OF_SECONDS,      // element "vrx:NumberOfSeconds"
  MMF_SOURCE_DEVICE_ID,       // element "vrx:SourceDeviceID"
  // The byte count of type 7 is also named "vrx:Size" but is an attribute and goes into
  // m_iDataSize, while this is an element for m_llSize.
  MMF_SIZE,                   // 64-bit element "vrx:Size"
  MMF_NTP_TIME,               // attribute "vrx:NTPTime"
  MMF_TIMESTAMP,              // attribute "vrx:Timestamp"
  MMF_NAME,                   // element "vrx:Name"
  MMF_TEXT,                   // attribute "vrx:Text"
  MMF_DIRECTORY,              // element "vrx:Directory"
  MMF_MEDIA_FILE_EXTENSION,   // element "vrx:MediaFileExtension"
  MMF_VALUE_TEXT,             // text in element "vrx:Value"
  MMF_STARTING_TIME,          // element "vrx:StartingTime"
  MMF_STARTING_TIME_AS_TIME,  // the starting time as element "vrx:Time"
  MMF_ENDING_TIME,            // element "vrx:EndingTime"
  MMF_ENABLE,                 // element "vrx:Enable"
  MMF_AUDIO_ATTRIBUTES,       // element "vrx:AudioChannel"
  MMF_VIDEO_ATTRIBUTES,       // element "vrx:VideoChannel"
  MMF_DEVICE_ACCESS_LEVEL,    // element "vrx:DeviceAccessLevel"
  MMF_MEDIA_FILES,            // "vrx:MediaFilesList" of "vrx:MediaFile"
  MMF_ROUTE_STATISTICS,       // "vrx:RouteStatistics" of "vrx:Entry"
  MMF_DATA_SIZE,              // element "vrx:DataSize"
  MMF_DATA_SIZE_AS_SIZE,      // the data size as attribute "vrx:Size"
};

// The members of each type, in the order they are written and read.
struct SMonitorMessageTypeFields {
  int iType;
  // Room for 15 members and the end mark. Type 9 already uses all 15; one more would still compile
  // but leave no MMF_END, and the loop in SyncXML would run past the array, so the size must grow
  // first.
  EMonitorMessageField aFields[16];  // ends with MMF_END
};

// A row's order is the order of the elements in the written message. Types 10 and 11 have empty
// rows and so carry nothing but their type.
const SMonitorMessageTypeFields g_aMonitorTypeFields[] = {
    {1, {MMF_MONITOR_ID}},
    {2, {MMF_DEVICE_ID}},
    {3, {MMF_DEVICE_ID, MMF_TEXT}},
    {4, {MMF_MONITORS_CHAIN, MMF_TEXT}},
    {5, {MMF_DEVICE_ID, MMF_MEDIA_TYPE, MMF_INDEX, MMF_DATA_SIZE}},
    {6, {MMF_DEVICE_ID, MMF_MEDIA_TYPE, MMF_INDEX, MMF_DATA_SIZE}},
    {7, {MMF_DATA_SIZE_AS_SIZE}},
    {8,
     {MMF_DEVICE_ID, MMF_MONITORS_CHAIN, MMF_DIRECTORY, MMF_FREE_SPACE, MMF_RECEIVE_TOKEN,
      MMF_STORAGE_HOST_TYPE, MMF_STORAGE_SOURCE, MMF_MEDIA_FILES}},
    {9,
     {MMF_DEVICE_ID, MMF_MONITORS_CHAIN, MMF_PLAYBACK_INDEX, MMF_DIRECTORY, MMF_NAME, MMF_SIZE,
      MMF_MEDIA_FILE_EXTENSION, MMF_DATA_SIZE, MMF_STARTING_TIME, MMF_ENDING_TIME,
      MMF_NUMBER_OF_SECONDS, MMF_STORAGE_HOST_TYPE, MMF_STORAGE_SOURCE, MMF_AUDIO_ATTRIBUTES,
      MMF_VIDEO_ATTRIBUTES}},
    {10, {}},
    {11, {}},
    {12, {MMF_DEVICE_ID, MMF_DEVICE_ACCESS_LEVEL}},
    {13, {MMF_DEVICE_ID, MMF_MONITORS_CHAIN, MMF_INDEX, MMF_DATA_SIZE}},
    {14, {MMF_DEVICE_ID, MMF_MEDIA_TYPE, MMF_INDEX, MMF_CONTROL, MMF_VALUE_TEXT}},
    {15, {MMF_DEVICE_ID, MMF_MEDIA_TYPE, MMF_INDEX, MMF_DESTINATION, MMF_BITRATE, MMF_FRAME_RATE}},
    {16, {MMF_DEVICE_ID, MMF_MONITORS_CHAIN, MMF_RECEIVE_TOKEN, MMF_TEXT, MMF_DATA_SIZE}},
    {17, {MMF_DEVICE_ID, MMF_NAME, MMF_INDEX, MMF_VALUE, MMF_DEFAULT_VALUE}},
    {18, {MMF_DEVICE_ID, MMF_NAME, MMF_INDEX, MMF_VALUE}},
    {19, {MMF_DEVICE_ID, MMF_NAME, MMF_INDEX}},
    {20, {MMF_DEVICE_ID, MMF_NAME, MMF_INDEX}},
    {21, {MMF_DEVICE_ID, MMF_NAME, MMF_INDEX, MMF_VALUE}},
    {22, {MMF_DEVICE_ID, MMF_NAME, MMF_INDEX}},
    {23, {MMF_DEVICE_ID, MMF_MONITORS_CHAIN, MMF_ENABLE}},
    {24, {MMF_DEVICE_ID, MMF_NTP_TIME, MMF_TIMESTAMP}},
    {25, {MMF_DEVICE_ID, MMF_MEDIA_TYPE, MMF_DESTINATION, MMF_INDEX, MMF_CONTROL, MMF_VALUE_TEXT}},
    {26,
     {MMF_MONITORS_CHAIN, MMF_STORAGE_HOST_TYPE, MMF_STORAGE_SOURCE, MMF_DEVICE_ID, MMF_INDEX,
      MMF_STARTING_TIME_AS_TIME, MMF_DIRECTORY, MMF_NAME, MMF_MEDIA_FILE_EXTENSION}},
    {27, {MMF_MONITORS_CHAIN, MMF_STORAGE_HOST_TYPE, MMF_STORAGE_SOURCE, MMF_DEVICE_ID, MMF_INDEX}},
    {28,
     {MMF_MONITORS_CHAIN, MMF_STORAGE_HOST_TYPE, MMF_STORAGE_SOURCE, MMF_DEVICE_ID, MMF_INDEX,
      MMF_STARTING_TIME, MMF_NUMBER_OF_SECONDS, MMF_SOURCE_DEVICE_ID}},
    {29, {MMF_DEVICE_ID, MMF_DATA_SIZE}},
    {30, {MMF_MONITORS_CHAIN, MMF_VALUE_TEXT}},
    {31, {MMF_DEVICE_ID, MMF_SIZE, MMF_FUNCTIONAL_STATE}},
    {32, {MMF_DEVICE_ID, MMF_ROUTE_STATISTICS}},
    {33, {MMF_DEVICE_ID, MMF_INDEX, MMF_MONITORS_CHAIN, MMF_RECEIVE_TOKEN}},
    {34, {MMF_DEVICE_ID, MMF_INDEX, MMF_MONITORS_CHAIN, MMF_RECEIVE_TOKEN}},
    {35, {MMF_DEVICE_ID, MMF_INDEX, MMF_MONITORS_CHAIN, MMF_RECEIVE_TOKEN, MMF_DATA_SIZE}},
};

// The result points into the constant table, so it stays valid for the whole run. Null means that
// the type has no row.
EMonitorMessageField const* FindTypeFields(int iType) {
  for (SMonitorMessageTypeFields const& row : g_aMonitorTypeFields) {
    if (row.iType == iType) return row.aFields;
  }
  return nullptr;
}

// The data size in the attribute "vrx:Size" (type 7), with the same limit
// as "vrx:DataSize".
mu::ESyncCountResult SyncByteCountAttribute(CEasyXMLNode& xnMessage, int& iCount, int iLimit,
                                            bool bWrite) {
  // The limit applies to reading; a count being written goes out as it is.
  if (bWrite) {
    xnMessage.SetAttributeValue(L"vrx:Size", mu::g_wszSystemNamespaceURI, iCount);
    return mu::SCR_OK;
  }
  // Read as 64 bits so that the limit is tested on the full number. Narrowed to a 32-bit int
  // first, 4294967297 would typically become 1 and pass.
  long long llCount = 0;
  // A missing attribute leaves iCount as it was and is reported apart from a refused one, which
  // lets SyncXML accept a message without it.
  if (!xnMessage.GetAttributeValue(L"vrx:Size", llCount)) return mu::SCR_MISSING;
  if (llCount < 0 || llCount > iLimit) {
    // Zeroed so that a refused size cannot be taken for a usable byte count later.
    iCount = 0;
    return mu::SCR_REFUSED;
  }
  iCount = static_cast<int>(llCount);
  return mu::SCR_OK;
}

// Decides which files carry times, duration and channels. Folders, logs, images and lists are not
// included.
bool HasPlayableContent(EMediaFileType eType) {
  return eType == MFT_AUDIO_FILE || eType == MFT_VIDEO_FILE || eType == MFT_MIXED_FILE;
}

}  // namespace

// ---- Entries of the lists ----------------------------------------------------------

bool SMonitorMessage::SMediaFile::SyncXML(CEasyXMLNode& xnFile, bool bWrite) {
  FUNC_STATE_ENTRY("SMM::SMF::SX");
  if (bWrite && !xnFile.IsValid()) return false;
  mu::SyncXMLAttribute(xnFile, L"vrx:Name", m_wsName, bWrite);
  // The type has to be handled before the rest, because when reading, the value just obtained
  // decides which attributes are looked for next.
  mu::SyncXMLAttributeEnum(xnFile, L"vrx:MediaType", m_eMediaType, g_MediaFileTypeEnums, bWrite);
  // For other types the name and type are the whole entry. When reading, the remaining members
  // keep what they held.
  if (!HasPlayableContent(m_eMediaType)) return true;
  mu::SyncXMLAttribute(xnFile, L"vrx:StartingTime", m_wsStartingTime, bWrite);
  mu::SyncXMLAttribute(xnFile, L"vrx:EndingTime", m_wsEndingTime, bWrite);
  mu::SyncXMLAttribute(xnFile, L"vrx:DeviceID", m_iDeviceID, bWrite);
  mu::SyncXMLAttribute(xnFile, L"vrx:MediaFileExtension", m_wsMediaFileExtension, bWrite);
  mu::SyncXMLAttribute(xnFile, L"vrx:Duration", m_iDuration, bWrite);
  // An audio file has no video channel and a video file no audio channel, so each carries one of
  // the two attributes; a mixed file passes both tests and carries both.
  if (m_eMediaType != MFT_AUDIO_FILE) mu::SyncXMLAttribute(xnFile, L"vrx:VideoChannel", m_iVideoChannel, bWrite);
  if (m_eMediaType != MFT_VIDEO_FILE) mu::SyncXMLAttribute(xnFile, L"vrx:AudioChannel", m_iAudioChannel, bWrite);
  return true;
}

// An invalid element is refused for writing only; a read always reports true.
bool SMonitorMessage::SRouteStatisticsEntry::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  if (bWrite && !xnEntry.IsValid()) return false;
  mu::SyncXMLAttribute(xnEntry, L"vrx:Address", m_sAddress, bWrite);
  mu::SyncXMLAttribute(xnEntry, L"vrx:Size", m_iSize, bWrite);
  return true;
}

// ---- The message ------------------------------------------------------------------------

void SMonitorMessage::Reset() { *this = SMonitorMessage(); }

// Appends a new element at every call, so calling it twice on one parent leaves two messages
// there.
bool SMonitorMessage::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("SMM::TX");
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnMessage = xnParent.AppendChild(L"vrx:MonitorCommand", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnMessage, true);
}

// Does not reset the record first. Members outside the row of the type that was read keep their
// earlier values, so a reused record needs Reset before this call.
bool SMonitorMessage::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("SMM::FX");
  return xnNode.IsValid() && SyncXML(xnNode, false);
}

int SMonitorMessage::GetExtraBinaryData(void*** pppData) {
  // Hands out the address of the member itself and not a copy of the pointer, so a caller can also
  // set m_pExtraData through it, for instance after reading has supplied the size.
  if (pppData) *pppData = &m_pExtraData;
  return m_iDataSize;
}

bool SMonitorMessage::SyncXML(CEasyXMLNode& xnMessage, bool bWrite) {
  FUNC_STATE_ENTRY("SMM::SX");
  FUNC_STATE_PARAM(m_iType);
  if (!xnMessage.IsValid()) return false;
  // The type goes first because the lookup below depends on it: when reading, m_iType holds the
  // received type only after this step.
  mu::SyncXMLAttributeEnum(xnMessage, L"vrx:Type", m_iType, g_MonitorMessageTypeEnums, bWrite);
  EMonitorMessageField const* pFields = FindTypeFields(m_iType);
  // A type without a row counts as success with the type alone, the same outcome as an empty row.
  if (!pFields) return true;

  wchar_t const* const wszURI = mu::g_wszSystemNamespaceURI;
  // A refused data size is remembered here and does not stop the loop. In type 9 the size comes
  // before the times and the channel attributes, and these are still read although the call then
  // returns false.
  bool bAccepted = true;
  for (; *pFields != MMF_END; ++pFields) {
    switch (*pFields) {
      case MMF_MONITORS_CHAIN:
        mu::SyncXMLChild(xnMessage, L"vrx:MonitorsChain", m_wsMonitorsChain, bWrite);
        break;
      case MMF_MEDIA_TYPE:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:MediaType", m_eMediaType, g_SourceChannelTypesEnumeration,
                             bWrite);
        break;
      case MMF_DESTINATION:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:MediaStreamDestination", m_eMediaStreamDestination,
                             g_MediaStreamDestinationEnums, bWrite);
        break;
      case MMF_STORAGE_HOST_TYPE:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:StorageHostType", m_eStorageHostType,
                             g_StorageHostTypeEnums, bWrite);
        break;
      case MMF_STORAGE_SOURCE:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:StorageSource", m_eStorageSource,
                             g_FileTransferCategoriesEnumeration, bWrite);
        break;
      case MMF_FUNCTIONAL_STATE:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:FunctionalState", m_eFunctionalState,
                             g_StorageFunctionalStates, bWrite);
        break;
      case MMF_INDEX:
        mu::SyncXMLChild(xnMessage, L"vrx:Index", m_iIndex, bWrite);
        break;
      // Type 9 sends its index under this name; the value still lands in m_iIndex, where users of
      // the other types find theirs.
      case MMF_PLAYBACK_INDEX:
        mu::SyncXMLChild(xnMessage, L"vrx:PlaybackIndex", m_iIndex, bWrite);
        break;
      case MMF_DEVICE_ID:
        mu::SyncXMLChild(xnMessage, L"vrx:DeviceID", m_iDeviceID, bWrite);
        break;
      case MMF_MONITOR_ID:
        mu::SyncXMLChild(xnMessage, L"vrx:MonitorID", m_iMonitorID, bWrite);
        break;
      case MMF_FREE_SPACE:
        mu::SyncXMLChild(xnMessage, L"vrx:FreeSpaceMBytes", m_iFreeSpaceMBytes, bWrite);
        break;
      case MMF_CONTROL:
        mu::SyncXMLChild(xnMessage, L"vrx:Control", m_iControl, bWrite);
        break;
      case MMF_BITRATE:
        mu::SyncXMLChild(xnMessage, L"vrx:Bitrate", m_iBitrate, bWrite);
        break;
      case MMF_FRAME_RATE:
        mu::SyncXMLChild(xnMessage, L"vrx:FrameRate", m_iFrameRate, bWrite);
        break;
      case MMF_RECEIVE_TOKEN:
        mu::SyncXMLChild(xnMessage, L"vrx:ReceiveToken", m_iReceiveToken, bWrite);
        break;
      case MMF_VALUE:
        mu::SyncXMLChild(xnMessage, L"vrx:Value", m_iValue, bWrite);
        break;
      case MMF_DEFAULT_VALUE:
        mu::SyncXMLChild(xnMessage, L"vrx:DefaultValue", m_iDefaultValue, bWrite);
        break;
      case MMF_NUMBER_OF_SECONDS:
        mu::SyncXMLChild(xnMessage, L"vrx:NumberOfSeconds", m_iNumberOfSeconds, bWrite);
        break;
      case MMF_SOURCE_DEVICE_ID:
        mu::SyncXMLChild(xnMessage, L"vrx:SourceDeviceID", m_iSourceDeviceID, bWrite);
        break;
      case MMF_SIZE:
        mu::SyncXMLChild(xnMessage, L"vrx:Size", m_llSize, bWrite);
        break;
      case MMF_NTP_TIME:
        mu::SyncXMLAttribute(xnMessage, L"vrx:NTPTime", m_llNTPTime, bWrite);
        break;
      case MMF_TIMESTAMP:
        mu::SyncXMLAttribute(xnMessage, L"vrx:Timestamp", m_llTimestamp, bWrite);
        break;
      case MMF_NAME:
        mu::SyncXMLChild(xnMessage, L"vrx:Name", m_wsName, bWrite);
        break;
      case MMF_TEXT:
        mu::SyncXMLAttribute(xnMessage, L"vrx:Text", m_wsText, bWrite);
        break;
      case MMF_DIRECTORY:
        mu::SyncXMLChild(xnMessage, L"vrx:Directory", m_wsDirectory, bWrite);
        break;
      case MMF_MEDIA_FILE_EXTENSION:
        mu::SyncXMLChild(xnMessage, L"vrx:MediaFileExtension", m_wsMediaFileExtension, bWrite);
        break;
      // The text form of "vrx:Value", used by types 14, 25 and 30; types 17, 18 and 21 send an
      // integer there through MMF_VALUE.
      case MMF_VALUE_TEXT:
        mu::SyncXMLChild(xnMessage, L"vrx:Value", m_wsValue, bWrite);
        break;
      case MMF_STARTING_TIME:
        mu::SyncXMLChild(xnMessage, L"vrx:StartingTime", m_wsStartingTime, bWrite);
        break;
      // Type 26 names its starting time "vrx:Time", while types 9 and 28 use "vrx:StartingTime"
      // for the same member.
      case MMF_STARTING_TIME_AS_TIME:
        mu::SyncXMLChild(xnMessage, L"vrx:Time", m_wsStartingTime, bWrite);
        break;
      case MMF_ENDING_TIME:
        mu::SyncXMLChild(xnMessage, L"vrx:EndingTime", m_wsEndingTime, bWrite);
        break;
      case MMF_ENABLE:
        mu::SyncXMLChild(xnMessage, L"vrx:Enable", m_bEnable, bWrite);
        break;
      case MMF_AUDIO_ATTRIBUTES:
        if (bWrite) {
          // A fresh element: an old one would be read before the new one.
          xnMessage.RemoveChildrenByName(L"vrx:AudioChannel");
          m_AudioAttributes.ToXML(xnMessage);
        } else {
          // The result is not used, so failing to read the audio attributes does not make the
          // message fail.
          m_AudioAttributes.TryFromXML(xnMessage);
        }
        break;
      case MMF_VIDEO_ATTRIBUTES:
        if (bWrite) {
          // Removed first for the same reason as the audio element above: writing twice into one
          // message must leave a single element.
          xnMessage.RemoveChildrenByName(L"vrx:VideoChannel");
          m_VideoAttributes.ToXML(xnMessage);
        } else {
          m_VideoAttributes.TryFromXML(xnMessage);
        }
        break;
      case MMF_DEVICE_ACCESS_LEVEL:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:DeviceAccessLevel", m_eDeviceAccessLevel,
                             g_DeviceAccessLevelEnumeration, bWrite);
        break;
      // The braces give xnList a scope of its own; without them the later case labels would jump
      // over its initialization, which C++ does not allow.
      case MMF_MEDIA_FILES: {
        CEasyXMLNode xnList = xnMessage.SyncChild(L"vrx:MediaFilesList", wszURI, bWrite);
        mu::SyncXMLList(xnList, L"vrx:MediaFile", m_vMediaFiles, bWrite);
        break;
      }
      case MMF_ROUTE_STATISTICS: {
        CEasyXMLNode xnList = xnMessage.SyncChild(L"vrx:RouteStatistics", wszURI, bWrite);
        mu::SyncXMLList(xnList, L"vrx:Entry", m_vRouteStatistics, bWrite);
        break;
      }
      case MMF_DATA_SIZE:
        // Only a refused count makes the message fail. A missing one is let through, so a true
        // result does not prove that the size was present.
        if (mu::SyncXMLByteCount(xnMessage, L"vrx:DataSize", m_iDataSize, MAX_EXTRA_DATA_SIZE, bWrite) ==
            mu::SCR_REFUSED) {
          bAccepted = false;
        }
        break;
      case MMF_DATA_SIZE_AS_SIZE:
        if (SyncByteCountAttribute(xnMessage, m_iDataSize, MAX_EXTRA_DATA_SIZE, bWrite) == mu::SCR_REFUSED) {
          bAccepted = false;
        }
        break;
      // Not reached, since the loop condition stops at this value; it is here so that the switch
      // names every enumerator.
      case MMF_END:
        break;
    }
  }
  return bAccepted;
}

// Takes the first identifier off the comma-separated chain and returns it. From "12,7,3" three
// calls give 12, 7 and 3, leaving "7,3", "3" and an empty chain. bChainEmpty describes the chain
// after the removal, so it is already true on the call that returns 3.
int SMonitorMessage::RemoveFirstMonitorFromChain(bool& bChainEmpty) {
  FUNC_STATE_ENTRY("SMM::RFMFC");
  if (m_wsMonitorsChain.empty()) {
    // An empty chain gives 0 with the flag set, just as a last entry of 0 would, so the result
    // alone does not tell whether there was an entry.
    bChainEmpty = true;
    return 0;
  }
  // Converts the whole remaining chain, so it relies on the conversion stopping at the first
  // comma. It has to run before the text is cut.
  int iMonitorID = mu::StringToInt(m_wsMonitorsChain);
  size_t uComma = m_wsMonitorsChain.find(L',');
  if (uComma == std::wstring::npos) {
    m_wsMonitorsChain.clear();
    bChainEmpty = true;
  } else {
    // The extra one removes the comma too; otherwise the next call would start on it and find an
    // empty first entry.
    m_wsMonitorsChain.erase(0, uComma + 1);
    bChainEmpty = false;
  }
  return iMonitorID;
}

SMonitorMessage::SMonitorMessage() noexcept = default;
// Copies member by member. m_pExtraData is a plain pointer, so a copy holds the same address and
// not a second set of bytes.
SMonitorMessage::SMonitorMessage(SMonitorMessage const&) = default;
// Being noexcept lets a std::vector move messages when it grows; otherwise it would copy them with
// all their texts and lists.
SMonitorMessage::SMonitorMessage(SMonitorMessage&&) noexcept = default;
SMonitorMessage& SMonitorMessage::operator=(SMonitorMessage const&) = default;
SMonitorMessage& SMonitorMessage::operator=(SMonitorMessage&&) noexcept = default;
// Nothing is released through m_pExtraData here, so the lifetime of the bytes it points to has to
// be managed apart from that pointer.
SMonitorMessage::~SMonitorMessage() = default;
