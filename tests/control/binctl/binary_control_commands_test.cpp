// The command table on channels of this test: a radio peer's channel (an
// accepted connection) gets nothing before a login with a configured
// password and its delayed replies leave from scheduler jobs while its
// records wait; records 24 to 29 belong to the USB channel only, and only
// the USB host's commands hold the administrative slot until a reset or
// shutdown request replaces the hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/AppAdminControl.h"
#include "control/binctl/BinaryControlCommands.h"
#include "control/binctl/BinaryControlConnections.h"
#include "control/usb/UsbGadget.h"
#include "core/Numbers.h"
#include "core/Scheduler.h"
#include "support/test_tools.h"
#include "support/transport/fake_connection.h"

namespace {

std::string Record(uint32_t ulCommand, const std::string& sData = "") {
  unsigned char ab[binctl::kHeaderSize];
  SUSBCB header{ulCommand, 0, static_cast<uint32_t>(sData.size())};
  control::EncodeCarrierHeader(header, ab);
  return std::string(reinterpret_cast<const char*>(ab), sizeof ab) + sData;
}

// The replies in a stream: "CMD/PARAM" each.
std::vector<std::string> Replies(const std::string& s) {
  std::vector<std::string> v;
  for (size_t n = 0; s.size() - n >= 12;) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + n;
    v.push_back(std::to_string(mu::FourBytesToIntLE(p)) + "/" + std::to_string(mu::FourBytesToIntLE(p + 4)));
    n += 12 + mu::FourBytesToIntLE(p + 8);
  }
  return v;
}

// A radio peer's connection on the table, with a scheduler the test runs.
class CRadioRig {
 public:
  explicit CRadioRig(const SBinaryControlLinks& links)
      : m_Commands(Services(nullptr), links), m_Management(Services(&m_Commands)),
        m_pConnection(vrxtest::NewFakeConnection()) {
    m_Commands.SetPasswordDelayMilliseconds(0);
    Manage(IConnectionProtocolManagement::ExtentOpened);
  }
  void Manage(IConnectionProtocolManagement::EConversationExtent e) {
    m_Management.ManageConnectionProtocol(true, "", "", 0, "", 0, m_pConnection.Get(), e, nullptr);
  }
  void Input(const std::string& s) {
    m_pConnection->Feed(s);
    Manage(IConnectionProtocolManagement::ExtentInput);
  }
  CStaticStickyImpl<CScheduler> m_Scheduler;
  CBinaryControlCommands m_Commands;
  CBinaryControlChannelsManagement m_Management;
  CStickyPtr<vrxtest::CFakeConnection> m_pConnection;

 private:
  SBinaryControlServices Services(IBinaryControlCommands* pCommands) {
    SBinaryControlServices services;
    services.pMainScheduler = &m_Scheduler;
    services.pCommands = pCommands;
    return services;
  }
};

struct SRadioCase {
  const char* szName;
  const wchar_t* wszPassword;
  std::string sInput;
  std::vector<std::string> vAtOnce;   // before any job ran
  std::vector<std::string> vAtTheEnd;  // once every job ran
};

TEST(BinaryControlCommands, ARadioPeerLogsInFirstAndItsDelaysLeaveFromJobs) {
  const std::vector<SRadioCase> cases = {
      {"no password: refused, 98 for 57 and every 99", L"",
       Record(84) + Record(102) + Record(60) + Record(24, "x") + Record(97) + Record(57) + Record(99) + Record(67),
       {"106/84", "106/102", "106/60", "106/24"},
       {"106/84", "106/102", "106/60", "106/24", "98/0", "98/0", "106/67"}},
      {"a password: the records after a delayed reply wait for it", L"pw",
       Record(71) + Record(99, "bad") + Record(84) + Record(99, "pw") + Record(60) + Record(83) + Record(30),
       {},
       {"98/0", "98/0", "106/84", "72/0", "80/0"}},
  };
  for (const SRadioCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SBinaryControlLinks links;
    const std::wstring wsPassword = c.wszPassword;
    links.fnPassword = [wsPassword]() { return wsPassword; };
    std::vector<int> vAdministration;
    links.fnRequestAdministration = [&](int i, const char*) { vAdministration.push_back(i); };
    CRadioRig rig(links);
    rig.Input(c.sInput);
    // The input is taken at once, whatever waits.
    EXPECT_EQ(rig.m_pConnection->PendingBytes(), 0);
    EXPECT_EQ(Replies(rig.m_pConnection->Sent()), c.vAtOnce);
    for (int i = 0; i < 10; ++i) (void)rig.m_Scheduler.Poll();
    EXPECT_EQ(Replies(rig.m_pConnection->Sent()), c.vAtTheEnd);
    // 60 and 83 on a radio channel ask nothing of the application.
    EXPECT_TRUE(vAdministration.empty());
    rig.Manage(IConnectionProtocolManagement::ExtentClosed);
  }
}

TEST(BinaryControlCommands, AClosedConnectionTakesItsDelayedReplyAlong) {
  CRadioRig rig{SBinaryControlLinks()};
  rig.m_Commands.SetPasswordDelayMilliseconds(60000);
  rig.Input(Record(57) + Record(99));
  rig.Manage(IConnectionProtocolManagement::ExtentClosed);
  long long llNext = 0;
  EXPECT_FALSE(rig.m_Scheduler.GetTimeToNextTask(llNext));
  EXPECT_EQ(rig.m_pConnection->Sent(), "");
}

