// The users and devices pages through the running extension: the lists and
// their paging, the forms' refusals, the tables they leave behind, device
// identifiers that would wrap, and names that a page must not let run as
// markup (checked by a browser's parser, html5lib).
#include <gtest/gtest.h>

#include <string>

#include "support/admin/admin_rig.h"

namespace {

// Scripts post the user and device forms and print the answers, and the C++ side then reads the
// hub's permission tables, because a page's answer alone does not show what was stored. A test
// gets its own rig and so starts with empty tables. Checks on stored fields use a copied snapshot,
// while checks of a login or a lookup ask the live tables. The rig's saver stands at the end of
// the path: it holds the saved settings text and can be told to fail.
class AdminUsersDevices : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  // The prelude supplies the session, the base address and the error helper that the scripts use.
  // It returns what the script printed, so the tables are read only after the requests have been
  // made.
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }
  // Returned by value, so take it after the script has run; later changes do not show in it.
  CAccessPermissionTables::STables Tables() { return m_rig.Web().Hub()->GetAccessPermissionTables()->Copy(); }

  vrxtest::CAdminRig m_rig;
};

TEST_F(AdminUsersDevices, SetUserRefusesInOrderAndChangesNothing) {
  // Several forms have more than one fault, and the expected text fixes which is named first. An
  // empty name with passwords ab and a is reported as a mismatch, so the passwords are compared
  // before the name is checked. Two blanks against a tab count as empty, not as different, so
  // blanks are stripped before the comparison.
  const std::string sOut = Python(
      "for form in ({'newpass1': 'a', 'newpass2': 'a'}, {'username': 'x', 'newpass1': 'a'},\n"
      "             {'username': '', 'newpass1': 'ab', 'newpass2': 'a'}, {'username': ' ', 'newpass1': 'a', 'newpass2': 'a'},\n"
      "             {'username': 'x', 'newpass1': '  ', 'newpass2': '\\t'}):\n"
      "    print(error(s.post(base + 'set_user', data=form)))\n"
      "print(error(s.get(base + 'delete_user')))\n"
      "print(error(s.get(base + 'delete_user?name=nobody')))\n");
  EXPECT_EQ(sOut,
            "Missing username\nMissing new password\nNew passwords do not match\nUse name may not be empty\n"
            "New password may not be empty\nMissing user name\nUser not found\n");
  EXPECT_TRUE(Tables().m_vUserPasswordTable.empty());
}

