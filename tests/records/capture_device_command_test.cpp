// The command record: the table of the 109 command types checked row by row
// against the system's own list, the elements each type carries, the
// permission rules, and the record convention (round trip, xmllint,
// missing fields, a peer's data size).
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "records/CaptureDeviceCommand.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using CMD = SCaptureDeviceCommand;

const wchar_t kCommand[] = L"vrx:CaptureDeviceCommand";

// A document holding one command element with the given attributes and body.
std::wstring CommandDoc(std::wstring const& wsAttributes, std::wstring const& wsBody) {
  return ElementDoc(kCommand, wsAttributes, wsBody);
}

// "Index, Speed (int), Time" -> {"vrx:Index", "vrx:Speed", "vrx:Time"}.
std::vector<std::wstring> ExpectedNames(std::string const& sList) {
  // Splits at commas, drops leading blanks, and cuts a remark in brackets: " Direction (zoom)"
  // becomes "vrx:Direction". An empty list gives no names, which is how commands without elements
  // are described.
  std::vector<std::wstring> v;
  std::stringstream ss(sList);
  std::string sItem;
  while (std::getline(ss, sItem, ',')) {
    size_t nStart = sItem.find_first_not_of(' ');
    if (nStart == std::string::npos) continue;
    sItem = sItem.substr(nStart);
    // The blank belongs to the search, so the name is left without a trailing space that would
    // spoil the comparison.
    size_t nParen = sItem.find(" (");
    if (nParen != std::string::npos) sItem.resize(nParen);
    // Copying char by char is enough because the element names in the table are plain ASCII.
    v.push_back(L"vrx:" + std::wstring(sItem.begin(), sItem.end()));
  }
  return v;
}

// Every field away from its default, each with a value of its own.
CMD Filled(int iType) {
  // Used for every command type: the type decides which of these fields are written, and the
  // others must not appear. Tests change single fields afterwards to reach a particular rule.
  CMD cmd;
  cmd.m_eType = static_cast<CMD::ECommandType>(iType);
  // The feature checks per type count on Video here: rule A then gives 1, rule B gives 3 and rule
  // C gives 11.
  cmd.m_eMediaType = SCT_VIDEO;
  cmd.m_eStreamDestination = MSD_RECORDING;
  cmd.m_wsMonitorsChain = L"4,9";
  cmd.m_wsDirectory = L"2024/01/02";
  cmd.m_iDeviceID = 12;
  cmd.m_iIndex = 3;
  cmd.m_iBitrate = 1111;
  cmd.m_iFrameRate = 25;
  // One of three fields that can end up in vrx:Value. This number, the text "vtext" and the real
  // number 2.5 differ, so the written text tells which field a type has used.
  cmd.m_iValue = 42;
  cmd.m_iVideoChannel = 1;
  cmd.m_iAudioChannel = 2;
  cmd.m_iTimeInMilliseconds = 1500;
  cmd.m_iLocationIndex = 4;
  cmd.m_iSampleRate = 16000;
  cmd.m_iNumberOfChannels = 2;
  cmd.m_iCommandIndex = 17;
  cmd.m_iReceiveToken = 31;
  cmd.m_iDistance = 250;
  cmd.m_iZoneLeft = 10;
  cmd.m_iZoneRight = 20;
  cmd.m_iZoneTop = 30;
  cmd.m_iZoneBottom = 40;
  cmd.m_iControl = 5;
  // The integer counterpart of m_wsTime. Both can be written as vrx:Time, by different types, and
  // this one also as vrx:NumberOfSeconds.
  cmd.m_iTime = 77;
  cmd.m_iSourceDeviceID = 8;
  cmd.m_iPacketNumber = 11;
  cmd.m_iNumberOfPackets = 12;
  cmd.m_bDeinterlace = true;
  cmd.m_bDetectMotion = true;
  // Types 69 and 70 write their distance or rectangle only when this is set.
  cmd.m_bEnable = true;
  cmd.m_bDisplayFrameText = true;
  cmd.m_bWriteLocation = true;
  cmd.m_bFilterNoise = true;
  cmd.m_bEnableParallelInOut = true;
  cmd.m_bSyncFrames = true;
  // False is the unusual value here, since a fresh record starts with true. The same holds for
  // m_bResetBuffer and m_bSendData below.
  cmd.m_bUseSingleEncoder = false;
  cmd.m_bSendImage = true;
  cmd.m_bSendLocations = true;
  cmd.m_bPublish = true;
  cmd.m_bResetBuffer = false;
  cmd.m_bDaylightSaving = true;
  cmd.m_bSendData = false;
  // Contains characters that XML must escape, so the round trip also covers escaping and
  // unescaping.
  cmd.m_wsName = L"front <cam> & \"yard\"";
  cmd.m_wsNewName = L"renamed";
  cmd.m_wsText = L"hello\u00e9";
  cmd.m_wsPhoneNumber = L"+15550100";
  cmd.m_wsTime = L"2024/01/02 03:04:05";
  cmd.m_wsValue = L"vtext";
  cmd.m_wsAddress = L"rtsp://10.0.0.5/live";
  cmd.m_wsUserName = L"pusher";
  cmd.m_wsPassword = L"s3cret";
  cmd.m_dPlaybackSpeed = 0.5;
  cmd.m_dValue = 2.5;
  // Beyond the range of a 32-bit integer, as are the size and the timestamp, so a cut to 32 bits
  // on the way would change the text.
  cmd.m_llPosition = 5000000000LL;
  cmd.m_llSize = 6000000000LL;
  cmd.m_llTimestamp = -7000000000LL;
  cmd.m_iWidth = 640;
  cmd.m_iHeight = 480;
  cmd.m_viIndices = {2, 0, 5};
  cmd.m_eMachineRole = MR_SERVER;
  cmd.m_iAngle = 90;
  cmd.m_iSpeed = 9;
  cmd.m_eZoomDirection = CMD::ZOOM_IN;
  cmd.m_ePlaybackType = PBT_LOCATION;
  cmd.m_eFocusDirection = CMD::FOCUS_FAR;
  cmd.m_eIrisDirection = CMD::IRIS_OPEN;
  cmd.m_eTransportProtocol = TLP_UDP;
  cmd.m_eStorageSource = FTC_DOWNLOADS;
  cmd.m_eOperationLimit = DOL_COMPLETE_SHUTDOWN;
  // Only the size is set; no buffer is attached. That is enough for writing vrx:DataSize.
  cmd.m_iExtraDataSize = 64;
  return cmd;
}

// One row of the reference table. The tests build a record of the type with Filled and compare its
// name, level, feature and written elements with the row.
struct SExpectedType {
  int iType;
  wchar_t const* wszName;
  // The numeric value of the access level, for example 5 for Passive and 8 for Administrative.
  int iLevel;
  // Letters are used where the feature is not fixed by the type: A, B and C depend on the media
  // type, R on which recording channels are set.
  char const* szFeature;   // the number, or the letter of a rule
  char const* szElements;  // child elements in order
};

