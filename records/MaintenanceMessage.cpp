// The maintenance message in XML: the type table says which members each
// type carries and in which order; one switch writes or reads each member.
#include "records/MaintenanceMessage.h"

#include <cstdint>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "records/RecordSync.h"

// Moves a maintenance message between its record and XML, driven by a table instead of code per
// type. ToXML appends an element and FromXML takes a given one; both end in SyncXML, which settles
// the type attribute first, because the type picks the row of g_aTypeFields, and then runs one
// switch case per member in that row. Attached bytes stay out of the XML: only their count travels
// there, and GetExtraBinaryData gives access to the block. The path methods build file paths from
// the directory and file name only after checking them as outside input.
const SXMLEnumText g_VRXApplicationTypesEnumeration[13] = {
    {VAT_DEVICE_PROGRAM, L"Device Program"},
    {VAT_DEVICE_APPLICATION, L"Device Application"},
    {VAT_MONITOR_APPLICATION, L"Monitor Application"},
    {VAT_MONITOR_CLIENT_APPLICATION, L"Monitor Client Application"},
    {VAT_TRANSMITTER_APPLICATION, L"Transmitter Application"},
    {VAT_CONSOLE, L"Console"},
    {VAT_MOBILE_MONITOR, L"Mobile Monitor"},
    {VAT_USER_APPLICATION, L"User Application"},
    {VAT_ACTIVEX_CONTROL, L"AciveX Control"},
    {VAT_MOBILE_STREAMING_APPLICATION, L"Mobile Streaming Application"},
    {VAT_WIRELESS_SENSORS_CONFIGURATION_UTILITY, L"Wireless Sensors Configuration Utility"},
    {VAT_DOTNET_APPLICATION, L".Net Application"},
    {VAT_UNDEFINED, nullptr},
};

// The values are plain numbers equal to their positions, 0 to 23. The XML carries the text, not
// the number, so a changed text is no longer recognised by a peer that knows the old one.
const SXMLEnumText g_HWSWPlatformTypesEnumeration[24] = {
    {0, L"Undefined"},          {1, L"EZ-Kit 561"},         {2, L"ZIV UZ 561"},
    {3, L"VRX Device v1"},      {4, L"VRX Device v2"},      {5, L"Win32"},
    {6, L"Linux x86"},          {7, L"ARMV4I WM6"},         {8, L"Linux REVARAZ"},
    {9, L"ARM iPhone"},         {10, L"ARM Android"},       {11, L"ARM Symbian"},
    {12, L"Linux REVARAZ v2"},  {13, L"Linux REVARAZ v3"},  {14, L"Linux REVARAZ v4"},
    {15, L"Linux REVARAZ v5"},  {16, L"Linux REVARAZ v6"},  {17, L"Linux REVARAZ v7"},
    {18, L"Linux REVARAZ v8"},  {19, L"Linux REVARAZ v9"},  {20, L"Linux REVARAZ v10"},
    {21, L"Linux REVARAZ v11"}, {22, L"Linux REVARAZ v12"}, {23, L"Linux REVARAZ v13"},
};

