// The capture-device rules record: its three XML forms and what each
// carries, the reading rules of its special attributes, the distance
// trigger, the server-side mirror of the unit's events and the merge of a
// partial settings document.
#include <gtest/gtest.h>

#include <string>

#include "support/records/capture_device_rules_test_support.h"
#include "records/CaptureDeviceRules.h"

namespace {

using recchk::DocText;
using recchk::N;
using CDR = CCaptureDeviceRules;

// Picks the writer: FULL is ToXML, REMOTE is ToRemoteXML and CONFIG is ToConfigXML. Reading has no
// such choice, since FromXML takes all three forms.
enum EForm { FULL, REMOTE, CONFIG };

// Writes one form under a new root each time, so two results can be compared as text. The check is
// an EXPECT because ASSERT cannot be used in a function that returns a value.
std::wstring Written(CDR& rules, EForm eForm) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xml);
  bool bOk = eForm == FULL ? rules.ToXML(xnRoot) : eForm == REMOTE ? rules.ToRemoteXML(xnRoot) : rules.ToConfigXML(xnRoot);
  EXPECT_TRUE(bOk);
  return DocText(xml);
}

const wchar_t kRules[] = L"vrx:CaptureDeviceRules";

// Reads into the record as it stands, without a reset, so calls in a row build on each other. The
// special-attribute test relies on this to see what a document leaves alone.
void ReadBody(CDR& rules, std::wstring const& wsBody, std::wstring const& wsAttributes = L"") {
  CEasyXML xml;
  CEasyXMLNode xnRules = rulestest::LoadPart(xml, kRules, wsBody, wsAttributes);
  EXPECT_TRUE(rules.FromXML(xnRules));
}

// Sets all three fields, so a rule written by the forms below carries address, port and protocol.
SIPForwardingRule Rule(std::wstring const& wsAddress, int iPort) {
  SIPForwardingRule rule;
  rule.m_wsAddress = wsAddress;
  rule.m_iPortNumber = iPort;
  rule.m_eProtocol = TLP_TCP;
  return rule;
}

// A record with every member away from its default.
void Fill(CDR& rules) {
  rules.m_iDeviceID = 1234567;
  // Away from the default means false here, since a new record has this flag on.
  rules.m_SMSRules.m_bSendOnContactAlarm = false;
  rules.m_SMSRules.m_bSendOnStorageEvent = true;
  rules.m_SMSRules.m_iMinimalTime = 300;
  rules.m_LocationRules.m_CentralLocation.m_bEnable = true;
  rules.m_LocationRules.m_CentralLocation.m_dLatitude = 32.0853;
  rules.m_LocationRules.m_CentralLocation.m_dLongitude = -34.7818;
  rules.m_LocationRules.m_CentralLocation.m_iDistance = 250;
  // Sizes the video and the motion detection channel lists together. It comes before the setters
  // below because they address channels 0 and 1.
  rules.SetNumVideoChannels(2);
  rules.SetVMDRectZone(0, true, 100, 9000, 200, 8000);
  rules.SetVMDSpacialThreshold(0, true, 4000);
  rules.SetVMDLightThreshold(1, true, 6000);
  rules.SetVMDOutputPort(1, 2, 0);
  rules.SetVideoFrameRotation(1, 90);
  rules.SetVideoCameraPowerPort(0, 3, 1);
  rules.m_AudioChannelRules.m_iAudioChannelsGrouping = ACG_MULTIPLE_CHANNELS;
  // The name needs escaping as element text or attribute, and so does the ampersand in the
  // password. The word "secret" in this password and the camera's is what the forms test searches
  // for to see that the remote form gives neither away.
  rules.SetMediaOutputStream(0, true, L"Out <1>", L"rtmp://push.example/live", L"pusher", L"push&secret", 0, -1,
                             TLP_TCP);
  rules.SetMediaOutputStream(1, false, L"Out 2", L"rtsp://push2.example", L"", L"", 1, 0, TLP_ANY);
  rules.SetMediaInputStream(0, true, L"Camera", L"rtsp://cam.example", L"viewer", L"cam\"secret");
  // The processing action is no argument of the setter, so it is put in directly, after the setter
  // has created stream 0.
  rules.m_MediaStreamRules.m_vInputStreams[0].m_eVideoProcessingAction = SPA_TRANSCODE;
  rules.SetMinPartialBatteryPower(0.25);
  // CPU gets both limits and Battery just a maximum, so the round trip also covers an entry with
  // one side unset.
  rules.SetMinTemperature(L"CPU", -10, true);
  rules.SetMaxTemperature(L"CPU", 80, true);
  rules.SetMaxTemperature(L"Battery", 55, true);
  rules.SetPortWakeupTime(30);
  // Modem use after a wakeup is allowed by default, hence false.
  rules.EnableCellularModemOnPortWakeup(false);
  rules.m_vPortForwardingRules.push_back(Rule(L"192.168.2.10", 554));
  rules.m_vPortForwardingRules.push_back(Rule(L"192.168.2.11", 80));
  rules.m_vPortForwardingRules.push_back(Rule(L"192.168.2.12", 8080));
  // The last four groups of settings are partly dropped by the remote form, so these values also
  // serve to show what a mirror does not learn.
  rules.m_TimeSync.m_bNTPEnable = false;
  rules.m_TimeSync.m_bSynchronize = false;
  rules.m_TimeSync.m_bSynchronizeFromLocation = true;
  rules.m_TimeSync.m_bDaylightSaving = true;
  rules.m_TimeSync.m_wsZoneName = L"Asia/Jerusalem";
  rules.m_TimeSync.m_wsNTPServerAddress = L"ntp.example";
  rules.m_TimeSync.m_iZoneOffsetMinutes = 120;
  // Must be on for the mode below to be written: a disabled local control puts out its flag alone,
  // and the mode would be lost in the round trip.
  rules.EnableLocalControl(true);
  rules.m_LocalControl.m_eInitialOperationMode = DOM_OFFLINE_RECORDING;
}

