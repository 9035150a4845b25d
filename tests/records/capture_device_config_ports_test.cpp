// Ports, PTZ engines, controls, web interfaces and diagnostic channels of
// the configuration record: their entries, defaults and accessors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceConfiguration.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using CDC = CCaptureDeviceConfiguration;
// Root puts this URI into the xmlns:vrx declaration of the expected text, so the exact string
// comparisons depend on it matching what the library writes.
const wchar_t* const g_wszNS = mu::g_wszSystemNamespaceURI;

// A configuration element holding wsBody, read into cfg.
bool ReadBody(CDC& cfg, std::wstring const& wsBody) {
  // The document object stays in scope until FromXML has returned, because the node handed to it
  // comes from this document. The result is FromXML's own, so callers can assert on it.
  CEasyXML xml;
  CEasyXMLNode xnRoot = Parse(xml, Doc(wsBody, L"vrx:CaptureDeviceConfig"));
  return cfg.FromXML(xnRoot);
}

// One entry written into its own element and the element's text.
template <class TEntry>
std::wstring EntryText(TEntry entry, wchar_t const* wszName) {
  // The entry arrives by value, so tests can pass temporaries even though the same SyncXML call
  // also serves for reading and may change the entry.
  CEasyXML xml;
  CEasyXMLNode xn = NewRoot(xml, wszName);
  // The flag picks the direction: true writes the entry into the element, false fills the entry
  // from it, as EntryFrom does.
  entry.SyncXML(xn, true);
  return DocText(xml);
}

// Reads an entry from an element's text, starting from the entry passed in. Passing a filled entry
// instead of the default shows which fields a read leaves alone, as the kept options and the
// boolean control below do.
template <class TEntry>
TEntry EntryFrom(std::wstring const& wsText, TEntry entry = TEntry()) {
  CEasyXML xml;
  CEasyXMLNode xn = Parse(xml, wsText);
  entry.SyncXML(xn, false);
  return entry;
}

// Builds the exact text EntryText is expected to return. wsAttributes must bring its own leading
// space, and its attributes must stand in the order of the output, which is alphabetical in these
// tests, with the namespace declaration after them.
std::wstring Root(wchar_t const* wszName, std::wstring const& wsAttributes, std::wstring const& wsBody) {
  std::wstring ws = std::wstring(L"<") + wszName + wsAttributes + L" xmlns:vrx=\"" + g_wszNS + L"\"";
  // An element without content is expected in its self-closing form. An opening and closing pair
  // would be equal XML but a different string, and the comparisons are on strings.
  if (wsBody.empty()) return ws + L"/>";
  return ws + L">" + wsBody + L"</" + wszName + L">";
}

}  // namespace

