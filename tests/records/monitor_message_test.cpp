// The monitor message: the 35 types with their texts and the names each one
// writes (a table written by hand), round trips of all types to identical
// text that xmllint accepts, the reading rules, peers' byte counts, and the
// monitors chain.
#include <gtest/gtest.h>

#include <sstream>

#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using MM = SMonitorMessage;

// A message with every member away from its reset value.
MM FilledMessage(int iType) {
  MM msg;
  // The type is stored unchecked, so tests can also build messages with types that have no table
  // row, such as 0, 36 or -1.
  msg.m_iType = iType;
  msg.m_wsMonitorsChain = L"12,7,3";
  msg.m_eMediaType = SCT_PLAYBACK_AUDIO;
  msg.m_eMediaStreamDestination = MSD_RECORDING;
  msg.m_eStorageHostType = SHT_MONITOR;
  msg.m_eStorageSource = FTC_DOWNLOADS;
  msg.m_eFunctionalState = SFS_READ_ONLY;
  msg.m_iIndex = 4;
  msg.m_iDeviceID = 1001;
  msg.m_iMonitorID = 77;
  msg.m_iFreeSpaceMBytes = 2048;
  msg.m_iControl = 6;
  msg.m_iBitrate = 500000;
  msg.m_iFrameRate = 15;
  msg.m_iReceiveToken = 31337;
  msg.m_iValue = -40;
  msg.m_iDefaultValue = 1;
  msg.m_iNumberOfSeconds = 3600;
  msg.m_iSourceDeviceID = 1002;
  // Too large for 32 bits, so a narrowed read or write would change the value.
  msg.m_llSize = 64000000000LL;
  // The upper 32 bits of an NTP time are seconds, the lower 32 the fraction, here half a second.
  // The top bit is set, so the signed member is negative and the round trip has to keep the sign.
  msg.m_llNTPTime = static_cast<long long>(0xE9B3C7A180000000ULL);  // an NTP time of this century
  msg.m_llTimestamp = 123456789012LL;
  msg.m_wsName = L"Input <1>";
  msg.m_wsText = L"Hello \"monitor\" & co";
  msg.m_wsDirectory = L"2024/05 May/17";
  msg.m_wsMediaFileExtension = L".mp4";
  // A whole XML element carried as plain text: it has to be escaped on writing and come back as
  // the same string, not as child elements.
  msg.m_wsValue = L"<vrx:CaptureDeviceCommand vrx:Type=\"Start Streaming\"/>";
  msg.m_wsStartingTime = L"2024/05/17 10:00:00";
  msg.m_wsEndingTime = L"2024/05/17 11:00:00";
  msg.m_bEnable = true;
  msg.m_AudioAttributes.m_wsName = L"Mic";
  msg.m_AudioAttributes.m_eCodec = MEDIA_CODEC_AAC;
  msg.m_AudioAttributes.m_iIndex = 0;
  msg.m_AudioAttributes.m_iSampleRate = 16000;
  msg.m_VideoAttributes.m_wsName = L"Cam";
  msg.m_VideoAttributes.m_eCodec = MEDIA_CODEC_H264;
  msg.m_VideoAttributes.m_iIndex = 1;
  msg.m_VideoAttributes.m_ImageSize = {640, 480};
  msg.m_eDeviceAccessLevel = DAL_LOCATION_AWARE;
  MM::SMediaFile file;
  // A mixed file is the kind that carries both a video and an audio channel, so all fields of this
  // entry have a use.
  file.m_eMediaType = MFT_MIXED_FILE;
  file.m_wsName = L"rec_0001";
  file.m_wsMediaFileExtension = L".flv";
  file.m_iDeviceID = 1001;
  file.m_iVideoChannel = 0;
  file.m_iAudioChannel = 1;
  file.m_iDuration = 60;
  file.m_wsStartingTime = L"10:00:00";
  file.m_wsEndingTime = L"10:01:00";
  msg.m_vMediaFiles = {file};
  // The folder sets only type and name; its other fields keep their start values.
  MM::SMediaFile folder;
  folder.m_eMediaType = MFT_FILES_FOLDER;
  folder.m_wsName = L"Device 2";
  msg.m_vMediaFiles.push_back(folder);
  msg.m_vRouteStatistics = {{"10.0.0.7", 1200}, {"fe80::1", 5}};
  // Only the count is set. No block is attached, so messages from this helper must not be used
  // where the bytes themselves are read.
  msg.m_iDataSize = 99;
  return msg;
}

