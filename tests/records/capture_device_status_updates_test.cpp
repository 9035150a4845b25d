// A mirror of a unit's status following its events, channel-setting
// monitor messages and rates-change packets; the devices summary built from
// it; and the lookups by name, number and index with the channel attributes.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MediaChannelAttributes.h"
#include "records/MonitorMessage.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using CDS = CCaptureDeviceStatus;

// Two of every list, so that index 1 is in range and 2 is not.
CDS Mirror() {
  // The entries keep their constructed defaults, which several tests rely on: channels start
  // enabled, and video channels start with a single encoder. The phone targets get three entries,
  // so that removing the first leaves two whose order can be checked.
  CDS s;
  s.m_vVideoChannels.resize(2);
  s.m_vAudioChannels.resize(2);
  s.m_vAudioOutChannels.resize(2);
  s.m_vSerialPorts.resize(2);
  s.m_vInputPorts.resize(2);
  s.m_vOutputPorts.resize(2);
  s.m_vPhoneTargets = {{L"A", L"1", false}, {L"B", L"2", true}, {L"C", L"3", false}};
  return s;
}

// The type comes in as a plain int and is cast, so tests can also send numbers the record does not
// follow, such as 1000 or -3.
SCaptureDeviceEvent Event(int iType, int iIndex, int iValue, std::wstring const& wsName = L"") {
  SCaptureDeviceEvent event;
  event.m_eType = static_cast<SCaptureDeviceEvent::EEventType>(iType);
  event.m_iIndex = iIndex;
  event.m_iValue = iValue;
  event.m_wsName = wsName;
  return event;
}

// Only the address of the message is filled in here. The caller adds the payload (control and
// value, or the two rates), and whatever it leaves out keeps its default.
SMonitorMessage Message(int iType, ESourceChannelType eMedia, int iIndex, int iDestination) {
  SMonitorMessage message;
  message.m_iType = iType;
  message.m_eMediaType = eMedia;
  message.m_iIndex = iIndex;
  message.m_eMediaStreamDestination = static_cast<EMediaStreamDestination>(iDestination);
  return message;
}

// The full XML text of a status: two records are equal when it is.
std::wstring Text(CDS const& status) {
  // Written works on a copy, so the caller's status can stay const and a snapshot cannot disturb
  // the state under test.
  CDS copy = status;
  return Written(copy, TOXML_ANY);
}

// The field an event changes, read back as an int (names: 1 when "N").
using FRead = int (*)(CDS const&, int);

}  // namespace

