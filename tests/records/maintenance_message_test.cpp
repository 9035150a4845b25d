// The maintenance message: the 27 types with their elements checked against
// the system's own list, the enumeration tables, the record convention
// (round trip, xmllint, missing fields, lists), numbers from peers that must
// be refused, and the checks on the file paths the messages carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "records/MaintenanceMessage.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using MM = SMaintenanceMessage;

// Qualified element name handed both to ElementDoc when a document is built and to ReadInto when
// one is read back. The tests that call GetChildByName spell the same name out again, so a change
// here has to be made in those literals too.
const wchar_t kMessage[] = L"vrx:MaintenanceMessage";

// A document with one maintenance element of the given type text and body.
std::wstring MessageDoc(std::wstring const& wsType, std::wstring const& wsBody) {
  // Both strings are pasted in without escaping, because bodies carry markup of their own. Callers
  // must therefore pass text that is already valid XML; Alive as the type becomes the attribute
  // text vrx:Type="Alive" with a space in front.
  return ElementDoc(kMessage, L" vrx:Type=\"" + wsType + L"\"", wsBody);
}

// Static storage keeps the address valid for every message that Filled returns. The 100 bytes
// match the m_iDataSize set there, and the tests compare only the address, not the contents.
unsigned char g_aData[100];

// Every member away from its value at construction.
MM Filled(int iType) {
  // All members are set whatever the type is, so an element that ToXML writes for the wrong type
  // shows up in the element lists. The cast is unchecked, which lets a test ask for a type outside
  // the table, such as 28.
  MM msg;
  msg.m_eType = static_cast<EMaintenanceMessageType>(iType);
  msg.m_wsApplicationName = L"Field Unit";
  // The angle brackets, ampersand and quotes have to be escaped on writing and restored on
  // reading. Without that the Node Attributes message would break both the round trip and the
  // xmllint test.
  msg.m_wsProductName = L"VRX <Unit> & \"Co\"";
  msg.m_wsVersion = L"6.5.0.1";
  msg.m_wsTime = L"2024/01/02 03:04:05";
  msg.m_wsDirectory = L"updates/2024";
  // A letter outside ASCII takes the file name through the character encoding as well, for the
  // types that write a FileName.
  msg.m_wsFileName = L"image\u00e9.tgz";
  msg.m_wsAddress = L"10.1.2.3";
  msg.m_wsError = L"Version not allowed";
  msg.m_wsName = L"front gate";
  msg.m_iDeviceID = 17;
  msg.m_iPortNumber = 12655;
  msg.m_iConnectionToken = -123456;
  msg.m_iSize = 4096;
  msg.m_iOffset = 8192;
  msg.m_iReceiveToken = 99;
  // In decimal this is 6 * 16777216 + 5 * 65536 + 1 = 100990977, the text ElementTexts expects for
  // VersionNumber.
  msg.m_iVersionNumber = 0x06050001;
  msg.m_iIndex = 3;
  msg.m_iResult = 4;
  msg.m_iDisconnectionTime = 90;
  msg.m_eTransportProtocol = TLP_UDP;
  msg.m_eDeviceAccessLevel = DAL_ADMINISTRATIVE;
  msg.m_eApplicationType = VAT_DEVICE_APPLICATION;
  msg.m_ePlatform = static_cast<EHWSWPlatformType>(13);
  msg.m_eFileTransferCategory = FTC_SOFTWARE_UPDATE;
  SMediaRecorderStatus::SRecordingEntry rec;
  rec.m_iIdentifier = 5;
  rec.m_bManual = true;
  rec.m_iDeviceID = 17;
  rec.m_iVideoChannelIndex = 0;
  rec.m_iAudioChannelIndex = 1;
  // The second entry keeps its construction values, so the recordings list is written and read
  // with both a filled and an untouched entry.
  msg.m_MediaRecorderStatus.m_vRecordings = {rec, SMediaRecorderStatus::SRecordingEntry()};
  msg.m_bEnable = true;
  msg.m_bCanUpgradeSoftware = true;
  msg.m_bUsesLocalAddresses = true;
  msg.m_bSplitMessagePackets = true;
  msg.m_bHasRecordableStorage = true;
  msg.m_bHasDownloadsFolder = true;
  msg.m_pAttachedData = g_aData;
  msg.m_iDataSize = 100;
  MM::SNetworkAppAddressParams a1, a2;
  a1.m_wsAddress = L"192.168.1.20";
  a1.m_iPortNumber = 12655;
  a2.m_wsAddress = L"10.0.0.7";
  // Port 0 is the low end of the accepted range: types 16 and 17 have to read it back without the
  // message being refused.
  a2.m_iPortNumber = 0;
  msg.m_vNetworkAppAddresses = {a1, a2};
  msg.m_vDeviceFeatures = {DF_WATCH_VIDEO, DF_VIEW_FILE_TRANSFERS, DF_UNDEFINED};
  return msg;
}

// One row holds a type's number, its vrx:Type text and the children ToXML writes for it. Rows must
// stay in ascending order from 1 without gaps, because MissingElementsLeaveMembersUnchanged finds
// a type's row at index iType - 1.
struct SExpectedType {
  int iType;
  wchar_t const* wszText;
  std::vector<std::wstring> vElements;  // children in order, without "vrx:"
};

