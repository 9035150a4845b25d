// The capture-device status as XML: full and minimal forms round-trip to
// identical text and pass xmllint, the element layout, the reading rules
// (missing values stay, lists are replaced, exact names and texts) and the
// recorder status inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "records/CaptureDeviceStatus.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using CDS = CCaptureDeviceStatus;
// Element name shared by the builders and the readers. Expected texts further down spell it out
// again as a literal.
const wchar_t kStatus[] = L"vrx:CaptureDeviceStatus";

// A status with every field away from its default, texts that need
// escaping and characters beyond ASCII.
CDS FilledStatus() {
  // Serves both as the source of written documents and as a prefilled target for reads. Its values
  // must stay away from the defaults: a value that equals its default could be lost on the way
  // without a test noticing, such as 1400 here against the 1000 a fresh record writes for the
  // packet size.
  CDS s;
  s.m_iDeviceID = 4711;
  s.m_wsName = L"Unit <7> & \"caf\u00e9\"";
  s.m_vGeneralControlValues = {L"on", L"", L"42"};

  CDS::SVideoChannelStatus v;
  v.m_bEnabled = false;
  v.m_bStreaming = true;
  v.m_bVariable = false;
  v.m_wsName = L"Front";
  v.m_eCodec = MEDIA_CODEC_H264;
  v.m_vControlValues = {L"bright", L"5"};
  // Values are derived from the position, so the encoder sets cannot be swapped unnoticed. The
  // first set gets 640x480, a requested frame rate of 31 and "gop=1"; the second, which is
  // MSD_RECORDING, gets 1280x960, 32 and "gop=2". Later checks for "32" and "gop=2" rest on this
  // arithmetic.
  int iBase = 1;
  for (CDS::SVideoChannelStatus::SVideoEncoderParams& e : v.m_aEncoderParams) {
    e.m_iWidth = 640 * iBase;
    e.m_iHeight = 480 * iBase;
    e.m_iFrameRate = 25 + iBase;
    e.m_iRequestedFrameRate = 30 + iBase;
    e.m_iBitrate = 500000 + iBase;
    e.m_iRequestedBitrate = 600000 + iBase;
    e.m_iMaxFrameRate = 60 + iBase;
    e.m_vControlValues = {L"gop=" + std::to_wstring(iBase)};
    ++iBase;
  }
  v.m_iAttachedAudioChannel = 1;
  v.m_bDeinterlace = true;
  v.m_bDisplayFrameText = true;
  v.m_bWriteLocationText = true;
  v.m_bDetectMotion = true;
  v.m_bMotionDetected = true;
  v.m_bAutoFrameSync = true;
  v.m_bSingleEncoder = false;
  v.m_eSignalState = VIDEO_SIGNAL_MISSING;
  s.m_vVideoChannels.push_back(v);
  // The second channel stays at its defaults and has no control values, so one document holds a
  // full entry beside a bare one. ChannelAndPortElements relies on this order when it steps from
  // the first to the second channel.
  s.m_vVideoChannels.push_back(CDS::SVideoChannelStatus());

  CDS::SAudioChannelStatus a;
  a.m_wsName = L"Mic";
  a.m_eCodec = MEDIA_CODEC_AAC;
  a.m_iSampleRate = 44100;
  a.m_iRequestedSampleRate = 48000;
  a.m_iEncodedSampleRate = 22050;
  a.m_iNumberOfChannels = 2;
  a.m_iBitrate = 64000;
  a.m_iRequestedBitrate = 96000;
  a.m_iChannelSampleSize = 16;
  a.m_bNoiseFilter = true;
  a.m_bParallelInOut = true;
  a.m_vControlValues = {L"gain"};
  // The initializer list copies the channel, so the changes below affect the output channel and
  // not the entry stored here. "Speaker" therefore keeps Mic's sample rates, flags and controls
  // and differs in name and codec.
  s.m_vAudioChannels = {a, CDS::SAudioChannelStatus()};
  a.m_wsName = L"Speaker";
  a.m_eCodec = MEDIA_CODEC_PCMU;
  s.m_vAudioOutChannels = {a};

  CDS::SSerialPortStatus sp;
  sp.m_wsName = L"COM1";
  sp.m_bStreaming = true;
  sp.m_iBaudRate = 115200;
  sp.m_vControlValues = {L"8N1"};
  s.m_vSerialPorts.push_back(sp);

  SMediaRecorderStatus::SRecordingEntry rec;
  rec.m_iIdentifier = 12;
  rec.m_bManual = true;
  rec.m_iDeviceID = 4711;
  rec.m_iVideoChannelIndex = 0;
  rec.m_iAudioChannelIndex = 1;
  // The second entry is left at its defaults. Identifier 12 and the manual flag belong to the
  // first, which is the one the later checks look at.
  s.m_RecorderStatus.m_vRecordings = {rec, SMediaRecorderStatus::SRecordingEntry()};

  CDS::SInPortProperties in;
  in.m_iValue = 1;
  in.m_wsName = L"Door";
  // In each action the middle number is the audio channel index and the last is the time written
  // as "vrx:NumberOfSeconds". The second action has audio index -1, so a negative index has to
  // survive the round trip too.
  in.m_vRecordingActions = {{0, 1, 30}, {1, -1, 5}};
  s.m_vInputPorts = {in, CDS::SInPortProperties()};
  s.m_vOutputPorts = {{1, L"Siren"}, {0, L"Lamp"}};

  CDS::SPtzEngineProperties ptz;
  ptz.m_wsName = L"Dome";
  ptz.m_vLocationNames = {L"Gate", L"Yard"};
  ptz.m_vPresets = {{3, L"Home"}, {7, L"Road"}};
  ptz.m_iDefaultLocationIndex = 1;
  ptz.m_iDefaultLocationTime = 120;
  // The second engine has neither locations nor presets and keeps its default location index of
  // -1, the case where both lists are written empty.
  s.m_vPtzEngines = {ptz, CDS::SPtzEngineProperties()};

  s.m_vPhoneTargets = {{L"Ann", L"+4912345", true}, {L"Bob", L"0170", false}};
  // The apostrophes end up in an attribute value, where quotes matter most. The text must come
  // back unchanged from "vrx:Text".
  s.m_wsPhoneText = L"Alarm at 'gate'";
  s.m_wsConnectionTechnology = L"LTE";
  s.m_wsConnectionProvider = L"Carrier";
  s.m_wsModemIMEI = L"356938035643809";
  s.m_iMaxPacketDataSize = 1400;
  s.m_iDefaultVideoChannel = 1;
  // This value does not survive writing and reading: a fresh record that reads the full form ends
  // up with 0. The video default above it, also 1, does survive.
  s.m_iDefaultAudioChannel = 1;
  s.m_iRestartPeriod = 1440;
  s.m_bGPSActive = true;
  s.m_bRecordableStorage = true;
  s.m_bPhoneTextPossible = true;
  s.m_bPhoneTextEnabled = true;
  s.m_bCanSleep = true;
  s.m_bPortWakeup = true;
  return s;
}