// Writes a filled record, reads it into a new one and writes that again in the same form. Using
// one form on both sides keeps the fields it leaves out from counting as differences.
TEST(CaptureDeviceRules, EveryFormRoundTrips) {
  for (EForm eForm : {FULL, REMOTE, CONFIG}) {
    CDR rules;
    Fill(rules);
    rulestest::ExpectRoundTrip(
        [&](CEasyXMLNode xnRoot) {
          EXPECT_TRUE(eForm == FULL ? rules.ToXML(xnRoot)
                                    : eForm == REMOTE ? rules.ToRemoteXML(xnRoot) : rules.ToConfigXML(xnRoot));
        },
        [&](CEasyXMLNode xnRead, CEasyXMLNode xnOut) {
          CDR fresh;
          CEasyXMLNode xnRules = xnRead.GetChildByName(L"vrx:CaptureDeviceRules");
          EXPECT_TRUE(fresh.FromXML(xnRules));
          EXPECT_TRUE(eForm == FULL ? fresh.ToXML(xnOut)
                                    : eForm == REMOTE ? fresh.ToRemoteXML(xnOut) : fresh.ToConfigXML(xnOut));
        });
  }
  CDR rules;
  EXPECT_EQ(rules.GetXMLMessageType(), 5);
  void** ppData = nullptr;
  EXPECT_EQ(rules.GetExtraBinaryData(&ppData), 0);
}

