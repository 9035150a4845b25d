// The network time client against hand-fed receivers: what a request looks
// like, which replies are taken and which refused, the arithmetic of a
// reply, and which addresses query when.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "support/core/recording_xml_logger.h"
#include "support/test_tools.h"
#include "support/transport/earth_time_test_support.h"
#include "transport/EarthTime.h"
#include "transport/NetworkInterfaces.h"

namespace {

using namespace vrxtest;

// Nanoseconds on the raw clock, moved by hand: adding 10,000,000 makes 10,000 us pass. The value
// carries over from test to test, so expectations compare it with a fresh mu::GetTimestamp() or
// use differences, not absolute readings.
std::atomic<long long> g_llRawNow{5000000000LL};
long long FakeRawClock() { return g_llRawNow.load(); }

// A numeric address, so the fixture's default server needs no name lookup and a query can leave
// inside the call that reports an address.
const char* const kServer = "192.0.2.10";
// 2026-12-18 02:00:00 UTC and a half second.
const uint32_t kUnixNow = 1797559200u;
// The fraction is counted in units of 2^-32 s, so 0x80000000 is half a second.
const uint64_t kT2 = NtpTimeOfUnix(kUnixNow, 0x80000000u);
// 0x40000000 / 2^32 is 0.25, which puts T3 at 0.75 s past kUnixNow. T2 and T3 thus share one whole
// second, and the expected global time is kUnixNow without rounding.
const uint64_t kT3 = NtpTimeOfUnix(kUnixNow, 0x80000000u) + 0x40000000u;  // 0.25 s later

// Counts how often a delivered packet is given back. The tests want exactly 1 for taken and
// refused datagrams alike: 0 would lose the packet, 2 would return it twice.
class CountedPacket : public IReturnablePacket {
 public:
  void ReturnPacket() override { ++m_iReturns; }
  int m_iReturns = 0;
};

// Holds one earth time with a recording logger, recording probes and a provider whose receivers
// are fed by hand. The earth time keeps plain pointers to the logger and probes, so it has to end
// before they do.
class EarthTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock source is process-wide. It is replaced before the earth time exists, so the first
    // timestamps already come from the hand-moved clock, and the old source is remembered for
    // TearDown.
    m_pfnPrevious = CPreciseTimer::SetRawClockSource(FakeRawClock);
    RenewEarth(&m_probes);
  }
  void TearDown() override {
    // Ended while the fake clock is still installed, and before the real one is put back for the
    // tests that follow.
    EndEarth();
    CPreciseTimer::SetRawClockSource(m_pfnPrevious);
  }
  // A new earth time telling these probes (the old one ends).
  void RenewEarth(CRecordingTimeProbes* pProbes) {
    // The old object must let go of its own probes before the new one is built; on the first call
    // from SetUp there is none and this does nothing.
    EndEarth();
    m_pEarth = new AutoDeleteThreadObjectImpl<CEarthTime>();
    m_pEarth->SetXMLLogger(&m_logger);
    // The same recorder serves as both probes, so one taken reply shows up in GlobalTimes() and in
    // Syncs(). It must live until EndEarth, which matters to a test that passes a local recorder.
    m_pEarth->SetGlobalTimeProbe(pProbes);
    m_pEarth->SetTimestampSyncProbe(pProbes);
    m_pEarth->SetTimeServer(kServer);
  }
  void EndEarth() {
    // Lets a test end the earth time early itself: TearDown then finds the pointer empty and does
    // nothing more.
    if (!m_pEarth) return;
    // Sockets are closed explicitly before the reference is dropped, so no receiver still delivers
    // to an object on its way out.
    m_pEarth->Disconnect();
    m_pEarth.Reset();
  }

  // Plays a provider reporting an address. The type is NIT_Ethernet and the index 1 even for wlan0
  // or ppp0, so interfaces made here differ by provider, name and address alone.
  void NewAddress(const char* szAddress, const wchar_t* wszName = L"eth0",
                  INetworkConnectionsProvider* pProvider = nullptr) {
    m_pEarth->HandleNewNetworkAddress(pProvider ? pProvider : &m_provider, wszName, NIT_Ethernet,
                                      1, szAddress);
  }
  CHandFedReceiver* Receiver(const char* szAddress) { return m_provider.ReceiverOf(szAddress); }
  // The last request sent from that address ("" when none).
  std::string LastRequest(const char* szAddress) {
    // No receiver and a receiver that has sent nothing both give "", so a caller that must tell
    // them apart has to ask Receiver() as well.
    CHandFedReceiver* p = Receiver(szAddress);
    if (!p) return "";
    std::vector<std::string> v = p->Sent();
    return v.empty() ? "" : v.back();
  }
  // The server's good reply to the last request from that address.
  void Answer(const char* szAddress, uint64_t ullT2 = kT2, uint64_t ullT3 = kT3) {
    // The reply is built from the last request, so its originate field echoes that request's
    // transmit timestamp. A receiver must exist for the address, and the server setting must still
    // be kServer, or the sender check refuses the reply.
    Receiver(szAddress)->Deliver(&m_provider, kServer, 123,
                                 SntpReplyTo(LastRequest(szAddress), ullT2, ullT3));
  }

  CRecordingXMLLogger m_logger{IBaseLogger::Undefined};
  CRecordingTimeProbes m_probes;
  CHandFedProvider m_provider;
  CStickyPtr<CEarthTime> m_pEarth;
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
};