// Runs one row per event type: read the field, apply the event at index 1, read it again, then
// send the same event to indexes outside the lists.
TEST(CaptureDeviceStatusUpdates, EventsChangeTheirFieldOnlyForEntriesInRange) {
  struct SCase {
    int iType;
    int iValue;     // the event's value; its name is "N"
    int iExpected;  // what fRead gives afterwards
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own getter and reduce bools and names to an int.
    FRead fRead;
  };
  // Each expected value has to differ from what a fresh mirror gives. The enabled rows therefore
  // send 0, because channels and ports start enabled, while the streaming row of type 5 sends 7
  // and reads back 1, since any non-zero value counts as true.
  const SCase cases[] = {
      {2, 64000, 64000, [](CDS const& s, int i) { return s.GetAudioBitrate(i); }},
      {3, 0, 0, [](CDS const& s, int i) { return s.IsAudioChannelEnabled(i) ? 1 : 0; }},
      {4, 0, 1, [](CDS const& s, int i) { std::wstring w; return s.GetAudioChannelName(i, w) && w == L"N" ? 1 : 0; }},
      {5, 7, 1, [](CDS const& s, int i) { return s.IsAudioChannelStreaming(i) ? 1 : 0; }},
      {7, 44100, 44100, [](CDS const& s, int i) { return s.GetAudioChannelSampleRate(i); }},
      {8, 22050, 22050, [](CDS const& s, int i) { return s.GetAudioChannelEncodedSampleRate(i); }},
      {9, 2, 2, [](CDS const& s, int i) { return s.GetNumberOfAudioSubChannels(i); }},
      {10, 1, 1, [](CDS const& s, int i) { return s.GetVideoAttachedAudioChannelIndex(i); }},
      {12, 32000, 32000, [](CDS const& s, int i) { return s.GetAudioOutBitrate(i); }},
      {13, 0, 0, [](CDS const& s, int i) { return s.IsAudioOutChannelEnabled(i) ? 1 : 0; }},
      {14, 0, 1, [](CDS const& s, int i) { std::wstring w; return s.GetAudioOutChannelName(i, w) && w == L"N" ? 1 : 0; }},
      {15, 1, 1, [](CDS const& s, int i) { return s.IsAudioOutChannelStreaming(i) ? 1 : 0; }},
      {17, 8000, 8000, [](CDS const& s, int i) { return s.GetAudioOutChannelSampleRate(i); }},
      {18, 2, 2, [](CDS const& s, int i) { return s.GetNumberOfAudioOutSubChannels(i); }},
      {34, 0, 1, [](CDS const& s, int i) { int v; std::wstring w; return s.GetInputPortStatus(i, v, w) && w == L"N" ? 1 : 0; }},
      {35, 1, 1, [](CDS const& s, int i) { int v = -9; std::wstring w; s.GetInputPortStatus(i, v, w); return v; }},
      {51, 0, 0, [](CDS const& s, int i) { return s.IsSerialPortEnabled(i) ? 1 : 0; }},
      {52, 1, 1, [](CDS const& s, int i) { return s.IsSerialPortOpen(i) ? 1 : 0; }},
      {53, 0, 1, [](CDS const& s, int i) { std::wstring w; return s.GetSerialPortName(i, w) && w == L"N" ? 1 : 0; }},
      {54, 9600, 9600, [](CDS const& s, int i) { return s.GetSerialPortBaudRate(i); }},
      {65, 0, 0, [](CDS const& s, int i) { return s.IsVideoChannelEnabled(i) ? 1 : 0; }},
      {66, 0, 1, [](CDS const& s, int i) { std::wstring w; return s.GetVideoChannelName(i, w) && w == L"N" ? 1 : 0; }},
      {67, 1, 1, [](CDS const& s, int i) { return s.IsVideoChannelStreaming(i) ? 1 : 0; }},
      {74, 1, 1, [](CDS const& s, int i) { return s.IsVisualMotionDetected(i) ? 1 : 0; }},
      {75, 1, 1, [](CDS const& s, int i) { return s.IsDetectingVisualMotion(i) ? 1 : 0; }},
      {79, 0, 1, [](CDS const& s, int i) { int v; std::wstring w; return s.GetOutputPortStatus(i, v, w) && w == L"N" ? 1 : 0; }},
      {80, 1, 1, [](CDS const& s, int i) { int v = -9; std::wstring w; s.GetOutputPortStatus(i, v, w); return v; }},
  };
  // Every row gets its own mirror, so no row depends on what an earlier event left behind.
  for (SCase const& c : cases) {
    CDS status = Mirror();
    // Guards against a row that would pass without the event doing anything: the field must not
    // hold the expected value yet.
    EXPECT_NE(c.fRead(status, 1), c.iExpected) << "type " << c.iType;
    // Taken before the event, so this is the text of a fresh mirror and can be compared with the
    // untouched one further down.
    std::wstring wsOther = Text(status);
    status.ApplyEvent(Event(c.iType, 1, c.iValue, L"N"));
    EXPECT_EQ(c.fRead(status, 1), c.iExpected) << "type " << c.iType;
    // Out of range: nothing changes anywhere.
    CDS untouched = Mirror();
    // Index 2 equals the list size, the first value past the end, and -1 checks the lower bound.
    untouched.ApplyEvent(Event(c.iType, 2, c.iValue, L"N"));
    untouched.ApplyEvent(Event(c.iType, -1, c.iValue, L"N"));
    EXPECT_EQ(Text(untouched), wsOther) << "type " << c.iType;
  }
}

