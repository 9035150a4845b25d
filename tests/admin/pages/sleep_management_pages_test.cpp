// The sleep management pages through the running extension: the unit
// split and the displayed texts, the POST's refusals in their order (a
// repeat whose minutes pass 2^31-1 among them), what a valid post stores
// and how the list and the form show it back, the form for a device that
// is asleep and so not connected, removal, and the user filter of the
// working forms.
#include <gtest/gtest.h>

#include <string>

#include "admin/pages/SleepManagementPages.h"
#include "support/admin/admin_rig.h"
#include "support/messaging/hub_test_support.h"

namespace {

// Minutes, actions and wakeup limits are checked first as plain conversions, then as they travel
// through the pages into the extension's device map and back into the list and the form. The
// browser tests post or fetch with a Python script and compare its output, and the map is used
// from C++ both to prepare entries and to check what was stored. Devices come from two places, the
// map's entries and the hub's registered devices, and the form combines them. The user filter is
// tested by calling the page functions directly, which lets the test choose the user name.
TEST(SleepPageTexts, UnitSplitAndDisplayedTexts) {
  struct SSplit {
    long long llMinutes;
    int iUnit;
    long long llCount;
  };
  // The split picks the largest unit that divides the minutes without remainder. 2880 is not a
  // whole number of weeks but is 2 times 1440, so it gives unit 2 with count 2; 90 is not a whole
  // number of hours and stays 90 in unit 0. Zero also stays in unit 0 rather than counting as zero
  // weeks.
  const SSplit kSplits[] = {{0, 0, 0}, {2880, 2, 2}, {90, 0, 90}, {10080, 3, 1}, {120, 1, 2}, {20160, 3, 2}};
  for (const SSplit& c : kSplits) {
    int iUnit = -1;
    long long llCount = -1;
    // Both outputs start at -1, which no case expects, so a value left unwritten is caught. The
    // amounts and the unit table are in minutes here, whatever the function's name says.
    admin::SplitSecondsToUnits(c.llMinutes, admin::g_SleepRepeatUnits, 4, iUnit, llCount);
    EXPECT_EQ(iUnit, c.iUnit) << c.llMinutes;
    EXPECT_EQ(llCount, c.llCount) << c.llMinutes;
  }
  struct SAction {
    int iAction;
    int iMinutes;
    const char* szText;
  };
  // The list text combines units where the form does not: 90 minutes reads as 1 hour and 30
  // minutes here, but is split to 90 single minutes for editing. For a daily action the minutes
  // count from midnight, so 425 is 7 times 60 plus 5 and shows as 07:05. The action is kept as an
  // int so that 7, which is no known action, can be tried too.
  const SAction kActions[] = {{SMA_UNDEFINED, 5, "Now"},         {SMA_REPEATING, 2880, "Every 2 days"},
                              {SMA_REPEATING, 90, "Every 1 hours and 30 minutes"},
                              {SMA_DAILY, 425, "Daily at 07:05"}, {SMA_INDEFINITE, 0, "Externally"},
                              {7, 0, "Unknown"}};
  for (const SAction& c : kActions) {
    SSleepManagementFields fields;
    fields.m_eAction = static_cast<ESleepManagementAction>(c.iAction);
    fields.m_iMinutes = c.iMinutes;
    EXPECT_EQ(admin::GetDisplayedAction(fields), c.szText) << c.iAction;
  }
  SSleepManagementFields fields;
  fields.m_eAction = SMA_TEMPORARY;
  fields.m_wsTime = L"2031/02/03 04:05:00";
  EXPECT_EQ(admin::GetDisplayedAction(fields), "At 2031/02/03 04:05:00");
  // Each pair holds the port wakeup minutes and then the maximum wakeup minutes. Zero means
  // different things in the two: no port wakeup at all in the first, no maximum defined in the
  // second. Unlimited port wakeup is -1.
  const int kPorts[][2] = {{-1, 0}, {0, 0}, {15, 15}};
  const char* const kPortTexts[] = {"Unlimited", "None", "15 minutes"};
  const char* const kMaxTexts[] = {"Undefined", "Undefined", "15 minutes"};
  for (int i = 0; i < 3; ++i) {
    fields.m_iPortWakeupMinutes = kPorts[i][0];
    fields.m_iMaxWakeupMinutes = kPorts[i][1];
    EXPECT_EQ(admin::GetDisplayedPortWakeupTime(fields), kPortTexts[i]);
    EXPECT_EQ(admin::GetDisplayedMaxWakeupTime(fields), kMaxTexts[i]);
  }
}

class AdminSleepPages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  // Devices registered by a test are taken out of the hub here, while the rig still exists, since
  // the fixture's members are destroyed after TearDown.
  void TearDown() override { m_rig.Web().Hub()->UnregisterCaptureDevices(); }
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }
  // A local device of the hub, connected as far as the pages see.
  void AddDevice(int iDeviceID, const std::wstring& wsName, bool bCanSleep) {
    CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
        new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(iDeviceID, wsName));
    // The sleep ability is set before the device is registered, so the hub never holds it with the
    // flag still unset.
    pDevice->ChangeRecords([&](SCaptureDeviceRecords& records) { records.m_Status.m_bCanSleep = bCanSleep; });
    m_rig.Web().Hub()->RegisterCaptureDeviceHandler(pDevice.Get());
  }
  // This is the extension's own map, the one the pages work on, so entries put in here appear in
  // the next page and posted ones can be read back.
  CSleepableDevicesMap& Map() { return m_rig.Extension()->GetSleepManagement(); }
  // A device without an entry yields default fields, so callers need no null check. The result is
  // returned by value and stays valid after the entry pointer is released.
  SSleepManagementFields Fields(int iDeviceID) {
    mu::STimeComponents now;
    CStickyPtr<SSleepManagementEntry> pEntry = Map().GetSleepingStateForDevice(iDeviceID, now);
    return pEntry ? pEntry->GetFields() : SSleepManagementFields();
  }

  vrxtest::CAdminRig m_rig;
};

