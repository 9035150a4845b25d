// Device commands from several threads at once (the hub's input threads and
// the unit's own callers) while another thread reads the records: every
// change lands, each is saved and reported once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using C = SCaptureDeviceCommand;

constexpr int ROUNDS = 150;

TEST(CommandHandlingThreads, CommandsOnThreeThreadsEachLandOnceBesideAReader) {
  CTestBoardHub rig;
  rig.Board().Records().m_Config.m_iNumVideoChannels = 2;
  rig.Board().PrepareDevice();
  rig.Saveable().Clear();
  const size_t uEventsBefore = rig.Monitor().Events().size();
  CTestBoard& board = rig.Board();

  std::thread phones([&] {
    C command;
    command.m_eType = C::CMD_SET_TARGET_PHONE_ENTRY;
    command.m_iIndex = -1;
    for (int i = 0; i < ROUNDS; ++i) {
      command.m_wsPhoneNumber = L"+44" + std::to_wstring(i);
      board.HandleCommand(nullptr, command);
    }
  });
  std::thread rules([&] {
    C command;
    for (int i = 0; i < ROUNDS; ++i) {
      command.m_eType = C::CMD_SEND_SMS_ON_STORAGE_EVENT;
      command.m_bEnable = (i % 2) == 0;
      board.HandleCommand(nullptr, command);
      command.m_eType = C::CMD_SET_DEVICE_NAME;
      command.m_wsName = L"Unit " + std::to_wstring(i);
      board.HandleCommand(nullptr, command);
    }
  });
  std::thread restarts([&] {
    C command;
    command.m_eType = C::CMD_SET_RESTART_PERIOD;
    for (int i = 0; i < ROUNDS; ++i) {
      command.m_iValue = (i + 1) % 2;  // ends with 0: no job left
      board.HandleCommand(nullptr, command);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      const CCaptureDeviceStatus status = board.CopyDeviceStatus();
      EXPECT_LE(status.m_vPhoneTargets.size(), static_cast<size_t>(ROUNDS));
      board.SetAllRequestedVideoParameters();
    }
  });
  phones.join();
  rules.join();
  restarts.join();
  reader.join();

  const CCaptureDeviceStatus status = board.CopyDeviceStatus();
  ASSERT_EQ(status.m_vPhoneTargets.size(), static_cast<size_t>(ROUNDS));
  for (int i = 0; i < ROUNDS; ++i)
    EXPECT_EQ(status.m_vPhoneTargets[static_cast<size_t>(i)].m_wsPhoneNumber.substr(0, 3), L"+44");
  EXPECT_EQ(status.m_wsName, L"Unit " + std::to_wstring(ROUNDS - 1));
  EXPECT_EQ(status.m_iRestartPeriod, 0);
  EXPECT_FALSE(board.CopyDeviceRules().m_SMSRules.m_bSendOnStorageEvent);
  EXPECT_FALSE(
      rig.Hub()->GetScheduler()->FindTask(nullptr, &CCaptureDeviceBehaviorBase::RestartSystemTime,
                                          static_cast<CCaptureDeviceBehaviorBase*>(&board), 0));
  // Updates flagged at once may share one save, never more than one each;
  // an event per rules, rename and period command.
  EXPECT_GE(rig.Saveable().Saves(), 1);
  EXPECT_LE(rig.Saveable().Saves(), 4 * ROUNDS);
  EXPECT_EQ(rig.Monitor().Events().size() - uEventsBefore, static_cast<size_t>(3 * ROUNDS));
}

}  // namespace