// What each type writes, written by hand from the type table: its text, its
// child elements in order, and "@" names for attributes besides vrx:Type.
struct STypeRow {
  int iType;
  wchar_t const* wszText;
  // Names are separated by blanks and lack the "vrx:" prefix, which the test adds. An empty string
  // means that the type writes vrx:Type and nothing else.
  char const* szNames;
};
// Rows stand in type order without gaps, and the round trip test counts on it. Child order is part
// of the format: type 15 puts Index before MediaStreamDestination, type 25 after it. In type 9 the
// message's m_iIndex travels as PlaybackIndex.
const STypeRow kTypeRows[] = {
    {1, L"Set Monitor ID", "MonitorID"},
    {2, L"Device Disconnection", "DeviceID"},
    {3, L"Device Text Message", "DeviceID @Text"},
    {4, L"Monitor Text Message", "MonitorsChain @Text"},
    {5, L"Set Stream Header", "DeviceID MediaType Index DataSize"},
    {6, L"Set MP4 Stream Header", "DeviceID MediaType Index DataSize"},
    {7, L"Packet", "@Size"},
    {8, L"Media Files List",
     "DeviceID MonitorsChain Directory FreeSpaceMBytes ReceiveToken StorageHostType StorageSource MediaFilesList"},
    {9, L"Playback Initialization",
     "DeviceID MonitorsChain PlaybackIndex Directory Name Size MediaFileExtension DataSize StartingTime "
     "EndingTime NumberOfSeconds StorageHostType StorageSource AudioChannel VideoChannel"},
    {10, L"Node Connection", ""},
    {11, L"Node Disconnection", ""},
    {12, L"Device Access Level", "DeviceID DeviceAccessLevel"},
    {13, L"Diagnostic Information", "DeviceID MonitorsChain Index DataSize"},
    {14, L"Channel Control Value Change", "DeviceID MediaType Index Control Value"},
    {15, L"Channel Rates Change", "DeviceID MediaType Index MediaStreamDestination Bitrate FrameRate"},
    {16, L"Web Content", "DeviceID MonitorsChain ReceiveToken DataSize @Text"},
    {17, L"Dynamic Input Port Definition", "DeviceID Name Index Value DefaultValue"},
    {18, L"Dynamic Output Port Definition", "DeviceID Name Index Value"},
    {19, L"Dynamic Input Port Removed", "DeviceID Name Index"},
    {20, L"Dynamic Output Port Removed", "DeviceID Name Index"},
    {21, L"Dynamic Temperature Reading", "DeviceID Name Index Value"},
    {22, L"Dynamic Temperature Reading Removed", "DeviceID Name Index"},
    {23, L"Call Response", "DeviceID MonitorsChain Enable"},
    {24, L"Device Timestamp Sync", "DeviceID @NTPTime @Timestamp"},
    {25, L"Encoder Control Value Change", "DeviceID MediaType MediaStreamDestination Index Control Value"},
    {26, L"New Media Section",
     "MonitorsChain StorageHostType StorageSource DeviceID Index Time Directory Name MediaFileExtension"},
    {27, L"Media Section Not Found", "MonitorsChain StorageHostType StorageSource DeviceID Index"},
    {28, L"Abstract Playback Not Found",
     "MonitorsChain StorageHostType StorageSource DeviceID Index StartingTime NumberOfSeconds SourceDeviceID"},
    {29, L"Device Geo-fences", "DeviceID DataSize"},
    {30, L"Device Command Rejected", "MonitorsChain Value"},
    {31, L"Device Storage Conditions", "DeviceID Size FunctionalState"},
    {32, L"Device Routing Statistics", "DeviceID RouteStatistics"},
    {33, L"Client Connected", "DeviceID Index MonitorsChain ReceiveToken"},
    {34, L"Client Disconnected", "DeviceID Index MonitorsChain ReceiveToken"},
    {35, L"Client Data", "DeviceID Index MonitorsChain ReceiveToken DataSize"},
};

