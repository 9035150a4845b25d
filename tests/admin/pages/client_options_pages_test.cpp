// The client options, user area and server authentication pages through the
// running extension: the switches a form leaves in the settings and the
// hub, the users folder kept with its blanks, a failed save reported on
// every page that saves, and an openssl-made certificate and key that reach
// the TLS role as their DER in base64 while no page ever holds the key.
#include <gtest/gtest.h>

#include <string>

#include "admin/pages/ClientOptionsPages.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/admin/admin_rig.h"
#include "support/temp_root.h"

namespace {

class AdminClientOptions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }
  CServerAdminSettings Settings() { return m_rig.Extension()->GetParamsStorage()->GetSettings(); }

  vrxtest::CAdminRig m_rig;
};

TEST(KeyPlaceholder, OnlyTheEmptyTextAndThePlaceholderKeepTheKey) {
  struct SCase {
    const char* szText;
    bool bPlaceholder;
  };
  const SCase kCases[] = {{"", true},
                          {"  \r\n", true},
                          {admin::kPrivateKeyPlaceholder, true},
                          {"-----BEGIN RSA PRIVATE KEY-----\n...\n-----END RSA PRIVATE KEY-----", true},
                          {"-----BEGIN RSA PRIVATE KEY-----\r\nMIIB\r\n-----END RSA PRIVATE KEY-----\r\n", false},
                          {admin::kCertificatePlaceholder, false},
                          {"x", false}};
  for (const SCase& c : kCases) EXPECT_EQ(admin::IsKeyPlaceholder(c.szText), c.bPlaceholder) << c.szText;
}

TEST_F(AdminClientOptions, EachSwitchIsOnExactlyWhenItsBoxSaysOnInTheSettingsAndTheHub) {
  // Insecure connections go off last: a new plain connection is then refused.
  const std::string sOut = Python(
      "for form in ({'p2p': 'on', 'allow_insecure': 'on', 'allow_secure': 'on'}, {'p2p': 'ON', 'allow_insecure': 'yes'},\n"
      "             {'allow_insecure': 'on'}, {'allow_secure': 'on'}):\n"
      "    print(error(s.post(base + 'set_client_options', data=form)))\n"
      "    r = s.get(base + 'clients')\n"
      "    print(' '.join(n for n in ('p2p', 'allow_insecure', 'allow_secure') if \"name='%s' checked\" % n in r.text))\n"
      "print('disconnect_recover_packets' in r.text, 'Clients Management' in r.text)\n"
      "try:\n"
      "    print(requests.get(base + 'login_page', timeout=20).status_code)\n"
      "except requests.ConnectionError:\n"
      "    print('refused')\n");
  EXPECT_EQ(sOut,
            "ok main_menu\np2p allow_insecure allow_secure\nok main_menu\n\nok main_menu\nallow_insecure\n"
            "ok main_menu\nallow_secure\nTrue True\nrefused\n");
  const CServerAdminSettings settings = Settings();
  EXPECT_FALSE(settings.m_bConnectPeers);
  EXPECT_FALSE(settings.m_bInsecureConnections);
  EXPECT_TRUE(settings.m_bSecureConnections);
  EXPECT_FALSE(m_rig.Web().Hub()->IsInsecureConnectionAllowed());
  EXPECT_NE(m_rig.Saver().Saved().find("ServerAdminSettings"), std::string::npos);
}

TEST_F(AdminClientOptions, UsersFolderIsStoredUntrimmedAndAFailedSaveIsReported) {
  const std::string sOut = Python(
      "print(error(s.post(base + 'configure_user_area', data={})))\n"
      "print(error(s.post(base + 'configure_user_area', data={'users_dir': ''})))\n"
      "print(error(s.post(base + 'configure_user_area', data={'users_dir': '   '})))\n"
      "print(repr(re.search(\"name='users_dir' size='70' value='([^']*)'\", s.get(base + 'config_user_area').text).group(1)))\n"
      "print(error(s.post(base + 'configure_user_area', data={'users_dir': \"/u/<a href='x'>\"})))\n"
      "print(re.search(\"name='users_dir' size='70' value='([^']*)'\", s.get(base + 'config_user_area').text).group(1))\n"
      "");
  EXPECT_EQ(sOut,
            "Users directory may not be empty!\nUsers directory may not be empty!\nok main_menu\n'   '\n"
            "ok main_menu\n/u/&lt;a href=&apos;x&apos;&gt;\n");
  EXPECT_EQ(Settings().m_wsUsersFolder, L"/u/<a href='x'>");
  m_rig.Saver().m_bFail.store(true);
  EXPECT_EQ(Python("for page, form in (('configure_user_area', {'users_dir': '/v'}),\n"
                   "                   ('set_client_options', {'p2p': 'on'}),\n"
                   "                   ('set_server_authentication', {})):\n"
                   "    print(error(s.post(base + page, data=form)))\n"),
            "Settings could not be saved\nSettings could not be saved\nSettings could not be saved\n");
  // The values stay in effect in memory.
  EXPECT_EQ(Settings().m_wsUsersFolder, L"/v");
  EXPECT_TRUE(Settings().m_bConnectPeers);
}