TEST(CaptureDeviceConfigPorts, EntriesWithoutAttributesReadAsTheirDefaults) {
  CDC cfg;
  // Stale entries go: every list is rebuilt from the document.
  cfg.m_vInPorts.assign(3, CDC::SInPortProperties{5, 5, 5});
  // The old lists are longer than or different from the new ones, so appending to them would show
  // in the size checks: three old input ports plus one read would give 4 instead of 1.
  cfg.m_vWebInterfaces.push_back({L"stale", DAL_FORBIDDEN});
  ASSERT_TRUE(ReadBody(cfg,
                       L"<vrx:InputPorts><vrx:InputPort/></vrx:InputPorts>"
                       L"<vrx:OutputPorts><vrx:OutputPort/></vrx:OutputPorts>"
                       L"<vrx:PtzEngines><vrx:PtzEngine/></vrx:PtzEngines>"
                       L"<vrx:WebInterfaces><vrx:WebInterface>Live</vrx:WebInterface>"
                       L"<vrx:WebInterface vrx:DeviceAccessLevel=\"administrative\">Admin</vrx:WebInterface>"
                       L"</vrx:WebInterfaces>"
                       L"<vrx:DiagnosticChannels><vrx:DiagnosticChannel/></vrx:DiagnosticChannels>"
                       L"<vrx:DeviceControls><vrx:Control/></vrx:DeviceControls>"));
  // The size checks are ASSERTs because the lines after them index into the list. On an empty list
  // the test has to stop here instead of reading past the end.
  ASSERT_EQ(cfg.m_vInPorts.size(), 1u);
  // Starting at 0 makes the accessors prove themselves: the -1 expected below can come only from
  // the entry, not from the variable's initial value.
  int iValue = 0, iVideo = 0, iAudio = 0;
  ASSERT_TRUE(cfg.GetDefaultInputPortValue(0, iValue));
  ASSERT_TRUE(cfg.GetDefaultInputPortVideoChannelIndex(0, iVideo));
  ASSERT_TRUE(cfg.GetDefaultInputPortAudioChannelIndex(0, iAudio));
  EXPECT_EQ(iValue, -1);
  EXPECT_EQ(iVideo, -1);
  EXPECT_EQ(iAudio, -1);

  // Output ports default to 0 for both value and pulse time, unlike input ports and PTZ engines,
  // whose missing numbers read as -1.
  ASSERT_EQ(cfg.m_vOutPorts.size(), 1u);
  EXPECT_EQ(cfg.m_vOutPorts[0].m_iDefaultValue, 0);
  EXPECT_EQ(cfg.m_vOutPorts[0].m_iPulseTimeMS, 0);

  ASSERT_EQ(cfg.m_vPtzEngines.size(), 1u);
  EXPECT_EQ(cfg.m_vPtzEngines[0].m_iDeviceID, -1);
  EXPECT_EQ(cfg.m_vPtzEngines[0].m_iVideoChannel, -1);
  EXPECT_EQ(cfg.m_vPtzEngines[0].m_iProtocol, -1);

  // No attribute, or a level text in other letter case: Active.
  ASSERT_EQ(cfg.m_vWebInterfaces.size(), 2u);
  std::wstring wsName;
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  ASSERT_TRUE(cfg.GetWebInterfaceName(1, wsName));
  EXPECT_EQ(wsName, L"Admin");
  ASSERT_TRUE(cfg.GetWebInterfaceRequiredAccessLevel(0, eLevel));
  EXPECT_EQ(eLevel, DAL_ACTIVE);
  ASSERT_TRUE(cfg.GetWebInterfaceRequiredAccessLevel(1, eLevel));
  EXPECT_EQ(eLevel, DAL_ACTIVE);

  ASSERT_EQ(cfg.m_vDiagnosticChannels.size(), 1u);
  // This reference points into the vector, so it holds only while the list is not changed or read
  // again.
  CDC::SDiagnosticChannelProperties const& channel = cfg.m_vDiagnosticChannels[0];
  EXPECT_EQ(channel.m_wsName, L"");
  EXPECT_EQ(channel.m_eValueType, CDC::DVT_UNDEFINED);
  EXPECT_EQ(channel.m_eValueEncoding, CDC::DVE_UNDEFINED);
  EXPECT_EQ(channel.m_iValuesPerSample, 0);
  EXPECT_EQ(channel.m_iSampleRate, 0);

  ASSERT_EQ(cfg.m_vDeviceControls.size(), 1u);
  EXPECT_EQ(cfg.m_vDeviceControls[0].m_eValueType, CDC::VT_UNDEFINED);
}

TEST(CaptureDeviceConfigPorts, PortAndEngineEntriesCarryTheirAttributes) {
  // The fields are given as value, video channel, audio channel, but the text lists audio first.
  // Three different numbers make any mix-up of the fields visible.
  EXPECT_EQ(
      EntryText(CDC::SInPortProperties{1, 2, 3}, L"vrx:InputPort"),
      Root(L"vrx:InputPort",
           L" vrx:DefaultAudioChannel=\"3\" vrx:DefaultValue=\"1\" vrx:DefaultVideoChannel=\"2\"", L""));
  EXPECT_EQ(EntryText(CDC::SOutPortProperties{1, 250}, L"vrx:OutputPort"),
            Root(L"vrx:OutputPort", L" vrx:DefaultValue=\"1\" vrx:PulseTimeMS=\"250\"", L""));
  // Video channel 0 is a real channel and is written like any other number; the unset state is -1.
  EXPECT_EQ(EntryText(CDC::SPtzEngineProperties{4, 0, 1}, L"vrx:PtzEngine"),
            Root(L"vrx:PtzEngine", L" vrx:DeviceID=\"4\" vrx:Protocol=\"1\" vrx:VideoChannel=\"0\"", L""));
  // A partly given entry keeps the defaults of the rest.
  CDC::SPtzEngineProperties engine =
      EntryFrom<CDC::SPtzEngineProperties>(Root(L"vrx:PtzEngine", L" vrx:VideoChannel=\"2\"", L""));
  EXPECT_EQ(engine.m_iDeviceID, -1);
  EXPECT_EQ(engine.m_iVideoChannel, 2);
  EXPECT_EQ(engine.m_iProtocol, -1);
}