TEST_F(AdminUsersDevices, UsersAreAddedReplacedInPlaceAndDeleted) {
  // Indexes start at 0, so the 25 users fill 0 to 24 and "new one" lands at 25; a page from 6
  // therefore shows user06 and the new entry but not user05. The dispfrom value sent with a form
  // comes back in the address of the next page, even when it is 40 and past the end. A start of
  // 400 still gives a page with user00 on it.
  const std::string sOut = Python(
      "r = s.get(base + 'users')\n"
      "print('empty' if 'No user entries found.' in r.text and '<table' not in r.text and 'dispfrom=0' in r.text else r.text)\n"
      "for i in range(25):\n"
      "    s.post(base + 'set_user', data={'username': 'user%02d' % i, 'newpass1': 'p', 'newpass2': 'p'})\n"
      "r = s.get(base + 'users')\n"
      "print(re.search(\"edit_user\\\\?dispfrom=(\\\\d+)'\", r.text).group(1), 'Page 1 of 2' in r.text)\n"
      "print(error(s.post(base + 'set_user', data={'username': 'new one', 'newpass1': 'p', 'newpass2': 'p',\n"
      "                                            'save_text': 'on', 'dispfrom': '6'})))\n"
      "r = s.get(base + 'users?from=6')\n"
      "print('new one' in r.text, 'user06' in r.text, 'user05' in r.text)\n"
      "print(error(s.post(base + 'set_user', data={'username': ' user03 ', 'newpass1': 'q', 'newpass2': 'q', 'save_text': 'on'})))\n"
      "r = s.get(base + 'edit_user?name=new%20one')\n"
      "print(\"name='save_text' checked='checked'\" in r.text, \"value='new one'\" in r.text)\n"
      "r = s.get(base + 'edit_user?name=user00')\n"
      "print(\"checked\" in r.text)\n"
      "print(error(s.get(base + 'delete_user?name=user10&dispfrom=40')))\n"
      "r = s.get(base + 'users?from=400')\n"
      "print('user00' in r.text)\n");
  EXPECT_EQ(sOut,
            "empty\n6 True\nok users?from=6\nTrue True False\nok users\nTrue True\nFalse\nok users?from=40\nTrue\n");
  const CAccessPermissionTables::STables tables = Tables();
  // 25 added, one more as "new one", user10 deleted, and user03 replaced without adding an entry.
  ASSERT_EQ(tables.m_vUserPasswordTable.size(), 25u);
  // user03 kept its place and now holds its password in the clear.
  EXPECT_EQ(tables.m_vUserPasswordTable[3].m_wsUserName, L"user03");
  EXPECT_EQ(tables.m_vUserPasswordTable[3].m_wsPassword, L"q");
  // An entry holds its password in one form only: with save_text the clear text and no hash,
  // without it a hash of 32 characters and no clear text.
  EXPECT_TRUE(tables.m_vUserPasswordTable[3].m_wsPasswordHash.empty());
  EXPECT_TRUE(tables.m_vUserPasswordTable[0].m_wsPassword.empty());
  EXPECT_EQ(tables.m_vUserPasswordTable[0].m_wsPasswordHash.size(), 32u);
  EXPECT_EQ(tables.m_vUserPasswordTable.back().m_wsUserName, L"new one");
  CAccessPermissionTables* pTables = m_rig.Web().Hub()->GetAccessPermissionTables();
  // A negative index means that no such user exists.
  EXPECT_LT(pTables->FindUserEntry(L"user10"), 0);
  // user00 is stored as a hash and "new one" in the clear; both forms must accept the same
  // password.
  EXPECT_TRUE(pTables->AcceptUser(L"user00", L"p"));
  EXPECT_TRUE(pTables->AcceptUser(L"new one", L"p"));
  // The saved settings hold what the pages set.
  EXPECT_NE(m_rig.Saver().Saved().find("vrx:UserName=\"new one\""), std::string::npos);
}

TEST_F(AdminUsersDevices, DeviceIdentifiersAreCheckedAfterThePasswordsAndNeverWrap) {
  // 2147483647 is the largest 32-bit identifier and is accepted; one more would wrap to a negative
  // number and is refused, as is a number too long for 64 bits. In 42abc the leading digits count,
  // giving device 42, and its blank passwords are accepted, unlike a user's. The delete of
  // 4294967338, which is 2^32 + 42, must find nothing: cut to 32 bits it would hit device 42.
  const std::string sOut = Python(
      "for devid, p1, p2 in (('5', 'a', 'b'), ('0', 'a', 'a'), ('-3', 'a', 'a'), ('abc', 'a', 'a'),\n"
      "                      ('2147483648', 'a', 'a'), ('99999999999999999999', 'a', 'a'),\n"
      "                      ('2147483647', 'a', 'a'), ('42abc', ' ', '  ')):\n"
      "    print(error(s.post(base + 'set_device', data={'devid': devid, 'newpass1': p1, 'newpass2': p2})))\n"
      "print(error(s.post(base + 'set_device', data={'newpass1': 'a', 'newpass2': 'a'})))\n"
      "print(error(s.post(base + 'set_device', data={'devid': '7', 'newpass1': 'a'})))\n"
      "print(error(s.post(base + 'set_device', data={'devid': '42', 'newpass1': 'z', 'newpass2': 'z'})))\n"
      "r = s.get(base + 'devices')\n"
      "print('<td>42</td>' in r.text, '<td>2147483647</td>' in r.text, 'edit_device?devid=42' in r.text)\n"
      "print(error(s.get(base + 'delete_device')), '|', error(s.get(base + 'delete_device?devid=8')), '|',\n"
      "      error(s.get(base + 'delete_device?devid=4294967338')))\n"
      "print(error(s.get(base + 'delete_device?devid=2147483647')))\n");
  EXPECT_EQ(sOut,
            "New passwords do not match\nInvalid device identifier\nInvalid device identifier\n"
            "Invalid device identifier\nInvalid device identifier\nInvalid device identifier\nok devices\n"
            "ok devices\nMissing device identifier\nMissing new password\nok devices\nTrue True True\n"
            "Missing device identifier | Failed to find device entry | Failed to find device entry\nok devices\n");
  const CAccessPermissionTables::STables tables = Tables();
  ASSERT_EQ(tables.m_vDevicePasswordTable.size(), 1u);  // 42 set twice is one entry
  EXPECT_EQ(tables.m_vDevicePasswordTable[0].m_iDeviceID, 42);
  // Device 42 was first set with blank passwords, so accepting z shows that the second form
  // replaced the password in the existing entry.
  EXPECT_TRUE(m_rig.Web().Hub()->GetAccessPermissionTables()->AcceptDevice(42, L"z"));
}

