// The board's constant configuration by hardware version, written as the
// unit sends it and read back with xmllint; input-streams mode; the rules'
// audio grouping; input-port defaults from the probe; factory defaults.
#include "app/BoardConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/HardwareContext.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/XmlDocument.h"
#include "support/platform/fresh_unit_root.h"
#include "support/records/xml_record_checks.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Holds one reference on a heap-made device for the length of a scope: AddRef in the constructor
// pairs with Release in the destructor, and nothing here calls delete. Copying is deleted because
// a copied handle would call Release a second time for a single AddRef.
struct SDevice {
  SDevice() : p(new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>()) { p->AddRef(); }
  ~SDevice() { p->Release(); }
  SDevice(const SDevice&) = delete;
  SDevice& operator=(const SDevice&) = delete;
  CRevarazCaptureDevice* operator->() { return p; }
  CRevarazCaptureDevice* p;
};

// xmllint's answer to an XPath over the configuration file (local names,
// so the query does not depend on the namespace declaration).
std::string XPath(const std::string& sFile, const std::string& sExpr) {
  std::string sOut;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function that returns void.
  // After a failed run the caller still gets whatever text came back, and callers that pass it to
  // std::stoi throw if it isn't a number. Queries are wrapped in string() or count(), which give a
  // result even when no node matches.
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/xmllint", "--xpath", sExpr, sFile}, &sOut), 0) << sExpr;
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == ' ')) sOut.pop_back();
  // The trailing newline of the tool's output is gone by now, so callers can compare for equality;
  // spaces at the end of the value itself are lost too.
  return sOut;
}

// Matches the element at any depth. Callers append further steps to it, such as
// "/@*[local-name()='Quantity']" for an attribute.
std::string El(const char* szName) { return std::string("//*[local-name()='") + szName + "']"; }

// The values of a list's entries joined by commas.
std::string Joined(const std::string& sFile, const char* szList, const char* szEntry) {
  // A missing list and an empty one both count 0 and give "", which is what the version table
  // expects where a board has no sample rates.
  const int n = std::stoi(XPath(sFile, "count(" + El(szList) + "/*[local-name()='" + szEntry + "'])"));
  std::string s;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += ",";
    // The parentheses make the index apply to the whole result in document order, counted from 1.
    // Without them [i] would be counted within each parent element.
    s += XPath(sFile, "string((" + El(szList) + "/*[local-name()='" + szEntry + "'])[" + std::to_string(i) +
                          "])");
  }
  return s;
}

// name/type/default of each control of a list.
std::string Controls(const std::string& sFile, const char* szList) {
  const std::string sBase = El(szList) + "/*[local-name()='Control']";
  const int n = std::stoi(XPath(sFile, "count(" + sBase + ")"));
  std::string s;
  for (int i = 1; i <= n; ++i) {
    // Left open on purpose inside the quoted attribute name: appending "Type'])" closes the name,
    // the predicate and the enclosing string( call. One prefix thus serves all three attributes of
    // control i.
    const std::string sAt = "(" + sBase + ")[" + std::to_string(i) + "]/@*[local-name()='";
    if (i > 1) s += ";";
    // An absent attribute leaves its field empty but keeps the slashes, so the fields don't shift.
    // A full entry reads "Mic/Boolean/True".
    s += XPath(sFile, "string(" + sAt + "Name'])") + "/" + XPath(sFile, "string(" + sAt + "Type'])") + "/" +
         XPath(sFile, "string(" + sAt + "DefaultValue'])");
  }
  return s;
}

// One row of expectations. The char pointers are borrowed, so the strings behind them must outlive
// the table; the list fields use the exact formats that Joined and Controls produce.
struct SVersionCase {
  int iVersion;
  // Null means the model only has to be non-empty; "" means it has to be empty.
  const char* szModel;
  const char* szRates;
  int iDefaultRate;
  const char* szAudioControls;
  const char* szAudioOutControls;
  int iAudioOut;
  int iSerialPorts;
  const char* szConsole;
};

