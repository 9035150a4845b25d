// The recordings backup and guest devices pages through the running
// extension: the backup list's reload periods and rows, a posted entry that
// starts or stops a connected device's walk at once, removal; the guest
// registry's refusals, records set in place and in key order, a tracker ID
// that looks like script kept literal in every link, and deletion; and
// every save-checked page of this unit against a parameters file that
// cannot be written.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "admin/pages/DeviceBackupPages.h"
#include "support/admin/admin_rig.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"

namespace {

const char kRefreshHelper[] =
    "def refresh(r):\n"
    "    return re.search(\"http-equiv='refresh' content='(\\\\d+)'\", r.text).group(1)\n";

class AdminBackupGuestPages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  void TearDown() override { m_rig.Web().Hub()->UnregisterCaptureDevices(); }
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + kRefreshHelper + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }
  void AddDevice(int iDeviceID, const std::wstring& wsName, ENetworkInterfaceType eConnection) {
    CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
        new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(iDeviceID, wsName));
    pDevice->ChangeRecords([&](SCaptureDeviceRecords& records) {
      records.m_Extension.m_iDeviceID = iDeviceID;
      records.m_Extension.m_eConnectionType = eConnection;
    });
    m_rig.Web().Hub()->RegisterCaptureDeviceHandler(pDevice.Get());
  }
  CBackupDevicesMap& Backups() { return m_rig.Extension()->GetDeviceBackupSettings(); }
  CGuestDevicesMap& Guests() { return *m_rig.Extension()->GetGuestDevices(); }

  vrxtest::CAdminRig m_rig;
};

TEST(BackupPageFigures, ReloadPeriods) {
  const int kCases[][2] = {{0, 3}, {1, 3}, {7, 6}, {19, 12}, {20, 13}, {25, 13}};
  for (const auto& c : kCases) EXPECT_EQ(admin::BackupListRefreshSeconds(c[0]), c[1]) << c[0];
}

TEST_F(AdminBackupGuestPages, BackupListFormAndEntriesThatStartAndStopAtOnce) {
  AddDevice(12, L"Van <12>", NIT_Ethernet);
  const std::string sOut = Python(
      "r = s.get(base + 'device_backup_settings')\n"
      "print(refresh(r), 'No devices were found in the device backup map.<br/>' in r.text, 'Add Device' in r.text)\n"
      "f = s.get(base + 'edit_device_backup').text\n"
      "print(re.findall(\"<select name='devid'>(.*?)</select>\", f), \"selected\" in f.split(\"name='iface'\")[1].split('</select>')[0])\n"
      "print(error(s.post(base + 'set_device_backup_attributes', data={'iface': '2'})),\n"
      "      error(s.post(base + 'set_device_backup_attributes', data={'devid': '-4'})))\n"
      "print(error(s.post(base + 'set_device_backup_attributes', data={'devid': '12', 'iface': '2'})))\n"
      "row = re.search('<tr><td>12</td>(.*?)</tr>', s.get(base + 'device_backup_settings').text).group(1)\n"
      "print(re.findall('<td>([^<]*)</td>', row)[:7])\n"
      "print(error(s.post(base + 'set_device_backup_attributes', data={'devid': '12', 'iface': '2', 'ena': '0'})))\n"
      "row = re.search('<tr><td>12</td>(.*?)</tr>', s.get(base + 'device_backup_settings').text).group(1)\n"
      "print(re.findall('<td>([^<]*)</td>', row)[:4])\n"
      "print(error(s.post(base + 'set_device_backup_attributes', data={'devid': '13', 'iface': '9', 'download_order': '1'})))\n"
      "r = s.get(base + 'device_backup_settings')\n"
      "print(refresh(r), re.findall('<tr><td>13</td><td>[^<]*</td><td>Yes</td><td></td><td>Inactive</td>', r.text) != [])\n"
      "f = s.get(base + 'edit_device_backup?devid=13').text\n"
      "print(\"<option value='13' selected='true'>Device 13</option>\" in f, \"<option value='1' selected='true'>Newer\" in f)\n"
      "print(error(s.get(base + 'cancel_device_backup')), error(s.get(base + 'cancel_device_backup?devid=12')))\n"
      "r = s.get(base + 'device_backup_settings?from=40')\n"
      "print('<tr><td>12</td>' in r.text, '<th>Device ID</th>' in r.text)\n");
  EXPECT_EQ(sOut,
            "3 True True\n[\"<option value='12'>Van &lt;12&gt;</option>\"] False\n"
            "Missing device identifier Invalid device identifier\nok device_backup_settings\n"
            "['Van &lt;12&gt;', 'Yes', 'Ethernet', 'Reading file list', '', '', '0.0%']\n"
            "ok device_backup_settings\n['Van &lt;12&gt;', 'No', 'Ethernet', 'Inactive']\n"
            "ok device_backup_settings\n4 True\nTrue True\n"
            "Missing device identifier ok device_backup_settings\nFalse True\n");
  EXPECT_FALSE(Backups().GetDeviceEntry(12));
  ASSERT_TRUE(Backups().GetDeviceEntry(13));
  EXPECT_EQ(Backups().GetDeviceEntry(13)->GetFields().m_eInterfaceType, static_cast<ENetworkInterfaceType>(9));
}

