// The access-level pages through the running extension: the table-wide
// form with an untouched level list, "Undefined" as default only, level
// texts in another letter case, empty and out-of-range indices (never
// wrapped to an entry), doubled entries, red cells for unlisted users and
// devices, and the return to the list page an entry was edited from.
#include <gtest/gtest.h>

#include <string>

#include "admin/pages/AccessLevelPages.h"
#include "support/admin/admin_rig.h"

namespace {

class AdminAccessLevels : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }
  CAccessPermissionTables* Tables() { return m_rig.Web().Hub()->GetAccessPermissionTables(); }

  vrxtest::CAdminRig m_rig;
};

TEST(AccessLevelTexts, ExactTextsOnlyAndIndicesThatCannotWrap) {
  EDeviceAccessLevel eLevel = DAL_FORBIDDEN;
  EXPECT_TRUE(admin::DeviceAccessLevelFromText(L"Location Aware", eLevel));
  EXPECT_EQ(eLevel, DAL_LOCATION_AWARE);
  EXPECT_TRUE(admin::DeviceAccessLevelFromText(L"Undefined", eLevel));
  EXPECT_EQ(eLevel, DAL_UNDEFINED);
  for (const wchar_t* wszText : {L"active", L"ACTIVE", L" Active", L"", L"Admin"})
    EXPECT_FALSE(admin::DeviceAccessLevelFromText(wszText, eLevel)) << wszText;
  EXPECT_EQ(admin::AccessLevelText(DAL_ADMINISTRATIVE), "Administrative");
  EXPECT_EQ(admin::AccessLevelText(static_cast<EDeviceAccessLevel>(9)), "");
  struct SCase {
    const char* szText;
    int iIndex;
  };
  const SCase kCases[] = {{"0", 0},        {"7", 7},         {"2147483647", 2147483647}, {"2147483648", -1},
                          {"4294967296", -1}, {"-1", -1},     {"abc", -1},                {"3x", -1},
                          {" 3", -1},       {"", -1},         {"99999999999999999999", -1}};
  for (const SCase& c : kCases) EXPECT_EQ(admin::ParseEntryIndex(c.szText), c.iIndex) << c.szText;
}

TEST_F(AdminAccessLevels, TheTableWideFormKeepsAnUntouchedLevelAndTakesUndefined) {
  const std::string sOut = Python(
      "r = s.get(base + 'default_user_device_access_form')\n"
      "print(\"<option value='Administrative' selected='true'>\" in r.text, 'checked' in r.text)\n"
      "print(error(s.post(base + 'set_default_user_device_access', data={'def_user_dev_access_level': '',\n"
      "                                                                  'allow_unlisted_users': 'on'})))\n"
      "print(error(s.post(base + 'set_default_user_device_access', data={'def_user_dev_access_level': 'passive',\n"
      "                                                                  'allow_unlisted_devices': 'on'})))\n"
      "print(error(s.post(base + 'set_default_user_device_access', data={'def_user_dev_access_level': 'Undefined',\n"
      "                                                                  'allow_unlisted_users': 'yes'})))\n"
      "r = s.get(base + 'default_user_device_access_form')\n"
      "print(\"<option value='Undefined' selected='true'>\" in r.text, 'checked' in r.text)\n");
  EXPECT_EQ(sOut, "True False\nok main_menu\nok main_menu\nok main_menu\nTrue False\n");
  EXPECT_EQ(Tables()->GetDefaultDeviceAccessLevel(), DAL_UNDEFINED);
  EXPECT_FALSE(Tables()->AreUnlistedUsersAllowed());
  EXPECT_FALSE(Tables()->AreUnlistedDevicesAllowed());
}