enum EForm { FULL, MINIMAL };

// The record written into a fresh "vrx:Message" document, as text.
std::wstring Write(CDS& status, EForm eForm) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  // EXPECT is used because a gtest ASSERT returns without a value and so cannot stand in a
  // function that returns a string. After a failed write the text is still fetched, and the test
  // fails through the recorded expectation.
  EXPECT_TRUE(eForm == FULL ? status.ToXML(xnRoot) : status.ToMinConfigXML(xnRoot));
  std::wstring ws;
  EXPECT_TRUE(xml.GetXML(ws));
  return ws;
}

// A status element with the given inner XML and root attributes.
std::wstring StatusDoc(std::wstring const& wsInner, std::wstring const& wsAttributes = L"") {
  return ElementDoc(kStatus, wsAttributes, wsInner);
}

// The status element of a written record, kept alive with its document.
struct SWritten {
  // The document is declared before the node, so it is built first and destroyed last, and the
  // node never outlives the tree it points into. Keep this order.
  CEasyXML xml;
  CEasyXMLNode xnStatus;
  // The record is taken by value, so a temporary such as CDS() can be handed over and the caller's
  // record stays out of the write.
  explicit SWritten(CDS status, EForm eForm = FULL) {
    CEasyXMLNode xnRoot = NewRoot(xml);
    if (eForm == FULL) {
      status.ToXML(xnRoot);
    } else {
      status.ToMinConfigXML(xnRoot);
    }
    // The node is fetched after the write because the element does not exist before it.
    // FreshStatusLayout checks that it is valid before looking inside.
    xnStatus = xnRoot.GetChildByName(L"vrx:CaptureDeviceStatus");
  }
  std::wstring Text(CEasyXMLNode xn, wchar_t const* wszChild) const {
    // The marker stays in place when the lookup sets nothing, which tells an absent element from
    // an empty one: a fresh status gives "" for its name, while an absent entry gives "<missing>".
    std::wstring ws = L"<missing>";
    xn.GetChildByName(wszChild).GetTextValue(ws);
    return ws;
  }
  std::wstring Attribute(CEasyXMLNode xn, wchar_t const* wszName) const {
    // Same marker as in Text, for attributes. It is how a test proves that an attribute was left
    // out, as with the signal state that has no text.
    std::wstring ws = L"<missing>";
    xn.GetAttributeValue(wszName, ws);
    return ws;
  }
};

}  // namespace