TEST_F(AdminBackupGuestPages, GuestRegistryPagesRefuseSetInPlaceAndDelete) {
  const std::string sOut = Python(
      "r = s.get(base + 'non-VRX-devices')\n"
      "print('No devices were found in the guest devices management module.<br/>' in r.text, 'Add Device' in r.text)\n"
      "for form in ({'devid': '0'}, {'guid': 'x', 'devname': 'n'}, {'devid': '3', 'devname': 'n'},\n"
      "             {'devid': '3', 'guid': '', 'devname': 'n'}, {'devid': '3', 'guid': 'x'}, {'devid': '3', 'guid': 'x', 'devname': ''}):\n"
      "    print(error(s.post(base + 'set_non_vrx_device', data=form)))\n"
      "for g, d, n in (('abc', '5', 'Small'), ('ABC', '6', 'Big'), ('m\\u00fc', '7', 'Tr\\u00e4ger & <b>')):\n"
      "    print(error(s.post(base + 'set_non_vrx_device', data={'guid': g, 'devid': d, 'devname': n, 'location': 'on'})))\n"
      "print(error(s.post(base + 'set_non_vrx_device', data={'guid': 'abc', 'devid': '8', 'devname': 'Renamed'})))\n"
      "r = s.get(base + 'non-VRX-devices')\n"
      "r.encoding = 'utf-8'\n"
      "print(re.findall('<tr><td>([^<]*)</td><td>(\\\\d+)</td><td>([^<]*)</td>', r.text))\n"
      "f = s.get(base + 'edit_non_vrx_device?guid=abc').text\n"
      "print(\"name='devid' value='8'\" in f, \"name='devname' value='Renamed'\" in f, \"name='location'/>\" in f)\n"
      "f = s.get(base + 'edit_non_vrx_device?guid=ABC').text\n"
      "print(\"name='location' checked/>\" in f)\n"
      "print(error(s.get(base + 'delete_non_vrx_device?guid=nobody')), error(s.get(base + 'delete_non_vrx_device')),\n"
      "      error(s.get(base + 'delete_non_vrx_device?guid=ABC')))\n");
  EXPECT_EQ(sOut,
            "True True\nInvalid device ID - must be a positive number!\nInvalid device ID - must be a positive number!\n"
            "Invalid device hardware unique ID, cannot be empty!\nInvalid device hardware unique ID, cannot be empty!\n"
            "Invalid device name, cannot be empty!\nInvalid device name, cannot be empty!\n"
            "ok non-VRX-devices\nok non-VRX-devices\nok non-VRX-devices\nok non-VRX-devices\n"
            "[('ABC', '6', 'Big'), ('abc', '8', 'Renamed'), ('mü', '7', 'Träger &amp; &lt;b&gt;')]\n"
            "True True True\nTrue\n"
            "Failed to delete non-VRX device entry! Failed to delete non-VRX device entry! ok non-VRX-devices\n");
  EXPECT_EQ(Guests().GetNumDevices(), 2);
  SGuestDeviceInformation info;
  ASSERT_TRUE(Guests().FindDevice("abc", info));
  EXPECT_EQ(info.m_iDeviceID, 8);
  EXPECT_FALSE(info.m_bLocation);
  const std::string sSaved = m_rig.Saver().Saved();
  EXPECT_NE(sSaved.find("vrx:HardwareID=\"m\xC3\xBC\""), std::string::npos) << sSaved;
}