TEST_F(AdminAccessLevels, DefaultDeviceEntriesAreRefusedInOrderAndNeverWrap) {
  const std::string sOut = Python(
      "post = lambda d: error(s.post(base + 'set_default_device_access_level', data=d))\n"
      "print(post({'def_user_access_level': 'Active'}))\n"
      "for devid in ('0', '-4', '2147483648', '4294967301'):\n"
      "    print(post({'devid': devid, 'def_user_access_level': 'Active'}))\n"
      "print(post({'devid': '5'}))\n"
      "for level in ('Undefined', 'active', 'Nothing'):\n"
      "    print(post({'devid': '5', 'def_user_access_level': level}))\n"
      "print(post({'devid': '5', 'def_user_access_level': 'Active', 'index': ''}))\n"
      "print(post({'devid': '5', 'def_user_access_level': 'Passive'}))\n"
      "for index in ('7', '2147483648', '4294967296', 'x'):\n"
      "    print(post({'devid': '6', 'def_user_access_level': 'Aware', 'index': index}))\n"
      "r = s.get(base + 'default_device_access')\n"
      "print(r.text.count('<td>5</td>'), 'delete_def_device_access?index=1' in r.text)\n"
      "for index in ('', '2', '4294967296', 'x'):\n"
      "    print(error(s.get(base + 'edit_def_device_access?index=' + index)))\n"
      "r = s.get(base + 'edit_def_device_access?index=1')\n"
      "print(\"<option value='Passive' selected='true'>\" in r.text, \"name='devid' id='devid' value='5'\" in r.text)\n"
      "print(error(s.get(base + 'delete_def_device_access')), '|', error(s.get(base + 'delete_def_device_access?index=2')),\n"
      "      '|', error(s.get(base + 'delete_def_device_access?index=4294967296')))\n");
  EXPECT_EQ(sOut,
            "Missing device identifier\nInvalid device identifier\nInvalid device identifier\n"
            "Invalid device identifier\nInvalid device identifier\nMissing user access level\n"
            "Invalid user access level\nInvalid user access level\nInvalid user access level\n"
            "ok default_device_access\nok default_device_access\n"
            "Failed to set default device access entry\nFailed to set default device access entry\n"
            "Failed to set default device access entry\nFailed to set default device access entry\n"
            "2 True\nFailed to find default device access entry\nFailed to find default device access entry\n"
            "Failed to find default device access entry\nFailed to find default device access entry\n"
            "True True\nMissing entry index | Failed to remove entry | Failed to remove entry\n");
  // Two entries for device 5: the first decides; no refused set left one.
  const CAccessPermissionTables::STables tables = Tables()->Copy();
  ASSERT_EQ(tables.m_vDefaultDeviceAccessPermissionsTable.size(), 2u);
  EXPECT_EQ(tables.m_vDefaultDeviceAccessPermissionsTable[0].m_eLevel, DAL_ACTIVE);
  EXPECT_EQ(Tables()->GetPublicDeviceAccessLevel(5), DAL_ACTIVE);
  EXPECT_NE(m_rig.Saver().Saved().find("Passive"), std::string::npos);
}

TEST_F(AdminAccessLevels, DefaultUserEntriesTrimNamesAndDeleteByIndex) {
  const std::string sOut = Python(
      "post = lambda d: error(s.post(base + 'set_default_user_access_level', data=d))\n"
      "print(post({'def_user_access_level': 'Active'}), '|', post({'username': 'a'}), '|',\n"
      "      post({'username': 'a', 'def_user_access_level': 'Undefined'}))\n"
      "print(post({'username': '  ann  ', 'def_user_access_level': 'Advanced'}))\n"
      "print(post({'username': '<b>x</b>', 'def_user_access_level': 'Forbidden'}))\n"
      "print(post({'username': 'bob', 'def_user_access_level': 'Aware', 'index': '0'}))\n"
      "print(post({'username': 'bob', 'def_user_access_level': 'Aware', 'index': '2'}))\n"
      "r = s.get(base + 'default_user_access')\n"
      "print('<td>bob</td><td>Aware</td>' in r.text, '&lt;b&gt;x&lt;/b&gt;' in r.text, '<b>x' in r.text)\n"
      "print(error(s.get(base + 'delete_def_user_access?index=0')), error(s.get(base + 'delete_def_user_access?index=1')))\n");
  EXPECT_EQ(sOut,
            "Missing user name | Missing user access level | Invalid user access level\n"
            "ok default_user_access\nok default_user_access\nok default_user_access\n"
            "Failed to set default device access entry\nTrue True False\n"
            "ok default_user_access Failed to remove entry\n");
  const CAccessPermissionTables::STables tables = Tables()->Copy();
  ASSERT_EQ(tables.m_vDefaultUserAccessPermissionsTable.size(), 1u);
  EXPECT_EQ(tables.m_vDefaultUserAccessPermissionsTable[0].m_wsUserName, L"<b>x</b>");
}