const wchar_t kCommand[] = L"vrx:MonitorCommand";

// Callers begin wsAttributes with a blank, because it follows the element name.
std::wstring Command(std::wstring const& wsAttributes, std::wstring const& wsBody) {
  return ElementDoc(kCommand, wsAttributes, wsBody);
}

}  // namespace

TEST(MonitorMessage, EachTypeWritesItsTextAndExactlyItsMembersInOrder) {
  // A type added to or dropped from the table by mistake shows here, before the rows are compared.
  ASSERT_EQ(sizeof(kTypeRows) / sizeof(kTypeRows[0]), 35u);
  for (STypeRow const& row : kTypeRows) {
    std::vector<std::wstring> vExpectedChildren;
    // Attributes are compared as a set, because their order means nothing in XML; the children go
    // into a vector, because theirs is checked.
    std::set<std::wstring> setExpectedAttributes{L"vrx:Type"};
    std::istringstream ss(row.szNames);
    std::string sName;
    while (ss >> sName) {
      // For type 3, "DeviceID @Text" becomes the child vrx:DeviceID and the attribute vrx:Text
      // next to vrx:Type.
      if (sName[0] == '@') {
        setExpectedAttributes.insert(L"vrx:" + W(sName.substr(1)));
      } else {
        vExpectedChildren.push_back(L"vrx:" + W(sName));
      }
    }
    // Since all members are filled, one that is written for the wrong type shows up as an extra
    // name.
    MM msg = FilledMessage(row.iType);
    CEasyXML xml;
    CEasyXMLNode xnMessage = WriteAlone(xml, msg, kCommand);
    std::wstring wsType;
    EXPECT_TRUE(xnMessage.GetAttributeValue(L"vrx:Type", wsType));
    EXPECT_EQ(wsType, row.wszText) << row.iType;
    EXPECT_EQ(ChildNames(xnMessage), vExpectedChildren) << "type " << row.iType;
    EXPECT_EQ(AttributeNames(xnMessage), setExpectedAttributes) << "type " << row.iType;
    // The entry for a type sits at index type - 1, so type 35 is at index 34. An entry inserted in
    // the middle would break this.
    EXPECT_EQ(g_MonitorMessageTypeEnums[row.iType - 1].iValue, row.iType);
  }
  // No row, no type attribute and no members.
  for (int iType : {0, 36, -1}) {
    // The values lie just below the first type, just above the last and below zero. The message is
    // filled all the same, so an empty element shows that the type alone decides what is written.
    MM msg = FilledMessage(iType);
    CEasyXML xml;
    CEasyXMLNode xnMessage = WriteAlone(xml, msg, kCommand);
    EXPECT_TRUE(ChildNames(xnMessage).empty()) << iType;
    EXPECT_TRUE(AttributeNames(xnMessage).empty()) << iType;
  }
}

