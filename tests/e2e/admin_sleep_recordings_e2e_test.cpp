// The running mediaunit's sleep management and recordings
// pages, spoken to as a browser would (python3 requests, html5lib): sleep
// entries shown, stored in the parameters file (xmllint) and removed; odd
// file-size thresholds an unchanged form keeps; and
// after the recordings folder moved, a recording of the action button lands
// in the new folder under the unit root, plays in ffprobe with the moving
// pattern, is listed, and "Stop" ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/GpioRegisterModel.h"
#include "support/app/recorded_file_check.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

// Both paths are absolute as the unit sees them and are appended to the temporary root, so each
// must keep its leading slash.
const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kGpioModel[] = "/var/lib/vrx-platform/gpio-registers.bin";
const int kActionButtonPin = 29;  // hardware version 13; pressed is low

// The whole script runs once per Client call: it logs in, then the value of step picks one branch,
// and what that branch prints must match the expected string in the test exactly. form_of rebuilds
// what a browser would submit from a page: it skips nameless and disabled fields, sends a checkbox
// only when checked, and takes a select's first option when none is selected. Posting its result
// without changes therefore stands for pressing the submit button on an untouched form.
const char kSteps[] =
    "import html5lib\n"
    "login(pw)\n"
    "def doc(t):\n"
    "    return html5lib.parse(t, namespaceHTMLElements=False)\n"
    "def form_of(text, changes={}):\n"
    "    data = {}\n"
    "    for e in doc(text).iter():\n"
    "        n = e.get('name')\n"
    "        if not n or e.get('disabled') is not None: continue\n"
    "        if e.tag == 'input' and e.get('type') == 'checkbox':\n"
    "            if e.get('checked') is not None: data[n] = 'on'\n"
    "        elif e.tag == 'input' and e.get('type') != 'submit': data[n] = e.get('value', '')\n"
    "        elif e.tag == 'select':\n"
    "            o = [x for x in e.iter('option') if x.get('selected') is not None] or list(e.iter('option'))[:1]\n"
    "            if o: data[n] = o[0].get('value')\n"
    "    data.update(changes)\n"
    "    return data\n"
    "def size_shown(t):\n"
    "    sel = [e for e in doc(t).iter('select') if e.get('onchange', '').startswith('filesize')][0]\n"
    "    hidden = [e for e in doc(t).iter('input') if e.get('name') == 'filesize'][0].get('value')\n"
    "    return [o.text for o in sel.iter('option') if o.get('selected') is not None], hidden\n"
    "if step == 'sleep':\n"
    "    print(page(s.post(base + 'set_device_sleep_action', data={'devid': '17', 'sleep_action': '2',\n"
    "          'repeat_hour': '7', 'repeat_minute': '5', 'op_limit': '2'})))\n"
    "    print(page(s.post(base + 'set_device_sleep_action', data={'devid': '18', 'sleep_action': '1',\n"
    "          'repeat_value': '2', 'repeat_unit': '1440'})))\n"
    "    t = s.get(base + 'sleep_management').text\n"
    "    print(re.findall('<tr><td>(\\\\d+)</td><td>([^<]*)</td><td>([^<]*)</td>', t))\n"
    "    f = s.get(base + 'edit_device_sleep?devid=17').text\n"
    "    print(re.findall(\"<option value='\\\\d+' selected='true'>[^<]*</option>\", f.split(\"name='op_limit'\")[0]))\n"
    "    print(page(s.get(base + 'cancel_device_sleep?devid=18')))\n"
    "elif step == 'unsleep':\n"
    "    print(page(s.get(base + 'cancel_device_sleep?devid=17')))\n"
    "    print('No devices were found in the sleep management module.<br/>' in s.get(base + 'sleep_management').text)\n"
    "elif step == 'thresholds':\n"
    "    for size in ('5368709120', '800000000'):\n"
    "        t = s.get(base + 'config_recordings').text\n"
    "        print(page(s.post(base + 'set_recording_params', data=form_of(t, {'filesize': size}))))\n"
    "        t = s.get(base + 'config_recordings').text\n"
    "        print(size_shown(t))\n"
    "        print(page(s.post(base + 'set_recording_params', data=form_of(t))))\n"
    "        print(size_shown(s.get(base + 'config_recordings').text))\n"
    "    t = s.get(base + 'config_recordings').text\n"
    "    print(page(s.post(base + 'set_recording_params', data=form_of(t, {'recdir': '/media/moved/rec',\n"
    "          'videofileformat': '4', 'audiovideofileformat': '4', 'filesize': '0'}))))\n"
    "elif step == 'list':\n"
    "    t = s.get(base + 'recordings_list').text\n"
    "    rows = re.findall('<tr><td>(\\\\d+)</td><td>(\\\\d+)</td><td>[^<]*</td><td>(\\\\d*)</td><td>(\\\\d*)</td><td>(\\\\w+)</td>', t)\n"
    "    print(len(rows), rows[0][2:] if rows else None)\n"
    "    print(page(s.get(base + 'stop_recording?identifier=' + rows[0][0])))\n"
    "    print('<p>No recordings found.</p><br/>' in s.get(base + 'recordings_list').text)\n";

