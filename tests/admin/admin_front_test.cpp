// The "/admin" extension on a real hub's HTTP port, spoken to by curl and
// python3 requests: which targets it takes, the login rule and its delayed
// answer, the cookie's attributes and age, the logout of every connection
// the cookie logged in, the per-address limit, the cross-site refusal, the
// password change, and the settings downloads and restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/Digests.h"
#include "support/admin/admin_rig.h"

namespace {

// Shared by the python clients: the unit's port comes in sys.argv[1].
const char kClientPrelude[] =
    "import sys, re, time, requests\n"
    "port, pw = open(sys.argv[1]).read().split(' ', 1)\n"
    "base = 'http://127.0.0.1:%s/admin/' % port\n"
    "def login(s, password, redirect='main_menu'):\n"
    "    return s.post(base + 'login', data={'password': password, 'redirect': redirect})\n";

class AdminFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_rig.Started());
    m_sPassword = vrxtest::CAdminRig::OneTimePassword();
    ASSERT_EQ(m_sPassword.size(), 20u);
  }
  std::string Curl(const std::string& sArgs, const std::string& sPath) {
    return vrxtest::ShellOutput("curl -sS --max-time 30 " + sArgs + " '" + m_rig.Url(sPath) + "'");
  }
  std::string Code(const std::string& sArgs, const std::string& sPath) {
    return Curl("-o /dev/null -w '%{http_code}' " + sArgs, sPath);
  }
  std::string Python(const std::string& sScript, const std::string& sPassword) {
    return vrxtest::RunPython(std::string(kClientPrelude) + sScript, std::to_string(m_rig.Port()) + " " + sPassword);
  }
  // Stores sNew as the administrator's password through the change page.
  void ChangePassword(const std::string& sNew) {
    const std::string sOut = Python(
        "s = requests.Session()\n"
        "login(s, pw)\n"
        "r = s.post(base + 'password_change', data={'oldpass': pw, 'newpass1': '" + sNew + "', 'newpass2': '" + sNew +
            "'})\n"
            "print(r.text)\n",
        m_sPassword);
    ASSERT_NE(sOut.find("<h1>Password Changed</h1>"), std::string::npos) << sOut;
  }

  vrxtest::CAdminRig m_rig;
  std::string m_sPassword;
};

TEST_F(AdminFront, TakesItsTargetsOnlyAndSendsLoggedOutBrowsersToTheLogin) {
  struct {
    const char* szArgs;
    const char* szPath;
    const char* szCode;
    const char* szBody;  // a part of the body, or null
  } aCases[] = {
      {"", "/admin", "200", "content='0;url=/admin/main_menu'"},
      {"", "/admin/", "200", "content='0;url=/admin/main_menu'"},
      {"-d x=1", "/admin/", "200", "content='0;url=/admin/main_menu'"},
      {"-d x=1", "/admin", "200", "content='0;url=/admin/main_menu'"},
      {"", "/admin?x=1", "404", nullptr},
      {"", "/administration", "404", nullptr},
      {"", "/admin/users", "200", "content='0;url=login_page?redirect=users'"},
      {"", "/admin/users?from=20", "200", "content='0;url=login_page?redirect=users'"},
      {"", "/admin/main_menu", "200", "url=login_page?redirect=main_menu"},
      {"-d x=1", "/admin/set_user", "200", "url=login_page?redirect=set_user"},
      {"", "/admin/Users", "404", nullptr},
      {"", "/admin/users/", "404", nullptr},
      {"", "/admin/file_uploads", "200", "url=login_page?redirect=file_uploads"},
      {"-d x=1", "/admin/file_uploads", "404", nullptr},  // not a POST row
      {"", "/admin/login_page?redirect=users", "200", "name='redirect' value='users'"},
      {"", "/admin/login_page?redirect=%27%3E%3Cb%3E", "200", "value='&apos;&gt;&lt;b&gt;'"},
      {"", "/admin/change_password_page", "200", "<title>Change Administrator Password</title>"},
      {"-d x=1", "/admin/login", "200", "<h1>Error: Missing password</h1>"},
      {"-d x=1", "/admin/password_change", "200", "<h1>Error: Missing old password</h1>"},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(Code(c.szArgs, c.szPath), c.szCode) << c.szPath << " " << c.szArgs;
    if (c.szBody) {
      EXPECT_NE(Curl(c.szArgs, c.szPath).find(c.szBody), std::string::npos) << c.szPath;
    }
  }
  // HEAD: the header of the page GET gives, and no body: on one connection
  // the next answer follows the header at once.
  const std::string sHeadThenGet = Python(
      "import socket\n"
      "c = socket.create_connection(('127.0.0.1', int(port)))\n"
      "c.sendall(b'HEAD /admin/login_page HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /admin/login_page HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "data = b''\n"
      "while data.count(b'</html>') < 1 or data.count(b'HTTP/1.1 200') < 2:\n"
      "    more = c.recv(65536)\n"
      "    if not more: break\n"
      "    data += more\n"
      "head, rest = data.split(b'\\r\\n\\r\\n', 1)\n"
      "length = re.search(rb'Content-Length: (\\d+)', head).group(1)\n"
      "print(rest.startswith(b'HTTP/1.1 200 OK'), length == re.search(rb'Content-Length: (\\d+)', rest).group(1),\n"
      "      data.count(b'</html>'))\n",
      "");
  EXPECT_EQ(sHeadThenGet, "True True 1\n");
  // A logout without a cookie still clears it, with no cache.
  const std::string sHead = vrxtest::ShellOutput("curl -sS -D - -o /dev/null '" + m_rig.Url("/admin/logout") + "' | tr -d '\\r'");
  EXPECT_NE(sHead.find("Set-Cookie: sid=; Path=/admin; HttpOnly; SameSite=Strict"), std::string::npos) << sHead;
  EXPECT_NE(sHead.find("Cache-Control: no-cache, no-store, max-age=0, must-revalidate"), std::string::npos);
}