TEST(CaptureDeviceStatusUpdates, EventsOnUnitWideValues) {
  CDS status = Mirror();
  // The index is -1 for these types because they address the unit as a whole. An index check
  // applied to all events alike would wrongly drop them.
  status.ApplyEvent(Event(1, -1, 1));
  EXPECT_TRUE(status.m_bGPSActive);
  status.ApplyEvent(Event(23, -1, 0, L"LTE"));
  status.ApplyEvent(Event(24, -1, 0, L"Carrier"));
  status.ApplyEvent(Event(28, -1, 0, L"Renamed"));
  status.ApplyEvent(Event(40, -1, 1400));
  status.ApplyEvent(Event(47, -1, 0, L"Help"));
  // The value 5 is neither 0 nor 1, yet the flags checked below must all be true: a non-zero value
  // means set.
  status.ApplyEvent(Event(48, -1, 5));
  status.ApplyEvent(Event(49, -1, 1));
  status.ApplyEvent(Event(62, -1, 1));
  EXPECT_EQ(status.m_wsConnectionTechnology, L"LTE");
  EXPECT_EQ(status.m_wsConnectionProvider, L"Carrier");
  EXPECT_EQ(status.m_wsName, L"Renamed");
  EXPECT_EQ(status.m_iMaxPacketDataSize, 1400);
  EXPECT_EQ(status.m_wsPhoneText, L"Help");
  EXPECT_TRUE(status.m_bPhoneTextEnabled);
  EXPECT_TRUE(status.m_bPhoneTextPossible);
  EXPECT_TRUE(status.m_bRecordableStorage);

  // Default channels move only to channels that exist.
  status.ApplyEvent(Event(11, 2, 0));
  EXPECT_EQ(status.m_iDefaultAudioChannel, 0);
  // For the default channel events the new channel number travels in the index, not in the value,
  // which is 0 here.
  status.ApplyEvent(Event(11, 1, 0));
  EXPECT_EQ(status.m_iDefaultAudioChannel, 1);
  status.ApplyEvent(Event(76, 5, 0));
  EXPECT_EQ(status.m_iDefaultVideoChannel, 0);
  status.ApplyEvent(Event(76, 1, 0));
  EXPECT_EQ(status.m_iDefaultVideoChannel, 1);

  // A starting value other than 0 makes both outcomes visible: -1 is ignored and leaves 60, while
  // 0 is a legal period and replaces it.
  status.m_iRestartPeriod = 60;
  status.ApplyEvent(Event(63, -1, -1));
  EXPECT_EQ(status.m_iRestartPeriod, 60);
  status.ApplyEvent(Event(63, -1, 0));
  EXPECT_EQ(status.m_iRestartPeriod, 0);

  // Removing a phone target moves the later ones up.
  status.ApplyEvent(Event(64, 3, 0));
  EXPECT_EQ(status.m_vPhoneTargets.size(), 3u);
  // Index 3 was refused above because it equals the size. Index 0 removes A, so B moves from 1 to
  // 0 and C from 2 to 1; a target index remembered from before the event now points at another
  // entry.
  status.ApplyEvent(Event(64, 0, 0));
  ASSERT_EQ(status.m_vPhoneTargets.size(), 2u);
  EXPECT_EQ(status.m_vPhoneTargets[0].m_wsName, L"B");
  EXPECT_EQ(status.m_vPhoneTargets[1].m_wsName, L"C");
}

TEST(CaptureDeviceStatusUpdates, VideoEventsTouchOnlyTheBroadcastEncoderAndExactSignalTexts) {
  CDS status = Mirror();
  // The two destinations need separate encoders here to be told apart. On a single-encoder
  // channel, a request for recording attributes is answered with the broadcast numbers, as the
  // ChannelAttributes test shows.
  status.m_vVideoChannels[0].m_bSingleEncoder = false;
  status.ApplyEvent(Event(69, 0, 900000));
  status.ApplyEvent(Event(70, 0, 15));
  // One event sets both the current and the requested value. Monitor messages and rates packets
  // differ in this, as they leave the requested values alone.
  EXPECT_EQ(status.GetVideoBitrate(0, MSD_BROADCAST), 900000);
  EXPECT_EQ(status.GetVideoRequestedBitrate(0, MSD_BROADCAST), 900000);
  EXPECT_EQ(status.GetVideoFrameRate(0, MSD_BROADCAST), 15);
  EXPECT_EQ(status.GetVideoRequestedFrameRate(0, MSD_BROADCAST), 15);
  EXPECT_EQ(status.GetVideoBitrate(0, MSD_RECORDING), 0);
  EXPECT_EQ(status.GetVideoFrameRate(0, MSD_RECORDING), 0);

  // The signal text is compared with its case, so the lower-case word is not recognised and the
  // state stays unknown.
  status.ApplyEvent(Event(72, 0, 0, L"detected"));
  EXPECT_EQ(status.GetVideoSignalState(0), VIDEO_SIGNAL_UNKNOWN);
  status.ApplyEvent(Event(72, 0, 0, L"Detected"));
  EXPECT_EQ(status.GetVideoSignalState(0), VIDEO_SIGNAL_DETECTED);
  status.ApplyEvent(Event(72, 0, 0, L"Missing"));
  EXPECT_EQ(status.GetVideoSignalState(0), VIDEO_SIGNAL_MISSING);

  // Events this record does not follow change nothing, whatever they carry.
  std::wstring wsBefore = Text(status);
  // Index 0 is valid and "Detected" is a text that type 72 accepts, so only the type can be the
  // reason for ignoring these events. The signal state is Missing at this point, so a type handled
  // by mistake as a signal event would show in the text.
  for (int iType : {0, 6, 16, 19, 20, 21, 22, 25, 26, 27, 29, 33, 36, 41, 46, 50, 55, 61, 68, 71, 73, 77,
                    78, 81, 84, 85, 1000, -3}) {
    status.ApplyEvent(Event(iType, 0, 123, L"Detected"));
  }
  EXPECT_EQ(Text(status), wsBefore);
}

