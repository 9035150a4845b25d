// The network emulation over USB against a recording sender, manager and
// parser: the records the host's opens, data, closes and datagrams lead to,
// the unit's own connections, the numbers given out, and the bytes a
// manager leaves for later reads.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "control/usb/USBNetworkEmulation.h"

namespace {

// One record handed to the sender, with its data copied. Types seen in these tests: 25 asks to
// open, 26 accepts, 27 refuses, 28 closes, 29 carries stream data and 24 a datagram.
struct SSent {
  uint32_t uType, uParameter;
  std::string sData;
  bool operator==(const SSent& o) const { return std::tie(uType, uParameter, sData) == std::tie(o.uType, o.uParameter, o.sData); }
};

// GoogleTest finds this overload by its name and argument, so a failed comparison prints for
// example 26/7:12654 (type, receiver, sender) instead of raw bytes.
void PrintTo(const SSent& s, std::ostream* pOut) { *pOut << s.uType << "/" << (s.uParameter >> 16) << ":" << (s.uParameter & 0xFFFF) << " " << s.sData; }

class CRecordingSender final : public IStructuredProtocolSender {
 public:
  bool SendStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter, const void* pData,
                          IDataTransportHandler*, ITrailingBuffersProvider* pProvider) override {
    // A null pData gives an empty string whatever ulSize says; the fallback to "" keeps
    // std::string from being built on a null pointer.
    std::string s(static_cast<const char*>(pData ? pData : ""), pData ? ulSize : 0);
    void* pTrailing = nullptr;
    int iTrailing = 0;
    // Data may arrive in two pieces, so trailing buffer 1 is joined on and the tests compare one
    // payload however it was split.
    if (pProvider && pProvider->GetTrailingBuffer(1, &pTrailing, &iTrailing) && iTrailing > 0)
      s.append(static_cast<const char*>(pTrailing), static_cast<size_t>(iTrailing));
    m_vSent.push_back({ulCommand, ulParameter, s});
    // The record is kept even when m_bWorks is false, so a failing send still adds an entry to
    // m_vSent.
    return m_bWorks;
  }
  std::vector<SSent> m_vSent;
  bool m_bWorks = true;
};

// Reads iTake bytes at each input event (all when negative).
class CRecordingManager final : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool bAccepted, const char*, const char*, int iRemotePort, const char*, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider*) override {
    // An event reads as extent, a for accepted or o for the unit's own, local port, remote port:
    // "1a12654:7" is the host's session 7 accepted on port 12654.
    m_vEvents.push_back(std::to_string(eExtent) + (bAccepted ? "a" : "o") + std::to_string(iLocalPort) + ":" +
                        std::to_string(iRemotePort));
    m_pLast = pConnection;
    if (eExtent != ExtentInput) return;
    char ab[4096];
    // One call per event, so whatever exceeds m_iTake, or 4096 bytes when it is negative, has to
    // stay in the connection's queue.
    const int iGot = pConnection->Receive(ab, m_iTake < 0 ? static_cast<int>(sizeof ab) : m_iTake);
    // A negative result must not reach append, where the cast to size_t would turn it into a huge
    // length.
    m_sRead.append(ab, static_cast<size_t>(iGot > 0 ? iGot : 0));
  }
  std::vector<std::string> m_vEvents;
  std::string m_sRead;
  int m_iTake = -1;
  // Borrowed from the latest event, with no reference held; the tests use it only until the host's
  // 28 removes the connection.
  IInternetConnection* m_pLast = nullptr;
};

class CRecordingParser final : public IPacketParser {
 public:
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char* szRemoteAddress,
                     int iRemotePort, const void* pData, int iLength, IReturnablePacket*) override {
    m_vPackets.push_back(std::string(szRemoteAddress) + ":" + std::to_string(iRemotePort) + " " +
                         std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength)));
    m_pReceiver = pReceiver;
  }
  // Offers no buffer of its own, so datagrams have to reach ProcessPacket in memory the provider
  // supplies.
  IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }
  std::vector<std::string> m_vPackets;
  IPacketsReceiver* m_pReceiver = nullptr;
};