// ---- The request ---------------------------------------------------------------------------

TEST_F(EarthTime, ARequestGoesFromTheAddressToTheServerWithAnUnguessableTransmitTime) {
  NewAddress("10.1.0.2");
  EXPECT_EQ(m_provider.Accepts(), std::vector<std::string>{"eth0|10.1.0.2|0|unicast"});
  CHandFedReceiver* pReceiver = Receiver("10.1.0.2");
  ASSERT_NE(pReceiver, nullptr);
  EXPECT_EQ(pReceiver->LastSender()->Target(), kServer);
  EXPECT_EQ(pReceiver->LastSender()->TargetPort(), 123);

  const std::string sFirst = LastRequest("10.1.0.2");
  ASSERT_EQ(sFirst.size(), 48u);
  // 0x23 is 00 100 011 in bits: leap indicator 0, version 4, mode 3 (client).
  EXPECT_EQ(static_cast<unsigned char>(sFirst[0]), 0x23);
  // Bytes 1 to 39 run from the stratum up to the end of the receive timestamp. They stay zero, so
  // the request tells nothing about the unit's own clock.
  EXPECT_EQ(sFirst.substr(1, 39), std::string(39, '\0'));
  // The transmit timestamp fills the last 8 bytes. It must not be zero, because a reply that
  // echoes zero as its originate time is refused.
  EXPECT_NE(GetNtpTime(sFirst, 40), 0u);

  // Each query has its own transmit timestamp; the receiver and sender are kept.
  m_pEarth->ResendTimeQueries();
  const std::vector<std::string> vSent = pReceiver->Sent();
  ASSERT_EQ(vSent.size(), 2u);
  // The raw clock has not moved between the two requests, so the difference cannot come from it.
  // Without a new value here, a reply to the first query would also fit the second.
  EXPECT_NE(GetNtpTime(vSent[1], 40), GetNtpTime(sFirst, 40));
  // Still one accept after two queries: the repetition reuses the open receiver instead of opening
  // another local port.
  EXPECT_EQ(m_provider.Accepts().size(), 1u);
  auto interfaces = m_pEarth->GetInterfaces().GetSnapshot();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_TRUE(interfaces[0]->IsQuerySent());
  EXPECT_EQ(interfaces[0]->GetLocalPort(), pReceiver->GetPortNumber());
  EXPECT_EQ(interfaces[0]->GetServerAddress(), kServer);
}

TEST_F(EarthTime, TheTimeServerIsASettingWithAPublicPoolAsDefault) {
  CStickyPtr<CEarthTime> pFresh(new AutoDeleteThreadObjectImpl<CEarthTime>());
  EXPECT_EQ(pFresh->GetTimeServer(), "pool.ntp.org");
  pFresh->SetTimeServer("192.0.2.77");
  EXPECT_EQ(pFresh->GetTimeServer(), "192.0.2.77");
  // Null is the way back to the default, not an empty server name.
  pFresh->SetTimeServer(nullptr);
  EXPECT_EQ(pFresh->GetTimeServer(), "pool.ntp.org");

  // A new server is used from the next query on.
  NewAddress("10.1.0.2");
  // The interface has already queried kServer through its open sender. The repetition must aim
  // that sender at the new server rather than keep the earlier target.
  m_pEarth->SetTimeServer("192.0.2.11");
  m_pEarth->ResendTimeQueries();
  EXPECT_EQ(Receiver("10.1.0.2")->LastSender()->Target(), "192.0.2.11");
}