TEST(CaptureDeviceStatusUpdates, ControlValueMessages) {
  CDS status = Mirror();
  // The lists have different lengths, one or two controls each, because the control index is
  // checked against the list of the addressed medium and channel.
  status.m_vGeneralControlValues = {L"g0", L"g1"};
  status.m_vVideoChannels[1].m_vControlValues = {L"v0"};
  status.m_vAudioChannels[0].m_vControlValues = {L"a0"};
  status.m_vAudioOutChannels[1].m_vControlValues = {L"o0", L"o1"};
  status.m_vVideoChannels[0].m_aEncoderParams[MSD_RECORDING].m_vControlValues = {L"e0"};

  struct SCase {
    int iType;
    ESourceChannelType eMedia;
    int iIndex;
    int iDestination;
    int iControl;
    wchar_t const* wszValue;
    bool bResult;
  };
  // The rows run in order on one shared status, so their order matters: the third expects false
  // only because the first already stored "G" in control 1. The first row also shows that general
  // controls ignore the channel index, which is 99 there.
  const SCase cases[] = {
      {14, SCT_GENERAL, 99, 0, 1, L"G", true},
      {14, SCT_GENERAL, 0, 0, 2, L"G", false},  // control index = number of controls
      {14, SCT_GENERAL, 0, 0, 1, L"G", false},  // already that value
      {14, SCT_VIDEO, 1, 0, 0, L"V", true},
      {14, SCT_VIDEO, 2, 0, 0, L"V", false},
      {14, SCT_AUDIO, 0, 0, 0, L"A", true},
      {14, SCT_AUDIO, 0, 0, -1, L"A", false},
      {14, SCT_AUDIO_OUT, 1, 0, 1, L"O", true},
      {14, SCT_SERIAL_PORT, 0, 0, 0, L"S", false},
      {25, SCT_VIDEO, 0, 1, 0, L"E", true},
      {25, SCT_VIDEO, 0, 1, 0, L"E", false},
      {25, SCT_VIDEO, 0, 2, 0, L"X", false},
      {25, SCT_VIDEO, 0, 0, 0, L"X", false},  // Broadcast has no encoder controls
      {25, SCT_AUDIO, 0, 1, 0, L"X", false},
      {3, SCT_GENERAL, 0, 0, 0, L"X", false},
  };
  for (SCase const& c : cases) {
    SMonitorMessage message = Message(c.iType, c.eMedia, c.iIndex, c.iDestination);
    message.m_iControl = c.iControl;
    message.m_wsValue = c.wszValue;
    std::wstring wsBefore = Text(status);
    // The result says whether something changed, not whether the address was valid. A valid
    // message that repeats the stored value also gives false.
    EXPECT_EQ(status.ApplyMonitorMessage(message), c.bResult) << c.iType << " " << c.eMedia << " " << c.iControl;
    // A false result must leave the whole record as it was, which the full text checks more
    // broadly than the addressed field would.
    if (!c.bResult) {
      EXPECT_EQ(Text(status), wsBefore);
    }
  }
  EXPECT_EQ(status.m_vGeneralControlValues, (std::vector<std::wstring>{L"g0", L"G"}));
  EXPECT_EQ(status.m_vVideoChannels[1].m_vControlValues, std::vector<std::wstring>{L"V"});
  EXPECT_EQ(status.m_vAudioChannels[0].m_vControlValues, std::vector<std::wstring>{L"A"});
  EXPECT_EQ(status.m_vAudioOutChannels[1].m_vControlValues, (std::vector<std::wstring>{L"o0", L"O"}));
  std::wstring wsValue;
  // Channel 0 still has its default single encoder, yet the control comes from the recording entry
  // itself. Broadcast has no controls here, so a lookup redirected to it would fail.
  EXPECT_TRUE(status.GetVideoEncoderControlValue(0, MSD_RECORDING, 0, wsValue));
  EXPECT_EQ(wsValue, L"E");
}

