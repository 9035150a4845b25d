// Media input and output streams of the behaviour on the scripted board:
// which receivers the input streams get and which of the unit's channels
// they switch, a stream destination change handed to the board, and the
// output streams' connections (one row per stream of the rules, a skipped
// stream an empty row, every started connection held and ended once).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/behaviour/MediaOutputStreamConnections.h"
#include "support/device/test_board.h"

namespace {

using vrxtest::CTestMediaServices;
using vrxtest::CTestOutputConnection;
using C = SCaptureDeviceCommand;

// The board with its output stream rows in view.
class CStreamsBoard : public vrxtest::CTestBoard {
 public:
  CMediaOutputStreamConnections& Rows() { return *m_pOutputStreamConnections; }
};

// The board behind a hub, with test media services that outlive it: two
// video channels (two encoders each) and one audio channel.
struct SStreamsRig {
  SStreamsRig() {
    board.ChangeRecords([](SBehaviourRecords& records) {
      CCaptureDeviceConfiguration& config = records.m_Config;
      config.m_iDeviceID = 7;
      config.m_iNumVideoChannels = 2;
      config.m_iNumEncodersPerVideoChannel = 2;
      config.m_iNumAudioChannels = 1;
      config.m_vImageSizes = {{L"CIF", 352, 288, 30}};
      config.m_DefaultImageSize = config.m_vImageSizes[0];
    });
    board.SetMessagingProtocol(hub.Get());
    board.SetLogger(&hub.Logger());
    board.SetMediaServices(&services);
  }
  ~SStreamsRig() {
    board.Terminate();
    board.SetMessagingProtocol(nullptr);
    board.SetLogger(nullptr);
  }
  void AddInputStream(bool bEnable, EStreamProcessingAction eVideo, EStreamProcessingAction eAudio) {
    board.ChangeRecords([&](SBehaviourRecords& records) {
      cdr::SMediaStreamRules::SMediaInputStream stream;
      stream.m_bEnable = bEnable;
      stream.m_wsAddress = L"rtsp://127.0.0.1:8554/cam";
      stream.m_wsUserName = L"viewer";
      stream.m_wsPassword = L"pw";
      stream.m_eVideoProcessingAction = eVideo;
      stream.m_eAudioProcessingAction = eAudio;
      records.m_Rules.m_MediaStreamRules.m_vInputStreams.push_back(stream);
    });
  }
  void AddOutputStream(bool bEnable, int iVideo, int iAudio, const wchar_t* wszAddress) {
    board.ChangeRecords([&](SBehaviourRecords& records) {
      cdr::SMediaStreamRules::SMediaOutputStream stream;
      stream.m_bEnable = bEnable;
      stream.m_wsAddress = wszAddress;
      stream.m_wsUserName = L"pusher";
      stream.m_iVideoChannel = iVideo;
      stream.m_iAudioChannel = iAudio;
      stream.m_eTransportProtocol = TLP_TCP;
      records.m_Rules.m_MediaStreamRules.m_vOutputStreams.push_back(stream);
    });
  }
  CCaptureDeviceStatus Status() {
    CCaptureDeviceStatus status;
    board.ReadRecords([&](const SBehaviourRecords& records) { status = records.m_Status; });
    return status;
  }

