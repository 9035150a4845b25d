// Packet intake on a real listener of 127.0.0.1: a python stranger builds
// the binary packets from the wire format and reports what the hub answers;
// the rate limits and the session cap; tracker datagrams of guest devices;
// the paths without a receiver (maintenance messages, outside channels) and
// an exhausted pool.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/transport/child_program.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CChildProgram;
using vrxtest::CHubTestClock;
using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestHubInstance;

// A port of that type nothing is bound to.
int FreePort(int iType) {
  // Binds a socket to learn a port number, then closes it, because the hub has to bind that port
  // itself. A negative socket means the binding failed and there is nothing to close.
  int iPort = 0;
  int iSocket = vrxtest::BindLoopback(iType, iPort);
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

// The hub's own log texts, used as keys to count and find its entries. If the hub's wording
// changes, these must change with it, or the waits on their counts will never be met.
const char g_szRefused[] = "Datagram reply refused by rate limit";
const char g_szCapped[] = "Datagram session refused: too many sessions";

// Runs a hub on loopback ports and a python child that sends the datagrams from outside. The child
// takes a command per line and answers with a line, while the hub does its work when the test
// pumps the provider's listener. A test therefore alternates between asking the child and pumping,
// and checks the outcome in the child's answers, the hub's counters and its log.
class PacketIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept in a member because two sides need the same number: the hub to listen on it and the
    // prober, started after the hub, to send to it.
    m_iUDP = FreePort(SOCK_DGRAM);
    ASSERT_TRUE(m_hub->StartServer(&m_provider, "127.0.0.1", FreePort(SOCK_STREAM), m_iUDP));
    ASSERT_TRUE(m_prober.Start({"/usr/bin/python3",
                                std::string(VRX_SOURCE_DIR) + "/tests/messaging/hub/datagram_prober.py",
                                std::to_string(m_iUDP)},
                               true));
  }
  void TearDown() override {
    // The prober is stopped first, so it sends nothing more while the hub closes its connections.
    m_prober.Stop();
    m_hub->DisconnectEverything();
  }
  // One command to the prober and its answer, serving the hub meanwhile.
  std::string Ask(const std::string& sCommand) {
    EXPECT_TRUE(m_prober.WriteLine(sCommand));
    // Waiting has to pump the listener. A plain blocking read would leave the hub unserved, and a
    // command such as "recv" or "sync", which itself waits for the hub's reply, would never
    // finish.
    EXPECT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] { return m_prober.HasOutput(); }, 60000))
        << sCommand;
    std::string sLine;
    EXPECT_TRUE(m_prober.ReadLine(sLine)) << sCommand;
    return sLine;
  }
  // Everything sent before is handled once the prober's own echo is answered.
  void Sync() { ASSERT_EQ(Ask("sync"), "echo reply") << m_hub.Logger().Dump(); }
  bool PumpUntil(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(m_provider.Listener(), fnCondition, 60000);
  }

  // Declared before the hub, which is given its address: members are built in this order and
  // destroyed in reverse, so the clock is there for the hub's whole life. Tests move it by hand to
  // get past a rate limit's second without waiting for it.
  CHubTestClock m_clock;
  CPlainSocketsProvider m_provider;  // outlives the hub
  CTestHubInstance m_hub{&m_clock};
  CChildProgram m_prober;
  int m_iUDP = 0;
};

// ---- Answers to strangers ----