TEST_F(AdminSleepPages, RefusalsComeInOrderAndChangeNothing) {
  // Each form breaks one rule after passing the earlier ones, so the messages also fix the order
  // of the checks; month 13 is reported although day, hour and minute are missing. 213052 weeks of
  // 10080 minutes make 2147564160, above 2147483647, and are refused as a repeat value. The unit
  // 99999999999 gets the same message, not the one for a bad unit. Next year's dates keep the time
  // in the future, so that just the field under test can be refused.
  const std::string sOut = Python(
      "import datetime\n"
      "past = datetime.datetime.now() - datetime.timedelta(minutes=2)\n"
      "y = datetime.datetime.now().year\n"
      "for form in ({'sleep_action': '0'}, {'devid': '5'}, {'devid': '0', 'sleep_action': '0'},\n"
      "             {'devid': '2147483648', 'sleep_action': '0'}, {'devid': '5', 'sleep_action': '5'},\n"
      "             {'devid': '5', 'sleep_action': '-1'},\n"
      "             {'devid': '5', 'sleep_action': '1', 'repeat_unit': '60'},\n"
      "             {'devid': '5', 'sleep_action': '1', 'repeat_value': '2'},\n"
      "             {'devid': '5', 'sleep_action': '1', 'repeat_value': '2', 'repeat_unit': '0'},\n"
      "             {'devid': '5', 'sleep_action': '1', 'repeat_value': '0', 'repeat_unit': '60'},\n"
      "             {'devid': '5', 'sleep_action': '1', 'repeat_value': '213052', 'repeat_unit': '10080'},\n"
      "             {'devid': '5', 'sleep_action': '1', 'repeat_value': '1', 'repeat_unit': '99999999999'},\n"
      "             {'devid': '5', 'sleep_action': '2', 'repeat_minute': '5'},\n"
      "             {'devid': '5', 'sleep_action': '2', 'repeat_hour': '5'},\n"
      "             {'devid': '5', 'sleep_action': '2', 'repeat_hour': '24', 'repeat_minute': '5'},\n"
      "             {'devid': '5', 'sleep_action': '2', 'repeat_hour': '7', 'repeat_minute': '60'},\n"
      "             {'devid': '5', 'sleep_action': '3', 'until_year': str(y - 1), 'until_month': '1', 'until_day': '1',\n"
      "              'until_hour': '0', 'until_minute': '0'},\n"
      "             {'devid': '5', 'sleep_action': '3', 'until_year': str(y + 1), 'until_month': '13'},\n"
      "             {'devid': '5', 'sleep_action': '3', 'until_year': str(y + 1), 'until_month': '2', 'until_day': '32'},\n"
      "             {'devid': '5', 'sleep_action': '3', 'until_year': str(y + 1), 'until_month': '2', 'until_day': '3',\n"
      "              'until_hour': '24'},\n"
      "             {'devid': '5', 'sleep_action': '3', 'until_year': str(y + 1), 'until_month': '2', 'until_day': '3',\n"
      "              'until_hour': '1', 'until_minute': '-1'},\n"
      "             {'devid': '5', 'sleep_action': '3', 'until_year': str(past.year), 'until_month': str(past.month),\n"
      "              'until_day': str(past.day), 'until_hour': str(past.hour), 'until_minute': str(past.minute)}):\n"
      "    print(error(s.post(base + 'set_device_sleep_action', data=form)))\n"
      "print(error(s.get(base + 'cancel_device_sleep')))\n");
  EXPECT_EQ(sOut,
            "Missing device identifier\nMissing sleep action\nInvalid device identifier\nInvalid device identifier\n"
            "Invalid sleep action\nInvalid sleep action\nMissing repeat value\nMissing repeat unit\n"
            "Invalid repeat unit\nInvalid repeat value\nInvalid repeat value\nInvalid repeat value\n"
            "Missing hour\nMissing minute\nInvalid hour\nInvalid minute\nInvalid year\nInvalid month\n"
            "Invalid day\nInvalid hour\nInvalid minute\nTime is in the past\nMissing device identifier\n");
  // Most forms name device 5, so a check made after the entry was created would leave a device
  // behind here.
  EXPECT_EQ(Map().GetNumDevices(), 0);
}

