// Preparing the device: the status, rules and runtime state rebuilt from
// the configuration, and what preparing a second time leaves alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/behaviour/SMSFilePublisher.h"
#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using SVideo = CCaptureDeviceStatus::SVideoChannelStatus;
using SAudio = CCaptureDeviceStatus::SAudioChannelStatus;
using SControl = CCaptureDeviceConfiguration::SBasicControl;

// Differs from 0, the number a board reports when it has no configuration, so the tests can see
// the number being copied into the records.
constexpr int kDevice = 7;

// A unit with two video channels (CIF at most 25 fps, D1 at most 15, and a
// "free" size without a frame-rate limit), one audio and one audio-out
// channel, a serial port, two input and three output ports (a pulse port,
// a plain one and the reset port) and two device controls.
void Configure(CCaptureDeviceConfiguration& config) {
  config.m_iDeviceID = kDevice;
  config.m_iNumVideoChannels = 2;
  // The last number of each size is its highest frame rate, and 0 means no limit. The default rate
  // of 20 fits within CIF's 25 but is above D1's 15, so the size chosen decides whether a rate is
  // lowered.
  config.m_vImageSizes = {{L"CIF", 352, 288, 25}, {L"D1", 720, 576, 15}, {L"free", 640, 360, 0}};
  config.m_DefaultImageSize = {L"CIF", 352, 288, 25};
  config.m_iDefaultVideoBitrate = 500;
  config.m_iDefaultVideoFrameRate = 20;
  config.m_iNumEncodersPerVideoChannel = 2;
  config.m_eDefaultVideoCodec = MEDIA_CODEC_H264;
  config.m_bDefaultInterlacedFrames = true;
  config.m_iNumAudioChannels = 1;
  config.m_iAudioSubChannels = 2;
  config.m_iNumAudioOutChannels = 1;
  config.m_iAudioOutSubChannels = 1;
  // Two default channels against two input sub-channels and one output sub-channel let the tests
  // see that the smaller number is taken.
  config.m_iDefaultNumAudioChannels = 2;
  config.m_iDefaultAudioBitrate = 64;
  config.m_iDefaultAudioSampleRate = 22050;
  config.m_vAudioSampleRates = {11025, 22050};
  config.m_eDefaultAudioCodec = MEDIA_CODEC_AAC;
  config.m_iDefaultAudioChannelSampleSize = 16;
  config.m_iNumSerialPorts = 1;
  config.m_iDefaultSerialBaudRate = 9600;
  config.m_vInPorts.resize(2);
  config.m_vInPorts[0].m_iDefaultValue = 1;
  config.m_vInPorts[1].m_iDefaultValue = 0;
  config.m_vOutPorts.resize(3);
  config.m_vOutPorts[0].m_iDefaultValue = 1;
  // The pulse time is what sets this port apart from port 1, which has the same default; preparing
  // resets the one and leaves the other.
  config.m_vOutPorts[0].m_iPulseTimeMS = 500;
  config.m_vOutPorts[1].m_iDefaultValue = 1;
  config.m_vOutPorts[2].m_iDefaultValue = 0;
  config.m_iResetOutputPortIndex = 2;
  config.m_vDeviceControls = {SControl(L"a", CCaptureDeviceConfiguration::VT_NUMERIC, L"1"),
                              SControl(L"b", CCaptureDeviceConfiguration::VT_NUMERIC, L"2")};
  config.m_vVideoChannelControls = {SControl(L"bright", CCaptureDeviceConfiguration::VT_NUMERIC, L"50")};
  config.m_vVideoEncoderControls = {SControl(L"gop", CCaptureDeviceConfiguration::VT_NUMERIC, L"30")};
  config.m_vAudioControls = {SControl(L"gain", CCaptureDeviceConfiguration::VT_NUMERIC, L"5")};
}

// Only the requested rate and bitrate are filled in. The actual values that the tests read
// afterwards are worked out by PrepareDevice from these.
SVideo::SVideoEncoderParams Params(int iWidth, int iHeight, int iRequestedFps, int iRequestedBitrate) {
  SVideo::SVideoEncoderParams params;
  params.m_iWidth = iWidth;
  params.m_iHeight = iHeight;
  params.m_iRequestedFrameRate = iRequestedFps;
  params.m_iRequestedBitrate = iRequestedBitrate;
  return params;
}