// MNT_NONE has no text here; ToXML turns it away before an element is appended. A new type needs
// an entry here, a row in g_aTypeFields and a wider range test in SyncXML, which names the first
// and last type.
const SXMLEnumText g_MaintenanceMessageTypeEnums[27] = {
    {MNT_TEST_MESSAGE, L"Test Message"},
    {MNT_TEST_MESSAGE_RECEIVED, L"Test Message Received"},
    {MNT_SET_UDP_PORT_NUMBER, L"Set UDP Port Number"},
    {MNT_READY, L"Ready"},
    {MNT_NODE_ATTRIBUTES, L"Node Attributes"},
    {MNT_SET_CONNECTION_TOKEN, L"Set Connection Token"},
    {MNT_ALIVE, L"Alive"},
    {MNT_UPGRADE_SOFTWARE, L"Upgrade Software"},
    {MNT_SEND_FEATURES, L"Send Features"},
    {MNT_SOFTWARE_UPGRADE_AVAILABLE, L"Software Upgrade Available"},
    {MNT_REQUEST_FILE_CONTENT, L"Request File Content"},
    {MNT_FILE_REQUEST_ERROR, L"File Request Error"},
    {MNT_SET_DEVICE_ACCESS_LEVEL, L"Set Device Access Level"},
    {MNT_CHANGE_SERVER_ADDRESS, L"Change Server Address"},
    {MNT_DISCONNECT, L"Disconnect"},
    {MNT_NODE_LOCAL_ADDRESSES, L"Node Local Addresses"},
    {MNT_START_NEW_CONNECTIONS, L"Start New Connections"},
    {MNT_ENABLE_MEDIA_MESSAGES, L"Enable Media Messages"},
    {MNT_DEVICE_ALLOWED_FEATURES, L"Device Allowed Features"},
    {MNT_BINARY_PACKET, L"Binary Packet"},
    {MNT_MEDIA_RECORDING_STATUS, L"Media Recording Status"},
    {MNT_PUBLISH_FILE, L"Publish File"},
    {MNT_FILE_PUBLISHED, L"File Published"},
    {MNT_ERROR, L"Error"},
    {MNT_FIND_DEVICES, L"Find Devices"},
    {MNT_DEVICE_USER, L"Device User"},
    {MNT_DEVICE_IMAGE_ADDRESS, L"Device Image Address"},
};