TEST_F(PacketIntakeTest, StrangersGetTheAnswersOfTheirPacketTypes) {
  struct SCase {
    const char* szSend;
    const char* szAnswer;  // null: none, which the echo after it shows
  };
  const SCase aCases[] = {
      {"send echo", "echo reply"},
      {"send data 171", "reset session=171"},
      {"send data 0", "reset session=0"},
      {"send signal", "piece flags=16 number=0 ack=0 length=0"},
      {"send reset 9", nullptr},
      {"send piece 16", nullptr},  // a reset is never answered with a reset
      {"send piece 0", "piece flags=16 number=0 ack=0 length=0"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szSend);
    // Each case gets a new sender, so neither a session nor a late answer of the case before can
    // affect it.
    ASSERT_NE(Ask("new"), "");
    ASSERT_EQ(Ask(c.szSend), "sent");
    if (c.szAnswer) {
      EXPECT_EQ(Ask("recv"), c.szAnswer);
    } else {
      Sync();
    }
    // Nothing may be left over: an expected answer came once, and where none was expected nothing
    // arrived before the echo.
    EXPECT_EQ(Ask("drain"), "");
  }
  // Each rejection names what came.
  bool bSignalLogged = false;
  // The rejected signal packet is picked out by its type and its size in bytes, since other cases
  // of the table may leave entries of the same text.
  for (const auto& m : m_hub.Logger().Find("Invalid context packet rejection"))
    if (m.Param("Type") == "20" && m.Param("Size") == "10") bSignalLogged = true;
  EXPECT_TRUE(bSignalLogged) << m_hub.Logger().Dump();
  // One for each of the two data packets, 171 and 0. Session number 0 is thus answered like any
  // other and not taken for "no session".
  EXPECT_EQ(m_hub.Logger().Count("Sending packet stream reset due to missing context"), 2);
  EXPECT_EQ(m_hub->GetNumConnections(), 0);
}

TEST_F(PacketIntakeTest, RepliesStopAtTheLimitOfASourceAndOfAll) {
  // First the limit per source is the tight one: of 12 echoes 4 are answered and 12 - 4 = 8
  // refused. The total of 1000 is far from reached, so the log must name "source" as the limit.
  m_hub->SetDatagramReplyLimits(4, 1000);
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("burst 12 echo"), "sent");
  ASSERT_TRUE(PumpUntil([&] { return m_hub.Logger().Count(g_szRefused) == 8; }))
      << m_hub.Logger().Dump();
  EXPECT_EQ(Ask("drain"), "echo reply|echo reply|echo reply|echo reply");
  EXPECT_EQ(m_hub.Logger().Find(g_szRefused)[0].Param("Limit"), "source");

  // A second later the source is answered again; all sources together
  // get no more than the total.
  m_hub->SetDatagramReplyLimits(100, 6);
  m_clock.Advance(1000000);
  ASSERT_EQ(Ask("burst 5 echo"), "sent");
  ASSERT_TRUE(PumpUntil([&] { return m_hub.Logger().Count(g_szRefused) == 8; }));
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("burst 5 data 1"), "sent");
  // The new sender's 5 packets get the one remaining reply and 4 refusals, and 8 + 4 = 12 in the
  // log. The sender is new and far below 100, so the last refusal, at index 11, must name "total".
  ASSERT_TRUE(PumpUntil([&] { return m_hub.Logger().Count(g_szRefused) == 12; }))
      << m_hub.Logger().Dump();
  EXPECT_EQ(Ask("drain"), "reset session=1");
  EXPECT_EQ(m_hub.Logger().Find(g_szRefused)[11].Param("Limit"), "total");
}

TEST_F(PacketIntakeTest, ClientStartsStopCreatingSessionsAtTheCap) {
  // Six different senders each ask for a session. The first three fill the cap and the other three
  // are refused, which gives 3 sessions and 3 log entries.
  m_hub->SetMaxDatagramContexts(3);
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(Ask("new"), "");
    ASSERT_EQ(Ask("send start " + std::to_string(i + 1)), "sent");
  }
  ASSERT_TRUE(PumpUntil([&] { return m_hub.Logger().Count(g_szCapped) == 3; }))
      << m_hub.Logger().Dump();
  EXPECT_EQ(m_hub->GetNumConnections(), 3);
  EXPECT_EQ(m_hub.Logger().Count("Binary Packet Stream Session Beginning"), 3);
  // The capped senders got no session, and resets of theirs stay unanswered.
  Sync();
  EXPECT_EQ(m_hub->GetNumConnections(), 3);
  EXPECT_EQ(m_hub.Logger().Count(g_szCapped), 3);
}