// The command types as the system lists them. Type 11 is listed with its
// video elements, 69 and 70 with enable set.
const SExpectedType g_aExpectedTypes[] = {
    {1, L"Start Streaming", 5, "A", "MediaType, Index"},
    {2, L"Stop Streaming", 5, "A", "MediaType, Index"},
    {3, L"Set Bit Rate", 7, "B", "MediaType, Index, MediaStreamDestination, Bitrate"},
    {4, L"Set Frame Rate", 7, "B", "MediaType, Index, MediaStreamDestination, FrameRate"},
    {5, L"Set Image Size", 7, "B", "MediaType, Index, MediaStreamDestination, Width, Height"},
    {6, L"Set Channel Name", 8, "5", "MediaType, Index, Name"},
    {7, L"Set Device Name", 8, "5", "Name"},
    {8, L"Set Interlace", 7, "B", "MediaType, Index, MediaStreamDestination, Deinterlace"},
    {9, L"Set Sample Rate", 7, "B", "MediaType, Index, SampleRate"},
    {10, L"Set Number of Channels", 7, "B", "MediaType, Index, NumberOfChannels"},
    {11, L"Set Channel Attributes", 7, "B", "MediaType, Index, MediaStreamDestination, UseSingleEncoder, FrameRate, Width, Height, Deinterlace, DisplayFrameText, WriteLocation, DetectMotion, SyncFrames, Bitrate, Name, Enable"},
    {12, L"Set Port Value", 6, "7", "Index, Value"},
    {13, L"Start Recording", 6, "R", "MachineRole, VideoChannel, AudioChannel"},
    {14, L"Stop Recording", 6, "18", "MachineRole, Index"},
    {15, L"Set Output Port Name", 8, "5", "Index, Name"},
    {16, L"Set Input Port Name", 8, "5", "Index, Name"},
    {17, L"Restart Machine", 8, "10", ""},
    {18, L"Enable Channel", 8, "6", "MediaType, Index, Enable"},
    {19, L"Restart Channel", 5, "C", "MediaType, Index"},
    {20, L"Refresh Encoder", 5, "C", "MediaType, Index, MediaStreamDestination"},
    {21, L"Move Camera", 6, "13", "Index, Angle, Speed (int), TimeInMilliseconds"},
    {22, L"Save Camera Location", 6, "15", "Index, LocationIndex"},
    {23, L"Move Camera To Location", 6, "13", "Index, LocationIndex"},
    {24, L"Zoom Camera", 6, "14", "Index, Direction (zoom), TimeInMilliseconds"},
    {25, L"Set Camera Location Name", 6, "5", "Index, LocationIndex, Name"},
    {26, L"Empty Locations List", 6, "16", "Index"},
    {27, L"Focus", 6, "14", "Index, Direction (focus), TimeInMilliseconds"},
    {28, L"Set Iris", 6, "14", "Index, Direction (iris), TimeInMilliseconds"},
    {29, L"Display Camera Menu", 6, "16", "Index"},
    {30, L"Go to preset number", 6, "13", "Index, Value"},
    {31, L"Set camera preset name", 6, "5", "Index, Value, Name"},
    {32, L"Remove camera preset", 6, "16", "Index, Value"},
    {33, L"Empty camera presets list", 6, "16", "Index"},
    {34, L"Set default camera location", 6, "13", "Index, LocationIndex, Time (int)"},
    {35, L"Get Recordings List", 5, "17", "MachineRole, StorageSource, Directory, ReceiveToken"},
    {36, L"Initialize Playback", 5, "17", "MachineRole, StorageSource, PlaybackType, Directory, Name, Position, SendLocations"},
    {37, L"Close Playback", 5, "17", "MachineRole, PlaybackType, Index"},
    {38, L"Start Playback", 5, "17", "ResetBuffer, MachineRole, PlaybackType, Index, CommandIndex"},
    {39, L"Stop Playback", 5, "17", "MachineRole, PlaybackType, Index, CommandIndex"},
    {40, L"Set Playback Position", 5, "17", "MachineRole, PlaybackType, Index, Position, CommandIndex, ResetBuffer"},
    {41, L"Pause Playback", 5, "17", "MachineRole, PlaybackType, Index, CommandIndex"},
    {42, L"Playback Set Alive", 5, "17", "MachineRole, PlaybackType, Index"},
    {43, L"Set Playback Frame Rate", 5, "17", "MachineRole, Index, FrameRate"},
    {44, L"Rename Recording", 6, "18", "MachineRole, StorageSource, Directory, Name, NewName, ReceiveToken"},
    {45, L"Delete Recording", 6, "18", "MachineRole, StorageSource, Directory, Name, ReceiveToken"},
    {46, L"Start Streaming Multiple Channels", 5, "A", "MediaType, Indices"},
    {47, L"Set Maximal Packet Data Size", 8, "20", "Value"},
    {48, L"Restart Controller", 8, "0", ""},
    {49, L"Set Phone Text Message", 8, "19", "Text"},
    {50, L"Set Target Phone Entry", 8, "19", "Index, Name, PhoneNumber, SendImage"},
    {51, L"Remove Target Phone Entry", 8, "19", "Index"},
    {52, L"Enable Sending Phone Text Messages", 8, "19", "Enable"},
    {53, L"Get Access Level", 3, "0", ""},
    {54, L"Set Time", 8, "20", "Time (text)"},
    {55, L"Attach Audio Channel To Video", 6, "20", "Index, AudioChannel"},
    {56, L"Set Default Channel Index", 6, "20", "MediaType, Index"},
    {57, L"Delete Directory", 6, "18", "MachineRole, StorageSource, Directory"},
    {58, L"Send Media Headers", 8, "A", "MediaType, Index"},
    {59, L"Request File Content", 5, "17", "MachineRole, StorageSource, Directory, Name, Position, Size, ReceiveToken"},
    {60, L"Request Diagnostic Information", 8, "20", "Index"},
    {61, L"Send SMS", 6, "19", "Text, PhoneNumber"},
    {62, L"Add User Event", 6, "25", "Name"},
    {63, L"Send SMS On Contact Alarm", 8, "19", "Enable"},
    {64, L"Send SMS On Motion Detection", 8, "19", "Enable"},
    {65, L"Send SMS On Location Event", 8, "19", "Enable"},
    {66, L"Send SMS On Low Battery Event", 8, "19", "Enable"},
    {67, L"Send SMS On Temperature Event", 8, "19", "Enable"},
    {68, L"Send SMS On Storage Event", 8, "19", "Enable"},
    {69, L"Set Distance Trigger", 6, "25", "Enable, Distance"},
    {70, L"Set VMD Rectangle", 6, "3", "Index, Enable"},
    {71, L"Set Channel Control Value", 6, "B", "MediaType, Index, Control, Value (text)"},
    {72, L"Set Playback Speed", 5, "17", "MachineRole, PlaybackType, Index, Speed (real)"},
    {73, L"Send Image SMS", 6, "19", "Index"},
    {74, L"Set minimal time between messages", 8, "19", "Time (int)"},
    {75, L"Web Service Get", 8, "20", "Index, ReceiveToken, Name, Position, Size, SendData, Enable"},
    {76, L"Web Service Post", 8, "20", "Index, ReceiveToken, Name, Text, Enable"},
    {77, L"Web Service Continue", 8, "20", "Index, ReceiveToken"},
    {78, L"Set Restart Period", 8, "20", "RestartPeriod"},
    {79, L"Text Message", 6, "19", "MachineRole, Name, Text, Publish"},
    {80, L"Set Media Output Stream", 8, "20", "Index, Enable, Name, Address, UserName, Password, VideoChannel, AudioChannel, TransportProtocol"},
    {81, L"Delete Media Output Stream", 8, "20", "Index"},
    {82, L"Delete all media output streams", 8, "20", ""},
    {83, L"Set Dynamic Port Value", 6, "7", "Index, Value, Name"},
    {84, L"Set VMD Output Port", 6, "7", "VideoChannel, Index, Value"},
    {85, L"Sleep Minutes", 8, "20", "Value, OperationLimit"},
    {86, L"Sleep Until", 8, "20", "Time (text), OperationLimit"},
    {87, L"Sleep Indefinitely", 8, "20", "OperationLimit"},
    {88, L"Set VMD Spacial Threshold", 6, "3", "Index, Enable, Value"},
    {89, L"Set VMD Light Threshold", 6, "3", "Index, Enable, Value"},
    {90, L"Enable VMD", 6, "3", "Index, Enable"},
    {91, L"Set Camera Power Output Port", 8, "0", "VideoChannel, Index, Value"},
    {92, L"Set Minimal Partial Battery Power", 6, "20", "Enable, Value (real)"},
    {93, L"Playback Next Media File", 5, "17", "MachineRole, PlaybackType, Index, CommandIndex"},
    {94, L"Set Minimum Temperature", 8, "0", "Enable, Name, Value"},
    {95, L"Set Maximum Temperature", 8, "0", "Enable, Name, Value"},
    {96, L"Set Playback Time", 5, "17", "MachineRole, PlaybackType, Index, Time (int), CommandIndex"},
    {97, L"Allow User Device Access", 2, "0", "Enable, Name, SourceDeviceID"},
    {98, L"Call Request", 6, "0", "Enable, Name, SourceDeviceID"},
    {99, L"Resend playback packet", 5, "17", "MachineRole, PlaybackType, Index, PacketNumber, NumPackets"},
    {100, L"Set Encoder Control Value", 6, "B", "MediaType, Index, MediaStreamDestination, Control, Value (text)"},
    {101, L"Clone media section", 6, "17", "MachineRole, SourceDeviceID, Time (text), StorageSource, VideoChannel, AudioChannel, Name, Directory, NumberOfSeconds, Index, Timestamp"},
    {102, L"Set video frame rotation", 6, "3", "Index, Value"},
    {103, L"Initialize Abstract Playback", 5, "17", "MachineRole, SourceDeviceID, Time (text), StorageSource, VideoChannel, AudioChannel, NumberOfSeconds, PlaybackType, SendLocations, Index"},
    {104, L"Set Timezone", 8, "20", "Name, Minutes, DST"},
    {105, L"Set Geo-fences", 6, "20", "DataSize"},
    {106, L"Set baud rate", 7, "B", "MediaType, Index, BaudRate"},
    {107, L"Connect", 6, "20", "Index, ReceiveToken"},
    {108, L"Disconnect", 6, "20", "Index, ReceiveToken"},
    {109, L"Send", 6, "20", "Index, ReceiveToken, DataSize"},
};

}  // namespace