namespace {

// The members a type can carry, each with its XML form (a child element of
// the message unless said otherwise).
enum EMaintenanceField : int {
  // Must stay 0: rows of g_aTypeFields with fewer than 13 entries are filled up with zeros by the
  // language, and the switch skips those. The longest row, Node Attributes, names 12 members,
  // which leaves one slot of padding.
  MF_END = 0,
  MF_APPLICATION_NAME,         // "vrx:ApplicationName"
  MF_PRODUCT_NAME,             // "vrx:ProductName"
  MF_VERSION,                  // "vrx:Version"
  MF_TIME,                     // "vrx:Time"
  MF_DIRECTORY,                // "vrx:Directory"
  MF_FILE_NAME,                // "vrx:FileName"
  MF_ADDRESS,                  // "vrx:Address"
  MF_ERROR,                    // "vrx:Error"
  MF_NAME,                     // "vrx:Name"
  MF_DEVICE_ID,                // "vrx:DeviceID"
  MF_PORT_NUMBER,              // "vrx:PortNumber", 0..65535
  MF_CONNECTION_TOKEN,         // "vrx:ConnectionToken"
  MF_SIZE,                     // "vrx:Size", a byte count
  MF_OFFSET,                   // "vrx:Offset", a byte count
  MF_RECEIVE_TOKEN,            // "vrx:ReceiveToken"
  MF_VERSION_NUMBER,           // "vrx:VersionNumber"
  MF_INDEX,                    // "vrx:Index"
  MF_RESULT,                   // "vrx:Result"
  MF_DISCONNECTION_TIME,       // "vrx:DisconnectionTime", seconds
  MF_TRANSPORT_PROTOCOL,       // "vrx:TransportProtocol" (text)
  MF_DEVICE_ACCESS_LEVEL,      // "vrx:DeviceAccessLevel" (text)
  MF_APPLICATION_TYPE,         // "vrx:ApplicationType" (text)
  MF_PLATFORM,                 // "vrx:Platform" (text)
  MF_FILE_TRANSFER_CATEGORY,   // "vrx:FileTransferCategory" (text)
  MF_RECORDINGS,               // "vrx:Recordings" of "vrx:Recording"
  MF_ENABLE,                   // "vrx:Enable"
  MF_CAN_UPGRADE_SOFTWARE,     // "vrx:CanUpgradeSoftware"
  MF_USES_LOCAL_ADDRESSES,     // "vrx:UsesLocalAddresses"
  MF_SPLIT_MESSAGE_PACKETS,    // "vrx:SplitMessagePackets"
  MF_HAS_RECORDABLE_STORAGE,   // "vrx:HasRecordableStorage"
  MF_HAS_DOWNLOADS_FOLDER,     // "vrx:HasDownloadsFolder"
  MF_DATA_SIZE,                // "vrx:DataSize" of an attached file
  // Shares the element and the member m_iDataSize with MF_DATA_SIZE; the separate code exists so
  // that SyncXML can apply the packet limit instead of the file limit.
  MF_PACKET_DATA_SIZE,         // "vrx:DataSize" of an attached binary packet
  MF_NETWORK_APP_ADDRESSES,    // "vrx:NetworkAppAddresses" of "vrx:NetworkAppAddress"
  MF_DEVICE_FEATURES,          // "vrx:DeviceFeatures" of "vrx:DeviceFeature"
};

// The members of each type (index = type), in the order they travel.
const EMaintenanceField g_aTypeFields[28][13] = {
    /* 0 */ {},
    /* 1 Test Message */ {},
    /* 2 Test Message Received */ {},
    /* 3 Set UDP Port Number */ {MF_PORT_NUMBER},
    /* 4 Ready */ {MF_HAS_RECORDABLE_STORAGE, MF_HAS_DOWNLOADS_FOLDER},
    /* 5 Node Attributes */
    {MF_APPLICATION_NAME, MF_PRODUCT_NAME, MF_VERSION, MF_TRANSPORT_PROTOCOL, MF_TIME,
     MF_APPLICATION_TYPE, MF_PLATFORM, MF_VERSION_NUMBER, MF_CAN_UPGRADE_SOFTWARE,
     MF_USES_LOCAL_ADDRESSES, MF_SPLIT_MESSAGE_PACKETS, MF_DISCONNECTION_TIME},
    /* 6 Set Connection Token */ {MF_CONNECTION_TOKEN},
    /* 7 Alive */ {},
    /* 8 Upgrade Software */ {MF_DATA_SIZE},
    /* 9 Send Features */ {},
    /* 10 Software Upgrade Available */ {MF_DIRECTORY, MF_FILE_NAME, MF_SIZE},
    /* 11 Request File Content */
    {MF_DIRECTORY, MF_FILE_NAME, MF_OFFSET, MF_SIZE, MF_RECEIVE_TOKEN, MF_FILE_TRANSFER_CATEGORY},
    /* 12 File Request Error */ {MF_DIRECTORY, MF_FILE_NAME, MF_RECEIVE_TOKEN},
    /* 13 Set Device Access Level */ {MF_DEVICE_ID, MF_DEVICE_ACCESS_LEVEL},
    /* 14 Change Server Address */ {MF_ADDRESS},
    /* 15 Disconnect */ {},
    /* 16 Node Local Addresses */ {MF_NETWORK_APP_ADDRESSES},
    /* 17 Start New Connections */ {MF_NETWORK_APP_ADDRESSES, MF_INDEX},
    /* 18 Enable Media Messages */ {MF_ENABLE},
    /* 19 Device Allowed Features */ {MF_DEVICE_ID, MF_DEVICE_FEATURES},
    /* 20 Binary Packet */ {MF_PACKET_DATA_SIZE},
    /* 21 Media Recording Status */ {MF_RECORDINGS},
    /* 22 Publish File */ {MF_RECEIVE_TOKEN, MF_ADDRESS, MF_FILE_NAME, MF_DATA_SIZE, MF_DEVICE_ID},
    /* 23 File Published */ {MF_RECEIVE_TOKEN, MF_ADDRESS, MF_RESULT},
    /* 24 Error */ {MF_ERROR},
    /* 25 Find Devices */ {MF_NAME},
    /* 26 Device User */ {MF_DEVICE_ID, MF_NAME},
    /* 27 Device Image Address */ {MF_DEVICE_ID, MF_ADDRESS},
};

// Both ends of the 16-bit range pass, 0 included; -1 and 65536 do not.
bool IsPortNumber(int iPort) { return iPort >= 0 && iPort <= 65535; }

// A feature list entry: the feature's text in the attribute "vrx:Name"
// (left out for a value without text); a missing or unknown name reads as
// "Undefined".
struct SDeviceFeatureEntry {
  EDeviceFeature m_eFeature = DF_UNDEFINED;

  bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
    // Reset first, so that the outcome depends on this element alone and not on what the entry
    // held before.
    if (!bWrite) m_eFeature = DF_UNDEFINED;
    mu::SyncXMLAttributeEnum(xnEntry, L"vrx:Name", m_eFeature, g_DeviceFeatureEnums, bWrite);
    return true;
  }
};