// The receiver's number goes in the high half and the sender's in the low: In(12654, 7) is
// 0x316E0007. An answer swaps the two, In(7, 12654). The cast comes before the shift because a
// port above 32767 would overflow a signed int.
constexpr uint32_t In(int iReceiver, int iSender) { return (static_cast<uint32_t>(iReceiver) << 16) | static_cast<uint32_t>(iSender); }

class USBNetworkEmulation : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Provider.SetSender(&m_Sender);
    int iPort = 12654;
    m_pServer = m_Provider.AcceptConnections(nullptr, &iPort, &m_Manager);
    ASSERT_NE(m_pServer, nullptr);
    EXPECT_EQ(m_pServer->GetPortNumber(), 12654);
  }
  // Plays the host sending one record. The result tells whether the type was handled, not whether
  // the request succeeded: a refused open still gives true.
  bool Record(uint32_t uType, uint32_t uParameter, const std::string& sData = "") {
    return m_Provider.HandleStructuredData(uType, static_cast<uint32_t>(sData.size()), uParameter, sData.data());
  }
  CSimpleUSBNetworkConnectionProvider m_Provider;
  CRecordingSender m_Sender;
  CRecordingManager m_Manager;
  IConnectionsListener* m_pServer = nullptr;
  char m_ab[64];
};

TEST_F(USBNetworkEmulation, TheHostOpensTalksAndCloses) {
  EXPECT_TRUE(Record(25, In(12654, 7)));
  // Refused with 27, while the connection already open under this pair stays as it is and the
  // manager hears nothing.
  EXPECT_TRUE(Record(25, In(12654, 7)));  // the same pair again
  EXPECT_TRUE(Record(25, In(9999, 8)));   // nobody listens
  EXPECT_TRUE(Record(25, In(12654, 0)));  // session number 0
  EXPECT_EQ(m_Sender.m_vSent, (std::vector<SSent>{{26, In(7, 12654), ""}, {27, In(7, 12654), ""},
                                                  {27, In(8, 9999), ""}, {27, In(0, 12654), ""}}));
  // Four opens, one event: the three refused ones never reach the manager.
  ASSERT_EQ(m_Manager.m_vEvents, std::vector<std::string>{"1a12654:7"});
  IInternetConnection* pConnection = m_Manager.m_pLast;
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(pConnection->GetLocalPort(), 12654);
  EXPECT_EQ(m_Provider.CountConnections(), 1u);

  // 100 bytes read 60 at a time: 60 now, 40 at the next event, none lost.
  m_Manager.m_iTake = 60;
  const std::string s100(100, 'x');
  EXPECT_TRUE(Record(29, In(12654, 7), s100));
  EXPECT_EQ(m_Manager.m_sRead.size(), 60u);
  EXPECT_EQ(pConnection->GetAvailableReadQueueLength(), 40);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  // At most 43 bytes are waiting now, the 40 left over and these 3, which is below the 60 the
  // manager takes.
  EXPECT_TRUE(Record(29, In(12654, 7), "abc"));
  EXPECT_TRUE(Record(29, In(12654, 99), "lost"));  // an unknown pair
  m_Manager.m_iTake = -1;
  EXPECT_TRUE(Record(29, In(12654, 7), "de"));
  // 100 + 3 + 2 bytes in order; "lost" would show up here if data for an unknown pair reached this
  // connection.
  EXPECT_EQ(m_Manager.m_sRead, s100 + "abcde");

  m_Sender.m_vSent.clear();
  EXPECT_EQ(pConnection->Send("reply", 5, nullptr), 5);
  EXPECT_EQ(m_Sender.m_vSent, (std::vector<SSent>{{29, In(7, 12654), "reply"}}));
  m_Sender.m_bWorks = false;
  // A failed write is reported as 0 bytes taken, not as a negative value.
  EXPECT_EQ(pConnection->Send("x", 1, nullptr), 0);
  m_Sender.m_bWorks = true;

  EXPECT_TRUE(Record(28, In(12654, 7)));
  EXPECT_EQ(m_Manager.m_vEvents.back(), "4a12654:7");
  EXPECT_EQ(m_Provider.CountConnections(), 0u);
  // The server stays: the pair opens again.
  EXPECT_TRUE(Record(25, In(12654, 7)));
  EXPECT_EQ(m_Provider.CountConnections(), 1u);
  // Type 30 is not one the emulation handles, and this is the one case here where it returns
  // false.
  EXPECT_FALSE(Record(30, 0));
}

