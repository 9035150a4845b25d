// The GATT server's client: the attribute table and its faults as a table
// of PDUs and answers, indications sized by the MTU, one outstanding per
// confirmation, the full output ring, and the two listeners (PSM 31, CID 4)
// on the controller model's sockets.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/bluetooth/AttRequest.h"
#include "control/bluetooth/AttServer.h"
#include "control/bluetooth/BluetoothStack.h"
#include "control/bluetooth/l2cap_rig.h"
#include "control/bluetooth/rfcomm_rig.h"
#include "support/core/scoped_test_logger.h"
#include "support/test_tools.h"

namespace {

// Hexadecimal PDU strings drive one attribute request, and the replies read from the peer end of
// its socket are compared with the expected hex. SAttRig calls the request directly on the test's
// thread, so its answers already lie in the socket when Take drains it without waiting. An
// indication holds back the next one until the test puts 1E, so the order of Put and Take is part
// of each expectation. The last test goes through the stack's two listeners instead, where other
// threads answer and the client has to poll.
std::vector<unsigned char> AttBytes(const std::string& sHex) { return vrxtest::HexBytes(sHex); }
std::string AttHex(const unsigned char* p, size_t n) { return vrxtest::UpperHex(p, n); }

// Counts what the transport says of each block.
class CDoneHandler final : public IDataTransportHandler {
 public:
  // The handler lives on the test's stack, so the counts are fixed: Release never reports zero and
  // nothing tries to delete it.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool HandleTransportDone(const void*, int iSize, int iCode) override {
    m_vDone.emplace_back(iSize, iCode);
    return true;
  }
  // Size and code of each report, in call order; tests index it by the order of their Send calls.
  std::vector<std::pair<int, int>> m_vDone;
};

// A request on one end of a sequential-packet pair; the test is the client
// on the other end. PDUs are handed over directly, as the multiplexer would.
struct SAttRig {
  // bConversation false: no manager reads the input ring.
  explicit SAttRig(bool bEcho = false, const std::string& sName = "VRX unit", bool bConversation = true) : manager(bEcho) {
    // Name and manager are in the store before the request is built and accepted, because the
    // opening of the conversation is reported to that manager.
    store.m_sName = sName;
    store.m_pManager = bConversation ? &manager : nullptr;
    int afd[2];
    // Sequential packets keep PDU boundaries, so one recv is one PDU. On failure client stays -1
    // and request stays empty, and the destructor copes with both.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, afd) != 0) return;
    client = afd[1];
    request.Reset(new AutoDeleteThreadObjectImpl<BT::CBTAttRequest>(&store, afd[0], "11:22:33:44:55:66", nullptr));
    request->Accept();
  }
  ~SAttRig() {
    // The request ends its conversation while the client's end is still open; the client's
    // descriptor belongs to the rig and is closed here.
    if (request) request->Disconnect();
    if (client >= 0) close(client);
  }
  // Runs the request on the calling thread and returns once the PDU is handled. Blanks in the
  // string only group digits.
  void Put(const std::string& sHex) {
    const std::vector<unsigned char> v = AttBytes(sHex);
    request->HandlePDU(v.data(), static_cast<int>(v.size()));
  }
  // Every PDU the client has received, blank-separated.
  std::string Take() {
    std::string s;
    unsigned char ab[1024];
    for (;;) {
      // Without waiting: an empty result means that nothing was sent, which several tests rely on
      // to show that an indication is being held back.
      const ssize_t n = recv(client, ab, sizeof(ab), MSG_DONTWAIT);
      if (n <= 0) break;
      s += (s.empty() ? "" : " ") + AttHex(ab, static_cast<size_t>(n));
    }
    return s;
  }
  // Members are destroyed in reverse order, so the request goes before the manager and the store
  // it points to. Keep the store and the manager declared ahead of it.
  vrxtest::CFixedAttStore store;
  vrxtest::CRFCommRecordingManager manager;
  CStickyPtr<BT::CBTAttRequest> request;
  int client = -1;
};