// Looks for sample pieces of text in each form, both where they belong and where they must not
// appear.
TEST(CaptureDeviceRules, TheFormsCarryTheirGroups) {
  CDR rules;
  Fill(rules);
  // The flags say which forms hold the text. The remote form lacks passwords, local control, audio
  // grouping, NTP and synchronization; the config form lacks phone texts, location, motion
  // detection, video channels, battery and temperature limits. The zone is in all three, although
  // the other time settings are not. Whole elements are given where possible, which also pins
  // attribute order and values.
  struct {
    const wchar_t* wszPart;
    bool bFull, bRemote, bConfig;
  } const cases[] = {
      {L"<vrx:MediaStreams>", true, true, true},
      {L"<vrx:PortWakeup vrx:Minutes=\"30\"><vrx:CellularModem vrx:Enable=\"False\"/></vrx:PortWakeup>", true, true,
       true},
      {L"<vrx:ForwardingRules __merge_options=\"erase_children\"><vrx:ForwardingRule vrx:Address=\"192.168.2.10\" "
       L"vrx:PortNumber=\"554\" vrx:Protocol=\"TCP\"/>",
       true, true, true},
      {L"<vrx:PhoneTextMessages ", true, true, false},
      {L"<vrx:CentralLocation vrx:Distance=\"250\" vrx:Enable=\"True\" vrx:Latitude=\"32.0853\" "
       L"vrx:Longitude=\"-34.7818\"/>",
       true, true, false},
      {L"<vrx:MotionDetection>", true, true, false},
      {L"<vrx:VideoChannelRules>", true, true, false},
      {L"<vrx:Battery vrx:MinPartialPower=\"0.25\"/>", true, true, false},
      {L"<vrx:TemperatureLimits __merge_options=\"erase_children\">", true, true, false},
      {L"<vrx:LocalControl vrx:Enable=\"True\" vrx:InitialOperationMode=\"Offline Recording\"/>", true, false, true},
      {L"<vrx:AudioChannelRules vrx:AudioChannelsGrouping=\"Multiple Channels\"/>", true, false, true},
      {L"<vrx:NTP vrx:Enable=\"False\" vrx:ServerAddress=\"ntp.example\"/>", true, false, true},
      {L"<vrx:Synchronization vrx:NTP=\"False\"><vrx:Location vrx:Enable=\"True\"/></vrx:Synchronization>", true,
       false, true},
      {L"<vrx:Zone vrx:DST=\"True\" vrx:Minutes=\"120\" vrx:Name=\"Asia/Jerusalem\"/>", true, true, true},
      {L"vrx:Password=", true, false, true},
      {L"secret", true, false, true},
  };
  std::wstring const wsFull = Written(rules, FULL);
  std::wstring const wsRemote = Written(rules, REMOTE);
  std::wstring const wsConfig = Written(rules, CONFIG);
  for (auto const& c : cases) {
    // Compared with the flag instead of just expecting a match, so a group that leaks into the
    // wrong form fails as well.
    EXPECT_EQ(wsFull.find(c.wszPart) != std::wstring::npos, c.bFull) << N(c.wszPart) << "\n" << N(wsFull);
    EXPECT_EQ(wsRemote.find(c.wszPart) != std::wstring::npos, c.bRemote) << N(c.wszPart) << "\n" << N(wsRemote);
    EXPECT_EQ(wsConfig.find(c.wszPart) != std::wstring::npos, c.bConfig) << N(c.wszPart) << "\n" << N(wsConfig);
  }
  EXPECT_NE(wsFull.find(L"<vrx:CaptureDeviceRules vrx:DeviceID=\"1234567\">"), std::wstring::npos) << N(wsFull);
}

// Stands for a mirror filled from the remote form: what that form carries arrives, and the rest
// keeps the values of a new record instead of being cleared.
TEST(CaptureDeviceRules, RemoteFormReadIntoAFreshRecordKeepsLocalDefaults) {
  CDR rules;
  Fill(rules);
  CDR mirror;
  EXPECT_TRUE(recchk::ReadInto(mirror, Written(rules, REMOTE), kRules));
  // Gives the expected values for settings the remote form leaves out, so the test need not repeat
  // them.
  CDR defaults;
  // Fill had switched local control on with offline recording. The group is missing from the
  // remote form, so the mirror shows it disabled and the mode at its default.
  EXPECT_FALSE(mirror.GetLocalControl().m_bEnable);
  EXPECT_EQ(mirror.GetInitialDeviceOperationMode(), DOM_ONLINE);
  EXPECT_EQ(mirror.m_AudioChannelRules.m_iAudioChannelsGrouping, ACG_FIXED);
  EXPECT_EQ(mirror.GetTimeSync().m_bNTPEnable, defaults.m_TimeSync.m_bNTPEnable);
  EXPECT_EQ(mirror.GetTimeSync().m_bSynchronize, true);
  EXPECT_EQ(mirror.GetTimeSync().m_wsNTPServerAddress, defaults.m_TimeSync.m_wsNTPServerAddress);
  EXPECT_EQ(mirror.GetTimeSync().m_wsZoneName, L"Asia/Jerusalem");
  EXPECT_EQ(mirror.m_iDeviceID, 1234567);
  EXPECT_EQ(mirror.GetNumPortForwardingRules(), 3);
  int iValue = 0;
  EXPECT_TRUE(mirror.GetMaxTemperature(L"Battery", iValue));
  // The mirror has the streams without their passwords.
  bool bEnable = false;
  // The password starts as "x", so the empty result below shows that the getter overwrote it.
  std::wstring wsName, wsAddress, wsUser, wsPassword = L"x";
  int iVideo = 0, iAudio = 0;
  ETransportLayerProtocol eProtocol = TLP_ANY;
  // ASSERT, since the values checked next mean nothing if stream 0 is missing.
  ASSERT_TRUE(mirror.GetMediaOutputStreamParams(0, bEnable, wsName, wsAddress, wsUser, wsPassword, iVideo, iAudio,
                                                eProtocol));
  EXPECT_EQ(wsUser, L"pusher");
  EXPECT_EQ(wsPassword, L"");
  EXPECT_EQ(mirror.GetVideoInputStreamProcessingAction(0), SPA_TRANSCODE);
}