// The features as "vrx:DeviceFeature" children of "vrx:DeviceFeatures".
void SyncDeviceFeatures(CEasyXMLNode& xnMessage, std::vector<EDeviceFeature>& vFeatures, bool bWrite) {
  CEasyXMLNode xnList = xnMessage.SyncChild(L"vrx:DeviceFeatures", mu::g_wszSystemNamespaceURI, bWrite);
  // The list helper works on entries that have a SyncXML of their own, which a plain enum value
  // cannot have, so the features pass through wrapper entries in both directions.
  std::vector<SDeviceFeatureEntry> vEntries;
  if (bWrite) {
    vEntries.resize(vFeatures.size());
    for (size_t i = 0; i < vFeatures.size(); ++i) vEntries[i].m_eFeature = vFeatures[i];
  }
  // Two exits in one: writing is finished here whatever the result, and reading stops when the
  // list could not be read. In the second case vFeatures keeps its old content, because the clear
  // comes only after this line.
  if (!mu::SyncXMLList(xnList, L"vrx:DeviceFeature", vEntries, bWrite) || bWrite) return;
  vFeatures.clear();
  // Entries with an unknown name are kept as DF_UNDEFINED, so the vector has as many features as
  // the list had entries, in the same order.
  for (SDeviceFeatureEntry const& entry : vEntries) vFeatures.push_back(entry.m_eFeature);
}

}  // namespace

// Orders by address text, then by port as a number: with equal addresses, port 80 comes before
// 443. Nothing else takes part, so a sorted container treats two entries with the same address and
// port as one key.
bool SMaintenanceMessage::SNetworkAppAddressParams::operator<(SNetworkAppAddressParams const& other) const {
  int iCompare = m_wsAddress.compare(other.m_wsAddress);
  // One three-way comparison settles both "less" and "greater"; the port is consulted only when
  // the texts are equal.
  if (iCompare != 0) return iCompare < 0;
  return m_iPortNumber < other.m_iPortNumber;
}

// Takes the port number as read, without a range check, and returns true regardless; the message's
// SyncXML checks the ports once the whole list is in.
bool SMaintenanceMessage::SNetworkAppAddressParams::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  FUNC_STATE_ENTRY("SMtM::NAA::SX");
  mu::SyncXMLAttribute(xnEntry, L"vrx:Address", m_wsAddress, bWrite);
  mu::SyncXMLAttribute(xnEntry, L"vrx:PortNumber", m_iPortNumber, bWrite);
  return true;
}

// Assigns a fresh record over this one, so new members with default values are covered without a
// change here. The attached data pointer is simply overwritten; the assignment does not free the
// block it pointed to.
void SMaintenanceMessage::Reset() { *this = SMaintenanceMessage(); }

bool SMaintenanceMessage::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("SMtM::TX");
  FUNC_STATE_PARAM_AS(m_eType, FSP_INT32);
  // Tested before the append, so that a message without a type leaves the parent element
  // unchanged.
  if (m_eType == MNT_NONE || !xnParent.IsValid()) return false;
  CEasyXMLNode xnMessage = xnParent.AppendChild(L"vrx:MaintenanceMessage", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnMessage, true);
}

// Reads into the record as it stands, without a Reset. Members outside the row of the type that
// was read keep their earlier values, so a reused record should be reset by its owner first.
bool SMaintenanceMessage::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("SMtM::FX");
  return xnNode.IsValid() && SyncXML(xnNode, false);
}

int SMaintenanceMessage::GetExtraBinaryData(void*** pppData) {
  // Hands out the address of the member, not a copy of the pointer, so the caller can also store a
  // block of its own there. A null argument is allowed and asks for the size alone.
  if (pppData) *pppData = &m_pAttachedData;
  return m_iDataSize;
}

