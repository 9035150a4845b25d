// SMS text commands and reports: incoming texts as the modem managers hand
// them over (authorization code, lines, save and restart once at the end),
// the bounded outgoing queue, the warnings with their throttle, the status
// summary and the phone-text capability. Every timer runs on a raw clock
// the test moves, installed before the board is made.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "device/behaviour/SMSFilePublisher.h"
#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;

constexpr int kDevice = 7;
// Mixed case on purpose: the code is compared as written, so "K3Y" is refused, while the words
// after it are lower-cased.
const std::wstring kCode = L"k3Y";

// Raw time in nanoseconds, starting at 5 seconds. It is shared by the tests of this program and
// only moves forward, so a test may rely on differences but not on the absolute value. Atomic, as
// timers on other threads may read it.
std::atomic<long long> g_llRawNow{5000000000LL};
long long SmsRawClock() { return g_llRawNow.load(); }

// Installs the test's time source for its lifetime and puts the previous one back at the end.
// Copying is deleted because a second destructor would restore the source a second time, possibly
// while the first object is still in use.
class CSmsClock {
 public:
  CSmsClock() { m_pfnPrevious = CPreciseTimer::SetRawClockSource(&SmsRawClock); }
  ~CSmsClock() { CPreciseTimer::SetRawClockSource(m_pfnPrevious); }
  CSmsClock(const CSmsClock&) = delete;
  CSmsClock& operator=(const CSmsClock&) = delete;
  // Seconds become nanoseconds: 59 adds 59000000000. Nothing is run by this; timers see the new
  // time when they are next asked.
  void AdvanceSeconds(long long llSeconds) { g_llRawNow.fetch_add(llSeconds * 1000000000LL); }

 private:
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
};

// For trace and failure texts only. Characters outside printable ASCII become '?', apart from the
// line feed, so a carriage return or tab in a command shows as '?'.
std::string Narrow(const std::wstring& ws) {
  std::string s;
  for (wchar_t c : ws) s += (c >= 32 && c < 127) || c == L'\n' ? static_cast<char>(c) : '?';
  return s;
}

// One message as taken from the queue, with its fields in the order in which
// GetNextSMSMessageToSend fills them.
struct SQueued {
  std::wstring wsNumber;
  EPhoneNumberType eType;
  std::wstring wsText;
};

class BehaviourSMS : public ::testing::Test {
 protected:
  // The board keeps the address of m_params and the commands write through it, so tests read
  // results straight from the member. These starting values are the ones that unchanged settings
  // are compared with.
  BehaviourSMS() {
    m_params.m_eConnectionType = CT_NO_CONNECTION;
    m_params.m_wsServerAddress = L"old.example";
    m_params.m_wsAccessPointName = L"internet";
    m_params.m_wsConnSMSPhoneNumber = L"";
    m_params.m_iCellRatPref = 0;
    Board().SetConnectionParams(&m_params);
    SetCode(kCode);
  }
  // m_params is declared after the rig and so destroyed before it. Clearing the pointer here keeps
  // the board from holding the address of a dead object while it shuts down.
  ~BehaviourSMS() override { Board().SetConnectionParams(nullptr); }

  CTestBoard& Board() { return m_rig.Board(); }
  vrxtest::CRecordingXMLLogger& Log() { return m_rig.Hub().Logger(); }
  void SetCode(const std::wstring& wsCode) {
    Board().ChangeRecords(
        [&](SBehaviourRecords& records) { records.m_Config.m_wsSMSCommandAuthCode = wsCode; });
  }
  // Plays the part of a modem manager handing over a text from a fixed sender. The flag says
  // whether that number is international and decides the type of number a reply goes to.
  int Receive(const std::wstring& wsText, bool bInternational = false) {
    return Board().VerifyAndProcessTextCommand(L"+4412345", bInternational, wsText);
  }
  // Removes the messages while collecting them, so a second call returns only what was queued
  // since. The loop ends when the queue reports that it is empty.
  std::vector<SQueued> Drain() {
    std::vector<SQueued> v;
    SQueued q;
    while (Board().GetNextSMSMessageToSend(q.wsNumber, q.eType, q.wsText)) v.push_back(q);
    return v;
  }
  // Counts recorded calls: the scripted board notes the restart request and the test carries on.
  int Restarts() { return static_cast<int>(Board().CallsOf("RestartSystem").size()); }
  int Saves() { return m_rig.Saveable().Saves(); }