TEST(CaptureDeviceRules, ReadingRulesOfSpecialAttributesAndLists) {
  CDR rules;
  Fill(rules);
  // Battery element without the attribute: the flag is cleared. No
  // forwarding rules element: the list is emptied; so are the other lists.
  ReadBody(rules, L"<vrx:Battery/><vrx:LocalControl vrx:Enable=\"False\" vrx:InitialOperationMode=\"Low Power\"/>");
  // Starts at 0.0, so the 0.25 below can only come from the getter. A caller has to go by the
  // returned flag, because the number is filled in even when the limit is off.
  double dPower = 0.0;
  EXPECT_FALSE(rules.GetMinPartialBatteryPower(dPower));
  EXPECT_DOUBLE_EQ(dPower, 0.25);  // the stored value is still given out
  // Lists follow another rule than single values: a missing element empties them, here from three
  // rules to none. A partial document read directly therefore wipes the lists, which is why the
  // merge test below merges first and reads afterwards.
  EXPECT_EQ(rules.GetNumPortForwardingRules(), 0);
  EXPECT_EQ(rules.GetNumMediaOutputStreams(), 0);
  // -1 means there is no such channel, now that the channel list is empty. An existing channel
  // without rotation gives 0.
  EXPECT_EQ(rules.GetVideoFrameRotation(0), -1);
  EXPECT_FALSE(rules.GetLocalControl().m_bEnable);
  EXPECT_EQ(rules.GetInitialDeviceOperationMode(), DOM_OFFLINE_RECORDING);  // ignored while disabled
  // Fields whose elements are missing keep their values.
  EXPECT_EQ(rules.m_iDeviceID, 1234567);
  EXPECT_EQ(rules.m_SMSRules.m_iMinimalTime, 300);
  EXPECT_EQ(rules.GetPortWakeupTime(), 30);
  EXPECT_EQ(rules.GetTimeSync().m_wsZoneName, L"Asia/Jerusalem");

  // The same mode text as before now takes effect, because local control is enabled in the same
  // element.
  ReadBody(rules, L"<vrx:Battery vrx:MinPartialPower=\"0.4\"/><vrx:LocalControl vrx:Enable=\"True\" "
                  L"vrx:InitialOperationMode=\"Low Power\"/>");
  EXPECT_TRUE(rules.GetMinPartialBatteryPower(dPower));
  EXPECT_DOUBLE_EQ(dPower, 0.4);
  EXPECT_EQ(rules.GetInitialDeviceOperationMode(), DOM_LOW_POWER);
  ReadBody(rules, L"<vrx:LocalControl vrx:Enable=\"True\" vrx:InitialOperationMode=\"low power\"/>");
  EXPECT_EQ(rules.GetInitialDeviceOperationMode(), DOM_LOW_POWER);  // unknown text: unchanged

  // With local control disabled only "vrx:Enable" is written.
  rules.EnableLocalControl(false);
  EXPECT_NE(Written(rules, FULL).find(L"<vrx:LocalControl vrx:Enable=\"False\"/>"), std::wstring::npos);
  // With the battery flag clear no "vrx:MinPartialPower" is written.
  rules.UnsetMinPartialBatteryPower();
  EXPECT_NE(Written(rules, FULL).find(L"<vrx:Battery/>"), std::wstring::npos);

  // A peer's coordinate that is no finite number is not taken.
  ReadBody(rules, L"<vrx:Location><vrx:CentralLocation vrx:Latitude=\"nan\" vrx:Longitude=\"inf\" "
                  L"vrx:Distance=\"99999999999\"/></vrx:Location>");
  // Both words can be parsed as floating-point numbers, so a successful conversion is not enough.
  // Comparisons with NaN are false, and a stored one would rob the distance checks of their
  // meaning.
  EXPECT_DOUBLE_EQ(rules.m_LocationRules.m_CentralLocation.m_dLatitude, 32.0853);
  EXPECT_DOUBLE_EQ(rules.m_LocationRules.m_CentralLocation.m_dLongitude, -34.7818);
  EXPECT_EQ(rules.m_LocationRules.m_CentralLocation.m_iDistance, 2147483647);  // clamped to int
}