TEST_F(PacketIntakeTest, AStreamSessionTakesTheSendersLaterPacketsAndDropsBareOnes) {
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("send start 1"), "sent");
  // The session has to exist before the next packets go out, as the test is about what a known
  // sender's packets do.
  ASSERT_TRUE(PumpUntil([&] { return m_hub->GetNumConnections() == 1; })) << m_hub.Logger().Dump();
  // A second start of the same sender goes to its session, and a packet
  // that is not the stream's is dropped, unanswered.
  ASSERT_EQ(Ask("send start 2"), "sent");
  ASSERT_EQ(Ask("send signal"), "sent");
  Sync();
  EXPECT_EQ(m_hub->GetNumConnections(), 1);
  EXPECT_EQ(m_hub.Logger().Count("Binary Packet Stream Session Beginning"), 1);
  // The same signal packet from a stranger is rejected and answered with a piece, as the test of
  // the strangers' answers shows. Here it belongs to a session and must leave no such entry.
  EXPECT_EQ(m_hub.Logger().Count("Invalid context packet rejection"), 0);
  // Looks for a piece and does not demand an empty result, because an open session may send
  // packets of its own.
  EXPECT_EQ(Ask("drain").find("piece"), std::string::npos);
}

TEST_F(PacketIntakeTest, TraditionalSessionStartsOnlyWhenAllowed) {
  m_hub->SetAcceptInsecurePacketSessions(false);
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("send piece 1"), "sent");
  // A refusal gives no answer to wait for, so the echo shows that the piece has been dealt with
  // before the log and the connections are checked.
  Sync();
  EXPECT_EQ(m_hub.Logger().Count("Insecure packet connection ignored"), 1);
  EXPECT_EQ(m_hub->GetNumConnections(), 0);

  m_hub->SetAcceptInsecurePacketSessions(true);
  // A new sender for the allowed attempt, so the session can owe nothing to the piece ignored
  // before. This time there is an event to wait for, the connection itself.
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("send piece 1"), "sent");
  ASSERT_TRUE(PumpUntil([&] { return m_hub->GetNumConnections() == 1; })) << m_hub.Logger().Dump();
  EXPECT_EQ(m_hub.Logger().Count("Traditional Packet Session Beginning"), 1);
}

// ---- Tracker datagrams ----

// The hex of a text, for the prober's raw sends.
std::string Hex(const std::string& s) {
  static const char szDigits[] = "0123456789abcdef";
  std::string sHex;
  // Unsigned, because a plain char may be signed and a byte above 127 would then give a negative
  // index into the digits. The character ';' is 0x3B and becomes "3b".
  for (unsigned char c : s) {
    sHex += szDigits[c >> 4];
    sHex += szDigits[c & 15];
  }
  return sHex;
}

// The reference script's "lat lon seconds" (or "none seconds") per text.
std::vector<std::string> Reference(const std::vector<std::string>& vTexts) {
  // The script runs once for all texts, a line in and a line out. If it cannot start or stops
  // answering, the result is shorter than the input, so callers have to compare the sizes before
  // they use an index.
  CChildProgram reference;
  std::vector<std::string> vOut;
  if (!reference.Start({"/usr/bin/python3",
                        std::string(VRX_SOURCE_DIR) + "/tests/messaging/hub/tracker_reference.py"},
                       true))
    return vOut;
  for (const std::string& s : vTexts) {
    std::string sLine;
    if (!reference.WriteLine(s) || !reference.ReadLine(sLine)) break;
    vOut.push_back(sLine);
  }
  return vOut;
}

std::string Format(double d) {
  char sz[64];
  // Six decimals on both sides let coordinates be compared as text with the script's output,
  // without a failure over the last bits of a double.
  snprintf(sz, sizeof sz, "%.6f", d);
  return sz;
}

const char g_szIMEI[] = "359710040212345";