class BehaviourPrepareTest : public ::testing::Test {
 protected:
  // The configuration is filled in but not yet prepared, so a test can first plant a stored
  // status, as if from an earlier run, and then call PrepareDevice itself.
  BehaviourPrepareTest() { Configure(Board().Records().m_Config); }
  CTestBoard& Board() { return m_rig.Board(); }
  // This is a reference into the live records and not a copy: what a test writes here is what the
  // next PrepareDevice finds, and the same call shows the result afterwards.
  CCaptureDeviceStatus& Status() { return Board().Records().m_Status; }

  CTestBoardHub m_rig{kDevice};
};

TEST_F(BehaviourPrepareTest, AFreshStatusGetsEveryConfiguredEntryWithItsDefaults) {
  EXPECT_EQ(0, Board().PrepareDevice());
  const SBehaviourRecords& records = Board().Records();
  const CCaptureDeviceStatus& status = records.m_Status;
  EXPECT_EQ(kDevice, Board().GetDeviceID());
  EXPECT_EQ(kDevice, status.m_iDeviceID);
  EXPECT_EQ(kDevice, records.m_Rules.m_iDeviceID);
  EXPECT_EQ(kDevice, records.m_Extension.m_iDeviceID);
  EXPECT_EQ(L"6.5.0.1", records.m_Config.m_wsSoftwareVersion);
  EXPECT_TRUE(status.m_bCanSleep);

  // The size is asserted first, because the loop below would pass without checking anything if the
  // list were empty.
  ASSERT_EQ(2u, status.m_vVideoChannels.size());
  for (const SVideo& channel : status.m_vVideoChannels) {
    EXPECT_TRUE(channel.m_bEnabled);
    EXPECT_FALSE(channel.m_bStreaming);
    EXPECT_EQ(MEDIA_CODEC_H264, channel.m_eCodec);
    EXPECT_TRUE(channel.m_bDeinterlace);
    EXPECT_FALSE(channel.m_bDisplayFrameText);
    EXPECT_FALSE(channel.m_bSingleEncoder);
    EXPECT_EQ(VIDEO_SIGNAL_UNKNOWN, channel.m_eSignalState);
    // Each encoder of the channel gets the same defaults. The limit of 25 comes from the entry for
    // CIF, and since 20 is below it the default rate is not lowered.
    for (const auto& params : channel.m_aEncoderParams) {
      EXPECT_EQ(500, params.m_iBitrate);
      EXPECT_EQ(500, params.m_iRequestedBitrate);
      EXPECT_EQ(20, params.m_iFrameRate);
      EXPECT_EQ(20, params.m_iRequestedFrameRate);
      EXPECT_EQ(352, params.m_iWidth);
      EXPECT_EQ(288, params.m_iHeight);
      EXPECT_EQ(25, params.m_iMaxFrameRate);
      EXPECT_EQ(std::vector<std::wstring>{L"30"}, params.m_vControlValues);
    }
    EXPECT_EQ(std::vector<std::wstring>{L"50"}, channel.m_vControlValues);
  }

  ASSERT_EQ(1u, status.m_vAudioChannels.size());
  const SAudio& audio = status.m_vAudioChannels[0];
  EXPECT_TRUE(audio.m_bEnabled);
  EXPECT_EQ(MEDIA_CODEC_AAC, audio.m_eCodec);
  EXPECT_EQ(22050, audio.m_iSampleRate);
  EXPECT_EQ(22050, audio.m_iRequestedSampleRate);
  EXPECT_EQ(22050, audio.m_iEncodedSampleRate);
  EXPECT_EQ(2, audio.m_iNumberOfChannels);  // the smaller of 2 sub-channels and 2
  EXPECT_EQ(64, audio.m_iBitrate);
  EXPECT_EQ(16, audio.m_iChannelSampleSize);
  EXPECT_FALSE(audio.m_bNoiseFilter);
  EXPECT_TRUE(audio.m_bParallelInOut);
  EXPECT_EQ(std::vector<std::wstring>{L"5"}, audio.m_vControlValues);
  ASSERT_EQ(1u, status.m_vAudioOutChannels.size());
  // The same rule as for the input, but here the smaller of 1 sub-channel and the default of 2 is
  // 1.
  EXPECT_EQ(1, status.m_vAudioOutChannels[0].m_iNumberOfChannels);  // one sub-channel

  ASSERT_EQ(1u, status.m_vSerialPorts.size());
  EXPECT_TRUE(status.m_vSerialPorts[0].m_bEnabled);
  EXPECT_TRUE(status.m_vSerialPorts[0].m_bVariable);
  EXPECT_EQ(9600, status.m_vSerialPorts[0].m_iBaudRate);

  ASSERT_EQ(2u, status.m_vInputPorts.size());
  EXPECT_EQ(1, status.m_vInputPorts[0].m_iValue);
  EXPECT_EQ(0, status.m_vInputPorts[1].m_iValue);
  ASSERT_EQ(3u, status.m_vOutputPorts.size());
  EXPECT_EQ((std::vector<std::wstring>{L"1", L"2"}), status.m_vGeneralControlValues);
  EXPECT_EQ(2u, records.m_Rules.m_VideoChannelRules.m_vChannels.size());
}

