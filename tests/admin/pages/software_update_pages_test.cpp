// The software-update pages through the running extension, over a test
// updates map on the hub: uploads whose names carry client folders or are
// no file names at all, a symbolic link planted in the updates folder, a
// delete that names a parent folder, the enable switch and the folder form
// with and without a rescan, the list's version bytes and type names, the
// upload form's progress frame on a path of the unit, and the refusal of
// another site's requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "admin/pages/SoftwareUpdatePages.h"
#include "core/UnitPaths.h"
#include "support/admin/admin_rig.h"
#include "support/admin/test_updates_map.h"
#include "support/temp_root.h"

namespace {

using vrxtest::CUpdatesFactory;

// Most of these tests send requests to the update pages from a Python script and compare
// everything the script prints with one expected text, so the order of the requests matters as
// much as each answer. The first test calls the name and version helpers directly. The others
// share a fixture whose rig is built over a factory holding the updates map, which lets a test set
// up files and types beforehand and afterwards check the answers against the folder on disk, the
// map's switch and the saved settings. The fixture's setup empties the folders first, because they
// outlive a single test.
TEST(UpdateFileNames, OnlyTheLastSectionCountsAndItMustBeAFileName) {
  struct SCase {
    const char* szName;
    const wchar_t* wszWanted;  // null: refused
  };
  // Slash and backslash both end a section, so C:\dir\f.bin gives f.bin, while dir/ leaves an
  // empty last section and is refused. The bytes C0 AF are an overlong UTF-8 form of a slash and
  // must be refused, not decoded; E2 82 AC is valid UTF-8 for U+20AC and passes.
  const SCase kCases[] = {{"f.bin", L"f.bin"},        {"../x", L"x"},          {"a\\b", L"b"},
                          {"C:\\dir\\f.bin", L"f.bin"}, {"/etc/passwd", L"passwd"}, {"..", nullptr},
                          {"d/..", nullptr},          {".", nullptr},          {"\x01", nullptr},
                          {"dir/", nullptr},          {"", nullptr},           {"\xC0\xAF", nullptr},
                          {"\xE2\x82\xAC.bin", L"\x20AC.bin"}};
  for (const SCase& c : kCases) {
    std::wstring wsName;
    EXPECT_EQ(admin::UpdateFileNameFromOutside(c.szName, wsName), c.wszWanted != nullptr) << c.szName;
    // wsName is new and empty in each round, so for a refused name this shows that nothing was put
    // into it.
    EXPECT_EQ(wsName, c.wszWanted ? c.wszWanted : L"") << c.szName;
  }
  // The bytes print from the highest down: C8 01 00 03 gives 200.1.0.3. The value is negative as
  // an int32_t, so the case also shows that the top byte is printed unsigned.
  EXPECT_EQ(admin::UpdateVersionText(static_cast<int32_t>(0xC8010003u)), "200.1.0.3");
  EXPECT_EQ(admin::UpdateVersionText(0x06050001), "6.5.0.1");
}

class AdminSoftwareUpdates : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a test never works with a rig that
  // did not start or with a null map.
  void SetUp() override {
    ASSERT_TRUE(m_rig.Started());
    ASSERT_TRUE(m_factory.m_pMap);
    m_factory.m_pMap->SetRootFolder(L"/var/updates");
    // The unit's root is the test program's: what an earlier test left goes.
    for (const char* szPath : {"/var/updates", "/var/other", "/var/x"})
      (void)vrxtest::RemoveTree(mu::UnitPath(std::string(szPath)));
    // Folder() has already asked for the parents of /var/updates/x, which include this folder, so
    // finding it there is as good as making it.
    ASSERT_EQ(mkdir(Folder().c_str(), 0755) == 0 || errno == EEXIST, true);
  }
  // Gives the updates folder as a real path under the unit's root. The x only stands for some file
  // in it, so that the folder itself counts as a parent to be made.
  std::string Folder() {
    vrxtest::MakeParentFolders(mu::UnitPath(std::string("/var/updates/x")));
    return mu::UnitPath(std::string("/var/updates"));
  }
  // The scripts use s, base, error and re without defining them; those come from the prelude put
  // in front. The folder's path is added as a Python variable, and the port and the password go in
  // as arguments.
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + "folder = '" + Folder() + "'\n" + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }

  // Must stay above m_rig, which takes its address: members are built in this order and destroyed
  // in reverse, so the factory outlives the rig.
  CUpdatesFactory m_factory;
  vrxtest::CAdminRig m_rig{0, &m_factory};
};

