// The running mediaunit's administration pages as a new administrator
// finds them: the log names the one-time password file (0600); its
// password leads to the password change; users and devices added there
// are in the parameters file (0600, with its .bak) and identify to the
// unit's web front; after a restart only the new password works and the
// one-time file is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
using vrxtest::kAdminPasswordFile;

const char kAdminSteps[] =
    "if step == 'first':\n"
    "    r = login(pw, 'users')\n"
    "    print(page(r), r.headers.get('Set-Cookie'))\n"
    "    print(page(change_password(pw, 'n3w pass')))\n"
    "    print(page(add_user('alice', 'al1ce', save_text=True)))\n"
    "    print(page(add_user('bob', 'b0b')))\n"
    "    print(page(s.post(base + 'set_device', data={'devid': '77', 'newpass1': 'd', 'newpass2': 'd'})))\n"
    "elif step == 'delete':\n"
    "    login(pw)\n"
    "    print(page(s.get(base + 'delete_user?name=bob')))\n"
    "else:\n"
    "    print(page(login(pw, 'users')))\n"
    "    print('alice' in s.get(base + 'users').text, '<td>77</td>' in s.get(base + 'devices').text)\n";

class MediaUnitAdmin : public ::testing::Test {
 protected:
  std::string Client(int iPort, const std::string& sPassword, const std::string& sStep) {
    return vrxtest::AdminClient(iPort, sPassword, sStep, kAdminSteps);
  }
  // The code of a page the web front serves to identified users only.
  std::string UserPage(int iPort, const std::string& sUser) {
    return vrxtest::ShellOutput("curl -sS --max-time 30 -o /dev/null -w '%{http_code}' --anyauth -u '" + sUser +
                                "' 'http://127.0.0.1:" + std::to_string(iPort) + "/queries/threadstacks'");
  }
  vrxtest::TempDir m_dir;
};

TEST_F(MediaUnitAdmin, ANewAdministratorSetsThePasswordAndTheUsers) {
  const std::string sRoot = m_dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  std::string sOneTime;
  {
    vrxtest::CUnitRun run(sRoot, iPort, m_dir.File("out1.txt"), {"-nousbroleio"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(m_dir.File("out1.txt"));
    const std::string sLog = vrxtest::ReadFile(m_dir.File("out1.txt"));
    EXPECT_NE(sLog.find("The administrator password is the one-time password in " + sRoot + kAdminPasswordFile),
              std::string::npos)
        << sLog;
    struct stat st = {};
    ASSERT_EQ(stat((sRoot + kAdminPasswordFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sOneTime = vrxtest::OneTimeAdminPassword(sRoot);
    ASSERT_EQ(sOneTime.size(), 20u);
    EXPECT_EQ(sLog.find(sOneTime), std::string::npos);  // only the path is logged

    EXPECT_EQ(UserPage(iPort, "alice:al1ce"), "401");
    const std::string sLogFile = sRoot + "/etc/velmarix/data/VRX/mediaunit.log";
    const auto Rejections = [&] {
      const std::string sText = vrxtest::ReadFile(sLogFile) + vrxtest::ReadFile(m_dir.File("out1.txt"));
      size_t n = 0;
      for (size_t at = sText.find("User Rejection"); at != std::string::npos; at = sText.find("User Rejection", at + 1)) ++n;
      return n;
    };
    const size_t nBefore = Rejections();
    {
      vrxtest::CXmlMonitor refused;
      ASSERT_TRUE(refused.Start(iPort, "alice", "al1ce"));
      EXPECT_TRUE(vrxtest::WaitUntil([&] { return Rejections() > nBefore; }, 60));
      EXPECT_FALSE(refused.Has("Set Monitor ID")) << refused.Received();
    }
    const std::string sOut = Client(iPort, sOneTime, "first");
    EXPECT_THAT(sOut, ::testing::ContainsRegex("^change_password_page sid=[^;]{16}; Path=/admin; HttpOnly; "
                                               "SameSite=Strict\nmain_menu\nusers\nusers\ndevices\n$"));
    EXPECT_FALSE(vrxtest::ReadFile(sRoot + kAdminPasswordFile).size() > 0);
    // The users identify to the unit; one deleted no longer does.
    EXPECT_EQ(UserPage(iPort, "alice:al1ce"), "200");
    EXPECT_EQ(UserPage(iPort, "bob:b0b"), "200");
    EXPECT_EQ(UserPage(iPort, "alice:wrong"), "401");
    {
      // The python monitor identifies as the new user and gets the unit's records.
      vrxtest::CXmlMonitor monitor;
      ASSERT_TRUE(monitor.Start(iPort, "alice", "al1ce"));
      EXPECT_TRUE(vrxtest::WaitUntil(
          [&] { return monitor.Has("\"Set Monitor ID\"") && monitor.Has("<vrx:CaptureDeviceConfig "); }, 60))
          << monitor.Received();
    }
    EXPECT_EQ(Client(iPort, "n3w pass", "delete"), "users\n");
    EXPECT_EQ(UserPage(iPort, "bob:b0b"), "401");
    {
      const size_t nRejected = Rejections();
      vrxtest::CXmlMonitor deleted;
      ASSERT_TRUE(deleted.Start(iPort, "bob", "b0b"));
      EXPECT_TRUE(vrxtest::WaitUntil([&] { return Rejections() > nRejected; }, 60));
      EXPECT_FALSE(deleted.Has("Set Monitor ID")) << deleted.Received();
    }

    // The parameters file holds the tables, and only the masked secrets
    // leave it through the download.
    const std::string sFile = sRoot + kParamsFile;
    ASSERT_EQ(stat(sFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((sFile + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vrxtest::ShellOutput("xmllint --xpath 'string(/*/*[local-name()=\"ServerParameters\"]/*[local-name()=\"AccessPermissionTables\"]/*"
                                   "[local-name()=\"UserPasswordTable\"]/*/@*[local-name()=\"UserName\"])' " + sFile),
              "alice");
    EXPECT_EQ(vrxtest::ShellOutput("xmllint --xpath 'count(/*/*[local-name()=\"ServerParameters\"])' " + sFile), "1");
    EXPECT_EQ(run.Terminate(), 2);
  }
  {
    vrxtest::CUnitRun run(sRoot, iPort, m_dir.File("out2.txt"), {"-nousbroleio"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(m_dir.File("out2.txt"));
    struct stat st = {};
    EXPECT_NE(stat((sRoot + kAdminPasswordFile).c_str(), &st), 0);
    EXPECT_EQ(vrxtest::ReadFile(m_dir.File("out2.txt")).find("one-time password"), std::string::npos);
    EXPECT_EQ(Client(iPort, sOneTime, "again"), "users\nFalse False\n");
    EXPECT_EQ(Client(iPort, "n3w pass", "again"), "users\nTrue True\n");
    EXPECT_EQ(UserPage(iPort, "alice:al1ce"), "200");
    EXPECT_EQ(run.Terminate(), 2);
  }
}

}  // namespace