// The maintenance types as the system lists them.
const std::vector<SExpectedType> g_vExpectedTypes = {
    {1, L"Test Message", {}},
    {2, L"Test Message Received", {}},
    {3, L"Set UDP Port Number", {L"PortNumber"}},
    {4, L"Ready", {L"HasRecordableStorage", L"HasDownloadsFolder"}},
    {5,
     L"Node Attributes",
     {L"ApplicationName", L"ProductName", L"Version", L"TransportProtocol", L"Time", L"ApplicationType",
      L"Platform", L"VersionNumber", L"CanUpgradeSoftware", L"UsesLocalAddresses", L"SplitMessagePackets",
      L"DisconnectionTime"}},
    {6, L"Set Connection Token", {L"ConnectionToken"}},
    {7, L"Alive", {}},
    {8, L"Upgrade Software", {L"DataSize"}},
    {9, L"Send Features", {}},
    {10, L"Software Upgrade Available", {L"Directory", L"FileName", L"Size"}},
    {11,
     L"Request File Content",
     {L"Directory", L"FileName", L"Offset", L"Size", L"ReceiveToken", L"FileTransferCategory"}},
    {12, L"File Request Error", {L"Directory", L"FileName", L"ReceiveToken"}},
    {13, L"Set Device Access Level", {L"DeviceID", L"DeviceAccessLevel"}},
    {14, L"Change Server Address", {L"Address"}},
    {15, L"Disconnect", {}},
    {16, L"Node Local Addresses", {L"NetworkAppAddresses"}},
    {17, L"Start New Connections", {L"NetworkAppAddresses", L"Index"}},
    {18, L"Enable Media Messages", {L"Enable"}},
    {19, L"Device Allowed Features", {L"DeviceID", L"DeviceFeatures"}},
    {20, L"Binary Packet", {L"DataSize"}},
    {21, L"Media Recording Status", {L"Recordings"}},
    {22, L"Publish File", {L"ReceiveToken", L"Address", L"FileName", L"DataSize", L"DeviceID"}},
    {23, L"File Published", {L"ReceiveToken", L"Address", L"Result"}},
    {24, L"Error", {L"Error"}},
    {25, L"Find Devices", {L"Name"}},
    {26, L"Device User", {L"DeviceID", L"Name"}},
    {27, L"Device Image Address", {L"DeviceID", L"Address"}},
};

// ---- Tables ---------------------------------------------------------------------

TEST(MaintenanceMessageTypes, TypeTableHasTheSystemsTexts) {
  // The expected rows are reduced to number and text for the comparison. The count 27 is spelled
  // out here and again in the loops below, so a new type needs a row in g_vExpectedTypes and a
  // change in each of those places.
  std::vector<std::pair<int, std::wstring>> vRows;
  for (SExpectedType const& t : g_vExpectedTypes) vRows.emplace_back(t.iType, t.wszText);
  ExpectRows(g_MaintenanceMessageTypeEnums, 27, vRows);
}

// Each type gets a document of its own, so GetChildByName cannot find the element of an earlier
// type. The child names are compared as a whole list, which makes a missing, additional or swapped
// element fail alike.
TEST(MaintenanceMessageTypes, EachTypeWritesItsElementsInOrder) {
  for (SExpectedType const& t : g_vExpectedTypes) {
    MM msg = Filled(t.iType);
    CEasyXML xml;
    CEasyXMLNode xnRoot = NewRoot(xml);
    EXPECT_TRUE(msg.ToXML(xnRoot)) << t.iType;
    CEasyXMLNode xnMessage = xnRoot.GetChildByName(L"vrx:MaintenanceMessage");
    ASSERT_TRUE(xnMessage.IsValid()) << t.iType;
    std::wstring wsType;
    EXPECT_TRUE(xnMessage.GetAttributeValue(L"vrx:Type", wsType));
    EXPECT_EQ(wsType, t.wszText);
    std::vector<std::wstring> vExpected;
    for (std::wstring const& ws : t.vElements) vExpected.push_back(L"vrx:" + ws);
    EXPECT_EQ(ChildNames(xnMessage), vExpected) << "type " << t.iType;
  }
}

// These texts are what travels in the XML, as ElementTexts shows for ApplicationType and Platform.
// Changing one changes what peers receive, even when the number behind it stays the same.
TEST(MaintenanceMessageTypes, PeerProgramTables) {
  ExpectRows(g_VRXApplicationTypesEnumeration, 13,
             {{1, L"Device Program"},
              {2, L"Device Application"},
              {3, L"Monitor Application"},
              {4, L"Monitor Client Application"},
              {5, L"Transmitter Application"},
              {6, L"Console"},
              {7, L"Mobile Monitor"},
              {8, L"User Application"},
              {9, L"AciveX Control"},
              {10, L"Mobile Streaming Application"},
              {11, L"Wireless Sensors Configuration Utility"},
              {12, L".Net Application"},
              {0, L"(none)"}});
  // The 24 rows run from 0 to 23. Row 13 is the platform Filled uses, so its text appears again in
  // ElementTexts.
  std::vector<std::pair<int, std::wstring>> vPlatforms = {
      {0, L"Undefined"},  {1, L"EZ-Kit 561"}, {2, L"ZIV UZ 561"},    {3, L"VRX Device v1"},
      {4, L"VRX Device v2"}, {5, L"Win32"},   {6, L"Linux x86"},     {7, L"ARMV4I WM6"},
      {8, L"Linux REVARAZ"}, {9, L"ARM iPhone"}, {10, L"ARM Android"}, {11, L"ARM Symbian"},
      {12, L"Linux REVARAZ v2"}, {13, L"Linux REVARAZ v3"}, {14, L"Linux REVARAZ v4"},
      {15, L"Linux REVARAZ v5"}, {16, L"Linux REVARAZ v6"}, {17, L"Linux REVARAZ v7"},
      {18, L"Linux REVARAZ v8"}, {19, L"Linux REVARAZ v9"}, {20, L"Linux REVARAZ v10"},
      {21, L"Linux REVARAZ v11"}, {22, L"Linux REVARAZ v12"}, {23, L"Linux REVARAZ v13"}};
  ExpectRows(g_HWSWPlatformTypesEnumeration, 24, vPlatforms);
}