TEST_F(BehaviourPrepareTest, AStoredStatusIsCutToTheConfigurationAndKeepsItsClampedValues) {
  // The stored status has more of everything than the unit: 4 video channels against 2, 3 audio
  // channels against 1, 3 serial ports against 1, and 5 ports each way against 2 and 3. Preparing
  // must cut the lists to the configured sizes and keep the entries at the front.
  Status().m_vVideoChannels.resize(4);
  Status().m_vVideoChannels[0].m_aEncoderParams[0] = Params(720, 576, 30, 800);
  Status().m_vVideoChannels[0].m_bStreaming = true;
  Status().m_vVideoChannels[0].m_bDisplayFrameText = true;
  Status().m_vVideoChannels[1].m_wsName = L"Gate";
  Status().m_vVideoChannels[1].m_bEnabled = false;
  Status().m_vAudioChannels.resize(3);
  Status().m_vAudioChannels[0].m_iRequestedSampleRate = 11025;
  Status().m_vAudioChannels[0].m_iNumberOfChannels = 0;
  Status().m_vAudioChannels[0].m_bStreaming = true;
  Status().m_vSerialPorts.resize(3);
  Status().m_vSerialPorts[0].m_iBaudRate = 4800;
  Status().m_vSerialPorts[0].m_bStreaming = true;
  Status().m_vInputPorts.resize(5);
  Status().m_vOutputPorts.resize(5);
  Board().PrepareDevice();

  ASSERT_EQ(2u, Status().m_vVideoChannels.size());
  const SVideo& first = Status().m_vVideoChannels[0];
  // Streaming belongs to a session that is over, so the flag is cleared for video, audio and
  // serial alike, while settings such as the frame text and the channel name stay.
  EXPECT_FALSE(first.m_bStreaming);
  EXPECT_TRUE(first.m_bDisplayFrameText);  // kept
  EXPECT_EQ(720, first.m_aEncoderParams[0].m_iWidth);
  EXPECT_EQ(15, first.m_aEncoderParams[0].m_iMaxFrameRate);
  EXPECT_EQ(15, first.m_aEncoderParams[0].m_iFrameRate);  // 30 lowered to D1's 15
  // The default of 500 is only for a missing bitrate; a stored one is kept.
  EXPECT_EQ(800, first.m_aEncoderParams[0].m_iBitrate);
  EXPECT_EQ(L"Gate", Status().m_vVideoChannels[1].m_wsName);
  EXPECT_FALSE(Status().m_vVideoChannels[1].m_bEnabled);

  ASSERT_EQ(1u, Status().m_vAudioChannels.size());
  // The rate is kept because 11025 is in the configured list, although the default is 22050.
  EXPECT_EQ(11025, Status().m_vAudioChannels[0].m_iSampleRate);  // offered: kept
  EXPECT_EQ(2, Status().m_vAudioChannels[0].m_iNumberOfChannels);
  EXPECT_FALSE(Status().m_vAudioChannels[0].m_bStreaming);
  ASSERT_EQ(1u, Status().m_vSerialPorts.size());
  EXPECT_EQ(4800, Status().m_vSerialPorts[0].m_iBaudRate);
  EXPECT_FALSE(Status().m_vSerialPorts[0].m_bStreaming);
  EXPECT_EQ(2u, Status().m_vInputPorts.size());
  EXPECT_EQ(3u, Status().m_vOutputPorts.size());
}