TEST_F(AdminSleepPages, PostedActionsAreStoredAndShownBack) {
  // None of the three devices is registered with the hub, so the list falls back to names such as
  // Device 7. Device 8 switches the port limit on without giving minutes, which is stored as 0 and
  // shown as None; device 7 leaves it off and is Unlimited. The form turns 2880 back into 2 days
  // for device 8 but keeps 90 minutes for device 9. Hours and minutes are padded in the option
  // text only, so the value posted for 07 is 7.
  const std::string sOut = Python(
      "r = s.get(base + 'sleep_management')\n"
      "print('No devices were found in the sleep management module.<br/>' in r.text, 'Add Device' in r.text,\n"
      "      \"content='50'\" in r.text)\n"
      "print(error(s.post(base + 'set_device_sleep_action', data={'devid': '7', 'sleep_action': '2',\n"
      "      'repeat_hour': '7', 'repeat_minute': '5', 'op_limit': '3'})))\n"
      "print(error(s.post(base + 'set_device_sleep_action', data={'devid': '8', 'sleep_action': '1',\n"
      "      'repeat_value': '2', 'repeat_unit': '1440', 'limit_port_wakeup': 'on', 'validate_wakeup': 'on',\n"
      "      'validate_wakeup_minutes': '30'})))\n"
      "print(error(s.post(base + 'set_device_sleep_action', data={'devid': '9', 'sleep_action': '1',\n"
      "      'repeat_value': '90', 'repeat_unit': '1', 'limit_port_wakeup': 'on', 'port_wakeup_minutes': '12'})))\n"
      "r = s.get(base + 'sleep_management')\n"
      "rows = re.findall('<tr><td>(\\\\d+)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>', r.text)\n"
      "print(rows)\n"
      "f = s.get(base + 'edit_device_sleep?devid=8').text\n"
      "print(\"name='repeat_value' id='repeat_value' value='2'/>\" in f, \"<option value='1440' selected='true'>days\" in f,\n"
      "      \"name='repeat_hour' id='repeat_hour' disabled='true'\" in f, \"value='1' checked\" in f)\n"
      "f = s.get(base + 'edit_device_sleep?devid=9').text\n"
      "print(\"id='repeat_value' value='90'/>\" in f, \"<option value='1' selected='true'>minutes\" in f,\n"
      "      \"name='port_wakeup_minutes' value='12'\" in f, \"name='validate_wakeup'/>\" in f)\n"
      "f = s.get(base + 'edit_device_sleep?devid=7').text\n"
      "print(\"<option value='7' selected='true'>07</option>\" in f, \"<option value='5' selected='true'>05</option>\" in f,\n"
      "      \"<option value='3' selected='true'>Wireless\" in f)\n");
  EXPECT_EQ(sOut,
            "True True True\nok sleep_management\nok sleep_management\nok sleep_management\n"
            "[('7', 'Device 7', 'Daily at 07:05', 'Unlimited', 'Undefined'), "
            "('8', 'Device 8', 'Every 2 days', 'None', '30 minutes'), "
            "('9', 'Device 9', 'Every 1 hours and 30 minutes', '12 minutes', 'Undefined')]\n"
            "True True True True\nTrue True True True\nTrue True True\n");
  // The hour and minute fields are stored as one number, 7 times 60 plus 5.
  EXPECT_EQ(Fields(7).m_iMinutes, 425);
  EXPECT_EQ(Fields(7).m_eOperationLimit, DOL_WIRELESS_MODEMS_DISABLED);
  EXPECT_EQ(Fields(8).m_iMinutes, 2880);
  EXPECT_EQ(Fields(8).m_iPortWakeupMinutes, 0);
  // The post must reach the saved settings too, not just the map in memory.
  EXPECT_NE(m_rig.Saver().Saved().find("vrx:SleepManagementAction"), std::string::npos);
}