TEST_F(AdminUsersDevices, ASaveThatFailsIsSaidAndTheChangeStaysInMemory) {
  // Set before the script runs, so that both forms meet a saver that fails.
  m_rig.Saver().m_bFail.store(true);
  const std::string sOut = Python(
      "print(error(s.post(base + 'set_user', data={'username': 'kept', 'newpass1': 'p', 'newpass2': 'p'})))\n"
      "print(error(s.post(base + 'set_device', data={'devid': '3', 'newpass1': 'p', 'newpass2': 'p'})))\n");
  EXPECT_EQ(sOut, "Settings could not be saved\nSettings could not be saved\n");
  // The error answer does not mean the change was undone: the user is in the live table although
  // the settings were not saved.
  EXPECT_GE(m_rig.Web().Hub()->GetAccessPermissionTables()->FindUserEntry(L"kept"), 0);
}

TEST_F(AdminUsersDevices, NamesThatLookLikeMarkupStayText) {
  // Each name aims at a different layer: the first would close an attribute and open a tag, the
  // second would end the script string in a button's onclick, and the third holds characters with
  // a meaning in an address. The Edit pattern reads a name up to the first &, so an unescaped & in
  // a&b+c#d%e would cut it short and the edit form would show another name.
  const std::string sOut = Python(
      "import html5lib, urllib.parse\n"
      "names = ['\"><img src=x onerror=alert(1)>', \"x';alert(1);'\", 'a&b+c#d%e']\n"
      "for n in names:\n"
      "    assert error(s.post(base + 'set_user', data={'username': n, 'newpass1': 'p', 'newpass2': 'p'})) == 'ok users'\n"
      "def elements(text):\n"
      "    return [e.tag.split('}')[-1] for e in html5lib.parse(text).iter()]\n"
      "r = s.get(base + 'users')\n"
      "tags = elements(r.text)\n"
      "print('img' in tags, tags.count('button'))\n"
      "doc = html5lib.parse(r.text, namespaceHTMLElements=False)\n"
      "print(sorted(td.text for td in doc.iter('td') if td.text))\n"
      "# each Edit link takes its name back unchanged\n"
      "for b in doc.iter('button'):\n"
      "    m = re.match(\"window.location='edit_user\\\\?name=([^&]*)&dispfrom=0'\", b.get('onclick'))\n"
      "    if m:\n"
      "        r = s.get(base + 'edit_user?name=' + m.group(1))\n"
      "        form = html5lib.parse(r.text, namespaceHTMLElements=False)\n"
      "        print([i.get('value') for i in form.iter('input') if i.get('name') == 'username'][0] in names,\n"
      "              'img' in elements(r.text))\n");
  // No img element exists once the page is parsed, and the table cells give back all three names
  // letter for letter. The three lines of True False are one for each Edit link: the name came
  // back unchanged, and the edit form has no img either.
  EXPECT_EQ(sOut,
            "False 7\n['\"><img src=x onerror=alert(1)>', 'a&b+c#d%e', \"x';alert(1);'\"]\nTrue False\nTrue False\n"
            "True False\n");
}

}  // namespace
