// The wireless-sensor devices map and devices on a scheduler driven by a
// hand clock: property storage and lists, time-outs, the coordinator's
// pings, address moves, ports made from properties, signal probes, the UART
// pacing and setting an output port by name.
#include <gtest/gtest.h>

#include "core/Scheduler.h"
#include "support/core/hand_clock.h"
#include "support/core/recording_xml_logger.h"
#include "support/transport/fake_connection.h"
#include "tests/sensors/wireless/wireless_rig.h"

using namespace wstest;
using namespace wsensor;

namespace {

// The hand clock counts microseconds, so 300 * kSecond - 1 stops one tick short of five minutes.
constexpr long long kSecond = 1000000;

// Members are built top down and destroyed bottom up, so the map, declared last, goes first, while
// the scheduler, sender, ports and logger it points to are still there. Keep the map last when
// adding a member.
struct SMapRig {
  vrxtest::CHandClock clock;
  // The scheduler holds the address of the clock, which therefore has to be declared above it.
  CStickyPtr<CScheduler> pScheduler{new AutoDeleteThreadObjectImpl<CScheduler>(&clock)};
  CRecordingSender sender;
  std::shared_ptr<CRecordingPorts> pPorts = std::make_shared<CRecordingPorts>();
  vrxtest::CRecordingXMLLogger logger{IBaseLogger::Status};
  CWSDevicesMap map;