TEST(CaptureDeviceStatusUpdates, RatesFromMessagesAndPacketsLeaveTheRequests) {
  CDS status = Mirror();
  // This reference points into the channel vector and stays valid only while that vector is not
  // resized. It lets the checks below see each update at once.
  CDS::SVideoChannelStatus::SVideoEncoderParams& rec = status.m_vVideoChannels[1].m_aEncoderParams[MSD_RECORDING];
  // The current and requested values are all different, so a write to the wrong one of the pair
  // would be noticed.
  rec.m_iFrameRate = 25;
  rec.m_iBitrate = 1000;
  rec.m_iRequestedFrameRate = 30;
  rec.m_iRequestedBitrate = 2000;

  SMonitorMessage rates = Message(15, SCT_VIDEO, 1, MSD_RECORDING);
  // In a message, a rate of 0 means there is nothing to store. Only the bitrate moves, from 1000
  // to 1500, and the frame rate stays at 25.
  rates.m_iFrameRate = 0;
  rates.m_iBitrate = 1500;
  EXPECT_TRUE(status.ApplyMonitorMessage(rates));
  EXPECT_EQ(rec.m_iBitrate, 1500);
  EXPECT_EQ(rec.m_iFrameRate, 25);
  EXPECT_FALSE(status.ApplyMonitorMessage(rates));  // repeats the stored values
  // A negative rate is skipped like 0, and the bitrate still repeats 1500, so nothing changes and
  // the result is false.
  rates.m_iFrameRate = -5;
  EXPECT_FALSE(status.ApplyMonitorMessage(rates));
  EXPECT_EQ(rec.m_iFrameRate, 25);
  // Each message has one wrong part: the medium, the channel (2 of 2), or the destination (2,
  // where only 0 and 1 exist).
  for (SMonitorMessage bad : {Message(15, SCT_AUDIO, 1, 1), Message(15, SCT_VIDEO, 2, 1), Message(15, SCT_VIDEO, 1, 2)}) {
    // The rate 12 would be accepted and differs from the stored values, so a false result can only
    // come from the address.
    bad.m_iFrameRate = 12;
    bad.m_iBitrate = 12;
    EXPECT_FALSE(status.ApplyMonitorMessage(bad));
  }

  SRatesChangePacketFields packet;
  packet.m_iPacketType = 34;
  packet.m_iVideoChannelIndex = 1;
  packet.m_iMediaStreamDestination = 1;
  // The bitrate is left at its default, which the packet handling takes as not given, so the
  // stored 1500 survives. The same -5 in a monitor message was ignored above.
  packet.m_iFrameRate = -5;  // a packet's value is stored as it is
  EXPECT_TRUE(status.ApplyBinaryPacket(packet));
  EXPECT_EQ(rec.m_iFrameRate, -5);
  EXPECT_EQ(rec.m_iBitrate, 1500);
  EXPECT_FALSE(status.ApplyBinaryPacket(packet));
  // The frame rate in the packet still repeats the stored -5, so the true result comes from the
  // bitrate alone.
  packet.m_iBitrate = 800;
  EXPECT_TRUE(status.ApplyBinaryPacket(packet));
  EXPECT_EQ(rec.m_iBitrate, 800);
  EXPECT_EQ(rec.m_iRequestedFrameRate, 30);
  EXPECT_EQ(rec.m_iRequestedBitrate, 2000);

  std::wstring wsBefore = Text(status);
  struct SBad {
    int iType, iChannel, iDestination;
  };
  // In turn these have a wrong type, a channel above and below the range, and a destination above
  // and below it. INT_MIN is the extreme for the lower bound, as the destination selects an array
  // element.
  for (SBad b : {SBad{33, 1, 1}, SBad{34, 2, 1}, SBad{34, -1, 0}, SBad{34, 1, 2}, SBad{34, 1, -1}, SBad{34, 1, INT_MIN}}) {
    SRatesChangePacketFields bad;
    bad.m_iPacketType = b.iType;
    bad.m_iVideoChannelIndex = b.iChannel;
    bad.m_iMediaStreamDestination = b.iDestination;
    bad.m_iFrameRate = 7;
    bad.m_iBitrate = 7;
    EXPECT_FALSE(status.ApplyBinaryPacket(bad));
  }
  EXPECT_EQ(Text(status), wsBefore);
}