// Checks the distance, the inside flag and the trigger condition on a circle of 1000 around the
// centre.
TEST(CaptureDeviceRules, DistanceFromTheCentre) {
  CDR::SLocationRules::SCentralLocation centre;
  centre.m_dLatitude = 32.0;
  centre.m_dLongitude = 34.8;
  centre.m_iDistance = 1000;
  bool bInside = false;
  // 0.01 degree of longitude at 32 degrees: 1111.2 x cos(32 degrees).
  EXPECT_NEAR(centre.GetDistanceFromCenter(32.0, 34.81, bInside), 942.351, 0.001);
  // 942.351 is below 1000. The step east is shorter than the same step north because the cosine of
  // the latitude shrinks it.
  EXPECT_TRUE(bInside);
  EXPECT_NEAR(centre.GetDistanceFromCenter(32.01, 34.8, bInside), 1111.2, 0.001);
  // 0.01 degree of latitude is not shrunk: 1111.2 lies beyond 1000, and the flag left true by the
  // previous call is overwritten.
  EXPECT_FALSE(bInside);
  // The same point is outside, but the trigger answers false while the location rule is disabled.
  // The distance and the inside flag do not depend on that setting.
  EXPECT_FALSE(centre.IsFurtherFromCenter(32.01, 34.8));  // disabled
  centre.m_bEnable = true;
  EXPECT_TRUE(centre.IsFurtherFromCenter(32.01, 34.8));
  EXPECT_FALSE(centre.IsFurtherFromCenter(32.0, 34.81));
  centre.m_iDistance = 942;  // at the distance or beyond is outside
  EXPECT_TRUE(centre.IsFurtherFromCenter(32.0, 34.81));
}

