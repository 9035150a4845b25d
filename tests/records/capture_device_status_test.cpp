// The capture-device status record: defaults, reset and copies, the
// accessors with their out-of-range fallbacks and changed flags, the
// whole-record queries, the codec and signal-state tables and the binary
// text codec.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "records/CaptureDeviceStatus.h"

namespace {

using CDS = CCaptureDeviceStatus;

// Builds a channel with different rates per destination, so a test can tell which of them were
// counted. Everything not passed in keeps its default.
CDS::SVideoChannelStatus VideoChannel(bool bStreaming, int iBroadcastRate, int iRecordingRate,
                                      bool bSingleEncoder) {
  CDS::SVideoChannelStatus channel;
  channel.m_bStreaming = bStreaming;
  channel.m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = iBroadcastRate;
  channel.m_aEncoderParams[MSD_RECORDING].m_iFrameRate = iRecordingRate;
  channel.m_bSingleEncoder = bSingleEncoder;
  return channel;
}

// Used for the audio and the audio-out list alike, as both hold the same channel type.
CDS::SAudioChannelStatus AudioChannel(bool bStreaming, int iSampleRate) {
  CDS::SAudioChannelStatus channel;
  channel.m_bStreaming = bStreaming;
  channel.m_iSampleRate = iSampleRate;
  return channel;
}

}  // namespace

// Holds the codec and signal-state tables to their values, texts and order. The table index must
// equal the enumeration value.
TEST(CaptureDeviceStatus, TablesMatchTheSystemTexts) {
  struct SRow {
    int iValue;
    wchar_t const* wszText;
    EMediaCodecKind eKind;
  };
  // The kind column is not part of the table; it is what GetMediaCodecKind must return for the
  // value in the same row.
  const SRow rows[] = {{0, L"Undefined", MEDIA_CODEC_KIND_NONE}, {1, L"H264", MEDIA_CODEC_KIND_VIDEO},
                       {2, L"AAC", MEDIA_CODEC_KIND_AUDIO},      {3, L"PCM", MEDIA_CODEC_KIND_AUDIO},
                       {4, L"PCMU", MEDIA_CODEC_KIND_AUDIO},     {5, L"PCMA", MEDIA_CODEC_KIND_AUDIO}};
  // Ends the test when the count differs, since the loop would otherwise index a table of another
  // size.
  ASSERT_EQ(static_cast<int>(MEDIA_CODEC_ENUMS_COUNT), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(g_MediaCodecEnums[i].iValue, rows[i].iValue);
    EXPECT_STREQ(g_MediaCodecEnums[i].wszText, rows[i].wszText);
    EXPECT_EQ(mu::GetMediaCodecKind(rows[i].iValue), rows[i].eKind);
  }
  // 6 is the first value past the table and -1 lies before it; both must give no kind rather than
  // a read outside the table.
  EXPECT_EQ(mu::GetMediaCodecKind(6), MEDIA_CODEC_KIND_NONE);
  EXPECT_EQ(mu::GetMediaCodecKind(-1), MEDIA_CODEC_KIND_NONE);

  ASSERT_EQ(static_cast<int>(VIDEO_DETECTION_STATES_COUNT), 3);
  const wchar_t* states[] = {L"Unknown", L"Missing", L"Detected"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_VideoDetectionStates[i].iValue, i);
    EXPECT_STREQ(g_VideoDetectionStates[i].wszText, states[i]);
  }
}