TEST(CaptureDeviceStatusUpdates, DevicesSummaryEntry) {
  CDS status;
  status.m_iDeviceID = 12;
  status.m_wsName = L"Van";
  status.m_vVideoChannels.resize(3);
  // Disabled channels are left out of the summary, but the others keep their own index: of
  // channels 0, 1 and 2, the entries are 0 and 2. A position in the summary list is therefore not
  // a channel number.
  status.m_vVideoChannels[1].m_bEnabled = false;
  status.m_vVideoChannels[2].m_wsName = L"Rear";
  status.m_vVideoChannels[2].m_bStreaming = true;
  status.m_vVideoChannels[2].m_eSignalState = VIDEO_SIGNAL_DETECTED;
  status.m_vAudioChannels.resize(2);
  status.m_vAudioChannels[0].m_bEnabled = false;
  status.m_vAudioChannels[1].m_wsName = L"Mic";
  // This enabled audio-out channel must not turn up in the summary's audio list, which is expected
  // to hold just the one enabled audio input.
  status.m_vAudioOutChannels.resize(1);
  // The status has four input ports and the configuration below has two. An entry needs both, the
  // value from one and the default from the other, so two entries result. Output ports need no
  // configuration, and all three are listed.
  status.m_vInputPorts = {{1, L"in0", {}}, {0, L"in1", {}}, {1, L"in2", {}}, {1, L"in3", {}}};
  status.m_vOutputPorts = {{1, L"out0"}, {0, L"out1"}, {1, L"out2"}};

  CCaptureDeviceConfiguration config;
  config.m_vInPorts.resize(2);
  config.m_vInPorts[0].m_iDefaultValue = 0;
  config.m_vInPorts[1].m_iDefaultValue = 1;
  CCaptureDeviceStatusExtension extension;
  extension.SetPartialBatteryPower(0.75);
  extension.SetBatteryChargingState(BCS_CHARGING);

  SDevicesSummaryMessage summary;
  summary.m_vDevices.resize(1);  // the new entry goes at the end
  status.AddDeviceSummary(config, extension, summary);
  ASSERT_EQ(summary.m_vDevices.size(), 2u);
  // The entry at index 0 was there before the call, so the new one is at index 1.
  SDevicesSummaryMessage::SSingleDeviceSummary const& d = summary.m_vDevices[1];
  EXPECT_EQ(d.m_iDeviceID, 12);
  EXPECT_EQ(d.m_wsName, L"Van");
  ASSERT_EQ(d.m_vVideoChannels.size(), 2u);
  EXPECT_EQ(d.m_vVideoChannels[0].m_iIndex, 0);
  EXPECT_EQ(d.m_vVideoChannels[1].m_iIndex, 2);
  EXPECT_EQ(d.m_vVideoChannels[1].m_wsName, L"Rear");
  EXPECT_TRUE(d.m_vVideoChannels[1].m_bStreaming);
  EXPECT_EQ(d.m_vVideoChannels[1].m_iSignalState, VIDEO_SIGNAL_DETECTED);
  ASSERT_EQ(d.m_vAudioChannels.size(), 1u);
  EXPECT_EQ(d.m_vAudioChannels[0].m_iIndex, 1);
  EXPECT_EQ(d.m_vAudioChannels[0].m_wsName, L"Mic");
  // Audio has no signal state of its own to report, so this stays 0.
  EXPECT_EQ(d.m_vAudioChannels[0].m_iSignalState, 0);
  ASSERT_EQ(d.m_vInputPorts.size(), 2u);
  EXPECT_EQ(d.m_vInputPorts[1].m_iIndex, 1);
  // Port 1 has value 0 and default 1, opposite to each other, so swapping the status and
  // configuration sources would show.
  EXPECT_EQ(d.m_vInputPorts[1].m_iValue, 0);
  EXPECT_EQ(d.m_vInputPorts[1].m_iDefaultValue, 1);
  EXPECT_EQ(d.m_vInputPorts[1].m_wsName, L"in1");
  ASSERT_EQ(d.m_vOutputPorts.size(), 3u);
  EXPECT_EQ(d.m_vOutputPorts[2].m_iIndex, 2);
  EXPECT_EQ(d.m_vOutputPorts[2].m_iValue, 1);
  EXPECT_EQ(d.m_vOutputPorts[2].m_wsName, L"out2");
  EXPECT_DOUBLE_EQ(d.m_dPartialBatteryPower, 0.75);
  EXPECT_EQ(d.m_eBatteryChargingState, BCS_CHARGING);
}

TEST(CaptureDeviceStatusUpdates, PtzLookups) {
  CDS status;
  CDS::SPtzEngineProperties engine;
  engine.m_wsName = L"Dome";
  // The names differ only in case or in a trailing space, so the lookups succeed only with an
  // exact comparison.
  engine.m_vLocationNames = {L"Gate", L"gate", L"Gate "};
  // The number 7 appears twice. A lookup by value returns the first match, entry 1, while "Yard"
  // at entry 2 can still be reached by name or by index.
  engine.m_vPresets = {{3, L"Home"}, {7, L"Road"}, {7, L"Yard"}};
  engine.m_iDefaultLocationIndex = 2;
  engine.m_iDefaultLocationTime = 90;
  // The second engine is in range but has no presets, so it checks an empty list separately from
  // an engine index that is out of range.
  status.m_vPtzEngines = {engine, CDS::SPtzEngineProperties()};

  std::wstring wsName;
  EXPECT_TRUE(status.GetCameraEngineName(0, wsName));
  EXPECT_EQ(wsName, L"Dome");
  EXPECT_EQ(status.GetNumCameraLocationsForEngine(0), 3);
  EXPECT_EQ(status.GetNumCameraLocationsForEngine(2), 0);
  EXPECT_TRUE(status.GetCameraLocationName(0, 1, wsName));
  EXPECT_EQ(wsName, L"gate");
  EXPECT_FALSE(status.GetCameraLocationName(0, 3, wsName));
  EXPECT_TRUE(wsName.empty());
  // The string is filled again to show that a failed location lookup clears its output, even when
  // the engine itself does not exist.
  wsName = L"x";
  EXPECT_FALSE(status.GetCameraLocationName(5, 0, wsName));
  EXPECT_TRUE(wsName.empty());
  EXPECT_EQ(status.GetCameraLocationIndexByName(0, L"gate"), 1);
  EXPECT_EQ(status.GetCameraLocationIndexByName(0, L"Gate "), 2);
  EXPECT_EQ(status.GetCameraLocationIndexByName(0, L"Gat"), -1);
  EXPECT_EQ(status.GetCameraLocationIndexByName(9, L"Gate"), -1);
  // The result is the position in the preset list, not the preset number; -1 stands for no match
  // and for an unknown engine alike.
  EXPECT_EQ(status.GetCameraPresetEntryByValue(0, 7), 1);
  EXPECT_EQ(status.GetCameraPresetEntryByValue(0, 4), -1);
  EXPECT_EQ(status.GetCameraPresetEntryByValue(1, 3), -1);
  EXPECT_EQ(status.GetCameraPresetEntryByValue(-1, 3), -1);
  EXPECT_EQ(status.GetCameraPresetEntryByName(0, L"Yard"), 2);
  EXPECT_EQ(status.GetCameraPresetEntryByName(0, L"yard"), -1);
  int iNumber = -1;
  EXPECT_TRUE(status.GetCameraPresetEntry(0, 2, iNumber, wsName));
  EXPECT_EQ(iNumber, 7);
  EXPECT_EQ(wsName, L"Yard");
  EXPECT_FALSE(status.GetCameraPresetEntry(0, 3, iNumber, wsName));
  // Unlike the location name lookup, a failed preset lookup leaves the output as it was.
  EXPECT_EQ(wsName, L"Yard");
  int iIndex = 0, iTime = 0;
  EXPECT_TRUE(status.GetCameraDefaultLocationSetting(0, iIndex, iTime));
  EXPECT_EQ(iIndex, 2);
  EXPECT_EQ(iTime, 90);
  EXPECT_FALSE(status.GetCameraDefaultLocationSetting(2, iIndex, iTime));
  EXPECT_EQ(iIndex, 2);
}