  CSmsClock m_clock;  // before the board: its start-up timer runs on it
  CTestBoardHub m_rig{kDevice};
  SApplicationConnectionParams m_params;
};

// ---- Incoming texts ----

TEST_F(BehaviourSMS, CommandTextsGiveTheirSavesRestartsAndSettings) {
  struct SCase {
    const wchar_t* wszText;
    int iResult;
    int iSaves;
    int iRestarts;
    // From here on each row holds the complete settings expected afterwards, so a command that
    // also touches a setting it should leave alone is noticed.
    const wchar_t* wszServer;
    int iConnectionType;
    const wchar_t* wszApn;
    const wchar_t* wszSmsIp;
    int iRatPref;
    const char* szLog;  // the one warning logged, or null
  };
  const SCase vCases[] = {
      // the code, then lines; keywords and values are lower-cased
      {L"k3Y server Srv.Example.COM", 1, 1, 1, L"srv.example.com", CT_CONNECTION_TO_SERVER,
       L"internet", L"", 0, nullptr},
      {L"k3Y\napn MyNet second\r\n", 1, 1, 1, L"old.example", CT_NO_CONNECTION, L"mynet", L"", 0,
       nullptr},
      {L"k3Y\tsmsip +4477", 1, 1, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"+4477", 0,
       nullptr},
      {L"k3Y apn internet", 1, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0,
       nullptr},
      {L"k3Y enable LTE", 1, 1, 1, L"old.example", CT_NO_CONNECTION, L"internet", L"", 28, nullptr},
      {L"k3Y disable lte", 1, 1, 1, L"old.example", CT_NO_CONNECTION, L"internet", L"", 12,
       nullptr},
      // several lines: one save and one restart after the last
      {L"k3Y apn a\r\nsmsip 5\r\n\r\nserver b\n", 1, 1, 1, L"b", CT_CONNECTION_TO_SERVER, L"a",
       L"5", 0, nullptr},
      // refusals: unknown technology, unknown word, empty values
      {L"k3Y enable gsm", 1, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0,
       "Unrecognized SMS command"},
      {L"k3Y fly away", 1, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0,
       "Unrecognized SMS command"},
      {L"k3Y apn  second", 1, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0,
       "Unrecognized SMS command"},
      {L"k3Y server  x", 1, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0,
       "Unrecognized SMS command"},
      // the authorization checks run no line
      {L"k3Y", 0, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0, "SMS Too short"},
      {L"K3Y apn other", 0, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0,
       "Invalid SMS command authentication code"},
      {L"k3Yapn other", 0, 0, 0, L"old.example", CT_NO_CONNECTION, L"internet", L"", 0,
       "Invalid SMS command authentication code space"},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(Narrow(c.wszText));
    // The rows share one fixture, so the settings are put back before each of them; otherwise "apn
    // mynet" would still be there for the next row.
    m_params.m_eConnectionType = CT_NO_CONNECTION;
    m_params.m_wsServerAddress = L"old.example";
    m_params.m_wsAccessPointName = L"internet";
    m_params.m_wsConnSMSPhoneNumber = L"";
    m_params.m_iCellRatPref = 0;
    // Only this row starts with LTE enabled, so that disabling goes from 28 to 12. The texts are
    // compared as strings because comparing the pointers would say nothing about their content.
    if (std::wstring(c.wszText) == L"k3Y disable lte") m_params.m_iCellRatPref = 28;
    // The saves, recorded calls and log entries of earlier rows are dropped, so the counts below
    // belong to one text.
    m_rig.Saveable().Clear();
    Board().ClearCalls();
    Log().Clear();

    EXPECT_EQ(c.iResult, Receive(c.wszText));
    EXPECT_EQ(c.iSaves, Saves());
    EXPECT_EQ(c.iRestarts, Restarts());
    EXPECT_EQ(c.wszServer, m_params.m_wsServerAddress);
    EXPECT_EQ(c.iConnectionType, static_cast<int>(m_params.m_eConnectionType));
    EXPECT_EQ(c.wszApn, m_params.m_wsAccessPointName);
    EXPECT_EQ(c.wszSmsIp, m_params.m_wsConnSMSPhoneNumber);
    EXPECT_EQ(c.iRatPref, m_params.m_iCellRatPref);
    if (c.szLog) {
      // Stops the test when the count is wrong, since the next line takes element 0 of the result
      // and would otherwise read from an empty list.
      ASSERT_EQ(1, Log().Count(c.szLog)) << Log().Dump();
      EXPECT_EQ(IBaseLogger::Warning, Log().Find(c.szLog)[0].iSeverity);
    }
    if (c.iRestarts) {
      EXPECT_EQ("RestartSystem(SMS with changes that require restart)",
                Board().CallsOf("RestartSystem")[0]);
    }
    // Setting commands are carried out silently; neither success nor refusal sends a text back.
    EXPECT_TRUE(Drain().empty());
  }
}