// Covers a record nobody has filled, including what the accessors answer when the channel asked
// for does not exist, and then the defaults of the nested structures.
TEST(CaptureDeviceStatus, FreshRecordAndNestedDefaults) {
  CDS status;
  EXPECT_EQ(status.m_iDeviceID, 0);
  EXPECT_TRUE(status.m_wsName.empty());
  EXPECT_TRUE(status.m_vVideoChannels.empty());
  EXPECT_TRUE(status.m_vAudioChannels.empty());
  EXPECT_TRUE(status.m_vSerialPorts.empty());
  EXPECT_TRUE(status.m_RecorderStatus.m_vRecordings.empty());
  EXPECT_EQ(status.m_iMaxPacketDataSize, 1000);
  EXPECT_FALSE(status.m_bGPSActive || status.m_bRecordableStorage || status.m_bPhoneTextPossible ||
               status.m_bPhoneTextEnabled || status.m_bCanSleep || status.m_bPortWakeup);
  // The record has no channels yet, so index 0 is already out of range and these are the fallback
  // answers.
  EXPECT_EQ(status.GetVideoAttachedAudioChannelIndex(0), -1);
  EXPECT_TRUE(status.IsSingleVideoChannelEncoder(0));
  // For a missing channel the caller's second argument comes back, hence true and then false.
  EXPECT_TRUE(status.IsInterlacedChannel(0, true));
  EXPECT_FALSE(status.IsInterlacedChannel(0, false));
  EXPECT_EQ(status.GetVideoSignalState(0), VIDEO_SIGNAL_UNKNOWN);
  EXPECT_EQ(status.GetXMLMessageType(), 4);
  // The pointer starts at a recognisable address instead of null, so the check after the call can
  // tell that it was not written.
  void** ppData = reinterpret_cast<void**>(&status);
  EXPECT_EQ(status.GetExtraBinaryData(&ppData), 0);
  EXPECT_EQ(ppData, reinterpret_cast<void**>(&status));

  CDS::SVideoChannelStatus video;
  EXPECT_TRUE(video.m_bEnabled);
  EXPECT_FALSE(video.m_bStreaming);
  EXPECT_TRUE(video.m_bVariable);
  EXPECT_TRUE(video.m_bSingleEncoder);
  // -1 stands for no attached channel, because 0 is a valid index.
  EXPECT_EQ(video.m_iAttachedAudioChannel, -1);
  EXPECT_EQ(video.m_eCodec, MEDIA_CODEC_UNDEFINED);
  EXPECT_EQ(video.m_aEncoderParams[MSD_RECORDING].m_iMaxFrameRate, 0);
  CDS::SAudioChannelStatus audio;
  EXPECT_EQ(audio.m_iNumberOfChannels, 1);
  EXPECT_TRUE(audio.m_bEnabled);
  CDS::SPtzEngineProperties engine;
  // Same convention as for the attached audio channel: 0 would already name a location.
  EXPECT_EQ(engine.m_iDefaultLocationIndex, -1);
}