TEST(CaptureDeviceStatusXml, BothFormsRoundTripToIdenticalTextAndPassXmllint) {
  // Four combinations run: both forms, each with a filled and with a default record. The default
  // record covers empty lists and empty texts, the filled one covers escaping and non-ASCII
  // characters.
  for (EForm eForm : {FULL, MINIMAL}) {
    for (bool bFilled : {true, false}) {
      CDS original = bFilled ? FilledStatus() : CDS();
      std::wstring wsFirst = Write(original, eForm);
      // The target is a new record, so a value that the reader drops falls back to its default and
      // shows up as a difference in the second text.
      CDS fresh;
      ASSERT_TRUE(ReadInto(fresh, wsFirst, kStatus));
      std::wstring wsSecond = Write(fresh, eForm);
      EXPECT_EQ(N(wsSecond), N(wsFirst)) << "form " << eForm << " filled " << bFilled;
      EXPECT_EQ(XmlLint(wsFirst), 0) << N(wsFirst);
      // A full read gives the same full text as the original.
      if (eForm == FULL) {
        EXPECT_EQ(N(Write(fresh, FULL)), N(Write(original, FULL)));
      }
    }
  }
  // The default audio channel is not carried.
  CDS read;
  // Fields are compared directly here because the text comparison cannot see a value that is never
  // written: both texts lack it and still match.
  CDS original = FilledStatus();
  ASSERT_TRUE(ReadInto(read, Write(original, FULL), kStatus));
  EXPECT_EQ(read.m_iDefaultAudioChannel, 0);
  EXPECT_EQ(read.m_iDefaultVideoChannel, 1);
  EXPECT_EQ(read.m_wsName, original.m_wsName);
  // The recording set is the second one filled, hence "gop=2". Getting "gop=1" here would mean
  // that the reader mixed up the sets.
  EXPECT_EQ(read.m_vVideoChannels[0].m_aEncoderParams[MSD_RECORDING].m_vControlValues,
            std::vector<std::wstring>{L"gop=2"});
  EXPECT_EQ(read.m_RecorderStatus.m_vRecordings.size(), 2u);
  EXPECT_TRUE(read.m_RecorderStatus.m_vRecordings[0].m_bManual);
  EXPECT_EQ(read.m_vInputPorts[0].m_vRecordingActions[1].m_iAudioChannelIndex, -1);
}

TEST(CaptureDeviceStatusXml, FreshStatusLayout) {
  // Braces are needed: with parentheses, SWritten w(CDS()) would declare a function and not an
  // object.
  SWritten w{CDS()};
  ASSERT_TRUE(w.xnStatus.IsValid());
  // The comparison is of whole vectors, so the order counts as well as the names. List elements
  // appear here although the record is empty; the loop below checks that they have no children.
  const std::vector<std::wstring> expected = {
      L"vrx:Name",          L"vrx:InputPorts",    L"vrx:OutputPorts",       L"vrx:Modem",
      L"vrx:RestartPeriod", L"vrx:VideoChannels", L"vrx:AudioChannels",     L"vrx:AudioOutChannels",
      L"vrx:SerialPorts",   L"vrx:MediaRecorderStatus", L"vrx:PtzEngines", L"vrx:Streaming",
      L"vrx:GPS",           L"vrx:PhoneTextMessages",   L"vrx:Connection", L"vrx:Controls"};
  EXPECT_EQ(ChildNames(w.xnStatus), expected);
  EXPECT_EQ(w.Attribute(w.xnStatus, L"vrx:DeviceID"), L"0");
  EXPECT_EQ(w.Attribute(w.xnStatus, L"vrx:CanSleep"), L"False");
  EXPECT_EQ(w.Attribute(w.xnStatus, L"vrx:PortWakeup"), L"False");
  EXPECT_EQ(w.Text(w.xnStatus, L"vrx:Name"), L"");
  EXPECT_EQ(w.Attribute(w.xnStatus.GetChildByName(L"vrx:VideoChannels"), L"vrx:DefaultChannel"), L"0");
  // 1000 is the default packet size, written even though nobody set it.
  EXPECT_EQ(w.Text(w.xnStatus.GetChildByName(L"vrx:Streaming"), L"vrx:MaxPacketSize"), L"1000");
  for (wchar_t const* wszList : {L"vrx:InputPorts", L"vrx:OutputPorts", L"vrx:VideoChannels",
                                 L"vrx:AudioChannels", L"vrx:AudioOutChannels", L"vrx:SerialPorts",
                                 L"vrx:PtzEngines", L"vrx:Controls"}) {
    EXPECT_TRUE(ChildNames(w.xnStatus.GetChildByName(wszList)).empty()) << N(wszList);
  }
  // The minimal form holds only its own part.
  SWritten m{FilledStatus(), MINIMAL};
  // A filled record is used so that parts outside the minimal form would show up if they were
  // written. Video channels, for instance, hold two entries here and still must not appear.
  EXPECT_EQ(ChildNames(m.xnStatus),
            (std::vector<std::wstring>{L"vrx:Name", L"vrx:InputPorts", L"vrx:OutputPorts", L"vrx:Modem",
                                       L"vrx:RestartPeriod"}));
  EXPECT_EQ(m.Attribute(m.xnStatus, L"vrx:CanSleep"), L"True");
  // Of the two sleep flags only CanSleep belongs to the minimal form. PortWakeup is true in the
  // record, so its absence comes from the form and not from the value.
  EXPECT_EQ(m.Attribute(m.xnStatus, L"vrx:PortWakeup"), L"<missing>");
  EXPECT_EQ(m.Attribute(m.xnStatus.GetChildByName(L"vrx:Modem"), L"vrx:IMEI"), L"356938035643809");
}