// The values fit one bit, 0x10, being set or cleared: 28 is 0x1C and becomes 0x0C, which is 12,
// and 0x31 becomes 0x21 with its other bits kept. 0 is a case of its own, as it becomes 12 on
// disabling. Save and restart are requested only if the value changes, so 28 enabled again asks
// for neither.
TEST_F(BehaviourSMS, RadioPreferenceFollowsTheLteTable) {
  struct SCase {
    int iBefore;
    bool bEnable;
    int iAfter;
  };
  const SCase vCases[] = {{0, true, 28},  {-1, true, 28}, {12, true, 28}, {28, true, 28},
                          {0, false, 12}, {28, false, 12}, {12, false, 12}, {0x31, false, 0x21}};
  for (const SCase& c : vCases) {
    SCOPED_TRACE(std::to_string(c.iBefore) + (c.bEnable ? " enable" : " disable"));
    m_params.m_iCellRatPref = c.iBefore;
    // Both start as false and are passed by reference, so a row without a change also shows that
    // the method leaves them alone.
    bool bSave = false;
    bool bRestart = false;
    EXPECT_TRUE(c.bEnable ? Board().ProcessSMSEnableCommand("lte", bSave, bRestart)
                          : Board().ProcessSMSDisableCommand("lte", bSave, bRestart));
    EXPECT_EQ(c.iAfter, m_params.m_iCellRatPref);
    EXPECT_EQ(c.iAfter != c.iBefore, bSave);
    EXPECT_EQ(c.iAfter != c.iBefore, bRestart);
  }
}

// The code is still checked and accepted, hence result 1, but a word that needs the parameters has
// nothing to write to. It is logged like an unknown word, and neither save nor restart follows.
TEST_F(BehaviourSMS, WithoutConnectionParametersTheSettingWordsAreUnrecognised) {
  Board().SetConnectionParams(nullptr);
  for (const wchar_t* wsz : {L"k3Y server a", L"k3Y apn a", L"k3Y smsip 1", L"k3Y enable lte",
                             L"k3Y disable lte"}) {
    SCOPED_TRACE(Narrow(wsz));
    Log().Clear();
    EXPECT_EQ(1, Receive(wsz));
    EXPECT_EQ(1, Log().Count("Unrecognized SMS command"));
  }
  EXPECT_EQ(0, Saves());
  EXPECT_EQ(0, Restarts());
}

TEST_F(BehaviourSMS, WithoutACodeEveryCommandIsRefusedAndLogged) {
  SetCode(L"");
  // Covers a report, a restart and two settings, as the refusal has to come before any line is
  // looked at. The checks after the loop confirm that none of them left a trace.
  for (const wchar_t* wsz : {L"status", L"reset device", L"apn evil", L"server evil.example"}) {
    SCOPED_TRACE(Narrow(wsz));
    Log().Clear();
    EXPECT_EQ(0, Receive(wsz));
    EXPECT_EQ(1, Log().Count(
                     "SMS command refused: no SMS command authorization code is configured"))
        << Log().Dump();
  }
  EXPECT_EQ(L"internet", m_params.m_wsAccessPointName);
  EXPECT_EQ(L"old.example", m_params.m_wsServerAddress);
  EXPECT_EQ(0, Saves());
  EXPECT_EQ(0, Restarts());
  EXPECT_TRUE(Drain().empty());
}

TEST_F(BehaviourSMS, ResetDeviceRestartsOnlyAfterFiveMinutes) {
  // Capitals are accepted because the line is lower-cased. The command counts as recognised even
  // though it is too early to restart, so nothing is logged as unrecognised.
  EXPECT_EQ(1, Receive(L"k3Y Reset Device"));
  EXPECT_EQ(0, Restarts());
  EXPECT_EQ(0, Log().Count("Unrecognized SMS command"));
  // 299 seconds after the start is just under the 300 required. The 2 seconds below make it 301,
  // which also shows that the refused attempts did not start the time again.
  m_clock.AdvanceSeconds(299);
  EXPECT_EQ(1, Receive(L"k3Y reset device"));
  EXPECT_EQ(0, Restarts());
  m_clock.AdvanceSeconds(2);
  EXPECT_EQ(1, Receive(L"k3Y reset device"));
  EXPECT_EQ(1, Restarts());
  // A reset changes no setting, so there is nothing to save.
  EXPECT_EQ(0, Saves());
}