// Fills fields of several kinds, copies the record and then resets the copy. Reset leaves the
// general control values alone, so they must survive both steps.
TEST(CaptureDeviceStatus, ResetKeepsGeneralControlsAndCopiesAreDeep) {
  CDS status;
  status.m_vGeneralControlValues = {L"a", L"b"};
  status.m_iDeviceID = 7;
  status.m_wsName = L"unit";
  status.m_wsModemIMEI = L"123";
  status.m_iMaxPacketDataSize = 1400;
  status.m_iDefaultAudioChannel = 2;
  status.m_bCanSleep = true;
  status.m_vVideoChannels.resize(2);
  // A vector inside a vector element, the depth at which a shared rather than copied buffer would
  // show.
  status.m_vVideoChannels[1].m_vControlValues = {L"x"};
  status.m_vInputPorts.resize(1);
  status.m_vInputPorts[0].m_vRecordingActions.resize(2);
  status.m_RecorderStatus.m_vRecordings.resize(1);

  CDS copy;
  // Assigned to an existing record on purpose, so this runs the assignment operator and not the
  // copy constructor.
  copy = status;
  // Changing the source after the copy must not reach the copy, which still has to read "x".
  status.m_vVideoChannels[1].m_vControlValues[0] = L"changed";
  EXPECT_EQ(copy.m_vVideoChannels[1].m_vControlValues[0], L"x");
  EXPECT_EQ(copy.m_vGeneralControlValues, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(copy.m_vInputPorts[0].m_vRecordingActions.size(), 2u);
  EXPECT_EQ(copy.m_RecorderStatus.m_vRecordings.size(), 1u);
  EXPECT_EQ(copy.m_iDefaultAudioChannel, 2);

  copy.Reset();
  EXPECT_EQ(copy.m_vGeneralControlValues, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(copy.m_iDeviceID, 0);
  EXPECT_TRUE(copy.m_wsName.empty());
  EXPECT_TRUE(copy.m_wsModemIMEI.empty());
  // Goes back to the default of 1000, not to 0.
  EXPECT_EQ(copy.m_iMaxPacketDataSize, 1000);
  EXPECT_EQ(copy.m_iDefaultAudioChannel, 0);
  EXPECT_FALSE(copy.m_bCanSleep);
  EXPECT_TRUE(copy.m_vVideoChannels.empty());
  EXPECT_TRUE(copy.m_vInputPorts.empty());
  EXPECT_TRUE(copy.m_RecorderStatus.m_vRecordings.empty());
}

// A setter stores the value as both the requested and the current one, but reports a change by
// comparing with the earlier request. It can raise the flag and does not lower it, so a caller can
// pass one flag through several setters.
TEST(CaptureDeviceStatus, SettersReportChangesAgainstTheRequestAndOnlyEverSetTheFlag) {
  CDS status;
  status.m_vVideoChannels.resize(1);
  // The reference points into the vector, so the video channels must not be resized while it is in
  // use.
  CDS::SVideoChannelStatus::SVideoEncoderParams& rec = status.m_vVideoChannels[0].m_aEncoderParams[MSD_RECORDING];
  // Request and current value differ at the start, which tells the two possible comparisons apart:
  // against the request nothing changes, against the current bitrate 500 would become 800.
  rec.m_iRequestedBitrate = 800;
  rec.m_iBitrate = 500;

  bool bChanged = false;
  EXPECT_TRUE(status.SetVideoBitrate(0, MSD_RECORDING, 800, bChanged));
  EXPECT_FALSE(bChanged);  // the request was already 800
  EXPECT_EQ(status.GetVideoBitrate(0, MSD_RECORDING), 800);
  EXPECT_EQ(status.GetVideoRequestedBitrate(0, MSD_RECORDING), 800);
  // The two destinations have separate settings, so Broadcast still has its default.
  EXPECT_EQ(status.GetVideoBitrate(0, MSD_BROADCAST), 0);

  EXPECT_TRUE(status.SetVideoFrameRate(0, MSD_BROADCAST, 25, bChanged));
  EXPECT_TRUE(bChanged);
  EXPECT_EQ(status.GetVideoFrameRate(0, MSD_BROADCAST), 25);
  EXPECT_EQ(status.GetVideoRequestedFrameRate(0, MSD_BROADCAST), 25);
  // An already-set flag stays set after a setter that changed nothing.
  EXPECT_TRUE(status.SetVideoFrameRate(0, MSD_BROADCAST, 25, bChanged));
  EXPECT_TRUE(bChanged);

  bChanged = false;
  // The size is already 0 by 0, so the call succeeds without reporting a change.
  EXPECT_TRUE(status.SetVideoImageSize(0, MSD_BROADCAST, 0, 0, bChanged));
  EXPECT_FALSE(bChanged);
  // A difference in one of the two dimensions is enough to report a change.
  EXPECT_TRUE(status.SetVideoImageSize(0, MSD_BROADCAST, 0, 480, bChanged));
  EXPECT_TRUE(bChanged);
  int iWidth = -1, iHeight = -1;
  EXPECT_TRUE(status.GetVideoImageSize(0, MSD_BROADCAST, iWidth, iHeight));
  EXPECT_EQ(iHeight, 480);

  bChanged = false;
  // Channels start enabled, so enabling one again is no change, while disabling it is.
  EXPECT_TRUE(status.EnableVideoChannel(0, true, bChanged));
  EXPECT_FALSE(bChanged);
  EXPECT_TRUE(status.EnableVideoChannel(0, false, bChanged));
  EXPECT_TRUE(bChanged);
  EXPECT_FALSE(status.IsVideoChannelEnabled(0));
  bChanged = false;
  EXPECT_TRUE(status.SetVideoCodec(0, MEDIA_CODEC_H264, bChanged));
  EXPECT_TRUE(bChanged);
  EXPECT_EQ(status.GetVideoCodec(0), MEDIA_CODEC_H264);

  status.m_vAudioChannels.resize(1);
  bChanged = false;
  EXPECT_TRUE(status.SetAudioCodec(0, MEDIA_CODEC_AAC, bChanged));
  EXPECT_TRUE(bChanged);
  bChanged = false;
  // Audio channels start enabled as well.
  EXPECT_TRUE(status.EnableAudioChannel(0, true, bChanged));
  EXPECT_FALSE(bChanged);
}

// Setters must return false and leave the flag alone, and getters must give a fixed fallback or
// leave their outputs as they were.
TEST(CaptureDeviceStatus, OutOfRangeArgumentsStoreNothingAndGiveFallbacks) {
  CDS status;
  status.m_vVideoChannels.resize(2);
  status.m_vAudioChannels.resize(1);
  // Taken before the refused calls, for the comparison at the end.
  CDS before = status;
  // 2 is the first index past the two video channels. The extreme values would expose a range
  // check that overflows while calculating with the index.
  const int badChannels[] = {-1, 2, INT_MAX, INT_MIN};
  for (int iChannel : badChannels) {
    // Declared inside the loop, so a flag raised for one index cannot hide behind another.
    bool bChanged = false;
    EXPECT_FALSE(status.SetVideoFrameRate(iChannel, MSD_BROADCAST, 30, bChanged));
    EXPECT_FALSE(status.SetVideoBitrate(iChannel, MSD_BROADCAST, 30, bChanged));
    EXPECT_FALSE(status.SetVideoImageSize(iChannel, MSD_BROADCAST, 1, 1, bChanged));
    EXPECT_FALSE(status.EnableVideoChannel(iChannel, false, bChanged));
    EXPECT_FALSE(status.SetVideoCodec(iChannel, MEDIA_CODEC_H264, bChanged));
    EXPECT_FALSE(status.EnableAudioChannel(iChannel, false, bChanged));
    EXPECT_FALSE(bChanged);
    EXPECT_EQ(status.GetVideoAttachedAudioChannelIndex(iChannel), -1);
    // The fallback is true, the same as the default of a real channel, so a caller cannot use this
    // answer to tell whether the channel exists.
    EXPECT_TRUE(status.IsSingleVideoChannelEncoder(iChannel));
    EXPECT_FALSE(status.IsVideoChannelEnabled(iChannel));
    EXPECT_EQ(status.GetVideoCodec(iChannel), MEDIA_CODEC_UNDEFINED);
    EXPECT_EQ(status.GetNumberOfAudioSubChannels(iChannel), 0);
  }
  // Destinations other than Broadcast and Recording are out of range too.
  for (int iDestination : {-1, 2, 100}) {
    bool bChanged = false;
    // The cast brings in values with no entry among the encoder settings. Channel 0 exists, so the
    // refusal has to come from the destination.
    EMediaStreamDestination eDestination = static_cast<EMediaStreamDestination>(iDestination);
    EXPECT_FALSE(status.SetVideoBitrate(0, eDestination, 1, bChanged));
    EXPECT_FALSE(bChanged);
    // Distinct values, so that an overwritten or a swapped output would both be noticed.
    int iWidth = 5, iHeight = 6;
    EXPECT_FALSE(status.GetVideoImageSize(0, eDestination, iWidth, iHeight));
    EXPECT_EQ(iWidth, 5);
    EXPECT_EQ(iHeight, 6);
    EXPECT_EQ(status.GetVideoMaxFrameRate(0, eDestination), 0);
  }
  // Values that a failed call must leave in place. None of the lists asked below has an entry, so
  // index 0 is out of range too.
  std::wstring wsName = L"kept";
  int iValue = 9;
  bool bImage = true;
  EXPECT_FALSE(status.GetSerialPortName(0, wsName));
  EXPECT_FALSE(status.GetInputPortStatus(0, iValue, wsName));
  EXPECT_FALSE(status.GetOutputPortStatus(-1, iValue, wsName));
  // The same string serves as both text outputs, which works because nothing may be stored in it.
  EXPECT_FALSE(status.GetPhoneTextEntry(0, wsName, wsName, bImage));
  EXPECT_EQ(wsName, L"kept");
  EXPECT_EQ(iValue, 9);
  EXPECT_TRUE(bImage);
  EXPECT_EQ(status.m_vVideoChannels[0].m_aEncoderParams[0].m_iFrameRate,
            before.m_vVideoChannels[0].m_aEncoderParams[0].m_iFrameRate);
}

// Sets flags on the second channel and leaves the first at its defaults, so an accessor that
// ignored its index would give the wrong answer.
TEST(CaptureDeviceStatus, ChannelFlagAccessors) {
  CDS status;
  status.m_vVideoChannels.resize(2);
  CDS::SVideoChannelStatus& v = status.m_vVideoChannels[1];
  // Set before frame text is switched on, so the first query below sees this flag alone and must
  // answer false.
  v.m_bWriteLocationText = true;
  v.m_bDeinterlace = true;
  v.m_bAutoFrameSync = true;
  v.m_iAttachedAudioChannel = 3;
  v.m_eSignalState = VIDEO_SIGNAL_DETECTED;
  v.m_vControlValues = {L"1", L"2", L"3"};
  // Location text goes only into frame text.
  EXPECT_FALSE(status.IsWritingLocationText(1));
  v.m_bDisplayFrameText = true;
  EXPECT_TRUE(status.IsWritingLocationText(1));
  EXPECT_TRUE(status.IsDisplayingFrameText(1));
  // The channel exists, so its deinterlace flag decides and the false passed in is not used.
  EXPECT_TRUE(status.IsInterlacedChannel(1, false));
  EXPECT_TRUE(status.IsAutoFrameSyncEnabled(1));
  EXPECT_EQ(status.GetVideoAttachedAudioChannelIndex(1), 3);
  EXPECT_EQ(status.GetVideoSignalState(1), VIDEO_SIGNAL_DETECTED);
  EXPECT_EQ(status.GetNumVideoChannelControls(1), 3);
  EXPECT_EQ(status.GetNumVideoChannelControls(0), 0);

  // One audio channel but two audio-out channels: index 1 is valid in the second list and out of
  // range in the first. An accessor reading the wrong list would therefore answer with 64000
  // instead of 0.
  status.m_vAudioChannels.resize(1);
  status.m_vAudioOutChannels.resize(2);
  status.m_vAudioOutChannels[1].m_bNoiseFilter = true;
  status.m_vAudioOutChannels[1].m_bParallelInOut = true;
  status.m_vAudioOutChannels[1].m_iBitrate = 64000;
  status.m_vAudioOutChannels[1].m_iNumberOfChannels = 2;
  // The audio-out list answers only through its own accessors.
  EXPECT_TRUE(status.IsAudioOutChannelNoiseFilterEnabled(1));
  EXPECT_TRUE(status.IsAudioOutChannelParallelIOEnabled(1));
  EXPECT_EQ(status.GetAudioOutBitrate(1), 64000);
  EXPECT_EQ(status.GetAudioBitrate(1), 0);
  EXPECT_EQ(status.GetNumberOfAudioOutSubChannels(1), 2);
  // A channel counts one sub-channel by default, whereas a missing channel gives 0.
  EXPECT_EQ(status.GetNumberOfAudioSubChannels(0), 1);
  EXPECT_FALSE(status.IsAudioChannelNoiseFilterEnabled(1));

  status.m_vSerialPorts.resize(1);
  status.m_vSerialPorts[0].m_iBaudRate = 9600;
  // The streaming flag is what IsSerialPortOpen answers from.
  status.m_vSerialPorts[0].m_bStreaming = true;
  status.m_vSerialPorts[0].m_wsName = L"COM1";
  std::wstring wsName;
  EXPECT_EQ(status.GetSerialPortBaudRate(0), 9600);
  EXPECT_TRUE(status.IsSerialPortOpen(0));
  EXPECT_TRUE(status.GetSerialPortName(0, wsName));
  EXPECT_EQ(wsName, L"COM1");
}

// Checks the sums of frame rates and the counts of streaming channels, which the channels that are
// not streaming must not affect.
TEST(CaptureDeviceStatus, FramesCyclesCountOnlyStreamingChannels) {
  CDS status;
  // The first channel adds 25 + 10, as its two encoders run separately. The second adds 30 once,
  // because a single encoder serves both destinations. The third is not streaming, so the total is
  // 65.
  status.m_vVideoChannels = {VideoChannel(true, 25, 10, false), VideoChannel(true, 30, 30, true),
                             VideoChannel(false, 50, 50, false)};
  EXPECT_EQ(status.GetVideoFramesCycle(), 65);
  EXPECT_EQ(status.GetNumberOfStreamingVideoChannels(), 2);

  status.m_vAudioChannels = {AudioChannel(true, 44100), AudioChannel(true, 8000), AudioChannel(false, 48000)};
  // An audio-out channel that streams, to show that neither the audio cycle nor the count of
  // streaming audio channels includes this list.
  status.m_vAudioOutChannels = {AudioChannel(true, 48000)};
  EXPECT_EQ(status.GetAudioFramesCycle(), 43 + 7);  // each share rounded down on its own
  EXPECT_EQ(status.GetNumberOfStreamingAudioChannels(), 2);

  // Rates from a peer cannot overflow the sum.
  status.m_vVideoChannels = {VideoChannel(true, INT_MAX, INT_MAX, false), VideoChannel(true, INT_MAX, 0, true)};
  // The first channel alone would add up to twice INT_MAX. The sum stops at INT_MAX instead of
  // turning negative.
  EXPECT_EQ(status.GetVideoFramesCycle(), INT_MAX);
}

// Queries that look over the whole record, followed by a table of every kind of source channel.
TEST(CaptureDeviceStatus, MotionPhoneAndChannelEnabledQueries) {
  CDS status;
  EXPECT_FALSE(status.IsDetectingVisualMotion());
  status.m_vVideoChannels.resize(3);
  status.m_vVideoChannels[0].m_bDetectMotion = true;
  status.m_vVideoChannels[2].m_bDetectMotion = true;
  status.m_vVideoChannels[2].m_bMotionDetected = true;
  EXPECT_EQ(status.GetNumChannelsInMotionDetectionMode(), 2);
  // Without an index the question is whether some channel detects motion; with an index it is
  // about that channel.
  EXPECT_TRUE(status.IsDetectingVisualMotion());
  EXPECT_TRUE(status.IsDetectingVisualMotion(2));
  EXPECT_FALSE(status.IsDetectingVisualMotion(1));
  EXPECT_TRUE(status.IsVisualMotionDetected(2));

  status.m_vPhoneTargets.resize(2);
  EXPECT_FALSE(status.IsImageSMSCompositionRequired());
  // One target that wants an image is enough, even when the others do not.
  status.m_vPhoneTargets[1].m_bSendImage = true;
  EXPECT_TRUE(status.IsImageSMSCompositionRequired());

  status.m_vVideoChannels[1].m_bEnabled = false;
  status.m_vAudioOutChannels.resize(1);
  status.m_vSerialPorts.resize(1);
  status.m_vSerialPorts[0].m_bEnabled = false;
  struct SCase {
    ESourceChannelType eType;
    int iIndex;
    bool bEnabled;
  };
  // Video, audio, audio-out and serial ports are answered from their lists, with false for an
  // index past the end or an empty list. ECG, diagnostic and temperature streams have no list and
  // count as enabled at whatever index, even -1. The last four types are reported as disabled.
  const SCase cases[] = {
      {SCT_VIDEO, 0, true},          {SCT_VIDEO, 1, false},        {SCT_VIDEO, 3, false},
      {SCT_AUDIO, 0, false},         {SCT_AUDIO_OUT, 0, true},     {SCT_SERIAL_PORT, 0, false},
      {SCT_SERIAL_PORT, 1, false},   {SCT_ECG_STREAM, 99, true},   {SCT_DIAGNOSTIC_STREAM, -1, true},
      {SCT_TEMPERATURE, 5, true},    {SCT_VIDEO_OUT, 0, false},    {SCT_GENERAL, 0, false},
      {SCT_UNDEFINED, 0, false},     {SCT_SERIAL_PORT_OUT, 0, false},
  };
  for (SCase const& c : cases) {
    // The type and index are added to the message because a failing row could not be told from the
    // others.
    EXPECT_EQ(status.IsChannelEnabled(c.eType, c.iIndex), c.bEnabled) << c.eType << " " << c.iIndex;
  }
}

TEST(CaptureDeviceStatus, BinaryTextCodec) {
  unsigned char buffer[16] = {};
  // The text takes 2 bytes for the count and 2 for each character: 2 + 3 * 2 = 8. The return value
  // is this size in bytes.
  EXPECT_EQ(mu::StringToBinary(L"abc", buffer), 8);
  // The count comes first and is in characters, not bytes. Each 16-bit unit has its low byte
  // first.
  const unsigned char expected[] = {0x03, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 8), std::vector<unsigned char>(expected, expected + 8));

  std::wstring ws = L"old";
  EXPECT_EQ(mu::StringFromBinary(buffer, 8, ws), 8);
  EXPECT_EQ(ws, L"abc");
  ws = L"old";
  // The count announces 3 characters, which need 8 bytes, so 7 are refused and the output string
  // keeps its old content.
  EXPECT_EQ(mu::StringFromBinary(buffer, 7, ws), -1);
  EXPECT_EQ(ws, L"old");
  // Too short even for the 2-byte count.
  EXPECT_EQ(mu::StringFromBinary(buffer, 1, ws), -1);
  EXPECT_EQ(mu::StringFromBinary(nullptr, 8, ws), -1);
  const unsigned char empty[] = {0, 0};
  // An empty text is valid and takes just its count. The string is cleared, unlike after a
  // failure.
  EXPECT_EQ(mu::StringFromBinary(empty, 2, ws), 2);
  EXPECT_TRUE(ws.empty());

  // Characters beyond 16 bits keep their low 16 bits; code units read back
  // widened without sign.
  std::wstring wsWide = {static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0xFFFF)};
  // Two characters make 2 + 2 * 2 = 6 bytes, so the first one is not split into two units.
  EXPECT_EQ(mu::StringToBinary(wsWide, buffer), 6);
  EXPECT_EQ(mu::StringFromBinary(buffer, 6, ws), 6);
  EXPECT_EQ(ws, (std::wstring{static_cast<wchar_t>(0xF600), static_cast<wchar_t>(0xFFFF)}));

  // A text the 16-bit count cannot hold is refused, nothing written.
  std::wstring wsLong(65536, L'x');
  // Room for slightly more than the longest text, filled with 0xEE so that a byte written by the
  // refused call would stand out.
  std::vector<unsigned char> big(2 * 65538, 0xEE);
  EXPECT_EQ(mu::StringToBinary(wsLong, big.data()), -1);
  EXPECT_EQ(big[0], 0xEE);
  // 65535 is the largest count that fits 16 bits. It takes 2 + 2 * 65535 = 131072 bytes, which is
  // 2 * 65536.
  wsLong.resize(65535);
  EXPECT_EQ(mu::StringToBinary(wsLong, big.data()), 2 * 65536);
  // The buffer passed in is 4 bytes larger than the text. The result is the number of bytes used,
  // so a caller can go on reading from there.
  EXPECT_EQ(mu::StringFromBinary(big.data(), static_cast<int>(big.size()), ws), 2 * 65536);
  EXPECT_EQ(ws, wsLong);
}
