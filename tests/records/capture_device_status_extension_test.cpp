// The status extension: the dynamic lists kept by name, the scalar parts,
// mirroring of events and monitor messages, and the XML form (a fresh
// record's text, round trips, reading rules).
#include <gtest/gtest.h>

#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using CExt = CCaptureDeviceStatusExtension;

// Copies the names of the input ports in stored order, so a test can check both membership and
// position with one vector comparison.
std::vector<std::wstring> InputNames(CExt const& ext) {
  std::vector<std::wstring> v;
  for (auto const& port : ext.m_vDynamicInputPorts) v.push_back(port.m_wsName);
  return v;
}

// Shared by the writing and reading helpers so that both sides name the same element.
const wchar_t kExtension[] = L"vrx:CaptureDeviceStatusExtension";

// Wraps a body in the extension element with device ID 4. That differs from the 0 of a fresh
// record and the 42 of FilledExtension, so a test can tell that the attribute was really read.
std::wstring Extension(std::wstring const& wsBody) { return ElementDoc(kExtension, L" vrx:DeviceID=\"4\"", wsBody); }

// A record with a non-default value in every part that the round trip checks. The tests rely on
// its exact contents, for example one input port in alarm, and "battery" sorting before "cpu".
CExt FilledExtension() {
  CExt ext;
  ext.m_iDeviceID = 42;
  // The setters need a flag to report into. Its value is not looked at here.
  bool bChanged = false;
  // Value 1 against default 0 puts "door" in the alarm state, while the next port has 0 against 0
  // and does not count.
  ext.SetDynamicInputPortProperties(-1, L"door", 1, 0, bChanged);
  // The name holds XML markup characters, so writing it without escaping would break the document
  // or change the name on the way back. It is added after "door" but sorts before it.
  ext.SetDynamicInputPortProperties(-1, L"alarm <&>", 0, 0, bChanged);
  ext.SetDynamicOutputPortProperties(-1, L"siren", 1);
  ext.SetDynamicTemperatureReading(-1, L"cpu", 61, bChanged);
  ext.SetDynamicTemperatureReading(-1, L"battery", -5, bChanged);
  // 0.75 has an exact binary form, which lets the tests compare the value read back with plain
  // equality.
  ext.SetPartialBatteryPower(0.75);
  ext.SetBatteryChargingState(BCS_CHARGING);
  ext.EnableGPSGlobalTimeSupport(true);
  // The NTP time has its top bit set, so it exceeds the largest signed 64-bit number and would
  // come out negative in a signed conversion.
  ext.SetTimestampSync(987654321ULL, 0xE9B3C7A180000000ULL);
  ext.m_eConnectionType = NIT_Cellular;
  // Larger than 32 bits can hold, so a narrowing anywhere in the write or read path would show.
  ext.m_Storage.m_llSize = 31914983424LL;
  ext.m_Storage.m_eFunctionalState = SFS_LIMITED;
  return ext;
}

}  // namespace