TEST(CaptureDeviceStatusXml, ChannelAndPortElements) {
  CDS status = FilledStatus();
  // The casts make enum values that have no text. They go to the second channel, so the first one
  // can still prove that H264 and Missing are written as usual.
  status.m_vVideoChannels[1].m_eCodec = static_cast<EMediaCodec>(7);
  status.m_vVideoChannels[1].m_eSignalState = static_cast<EVideoDetectionState>(5);
  SWritten w{status};
  CEasyXMLNode xnVideos = w.xnStatus.GetChildByName(L"vrx:VideoChannels");
  CEasyXMLNode xnFirst = xnVideos.GetFirstChild();
  CEasyXMLNode xnSecond = xnFirst.GetNextSibling();
  // The first encoder set is written straight into the channel, from "vrx:ImageSize" to
  // "vrx:EncoderControls", while the second goes into "vrx:RecordingParameters". Readers tell the
  // sets apart by this nesting.
  EXPECT_EQ(ChildNames(xnFirst),
            (std::vector<std::wstring>{L"vrx:Name", L"vrx:CompressionAlgorithm", L"vrx:Streaming",
                                       L"vrx:Enable", L"vrx:Variable", L"vrx:Controls", L"vrx:ImageSize",
                                       L"vrx:Bitrate", L"vrx:RequestedBitrate", L"vrx:FrameRate",
                                       L"vrx:RequestedFramerate", L"vrx:MaxVideoFrameRate",
                                       L"vrx:EncoderControls", L"vrx:RecordingParameters", L"vrx:Deinterlace",
                                       L"vrx:DisplayFrameText", L"vrx:DetectMotion", L"vrx:MotionDetected",
                                       L"vrx:AudioChannel", L"vrx:SyncFrames", L"vrx:UseSingleEncoder",
                                       L"vrx:WriteLocation"}));
  EXPECT_EQ(w.Text(xnFirst, L"vrx:CompressionAlgorithm"), L"H264");
  EXPECT_EQ(w.Attribute(xnFirst, L"vrx:SignalState"), L"Missing");
  // 640 * 1 from the first encoder set. The recording set, with 1280, must not land here.
  EXPECT_EQ(w.Attribute(xnFirst.GetChildByName(L"vrx:ImageSize"), L"vrx:Width"), L"640");
  CEasyXMLNode xnRecording = xnFirst.GetChildByName(L"vrx:RecordingParameters");
  // 30 + 2 from the second encoder set; a 31 here would be the value of the first.
  EXPECT_EQ(w.Text(xnRecording, L"vrx:RequestedFramerate"), L"32");
  EXPECT_EQ(w.Attribute(xnRecording.GetChildByName(L"vrx:EncoderControls").GetFirstChild(), L"vrx:Value"),
            L"gop=2");
  // No controls: neither "vrx:Controls" nor "vrx:EncoderControls"; a codec
  // and a signal state without a table row are left out.
  std::vector<std::wstring> second = ChildNames(xnSecond);
  for (wchar_t const* wszAbsent : {L"vrx:Controls", L"vrx:EncoderControls", L"vrx:CompressionAlgorithm"}) {
    EXPECT_EQ(std::count(second.begin(), second.end(), std::wstring(wszAbsent)), 0) << N(wszAbsent);
  }
  EXPECT_EQ(w.Attribute(xnSecond, L"vrx:SignalState"), L"<missing>");

  // This is the filled "Mic" channel. It has a control value, which is why "vrx:Controls" appears
  // in its child list.
  CEasyXMLNode xnAudio = w.xnStatus.GetChildByName(L"vrx:AudioChannels").GetFirstChild();
  EXPECT_EQ(ChildNames(xnAudio),
            (std::vector<std::wstring>{L"vrx:Name", L"vrx:CompressionAlgorithm", L"vrx:Streaming",
                                       L"vrx:Enable", L"vrx:Variable", L"vrx:Controls", L"vrx:Bitrate",
                                       L"vrx:RequestedBitrate", L"vrx:SampleRate", L"vrx:RequestedSampleRate",
                                       L"vrx:EncodedSampleRate", L"vrx:NumberOfChannels",
                                       L"vrx:ChannelSampleSize", L"vrx:FilterNoise", L"vrx:EnableParallelInOut"}));
  CEasyXMLNode xnAudioOut = w.xnStatus.GetChildByName(L"vrx:AudioOutChannels").GetFirstChild();
  EXPECT_EQ(w.Text(xnAudioOut, L"vrx:CompressionAlgorithm"), L"PCMU");
  CEasyXMLNode xnSerial = w.xnStatus.GetChildByName(L"vrx:SerialPorts").GetFirstChild();
  EXPECT_EQ(w.Text(xnSerial, L"vrx:BaudRate"), L"115200");
  EXPECT_EQ(w.Text(xnSerial, L"vrx:Streaming"), L"True");

  // An input port without recording actions still has the empty list.
  CEasyXMLNode xnPort = w.xnStatus.GetChildByName(L"vrx:InputPorts").GetFirstChild().GetNextSibling();
  EXPECT_EQ(ChildNames(xnPort), std::vector<std::wstring>{L"vrx:RecordingActions"});
  // The chain goes from the list to its first port, then to the port's recording actions, then to
  // the first action. That is {0, 1, 30}, so 30 seconds are expected.
  CEasyXMLNode xnAction = w.xnStatus.GetChildByName(L"vrx:InputPorts").GetFirstChild().GetFirstChild().GetFirstChild();
  EXPECT_EQ(w.Attribute(xnAction.GetChildByName(L"vrx:Time"), L"vrx:NumberOfSeconds"), L"30");

  // An engine without locations or presets keeps both list elements.
  CEasyXMLNode xnEngine = w.xnStatus.GetChildByName(L"vrx:PtzEngines").GetFirstChild().GetNextSibling();
  EXPECT_EQ(ChildNames(xnEngine),
            (std::vector<std::wstring>{L"vrx:PtzLocations", L"vrx:PtzPresets", L"vrx:DefaultLocation"}));
  // The default index of -1 is written out and not skipped, unlike a codec without a text.
  EXPECT_EQ(w.Attribute(xnEngine.GetChildByName(L"vrx:DefaultLocation"), L"vrx:Index"), L"-1");

  CEasyXMLNode xnRecorder = w.xnStatus.GetChildByName(L"vrx:MediaRecorderStatus");
  // This flag is a field of the device status and not of the recorder status, yet both end up in
  // the same element: the flag as an attribute, the recordings as a child list.
  EXPECT_EQ(w.Attribute(xnRecorder, L"vrx:HasRecordableStorage"), L"True");
  CEasyXMLNode xnRec = xnRecorder.GetChildByName(L"vrx:Recordings").GetFirstChild();
  EXPECT_EQ(w.Attribute(xnRec, L"vrx:Identifier"), L"12");
  EXPECT_EQ(w.Text(xnRec, L"vrx:DeviceID"), L"4711");
  EXPECT_EQ(w.Attribute(xnRec.GetChildByName(L"vrx:AudioChannel"), L"vrx:Index"), L"1");

  CEasyXMLNode xnPhone = w.xnStatus.GetChildByName(L"vrx:PhoneTextMessages");
  EXPECT_EQ(w.Attribute(xnPhone, L"vrx:Text"), L"Alarm at 'gate'");
  EXPECT_EQ(w.Attribute(xnPhone.GetFirstChild(), L"vrx:SendImage"), L"True");
  EXPECT_EQ(w.Attribute(w.xnStatus.GetChildByName(L"vrx:Connection").GetChildByName(L"vrx:Provider"),
                        L"vrx:Name"),
            L"Carrier");
}

