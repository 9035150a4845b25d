// The hub's active-connections count reaches the connectivity on a
// connection thread while the main thread ends it (Terminate1: disconnect
// everything, then release): the reference connection is replaced and
// dropped from both threads without a race, and nothing is left held.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "messaging/hub/ApplicationConnectivity.h"
#include "support/messaging/hub_test_support.h"
#include "support/transport/socket_test_support.h"

namespace {

TEST(ApplicationConnectivityMT, CountsWhileTheMainThreadTerminates) {
  vrxtest::CPlainSocketsProvider provider;
  vrxtest::CHubTestClock clock;
  for (int iRound = 0; iRound < 3; ++iRound) {
    SCOPED_TRACE(iRound);
    vrxtest::CTestHubInstance hub(&clock);
    int iServerPort = 0;
    const int iListener = vrxtest::ListenRaw(iServerPort);
    ASSERT_GE(iListener, 0);
    SApplicationConnectionParams params;
    params.m_eConnectionType = CT_NO_CONNECTION;
    params.m_bReferenceConnectionEnabled = true;
    params.m_wsReferenceServerAddress = L"127.0.0.1";
    params.m_iReferenceServerPort = iServerPort;
    {
      CApplicationConnectivity connectivity;
      connectivity.m_pConnectionParams = &params;
      connectivity.m_pNetworkProvider = &provider;
      connectivity.SetProtocolManagement(hub.Get());
      ASSERT_EQ(connectivity.ApplyConnectionParameters(), CApplicationConnectivity::ACR_NO_CONNECTION);
      ASSERT_NE(connectivity.GetReferenceConnection(), nullptr);

      std::atomic<bool> bStop{false};
      std::atomic<int> iCalls{0};
      std::thread counter([&] {
        // Nothing active, then two: start and drop the test again and again.
        for (int i = 0; !bStop.load() || i < 50; ++i) {
          connectivity.HandleActiveConnectionsCount((i % 2) ? 0 : 2);
          iCalls.fetch_add(1);
          if (i > 4000) break;
        }
      });
      while (iCalls.load() < 20) std::this_thread::yield();
      connectivity.DisconnectEverything();
      connectivity.ReleaseResources();
      bStop.store(true);
      counter.join();
      // A test the counter started during the release was ended at once.
      EXPECT_EQ(connectivity.GetReferenceConnection(), nullptr);
    }
    close(iListener);
  }
}

}  // namespace