TEST_F(EarthTime, ANamedServerIsQueriedOnceItsAddressIsKnown) {
  // In the hosts file: at once.
  const std::string sHosts = mu::UnitPath(std::string("/etc/hosts"));
  // The entry has to be in place before NewAddress, since the name is looked up when the query is
  // made.
  MakeParentFolders(sHosts);
  ASSERT_TRUE(WriteFile(sHosts, "192.0.2.21 time.test.lan\n"));
  m_pEarth->SetTimeServer("time.test.lan");
  NewAddress("10.1.0.2");
  // Removed before the checks, so the entry does not outlive this step whatever they find.
  unlink(sHosts.c_str());
  EXPECT_EQ(Receiver("10.1.0.2")->LastSender()->Target(), "192.0.2.21");

  // Not known (and no name server to ask): nothing is sent until the answer.
  m_pEarth->SetTimeServer("elsewhere.test.lan");
  NewAddress("10.1.0.3");
  // Not even a socket is opened while the server's address is unknown, so there is nothing to
  // close if no answer comes.
  EXPECT_EQ(Receiver("10.1.0.3"), nullptr);
  auto interfaces = m_pEarth->GetInterfaces().GetSnapshot();
  ASSERT_EQ(interfaces.size(), 2u);
  // The snapshot keeps the order of arrival: index 1 is the address reported second.
  EXPECT_FALSE(interfaces[1]->IsQuerySent());
  in_addr address{};
  // The test plays the resolver's callback. The binary address is left zero, while the target
  // checked below is the text, so the query goes by the text.
  interfaces[1]->HandleAddressResolved("192.0.2.22", &address);
  ASSERT_NE(Receiver("10.1.0.3"), nullptr);
  EXPECT_EQ(Receiver("10.1.0.3")->LastSender()->Target(), "192.0.2.22");
  EXPECT_TRUE(interfaces[1]->IsQuerySent());
  // The reply comes from the resolved address.
  Receiver("10.1.0.3")->Deliver(&m_provider, "192.0.2.22", 123,
                                SntpReplyTo(LastRequest("10.1.0.3"), kT2, kT3));
  // One, not two: the first interface was queried but its server never answered here.
  EXPECT_EQ(m_probes.Count(), 1u);
}

TEST_F(EarthTime, FailuresLeaveTheInterfaceWithoutAQueryUntilTheNextOne) {
  // The provider now refuses to open a receiver. The interface must still be listed, because the
  // repetition works through the list and is what tries it again.
  m_provider.SetFailAccept(true);
  NewAddress("10.1.0.2");
  auto interfaces = m_pEarth->GetInterfaces().GetSnapshot();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_FALSE(interfaces[0]->IsQuerySent());

  m_provider.SetFailAccept(false);
  m_pEarth->ResendTimeQueries();
  EXPECT_TRUE(interfaces[0]->IsQuerySent());

  // A send that takes nothing: not sent, and no reply counts for it.
  CHandFedReceiver* pReceiver = Receiver("10.1.0.2");
  // Kept from before the failing send, as the reply below must match a request that really went
  // out.
  const std::string sOldRequest = LastRequest("10.1.0.2");
  pReceiver->LastSender()->m_bFail = true;
  m_pEarth->ResendTimeQueries();
  EXPECT_FALSE(interfaces[0]->IsQuerySent());
  // In form this is a perfect reply to the earlier request. It is refused because the failed query
  // has replaced or dropped the timestamp that a reply must echo.
  pReceiver->Deliver(&m_provider, kServer, 123, SntpReplyTo(sOldRequest, kT2, kT3));
  EXPECT_EQ(m_probes.Count(), 0u);
  EXPECT_FALSE(m_pEarth->IsTimeObtained());
}

// ---- Which replies count -----------------------------------------------------------------