TEST(CaptureDeviceConfigPorts, ControlOptionsOnlyForTheOptionsType) {
  // Options of a numeric control stay out of the XML.
  CDC::SBasicControl numeric(L"Gain", CDC::VT_NUMERIC, L"5");
  // These options are set on purpose although the type is numeric, so that there is something for
  // the writer to leave out.
  numeric.m_vOptions = {L"a", L"b"};
  std::wstring wsNumeric = EntryText(numeric, L"vrx:Control");
  EXPECT_EQ(wsNumeric.find(L"vrx:Options"), std::wstring::npos) << wsNumeric.c_str();
  // Reading the written text back shows that name, type and default value survive the round trip
  // while the two options do not.
  CDC::SBasicControl back = EntryFrom<CDC::SBasicControl>(wsNumeric);
  EXPECT_EQ(back.m_wsName, L"Gain");
  EXPECT_EQ(back.m_eValueType, CDC::VT_NUMERIC);
  EXPECT_EQ(back.m_wsDefaultValue, L"5");
  EXPECT_TRUE(back.m_vOptions.empty());

  // Reading a numeric control leaves a control's options alone.
  CDC::SBasicControl kept(L"x", CDC::VT_OPTIONS, L"");
  kept.m_vOptions = {L"kept"};
  // The filled control goes in as the starting entry. The numeric element has no options list, and
  // reading it must not clear the one already held, although the other fields are taken from the
  // XML.
  kept = EntryFrom(wsNumeric, kept);
  EXPECT_EQ(kept.m_vOptions, std::vector<std::wstring>{L"kept"});

  // Options in document order; other children are skipped.
  CDC cfg;
  ASSERT_TRUE(
      ReadBody(cfg,
               L"<vrx:AudioControls><vrx:Control vrx:Name=\"Input\" vrx:Type=\"Options\" "
               L"vrx:DefaultValue=\"Mic\"><vrx:Options><vrx:Option>Mic</vrx:Option><vrx:Other>x</vrx:Other>"
               L"<vrx:Option>Line</vrx:Option><vrx:Option></vrx:Option></vrx:Options></vrx:Control>"
               L"</vrx:AudioControls>"));
  std::wstring wsName, wsDefault, wsOption = L"untouched";
  CDC::EValueType eType = CDC::VT_UNDEFINED;
  ASSERT_TRUE(cfg.GetAudioChannelControl(0, wsName, eType, wsDefault));
  EXPECT_EQ(wsName, L"Input");
  EXPECT_EQ(eType, CDC::VT_OPTIONS);
  EXPECT_EQ(wsDefault, L"Mic");
  std::vector<std::wstring> vOptions;
  // The accessor's false return ends the loop, not an empty text. Indexes 0, 1 and 2 give Mic,
  // Line and the empty option, and index 3 fails, so an empty option still counts as an entry.
  for (int i = 0; cfg.GetAudioChannelControlOption(0, i, wsOption); ++i) vOptions.push_back(wsOption);
  EXPECT_EQ(vOptions, (std::vector<std::wstring>{L"Mic", L"Line", L""}));
  // The loop left the last option's text in wsOption, so the marker is set again before the
  // failing calls.
  wsOption = L"untouched";
  EXPECT_FALSE(cfg.GetAudioChannelControlOption(0, 3, wsOption));
  EXPECT_FALSE(cfg.GetAudioChannelControlOption(0, -1, wsOption));
  // Here the control index is the bad one: the document holds a single audio control, so index 1
  // is already past the end.
  EXPECT_FALSE(cfg.GetAudioChannelControlOption(1, 0, wsOption));
  EXPECT_EQ(wsOption, L"untouched");

  // An options control without options still writes its (empty) list
  // element, and an unknown type text leaves the type as it was.
  std::wstring wsEmpty = EntryText(CDC::SBasicControl(L"Mode", CDC::VT_OPTIONS, L""), L"vrx:Control");
  EXPECT_NE(wsEmpty.find(L"<vrx:Options/>"), std::wstring::npos) << wsEmpty.c_str();
  // The control starts with a defined type, so a reader that reset the type on an unmatched text
  // would be caught.
  CDC::SBasicControl boolean(L"b", CDC::VT_BOOLEAN, L"True");
  boolean = EntryFrom(Root(L"vrx:Control", L" vrx:Type=\"boolean\"", L""), boolean);
  EXPECT_EQ(boolean.m_eValueType, CDC::VT_BOOLEAN);
}