// The texts that travel for storage states and media file kinds.
TEST(MonitorMessage, EnumerationTextsOfItsOwnTables) {
  std::vector<std::wstring> const vStates = {L"Unknown", L"OK", L"Read Only", L"Full", L"Limited", L"Faulty",
                                             L"Missing"};
  std::vector<std::wstring> const vFileTypes = {
      L"Undefined",     L"Audio File",      L"Video File", L"Mixed File", L"Files Folder",        L"Locations Log",
      L"JPEG Image File", L"Events Log",    L"Debug Log",  L"Transfers List", L"Modem Diagnostic Log"};
  // Equal sizes are asserted first because the loop indexes both lists with the same i; the check
  // also catches an entry added to the table only.
  ASSERT_EQ(sizeof(g_StorageFunctionalStates) / sizeof(g_StorageFunctionalStates[0]), vStates.size());
  for (size_t i = 0; i < vStates.size(); ++i) {
    // Position and value agree in this table: "Read Only" is entry 2 and has the value 2.
    EXPECT_EQ(g_StorageFunctionalStates[i].iValue, static_cast<int>(i));
    EXPECT_EQ(g_StorageFunctionalStates[i].wszText, vStates[i]);
  }
  ASSERT_EQ(sizeof(g_MediaFileTypeEnums) / sizeof(g_MediaFileTypeEnums[0]), vFileTypes.size());
  for (size_t i = 0; i < vFileTypes.size(); ++i) {
    EXPECT_EQ(g_MediaFileTypeEnums[i].iValue, static_cast<int>(i));
    EXPECT_EQ(g_MediaFileTypeEnums[i].wszText, vFileTypes[i]);
  }
}

TEST(MonitorMessage, AllTypesRoundTripToIdenticalTextAndPassXmllint) {
  CEasyXML xml;
  // All messages go under one root, so a single xmllint run checks them together.
  CEasyXMLNode xnRoot = NewRoot(xml);
  for (STypeRow const& row : kTypeRows) {
    MM msg = FilledMessage(row.iType);
    ASSERT_TRUE(msg.ToXML(xnRoot));
  }
  std::wstring wsFirst = DocText(xml);
  EXPECT_EQ(XmlLint(xml), 0);

  CEasyXML back;
  CEasyXMLNode xnBack = Parse(back, wsFirst);
  CEasyXML again;
  CEasyXMLNode xnAgain = NewRoot(again);
  int iCount = 0;
  for (CEasyXMLNode xn = xnBack.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    // A new message for each element keeps values of the previous type from filling in for
    // something the read missed.
    MM msg;
    ASSERT_TRUE(msg.FromXML(xn));
    // The messages were written in row order, so the n-th element must read back as type n.
    EXPECT_EQ(msg.m_iType, ++iCount);
    msg.ToXML(xnAgain);
  }
  // Guards against a loop that ends early or never starts, in which case the checks inside it
  // would prove nothing.
  EXPECT_EQ(iCount, 35);
  // Identical text means that each written value survived the read. It cannot reveal a member that
  // is never written; the table test covers that.
  EXPECT_EQ(DocText(again), wsFirst);
}