TEST_F(AdminFront, TheOneTimePasswordLeadsToThePasswordChangeAndGoesWithIt) {
  struct stat st = {};
  ASSERT_EQ(stat(vrxtest::CAdminRig::PasswordFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string sOut = Python(
      "s = requests.Session()\n"
      "t = time.monotonic(); r = login(s, 'wrong', 'users'); dt = time.monotonic() - t\n"
      "print('late' if dt >= 0.5 else 'early', 'cookie' if 'Set-Cookie' in r.headers else 'none')\n"
      "print('failed' if 'Incorrect Administrator Password!' in r.text and \"url=users'\" in r.text else r.text)\n"
      "t = time.monotonic(); r = login(s, '  ' + pw + '\\t', 'users'); dt = time.monotonic() - t\n"
      "print('late' if dt >= 0.5 else 'early', r.headers.get('Set-Cookie'))\n"
      "print('to-change' if \"content='1;url=change_password_page'\" in r.text else r.text)\n"
      "r = s.get(base + 'users')\n"
      "print('users' if '<title>Users</title>' in r.text and 'No user entries found.' in r.text else r.text)\n"
      "r = s.get(base + 'main_menu')\n"
      "print('menu' if 'VRX Server Administration' in r.text and 'Cache-Control' not in r.headers else r.text)\n",
      m_sPassword);
  const std::string sCookieLine = "sid=[A-Za-z0-9+/]{14}==; Path=/admin; HttpOnly; SameSite=Strict";
  EXPECT_TRUE(::testing::Matches(::testing::ContainsRegex("^late none\nfailed\nlate " + sCookieLine +
                                                          "\nto-change\nusers\nmenu\n$"))(sOut))
      << sOut;

  ChangePassword("new secret");
  EXPECT_FALSE(vrxtest::ReadFile(vrxtest::CAdminRig::PasswordFile()).size() > 0);
  std::string sHex;
  mu::GetMD5Hash("new secret", 10, mu::eLetterCaseUpper, sHex);
  EXPECT_NE(m_rig.Saver().Saved().find("<vrx:AdminPasswordHash>" + sHex + "</vrx:AdminPasswordHash>"),
            std::string::npos);
  const std::string sAfter = Python(
      "for p, r in ((pw, 'users'), ('new secret', 'users'), (' new secret ', ''),\n"
      "             ('new secret', 'disconnect_remote_clients'), ('new secret', 'disconnect_'),\n"
      "             ('new secret', '../x'), ('new secret', '//evil.example/'), ('new secret', 'javascript:alert(1)'),\n"
      "             ('new secret', '.hidden'), ('new secret', 'edit_user?name=x')):\n"
      "    r = login(requests.Session(), p, r)\n"
      "    m = re.search(\"Login (Successful|Failure)</title><meta http-equiv='REFRESH' content='1;url=([^']*)'\", r.text)\n"
      "    print(m.group(1), m.group(2))\n",
      m_sPassword);
  EXPECT_EQ(sAfter,
            "Failure users\nSuccessful users\nSuccessful main_menu\nSuccessful main_menu\nSuccessful disconnect_\n"
            "Successful main_menu\nSuccessful main_menu\nSuccessful main_menu\nSuccessful main_menu\n"
            "Successful main_menu\n");
}

TEST_F(AdminFront, PasswordChangeRefusalsChangeNothing) {
  ChangePassword("first");
  const int iSaves = m_rig.Saver().Saves();
  const std::string sOut = Python(
      "s = requests.Session()\n"
      "login(s, 'first')\n"
      "s.cookies.clear()  # the connection stays logged in by its flag alone\n"
      "for form in ({'newpass1': 'a', 'newpass2': 'a'}, {'oldpass': 'first', 'newpass1': 'a'},\n"
      "             {'oldpass': 'first', 'newpass1': 'a', 'newpass2': 'b'},\n"
      "             {'oldpass': 'first', 'newpass1': ' ', 'newpass2': '\\t'},\n"
      "             {'oldpass': 'wrong', 'newpass1': 'a', 'newpass2': 'a'}):\n"
      "    print(re.search('<h1>Error: ([^<]*)</h1>', s.post(base + 'password_change', data=form).text).group(1))\n"
      "print('logged out' if 'login_page?redirect=users' in s.get(base + 'users').text else 'still in')\n"
      "print('first works' if 'Login Successful' in login(requests.Session(), 'first').text else 'first fails')\n",
      "");
  EXPECT_EQ(sOut,
            "Missing old password\nMissing new password\nNew passwords do not match\nNew password may not be empty\n"
            "Incorrect old password\nlogged out\nfirst works\n");
  EXPECT_EQ(m_rig.Saver().Saves(), iSaves);
  // A save that fails says so; the new password is in force meanwhile.
  m_rig.Saver().m_bFail.store(true);
  const std::string sFailed = Python(
      "s = requests.Session()\n"
      "login(s, 'first')\n"
      "print(s.post(base + 'password_change', data={'oldpass': 'first', 'newpass1': 'second', 'newpass2': 'second'}).text)\n"
      "print('second works' if 'Login Successful' in login(requests.Session(), 'second').text else 'second fails')\n",
      "");
  EXPECT_NE(sFailed.find("Error: Password changed but settings could not be saved"), std::string::npos) << sFailed;
  EXPECT_NE(sFailed.find("second works"), std::string::npos);
}

TEST_F(AdminFront, ALogoutEndsTheSessionOnEveryConnectionItsCookieLoggedIn) {
  const std::string sOut = Python(
      "a = requests.Session(); b = requests.Session()\n"
      "login(a, pw)\n"
      "b.cookies.update(a.cookies)\n"
      "print('b in' if '<title>Users</title>' in b.get(base + 'users').text else 'b out')\n"
      "b.cookies.clear()  # b's connection stays open; the flag alone would keep it in\n"
      "print('b still in' if '<title>Users</title>' in b.get(base + 'users').text else 'b out')\n"
      "r = a.get(base + 'logout')\n"
      "print('logout' if 'Logout Successful' in r.text else r.text)\n"
      "print('b in' if '<title>Users</title>' in b.get(base + 'users').text else 'b out')\n"
      "print('a in' if '<title>Users</title>' in a.get(base + 'users').text else 'a out')\n",
      m_sPassword);
  EXPECT_EQ(sOut, "b in\nb still in\nlogout\nb out\na out\n");
}

TEST_F(AdminFront, ACookieLivesSixHundredSecondsAfterItsLastUse) {
  const std::string sCookie = Python(
      "r = login(requests.Session(), pw)\n"
      "print(re.search('sid=([^;]*);', r.headers['Set-Cookie']).group(1), end='')\n",
      m_sPassword);
  ASSERT_EQ(sCookie.size(), 16u);
  const std::string sArgs = "-b 'sid=" + sCookie + "'";
  const auto Served = [&] { return Curl(sArgs, "/admin/users").find("<title>Users</title>") != std::string::npos; };
  EXPECT_TRUE(Served());
  m_rig.Clock().Advance(599000000LL);
  EXPECT_TRUE(Served());  // and renewed
  m_rig.Clock().Advance(599000000LL);
  EXPECT_TRUE(Served());
  m_rig.Clock().Advance(600000000LL);
  EXPECT_FALSE(Served());
  EXPECT_EQ(m_rig.Extension()->GetCookies().GetCount(), 0);

  // The cleanup takes the entries 600 s or more past their last use only.
  std::string sOld, sYoung;
  ASSERT_TRUE(m_rig.Extension()->GetCookies().CreateCookie(sOld));
  m_rig.Clock().Advance(300000000LL);
  ASSERT_TRUE(m_rig.Extension()->GetCookies().CreateCookie(sYoung));
  m_rig.Clock().Advance(300000000LL);
  bool bReschedule = false;
  m_rig.Extension()->GetCookies().TimeToFindExpiredCookies(nullptr, nullptr, 0, bReschedule);
  EXPECT_TRUE(bReschedule);
  EXPECT_EQ(m_rig.Extension()->GetCookies().GetCount(), 1);
  EXPECT_FALSE(m_rig.Extension()->GetCookies().RevalidateCookie(sOld));
  EXPECT_TRUE(m_rig.Extension()->GetCookies().RevalidateCookie(sYoung));
}

TEST_F(AdminFront, WrongPasswordsCountInTheAddressLimitAndOverItNothingIsChecked) {
  const std::string sOut = Python(
      "for i in range(10):\n"
      "    login(requests.Session(), 'guess%d' % i)\n"
      "r = login(requests.Session(), pw)\n"
      "print('refused' if 'Incorrect Administrator Password!' in r.text and 'Set-Cookie' not in r.headers else r.text)\n"
      "r = requests.post(base + 'password_change', data={'oldpass': pw, 'newpass1': 'x', 'newpass2': 'x'})\n"
      "print(re.search('<h1>Error: ([^<]*)</h1>', r.text).group(1))\n",
      m_sPassword);
  EXPECT_EQ(sOut, "refused\nIncorrect old password\n");
  EXPECT_TRUE(m_rig.Extension()->GetParamsStorage()->GetAdminPasswordHash().empty());
}

TEST_F(AdminFront, RequestsThatChangeStateRefuseOtherSites) {
  const std::string sCookie = Python(
      "r = login(requests.Session(), pw)\n"
      "print(re.search('sid=([^;]*);', r.headers['Set-Cookie']).group(1), end='')\n",
      m_sPassword);
  const std::string sHost = "127.0.0.1:" + std::to_string(m_rig.Port());
  struct {
    const char* szHeader;
    bool bRefused;
  } aCases[] = {
      {"", false},  // curl sends neither header
      {"-H 'Origin: http://evil.example'", true},
      {"-H 'Origin: null'", true},
      {"-H 'Origin: http://127.0.0.1:1'", true},
      {"-H 'Sec-Fetch-Site: cross-site'", true},
      {"-H 'Sec-Fetch-Site: same-site'", true},
      {"-H 'Sec-Fetch-Site: same-origin'", false},
  };
  int iUser = 0;
  for (const auto& c : aCases) {
    const std::string sName = "u" + std::to_string(iUser++);
    const std::string sArgs = "-b 'sid=" + sCookie + "' " + c.szHeader;
    const std::string sSet = Curl(sArgs + " -d 'username=" + sName + "&newpass1=p&newpass2=p'", "/admin/set_user");
    const bool bAdded = m_rig.Web().Hub()->GetAccessPermissionTables()->FindUserEntry(vrxtest::Wide(sName)) >= 0;
    EXPECT_EQ(sSet.find("<h1>Error: Cross-site request refused</h1>") != std::string::npos, c.bRefused) << c.szHeader;
    EXPECT_EQ(bAdded, !c.bRefused) << c.szHeader;
    if (!bAdded) continue;
    const std::string sDelete = Curl(sArgs, "/admin/delete_user?name=" + sName);
    EXPECT_EQ(m_rig.Web().Hub()->GetAccessPermissionTables()->FindUserEntry(vrxtest::Wide(sName)) >= 0, false)
        << sDelete;
  }
  // Deleting through another site's link is refused; viewing is not.
  ASSERT_NE(Curl("-b 'sid=" + sCookie + "' -d 'username=kept&newpass1=p&newpass2=p'", "/admin/set_user").find("url=users"),
            std::string::npos);
  const std::string sCross = "-b 'sid=" + sCookie + "' -H 'Origin: http://evil.example'";
  EXPECT_NE(Curl(sCross, "/admin/delete_user?name=kept").find("Cross-site request refused"), std::string::npos);
  EXPECT_GE(m_rig.Web().Hub()->GetAccessPermissionTables()->FindUserEntry(L"kept"), 0);
  EXPECT_NE(Curl(sCross, "/admin/users").find("<td>kept</td>"), std::string::npos);
  EXPECT_NE(Curl("-b 'sid=" + sCookie + "' -H 'Origin: http://" + sHost + "'", "/admin/delete_user?name=kept")
                .find("url=users"),
            std::string::npos);
  EXPECT_LT(m_rig.Web().Hub()->GetAccessPermissionTables()->FindUserEntry(L"kept"), 0);
}

TEST_F(AdminFront, DownloadsHoldMasksAndAnUploadedDownloadKeepsEverySecret) {
  ChangePassword("admin pw");
  const std::string sCookie = Python(
      "r = login(requests.Session(), 'admin pw')\n"
      "print(re.search('sid=([^;]*);', r.headers['Set-Cookie']).group(1), end='')\n",
      "");
  const std::string sAuth = "-b 'sid=" + sCookie + "'";
  ASSERT_NE(Curl(sAuth + " -d 'username=alice&newpass1=plain1&newpass2=plain1&save_text=on'", "/admin/set_user")
                .find("url=users"),
            std::string::npos);
  ASSERT_NE(Curl(sAuth + " -d 'devid=17&newpass1=dev&newpass2=dev'", "/admin/set_device").find("url=devices"),
            std::string::npos);
  m_rig.Extension()->GetParamsStorage()->ChangeSettings([](CServerAdminSettings& settings) {
    settings.SetPrivateKey(true, L"-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n");
  });
  vrxtest::TempDir dir;
  const std::string sXML = dir.File("server_parameters.xml");
  const std::string sGz = dir.File("server_parameters.xml.gz");
  EXPECT_EQ(Curl(sAuth + " -o " + sXML + " -w '%{http_code} %{content_type}'", "/admin/server_parameters.xml"),
            "200 text/xml");
  EXPECT_EQ(Curl(sAuth + " -o " + sGz + " -w '%{content_type}'", "/admin/server_parameters.xml.gz"),
            "application/x-gzip");
  const std::string sText = vrxtest::ReadFile(sXML);
  EXPECT_EQ(vrxtest::RunShell("xmllint --noout " + sXML), 0) << sText;
  EXPECT_EQ(vrxtest::RunShell("gzip -t " + sGz), 0);
  EXPECT_EQ(vrxtest::ShellOutput("gzip -dc " + sGz), sText);
  EXPECT_EQ(vrxtest::ShellOutput("xmllint --xpath 'string(//*[local-name()=\"AdminPasswordHash\"])' " + sXML),
            "********");
  EXPECT_EQ(vrxtest::ShellOutput("xmllint --xpath 'string(//*[local-name()=\"UserPasswordEntry\"]/@*[local-name()="
                                 "\"Password\"])' " + sXML),
            "********");
  EXPECT_EQ(sText.find("plain1"), std::string::npos);
  EXPECT_EQ(sText.find("QUJD"), std::string::npos);
  std::string sDeviceHash;
  mu::GetMD5Hash("dev", 3, mu::eLetterCaseUpper, sDeviceHash);
  EXPECT_EQ(sText.find(sDeviceHash), std::string::npos);

  // Uploaded back: every secret stays as it was stored, and with a hash in
  // force a one-time password file left behind goes.
  ASSERT_TRUE(vrxtest::WriteFile(vrxtest::CAdminRig::PasswordFile(), "stale\n"));
  EXPECT_NE(Curl(sAuth + " -F 'file=@" + sXML + "'", "/admin/upload_settings_file").find("<h1>Parameters Saved</h1>"),
            std::string::npos);
  EXPECT_NE(access(vrxtest::CAdminRig::PasswordFile().c_str(), F_OK), 0);
  CAccessPermissionTables* pTables = m_rig.Web().Hub()->GetAccessPermissionTables();
  EXPECT_TRUE(pTables->AcceptUser(L"alice", L"plain1"));
  EXPECT_TRUE(pTables->AcceptDevice(17, L"dev"));
  EXPECT_NE(Python("print('in' if 'Login Successful' in login(requests.Session(), 'admin pw').text else 'out')\n", ""),
            "out\n");
  EXPECT_NE(m_rig.Extension()->GetParamsStorage()->GetSettings().m_wsPrivateKey.find(L"QUJD"), std::wstring::npos);

  // Refusals change nothing.
  const std::string sOther = dir.File("other.xml");
  vrxtest::WriteFile(sOther, "<vrx:DeviceApplicationParameters xmlns:vrx=\"http://www.velmarix.com/VRX\">"
                             "<vrx:ServerParameters/></vrx:DeviceApplicationParameters>");
  const int iSaves = m_rig.Saver().Saves();
  struct {
    std::string sArgs;
    const char* szError;
  } aRefusals[] = {
      {"-F 'file=@" + sOther + "'", "Invalid settings file"},
      {"-F 'file=@" + sGz + "'", "Invalid settings file"},
      {"-F 'other=@" + sXML + "'", "Failed to find file in uploaded content"},
      {"-d 'file=x'", "Invalid upload protocol"},
      {"-H 'Content-Type: multipart/form-data; boundary=zz' --data-binary 'no parts here'",
       "Failed to parse uploaded content"},
  };
  for (const auto& r : aRefusals) {
    EXPECT_NE(Curl(sAuth + " " + r.sArgs, "/admin/upload_settings_file").find(std::string("<h1>Error: ") + r.szError),
              std::string::npos)
        << r.sArgs;
  }
  EXPECT_EQ(m_rig.Saver().Saves(), iSaves);
  EXPECT_TRUE(pTables->AcceptUser(L"alice", L"plain1"));
}

TEST_F(AdminFront, LargeUploadsNeedALoginAndFitTheirLimit) {
  const std::string sCookie = Python(
      "r = login(requests.Session(), pw)\n"
      "print(re.search('sid=([^;]*);', r.headers['Set-Cookie']).group(1), end='')\n",
      m_sPassword);
  vrxtest::TempDir dir;
  const std::string sBig = dir.File("big");
  const std::string sLimit = dir.File("limit");
  ASSERT_EQ(vrxtest::RunShell("head -c 5242880 /dev/zero > " + sBig + " && head -c 4194304 /dev/zero > " + sLimit), 0);
  const std::string sPost = " -H 'Content-Type: multipart/form-data; boundary=zz' --data-binary @";
  // Each on a connection of its own that no earlier request logged in.
  EXPECT_EQ(Code("-b 'sid=" + sCookie + "'" + sPost + sBig, "/admin/upload_settings_file"), "413");
  EXPECT_EQ(Code(sPost + sLimit, "/admin/upload_settings_file"), "413");
  EXPECT_EQ(Code("-b 'sid=" + sCookie + "'" + sPost + sLimit, "/admin/upload_settings_file"), "200");
  EXPECT_NE(Curl("-b 'sid=" + sCookie + "'" + sPost + sLimit, "/admin/upload_settings_file")
                .find("Failed to parse uploaded content"),
            std::string::npos);
}

}  // namespace