TEST_F(EarthTime, OnlyAValidReplyFromTheServerToTheRequestIsTaken) {
  struct SCase {
    const char* szWhat;
    bool bTaken;
    const char* szFrom;
    int iFromPort;
    // Edits a good reply in place, so a refusal can be put down to that edit or to the row's
    // sender address and port.
    std::function<void(std::string&)> fnChange;
  };
  // The first byte holds leap indicator (2 bits), version (3) and mode (3). 0x1C is 00 011 100,
  // version 3 and mode 4; 0x64 is 01 100 100, a leap second announced; 0xE4 is 11 100 100,
  // unsynchronised. The value is captured by copy because the returned function outlives the call.
  auto Byte0 = [](unsigned char c) { return [c](std::string& s) { s[0] = static_cast<char>(c); }; };
  const SCase aCases[] = {
      {"mode 4 (server)", true, kServer, 123, Byte0(0x24)},
      {"mode 5 (broadcast)", true, kServer, 123, Byte0(0x25)},
      {"version 3", true, kServer, 123, Byte0(0x1C)},
      {"leap second announced", true, kServer, 123, Byte0(0x64)},
      {"authenticator after the header", true, kServer, 123,
       [](std::string& s) { s.append(20, 'k'); }},
      {"47 bytes", false, kServer, 123, [](std::string& s) { s.resize(47); }},
      {"empty", false, kServer, 123, [](std::string& s) { s.clear(); }},
      {"mode 3 (client)", false, kServer, 123, Byte0(0x23)},
      {"mode 0", false, kServer, 123, Byte0(0x20)},
      {"leap indicator 3 (unsynchronised)", false, kServer, 123, Byte0(0xE4)},
      {"stratum 0 (kiss-o'-death)", false, kServer, 123,
       [](std::string& s) {
         // Byte 1 is the stratum, and bytes 12 to 15 then carry the kiss code. Replacing four
         // bytes by four keeps the reply at 48 bytes, so its length is not what gets it refused.
         s[1] = 0;
         s.replace(12, 4, "RATE");
       }},
      {"wrong originate", false, kServer, 123, [](std::string& s) { s[31] ^= 1; }},
      {"no originate", false, kServer, 123, [](std::string& s) { PutNtpTime(s, 24, 0); }},
      {"no transmit time", false, kServer, 123, [](std::string& s) { PutNtpTime(s, 40, 0); }},
      {"another address", false, "192.0.2.11", 123, [](std::string&) {}},
      {"another port", false, kServer, 124, [](std::string&) {}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    // Local to this pass, which is why the loop ends the earth time before the closing brace.
    CRecordingTimeProbes probes;
    RenewEarth(&probes);

    NewAddress("10.1.0.2");
    std::string sReply = SntpReplyTo(LastRequest("10.1.0.2"), kT2, kT3);
    c.fnChange(sReply);
    CountedPacket packet;
    Receiver("10.1.0.2")->Deliver(&m_provider, c.szFrom, c.iFromPort, sReply, &packet);
    // Refusal is no excuse for keeping the packet: it goes back once in both outcomes.
    EXPECT_EQ(packet.m_iReturns, 1);
    EXPECT_EQ(m_pEarth->IsTimeObtained(), c.bTaken);
    EXPECT_EQ(probes.Count(), c.bTaken ? 1u : 0u);
    auto interfaces = m_pEarth->GetInterfaces().GetSnapshot();
    EXPECT_EQ(interfaces[0]->IsTimeObtained(), c.bTaken);
    // Only datagrams from the server's address and port are looked at.
    EXPECT_EQ(interfaces[0]->IsReplyReceived(), c.iFromPort == 123 && std::string(c.szFrom) == kServer);
    if (!c.bTaken) {
      // The query still waits for its reply, and takes the good one.
      Answer("10.1.0.2");
      // A bad reply must not use up the query, or a stray datagram arriving first could shut out
      // the real answer.
      EXPECT_TRUE(m_pEarth->IsTimeObtained());
    }
    // Exactly one time in either outcome, from the changed reply when that was taken and otherwise
    // from the good one after it.
    EXPECT_EQ(probes.GlobalTimes(), std::vector<uint32_t>{kUnixNow});
    EndEarth();
  }
}

TEST_F(EarthTime, AReplyCountsOnceAndOnlyForTheLatestRequest) {
  NewAddress("10.1.0.2");
  // Saved now, because Answer works from the latest request and could no longer build a reply to
  // this one.
  const std::string sFirstRequest = LastRequest("10.1.0.2");
  Answer("10.1.0.2");
  // The same reply again (a copy, or replayed) is not taken a second time.
  Answer("10.1.0.2", kT2 + (1ull << 32), kT3 + (1ull << 32));
  EXPECT_EQ(m_probes.GlobalTimes(), std::vector<uint32_t>{kUnixNow});

  // After the next request, a late reply to the first one is refused.
  m_pEarth->ResendTimeQueries();
  // Adding 5 << 32 moves the transmit time by 5 s, so a wrongly taken reply would show up as
  // kUnixNow + 5 and not pass for a repeated value.
  Receiver("10.1.0.2")->Deliver(&m_provider, kServer, 123,
                                SntpReplyTo(sFirstRequest, kT2, kT3 + (5ull << 32)));
  EXPECT_EQ(m_probes.Count(), 1u);
  Answer("10.1.0.2", kT2 + (9ull << 32), kT3 + (9ull << 32));
  EXPECT_EQ(m_probes.GlobalTimes(), (std::vector<uint32_t>{kUnixNow, kUnixNow + 9}));
}

TEST_F(EarthTime, ADatagramOnAReceiverOfNoInterfaceIsLoggedAndGivenBack) {
  // Built by hand with the earth time as its handler and not opened through NewAddress, so no
  // interface owns it.
  CStickyPtr<CHandFedReceiver> pStranger(
      new AutoDeleteThreadObjectImpl<CHandFedReceiver>(L"eth9", "10.9.9.9", m_pEarth.Get(), 40999));
  CountedPacket packet;
  pStranger->Deliver(&m_provider, kServer, 123, std::string(48, '\0'), &packet);
  EXPECT_EQ(packet.m_iReturns, 1);
  std::vector<SLoggedMessage> v = m_logger.Find("Cannot find ET interface");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(m_probes.Count(), 0u);
}

// ---- The arithmetic of a reply ------------------------------------------------------------

TEST(EarthTimeArithmetic, ServerMidpointIsTheSumModulo2To64ShiftedRight) {
  // The result is ((T2 + T3) mod 2^64) >> 1. With T2 = T3 = 7 << 61 the sum is 14 << 61; less
  // 2^64, which is 8 << 61, that leaves 6 << 61, and the shift gives 3 << 61. Once the sum wraps,
  // the result lies 2^63 below the true midpoint, so it suits comparison with values made the same
  // way.
  struct SCase {
    uint64_t ullT2, ullT3, ullMidpoint;
  } const aCases[] = {
      {1ull << 60, 1ull << 60, 1ull << 60},
      {7ull << 61, 7ull << 61, 3ull << 61},  // the sum wraps
      {1, 2, 1},
      {1ull << 63, 1ull << 63, 0},
      {~0ull, 1, 0},
      {~0ull, ~0ull, ~0ull >> 1},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.ullT2) + " " + std::to_string(c.ullT3));
    EXPECT_EQ(CEarthTime::GetServerMidpointTime(c.ullT2, c.ullT3), c.ullMidpoint);
  }
}