TEST_F(AdminClientOptions, CertificateAndKeyReachTheTlsRoleAndThePageNeverHoldsTheKey) {
  vrxtest::TempDir temp;
  const std::string sDir = temp.Path();
  const std::string sOut = Python(
      "import subprocess, html\n"
      "d = '" + sDir + "'\n"
      "subprocess.run(['openssl', 'genrsa', '-traditional', '-out', d + '/k.pem', '2048'], check=True, capture_output=True)\n"
      "subprocess.run(['openssl', 'req', '-x509', '-new', '-key', d + '/k.pem', '-subj', '/CN=unit', '-days', '2',\n"
      "                '-out', d + '/c.pem'], check=True, capture_output=True)\n"
      "der = lambda args: subprocess.run('openssl %s -outform DER | base64 -w0' % args, shell=True, check=True,\n"
      "                                  capture_output=True).stdout.decode()\n"
      "open(d + '/c.b64', 'w').write(der('x509 -in ' + d + '/c.pem'))\n"
      "open(d + '/k.b64', 'w').write(der('pkey -in ' + d + '/k.pem'))\n"
      "cert, key = open(d + '/c.pem').read(), open(d + '/k.pem').read()\n"
      "r = s.get(base + 'server_authentication')\n"
      "print('BEGIN CERTIFICATE-----\\r\\n...' in r.text, \"id='certificate' cols='70' rows='18' disabled\" in r.text)\n"
      "print(error(s.post(base + 'set_server_authentication', data={'has_certificate': 'on', 'certificate': cert,\n"
      "                                                           'has_key': 'on', 'priv_key': key})))\n"
      "body = ''.join(l for l in key.splitlines() if '-' not in l)\n"
      "def form():\n"
      "    r = s.get(base + 'server_authentication')\n"
      "    assert body[:40] not in r.text and body[-40:] not in r.text\n"
      "    areas = dict((n, html.unescape(t)) for n, t in re.findall(\"<textarea name='(\\\\w+)'[^>]*>([^<]*)</textarea>\", r.text))\n"
      "    boxes = re.findall(\"name='(\\\\w+)' checked\", r.text)\n"
      "    return dict([(b, 'on') for b in boxes] + [(n, areas[n]) for n in areas if ('has_' + n.replace('priv_', '')) in boxes])\n"
      "f = form()\n"
      "print(sorted(f), f['certificate'] == cert)\n"
      "print(error(s.post(base + 'set_server_authentication', data=f)))\n"
      "f = form()\n"
      "del f['has_certificate'], f['certificate']\n"
      "print(error(s.post(base + 'set_server_authentication', data=f)))\n"
      "r = s.get(base + 'server_authentication')\n"
      "print(\"name='has_certificate' checked\" in r.text, 'BEGIN CERTIFICATE-----\\r\\n...' in r.text)\n");
  EXPECT_EQ(sOut,
            "True True\nok main_menu\n['certificate', 'has_certificate', 'has_key', 'priv_key'] True\nok main_menu\n"
            "ok main_menu\nFalse True\n");
  const std::string sCertificate = vrxtest::ReadFile(sDir + "/c.b64");
  const std::string sKey = vrxtest::ReadFile(sDir + "/k.b64");
  ASSERT_GT(sCertificate.size(), 500u);
  ASSERT_GT(sKey.size(), 1000u);
  EXPECT_EQ(m_rig.Credentials().Certificate(), sCertificate);
  EXPECT_EQ(m_rig.Credentials().Key(), sKey);
  // The unchanged form kept the key; the unchecked box emptied the certificate.
  const CServerAdminSettings settings = Settings();
  EXPECT_TRUE(settings.m_bPrivateKeyEnabled);
  std::string sStoredKey;
  CServerAdminWebExtension::CleanFromPEM(settings.m_wsPrivateKey, sStoredKey);
  EXPECT_EQ(sStoredKey, sKey);
  EXPECT_FALSE(settings.m_bCertificateEnabled);
  EXPECT_TRUE(settings.m_wsCertificate.empty());
}

}  // namespace
