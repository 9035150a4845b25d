// The running mediaunit serves its own "Storage-Management" interface under
// "/DeviceInterface/": a user added on the administration pages (the
// Administrative level every listed user has by default) gets the storage
// pages through curl with HTTP authentication, unchanged (the unit's own
// answer carries no sandbox policy); without a user the browser is asked to
// authenticate; targets that name no device or would wrap past 2^31-1 are
// not taken. A remote device (the python3 web device peer) gets its 1 MiB
// page through in 1000-byte "Web Content" writes paced by "Continue":
// byte for byte (sha256sum), with the sandbox policy; a HEAD gets the
// header alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e/admin_client.h"
#include "support/e2e/device_peer_run.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

const char kAddUserSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('keeper', 'k33per')))\n";

// curl's status line of the last answer, a blank, and the body.
std::string Fetch(int iPort, const std::string& sTarget, const std::string& sUser) {
  std::vector<std::string> vArgs = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "--path-as-is"};
  if (!sUser.empty()) vArgs.insert(vArgs.end(), {"--anyauth", "-u", sUser});
  vArgs.push_back("http://127.0.0.1:" + std::to_string(iPort) + sTarget);
  std::string sOut;
  (void)vrxtest::RunTool(vArgs, &sOut);
  const size_t nLast = sOut.rfind("HTTP/1.1 ");
  return nLast == std::string::npos ? sOut : sOut.substr(nLast);
}

std::string StatusOf(const std::string& sAnswer) { return sAnswer.substr(0, sAnswer.find("\r\n")); }

// The running unit under a temporary root, its loop turning.
class DeviceInterfaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOut);
  }
  void TearDown() override { (void)run.Terminate(); }

  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CUnitRun run{sRoot, iPort, sOut, {"-nousbroleio"}};
};

TEST_F(DeviceInterfaceEndToEnd, TheUnitsStoragePagesOpenForAnAdministrativeUser) {
  const std::string sID = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
  ASSERT_GT(atoi(sID.c_str()), 0);
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps),
            "main_menu\nusers\n");
  const std::string sBase = "/DeviceInterface/" + sID;

  const std::string sMain = Fetch(iPort, sBase + "/Storage-Management/main_page", "keeper:k33per");
  EXPECT_EQ(StatusOf(sMain), "HTTP/1.1 200 OK") << sMain;
  EXPECT_NE(sMain.find("<H1>Storage Management</H1>"), std::string::npos) << sMain;
  EXPECT_EQ(sMain.find("Content-Security-Policy"), std::string::npos) << sMain;

  struct SCase {
    std::string sTarget, sUser, sStatus, sBody;
  } aCases[] = {
      {sBase + "/Storage-Management/", "keeper:k33per", "HTTP/1.1 200 OK", "main_page"},
      {sBase + "/Storage-Management/main_page", "", "HTTP/1.1 401 Unauthorized", ""},
      {sBase + "/Storage-Management/main_page", "keeper:wrong", "HTTP/1.1 401 Unauthorized", ""},
      {sBase + "/Storage-Management/no_such_page", "keeper:k33per", "HTTP/1.1 404 Not Found", ""},
      {sBase, "keeper:k33per", "HTTP/1.1 404 Not Found", "<h1>Page Not Found</h1>"},
      {sBase + "/99/x", "keeper:k33per", "HTTP/1.1 404 Not Found", "<h1>Page Not Found</h1>"},
      {"/DeviceInterface/4294967308/1/x", "keeper:k33per", "HTTP/1.1 404 Not Found", ""},
      {"/DeviceInterface/0/1/x", "keeper:k33per", "HTTP/1.1 404 Not Found", ""},
      {sBase + "/NoSuchInterface/x", "keeper:k33per", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : aCases) {
    const std::string sAnswer = Fetch(iPort, c.sTarget, c.sUser);
    EXPECT_EQ(StatusOf(sAnswer), c.sStatus) << c.sTarget << " " << c.sUser << "\n" << sAnswer;
    EXPECT_NE(sAnswer.find(c.sBody), std::string::npos) << c.sTarget << "\n" << sAnswer;
  }
}

TEST_F(DeviceInterfaceEndToEnd, ARemoteDevicesLongPageComesThroughWhole) {
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "",
                                 (std::string(kAddUserSteps) +
                                  "print(page(s.post(base + 'set_device', data={'devid': '40', 'newpass1': 'peer pw', "
                                  "'newpass2': 'peer pw'})))\n")
                                     .c_str()),
            "main_menu\nusers\ndevices\n");
  std::string sPage(1 << 20, '\0');
  for (size_t i = 0; i < sPage.size(); ++i) sPage[i] = static_cast<char>('!' + (i * 31 + i / 1000) % 90);
  const std::string sPageFile = dir.File("page.html");
  ASSERT_TRUE(vrxtest::WriteFile(sPageFile, sPage));
  vrxtest::CDevicePeerRun peer("tests/support/e2e/web_device_peer.py", iPort, "40", "peer pw", {sPageFile},
                               dir.File("peer.out"));
  ASSERT_TRUE(peer.Started());
  const std::string sUrl = "http://127.0.0.1:" + std::to_string(iPort) + "/DeviceInterface/40/";
  const std::string sBody = dir.File("body");
  // curl's status line, the header's sandbox line (or "-") and the body's
  // sha256sum.
  const auto Fetch = [&](const std::string& sRest, const char* szMethod) {
    const std::string sHeader = dir.File("header");
    (void)vrxtest::WriteFile(sBody, "");
    const bool bHead = std::string(szMethod) == "HEAD";
    (void)vrxtest::RunTool({"/usr/bin/curl", "-sS", "--max-time", "30", "-u", "keeper:k33per", bHead ? "-I" : "-G",
                            "-D", sHeader, "-o", bHead ? dir.File("head") : sBody, sUrl + sRest});
    const std::string sText = vrxtest::ReadFile(sHeader);
    const bool bSandbox = sText.find(std::string("\r\n") + "Content-Security-Policy: sandbox") != std::string::npos;
    return StatusOf(sText) + " " + (bSandbox ? "sandbox" : "-") + " " +
           vrxtest::ShellOutput("sha256sum < '" + sBody + "' | cut -c1-16");
  };
  const std::string sWhole = vrxtest::ShellOutput("sha256sum < '" + sPageFile + "' | cut -c1-16");
  const std::string sNothing = vrxtest::ShellOutput("sha256sum < /dev/null | cut -c1-16");
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Fetch("Pages/page", "GET").rfind("HTTP/1.1 200 OK", 0) == 0; }, 60))
      << vrxtest::ReadFile(dir.File("peer.out"));
  struct SCase {
    const char* szRest;
    const char* szMethod;
    std::string sWant;
  } aCases[] = {
      {"Pages/page", "GET", "HTTP/1.1 200 OK sandbox " + sWhole},
      {"1/page", "GET", "HTTP/1.1 200 OK sandbox " + sWhole},
      {"Pages/page", "HEAD", "HTTP/1.1 200 OK sandbox " + sNothing},
      {"Pages/other", "GET", "HTTP/1.1 404 Not Found sandbox " + sNothing},
  };
  for (const auto& c : aCases) EXPECT_EQ(Fetch(c.szRest, c.szMethod), c.sWant) << c.szRest << " " << c.szMethod;
}

}  // namespace