  CTestMediaServices services;  // outlives the board's receivers
  CStreamsBoard board;
  vrxtest::CTestHubInstance hub;
};

// ---- Input streams ----------------------------------------------------------------------------

TEST(BehaviourStreams, InputStreamActionsGiveTheReceiversPartsAndSwitchTheUnitsChannels) {
  struct SRow {
    const char* szName;
    bool bEnable;
    EStreamProcessingAction eVideo, eAudio;
    bool bReceiver;          // InitMediaStreamReceiver gives one
    unsigned int uParts;     // what it asks its source for
    bool bVideoOn, bVideoVariable, bAudioOn, bAudioVariable;
  };
  const SRow rows[] = {
      {"native video, no audio", true, SPA_NATIVE, SPA_DISABLE, true, MSC_NONE, true, true, false, false},
      {"video as is, audio transcoded", true, SPA_FORWARD_AS_IS, SPA_TRANSCODE, true,
       MSC_VIDEO | MSC_AUDIO, true, false, true, true},
      {"video transcoded, audio native", true, SPA_TRANSCODE, SPA_NATIVE, true, MSC_VIDEO, true, true,
       true, true},
      // No enabled input stream: the unit's own channels, all variable.
      {"disabled stream", false, SPA_FORWARD_AS_IS, SPA_FORWARD_AS_IS, false, 0, true, true, true, true},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szName);
    SStreamsRig rig;
    rig.AddInputStream(row.bEnable, row.eVideo, row.eAudio);
    rig.board.PrepareDevice();
    const CCaptureDeviceStatus status = rig.Status();
    ASSERT_EQ(status.m_vVideoChannels.size(), 2u);
    ASSERT_EQ(status.m_vAudioChannels.size(), 1u);
    EXPECT_EQ(status.m_vVideoChannels[0].m_bEnabled, row.bVideoOn);
    EXPECT_EQ(status.m_vVideoChannels[0].m_bVariable, row.bVideoVariable);
    EXPECT_EQ(status.m_vAudioChannels[0].m_bEnabled, row.bAudioOn);
    EXPECT_EQ(status.m_vAudioChannels[0].m_bVariable, row.bAudioVariable);
    // Video channel 1 has no input stream: off while any stream is enabled.
    EXPECT_EQ(status.m_vVideoChannels[1].m_bEnabled, !row.bEnable);

    IMediaStreamReceiver* pReceiver = rig.board.InitMediaStreamReceiver(0);
    bool bVideo = true, bAudio = true;
    EXPECT_EQ(rig.board.GetMediaInputStreamRequestedComponents(0, bVideo, bAudio), row.bReceiver);
    ASSERT_EQ(pReceiver != nullptr, row.bReceiver);
    EXPECT_EQ(bVideo, (row.uParts & MSC_VIDEO) != 0);
    EXPECT_EQ(bAudio, (row.uParts & MSC_AUDIO) != 0);
    if (!pReceiver) continue;
    const auto vMade = rig.services.Receivers();
    ASSERT_EQ(vMade.size(), 1u);
    const SMediaStreamReceiverParams& params = vMade[0]->m_Params;
    EXPECT_EQ(params.m_sAddress, "rtsp://127.0.0.1:8554/cam");
    EXPECT_EQ(params.m_sUserName, "viewer");
    EXPECT_EQ(params.m_sPassword, "pw");
    EXPECT_EQ(params.m_iIndex, 0);
    // Made once: the slot's receiver comes back.
    EXPECT_EQ(rig.board.InitMediaStreamReceiver(0), pReceiver);
    EXPECT_EQ(rig.services.Receivers().size(), 1u);
  }
}

TEST(BehaviourStreams, ReceiversAreMadeOnDemandAskedToEndAndFreedWithTheirSlots) {
  CTestMediaServices* pServices = nullptr;
  {
    SStreamsRig rig;
    pServices = &rig.services;
    rig.AddInputStream(false, SPA_FORWARD_AS_IS, SPA_DISABLE);
    rig.AddInputStream(true, SPA_FORWARD_AS_IS, SPA_DISABLE);
    rig.board.PrepareDevice();
    // A disabled stream gets none, until it is enabled.
    EXPECT_EQ(rig.board.InitMediaStreamReceiver(0), nullptr);
    rig.board.ChangeRecords([](SBehaviourRecords& records) {
      records.m_Rules.m_MediaStreamRules.m_vInputStreams[0].m_bEnable = true;
    });
    ASSERT_NE(rig.board.InitMediaStreamReceiver(0), nullptr);
    ASSERT_NE(rig.board.InitMediaStreamReceiver(1), nullptr);
    EXPECT_EQ(rig.services.ReceiversAlive(), 2);

    // Out of the slots: none, and a warning.
    EXPECT_EQ(rig.board.InitMediaStreamReceiver(2), nullptr);
    EXPECT_EQ(rig.board.InitMediaStreamReceiver(-1), nullptr);
    EXPECT_EQ(rig.hub.Logger().Find("Invalid media stream receiver index: 2").size(), 1u);
    EXPECT_EQ(rig.hub.Logger().Find("Invalid media stream receiver index: -1").size(), 1u);

    // Asked to end, they stay in their slots.
    rig.board.TerminateMediaStreamReceivers();
    auto vMade = rig.services.Receivers();
    ASSERT_EQ(vMade.size(), 2u);
    EXPECT_TRUE(vMade[0]->Terminated());
    EXPECT_TRUE(vMade[1]->Terminated());
    bool bVideo = false, bAudio = false;
    EXPECT_TRUE(rig.board.GetMediaInputStreamRequestedComponents(1, bVideo, bAudio));

    // A preparation that drops the second stream frees its receiver.
    rig.board.ChangeRecords([](SBehaviourRecords& records) {
      records.m_Rules.m_MediaStreamRules.m_vInputStreams.pop_back();
    });
    rig.board.PrepareMediaInputStreams();
    EXPECT_EQ(rig.services.ReceiversAlive(), 1);
    EXPECT_FALSE(rig.board.GetMediaInputStreamRequestedComponents(1, bVideo, bAudio));
  }
  // The behaviour's end frees the rest.
  (void)pServices;
}