TEST_F(USBNetworkEmulation, AnswersMeantForTheUnitsOpensAndLateDataChangeNothing) {
  EXPECT_TRUE(Record(25, In(12654, 7)));
  IInternetConnection* pConnection = m_Manager.m_pLast;
  const size_t nEvents = m_Manager.m_vEvents.size();
  // 26 and 27 answer the unit's own opens only.
  EXPECT_TRUE(Record(26, In(12654, 7)));
  EXPECT_TRUE(Record(27, In(12654, 7)));
  EXPECT_EQ(m_Manager.m_vEvents.size(), nEvents);
  EXPECT_EQ(m_Provider.CountConnections(), 1u);
  // After this side's close the host's bytes have no reader.
  pConnection->Disconnect();
  EXPECT_TRUE(Record(29, In(12654, 7), "late"));
  EXPECT_EQ(m_Manager.m_vEvents.size(), nEvents);
  // Receiving after the local close gives 0, so the late bytes were not queued either.
  EXPECT_EQ(pConnection->Receive(m_ab, sizeof m_ab), 0);
  EXPECT_TRUE(Record(28, In(12654, 7)));
  EXPECT_EQ(m_Provider.CountConnections(), 0u);
}

TEST_F(USBNetworkEmulation, TheUnitsOwnConnections) {
  CStickyPtr<IInternetConnection> pConnection(m_Provider.CreateConnectionObject());
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  ASSERT_TRUE(pConnection->Connect("host", false, 80, &m_Manager));
  // Own numbers start at 4097. The host's port 80 is the receiver, so its answer has to come back
  // as In(4097, 80).
  EXPECT_EQ(m_Sender.m_vSent.back(), (SSent{25, In(80, 4097), ""}));
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionConnecting);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueNotReadable);
  EXPECT_TRUE(Record(26, In(4097, 80)));
  EXPECT_EQ(m_Manager.m_vEvents.back(), "1o4097:80");
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionConnected);
  // A local close tells the host and leaves it entered until the host's 28.
  pConnection->Disconnect();
  EXPECT_EQ(m_Sender.m_vSent.back(), (SSent{28, In(80, 4097), ""}));
  EXPECT_EQ(m_Provider.CountConnections(), 1u);
  EXPECT_TRUE(Record(28, In(4097, 80)));
  EXPECT_EQ(m_Provider.CountConnections(), 0u);

  CStickyPtr<IInternetConnection> pRefused(m_Provider.CreateConnectionObject());
  ASSERT_TRUE(pRefused->Connect("host", false, 81, &m_Manager));
  // 4097 is free again by now, yet the next number is 4098: the count moves on instead of reusing
  // the lowest free one.
  EXPECT_EQ(m_Sender.m_vSent.back(), (SSent{25, In(81, 4098), ""}));
  const size_t nEvents = m_Manager.m_vEvents.size();
  EXPECT_TRUE(Record(27, In(4098, 81)));
  EXPECT_EQ(pRefused->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  // A refusal shows only in the connection's status; the manager gets no event for it.
  EXPECT_EQ(m_Manager.m_vEvents.size(), nEvents);
  EXPECT_EQ(m_Provider.CountConnections(), 0u);
  // A request that cannot be written: false, nothing entered.
  m_Sender.m_bWorks = false;
  CStickyPtr<IInternetConnection> pUnsent(m_Provider.CreateConnectionObject());
  EXPECT_FALSE(pUnsent->Connect("host", false, 82, &m_Manager));
  EXPECT_EQ(m_Provider.CountConnections(), 0u);
}