// Pins what a record that nobody has filled looks like in XML: every part is present as an
// element, even the empty lists, and scalar parts carry their default texts.
TEST(CaptureDeviceStatusExtension, AFreshRecordWritesItsDefaults) {
  CExt ext;
  CEasyXML xml;
  CEasyXMLNode xn = WriteAlone(xml, ext, kExtension);
  // The comparison is on an ordered vector, so it fixes the sequence of the elements as well as
  // their presence.
  EXPECT_EQ(ChildNames(xn), (std::vector<std::wstring>{L"vrx:DynamicInputPorts", L"vrx:DynamicOutputPorts",
                                                        L"vrx:Battery", L"vrx:Temperatures", L"vrx:GPS", L"vrx:Time",
                                                        L"vrx:Connection", L"vrx:Storage"}));
  std::wstring ws;
  EXPECT_TRUE(xn.GetAttributeValue(L"vrx:DeviceID", ws));
  EXPECT_EQ(ws, L"0");
  // The time element belongs to this group because a fresh record has no valid sync pair, so no
  // child is written under it.
  for (wchar_t const* wszList : {L"vrx:DynamicInputPorts", L"vrx:DynamicOutputPorts", L"vrx:Temperatures", L"vrx:Time"}) {
    EXPECT_TRUE(ChildNames(xn.GetChildByName(wszList)).empty()) << N(wszList);
  }
  // One row per scalar attribute: the element that holds it, its name and the default text. The
  // partial power of a fresh record is -1, which lies outside the range of a fraction.
  struct {
    wchar_t const* wszElement;
    wchar_t const* wszAttribute;
    wchar_t const* wszText;
  } const aValues[] = {
      {L"vrx:Battery", L"vrx:PartialPower", L"-1"},   {L"vrx:Battery", L"vrx:ChargingState", L"Unknown"},
      {L"vrx:GPS", L"vrx:HasGlobalTime", L"False"},   {L"vrx:Connection", L"vrx:Type", L"Unknown"},
      {L"vrx:Storage", L"vrx:Size", L"0"},            {L"vrx:Storage", L"vrx:FunctionalState", L"Unknown"},
  };
  for (auto const& v : aValues) {
    EXPECT_TRUE(xn.GetChildByName(v.wszElement).GetAttributeValue(v.wszAttribute, ws)) << N(v.wszAttribute);
    EXPECT_EQ(ws, v.wszText) << N(v.wszAttribute);
  }
  EXPECT_EQ(XmlLint(xml), 0);
  EXPECT_EQ(ext.GetXMLMessageType(), 14);
  // This record has no binary data to send along, so the call returns 0 and accepts a null
  // pointer.
  EXPECT_EQ(ext.GetExtraBinaryData(nullptr), 0);
}

// These texts are part of the XML form, so changing one changes both what is written and what can
// be read. Each row must also sit at the index equal to its enumeration value.
TEST(CaptureDeviceStatusExtension, EnumerationTextsOfItsOwnTables) {
  std::vector<std::wstring> const vCharging = {L"Unknown", L"Not Charging", L"Charging", L"Full"};
  std::vector<std::wstring> const vLinks = {L"Unknown", L"Local host", L"Ethernet", L"WiFi",
                                            L"Cellular", L"VPN",        L"USB",      L"Bluetooth"};
  // An assertion that ends the test, because the loop below indexes the table by the expected
  // count and would run past a shorter one.
  ASSERT_EQ(sizeof(g_BatteryChargingStates) / sizeof(g_BatteryChargingStates[0]), vCharging.size());
  for (size_t i = 0; i < vCharging.size(); ++i) {
    EXPECT_EQ(g_BatteryChargingStates[i].iValue, static_cast<int>(i));
    EXPECT_EQ(g_BatteryChargingStates[i].wszText, vCharging[i]);
  }
  ASSERT_EQ(sizeof(g_NetworkInterfaceTypeEnums) / sizeof(g_NetworkInterfaceTypeEnums[0]), vLinks.size());
  for (size_t i = 0; i < vLinks.size(); ++i) {
    EXPECT_EQ(g_NetworkInterfaceTypeEnums[i].iValue, static_cast<int>(i));
    EXPECT_EQ(g_NetworkInterfaceTypeEnums[i].wszText, vLinks[i]);
  }
}