TEST_F(AdminSoftwareUpdates, UploadsLandUnderTheirLastSectionAndRefusedNamesWriteNothing) {
  // Cutting each answer at " in " drops the folder, whose real path depends on the unit's root.
  // The plain x is uploaded last on purpose: it has to replace the file that ../x left under the
  // same name.
  const std::string sOut = Python(
      "import os\n"
      "def upload(name, data):\n"
      "    # the name's bytes as they are: a client library would percent-encode control characters\n"
      "    body = b'--zz\\r\\nContent-Disposition: form-data; name=\"file\"; filename=\"' + name + b'\"\\r\\n\\r\\n' + data + b'\\r\\n--zz--\\r\\n'\n"
      "    return s.post(base + 'software_file_content?context_id=1', data=body,\n"
      "                  headers={'Content-Type': 'multipart/form-data; boundary=zz'})\n"
      "for name in (b'../x', b'a\\\\b', b'C:\\\\dir\\\\f.bin', b'..', b'\\x01', b'dir/', b'\\xc0\\xaf', b'x'):\n"
      "    print(repr(name), error(upload(name, b'body of ' + name)).split(' in ')[0])\n"
      "print(sorted(os.listdir(folder)), open(folder + '/x').read())\n"
      "print(os.path.exists(os.path.dirname(folder) + '/x'))\n");
  // Four uploads are accepted but three files result, as ../x and x share one name and the later
  // body wins. A refusal quotes the whole name sent, not its last section. The final False says
  // that nothing appeared beside the updates folder.
  EXPECT_EQ(sOut,
            "b'../x' ok software_updates_list\nb'a\\\\b' ok software_updates_list\n"
            "b'C:\\\\dir\\\\f.bin' ok software_updates_list\n"
            "b'..' Failed to open target file &quot;..&quot;\n"
            "b'\\x01' Failed to open target file &quot;\x01&quot;\n"
            "b'dir/' Failed to open target file &quot;dir/&quot;\n"
            // The bytes as they came (the page is read as Latin-1 without a charset line).
            "b'\\xc0\\xaf' Failed to open target file &quot;\xC3\x80\xC2\xAF&quot;\n"
            "b'x' ok software_updates_list\n"
            "['b', 'f.bin', 'x'] body of x\nFalse\n");
}

TEST_F(AdminSoftwareUpdates, APlantedLinkIsNotFollowedAndADeleteStaysInTheFolder) {
  vrxtest::TempDir outside;
  const std::string sCanary = outside.File("canary");
  vrxtest::WriteFile(sCanary, "canary text");
  ASSERT_EQ(symlink(sCanary.c_str(), (Folder() + "/evil.bin").c_str()), 0);
  // Two files share the name x, one in the parent folder and one inside, with different texts, so
  // it is visible which of them a delete of ../x removes.
  vrxtest::WriteFile(mu::UnitPath(std::string("/var/x")), "outside");
  vrxtest::WriteFile(Folder() + "/x", "inside");
  const std::string sOut = Python(
      "import os, subprocess\n"
      "sha = lambda p: subprocess.run(['sha256sum', p], capture_output=True, text=True).stdout.split()[0]\n"
      "before = sha('" + sCanary + "')\n"
      "r = s.post(base + 'software_file_content?context_id=1', files={'file': ('evil.bin', b'overwritten')})\n"
      "print(error(r).split(' in ')[0], sha('" + sCanary + "') == before)\n"
      "for q in ('del_software_update_file', 'del_software_update_file?filename=..%2Fx',\n"
      "          'del_software_update_file?filename=..%2Fx', 'del_software_update_file?filename=..',\n"
      "          'del_software_update_file?filename=evil.bin'):\n"
      "    print(error(s.get(base + q)))\n"
      "print(sorted(os.listdir(folder)), open(os.path.dirname(folder) + '/x').read(), sha('" + sCanary + "') == before)\n");
  // The first delete of ../x removes the inner x, so the same request then fails instead of
  // reaching the outer one. Deleting evil.bin fails too: the link is still listed and its target
  // has the same checksum.
  EXPECT_EQ(sOut,
            "Failed to open target file &quot;evil.bin&quot; True\n"
            "Missing filename parameter\nok software_updates_list\nFailed to delete software update file\n"
            "Failed to delete software update file\nFailed to delete software update file\n['evil.bin'] outside True\n");
  EXPECT_EQ(vrxtest::ReadFile(sCanary), "canary text");
}