TEST_F(AdminSleepPages, FormForConnectedAndSleepingDevicesAndRemoval) {
  // The entry is written straight into the map because it needs a last seen time, a late flag, a
  // shutdown count and a battery share, which the posted forms in these tests do not carry. The
  // angle brackets in the name check that both the list and the form escape it.
  SSleepManagementFields stored;
  stored.m_eAction = SMA_REPEATING;
  stored.m_iMinutes = 2880;
  stored.m_wsName = L"Buoy <17>";
  stored.m_wsLastSeenTime = L"2030/01/02 03:04:05";
  stored.m_bLate = true;
  stored.m_iNumShutdowns = 4;
  stored.m_dPartialBatteryPower = 0.5;
  Map().ManageSleepForDevice(17, stored);
  // This script has to run before any device is registered. Without a devid the form finds nothing
  // to offer even though device 17 has an entry; with devid=17 it offers that entry under its
  // stored name.
  std::string sOut = Python(
      "print(s.get(base + 'edit_device_sleep').text.count('No devices that support sleeping were found.<br/>'))\n"
      "f = s.get(base + 'edit_device_sleep?devid=17').text\n"
      "print(re.findall(\"<select name='devid'>(.*?)</select>\", f))\n"
      "r = s.get(base + 'sleep_management').text\n"
      "print(\"<span style='color:red'>2030/01/02 03:04:05</span>\" in r, \"<td align='right'>4</td>\" in r,\n"
      "      '<td>50%</td>' in r, 'Buoy &lt;17&gt;' in r, 'cancel_device_sleep?devid=17' in r)\n");
  EXPECT_EQ(sOut, "1\n[\"<option value='17' selected='true'>Buoy &lt;17&gt;</option>\"]\nTrue True True True True\n");

  // Of the two connected devices just the one able to sleep is offered, and a device named by
  // devid is added after it. Posting a new action for 17 replaces the old record: the late mark is
  // gone and the shutdown count is back to 0. Cancelling with devid=abc answers ok like a real
  // removal, unlike a request with no devid at all, which is refused.
  AddDevice(21, L"Sleeper", true);
  AddDevice(22, L"Awake", false);
  sOut = Python(
      "f = s.get(base + 'edit_device_sleep').text\n"
      "print(re.findall(\"<select name='devid'>(.*?)</select>\", f))\n"
      "f = s.get(base + 'edit_device_sleep?devid=17').text\n"
      "print(re.findall(\"<select name='devid'>(.*?)</select>\", f))\n"
      "print(error(s.post(base + 'set_device_sleep_action', data={'devid': '17', 'sleep_action': '4'})))\n"
      "r = s.get(base + 'sleep_management').text\n"
      "print('color:red' in r, \"<td align='right'>0</td>\" in r, 'Externally' in r)\n"
      "print(error(s.get(base + 'cancel_device_sleep?devid=abc')), error(s.get(base + 'cancel_device_sleep?devid=17')))\n"
      "print('No devices were found in the sleep management module.' in s.get(base + 'sleep_management').text)\n");
  EXPECT_EQ(sOut,
            "[\"<option value='21'>Sleeper</option>\"]\n"
            "[\"<option value='21'>Sleeper</option><option value='17' selected='true'>Buoy &lt;17&gt;</option>\"]\n"
            "ok sleep_management\nFalse True True\nok sleep_management ok sleep_management\nTrue\n");
  EXPECT_EQ(Map().GetNumDevices(), 0);
}