TEST(TrackerPacketTest, ReadsTheFieldsAsAnIndependentReadingDoes) {
  const std::string sPrefix = std::string("imei:") + g_szIMEI + ",tracker,1712180617,,";
  // The rows vary the spelling: seconds with and without a fraction, hemisphere letters in either
  // case, degrees without minutes, and values right at or just under 90 and 180. In the first row
  // 3150.7500 is 31 degrees and 50.75 minutes, so 31 + 50.75 / 60 = 31.845833. The last row is
  // midnight, whose time of 0 must still count as a time that was read.
  const std::vector<std::string> vTexts = {
      sPrefix + "F,061742.000,A,3150.7500,S,03507.2000,E,0.00,0;",
      sPrefix + "F,061742,A,3150.7500,N,03507.2000,w,0.00,0;",
      sPrefix + "F,235959.5,A,00,N,180,W,,;",
      sPrefix + "F,000000,A,8959.9999,s,17959.9999,e,,;",
  };
  const std::vector<std::string> vExpected = Reference(vTexts);
  ASSERT_EQ(vExpected.size(), vTexts.size());
  for (size_t i = 0; i < vTexts.size(); ++i) {
    SCOPED_TRACE(vTexts[i]);
    STrackerPacketFields fields;
    ASSERT_TRUE(fields.ReadItemsFromPacket(vTexts[i].data(), static_cast<int>(vTexts[i].size())));
    EXPECT_EQ(fields.m_iValid, 1);
    EXPECT_EQ(fields.m_sIMEI, g_szIMEI);
    // Both bits are set: 1 for a position and 2 for a time of day. The values compared next mean
    // something only with their bit set.
    ASSERT_EQ(fields.m_dwFlags, 3u);
    EXPECT_EQ(Format(fields.m_dLatitude) + " " + Format(fields.m_dLongitude) + " " +
                  std::to_string(fields.m_iTimeOfDay),
              vExpected[i]);
  }
}