TEST(CaptureDeviceStatusXml, WritingIntoAnExistingElementReplacesEveryList) {
  CDS status = FilledStatus();
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  ASSERT_TRUE(status.ToXML(xnRoot));
  CEasyXMLNode xnStatus = xnRoot.GetChildByName(L"vrx:CaptureDeviceStatus");
  std::wstring wsOnce;
  xml.GetXML(wsOnce);
  // ToXML gets the parent, SyncXML gets the status element itself, and true selects writing.
  // Writing the same record twice must not change the text; if entries were appended, the two
  // video channels would become four.
  ASSERT_TRUE(status.SyncXML(xnStatus, true));
  std::wstring wsTwice;
  xml.GetXML(wsTwice);
  EXPECT_EQ(N(wsTwice), N(wsOnce));
  EXPECT_EQ(ChildNames(xnStatus.GetChildByName(L"vrx:VideoChannels")).size(), 2u);

  // A shrunken record shows that old entries are removed and not merely overwritten: one channel
  // is left of two, and the cleared lists keep their element without children.
  status.m_vVideoChannels.resize(1);
  status.m_vGeneralControlValues.clear();
  status.m_RecorderStatus.m_vRecordings.clear();
  ASSERT_TRUE(status.SyncXML(xnStatus, true));
  EXPECT_EQ(ChildNames(xnStatus.GetChildByName(L"vrx:VideoChannels")).size(), 1u);
  EXPECT_TRUE(ChildNames(xnStatus.GetChildByName(L"vrx:Controls")).empty());
  EXPECT_TRUE(ChildNames(xnStatus.GetChildByName(L"vrx:MediaRecorderStatus").GetChildByName(L"vrx:Recordings")).empty());
}