  SMapRig() {
    map.SetWiredSender(&sender);
    map.SetScheduler(pScheduler.Get());
    map.SetPorts(pPorts);
    map.SetLogger(&logger);
  }
  // A destructor body runs before any member is destroyed, so the map lets go of its scheduler
  // entries and ports while the objects behind them still exist.
  ~SMapRig() { map.ReleaseResources(); }
  void Report(int iAddress, int iCode, const TBytes& vData) { ReportFrom(map, iAddress, iCode, vData); }
  // A list report of (id, value) items.
  void ReportList(int iAddress, const std::vector<std::pair<int, TBytes>>& vItems) {
    Report(iAddress, WSP_LIST, PropertyList(vItems));
  }
  // The clock jumps the whole way first and a single Poll follows. Tests that count periodic sends
  // therefore step one period at a time, and Advance(0) runs what is already due.
  void Advance(long long llMicroseconds) {
    clock.Advance(llMicroseconds);
    (void)pScheduler->Poll();
  }
  // The device pointer is compared with null while the scope is alive and never leaves this
  // method, so callers need no scope of their own.
  bool Has(int iAddress) {
    CStickyScope scope;
    return map.GetDevice(static_cast<uint16_t>(iAddress), scope) != nullptr;
  }
  // A result of zero or less gives an empty string, so a search in it finds nothing instead of
  // reading an unfilled buffer.
  std::string Queue() {
    char sz[4096];
    const int n = pScheduler->PrintQueue(sz, sizeof sz);
    return std::string(sz, static_cast<size_t>(n > 0 ? n : 0));
  }
};

// A list is a run of items, each a length byte, an id byte and that many value bytes. 02 10 34 12
// is therefore two bytes for id 16, read low byte first as 0x1234.
TEST(WSDevicePropsMap, StoresValuesAndListsAsReported) {
  // In the last case the item 05 16 claims five bytes for id 22 and two are left. Nothing of it is
  // stored, so the expected length is 0, while the item before it has already been taken.
  struct SCase {
    const char* szName;
    int iCode;
    TBytes vData;
    int iID;
    int iLength;       // stored length of iID afterwards
    unsigned uUInt16;  // GetUInt16(iID, 0xBEEF)
  } kCases[] = {
      {"a 2-byte flag word", 16, {0x34, 0x12}, 16, 2, 0x1234},
      {"a 3-byte flag word is kept, its 16-bit read gives the default", 16, {1, 2, 3}, 16, 3, 0xBEEF},
      {"a list: 16 from 02 10 34 12", 20, {0x02, 0x10, 0x34, 0x12, 0x01, 0x0F, 0x41}, 16, 2, 0x1234},
      {"a list: 15 from 01 0F 41", 20, {0x02, 0x10, 0x34, 0x12, 0x01, 0x0F, 0x41}, 15, 1, 0xBEEF},
      {"a list whose last item runs past the end stops there", 20, {0x01, 0x0F, 0x41, 0x05, 0x16, 1, 2}, 22, 0, 0xBEEF},
  };
  for (const SCase& c : kCases) {
    // A map of its own for each case keeps a value stored by one from answering for the next.
    CWSDevicePropsMap props;
    CPropChangesVector changes;
    props.SetValue(c.iCode, static_cast<int>(c.vData.size()), c.vData.data(), changes);
    TBytes v;
    EXPECT_EQ(props.GetValue(c.iID, v), c.iLength) << c.szName;
    // The 16-bit read wants exactly two stored bytes. The 3-byte word, the 1-byte item and the
    // missing id 22 all give the default 0xBEEF.
    EXPECT_EQ(props.GetUInt16(c.iID, 0xBEEF), c.uUInt16) << c.szName;
  }
  CWSDevicePropsMap props;
  CPropChangesVector changes;
  const TBytes vList = {0x02, 0x10, 0x34, 0x12, 0x01, 0x0F, 0x41};
  props.SetValue(20, 7, vList.data(), changes);
  std::string s;
  EXPECT_TRUE(props.GetString(15, s));
  EXPECT_EQ(s, "A");
  ASSERT_EQ(changes.m_vEntries.size(), 2u);
  // On the first report there is nothing to replace, so the entry carries no old value.
  EXPECT_FALSE(changes.m_vEntries[0].m_bHasOld);
  // Every report is a change, also an unchanged value.
  changes.ClearDeallocateOld();
  props.SetValue(20, 7, vList.data(), changes);
  ASSERT_EQ(changes.m_vEntries.size(), 2u);
  EXPECT_TRUE(changes.m_vEntries[0].m_bHasOld);
  EXPECT_EQ(changes.m_vEntries[0].m_vOld, changes.m_vEntries[0].m_vNew);
}

// The identifier is property 14. The first one sets the mark and leaves word 16 stored, the same
// one again changes nothing, and a different one makes the map drop what it held before the new
// identifier goes in.
TEST(WSDevicePropsMap, ANewHardwareIdentifierExpiresEverythingElse) {
  CWSDevicePropsMap props;
  CPropChangesVector changes;
  const TBytes vID1 = {1, 2, 3, 4}, vID2 = {9, 9, 9, 9}, vWord = {0x00, 0x04};
  props.SetValue(16, 2, vWord.data(), changes);
  props.SetValue(14, 4, vID1.data(), changes);
  EXPECT_TRUE(props.IsHardwareIDMarked());
  // Both marks are cleared by hand, so that what is seen below comes from the reports that follow
  // and not from the first identifier.
  props.ClearHardwareIDMark();
  props.ClearMissingPropertiesMark();
  props.SetValue(14, 4, vID1.data(), changes);
  EXPECT_FALSE(props.IsHardwareIDMarked()) << "the same identifier again is no news";
  // Emptying the list here makes the three entries counted below those of the second identifier
  // alone.
  changes.ClearDeallocateOld();
  props.SetValue(14, 4, vID2.data(), changes);
  EXPECT_TRUE(props.IsHardwareIDMarked());
  EXPECT_TRUE(props.IsMissingPropertiesMarked());
  EXPECT_FALSE(props.HasValue(16));
  // Expiry of 14 and 16 (old values, no new), then the new 14.
  ASSERT_EQ(changes.m_vEntries.size(), 3u);
  // The expiries come in order of id: entry 0 is 14, entry 1 is 16, and the new 14 follows them as
  // entry 2. That last entry has no old value, because the expiry has already removed it.
  EXPECT_EQ(changes.m_vEntries[1].m_iID, 16);
  EXPECT_FALSE(changes.m_vEntries[1].m_bHasNew);
  EXPECT_EQ(changes.m_vEntries[2].m_vNew, vID2);
  EXPECT_FALSE(changes.m_vEntries[2].m_bHasOld);
  uint8_t aucIDs[40];
  // Just 14 is stored now. The list gives 32 ids where the buffer has room for 40, so it is not
  // the buffer that ends it.
  EXPECT_EQ(props.GetMissingVarsList(aucIDs, 40), 32);
}

// The device has not reported a presence period, so the time-out is the 300 seconds used without
// one.
TEST(WSDevicesMap, AFirstFrameMakesADeviceTimedOutAfter300SecondsAndQuestioned) {
  SMapRig rig;
  rig.Report(0x0012, WSP_RSSI, {0xA6});
  ASSERT_TRUE(rig.Has(0x0012));
  // The log shows the address in decimal, 0x0012 as 18. at(0) throws when no such entry exists,
  // which fails the test instead of reading past the vector.
  EXPECT_EQ(rig.logger.Find("New wireless sensor device").at(0).Param("Address"), "18");
  auto vFrames = rig.sender.Frames();
  ASSERT_EQ(vFrames.size(), 1u);
  EXPECT_EQ(vFrames[0].iType, WMT_QUERY);
  EXPECT_EQ(vFrames[0].iCode, WSP_LIST);
  EXPECT_EQ(vFrames[0].iAddress, 0x0012);
  // The payload of a list query is the ids asked for, a byte each. The device has reported nothing
  // but its signal, so the query starts with ids 1 to 5.
  EXPECT_EQ(vFrames[0].vData, (TBytes{1, 2, 3, 4, 5}));
  EXPECT_NE(rig.Queue().find("device network timeout"), std::string::npos) << rig.Queue();
  // One microsecond before the limit the device must still be there; the next step lands exactly
  // on it.
  rig.Advance(300 * kSecond - 1);
  EXPECT_TRUE(rig.Has(0x0012));
  rig.Advance(1);
  EXPECT_FALSE(rig.Has(0x0012));
  EXPECT_EQ(rig.logger.Find("Wireless Sensor Device Timeout").at(0).Param("Timeout (seconds)"), "300");
  EXPECT_EQ(rig.logger.Count("Removed Wireless Sensor Device"), 1);
}

// The time-out is three times the presence period in property 5: 3 x 20 = 60 seconds. It counts
// from the last report and not from the first.
TEST(WSDevicesMap, ADeviceWithAPresencePeriodOf20TimesOutAfter60SecondsWithItsPorts) {
  SMapRig rig;
  // In word 16, bit 0x0400 connects output 1 and bit 0x0080 is its value. Property 21 names that
  // output, and property 15 names the device itself.
  rig.ReportList(0x0012, {{5, U16(20)}, {15, Text("Gate", 32)}, {21, Text("Door", 16)}, {16, U16(0x0400 | 0x0080)}});
  EXPECT_EQ(rig.pPorts->PresentText(), "out Door=1");
  rig.Advance(59 * kSecond);
  rig.Report(0x0012, WSP_RSSI, {0xA6});  // pushes the time-out back
  rig.Advance(59 * kSecond);
  // 118 seconds have passed since the first report and 59 since the last, so the device is still
  // inside its 60.
  EXPECT_TRUE(rig.Has(0x0012));
  rig.Advance(1 * kSecond);
  EXPECT_FALSE(rig.Has(0x0012));
  EXPECT_EQ(rig.pPorts->PresentText(), "");
}

// Address 0 is the coordinator. It has a ping entry in the queue where other devices have a
// time-out entry, so silence does not remove it.
TEST(WSDevicesMap, TheCoordinatorIsPingedInsteadOfTimedOut) {
  SMapRig rig;
  rig.Report(0, WSP_SHORT_ADDRESS, U16(0));
  EXPECT_EQ(rig.sender.Count(WMT_ECHO_REQUEST, 0), 1) << "pinged at once";
  EXPECT_NE(rig.Queue().find("usb ping time"), std::string::npos) << rig.Queue();
  EXPECT_EQ(rig.Queue().find("device network timeout"), std::string::npos) << rig.Queue();
  // Without a reported USB time-out the ping period is 30 seconds.
  rig.Advance(30 * kSecond - 1);
  EXPECT_EQ(rig.sender.Count(WMT_ECHO_REQUEST, 0), 1);
  rig.Advance(1);
  EXPECT_EQ(rig.sender.Count(WMT_ECHO_REQUEST, 0), 2);
  // A USB time-out of 40 s: a ping at once and every 20 s.
  rig.Report(0, 33, U16(40));
  EXPECT_EQ(rig.sender.Count(WMT_ECHO_REQUEST, 0), 3);
  // Half of the reported 40 seconds is the new period, so a ping goes out well before the time-out
  // could run down.
  rig.Advance(20 * kSecond);
  EXPECT_EQ(rig.sender.Count(WMT_ECHO_REQUEST, 0), 4);
  // This is as long as a silent device of another address would last, and no reply has come to any
  // ping.
  rig.Advance(300 * kSecond);
  EXPECT_TRUE(rig.Has(0));
  for (auto& f : rig.sender.Frames()) EXPECT_EQ(f.iAddress, 0);
}

// The report arrives under the old address and carries the new one as its value. The device is
// then found under the new address alone.
TEST(WSDevicesMap, AReportOfPropertyThreeMovesTheDeviceUnlessTheAddressIsTaken) {
  SMapRig rig;
  rig.Report(0x0012, WSP_RSSI, {0xA6});
  rig.Report(0x0012, WSP_SHORT_ADDRESS, U16(0x0034));
  EXPECT_FALSE(rig.Has(0x0012));
  ASSERT_TRUE(rig.Has(0x0034));
  // The time-out still pending for 0x0012 finds nobody there.
  rig.Advance(300 * kSecond);
  auto vTimeouts = rig.logger.Find("Wireless Sensor Device Timeout");
  // At least one entry and not exactly one, since the moved device may reach a time-out of its own
  // in the same 300 seconds.
  ASSERT_GE(vTimeouts.size(), 1u);
  EXPECT_EQ(vTimeouts[0].Param("Address"), "18");
  // The entry has no "Timeout (seconds)" parameter, which is what tells a time-out that found no
  // device from one that removed it.
  EXPECT_EQ(vTimeouts[0].ParamNames(), "Address");
  // A move onto a taken address: nothing moves.
  SMapRig rig2;
  rig2.Report(0x0012, WSP_RSSI, {0xA6});
  rig2.Report(0x0034, WSP_RSSI, {0xA6});
  rig2.Report(0x0012, WSP_SHORT_ADDRESS, U16(0x0034));
  EXPECT_TRUE(rig2.Has(0x0012));
  EXPECT_TRUE(rig2.Has(0x0034));
  EXPECT_EQ(rig2.map.GetNumDevices(), 2);
}

// Both reports carry the identifier 1, 2, 3, 4, so the second address is taken as the same sensor
// and the entry at 0x0012 goes.
TEST(WSDevicesMap, ASensorRejoiningWithItsHardwareIdentifierReplacesItsOldEntry) {
  SMapRig rig;
  rig.Report(0x0012, 14, {1, 2, 3, 4});
  rig.Report(0x0056, 14, {1, 2, 3, 4});
  EXPECT_FALSE(rig.Has(0x0012));
  EXPECT_TRUE(rig.Has(0x0056));
}

TEST(WSDevicesMap, PortsFollowTheFlagWordsNamesAndInputStates) {
  SMapRig rig;
  // The steps build on each other, as one device keeps its values from step to step. Word 16 uses
  // 0x0400 for output 1 connected, 0x0080 for its value, 0x1000 for input 1 connected, 0x4000 for
  // normally closed and 0x0010 for the accelerometer running. Property 26 holds the input states:
  // its first report, 0x0001, is just a starting point and leaves Pir at 0. The 0x0000 after it
  // leaves 0 as well, and the next 0x0001, a change from a known state, sets it to 1.
  struct SStep {
    const char* szWhat;
    std::vector<std::pair<int, TBytes>> vItems;
    const char* szPorts;
  } kSteps[] = {
      {"names first: no port yet", {{15, Text("Gate", 32)}, {21, Text("Door", 16)}, {23, Text("Pir", 16)}}, ""},
      {"output 1 connected, set", {{16, U16(0x0400 | 0x0080)}}, "out Door=1"},
      {"output 1 renamed Gate", {{21, Text("Gate", 16)}}, "out Gate=1"},
      {"output 1 cleared", {{16, U16(0x0400)}}, "out Gate=0"},
      {"input 1 connected, normally open, closed now", {{16, U16(0x0400 | 0x1000)}}, "in Pir=0/1 out Gate=0"},
      {"first report of the input states sets nothing", {{26, U16(0x0001)}}, "in Pir=0/1 out Gate=0"},
      {"input 1 opens", {{26, U16(0x0000)}}, "in Pir=0/1 out Gate=0"},
      {"input 1 opens for real", {{26, U16(0x0001)}}, "in Pir=1/1 out Gate=0"},
      {"accelerometer running", {{16, U16(0x0400 | 0x1000 | 0x0010)}},
       "in Gate-Accelerometer=0/0 in Pir=1/1 out Gate=0"},
      {"normally closed input 1 is in alarm open", {{16, U16(0x0400 | 0x1000 | 0x0010 | 0x4000)}},
       "in Gate-Accelerometer=0/0 in Pir=1/0 out Gate=0"},
      {"output and input disconnected", {{16, U16(0x0010)}}, "in Gate-Accelerometer=0/0"},
  };
  for (const SStep& step : kSteps) {
    rig.ReportList(0x0012, step.vItems);
    EXPECT_EQ(rig.pPorts->PresentText(), step.szPorts) << step.szWhat;
  }
  // The same values reported again move no port.
  rig.ReportList(0x0012, {{16, U16(0x0400 | 0x1000 | 0x0010)}});
  // The step above brought the device back to these values, so calls made after this count can
  // come from repeated reports alone.
  const int iCalls = rig.pPorts->Calls();
  rig.ReportList(0x0012, {{15, Text("Gate", 32)}, {21, Text("Gate", 16)}, {23, Text("Pir", 16)},
                          {16, U16(0x0400 | 0x1000 | 0x0010)}, {26, U16(0x0001)}});
  // Counting calls catches what the text cannot: a port set again to the value it has would read
  // the same.
  EXPECT_EQ(rig.pPorts->Calls(), iCalls) << rig.pPorts->PresentText();
}

// Bit 0x0200 of word 29 turns the alarm on and property 42 is its threshold, here -80. While it is
// on, the signal is asked for every 15 seconds, and the port shows whether the answer lies below
// the threshold.
TEST(WSDevicesMap, TheLowSignalAlarmProbesTheSignalAndRaisesItsPort) {
  SMapRig rig;
  rig.ReportList(0x0012, {{5, U16(20)}, {15, Text("Gate", 32)}, {42, {static_cast<uint8_t>(-80)}}});
  // Frames sent while the device was being learnt are dropped, so the counts below start from
  // zero.
  rig.sender.Clear();
  rig.ReportList(0x0012, {{29, U16(0x0200)}});
  // No signal has been measured yet, so the port appears with value 0.
  EXPECT_EQ(rig.pPorts->PresentText(), "in Gate-Low-Signal=0/0");
  rig.Advance(15 * kSecond - 1);
  EXPECT_EQ(rig.sender.Count(WMT_QUERY, WSP_RSSI), 0);
  rig.Advance(1);
  EXPECT_EQ(rig.sender.Count(WMT_QUERY, WSP_RSSI), 1);
  // -90 is below -80 and raises the port; the -70 reported later is above it and lowers the port
  // again.
  rig.Report(0x0012, WSP_RSSI, {static_cast<uint8_t>(-90)});
  EXPECT_EQ(rig.pPorts->PresentText(), "in Gate-Low-Signal=1/0");
  rig.Advance(15 * kSecond);
  EXPECT_EQ(rig.sender.Count(WMT_QUERY, WSP_RSSI), 2);
  rig.Report(0x0012, WSP_RSSI, {static_cast<uint8_t>(-70)});
  EXPECT_EQ(rig.pPorts->PresentText(), "in Gate-Low-Signal=0/0");
  rig.ReportList(0x0012, {{29, U16(0)}});
  EXPECT_EQ(rig.pPorts->PresentText(), "");
  // The step ends one microsecond before the time-out of 3 x 20 seconds. The device is still
  // listed, so the missing probes are due to the alarm bit and not to the device having gone.
  rig.Advance(60 * kSecond - 1);
  EXPECT_EQ(rig.sender.Count(WMT_QUERY, WSP_RSSI), 2) << "the probe stopped with the alarm";
}

TEST(WSDevicesMap, APortIsNeverSetUnderANameTheFrameExpired) {
  // A new hardware identifier in the middle of a list expires the name;
  // the alarm bit and the signal that follow it find no name to set the
  // port under (one set under the expired name would never go).
  SMapRig rig;
  rig.ReportList(0x0012, {{15, Text("Yard", 32)}, {29, U16(0x0200)}, {14, {1}}, {14, {2}}, {29, U16(0x0200)},
                          {41, {static_cast<uint8_t>(-90)}}, {42, {static_cast<uint8_t>(-80)}}});
  EXPECT_EQ(rig.pPorts->PresentText(), "");
  rig.ReportList(0x0012, {{15, Text("Yard", 32)}});
  // The alarm bit, the signal -90 and the threshold -80 were kept from the earlier list, so the
  // name alone is enough to set the port, and at once to 1.
  EXPECT_EQ(rig.pPorts->PresentText(), "in Yard-Low-Signal=1/0");
  rig.map.Clear();
  EXPECT_EQ(rig.pPorts->PresentText(), "");
}

// The map looks for the name among the outputs its devices have reported and sends the whole flag
// word with one bit changed.
TEST(WSDevicesMap, SetPortValueSetsTheNamedOutputsBitOrFindsNobody) {
  SMapRig rig;
  rig.ReportList(0x0012, {{15, Text("Gate", 32)}, {21, Text("Door", 16)}, {22, Text("Lamp", 16)},
                          {16, U16(0x0C00 | 0x0080)}});
  rig.sender.Clear();
  EXPECT_FALSE(rig.map.SetPortValue(L"Nothing", 1));
  // The name begins with "Door" but has 21 characters, more than the 16 bytes a port name holds.
  // It must not match by its beginning.
  EXPECT_FALSE(rig.map.SetPortValue(L"Door-and-more-than-16", 1));
  EXPECT_TRUE(rig.sender.Frames().empty());
  // The words are worked out from the reported 0x0C80 and not from the previous case. Lamp adds
  // 0x0100; Door to 0 then gives 0x0C00 without Lamp's bit, since the device never reported that
  // change. A value of 5 counts as set, like 1.
  struct SCase {
    const wchar_t* wszName;
    int iValue;
    unsigned uWord;
  } kCases[] = {{L"Lamp", 1, 0x0C00 | 0x0080 | 0x0100}, {L"Door", 0, 0x0C00}, {L"Door", 5, 0x0C00 | 0x0080}};
  for (const SCase& c : kCases) {
    rig.sender.Clear();
    EXPECT_TRUE(rig.map.SetPortValue(c.wszName, c.iValue));
    auto vFrames = rig.sender.Frames();
    ASSERT_EQ(vFrames.size(), 1u);
    EXPECT_EQ(vFrames[0].iType, WMT_SET);
    EXPECT_EQ(vFrames[0].iCode, WSP_FLAGS1);
    EXPECT_EQ(vFrames[0].iAddress, 0x0012);
    EXPECT_EQ(vFrames[0].vData, U16(c.uWord));
  }
}

// A full block of 96 bytes takes 96 x 8 bits at 9600 baud, which is 80 ms. A shorter one waits for
// more bytes before it is sent.
TEST(WSDevicesMap, UARTBlocksArePacedForTheBaudRate) {
  SMapRig rig;
  rig.ReportList(0x0012, {{12, U16(0)}});  // 9600 baud
  // The scope stays open to the end of the test, for as long as pDevice and its ring are used.
  CStickyScope scope;
  CWSDevice* pDevice = rig.map.GetDevice(0x0012, scope);
  ASSERT_NE(pDevice, nullptr);
  rig.sender.Clear();
  CSafeStreamBuffer* pRing = pDevice->GetOrAddUARTStreamBufferToSensor();
  TBytes v(10, 'x');
  ASSERT_EQ(pRing->Write(v.data(), 10), 10);
  pDevice->ScheduleSendNextUARTBlockToSensor(true);
  // Ten bytes are 86 short of a block, and 86 x 8 bits at 9600 baud take 71666 microseconds. That
  // is the wait before the short block goes out.
  rig.Advance(71666 - 1);
  EXPECT_EQ(rig.sender.Count(WMT_SET, WSP_UART_DATA), 0);
  rig.Advance(1);
  ASSERT_EQ(rig.sender.Count(WMT_SET, WSP_UART_DATA), 1);
  EXPECT_EQ(rig.sender.Frames()[0].vData, v);
  // 200 bytes: 96 at once, 96 after 80 ms, 8 after 80 ms more.
  rig.sender.Clear();
  TBytes v200(200);
  // The values 0 to 199 differ, so a lost, repeated or misplaced byte shows in the comparison.
  for (size_t i = 0; i < v200.size(); ++i) v200[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(pRing->Write(v200.data(), 200), 200);
  pDevice->ScheduleSendNextUARTBlockToSensor(true);
  // With a full block in the ring there is no wait, so the first send is due without moving the
  // clock.
  rig.Advance(0);
  EXPECT_EQ(rig.sender.Count(WMT_SET, WSP_UART_DATA), 1);
  rig.Advance(80000 - 1);
  EXPECT_EQ(rig.sender.Count(WMT_SET, WSP_UART_DATA), 1);
  // This microsecond completes the first 80 ms. The next period is a step of its own because one
  // Advance polls once.
  rig.Advance(1);
  rig.Advance(80000);
  auto vFrames = rig.sender.Frames();
  // 96 + 96 + 8 make the 200 bytes, the last block being what was left over.
  ASSERT_EQ(vFrames.size(), 3u);
  TBytes vAll;
  for (auto& f : vFrames) {
    EXPECT_LE(f.vData.size(), 96u);
    vAll.insert(vAll.end(), f.vData.begin(), f.vData.end());
  }
  EXPECT_EQ(vAll, v200);
  // A baud index above 4 stops the sending.
  rig.sender.Clear();
  rig.ReportList(0x0012, {{12, U16(7)}});
  ASSERT_EQ(pRing->Write(v.data(), 10), 10);
  pDevice->ScheduleSendNextUARTBlockToSensor(true);
  // Ten seconds are far beyond any wait seen above, so a count of 0 means stopped and not late.
  rig.Advance(10 * kSecond);
  EXPECT_EQ(rig.sender.Count(WMT_SET, WSP_UART_DATA), 0);
}

// The test follows the back-pressure from the radio to the TCP client: a full ring holds the
// client's input, a block sent frees room and releases it, and the next read fills the ring again.
TEST(WSDevicesMap, ABridgeClientAheadOfTheBaudRateIsHeldUntilEachBlockLeaves) {
  SMapRig rig;
  rig.ReportList(0x0012, {{12, U16(0)}});  // 9600 baud: a block per 80 ms
  CStickyScope scope;
  CWSDevice* pDevice = rig.map.GetDevice(0x0012, scope);
  ASSERT_NE(pDevice, nullptr);
  rig.sender.Clear();
  vrxtest::CStackFakeConnection client;
  pDevice->ManageConnectionProtocol(true, "", "127.0.0.1", 40000, "127.0.0.1", 4000, &client, IConnectionProtocolManagement::ExtentOpened, nullptr);
  std::string sAll;
  // The pattern repeats every 251 bytes, a prime, so data shifted by a block does not look like
  // the right data.
  for (int i = 0; i < 5000; ++i) sAll += static_cast<char>(i % 251);
  client.Feed(sAll);
  // The multiplexer's part: input is reported while there is some and the
  // client is not held.
  int iInputs = 0;
  // Input is offered under the same two conditions each time, and iInputs counts how often the
  // device was really called.
  auto Serve = [&] {
    if (client.PendingBytes() > 0 && !client.m_bInputHeld.load()) {
      ++iInputs;
      pDevice->ManageConnectionProtocol(true, "", "127.0.0.1", 40000, "127.0.0.1", 4000, &client, IConnectionProtocolManagement::ExtentInput,
                                        nullptr);
    }
  };
  Serve();
  // One input call takes as much as the ring holds and leaves the rest unread in the client, so
  // nothing is dropped.
  EXPECT_EQ(client.PendingBytes(), 5000 - kUARTRingSize);
  EXPECT_TRUE(client.m_bInputHeld.load()) << "the ring is full: the rest waits in the socket";
  for (int i = 0; i < 100; ++i) Serve();
  EXPECT_EQ(iInputs, 1) << "held, the client is not served again";
  // Each block that leaves makes room and releases the client.
  rig.Advance(0);
  ASSERT_EQ(rig.sender.Count(WMT_SET, WSP_UART_DATA), 1);
  EXPECT_FALSE(client.m_bInputHeld.load());
  Serve();
  // The ring had room for exactly the block that left, so that is all this read takes before the
  // client is held again.
  EXPECT_EQ(client.PendingBytes(), 5000 - kUARTRingSize - kUARTBlockSize);
  EXPECT_TRUE(client.m_bInputHeld.load());
  // The bound of 60 ends the loop if sending stalls. With blocks of 96 bytes, 5000 bytes need 53
  // sends (52 x 96 = 4992), and one has already gone.
  for (int i = 0; i < 60 && rig.sender.Count(WMT_SET, WSP_UART_DATA) * kUARTBlockSize < 5000; ++i) {
    rig.Advance(80000);
    Serve();
  }
  std::string sSent;
  for (auto& f : rig.sender.Frames()) sSent.append(f.vData.begin(), f.vData.end());
  // Comparing inside EXPECT_TRUE prints the length on failure instead of 5000 raw bytes.
  EXPECT_TRUE(sSent == sAll) << "every byte, in order: " << sSent.size();
  EXPECT_EQ(client.PendingBytes(), 0);
  EXPECT_FALSE(client.m_bInputHeld.load());
  // The client is declared after the rig and so is destroyed before it. Closing here makes the
  // device part with the connection while it still exists.
  pDevice->ManageConnectionProtocol(true, "", "127.0.0.1", 40000, "127.0.0.1", 4000, &client, IConnectionProtocolManagement::ExtentClosed, nullptr);
}

TEST(WSDevicesMap, ClearWithdrawsEveryPortAndTheDevicesAreLearntAgain) {
  SMapRig rig;
  rig.ReportList(0x0012, {{15, Text("Gate", 32)}, {21, Text("Door", 16)}, {16, U16(0x0400)}});
  rig.ReportList(0x0034, {{15, Text("Yard", 32)}, {23, Text("Pir", 16)}, {16, U16(0x1000)}});
  EXPECT_EQ(rig.pPorts->PresentText(), "in Pir=0/1 out Door=0");
  rig.map.Clear();
  EXPECT_EQ(rig.map.GetNumDevices(), 0);
  EXPECT_EQ(rig.pPorts->PresentText(), "");
  // Clearing also takes the time-out entries out of the queue, so none is left to fire for a
  // device that has gone.
  EXPECT_EQ(rig.Queue().find("device network timeout"), std::string::npos) << rig.Queue();
  // The same report as at the start must make the port again; nothing remembered from before may
  // pass it off as unchanged.
  rig.ReportList(0x0012, {{15, Text("Gate", 32)}, {21, Text("Door", 16)}, {16, U16(0x0400)}});
  EXPECT_EQ(rig.pPorts->PresentText(), "out Door=0");
}

}  // namespace