TEST(TrackerPacketTest, MalformedFieldsGiveNoPositionButKeepTheIMEI) {
  // Validity concerns the frame alone: "imei:" in small letters, an identifier that is not empty,
  // a comma after it and a closing semicolon. Position and time are then judged separately. A bad
  // coordinate leaves the time, 061742 being 6 * 3600 + 17 * 60 + 42 = 22662, and a time of five
  // digits leaves the position with flag 1. Without a fix, or with too few fields, neither is
  // read.
  const std::string sPrefix = std::string("imei:") + g_szIMEI + ",tracker,1712180617,,";
  struct SCase {
    std::string sText;
    bool bValid;
    uint32_t dwFlags;
    int iTime;
  };
  const SCase aCases[] = {
      {std::string("imei:") + g_szIMEI + ";", false, 0, 0},  // no comma
      {"imei:,tracker;", false, 0, 0},                      // empty IMEI
      {"imei:1,tracker", false, 0, 0},                      // no closing semicolon
      {"IMEI:1,tracker;", false, 0, 0},
      {"imei:;", false, 0, 0},
      {std::string("imei:") + g_szIMEI + ",tracker;", true, 0, 0},
      {sPrefix + "L,061742,V,3150.7500,S,03507.2000,E,,;", true, 0, 0},  // no fix
      {sPrefix + "F,06174,A,3150.7500,S,03507.2000,E,,;", true, 1, 0},   // five digits
      {sPrefix + "F,061742,A,3150.7500,SS,03507.2000,E,,;", true, 2, 22662},
      {sPrefix + "F,061742,A,3x50.7500,S,03507.2000,E,,;", true, 2, 22662},
      {sPrefix + "F,061742,A,3150.75x0,S,03507.2000,E,,;", true, 2, 22662},
      {sPrefix + "F,061742,A,9150.7500,S,03507.2000,E,,;", true, 2, 22662},  // beyond 90
      {sPrefix + "F,061742,A,3150.7500,S,18107.2000,E,,;", true, 2, 22662},  // beyond 180
      {sPrefix + "F,061742,A,3150.7500,S,-3507.2000,E,,;", true, 2, 22662},
      {sPrefix + "F,061742,A,3150.7.500,S,03507.2000,E,,;", true, 2, 22662},
      {sPrefix + "F,061742,A,3199.7500,S,03507.2000,E,,;", true, 2, 22662},  // minutes past 59
      {sPrefix + "F,061742,A,3150.7500,X,03507.2000,E,,;", true, 2, 22662},
      {sPrefix + "F,061742,A,3150.75000000000000000000,S,03507.2,E,,;", true, 2, 22662},
      {sPrefix + "F,061742,A,3150.7500,S,03507.2000,E;", true, 0, 0},  // ten commas
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.sText);
    STrackerPacketFields fields;
    EXPECT_EQ(fields.ReadItemsFromPacket(c.sText.data(), static_cast<int>(c.sText.size())), c.bValid);
    EXPECT_EQ(fields.m_iValid, c.bValid ? 1 : 0);
    EXPECT_EQ(fields.m_dwFlags & 1u, c.dwFlags & 1u);
    EXPECT_EQ(fields.m_dwFlags, c.dwFlags);
    EXPECT_EQ(fields.m_iTimeOfDay, c.iTime);
    if (c.bValid) {
      EXPECT_FALSE(fields.m_sIMEI.empty());
    }
    // Without the position bit both coordinates stay 0.0, so a latitude that was read well never
    // remains beside a longitude that was not.
    if (!(fields.m_dwFlags & 1u)) {
      EXPECT_EQ(fields.m_dLatitude, 0.0);
      EXPECT_EQ(fields.m_dLongitude, 0.0);
    }
  }
  // Only the given bytes are read: the closing semicolon past the length
  // does not count.
  const std::string sText = std::string("imei:") + g_szIMEI + ",tracker;";
  STrackerPacketFields fields;
  // One byte less than the text cuts off exactly the semicolon, though it is still there in memory
  // right behind the given length.
  EXPECT_FALSE(fields.ReadItemsFromPacket(sText.data(), static_cast<int>(sText.size()) - 1));
}