// Writes a filled record, reads the text into a fresh one, checks the parts one by one and writes
// again. The field checks catch values lost in both directions, which the comparison of the texts
// alone could miss.
TEST(CaptureDeviceStatusExtension, RoundTripToIdenticalTextAndPassesXmllint) {
  CExt ext = FilledExtension();
  std::wstring wsFirst = Written(ext);
  CEasyXML xml;
  // The text is parsed again because XmlLint takes a document, not a string.
  Parse(xml, wsFirst);
  EXPECT_EQ(XmlLint(xml), 0) << N(wsFirst);

  CExt back;
  // Ends the test on failure, as the checks below would otherwise report on a record that was not
  // filled.
  ASSERT_TRUE(ReadInto(back, wsFirst, kExtension));
  EXPECT_EQ(back.m_iDeviceID, 42);
  // Name order, not the order in which FilledExtension added the ports.
  EXPECT_EQ(InputNames(back), (std::vector<std::wstring>{L"alarm <&>", L"door"}));
  // Counts ports whose value differs from their default: "door" has 1 against 0, the other port 0
  // against 0.
  EXPECT_EQ(back.GetNumInputPortsInAlarmState(), 1);
  EXPECT_EQ(back.GetPartialBatteryPower(), 0.75);
  EXPECT_EQ(back.GetBatteryChargingState(), BCS_CHARGING);
  EXPECT_TRUE(back.IsGPSGlobalTimeSupported());
  uint64_t ullTimestamp = 0;
  uint64_t ullNTP = 0;
  ASSERT_TRUE(back.GetTimestampSync(ullTimestamp, ullNTP));
  EXPECT_EQ(ullTimestamp, 987654321ULL);
  EXPECT_EQ(ullNTP, 0xE9B3C7A180000000ULL);  // above 2^63 and still exact
  EXPECT_EQ(back.m_eConnectionType, NIT_Cellular);
  EXPECT_EQ(back.m_Storage.m_llSize, 31914983424LL);
  EXPECT_EQ(back.m_Storage.m_eFunctionalState, SFS_LIMITED);
  std::wstring wsName;
  int iValue = 0;
  // Index 0 is "battery" although "cpu" was set first, since readings are kept by name too. Its
  // negative value also checks that the sign survives.
  ASSERT_TRUE(back.GetTemperatureReading(0, wsName, iValue));
  EXPECT_EQ(wsName, L"battery");
  EXPECT_EQ(iValue, -5);
  // Identical text shows that nothing the writer puts out was dropped or altered by the reader.
  EXPECT_EQ(Written(back), wsFirst);
}

// The sync pair is unsigned: written as unsigned decimal, read from that
// or from the signed decimal of the same bits (how the monitor message
// carries NTP times); text beyond 64 bits saturates instead of wrapping.
TEST(CaptureDeviceStatusExtension, TimesTravelAsUnsignedDecimal) {
  CExt ext;
  // The largest 64-bit value for the timestamp and one above 2^63 for the NTP time: both would be
  // printed with a minus sign if they were written as signed numbers.
  ext.SetTimestampSync(18446744073709551615ULL, 0xE9B3C7A180000000ULL);
  CEasyXML xml;
  CEasyXMLNode xnSync =
      WriteAlone(xml, ext, kExtension).GetChildByName(L"vrx:Time").GetChildByName(L"vrx:TimestampSync");
  std::wstring ws;
  EXPECT_TRUE(xnSync.GetAttributeValue(L"vrx:NTPTime", ws));
  EXPECT_EQ(ws, L"16840022928119562240");
  EXPECT_TRUE(xnSync.GetAttributeValue(L"vrx:Timestamp", ws));
  EXPECT_EQ(ws, L"18446744073709551615");

  // The first two rows are the same bits, since 16840022928119562240 minus 2^64 is
  // -1606721145589989376. Likewise -1 is the signed reading of 64 set bits. The row of 23 nines
  // checks saturation, and the last row gives text without digits.
  struct {
    wchar_t const* wszText;
    uint64_t ullExpected;
  } const aCases[] = {
      {L"16840022928119562240", 0xE9B3C7A180000000ULL},
      {L"-1606721145589989376", 0xE9B3C7A180000000ULL},
      {L"0", 0},
      {L"-1", 18446744073709551615ULL},
      {L"99999999999999999999999", 18446744073709551615ULL},
      {L"x", 0},
  };
  // Each text is used for both attributes, so the two times are held to the same parsing rule. The
  // record is new in every pass, so no value carries over from the row before.
  for (auto const& c : aCases) {
    CExt back;
    ASSERT_TRUE(ReadInto(back,
                         Extension(std::wstring(L"<vrx:Time><vrx:TimestampSync vrx:NTPTime=\"") + c.wszText +
                                   L"\" vrx:Timestamp=\"" + c.wszText + L"\"/></vrx:Time>"),
                         kExtension));
    // Starting at 7 shows that the getter really stores its results, because two of the rows
    // expect 0.
    uint64_t ullTimestamp = 7;
    uint64_t ullNTP = 7;
    ASSERT_TRUE(back.GetTimestampSync(ullTimestamp, ullNTP));
    EXPECT_EQ(ullNTP, c.ullExpected) << N(c.wszText);
    EXPECT_EQ(ullTimestamp, c.ullExpected) << N(c.wszText);
  }
}

