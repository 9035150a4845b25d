// The capture-device configuration record: its XML forms, reading rules,
// secrets, and the image-size, sample-rate and codec operations.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceConfiguration.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using CDC = CCaptureDeviceConfiguration;
// Document wraps test bodies in this element and ReadInto is given the same name to look for, so
// both sides follow one constant. The name includes the vrx prefix.
const wchar_t kConfig[] = L"vrx:CaptureDeviceConfig";

// The values index g_aszForms, so both lists must keep the same order. FORM_LOGIN is not a
// separate writer: it is ToMinRemoteXML called with true as its second argument, which adds the
// device password.
enum EForm { FORM_FULL, FORM_MIN_CONFIG, FORM_MIN_REMOTE, FORM_LOGIN };
const char* const g_aszForms[] = {"ToXML", "ToMinConfigXML", "ToMinRemoteXML", "ToMinRemoteXML(login)"};

// The record written in one form inside a "vrx:Message" document.
std::wstring Write(CDC& cfg, EForm eForm, CEasyXML* pXml = nullptr) {
  // The checks in this function are EXPECT and not ASSERT, because a googletest ASSERT returns
  // without a value and cannot be used where a string is returned. After a failed write the
  // function therefore still goes on and hands back whatever text the document holds.
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  switch (eForm) {
    case FORM_FULL:
      EXPECT_TRUE(cfg.ToXML(xnRoot));
      break;
    case FORM_MIN_CONFIG:
      EXPECT_TRUE(cfg.ToMinConfigXML(xnRoot));
      break;
    case FORM_MIN_REMOTE:
      EXPECT_TRUE(cfg.ToMinRemoteXML(xnRoot));
      break;
    case FORM_LOGIN:
      EXPECT_TRUE(cfg.ToMinRemoteXML(xnRoot, true));
      break;
  }
  std::wstring ws;
  EXPECT_TRUE(xml.GetXML(ws));
  // Callers that need the document itself, such as the xmllint check, pass pXml; the others use
  // only the text.
  if (pXml) *pXml = xml;
  return ws;
}

// A configuration element around wsBody, with wsAttributes on it.
std::wstring Document(std::wstring const& wsAttributes, std::wstring const& wsBody) {
  // Callers put a space in front of every attribute they pass, as in L" vrx:DeviceID=\"77\"", and
  // pass an empty string when there are none.
  return ElementDoc(kConfig, wsAttributes, wsBody);
}

// This is a plain, case-sensitive substring search, so the exact punctuation of the part matters:
// "<vrx:GPS " matches only an element with attributes, and "<vrx:ImageSizes>" does not match the
// self-closed form of an empty list.
bool Has(std::wstring const& wsText, std::wstring const& wsPart) {
  return wsText.find(wsPart) != std::wstring::npos;
}