TEST(BoardConfiguration, ConstantConfigurationByVersionReadBackWithXmllint) {
  // Ends with a semicolon because more controls are appended to it. Controls writes separators
  // only between entries, so the finished strings must not end with one.
  const std::string sGain40 = "Gain Amplifier/Numeric/40000;Auto-Gain/Boolean/False;";
  const std::string sHp =
      "HP DAC/Boolean/True;HP DAC/Numeric/40000;HP Out/Boolean/True;HP Out/Numeric/40000;"
      "Enable Speaker/Boolean/False;Speaker Gain/Numeric/0;PCM/Numeric/40000";
  const std::string s5 = sGain40 + "Int Mic/Boolean/True;Ext Mic/Boolean/True";
  const std::string s2 = sGain40 + "Mic/Boolean/True";
  const std::string s2Out =
      "Enable Speaker/Boolean/False;Speaker Gain/Numeric/0;Line DAC/Numeric/56320;Line Out/Numeric/65535;"
      "PCM/Numeric/40000";
  const std::string sAll = "8000,11025,16000,22050,24000,32000,44100,48000";
  // Rows 5 and 13 differ only in the serial port count, 1 against 0. Versions 10 and 14 list no
  // rates yet still report a default of 16000.
  const std::vector<SVersionCase> cases = {
      {1, "HQ4TR", "16000", 16000, "Gain Amplifier/Numeric/16384", "Mono DAC/Numeric/56320", 1, 0, "false"},
      {2, "BN7WKD", "8000,11025,16000,22050,24000", 16000, s2.c_str(), s2Out.c_str(), 1, 0, "true"},
      {5, nullptr, sAll.c_str(), 32000, s5.c_str(), sHp.c_str(), 1, 1, "true"},
      {6, nullptr, "32000,44100,48000", 44100, "", "", 0, 1, "true"},
      {10, "SE3VQM", "", 16000, "", "", 1, 0, "true"},
      {13, nullptr, sAll.c_str(), 32000, s5.c_str(), sHp.c_str(), 1, 0, "true"},
      {14, "", "", 16000, "", "", 1, 0, "true"},
  };
  for (const SVersionCase& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.iVersion));
    // Everything is rebuilt for each version, so no row sees another's state. Destruction runs in
    // reverse order, so the device goes before the params whose address it was given and before
    // this root.
    vrxtest::CFreshUnitRoot root;
    CProgParams params;
    params.m_iHardwareVersion = c.iVersion;
    SDevice device;
    // The version reaches the device through these params, so they have to be filled and set
    // before the configuration call.
    device->SetProgParams(&params);
    device->SetConstantAndHardwareConfiguration();
    CCaptureDeviceConfiguration config;
    // Takes a copy inside the callback, so the checks below work on their own object.
    device->ReadRecords([&](const SBehaviourRecords& r) { config = r.m_Config; });

    CEasyXML xml;
    CEasyXMLNode xnRoot = recchk::NewRoot(xml);
    // A failed ASSERT leaves the whole test, so later versions are not run; the EXPECT checks
    // further down let the loop go on.
    ASSERT_TRUE(config.ToXML(xnRoot));
    ASSERT_EQ(recchk::XmlLint(xml), 0);
    vrxtest::TempDir dir;
    const std::string sFile = dir.File("config.xml");
    ASSERT_TRUE(xml.SaveToFile(recchk::W(sFile).c_str()));

    const std::string sModel = XPath(sFile, "string(//@*[local-name()='DeviceModel'])");
    // Version 14 has "" and not null, so it takes the exact comparison.
    if (c.szModel) {
      EXPECT_EQ(sModel, c.szModel);
    } else {
      EXPECT_FALSE(sModel.empty());
    }
    EXPECT_EQ(Joined(sFile, "AudioSampleRates", "SampleRate"), c.szRates);
    EXPECT_EQ(XPath(sFile, "string(" + El("DefaultAudioSampleRate") + ")"), std::to_string(c.iDefaultRate));
    EXPECT_EQ(Controls(sFile, "AudioControls"), c.szAudioControls);
    EXPECT_EQ(Controls(sFile, "AudioOutControls"), c.szAudioOutControls);
    EXPECT_EQ(XPath(sFile, "string(" + El("AudioOutChannels") + "/@*[local-name()='Quantity'])"),
              std::to_string(c.iAudioOut));
    EXPECT_EQ(XPath(sFile, "string(" + El("SerialPorts") + "/@*[local-name()='Quantity'])"),
              std::to_string(c.iSerialPorts));
    EXPECT_EQ(Controls(sFile, "DeviceControls"), "Power-ON Shutdown/Boolean/True");
    EXPECT_EQ(Controls(sFile, "VideoEncoderControls"), "Force IDR Frames/Boolean/False");
    const std::string sTypes = Joined(sFile, "DiagnosticTypes", "DiagnosticType");
    // The 33 characters cut the third name short: 8 for "Crashes,", 16 for "Application Log," and
    // 9 for "System Lo".
    EXPECT_EQ(sTypes.substr(0, 33), "Crashes,Application Log,System Lo");
    // 52 is the length of the expected tail: 36 for the first name, 1 for the comma, 15 for
    // "Recording State". The joined text must be at least that long, or the unsigned subtraction
    // wraps and substr throws.
    EXPECT_EQ(sTypes.substr(sTypes.size() - 52), "Memory Requirements with one decoder,Recording State");
    // Covers the middle of the list, which the two checks above leave unnamed: an added or dropped
    // entry changes the count.
    EXPECT_EQ(std::stoi(XPath(sFile, "count(" + El("DiagnosticTypes") + "/*)")), 39);
    EXPECT_EQ(std::string(config.m_bCanDisableConsole ? "true" : "false"), c.szConsole);
    // Output ports: as many as the board has.
    CHardwareContext hc;
    hc.SetHWVer(c.iVersion);
    EXPECT_EQ(std::stoi(XPath(sFile, "count(" + El("OutputPorts") + "/*)")), hc.GetOutPortsCount());
    EXPECT_EQ(config.m_vVideoCodecs, (std::vector<EMediaCodec>{MEDIA_CODEC_H264}));
    EXPECT_EQ(config.m_vAudioCodecs, (std::vector<EMediaCodec>{MEDIA_CODEC_AAC}));
    EXPECT_EQ(config.m_iMaxVideoBitrate, 10000000);
  }
}