TEST(MonitorMessage, CarriedMembersComeBackWithTheirValues) {
  MM sent = FilledMessage(MM::MMT_PLAYBACK_INITIALIZATION);
  MM got;
  ASSERT_TRUE(ReadInto(got, Written(sent), kCommand));
  EXPECT_EQ(got.m_iIndex, 4);
  // 64000000000 does not fit in 32 bits, so this fails if the size passes through an int.
  EXPECT_EQ(got.m_llSize, 64000000000LL);
  EXPECT_EQ(got.m_iDataSize, 99);
  EXPECT_EQ(got.m_eStorageHostType, SHT_MONITOR);
  EXPECT_EQ(got.m_eStorageSource, FTC_DOWNLOADS);
  EXPECT_EQ(got.m_AudioAttributes.m_eCodec, MEDIA_CODEC_AAC);
  EXPECT_EQ(got.m_AudioAttributes.m_iSampleRate, 16000);
  EXPECT_EQ(got.m_VideoAttributes.m_ImageSize.m_iHeight, 480);
  EXPECT_EQ(got.m_wsEndingTime, sent.m_wsEndingTime);
  EXPECT_TRUE(got.m_wsText.empty());  // not a member of type 9

  sent = FilledMessage(MM::MMT_DEVICE_TIMESTAMP_SYNC);
  // ReadInto keeps what an element does not mention, so the message is replaced by a new one
  // before each further read.
  got = MM();
  ASSERT_TRUE(ReadInto(got, Written(sent), kCommand));
  EXPECT_EQ(got.m_llNTPTime, sent.m_llNTPTime);
  EXPECT_EQ(got.m_llTimestamp, sent.m_llTimestamp);

  sent = FilledMessage(MM::MMT_DEVICE_ROUTING_STATISTICS);
  got = MM();
  ASSERT_TRUE(ReadInto(got, Written(sent), kCommand));
  ASSERT_EQ(got.m_vRouteStatistics.size(), 2u);
  // The second entry checks that the list keeps its order and that an address with colons passes
  // unchanged.
  EXPECT_EQ(got.m_vRouteStatistics[1].m_sAddress, "fe80::1");
  EXPECT_EQ(got.m_vRouteStatistics[0].m_iSize, 1200);

  sent = FilledMessage(MM::MMT_DEVICE_COMMAND_REJECTED);
  got = MM();
  ASSERT_TRUE(ReadInto(got, Written(sent), kCommand));
  // The value is itself XML text with quotes and angle brackets, and it must come back character
  // for character.
  EXPECT_EQ(got.m_wsValue, sent.m_wsValue);
  EXPECT_EQ(got.m_wsMonitorsChain, L"12,7,3");
}

TEST(MonitorMessage, ReadsTheChannelRatesExampleAndRefusesOtherCases) {
  MM msg;
  // The body is written out by hand, so this checks the reader without relying on the writer.
  ASSERT_TRUE(ReadInto(msg,
                       Command(L" vrx:Type=\"Channel Rates Change\"",
                               L"<vrx:DeviceID>3</vrx:DeviceID><vrx:MediaType>Video</vrx:MediaType>"
                               L"<vrx:Index>0</vrx:Index><vrx:MediaStreamDestination>Recording"
                               L"</vrx:MediaStreamDestination><vrx:Bitrate>500000</vrx:Bitrate>"
                               L"<vrx:FrameRate>15</vrx:FrameRate>"),
                       kCommand));
  EXPECT_EQ(msg.m_iType, MM::MMT_CHANNEL_RATES_CHANGE);
  EXPECT_EQ(msg.m_iDeviceID, 3);
  EXPECT_EQ(msg.m_eMediaType, SCT_VIDEO);
  EXPECT_EQ(msg.m_iIndex, 0);
  EXPECT_EQ(msg.m_eMediaStreamDestination, MSD_RECORDING);
  EXPECT_EQ(msg.m_iBitrate, 500000);
  EXPECT_EQ(msg.m_iFrameRate, 15);

  MM lower;
  // Type texts match only in their exact case. An unknown type is no failure: the read returns
  // true, m_iType stays 0, and since the type decides which members are read, the DeviceID of 3 is
  // ignored.
  ASSERT_TRUE(
      ReadInto(lower, Command(L" vrx:Type=\"channel rates change\"", L"<vrx:DeviceID>3</vrx:DeviceID>"), kCommand));
  EXPECT_EQ(lower.m_iType, 0);
  EXPECT_EQ(lower.m_iDeviceID, 0);
}