TEST_F(BehaviourSMS, StatusRepliesToTheSenderAfterTheEarlierLines) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_iDeviceID = kDevice;
    records.m_Status.m_wsName = L"Van";
  });
  // Two lines in one text: the setting is applied first and the report is queued after it. The
  // sender is marked international here and local in the next text, which is the only difference
  // between the two reply types checked below.
  EXPECT_EQ(1, Receive(L"k3Y apn NewNet\nSTATUS", true));
  EXPECT_EQ(1, Receive(L"k3Y status", false));
  const std::vector<SQueued> v = Drain();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(L"+4412345", v[0].wsNumber);
  EXPECT_EQ(PNT_INTERNATIONAL, v[0].eType);
  EXPECT_EQ(PNT_LOCAL, v[1].eType);
  // no modem data, unknown storage: only ID, name, connections (and a battery line)
  EXPECT_EQ(0u, v[0].wsText.find(L"ID: 7\nName: Van\nConnections: 0/0")) << Narrow(v[0].wsText);
  // Lines without data are left out completely instead of being printed with an empty value. The
  // leading line feed in the patterns keeps them from matching inside another line.
  for (const wchar_t* wsz : {L"\nIP: ", L"\nSignal: ", L"\nTechnology: ", L"\nProvider: ",
                             L"\nStorage: "})
    EXPECT_EQ(std::wstring::npos, v[0].wsText.find(wsz)) << Narrow(wsz);
  EXPECT_EQ(L"newnet", m_params.m_wsAccessPointName);
  // Both counts come from the first text; a status request alone neither saves nor restarts.
  EXPECT_EQ(1, Saves());
  EXPECT_EQ(1, Restarts());
}

TEST_F(BehaviourSMS, SummaryCarriesTheModemAndStorageLines) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_iDeviceID = kDevice;
    records.m_Status.m_wsName = L"Van";
    records.m_Status.m_wsConnectionTechnology = L"LTE";
    records.m_Status.m_wsConnectionProvider = L"Carrier";
    records.m_Extension.m_Storage.m_eFunctionalState = SFS_FULL;
  });
  std::wstring ws;
  Board().CreateStatusSummaryTextMessage(ws);
  // Looks for a part of the text, since other lines such as the battery one may surround it. The
  // part still fixes the order of the three lines and that nothing stands between them.
  EXPECT_NE(std::wstring::npos, ws.find(L"\nTechnology: LTE\nProvider: Carrier\nStorage: Full"))
      << Narrow(ws);
}

// ---- Warnings ----

TEST_F(BehaviourSMS, WarningGoesToEveryTargetWithItsSignature) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_iDeviceID = kDevice;
    records.m_Status.m_bPhoneTextEnabled = true;
    records.m_Status.m_vPhoneTargets = {{L"Desk", L"+111", false}, {L"Boss", L"222", true}};
    // With a minimal time of 0 the throttle lets warnings follow each other at once, which the
    // back-to-back calls below need.
    records.m_Rules.m_SMSRules.m_iMinimalTime = 0;
  });
  Board().SendMotionDetectionPhoneTextWarning(0);
  // The signature is chosen anew for each warning: the phone text if there is one, else "From" and
  // the device name, else "From" and the ID. The test adds them one at a time, giving "From 7",
  // "From Van" and "Unit 12".
  Board().ChangeRecords([](SBehaviourRecords& records) { records.m_Status.m_wsName = L"Van"; });
  Board().SendStorageFunctionalStatePhoneTextWarning(SFS_READ_ONLY);
  // 9 is not a known storage state and queues nothing, so three warnings for two targets make the
  // 6 messages expected.
  Board().SendStorageFunctionalStatePhoneTextWarning(static_cast<EStorageFunctionalState>(9));
  Board().ChangeRecords(
      [](SBehaviourRecords& records) { records.m_Status.m_wsPhoneText = L"Unit 12"; });
  Board().SendPhoneTextWarning(L"Alarm");
  const std::vector<SQueued> v = Drain();
  ASSERT_EQ(6u, v.size());
  EXPECT_EQ(L"+111", v[0].wsNumber);
  EXPECT_EQ(PNT_FROM_NUMBER, v[0].eType);
  // Channel index 0 is shown to people as channel 1.
  EXPECT_EQ(L"Desk,\nFrom 7\nMotion detection at channel 1\n", v[0].wsText);
  EXPECT_EQ(L"222", v[1].wsNumber);
  EXPECT_EQ(L"Boss,\nFrom 7\nMotion detection at channel 1\n", v[1].wsText);
  // Messages come in pairs, one per target, so index 2 is the second warning for the first target
  // and index 4 the third.
  EXPECT_EQ(L"Desk,\nFrom Van\nDevice storage functional state: Read Only\n", v[2].wsText);
  EXPECT_EQ(L"Desk,\nUnit 12\nAlarm\n", v[4].wsText);
}