// The texts of members written as text, numbers and flags.
TEST(MaintenanceMessageTypes, ElementTexts) {
  struct SCase {
    int iType;
    wchar_t const* wszElement;
    wchar_t const* wszText;
  };
  // The expected texts are the values set in Filled, so the two must be changed together.
  // Enumerations appear as their table text and flags as True, while DataSize shows the 100 bytes
  // of g_aData.
  const SCase aCases[] = {
      {3, L"vrx:PortNumber", L"12655"},
      {4, L"vrx:HasDownloadsFolder", L"True"},
      {5, L"vrx:TransportProtocol", L"UDP"},
      {5, L"vrx:ApplicationType", L"Device Application"},
      {5, L"vrx:Platform", L"Linux REVARAZ v3"},
      {5, L"vrx:VersionNumber", L"100990977"},
      {5, L"vrx:DisconnectionTime", L"90"},
      {6, L"vrx:ConnectionToken", L"-123456"},
      {8, L"vrx:DataSize", L"100"},
      {11, L"vrx:FileTransferCategory", L"Software Update"},
      {13, L"vrx:DeviceAccessLevel", L"Administrative"},
      {24, L"vrx:Error", L"Version not allowed"},
  };
  for (SCase const& c : aCases) {
    MM msg = Filled(c.iType);
    CEasyXML xml;
    CEasyXMLNode xnRoot = NewRoot(xml);
    msg.ToXML(xnRoot);
    std::wstring wsText;
    // GetTextValue has to succeed as well as give the right text, so an element that was left out
    // is reported even where the expected text would not tell.
    EXPECT_TRUE(xnRoot.GetChildByName(L"vrx:MaintenanceMessage").GetChildByName(c.wszElement).GetTextValue(wsText));
    EXPECT_EQ(wsText, c.wszText) << c.iType << " " << N(c.wszElement);
  }
}

// ---- The record convention ---------------------------------------------------------

TEST(MaintenanceMessageXml, EveryTypeRoundTripsToIdenticalText) {
  // The comparison is between two written texts, not between members. It catches a member the
  // reader forgets because back then still holds its construction value, which differs from the
  // one in Filled; a new member left at its default in Filled would go unnoticed here.
  for (int iType = 1; iType <= 27; ++iType) {
    MM msg = Filled(iType);
    std::wstring wsFirst = Written(msg);
    MM back;
    ASSERT_TRUE(ReadInto(back, wsFirst, kMessage)) << N(wsFirst);
    EXPECT_EQ(back.m_eType, iType);
    EXPECT_EQ(Written(back), wsFirst) << "type " << iType;
  }
}

TEST(MaintenanceMessageXml, WrittenDocumentsPassXmllint) {
  // All 27 messages are added under one root, so a single run of xmllint covers every type, and
  // the document also shows that messages can stand side by side.
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  for (int iType = 1; iType <= 27; ++iType) {
    MM msg = Filled(iType);
    ASSERT_TRUE(msg.ToXML(xnRoot));
  }
  EXPECT_EQ(XmlLint(xml), 0) << N(DocText(xml));
}

TEST(MaintenanceMessageXml, TypeZeroWritesNothingAndAliveOnlyItsType) {
  // A message without a type returns false and leaves the root untouched, which is why the same
  // root can be used for the Alive message afterwards.
  MM none;
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  EXPECT_FALSE(none.ToXML(xnRoot));
  EXPECT_TRUE(ChildNames(xnRoot).empty());

  // Alive is taken from Filled, so every member has something to write, and still only the type
  // attribute may appear.
  MM alive = Filled(MNT_ALIVE);
  EXPECT_TRUE(alive.ToXML(xnRoot));
  CEasyXMLNode xnMessage = xnRoot.GetChildByName(L"vrx:MaintenanceMessage");
  EXPECT_TRUE(ChildNames(xnMessage).empty());
  std::wstring wsAttributes;
  xnMessage.GetAttributesTextWithoutNS(wsAttributes);
  EXPECT_EQ(wsAttributes, L" vrx:Type=\"Alive\"");
}