TEST(MonitorMessage, ReadingLeavesMissingMembersAndListsWithoutTheirElement) {
  // Starting from a filled message makes a kept value differ from a reset one: the directory, for
  // example, must still be the filled text, not empty.
  MM msg = FilledMessage(MM::MMT_MEDIA_FILES_LIST);
  ASSERT_TRUE(ReadInto(msg,
                       Command(L" vrx:Type=\"Media Files List\"",
                               L"<vrx:DeviceID>5</vrx:DeviceID><vrx:StorageHostType>Node</vrx:StorageHostType>"
                               L"<vrx:StorageSource>recording</vrx:StorageSource>"),
                       kCommand));
  MM expected = FilledMessage(MM::MMT_MEDIA_FILES_LIST);
  EXPECT_EQ(msg.m_iDeviceID, 5);
  // "Node" is a known text and replaces SHT_MONITOR, whereas the lower-case "recording" below
  // matches nothing and leaves FTC_DOWNLOADS in place.
  EXPECT_EQ(msg.m_eStorageHostType, SHT_NODE);
  EXPECT_EQ(msg.m_eStorageSource, expected.m_eStorageSource);  // unknown text
  EXPECT_EQ(msg.m_wsDirectory, expected.m_wsDirectory);
  EXPECT_EQ(msg.m_iReceiveToken, expected.m_iReceiveToken);
  EXPECT_EQ(msg.m_vMediaFiles.size(), 2u);  // no "vrx:MediaFilesList": kept

  // A present list element replaces the list; only "vrx:MediaFile" children count.
  ASSERT_TRUE(ReadInto(msg,
                       Command(L" vrx:Type=\"Media Files List\"",
                               L"<vrx:MediaFilesList><vrx:MediaFile vrx:Name=\"x\" vrx:MediaType=\"Audio File\" "
                               L"vrx:AudioChannel=\"2\" vrx:Duration=\"9\"/><vrx:Other/></vrx:MediaFilesList>"),
                       kCommand));
  // The two files held before are gone and vrx:Other is skipped, which leaves the one new entry.
  ASSERT_EQ(msg.m_vMediaFiles.size(), 1u);
  EXPECT_EQ(msg.m_vMediaFiles[0].m_wsName, L"x");
  EXPECT_EQ(msg.m_vMediaFiles[0].m_iAudioChannel, 2);
  // Attributes missing from a file take the start values, -1 for a channel and 0 for the device.
  // They are not inherited from the old first entry, which had video channel 0 and device 1001.
  EXPECT_EQ(msg.m_vMediaFiles[0].m_iVideoChannel, -1);
  EXPECT_EQ(msg.m_vMediaFiles[0].m_iDuration, 9);
  EXPECT_EQ(msg.m_vMediaFiles[0].m_iDeviceID, 0);

  // Type 12 with a level without text writes the device ID only.
  MM level = FilledMessage(MM::MMT_DEVICE_ACCESS_LEVEL);
  // The value 9 has no text in this test's terms, so the whole vrx:DeviceAccessLevel element is
  // left out instead of being written empty.
  level.m_eDeviceAccessLevel = static_cast<EDeviceAccessLevel>(9);
  CEasyXML xml;
  EXPECT_EQ(ChildNames(WriteAlone(xml, level, kCommand)), (std::vector<std::wstring>{L"vrx:DeviceID"}));
}

