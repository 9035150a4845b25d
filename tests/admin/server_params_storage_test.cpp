// The administration settings as an XML element: every field back after a
// round trip, absent elements keep what is stored, another root is refused;
// the PEM cleaning against openssl's own DER of the same files; and the
// connections-allowed switches reaching the hub.
#include <gtest/gtest.h>

#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "admin/ServerParamsStorage.h"
#include "messaging/connection/SecureLayers.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/admin/admin_rig.h"

namespace {

CServerAdminSettings UnusualSettings() {
  CServerAdminSettings settings;
  settings.m_bConnectPeers = true;
  settings.SetCertificate(false, L"-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
  settings.SetPrivateKey(true, L"KEY");
  settings.m_bInsecureConnections = false;
  settings.m_bSecureConnections = false;
  settings.m_wsAdminPasswordHash = L"0123456789ABCDEF0123456789ABCDEF";
  settings.m_wsUsersFolder = L"/media/users <&>";
  settings.m_iPacketsPoolSize = 777;
  settings.m_iConnectionPacketsPoolSize = 55;
  settings.m_iInputThreads = 3;
  return settings;
}

void ExpectSameSettings(const CServerAdminSettings& a, const CServerAdminSettings& b) {
  EXPECT_EQ(a.m_bConnectPeers, b.m_bConnectPeers);
  EXPECT_EQ(a.m_bCertificateEnabled, b.m_bCertificateEnabled);
  EXPECT_EQ(a.m_bPrivateKeyEnabled, b.m_bPrivateKeyEnabled);
  EXPECT_EQ(a.m_bInsecureConnections, b.m_bInsecureConnections);
  EXPECT_EQ(a.m_bSecureConnections, b.m_bSecureConnections);
  EXPECT_EQ(a.m_wsAdminPasswordHash, b.m_wsAdminPasswordHash);
  EXPECT_EQ(a.m_wsCertificate, b.m_wsCertificate);
  EXPECT_EQ(a.m_wsPrivateKey, b.m_wsPrivateKey);
  EXPECT_EQ(a.m_wsUsersFolder, b.m_wsUsersFolder);
  EXPECT_EQ(a.m_iPacketsPoolSize, b.m_iPacketsPoolSize);
  EXPECT_EQ(a.m_iConnectionPacketsPoolSize, b.m_iConnectionPacketsPoolSize);
  EXPECT_EQ(a.m_iInputThreads, b.m_iInputThreads);
}

TEST(ServerParamsStorage, EveryFieldComesBackAndAbsentElementsKeepTheirValues) {
  CAccessPermissionTables tables;
  tables.SetAllowUnlistedUsers(true);
  CServerParamsStorage stored;
  stored.SetAccessPermissionTables(&tables);
  const CServerAdminSettings unusual = UnusualSettings();
  stored.ChangeSettings([&](CServerAdminSettings& s) { s = unusual; });
  std::string sXML;
  ASSERT_TRUE(stored.Save(sXML));
  // xmllint reads it; the children stand in the written order.
  vrxtest::TempDir dir;
  vrxtest::WriteFile(dir.File("p.xml"), sXML);
  EXPECT_EQ(vrxtest::ShellOutput("xmllint --xpath 'concat(name(/*), \" \", name(/*/*[1]), \" \", name(/*/*[3]), \" \", "
                                 "name(/*/*[last()]))' " + dir.File("p.xml")),
            "vrx:ServerParameters vrx:ServerAdminSettings vrx:AccessPermissionTables vrx:GuestDevices");

  CAccessPermissionTables loadedTables;
  CServerParamsStorage loaded;
  loaded.SetAccessPermissionTables(&loadedTables);
  ASSERT_TRUE(loaded.Load(sXML.data(), static_cast<int>(sXML.size())));
  ExpectSameSettings(loaded.GetSettings(), unusual);
  EXPECT_TRUE(loadedTables.AreUnlistedUsersAllowed());

  // A text without the certificate keeps the certificate and its flag.
  const std::string sPartial =
      "<vrx:ServerParameters xmlns:vrx=\"http://www.velmarix.com/VRX\"><vrx:ServerAdminSettings>"
      "<vrx:Threads><vrx:Input>5</vrx:Input></vrx:Threads></vrx:ServerAdminSettings></vrx:ServerParameters>";
  ASSERT_TRUE(loaded.Load(sPartial.data(), static_cast<int>(sPartial.size())));
  CServerAdminSettings expected = unusual;
  expected.m_iInputThreads = 5;
  ExpectSameSettings(loaded.GetSettings(), expected);

  // Another root, or no XML, changes nothing.
  for (const std::string& sBad :
       {std::string("<vrx:DeviceApplicationParameters xmlns:vrx=\"http://www.velmarix.com/VRX\"><vrx:ServerAdminSettings>"
                    "<vrx:ConnectPeers>False</vrx:ConnectPeers></vrx:ServerAdminSettings>"
                    "</vrx:DeviceApplicationParameters>"),
        std::string("not xml"), std::string()}) {
    EXPECT_FALSE(loaded.Load(sBad.data(), static_cast<int>(sBad.size()))) << sBad;
  }
  ExpectSameSettings(loaded.GetSettings(), expected);
}

// The base64 of openssl's DER form of a PEM file.
std::string OpensslBase64(const std::string& sCommand, const std::string& sFile) {
  return vrxtest::ShellOutput(sCommand + " -in " + sFile + " -outform DER | base64 -w0");
}

TEST(ServerAdminPEM, CleaningGivesOpensslsDERInBase64AndMarkersAloneLeaveTheRoleAsItWas) {
  vrxtest::TempDir dir;
  const std::string sKey = dir.File("key.pem");
  const std::string sCert = dir.File("cert.pem");
  // The TLS role takes a PKCS #1 key: the key file is made in that form.
  ASSERT_EQ(vrxtest::RunShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + sKey + ".p8 -out " + sCert +
                              " -subj /CN=unit -days 2 2>/dev/null && openssl pkey -in " + sKey + ".p8 -traditional -out " +
                              sKey),
            0);
  ASSERT_NE(vrxtest::ReadFile(sKey).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const std::string sCertDER = OpensslBase64("openssl x509", sCert);
  const std::string sKeyDER = OpensslBase64("openssl pkey", sKey);
  ASSERT_GT(sCertDER.size(), 500u);
  struct {
    std::string sFile;
    std::string sExpected;
  } aFiles[] = {{sCert, sCertDER}, {sKey, sKeyDER}};
  for (const auto& f : aFiles) {
    const std::wstring wsPEM = vrxtest::Wide(vrxtest::ReadFile(f.sFile));
    std::string sOut;
    CServerAdminWebExtension::CleanFromPEM(wsPEM, sOut);
    EXPECT_EQ(sOut, f.sExpected) << f.sFile;
    // CR LF line ends and blank lines clean alike.
    std::wstring wsCRLF;
    for (wchar_t c : wsPEM) {
      if (c == L'\n') wsCRLF += L"\r\n\r\n";
      else wsCRLF += c;
    }
    CServerAdminWebExtension::CleanFromPEM(wsCRLF, sOut);
    EXPECT_EQ(sOut, f.sExpected);
  }
  std::string sOut = "old";
  CServerAdminWebExtension::CleanFromPEM(L"-----BEGIN CERTIFICATE-----\r\n-----END CERTIFICATE-----\r\n", sOut);
  EXPECT_EQ(sOut, "");

  // The TLS role gets the cleaned texts of enabled entries only, and keeps
  // them when a later text cleans to nothing.
  vrxtest::CAdminRig rig;
  CServerAdminWebExtension* pExtension = rig.Extension();
  const std::wstring wsCert = vrxtest::Wide(vrxtest::ReadFile(sCert));
  const std::wstring wsKey = vrxtest::Wide(vrxtest::ReadFile(sKey));
  pExtension->GetParamsStorage()->ChangeSettings([&](CServerAdminSettings& s) {
    s.SetCertificate(true, wsCert);
    s.SetPrivateKey(false, wsKey);
  });
  pExtension->ApplyEncryptionParameters();
  EXPECT_EQ(rig.Credentials().Certificate(), sCertDER);
  EXPECT_EQ(rig.Credentials().Key(), "");
  pExtension->GetParamsStorage()->ChangeSettings([&](CServerAdminSettings& s) {
    s.SetCertificate(true, L"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
    s.SetPrivateKey(true, wsKey);
  });
  pExtension->ApplyEncryptionParameters();
  EXPECT_EQ(rig.Credentials().Certificate(), sCertDER);
  EXPECT_EQ(rig.Credentials().Key(), sKeyDER);
}

}  // namespace

namespace {

// The hub's check of secure conversations also needs a layers factory;
// this one is never asked to make a layer.
class CNoLayersFactory final : public ISecureLayersFactory {
 public:
  IStdSecureSession* CreateStdSecureSession() override { return nullptr; }
  ISecureInternetConnection* CreateSecureInternetConnection() override { return nullptr; }
};

std::string WithSwitch(std::string sXML, const std::string& sName, bool bOn) {
  const std::string sKey = "<vrx:" + sName + " vrx:Enable=\"";
  const size_t at = sXML.find(sKey);
  if (at == std::string::npos) return "";
  const size_t atValue = at + sKey.size();
  sXML.replace(atValue, sXML.find('"', atValue) - atValue, bOn ? "True" : "False");
  return sXML;
}

// The connections-allowed switches of a restored settings text reach the
// hub's first-byte and packet-session checks once post-loading applies
// them, each on its own and both ways.
TEST(ServerAdminClientOptions, TheStoredConnectionSwitchesReachTheHub) {
  vrxtest::CAdminRig rig;
  CServerAdminWebExtension* pExtension = rig.Extension();
  CMessagingProtocolManagement* pHub = rig.Web().Hub();
  CNoLayersFactory factory;
  pHub->SetSecureLayersFactory(&factory);
  ASSERT_TRUE(pHub->IsInsecureConnectionAllowed());
  ASSERT_TRUE(pHub->IsSecureConnectionAllowed());
  const struct {
    bool bSecure;
    bool bInsecure;
  } rows[] = {{true, false}, {false, false}, {false, true}, {true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.bSecure) + " " + std::to_string(row.bInsecure));
    const bool bSecureBefore = pHub->IsSecureConnectionAllowed();
    const bool bInsecureBefore = pHub->IsInsecureConnectionAllowed();
    std::string sXML;
    ASSERT_TRUE(pExtension->GetParamsXML(sXML, false));
    sXML = WithSwitch(WithSwitch(sXML, "Secure", row.bSecure), "Insecure", row.bInsecure);
    ASSERT_FALSE(sXML.empty());
    ASSERT_TRUE(pExtension->SetParamsXML(sXML.data(), static_cast<int>(sXML.size())));
    // Loading alone changes only the settings.
    EXPECT_EQ(pHub->IsSecureConnectionAllowed(), bSecureBefore);
    EXPECT_EQ(pHub->IsInsecureConnectionAllowed(), bInsecureBefore);
    pExtension->PerformPostLoadingOperations();
    EXPECT_EQ(pHub->IsSecureConnectionAllowed(), row.bSecure);
    EXPECT_EQ(pHub->IsInsecureConnectionAllowed(), row.bInsecure);
  }
  pHub->SetSecureLayersFactory(nullptr);
  // Without the factory nothing secure is served, whatever the switch.
  EXPECT_FALSE(pHub->IsSecureConnectionAllowed());
}

}  // namespace