// Feeds single events to ApplyEvent and checks that the rules end up as the event says.
TEST(CaptureDeviceRules, MirrorFollowsTheUnitsEvents) {
  using E = SCaptureDeviceEvent;
  CDR rules;
  // Channels, streams and a temperature entry are set up first, because the events below find
  // their target by index or name.
  rules.SetNumVideoChannels(2);
  rules.SetMediaOutputStream(0, true, L"a", L"", L"", L"", 0, 0, TLP_ANY);
  rules.SetMediaOutputStream(1, true, L"b", L"", L"", L"", 0, 0, TLP_ANY);
  rules.SetMediaOutputStream(2, true, L"c", L"", L"", L"", 0, 0, TLP_ANY);
  rules.SetMinTemperature(L"CPU", 0, true);
  rules.m_LocationRules.m_CentralLocation.m_bEnable = true;

  // Builds an event with just the fields ApplyEvent reads here. The device number stays 0, and
  // each type looks at its own part of the arguments: battery power at dValue, temperatures at
  // wsName and iValue.
  auto Apply = [&](E::EEventType eType, int iIndex, int iValue, double dValue = 0.0, std::wstring const& wsName = L"") {
    E event;
    event.m_eType = eType;
    event.m_iIndex = iIndex;
    event.m_iValue = iValue;
    event.m_dValue = dValue;
    event.m_wsName = wsName;
    rules.ApplyEvent(event);
  };
  double dPower = 0.0;
  int iValue = 0;

  // The change stores the level and switches the limit on; the disabled event below switches it
  // off again.
  Apply(E::EVT_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, 0, 0, 0.15);
  EXPECT_TRUE(rules.GetMinPartialBatteryPower(dPower));
  EXPECT_DOUBLE_EQ(dPower, 0.15);
  Apply(E::EVT_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED, 0, 0);
  EXPECT_FALSE(rules.GetMinPartialBatteryPower(dPower));

  Apply(E::EVT_DISTANCE_TRIGGER_ACTIVE, 0, 5);
  EXPECT_TRUE(rules.m_LocationRules.m_CentralLocation.m_bTriggerActive);
  // Goes further than undoing the active state: the location rule itself is switched off too,
  // which is why it was enabled at the start.
  Apply(E::EVT_DISTANCE_TRIGGER_DISABLED, 0, 0);
  EXPECT_FALSE(rules.m_LocationRules.m_CentralLocation.m_bTriggerActive);
  EXPECT_FALSE(rules.m_LocationRules.m_CentralLocation.m_bEnable);

  // Removing index 1 from a, b, c leaves a, c. Later streams move down, so the index in a
  // following event refers to the shortened list.
  Apply(E::EVT_MEDIA_OUTPUT_STREAM_REMOVED, 1, 0);
  ASSERT_EQ(rules.GetNumMediaOutputStreams(), 2);
  EXPECT_EQ(rules.m_MediaStreamRules.m_vOutputStreams[1].m_wsName, L"c");
  Apply(E::EVT_MEDIA_OUTPUT_STREAM_REMOVED, 7, 0);  // no such stream
  EXPECT_EQ(rules.GetNumMediaOutputStreams(), 2);
  Apply(E::EVT_MEDIA_OUTPUT_STREAMS_REMOVED, 0, 0);
  EXPECT_EQ(rules.GetNumMediaOutputStreams(), 0);

  Apply(E::EVT_MINIMAL_TEMPERATURE_CHANGE, 0, -7, 0.0, L"CPU");
  EXPECT_TRUE(rules.GetMinTemperature(L"CPU", iValue));
  EXPECT_EQ(iValue, -7);
  Apply(E::EVT_MAXIMAL_TEMPERATURE_CHANGE, 0, 90, 0.0, L"GPU");  // not held: nothing added
  // An event changes a limit of an entry already there, so the list cannot grow through events.
  // The same event for CPU is taken below, thanks to the entry made at the start.
  EXPECT_EQ(rules.m_TemperatureLimits.m_vLimits.size(), 1u);
  Apply(E::EVT_MAXIMAL_TEMPERATURE_CHANGE, 0, 90, 0.0, L"CPU");
  EXPECT_TRUE(rules.GetMaxTemperature(L"CPU", iValue));
  Apply(E::EVT_MINIMAL_TEMPERATURE_REMOVED, 0, 0, 0.0, L"CPU");
  EXPECT_FALSE(rules.GetMinTemperature(L"CPU", iValue));
  Apply(E::EVT_MAXIMAL_TEMPERATURE_REMOVED, 0, 0, 0.0, L"CPU");
  EXPECT_FALSE(rules.GetMaxTemperature(L"CPU", iValue));

  Apply(E::EVT_TEXT_PHONE_MINIMAL_TIME, 0, 15);
  EXPECT_EQ(rules.m_SMSRules.m_iMinimalTime, 15);
  // Pointers to members pair each event type with its flag, so one loop checks all six.
  struct {
    E::EEventType eType;
    bool CDR::SSMSRules::*pFlag;
  } const flags[] = {
      {E::EVT_TEXT_PHONE_ON_CONTACT_ALARM, &CDR::SSMSRules::m_bSendOnContactAlarm},
      {E::EVT_TEXT_PHONE_ON_MOTION_DETECTION, &CDR::SSMSRules::m_bSendOnMotionDetection},
      {E::EVT_TEXT_PHONE_ON_LOCATION_EVENT, &CDR::SSMSRules::m_bSendOnLocationEvent},
      {E::EVT_TEXT_PHONE_ON_LOW_BATTERY, &CDR::SSMSRules::m_bSendOnBatteryEvent},
      {E::EVT_TEXT_PHONE_ON_BAD_TEMPERATURE, &CDR::SSMSRules::m_bSendOnTemperatureEvent},
      {E::EVT_TEXT_PHONE_ON_STORAGE_EVENT, &CDR::SSMSRules::m_bSendOnStorageEvent},
  };
  for (auto const& flag : flags) {
    // Sends 2 instead of 1 to show that a nonzero value other than 1 also switches the flag on.
    // Going on and then off makes the starting value irrelevant.
    Apply(flag.eType, 0, 2);
    EXPECT_TRUE(rules.m_SMSRules.*flag.pFlag) << flag.eType;
    Apply(flag.eType, 0, 0);
    EXPECT_FALSE(rules.m_SMSRules.*flag.pFlag) << flag.eType;
  }

  Apply(E::EVT_VIDEO_FRAME_ROTATION_CHANGE, 1, 180);
  EXPECT_EQ(rules.GetVideoFrameRotation(1), 180);
  Apply(E::EVT_VMD_SPACIAL_THRESHOLD_CHANGE, 0, 1500);
  EXPECT_TRUE(rules.GetVMDSpacialThreshold(0, iValue));
  EXPECT_EQ(iValue, 1500);
  // -1 switches the threshold off but leaves the stored 1500 alone.
  Apply(E::EVT_VMD_SPACIAL_THRESHOLD_CHANGE, 0, -1);
  EXPECT_FALSE(rules.GetVMDSpacialThreshold(0, iValue));
  EXPECT_EQ(rules.m_MotionDetectionRules.m_vChannels[0].m_iSpacialThreshold, 1500);
  // Zero is a real threshold and keeps the check on, unlike -1.
  Apply(E::EVT_VMD_LIGHT_THRESHOLD_CHANGE, 1, 0);
  EXPECT_TRUE(rules.GetVMDLightThreshold(1, iValue));
  EXPECT_EQ(iValue, 0);

  // Other event types change nothing.
  std::wstring wsBefore = Written(rules, FULL);
  // Comparing the full text before and after covers every group that form writes.
  Apply(E::EVT_ZONE_ENTRY, 0, 1);
  EXPECT_EQ(N(Written(rules, FULL)), N(wsBefore));
}

