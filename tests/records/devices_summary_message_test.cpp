// The devices summary: its XML (entries as child elements, the battery and
// signal state left out when unknown), reading with the start values of new
// entries, and the entry a status builds for it.
#include <gtest/gtest.h>

#include <limits>

#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/DeviceIDsSet.h"
#include "records/DevicesSummaryMessage.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using SSummary = SDevicesSummaryMessage;

// Mixes known and unknown values so that both ways of writing appear in one device. The video
// channel indexes 0 and 2 leave a gap, which shows that the index is stored and not derived from
// the position. The input port values are given as index, value, default value, name. A battery
// power of 0.5 is exact in binary, so it can be compared with EXPECT_EQ.
SSummary::SSingleDeviceSummary SampleDevice() {
  SSummary::SSingleDeviceSummary device;
  device.m_iDeviceID = 17;
  device.m_wsName = L"Unit <17> & \"friends\"";
  device.m_vVideoChannels = {{0, L"Front", true, VIDEO_SIGNAL_DETECTED}, {2, L"Rear", false, VIDEO_SIGNAL_UNKNOWN}};
  device.m_vAudioChannels = {{0, L"Mic", true, 0}};
  device.m_vInputPorts = {{0, 1, 0, L"Door"}, {1, -1, -1, L""}};
  device.m_vOutputPorts = {{0, 0, L"Siren"}};
  device.m_dPartialBatteryPower = 0.5;
  device.m_eBatteryChargingState = BCS_CHARGING;
  return device;
}

const wchar_t kSummary[] = L"vrx:DevicesSummary";

// Lets the reading tests spell out just the device entries; the text inside may also hold elements
// the reader does not know.
std::wstring Devices(std::wstring const& wsDevices) {
  return ElementDoc(kSummary, L"", L"<vrx:CaptureDevices>" + wsDevices + L"</vrx:CaptureDevices>");
}

}  // namespace

TEST(DevicesSummaryMessage, AnEmptySummaryWritesAnEmptyDeviceList) {
  SSummary summary;
  CEasyXML xml;
  CEasyXMLNode xn = WriteAlone(xml, summary, kSummary);
  // The list element is written even when there are no devices, so a reader finds an empty list
  // and not a missing one.
  EXPECT_EQ(ChildNames(xn), (std::vector<std::wstring>{L"vrx:CaptureDevices"}));
  EXPECT_TRUE(ChildNames(xn.GetChildByName(L"vrx:CaptureDevices")).empty());
  EXPECT_EQ(summary.GetXMLMessageType(), 12);
  EXPECT_EQ(summary.GetExtraBinaryData(nullptr), 0);
}

TEST(DevicesSummaryMessage, RoundTripToIdenticalTextAndPassesXmllint) {
  SSummary summary;
  // A full device is followed by an untouched one, so the identical text at the end also covers an
  // entry that has only its start values.
  summary.m_vDevices = {SampleDevice(), SSummary::SSingleDeviceSummary()};
  std::wstring wsFirst = Written(summary);
  CEasyXML xml;
  CEasyXMLNode xnDevice = Parse(xml, wsFirst)
                              .GetChildByName(L"vrx:DevicesSummary")
                              .GetChildByName(L"vrx:CaptureDevices")
                              .GetChildByName(L"vrx:CaptureDevice");
  EXPECT_EQ(XmlLint(xml), 0) << N(wsFirst);
  EXPECT_EQ(ChildNames(xnDevice), (std::vector<std::wstring>{L"vrx:Name", L"vrx:VideoChannels", L"vrx:AudioChannels",
                                                              L"vrx:InputPorts", L"vrx:OutputPorts", L"vrx:Battery"}));
  CEasyXMLNode xnVideo = xnDevice.GetChildByName(L"vrx:VideoChannels").GetChildByName(L"vrx:VideoChannel");
  EXPECT_EQ(ChildNames(xnVideo), (std::vector<std::wstring>{L"vrx:Index", L"vrx:Name", L"vrx:Streaming"}));
  std::wstring ws;
  EXPECT_TRUE(xnVideo.GetAttributeValue(L"vrx:SignalState", ws));
  EXPECT_EQ(ws, L"Detected");
  EXPECT_TRUE(AttributeNames(xnVideo.GetNextSibling()).empty());  // state 0: no attribute
  EXPECT_EQ(ChildNames(xnDevice.GetChildByName(L"vrx:InputPorts").GetChildByName(L"vrx:InputPort")),
            (std::vector<std::wstring>{L"vrx:Index", L"vrx:Name", L"vrx:Value", L"vrx:DefaultValue"}));
  CEasyXMLNode xnBattery = xnDevice.GetChildByName(L"vrx:Battery");
  EXPECT_TRUE(xnBattery.GetAttributeValue(L"vrx:PartialPower", ws));
  EXPECT_EQ(ws, L"0.5");
  EXPECT_TRUE(xnBattery.GetAttributeValue(L"vrx:ChargingState", ws));
  EXPECT_EQ(ws, L"Charging");

  SSummary back;
  // Three entries are put in beforehand to show that reading replaces the list. Appending would
  // give five devices, not two.
  back.m_vDevices.resize(3);
  ASSERT_TRUE(ReadInto(back, wsFirst, kSummary));
  ASSERT_EQ(back.m_vDevices.size(), 2u);
  SSummary::SSingleDeviceSummary const& d = back.m_vDevices[0];
  EXPECT_EQ(d.m_iDeviceID, 17);
  EXPECT_EQ(d.m_wsName, SampleDevice().m_wsName);
  ASSERT_EQ(d.m_vVideoChannels.size(), 2u);
  EXPECT_EQ(d.m_vVideoChannels[1].m_iIndex, 2);
  EXPECT_EQ(d.m_vVideoChannels[0].m_iSignalState, VIDEO_SIGNAL_DETECTED);
  EXPECT_TRUE(d.m_vAudioChannels[0].m_bStreaming);
  EXPECT_EQ(d.m_vInputPorts[0].m_iValue, 1);
  EXPECT_EQ(d.m_vInputPorts[0].m_iDefaultValue, 0);
  EXPECT_EQ(d.m_vOutputPorts[0].m_wsName, L"Siren");
  EXPECT_EQ(d.m_dPartialBatteryPower, 0.5);
  EXPECT_EQ(d.m_eBatteryChargingState, BCS_CHARGING);
  // Writing the record that was read must give the first text again, which also covers the fields
  // not compared one by one above.
  EXPECT_EQ(Written(back), wsFirst);
}