TEST_F(AdminSleepPages, AUserSeesAndChangesOnlyDevicesWithActiveAccess) {
  CAccessPermissionTables* pTables = m_rig.Web().Hub()->GetAccessPermissionTables();
  // The default is set to forbidden and ann gets active access to device 3 alone, so device 4
  // stands for whatever she has no entry for.
  pTables->Change([](CAccessPermissionTables::STables& tables) {
    tables.m_eDefaultDeviceAccessLevel = DAL_FORBIDDEN;
    CAccessPermissionTables::SUserDeviceAccessPermissionEntry entry;
    entry.m_wsUserName = L"ann";
    entry.m_iDeviceID = 3;
    entry.m_eLevel = DAL_ACTIVE;
    tables.m_vUserDeviceAccessPermissionsTable.push_back(entry);
  });
  SSleepManagementFields fields;
  Map().ManageSleepForDevice(3, fields);
  Map().ManageSleepForDevice(4, fields);
  // Each call gets its own reply object, so a search sees the text of that call and nothing from
  // an earlier one.
  CStaticStickyImpl<vrxtest::CPageReply> context;
  CURLParamsMap params;
  ASSERT_TRUE(admin::SleepManagementDevices(m_rig.Extension(), L"ann", &context, params));
  EXPECT_NE(context.m_sWritten.find("<tr><td>3</td>"), std::string::npos);
  EXPECT_EQ(context.m_sWritten.find("<tr><td>4</td>"), std::string::npos);
  params.m_mapParams["devid"] = "4";
  CStaticStickyImpl<vrxtest::CPageReply> refused;
  // The page functions return true for a refusal as well, since a page was still written; whether
  // access was denied can be seen only in the text.
  ASSERT_TRUE(admin::CancelDeviceSleep(m_rig.Extension(), L"ann", &refused, params));
  EXPECT_NE(refused.m_sWritten.find("Invalid user permission"), std::string::npos);
  const std::string sBody = "devid=4&sleep_action=4";
  CStaticStickyImpl<vrxtest::CPageReply> refusedSet;
  ASSERT_TRUE(admin::SetDeviceSleepAction(m_rig.Extension(), L"ann", &refusedSet, sBody.data(),
                                          static_cast<int>(sBody.size())));
  EXPECT_NE(refusedSet.m_sWritten.find("Invalid user permission"), std::string::npos);
  // The refused post asked for action 4, so an undefined action here shows that the permission
  // check comes before the map is changed.
  EXPECT_EQ(Fields(4).m_eAction, SMA_UNDEFINED);
}

}  // namespace