// The result on reading tells whether all checked values were acceptable, not whether all elements
// were present. A refused value does not end the loop, so after false the record may be partly or
// fully filled and should not be acted on.
bool SMaintenanceMessage::SyncXML(CEasyXMLNode& xnMessage, bool bWrite) {
  FUNC_STATE_ENTRY("SMtM::SX");
  FUNC_STATE_PARAM_AS(m_eType, FSP_INT32);
  FUNC_STATE_PARAM(bWrite);
  if (!xnMessage.IsValid()) return false;
  // Writing a type outside the table would give a message that means nothing.
  bool bKnownType = m_eType >= MNT_TEST_MESSAGE && m_eType <= MNT_DEVICE_IMAGE_ADDRESS;
  // Applies to writing only: on reading, m_eType still holds the value from before the type
  // attribute is read and says nothing about the incoming message.
  if (bWrite && !bKnownType) return false;
  mu::SyncXMLAttributeEnum(xnMessage, L"vrx:Type", m_eType, g_MaintenanceMessageTypeEnums, bWrite);
  // The range is tested again instead of using bKnownType, which was worked out before the read
  // could change m_eType. This test also keeps the index into the 28 rows of the table between 1
  // and 27.
  if (m_eType < MNT_TEST_MESSAGE || m_eType > MNT_DEVICE_IMAGE_ADDRESS) return true;  // read: no content

  wchar_t const* wszURI = mu::g_wszSystemNamespaceURI;
  bool bAccepted = true;
  // Walks all 13 slots of the row. The row order is the order in which the elements are written,
  // so moving a member within a row changes the XML that is sent.
  for (EMaintenanceField eField : g_aTypeFields[m_eType]) {
    switch (eField) {
      case MF_END:
        // Leaves the switch, not the loop; the slots after the first MF_END are padding too, so
        // they pass through here without effect.
        break;
      case MF_APPLICATION_NAME:
        mu::SyncXMLChild(xnMessage, L"vrx:ApplicationName", m_wsApplicationName, bWrite);
        break;
      case MF_PRODUCT_NAME:
        mu::SyncXMLChild(xnMessage, L"vrx:ProductName", m_wsProductName, bWrite);
        break;
      case MF_VERSION:
        mu::SyncXMLChild(xnMessage, L"vrx:Version", m_wsVersion, bWrite);
        break;
      case MF_TIME:
        mu::SyncXMLChild(xnMessage, L"vrx:Time", m_wsTime, bWrite);
        break;
      case MF_DIRECTORY:
        mu::SyncXMLChild(xnMessage, L"vrx:Directory", m_wsDirectory, bWrite);
        break;
      case MF_FILE_NAME:
        mu::SyncXMLChild(xnMessage, L"vrx:FileName", m_wsFileName, bWrite);
        break;
      case MF_ADDRESS:
        mu::SyncXMLChild(xnMessage, L"vrx:Address", m_wsAddress, bWrite);
        break;
      case MF_ERROR:
        mu::SyncXMLChild(xnMessage, L"vrx:Error", m_wsError, bWrite);
        break;
      case MF_NAME:
        mu::SyncXMLChild(xnMessage, L"vrx:Name", m_wsName, bWrite);
        break;
      case MF_DEVICE_ID:
        mu::SyncXMLChild(xnMessage, L"vrx:DeviceID", m_iDeviceID, bWrite);
        break;
      case MF_PORT_NUMBER:
        // The reader clamps to the int range; a port must then be a port.
        mu::SyncXMLChild(xnMessage, L"vrx:PortNumber", m_iPortNumber, bWrite);
        // The value has already been stored when it is judged: 70000 stays in m_iPortNumber and
        // only the false result marks it as unusable. Writing does not check the port.
        if (!bWrite && !IsPortNumber(m_iPortNumber)) bAccepted = false;
        break;
      case MF_CONNECTION_TOKEN:
        mu::SyncXMLChild(xnMessage, L"vrx:ConnectionToken", m_iConnectionToken, bWrite);
        break;
      case MF_SIZE:
        // Size and offset describe a file or a part of it, not bytes attached to this message, so
        // the int range is their only upper bound. Just an explicit refusal by the helper fails
        // the message; its other results do not.
        if (mu::SyncXMLByteCount(xnMessage, L"vrx:Size", m_iSize, INT32_MAX, bWrite) == mu::SCR_REFUSED) {
          bAccepted = false;
        }
        break;
      case MF_OFFSET:
        if (mu::SyncXMLByteCount(xnMessage, L"vrx:Offset", m_iOffset, INT32_MAX, bWrite) == mu::SCR_REFUSED) {
          bAccepted = false;
        }
        break;
      case MF_RECEIVE_TOKEN:
        mu::SyncXMLChild(xnMessage, L"vrx:ReceiveToken", m_iReceiveToken, bWrite);
        break;
      case MF_VERSION_NUMBER:
        mu::SyncXMLChild(xnMessage, L"vrx:VersionNumber", m_iVersionNumber, bWrite);
        break;
      case MF_INDEX:
        mu::SyncXMLChild(xnMessage, L"vrx:Index", m_iIndex, bWrite);
        break;
      case MF_RESULT:
        mu::SyncXMLChild(xnMessage, L"vrx:Result", m_iResult, bWrite);
        break;
      case MF_DISCONNECTION_TIME:
        // Clamped to the int range; the connection caps what it takes.
        mu::SyncXMLChild(xnMessage, L"vrx:DisconnectionTime", m_iDisconnectionTime, bWrite);
        break;
      case MF_TRANSPORT_PROTOCOL:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:TransportProtocol", m_eTransportProtocol,
                             g_TransportLayerProtocolEnums, bWrite);
        break;
      case MF_DEVICE_ACCESS_LEVEL:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:DeviceAccessLevel", m_eDeviceAccessLevel,
                             g_DeviceAccessLevelEnumeration, bWrite);
        break;
      case MF_APPLICATION_TYPE:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:ApplicationType", m_eApplicationType,
                             g_VRXApplicationTypesEnumeration, bWrite);
        break;
      case MF_PLATFORM:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:Platform", m_ePlatform, g_HWSWPlatformTypesEnumeration, bWrite);
        break;
      case MF_FILE_TRANSFER_CATEGORY:
        mu::SyncXMLChildEnum(xnMessage, L"vrx:FileTransferCategory", m_eFileTransferCategory,
                             g_FileTransferCategoriesEnumeration, bWrite);
        break;
      case MF_RECORDINGS:
        // Like every list: refilled only when its element is there.
        if (bWrite || xnMessage.GetChildByName(L"vrx:Recordings").IsValid()) {
          // Gets the message node itself, not the list element, unlike the address list further
          // down, which is located first and then passed on.
          m_MediaRecorderStatus.SyncXML(xnMessage, bWrite);
        }
        break;
      case MF_ENABLE:
        mu::SyncXMLChild(xnMessage, L"vrx:Enable", m_bEnable, bWrite);
        break;
      case MF_CAN_UPGRADE_SOFTWARE:
        mu::SyncXMLChild(xnMessage, L"vrx:CanUpgradeSoftware", m_bCanUpgradeSoftware, bWrite);
        break;
      case MF_USES_LOCAL_ADDRESSES:
        mu::SyncXMLChild(xnMessage, L"vrx:UsesLocalAddresses", m_bUsesLocalAddresses, bWrite);
        break;
      case MF_SPLIT_MESSAGE_PACKETS:
        mu::SyncXMLChild(xnMessage, L"vrx:SplitMessagePackets", m_bSplitMessagePackets, bWrite);
        break;
      case MF_HAS_RECORDABLE_STORAGE:
        mu::SyncXMLChild(xnMessage, L"vrx:HasRecordableStorage", m_bHasRecordableStorage, bWrite);
        break;
      case MF_HAS_DOWNLOADS_FOLDER:
        mu::SyncXMLChild(xnMessage, L"vrx:HasDownloadsFolder", m_bHasDownloadsFolder, bWrite);
        break;
      case MF_DATA_SIZE:
      case MF_PACKET_DATA_SIZE: {
        // Both codes fill m_iDataSize, the count that GetExtraBinaryData reports. The limit chosen
        // here is therefore also the most attached data that an accepted message can announce: one
        // limit for files, another for binary packets.
        int iLimit = eField == MF_DATA_SIZE ? MAX_ATTACHED_FILE_SIZE : MAX_ATTACHED_PACKET_SIZE;
        if (mu::SyncXMLByteCount(xnMessage, L"vrx:DataSize", m_iDataSize, iLimit, bWrite) == mu::SCR_REFUSED) {
          bAccepted = false;
        }
        break;
      }
      case MF_NETWORK_APP_ADDRESSES: {
        CEasyXMLNode xnList = xnMessage.SyncChild(L"vrx:NetworkAppAddresses", wszURI, bWrite);
        mu::SyncXMLList(xnList, L"vrx:NetworkAppAddress", m_vNetworkAppAddresses, bWrite);
        if (!bWrite) {
          // One port out of range refuses the whole message, not just its entry, and the entries
          // stay in the list. The check has to come after the list is read, since the entry's own
          // SyncXML reports no such error.
          for (SNetworkAppAddressParams const& address : m_vNetworkAppAddresses) {
            if (!IsPortNumber(address.m_iPortNumber)) bAccepted = false;
          }
        }
        break;
      }
      case MF_DEVICE_FEATURES:
        SyncDeviceFeatures(xnMessage, m_vDeviceFeatures, bWrite);
        break;
    }
  }
  return bAccepted;
}