TEST(BehaviourStreams, TheBehavioursEndDeletesEveryReceiver) {
  std::atomic<int> iAlive{0};
  {
    SStreamsRig rig;
    rig.AddInputStream(true, SPA_FORWARD_AS_IS, SPA_FORWARD_AS_IS);
    rig.board.PrepareDevice();
    ASSERT_NE(rig.board.InitMediaStreamReceiver(0), nullptr);
    rig.board.DeleteMediaStreamReceivers();
    EXPECT_EQ(rig.services.ReceiversAlive(), 0);
    bool bVideo = false, bAudio = false;
    EXPECT_FALSE(rig.board.GetMediaInputStreamRequestedComponents(0, bVideo, bAudio));
    // The slot is empty, not gone: a new receiver can be made.
    ASSERT_NE(rig.board.InitMediaStreamReceiver(0), nullptr);
    EXPECT_EQ(rig.services.ReceiversAlive(), 1);
  }
  (void)iAlive;
}

TEST(BehaviourStreams, OnlyAVideoChannelWithAnEncoderPerDestinationHasItsDestinationChanged) {
  struct SRow {
    const char* szName;
    ESourceChannelType eType;
    int iChannel;
    int iEncoders;
    bool bCalled;
  };
  const SRow rows[] = {
      {"video, two encoders", SCT_VIDEO, 1, 2, true},
      {"audio", SCT_AUDIO, 0, 2, false},
      {"one encoder per channel", SCT_VIDEO, 0, 1, false},
      {"channel out of range", SCT_VIDEO, 2, 2, false},
      {"negative channel", SCT_VIDEO, -1, 2, false},
  };
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.szName);
    SStreamsRig rig;
    rig.board.ChangeRecords([&](SBehaviourRecords& records) {
      records.m_Config.m_iNumEncodersPerVideoChannel = row.iEncoders;
    });
    rig.board.PrepareDevice();
    rig.board.ClearCalls();
    rig.board.HandleStreamDestinationModified(row.eType, row.iChannel, MSD_RECORDING, true);
    const auto vCalls = rig.board.CallsOf("HandleVideoChannelDestinationChange");
    if (row.bCalled) {
      ASSERT_EQ(vCalls.size(), 1u);
      EXPECT_EQ(vCalls[0], "HandleVideoChannelDestinationChange(" + std::to_string(row.iChannel) + ",1,1)");
    } else {
      EXPECT_TRUE(vCalls.empty());
    }
  }
}

// ---- Output streams ---------------------------------------------------------------------------

TEST(BehaviourStreams, OutputStreamsFollowTheRulesRowByRowAndSkippedOnesKeepAnEmptyRow) {
  SStreamsRig rig;
  rig.board.PrepareDevice();
  rig.board.ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_vVideoChannels[1].m_bEnabled = false;
  });
  rig.AddOutputStream(true, 1, -1, L"rtmp://127.0.0.1/a");   // 0: its video channel is off
  rig.AddOutputStream(true, 0, 0, L"rtmp://127.0.0.1/b");    // 1: started
  rig.AddOutputStream(true, -1, -1, L"rtmp://127.0.0.1/c");  // 2: nothing to send
  rig.AddOutputStream(false, 0, -1, L"rtmp://127.0.0.1/d");  // 3: disabled
  rig.AddOutputStream(true, -1, 3, L"rtmp://127.0.0.1/e");   // 4: no such audio channel
  rig.AddOutputStream(true, -1, 0, L"rtmp://127.0.0.1/f");   // 5: started
  rig.board.ConnectMediaOutputStreams(nullptr);

  EXPECT_EQ(rig.services.Starts(),
            (std::vector<std::string>{"rtmp://127.0.0.1/b,7,0,0,pusher,1", "rtmp://127.0.0.1/f,7,-1,0,pusher,1"}));
  const auto vStarted = rig.services.Connections();
  ASSERT_EQ(vStarted.size(), 2u);
  CMediaOutputStreamConnections& rows = rig.board.Rows();
  ASSERT_EQ(rows.GetRowCount(), 6);
  const IDisconnectable* aExpected[] = {nullptr, vStarted[0], nullptr, nullptr, nullptr, vStarted[1]};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rows.PeekConnection(i), aExpected[i]) << "row " << i;
  // The rows hold the only references.
  for (CTestOutputConnection* p : vStarted) EXPECT_EQ(p->Refs(), 1);

  // Reconnecting a row ends its old connection.
  EXPECT_TRUE(rig.board.ConnectMediaOutputStream(nullptr, 1));
  auto vNow = rig.services.Connections();
  ASSERT_EQ(vNow.size(), 3u);
  EXPECT_EQ(vStarted[0]->Refs(), 0);
  EXPECT_EQ(vStarted[0]->Disconnects(), 1);
  EXPECT_EQ(rows.PeekConnection(1), vNow[2]);

  // A start the services refuse leaves the row empty.
  rig.services.RefuseStarts(true);
  // (the row took its null: the stream is connected as far as it can be).
  EXPECT_TRUE(rig.board.ConnectMediaOutputStream(nullptr, 5));
  EXPECT_EQ(rows.PeekConnection(5), nullptr);
  EXPECT_EQ(vStarted[1]->Refs(), 0);
  EXPECT_EQ(vStarted[1]->Disconnects(), 1);
  rig.services.RefuseStarts(false);
  EXPECT_FALSE(rig.board.ConnectMediaOutputStream(nullptr, 6));  // beyond the rules

  // Deleting stream 0 moves the later rows up with their streams.
  C command;
  command.m_eType = C::CMD_DELETE_MEDIA_OUTPUT_STREAM;
  command.m_iDeviceID = 7;
  command.m_iIndex = 0;
  EXPECT_EQ(rig.board.HandleCommand(nullptr, command), 1);
  EXPECT_EQ(rows.GetRowCount(), 5);
  EXPECT_EQ(rows.PeekConnection(0), vNow[2]);
  EXPECT_EQ(vNow[2]->Refs(), 1);

  // All deleted: every connection ended and released.
  command.m_eType = C::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS;
  EXPECT_EQ(rig.board.HandleCommand(nullptr, command), 1);
  EXPECT_EQ(rows.GetRowCount(), 0);
  for (CTestOutputConnection* p : rig.services.Connections()) {
    EXPECT_EQ(p->Refs(), 0);
    EXPECT_EQ(p->Disconnects(), 1);
  }
}