TEST(DevicesSummaryMessage, UnknownBatteryValuesAreLeftOut) {
  // Each row gives a power, a charging state and the attributes expected for them. Any negative
  // power counts as unknown, not only -1, and so does NaN, while 0.0 is a real reading and is
  // written. State 0 is unknown and state 9 has no text, so both are left out. The two attributes
  // are decided separately: with -0.5 and state 3 only the charging state appears.
  struct {
    double dPower;
    int iState;
    std::set<std::wstring> setAttributes;
  } const aCases[] = {
      {-1.0, 0, {}},
      {0.0, 1, {L"vrx:PartialPower", L"vrx:ChargingState"}},
      {-0.5, 3, {L"vrx:ChargingState"}},
      {0.25, 9, {L"vrx:PartialPower"}},
      {std::numeric_limits<double>::quiet_NaN(), 0, {}},
  };
  for (auto const& c : aCases) {
    SSummary summary;
    summary.m_vDevices.resize(1);
    summary.m_vDevices[0].m_dPartialBatteryPower = c.dPower;
    summary.m_vDevices[0].m_eBatteryChargingState = static_cast<EBatteryChargingState>(c.iState);
    CEasyXML xml;
    CEasyXMLNode xnBattery = WriteAlone(xml, summary, kSummary)
                                 .GetChildByName(L"vrx:CaptureDevices")
                                 .GetChildByName(L"vrx:CaptureDevice")
                                 .GetChildByName(L"vrx:Battery");
    // The battery element itself is always expected, even when neither attribute is written.
    ASSERT_TRUE(xnBattery.IsValid());
    EXPECT_EQ(AttributeNames(xnBattery), c.setAttributes) << c.dPower << " " << c.iState;
  }
}

TEST(DevicesSummaryMessage, ReadingStartsEachEntryFromItsNewValues) {
  SSummary summary;
  // The summary already holds a complete device, so any name, port or battery value left over from
  // it would show up in the checks below.
  summary.m_vDevices = {SampleDevice()};
  ASSERT_TRUE(ReadInto(summary,
                       Devices(L"<vrx:CaptureDevice><vrx:VideoChannels><vrx:VideoChannel vrx:SignalState=\"detected\">"
                               L"<vrx:Name>only</vrx:Name></vrx:VideoChannel><vrx:Other/></vrx:VideoChannels>"
                               L"<vrx:InputPorts><vrx:InputPort><vrx:Name>p</vrx:Name></vrx:InputPort></vrx:InputPorts>"
                               L"<vrx:Battery vrx:PartialPower=\"inf\" vrx:ChargingState=\"Full\"/>"
                               L"</vrx:CaptureDevice><vrx:Unrelated/><vrx:CaptureDevice vrx:DeviceID=\"9\"/>"),
                       kSummary));
  // The unrelated element between the two devices is skipped and makes no entry. The same holds
  // for the unknown element among the video channels, where one channel is expected.
  ASSERT_EQ(summary.m_vDevices.size(), 2u);
  SSummary::SSingleDeviceSummary const& first = summary.m_vDevices[0];
  // A missing device ID reads as 0, whereas the indexes and port values below start at -1, so a
  // real index of 0 can be told from one that was not given.
  EXPECT_EQ(first.m_iDeviceID, 0);
  EXPECT_TRUE(first.m_wsName.empty());
  ASSERT_EQ(first.m_vVideoChannels.size(), 1u);
  EXPECT_EQ(first.m_vVideoChannels[0].m_iIndex, -1);
  EXPECT_EQ(first.m_vVideoChannels[0].m_wsName, L"only");
  EXPECT_FALSE(first.m_vVideoChannels[0].m_bStreaming);
  // The text is "detected" in lower case, which does not match the written form "Detected", so the
  // state stays 0.
  EXPECT_EQ(first.m_vVideoChannels[0].m_iSignalState, 0);
  ASSERT_EQ(first.m_vInputPorts.size(), 1u);
  EXPECT_EQ(first.m_vInputPorts[0].m_iIndex, -1);
  EXPECT_EQ(first.m_vInputPorts[0].m_iValue, -1);
  EXPECT_EQ(first.m_vInputPorts[0].m_iDefaultValue, -1);
  EXPECT_TRUE(first.m_vAudioChannels.empty());
  EXPECT_EQ(first.m_dPartialBatteryPower, -1.0);  // infinite: not taken
  // The rejected power does not stop the reading of the element: the charging state beside it is
  // still taken.
  EXPECT_EQ(first.m_eBatteryChargingState, BCS_FULL);
  EXPECT_EQ(summary.m_vDevices[1].m_iDeviceID, 9);
  EXPECT_EQ(summary.m_vDevices[1].m_dPartialBatteryPower, -1.0);
  EXPECT_EQ(summary.m_vDevices[1].m_eBatteryChargingState, BCS_UNKNOWN);

  // A summary element without its device list reads as no devices.
  ASSERT_TRUE(ReadInto(summary, Doc(L"<vrx:DevicesSummary/>"), kSummary));
  EXPECT_TRUE(summary.m_vDevices.empty());
  CEasyXMLNode xnMissing;
  // A node that refers to no element gives false, unlike the empty summary element above, which
  // reads successfully as no devices.
  EXPECT_FALSE(summary.FromXML(xnMissing));
}