TEST_F(AdminBackupGuestPages, AHardwareIDThatLooksLikeScriptStaysLiteralInEveryLink) {
  const std::string sID = "');alert(1);('\"><b>";
  SGuestDeviceInformation info;
  info.m_iDeviceID = 4;
  info.m_wsName = L"T";
  Guests().SetDevice(sID, info);
  const std::string sOut = Python(
      "import html5lib, urllib.parse\n"
      "gid = \"');alert(1);('\\\"><b>\"\n"
      "r = s.get(base + 'non-VRX-devices').text\n"
      "doc = html5lib.parse(r, namespaceHTMLElements=False)\n"
      "print([e.tag for e in doc.iter() if e.tag in ('b', 'script')])\n"
      "cells = [''.join(td.itertext()) for td in doc.iter('td')]\n"
      "print(cells[0] == gid)\n"
      "for b in doc.iter('button'):\n"
      "    js = b.get('onclick')\n"
      "    m = re.fullmatch(\"window.location='([^']*)'\", js)\n"
      "    if m and '?guid=' in m.group(1):\n"
      "        print(m.group(1).split('?guid=')[0], urllib.parse.unquote(m.group(1).split('?guid=')[1]) == gid)\n"
      "f = s.get(base + 'edit_non_vrx_device?guid=' + urllib.parse.quote(gid)).text\n"
      "doc = html5lib.parse(f, namespaceHTMLElements=False)\n"
      "print([i.get('value') for i in doc.iter('input') if i.get('name') == 'guid'] == [gid])\n");
  EXPECT_EQ(sOut, "[]\nTrue\nedit_non_vrx_device True\ndelete_non_vrx_device True\nTrue\n");
}