TEST(MaintenanceMessageXml, TypeOutsideTheTableWritesAnEmptyElement) {
  // 28 is the first number after the last row of the table. Unlike type 0, which adds nothing,
  // this type leaves an element without attributes or children behind although ToXML returns
  // false, so a caller that goes on using the root has that empty element in it.
  MM msg = Filled(28);
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  EXPECT_FALSE(msg.ToXML(xnRoot));
  CEasyXMLNode xnMessage = xnRoot.GetChildByName(L"vrx:MaintenanceMessage");
  ASSERT_TRUE(xnMessage.IsValid());
  std::wstring wsType;
  EXPECT_FALSE(xnMessage.GetAttributeValue(L"vrx:Type", wsType));
  EXPECT_TRUE(ChildNames(xnMessage).empty());
}

TEST(MaintenanceMessageXml, TypeTextIsMatchedExactly) {
  MM msg;
  // An unknown type text does not make the read fail: the result is true and the type is MNT_NONE.
  // Callers have to look at m_eType before they act on a message, not only at the return value.
  EXPECT_TRUE(ReadInto(msg, MessageDoc(L"alive", L""), kMessage));
  EXPECT_EQ(msg.m_eType, MNT_NONE);
  // A lower-case type reads no content either.
  EXPECT_TRUE(ReadInto(msg, MessageDoc(L"error", L"<vrx:Error>boom</vrx:Error>"), kMessage));
  EXPECT_EQ(msg.m_eType, MNT_NONE);
  EXPECT_TRUE(msg.m_wsError.empty());
  // The same record is read again with the exact spelling, which shows that the body was fine and
  // only the case of the type text kept it from being read.
  EXPECT_TRUE(ReadInto(msg, MessageDoc(L"Error", L"<vrx:Error>boom</vrx:Error>"), kMessage));
  EXPECT_EQ(msg.m_eType, MNT_ERROR);
  EXPECT_EQ(msg.m_wsError, L"boom");
}

TEST(MaintenanceMessageXml, MissingElementsLeaveMembersUnchanged) {
  for (int iType = 1; iType <= 27; ++iType) {
    MM msg = Filled(iType);
    std::wstring wsBefore = Written(msg);
    // The document repeats the type msg already has and brings no elements, so any difference in
    // the text written afterwards would come from a member the reader reset on its own.
    EXPECT_TRUE(ReadInto(msg, MessageDoc(g_vExpectedTypes[iType - 1].wszText, L""), kMessage));
    EXPECT_EQ(Written(msg), wsBefore) << "type " << iType;
  }
  // A fresh record keeps its disconnection time of 60 seconds.
  MM fresh;
  EXPECT_TRUE(ReadInto(fresh, MessageDoc(L"Node Attributes", L"<vrx:Version>6.5.0.1</vrx:Version>"), kMessage));
  EXPECT_EQ(fresh.m_iDisconnectionTime, 60);
  EXPECT_EQ(fresh.m_wsVersion, L"6.5.0.1");
}

TEST(MaintenanceMessageXml, ListsAreEmptiedAndRefilledWhenTheirElementIsThere) {
  // The list starts with the two addresses from Filled and must end with the two from the
  // document, not with four. The vrx:Other child is skipped, and an attribute missing from an
  // entry gives an empty address or port 0 rather than a value from the old list.
  MM msg = Filled(MNT_START_NEW_CONNECTIONS);
  EXPECT_TRUE(ReadInto(msg,
                       MessageDoc(L"Start New Connections",
                                  L"<vrx:NetworkAppAddresses><vrx:Other/>"
                                  L"<vrx:NetworkAppAddress vrx:PortNumber=\"7\"/>"
                                  L"<vrx:NetworkAppAddress vrx:Address=\"a\"/></vrx:NetworkAppAddresses>"),
                       kMessage));
  ASSERT_EQ(msg.m_vNetworkAppAddresses.size(), 2u);
  EXPECT_EQ(msg.m_vNetworkAppAddresses[0].m_wsAddress, L"");
  EXPECT_EQ(msg.m_vNetworkAppAddresses[0].m_iPortNumber, 7);
  EXPECT_EQ(msg.m_vNetworkAppAddresses[1].m_wsAddress, L"a");
  EXPECT_EQ(msg.m_vNetworkAppAddresses[1].m_iPortNumber, 0);
  EXPECT_EQ(msg.m_iIndex, 3);  // missing: unchanged

  // An empty list element means an empty list, while a missing one leaves the old list in place. A
  // sender that wants to say it has no addresses must therefore still write the element.
  EXPECT_TRUE(ReadInto(msg, MessageDoc(L"Start New Connections", L"<vrx:NetworkAppAddresses/>"), kMessage));
  EXPECT_TRUE(msg.m_vNetworkAppAddresses.empty());

  // The recordings and the device features follow the same rule as the addresses: the element
  // alone, without entries, empties the list that Filled had set.
  MM recordings = Filled(MNT_MEDIA_RECORDING_STATUS);
  EXPECT_TRUE(ReadInto(recordings, MessageDoc(L"Media Recording Status", L"<vrx:Recordings/>"), kMessage));
  EXPECT_TRUE(recordings.m_MediaRecorderStatus.m_vRecordings.empty());

  MM features = Filled(MNT_DEVICE_ALLOWED_FEATURES);
  EXPECT_TRUE(ReadInto(features, MessageDoc(L"Device Allowed Features", L"<vrx:DeviceFeatures/>"), kMessage));
  EXPECT_TRUE(features.m_vDeviceFeatures.empty());
}

// ---- Type-specific reading ------------------------------------------------------------