// Reads a sparse document over a filled record. Lists are replaced as a whole, so an absent list
// ends up empty, while an absent or unreadable scalar part keeps its earlier value.
TEST(CaptureDeviceStatusExtension, ReadingEmptiesListsAndLeavesOtherMissingParts) {
  CExt ext = FilledExtension();
  ASSERT_TRUE(ReadInto(ext,
                       Extension(L"<vrx:Battery vrx:ChargingState=\"charging\" vrx:PartialPower=\"nan\"/>"
                                 L"<vrx:Time/><vrx:Connection vrx:Type=\"WiFi\"/>"
                                 L"<vrx:Temperatures><vrx:Temperature vrx:Name=\"x\"/><vrx:Other/>"
                                 L"<vrx:Temperature vrx:Value=\"3\"/></vrx:Temperatures>"),
                       kExtension));
  EXPECT_EQ(ext.m_iDeviceID, 4);
  EXPECT_TRUE(ext.m_vDynamicInputPorts.empty());
  EXPECT_TRUE(ext.m_vDynamicOutputPorts.empty());
  // Two entries, because the foreign element between them is skipped. A reading that lacks its
  // name or its value is still taken, with 0 for the missing value.
  ASSERT_EQ(ext.m_vTemperatureReadings.size(), 2u);
  EXPECT_EQ(ext.m_vTemperatureReadings[0].m_wsName, L"x");
  EXPECT_EQ(ext.m_vTemperatureReadings[0].m_iValue, 0);
  EXPECT_EQ(ext.m_vTemperatureReadings[1].m_iValue, 3);
  EXPECT_EQ(ext.GetBatteryChargingState(), BCS_CHARGING);  // lower-case text unknown
  EXPECT_EQ(ext.GetPartialBatteryPower(), 0.75);            // not a number: kept
  EXPECT_TRUE(ext.IsGPSGlobalTimeSupported());              // no "vrx:GPS": kept
  EXPECT_EQ(ext.m_eConnectionType, NIT_WiFi);
  // The document has no storage element, so the state set by FilledExtension stays.
  EXPECT_EQ(ext.m_Storage.m_eFunctionalState, SFS_LIMITED);
  uint64_t ullTimestamp = 1;
  uint64_t ullNTP = 1;
  // The time element is present but holds no sync pair, and that clears the validity of the pair
  // set before. The getter then fails and leaves its outputs alone, so the 1 stays.
  EXPECT_FALSE(ext.GetTimestampSync(ullTimestamp, ullNTP));
  EXPECT_EQ(ullTimestamp, 1u);

  // A sync pair with one time given sets the flag and keeps the other time.
  ext.SetTimestampSync(5, 6);
  ASSERT_TRUE(ReadInto(ext, Extension(L"<vrx:Time><vrx:TimestampSync vrx:Timestamp=\"77\"/></vrx:Time>"), kExtension));
  ASSERT_TRUE(ext.GetTimestampSync(ullTimestamp, ullNTP));
  EXPECT_EQ(ullTimestamp, 77u);
  EXPECT_EQ(ullNTP, 6u);

  // Values without a table row are left out when written.
  ext.SetBatteryChargingState(static_cast<EBatteryChargingState>(7));
  // 8 is the first value past the last link type, as the table has rows 0 to 7.
  ext.m_eConnectionType = static_cast<ENetworkInterfaceType>(8);
  CEasyXML xml;
  CEasyXMLNode xn = WriteAlone(xml, ext, kExtension);
  // The element itself is still written; just the attribute without a text is missing.
  EXPECT_EQ(AttributeNames(xn.GetChildByName(L"vrx:Battery")), (std::set<std::wstring>{L"vrx:PartialPower"}));
  EXPECT_TRUE(AttributeNames(xn.GetChildByName(L"vrx:Connection")).empty());
  // A default-constructed node refers to no element, and reading from it must fail rather than
  // count as an empty record.
  CEasyXMLNode xnMissing;
  EXPECT_FALSE(ext.FromXML(xnMissing));
}