// ---- Tables ------------------------------------------------------------------------

TEST(CaptureDeviceCommand, EnumerationTablesHoldTheSystemTexts) {
  ExpectRows(g_SourceChannelTypesEnumeration, 15,
             {{0, L"Undefined"}, {1, L"Video"}, {2, L"Audio"}, {3, L"Playback Video"}, {4, L"Playback Audio"},
              {5, L"Mixed"}, {6, L"Video Out"}, {7, L"Audio Out"}, {8, L"End Of Stream"}, {9, L"ECG Stream"},
              {10, L"Diagnostic Stream"}, {11, L"General"}, {12, L"Temperature"}, {13, L"Serial Port"},
              {14, L"Serial Port Out"}});
  ExpectRows(g_MediaStreamDestinationEnums, 2, {{0, L"Broadcast"}, {1, L"Recording"}});
  ExpectRows(g_TransportLayerProtocolEnums, 3, {{0, L"Any"}, {1, L"TCP"}, {2, L"UDP"}});
  // The rows of this table run from 3 down to 1, so a row number must not be taken for the role's
  // value.
  ExpectRows(g_MachineRoleEnums, 3, {{3, L"Local"}, {2, L"Server"}, {1, L"Device"}});
  ExpectRows(g_PlaybackTypeEnums, 3, {{0, L"Undefined"}, {1, L"Media"}, {2, L"Location"}});
  ExpectRows(g_FileTransferCategoriesEnumeration, 4,
             {{0, L"Undefined"}, {1, L"Recording"}, {2, L"Software Update"}, {3, L"Downloads"}});
  ExpectRows(g_DeviceOperationLimits, 4,
             {{0, L"Undefined"}, {1, L"Normal Operation"}, {2, L"Complete Shutdown"}, {3, L"Wireless Modems Disabled"}});
  ExpectRows(g_StorageHostTypeEnums, 4, {{0, L"Undefined"}, {1, L"Device"}, {2, L"Node"}, {3, L"Monitor"}});
  ExpectRows(g_DeviceFeatureEnums, 32,
             {{0, L"Undefined"}, {1, L"Watch Video"}, {2, L"Hear Audio"}, {3, L"Set Video Parameters"},
              {4, L"Set Audio Parameters"}, {5, L"Naming"}, {6, L"Enabling"}, {7, L"Set Port Values"},
              {8, L"Record Video"}, {9, L"Record Audio"}, {10, L"Reset Device"}, {11, L"Reset Video"},
              {12, L"Reset Audio"}, {13, L"Move Camera"}, {14, L"Zoom Camera"}, {15, L"Save Camera Location"},
              {16, L"Reset Camera Locations"}, {17, L"Playback"}, {18, L"Modify Recordings"},
              {19, L"Set SMS Parameters"}, {20, L"Set Misc Parameters"}, {21, L"Broadcast Video"},
              {22, L"Broadcast Audio"}, {23, L"View Location"}, {24, L"View Signal"}, {25, L"Add Events"},
              {26, L"View Battery Status"}, {27, L"View Time Alive"}, {28, L"View Events"}, {29, L"View Log"},
              {30, L"View Motion Sensing"}, {31, L"View File Transfers"}});
  // The directions of the camera commands, seen through the written text.
  struct SDirection {
    // One direction value for one camera command: 24 is zoom, 27 focus and 28 iris.
    int iType;
    int iValue;
    wchar_t const* wszText;  // null: not written
  } aDirections[] = {{24, 0, nullptr}, {24, 1, L"In"},    {24, 2, L"Out"},   {27, 0, L"Undefined"},
                     {27, 1, L"Near"}, {27, 2, L"Far"},   {27, 3, L"Automatic"}, {28, 0, L"Undefined"},
                     {28, 1, L"Open"}, {28, 2, L"Close"}, {28, 3, L"Automatic"}};
  for (SDirection const& d : aDirections) {
    CMD cmd;
    cmd.m_eType = static_cast<CMD::ECommandType>(d.iType);
    // All three direction fields get the same number. Only the one that belongs to the type may be
    // written, and since the texts differ (1 is In, Near or Open) a wrong choice would show.
    cmd.m_eZoomDirection = static_cast<CMD::EZoomDirection>(d.iValue);
    cmd.m_eFocusDirection = static_cast<CMD::EFocusDirection>(d.iValue);
    cmd.m_eIrisDirection = static_cast<CMD::EIrisDirection>(d.iValue);
    CEasyXML xml;
    CEasyXMLNode xnRoot = NewRoot(xml);
    ASSERT_TRUE(cmd.ToXML(xnRoot));
    std::wstring wsText;
    bool bHas = xnRoot.GetFirstChild().GetChildByName(L"vrx:Direction").GetTextValue(wsText);
    // Zoom value 0 has no text and its element is left out, whereas focus and iris write
    // "Undefined" for 0.
    EXPECT_EQ(bHas, d.wszText != nullptr) << d.iType << " " << d.iValue;
    if (d.wszText) {
      EXPECT_EQ(wsText, d.wszText) << d.iType << " " << d.iValue;
    }
  }
}