TEST_F(USBNetworkEmulation, DatagramsBothWays) {
  CRecordingParser parser;
  int iPort = 12655;
  CStickyPtr<IPacketsReceiver> pListener(m_Provider.AcceptPackets(nullptr, nullptr, &iPort, false, &parser));
  ASSERT_TRUE(pListener);
  // A port has one packet listener at a time; a second request gets null and leaves the first
  // working, as the next record shows.
  EXPECT_EQ(m_Provider.AcceptPackets(nullptr, nullptr, &iPort, false, &parser), nullptr);
  EXPECT_TRUE(Record(24, In(12655, 5000), "ping"));
  EXPECT_TRUE(Record(24, In(12656, 5000), "nobody"));
  EXPECT_EQ(parser.m_vPackets, std::vector<std::string>{"USB:5000 ping"});
  CStickyPtr<IPacketsSender> pReply(pListener->CreatePacketsSender());
  EXPECT_FALSE(pReply->IsReadyToSend());
  EXPECT_EQ(pReply->Send("x", 1, nullptr, nullptr), 0);  // no target yet
  EXPECT_TRUE(m_Sender.m_vSent.empty());
  EXPECT_TRUE(pReply->SetTarget("USB", false, false, 5000));
  EXPECT_EQ(pReply->Send("pong", 4, nullptr, nullptr), 4);
  // The reply leaves from the listener's port 12655, because the sender was created from that
  // listener.
  EXPECT_EQ(m_Sender.m_vSent, (std::vector<SSent>{{24, In(5000, 12655), "pong"}}));

  int iAny = 0;
  CStickyPtr<IPacketsReceiver> pFirst(m_Provider.AcceptPackets(nullptr, nullptr, &iAny, false, &parser));
  EXPECT_EQ(iAny, 4097);
  // The call wrote 4097 into iAny, so it must go back to 0 to ask for a free number again instead
  // of that port.
  iAny = 0;
  CStickyPtr<IPacketsReceiver> pSecond(m_Provider.AcceptPackets(nullptr, nullptr, &iAny, false, &parser));
  EXPECT_EQ(iAny, 4098);
  CStickyPtr<IPacketsSender> pOwn(m_Provider.CreatePacketsSender());
  // Packet listeners, packet senders and connections without a given port draw on the same kind of
  // running number, here the third after 4097 and 4098.
  EXPECT_EQ(pOwn->GetLocalPortNumber(), 4099);
  // A listener that goes frees its port.
  pListener->Disconnect();
  EXPECT_TRUE(Record(24, In(12655, 5000), "late"));
  EXPECT_EQ(parser.m_vPackets.size(), 1u);
  CStickyPtr<IPacketsReceiver> pAgain(m_Provider.AcceptPackets(nullptr, nullptr, &iPort, false, &parser));
  EXPECT_TRUE(pAgain);
}

TEST_F(USBNetworkEmulation, NumbersWrapPastThoseInUseAndADisconnectionClosesAll) {
  // Session numbers in use are skipped after the wrap.
  std::vector<CStickyPtr<IInternetConnection>> vOpen;
  for (int i = 0; i < 3; ++i) {
    vOpen.emplace_back(m_Provider.CreateConnectionObject());
    ASSERT_TRUE(vOpen.back()->Connect("h", false, 90, &m_Manager));
  }
  EXPECT_EQ(vOpen[2]->GetLocalPort(), 4099);
  // Counting on from 4100, i reaches 65535, and i = 65536 stands for number 1 after the wrap. The
  // last value, 65535 + 4097, would fall on 4097, which is still held, so that round proves the
  // skip.
  for (int i = 4100; i <= 65535 + 4097; ++i) {
    CStickyPtr<IInternetConnection> p(m_Provider.CreateConnectionObject());
    ASSERT_TRUE(p->Connect("h", false, 91, &m_Manager));
    const int iOwn = p->GetLocalPort();
    // 0 is never a valid session number; the host's open with 0 is refused for the same reason.
    ASSERT_GE(iOwn, 1);
    ASSERT_LE(iOwn, 65535);
    ASSERT_FALSE(iOwn >= 4097 && iOwn <= 4099) << i;
    // Refused at once: its number is free again.
    ASSERT_TRUE(Record(27, In(iOwn, 91)));
  }
  EXPECT_TRUE(Record(25, In(12654, 7)));
  m_Manager.m_vEvents.clear();
  m_Provider.HandleDeviceDisconnection();
  EXPECT_EQ(m_Provider.CountConnections(), 0u);
  // Connections still waiting for an answer get a closing event here too, unlike after a refusal
  // by 27.
  EXPECT_EQ(m_Manager.m_vEvents.size(), 4u);  // three of the unit's and the host's
  // The listener on 12654 outlives the disconnection, so the host can open again without a new
  // AcceptConnections.
  EXPECT_TRUE(Record(25, In(12654, 7)));
  EXPECT_EQ(m_Provider.CountConnections(), 1u);
}

}  // namespace