// A writer that keeps the replies of a channel that is not a connection.
class CKeep final : public IFileWriter {
 public:
  int Write(void const* p, int i) override {
    m_s.append(static_cast<const char*>(p), static_cast<size_t>(i));
    return i;
  }
  bool Flush() override { return true; }
  std::string m_s;
};

TEST(BinaryControlCommands, OnThePipesTheEmulationRecordsAreUnknownAndNothingIsHeld) {
  SBinaryControlLinks links;
  std::vector<std::pair<int, std::string>> vAdministration;
  links.fnRequestAdministration = [&](int i, const char* sz) { vAdministration.emplace_back(i, sz); };
  SBinaryControlServices services;
  CBinaryControlCommands commands(services, links);
  // A pipe-like channel: 24 to 29 are unknown there, nothing is held.
  CBinaryControlChannel pipes(services);
  CKeep kept;
  pipes.SetWriter(&kept);
  for (uint32_t u : {24u, 25u, 29u}) commands.ProcessCommand(pipes, SUSBCB{u, 0, 0});
  commands.ProcessCommand(pipes, SUSBCB{60, 0, 0});
  pipes.SetWriter(nullptr);
  EXPECT_EQ(Replies(kept.m_s), (std::vector<std::string>{"80/0", "80/0", "80/0"}));
  EXPECT_EQ(vAdministration, (std::vector<std::pair<int, std::string>>{{2, "USB Request"}}));
}

// The USB host's side of the bulk endpoints: the records the test queues
// are read from OUT, what the channel writes on IN is kept.
class CQueuedEndpoints final : public IGadgetEndpoints {
 public:
  void Push(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_sIn += s;
    m_cv.notify_all();
  }
  std::string Sent() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sOut;
  }
  bool Terminated() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_bTerminated;
  }
  int Init() override { return 0; }
  int CanRead(int iMilliseconds) override {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::milliseconds(iMilliseconds), [&] { return !m_sIn.empty(); }) ? 1 : 0;
  }
  ssize_t Read(void* pBuffer, size_t nSize) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    const size_t n = std::min(nSize, m_sIn.size());
    m_sIn.copy(static_cast<char*>(pBuffer), n);
    m_sIn.erase(0, n);
    return n ? static_cast<ssize_t>(n) : -1;
  }
  ssize_t Write(const void* pData, size_t nSize) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_sOut.append(static_cast<const char*>(pData), nSize);
    return static_cast<ssize_t>(nSize);
  }
  void Terminate() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bTerminated = true;
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::string m_sIn, m_sOut;
  bool m_bTerminated = false;
};

TEST(BinaryControlCommands, TheUSBHostsCommandsHoldTheUnitUntilAResetOrShutdownRequest) {
  // The application's administrative control, its slot set as the unit's
  // control links set it.
  CAppAdminControl admin;
  std::atomic<int> iExitCode{0};
  admin.SetExitCodeTarget(&iExitCode);
  SBinaryControlLinks links;
  links.fnPassword = [] { return std::wstring(L"pw"); };
  links.fnRequestAdministration = [&](int iInterest, const char* szMessage) {
    admin.SetInterest(DAC_BINARY_CONTROL, static_cast<EAdminControllerInterest>(iInterest), szMessage);
  };
  CQueuedEndpoints endpoints;
  SBinaryControlServices services;
  services.pUSBEndpoints = &endpoints;
  CBinaryControlCommands commands(services, links);
  commands.SetPasswordDelayMilliseconds(0);
  services.pCommands = &commands;
  CBinaryControlChannel channel(services);
  ASSERT_TRUE(channel.InitializeUSB());

  struct SStep {
    const char* szName;
    std::string sRecord;
    const char* szReply;  // the reply the step waits for; null: none comes
    EAdminControllerInterest eInterest;
    const char* szMessage;
  };
  const std::vector<SStep> steps = {
      {"an unknown command is held before its answer", Record(30), "80/0", ACI_HOLD, "USB Command"},
      {"a reset request replaces the hold", Record(60), nullptr, ACI_RESET_DEVICE, "USB Request"},
      {"the next command holds again", Record(97), nullptr, ACI_HOLD, "USB Command"},
      {"a shutdown request replaces it", Record(83), nullptr, ACI_SHUTDOWN_DEVICE, "USB Request"},
      {"a record with data holds too", Record(99, "bad"), "98/0", ACI_HOLD, "USB Command"},
      {"and a reset ends it again", Record(60), nullptr, ACI_RESET_DEVICE, "USB Request"},
  };
  size_t nReplies = 0;
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.szName);
    endpoints.Push(step.sRecord);
    if (step.szReply) {
      ++nReplies;
      ASSERT_TRUE(vrxtest::WaitUntil([&] { return Replies(endpoints.Sent()).size() >= nReplies; }));
      EXPECT_EQ(Replies(endpoints.Sent()).back(), step.szReply);
    } else {
      ASSERT_TRUE(vrxtest::WaitUntil([&] { return admin.GetControllerInterest(DAC_BINARY_CONTROL) == step.eInterest; }));
    }
    const char* szMessage = nullptr;
    EXPECT_EQ(admin.GetBestInterest(szMessage), step.eInterest);
    EXPECT_STREQ(szMessage, step.szMessage);
    EXPECT_EQ(iExitCode.load(), static_cast<int>(step.eInterest));
  }
  channel.Stop();
  EXPECT_TRUE(endpoints.Terminated());
  EXPECT_EQ(Replies(endpoints.Sent()).size(), nReplies);
}

}  // namespace