// A record with every member away from its default and every list filled.
CDC MakeFull() {
  CDC cfg;
  // The quotes and angle brackets here, and the ampersand and accented letter in the product name,
  // make the round-trip and xmllint tests cover escaping and non-ASCII text.
  cfg.m_wsDeviceModel = L"VX-200 <rev \"B\">";
  cfg.m_wsSoftwareVersion = L"4.2.1";
  // All three passwords contain the word "secret" and no other member does. The test of the forms
  // relies on this to find a leak with one search, so keep the word out of new values that are not
  // secrets.
  cfg.m_wsDevicePassword = L"dev-secret";
  cfg.m_wsHardwareID = L"00:11:22:33:44:55";
  cfg.m_wsSMSCommandAuthCode = L"sms-secret";
  cfg.m_wsConfigPassword = L"cfg-secret";
  cfg.m_wsProductName = L"Caf\u00e9 unit & co";
  cfg.m_iDeviceID = 1234;
  cfg.m_iNumVideoChannels = 2;
  cfg.m_iNumAudioChannels = 1;
  cfg.m_iNumAudioOutChannels = 1;
  cfg.m_iAudioSubChannels = 3;
  cfg.m_iAudioOutSubChannels = 4;
  cfg.m_iNumSerialPorts = 2;
  // The default size is also the second entry of the list below, so the record is consistent with
  // itself. Its frame rate of 25 is what the Reset test later expects to survive.
  cfg.m_DefaultImageSize = {L"D1", 720, 576, 25};
  cfg.m_vImageSizes = {{L"CIF", 352, 288, 30}, {L"D1", 720, 576, 25}};
  cfg.m_vVideoCodecs = {MEDIA_CODEC_H264};
  cfg.m_vAudioCodecs = {MEDIA_CODEC_AAC, MEDIA_CODEC_PCMU};
  cfg.m_eDefaultVideoCodec = MEDIA_CODEC_H264;
  cfg.m_eDefaultAudioCodec = MEDIA_CODEC_AAC;
  cfg.m_iMaxVideoBitrate = 4000000;
  cfg.m_iMinAudioBitrate = 8000;
  cfg.m_iMaxAudioBitrate = 128000;
  cfg.m_iDefaultVideoBitrate = 1000000;
  cfg.m_iDefaultAudioBitrate = 64000;
  cfg.m_iMaxVideoFrameRate = 30;
  cfg.m_iDefaultVideoFrameRate = 25;
  cfg.m_iDefaultAudioSampleRate = 16000;
  cfg.m_iDefaultNumAudioChannels = 1;
  cfg.m_iDefaultAudioChannelSampleSize = 16;
  cfg.m_iInputPortsBaseAddress = 0x300;
  cfg.m_iOutputPortsBaseAddress = 0x310;
  cfg.m_iNumEncodersPerVideoChannel = 2;
  cfg.m_iResetOutputPortIndex = 1;
  // Zero is a real change here, because a new record holds -1 for both output port indexes.
  cfg.m_iPowerOutputPortIndex = 0;
  cfg.m_iCustomizationCode = 7;
  cfg.m_iDefaultSerialBaudRate = 9600;
  cfg.m_bDefaultInterlacedFrames = true;
  cfg.m_bHasVideoFrameText = true;
  cfg.m_bHasVisualMotionDetection = true;
  cfg.m_bHasFrameSyncDetection = true;
  cfg.m_bGPSEnable = true;
  cfg.m_bGPSReset = true;
  cfg.m_bCanDisableConsole = true;
  cfg.m_bMotionEstimationEnable = true;
  cfg.m_bStandaloneGPSEnable = true;
  cfg.m_iVideoRotation = CDC::VIDEO_ROTATION_VIEWER_ONLY;
  cfg.m_iCellularLocationMode = CDC::CELLULAR_LOCATION_ASSISTED;
  // The negative rate shows that sample rates are not range-checked: it has to come back from a
  // round trip as -5.
  cfg.m_vAudioSampleRates = {8000, 16000, -5};
  cfg.m_vOutPorts = {{1, 500}, {0, 0}};
  cfg.m_vInPorts = {{0, 1, -1}, {1, -1, 0}};
  cfg.m_iInputPortProbeTime = 250;
  cfg.m_vPtzProtocols = {L"Pelco", L"Visca"};
  cfg.m_iPtzSerialPortNumber = 1;
  cfg.m_iPtzSerialBaudRate = 2400;
  cfg.m_iMaxPtzStoredLocations = 64;
  cfg.m_iSelectedPtzProtocol = 1;
  cfg.m_vPtzEngines = {{1, 0, -1}, {2, 1, 0}};
  cfg.m_vDiagnosticTypes = {L"Tilt", L"Battery"};
  cfg.m_vAudioControls = {{L"Gain", CDC::VT_NUMERIC, L"5"}};
  cfg.m_vAudioOutControls = {{L"Mute", CDC::VT_BOOLEAN, L"False"}};
  // The options are not part of the three-argument constructor, so this control is built first and
  // filled afterwards. It must stay the first video channel control, since the round-trip and copy
  // tests look for its two options at index 0.
  CDC::SBasicControl input(L"Input", CDC::VT_OPTIONS, L"Mic");
  input.m_vOptions = {L"Mic", L"Line"};
  cfg.m_vVideoChannelControls = {input, {L"Bright", CDC::VT_NUMERIC, L"50"}};
  cfg.m_vVideoEncoderControls = {{L"GOP", CDC::VT_NUMERIC, L"30"}};
  cfg.m_vDeviceControls = {{L"Fan", CDC::VT_UNDEFINED, L""}};
  cfg.m_vWebInterfaces = {{L"Live", DAL_PASSIVE}, {L"Admin", DAL_ADMINISTRATIVE}};
  cfg.m_vDiagnosticChannels = {{L"Tilt", CDC::DVT_ANGLE, CDC::DVE_INT24BE, 3, 100}};
  cfg.m_iTimestamp = 1700000000;
  return cfg;
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------

TEST(CaptureDeviceConfiguration, EnumerationTables) {
  // Rotation has two texts each for 0 and 1. Both are accepted on reading, but the writer uses the
  // Yes and No rows: a record read from "True" is written back as "Yes", as the enumeration text
  // test checks.
  ExpectRows(g_VideoFrameRoationOptions, 5,
             {{0, L"No"}, {1, L"Yes"}, {2, L"Viewer Only"}, {0, L"False"}, {1, L"True"}});
  ExpectRows(g_CellularLocationModes, 3, {{0, L"None"}, {1, L"Base"}, {2, L"Assisted"}});
  ExpectRows(g_ValueTypeEnums, 4, {{0, L"Undefined"}, {1, L"Numeric"}, {2, L"Options"}, {3, L"Boolean"}});
  ExpectRows(g_DiagnosticValueTypes, 2, {{0, L"Undefined"}, {1, L"Angle"}});
  ExpectRows(g_DiagnosticValuesEncodings, 5,
             {{0, L"Undefined"}, {1, L"Int16LE"}, {2, L"Int24LE"}, {3, L"Int24BE"}, {4, L"Float32LE"}});
}

// The whole generic form of a new record, written out by hand: the defaults,
// the element order of the three groups and where shared elements land.
TEST(CaptureDeviceConfiguration, NewRecordFullForm) {
  CDC cfg;
  // Attributes are expected in alphabetical order inside each element, so a new one belongs at its
  // sorted place and not at the end. Child elements follow the order of writing. Empty lists still
  // give an empty element, and the defaults that are not zero are 1 encoder per channel, 2
  // sub-channels and -1 for the power and reset indexes. ProbeTime is a local value, yet it joins
  // the InputPorts element near the top and does not open a second one.
  std::wstring wsExpected = Document(
      L" vrx:CanDisableConsole=\"False\" vrx:CustomizationCode=\"0\" vrx:DeviceID=\"0\" vrx:DeviceModel=\"\""
      L" vrx:HardwareID=\"\" vrx:ProductName=\"\" vrx:SoftwareVersion=\"\" vrx:VideoRotation=\"No\"",
      L"<vrx:VideoChannels vrx:NumEncodersPerChannel=\"1\" vrx:Quantity=\"0\"/>"
      L"<vrx:AudioChannels vrx:Quantity=\"0\" vrx:SubChannels=\"2\"/>"
      L"<vrx:PtzEngines vrx:MaxNumberOfPtzStoredLocations=\"0\" vrx:PortNumber=\"0\" "
      L"vrx:SerialComBaudRate=\"0\"/>"
      L"<vrx:InputPorts vrx:BaseAddress=\"0\" vrx:ProbeTime=\"0\"/>"
      L"<vrx:OutputPorts vrx:BaseAddress=\"0\" vrx:PowerIndex=\"-1\" vrx:ResetIndex=\"-1\"/>"
      L"<vrx:DiagnosticTypes/>"
      L"<vrx:AudioOutChannels vrx:Quantity=\"0\" vrx:SubChannels=\"2\"/>"
      L"<vrx:DefaultImageSize vrx:Height=\"0\" vrx:MaxVideoFrameRate=\"0\" vrx:Name=\"\" vrx:Width=\"0\"/>"
      L"<vrx:ImageSizes/><vrx:AudioSampleRates/>"
      L"<vrx:VideoCompressionAlgorithms/><vrx:AudioCompressionAlgorithms/>"
      L"<vrx:DefaultVideoCompressionAlgorithm>Undefined</vrx:DefaultVideoCompressionAlgorithm>"
      L"<vrx:DefaultAudioCompressionAlgorithm>Undefined</vrx:DefaultAudioCompressionAlgorithm>"
      L"<vrx:MaxVideoBitrate>0</vrx:MaxVideoBitrate><vrx:MinAudioBitrate>0</vrx:MinAudioBitrate>"
      L"<vrx:MaxAudioBitrate>0</vrx:MaxAudioBitrate><vrx:DefaultVideoBitrate>0</vrx:DefaultVideoBitrate>"
      L"<vrx:DefaultAudioBitrate>0</vrx:DefaultAudioBitrate><vrx:MaxVideoFrameRate>0</vrx:MaxVideoFrameRate>"
      L"<vrx:DefaultVideoFrameRate>0</vrx:DefaultVideoFrameRate>"
      L"<vrx:DefaultInterlacedFrames>False</vrx:DefaultInterlacedFrames>"
      L"<vrx:HasVideoFrameText>False</vrx:HasVideoFrameText>"
      L"<vrx:HasVisualMotionDetection>False</vrx:HasVisualMotionDetection>"
      L"<vrx:HasFrameSyncDetection>False</vrx:HasFrameSyncDetection>"
      L"<vrx:DefaultAudioSampleRate>0</vrx:DefaultAudioSampleRate>"
      L"<vrx:DefaultNumberOfAudioChannels>0</vrx:DefaultNumberOfAudioChannels>"
      L"<vrx:DefaultAudioChannelSampleSize>0</vrx:DefaultAudioChannelSampleSize>"
      L"<vrx:Capabilities/><vrx:Timestamp>0</vrx:Timestamp>"
      L"<vrx:AudioControls/><vrx:AudioOutControls/><vrx:VideoControls/><vrx:VideoEncoderControls/>"
      L"<vrx:DeviceControls/><vrx:WebInterfaces/><vrx:DiagnosticChannels/>"
      L"<vrx:SerialPorts vrx:DefaultBaudRate=\"0\" vrx:Quantity=\"0\"/>"
      L"<vrx:GPS vrx:Enable=\"False\" vrx:Reset=\"False\"><vrx:Standalone vrx:Enable=\"False\"/>"
      L"<vrx:Cellular vrx:Mode=\"None\"/></vrx:GPS>"
      L"<vrx:MotionEstimation vrx:Enable=\"False\"/>"
      L"<vrx:PtzProtocols vrx:Index=\"0\"/>");
  EXPECT_EQ(N(Write(cfg, FORM_FULL)), N(wsExpected));
  EXPECT_EQ(cfg.GetXMLMessageType(), 3);
  // The record's own address serves only as a recognisable non-null marker. The call has to report
  // 0 and leave the pointer as it was, which shows that this record has no binary data to attach.
  void** ppData = reinterpret_cast<void**>(&cfg);
  void*** pppData = &ppData;
  EXPECT_EQ(cfg.GetExtraBinaryData(pppData), 0);
  EXPECT_EQ(ppData, reinterpret_cast<void**>(&cfg));
}

// Which groups and which secrets each form carries.
TEST(CaptureDeviceConfiguration, FormsCarryTheirGroupsAndOnlyTheNeededSecrets) {
  CDC cfg = MakeFull();
  // The first three flags name the groups a form must contain, the last two the secrets. The
  // device password has its own flag because the login form carries it without the SMS code and
  // the configuration password.
  struct SCase {
    EForm eForm;
    bool bCommon, bConst, bLocal, bDevicePassword, bLocalSecrets;
  };
  // Only the minimal configuration form leaves out the constant capabilities, and only it carries
  // all three secrets. The full form has every group but no secret at all.
  SCase const aCases[] = {
      {FORM_FULL, true, true, true, false, false},
      {FORM_MIN_CONFIG, true, false, true, true, true},
      {FORM_MIN_REMOTE, true, true, false, false, false},
      {FORM_LOGIN, true, true, false, true, false},
  };
  for (SCase const& c : aCases) {
    std::wstring ws = Write(cfg, c.eForm);
    SCOPED_TRACE(g_aszForms[c.eForm]);
    EXPECT_EQ(Has(ws, L"<vrx:VideoChannels "), c.bCommon);
    EXPECT_EQ(Has(ws, L"<vrx:PtzEngine "), c.bCommon);
    EXPECT_EQ(Has(ws, L"<vrx:DiagnosticType>"), c.bCommon);
    // The closing bracket right after the name requires a list with content, because an empty one
    // is written self-closed. This works only with the filled record.
    EXPECT_EQ(Has(ws, L"<vrx:ImageSizes>"), c.bConst);
    EXPECT_EQ(Has(ws, L"<vrx:Capabilities/>"), c.bConst);
    EXPECT_EQ(Has(ws, L"vrx:VideoRotation="), c.bConst);
    EXPECT_EQ(Has(ws, L"<vrx:WebInterfaces>"), c.bConst);
    EXPECT_EQ(Has(ws, L"<vrx:GPS "), c.bLocal);
    EXPECT_EQ(Has(ws, L"vrx:ProductName="), c.bLocal);
    EXPECT_EQ(Has(ws, L"vrx:ProbeTime="), c.bLocal);
    EXPECT_EQ(Has(ws, L"<vrx:PtzProtocols "), c.bLocal);
    EXPECT_EQ(Has(ws, L"vrx:Password=\"dev-secret\""), c.bDevicePassword);
    EXPECT_EQ(Has(ws, L"vrx:SMSCommandAuthCode=\"sms-secret\""), c.bLocalSecrets);
    EXPECT_EQ(Has(ws, L"vrx:ConfigPassword=\"cfg-secret\""), c.bLocalSecrets);
    // This catches a secret written under any attribute or element name, where the three checks
    // above look only at the expected ones.
    EXPECT_EQ(Has(ws, L"secret"), c.bDevicePassword || c.bLocalSecrets) << N(ws);
  }
  // A server forwards what it received without the password the unit
  // presented to it.
  CDC received;
  ASSERT_TRUE(ReadInto(received, Write(cfg, FORM_LOGIN), kConfig));
  EXPECT_EQ(received.m_wsDevicePassword, L"dev-secret");
  EXPECT_FALSE(Has(Write(received, FORM_MIN_REMOTE), L"secret"));
  EXPECT_FALSE(Has(Write(received, FORM_FULL), L"secret"));
}

// Every form: well-formed for xmllint, and written, read into a new record
// and written again it gives the same text.
TEST(CaptureDeviceConfiguration, EveryFormRoundTripsAndPassesXmllint) {
  for (EForm eForm : {FORM_FULL, FORM_MIN_CONFIG, FORM_MIN_REMOTE, FORM_LOGIN}) {
    SCOPED_TRACE(g_aszForms[eForm]);
    // The new record covers empty strings and empty lists, the full one covers escaping, nested
    // lists and values away from their defaults.
    for (bool bFull : {false, true}) {
      CDC cfg = bFull ? MakeFull() : CDC();
      CEasyXML xml;
      std::wstring wsFirst = Write(cfg, eForm, &xml);
      EXPECT_EQ(XmlLint(xml), 0) << N(wsFirst);
      CDC back;
      ASSERT_TRUE(ReadInto(back, wsFirst, kConfig));
      // A value that the reader misses falls back to its default in the new record, so the second
      // text differs from the first. This works because MakeFull avoids the defaults.
      EXPECT_EQ(N(Write(back, eForm)), N(wsFirst));
    }
  }
  // The full form carries everything but the secrets.
  CDC cfg = MakeFull();
  CDC back;
  ASSERT_TRUE(ReadInto(back, Write(cfg, FORM_FULL), kConfig));
  // The comparison below uses the minimal configuration form, which writes the secrets. They are
  // cleared in the source record because the full form never handed them to the other one.
  cfg.m_wsDevicePassword.clear();
  cfg.m_wsSMSCommandAuthCode.clear();
  cfg.m_wsConfigPassword.clear();
  EXPECT_EQ(N(Write(back, FORM_MIN_CONFIG)), N(Write(cfg, FORM_MIN_CONFIG)));
  EXPECT_EQ(back.m_iTimestamp, 1700000000);
  ASSERT_EQ(back.m_vVideoChannelControls.size(), 2u);
  EXPECT_EQ(back.m_vVideoChannelControls[0].m_vOptions, (std::vector<std::wstring>{L"Mic", L"Line"}));
  EXPECT_EQ(back.m_vAudioSampleRates, (std::vector<int>{8000, 16000, -5}));
  EXPECT_EQ(back.m_vPtzProtocols, (std::vector<std::wstring>{L"Pelco", L"Visca"}));
  EXPECT_EQ(back.m_wsProductName, L"Caf\u00e9 unit & co");
}

// ---- Reading -------------------------------------------------------------------------

TEST(CaptureDeviceConfiguration, MissingFieldsStayAndListsAreRebuilt) {
  // Reading starts from a filled record, so that a scalar left alone and a list emptied can both
  // be seen. On a new record neither would show.
  CDC cfg = MakeFull();
  // Only a few values and two lists are present.
  ASSERT_TRUE(ReadInto(cfg,
                       Document(L" vrx:DeviceID=\"77\"",
                                L"<vrx:AudioChannels vrx:Quantity=\"4\"/>"
                                L"<vrx:ImageSizes><vrx:ImageSize vrx:Width=\"1920\" vrx:Height=\"1080\"/>"
                                L"</vrx:ImageSizes>"
                                L"<vrx:PtzProtocols><vrx:Protocol>Pelco-D</vrx:Protocol></vrx:PtzProtocols>"
                                L"<vrx:MaxVideoBitrate></vrx:MaxVideoBitrate>"
                                L"<vrx:HasVideoFrameText/>"),
                       kConfig));
  CDC expected = MakeFull();
  expected.m_iDeviceID = 77;
  expected.m_iNumAudioChannels = 4;
  // The entry gives only width and height, so its name is empty and its rate 0. Nothing is carried
  // over from the CIF or D1 entries that stood in the list before.
  expected.m_vImageSizes = {{L"", 1920, 1080, 0}};
  expected.m_vPtzProtocols = {L"Pelco-D"};
  // Present but empty: 0 and false.
  expected.m_iMaxVideoBitrate = 0;
  expected.m_bHasVideoFrameText = false;
  // Every list whose element is missing is emptied.
  expected.m_vVideoCodecs.clear();
  expected.m_vAudioCodecs.clear();
  expected.m_vAudioSampleRates.clear();
  expected.m_vOutPorts.clear();
  expected.m_vInPorts.clear();
  expected.m_vPtzEngines.clear();
  expected.m_vDiagnosticTypes.clear();
  expected.m_vAudioControls.clear();
  expected.m_vAudioOutControls.clear();
  expected.m_vVideoChannelControls.clear();
  expected.m_vVideoEncoderControls.clear();
  expected.m_vDeviceControls.clear();
  expected.m_vWebInterfaces.clear();
  expected.m_vDiagnosticChannels.clear();
  // The two forms complete each other: the first shows the common and local values with the
  // secrets, the second the constant capabilities. Neither alone would reveal a wrong value in
  // every group.
  for (EForm eForm : {FORM_MIN_CONFIG, FORM_MIN_REMOTE}) {
    EXPECT_EQ(N(Write(cfg, eForm)), N(Write(expected, eForm))) << g_aszForms[eForm];
  }
  EXPECT_EQ(cfg.m_wsConfigPassword, L"cfg-secret");

  // The parameters file holds no capabilities: their scalars stay, their
  // lists empty.
  CDC unit = MakeFull();
  CDC saved = MakeFull();
  saved.m_iDeviceID = 99;
  saved.m_wsConfigPassword = L"new";
  // Input ports are in the parameters file and so keep two entries, while image sizes and web
  // interfaces are not and end up empty. A unit that reads its saved parameters must therefore
  // fill the capability lists again afterwards.
  ASSERT_TRUE(ReadInto(unit, Write(saved, FORM_MIN_CONFIG), kConfig));
  EXPECT_EQ(unit.m_iDeviceID, 99);
  EXPECT_EQ(unit.m_wsConfigPassword, L"new");
  EXPECT_EQ(unit.m_wsDevicePassword, L"dev-secret");
  EXPECT_EQ(unit.m_iMaxVideoBitrate, 4000000);
  EXPECT_EQ(unit.m_DefaultImageSize.m_iWidth, 720);
  EXPECT_EQ(unit.m_iVideoRotation, CDC::VIDEO_ROTATION_VIEWER_ONLY);
  EXPECT_TRUE(unit.m_vImageSizes.empty());
  EXPECT_TRUE(unit.m_vWebInterfaces.empty());
  EXPECT_EQ(unit.m_vInPorts.size(), 2u);

  // A default-constructed node refers to no element. FromXML has to return false and leave the
  // record alone, so the device ID is still the 99 from the previous read.
  CEasyXMLNode xnInvalid;
  EXPECT_FALSE(unit.FromXML(xnInvalid));
  EXPECT_EQ(unit.m_iDeviceID, 99);
}

TEST(CaptureDeviceConfiguration, EnumerationTextsOnReadingAndWriting) {
  struct SCase {
    wchar_t const* wszRotation;
    int iExpected;
  };
  SCase const aCases[] = {{L"No", 0},   {L"Yes", 1}, {L"Viewer Only", 2}, {L"False", 0}, {L"True", 1},
                          {L"true", 2}, {L"", 2},    {L"Viewer only", 2}};
  for (SCase const& c : aCases) {
    CDC cfg;
    // The start value 2 makes an unmatched text visible, because the member then stays at 2. Texts
    // are compared with their case: "True" gives 1, but "true" leaves the 2 in place.
    cfg.m_iVideoRotation = 2;
    ASSERT_TRUE(ReadInto(cfg, Document(std::wstring(L" vrx:VideoRotation=\"") + c.wszRotation + L"\"", L""), kConfig));
    EXPECT_EQ(cfg.m_iVideoRotation, c.iExpected) << N(c.wszRotation);
  }
  CDC cfg;
  ASSERT_TRUE(ReadInto(
      cfg, Document(L" vrx:VideoRotation=\"True\"", L"<vrx:GPS><vrx:Cellular vrx:Mode=\"Base\"/></vrx:GPS>"), kConfig));
  EXPECT_EQ(cfg.m_iCellularLocationMode, CDC::CELLULAR_LOCATION_BASE);
  std::wstring ws = Write(cfg, FORM_FULL);
  EXPECT_TRUE(Has(ws, L"vrx:VideoRotation=\"Yes\"")) << N(ws);
  EXPECT_TRUE(Has(ws, L"vrx:Mode=\"Base\"")) << N(ws);

  // Values without a row are left out; their elements are not created.
  cfg.m_iVideoRotation = 7;
  cfg.m_iCellularLocationMode = -1;
  // The value 9 has no codec name. As a single default it drops the whole element, but inside the
  // list it still leaves an empty CompressionAlgorithm element. Since the reader skips such
  // entries, a list of PCMA and 9 would come back with PCMA alone.
  cfg.m_eDefaultVideoCodec = static_cast<EMediaCodec>(9);
  cfg.m_vAudioCodecs = {MEDIA_CODEC_PCMA, static_cast<EMediaCodec>(9)};
  ws = Write(cfg, FORM_FULL);
  EXPECT_FALSE(Has(ws, L"vrx:VideoRotation=")) << N(ws);
  EXPECT_FALSE(Has(ws, L"vrx:Mode=")) << N(ws);
  EXPECT_FALSE(Has(ws, L"DefaultVideoCompressionAlgorithm")) << N(ws);
  EXPECT_TRUE(Has(ws,
                  L"<vrx:AudioCompressionAlgorithms><vrx:CompressionAlgorithm>PCMA</vrx:CompressionAlgorithm>"
                  L"<vrx:CompressionAlgorithm/></vrx:AudioCompressionAlgorithms>"))
      << N(ws);

  // The first default codec element decides; an unknown text leaves the
  // codec; a list entry naming no codec is skipped.
  CDC codecs;
  // Starting from PCM shows that the lower-case "aac" below is not recognised: the codec stays PCM
  // and is not reset to undefined.
  codecs.m_eDefaultAudioCodec = MEDIA_CODEC_PCM;
  ASSERT_TRUE(ReadInto(codecs,
                       Document(L"",
                                L"<vrx:DefaultVideoCompressionAlgorithm>H264</vrx:DefaultVideoCompressionAlgorithm>"
                                L"<vrx:DefaultVideoCompressionAlgorithm>AAC</vrx:DefaultVideoCompressionAlgorithm>"
                                L"<vrx:DefaultAudioCompressionAlgorithm>aac</vrx:DefaultAudioCompressionAlgorithm>"
                                L"<vrx:AudioCompressionAlgorithms><vrx:CompressionAlgorithm>PCMU"
                                L"</vrx:CompressionAlgorithm><vrx:CompressionAlgorithm>MP3</vrx:CompressionAlgorithm>"
                                L"<vrx:CompressionAlgorithm/><vrx:CompressionAlgorithm>AAC</vrx:CompressionAlgorithm>"
                                L"</vrx:AudioCompressionAlgorithms>"),
                       kConfig));
  EXPECT_EQ(codecs.m_eDefaultVideoCodec, MEDIA_CODEC_H264);
  EXPECT_EQ(codecs.m_eDefaultAudioCodec, MEDIA_CODEC_PCM);
  // Of the four entries PCMU, MP3, an empty one and AAC, the second and third name no known codec.
  // The others keep their order.
  EXPECT_EQ(codecs.m_vAudioCodecs, (std::vector<EMediaCodec>{MEDIA_CODEC_PCMU, MEDIA_CODEC_AAC}));
}

// A count from a peer outside 0..MAX_COUNT refuses the whole document.
TEST(CaptureDeviceConfiguration, CountsOutOfRangeRefuseTheDocument) {
  struct SCase {
    wchar_t const* wszAttributes;
    wchar_t const* wszBody;
    bool bAccepted;
  };
  // The first two rows fix the upper limit: 4096 is accepted and 4097 is not, while the first also
  // accepts 0. The twenty-digit number does not fit in an int and must be refused as well, not
  // wrapped or cut to some value that looks valid.
  SCase const aCases[] = {
      {L"", L"<vrx:VideoChannels vrx:Quantity=\"4096\" vrx:NumEncodersPerChannel=\"0\"/>", true},
      {L"", L"<vrx:VideoChannels vrx:Quantity=\"4097\"/>", false},
      {L"", L"<vrx:VideoChannels vrx:Quantity=\"-1\"/>", false},
      {L"", L"<vrx:VideoChannels vrx:NumEncodersPerChannel=\"99999999999999999999\"/>", false},
      {L"", L"<vrx:AudioChannels vrx:SubChannels=\"-2147483648\"/>", false},
      {L"", L"<vrx:AudioOutChannels vrx:Quantity=\"5000\"/>", false},
      {L"", L"<vrx:AudioOutChannels vrx:SubChannels=\"-3\"/>", false},
      {L"", L"<vrx:SerialPorts vrx:Quantity=\"100000\"/>", false},
      {L"", L"<vrx:PtzEngines vrx:MaxNumberOfPtzStoredLocations=\"-1\"/>", false},
      {L"", L"<vrx:DefaultNumberOfAudioChannels>70000</vrx:DefaultNumberOfAudioChannels>", false},
      {L"",
       L"<vrx:DiagnosticChannels><vrx:DiagnosticChannel "
       L"vrx:NumValuesPerSample=\"-1\"/></vrx:DiagnosticChannels>",
       false},
      // Values that are not counts may be anything.
      {L" vrx:DeviceID=\"-7\"", L"<vrx:MaxVideoBitrate>-1</vrx:MaxVideoBitrate>", true},
  };
  for (SCase const& c : aCases) {
    CDC cfg = MakeFull();
    // Two forms are joined so that the snapshot includes the secrets as well as the capabilities.
    // The refused documents lack nearly all lists, which an accepted read would empty, so equal
    // snapshots prove that the counts are checked before anything in the record is changed.
    std::wstring wsBefore = Write(cfg, FORM_MIN_CONFIG) + Write(cfg, FORM_FULL);
    EXPECT_EQ(ReadInto(cfg, Document(c.wszAttributes, c.wszBody), kConfig), c.bAccepted) << N(c.wszBody);
    std::wstring wsAfter = Write(cfg, FORM_MIN_CONFIG) + Write(cfg, FORM_FULL);
    if (!c.bAccepted) {
      EXPECT_EQ(N(wsAfter), N(wsBefore)) << N(c.wszBody);
    }
  }
}

// ---- Image sizes -------------------------------------------------------------------

TEST(CaptureDeviceConfiguration, ImageSizeQueries) {
  CDC cfg;
  int iW = -9, iH = -9, iR = -9;
  std::wstring wsName = L"untouched";
  EXPECT_FALSE(cfg.GetMaxImageParameters(iW, iH, iR));
  EXPECT_FALSE(cfg.GetMinImageParameters(iW, iH));
  // Three times -9 is -27, so the sum shows that both failed calls left their output arguments
  // alone.
  EXPECT_EQ(iW + iH + iR, -27);

  cfg.m_vImageSizes = {{L"A", 640, 480, 25}, {L"B", 320, 720, 30}, {L"C", 640, 480, 60}};
  ASSERT_TRUE(cfg.GetMaxImageParameters(iW, iH, iR));
  // Each maximum is taken on its own: the width 640 from A, the height 720 from B and the rate 60
  // from C. The result need not be a size that is offered, and here 640x720 is not. The minimum
  // works the same way, with 320 from B and 480 from A.
  EXPECT_EQ(std::vector<int>({iW, iH, iR}), std::vector<int>({640, 720, 60}));
  ASSERT_TRUE(cfg.GetMinImageParameters(iW, iH));
  EXPECT_EQ(std::vector<int>({iW, iH}), std::vector<int>({320, 480}));
  for (int iRotation : {1, 2}) {
    cfg.m_iVideoRotation = iRotation;
    ASSERT_TRUE(cfg.GetMaxImageParameters(iW, iH, iR));
    // With rotation 1 both sides take the larger of the two maxima, so 640 and 720 become 720 and
    // 720. Rotation 2, viewer only, leaves them as they are.
    EXPECT_EQ(std::vector<int>({iW, iH, iR}),
              iRotation == 1 ? std::vector<int>({720, 720, 60}) : std::vector<int>({640, 720, 60}));
  }

  // A and C have the same dimensions, and the first match wins. Width and height are not
  // interchangeable, so 480x640 is not found.
  EXPECT_EQ(cfg.GetImageSizeIndex(640, 480), 0);
  EXPECT_EQ(cfg.GetImageSizeIndex(480, 640), -1);
  ASSERT_TRUE(cfg.GetImageSize(2, wsName, iW, iH, iR));
  EXPECT_EQ(wsName, L"C");
  EXPECT_EQ(iR, 60);
  wsName = L"untouched";
  EXPECT_FALSE(cfg.GetImageSize(3, wsName, iW, iH, iR));
  EXPECT_FALSE(cfg.GetImageSize(-1, wsName, iW, iH, iR));
  EXPECT_EQ(wsName, L"untouched");
}

TEST(CaptureDeviceConfiguration, AddVideoAttributesAndFixDefaultImageSize) {
  CDC cfg;
  bool bChanged = false;
  // Without a name, null here and an empty string further down, the entry is named after its
  // dimensions. The flag reports that the list has changed.
  cfg.AddVideoAttributes(nullptr, 1280, 720, 30, bChanged);
  EXPECT_TRUE(bChanged);
  ASSERT_EQ(cfg.m_vImageSizes.size(), 1u);
  EXPECT_EQ(cfg.m_vImageSizes[0].m_wsName, L"1280x720");

  bChanged = false;
  cfg.AddVideoAttributes(L"HD", 1280, 720, 25, bChanged);  // lower rate: nothing
  EXPECT_FALSE(bChanged);
  bChanged = true;
  cfg.AddVideoAttributes(L"HD", 1280, 720, 30, bChanged);  // never clears the flag
  EXPECT_TRUE(bChanged);
  bChanged = false;
  cfg.AddVideoAttributes(L"HD", 1280, 720, 60, bChanged);
  EXPECT_TRUE(bChanged);
  // An entry is identified by width and height alone. Adding the same size at a higher rate raises
  // the rate of the existing entry from 30 to 60, while its first name stays and "HD" is ignored.
  EXPECT_EQ(cfg.m_vImageSizes[0].m_iMaxFrameRate, 60);
  EXPECT_EQ(cfg.m_vImageSizes[0].m_wsName, L"1280x720");

  // These limits give the longest possible name: 11 characters, the x and 10 more, 22 in all. A
  // fixed buffer used to build the name must hold that plus its terminator.
  cfg.AddVideoAttributes(L"", INT_MIN, INT_MAX, 5, bChanged);
  cfg.AddVideoAttributes(L"Named", 640, 360, 5, bChanged);
  ASSERT_EQ(cfg.m_vImageSizes.size(), 3u);
  EXPECT_EQ(cfg.m_vImageSizes[1].m_wsName, L"-2147483648x2147483647");
  EXPECT_EQ(cfg.m_vImageSizes[2].m_wsName, L"Named");

  // The default size becomes the first offered one only when not offered.
  cfg.m_DefaultImageSize = {L"odd", 100, 100, 1};
  cfg.FixDefaultImageSize();
  EXPECT_EQ(cfg.m_DefaultImageSize.m_wsName, L"1280x720");
  EXPECT_EQ(cfg.m_DefaultImageSize.m_iMaxFrameRate, 60);
  // The match looks only at width and height. The list has 640x360 as "Named" with rate 5, yet the
  // default keeps its own name and its rate of 9.
  cfg.m_DefaultImageSize = {L"mine", 640, 360, 9};
  cfg.FixDefaultImageSize();
  EXPECT_EQ(cfg.m_DefaultImageSize.m_wsName, L"mine");
  // With no sizes offered there is no first entry to take, so even a default that matches nothing
  // is kept.
  CDC empty;
  empty.m_DefaultImageSize = {L"odd", 100, 100, 1};
  empty.FixDefaultImageSize();
  EXPECT_EQ(empty.m_DefaultImageSize.m_wsName, L"odd");
}

// ---- Sample rates and codecs ------------------------------------------------------

TEST(CaptureDeviceConfiguration, AudioSampleRates) {
  CDC cfg;
  // The leftover 1 must disappear, which shows that the output vector is replaced and not appended
  // to.
  std::vector<int> vRates = {1};
  cfg.GetAudioSampleRates(vRates);
  EXPECT_EQ(vRates, (std::vector<int>{11025, 22050, 44100}));
  EXPECT_EQ(cfg.GetMaxAudioSampleRate(), 44100);
  // With an empty list the closest-rate query returns the request itself and does not pick from
  // the three fallback rates. The index query does not see them either, so 44100 gives -1.
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(12345), 12345);
  EXPECT_EQ(cfg.GetAudioSampleRateIndex(44100), -1);

  cfg.m_vAudioSampleRates = {8000, 24000, 16000};
  cfg.GetAudioSampleRates(vRates);
  EXPECT_EQ(vRates, cfg.m_vAudioSampleRates);
  EXPECT_EQ(cfg.GetMaxAudioSampleRate(), 24000);
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(16000), 16000);
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(20000), 24000);  // tie 16000/24000: earlier entry
  EXPECT_EQ(cfg.GetAudioSampleRateIndex(16000), 2);
  cfg.m_vAudioSampleRates = {8000, 24000};
  // The request is 8000 away from both entries, so the earlier one wins, here the lower rate. The
  // result of a tie depends on list order and not on size.
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(16000), 8000);
  // Peer values at the ends of the range.
  cfg.m_vAudioSampleRates = {INT_MIN, INT_MAX};
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(INT_MAX), INT_MAX);
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(INT_MIN), INT_MIN);
  // The distance from -1 is 2147483647 to INT_MIN and 2147483648 to INT_MAX, so the lower end
  // wins; for 0 the two distances swap. The second number does not fit in an int, so the
  // differences need a wider type.
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(-1), INT_MIN);
  EXPECT_EQ(cfg.GetClosestAudioSampleRate(0), INT_MAX);
}

