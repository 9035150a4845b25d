// The behaviour's texts (frame overlay, resend statistics, rate reductions,
// local addresses) and its minutes-alive report.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"
#include "support/device/test_board.h"
#include "support/messaging/channel_test_support.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;

// The overlay shows this number as D-7, and the speed map below answers for this unit only.
constexpr int kDevice = 7;

// ---- Frame overlay text -----------------------------------------------------------------------

// 2026-03-04 05:06:07 UTC.
unsigned long long FixedWallClock() { return 1772600767ULL; }

// The calendar clock fixed for the test, the system's again afterwards.
class CFixedDate {
 public:
  // The source is shared by the whole process, so the previous one is kept and put back by the
  // destructor, even when a test ends early on a failed check.
  CFixedDate() { m_pfnPrevious = mu::SetWallClockSource(&FixedWallClock); }
  ~CFixedDate() { mu::SetWallClockSource(m_pfnPrevious); }
  // The expected date is built with the same local-time conversion the process uses, so the tests
  // do not depend on the time zone of the machine.
  static std::wstring Text() {
    mu::STimeComponents tc;
    mu::GetLocalTimeComponents(FixedWallClock(), tc);
    wchar_t wsz[32];
    mu::GetTimeComponentsAsChars(tc, wsz, 32);
    return wsz;
  }

 private:
  mu::PFNWallClock m_pfnPrevious = nullptr;
};

// A board with iChannels video channels, the first streaming with its
// overlay on.
void SetChannels(CTestBoard& board, int iChannels) {
  board.ChangeRecords(
      [](SBehaviourRecords& records) { records.m_Config.m_iDeviceID = kDevice; });
  // The number of channels must be set before PrepareDevice, because the change after it writes to
  // the first channel's status, which has to exist by then.
  board.Records().m_Config.m_iNumVideoChannels = iChannels;
  board.PrepareDevice();
  board.ChangeRecords([](SBehaviourRecords& records) {
    auto& channel = records.m_Status.m_vVideoChannels[0];
    channel.m_bEnabled = true;
    channel.m_bStreaming = true;
    channel.m_bDisplayFrameText = true;
  });
}

// Returns the overlay text for a given capacity and checks its terminator on the way. The buffer
// has eight characters more than the board is told of, and at least one is counted even for
// capacity 0.
std::wstring FrameText(CTestBoard& board, int iChannel, int iCapacity) {
  std::vector<wchar_t> vBuffer(static_cast<size_t>(iCapacity > 0 ? iCapacity : 1) + 8, L'#');
  const int iLength = board.GetFrameText(iChannel, vBuffer.data(), iCapacity);
  // Length 0 means no text, and the buffer's content is not looked at in that case.
  if (iLength == 0) return L"";
  // The buffer was filled with #, so a zero at this place can only have been written by the call.
  EXPECT_EQ(L'\0', vBuffer[static_cast<size_t>(iLength)]);
  return std::wstring(vBuffer.data(), static_cast<size_t>(iLength));
}

TEST(BehaviourFrameText, PiecesFollowTheChannelAndStopAtTheFirstThatDoesNotFit) {
  CFixedDate date;
  const std::wstring wsDate = CFixedDate::Text();
  struct SCase {
    const char* szName;
    int iChannels;
    int iCapacity;
    std::wstring wsExpected;
  };
  // The capacity includes the terminator. The date has 19 characters and fits exactly into 20.
  // With 10 it is left out, while D-7 and Ch1 with their blanks take 8 + 1 = 9. With 8 only the 4
  // + 1 of D-7 fit, and with 4 not even those.
  const SCase vCases[] = {
      {"one channel: no channel piece", 1, 100, wsDate + L" D-7"},
      {"two channels: the first is Ch1", 2, 100, wsDate + L" D-7 Ch1"},
      {"ten characters: no date", 2, 10, L" D-7 Ch1"},
      {"the channel piece does not fit", 2, 8, L" D-7"},
      {"exactly the date", 1, 20, wsDate},
      {"nothing fits", 1, 4, L""},
      {"no room at all", 1, 0, L""},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    CTestBoard board;
    SetChannels(board, c.iChannels);
    EXPECT_EQ(c.wsExpected, FrameText(board, 0, c.iCapacity));
  }
}

