// The connection-maintenance message ("vrx:MaintenanceMessage", message
// type 7): how two messaging nodes introduce themselves, keep a connection
// alive, exchange addresses, tokens and permissions, move updates and files
// and report errors. One flat record serves all 27 types; the type chooses
// which members travel and in which order. Types 8, 20 and 22 carry a block
// of bytes after the XML text, which the record points to but never owns.
//
// The kinds of peer program and their platforms are declared here too: this
// record is the lowest place that carries them, and the hub, the software
// updates and the administration pages all use these tables.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/AccessPermissionTables.h"
#include "records/MediaRecorderStatus.h"
#include "records/SharedEnumerations.h"

// The kind of peer program; 0 has no text and is never written.
enum EVRXApplicationType : int {
  VAT_UNDEFINED = 0,
  VAT_DEVICE_PROGRAM = 1,
  VAT_DEVICE_APPLICATION = 2,
  VAT_MONITOR_APPLICATION = 3,
  VAT_MONITOR_CLIENT_APPLICATION = 4,
  VAT_TRANSMITTER_APPLICATION = 5,
  VAT_CONSOLE = 6,
  VAT_MOBILE_MONITOR = 7,
  VAT_USER_APPLICATION = 8,
  VAT_ACTIVEX_CONTROL = 9,
  VAT_MOBILE_STREAMING_APPLICATION = 10,
  VAT_WIRELESS_SENSORS_CONFIGURATION_UTILITY = 11,
  VAT_DOTNET_APPLICATION = 12,
};
// Rows 1 to 12, then a last row 0 without text.
extern const SXMLEnumText g_VRXApplicationTypesEnumeration[13];

// The hardware and software platform of a peer program (value = row).
enum EHWSWPlatformType : int {
  HSP_UNDEFINED = 0,
  HSP_EZKIT_561 = 1,
  HSP_ZIV_UZ_561 = 2,
  HSP_VRX_DEVICE_V1 = 3,
  HSP_VRX_DEVICE_V2 = 4,
  HSP_WIN32 = 5,
  HSP_LINUX_X86 = 6,
  HSP_ARMV4I_WM6 = 7,
  HSP_LINUX_REVARAZ = 8,
  HSP_ARM_IPHONE = 9,
  HSP_ARM_ANDROID = 10,
  HSP_ARM_SYMBIAN = 11,
  HSP_LINUX_REVARAZ_V2 = 12,  // 12..23: "Linux REVARAZ v2".."Linux REVARAZ v13"
  HSP_LINUX_REVARAZ_V13 = 23,
};
extern const SXMLEnumText g_HWSWPlatformTypesEnumeration[24];

enum EMaintenanceMessageType : int {
  MNT_NONE = 0,
  MNT_TEST_MESSAGE = 1,
  MNT_TEST_MESSAGE_RECEIVED = 2,
  MNT_SET_UDP_PORT_NUMBER = 3,
  MNT_READY = 4,
  MNT_NODE_ATTRIBUTES = 5,
  MNT_SET_CONNECTION_TOKEN = 6,
  MNT_ALIVE = 7,
  MNT_UPGRADE_SOFTWARE = 8,
  MNT_SEND_FEATURES = 9,
  MNT_SOFTWARE_UPGRADE_AVAILABLE = 10,
  MNT_REQUEST_FILE_CONTENT = 11,
  MNT_FILE_REQUEST_ERROR = 12,
  MNT_SET_DEVICE_ACCESS_LEVEL = 13,
  MNT_CHANGE_SERVER_ADDRESS = 14,
  MNT_DISCONNECT = 15,
  MNT_NODE_LOCAL_ADDRESSES = 16,
  MNT_START_NEW_CONNECTIONS = 17,
  MNT_ENABLE_MEDIA_MESSAGES = 18,
  MNT_DEVICE_ALLOWED_FEATURES = 19,
  MNT_BINARY_PACKET = 20,
  MNT_MEDIA_RECORDING_STATUS = 21,
  MNT_PUBLISH_FILE = 22,
  MNT_FILE_PUBLISHED = 23,
  MNT_ERROR = 24,
  MNT_FIND_DEVICES = 25,
  MNT_DEVICE_USER = 26,
  MNT_DEVICE_IMAGE_ADDRESS = 27,
};
// "Test Message" ... "Device Image Address": the "vrx:Type" texts of 1 to 27.
extern const SXMLEnumText g_MaintenanceMessageTypeEnums[27];

struct SMaintenanceMessage final : public IXMLAble {
  // Largest attached block a peer may announce ("vrx:DataSize"): a software
  // update or a published file, and one binary packet. A negative or larger
  // count refuses the message before anything is allocated for it.
  enum : int {
    MAX_ATTACHED_FILE_SIZE = 64 * 1024 * 1024,
    MAX_ATTACHED_PACKET_SIZE = 64 * 1024,
  };
  // One address of a node with its UDP listening port
  // ("vrx:NetworkAppAddress", both attributes).
  struct SNetworkAppAddressParams {
    std::wstring m_wsAddress;
    int m_iPortNumber = 0;