TEST(CaptureDeviceStatusXml, ReadingKeepsMissingValuesAndReplacesEveryList) {
  // An element with only a few values: the rest keep what the record had,
  // every list is emptied, present or not.
  CDS status = FilledStatus();
  // The record starts filled, so a kept value differs from a default one: a packet size of 1400
  // means untouched, 1000 would mean reset. "vrx:AudioChannels" is present but empty and the other
  // lists are absent, and both cases must end with an empty list.
  ASSERT_TRUE(
      ReadInto(status, StatusDoc(L"<vrx:Name>New</vrx:Name><vrx:AudioChannels/>", L" vrx:DeviceID=\"9\""), kStatus));
  EXPECT_EQ(status.m_iDeviceID, 9);
  EXPECT_EQ(status.m_wsName, L"New");
  EXPECT_EQ(status.m_iMaxPacketDataSize, 1400);
  EXPECT_EQ(status.m_wsModemIMEI, L"356938035643809");
  EXPECT_EQ(status.m_iRestartPeriod, 1440);
  EXPECT_TRUE(status.m_bCanSleep);
  EXPECT_TRUE(status.m_bPortWakeup);
  EXPECT_TRUE(status.m_bPhoneTextEnabled);
  EXPECT_EQ(status.m_wsPhoneText, L"Alarm at 'gate'");
  EXPECT_EQ(status.m_wsConnectionProvider, L"Carrier");
  EXPECT_EQ(status.m_iDefaultVideoChannel, 1);
  EXPECT_TRUE(status.m_bRecordableStorage);
  EXPECT_TRUE(status.m_vVideoChannels.empty());
  EXPECT_TRUE(status.m_vAudioChannels.empty());
  EXPECT_TRUE(status.m_vAudioOutChannels.empty());
  EXPECT_TRUE(status.m_vSerialPorts.empty());
  EXPECT_TRUE(status.m_vInputPorts.empty());
  EXPECT_TRUE(status.m_vOutputPorts.empty());
  EXPECT_TRUE(status.m_vPtzEngines.empty());
  EXPECT_TRUE(status.m_vPhoneTargets.empty());
  EXPECT_TRUE(status.m_vGeneralControlValues.empty());
  EXPECT_TRUE(status.m_RecorderStatus.m_vRecordings.empty());

  // The minimal part alone (a parameters file) read with the full routine.
  CDS filled = FilledStatus();
  CDS target = FilledStatus();
  // These two fields are moved away from the written record to show where each value comes from.
  // The modem belongs to the minimal form, so its number is replaced; the packet size does not, so
  // 900 stays.
  target.m_wsModemIMEI = L"other";
  target.m_iMaxPacketDataSize = 900;
  ASSERT_TRUE(ReadInto(target, Write(filled, MINIMAL), kStatus));
  EXPECT_EQ(target.m_wsModemIMEI, L"356938035643809");
  EXPECT_EQ(target.m_iMaxPacketDataSize, 900);
  EXPECT_EQ(target.m_vInputPorts.size(), 2u);
  EXPECT_EQ(target.m_vInputPorts[0].m_vRecordingActions.size(), 2u);
  // The minimal text has no video channels, and reading it still empties the list. Loading a
  // parameters file into a live record therefore drops its channels and engines.
  EXPECT_TRUE(target.m_vVideoChannels.empty());
  EXPECT_TRUE(target.m_vPtzEngines.empty());

  // The update element name reads the same way.
  CDS update;
  std::wstring wsUpdate = ElementDoc(L"vrx:CaptureDeviceStatusUpdate", L" vrx:DeviceID=\"3\"",
                                     L"<vrx:Streaming><vrx:MaxPacketSize>512</vrx:MaxPacketSize></vrx:Streaming>");
  ASSERT_TRUE(ReadInto(update, wsUpdate, L"vrx:CaptureDeviceStatusUpdate"));
  EXPECT_EQ(update.m_iDeviceID, 3);
  EXPECT_EQ(update.m_iMaxPacketDataSize, 512);

  // With an invalid node the read must fail before it clears anything, so both channels are still
  // there afterwards. A reader that emptied the lists first would lose them.
  CDS untouched = FilledStatus();
  CEasyXMLNode xnInvalid;
  EXPECT_FALSE(untouched.FromXML(xnInvalid));
  EXPECT_EQ(untouched.m_vVideoChannels.size(), 2u);
}

