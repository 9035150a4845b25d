// The network time client while replies arrive on a polling thread and the
// main thread adds and drops an address and repeats the queries: every
// request is taken at most once, and only with the server's time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/core/recording_xml_logger.h"
#include "support/test_tools.h"
#include "support/transport/earth_time_test_support.h"
#include "transport/EarthTime.h"

namespace {

using namespace vrxtest;

const char* const kServer = "192.0.2.10";
const uint32_t kUnixNow = 1797559200u;

TEST(EarthTimeThreads, RepliesOnAPollingThreadWhileAddressesComeAndGoAndQueriesRepeat) {
  CHandFedProvider provider;
  CRecordingTimeProbes probes;
  CRecordingXMLLogger logger;
  CStickyPtr<CEarthTime> pEarth(new AutoDeleteThreadObjectImpl<CEarthTime>());
  pEarth->SetXMLLogger(&logger);
  pEarth->SetGlobalTimeProbe(&probes);
  pEarth->SetTimestampSyncProbe(&probes);
  pEarth->SetTimeServer(kServer);
  pEarth->HandleNewNetworkAddress(&provider, L"eth0", NIT_Ethernet, 1, "10.1.0.2");

  // The server answers every request it has seen, again and again.
  std::atomic<bool> bStop{false};
  std::atomic<int> iDelivered{0};
  std::thread poller([&] {
    while (!bStop.load()) {
      for (CHandFedReceiver* p : provider.Receivers()) {
        const std::vector<std::string> vSent = p->Sent();
        if (vSent.empty()) continue;
        p->Deliver(&provider, kServer, 123,
                   SntpReplyTo(vSent.back(), NtpTimeOfUnix(kUnixNow), NtpTimeOfUnix(kUnixNow)));
        ++iDelivered;
      }
    }
  });

  for (int i = 0; i < 200; ++i) {
    pEarth->HandleNewNetworkAddress(&provider, L"wlan0", NIT_WiFi, 2, "10.2.0.3");
    pEarth->ResendTimeQueries();
    uint64_t ullServer = 0;
    long long llLocal = 0;
    if (pEarth->GetTimeSync(ullServer, llLocal)) {
      EXPECT_EQ(ullServer, CEarthTime::GetServerMidpointTime(NtpTimeOfUnix(kUnixNow),
                                                             NtpTimeOfUnix(kUnixNow)));
    }
    pEarth->HandleNetworkAddressLoss(&provider, L"wlan0", NIT_WiFi, 2, "10.2.0.3");
  }
  // Once more after the last request, so that something is surely answered.
  const int iSeen = iDelivered.load();
  EXPECT_TRUE(WaitUntil([&] { return iDelivered.load() > iSeen + 1 && probes.Count() > 0; }));
  bStop = true;
  poller.join();

  size_t uRequests = 0;
  for (CHandFedReceiver* p : provider.Receivers()) uRequests += p->Sent().size();
  const std::vector<uint32_t> vTimes = probes.GlobalTimes();
  EXPECT_LE(vTimes.size(), uRequests);
  for (uint32_t u : vTimes) EXPECT_EQ(u, kUnixNow);
  EXPECT_EQ(probes.Syncs().size(), vTimes.size());
  // Every dropped address closed its receiver; eth0's stays open.
  std::vector<CHandFedReceiver*> vReceivers = provider.Receivers();
  ASSERT_EQ(vReceivers.size(), 201u);
  for (size_t i = 1; i < vReceivers.size(); ++i) EXPECT_EQ(vReceivers[i]->Disconnects(), 1);
  EXPECT_EQ(vReceivers[0]->Disconnects(), 0);

  pEarth->Disconnect();
  pEarth.Reset();
}

}  // namespace