// Builds directory plus file name as one relative path, in steps: the name is checked alone, the
// directory loses a trailing separator, and the joined text is checked as a whole. For example,
// "updates/" and "a.bin" become "updates/a.bin"; with an empty directory the result is "a.bin".
bool SMaintenanceMessage::GetCheckedRelativeFilePath(std::wstring& wsRelativePath) const {
  FUNC_STATE_ENTRY("SMtM::GCRFP");
  // Cleared at once, so that the early return below cannot leave an earlier path in the caller's
  // string.
  wsRelativePath.clear();
  // The name alone must be one name: no folders hidden in it.
  if (!mu::IsSafeOutsideName(m_wsFileName)) return false;
  // A copy, because the separator is removed in place and the message itself must stay as
  // received.
  std::wstring wsDirectory(m_wsDirectory);
  // "updates/" names the folder too; "/" stays and is refused as absolute.
  if (wsDirectory.size() > 1) mu::RemoveLastFolderSeparator(wsDirectory);
  // The directory has not been checked at this point; that happens in the join below, so this
  // string must not be used before it. An empty directory adds no "/", which would otherwise make
  // the path look absolute.
  std::wstring wsRelative = wsDirectory.empty() ? m_wsFileName : wsDirectory + L"/" + m_wsFileName;
  // With an empty root the join is the checked path with '/' separators.
  return mu::JoinOutsideRelativePath(std::wstring(), wsRelative, wsRelativePath);
}