// Runs the reference table against the lookups that depend on the type alone or on the type and a
// few fields. Types outside the table are tried at the end.
TEST(CaptureDeviceCommand, EveryTypeHasItsNameLevelFeatureAndAcknowledgement) {
  // Guards the table itself: the loops below would pass over a lost row without any complaint.
  ASSERT_EQ(sizeof(g_aExpectedTypes) / sizeof(g_aExpectedTypes[0]), 109u);
  for (SExpectedType const& row : g_aExpectedTypes) {
    SCOPED_TRACE(row.iType);
    CMD cmd = Filled(row.iType);
    // Stops here on a null name, because building a std::wstring from a null pointer is undefined.
    ASSERT_NE(cmd.GetCommandName(), nullptr);
    EXPECT_EQ(std::wstring(cmd.GetCommandName()), row.wszName);
    EXPECT_EQ(CMD::GetRequiredAccessLevelForCommand(row.iType), row.iLevel);
    // The static form takes the type as a number and the member form uses the record's own type;
    // both have to agree.
    EXPECT_EQ(cmd.GetRequiredAccessLevelForCommand(), row.iLevel);
    // Of the 109 types only 59, the request for file content, does without an acknowledgement.
    EXPECT_EQ(CMD::IsAckRequiredForCommand(row.iType), row.iType != 59);
    // A digit means a fixed feature number, anything else a rule letter. The cast is needed
    // because isdigit is not defined for negative char values.
    if (isdigit(static_cast<unsigned char>(row.szFeature[0]))) {
      EXPECT_EQ(cmd.GetRequiredFeature(), atoi(row.szFeature));
    } else {
      // The rule letters; the media type here is Video, channels 1 and 2.
      int iExpected = 0;
      switch (row.szFeature[0]) {
        case 'A': iExpected = 1; break;
        case 'B': iExpected = 3; break;
        case 'C': iExpected = 11; break;
        // Filled sets video channel 1 and audio channel 2. With both present the video feature is
        // the one required.
        case 'R': iExpected = 8; break;
        default: ADD_FAILURE() << row.szFeature;
      }
      EXPECT_EQ(cmd.GetRequiredFeature(), iExpected);
    }
  }
  // Unknown types get no name and no feature, but the strictest level, Administrative, and they
  // still require an acknowledgement. 0 and 110 are the direct neighbours of the valid range.
  for (int iType : {0, -1, 110, 1000, INT_MIN, INT_MAX}) {
    CMD cmd;
    cmd.m_eType = static_cast<CMD::ECommandType>(iType);
    EXPECT_EQ(cmd.GetCommandName(), nullptr) << iType;
    EXPECT_EQ(CMD::GetRequiredAccessLevelForCommand(iType), DAL_ADMINISTRATIVE) << iType;
    EXPECT_EQ(cmd.GetRequiredFeature(), DF_UNDEFINED) << iType;
    EXPECT_TRUE(CMD::IsAckRequiredForCommand(iType)) << iType;
  }
}

// For each type the child elements are compared by name and order, then the text is read into an
// empty record and written again. A field that is written but not read, or the other way round,
// makes the two texts differ.
TEST(CaptureDeviceCommand, EveryTypeWritesItsElementsInOrderAndRoundTrips) {
  // Collects the commands of every type under one root, so that the lint check runs once at the
  // end and not 109 times.
  CEasyXML all;
  CEasyXMLNode xnAll = NewRoot(all);
  for (SExpectedType const& row : g_aExpectedTypes) {
    SCOPED_TRACE(row.iType);
    CMD cmd = Filled(row.iType);
    CEasyXML xml;
    CEasyXMLNode xnRoot = NewRoot(xml);
    ASSERT_TRUE(cmd.ToXML(xnRoot));
    CEasyXMLNode xnCommand = xnRoot.GetChildByName(L"vrx:CaptureDeviceCommand");
    EXPECT_EQ(ChildNames(xnCommand), ExpectedNames(row.szElements));
    std::wstring wsAttr;
    EXPECT_TRUE(xnCommand.GetAttributeValue(L"vrx:Type", wsAttr));
    EXPECT_EQ(wsAttr, row.wszName);
    EXPECT_TRUE(xnCommand.GetAttributeValue(L"vrx:DeviceID", wsAttr));
    EXPECT_EQ(wsAttr, L"12");
    EXPECT_TRUE(xnCommand.GetAttributeValue(L"vrx:MonitorsChain", wsAttr));
    EXPECT_EQ(wsAttr, L"4,9");
    // The zone attributes belong to type 70 alone; this one is checked for each type to make sure
    // that no other writes it.
    EXPECT_EQ(xnCommand.GetAttributeValue(L"vrx:XStart", wsAttr), row.iType == 70);

    // Read into a fresh record and written again: the same text.
    std::wstring wsFirst = DocText(xml);
    CMD back;
    EXPECT_TRUE(ReadInto(back, wsFirst, kCommand));
    // The fresh record starts with type 0, so the type must have been recovered from the text in
    // vrx:Type.
    EXPECT_EQ(back.m_eType, row.iType);
    // Defaults of the fresh record would show here if an element had not been taken over on
    // reading.
    EXPECT_EQ(Written(back), wsFirst);
    cmd.ToXML(xnAll);
  }
  EXPECT_EQ(XmlLint(all), 0);
}

