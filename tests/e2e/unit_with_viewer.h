// The end-to-end tests' unit with a player's user: started once as a new
// user finds it, the user added on its "/admin" pages, then started again
// on the root a test has changed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {
namespace viewer {

constexpr char kParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
constexpr char kUser[] = "viewer";
constexpr char kPassword[] = "Pw-5f3a9c";  // must appear in no log and no answer

// The first administrator's steps: the one-time password changed, then the
// player's user ("name:password" in `step`) added, its password kept only
// as a digest.
constexpr char kAddViewer[] =
    "name, secret = step.split(':', 1)\n"
    "login(pw)\n"
    "print(page(change_password(pw, 'adm1n pass')))\n"
    "print(page(add_user(name, secret)))\n";

// Starts a unit on a root of its own as a new user finds it: the first
// start writes the factory settings and the one-time administrator
// password, the player's user is added on its pages, fnBefore changes the
// root, and the unit starts again. sDevice gets its device id.
inline void StartUnitWithViewer(vrxtest::TempDir& dir, int iPort, const std::function<void(const std::string&)>& fnBefore,
                                std::unique_ptr<vrxtest::CUnitRun>& pRun, std::string& sDevice,
                                const std::vector<std::string>& vOptions = {}) {
  const std::string sRoot = dir.File("root");
  {
    vrxtest::CUnitRun first(sRoot, iPort, dir.File("out1.txt"));
    ASSERT_TRUE(first.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));
    const std::string sOneTime = vrxtest::OneTimeAdminPassword(sRoot);
    ASSERT_FALSE(sOneTime.empty());
    EXPECT_EQ(vrxtest::AdminClient(iPort, sOneTime, std::string(kUser) + ":" + kPassword, kAddViewer),
              "main_menu\nusers\n");
    EXPECT_EQ(first.Terminate(), 2);
  }
  fnBefore(sRoot);
  sDevice = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParams), "vrx:DeviceID");
  ASSERT_FALSE(sDevice.empty());
  pRun = std::make_unique<vrxtest::CUnitRun>(sRoot, iPort, dir.File("out2.txt"), vOptions);
  ASSERT_TRUE(pRun->WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
}

// Makes sAddress the unit's one media input stream, its video and audio
// forwarded as they come.
inline bool SetOneMediaInputStream(const std::string& sRoot, const std::string& sName, const std::string& sAddress) {
  return vrxtest::ReplaceInFile(
      sRoot + kParams,
      {{"<vrx:MediaInputStreams __merge_options=\"erase_children\"/>",
        "<vrx:MediaInputStreams __merge_options=\"erase_children\"><vrx:MediaInputStream vrx:Enable=\"True\" "
        "vrx:Name=\"" + sName + "\" vrx:Address=\"" + sAddress + "\" vrx:UserName=\"\" vrx:Password=\"\">"
        "<vrx:VideoChannel vrx:ProcessingAction=\"Forward As Is\"/>"
        "<vrx:AudioChannel vrx:ProcessingAction=\"Forward As Is\"/></vrx:MediaInputStream>"
        "</vrx:MediaInputStreams>"}});
}

// A unit started with the viewer, sAddress its one media input stream.
inline void StartUnitWithInputStream(vrxtest::TempDir& dir, int iPort, const std::string& sName,
                                     const std::string& sAddress, std::unique_ptr<vrxtest::CUnitRun>& pRun,
                                     std::string& sDevice) {
  StartUnitWithViewer(
      dir, iPort,
      [&](const std::string& sRoot) {
        ASSERT_TRUE(SetOneMediaInputStream(sRoot, sName, sAddress)) << vrxtest::ReadFile(sRoot + kParams);
      },
      pRun, sDevice);
}

// The player's URL of the unit's first camera and microphone.
inline std::string FirstChannelsURL(int iPort, const std::string& sDevice) {
  return "rtsp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(iPort) + "/stream/device_" +
         sDevice + "_camera_1_mic_1.sdp";
}

}  // namespace viewer
}  // namespace vrxtest
