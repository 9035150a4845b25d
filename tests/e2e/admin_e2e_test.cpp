// The running mediaunit's administration pages as a new administrator
// finds them: the log names the one-time password file (0600); its
// password leads to the password change; users and devices added there
// are in the parameters file (0600, with its .bak) and identify to the
// unit's web front; after a restart only the new password works and the
// one-time file is gone. A user added there watches the unit's video
// channel with the python monitor of the binary format: the access units
// it stitches from the packets are an H.264 stream of the configured size
// that ffprobe decodes, showing the capture pattern; before the user is
// added and once deleted, the monitor is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "records/CaptureDeviceCommand.h"
#include "support/distribution/distribution_test_support.h"  // CMediaMonitor
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/media/encoded_video_check.h"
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
  // How many monitors the unit has refused so far, by its log and console.
  size_t Rejections(const std::string& sRoot, const std::string& sOut) {
    const std::string sText = vrxtest::ReadFile(sRoot + vrxtest::CUnitRun::kLogFile) + vrxtest::ReadFile(sOut);
    size_t n = 0;
    for (size_t at = sText.find("User Rejection"); at != std::string::npos; at = sText.find("User Rejection", at + 1))
      ++n;
    return n;
  }
  vrxtest::TempDir m_dir;
};

TEST_F(MediaUnitAdmin, ANewAdministratorSetsThePasswordAndTheUsers) {
  const std::string sRoot = m_dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  std::string sOneTime;
  {
    vrxtest::CUnitRun run(sRoot, iPort, m_dir.File("out1.txt"), {"-nousbroleio"});
    ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 1, &sOneTime));
    const std::string sLog = vrxtest::ReadFile(m_dir.File("out1.txt"));
    EXPECT_NE(sLog.find("The administrator password is the one-time password in " + sRoot + kAdminPasswordFile),
              std::string::npos)
        << sLog;
    struct stat st = {};
    ASSERT_EQ(stat((sRoot + kAdminPasswordFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sLog.find(sOneTime), std::string::npos);  // only the path is logged

    EXPECT_EQ(UserPage(iPort, "alice:al1ce"), "401");
    const auto Rejections = [&] { return MediaUnitAdmin::Rejections(sRoot, m_dir.File("out1.txt")); };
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
    ASSERT_TRUE(run.ReachedLoop(2));
    struct stat st = {};
    EXPECT_NE(stat((sRoot + kAdminPasswordFile).c_str(), &st), 0);
    EXPECT_EQ(vrxtest::ReadFile(m_dir.File("out2.txt")).find("one-time password"), std::string::npos);
    EXPECT_EQ(Client(iPort, sOneTime, "again"), "users\nFalse False\n");
    EXPECT_EQ(Client(iPort, "n3w pass", "again"), "users\nTrue True\n");
    EXPECT_EQ(UserPage(iPort, "alice:al1ce"), "200");
    EXPECT_EQ(run.Terminate(), 2);
  }
}

const char kWatcherSteps[] =
    "if step == 'add':\n"
    "    login(pw)\n"
    "    print(page(change_password(pw, 'n3w pass')))\n"
    "    print(page(add_user('watcher', 'w4tch')))\n"
    "else:\n"
    "    login(pw)\n"
    "    print(page(s.get(base + 'delete_user?name=watcher')))\n";

// The H.264 slices (NAL types 1 and 5) in the stream the monitor wrote.
size_t Pictures(const std::string& sPath) {
  const std::string s = vrxtest::ReadFile(sPath);
  size_t n = 0;
  for (int iType : vrxtest::UnitTypes(reinterpret_cast<const uint8_t*>(s.data()), s.size()))
    if (iType == 1 || iType == 5) ++n;
  return n;
}

TEST_F(MediaUnitAdmin, AUserAddedOnThePagesWatchesTheVideoChannelUntilDeleted) {
  const std::string sRoot = m_dir.File("root");
  const std::string sOut = m_dir.File("out.txt");
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  std::string sPassword;
  ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 1, &sPassword));
  const std::string sParams = vrxtest::ReadFile(sRoot + kParamsFile);
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_START_STREAMING;
  command.m_iDeviceID = atoi(vrxtest::AttributeValue(sParams, "vrx:DeviceID").c_str());
  command.m_eMediaType = SCT_VIDEO;
  command.m_iIndex = 0;
  const std::string sStart = "@MSG=" + vrxtest::CommandChildren(command);
  ASSERT_GT(command.m_iDeviceID, 0) << sParams;

  // The monitor asks for the video channel as "watcher"; refused, it gets
  // neither an ID nor a byte of video.
  const auto Refused = [&](const char* szWhen) {
    SCOPED_TRACE(szWhen);
    const size_t nBefore = Rejections(sRoot, sOut);
    vrxtest::TempDir dir;
    vrxtest::CMediaMonitor monitor;
    ASSERT_TRUE(monitor.Start(iPort, "watcher", "w4tch", {"@VIDEO=" + dir.File("video.h264"), sStart}));
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return Rejections(sRoot, sOut) > nBefore; }, 60));
    monitor.Stop();
    EXPECT_FALSE(monitor.HasText("<vrx:MonitorID>"));
    EXPECT_EQ(vrxtest::ReadFile(dir.File("video.h264")), "");
  };
  Refused("before the user is added");

  EXPECT_EQ(vrxtest::AdminClient(iPort, sPassword, "add", kWatcherSteps),
            "main_menu\nusers\n");
  {
    vrxtest::TempDir dir;
    const std::string sVideo = dir.File("video.h264");
    vrxtest::CMediaMonitor monitor;
    ASSERT_TRUE(monitor.Start(iPort, "watcher", "w4tch", {"@VIDEO=" + sVideo, sStart, monitor.Wait("end")}));
    // Two seconds of pictures at least.
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return Pictures(sVideo) >= 50; }, 60))
        << Pictures(sVideo) << " pictures\n" << vrxtest::ReadFile(sRoot + vrxtest::CUnitRun::kLogFile).substr(0, 4000);
    monitor.Stop();
    EXPECT_TRUE(monitor.HasText("<vrx:MonitorID>"));
    // The size the unit's configuration gives its video channel, as the
    // monitor was told it.
    std::string sSize;
    for (const std::string& sText : monitor.Parsed().vTexts) {
      const size_t nAt = sText.find("<vrx:DefaultImageSize ");
      if (nAt != std::string::npos) sSize = sText.substr(nAt, sText.find('>', nAt) - nAt);
    }
    const int iWidth = atoi(vrxtest::AttributeValue(sSize, "vrx:Width").c_str());
    const int iHeight = atoi(vrxtest::AttributeValue(sSize, "vrx:Height").c_str());
    ASSERT_GT(iWidth, 0) << sSize;
    const vrxtest::SProbedStream probed = vrxtest::CountFrames(sVideo);
    EXPECT_GE(probed.iFrames, 50);
    EXPECT_EQ(probed.iWidth, iWidth);
    EXPECT_EQ(probed.iHeight, iHeight);
    // The pictures are the capture stand-in's moving pattern, captured at
    // that size.
    const vrxtest::SPatternGeometry geometry{iWidth, iHeight, iWidth, iHeight, iWidth, iHeight, false};
    vrxtest::CheckPatternPictures(dir, sVideo, geometry);
  }

  EXPECT_EQ(vrxtest::AdminClient(iPort, "n3w pass", "delete", kWatcherSteps), "users\n");
  Refused("once the user is deleted");
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