TEST_F(BehaviourPrepareTest, EncoderParametersComeWithinTheOfferedSizesAndRates) {
  struct SCase {
    const char* szName;
    SVideo::SVideoEncoderParams stored;
    int iWidth, iHeight, iMaxFps, iFps, iBitrate;
  };
  // After the stored parameters come the expected width, height, frame rate limit, frame rate and
  // bitrate. A size is taken or replaced as a whole, so 0 x 288 becomes 352 x 288 even though its
  // height is an offered one. The rate is then checked against the limit of the resulting size.
  const SCase vCases[] = {
      {"a size not offered: the default and its limit", Params(640, 480, 10, 300), 352, 288, 25, 10, 300},
      {"no size: the default", Params(0, 288, 10, 300), 352, 288, 25, 10, 300},
      {"a rate above the size's limit is lowered", Params(720, 576, 30, 300), 720, 576, 15, 15, 300},
      {"a rate within the limit stays", Params(720, 576, 12, 300), 720, 576, 15, 12, 300},
      {"no limit leaves the rate", Params(640, 360, 60, 300), 640, 360, 0, 60, 300},
      {"no rate or bitrate: the defaults", Params(352, 288, 0, 0), 352, 288, 25, 20, 500},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    // A whole new channel is assigned so that nothing from the previous case survives. The
    // parameters go into the second encoder, which shows that the checks are not limited to the
    // first.
    Status().m_vVideoChannels.assign(1, SVideo());
    Status().m_vVideoChannels[0].m_aEncoderParams[1] = c.stored;
    Board().PrepareDevice();
    const auto& params = Status().m_vVideoChannels[0].m_aEncoderParams[1];
    EXPECT_EQ(c.iWidth, params.m_iWidth);
    EXPECT_EQ(c.iHeight, params.m_iHeight);
    EXPECT_EQ(c.iMaxFps, params.m_iMaxFrameRate);
    EXPECT_EQ(c.iFps, params.m_iFrameRate);
    // The requested rate is lowered together with the actual one: after a stored 30 for D1, both
    // read 15.
    EXPECT_EQ(c.iFps, params.m_iRequestedFrameRate);
    EXPECT_EQ(c.iBitrate, params.m_iBitrate);
  }
}

TEST_F(BehaviourPrepareTest, OneEncoderPerChannelMakesEveryChannelSingleEncoder) {
  for (int iEncoders : {1, 2}) {
    SCOPED_TRACE(iEncoders);
    Board().Records().m_Config.m_iNumEncodersPerVideoChannel = iEncoders;
    // This covers a channel that is kept and one that is added. In the second round the kept
    // channel still carries the single-encoder flag from the first, so preparing must also clear
    // it and not just set it.
    Status().m_vVideoChannels.resize(1);  // one stored, one added
    Board().PrepareDevice();
    for (const SVideo& channel : Status().m_vVideoChannels)
      EXPECT_EQ(iEncoders == 1, channel.m_bSingleEncoder);
  }
}

TEST_F(BehaviourPrepareTest, PulseResetAndPowerPortsReturnToTheirDefaultsOthersKeepTheirValues) {
  Board().Records().m_Config.m_vOutPorts.resize(4);
  Board().Records().m_Config.m_vOutPorts[3].m_iDefaultValue = 1;
  // Port 3 gets no pulse time, so only its role as the power line can bring it back to its
  // default.
  Board().Records().m_Config.m_iPowerOutputPortIndex = 3;
  Status().m_vOutputPorts.resize(4);
  // No port has 9 as its default, so a 9 left after preparing means that the value was kept.
  for (auto& port : Status().m_vOutputPorts) port.m_iValue = 9;
  Board().PrepareDevice();
  std::vector<int> vValues;
  for (const auto& port : Status().m_vOutputPorts) vValues.push_back(port.m_iValue);
  // Pulse port, plain port (kept), reset port, power port.
  EXPECT_EQ((std::vector<int>{1, 9, 0, 1}), vValues);
}