TEST_F(PacketIntakeTest, TrackerOfAGuestDeviceBecomesARemoteDeviceWithItsPosition) {
  // Every Sync costs an echo reply and this test never advances the clock, so the limits are set
  // high enough for no reply to be refused.
  m_hub->SetDatagramReplyLimits(100, 1000);
  vrxtest::CTestGuestDevices guests;
  guests.Add(g_szIMEI, 4711);
  // A guest known by its identifier but with device number 0, for the case of an invalid device
  // further down.
  guests.Add("111", 0);
  auto* pMonitor = new AutoDeleteThreadObjectImpl<vrxtest::CTestMonitor>();
  // Keeps the monitor alive for the test, which reads its locations until the end.
  CStickyScope keepMonitor(pMonitor);
  (void)m_hub->RegisterMonitorHandler(pMonitor);

  const std::string sPrefix = std::string("imei:") + g_szIMEI + ",tracker,1712180617,,";
  const std::string sGood = sPrefix + "F,061742.000,A,3150.7500,S,03507.2000,E,0.00,0;";
  const std::string sMalformed = sPrefix + "F,061742,A,3150.7500,S,0350x.2000,E,,;";

  // Before the administration hands over its guests, nothing happens.
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("raw " + Hex(sGood)), "sent");
  Sync();
  EXPECT_EQ(m_hub.Logger().Count("Tracker packet but missing information retriever"), 1);
  EXPECT_EQ(m_hub->GetNumConnections(), 0);
  EXPECT_EQ(m_hub->GetLastUnregisteredTrackerID(), g_szIMEI);  // offered for registering

  m_hub->SetGuestDeviceInformation(&guests);
  // The same sender and the same bytes as before. What was ignored without the guest list now
  // opens a session for device 4711, so the earlier attempt left nothing that blocks it.
  ASSERT_EQ(Ask("raw " + Hex(sGood)), "sent");
  Sync();
  EXPECT_EQ(m_hub->GetDeviceAppLocation(4711), 2);
  EXPECT_EQ(m_hub->GetNumDeviceConnections(4711), 1);
  EXPECT_EQ(m_hub.Logger().Count("Tracker Packet Session Beginning"), 1);
  // The same text is read by the script and compared with the location the monitor got. The
  // location's global time is compared with the script's seconds, which for 061742 are 22662, the
  // time within the day.
  const std::vector<std::string> vExpected = Reference({sGood});
  ASSERT_EQ(vExpected.size(), 1u);
  std::vector<SLocationPacket> vLocations = pMonitor->Locations();
  ASSERT_EQ(vLocations.size(), 1u);
  EXPECT_EQ(vLocations[0].m_iDeviceID, 4711);
  EXPECT_EQ(vLocations[0].m_iFlags, 0x18);
  EXPECT_EQ(Format(vLocations[0].m_dLatitude) + " " + Format(vLocations[0].m_dLongitude) + " " +
                std::to_string(vLocations[0].m_uGlobalTime),
            vExpected[0]);

  // A malformed position refreshes the device but moves nothing.
  ASSERT_EQ(Ask("raw " + Hex(sMalformed)), "sent");
  Sync();
  EXPECT_EQ(pMonitor->Locations().size(), 1u);
  EXPECT_EQ(m_hub->GetNumConnections(), 1);

  // The same tracker from another port is a second connection of one device.
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("raw " + Hex(sGood)), "sent");
  Sync();
  EXPECT_EQ(m_hub->GetNumDeviceConnections(4711), 2);
  EXPECT_EQ(pMonitor->Locations().size(), 2u);

  // Unknown trackers are remembered; bad IDs and local devices' IDs change nothing.
  ASSERT_NE(Ask("new"), "");
  ASSERT_EQ(Ask("raw " + Hex("imei:999,tracker;")), "sent");
  ASSERT_EQ(Ask("raw " + Hex("imei:111,tracker;")), "sent");
  Sync();
  EXPECT_EQ(m_hub.Logger().Count("Tracker packet for unknown device"), 1);
  // The order of the two packets matters: "111" came after "999" but is on the guest list, so it
  // must not replace "999" as the last unregistered tracker.
  EXPECT_EQ(m_hub->GetLastUnregisteredTrackerID(), "999");
  EXPECT_EQ(m_hub.Logger().Count("Invalid device identifier"), 1);
  auto* pLocal = new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(77, L"own");
  CStickyScope keepLocal(static_cast<ICaptureDeviceHandler*>(pLocal));
  m_hub->RegisterCaptureDeviceHandler(pLocal);
  // Added after the hub was given the list. The hub has to ask the list when a packet comes, not a
  // copy taken earlier, for this entry to be found.
  guests.Add("222", 77);
  ASSERT_EQ(Ask("raw " + Hex("imei:222,tracker,1,,F,010101,A,1000.0,N,01000.0,E,,;")), "sent");
  Sync();
  EXPECT_EQ(m_hub.Logger().Count("Handling config for a local device"), 1);
  // Both connections are those of device 4711. A tracker whose number belongs to a device
  // registered with this hub opens none and passes on no location.
  EXPECT_EQ(m_hub->GetNumConnections(), 2);
  EXPECT_EQ(pMonitor->Locations().size(), 2u);
  // The list is a local of this test while the hub belongs to the fixture and lives longer, so the
  // pointer is taken back before the list goes.
  m_hub->SetGuestDeviceInformation(nullptr);
}

// ---- Without a receiver ----