// Puts the checked relative path under wsRoot, which the caller supplies; the message contributes
// only the part below it.
bool SMaintenanceMessage::GetCheckedFilePath(std::wstring const& wsRoot, std::wstring& wsFullPath) const {
  FUNC_STATE_ENTRY("SMtM::GCFP");
  std::wstring wsRelative;
  // The order matters: the join with the root runs only when the relative path was accepted.
  // Either failure empties the output, so a caller that overlooks the result holds no usable path.
  if (!GetCheckedRelativeFilePath(wsRelative) || !mu::JoinOutsideRelativePath(wsRoot, wsRelative, wsFullPath)) {
    wsFullPath.clear();
    return false;
  }
  return true;
}

// For uses where the directory plays no part: m_wsDirectory is not looked at, so a message with an
// unacceptable directory can still succeed here while both path methods fail.
bool SMaintenanceMessage::GetCheckedFileName(std::wstring& wsFileName) const {
  FUNC_STATE_ENTRY("SMtM::GCFN");
  if (!mu::IsSafeOutsideName(m_wsFileName)) {
    wsFileName.clear();
    return false;
  }
  wsFileName = m_wsFileName;
  return true;
}

// Defaulted here and not in the class, so the code that builds, copies and destroys the many
// members is generated in this one place.
SMaintenanceMessage::SMaintenanceMessage() noexcept = default;
// Copies the attached data pointer, not the bytes behind it, so the original and the copy refer to
// the same block; the same holds for copy assignment.
SMaintenanceMessage::SMaintenanceMessage(SMaintenanceMessage const&) = default;
// The noexcept matters for containers: a std::vector that grows moves its elements only when the
// move cannot throw, and otherwise copies those that can be copied. A moved-from message still
// holds its attached data pointer, since moving a raw pointer does not clear it.
SMaintenanceMessage::SMaintenanceMessage(SMaintenanceMessage&&) noexcept = default;
SMaintenanceMessage& SMaintenanceMessage::operator=(SMaintenanceMessage const&) = default;
SMaintenanceMessage& SMaintenanceMessage::operator=(SMaintenanceMessage&&) noexcept = default;
SMaintenanceMessage::~SMaintenanceMessage() = default;