TEST_F(AdminAccessLevels, UserDeviceEntriesShowRedCellsAndReturnToTheirPage) {
  Tables()->Change([](CAccessPermissionTables::STables& tables) {
    tables.m_vUserPasswordTable.push_back({L"listed", L"p", L""});
    tables.m_vDevicePasswordTable.push_back({9, L"", L"X"});
  });
  const std::string sOut = Python(
      "post = lambda d: error(s.post(base + 'set_user_device_access_level', data=d))\n"
      "print(post({'devid': '9', 'user_access_level': 'Active'}), '|', post({'username': '  '}), '|',\n"
      "      post({'username': 'u'}), '|', post({'username': 'u', 'devid': '0'}), '|',\n"
      "      post({'username': 'u', 'devid': '2147483648', 'user_access_level': 'Active'}), '|',\n"
      "      post({'username': 'u', 'devid': '9'}), '|', post({'username': 'u', 'devid': '9', 'user_access_level': 'Undefined'}))\n"
      "print(post({'username': 'listed', 'devid': '9', 'user_access_level': 'Active'}))\n"
      "print(post({'username': 'ghost', 'devid': '77', 'user_access_level': 'Passive', 'dispfrom': '0'}))\n"
      "for i in range(80):\n"
      "    post({'username': 'listed', 'devid': '9', 'user_access_level': 'Aware'})\n"
      "print(post({'username': 'listed', 'devid': '9', 'user_access_level': 'Advanced', 'index': '65', 'dispfrom': '60'}))\n"
      "print(post({'username': 'listed', 'devid': '9', 'user_access_level': 'Advanced', 'index': '500', 'dispfrom': '60'}))\n"
      "r = s.get(base + 'user_device_access')\n"
      "print(\"<td style='color:red;'>ghost</td><td style='color:red;'>77</td>\" in r.text,\n"
      "      \"<td>listed</td><td>9</td>\" in r.text, re.search(\"edit_user_device_access\\\\?dispfrom=(\\\\d+)'\", r.text).group(1))\n"
      "r = s.get(base + 'user_device_access?from=60')\n"
      "print('del_user_device_access?index=65&amp;dispfrom=60' in r.text)\n"
      "r = s.get(base + 'edit_user_device_access?index=1&dispfrom=0')\n"
      "print(\"name='dispfrom' value='0'\" in r.text, \"<option value='Passive' selected='true'>\" in r.text)\n"
      "print(error(s.get(base + 'del_user_device_access?index=1&dispfrom=20')), '|',\n"
      "      error(s.get(base + 'del_user_device_access?index=900')), '|', error(s.get(base + 'del_user_device_access')))\n");
  EXPECT_EQ(sOut,
            "Missing user name | Empty user name | Missing device identifier | Invalid device identifier | "
            "Invalid device identifier | Missing user access level | Invalid user access level\n"
            "ok user_device_access\nok user_device_access?from=0\nok user_device_access?from=60\n"
            "Failed to set user device access entry\nTrue True 63\nTrue\nTrue True\n"
            "ok user_device_access?from=20 | Failed to remove user device access entry | Missing entry index\n");
  const CAccessPermissionTables::STables tables = Tables()->Copy();
  ASSERT_EQ(tables.m_vUserDeviceAccessPermissionsTable.size(), 81u);
  EXPECT_EQ(tables.m_vUserDeviceAccessPermissionsTable[64].m_eLevel, DAL_ADVANCED);
  EXPECT_EQ(Tables()->GetUserDeviceAccessLevel(L"listed", 9), DAL_ACTIVE);  // the first entry decides
}

TEST_F(AdminAccessLevels, DeletesAndSetsAreRefusedFromAnotherSite) {
  Tables()->Change([](CAccessPermissionTables::STables& tables) {
    tables.m_vDefaultDeviceAccessPermissionsTable.push_back({5, DAL_ACTIVE});
  });
  const std::string sOut = Python(
      "h = {'Sec-Fetch-Site': 'cross-site'}\n"
      "print(error(s.get(base + 'delete_def_device_access?index=0', headers=h)))\n"
      "print(error(s.post(base + 'set_default_device_access_level', headers=h,\n"
      "                   data={'devid': '6', 'def_user_access_level': 'Active'})))\n");
  EXPECT_EQ(sOut, "Cross-site request refused\nCross-site request refused\n");
  EXPECT_EQ(Tables()->Copy().m_vDefaultDeviceAccessPermissionsTable.size(), 1u);
}

}  // namespace