TEST(MonitorMessage, MediaFilesCarryTheAttributesOfTheirKind) {
  // Audio and video files differ only in which channel attribute they carry, and a mixed file has
  // both. Folders and logs carry just name and type. The value 11 lies one past the last kind, 10,
  // so it has no text and even vrx:MediaType is left out.
  struct {
    EMediaFileType eType;
    std::set<std::wstring> setNames;
  } const aCases[] = {
      {MFT_AUDIO_FILE,
       {L"vrx:Name", L"vrx:MediaType", L"vrx:StartingTime", L"vrx:EndingTime", L"vrx:DeviceID",
        L"vrx:MediaFileExtension", L"vrx:Duration", L"vrx:AudioChannel"}},
      {MFT_VIDEO_FILE,
       {L"vrx:Name", L"vrx:MediaType", L"vrx:StartingTime", L"vrx:EndingTime", L"vrx:DeviceID",
        L"vrx:MediaFileExtension", L"vrx:Duration", L"vrx:VideoChannel"}},
      {MFT_MIXED_FILE,
       {L"vrx:Name", L"vrx:MediaType", L"vrx:StartingTime", L"vrx:EndingTime", L"vrx:DeviceID",
        L"vrx:MediaFileExtension", L"vrx:Duration", L"vrx:VideoChannel", L"vrx:AudioChannel"}},
      {MFT_FILES_FOLDER, {L"vrx:Name", L"vrx:MediaType"}},
      {MFT_MODEM_DIAGNOSTIC_LOG, {L"vrx:Name", L"vrx:MediaType"}},
      {static_cast<EMediaFileType>(11), {L"vrx:Name"}},
  };
  for (auto const& c : aCases) {
    MM msg = FilledMessage(MM::MMT_MEDIA_FILES_LIST);
    // The entry that stays is the mixed file with all its fields set. What is missing from the
    // output is therefore missing because of the kind, not because a field was empty.
    msg.m_vMediaFiles.resize(1);
    msg.m_vMediaFiles[0].m_eMediaType = c.eType;
    CEasyXML xml;
    CEasyXMLNode xnFile =
        WriteAlone(xml, msg, kCommand).GetChildByName(L"vrx:MediaFilesList").GetChildByName(L"vrx:MediaFile");
    EXPECT_EQ(AttributeNames(xnFile), c.setNames) << c.eType;
  }

  // Writing into an element that already holds a list replaces its files.
  CEasyXML xml;
  MM msg = FilledMessage(MM::MMT_MEDIA_FILES_LIST);
  CEasyXMLNode xnMessage = WriteAlone(xml, msg, kCommand);
  msg.m_vMediaFiles.resize(1);
  msg.SyncXML(xnMessage, true);
  // The first write put two files into the element. Had the second one added to them, three would
  // stand here.
  EXPECT_EQ(ChildNames(xnMessage.GetChildByName(L"vrx:MediaFilesList")), (std::vector<std::wstring>{L"vrx:MediaFile"}));
  // Eight is the number of names in the row for type 8, so writing again has duplicated no other
  // child either.
  EXPECT_EQ(ChildNames(xnMessage).size(), 8u);
}

TEST(MonitorMessage, APeersByteCountOutsideTheLimitRefusesTheMessage) {
  // The accepted range is 0 to 16777216 (16 * 1024 * 1024), both ends included. A packet carries
  // its count in the vrx:Size attribute, the other types here in a vrx:DataSize element.
  // 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0 and look valid, so the
  // check has to come before any narrowing.
  struct {
    wchar_t const* wszType;
    std::wstring wsBody;
    std::wstring wsAttributes;
    bool bAccepted;
    int iDataSize;
  } const aCases[] = {
      {L"Set Stream Header", L"<vrx:DataSize>0</vrx:DataSize>", L"", true, 0},
      {L"Set Stream Header", L"<vrx:DataSize>16777216</vrx:DataSize>", L"", true, 16777216},
      {L"Set Stream Header", L"<vrx:DataSize>16777217</vrx:DataSize>", L"", false, 0},
      {L"Client Data", L"<vrx:DataSize>-1</vrx:DataSize>", L"", false, 0},
      {L"Web Content", L"<vrx:DataSize>99999999999999999999</vrx:DataSize>", L"", false, 0},
      {L"Device Geo-fences", L"", L"", true, 5},  // missing: unchanged
      {L"Packet", L"", L" vrx:Size=\"1500\"", true, 1500},
      {L"Packet", L"", L" vrx:Size=\"-7\"", false, 0},
      {L"Packet", L"", L" vrx:Size=\"4294967296\"", false, 0},
  };
  for (auto const& c : aCases) {
    MM msg;
    // Starting at 5 separates three outcomes: a missing count keeps 5, a refused one gives 0, and
    // an accepted one gives its own value.
    msg.m_iDataSize = 5;
    bool bAccepted =
        ReadInto(msg, Command(L" vrx:Type=\"" + std::wstring(c.wszType) + L"\"" + c.wsAttributes, c.wsBody), kCommand);
    EXPECT_EQ(bAccepted, c.bAccepted) << N(c.wszType) << " " << N(c.wsBody) << N(c.wsAttributes);
    // After a refusal the count is 0, so a caller that goes on with the message finds no bytes
    // announced.
    EXPECT_EQ(msg.m_iDataSize, c.iDataSize) << N(c.wsBody) << N(c.wsAttributes);
  }

  MM msg;
  int iBlock = 0;
  // The message only points at the block, which stays a local variable of this test.
  msg.m_pExtraData = &iBlock;
  msg.m_iDataSize = 4;
  void** ppData = nullptr;
  EXPECT_EQ(msg.GetExtraBinaryData(&ppData), 4);
  // ppData receives the address of the message's own pointer member, not a copy of it, so it is
  // valid only as long as the message lives. The assertion comes first because the next line
  // dereferences it.
  ASSERT_EQ(ppData, &msg.m_pExtraData);
  EXPECT_EQ(*ppData, &iBlock);
  EXPECT_EQ(msg.GetXMLMessageType(), 10);
}