TEST(CaptureDeviceStatusXml, NewEntriesStartFromTheirDefaults) {
  // Each entry below is empty or nearly so, which means that the checked values can come only from
  // the defaults of the new entry.
  CDS status;
  ASSERT_TRUE(ReadInto(status,
                       StatusDoc(L"<vrx:VideoChannels><vrx:VideoChannel><vrx:Name>Only</vrx:Name></vrx:VideoChannel>"
                                 L"</vrx:VideoChannels><vrx:AudioChannels><vrx:AudioChannel/></vrx:AudioChannels>"
                                 L"<vrx:InputPorts><vrx:InputPort/></vrx:InputPorts>"
                                 L"<vrx:PtzEngines><vrx:PtzEngine/></vrx:PtzEngines>"
                                 L"<vrx:PhoneTextMessages><vrx:PhoneEntry/></vrx:PhoneTextMessages>"),
                       kStatus));
  ASSERT_EQ(status.m_vVideoChannels.size(), 1u);
  CDS::SVideoChannelStatus const& v = status.m_vVideoChannels[0];
  EXPECT_EQ(v.m_wsName, L"Only");
  // Enabled, variable and single encoder default to true, streaming to false. FilledStatus uses
  // the opposite of each, so the two tests together cover both values.
  EXPECT_TRUE(v.m_bEnabled);
  EXPECT_FALSE(v.m_bStreaming);
  EXPECT_TRUE(v.m_bVariable);
  EXPECT_TRUE(v.m_bSingleEncoder);
  EXPECT_EQ(v.m_iAttachedAudioChannel, -1);
  EXPECT_EQ(v.m_eSignalState, VIDEO_SIGNAL_UNKNOWN);
  ASSERT_EQ(status.m_vAudioChannels.size(), 1u);
  EXPECT_EQ(status.m_vAudioChannels[0].m_iNumberOfChannels, 1);
  ASSERT_EQ(status.m_vInputPorts.size(), 1u);
  EXPECT_EQ(status.m_vInputPorts[0].m_iValue, 0);
  ASSERT_EQ(status.m_vPtzEngines.size(), 1u);
  EXPECT_EQ(status.m_vPtzEngines[0].m_iDefaultLocationIndex, -1);
  ASSERT_EQ(status.m_vPhoneTargets.size(), 1u);
  EXPECT_FALSE(status.m_vPhoneTargets[0].m_bSendImage);
}

TEST(CaptureDeviceStatusXml, ValueTextsAreConvertedAsTheRecordConventionSays) {
  // One row per reading rule. The last three columns also pin down what must stay at its default
  // when the row does not set it.
  struct SCase {
    const wchar_t* wszInner;
    bool bSingleEncoder;
    EMediaCodec eCodec;
    EVideoDetectionState eState;
    int iBitrate;
  };
  // The opening text stops inside the signal state attribute. Each row starts with the state text,
  // closes the quote and the tag, and goes on with child elements, so "X" is just a state that
  // matches nothing.
  const wchar_t* const wszOpen = L"<vrx:VideoChannel vrx:SignalState=\"";
  // Single encoder defaults to true, so the row with "1" is the telling one: it reads as false.
  // The row with "h264" must give the undefined codec and must not fall back to the AAC child that
  // follows.
  const SCase cases[] = {
      // booleans: true only when the text begins with T, t, Y or y
      {L"Detected\"><vrx:UseSingleEncoder>yes</vrx:UseSingleEncoder>", true, MEDIA_CODEC_AAC,
       VIDEO_SIGNAL_DETECTED, 0},
      {L"detected\"><vrx:UseSingleEncoder>1</vrx:UseSingleEncoder>", false, MEDIA_CODEC_AAC,
       VIDEO_SIGNAL_UNKNOWN, 0},
      // codec texts compared exactly; the first child only
      {L"Missing\"><vrx:CompressionAlgorithm>H264</vrx:CompressionAlgorithm>"
       L"<vrx:CompressionAlgorithm>PCM</vrx:CompressionAlgorithm>",
       true, MEDIA_CODEC_H264, VIDEO_SIGNAL_MISSING, 0},
      {L"X\"><vrx:CompressionAlgorithm>h264</vrx:CompressionAlgorithm>", true, MEDIA_CODEC_UNDEFINED,
       VIDEO_SIGNAL_UNKNOWN, 0},
      // numbers: not a number reads 0, beyond the range saturates
      {L"X\"><vrx:Bitrate>fast</vrx:Bitrate>", true, MEDIA_CODEC_AAC, VIDEO_SIGNAL_UNKNOWN, 0},
      {L"X\"><vrx:Bitrate>99999999999999</vrx:Bitrate>", true, MEDIA_CODEC_AAC, VIDEO_SIGNAL_UNKNOWN, INT_MAX},
      {L"X\"><vrx:Bitrate>-99999999999999</vrx:Bitrate>", true, MEDIA_CODEC_AAC, VIDEO_SIGNAL_UNKNOWN, INT_MIN},
  };
  for (SCase const& c : cases) {
    CDS status;
    std::wstring wsDoc = StatusDoc(L"<vrx:VideoChannels>" + std::wstring(wszOpen) + c.wszInner +
                                   L"<vrx:CompressionAlgorithm>AAC</vrx:CompressionAlgorithm></vrx:VideoChannel>"
                                   L"</vrx:VideoChannels>");
    // The trailing AAC child counts only when the case has no codec child
    // of its own (the first one is read, matching or not).
    ASSERT_TRUE(ReadInto(status, wsDoc, kStatus)) << N(c.wszInner);
    ASSERT_EQ(status.m_vVideoChannels.size(), 1u);
    CDS::SVideoChannelStatus const& v = status.m_vVideoChannels[0];
    EXPECT_EQ(v.m_bSingleEncoder, c.bSingleEncoder) << N(c.wszInner);
    EXPECT_EQ(v.m_eSignalState, c.eState) << N(c.wszInner);
    // The bitrate stands directly in the channel element, so it belongs to the broadcast set and
    // not to the recording one.
    EXPECT_EQ(v.m_aEncoderParams[MSD_BROADCAST].m_iBitrate, c.iBitrate) << N(c.wszInner);
    EXPECT_EQ(v.m_eCodec, c.eCodec) << N(c.wszInner);
  }
}