TEST(EarthTimeArithmetic, NtpDifferencesInMicrosecondsTruncateTowardZero) {
  // One microsecond is about 4294.97 units of 2^-32 s, hence 0 for 4294 and 1 for 4295, with the
  // same cut toward zero on the negative side. LLONG_MIN is -2^31 s; multiplying it by 1,000,000
  // in 64 bits before dividing would overflow.
  struct SCase {
    long long llDifference, llMicroseconds;
  } const aCases[] = {
      {1LL << 32, 1000000},
      {-(1LL << 31), -500000},
      {1, 0},
      {-1, 0},
      {0, 0},
      {(1LL << 32) + (1LL << 31), 1500000},
      {4294, 0},  // 0.99989 us
      {4295, 1},
      {-4295, -1},
      {-4294, 0},
      {LLONG_MIN, -2147483648000000LL},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.llDifference);
    EXPECT_EQ(CEarthTime::GetNTPTimeDiffInMicroseconds(c.llDifference), c.llMicroseconds);
  }
}

TEST(EarthTimeArithmetic, NtpSecondsBecomeUnixSecondsModulo2To32) {
  // 2208988800 s lie between the NTP and Unix epochs and are subtracted modulo 2^32, so NTP second
  // 0 gives 4294967296 - 2208988800 = 2085978496. The fraction is dropped, not rounded: the row
  // with all fraction bits set keeps its second.
  struct SCase {
    uint64_t ullNtp;
    uint32_t uUnix;
  } const aCases[] = {
      {2208988800ull << 32, 0},
      {(2208988800ull + 1704067200ull) << 32 | 0xFFFFFFFFu, 1704067200u},  // 2024-01-01
      {0, 2085978496u},             // 2036-02-07 06:28:16, the NTP seconds wrap
      {5ull << 32, 2085978501u},    // just after
      {0xFFFFFFFFull << 32, 2085978495u},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.ullNtp);
    EXPECT_EQ(CEarthTime::GetUnixTimeFromNTPTime(c.ullNtp), c.uUnix);
  }
}