TEST(CaptureDeviceConfiguration, Codecs) {
  CDC cfg;
  bool bChanged = false;
  CDC::AddCodec(cfg.m_vVideoCodecs, MEDIA_CODEC_H264, bChanged);
  EXPECT_TRUE(bChanged);
  bChanged = false;
  CDC::AddCodec(cfg.m_vVideoCodecs, MEDIA_CODEC_H264, bChanged);
  EXPECT_FALSE(bChanged);
  // AddCodec refuses duplicates but does not check the kind of codec, so an audio codec goes into
  // the video list without complaint.
  CDC::AddCodec(cfg.m_vVideoCodecs, MEDIA_CODEC_PCMA, bChanged);
  EXPECT_EQ(cfg.m_vVideoCodecs, (std::vector<EMediaCodec>{MEDIA_CODEC_H264, MEDIA_CODEC_PCMA}));
  EXPECT_EQ(cfg.GetVideoCodec(1), MEDIA_CODEC_PCMA);
  // An index equal to the size and a negative one both give the undefined codec, so a caller may
  // pass an unchecked index.
  EXPECT_EQ(cfg.GetVideoCodec(2), MEDIA_CODEC_UNDEFINED);
  EXPECT_EQ(cfg.GetVideoCodec(-1), MEDIA_CODEC_UNDEFINED);
}