TEST(MaintenanceMessageXml, EnumerationsWithoutTextAreNotWritten) {
  MM msg = Filled(MNT_NODE_ATTRIBUTES);
  // No text belongs to this number, so the whole element is left out instead of being written
  // empty. The Platform check below shows that the elements after it are still written.
  msg.m_eTransportProtocol = static_cast<ETransportLayerProtocol>(5);
  msg.m_eApplicationType = VAT_UNDEFINED;
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  msg.ToXML(xnRoot);
  CEasyXMLNode xnMessage = xnRoot.GetChildByName(L"vrx:MaintenanceMessage");
  EXPECT_FALSE(xnMessage.GetChildByName(L"vrx:TransportProtocol").IsValid());
  EXPECT_FALSE(xnMessage.GetChildByName(L"vrx:ApplicationType").IsValid());
  EXPECT_TRUE(xnMessage.GetChildByName(L"vrx:Platform").IsValid());
}

TEST(MaintenanceMessageXml, EnumerationTextsAreMatchedExactly) {
  struct SCase {
    wchar_t const* wszText;
    ETransportLayerProtocol eExpected;
  };
  // A different case, an unknown protocol and an empty text all end as TLP_ANY, and the message is
  // still accepted. Only numbers can get a message refused for their value; texts outside a table
  // cannot.
  const SCase aCases[] = {{L"TCP", TLP_TCP}, {L"UDP", TLP_UDP}, {L"tcp", TLP_ANY}, {L"SCTP", TLP_ANY}, {L"", TLP_ANY}};
  for (SCase const& c : aCases) {
    MM msg;
    EXPECT_TRUE(ReadInto(msg,
                         MessageDoc(L"Node Attributes",
                                    std::wstring(L"<vrx:TransportProtocol>") + c.wszText + L"</vrx:TransportProtocol>"),
                         kMessage));
    EXPECT_EQ(msg.m_eTransportProtocol, c.eExpected) << N(c.wszText);
  }
  // Only the first child of the name counts.
  MM msg;
  // The second element holds a valid level, yet the result is DAL_UNDEFINED. The reader must not
  // search on for a usable value when the first element of that name has none.
  EXPECT_TRUE(ReadInto(msg,
                       MessageDoc(L"Set Device Access Level",
                                  L"<vrx:DeviceAccessLevel>bogus</vrx:DeviceAccessLevel>"
                                  L"<vrx:DeviceAccessLevel>Active</vrx:DeviceAccessLevel>"),
                       kMessage));
  EXPECT_EQ(msg.m_eDeviceAccessLevel, DAL_UNDEFINED);
}

TEST(MaintenanceMessageXml, AddressesKeepListOrder) {
  MM msg;
  msg.m_eType = MNT_NODE_LOCAL_ADDRESSES;
  MM::SNetworkAppAddressParams a, b;
  a.m_wsAddress = L"10.0.0.9";
  a.m_iPortNumber = 1;
  b.m_wsAddress = L"10.0.0.1";
  b.m_iPortNumber = 2;
  msg.m_vNetworkAppAddresses = {a, b};
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  msg.ToXML(xnRoot);
  CEasyXMLNode xnList = xnRoot.GetChildByName(L"vrx:MaintenanceMessage").GetChildByName(L"vrx:NetworkAppAddresses");
  EXPECT_EQ(ChildNames(xnList), (std::vector<std::wstring>{L"vrx:NetworkAppAddress", L"vrx:NetworkAppAddress"}));
  std::wstring wsFirst;
  xnList.GetFirstChild().GetAttributeValue(L"vrx:Address", wsFirst);
  EXPECT_EQ(wsFirst, L"10.0.0.9");
  MM back;
  ASSERT_TRUE(ReadInto(back, DocText(xml), kMessage));
  ASSERT_EQ(back.m_vNetworkAppAddresses.size(), 2u);
  EXPECT_EQ(back.m_vNetworkAppAddresses[0].m_wsAddress, L"10.0.0.9");
  EXPECT_EQ(back.m_vNetworkAppAddresses[0].m_iPortNumber, 1);
  EXPECT_EQ(back.m_vNetworkAppAddresses[1].m_wsAddress, L"10.0.0.1");
  EXPECT_EQ(back.m_vNetworkAppAddresses[1].m_iPortNumber, 2);
}