TEST_F(EarthTime, AReplyGivesTheGlobalTimeAndTheSyncPairAtTheRoundTripsMiddle) {
  NewAddress("10.1.0.2");
  // Moved after the request and before the reply, so this is the whole round trip as the unit sees
  // it.
  g_llRawNow += 10000000LL;  // 10,000 us later
  // The fake clock stands still from here on, so this reading equals the one taken when the reply
  // arrives.
  const long long llArrival = static_cast<long long>(mu::GetTimestamp());
  Answer("10.1.0.2", 7ull << 61, 7ull << 61);
  ASSERT_EQ(m_probes.Syncs().size(), 1u);
  EXPECT_EQ(m_probes.Syncs()[0].ullNTPTime, 3ull << 61);
  // T2 equals T3, so the server took no time. The midpoint of the 10,000 us round trip is 5,000 us
  // before arrival, and that local time is paired with the server's midpoint.
  EXPECT_EQ(m_probes.Syncs()[0].llTimestamp, llArrival - 5000);
  // (7 << 61) >> 32 NTP seconds, as Unix seconds modulo 2^32.
  EXPECT_EQ(m_probes.GlobalTimes(),
            std::vector<uint32_t>{static_cast<uint32_t>((7ull << 29) - 2208988800ull)});
  uint64_t ullServer = 0;
  long long llLocal = 0;
  // Must return the very pair the probe was told, so a later caller and the probe agree.
  ASSERT_TRUE(m_pEarth->GetTimeSync(ullServer, llLocal));
  EXPECT_EQ(ullServer, 3ull << 61);
  EXPECT_EQ(llLocal, llArrival - 5000);

  // As a server uses a device's pair: the device's offset on the unit's clock.
  const long long llDeviceOffset =
      llLocal + CEarthTime::GetNTPTimeDiffInMicroseconds(
                    static_cast<long long>(((3ull << 61) + (1ull << 32)) - ullServer));
  // The device's midpoint is 1 << 32 ahead of the server's, which is one second, so 1,000,000 us
  // are added to the local time of the pair.
  EXPECT_EQ(llDeviceOffset, llArrival - 5000 + 1000000);
}