// Follows one input list through insertions, updates and removals; each step depends on the list
// left by the step before. The setters return the index of the entry, or -1 when they refuse.
TEST(CaptureDeviceStatusExtension, SettingEntriesKeepsNamesOrderedAndReportsChanges) {
  CExt ext;
  bool bChanged = false;
  // Index -1 leaves the place to the name: "b" goes to 0, then "a" takes 0 and moves "b" to 1, "c"
  // lands at 2 and "ab" at 1.
  EXPECT_EQ(ext.SetDynamicInputPortProperties(-1, L"b", 0, 0, bChanged), 0);
  EXPECT_TRUE(bChanged);
  EXPECT_EQ(ext.SetDynamicInputPortProperties(-1, L"a", 0, 0, bChanged), 0);
  EXPECT_EQ(ext.SetDynamicInputPortProperties(-1, L"c", 1, 0, bChanged), 2);
  EXPECT_EQ(ext.SetDynamicInputPortProperties(-1, L"ab", 0, 0, bChanged), 1);  // a prefix sorts first
  EXPECT_EQ(InputNames(ext), (std::vector<std::wstring>{L"a", L"ab", L"b", L"c"}));
  bChanged = false;
  // Same name and same values: the entry is found at its index and the flag stays as the caller
  // set it.
  EXPECT_EQ(ext.SetDynamicInputPortProperties(-1, L"b", 0, 0, bChanged), 2);
  EXPECT_FALSE(bChanged);
  // The index and the name agree here, so the entry is updated in place. The new default of 3 is a
  // change even though the value stays 0.
  EXPECT_EQ(ext.SetDynamicInputPortProperties(2, L"b", 0, 3, bChanged), 2);
  EXPECT_TRUE(bChanged);
  EXPECT_EQ(ext.GetNumInputPortsInAlarmState(), 2);  // b (0 vs 3) and c (1 vs 0)

  // A new name at an index in range goes there, whatever its name.
  EXPECT_EQ(ext.SetDynamicInputPortProperties(0, L"zz", 5, 5, bChanged), 0);
  // From here on the list is no longer in name order, as "zz" stands first. The later steps rely
  // on that.
  EXPECT_EQ(InputNames(ext), (std::vector<std::wstring>{L"zz", L"a", L"ab", L"b", L"c"}));
  // An index whose entry has another name: the entry found by name.
  EXPECT_EQ(ext.SetDynamicInputPortProperties(1, L"zz", 6, 6, bChanged), 0);
  // Entry 0 must now hold the 6 set through the wrong index 1, and "a" at index 1 must not have
  // been renamed.
  std::wstring wsName;
  int iValue = 0;
  int iDefault = 0;
  ASSERT_TRUE(ext.GetInputPortProperties(0, wsName, iValue, iDefault));
  EXPECT_EQ(iValue, 6);
  wsName = L"keep";
  // Five entries make 4 the last valid index. A failed read leaves the name as it was.
  EXPECT_FALSE(ext.GetInputPortProperties(5, wsName, iValue, iDefault));
  EXPECT_FALSE(ext.GetInputPortProperties(-1, wsName, iValue, iDefault));
  EXPECT_EQ(wsName, L"keep");

  // Empty names are refused by every set and remove.
  bChanged = false;
  // Index 0 is valid at this point, so the refusal comes from the empty name and not from the
  // index.
  EXPECT_EQ(ext.SetDynamicInputPortProperties(0, L"", 1, 1, bChanged), -1);
  EXPECT_EQ(ext.SetDynamicOutputPortProperties(0, L"", 1), -1);
  EXPECT_EQ(ext.SetDynamicTemperatureReading(0, L"", 1, bChanged), -1);
  EXPECT_FALSE(bChanged);
  EXPECT_EQ(ext.RemoveDynamicInputPort(0, L""), -1);
  EXPECT_EQ(ext.RemoveDynamicOutputPort(0, L""), -1);
  EXPECT_EQ(ext.RemoveDynamicTemperatureReading(0, L""), -1);

  // Removing by an index whose entry has another name removes by name.
  EXPECT_EQ(ext.RemoveDynamicInputPort(0, L"b"), 3);
  EXPECT_EQ(ext.RemoveDynamicInputPort(0, L"nothing"), -1);
  EXPECT_EQ(InputNames(ext), (std::vector<std::wstring>{L"zz", L"a", L"ab", L"c"}));
  // The search by name must work although "zz" at the front breaks the order.
  EXPECT_EQ(ext.FindInputPortByName(L"c"), 3);

  // Thermometers and output ports follow the same rules.
  bChanged = false;
  EXPECT_EQ(ext.SetDynamicTemperatureReading(-1, L"t2", 0, bChanged), 0);
  EXPECT_TRUE(bChanged);
  bChanged = false;
  // "t1" sorts ahead of "t2" and takes index 0, which moves "t2" to 1.
  EXPECT_EQ(ext.SetDynamicTemperatureReading(-1, L"t1", 20, bChanged), 0);
  EXPECT_EQ(ext.FindThermometerByName(L"t2"), 1);
  bChanged = false;
  EXPECT_EQ(ext.SetDynamicTemperatureReading(-1, L"t1", 20, bChanged), 0);
  EXPECT_FALSE(bChanged);
  EXPECT_EQ(ext.SetDynamicOutputPortProperties(-1, L"o", 3), 0);
  ASSERT_TRUE(ext.GetOutputPortProperties(0, wsName, iValue));
  EXPECT_EQ(iValue, 3);
  // Index 7 is out of range, so the port is found by its name, at 0.
  EXPECT_EQ(ext.RemoveDynamicOutputPort(7, L"o"), 0);
  EXPECT_EQ(ext.FindOutputPortByName(L"o"), -1);

  ext.Reset();
  EXPECT_TRUE(ext.m_vDynamicInputPorts.empty());
  EXPECT_TRUE(ext.m_vTemperatureReadings.empty());
}

