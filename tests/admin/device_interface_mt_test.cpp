// Device answers against connection ends: while curl's connections to the
// proxy (read on the hub's input threads) get their answer and close, a
// second thread keeps delivering "Web Content" for them; every browser gets
// exactly its page, and the late pieces for a gone connection are dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "admin/DeviceInterfaceWebExtension.h"
#include "support/messaging/hub_test_support.h"
#include "support/test_tools.h"
#include "support/web/web_front_rig.h"
#include "web/http/WebExtensionsSet.h"

namespace {

constexpr int UNIT_DEVICE = 12;

TEST(DeviceInterfaceThreads, AnswersRaceConnectionEnds) {
  vrxtest::CWebFrontRig rig(nullptr, 2);
  ASSERT_TRUE(rig.Started());
  CStickyPtr<CDeviceInterfaceWebExtension> pProxy(new AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>());
  rig.Services().GetExtensions()->RegisterExtension(pProxy.Get());
  pProxy->SetProtocolManagement(rig.Hub());
  ASSERT_GE(rig.Hub()->RegisterMonitorHandler(pProxy.Get()), 0);
  rig.AddUser(L"admin", L"adminpw");
  CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(UNIT_DEVICE, L"Unit"));
  pDevice->m_Config.m_vWebInterfaces.push_back({L"Open", DAL_PASSIVE});
  rig.Hub()->RegisterCaptureDeviceHandler(pDevice.Get());

  const std::string sPage = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npage";
  for (int iRound = 0; iRound < 8; ++iRound) {
    const size_t nAsked = pDevice->Commands().size();
    std::string sOut;
    std::thread browser([&] {
      (void)vrxtest::RunTool({"/usr/bin/curl", "-sS", "--max-time", "30", "--basic", "-u", "admin:adminpw",
                              rig.Url("/DeviceInterface/12/1/x")},
                             &sOut);
    });
    // This browser's request: a "Continue" for the last round's connection
    // can still come in between.
    uint32_t dwToken = 0;
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] {
          const auto vCommands = pDevice->Commands();
          for (size_t i = nAsked; i < vCommands.size(); ++i)
            if (vCommands[i].m_eType == SCaptureDeviceCommand::CMD_WEB_SERVICE_GET) {
              dwToken = static_cast<uint32_t>(vCommands[i].m_iReceiveToken);
              return true;
            }
          return false;
        },
        60));
    // The page in pieces, then more for a connection that is going.
    std::atomic<bool> bDone{false};
    std::thread answers([&] {
      for (size_t n = 0; n < sPage.size(); n += 7) {
        const std::string sPiece = sPage.substr(n, 7);
        pProxy->HandleWebContent(UNIT_DEVICE, dwToken, sPiece.data(), static_cast<int>(sPiece.size()));
      }
      while (!bDone.load()) pProxy->HandleWebContent(UNIT_DEVICE, dwToken, "late", 4);
    });
    browser.join();
    bDone.store(true);
    answers.join();
    EXPECT_EQ(sOut.substr(0, 4), "page") << iRound;
  }
  rig.Hub()->UnregisterCaptureDevices();
  pProxy->ReleaseResources();
}

}  // namespace