    // By address (character codes, a prefix first), then by port.
    bool operator<(SNetworkAppAddressParams const& other) const;
    // Reading leaves a value whose attribute is missing as it was. Always
    // true.
    bool SyncXML(CEasyXMLNode& xnEntry, bool bWrite);
  };

  // Defined in the .cpp, so that the copies of its many members are compiled
  // once rather than in every file that holds one.
  SMaintenanceMessage() noexcept;
  SMaintenanceMessage(SMaintenanceMessage const&);
  SMaintenanceMessage(SMaintenanceMessage&&) noexcept;
  SMaintenanceMessage& operator=(SMaintenanceMessage const&);
  SMaintenanceMessage& operator=(SMaintenanceMessage&&) noexcept;
  ~SMaintenanceMessage();

  // ---- IXMLAble ----------------------------------------------------------------
  // Type 0 writes nothing (false). Otherwise appends "vrx:MaintenanceMessage"
  // to the parent and writes the message; false for a type outside 1..27
  // (its element stays empty).
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads the message from its element; false when the element is missing
  // or a number in it is refused (see SyncXML): the message must then be
  // dropped.
  bool FromXML(CEasyXMLNode& xnNode) override;
  // Stores the address of the attached-data pointer and returns the data
  // size (0 for every type read without "vrx:DataSize").
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override { return XMT_MAINTENANCE_MESSAGE; }

  // The "vrx:Type" attribute, then the elements of that type in table order.
  // Reading matches the type text exactly (an unknown or missing text keeps
  // the type) and then reads the members of the type the record holds; a
  // missing element leaves its member unchanged, lists are emptied and
  // refilled when their element is there. Numbers are clamped to the int
  // range; reading refuses (false) a "vrx:DataSize", "vrx:Size" or
  // "vrx:Offset" that is negative or too large and a port outside 0..65535.
  // False also when writing into an invalid element or a type outside 1..27.
  bool SyncXML(CEasyXMLNode& xnMessage, bool bWrite);
  // Every member back to its value at construction; the attached data is
  // only forgotten, never freed.
  void Reset();

  // ---- Paths that file messages carry -------------------------------------------
  // "vrx:Directory" and "vrx:FileName" come from a peer and are only handed
  // out through these checks: the file name must be one safe name, the
  // directory empty (the root itself) or a safe relative path; nothing may
  // leave or skip out of the root. On refusal the output is emptied.

  // The directory and file name as one relative path with '/' separators.
  bool GetCheckedRelativeFilePath(std::wstring& wsRelativePath) const;
  // The same joined to the root of the storage area the caller serves.
  bool GetCheckedFilePath(std::wstring const& wsRoot, std::wstring& wsFullPath) const;
  // The file name alone, for messages that name a file without a folder
  // ("Publish File"): a name with a separator is refused.
  bool GetCheckedFileName(std::wstring& wsFileName) const;

  // ---- Members ------------------------------------------------------------------
  EMaintenanceMessageType m_eType = MNT_NONE;
  std::wstring m_wsApplicationName;
  std::wstring m_wsProductName;
  std::wstring m_wsVersion;
  std::wstring m_wsTime;  // the sender's local time as time-components text
  std::wstring m_wsDirectory;
  std::wstring m_wsFileName;
  std::wstring m_wsAddress;
  std::wstring m_wsError;
  std::wstring m_wsName;
  int m_iDeviceID = 0;
  int m_iPortNumber = 0;
  int m_iConnectionToken = 0;
  int m_iSize = 0;  // bytes
  int m_iOffset = 0;  // bytes
  int m_iReceiveToken = 0;
  int m_iVersionNumber = 0;
  int m_iIndex = 0;
  int m_iResult = 0;
  int m_iDisconnectionTime = 60;  // seconds
  ETransportLayerProtocol m_eTransportProtocol = TLP_ANY;
  EDeviceAccessLevel m_eDeviceAccessLevel = DAL_UNDEFINED;
  EVRXApplicationType m_eApplicationType = VAT_UNDEFINED;
  EHWSWPlatformType m_ePlatform = HSP_UNDEFINED;
  EFileTransferCategory m_eFileTransferCategory = FTC_UNDEFINED;
  SMediaRecorderStatus m_MediaRecorderStatus;
  bool m_bEnable = false;
  bool m_bCanUpgradeSoftware = false;
  bool m_bUsesLocalAddresses = false;
  bool m_bSplitMessagePackets = false;
  bool m_bHasRecordableStorage = false;
  bool m_bHasDownloadsFolder = false;
  void* m_pAttachedData = nullptr;  // not owned; valid as long as its owner's buffer
  int m_iDataSize = 0;  // bytes at m_pAttachedData
  std::vector<SNetworkAppAddressParams> m_vNetworkAppAddresses;
  std::vector<EDeviceFeature> m_vDeviceFeatures;
};