TEST(CaptureDeviceStatusUpdates, ControlValuesNamesAndCodecNames) {
  CDS status = Mirror();
  status.m_vAudioOutChannels.resize(1);
  status.m_vGeneralControlValues = {L"g"};
  status.m_vAudioChannels[1].m_vControlValues = {L"a", L"b"};
  status.m_vAudioOutChannels[0].m_wsName = L"Out";
  status.m_vVideoChannels[0].m_eCodec = MEDIA_CODEC_H264;
  // A codec value without a name, used to show that the lookup still succeeds for a valid channel
  // and returns an empty name.
  status.m_vVideoChannels[1].m_eCodec = static_cast<EMediaCodec>(9);
  status.m_vAudioChannels[0].m_eCodec = MEDIA_CODEC_PCMA;

  std::wstring wsValue = L"kept";
  EXPECT_TRUE(status.GetGeneralControlValue(0, wsValue));
  EXPECT_EQ(wsValue, L"g");
  EXPECT_TRUE(status.GetAudioChannelControlValue(1, 1, wsValue));
  EXPECT_EQ(wsValue, L"b");
  // The marker is set again before the failing calls, so a getter that cleared or overwrote its
  // output would be caught.
  wsValue = L"kept";
  EXPECT_FALSE(status.GetGeneralControlValue(1, wsValue));
  EXPECT_FALSE(status.GetAudioChannelControlValue(1, 2, wsValue));
  // Audio-out channel 0 exists but has no controls, so here it is the control index that fails
  // rather than the channel index.
  EXPECT_FALSE(status.GetAudioOutChannelControlValue(0, 0, wsValue));
  EXPECT_FALSE(status.GetVideoChannelControlValue(2, 0, wsValue));
  EXPECT_FALSE(status.GetVideoEncoderControlValue(0, static_cast<EMediaStreamDestination>(2), 0, wsValue));
  EXPECT_EQ(wsValue, L"kept");

  std::wstring wsName = L"kept";
  EXPECT_TRUE(status.GetAudioOutChannelName(0, wsName));
  EXPECT_EQ(wsName, L"Out");
  EXPECT_FALSE(status.GetAudioOutChannelName(1, wsName));  // audio has two, audio-out one
  EXPECT_TRUE(status.GetVideoCodecName(0, wsName));
  EXPECT_EQ(wsName, L"H264");
  EXPECT_TRUE(status.GetVideoCodecName(1, wsName));
  EXPECT_EQ(wsName, L"");
  EXPECT_TRUE(status.GetAudioCodecName(0, wsName));
  EXPECT_EQ(wsName, L"PCMA");
  wsName = L"kept";
  EXPECT_FALSE(status.GetAudioCodecName(2, wsName));
  EXPECT_EQ(wsName, L"kept");
}