std::string Pattern(int n, int iFrom = 0) {
  std::string s;
  // The letters repeat every 26 and iFrom continues the cycle: Pattern(20, 30) equals bytes 20 to
  // 39 of Pattern(100, 10), so a slice of a message can be checked on its own.
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (iFrom + i) % 26));
  return s;
}
std::string PatternHex(int n, int iFrom = 0) {
  const std::string s = Pattern(n, iFrom);
  return AttHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// One conversation: the requests are put in order and sAnswers is all their replies run together.
// Blanks there are for the eye and may even split a byte.
struct SAttCase {
  const char* szWhat;
  std::vector<std::string> vRequests;
  std::string sAnswers;
};

TEST(AttServer, AnswersTheAttributeTable) {
  // Numbers are least significant byte first. In the first row, 10 0100 FFFF 0028 asks for groups
  // of type 0x2800 from handle 1; 11 06 0100 0300 0018 answers with 6-byte entries, handles 1 to
  // 3, service 0x1800. The next request starts at 4, and the one from 0x000B gets error 0A. An
  // error reply is 01, the request's opcode, the handle and the code.
  const std::vector<SAttCase> vCases = {
      {"primary services one by one", {"10 0100 FFFF 0028", "10 0400 FFFF 0028", "10 0700 FFFF 0028", "10 0B00 FFFF 0028"},
       "110601000300001 8 110604000600011 8 11060700 0A000111 01100B000A"},
      {"find by type value: the pipe's service", {"06 0100 FFFF 0028 0111", "06 0800 FFFF 0028 0111"}, "0707000A00 0106 08000A"},
      {"characteristics; none from 0x0009", {"08 0100 FFFF 0328", "08 0300 FFFF 0328", "08 0600 FFFF 0328", "08 0900 FFFF 0328"},
       "0907 0200 0A 0300 002A 0907 0500 20 0600 052A 0907 0800 2A 0900 ABFE 0108 0900 0A"},
      {"find information: Service Changed first, nothing before it", {"04 0100 0500", "04 0700 FFFF", "04 0A00 0A00"},
       "01040100 0A 050109 00ABFE 05010A000229"},
      {"the name by handle and by type", {"0A 0300", "08 0100 FFFF 002A"}, "0B" + AttHex(reinterpret_cast<const unsigned char*>("VRX unit"), 8) +
       " 090A0300" + AttHex(reinterpret_cast<const unsigned char*>("VRX unit"), 8)},
      {"the configuration written and read back; 3 bytes refused", {"12 0A00 0100", "0A 0A00", "12 0A00 010000"},
       "13 0B0100 01120A000D"},
      {"prepared writes elsewhere than the pipe: as writes", {"16 0A00 0000 0200", "0A 0A00", "16 0300 0000 41", "16 2000 0000 41"},
       "13 0B0200 0116030003 011620000A"},
      {"reads of other handles refused", {"0A 0900", "0A 0B00"}, "010A09000A 010A0B000A"},
      {"writes to the name and to no attribute", {"12 0300 41", "12 2000 41"}, "011203000 3 011220000A"},
      {"a write command is not supported", {"52 0900 41"}, "01520000 06"},
      {"exchange MTU: below 23, 185, 517 (kept to 512)", {"02 0A00", "02 B900", "02 0502"}, "031700 03B900 030002"},
      {"wrong lengths are only logged", {"02 17", "04 0100", "0A 03", "18", "10 0100 FFFF"}, ""},
      {"a client's error response is not answered", {"01 0A 0300 0A"}, ""},
  };
  for (const SAttCase& c : vCases) {
    // A new rig for each row, so an MTU or a configuration written by one row can't change the
    // answers of the next.
    SAttRig rig;
    for (const std::string& s : c.vRequests) rig.Put(s);
    // Both sides are reduced to upper-case hex without blanks, so the bytes and their order are
    // compared, not where one packet ends.
    EXPECT_EQ(AttHex(AttBytes(c.sAnswers).data(), AttBytes(c.sAnswers).size()), [&] {
      std::string s;
      for (char ch : rig.Take())
        if (ch != ' ') s += ch;
      return s;
    }()) << c.szWhat;
  }
}

TEST(AttServer, ANameLongerThanOneAnswerIsCutToTheMTU) {
  const std::string sName = Pattern(40);
  SAttRig rig(false, sName);
  rig.Put("0A 0300");
  // At the initial MTU of 23 a read answer has one opcode byte, which leaves 22 for the name.
  EXPECT_EQ("0B" + PatternHex(22), rig.Take());
  rig.Put("08 0100 FFFF 002A");
  // Reading by type also spends a length byte and a two-byte handle: 23 - 4 = 19 characters. The
  // length 0x15 is 21, handle plus text.
  EXPECT_EQ("09150300" + PatternHex(19), rig.Take());
  rig.Put("02 3000");  // MTU 48: the whole name fits
  (void)rig.Take();
  rig.Put("0A 0300");
  EXPECT_EQ("0B" + PatternHex(40), rig.Take());
}

// An indication spends three bytes on opcode and handle, so a chunk is at most the MTU less 3: 23
// gives 20, 185 gives 182, and 517, kept to 512, gives 509.
TEST(AttServer, IndicationsAreSizedByTheMTUAndLeaveOneAtATime) {
  struct SMTUCase {
    const char* szExchange;
    int iChunk;
  };
  for (const SMTUCase& c : {SMTUCase{"", 20}, SMTUCase{"02 B900", 182}, SMTUCase{"02 0502", 509}}) {
    SAttRig rig;
    if (*c.szExchange) rig.Put(c.szExchange);
    (void)rig.Take();
    const std::string sData = Pattern(1200);
    // Send takes the whole message at once, though only its first chunk can leave before a
    // confirmation.
    EXPECT_EQ(1200, rig.request->Send(sData.data(), static_cast<int>(sData.size()), nullptr));
    std::string sGot;
    // The hex has two digits a byte, hence 2400 for 1200 bytes. A round that receives nothing
    // fails the 1D0900 check and ends the test, so the loop can't spin.
    for (int i = 0; i < 1200 && sGot.size() < 2400; ++i) {
      const std::string s = rig.Take();
      // Take puts a blank between PDUs, so a blank here would mean a second indication left
      // unconfirmed.
      ASSERT_EQ(std::string::npos, s.find(' ')) << "one indication outstanding";
      ASSERT_EQ("1D0900", s.substr(0, 6));
      EXPECT_LE(s.size() - 6, static_cast<size_t>(2 * c.iChunk));
      sGot += s.substr(6);
      rig.Put("1E");
    }
    EXPECT_EQ(PatternHex(1200), sGot) << c.iChunk;
    EXPECT_EQ("", rig.Take());
  }
}

TEST(AttServer, AMessageQueuedWhileAnIndicationIsOutWaitsForTheConfirmation) {
  SAttRig rig;
  const std::string sFirst = Pattern(10);
  const std::string sSecond = Pattern(100, 10);
  EXPECT_EQ(10, rig.request->Send(sFirst.data(), 10, nullptr));
  EXPECT_EQ("1D0900" + PatternHex(10), rig.Take());
  EXPECT_EQ(100, rig.request->Send(sSecond.data(), 100, nullptr));
  EXPECT_EQ("", rig.Take());
  // Bytes of an unconfirmed indication still count as queued: the ten already sent plus the
  // hundred waiting make 110.
  EXPECT_EQ(100, rig.request->GetCurrentWriteQueueLength() - 10);
  for (int i = 0; i < 5; ++i) {
    rig.Put("1E");
    // Round i carries 20 bytes from offset 10 + 20 * i of the cycle, so five confirmations bring
    // out the hundred bytes in order.
    EXPECT_EQ("1D0900" + PatternHex(20, 10 + 20 * i), rig.Take()) << i;
  }
  rig.Put("1E");
  EXPECT_EQ("", rig.Take());
  EXPECT_EQ(0, rig.request->GetCurrentWriteQueueLength());
}

TEST(AttServer, PipeWritesReachTheConversation) {
  SAttRig rig(true);
  // A write: the conversation reads it at once (the echo comes back as an
  // indication, before the write's answer).
  rig.Put("12 0900 " + PatternHex(5));
  EXPECT_EQ("1D0900" + PatternHex(5) + " 13", rig.Take());
  // Confirms the echo; otherwise the echo expected further down would stay queued behind it.
  rig.Put("1E");
  // A prepared write is in the input ring at once; the execute (flags 0)
  // reports it.
  rig.Put("16 0900 0000 " + PatternHex(4));
  EXPECT_EQ("1709000000" + PatternHex(4), rig.Take());
  // The conversation hasn't been told of these four bytes yet, so they are still unread.
  EXPECT_EQ(4, rig.request->GetAvailableReadQueueLength());
  rig.Put("18 00");
  // Here the answer 19 precedes the echo, the reverse of a plain write.
  EXPECT_EQ("19 1D0900" + PatternHex(4), rig.Take());
  EXPECT_EQ(0, rig.request->GetAvailableReadQueueLength());
  // An empty write delivers nothing and is answered.
  rig.Put("12 0900");
  // The last echo is still unconfirmed, yet the answer arrives: only indications wait for a
  // confirmation.
  EXPECT_EQ("13", rig.Take());
}

// With no manager to read it, the input ring keeps the first 300 bytes. A second 300 doesn't fit
// and gets error 11 with nothing stored, so the length stays 300. The MTU is raised first so that
// such long writes fit in one PDU.
TEST(AttServer, AFullInputRingRefusesTheWholeWrite) {
  SAttRig rig(false, "VRX unit", false);
  rig.Put("02 0502");
  (void)rig.Take();
  rig.Put("12 0900 " + PatternHex(300));
  EXPECT_EQ("13", rig.Take());
  rig.Put("12 0900 " + PatternHex(300));
  EXPECT_EQ("0112090011", rig.Take());
  EXPECT_EQ(300, rig.request->GetAvailableReadQueueLength());
  rig.Put("16 0900 0000 " + PatternHex(300));
  EXPECT_EQ("0116090011", rig.Take());
}

TEST(AttServer, AFullOutputRingRefusesTheBlockAndLogsOnce) {
  vrxtest::CScopedTestLogger log;
  SAttRig rig;
  CDoneHandler done;
  // Leaves exactly ten bytes free. The client confirms nothing, so no space comes back during the
  // test.
  const std::vector<char> vBig(BT::CBTAttRequest::kOutputSize - 10, 'x');
  EXPECT_EQ(static_cast<int>(vBig.size()), rig.request->Send(vBig.data(), static_cast<int>(vBig.size()), &done));
  EXPECT_EQ(10, rig.request->GetAvailableWriteQueueLength());
  const std::string s = Pattern(100);
  EXPECT_EQ(0, rig.request->Send(s.data(), 100, &done));
  EXPECT_EQ(0, rig.request->Send(s.data(), 100, &done));
  // A refusal leaves the ring as it was: a block of exactly the remaining size is still accepted.
  EXPECT_EQ(10, rig.request->Send(s.data(), 10, &done));
  // Four reports without one confirmation: a block is reported when it is queued or refused, not
  // when the client has it.
  ASSERT_EQ(4u, done.m_vDone.size());
  EXPECT_EQ(std::make_pair(static_cast<int>(vBig.size()), 0), done.m_vDone[0]);
  EXPECT_EQ(std::make_pair(0, -789), done.m_vDone[1]);
  EXPECT_EQ(std::make_pair(0, -789), done.m_vDone[2]);
  EXPECT_EQ(std::make_pair(10, 0), done.m_vDone[3]);
  EXPECT_EQ(1, log.Count(IBaseLogger::Warning, "Attribute output buffer is full"));
}

TEST(AttServer, TheConversationIsToldOfTheStartAndTheEnd) {
  SAttRig rig;
  rig.request->HandleError();
  const std::vector<vrxtest::SRFCommReport> v = rig.manager.Reports();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(IConnectionProtocolManagement::ExtentOpened, v[0].iExtent);
  EXPECT_EQ(IConnectionProtocolManagement::ExtentClosed, v[1].iExtent);
  EXPECT_EQ("11:22:33:44:55:66", v[0].sRemote);
  EXPECT_EQ(1, v[0].iRemotePort);
  EXPECT_EQ("00:1A:7D:DA:71:13", v[0].sLocal);
  EXPECT_EQ(IConnection::ConnectionDisconnected, rig.request->GetConnectionStatus());
  // A finished conversation gives -1, unlike the 0 of a full ring, so a sender can tell when
  // trying again is pointless.
  EXPECT_EQ(-1, rig.request->Send("x", 1, nullptr));
}

// ---- The listeners on the model's sockets ------------------------------------------------------

int ConnectAtt(const std::string& sName) {
  // Bluetooth socket addresses are least significant byte first; this is 11:22:33:44:55:66.
  const unsigned char abPeer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  return vrxtest::ConnectL2CAP(sName, abPeer);
}

// Sends one PDU and returns the first one that comes back. The failure words can't equal any hex,
// so they show up in the caller's comparison. A second reply stays in the socket for the next
// call.
std::string AttExchange(int fd, const std::string& sRequest) {
  const std::vector<unsigned char> v = AttBytes(sRequest);
  if (send(fd, v.data(), v.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(v.size())) return "send failed";
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, 20000) <= 0) return "nothing";
  unsigned char ab[600];
  const ssize_t n = recv(fd, ab, sizeof(ab), 0);
  return n <= 0 ? "closed" : AttHex(ab, static_cast<size_t>(n));
}

