// A context's connection seen from other threads while the reading thread
// puts a TLS session under it: GetConnection, IsOwnConnection and the
// security text see either the raw connection or the session, never a mix
// and never nothing, and counted references stay valid.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/messaging/connection_test_support.h"

namespace {

TEST(ConnectionContextThreads, LayerSwitchIsSeenWholeByOtherThreads) {
  for (int iRound = 0; iRound < 20; ++iRound) {
    vrxtest::SContextRig rig;
    vrxtest::CFakeSecureFactory factory;
    rig.hub.m_pFactory = &factory;
    std::atomic<bool> bDone(false);
    std::atomic<int> iBad(0);
    std::thread observer([&] {
      while (!bDone.load()) {
        CStickyScope scope;
        IInternetConnection* pCurrent = rig.pContext->GetConnection(scope);
        if (!pCurrent) ++iBad;
        if (!rig.pContext->IsOwnConnection(rig.pConnection)) ++iBad;
        std::wstring wsSecurity;
        rig.pContext->GetConnectionSecurity(wsSecurity);
        if (wsSecurity != L"None" && wsSecurity != L"TLS 1.0 with AES-256") ++iBad;
        rig.pContext->GetCurrentWriteQueueLength();
      }
    });
    const std::string sMessage = vrxtest::Message("<vrx:CaptureDeviceEvent/>");
    EXPECT_TRUE(rig.Step(std::string(1, '\x16') + sMessage));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(rig.Step(sMessage));
    bDone = true;
    observer.join();
    EXPECT_EQ(iBad.load(), 0);
    EXPECT_EQ(rig.hub.m_vRecords.size(), 21u);
    CStickyScope scope;
    EXPECT_EQ(rig.pContext->GetConnection(scope), factory.m_pLastTLS);
  }
}

}  // namespace