TEST_F(BehaviourPrepareTest, ControlValuesAreCutOrCompletedAndKeptOtherwise) {
  struct SCase {
    std::vector<std::wstring> vStored;
    std::vector<std::wstring> vExpected;
  };
  // Missing values are filled in by position: a stored 7 keeps the first place and the second gets
  // its own default, 2. Surplus values are dropped from the end, so 7, 8, 9 becomes 7, 8.
  const SCase vCases[] = {
      {{}, {L"1", L"2"}},
      {{L"7"}, {L"7", L"2"}},
      {{L"7", L"8"}, {L"7", L"8"}},
      {{L"7", L"8", L"9"}, {L"7", L"8"}},
  };
  for (const SCase& c : vCases) {
    Status().m_vGeneralControlValues = c.vStored;
    Board().PrepareDevice();
    EXPECT_EQ(c.vExpected, Status().m_vGeneralControlValues);
  }
}

TEST_F(BehaviourPrepareTest, AStoredAudioChannelIsBroughtToWhatTheUnitOffers) {
  SAudio stored;
  // A rate of 8000 is not among the offered 11025 and 22050, so the default of 22050 is used, not
  // the nearest one. The zero and undefined values that follow count as missing and get their
  // defaults as well.
  stored.m_iRequestedSampleRate = 8000;  // not offered
  stored.m_iRequestedBitrate = 0;
  stored.m_iNumberOfChannels = 0;
  stored.m_eCodec = MEDIA_CODEC_UNDEFINED;
  stored.m_iChannelSampleSize = 0;
  stored.m_bStreaming = true;
  stored.m_bNoiseFilter = true;
  Status().m_vAudioChannels.assign(1, stored);
  Board().PrepareDevice();
  const SAudio& audio = Status().m_vAudioChannels[0];
  EXPECT_EQ(22050, audio.m_iRequestedSampleRate);
  EXPECT_EQ(22050, audio.m_iSampleRate);
  EXPECT_EQ(22050, audio.m_iEncodedSampleRate);
  EXPECT_EQ(64, audio.m_iBitrate);
  EXPECT_EQ(2, audio.m_iNumberOfChannels);
  EXPECT_EQ(MEDIA_CODEC_AAC, audio.m_eCodec);
  EXPECT_EQ(16, audio.m_iChannelSampleSize);
  EXPECT_FALSE(audio.m_bStreaming);
  EXPECT_TRUE(audio.m_bNoiseFilter);  // the stored choice stays
}

TEST_F(BehaviourPrepareTest, RotationsAreResetOnlyWhenTheUnitOffersNone) {
  for (int iRotation : {CCaptureDeviceConfiguration::VIDEO_ROTATION_NO,
                        CCaptureDeviceConfiguration::VIDEO_ROTATION_YES}) {
    SCOPED_TRACE(iRotation);
    Board().Records().m_Config.m_iVideoRotation = iRotation;
    // Nothing has been prepared yet in the first round, so the rules are given their two channels
    // here, before channel 1 is rotated. The ASSERT matters: if the rotation were not stored, the
    // case that expects 0 would pass for the wrong reason.
    Board().Records().m_Rules.SetNumVideoChannels(2);
    ASSERT_TRUE(Board().Records().m_Rules.SetVideoFrameRotation(1, 90));
    Board().PrepareDevice();
    EXPECT_EQ(iRotation == CCaptureDeviceConfiguration::VIDEO_ROTATION_NO ? 0 : 90,
              Board().Records().m_Rules.GetVideoFrameRotation(1));
  }
}

TEST_F(BehaviourPrepareTest, AutomaticRecordingsAndSessionStateGoManualRecordingsStay) {
  // The reference names the vector itself and not one of its elements, so it stays valid when
  // preparing shortens the list.
  auto& vRecordings = Status().m_RecorderStatus.m_vRecordings;
  vRecordings.resize(3);
  vRecordings[0].m_iIdentifier = 1;
  vRecordings[1].m_iIdentifier = 2;
  // The manual recording sits between two automatic ones, so removal has to work on both sides of
  // it and keep the right entry, which its identifier 2 proves.
  vRecordings[1].m_bManual = true;
  vRecordings[2].m_iIdentifier = 3;
  Status().m_bGPSActive = true;
  Status().m_wsConnectionTechnology = L"LTE";
  Board().PrepareDevice();
  ASSERT_EQ(1u, vRecordings.size());
  EXPECT_EQ(2, vRecordings[0].m_iIdentifier);
  EXPECT_FALSE(Status().m_bGPSActive);
  EXPECT_TRUE(Status().m_wsConnectionTechnology.empty());
}