TEST(DevicesSummaryMessage, AStatusListsItsEnabledChannelsAndConfiguredInputPorts) {
  CCaptureDeviceStatus status;
  status.m_iDeviceID = 3;
  status.m_wsName = L"Car";
  status.m_vVideoChannels.resize(3);
  status.m_vVideoChannels[1].m_bEnabled = false;
  status.m_vVideoChannels[2].m_eSignalState = VIDEO_SIGNAL_MISSING;
  status.m_vAudioChannels.resize(1);
  // The status has three input ports but the configuration below only two, and just the configured
  // ones are to be listed.
  status.m_vInputPorts.resize(3);
  CCaptureDeviceConfiguration config;
  config.m_vInPorts.resize(2);
  config.m_vInPorts[1].m_iDefaultValue = 1;
  CCaptureDeviceStatusExtension extension;
  extension.SetPartialBatteryPower(0.9);
  extension.SetBatteryChargingState(BCS_FULL);
  SSummary summary;
  status.AddDeviceSummary(config, extension, summary);

  CEasyXML xml;
  CEasyXMLNode xnDevice =
      WriteAlone(xml, summary, kSummary).GetChildByName(L"vrx:CaptureDevices").GetChildByName(L"vrx:CaptureDevice");
  std::vector<int> vIndexes;
  for (CEasyXMLNode xn = xnDevice.GetChildByName(L"vrx:VideoChannels").GetFirstChild(); xn.IsValid();
       xn = xn.GetNextSibling()) {
    // Starts at -1 so that a channel without a readable index shows up in the comparison and is
    // not taken for channel 0.
    int iIndex = -1;
    xn.GetChildByName(L"vrx:Index").GetTextValue(iIndex);
    vIndexes.push_back(iIndex);
  }
  // Channel 1 is disabled and left out, and the others keep their own numbers; they are not
  // renumbered to 0 and 1. The channel with a missing signal is still enabled and therefore
  // listed.
  EXPECT_EQ(vIndexes, (std::vector<int>{0, 2}));
  EXPECT_EQ(ChildNames(xnDevice.GetChildByName(L"vrx:InputPorts")).size(), 2u);
  std::wstring ws;
  xnDevice.GetChildByName(L"vrx:Battery").GetAttributeValue(L"vrx:ChargingState", ws);
  EXPECT_EQ(ws, L"Full");
  EXPECT_EQ(XmlLint(xml), 0);
}

TEST(DevicesSummaryMessage, DeviceIDsSetGivesItsIDsInAscendingOrder) {
  CDeviceIDsSet ids;
  // An empty set answers 0 instead of failing, so 0 cannot be told from a stored ID of 0.
  EXPECT_EQ(ids.First(), 0);
  EXPECT_EQ(ids.GetAndRemoveFirst(), 0);
  ids.insert(7);
  ids.insert(3);
  ids.insert(9);
  ids.insert(3);
  EXPECT_EQ(ids.First(), 3);
  EXPECT_FALSE(ids.Find(4));
  EXPECT_TRUE(ids.Find(9));
  std::vector<int> vTaken;
  // Four are taken from three stored IDs, since the second 3 was not kept as a separate entry. The
  // last call meets the empty set and gives the 0.
  for (int i = 0; i < 4; ++i) vTaken.push_back(ids.GetAndRemoveFirst());
  EXPECT_EQ(vTaken, (std::vector<int>{3, 7, 9, 0}));
  EXPECT_TRUE(ids.empty());
}