// The ASSERT guards the indexing on the next line, but it returns only from this helper; the
// calling test carries on.
void AddStream(CCaptureDeviceRules& rules, int iIndex, bool bEnable, EStreamProcessingAction eAudio) {
  ASSERT_TRUE(rules.SetMediaInputStream(iIndex, bEnable, L"in" + std::to_wstring(iIndex), L"rtsp://x", L"", L""));
  rules.m_MediaStreamRules.m_vInputStreams[static_cast<size_t>(iIndex)].m_eAudioProcessingAction = eAudio;
}

// Fields other than the version keep their defaults; the input-port test fills in the probe values
// itself.
board::SBoardFacts Facts(int iVersion) {
  board::SBoardFacts facts;
  facts.m_iHWVersion = iVersion;
  return facts;
}

TEST(BoardConfiguration, InputStreamsModeGivesOneChannelPerStreamViewerOnly) {
  CCaptureDeviceConfiguration config;
  CCaptureDeviceRules rules;
  AddStream(rules, 0, false, SPA_FORWARD_AS_IS);
  AddStream(rules, 1, true, SPA_FORWARD_AS_IS);
  AddStream(rules, 2, false, SPA_FORWARD_AS_IS);
  // One stream enabled out of three, so the three channels expected below show that disabled
  // streams are counted as well.
  ASSERT_EQ(rules.GetNumEnabledInputStreams(), 1);
  // The result is true here, where streams are configured, and false in the grouping test, which
  // adds none.
  EXPECT_TRUE(board::SetConstantConfiguration(Facts(5), config, rules));
  EXPECT_EQ(config.m_iNumVideoChannels, 3);
  EXPECT_EQ(config.m_iNumAudioChannels, 3);
  // The same version 5 has one audio output in the table test; input-streams mode takes it to 0.
  EXPECT_EQ(config.m_iNumAudioOutChannels, 0);
  EXPECT_EQ(config.m_iAudioSubChannels, 2);
  EXPECT_EQ(config.m_iVideoRotation, CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY);
  EXPECT_TRUE(config.m_vVideoEncoderControls.empty());
  EXPECT_TRUE(config.m_vAudioSampleRates.empty());
  EXPECT_TRUE(config.m_vAudioControls.empty());

  CEasyXML xml;
  CEasyXMLNode xnRoot = recchk::NewRoot(xml);
  ASSERT_TRUE(config.ToXML(xnRoot));
  EXPECT_NE(recchk::DocText(xml).find(L"Viewer Only"), std::wstring::npos);
}