TEST(MaintenanceMessageXml, FeaturesWithoutKnownNameReadAsUndefined) {
  MM msg;
  // Four entries go in and four come out. An entry with no name, or with one in the wrong case
  // such as playback, keeps its place as DF_UNDEFINED, so code that uses the list has to expect
  // that value between the known ones.
  EXPECT_TRUE(ReadInto(msg,
                       MessageDoc(L"Device Allowed Features",
                                  L"<vrx:DeviceID>4</vrx:DeviceID><vrx:DeviceFeatures>"
                                  L"<vrx:DeviceFeature vrx:Name=\"Playback\"/><vrx:DeviceFeature/>"
                                  L"<vrx:DeviceFeature vrx:Name=\"playback\"/>"
                                  L"<vrx:DeviceFeature vrx:Name=\"View Log\"/></vrx:DeviceFeatures>"),
                       kMessage));
  EXPECT_EQ(msg.m_iDeviceID, 4);
  EXPECT_EQ(msg.m_vDeviceFeatures, (std::vector<EDeviceFeature>{DF_PLAYBACK, DF_UNDEFINED, DF_UNDEFINED, DF_VIEW_LOG}));
  // A value without text writes an entry without a name.
  msg.m_eType = MNT_DEVICE_ALLOWED_FEATURES;
  // Value 40 has no text, but its entry is still written, only without the attribute. Read back it
  // would become DF_UNDEFINED, like the nameless entry above, so the length of the list survives
  // while the value does not.
  msg.m_vDeviceFeatures = {static_cast<EDeviceFeature>(40)};
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  msg.ToXML(xnRoot);
  CEasyXMLNode xnEntry =
      xnRoot.GetChildByName(L"vrx:MaintenanceMessage").GetChildByName(L"vrx:DeviceFeatures").GetFirstChild();
  ASSERT_TRUE(xnEntry.IsValid());
  std::wstring wsAttributes;
  xnEntry.GetAttributesTextWithoutNS(wsAttributes);
  EXPECT_EQ(wsAttributes, L"");
}

TEST(MaintenanceMessageXml, AttachedDataOnlyForTypesThatCarryIt) {
  // GetExtraBinaryData returns the byte count and hands out the address of m_pAttachedData, not
  // the pointer stored in it. The location lies inside the message, so ppData may be used only
  // while that message exists.
  MM msg = Filled(MNT_BINARY_PACKET);
  void** ppData = nullptr;
  EXPECT_EQ(msg.GetExtraBinaryData(&ppData), 100);
  ASSERT_EQ(ppData, &msg.m_pAttachedData);
  EXPECT_EQ(*ppData, static_cast<void*>(g_aData));
  EXPECT_EQ(msg.GetXMLMessageType(), 7);

  MM ready;
  // Ready does not carry attached data, so a DataSize element in it is ignored and the count stays
  // 0. A peer cannot make the receiver wait for bytes by adding the element to another type.
  EXPECT_TRUE(ReadInto(ready, MessageDoc(L"Ready", L"<vrx:DataSize>100</vrx:DataSize>"), kMessage));
  EXPECT_EQ(ready.GetExtraBinaryData(&ppData), 0);

  MM upgrade;
  // After reading, the count comes from the XML alone and the bytes are still to arrive, so
  // whoever receives them stores their address through ppData.
  EXPECT_TRUE(ReadInto(upgrade, MessageDoc(L"Upgrade Software", L"<vrx:DataSize>2048</vrx:DataSize>"), kMessage));
  EXPECT_EQ(upgrade.GetExtraBinaryData(&ppData), 2048);
  // The reader sets the pointer through the location it was given.
  *ppData = g_aData;
  EXPECT_EQ(upgrade.m_pAttachedData, static_cast<void*>(g_aData));
}

TEST(MaintenanceMessageXml, NumbersFromPeersOutOfRangeRefuseTheMessage) {
  struct SCase {
    wchar_t const* wszType;
    wchar_t const* wszBody;
    bool bAccepted;
  };
  // Limits are tested on both sides and differ by type: DataSize may reach 67108864 (64 * 1024 *
  // 1024) for Upgrade Software but only 65536 for Binary Packet. Size goes up to 2147483647, the
  // largest 32-bit int, and ports end at 65535. The longest number does not fit 64 bits either, so
  // the check has to cope with overflow while parsing.
  const SCase aCases[] = {
      {L"Upgrade Software", L"<vrx:DataSize>-1</vrx:DataSize>", false},
      {L"Upgrade Software", L"<vrx:DataSize>4294967396</vrx:DataSize>", false},  // wraps to 100 in 32 bits
      {L"Upgrade Software", L"<vrx:DataSize>67108865</vrx:DataSize>", false},
      {L"Upgrade Software", L"<vrx:DataSize>67108864</vrx:DataSize>", true},
      {L"Publish File", L"<vrx:DataSize>99999999999999999999999</vrx:DataSize>", false},
      {L"Binary Packet", L"<vrx:DataSize>65537</vrx:DataSize>", false},
      {L"Binary Packet", L"<vrx:DataSize>65536</vrx:DataSize>", true},
      {L"Software Upgrade Available", L"<vrx:Size>-5</vrx:Size>", false},
      {L"Software Upgrade Available", L"<vrx:Size>2147483648</vrx:Size>", false},
      {L"Software Upgrade Available", L"<vrx:Size>2147483647</vrx:Size>", true},
      {L"Request File Content", L"<vrx:Offset>-1</vrx:Offset>", false},
      {L"Request File Content", L"<vrx:Offset>99999999999</vrx:Offset>", false},
      {L"Set UDP Port Number", L"<vrx:PortNumber>65536</vrx:PortNumber>", false},
      {L"Set UDP Port Number", L"<vrx:PortNumber>-1</vrx:PortNumber>", false},
      {L"Set UDP Port Number", L"<vrx:PortNumber>99999999999</vrx:PortNumber>", false},
      {L"Set UDP Port Number", L"<vrx:PortNumber>65535</vrx:PortNumber>", true},
      {L"Node Local Addresses",
       L"<vrx:NetworkAppAddresses><vrx:NetworkAppAddress vrx:Address=\"a\" vrx:PortNumber=\"70000\"/>"
       L"</vrx:NetworkAppAddresses>",
       false},
      // Out of range but only an identifier: clamped, never undefined.
      {L"Set Connection Token", L"<vrx:ConnectionToken>99999999999</vrx:ConnectionToken>", true},
  };
  for (SCase const& c : aCases) {
    MM msg;
    EXPECT_EQ(ReadInto(msg, MessageDoc(c.wszType, c.wszBody), kMessage), c.bAccepted) << N(c.wszType) << N(c.wszBody);
    if (!c.bAccepted) {
      // A refused message must report no attached bytes either, so a rejected size cannot reach a
      // caller that missed the false result. Passing nullptr is allowed when only the count is
      // wanted.
      EXPECT_EQ(msg.GetExtraBinaryData(nullptr), 0) << N(c.wszBody);
    }
  }
  // The table above only shows that this token is accepted; here the stored value is checked.
  // 99999999999 is more than an int can hold and becomes INT_MAX instead of wrapping to some other
  // token.
  MM token;
  ReadInto(token, MessageDoc(L"Set Connection Token", L"<vrx:ConnectionToken>99999999999</vrx:ConnectionToken>"),
           kMessage);
  EXPECT_EQ(token.m_iConnectionToken, INT_MAX);

  // The disconnection time is the peer's wish, which the connection caps:
  // any number is taken, clamped to the int range.
  struct {
    wchar_t const* wszText;
    int iExpected;
  } const aTimes[] = {{L"-1", -1}, {L"86401", 86401}, {L"0", 0}, {L"99999999999", INT_MAX}, {L"-99999999999", INT_MIN}};
  for (auto const& t : aTimes) {
    MM msg;
    EXPECT_TRUE(ReadInto(msg,
                         MessageDoc(L"Node Attributes",
                                    std::wstring(L"<vrx:DisconnectionTime>") + t.wszText + L"</vrx:DisconnectionTime>"),
                         kMessage));
    // Negative and very large times are kept as they came, so m_iDisconnectionTime may not be
    // taken for a sensible number of seconds until it has been limited by the code that uses it.
    EXPECT_EQ(msg.m_iDisconnectionTime, t.iExpected) << N(t.wszText);
  }
}