// Several fields share an element name, and some fields have more than one name. Each row gives a
// type, an element and the text that the values from Filled must produce there; m_iBitrate, for
// instance, is Bitrate for type 3 and BaudRate for type 106.
TEST(CaptureDeviceCommand, FieldsWithSeveralElementNamesGoWhereTheirTypeSays) {
  struct SCase {
    int iType;
    wchar_t const* wszElement;
    wchar_t const* wszText;
  } aCases[] = {
      {3, L"vrx:Bitrate", L"1111"},          {106, L"vrx:BaudRate", L"1111"},
      {12, L"vrx:Value", L"42"},             {78, L"vrx:RestartPeriod", L"42"},
      {104, L"vrx:Minutes", L"42"},          {71, L"vrx:Value", L"vtext"},
      {100, L"vrx:Value", L"vtext"},         {92, L"vrx:Value", L"2.5"},
      {21, L"vrx:Speed", L"9"},              {72, L"vrx:Speed", L"0.5"},
      {34, L"vrx:Time", L"77"},              {74, L"vrx:Time", L"77"},
      {96, L"vrx:Time", L"77"},              {101, L"vrx:NumberOfSeconds", L"77"},
      {103, L"vrx:NumberOfSeconds", L"77"},  {54, L"vrx:Time", L"2024/01/02 03:04:05"},
      {86, L"vrx:Time", L"2024/01/02 03:04:05"}, {101, L"vrx:Time", L"2024/01/02 03:04:05"},
      {103, L"vrx:Time", L"2024/01/02 03:04:05"}, {24, L"vrx:Direction", L"In"},
      {27, L"vrx:Direction", L"Far"},        {28, L"vrx:Direction", L"Open"},
      {1, L"vrx:MediaType", L"Video"},       {3, L"vrx:MediaStreamDestination", L"Recording"},
      {13, L"vrx:MachineRole", L"Server"},   {36, L"vrx:PlaybackType", L"Location"},
      {35, L"vrx:StorageSource", L"Downloads"}, {80, L"vrx:TransportProtocol", L"UDP"},
      {80, L"vrx:Password", L"s3cret"},      {85, L"vrx:OperationLimit", L"Complete Shutdown"},
      {59, L"vrx:Position", L"5000000000"},  {59, L"vrx:Size", L"6000000000"},
      {101, L"vrx:Timestamp", L"-7000000000"}, {104, L"vrx:DST", L"True"},
      {75, L"vrx:SendData", L"False"},       {38, L"vrx:ResetBuffer", L"False"},
      {69, L"vrx:Distance", L"250"},         {99, L"vrx:PacketNumber", L"11"},
      {99, L"vrx:NumPackets", L"12"},        {105, L"vrx:DataSize", L"64"},
      {109, L"vrx:DataSize", L"64"},         {6, L"vrx:Name", L"front <cam> & \"yard\""},
      {13, L"vrx:VideoChannel", L"1"},       {13, L"vrx:AudioChannel", L"2"},
  };
  for (SCase const& c : aCases) {
    CMD cmd = Filled(c.iType);
    CEasyXML xml;
    CEasyXMLNode xnRoot = NewRoot(xml);
    ASSERT_TRUE(cmd.ToXML(xnRoot));
    std::wstring wsText;
    EXPECT_TRUE(xnRoot.GetFirstChild().GetChildByName(c.wszElement).GetTextValue(wsText))
        << c.iType << " " << N(c.wszElement);
    EXPECT_EQ(wsText, c.wszText) << c.iType << " " << N(c.wszElement);
  }
  // The rectangle of type 70 is four attributes of the command.
  CMD cmd = Filled(70);
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  ASSERT_TRUE(cmd.ToXML(xnRoot));
  std::wstring wsAttributes;
  // The attributes come out sorted by name. Left and right (10 and 20) map to XStart and XEnd, top
  // and bottom (30 and 40) to YStart and YEnd.
  xnRoot.GetFirstChild().GetAttributesTextWithoutNS(wsAttributes);
  EXPECT_EQ(wsAttributes,
            L" vrx:DeviceID=\"12\" vrx:MonitorsChain=\"4,9\" vrx:Type=\"Set VMD Rectangle\" vrx:XEnd=\"20\""
            L" vrx:XStart=\"10\" vrx:YEnd=\"40\" vrx:YStart=\"30\"");
}

// Type 11 has a middle block that depends on the media type: one for video, one shared by audio
// and audio out, none for the remaining two tried here. Bitrate, Name and Enable follow in each
// case.
TEST(CaptureDeviceCommand, ChannelAttributesFollowTheMediaType) {
  struct SCase {
    ESourceChannelType eMediaType;
    char const* szElements;
  } aCases[] = {
      {SCT_VIDEO,
       "MediaType, Index, MediaStreamDestination, UseSingleEncoder, FrameRate, Width, Height, Deinterlace, "
       "DisplayFrameText, WriteLocation, DetectMotion, SyncFrames, Bitrate, Name, Enable"},
      {SCT_AUDIO, "MediaType, Index, SampleRate, NumberOfChannels, FilterNoise, EnableParallelInOut, Bitrate, Name, Enable"},
      {SCT_AUDIO_OUT,
       "MediaType, Index, SampleRate, NumberOfChannels, FilterNoise, EnableParallelInOut, Bitrate, Name, Enable"},
      {SCT_VIDEO_OUT, "MediaType, Index, Bitrate, Name, Enable"},
      {SCT_SERIAL_PORT, "MediaType, Index, Bitrate, Name, Enable"},
  };
  for (SCase const& c : aCases) {
    CMD cmd = Filled(11);
    cmd.m_eMediaType = c.eMediaType;
    std::wstring wsFirst = Written(cmd);
    CEasyXML xml;
    CEasyXMLNode xnRoot = xml.LoadFromText(wsFirst.c_str());
    EXPECT_EQ(ChildNames(xnRoot.GetFirstChild()), ExpectedNames(c.szElements)) << c.eMediaType;
    CMD back;
    ReadInto(back, wsFirst, kCommand);
    // The media type must be read before the block that depends on it, otherwise the fresh record
    // would skip those elements and write a shorter text.
    EXPECT_EQ(Written(back), wsFirst) << c.eMediaType;
  }
  // Reading takes the block of the media type the element names, not the
  // one the record held.
  CMD cmd;
  // A deliberately different media type, so that reading by the old value would take SampleRate
  // and ignore Width.
  cmd.m_eMediaType = SCT_AUDIO;
  ReadInto(cmd,
           CommandDoc(L" vrx:Type=\"Set Channel Attributes\"",
                      L"<vrx:MediaType>Video</vrx:MediaType><vrx:Width>320</vrx:Width>"
                      L"<vrx:SampleRate>8000</vrx:SampleRate>"),
           kCommand);
  EXPECT_EQ(cmd.m_eMediaType, SCT_VIDEO);
  EXPECT_EQ(cmd.m_iWidth, 320);
  // 8000 was in the document but belongs to the audio block, which is not read for Video.
  EXPECT_EQ(cmd.m_iSampleRate, 0);
}