TEST(BoardConfiguration, NativeAudioOfTheFirstStreamKeepsTheAudioTables) {
  CCaptureDeviceConfiguration config;
  CCaptureDeviceRules rules;
  AddStream(rules, 0, true, SPA_NATIVE);
  EXPECT_TRUE(board::SetConstantConfiguration(Facts(5), config, rules));
  // The full version 5 tables: the eight rates from 8000 to 48000, and four controls, two for gain
  // and two for microphones.
  EXPECT_EQ(config.m_vAudioSampleRates.size(), 8u);
  EXPECT_EQ(config.m_vAudioControls.size(), 4u);
  EXPECT_EQ(config.m_iNumVideoChannels, 1);
}

TEST(BoardConfiguration, AudioGroupingFollowsTheSubChannels) {
  struct SCase {
    int iVersion;
    int iGrouping;
    int iExpectedGrouping;
    int iChannels;
    int iSubChannels;
  };
  // Version 5 has two audio inputs to share out, as 2 channels of 1 or 1 channel of 2, and a fixed
  // grouping is turned into sub-channels. Version 2 has a single one, so a request for multiple
  // channels falls back to ACG_FIXED.
  const std::vector<SCase> cases = {
      {5, ACG_MULTIPLE_CHANNELS, ACG_MULTIPLE_CHANNELS, 2, 1},
      {5, ACG_FIXED, ACG_MULTIPLE_SUBCHANNELS, 1, 2},
      {5, ACG_MULTIPLE_SUBCHANNELS, ACG_MULTIPLE_SUBCHANNELS, 1, 2},
      {2, ACG_MULTIPLE_CHANNELS, ACG_FIXED, 1, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.iVersion) + "/" + std::to_string(c.iGrouping));
    CCaptureDeviceConfiguration config;
    CCaptureDeviceRules rules;
    // The grouping is both input and output: the call below may overwrite it in the rules.
    rules.m_AudioChannelRules.m_iAudioChannelsGrouping = c.iGrouping;
    EXPECT_FALSE(board::SetConstantConfiguration(Facts(c.iVersion), config, rules));
    EXPECT_EQ(rules.m_AudioChannelRules.m_iAudioChannelsGrouping, c.iExpectedGrouping);
    EXPECT_EQ(config.m_iNumAudioChannels, c.iChannels);
    EXPECT_EQ(config.m_iAudioSubChannels, c.iSubChannels);
  }
}