// Reset clears the device ID, the connection type and the three lists, and leaves the other four
// parts. Callers that need a wholly fresh record must therefore build a new one.
TEST(CaptureDeviceStatusExtension, ResetKeepsBatteryGpsTimeAndStorage) {
  CExt ext = FilledExtension();
  ext.m_iDeviceID = 12;
  // One past the default, so that the value is certain to differ from what Reset stores.
  ext.m_eConnectionType = static_cast<ENetworkInterfaceType>(NIT_Unknown + 1);
  ext.SetPartialBatteryPower(0.5);
  ext.SetBatteryChargingState(static_cast<EBatteryChargingState>(BCS_UNKNOWN + 1));
  ext.m_GPS.m_bHasGlobalTime = true;
  ext.m_Time.m_bSyncValid = true;
  ext.m_Time.m_ullNTPTime = 0x1122334455667788ull;
  ext.m_Time.m_ullTimestamp = 99;
  ext.m_Storage.m_llSize = 1LL << 40;
  ext.m_Storage.m_eFunctionalState = static_cast<EStorageFunctionalState>(SFS_UNKNOWN + 1);
  ext.Reset();

  // A fresh record given the four kept parts after the reset. Comparing with it would not notice a
  // kept part that was cleared, as both sides would share the loss, so the values are also checked
  // directly.
  CExt want;
  want.m_Battery = ext.m_Battery;
  want.m_GPS = ext.m_GPS;
  want.m_Time = ext.m_Time;
  want.m_Storage = ext.m_Storage;
  EXPECT_EQ(ext.m_iDeviceID, 0);
  EXPECT_EQ(ext.m_eConnectionType, NIT_Unknown);
  EXPECT_TRUE(ext.m_vDynamicInputPorts.empty());
  EXPECT_TRUE(ext.m_vDynamicOutputPorts.empty());
  EXPECT_TRUE(ext.m_vTemperatureReadings.empty());
  EXPECT_DOUBLE_EQ(ext.GetPartialBatteryPower(), 0.5);
  EXPECT_EQ(ext.GetBatteryChargingState(), static_cast<EBatteryChargingState>(BCS_UNKNOWN + 1));
  EXPECT_TRUE(ext.IsGPSGlobalTimeSupported());
  EXPECT_EQ(ext.m_Time.m_ullNTPTime, 0x1122334455667788ull);
  EXPECT_EQ(ext.m_Storage.m_llSize, 1LL << 40);
  // Everything else reads back as a fresh record with the kept parts.
  EXPECT_EQ(N(Written(ext)), N(Written(want)));
}