TEST(PacketIntakeWithoutReceiverTest, TokensOutsideChannelsAndStrangeBytesAreLogged) {
  CTestHubInstance hub;
  // A token no context holds.
  SBinaryPacketFields token;
  // The hub holds no conversation at all here, so no token can match. Both the rejection and its
  // cause must be logged, and no connection may come of it.
  ASSERT_TRUE(token.AllocateConnectionTokenTestPacket(0x1234567u));
  hub->ProcessPacket(nullptr, nullptr, "127.0.0.1", 0, token.m_pPacketBytes, token.m_iPacketLength,
                     nullptr);
  EXPECT_EQ(hub.Logger().Count("Connection token rejected"), 1);
  EXPECT_EQ(hub.Logger().Count("No context match for token"), 1);
  EXPECT_EQ(hub->GetNumConnections(), 0);

  // A stream start without a receiver opens nothing.
  SBinaryPacketFields start;
  start.m_bptPacketType = SBinaryPacketFields::BPT_STREAM_CLIENT_START;
  // Builds the bytes and the length from the fields, so the type has to be set before this call
  // and the pointers read after it.
  ASSERT_TRUE(start.CreatePacketFromItems());
  hub->ProcessPacket(nullptr, nullptr, "127.0.0.1", 0, start.m_pPacketBytes, start.m_iPacketLength,
                     nullptr);
  EXPECT_EQ(hub->GetNumConnections(), 0);

  // Short strangers are logged whole, long ones without their bytes.
  const std::string sShort = "hello";
  hub->ProcessPacket(nullptr, nullptr, "127.0.0.1", 0, sShort.data(), 5, nullptr);
  const std::string sLong(41, 'z');
  hub->ProcessPacket(nullptr, nullptr, "127.0.0.1", 0, sLong.data(), 41, nullptr);
  const auto vInvalid = hub.Logger().Find("Invalid packet received");
  ASSERT_EQ(vInvalid.size(), 2u);
  EXPECT_EQ(vInvalid[0].Param("Buffer"), "68656C6C6F");
  EXPECT_EQ(vInvalid[0].Param("Type"), "59");
  EXPECT_EQ(vInvalid[1].Param("Buffer"), "<none>");
  EXPECT_EQ(vInvalid[1].Param("Size"), "41");

  // Outside channels' messages by their first byte.
  EXPECT_FALSE(hub->ProcessExternalBinaryMessage(static_cast<CMessagingConnnectionContext*>(nullptr),
                                                 "{\"a\":1}", 7));
  const auto vFailed = hub.Logger().Find("Failed to handle external binary message");
  ASSERT_EQ(vFailed.size(), 1u);
  // The first byte as a decimal number: '{' is 123.
  EXPECT_EQ(vFailed[0].Param("First-Char"), "123");
  // A message of length 0 has no first byte to choose by and must be refused without reading one.
  EXPECT_FALSE(hub->ProcessExternalBinaryMessage(static_cast<CMessagingConnnectionContext*>(nullptr),
                                                 "", 0));
  // Every packet went back.
  EXPECT_EQ(hub->GetBinaryPacketsUsedPoolSize(), 0);
}

TEST(PacketIntakeWithoutReceiverTest, AnEmptyPoolIsRecoveredAndTheDatagramTakenAfterAll) {
  CTestHubInstance hub;
  hub->SetBinaryPacketsPoolSize(4);
  std::vector<SBinaryPacketFields*> vHeld;
  // Takes packets until the pool gives null. The checks below use the number actually held, so
  // they do not depend on how many a pool size of 4 hands out.
  while (SBinaryPacketFields* p = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_DATAGRAM))
    vHeld.push_back(p);
  ASSERT_FALSE(vHeld.empty());
  // A packet of the test's own and not one from the pool, so it can still be built now that the
  // pool is empty.
  SBinaryPacketFields echo;
  echo.m_bptPacketType = SBinaryPacketFields::BPT_ECHO_REQUEST;
  ASSERT_TRUE(echo.CreatePacketFromItems());
  hub->ProcessPacket(nullptr, nullptr, "127.0.0.1", 0, echo.m_pPacketBytes, echo.m_iPacketLength,
                     nullptr);
  const auto vFailures = hub.Logger().Find("Process Packet: binary pool allocation failure");
  ASSERT_EQ(vFailures.size(), 1u);
  // Type and length are those of the echo datagram that found no packet, not of the packets held.
  EXPECT_EQ(vFailures[0].Param("Type"), "16");
  EXPECT_EQ(vFailures[0].Param("Length"), "5");
  const auto vReports = hub.Logger().Find("Packet allocation error recovery report");
  ASSERT_EQ(vReports.size(), 1u);
  // Every packet held outside the pool was taken back, so the datagram was
  // read after all and its packet went back.
  EXPECT_EQ(vReports[0].Param("Recovered"), std::to_string(vHeld.size()));
  EXPECT_EQ(hub.Logger().Count("Pool Packet"), static_cast<int>(vHeld.size()));
  EXPECT_EQ(hub->GetBinaryPacketsUsedPoolSize(), 0);
  // The former holders' returns change nothing.
  for (SBinaryPacketFields* p : vHeld) hub->ReturnPacket(p);
  EXPECT_EQ(hub->GetBinaryPacketsUsedPoolSize(), 0);
  EXPECT_EQ(hub->GetBinaryPacketsAvailableCount(), 4);
}