TEST(BoardConfiguration, InputPortsAreRewrittenOnlyWhenTheirCountChanges) {
  CCaptureDeviceConfiguration config;
  CCaptureDeviceRules rules;
  board::SBoardFacts facts = Facts(5);
  // Three probe values make three ports, each taking its default value from the same position.
  facts.m_vLastInputValues = {1, 0, 1};
  board::SetConstantConfiguration(facts, config, rules);
  ASSERT_EQ(config.m_vInPorts.size(), 3u);
  EXPECT_EQ(config.m_vInPorts[0].m_iDefaultValue, 1);
  EXPECT_EQ(config.m_vInPorts[1].m_iDefaultValue, 0);
  EXPECT_EQ(config.m_vInPorts[2].m_iDefaultAudioChannel, 0);
  // A user's change stays while the count stays.
  config.m_vInPorts[1].m_iDefaultValue = 7;
  config.m_vInPorts[1].m_iDefaultVideoChannel = 2;
  board::SetConstantConfiguration(facts, config, rules);
  EXPECT_EQ(config.m_vInPorts[1].m_iDefaultValue, 7);
  EXPECT_EQ(config.m_vInPorts[1].m_iDefaultVideoChannel, 2);
  // Another count: all from the probe again.
  facts.m_vLastInputValues = {0, 1};
  // The count goes from 3 to 2, so port 1 loses the user's 7 and video channel 2 and gets the
  // probe's 1 and channel 0.
  board::SetConstantConfiguration(facts, config, rules);
  ASSERT_EQ(config.m_vInPorts.size(), 2u);
  EXPECT_EQ(config.m_vInPorts[1].m_iDefaultValue, 1);
  EXPECT_EQ(config.m_vInPorts[1].m_iDefaultVideoChannel, 0);
}

TEST(BoardConfiguration, FactoryDefaults) {
  CCaptureDeviceConfiguration config;
  CCaptureDeviceStatus status;
  SApplicationConnectionParams connection;
  // Stale values are planted here and in the engine list so that the checks can tell a reset from
  // a field that was never touched.
  connection.m_wsUserName = L"old";
  config.m_wsProductName = L"Kestrel-5";
  config.m_iDeviceID = 1234;
  config.m_vPtzEngines.resize(2);
  config.m_vInPorts.resize(2);
  // The first argument holds the port values by position, so port 0 gets 1; the last one ends up
  // as the reference server address.
  board::SetDefaultSoftwareSettings({1, 0}, config, status, &connection, L"probe.invalid");
  // Built from the product name and the device ID, so both must be set before the call.
  EXPECT_EQ(status.m_wsName, L"Kestrel-5 Device 1234");
  EXPECT_TRUE(config.m_vPtzEngines.empty());
  EXPECT_EQ(config.m_iPtzSerialBaudRate, 2400);
  EXPECT_TRUE(config.m_bGPSEnable);
  EXPECT_FALSE(config.m_bGPSReset);
  EXPECT_EQ(config.m_vInPorts[0].m_iDefaultValue, 1);
  EXPECT_EQ(config.m_vInPorts[1].m_iDefaultVideoChannel, 0);
  EXPECT_TRUE(connection.m_wsUserName.empty());
  EXPECT_EQ(connection.m_eConnectionType, CT_CONNECTION_AS_SERVER);
  EXPECT_EQ(connection.m_ePPPAuthType, PPP_AUTH_ANY);
  EXPECT_EQ(connection.m_eTransportProtocol, TLP_UDP);
  EXPECT_EQ(connection.m_eModemConfigMethod, MCM_AUTOMATIC);
  EXPECT_EQ(connection.m_wsAccessPointName, L"internet");
  EXPECT_EQ(connection.m_wsModemDialString, L"*99***1#");
  EXPECT_EQ(connection.m_wsReferenceServerAddress, L"probe.invalid");
  EXPECT_EQ(connection.m_iReferenceServerPort, 80);
  EXPECT_TRUE(connection.m_bEnableHardwareReset);
}

}  // namespace