// ---- Passwords, reset, copies ------------------------------------------------------

TEST(CaptureDeviceConfiguration, ClearPasswords) {
  struct SCase {
    wchar_t const* wszDevice;
    wchar_t const* wszSMS;
    bool bResult;
  };
  for (SCase const& c :
       {SCase{L"", L"", false}, SCase{L"d", L"", true}, SCase{L"", L"s", true}, SCase{L"d", L"s", true}}) {
    CDC cfg;
    cfg.m_wsDevicePassword = c.wszDevice;
    cfg.m_wsSMSCommandAuthCode = c.wszSMS;
    // The configuration password is set in every case, including the one that must return false.
    // It is neither cleared nor counted in the result, which is true only when the device password
    // or the SMS code held something.
    cfg.m_wsConfigPassword = L"config";
    EXPECT_EQ(cfg.ClearPasswords(), c.bResult);
    EXPECT_EQ(cfg.m_wsDevicePassword, L"");
    EXPECT_EQ(cfg.m_wsSMSCommandAuthCode, L"");
    EXPECT_EQ(cfg.m_wsConfigPassword, L"config");
  }
}

TEST(CaptureDeviceConfiguration, ResetKeepsDiagnosticsWebInterfacesAndDefaultFrameRate) {
  CDC cfg = MakeFull();
  cfg.Reset();
  CDC fresh;
  // The expected record is a new one plus just the members that Reset leaves alone. A member added
  // to the class will make this test fail if Reset forgets it, provided that MakeFull sets it and
  // one of the two forms writes it.
  fresh.m_vDiagnosticTypes = {L"Tilt", L"Battery"};
  fresh.m_vWebInterfaces = {{L"Live", DAL_PASSIVE}, {L"Admin", DAL_ADMINISTRATIVE}};
  fresh.m_vDiagnosticChannels = {{L"Tilt", CDC::DVT_ANGLE, CDC::DVE_INT24BE, 3, 100}};
  // Reset clears the name, width and height of the default size but not its frame rate, so the 25
  // from MakeFull remains.
  fresh.m_DefaultImageSize.m_iMaxFrameRate = 25;
  EXPECT_EQ(N(Write(cfg, FORM_FULL)), N(Write(fresh, FORM_FULL)));
  // The full form omits the secrets, so only this second comparison proves that Reset clears all
  // three of them.
  EXPECT_EQ(N(Write(cfg, FORM_MIN_CONFIG)), N(Write(fresh, FORM_MIN_CONFIG)));
  std::wstring wsType;
  ASSERT_TRUE(cfg.GetDiagnosticInformationTypeName(1, wsType));
  EXPECT_EQ(wsType, L"Battery");
  wsType = L"untouched";
  EXPECT_FALSE(cfg.GetDiagnosticInformationTypeName(2, wsType));
  EXPECT_FALSE(cfg.GetDiagnosticInformationTypeName(-1, wsType));
  EXPECT_EQ(wsType, L"untouched");
}

TEST(CaptureDeviceConfiguration, CopiesAreDeep) {
  CDC original = MakeFull();
  CDC copy;
  // Assignment goes to an existing record, after which the original is changed at three depths: a
  // vector inside a list entry, a whole list and one string. None of these changes may appear in
  // the copy.
  copy = original;
  original.m_vVideoChannelControls[0].m_vOptions.push_back(L"Extra");
  original.m_vInPorts.clear();
  original.m_vPtzProtocols[0] = L"Changed";
  CDC expected = MakeFull();
  // The copy is compared with a newly built record, because the original no longer holds the
  // values that were copied.
  EXPECT_EQ(N(Write(copy, FORM_MIN_CONFIG)), N(Write(expected, FORM_MIN_CONFIG)));
  EXPECT_EQ(N(Write(copy, FORM_FULL)), N(Write(expected, FORM_FULL)));
  EXPECT_EQ(copy.m_vVideoChannelControls[0].m_vOptions.size(), 2u);
  EXPECT_EQ(copy.m_vInPorts.size(), 2u);
  EXPECT_EQ(copy.m_vPtzProtocols[0], L"Pelco");
  EXPECT_EQ(copy.m_wsConfigPassword, L"cfg-secret");
}