// Each array lists the expected feature for the media types 0 to 15, where 15 lies past the last
// defined type. Combinations without a rule of their own fall back to 20, Set Misc Parameters.
TEST(CaptureDeviceCommand, FeatureRulesByMediaType) {
  //                       media type: 0   1   2   3   4   5   6   7   8   9  10  11  12  13  14  15
  const int aStream[] = /* A */      {20, 1,  2,  20, 20, 20, 21, 22, 20, 2,  1,  20, 2,  2,  20, 20};
  // Video Out and Audio Out share the features of Video and Audio here, unlike in the streaming
  // rule, where they need 21 and 22.
  const int aSetting[] = /* B */     {20, 3,  4,  20, 20, 20, 3,  4,  20, 20, 20, 20, 20, 20, 20, 20};
  // Only Video and Audio have a reset feature; the outputs fall back to 20 as well.
  const int aReset[] = /* C */       {20, 11, 12, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20};
  struct SRule {
    // The command types that follow one rule, each tried with all sixteen media types.
    std::vector<int> vTypes;
    int const* pExpected;
  } aRules[] = {{{1, 2, 46, 58}, aStream}, {{3, 4, 5, 8, 9, 10, 11, 71, 100, 106}, aSetting}, {{19, 20}, aReset}};
  for (SRule const& rule : aRules) {
    for (int iType : rule.vTypes) {
      for (int iMedia = 0; iMedia < 16; ++iMedia) {
        CMD cmd;
        cmd.m_eType = static_cast<CMD::ECommandType>(iType);
        cmd.m_eMediaType = static_cast<ESourceChannelType>(iMedia);
        EXPECT_EQ(cmd.GetRequiredFeature(), rule.pExpected[iMedia]) << iType << " media " << iMedia;
      }
    }
  }
  // The feature for starting a recording depends on the channels and not on the media type. A
  // video channel of 0 or more gives 8 whatever the audio channel is; only an audio channel gives
  // 9; two negative numbers give 0.
  CMD rec;
  rec.m_eType = CMD::CMD_START_RECORDING;
  struct SRecording {
    int iVideo, iAudio, iFeature;
  } aRecording[] = {{0, -1, 8}, {3, 0, 8}, {-1, 0, 9}, {-1, 2, 9}, {-1, -1, 0}, {-5, -2, 0}};
  for (SRecording const& r : aRecording) {
    rec.m_iVideoChannel = r.iVideo;
    rec.m_iAudioChannel = r.iAudio;
    EXPECT_EQ(rec.GetRequiredFeature(), r.iFeature) << r.iVideo << "," << r.iAudio;
  }
}

// ---- Record convention ----------------------------------------------------------------

TEST(CaptureDeviceCommand, DefaultsAndReset) {
  CMD fresh;
  // Compared side by side with a fresh record, so Reset has to restore the same values as
  // construction, including the three flags that start as true.
  CMD used = Filled(80);
  // Any non-null address serves here. It is the address of a local object, so Reset may drop the
  // pointer but must not free it.
  used.m_pExtraData = &used;
  used.Reset();
  for (CMD* p : {&fresh, &used}) {
    EXPECT_EQ(p->m_eType, 0);
    // -1 means that no channel is chosen. 0 could not serve for that, as it is a valid channel:
    // {0, -1} in the recording cases gives the video feature.
    EXPECT_EQ(p->m_iVideoChannel, -1);
    EXPECT_EQ(p->m_iAudioChannel, -1);
    EXPECT_EQ(p->m_iLocationIndex, -1);
    EXPECT_EQ(p->m_iZoneLeft, -1);
    EXPECT_EQ(p->m_iZoneBottom, -1);
    EXPECT_TRUE(p->m_bUseSingleEncoder);
    EXPECT_TRUE(p->m_bResetBuffer);
    EXPECT_TRUE(p->m_bSendData);
    EXPECT_FALSE(p->m_bEnable);
    EXPECT_EQ(p->m_dPlaybackSpeed, 1.0);
    EXPECT_EQ(p->m_llTimestamp, -1);
    EXPECT_EQ(p->m_ePlaybackType, PBT_MEDIA);
    EXPECT_EQ(p->m_eStorageSource, FTC_RECORDING);
    EXPECT_EQ(p->m_eTransportProtocol, TLP_ANY);
    EXPECT_TRUE(p->m_wsPassword.empty());
    EXPECT_TRUE(p->m_viIndices.empty());
    EXPECT_EQ(p->m_pExtraData, nullptr);
    EXPECT_EQ(p->m_iExtraDataSize, 0);
    EXPECT_EQ(p->GetXMLMessageType(), 1);
  }
  // Type 0 writes nothing at all.
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  // A record whose type has no name is refused before an element is created, so the parent stays
  // empty.
  EXPECT_FALSE(fresh.ToXML(xnRoot));
  EXPECT_FALSE(xnRoot.GetFirstChild().IsValid());
}

// One record is read into repeatedly. What a document leaves out, or gives with an unknown text,
// keeps the value from before, and the elements looked at are those of the type in force after
// vrx:Type has been read.
TEST(CaptureDeviceCommand, ReadingLeavesWhatTheElementDoesNotMention) {
  CMD cmd = Filled(3);
  // The held type is set apart from the one named in the document, to show which of them governs
  // the reading.
  cmd.m_eType = CMD::CMD_SET_DEVICE_NAME;
  // Unknown type text (letter case differs), an unknown enumeration text and
  // missing elements: nothing changes but the bit rate.
  EXPECT_TRUE(ReadInto(cmd, CommandDoc(L" vrx:Type=\"set bit rate\"", L"<vrx:Name>x</vrx:Name>"), kCommand));
  // "set bit rate" does not match because of its case, so the record remains a Set Device Name
  // command and reads the Name element as that type does.
  EXPECT_EQ(cmd.m_eType, CMD::CMD_SET_DEVICE_NAME);
  EXPECT_EQ(cmd.m_wsName, L"x");
  EXPECT_TRUE(ReadInto(
      cmd,
      CommandDoc(L" vrx:Type=\"Set Bit Rate\"", L"<vrx:MediaType>video</vrx:MediaType><vrx:Bitrate>99</vrx:Bitrate>"),
      kCommand));
  // With the exact text the type changes first, and the elements of the new type are read in the
  // same pass.
  EXPECT_EQ(cmd.m_eType, CMD::CMD_SET_BIT_RATE);
  EXPECT_EQ(cmd.m_eMediaType, SCT_VIDEO);
  EXPECT_EQ(cmd.m_iBitrate, 99);
  EXPECT_EQ(cmd.m_iIndex, 3);
  EXPECT_EQ(cmd.m_eStreamDestination, MSD_RECORDING);
  EXPECT_EQ(cmd.m_iDeviceID, 12);
  EXPECT_EQ(cmd.m_wsMonitorsChain, L"4,9");
  // Elements of other types are not looked at.
  EXPECT_EQ(cmd.m_iFrameRate, 25);
  // No vrx:Type is given, so the record is still a Set Bit Rate command, which has no FrameRate
  // element. Device ID and monitors chain are attributes common to the types and are read all the
  // same.
  ReadInto(cmd, CommandDoc(L" vrx:DeviceID=\"7\" vrx:MonitorsChain=\"\"", L"<vrx:FrameRate>1</vrx:FrameRate>"),
           kCommand);
  EXPECT_EQ(cmd.m_iFrameRate, 25);
  EXPECT_EQ(cmd.m_iDeviceID, 7);
  // An attribute that is present but empty does replace the old chain; only a missing one leaves
  // it.
  EXPECT_EQ(cmd.m_wsMonitorsChain, L"");
  // The direction is matched against the type's own texts only.
  CMD focus;
  // Set by hand because the documents below carry no type. The same element name, vrx:Direction,
  // is also used by zoom and iris commands.
  focus.m_eType = CMD::CMD_FOCUS;
  ReadInto(focus, CommandDoc(L"", L"<vrx:Direction>In</vrx:Direction>"), kCommand);
  // "In" is a zoom text. For a focus command it is unknown, so the focus field stays, and the zoom
  // field is not filled in its place.
  EXPECT_EQ(focus.m_eFocusDirection, CMD::FOCUS_UNDEFINED);
  EXPECT_EQ(focus.m_eZoomDirection, CMD::ZOOM_NONE);
  ReadInto(focus, CommandDoc(L"", L"<vrx:Direction>Near</vrx:Direction>"), kCommand);
  EXPECT_EQ(focus.m_eFocusDirection, CMD::FOCUS_NEAR);
}