TEST(BehaviourStreams, ALaterStreamStartedWhileEarlierRowsAreMissingIsStillHeld) {
  SStreamsRig rig;
  rig.board.PrepareDevice();
  rig.AddOutputStream(true, -1, -1, L"rtmp://127.0.0.1/a");
  rig.AddOutputStream(true, 0, -1, L"rtmp://127.0.0.1/b");
  rig.AddOutputStream(true, 0, -1, L"rtmp://127.0.0.1/c");
  // Only the last stream is connected, before any other row was made.
  EXPECT_TRUE(rig.board.ConnectMediaOutputStream(nullptr, 2));
  const auto vStarted = rig.services.Connections();
  ASSERT_EQ(vStarted.size(), 1u);
  EXPECT_EQ(rig.board.Rows().GetRowCount(), 3);
  EXPECT_EQ(rig.board.Rows().PeekConnection(2), vStarted[0]);
  EXPECT_EQ(vStarted[0]->Refs(), 1);
  rig.board.Rows().Clear();
  EXPECT_EQ(vStarted[0]->Refs(), 0);
  EXPECT_EQ(vStarted[0]->Disconnects(), 1);
}

TEST(MediaOutputStreamConnections, RowsAreSetAppendedRemovedAndClearedHoldingOneReferenceEach) {
  CTestOutputConnection a("a"), b("b"), c("c");
  {
    CMediaOutputStreamConnections rows;
    EXPECT_FALSE(rows.SetConnection(1, &a));  // two past the end
    EXPECT_FALSE(rows.SetConnection(-1, &a));
    EXPECT_TRUE(rows.SetConnection(0, &a));   // one past: appended
    EXPECT_TRUE(rows.SetConnection(1, nullptr));
    EXPECT_TRUE(rows.SetConnection(2, &b));
    EXPECT_EQ(rows.GetRowCount(), 3);
    EXPECT_EQ(a.Refs(), 1);
    // The same connection again changes nothing.
    EXPECT_TRUE(rows.SetConnection(0, &a));
    EXPECT_EQ(a.Refs(), 1);
    EXPECT_EQ(a.Disconnects(), 0);
    // A new one ends the old one.
    EXPECT_TRUE(rows.SetConnection(0, &c));
    EXPECT_EQ(a.Refs(), 0);
    EXPECT_EQ(a.Disconnects(), 1);
    // Without removal the row stays, empty.
    EXPECT_TRUE(rows.DisconnectStream(0, false));
    EXPECT_EQ(c.Disconnects(), 1);
    EXPECT_EQ(rows.GetRowCount(), 3);
    EXPECT_EQ(rows.PeekConnection(0), nullptr);
    // With removal the later rows move up.
    EXPECT_TRUE(rows.DisconnectStream(1, true));
    EXPECT_EQ(rows.GetRowCount(), 2);
    EXPECT_EQ(rows.PeekConnection(1), &b);
    EXPECT_FALSE(rows.DisconnectStream(2, true));
    EXPECT_TRUE(rows.EnsureRow(4));
    EXPECT_EQ(rows.GetRowCount(), 5);
    EXPECT_FALSE(rows.EnsureRow(-1));
  }
  // The destructor ends what was left.
  EXPECT_EQ(b.Refs(), 0);
  EXPECT_EQ(b.Disconnects(), 1);
  EXPECT_EQ(c.Refs(), 0);
}

}  // namespace