// Both calls report whether the record took something from the message. The first half covers
// events, the second runs one monitor message through a series of types.
TEST(CaptureDeviceStatusExtension, MirrorsEventsAndMonitorMessages) {
  CExt ext;
  SCaptureDeviceEvent event;
  event.m_eType = SCaptureDeviceEvent::EVT_GLOBAL_TIME_SUPPORT;
  // A value other than 0 or 1 still turns support on.
  event.m_iValue = 5;
  EXPECT_TRUE(ext.ApplyEvent(event));
  EXPECT_TRUE(ext.IsGPSGlobalTimeSupported());
  // The same event again changes nothing and is answered with false.
  EXPECT_FALSE(ext.ApplyEvent(event));
  event.m_eType = SCaptureDeviceEvent::EVT_ZONE_ENTRY;
  // With 0, a record that ignored the event type would switch GPS support off, which the check
  // after the call would catch.
  event.m_iValue = 0;
  EXPECT_FALSE(ext.ApplyEvent(event));
  EXPECT_TRUE(ext.IsGPSGlobalTimeSupported());

  SMonitorMessage msg;
  // With -1 the message addresses its entry by name, so the same message can define and remove an
  // entry in each of the three lists.
  msg.m_iIndex = -1;
  msg.m_wsName = L"in";
  msg.m_iValue = 1;
  msg.m_iDefaultValue = 0;
  // The order matters: each definition comes before its removal, and a repeated one must find its
  // entry already there. Types that do not concern the lists return false.
  struct {
    int iType;
    bool bResult;
  } const aSteps[] = {
      {SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_DEFINITION, true},
      {SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_DEFINITION, false},  // nothing new
      {SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_DEFINITION, true},
      {SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING, true},
      {SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING, false},
      {SMonitorMessage::MMT_CALL_RESPONSE, false},
      {SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_REMOVED, true},
      {SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_REMOVED, true},  // unknown name: true, no change
      {SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_REMOVED, true},
      {SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING_REMOVED, true},
      {SMonitorMessage::MMT_CHANNEL_RATES_CHANGE, false},
  };
  for (auto const& step : aSteps) {
    msg.m_iType = step.iType;
    EXPECT_EQ(ext.ApplyMonitorMessage(msg), step.bResult) << step.iType;
    // Checked in mid-sequence, while both ports exist: the two lists are separate, so the same
    // name can stand at index 0 in each.
    if (step.iType == SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_DEFINITION) {
      EXPECT_EQ(ext.FindOutputPortByName(L"in"), 0);
      EXPECT_EQ(ext.FindInputPortByName(L"in"), 0);
    }
  }
  EXPECT_TRUE(ext.m_vDynamicInputPorts.empty());
  EXPECT_TRUE(ext.m_vDynamicOutputPorts.empty());
  EXPECT_TRUE(ext.m_vTemperatureReadings.empty());

  msg.m_iType = SMonitorMessage::MMT_DEVICE_TIMESTAMP_SYNC;
  msg.m_llTimestamp = 1000;
  // The message carries the NTP time as a signed number, so this value is negative there. The bits
  // are unchanged, and the record gives back the original unsigned value.
  msg.m_llNTPTime = static_cast<long long>(0xE9B3C7A180000000ULL);
  EXPECT_TRUE(ext.ApplyMonitorMessage(msg));
  uint64_t ullTimestamp = 0;
  uint64_t ullNTP = 0;
  ASSERT_TRUE(ext.GetTimestampSync(ullTimestamp, ullNTP));
  EXPECT_EQ(ullTimestamp, 1000u);
  EXPECT_EQ(ullNTP, 0xE9B3C7A180000000ULL);

  msg.m_iType = SMonitorMessage::MMT_DEVICE_STORAGE_CONDITIONS;
  msg.m_llSize = 1LL << 40;
  msg.m_eFunctionalState = SFS_FAULTY;
  EXPECT_TRUE(ext.ApplyMonitorMessage(msg));
  EXPECT_EQ(ext.m_Storage.m_llSize, 1LL << 40);
  EXPECT_EQ(ext.m_Storage.m_eFunctionalState, SFS_FAULTY);
}