TEST_F(AdminBackupGuestPages, ATrackersScriptLikeIDIsOfferedLiterallyAndRegistered) {
  const std::string sOut = vrxtest::RunPython(
      std::string(vrxtest::kAdminPagesPrelude) +
          "import html5lib, socket, time, urllib.parse\n"
          "udp = " + std::to_string(m_rig.Web().UdpPort()) + "\n"
          "gid = \"');alert(1);('\"\n"
          "def doc(t):\n"
          "    return html5lib.parse(t, namespaceHTMLElements=False)\n"
          "def add_buttons():\n"
          "    return [b for b in doc(s.get(base + 'non-VRX-devices').text).iter('button')\n"
          "            if (b.text or '').startswith('Add ') and b.text != 'Add Device']\n"
          "print(add_buttons())\n"
          "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "u.sendto(('imei:%s,tracker;' % gid).encode(), ('127.0.0.1', udp))\n"
          "add = add_buttons()\n"
          "for i in range(300):\n"
          "    if add: break\n"
          "    time.sleep(0.1)\n"
          "    add = add_buttons()\n"
          "print(add[0].text == 'Add ' + gid)\n"
          "target = re.fullmatch(\"window.location='([^'\\\"]*)'\", add[0].get('onclick')).group(1)\n"
          "print(target.split('?guid=')[0], urllib.parse.unquote(target.split('?guid=')[1]) == gid)\n"
          "f = doc(s.get(base + target).text)\n"
          "print([i.get('value') for i in f.iter('input') if i.get('name') == 'guid'] == [gid])\n"
          "print(error(s.post(base + 'set_non_vrx_device', data={'guid': gid, 'devid': '5', 'devname': 'Tracker'})))\n"
          "print(add_buttons())\n",
      std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  EXPECT_EQ(sOut, "[]\nTrue\nedit_non_vrx_device True\nTrue\nok non-VRX-devices\n[]\n");
  // The saved registry, as xmllint reads the parameters file.
  vrxtest::TempDir dir;
  const std::string sFile = dir.File("params.xml");
  std::ofstream(sFile) << m_rig.Saver().Saved();
  std::string sID;
  (void)vrxtest::RunTool({"/usr/bin/xmllint", "--xpath",
                          "string(//*[local-name()='GuestDevice']/@*[local-name()='HardwareID'])", sFile},
                         &sID);
  EXPECT_EQ(sID, "');alert(1);('\n");
}

TEST_F(AdminBackupGuestPages, EachSaveCheckedPageSaysWhenTheSaveFailedAndKeepsTheChange) {
  SSleepManagementFields fields;
  m_rig.Extension()->GetSleepManagement().ManageSleepForDevice(30, fields);
  (void)Backups().GetOrAddDeviceEntry(31);
  SGuestDeviceInformation info;
  info.m_iDeviceID = 32;
  info.m_wsName = L"g";
  Guests().SetDevice("gone", info);
  m_rig.Saver().m_bFail.store(true);
  const std::string sOut = Python(
      "print(error(s.post(base + 'set_device_sleep_action', data={'devid': '33', 'sleep_action': '4'})))\n"
      "print(error(s.get(base + 'cancel_device_sleep?devid=30')))\n"
      "print(error(s.post(base + 'set_device_backup_attributes', data={'devid': '34'})))\n"
      "print(error(s.get(base + 'cancel_device_backup?devid=31')))\n"
      "print(error(s.post(base + 'set_non_vrx_device', data={'guid': 'new', 'devid': '35', 'devname': 'n'})))\n"
      "print(error(s.get(base + 'delete_non_vrx_device?guid=gone')))\n");
  EXPECT_EQ(sOut,
            "Settings could not be saved\nSettings could not be saved\nSettings could not be saved\n"
                      "Settings could not be saved\nSettings could not be saved\nSettings could not be saved\n");
  mu::STimeComponents now;
  ASSERT_TRUE(m_rig.Extension()->GetSleepManagement().GetSleepingStateForDevice(33, now));
  EXPECT_FALSE(m_rig.Extension()->GetSleepManagement().GetSleepingStateForDevice(30, now));
  EXPECT_TRUE(Backups().GetDeviceEntry(34));
  EXPECT_FALSE(Backups().GetDeviceEntry(31));
  EXPECT_TRUE(Guests().FindDevice("new", info));
  EXPECT_FALSE(Guests().FindDevice("gone", info));
}

TEST_F(AdminBackupGuestPages, ChangesFromAnotherSiteAreRefused) {
  const std::string sOut = Python(
      "h = {'Sec-Fetch-Site': 'cross-site'}\n"
      "for page in ('cancel_device_sleep?devid=1', 'cancel_device_backup?devid=1', 'delete_non_vrx_device?guid=a',\n"
      "             'stop_recording?identifier=1'):\n"
      "    print(error(s.get(base + page, headers=h)))\n"
      "for page in ('set_device_sleep_action', 'set_device_backup_attributes', 'set_non_vrx_device', 'set_recording_params'):\n"
      "    print(error(s.post(base + page, data={'devid': '1'}, headers=h)))\n");
  std::string sWanted;
  for (int i = 0; i < 8; ++i) sWanted += "Cross-site request refused\n";
  EXPECT_EQ(sOut, sWanted);
}

}  // namespace