// Covers changes of the channel count, the bounds of rule lookup and Reset.
TEST(CaptureDeviceRules, AccessorsAndChannelCount) {
  CDR rules;
  rules.SetNumVideoChannels(2);
  rules.SetVideoFrameRotation(0, 90);
  rules.SetVMDLightThreshold(1, true, 3);
  // Growing keeps channels 0 and 1 as set and adds two with defaults: rotation 0 and no light
  // threshold.
  rules.SetNumVideoChannels(4);
  ASSERT_EQ(rules.m_VideoChannelRules.m_vChannels.size(), 4u);
  ASSERT_EQ(rules.m_MotionDetectionRules.m_vChannels.size(), 4u);
  EXPECT_EQ(rules.GetVideoFrameRotation(0), 90);
  EXPECT_EQ(rules.GetVideoFrameRotation(3), 0);
  int iValue = 0;
  EXPECT_TRUE(rules.GetVMDLightThreshold(1, iValue));
  EXPECT_FALSE(rules.GetVMDLightThreshold(3, iValue));
  // Shrinking cuts from the end, so channel 0 keeps its 90 degrees, and that one channel is enough
  // for a rotation to be required.
  rules.SetNumVideoChannels(1);
  EXPECT_EQ(rules.m_VideoChannelRules.m_vChannels.size(), 1u);
  EXPECT_EQ(rules.m_MotionDetectionRules.m_vChannels.size(), 1u);
  EXPECT_EQ(rules.GetVideoFrameRotation(0), 90);
  EXPECT_TRUE(rules.IsAnyVideoFrameRotationRequired());
  rules.ResetVideoFrameRotations();
  EXPECT_FALSE(rules.IsAnyVideoFrameRotationRequired());
  // A negative count acts as zero. Passed on as an unsigned size it would ask for an enormous
  // list.
  rules.SetNumVideoChannels(-3);
  EXPECT_EQ(rules.m_VideoChannelRules.m_vChannels.size(), 0u);

  rules.m_vPortForwardingRules.push_back(Rule(L"h", 1));
  SIPForwardingRule rule;
  EXPECT_TRUE(rules.GetPortForwardingRule(0, rule));
  EXPECT_EQ(rule.m_wsAddress, L"h");
  rule.m_wsAddress = L"untouched";
  // Index 1 equals the list size and -1 lies below it. Both fail without touching the caller's
  // rule.
  EXPECT_FALSE(rules.GetPortForwardingRule(1, rule));
  EXPECT_FALSE(rules.GetPortForwardingRule(-1, rule));
  EXPECT_EQ(rule.m_wsAddress, L"untouched");

  // Reset brings back every default.
  Fill(rules);
  rules.Reset();
  CDR fresh;
  // The full form is used because it holds every group listed in the forms test.
  EXPECT_EQ(N(Written(rules, FULL)), N(Written(fresh, FULL)));
  EXPECT_TRUE(fresh.CanEnableCellularModemAfterPortWakeup());
  EXPECT_EQ(fresh.GetPortWakeupTime(), -1);
  EXPECT_TRUE(fresh.m_SMSRules.m_bSendOnContactAlarm);
  EXPECT_EQ(fresh.m_LocationRules.m_CentralLocation.m_iDistance, 1000);
}