TEST_F(BehaviourPrepareTest, TheHubTakesThePacketSizeTheTimeSettingsAndTheConnectionsProbe) {
  Status().m_iMaxPacketDataSize = 700;
  Board().Records().m_Rules.m_TimeSync.m_bNTPEnable = false;
  Board().PrepareDevice();
  // The packet size is stored in the status but used by the hub, so preparing has to hand it over.
  EXPECT_EQ(700u, m_rig.Hub()->GetMaxPacketDataSize());
  EXPECT_FALSE(m_rig.Hub()->IsTimeSynchronization());
  // Both settings are tried one after the other, so whichever state the hub starts in, one of the
  // checks needs preparing to change it.
  Board().Records().m_Rules.m_TimeSync.m_bNTPEnable = true;
  Board().PrepareDevice();
  EXPECT_TRUE(m_rig.Hub()->IsTimeSynchronization());
}

TEST_F(BehaviourPrepareTest, TheExtensionTakesTheHubsStorageFigures) {
  // A stored extension from an earlier run claims a working storage; the
  // hub has found none yet.
  Board().Records().m_Extension.m_Storage.m_llSize = 1 << 30;
  Board().Records().m_Extension.m_Storage.m_eFunctionalState = SFS_OK;
  Board().PrepareDevice();
  const CCaptureDeviceStatusExtension extension = Board().CopyDeviceStatusExtension();
  EXPECT_EQ(m_rig.Hub()->GetStorageFunctionalState(), extension.m_Storage.m_eFunctionalState);
  // The check above ties the figure to the hub; this one pins the actual state, so the test does
  // not pass merely because both sides share some other value.
  EXPECT_EQ(SFS_MISSING, extension.m_Storage.m_eFunctionalState);
  EXPECT_EQ(0, extension.m_Storage.m_llSize);
}

// ---- Preparing again --------------------------------------------------------------------------

class CExtension : public IWebServerExtension {
 public:
  // These methods turn every request down, because the test never serves a page. It only needs two
  // distinct objects whose addresses it can compare.
  bool Get(IWebServerExtContext*, const char*, bool) override { return false; }
  bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override {
    return false;
  }
  void ReleasePrivateData(void*) override {}
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}
};

TEST_F(BehaviourPrepareTest, PreparingTwiceKeepsOnePublisherAndWebInterfacesAlignedWithTheExtensions) {
  CExtension pages;
  CExtension admin;
  Board().RegisterWebExtension(L"Pages", DAL_PASSIVE, &pages);
  // A configuration loaded from the parameters file may list interfaces
  // of its own; the registered extensions decide.
  Board().Records().m_Config.m_vWebInterfaces.resize(3);
  // A name that no extension has makes it visible if a loaded entry survives preparing.
  Board().Records().m_Config.m_vWebInterfaces[0].m_wsName = L"Stale";
  Board().PrepareDevice();
  CSMSFilePublisher* pPublisher = Board().SMSFilePublisher();
  ASSERT_NE(nullptr, pPublisher);
  EXPECT_EQ(&Board(), static_cast<CTestBoard*>(pPublisher->GetOwner()));
  // Marked, so that a new publisher made in its place would show.
  pPublisher->SetOwner(nullptr);

  Board().RegisterWebExtension(L"Admin", DAL_ADMINISTRATIVE, &admin);
  // The first call takes in the newly registered extension. The second must add nothing, so the
  // list stays at two entries instead of growing with each call.
  Board().PrepareDevice();
  Board().PrepareDevice();
  ASSERT_NE(nullptr, Board().SMSFilePublisher());
  // The publisher was created with the board as its owner, and that owner was then cleared.
  // Finding it still empty shows that the same object was kept and not set up again.
  EXPECT_EQ(nullptr, Board().SMSFilePublisher()->GetOwner());

  const auto& vInterfaces = Board().Records().m_Config.m_vWebInterfaces;
  // The three loaded entries are gone, and the list follows the order of registration.
  ASSERT_EQ(2u, vInterfaces.size());
  EXPECT_EQ(L"Pages", vInterfaces[0].m_wsName);
  EXPECT_EQ(DAL_PASSIVE, vInterfaces[0].m_eRequiredAccessLevel);
  EXPECT_EQ(L"Admin", vInterfaces[1].m_wsName);
  EXPECT_EQ(DAL_ADMINISTRATIVE, vInterfaces[1].m_eRequiredAccessLevel);
  EDeviceAccessLevel eLevel = DAL_UNDEFINED;
  // An interface and its extension share one index, so the entry at 0 in the configuration has to
  // lead to the object registered first; if the two lists drifted apart, a page would be served
  // under another page's access level.
  EXPECT_EQ(&pages, Board().GetWebExtension(0, eLevel));
  EXPECT_EQ(DAL_PASSIVE, eLevel);
  EXPECT_EQ(&admin, Board().GetWebExtension(1, eLevel));
  EXPECT_EQ(DAL_ADMINISTRATIVE, eLevel);
  // Index 2 is one past the last extension and gives null.
  EXPECT_EQ(nullptr, Board().GetWebExtension(2, eLevel));
}