TEST(MonitorMessage, RemovingMonitorsFromTheChain) {
  // The first ID is returned and removed together with its comma: "12,7,3" gives 12 and leaves
  // "7,3". bEmpty describes the chain after the removal, so "3" returns 3 and already reports
  // empty. An empty chain also reports empty, but returns 0.
  struct {
    wchar_t const* wszChain;
    int iFirst;
    wchar_t const* wszRest;
    bool bEmpty;
  } const aCases[] = {
      {L"12,7,3", 12, L"7,3", false},
      {L"3", 3, L"", true},
      {L"", 0, L"", true},
      {L"7,3", 7, L"3", false},
  };
  for (auto const& c : aCases) {
    MM msg;
    msg.m_wsMonitorsChain = c.wszChain;
    // The flag starts as the opposite of the expected value, so a call that never sets it fails.
    bool bEmpty = !c.bEmpty;
    EXPECT_EQ(msg.RemoveFirstMonitorFromChain(bEmpty), c.iFirst) << N(c.wszChain);
    EXPECT_EQ(msg.m_wsMonitorsChain, c.wszRest);
    EXPECT_EQ(bEmpty, c.bEmpty) << N(c.wszChain);
  }
}

TEST(MonitorMessage, ResetGivesTheDocumentedStartValues) {
  // A filled message makes the checks meaningful, as each member looked at below first held some
  // other value or, like the block, is set here.
  MM msg = FilledMessage(MM::MMT_CLIENT_DATA);
  int iBlock = 0;
  // The block is a local variable, so Reset may only drop the pointer; freeing it would be an
  // error.
  msg.m_pExtraData = &iBlock;
  msg.Reset();
  EXPECT_EQ(msg.m_iType, 0);
  EXPECT_EQ(msg.m_eStorageHostType, SHT_DEVICE);
  EXPECT_EQ(msg.m_eStorageSource, FTC_RECORDING);
  EXPECT_EQ(msg.m_eMediaStreamDestination, MSD_BROADCAST);
  EXPECT_EQ(msg.m_eFunctionalState, SFS_UNKNOWN);
  EXPECT_EQ(msg.m_eDeviceAccessLevel, DAL_UNDEFINED);
  // The start value is -1 because 0 is a usable channel index, the one the filled message has.
  EXPECT_EQ(msg.m_AudioAttributes.m_iIndex, -1);
  EXPECT_TRUE(msg.m_vMediaFiles.empty());
  EXPECT_TRUE(msg.m_vRouteStatistics.empty());
  EXPECT_EQ(msg.m_pExtraData, nullptr);
  // Pointer and count go back together. A count left behind would announce bytes that no block
  // holds.
  EXPECT_EQ(msg.m_iDataSize, 0);
  EXPECT_EQ(msg.m_llNTPTime, 0);
}