// The tool's exit status is dropped, so a file that can't be read or a path that matches nothing
// shows up as a mismatch in the caller's comparison. Trailing newlines are cut so that the result
// compares equal to the bare value.
std::string XPath(const std::string& sFile, const std::string& sPath) {
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/xmllint", "--xpath", sPath, sFile}, &sOut);
  while (!sOut.empty() && sOut.back() == '\n') sOut.pop_back();
  return sOut;
}

// The steps share one unit and one parameters file, so their order matters: "sleep" leaves the
// entry for device 17 that "unsleep" removes, "thresholds" sets the folder the button's recording
// must land in, and "list" needs that recording still running because it stops it.
TEST(MediaUnitSleepAndRecordings, PagesOfTheRunningUnit) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  {
    // The first start writes the factory settings and the GPIO model.
    CUnitRun run(sRoot, iPort, dir.File("out1.txt"), {"-hwver", "13"});
    ASSERT_TRUE(run.ReachedLoop(1));
    // The first unit must be down before the second start, which uses the same root and port.
    EXPECT_EQ(run.Terminate(), 2);
  }
  CGpioRegisterModel button(sRoot + kGpioModel, "");
  ASSERT_TRUE(button.IsOpen());
  // High is the released level, set before the second start so that the later low level is a
  // change that happens while the unit runs.
  ASSERT_TRUE(button.DriveInput(kActionButtonPin, 1));
  const std::string sOut = dir.File("out2.txt");
  CUnitRun run(sRoot, iPort, sOut, {"-hwver", "13"});
  std::string sPassword;
  // The 2 goes with the second start on this root, as the 1 above did with the first. The password
  // is filled in here, so Client can't be called earlier.
  ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 2, &sPassword));
  const auto Client = [&](const char* szStep) { return vrxtest::AdminClient(iPort, sPassword, szStep, kSteps); };
  const std::string sParams = sRoot + kParamsFile;

  // Hour 7 and minute 5 must be shown padded as 07:05, and the value 2 with the unit 1440 as
  // "Every 2 days". The last line printed belongs to the cancelling of device 18.
  EXPECT_EQ(Client("sleep"),
            "sleep_management\nsleep_management\n"
            "[('17', 'Device 17', 'Daily at 07:05'), ('18', 'Device 18', 'Every 2 days')]\n"
            "[\"<option value='17' selected='true'>Device 17</option>\"]\nsleep_management\n")
      << vrxtest::ReadFile(sOut);
  // Device 18 is already cancelled by now, so the entry left in the file is that of 17.
  EXPECT_EQ(XPath(sParams, "string(//*[local-name()='SleepManagementAction']/@*[local-name()='DeviceID'])"), "17");
  EXPECT_EQ(Client("unsleep"), "sleep_management\nTrue\n");

  // Each size is posted once and then again through an unchanged form. 5368709120 is exactly 5 *
  // 1024^3, but 800000000 is only about 0.75 * 1024^3: the list shows "1 GB" while the hidden
  // field must keep the exact bytes. Two posts for each of two sizes and the final folder change
  // give five "main_menu" lines.
  EXPECT_EQ(Client("thresholds"),
            "main_menu\n(['5 GB'], '5368709120')\nmain_menu\n(['5 GB'], '5368709120')\n"
            "main_menu\n(['1 GB'], '800000000')\nmain_menu\n(['1 GB'], '800000000')\nmain_menu\n");
  // The setting holds the path as the form sent it, without the temporary root; the file itself is
  // looked for under the root below.
  EXPECT_EQ(XPath(sParams, "string(//*[local-name()='RootDirectory'])"), "/media/moved/rec");

  // A recording of the action button, in the folder the form chose.
  ASSERT_TRUE(button.DriveInput(kActionButtonPin, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the 50 ms poll sees the press
  ASSERT_TRUE(button.DriveInput(kActionButtonPin, 1));
  std::vector<std::string> vFiles;
  // The list is emptied on every try so that only the latest look counts, and the count is tested
  // before vFiles[0] is read. The wait ends with exactly one file of at least 131072 bytes, whose
  // name stays in vFiles for the check further down.
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        vFiles.clear();
        vrxtest::FindFiles(sRoot + "/media/moved/rec", ".mp4", vFiles);
        return vFiles.size() == 1 && vrxtest::FileSize(vFiles[0]) >= 128 * 1024;
      },
      90))
      << vrxtest::ReadFile(sOut);
  // The slice drops the row's first two cells; the first of them is the identifier the script
  // passes to stop_recording. The final True means that the list is empty after the stop.
  EXPECT_EQ(Client("list"), "1 ('1', '', 'Manual')\nrecordings_list\nTrue\n");
  // The file is examined only after the "list" step has stopped the recording, so it is no longer
  // being written by then.
  vrxtest::CheckRecordedPatternFile(vFiles[0], 10);
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