// The first warning passes at once, and the period counts from the last one sent. At 59 seconds
// "two" is dropped, not kept for later, and does not restart the period; otherwise "three" at 60
// seconds would be dropped as well. The limit itself already allows sending.
TEST_F(BehaviourSMS, WarningsAreThrottledByTheMinimalTime) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_bPhoneTextEnabled = true;
    records.m_Status.m_vPhoneTargets = {{L"Desk", L"1", false}};
    records.m_Rules.m_SMSRules.m_iMinimalTime = 60;
  });
  // Asking does not use up the permission, as the warning right after it still goes out.
  EXPECT_TRUE(Board().IsAutomaticSMSAllowed());
  Board().SendPhoneTextWarning(L"one");
  EXPECT_FALSE(Board().IsAutomaticSMSAllowed());
  m_clock.AdvanceSeconds(59);
  Board().SendPhoneTextWarning(L"two");
  m_clock.AdvanceSeconds(1);
  EXPECT_TRUE(Board().IsAutomaticSMSAllowed());
  Board().SendPhoneTextWarning(L"three");
  const std::vector<SQueued> v = Drain();
  ASSERT_EQ(2u, v.size());
  EXPECT_NE(std::wstring::npos, v[1].wsText.find(L"three"));
}

TEST_F(BehaviourSMS, NoWarningWhenDisabledAndNoThrottleWithoutTargets) {
  // Phone texts are left at their initial state, which is off, so a target alone is not enough for
  // a warning.
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_vPhoneTargets = {{L"Desk", L"1", false}};
    records.m_Rules.m_SMSRules.m_iMinimalTime = 60;
  });
  Board().SendPhoneTextWarning(L"disabled");
  EXPECT_TRUE(Drain().empty());
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_bPhoneTextEnabled = true;
    records.m_Status.m_vPhoneTargets.clear();
  });
  Board().SendPhoneTextWarning(L"nobody");
  // Neither call above queued a message, so neither may start the 60 seconds. Otherwise the first
  // real warning after a target is added would be lost.
  EXPECT_TRUE(Board().IsAutomaticSMSAllowed());
}

// ---- Queue and capability ----

TEST_F(BehaviourSMS, QueueIsFirstInFirstOutAndBounded) {
  std::wstring wsNumber = L"untouched";
  EPhoneNumberType eType = PNT_LOCAL;
  std::wstring wsText = L"untouched";
  // On an empty queue the method returns false and leaves the caller's strings as they were, so
  // the result must be checked before they are used.
  EXPECT_FALSE(Board().GetNextSMSMessageToSend(wsNumber, eType, wsText));
  EXPECT_EQ(L"untouched", wsNumber);
  // Three more than fit. The newest ones are dropped, each with its own log line, and the oldest
  // stay, so the numbers read back run from 0 to MAX_ENTRIES - 1.
  for (int i = 0; i < CSMSMessageQueue::MAX_ENTRIES + 3; ++i)
    Board().QueueSMSMessage(std::to_wstring(i), PNT_FROM_NUMBER, L"t");
  EXPECT_EQ(3, Log().Count("SMS queue full: message dropped"));
  const std::vector<SQueued> v = Drain();
  ASSERT_EQ(static_cast<size_t>(CSMSMessageQueue::MAX_ENTRIES), v.size());
  for (size_t u = 0; u < v.size(); ++u) EXPECT_EQ(std::to_wstring(u), v[u].wsNumber);
  // Taking messages out frees their places, so a queue that was full accepts new ones again.
  Board().QueueSMSMessage(L"again", PNT_INTERNATIONAL, L"x");
  ASSERT_EQ(1u, Drain().size());
}