TEST(CaptureDeviceConfigPorts, EnumerationsWithoutARowAreLeftOut) {
  // A web interface keeps its name as the element's text and its access level as an attribute, so
  // Root gets a body here.
  CDC::SWebInterfaceProperties admin{L"Admin", DAL_ADMINISTRATIVE};
  EXPECT_EQ(EntryText(admin, L"vrx:WebInterface"),
            Root(L"vrx:WebInterface", L" vrx:DeviceAccessLevel=\"Administrative\"", L"Admin"));
  // 42 stands for a level with no text of its own. The attribute is dropped as a whole instead of
  // being written empty or as a number, and the name is still written.
  CDC::SWebInterfaceProperties odd{L"Odd", static_cast<EDeviceAccessLevel>(42)};
  EXPECT_EQ(EntryText(odd, L"vrx:WebInterface"), Root(L"vrx:WebInterface", L"", L"Odd"));

  // The same rule for one attribute among several: encoding 9 has no text, so Encoding is missing
  // while name, type, sample count and rate are written.
  CDC::SDiagnosticChannelProperties channel(L"Tilt", CDC::DVT_ANGLE,
                                            static_cast<CDC::EDiagnosticValueEncoding>(9), 3, 100);
  EXPECT_EQ(EntryText(channel, L"vrx:DiagnosticChannel"),
            Root(L"vrx:DiagnosticChannel",
                 L" vrx:Name=\"Tilt\" vrx:NumValuesPerSample=\"3\" vrx:SampleRate=\"100\" vrx:Type=\"Angle\"",
                 L""));
  // The attributes stand in a different order from the one the writer uses, since reading goes by
  // attribute name and not by position.
  CDC::SDiagnosticChannelProperties read = EntryFrom<CDC::SDiagnosticChannelProperties>(
      Root(L"vrx:DiagnosticChannel", L" vrx:Encoding=\"Int24BE\" vrx:Type=\"Angle\" vrx:Name=\"Tilt\"", L""));
  EXPECT_EQ(read.m_eValueEncoding, CDC::DVE_INT24BE);
  EXPECT_EQ(read.m_eValueType, CDC::DVT_ANGLE);
  EXPECT_EQ(read.m_wsName, L"Tilt");
  // Reset takes an entry that was filled from XML back to its defaults, which are the values an
  // element without attributes reads as.
  read.Reset();
  EXPECT_EQ(read.m_wsName, L"");
  EXPECT_EQ(read.m_eValueEncoding, CDC::DVE_UNDEFINED);
}

TEST(CaptureDeviceConfigPorts, LookupsByNameAndVideoChannel) {
  CDC cfg;
  // The name Live appears twice and the first match wins, so index 2 is not reachable by name.
  // Names compare with letter case, which makes live an entry of its own.
  cfg.m_vWebInterfaces = {{L"Live", DAL_PASSIVE}, {L"live", DAL_ACTIVE}, {L"Live", DAL_ADVANCED}};
  EXPECT_EQ(cfg.GetWebInterfaceIndexByName(L"Live"), 0);
  EXPECT_EQ(cfg.GetWebInterfaceIndexByName(L"live"), 1);
  EXPECT_EQ(cfg.GetWebInterfaceIndexByName(L"LIVE"), -1);
  EXPECT_EQ(cfg.GetWebInterfaceIndexByName(L"Liv"), -1);
  // The explicit length keeps the embedded null and the x after it. A comparison that stopped at
  // the null would take this for Live and return 0 instead of -1.
  EXPECT_EQ(cfg.GetWebInterfaceIndexByName(std::wstring(L"Live\0x", 6)), -1);

  // The fields are device ID, video channel and protocol. Two engines serve channel 0, and the
  // lookup gives the list index of the first, 1, not its device ID 7.
  cfg.m_vPtzEngines = {{1, 2, -1}, {7, 0, 1}, {8, 0, 0}};
  EXPECT_EQ(cfg.FindCameraControlForVideoChannel(0), 1);
  EXPECT_EQ(cfg.FindCameraControlForVideoChannel(2), 0);
  EXPECT_EQ(cfg.FindCameraControlForVideoChannel(3), -1);
}