TEST_F(AdminSoftwareUpdates, TheListShowsVersionBytesAndTypeNamesAndTheSwitchIsExact) {
  // The numbers 2 and 6 come out as "Device Application" and "Linux x86". For odd.ldr, 99 and 98
  // have no names and leave both cells empty, while its version 5 still prints as 0.0.0.5.
  m_factory.m_pMap->SetType("new.tgz", 2, 6, static_cast<int32_t>(0xC8010003u));
  m_factory.m_pMap->SetType("odd.ldr", 99, 98, 5);
  vrxtest::WriteFile(Folder() + "/new.tgz", std::string(2048, 'n'));
  vrxtest::WriteFile(Folder() + "/odd.ldr", "o");
  // The first list is empty although both files are on disk, because the list shows what the last
  // scan found. For the same reason new.tgz is still listed after the folder changes to /var/other
  // without a rescan. The blanks around /var/updates must be dropped, or the rescan would not find
  // the files. Only the exact word true switches updates on.
  const std::string sOut = Python(
      "r = s.get(base + 'software_updates_list')\n"
      "print('No software update files found.' in r.text, 'enable=true' in r.text)\n"
      "for q in ('enable_software_updates', 'enable_software_updates?enable=TRUE', 'enable_software_updates?enable=1',\n"
      "          'enable_software_updates?enable=true'):\n"
      "    print(error(s.get(base + q)))\n"
      "print(error(s.post(base + 'set_swupdate_params', data={'swupdatesdir': '  /var/updates  ', 'rescan': 'on'})))\n"
      "r = s.get(base + 'software_updates_list')\n"
      "print('Software updates are enabled.' in r.text, 'enable=false' in r.text)\n"
      "for row in re.findall('<tr><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>', r.text):\n"
      "    print(row)\n"
      "print(\"del_software_update_file?filename=new.tgz\" in r.text)\n"
      "print(error(s.post(base + 'set_swupdate_params', data={'swupdatesdir': '/var/other'})))\n"
      "r = s.get(base + 'software_updates_list')\n"
      "print('new.tgz' in r.text, re.search(\"name='swupdatesdir' size='70' value='([^']*)'\", s.get(base + 'config_software_updates').text).group(1))\n"
      "print(error(s.post(base + 'set_swupdate_params', data={'rescan': 'on'})))\n"
      "print(error(s.get(base + 'enable_software_updates?enable=false')), 'enable=true' in s.get(base + 'software_updates_list').text)\n");
  EXPECT_EQ(sOut,
            "True True\nMissing enable parameter\nIllegal value for enable parameter\n"
            "Illegal value for enable parameter\nok software_updates_list\nok software_updates_list\nTrue True\n"
            "('Device Application', 'Linux x86', '200.1.0.3', 'new.tgz', '2.0 KB')\n"
            "('', '', '0.0.0.5', 'odd.ldr', '1 bytes')\nTrue\nok software_updates_list\nTrue /var/other\n"
            "No software updates directory.\nok software_updates_list True\n");
  EXPECT_TRUE(m_factory.m_pMap->IsEnabled() == false);
  EXPECT_NE(m_rig.Saver().Saved().find("/var/other"), std::string::npos);
  // The folder form made the new folder on the unit.
  struct stat st = {};
  EXPECT_EQ(stat(mu::UnitPath(std::string("/var/other")).c_str(), &st), 0);
}

TEST_F(AdminSoftwareUpdates, FormsAndRefusals) {
  // The foreign Host header shows that the progress frame's address is not built from the
  // request's host. The frame must carry the same context_id as the form's action, since that
  // number ties the progress to the upload. The three bad uploads fail at successive stages: not
  // multipart at all, multipart that does not parse, and parsed content without a part called
  // file.
  const std::string sOut = Python(
      "r = s.get(base + 'upload_software_file', headers={'Host': 'evil.example:81'})\n"
      "cid = re.search(\"action='software_file_content\\\\?context_id=(\\\\d+)'\", r.text).group(1)\n"
      "print(\"'/queries/transfer_progress?context_id=\" + cid + \"'\" in r.text, 'evil' in r.text, 'http:' in r.text,\n"
      "      \"enctype='multipart/form-data'\" in r.text, \"id='fileprogress'\" in r.text)\n"
      "print(error(s.post(base + 'software_file_content', data={'file': 'x'})))\n"
      "print(error(s.post(base + 'software_file_content', data=b'garbage',\n"
      "                   headers={'Content-Type': 'multipart/form-data; boundary=zz'})))\n"
      "print(error(s.post(base + 'software_file_content', files={'other': ('f.bin', b'x')})))\n"
      "cross = {'Sec-Fetch-Site': 'cross-site'}\n"
      "print(error(s.get(base + 'del_software_update_file?filename=x', headers=cross)),\n"
      "      error(s.get(base + 'enable_software_updates?enable=true', headers=cross)),\n"
      "      error(s.post(base + 'software_file_content', files={'file': ('f.bin', b'x')}, headers=cross)))\n");
  EXPECT_EQ(sOut,
            "True False False True True\nInvalid upload protocol\nFailed to parse uploaded content\n"
            "Failed to find file in uploaded content\n"
            "Cross-site request refused Cross-site request refused Cross-site request refused\n");
  // The cross-site request asked for enable=true, so a switch that is still off shows it was
  // refused before it took effect.
  EXPECT_FALSE(m_factory.m_pMap->IsEnabled());
}

}  // namespace
