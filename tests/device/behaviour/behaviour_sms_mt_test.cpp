// The SMS queue and the settings SMS commands change, shared by the modem
// threads (incoming commands, sending), the hub's thread (command 61) and
// the warning callers: nothing is lost, duplicated or reordered per sender,
// and the throttle lets one warning through per period.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoardHub;

// Even if the modem thread took nothing until the end, 3 * 60 = 180 messages would fit. A larger
// number could make the queue drop some and fail the count.
constexpr int kPerProducer = 60;  // 3 producers stay below the queue's bound

TEST(BehaviourSMSThreads, ProducersAndAModemThreadShareTheQueue) {
  CTestBoardHub rig;
  CCaptureDeviceBehaviorBase& board = rig.Board();
  std::atomic<bool> bDone{false};
  // Written only by the modem thread and read after its join, so it needs no lock.
  std::vector<std::wstring> vTaken;
  std::thread modem([&] {
    std::wstring wsNumber;
    std::wstring wsText;
    EPhoneNumberType eType = PNT_FROM_NUMBER;
    for (;;) {
      // The flag is read before the queue is emptied. If it is set, the producers have already
      // been joined, so this last pass finds everything left. Reading it after the pass could miss
      // a message queued in between.
      const bool bLast = bDone.load();
      while (board.GetNextSMSMessageToSend(wsNumber, eType, wsText)) vTaken.push_back(wsText);
      if (bLast) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> vProducers;
  for (int p = 0; p < 3; ++p)
    vProducers.emplace_back([&board, p] {
      for (int i = 0; i < kPerProducer; ++i)
        board.QueueSMSMessage(L"1", PNT_LOCAL, std::to_wstring(p) + L":" + std::to_wstring(i));
    });
  for (std::thread& t : vProducers) t.join();
  bDone.store(true);
  modem.join();

  ASSERT_EQ(static_cast<size_t>(3 * kPerProducer), vTaken.size());
  std::map<int, int> mapNext;
  // Texts look like "1:7", producer then index. Messages of different producers may interleave
  // freely, but each producer's indexes must come as 0, 1, 2 and so on; a new map entry starts at
  // 0.
  for (const std::wstring& ws : vTaken) {
    const int iProducer = std::stoi(ws.substr(0, ws.find(L':')));
    const int iIndex = std::stoi(ws.substr(ws.find(L':') + 1));
    EXPECT_EQ(mapNext[iProducer], iIndex);
    mapNext[iProducer] = iIndex + 1;
  }
}

TEST(BehaviourSMSThreads, CommandsAndWarningsOnSeveralThreads) {
  CTestBoardHub rig;
  CCaptureDeviceBehaviorBase& board = rig.Board();
  SApplicationConnectionParams params;
  board.SetConnectionParams(&params);
  board.ChangeRecords([](SBehaviourRecords& records) {
    records.m_Config.m_wsSMSCommandAuthCode = L"c0de";
    records.m_Status.m_bPhoneTextEnabled = true;
    records.m_Status.m_vPhoneTargets = {{L"Desk", L"1", false}};
    // An hour is far longer than the test runs, so 150 warning calls to one target may produce one
    // text.
    records.m_Rules.m_SMSRules.m_iMinimalTime = 3600;
  });
  std::thread commands([&] {
    for (int i = 0; i < 50; ++i)
      board.VerifyAndProcessTextCommand(L"1", false,
                                        L"c0de apn net" + std::to_wstring(i % 2) + L"\nenable lte");
  });
  std::vector<std::thread> vWarners;
  for (int w = 0; w < 3; ++w)
    vWarners.emplace_back([&board] {
      for (int i = 0; i < 50; ++i) board.SendPhoneTextWarning(L"Alarm");
    });
  std::thread reader([&] {
    std::wstring ws;
    for (int i = 0; i < 50; ++i) board.CreateStatusSummaryTextMessage(ws);
  });
  commands.join();
  for (std::thread& t : vWarners) t.join();
  reader.join();
  // Detached because params is destroyed before the rig, which still holds its address.
  board.SetConnectionParams(nullptr);

  // The last round is i = 49, and 49 % 2 gives "net1".
  EXPECT_EQ(L"net1", params.m_wsAccessPointName);
  EXPECT_EQ(28, params.m_iCellRatPref);
  std::wstring wsNumber;
  std::wstring wsText;
  EPhoneNumberType eType = PNT_FROM_NUMBER;
  int iWarnings = 0;
  while (board.GetNextSMSMessageToSend(wsNumber, eType, wsText)) ++iWarnings;
  EXPECT_EQ(1, iWarnings);  // the throttle holds across threads
}

}  // namespace