TEST(CaptureDeviceStatusXml, EntryNamesAreComparedExactly) {
  CDS status;
  ASSERT_TRUE(ReadInto(status,
                       StatusDoc(L"<vrx:VideoChannels><VideoChannel/><vrx:videochannel/><vrx:VideoChannel/>"
                                 L"<vrx:Other/><vrx:VideoChannel/></vrx:VideoChannels>"
                                 L"<vrx:OutputPorts><vrx:OutputPort vrx:Name=\"a\"/><vrx:InputPort/></vrx:OutputPorts>"
                                 L"<vrx:Controls><vrx:Control vrx:Value=\"1\"/><vrx:Control/><Control vrx:Value=\"x\"/>"
                                 L"</vrx:Controls>"
                                 L"<vrx:PtzEngines><vrx:PtzEngine><vrx:PtzLocations><vrx:PtzLocation vrx:Name=\"L\"/>"
                                 L"<vrx:Location/></vrx:PtzLocations><vrx:PtzPresets><vrx:PtzPreset vrx:Number=\"7\"/>"
                                 L"</vrx:PtzPresets></vrx:PtzEngine></vrx:PtzEngines>"),
                       kStatus));
  // Of five children two count. The one without a prefix, the lower-case one and "vrx:Other" are
  // skipped without failing the read.
  EXPECT_EQ(status.m_vVideoChannels.size(), 2u);
  ASSERT_EQ(status.m_vOutputPorts.size(), 1u);
  EXPECT_EQ(status.m_vOutputPorts[0].m_wsName, L"a");
  // A control without a value still becomes an entry, with an empty text, so later positions do
  // not shift. The unprefixed one adds nothing.
  EXPECT_EQ(status.m_vGeneralControlValues, (std::vector<std::wstring>{L"1", L""}));
  ASSERT_EQ(status.m_vPtzEngines.size(), 1u);
  EXPECT_EQ(status.m_vPtzEngines[0].m_vLocationNames, std::vector<std::wstring>{L"L"});
  ASSERT_EQ(status.m_vPtzEngines[0].m_vPresets.size(), 1u);
  EXPECT_EQ(status.m_vPtzEngines[0].m_vPresets[0].m_iNumber, 7);
}

TEST(CaptureDeviceStatusXml, RecorderStatusOnItsOwn) {
  SMediaRecorderStatus recorder;
  // Three entries are written first and one afterwards, into the same element. A writer that
  // appended would leave four.
  recorder.m_vRecordings.resize(3);
  recorder.m_vRecordings[2].m_iIdentifier = -5;
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml, L"vrx:MediaRecorderStatus");
  ASSERT_TRUE(recorder.SyncXML(xnRoot, true));
  recorder.m_vRecordings.resize(1);
  ASSERT_TRUE(recorder.SyncXML(xnRoot, true));  // replaces the old entries
  EXPECT_EQ(ChildNames(xnRoot.GetChildByName(L"vrx:Recordings")).size(), 1u);
  std::wstring wsText;
  ASSERT_TRUE(xml.GetXML(wsText));
  EXPECT_EQ(XmlLint(wsText), 0);

  SMediaRecorderStatus read;
  // The four old entries must be gone after the read, leaving the single one from the document and
  // not five.
  read.m_vRecordings.resize(4);
  ASSERT_TRUE(read.SyncXML(xnRoot, false));
  EXPECT_EQ(read.m_vRecordings.size(), 1u);
  // Without the list element the read still succeeds and empties the list, as the lists of the
  // device status do.
  xnRoot.RemoveChildrenByName(L"vrx:Recordings");
  ASSERT_TRUE(read.SyncXML(xnRoot, false));
  EXPECT_TRUE(read.m_vRecordings.empty());
  CEasyXMLNode xnInvalid;
  EXPECT_FALSE(read.SyncXML(xnInvalid, true));
}