// Every indexed accessor: a valid index answers, -1 and the list size give
// false with the output untouched.
TEST(CaptureDeviceConfigPorts, IndexesOutsideTheirListsLeaveOutputsUntouched) {
  CDC cfg;
  // Each list gets exactly one entry, so index 0 is the valid one and index 1 equals the list size
  // for every accessor in the table.
  cfg.m_vInPorts = {{10, 11, 12}};
  cfg.m_vOutPorts = {{20, 21}};
  cfg.m_vWebInterfaces = {{L"W", DAL_AWARE}};
  cfg.m_vDiagnosticChannels = {{L"D", CDC::DVT_ANGLE, CDC::DVE_FLOAT32LE, 4, 50}};
  cfg.m_vAudioControls = {{L"A", CDC::VT_NUMERIC, L"1"}};
  cfg.m_vAudioOutControls = {{L"AO", CDC::VT_BOOLEAN, L"2"}};
  cfg.m_vVideoChannelControls = {{L"V", CDC::VT_OPTIONS, L"3"}};
  cfg.m_vVideoEncoderControls = {{L"E", CDC::VT_NUMERIC, L"4"}};
  cfg.m_vDeviceControls = {{L"Dev", CDC::VT_UNDEFINED, L"5"}};
  // Every control gets an option whatever its type, including the numeric, boolean and undefined
  // ones. The option accessors go by the list alone; the type matters when the XML is written. The
  // pointers let the loop change cfg's own lists instead of copies.
  for (auto* pList : {&cfg.m_vAudioControls, &cfg.m_vAudioOutControls, &cfg.m_vVideoChannelControls,
                      &cfg.m_vVideoEncoderControls, &cfg.m_vDeviceControls}) {
    (*pList)[0].m_vOptions = {(*pList)[0].m_wsName + L"-opt"};
  }

  // Each accessor reports its value as text so one table covers them all.
  using FAccess = std::function<bool(int, std::wstring&)>;
  // Turns an accessor with an int output into the common text form. The inner lambda copies f
  // because it is stored in the table and outlives this call.
  auto Int = [](std::function<bool(int, int&)> f) {
    return FAccess([f](int i, std::wstring& ws) {
      int iOut = 0;
      if (!f(i, iOut)) return false;
      ws = std::to_wstring(iOut);
      return true;
    });
  };
  // The control accessors belong to the lists' class.
  using CPorts = CCaptureDeviceConfigPorts;
  // The member pointers below are called through this const reference, which works because the
  // accessors are const members. It refers to cfg itself, so it must not outlive it.
  CPorts const& ports = cfg;
  using FControl = bool (CPorts::*)(int, std::wstring&, CDC::EValueType&, std::wstring&) const;
  using FOption = bool (CPorts::*)(int, int, std::wstring&) const;
  auto Control = [&ports](FControl f) {
    return FAccess([&ports, f](int i, std::wstring& ws) {
      std::wstring wsName, wsDefault;
      CDC::EValueType eType = CDC::VT_UNDEFINED;
      if (!(ports.*f)(i, wsName, eType, wsDefault)) return false;
      // Name, type number and default value are joined so that one comparison covers all three
      // outputs: the audio control gives A/1/1. The type appears as its enumerator's number, so
      // renumbering EValueType would change the expected texts.
      ws = wsName + L"/" + std::to_wstring(eType) + L"/" + wsDefault;
      return true;
    });
  };
  // The option index is fixed at 0 and the control index varies. Bad option indexes are covered in
  // the test of the audio options above.
  auto Option = [&ports](FOption f) {
    return FAccess([&ports, f](int i, std::wstring& ws) { return (ports.*f)(i, 0, ws); });
  };
  struct SCase {
    char const* szName;
    FAccess fAccess;
    std::wstring wsExpected;
  };
  // The lambdas hold cfg by reference, so the table must be used while cfg is alive and its lists
  // still have their single entries. Enumeration results are expected as numbers.
  std::vector<SCase> vCases = {
      {"in value", Int([&](int i, int& o) { return cfg.GetDefaultInputPortValue(i, o); }), L"10"},
      {"in video", Int([&](int i, int& o) { return cfg.GetDefaultInputPortVideoChannelIndex(i, o); }), L"11"},
      {"in audio", Int([&](int i, int& o) { return cfg.GetDefaultInputPortAudioChannelIndex(i, o); }), L"12"},
      {"out value", Int([&](int i, int& o) { return cfg.GetDefaultOutputPortValue(i, o); }), L"20"},
      {"out pulse", Int([&](int i, int& o) { return cfg.GetOutputPortPulseTime(i, o); }), L"21"},
      {"web name", [&](int i, std::wstring& ws) { return cfg.GetWebInterfaceName(i, ws); }, L"W"},
      {"web level", Int([&](int i, int& o) {
         // The accessor wants a reference to the enumeration, which an int cannot bind to, so a
         // local takes the value and is converted after a successful call.
         EDeviceAccessLevel e = DAL_UNDEFINED;
         if (!cfg.GetWebInterfaceRequiredAccessLevel(i, e)) return false;
         o = e;
         return true;
       }),
       L"3"},
      {"diag name", [&](int i, std::wstring& ws) { return cfg.GetDiagnosticChannelName(i, ws); }, L"D"},
      {"diag type", Int([&](int i, int& o) {
         CDC::EDiagnosticValueType e = CDC::DVT_UNDEFINED;
         if (!cfg.GetDiagnosticChannelValueType(i, e)) return false;
         o = e;
         return true;
       }),
       L"1"},
      {"diag encoding", Int([&](int i, int& o) {
         CDC::EDiagnosticValueEncoding e = CDC::DVE_UNDEFINED;
         if (!cfg.GetDiagnosticChannelValueEncoding(i, e)) return false;
         o = e;
         return true;
       }),
       L"4"},
      {"diag values", Int([&](int i, int& o) { return cfg.GetDiagnosticChannelValuesPerSample(i, o); }),
       L"4"},
      {"diag rate", Int([&](int i, int& o) { return cfg.GetDiagnosticChannelSampleRate(i, o); }), L"50"},
      {"audio control", Control(&CPorts::GetAudioChannelControl), L"A/1/1"},
      {"audio-out control", Control(&CPorts::GetAudioOutChannelControl), L"AO/3/2"},
      {"video control", Control(&CPorts::GetVideoChannelControl), L"V/2/3"},
      {"encoder control", Control(&CPorts::GetVideoEncoderControl), L"E/1/4"},
      {"device control", Control(&CPorts::GetDeviceControl), L"Dev/0/5"},
      {"audio option", Option(&CPorts::GetAudioChannelControlOption), L"A-opt"},
      {"audio-out option", Option(&CPorts::GetAudioOutChannelControlOption), L"AO-opt"},
      {"video option", Option(&CPorts::GetVideoChannelControlOption), L"V-opt"},
      {"encoder option", Option(&CPorts::GetVideoEncoderControlOption), L"E-opt"},
      {"device option", Option(&CPorts::GetDeviceControlOption), L"Dev-opt"},
  };
  // EXPECT lets the loop go on after a failure, so one run reports every accessor that misbehaves,
  // each under its szName.
  for (SCase const& c : vCases) {
    std::wstring ws;
    EXPECT_TRUE(c.fAccess(0, ws)) << c.szName;
    EXPECT_EQ(ws, c.wsExpected) << c.szName;
    // These are the index below the list, the first one past its single entry, and 1073741824,
    // which is far beyond any list here.
    for (int iBad : {-1, 1, 1 << 30}) {
      // The valid call and the previous round have used ws, so the marker is set again before each
      // bad index.
      ws = L"untouched";
      EXPECT_FALSE(c.fAccess(iBad, ws)) << c.szName << " " << iBad;
      EXPECT_EQ(ws, L"untouched") << c.szName << " " << iBad;
    }
  }
}
