// Masking secrets before text reaches a log: the secret names, the forms in
// free text (name=value, JSON, options, XML element text, URL passwords) and
// whole documents.
#include <gtest/gtest.h>

#include <string>

#include "core/SecretMask.h"
#include "core/XmlDocument.h"
#include "support/test_tools.h"

TEST(SecretMask, SecretNames) {
  struct {
    const char* szName;
    bool bSecret;
  } const aCases[] = {
      {"Password", true},      {"vrx:DevicePassword", true}, {"PASSWD", true},   {"vrx:SMSAuthCode", true},
      {"client_secret", true}, {"Name", false},             {"vrx:Pass", false}, {"Passport", false},
      {"", false},             {"password:x", false},       {"x:password", true},
      {"vrx:PrivateKey", true}, {"privatekey", true},       {"vrx:Private", false},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(mu::IsSecretName(std::string(c.szName)), c.bSecret) << c.szName;
    std::wstring ws = vrxtest::Wide(c.szName);
    EXPECT_EQ(mu::IsSecretName(ws), c.bSecret) << c.szName;
    EXPECT_EQ(mu::IsSecretName(ws.data(), static_cast<int>(ws.size())), c.bSecret) << c.szName;
  }
  EXPECT_FALSE(mu::IsSecretName(nullptr, 5));
  EXPECT_FALSE(mu::IsSecretName(L"Password", 0));
}

TEST(SecretMask, FreeTextForms) {
  struct {
    const char* szIn;
    const char* szOut;
    int iCount;
  } const aCases[] = {
      {"login password=hunter2 refused", "login password=******** refused", 1},
      {"Password: hunter2", "Password: ********", 1},
      {"{\"user\":\"a\",\"password\":\"hun ter\"}", "{\"user\":\"a\",\"password\":\"********\"}", 1},
      {"secret='a b c' rest", "secret='********' rest", 1},
      {"AuthCode=1234;next=1", "AuthCode=********;next=1", 1},
      {"wpa_passphrase -password abc ssid", "wpa_passphrase -password ******** ssid", 1},
      {"openvpn --askpass x --auth-secret k.key", "openvpn --askpass x --auth-secret ********", 1},
      {"<vrx:DevicePassword>abc</vrx:DevicePassword><vrx:Name>n</vrx:Name>",
       "<vrx:DevicePassword>********</vrx:DevicePassword><vrx:Name>n</vrx:Name>", 1},
      {"<Password a='1'>x y</Password>", "<Password a='1'>********</Password>", 1},
      {"<vrx:DevicePassword/>", "<vrx:DevicePassword/>", 0},
      {"rtsp://admin:pw123@10.0.0.9:554/live", "rtsp://admin:********@10.0.0.9:554/live", 1},
      {"http://10.0.0.9:8080/x?a=b", "http://10.0.0.9:8080/x?a=b", 0},
      {"ftp://user@host/", "ftp://user@host/", 0},
      {"Password changed for admin", "Password changed for admin", 0},
      {"password=", "password=", 0},
      {"a=1&password=x&b=2", "a=1&password=********&b=2", 1},
      {"password=a password=b", "password=******** password=********", 2},
      {"no secrets here", "no secrets here", 0},
  };
  for (const auto& c : aCases) {
    std::string s = c.szIn;
    EXPECT_EQ(mu::MaskSecretsInText(s), c.iCount) << c.szIn;
    EXPECT_EQ(s, c.szOut) << c.szIn;
    std::wstring ws = vrxtest::Wide(c.szIn);
    EXPECT_EQ(mu::MaskSecretsInText(ws), c.iCount) << c.szIn;
    EXPECT_EQ(vrxtest::Narrow(ws), c.szOut) << c.szIn;
  }
}

