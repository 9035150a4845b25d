// Stream parameter changes from several input threads at once, with a
// reader copying the status meanwhile: every change lands whole, readers
// never see half of one, and each channel ends with the last value its
// thread sent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using C = SCaptureDeviceCommand;

// The count is even, so the last odd round is 299 and the last even one 300; the final bitrate
// checks rely on this.
constexpr int ROUNDS = 300;

C Command(C::ECommandType eType, ESourceChannelType eMedia, int iIndex) {
  C command;
  command.m_eType = eType;
  command.m_eMediaType = eMedia;
  command.m_iIndex = iIndex;
  return command;
}

TEST(StreamParamsThreads, ChangesFromSeveralThreadsLandWhole) {
  CTestBoardHub rig;
  CTestBoard& board = rig.Board();
  board.ChangeRecords([](SBehaviourRecords& records) {
    CCaptureDeviceConfiguration& config = records.m_Config;
    config.m_iNumVideoChannels = 2;
    config.m_iNumAudioChannels = 1;
    config.m_iNumSerialPorts = 1;
    config.m_vImageSizes = {{L"CIF", 352, 288, 30}};
    config.m_DefaultImageSize = config.m_vImageSizes[0];
    config.m_iMaxVideoBitrate = 4000000;
    config.m_iDefaultVideoBitrate = 500000;
    config.m_iMaxVideoFrameRate = 30;
    config.m_iDefaultVideoFrameRate = 25;
    config.m_iMinAudioBitrate = 8000;
    config.m_iMaxAudioBitrate = 128000;
  });
  board.PrepareDevice();

  std::atomic<bool> bDone{false};
  std::atomic<int> iTorn{0};
  std::vector<std::thread> vThreads;
  // Video channel 0: bitrate of both destinations.
  vThreads.emplace_back([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      C command = Command(C::CMD_SET_BIT_RATE, SCT_VIDEO, 0);
      // Runs from 100001 to 100300, well under the maximum of 4000000, so no round may be refused.
      // Odd rounds go to the broadcast, even ones to the recording.
      command.m_iBitrate = 100000 + i;
      command.m_eStreamDestination = (i % 2) ? MSD_BROADCAST : MSD_RECORDING;
      EXPECT_EQ(board.ChangeVideoStreamParameters(command), 1);
    }
  });
  // Video channel 1: frame rate and name.
  vThreads.emplace_back([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      C command = Command(C::CMD_SET_FRAME_RATE, SCT_VIDEO, 1);
      // Stays within 1 to 30, the configured maximum: round 29 gives 30 and round 30 gives 1
      // again.
      command.m_iFrameRate = 1 + i % 30;
      EXPECT_EQ(board.ChangeVideoStreamParameters(command), 1);
      C name = Command(C::CMD_SET_CHANNEL_NAME, SCT_VIDEO, 1);
      name.m_wsName = L"Camera " + std::to_wstring(i);
      EXPECT_EQ(board.ChangeVideoStreamParameters(name), 1);
    }
  });
  // Audio channel 0 and the serial port.
  vThreads.emplace_back([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      C command = Command(C::CMD_SET_BIT_RATE, SCT_AUDIO, 0);
      // Runs from 8001 to 8300, inside the configured 8000 to 128000.
      command.m_iBitrate = 8000 + i;
      EXPECT_EQ(board.ChangeAudioStreamParameters(command), 1);
      C baud = Command(C::CMD_SET_BAUD_RATE, SCT_SERIAL_PORT, 0);
      baud.m_iBitrate = 1200 * i;
      EXPECT_EQ(board.ChangeSerialPortStreamParameters(baud), 1);
    }
  });
  // A reader: a bitrate and the bitrate asked for change together.
  std::thread reader([&] {
    while (!bDone.load()) {
      // The comparisons below work on this one copy, so a mismatch can only come from a copy taken
      // in the middle of a change.
      const CCaptureDeviceStatus status = board.CopyDeviceStatus();
      for (const auto& params : status.m_vVideoChannels[0].m_aEncoderParams)
        if (params.m_iBitrate != params.m_iRequestedBitrate) iTorn.fetch_add(1);
      const auto& audio = status.m_vAudioChannels[0];
      if (audio.m_iBitrate != audio.m_iRequestedBitrate) iTorn.fetch_add(1);
    }
  });
  // The writers are joined before the flag is set, so the reader keeps copying for as long as
  // changes can still arrive.
  for (std::thread& thread : vThreads) thread.join();
  bDone.store(true);
  reader.join();

  EXPECT_EQ(iTorn.load(), 0);
  const CCaptureDeviceStatus status = board.CopyDeviceStatus();
  // Entry 0 is the broadcast, last set in round 299 to 100299; entry 1 is the recording, last set
  // in round 300 to 100300.
  EXPECT_EQ(status.m_vVideoChannels[0].m_aEncoderParams[0].m_iBitrate, 100000 + ROUNDS - 1);
  EXPECT_EQ(status.m_vVideoChannels[0].m_aEncoderParams[1].m_iBitrate, 100000 + ROUNDS);
  // 300 % 30 is 0, so the last frame rate sent is 1.
  EXPECT_EQ(status.m_vVideoChannels[1].m_aEncoderParams[0].m_iFrameRate, 1 + ROUNDS % 30);
  EXPECT_EQ(status.m_vVideoChannels[1].m_wsName, L"Camera " + std::to_wstring(ROUNDS));
  EXPECT_EQ(status.m_vAudioChannels[0].m_iBitrate, 8000 + ROUNDS);
  EXPECT_EQ(status.m_vSerialPorts[0].m_iBaudRate, 1200 * ROUNDS);
  // 300 bitrates of channel 0 and 300 frame rates of channel 1 make 600 calls. The 300 name
  // changes add none, because a name is not passed to the board.
  EXPECT_EQ(static_cast<int>(board.CallsOf("ApplyVideoChannelParams").size()), 2 * ROUNDS);
}

}  // namespace