TEST_F(EarthTime, TheReplyIsLoggedWithItsTimesWhenTheLoggerWantsIt) {
  NewAddress("10.1.0.2");
  // Both logged durations come out as 0.25, but from different sources: the transaction time from
  // this step of the local clock, the server's from kT3 - kT2.
  g_llRawNow += 250000000LL;  // 0.25 s
  Answer("10.1.0.2");
  std::vector<SLoggedMessage> v = m_logger.Find("Earth time");
  ASSERT_EQ(v.size(), 1u) << m_logger.Dump();
  EXPECT_EQ(v[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(v[0].ParamNames(), "Server-Address,Global-Time,Transaction-Time,Server-rcv2snd-Time");
  EXPECT_EQ(v[0].Param("Server-Address"), kServer);
  EXPECT_EQ(v[0].Param("Global-Time"), "2026/12/18 02:00:00");
  EXPECT_DOUBLE_EQ(std::stod(v[0].Param("Transaction-Time")), 0.25);
  EXPECT_DOUBLE_EQ(std::stod(v[0].Param("Server-rcv2snd-Time")), 0.25);

  // A logger above warnings hears nothing; the probes are told all the same.
  m_logger.Clear();
  // The message is a warning, so raising the threshold to Error silences it.
  m_logger.SetLowest(IBaseLogger::Error);
  m_pEarth->ResendTimeQueries();
  Answer("10.1.0.2");
  EXPECT_EQ(m_logger.Messages().size(), 0u);
  EXPECT_EQ(m_probes.Count(), 2u);
}

// ---- Addresses ----------------------------------------------------------------------------

TEST_F(EarthTime, EachAddressQueriesWhileNoTimeIsKnownAndLaterOnlyOnTheHourlyRepetition) {
  NewAddress("10.1.0.2", L"eth0");
  NewAddress("10.2.0.3", L"wlan0");
  EXPECT_EQ(m_provider.Accepts(),
            (std::vector<std::string>{"eth0|10.1.0.2|0|unicast", "wlan0|10.2.0.3|0|unicast"}));
  EXPECT_EQ(Receiver("10.2.0.3")->Sent().size(), 1u);
  // The same address again is the same interface, and queries again.
  NewAddress("10.2.0.3", L"wlan0");
  EXPECT_EQ(m_pEarth->GetInterfaces().GetSnapshot().size(), 2u);
  // Two requests through one receiver: a repeated report asks again as long as no time is known,
  // without adding an interface.
  EXPECT_EQ(Receiver("10.2.0.3")->Sent().size(), 2u);

  Answer("10.1.0.2");
  ASSERT_TRUE(m_pEarth->IsTimeObtained());
  NewAddress("10.64.0.2", L"ppp0");
  EXPECT_EQ(m_pEarth->GetInterfaces().GetSnapshot().size(), 3u);
  // The interface is listed but has no socket, since a time is already known. The repetition below
  // is what opens one.
  EXPECT_EQ(Receiver("10.64.0.2"), nullptr);

  // Queries the whole list, including the address already answered and the one not yet asked. The
  // counts become 1+1, 2+1 and 0+1.
  m_pEarth->ResendTimeQueries();
  EXPECT_EQ(Receiver("10.1.0.2")->Sent().size(), 2u);
  EXPECT_EQ(Receiver("10.2.0.3")->Sent().size(), 3u);
  ASSERT_NE(Receiver("10.64.0.2"), nullptr);
  EXPECT_EQ(Receiver("10.64.0.2")->Sent().size(), 1u);
}

TEST_F(EarthTime, LosingAnAddressRemovesOnlyItsInterface) {
  // Lives in the test body and so ends before TearDown runs, which is why the test calls EndEarth
  // itself at the end.
  CHandFedProvider other;
  NewAddress("10.1.0.2", L"eth0");
  NewAddress("10.1.0.3", L"eth0");
  NewAddress("10.1.0.2", L"wlan0");
  NewAddress("10.1.0.2", L"eth0", &other);
  ASSERT_EQ(m_pEarth->GetInterfaces().GetSnapshot().size(), 4u);
  // In order of opening: eth0 with the first address, eth0 with the second, then wlan0. The fourth
  // receiver belongs to the other provider.
  std::vector<CHandFedReceiver*> vMine = m_provider.Receivers();
  ASSERT_EQ(vMine.size(), 3u);

  // Unknown identities change nothing.
  m_pEarth->HandleNetworkAddressLoss(&m_provider, L"eth1", NIT_Ethernet, 1, "10.1.0.2");
  m_pEarth->HandleNetworkAddressLoss(&m_provider, L"eth0", NIT_Ethernet, 1, "10.1.0.4");
  EXPECT_EQ(m_pEarth->GetInterfaces().GetSnapshot().size(), 4u);

  m_pEarth->HandleNetworkAddressLoss(&m_provider, L"eth0", NIT_Ethernet, 1, "10.1.0.2");
  std::vector<std::string> vLeft;
  for (const auto& p : m_pEarth->GetInterfaces().GetSnapshot())
    vLeft.push_back(Narrow(p->GetInterfaceName()) + " " + p->GetLocalAddress() +
                    (p->GetProvider() == &other ? " other" : ""));
  EXPECT_EQ(vLeft, (std::vector<std::string>{"eth0 10.1.0.3", "wlan0 10.1.0.2",
                                             "eth0 10.1.0.2 other"}));
  // Its sender and receiver were closed, nobody else's.
  EXPECT_EQ(vMine[0]->Disconnects(), 1);
  EXPECT_EQ(vMine[0]->LastSender()->m_iDisconnects.load(), 1);
  EXPECT_EQ(vMine[1]->Disconnects(), 0);
  EXPECT_EQ(vMine[2]->Disconnects(), 0);
  EXPECT_EQ(other.Receivers()[0]->Disconnects(), 0);

  // A reply on the closed receiver finds no interface; the others still work.
  vMine[0]->Deliver(&m_provider, kServer, 123, SntpReplyTo(vMine[0]->Sent().back(), kT2, kT3));
  EXPECT_EQ(m_probes.Count(), 0u);
  // The lookup by receiver fails once the interface is gone, so a datagram still under way ends in
  // the warning and not in a time.
  EXPECT_EQ(m_logger.Count("Cannot find ET interface"), 1);
  other.Receivers()[0]->Deliver(&other, kServer, 123,
                                SntpReplyTo(other.Receivers()[0]->Sent().back(), kT2, kT3));
  EXPECT_EQ(m_probes.Count(), 1u);
  // The earth time ends before the other provider goes.
  EndEarth();
}

// As the hub wires it: the listener of a provider's interface list.
TEST_F(EarthTime, AsTheListenerOfAnInterfaceListItFollowsTheScans) {
  CNetworkInterfacesVector list(&m_provider);
  // Lets the provider reach the list that is being scanned into on its behalf.
  m_provider.m_pInterfaces = &list;
  list.SetChangesListener(m_pEarth.Get());
  auto Scan = [&](std::vector<std::pair<const wchar_t*, const char*>> vRows) {
    // The lock covers the whole scan. Marks are cleared, rows found again are marked or added, and
    // the rest is removed; a reader let in between would see a half-updated list.
    CMutexProtection lock(list.GetMutex());
    list.UnMark();
    for (const auto& row : vRows) list.Set(row.first, row.second, "255.255.255.0", "");
    list.RemoveUnmarked();
  };
  Scan({{L"eth0", "10.1.0.2"}, {L"wlan0", "10.2.0.3"}});
  EXPECT_EQ(m_provider.Accepts(),
            (std::vector<std::string>{"eth0|10.1.0.2|0|unicast", "wlan0|10.2.0.3|0|unicast"}));
  // wlan0 is not set this time and stays unmarked, so RemoveUnmarked drops it and the listener
  // hears of the loss.
  Scan({{L"eth0", "10.1.0.2"}});
  auto interfaces = m_pEarth->GetInterfaces().GetSnapshot();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0]->GetLocalAddress(), "10.1.0.2");
  EXPECT_EQ(Receiver("10.2.0.3")->Disconnects(), 1);
  // Detached before the list goes out of scope, so nothing it does while ending reaches the earth
  // time.
  list.SetChangesListener(nullptr);
}

TEST_F(EarthTime, DisconnectClosesEverySocketAndTheNextRepetitionOpensThemAgain) {
  NewAddress("10.1.0.2", L"eth0");
  NewAddress("10.2.0.3", L"wlan0");
  m_pEarth->Disconnect();
  for (CHandFedReceiver* p : m_provider.Receivers()) {
    EXPECT_EQ(p->Disconnects(), 1);
    EXPECT_EQ(p->LastSender()->m_iDisconnects.load(), 1);
  }
  // Disconnect closes the sockets but keeps the interfaces. Without them the next repetition would
  // have nothing to reopen.
  EXPECT_EQ(m_pEarth->GetInterfaces().GetSnapshot().size(), 2u);
  m_pEarth->ResendTimeQueries();
  // Two closed receivers and two new ones: a closed receiver is replaced, not used again.
  EXPECT_EQ(m_provider.Receivers().size(), 4u);
  Answer("10.2.0.3");
  EXPECT_TRUE(m_pEarth->IsTimeObtained());
}

}  // namespace