TEST(BehaviourFrameText, LocationAndMotionFollowTheChannelsFlags) {
  CFixedDate date;
  CTestBoard board;
  SetChannels(board, 1);
  board.ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_vVideoChannels[0].m_bWriteLocationText = true;
    records.m_Status.m_vVideoChannels[0].m_bMotionDetected = true;
  });
  // No location known yet: no location piece.
  EXPECT_EQ(CFixedDate::Text() + L" D-7 Motion", FrameText(board, 0, 200));
  SLocationPacket location;
  // The sign becomes a letter and the number loses it: -33.5 is written as 33.500000S and 151.25
  // as 151.250000E. The second location below covers N and W.
  location.m_dLatitude = -33.5;
  location.m_dLongitude = 151.25;
  // This board has no hub to ask for a speed, so the motion piece follows the coordinates
  // directly. The location starts on a new line where the other pieces start with a blank.
  board.SetLastLocation(location);
  EXPECT_EQ(CFixedDate::Text() + L" D-7\n33.500000S 151.250000E Motion",
            FrameText(board, 0, 200));
  location.m_dLatitude = 12.0;
  location.m_dLongitude = -0.5;
  board.SetLastLocation(location);
  EXPECT_EQ(CFixedDate::Text() + L" D-7\n12.000000N 0.500000W Motion", FrameText(board, 0, 200));
}

// A location map that knows one speed of the unit.
class CSpeedMap : public IDeviceLocationMap {
 public:
  // The map knows no position, so the coordinates in the text can only come from SetLastLocation.
  bool FindDeviceLocation(int, SLocationPacket&) override { return false; }
  bool FindDeviceSpeed(int iDeviceID, double& dSpeed) override {
    if (iDeviceID != kDevice) return false;
    // More decimals than the overlay shows: it is written as 36.5 km/h.
    dSpeed = 36.54;
    return true;
  }
};
class CSpeedServices : public IHubServicesFactory {
 public:
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage*) override {
    // The map deletes itself with its last reference, so one is taken here before the pointer is
    // handed out.
    auto* pMap = new AutoDeleteThreadObjectImpl<CSpeedMap>();
    pMap->AddRef();
    return pMap;
  }
};

TEST(BehaviourFrameText, TheHubsSpeedFollowsTheLocationAndEndsTheTextWhenItDoesNotFit) {
  CFixedDate date;
  // Declared before the hub so that the factory is still there for as long as the hub lives.
  CSpeedServices services;
  CTestBoardHub rig(kDevice, nullptr, &services);
  SetChannels(rig.Board(), 1);
  rig.Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_vVideoChannels[0].m_bWriteLocationText = true;
    records.m_Status.m_vVideoChannels[0].m_bMotionDetected = true;
  });
  SLocationPacket location;
  location.m_dLatitude = 1.5;
  location.m_dLongitude = 2.5;
  rig.Board().SetLastLocation(location);
  const std::wstring wsWhole = CFixedDate::Text() + L" D-7\n1.500000N 2.500000E 36.5 km/h Motion";
  EXPECT_EQ(wsWhole, FrameText(rig.Board(), 0, 200));
  // Room for all but the motion piece: the text ends after the speed.
  const int iCapacity = static_cast<int>(wsWhole.size() - std::wstring(L" Motion").size()) + 1;
  // The motion piece has 7 characters. The capacity is the whole length less 7 plus 1 for the
  // terminator, and a piece that does not fit is left out whole, not cut.
  EXPECT_EQ(wsWhole.substr(0, wsWhole.size() - 7), FrameText(rig.Board(), 0, iCapacity));
}

TEST(BehaviourFrameText, OnlyAnEnabledStreamingChannelWithItsOverlayOnHasText) {
  CFixedDate date;
  struct SCase {
    const char* szName;
    std::function<void(CCaptureDeviceStatus::SVideoChannelStatus&)> fnChange;
    int iChannel;
  };
  // SetChannels has switched everything on, so each of the first three cases takes away one
  // condition. The last two keep the flags and ask for an index just past the single channel and
  // for one below zero.
  const SCase vCases[] = {
      {"disabled", [](auto& c) { c.m_bEnabled = false; }, 0},
      {"not streaming", [](auto& c) { c.m_bStreaming = false; }, 0},
      {"overlay off", [](auto& c) { c.m_bDisplayFrameText = false; }, 0},
      {"no such channel", [](auto&) {}, 1},
      {"negative channel", [](auto&) {}, -1},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    CTestBoard board;
    SetChannels(board, 1);
    board.ChangeRecords(
        [&](SBehaviourRecords& records) { c.fnChange(records.m_Status.m_vVideoChannels[0]); });
    wchar_t wsz[64] = L"untouched";
    EXPECT_EQ(0, board.GetFrameText(c.iChannel, wsz, 64));
  }
}