// Out-of-range numbers are clamped to the nearest limit of their type. Text without leading digits
// gives 0, and digits followed by other characters count up to the first of them.
TEST(CaptureDeviceCommand, NumbersFromAPeerAreReadWithoutOverflow) {
  CMD cmd;
  cmd.m_eType = CMD::CMD_SET_IMAGE_SIZE;
  ReadInto(cmd,
           CommandDoc(L" vrx:DeviceID=\"99999999999\"",
                      L"<vrx:Index>abc</vrx:Index><vrx:Width>-99999999999</vrx:Width><vrx:Height> 12x</vrx:Height>"),
           kCommand);
  EXPECT_EQ(cmd.m_iDeviceID, INT_MAX);
  EXPECT_EQ(cmd.m_iIndex, 0);
  EXPECT_EQ(cmd.m_iWidth, INT_MIN);
  // The leading blank is skipped and reading stops at the x, which leaves 12.
  EXPECT_EQ(cmd.m_iHeight, 12);
  cmd.m_eType = CMD::CMD_REQUEST_FILE_CONTENT;
  ReadInto(cmd, CommandDoc(L"", L"<vrx:Position>99999999999999999999999</vrx:Position><vrx:Size>-5</vrx:Size>"),
           kCommand);
  // The 64-bit fields have limits of their own, so a value far past them ends at LLONG_MAX and not
  // at INT_MAX.
  EXPECT_EQ(cmd.m_llPosition, LLONG_MAX);
  // A negative size is taken as it stands; only vrx:DataSize has a range check, as the next test
  // shows.
  EXPECT_EQ(cmd.m_llSize, -5);
}

// The announced size must lie between 0 and 16777216, which is 16 * 1024 * 1024, both ends
// included. Outside that range the read returns false and the size becomes 0, so no refused number
// is left in the record.
TEST(CaptureDeviceCommand, AnnouncedDataSizeIsCheckedBeforeUse) {
  struct SCase {
    wchar_t const* wszSize;
    bool bAccepted;
    // The size held afterwards. "x" reads as the number 0, which is in range, so that document is
    // accepted.
    int iSize;
  } aCases[] = {{L"0", true, 0},          {L"100", true, 100},           {L"16777216", true, 16777216},
                {L"16777217", false, 0},  {L"-1", false, 0},             {L"2147483648", false, 0},
                {L"-99999999999999999999", false, 0}, {L"99999999999999999999", false, 0}, {L"x", true, 0}};
  for (int iType : {105, 109}) {
    for (SCase const& c : aCases) {
      CMD cmd;
      // A previous size, so that a refusal is seen to set 0 and not merely to keep what was there.
      cmd.m_iExtraDataSize = 7;
      std::wstring wsType = iType == 105 ? L" vrx:Type=\"Set Geo-fences\"" : L" vrx:Type=\"Send\"";
      EXPECT_EQ(
          ReadInto(cmd, CommandDoc(wsType, std::wstring(L"<vrx:DataSize>") + c.wszSize + L"</vrx:DataSize>"), kCommand),
          c.bAccepted)
          << N(c.wszSize);
      EXPECT_EQ(cmd.m_iExtraDataSize, c.iSize) << N(c.wszSize);
    }
  }
  // Without the element the size stays; other types never read it.
  CMD cmd;
  cmd.m_eType = CMD::CMD_SEND;
  cmd.m_iExtraDataSize = 7;
  EXPECT_TRUE(ReadInto(cmd, CommandDoc(L"", L""), kCommand));
  EXPECT_EQ(cmd.m_iExtraDataSize, 7);
  CMD other;
  // The size -1 would make a Send command fail, but Connect has no DataSize element, so the read
  // succeeds and the size stays 0.
  EXPECT_TRUE(ReadInto(other, CommandDoc(L" vrx:Type=\"Connect\"", L"<vrx:DataSize>-1</vrx:DataSize>"), kCommand));
  EXPECT_EQ(other.m_iExtraDataSize, 0);
  // The slot handed out is the record's own pointer.
  void** ppSlot = nullptr;
  // Returns the announced size and points the caller's variable at the record's m_pExtraData, so
  // that a buffer can be stored there directly. The size can be above 0 while the pointer is still
  // null, as it is here.
  EXPECT_EQ(cmd.GetExtraBinaryData(&ppSlot), 7);
  EXPECT_EQ(ppSlot, &cmd.m_pExtraData);
}