// Merges a partial document into a stored one, then reads the result: lists in the update replace
// the stored ones, and groups it lacks survive.
TEST(CaptureDeviceRules, MergingAPartialDocumentReplacesLists) {
  CDR stored;
  Fill(stored);
  std::wstring wsStored = Written(stored, FULL);

  // A settings page sends the rules with one forwarding rule, one output
  // stream and one temperature limit.
  CDR update;
  update.m_vPortForwardingRules.push_back(Rule(L"10.0.0.5", 22));
  update.SetMediaOutputStream(0, true, L"only", L"rtmp://new.example", L"", L"", 0, 0, TLP_ANY);
  update.SetMaxTemperature(L"Modem", 70, true);
  CEasyXML xmlUpdate;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xmlUpdate);
  // The rules element is put together by hand, since the ready-made forms would bring along groups
  // with default values that override the stored ones.
  CEasyXMLNode xnRules = xnRoot.AppendChild(L"vrx:CaptureDeviceRules", mu::g_wszSystemNamespaceURI);
  // With true the call writes. The common part holds the forwarding rules and the streams;
  // temperature limits are outside it and get their own element below.
  update.SyncCommonXML(xnRules, true);
  CEasyXMLNode xnTemperatures = xnRules.AppendChild(L"vrx:TemperatureLimits", mu::g_wszSystemNamespaceURI);
  update.m_TemperatureLimits.SyncXML(xnTemperatures, true);

  // The list elements are written with __merge_options="erase_children". The result must hold the
  // one new forwarding rule, not the three stored ones plus the new one.
  CEasyXML xmlMerged = rulestest::Merged(wsStored, DocText(xmlUpdate));
  EXPECT_EQ(recchk::XmlLint(xmlMerged), 0);
  CDR merged;
  CEasyXMLNode xnMerged = xmlMerged.GetRoot().GetChildByName(L"vrx:CaptureDeviceRules");
  ASSERT_TRUE(merged.FromXML(xnMerged));
  ASSERT_EQ(merged.GetNumPortForwardingRules(), 1) << N(DocText(xmlMerged));
  EXPECT_EQ(merged.m_vPortForwardingRules[0].m_wsAddress, L"10.0.0.5");
  ASSERT_EQ(merged.GetNumMediaOutputStreams(), 1);
  EXPECT_EQ(merged.m_MediaStreamRules.m_vOutputStreams[0].m_wsName, L"only");
  // The update has no input stream, and the stored camera is gone: an empty list replaces as well.
  EXPECT_TRUE(merged.m_MediaStreamRules.m_vInputStreams.empty());
  ASSERT_EQ(merged.m_TemperatureLimits.m_vLimits.size(), 1u);
  EXPECT_EQ(merged.m_TemperatureLimits.m_vLimits[0].m_wsName, L"Modem");
  // What the update did not carry stays as stored.
  EXPECT_EQ(merged.m_VideoChannelRules.m_vChannels.size(), 2u);
  // The update record holds the default server address, but the common part does not write it, so
  // the stored one remains.
  EXPECT_EQ(merged.GetTimeSync().m_wsNTPServerAddress, L"ntp.example");
}

// The position in the table is the enum value. A name inserted in the middle would shift the later
// ones and change the meaning of stored documents.
TEST(CaptureDeviceRules, OperationModeTable) {
  const wchar_t* const texts[] = {L"Online", L"Offline", L"Broadcast Recording", L"Offline Recording", L"Low Power"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(mu::EnumValueToText(i, g_DeviceOperationModes, 5), texts[i]);
}

}  // namespace