// ---- Diagnostic texts -------------------------------------------------------------------------

TEST(BehaviourTexts, RateReductionsAndResendStatisticsHaveTheirFixedForm) {
  CTestBoardHub rig(kDevice);
  char sz[512];
  const int iRates = rig.Board().GetRatesReductionReasonCountsText(sz, sizeof(sz));
  // All counters of a new board are 0, and each still gets its line, closed by a carriage return
  // and a line feed.
  EXPECT_EQ(std::string("Long-Remote-Queue:0\r\nLong-Local-Queue:0\r\nHigh-Frame-Rate:0\r\n"
                        "Send-Failures:0\r\nHigh-Resend-Failures-Rate:0\r\nHigh-Temperature:0\r\n"),
            std::string(sz, static_cast<size_t>(iRates)));
  const int iResent = rig.Board().GetPacketsResendingStatsText(sz, sizeof(sz));
  EXPECT_EQ("Packets:0; Resent:0 Failed:0", std::string(sz, static_cast<size_t>(iResent)));
  // A buffer too small keeps its terminator.
  char szSmall[8];
  const int iSmall = rig.Board().GetRatesReductionReasonCountsText(szSmall, sizeof(szSmall));
  // Eight bytes hold seven characters and the terminator. This text is cut in the middle of a
  // line, unlike the address list below, which ends after a whole one.
  EXPECT_EQ(7, iSmall);
  EXPECT_EQ('\0', szSmall[7]);
}

// One object plays both roles, the list of addresses and the list of interfaces, so a test can
// offer the first with or without the second.
class CAddressesProvider : public INetworkConnectionsProvider, public INetworkInterfaces {
 public:
  explicit CAddressesProvider(std::vector<std::string> vAddresses, bool bInterfaces)
      : m_vAddresses(std::move(vAddresses)), m_bInterfaces(bInterfaces) {}
  // The false past the last address is what ends a walk through the indexes.
  bool GetLocalIPAddress(int iIndex, char* szOut) override {
    if (iIndex < 0 || iIndex >= static_cast<int>(m_vAddresses.size())) return false;
    // Sixteen bytes are enough for the longest dotted address, 15 characters, and its terminator.
    std::snprintf(szOut, 16, "%s", m_vAddresses[static_cast<size_t>(iIndex)].c_str());
    return true;
  }
  INetworkInterfaces* GetNetworkInterfaces() override { return m_bInterfaces ? this : nullptr; }
  int GetNumInterfaces() override { return 3; }
  const wchar_t* GetName(int) override { return nullptr; }
  std::vector<std::wstring> GetNames() override { return {L"eth0", L"", L"wwan0"}; }
  bool Update() override { return false; }
  bool EnableUpdate(bool) override { return true; }
  // Just the first row may appear in the text: the second has an address but no name, the third a
  // name but no address.
  std::vector<SInterfaceAddressRow> GetAddressRows() override {
    return {{L"eth0", "10.0.0.2", NIT_Ethernet, 1},
            {L"", "10.9.9.9", NIT_Unknown, 2},
            {L"wwan0", "", NIT_Cellular, 3}};
  }

 private:
  std::vector<std::string> m_vAddresses;
  bool m_bInterfaces;
};

TEST(BehaviourTexts, LocalAddressesListTheAddressesThenTheNamedInterfaces) {
  CTestBoard board;
  char sz[256];
  // Without a provider there is nothing to list and the length is 0.
  EXPECT_EQ(0, board.GetLocalAddressesText(nullptr, sz, sizeof(sz)));

  CAddressesProvider provider({"10.0.0.2", "192.168.1.4"}, true);
  int iLength = board.GetLocalAddressesText(&provider, sz, sizeof(sz));
  EXPECT_EQ("0: 10.0.0.2\r\n1: 192.168.1.4\r\n\r\neth0: Address:10.0.0.2\r\n",
            std::string(sz, static_cast<size_t>(iLength)));

  // A line that does not fit ends the list, with the blank line when it fits.
  CAddressesProvider plain({"10.0.0.2", "192.168.1.4"}, false);
  // The first line takes 13 characters and the second would need 16 more, too many for 20. The
  // blank line's 2 and the terminator make 16, so it is still added.
  iLength = board.GetLocalAddressesText(&plain, sz, 20);
  EXPECT_EQ("0: 10.0.0.2\r\n\r\n", std::string(sz, static_cast<size_t>(iLength)));
  // One byte short for the blank line: 13 + 2 + 1 = 16 is more than 15, while the address line
  // alone needs 14.
  iLength = board.GetLocalAddressesText(&plain, sz, 15);
  EXPECT_EQ("0: 10.0.0.2\r\n", std::string(sz, static_cast<size_t>(iLength)));
}

