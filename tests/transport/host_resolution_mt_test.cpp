// The resolver asked by its owner on one thread while a polling thread runs
// the socket multiplexer and takes the answers of a name server on
// loopback: each name's answer reaches the owner's next call and its
// handler, and nothing of one name leaks into the next.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/UnitPaths.h"
#include "support/test_tools.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "support/transport/dns_test_support.h"

namespace {

using namespace vrxtest;

// The number in the first label ("host17.test.lan" gives 17), -1 if none.
int HostNumber(const std::string& sQuestion) {
  if (sQuestion.size() < 6 || sQuestion.compare(1, 4, "host") != 0) return -1;
  size_t uLength = static_cast<unsigned char>(sQuestion[0]);
  if (uLength < 5 || uLength + 1 > sQuestion.size()) return -1;
  return std::stoi(sQuestion.substr(5, uLength - 4));
}

class CCountingHandler : public IAddressResolutionHandler {
 public:
  // Lives in the test's scope: the resolver's references change nothing.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void HandleAddressResolved(const char* szAddress, const in_addr*) override {
    m_sLast = szAddress ? szAddress : "";
    m_iCalls.fetch_add(1);
  }
  std::atomic<int> m_iCalls{0};
  std::string m_sLast;  // read only after m_iCalls changed
};

TEST(HostResolutionThreads, AnswersTakenOnThePollingThreadReachTheOwner) {
  CLoopbackUdp server("127.0.0.3");
  ASSERT_TRUE(server.IsBound());
  const std::string sResolvConf = mu::UnitPath(std::string("/etc/resolv.conf"));
  mkdir(mu::UnitPath(std::string("/etc")).c_str(), 0755);
  ASSERT_TRUE(WriteFile(sResolvConf, "nameserver 127.0.0.3\n"));

  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  std::atomic<bool> bStop{false};
  std::thread poller([&] {
    while (!bStop.load()) listener.Wait(5);
  });
  // Answers every query with 10.0.<n>.1 for "host<n>...".
  std::thread nameServer([&] {
    while (!bStop.load()) {
      std::string sQuery;
      int iFrom = 0;
      if (!server.Receive(sQuery, iFrom, 5)) continue;
      const std::string sQuestion = QueryQuestion(sQuery);
      int iHost = HostNumber(sQuestion);
      if (iHost < 0) continue;
      std::string sAddress = "10.0." + std::to_string(iHost) + ".1";
      server.SendTo("127.0.0.1", iFrom,
                    DnsHeader(QueryId(sQuery), 0x8180, 1, 1) + sQuestion +
                        DnsRecord(DnsPointer(12), 1, 1, AddressBytes(sAddress.c_str())));
    }
  });

  CHostAddressResolution* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
  CStickyScope keep(pResolver);
  pResolver->SetProvider(&provider);
  pResolver->SetServerPorts(server.Port(), 137);
  pResolver->SetLocalAddress("127.0.0.1");  // the query socket listens on loopback only
  // A handler may still be running on the polling thread when the owner's
  // next call already finds the answer: each lives until the poller stops.
  std::vector<CCountingHandler> vHandlers(40);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string sName = "host" + std::to_string(i) + ".test.lan";
    const std::string sExpected = "10.0." + std::to_string(i) + ".1";
    CCountingHandler& handler = vHandlers[static_cast<size_t>(i)];
    in_addr address;
    address.s_addr = 0;
    ASSERT_FALSE(pResolver->Resolve(sName.c_str(), 80, &address, &handler));
    // The owner keeps asking (with its handler) while the answer comes in.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool bKnown = false;
    while (!bKnown && std::chrono::steady_clock::now() < tEnd) {
      bKnown = pResolver->Resolve(sName.c_str(), 80, &address, &handler);
      pResolver->GetState();
      std::this_thread::yield();
    }
    ASSERT_TRUE(bKnown);
    EXPECT_EQ(Dotted(address), sExpected);
    EXPECT_EQ(pResolver->GetResolvedAddressText(), sExpected);
  }

  bStop.store(true);
  poller.join();
  nameServer.join();
  // Each handler heard of its own name's answer, once at most (none when the
  // owner's call found the answer first and dropped the handler).
  for (int i = 0; i < 40; ++i) {
    const CCountingHandler& handler = vHandlers[static_cast<size_t>(i)];
    EXPECT_LE(handler.m_iCalls.load(), 1) << i;
    if (handler.m_iCalls.load() == 1) {
      EXPECT_EQ(handler.m_sLast, "10.0." + std::to_string(i) + ".1") << i;
    }
  }
  keep.Assign(nullptr);
  unlink(sResolvConf.c_str());
}

}  // namespace