TEST(AttServer, BothTransportsServeTheTableAndTheStartUpsNameAndManager) {
  vrxtest::CBTControllerRig model(btsock::ModelFolder(), R"({"adapters": [{"id": 0, "address": "00:1A:7D:DA:71:13", "up": true}]})");
  ASSERT_TRUE(model.IsReady());
  BT::CStack stack;
  vrxtest::CRFCommServedListener listener;
  vrxtest::CRFCommRecordingManager manager(true);
  CBTLocalDevice* pDevice = stack.CreateLocalDevice();
  ASSERT_TRUE(pDevice->Open(0));
  BT::IAttServer* pServer = stack.CreateAttServer(pDevice, listener.Get());
  // The test gives up its own reference right after creating the server, which goes on serving
  // without it.
  pDevice->Release();
  ASSERT_NE(nullptr, pServer);
  // Set after the server exists but before any client connects; both listeners must then serve
  // this name and report to this manager.
  pServer->SetDeviceName("Unit A");
  pServer->SetConnectionManagement(&manager);
  for (const char* szName : {"l2cap-psm-31", "l2cap-cid-4"}) {
    const int fd = ConnectAtt(szName);
    ASSERT_GE(fd, 0) << szName;
    EXPECT_EQ("0B" + AttHex(reinterpret_cast<const unsigned char*>("Unit A"), 6), AttExchange(fd, "0A 0300")) << szName;
    // The echo of a pipe write comes back as an indication first.
    EXPECT_EQ("1D0900" + PatternHex(3), AttExchange(fd, "12 0900 " + PatternHex(3))) << szName;
    close(fd);
  }
  // One closing for each transport. They are reported from another thread after close, hence the
  // wait before the reports are read.
  ASSERT_TRUE(manager.WaitFor(IConnectionProtocolManagement::ExtentClosed, 2));
  EXPECT_EQ("00:1A:7D:DA:71:13", manager.Reports()[0].sLocal);
  pServer->Disconnect();
  // After Disconnect the PSM no longer accepts, and a failed connection gives a negative
  // descriptor.
  EXPECT_LT(ConnectAtt("l2cap-psm-31"), 0);
  pServer->Release();
}

}  // namespace