TEST(CaptureDeviceStatusUpdates, ChannelAttributes) {
  CDS status = Mirror();
  CDS::SVideoChannelStatus& v = status.m_vVideoChannels[1];
  v.m_wsName = L"Cam";
  v.m_eCodec = MEDIA_CODEC_H264;
  v.m_bDeinterlace = true;
  // The values are given in the order the fields are declared, so reordering the struct would
  // change their meaning. Neighbours differ, as with 25 and 30 or 500 and 600, so a result taken
  // from the wrong field would be visible.
  v.m_aEncoderParams[MSD_BROADCAST] = {640, 480, 25, 30, 500, 600, 30, {}};
  v.m_aEncoderParams[MSD_RECORDING] = {1280, 720, 10, 12, 900, 1000, 15, {}};

  SVideoChannelAttributes video;
  // The getter does not write the rotation, so the caller's 90 must still be there after the call.
  video.m_iRotation = 90;
  ASSERT_TRUE(status.GetVideoChannelAttributes(1, MSD_RECORDING, video));  // single encoder
  EXPECT_EQ(video.m_iIndex, 1);
  EXPECT_EQ(video.m_wsName, L"Cam");
  EXPECT_EQ(video.m_eCodec, MEDIA_CODEC_H264);
  EXPECT_EQ(video.m_iBitrate, 500);
  EXPECT_EQ(video.m_ImageSize.m_iWidth, 640);
  EXPECT_EQ(video.m_ImageSize.m_iHeight, 480);
  EXPECT_EQ(video.m_iFrameRate, 25);
  EXPECT_TRUE(video.m_bDeinterlace);
  EXPECT_EQ(video.m_iRotation, 90);
  // From here the same recording request reads the recording encoder: the bitrate goes from 500 to
  // 900 and the width from 640 to 1280.
  v.m_bSingleEncoder = false;
  ASSERT_TRUE(status.GetVideoChannelAttributes(1, MSD_RECORDING, video));
  EXPECT_EQ(video.m_iBitrate, 900);
  EXPECT_EQ(video.m_ImageSize.m_iWidth, 1280);
  EXPECT_EQ(video.m_iFrameRate, 10);
  SVideoChannelAttributes untouched;
  EXPECT_FALSE(status.GetVideoChannelAttributes(2, MSD_BROADCAST, untouched));
  EXPECT_FALSE(status.GetVideoChannelAttributes(1, static_cast<EMediaStreamDestination>(2), untouched));
  // A failed call leaves the output alone, so the index keeps its default of -1.
  EXPECT_EQ(untouched.m_iIndex, -1);

  CDS::SAudioChannelStatus& a = status.m_vAudioChannels[1];
  a.m_wsName = L"Mic";
  a.m_eCodec = MEDIA_CODEC_AAC;
  a.m_iBitrate = 64000;
  a.m_iSampleRate = 44100;
  a.m_iNumberOfChannels = 2;
  a.m_iChannelSampleSize = 16;
  status.m_vAudioOutChannels[0].m_wsName = L"Speaker";
  SAudioChannelAttributes audio;
  ASSERT_TRUE(status.GetAudioChannelAttributes(1, audio));
  EXPECT_EQ(audio.m_iIndex, 1);
  EXPECT_EQ(audio.m_wsName, L"Mic");
  EXPECT_EQ(audio.m_eCodec, MEDIA_CODEC_AAC);
  EXPECT_EQ(audio.m_iBitrate, 64000);
  EXPECT_EQ(audio.m_iSampleRate, 44100);
  EXPECT_EQ(audio.m_iNumberOfChannels, 2);
  EXPECT_EQ(audio.m_iChannelSampleSize, 16);
  // The struct from the audio call is reused, so the name and the index (1 before, 0 now) must
  // both be overwritten.
  ASSERT_TRUE(status.GetAudioOutChannelAttributes(0, audio));
  EXPECT_EQ(audio.m_wsName, L"Speaker");
  EXPECT_EQ(audio.m_iIndex, 0);
  EXPECT_FALSE(status.GetAudioOutChannelAttributes(2, audio));

  // Setting stores the five format values into an audio channel (never
  // audio-out), not the name.
  SAudioChannelAttributes set;
  set.m_iIndex = 1;
  // The name differs from the stored "Mic" while the five format values match, so the first call
  // must report no change.
  set.m_wsName = L"Ignored";
  set.m_eCodec = MEDIA_CODEC_AAC;
  set.m_iBitrate = 64000;
  set.m_iSampleRate = 44100;
  set.m_iNumberOfChannels = 2;
  set.m_iChannelSampleSize = 16;
  bool bChanged = false;
  // The return value says whether the channel exists, and the flag says whether a stored value
  // differed.
  EXPECT_TRUE(status.SetAudioChannelAttributes(set, bChanged));
  EXPECT_FALSE(bChanged);
  set.m_iChannelSampleSize = 24;
  EXPECT_TRUE(status.SetAudioChannelAttributes(set, bChanged));
  EXPECT_TRUE(bChanged);
  EXPECT_EQ(a.m_iChannelSampleSize, 24);
  EXPECT_EQ(a.m_wsName, L"Mic");
  set.m_iIndex = 2;
  // The previous call left the flag true. Clearing it first makes the check below show that a
  // failed call does not set it.
  bChanged = false;
  std::wstring wsBefore = Text(status);
  EXPECT_FALSE(status.SetAudioChannelAttributes(set, bChanged));
  EXPECT_FALSE(bChanged);
  EXPECT_EQ(Text(status), wsBefore);
}