TEST(MaintenanceMessageXml, AddressOrdering) {
  auto A = [](wchar_t const* wsz, int iPort) {
    MM::SNetworkAppAddressParams p;
    p.m_wsAddress = wsz;
    p.m_iPortNumber = iPort;
    return p;
  };
  EXPECT_TRUE(A(L"10.0.0.1", 5) < A(L"10.0.0.1", 6));
  EXPECT_FALSE(A(L"10.0.0.1", 6) < A(L"10.0.0.1", 5));
  EXPECT_TRUE(A(L"10.0.0.1", 9) < A(L"10.0.0.10", 1));  // a prefix first
  EXPECT_TRUE(A(L"10.0.0.10", 9) < A(L"10.0.0.2", 1));  // character codes, not numbers
  // Equal entries must not count as less than each other, since std::sort requires a strict
  // ordering and has undefined behaviour without one.
  EXPECT_FALSE(A(L"x", 1) < A(L"x", 1));
  std::vector<MM::SNetworkAppAddressParams> v = {A(L"b", 1), A(L"a", 2), A(L"a", 1), A(L"", 3)};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].m_wsAddress, L"");
  // Address and port are joined into one text to check both at once: the two entries named a must
  // come out as a1 and then a2.
  EXPECT_EQ(v[1].m_wsAddress + std::to_wstring(v[1].m_iPortNumber), L"a1");
  EXPECT_EQ(v[2].m_wsAddress + std::to_wstring(v[2].m_iPortNumber), L"a2");
  EXPECT_EQ(v[3].m_wsAddress, L"b");
}

TEST(MaintenanceMessageXml, ResetRestoresConstructionValuesButNeverFreesData) {
  MM msg = Filled(MNT_PUBLISH_FILE);
  msg.Reset();
  MM fresh;
  // Both records need a type that writes something, because a message of type 0 writes no element
  // and the two texts would agree whatever Reset had left behind. Node Attributes has the longest
  // list of elements.
  msg.m_eType = fresh.m_eType = MNT_NODE_ATTRIBUTES;
  EXPECT_EQ(Written(msg), Written(fresh));
  EXPECT_EQ(msg.m_iDisconnectionTime, 60);
  // Reset only drops the pointer. g_aData is a static array that must never be freed, and an owner
  // of allocated data has to keep its own pointer and release it separately.
  EXPECT_EQ(msg.m_pAttachedData, nullptr);
  EXPECT_EQ(msg.m_iDataSize, 0);
  EXPECT_TRUE(msg.m_vNetworkAppAddresses.empty());
  EXPECT_TRUE(msg.m_MediaRecorderStatus.m_vRecordings.empty());
}

// ---- Paths from peers --------------------------------------------------------------------