// ---- Minutes alive ----------------------------------------------------------------------------

std::atomic<long long> g_llRawNow{1000000000LL};
// The clock source is a plain function pointer that can carry no state, so the time lives in a
// global. It is atomic because timers on other threads may read it.
long long TestRawClock() { return g_llRawNow.load(); }

// Every timer of the process on a clock the test moves.
class CMovedRawClock {
 public:
  CMovedRawClock() { m_pfnPrevious = CPreciseTimer::SetRawClockSource(&TestRawClock); }
  ~CMovedRawClock() { CPreciseTimer::SetRawClockSource(m_pfnPrevious); }
  // The raw clock counts nanoseconds. The time moved on is not taken back by the destructor, so a
  // test should rely on differences and not on the absolute value.
  void AdvanceSeconds(long long llSeconds) { g_llRawNow.fetch_add(llSeconds * 1000000000LL); }

 private:
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
};

TEST(BehaviourTimeAlive, TheReportCountsWholeMinutesSinceConstruction) {
  // Must come before the hub: the board takes its starting time when it is constructed, and that
  // has to be on the moved clock.
  CMovedRawClock clock;
  CTestBoardHub rig(kDevice);
  rig.Board().PrepareDevice();
  SBinaryPacketFields& packet = rig.Board().MinutesAlivePacket();
  struct SCase {
    long long llAdvance;
    int iMinutes;
  };
  // The advances add up: 59 s give 0 minutes, 60 s give 1, and 3660 s give 61. Started minutes are
  // not counted.
  const SCase vCases[] = {{59, 0}, {1, 1}, {3600, 61}};
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.iMinutes);
    clock.AdvanceSeconds(c.llAdvance);
    EXPECT_EQ(c.iMinutes, rig.Board().SendAliveCount());
    EXPECT_EQ(SBinaryPacketFields::BPT_MINUTES_ALIVE, packet.m_bptPacketType);
    EXPECT_EQ(static_cast<uint32_t>(kDevice), packet.m_dwDeviceID);
    EXPECT_EQ(static_cast<uint32_t>(c.iMinutes), packet.m_dwMinutesAlive);
  }
  // A report still on its way keeps its bytes: the next one waits.
  {
    // The flag belongs to the packet's mutex. The inner scope releases the lock before the next
    // SendAliveCount.
    CMutexProtection lock(packet.m_mtxPacket);
    packet.m_bInTransport = true;
  }
  clock.AdvanceSeconds(60);
  // The result goes on counting, 3720 s being 62 minutes, while the packet still holds the 61 of
  // the report in transport.
  EXPECT_EQ(62, rig.Board().SendAliveCount());
  EXPECT_EQ(61u, packet.m_dwMinutesAlive);
  {
    CMutexProtection lock(packet.m_mtxPacket);
    packet.m_bInTransport = false;
  }
}

TEST(BehaviourTimeAlive, TheJobRepeatsUntilTheBehaviourTerminates) {
  CTestBoard board;
  // Starts as false, so the true after the first call was set by the job. It is not reset before
  // the second call, so the false there comes from the job too.
  bool bReschedule = false;
  // The job is a static function that gets the board as its context. It is called directly,
  // without a scheduler and on a board without a hub, and must still ask to be repeated.
  CCaptureDeviceBehaviorBase::SendAliveTime(nullptr, &board, 0, bReschedule);
  EXPECT_TRUE(bReschedule);
  board.Terminate();
  CCaptureDeviceBehaviorBase::SendAliveTime(nullptr, &board, 0, bReschedule);
  EXPECT_FALSE(bReschedule);
}

}  // namespace