TEST_F(BehaviourPrepareTest, PreparingTwiceGivesTheSameRecords) {
  Board().PrepareDevice();
  std::string sFirst;
  std::string sSecond;
  {
    // Each pass writes into a document of its own, so the second text cannot contain anything from
    // the first.
    CEasyXML document;
    CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Root", mu::g_wszSystemNamespaceURI);
    ASSERT_TRUE(Status().ToXML(xnRoot));
    ASSERT_TRUE(document.GetXML(sFirst));
  }
  Board().PrepareDevice();
  {
    CEasyXML document;
    CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Root", mu::g_wszSystemNamespaceURI);
    ASSERT_TRUE(Status().ToXML(xnRoot));
    ASSERT_TRUE(document.GetXML(sSecond));
  }
  // Comparing the XML covers every status field that ToXML writes, without naming them. Values
  // that grew or shifted on the second pass would show up here.
  EXPECT_EQ(sFirst, sSecond);
}

// ---- Collaborators ----------------------------------------------------------------------------

// The reference count of a counted object (taken and given back).
int References(ISticky* p) {
  // AddRef returns the count including the reference just taken, so 1 is subtracted to get the
  // count from before. Release then restores it, and the measurement leaves no trace.
  const int iCount = p->AddRef() - 1;
  p->Release();
  return iCount;
}

TEST(BehaviourCollaborators, HubAndLoggerAreHeldOnceAndReleasedWithTheBehaviour) {
  CStickyPtr<CMessagingProtocolManagement> pHub(
      new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>());
  CStickyPtr<IXMLLogger> pLogger(new AutoDeleteThreadObjectImpl<vrxtest::CRecordingXMLLogger>());
  {
    CTestBoard board;
    board.SetMessagingProtocol(pHub.Get());
    board.SetMessagingProtocol(pHub.Get());
    board.SetLogger(pLogger.Get());
    board.SetLogger(pLogger.Get());
    // One reference belongs to the test's own pointer and one to the board. Setting the same
    // object twice must not add a third, which would never be given back.
    EXPECT_EQ(2, References(pHub.Get()));
    EXPECT_EQ(2, References(pLogger.Get()));
    // Passing null releases the hub at once. It is then set again, so that the end of the scope
    // also shows the board's destructor giving its reference back.
    board.SetMessagingProtocol(nullptr);
    EXPECT_EQ(1, References(pHub.Get()));
    board.SetMessagingProtocol(pHub.Get());
  }
  EXPECT_EQ(1, References(pHub.Get()));
  EXPECT_EQ(1, References(pLogger.Get()));
}

TEST(BehaviourCollaborators, WithoutAHubPreparingStillBuildsTheRecords) {
  // No hub is set, so there is nothing to take the packet size and time settings or to supply
  // storage figures; preparing must skip those steps and still return 0.
  CTestBoard board;
  Configure(board.Records().m_Config);
  EXPECT_EQ(0, board.PrepareDevice());
  EXPECT_EQ(2u, board.CopyDeviceStatus().m_vVideoChannels.size());
  EXPECT_EQ(kDevice, board.CopyDeviceRules().m_iDeviceID);
}

}  // namespace