TEST(MaintenanceMessagePaths, HostilePathsAreRefused) {
  struct SCase {
    wchar_t const* wszDirectory;
    wchar_t const* wszFileName;
  };
  // Each case breaks one rule, in the directory or in the file name: dot components, an absolute
  // path, an empty component, a separator in the file name, a control character, or a surrogate
  // without its partner. A backslash counts as a separator on every platform, so a\..\.. is
  // refused like a/../.. would be.
  const SCase aCases[] = {
      {L"", L".."},
      {L"", L"."},
      {L"", L""},
      {L"", L"../etc/passwd"},
      {L"", L"a/b"},
      {L"", L"a\\b"},
      {L"..", L"passwd"},
      {L"../etc", L"passwd"},
      {L"a/../../b", L"f"},
      {L"a\\..\\..", L"f"},
      {L"/etc", L"passwd"},
      {L"\\etc", L"passwd"},
      {L"/", L"passwd"},
      {L"a//b", L"f"},
      {L"./a", L"f"},
      {L"a", L"f\x01"},
      {L"a\nb", L"f"},
      {L"", L"f\xD800"},
  };
  for (SCase const& c : aCases) {
    MM msg;
    msg.m_eType = MNT_REQUEST_FILE_CONTENT;
    msg.m_wsDirectory = c.wszDirectory;
    msg.m_wsFileName = c.wszFileName;
    // The output starts with text in it so that the test can see it being cleared. A caller that
    // overlooks the false result is left with an empty path, not with one from an earlier call.
    std::wstring wsOut = L"previous";
    EXPECT_FALSE(msg.GetCheckedRelativeFilePath(wsOut)) << N(c.wszDirectory) << " | " << N(c.wszFileName);
    EXPECT_TRUE(wsOut.empty());
    wsOut = L"previous";
    // The variant with a root must fail in the same way and leave nothing behind, not even the
    // root itself, which a caller could otherwise open as if it were the file.
    EXPECT_FALSE(msg.GetCheckedFilePath(L"/media/root", wsOut)) << N(c.wszDirectory);
    EXPECT_TRUE(wsOut.empty());
  }
  MM publish;
  publish.m_eType = MNT_PUBLISH_FILE;
  // GetCheckedFileName accepts a bare name only. Even dir/pic.jpg, which stays below any root, is
  // refused because it has a directory part.
  for (wchar_t const* wsz : {L"", L"..", L"dir/pic.jpg", L"dir\\pic.jpg", L"/pic.jpg"}) {
    publish.m_wsFileName = wsz;
    std::wstring wsOut = L"previous";
    EXPECT_FALSE(publish.GetCheckedFileName(wsOut)) << N(wsz);
    EXPECT_TRUE(wsOut.empty());
  }
}

TEST(MaintenanceMessagePaths, SafePathsStayUnderTheRoot) {
  struct SCase {
    wchar_t const* wszDirectory;
    wchar_t const* wszFileName;
    wchar_t const* wszRelative;
  };
  // Backslashes come out as forward slashes, and a slash at the end of the directory is not
  // doubled. Two dots are refused only as a whole component, so clip..mp4 passes, as do spaces and
  // letters outside ASCII.
  const SCase aCases[] = {
      {L"", L"update.tgz", L"update.tgz"},
      {L"updates", L"update.tgz", L"updates/update.tgz"},
      {L"updates/", L"update.tgz", L"updates/update.tgz"},
      {L"2024\\01", L"clip..mp4", L"2024/01/clip..mp4"},
      {L"caf\u00e9", L"a b.jpg", L"caf\u00e9/a b.jpg"},
  };
  for (SCase const& c : aCases) {
    MM msg;
    msg.m_eType = MNT_SOFTWARE_UPGRADE_AVAILABLE;
    msg.m_wsDirectory = c.wszDirectory;
    msg.m_wsFileName = c.wszFileName;
    std::wstring wsRelative, wsFull;
    EXPECT_TRUE(msg.GetCheckedRelativeFilePath(wsRelative)) << N(c.wszDirectory);
    EXPECT_EQ(wsRelative, c.wszRelative);
    // The root ends in a slash here, and the joined path must still have just one: /media/root/
    // and update.tgz give /media/root/update.tgz.
    EXPECT_TRUE(msg.GetCheckedFilePath(L"/media/root/", wsFull));
    EXPECT_EQ(wsFull, std::wstring(L"/media/root/") + c.wszRelative);
  }
  MM publish;
  publish.m_eType = MNT_PUBLISH_FILE;
  publish.m_wsFileName = L"pic.jpg";
  std::wstring wsName;
  EXPECT_TRUE(publish.GetCheckedFileName(wsName));
  EXPECT_EQ(wsName, L"pic.jpg");
}

// A hostile path read from a peer's message is kept as text but never handed out.
TEST(MaintenanceMessagePaths, PathReadFromAPeerIsCheckedWhenUsed) {
  MM msg;
  // The read succeeds despite the path, unlike with numbers out of range, which are refused while
  // reading. m_wsDirectory and m_wsFileName therefore hold the peer's raw text, and code that
  // opens files has to go through the GetChecked methods instead of joining the members itself.
  ASSERT_TRUE(ReadInto(msg,
                       MessageDoc(L"Request File Content",
                                  L"<vrx:Directory>../../etc</vrx:Directory><vrx:FileName>shadow</vrx:FileName>"
                                  L"<vrx:Offset>0</vrx:Offset><vrx:Size>10</vrx:Size>"),
                       kMessage));
  EXPECT_EQ(msg.m_wsDirectory, L"../../etc");
  std::wstring wsFull;
  EXPECT_FALSE(msg.GetCheckedFilePath(L"/media/root", wsFull));
  EXPECT_TRUE(wsFull.empty());
}

}  // namespace