TEST(PacketIntakeWithoutReceiverTest, ATokenTestConfirmsItsConversationOnceAndOutsideMessagesReachIt) {
  CTestHubInstance hub;
  vrxtest::SPeer peer(true, "10.1.2.3", hub.Get());
  peer->SetLocalConnectionToken(0xABCDEFu);
  hub->GetConnectionsSet()->AddConnectionContext(peer.Get());
  SBinaryPacketFields token;
  ASSERT_TRUE(token.AllocateConnectionTokenTestPacket(0xABCDEFu));
  // The same token twice: both packets are logged as received, but the conversation is confirmed
  // once, so a repeated datagram does not repeat what the confirmation sets off.
  for (int i = 0; i < 2; ++i)
    hub->ProcessPacket(nullptr, nullptr, "127.0.0.1", 0, token.m_pPacketBytes,
                       token.m_iPacketLength, nullptr);
  EXPECT_TRUE(peer->IsTokenConfirmed());
  EXPECT_EQ(peer->GetTokenConfirmations(), 1);
  const auto vReceived = hub.Logger().Find("Connection token test packet received");
  ASSERT_EQ(vReceived.size(), 2u);
  EXPECT_EQ(vReceived[0].Param("Acceptance"), "True");
  EXPECT_EQ(hub.Logger().Count("Connection token rejected"), 0);
  // An outside channel's binary packet goes to the conversation; broken
  // ones and unknown first bytes are refused; nothing stays taken.
  SBinaryPacketFields signal;
  ASSERT_TRUE(signal.AllocateSignalQualityPacket(5, 9));
  EXPECT_TRUE(hub->ProcessExternalBinaryMessage(peer.Get(), signal.m_pPacketBytes,
                                                signal.m_iPacketLength));
  // The same packet cut to its first 4 bytes. The first byte still marks it as binary, so it is
  // refused later, when it is read, and whatever was taken from the pool by then has to go back.
  EXPECT_FALSE(hub->ProcessExternalBinaryMessage(peer.Get(), signal.m_pPacketBytes, 4));
  EXPECT_FALSE(hub->ProcessExternalBinaryMessage(peer.Get(), "?", 1));
  const auto vFailed = hub.Logger().Find("Failed to handle external binary message");
  // Two entries for three messages, as the complete packet leaves none. 86 is the first byte of
  // the cut packet and 63 is '?'.
  ASSERT_EQ(vFailed.size(), 2u);
  EXPECT_EQ(vFailed[0].Param("First-Char"), "86");
  EXPECT_EQ(vFailed[1].Param("First-Char"), "63");
  EXPECT_EQ(hub->GetBinaryPacketsUsedPoolSize(), 0);
  // Undoes AddConnectionContext while the peer still exists, so the hub's set does not keep a
  // conversation that ends with this test.
  hub->GetConnectionsSet()->ReleaseConnectionContext(peer.Get());
}

}  // namespace