TEST(SecretMask, WholeDocuments) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(
      L"<vrx:Message xmlns:vrx='urn:x' vrx:Text='connect password=abc'>"
      L"<vrx:Parameter vrx:Name='Password' vrx:Value='p1'/>"
      L"<vrx:Parameter vrx:Name='User' vrx:Value='admin'/>"
      L"<vrx:Config vrx:SMSAuthCode='1234' vrx:Port='80'>"
      L"<vrx:DevicePassword>p2</vrx:DevicePassword><vrx:Url>rtsp://u:p3@h/</vrx:Url>"
      L"<vrx:Parameter vrx:Name='wifi secret' vrx:Value=''/>"
      L"</vrx:Config></vrx:Message>");
  ASSERT_TRUE(xnRoot.IsValid());
  EXPECT_EQ(mu::MaskSecretsInXML(xnRoot), 5);
  std::wstring wsXML;
  ASSERT_TRUE(xml.GetXML(wsXML));
  const std::string sXML = vrxtest::Narrow(wsXML);
  for (const char* szSecret : {"abc", "p1", "p2", "p3", "1234"})
    EXPECT_EQ(sXML.find(szSecret), std::string::npos) << szSecret << " in " << sXML;
  for (const char* szKept : {"xmlns:vrx=\"urn:x\"", "vrx:Value=\"admin\"", "vrx:Port=\"80\"",
                             "vrx:Name=\"wifi secret\" vrx:Value=\"\""})
    EXPECT_NE(sXML.find(szKept), std::string::npos) << szKept << " in " << sXML;
  EXPECT_EQ(mu::MaskSecretsInXML(CEasyXMLNode()), 0);
}

// A password in a URL may hold any of the characters a URL allows before the
// '@' (& ; , ( ) ! $ * + = '), and none of them may end the masking early.
TEST(SecretMask, UrlPasswordsWithDelimiters) {
  struct {
    const char* szIn;
    const char* szOut;
  } const aCases[] = {
      {"rtmp://user:pa&ss@host/app", "rtmp://user:********@host/app"},
      {"push rtmp://u:p;w,x@h:1935/live now", "push rtmp://u:********@h:1935/live now"},
      {"url=rtsp://u:a(b)c!$*+='d@h/", "url=rtsp://u:********@h/"},
      {"<vrx:Url>http://u:p]w}x@h</vrx:Url>", "<vrx:Url>http://u:********@h</vrx:Url>"},
      {"see rtmp://host/app, then x:y@z", "see rtmp://host/app, then x:y@z"},
      {"(rtmp://host:1935), a:b@c", "(rtmp://host:1935), a:b@c"},
  };
  for (const auto& c : aCases) {
    std::string s = c.szIn;
    mu::MaskSecretsInText(s);
    EXPECT_EQ(s, c.szOut) << c.szIn;
    std::wstring ws = vrxtest::Wide(c.szIn);
    mu::MaskSecretsInText(ws);
    EXPECT_EQ(vrxtest::Narrow(ws), c.szOut) << c.szIn;
  }
}

// A masked value can take away what cut a URL's authority short, so that
// another pass finds a password again; masking settles in one call, and a
// log masked once more does not change.
TEST(SecretMask, MaskingSettlesInOneCall) {
  const std::string asIn[] = {
      std::string("6tsp://\0\0\0\0\0\0\0ec9secret://p'@7", 30),
      "t://9secret://p'@9set://p'@8ret://9secret://p'@8ret://p'@p//p'@9set:/=//9secretp'@7",
  };
  for (const std::string& sIn : asIn) {
    std::string sOnce = sIn;
    mu::MaskSecretsInText(sOnce);
    std::string sTwice = sOnce;
    mu::MaskSecretsInText(sTwice);
    EXPECT_EQ(sTwice, sOnce) << sIn;
    std::wstring wsOnce(sIn.begin(), sIn.end());
    mu::MaskSecretsInText(wsOnce);
    EXPECT_EQ(std::string(wsOnce.begin(), wsOnce.end()), sOnce) << sIn;
  }
}