// For types 69 and 70 the Enable element governs the rest, in both directions: when it is false
// the distance or rectangle is not written, and on reading it is ignored even if the document has
// it.
TEST(CaptureDeviceCommand, ConditionalElementsOfDistanceAndRectangle) {
  CMD trigger = Filled(69);
  trigger.m_bEnable = false;
  std::wstring wsText = Written(trigger);
  CEasyXML xml;
  EXPECT_EQ(ChildNames(xml.LoadFromText(wsText.c_str()).GetFirstChild()), ExpectedNames("Enable"));
  CMD read;
  // Differs from the 900 in the document, so an ignored element can be told from one that was
  // read.
  read.m_iDistance = 5;
  ReadInto(read,
           CommandDoc(L" vrx:Type=\"Set Distance Trigger\"",
                      L"<vrx:Enable>False</vrx:Enable><vrx:Distance>900</vrx:Distance>"),
           kCommand);
  EXPECT_EQ(read.m_iDistance, 5);
  // The type is kept from the read before. "yes" counts as true, so this time the distance is
  // taken.
  ReadInto(read, CommandDoc(L"", L"<vrx:Enable>yes</vrx:Enable><vrx:Distance>900</vrx:Distance>"), kCommand);
  EXPECT_TRUE(read.m_bEnable);
  EXPECT_EQ(read.m_iDistance, 900);

  CMD rect = Filled(70);
  rect.m_bEnable = false;
  CEasyXML xmlRect;
  CEasyXMLNode xnRoot = NewRoot(xmlRect);
  rect.ToXML(xnRoot);
  std::wstring wsAttr;
  EXPECT_FALSE(xnRoot.GetFirstChild().GetAttributeValue(L"vrx:XStart", wsAttr));
  CMD zone;
  // The type comes from the record, since these documents give only the zone attributes and
  // Enable.
  zone.m_eType = CMD::CMD_SET_VMD_RECTANGLE;
  ReadInto(zone,
           CommandDoc(L" vrx:XStart=\"1\" vrx:XEnd=\"2\" vrx:YStart=\"3\" vrx:YEnd=\"4\"",
                      L"<vrx:Enable>False</vrx:Enable>"),
           kCommand);
  // The attributes are present, but with Enable false the zone keeps its default of -1.
  EXPECT_EQ(zone.m_iZoneLeft, -1);
  ReadInto(
      zone,
      CommandDoc(L" vrx:XStart=\"1\" vrx:XEnd=\"2\" vrx:YStart=\"3\" vrx:YEnd=\"4\"", L"<vrx:Enable>True</vrx:Enable>"),
      kCommand);
  // The zone values sit on the command element while the switch is a child of it, so reading must
  // look at Enable before it takes the attributes.
  EXPECT_EQ(zone.m_iZoneLeft, 1);
  EXPECT_EQ(zone.m_iZoneRight, 2);
  EXPECT_EQ(zone.m_iZoneTop, 3);
  EXPECT_EQ(zone.m_iZoneBottom, 4);
}

// Writes a list into an element that already has entries, then reads it back. Unlike single
// values, which stay when their element is missing, the list is cleared on each read of this type.
TEST(CaptureDeviceCommand, IndicesListReplacesOldEntriesAndIsEmptiedOnReading) {
  CMD cmd;
  cmd.m_eType = CMD::CMD_START_STREAMING_MULTIPLE_CHANNELS;
  cmd.m_eMediaType = SCT_VIDEO;
  cmd.m_viIndices = {2, 0, 5};
  CEasyXML xml;
  // The element to be updated: two old indices with a foreign element between them.
  xml.LoadFromText(
      CommandDoc(L"", L"<vrx:Indices><vrx:Index>8</vrx:Index><vrx:Other/><vrx:Index>9</vrx:Index></vrx:Indices>")
          .c_str());
  CEasyXMLNode xnCommand = xml.GetRoot().GetFirstChild();
  ASSERT_TRUE(cmd.SyncXML(xnCommand, true));
  CEasyXMLNode xnIndices = xnCommand.GetChildByName(L"vrx:Indices");
  // The old entries 8 and 9 are gone, the foreign element is kept, and the three new entries
  // follow it.
  EXPECT_EQ(ChildNames(xnIndices), (std::vector<std::wstring>{L"vrx:Other", L"vrx:Index", L"vrx:Index", L"vrx:Index"}));
  std::vector<int> vRead;
  // GetNextSibling goes to whatever element comes next, not to the next Index. The loop works
  // because the Index entries stand together at the end, after vrx:Other.
  for (CEasyXMLNode xn = xnIndices.GetChildByName(L"vrx:Index"); xn.IsValid(); xn = xn.GetNextSibling()) {
    // Preset so that an entry without a readable number would show up in the comparison.
    int i = -1;
    xn.GetTextValue(i);
    vRead.push_back(i);
  }
  EXPECT_EQ(vRead, (std::vector<int>{2, 0, 5}));

  CMD back;
  back.m_viIndices = {7, 7};
  ReadInto(back, DocText(xml), kCommand);
  // The two old values 7 are replaced, not extended. The fresh record learned its type from the
  // document, since otherwise the list would not have been read.
  EXPECT_EQ(back.m_viIndices, (std::vector<int>{2, 0, 5}));
  ReadInto(back, CommandDoc(L"", L"<vrx:MediaType>Audio</vrx:MediaType>"), kCommand);
  // The document has no Indices element, and the list is emptied all the same.
  EXPECT_TRUE(back.m_viIndices.empty());
  EXPECT_EQ(back.m_eMediaType, SCT_AUDIO);
}

TEST(CaptureDeviceCommand, MonitorsChainAndMachineRoles) {
  CMD cmd;
  // An empty chain gives 0.
  EXPECT_EQ(cmd.GetFirstMonitorInChain(), 0);
  cmd.AddMonitorToChainStart(7);
  // The first monitor is written without a comma; later ones go in front with a comma after them,
  // so 7 before "3,12" gives "7,3,12".
  EXPECT_EQ(cmd.m_wsMonitorsChain, L"7");
  cmd.m_wsMonitorsChain = L"3,12";
  cmd.AddMonitorToChainStart(7);
  EXPECT_EQ(cmd.m_wsMonitorsChain, L"7,3,12");
  EXPECT_EQ(cmd.GetFirstMonitorInChain(), 7);
  cmd.AddMonitorToChainStart(-4);
  // The sign is part of the number, so a negative ID survives being written into the text and read
  // back.
  EXPECT_EQ(cmd.GetFirstMonitorInChain(), -4);

  struct SRole {
    // A storage host type, the machine role it maps to, and the host type got back from that role.
    // Device, Node and Monitor pair with Device, Server and Local; the unknown values 4 and -1
    // give role 0 and come back as Undefined.
    int iHost, iRole, iBack;
  } aRoles[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 0, 0}, {-1, 0, 0}};
  for (SRole const& r : aRoles) {
    // Starting from a real role shows that an unknown host type overwrites it with 0 and does not
    // leave it as it was.
    cmd.m_eMachineRole = MR_LOCAL;
    cmd.SetMachineRoleByStorageHostType(static_cast<EStorageHostType>(r.iHost));
    EXPECT_EQ(cmd.m_eMachineRole, r.iRole) << r.iHost;
    EXPECT_EQ(cmd.GetStorageHostTypeByMachineRole(), r.iBack) << r.iHost;
  }
  // A role outside the known ones must not be cast through as a host type of the same number.
  cmd.m_eMachineRole = static_cast<EMachineRole>(9);
  EXPECT_EQ(cmd.GetStorageHostTypeByMachineRole(), SHT_UNDEFINED);

  cmd.m_eMachineRole = MR_SERVER;
  // With the server role a command counts as server-indexed unless it starts or stops a recording,
  // types 13 and 14.
  for (int iType : {13, 14, 35, 59}) {
    cmd.m_eType = static_cast<CMD::ECommandType>(iType);
    EXPECT_EQ(cmd.IsServerIndexed(), iType != 13 && iType != 14) << iType;
  }
  // The record still has type 59, which counted as server-indexed a moment ago, so the changed
  // role alone turns the answer.
  cmd.m_eMachineRole = MR_DEVICE;
  EXPECT_FALSE(cmd.IsServerIndexed());
}