TEST_F(BehaviourSMS, SendSmsCommandReachesTheModemsQueue) {
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SEND_SMS;
  // The number must reach the queue as typed: the leading zeros are not turned into a plus sign,
  // and its type is left to be told from the number itself.
  command.m_wsPhoneNumber = L"0044777";
  command.m_wsText = L"hello";
  EXPECT_NE(0, Board().HandleCommand(nullptr, command));
  const std::vector<SQueued> v = Drain();
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(L"0044777", v[0].wsNumber);
  EXPECT_EQ(PNT_FROM_NUMBER, v[0].eType);
  EXPECT_EQ(L"hello", v[0].wsText);
}

TEST_F(BehaviourSMS, CapabilityChangeRaisesItsEventOnce) {
  m_rig.Board().PrepareDevice();
  // Drops the events raised by preparation, so the count below starts with the first capability
  // change.
  m_rig.Monitor().Forget();
  Board().SetPhoneTextMessagesCapability(true);
  Board().SetPhoneTextMessagesCapability(true);
  Board().SetPhoneTextMessagesCapability(false);
  int iEvents = 0;
  for (const SCaptureDeviceEvent& e : m_rig.Monitor().FullEvents())
    if (e.m_eType == SCaptureDeviceEvent::EVT_PHONE_TEXT_SENDING_POSSIBLE) ++iEvents;
  // Of the three calls only the first and the last change the value, from false to true and back.
  // Repeating true raises nothing.
  EXPECT_EQ(2, iEvents);
  // Starts as the opposite of the expected value, so the check passes only if the callback really
  // ran.
  bool bPossible = true;
  Board().ReadRecords([&](const SBehaviourRecords& r) { bPossible = r.m_Status.m_bPhoneTextPossible; });
  EXPECT_FALSE(bPossible);
}

// The third value of a target marks it for images, so "Desk" is passed over. Sending of phone
// texts was never switched on here, which shows that links do not depend on that setting as
// warnings do.
TEST_F(BehaviourSMS, PublishedFileLinkGoesToTheImageTargetsOnly) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_vPhoneTargets = {
        {L"Desk", L"1", false}, {L"Boss", L"2", true}, {L"Van", L"3", true}};
  });
  CSMSFilePublisher publisher;
  // The owner supplies the targets and the queue, and the logger takes the failures, so both are
  // set before the publisher is told of a file.
  publisher.SetOwner(&Board());
  publisher.SetLogger(&Log());
  publisher.FilePublished(nullptr, L"https://host/f/1.jpg");
  const std::vector<SQueued> v = Drain();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(L"2", v[0].wsNumber);
  EXPECT_EQ(L"3", v[1].wsNumber);
  EXPECT_EQ(L"https://host/f/1.jpg", v[1].wsText);

  // A failure is only logged, with the code 5 as its single parameter. The targets get no text
  // about it.
  publisher.FileNotPublished(nullptr, 5);
  ASSERT_EQ(1, Log().Count("SMS File Publishing Failure")) << Log().Dump();
  const auto message = Log().Find("SMS File Publishing Failure")[0];
  ASSERT_EQ(1u, message.vParameters.size());
  EXPECT_EQ("5", message.vParameters[0].second);
  EXPECT_TRUE(Drain().empty());
}

// Positions count from 0, so the comma after "$GPGGA" is at 6. The commas at 8 and 9 enclose an
// empty field and are both reported, which lets a caller tell an empty field from a missing one.
TEST(BehaviourSMSCommas, PositionsInTextOrderUpToTheMaximum) {
  const char sz[] = "$GPGGA,1,,2,3";
  int a[8] = {};
  EXPECT_EQ(4, CCaptureDeviceBehaviorBase::FindCommaPositions(sz, 13, 8, a));
  EXPECT_EQ(6, a[0]);
  EXPECT_EQ(8, a[1]);
  EXPECT_EQ(9, a[2]);
  EXPECT_EQ(11, a[3]);
  // With room for 2 the search ends after the second comma and returns 2, so the result never
  // exceeds the size of the array given.
  EXPECT_EQ(2, CCaptureDeviceBehaviorBase::FindCommaPositions(sz, 13, 2, a));
}

}  // namespace
