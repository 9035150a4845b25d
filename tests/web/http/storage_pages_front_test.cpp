// The storage pages behind the web front, reached under "/DeviceInterface/"
// the way the administration's device-interface extension will reach them
// (a stand-in here): a Digest user formats an image file with the form's
// token (mkfs.ext4, the chunked reply read by curl); no token, another
// user's token or a cross-site POST formats nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <string>

#include "support/recording/storage_rig.h"
#include "support/transport/child_program.h"
#include "support/web/web_front_rig.h"

namespace {

// Strips "/DeviceInterface/Storage-Management" and hands the rest to the
// storage pages, as the device-interface extension does.
class CDeviceInterfaceStandIn : public IWebServerExtension {
 public:
  explicit CDeviceInterfaceStandIn(IWebServerExtension* pPages) : m_pPages(pPages) {}
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override {
    const char* szRest = Rest(szPath);
    return szRest && m_pPages->Get(pContext, szRest, bSendBody);
  }
  bool Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody, int iLength) override {
    const char* szRest = Rest(szPath);
    return szRest && m_pPages->Post(pContext, szRest, pBody, iLength);
  }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  void ReleasePrivateData(void* pData) override { m_pPages->ReleasePrivateData(pData); }
  void ContinueWriteReliableBuffer(IWebServerExtContext* pContext) override {
    m_pPages->ContinueWriteReliableBuffer(pContext);
  }

 private:
  static const char* Rest(const char* szPath) {
    static const char kPrefix[] = "/DeviceInterface/Storage-Management";
    if (!szPath || strncmp(szPath, kPrefix, sizeof(kPrefix) - 1) != 0) return nullptr;
    return szPath + sizeof(kPrefix) - 1;
  }
  IWebServerExtension* const m_pPages;
};

class StoragePagesOnTheFront : public ::testing::Test {
 protected:
  StoragePagesOnTheFront()
      : m_pHub(new AutoDeleteThreadObjectImpl<vrxtest::CFakeStorageHub>(m_Root.m_Events)), m_proxy(&m_pages) {
    m_pages.SetMessagingProtocol(m_pHub.Get());
    m_pages.SetWebFront(m_rig.Services().GetFront());
    m_rig.Services().GetExtensions()->RegisterExtension(&m_proxy);
    m_rig.AddUser(L"alice", L"wonder");
    m_rig.AddUser(L"bob", L"builder");
  }
  ~StoragePagesOnTheFront() override { m_pages.SetWebFront(nullptr); }
  std::string Url(const std::string& sPath) {
    return "'" + m_rig.Url(std::string(kPages) + sPath) + "'";
  }
  // Digest answers for the user, one per request (each nc passes once),
  // computed by python3 from one challenge of the front.
  std::vector<std::string> DigestHeaders(const std::string& sUser, const std::string& sPassword,
                                         const std::vector<std::string>& vRequests) {
    std::string sInput = std::to_string(m_rig.Port()) + "\n" + sUser + "\n" + sPassword + "\n";
    for (const std::string& s : vRequests) sInput += s + "\n";
    const std::string sOut = vrxtest::RunPython(R"PY(
import hashlib, http.client, re, sys
lines = open(sys.argv[1]).read().splitlines()
port, user, password, requests = int(lines[0]), lines[1], lines[2], lines[3:]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
c.request("GET", "/queries/threadstacks"); r = c.getresponse(); r.read()
challenge = r.getheader("WWW-Authenticate")
nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
realm = re.search(r'realm="([^"]+)"', challenge).group(1)
md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
for i, request in enumerate(requests):
    method, uri = request.split(" ", 1)
    nc = "%08x" % (i + 1)
    ha1 = md5("%s:%s:%s" % (user, realm, password)); ha2 = md5("%s:%s" % (method, uri))
    response = md5("%s:%s:%s:c0ffee:auth:%s" % (ha1, nonce, nc, ha2))
    print('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, cnonce="c0ffee", '
          'response="%s"' % (user, realm, nonce, uri, nc, response))
)PY",
                                                sInput);
    return vrxtest::SplitLines(sOut);
  }
  static constexpr const char* kPages = "/DeviceInterface/Storage-Management";
  // The token on the format selection page, asked with that Digest answer.
  std::string TokenOf(const std::string& sAuthorization) {
    const std::string sPage = vrxtest::ShellOutput("curl -sS -H '" + std::string("Authorization: ") +
                                                   sAuthorization + "' " + Url("/format_selection"));
    const size_t u = sPage.find("name='token' value='");
    if (u == std::string::npos) return "(none) " + sPage.substr(0, 300);
    const size_t uStart = u + strlen("name='token' value='");
    return sPage.substr(uStart, sPage.find('\'', uStart) - uStart);
  }
  // POSTs the form with curl in the background while the format's job runs
  // here; curl's status code and body.
  std::string PostForm(const std::string& sArgs, const std::string& sForm, std::string& sBody) {
    const std::string sOut = m_Root.Path("/tmp/curl.out");
    const std::string sStatus = m_Root.Path("/tmp/curl.status");
    std::vector<std::string> vArgs = {"/bin/sh", "-c",
                                      "curl -sS --max-time 60 -o " + sOut + " -w '%{http_code}' " + sArgs +
                                          " -d '" + sForm + "' " + Url("/do_format")};
    const pid_t pid = vrxtest::SpawnWithOutput(vArgs, sStatus, m_Root.Path("/tmp/curl.err"));
    int iStatus = 0;
    for (;;) {
      m_pHub->RunDueJobs();
      const pid_t done = waitpid(pid, &iStatus, WNOHANG);
      if (done == pid) break;
      usleep(20000);  // the job must run while curl waits for its reply
    }
    sBody = vrxtest::ReadFile(sOut);
    return vrxtest::ReadFile(sStatus);
  }

  vrxtest::CStorageRoot m_Root;
  CStickyPtr<vrxtest::CFakeStorageHub> m_pHub;
  CStorageManagementWebExtension m_pages;
  CDeviceInterfaceStandIn m_proxy;
  // Last: its pump may still close a connection, whose data the extensions
  // above release, while the fixture goes.
  vrxtest::CWebFrontRig m_rig;
};

TEST_F(StoragePagesOnTheFront, ADigestUserFormatsWithTheFormsToken) {
  ASSERT_TRUE(m_rig.Started());
  m_Root.AddDevice("sda1", 16LL << 20);
  m_Root.AddRealExt4Formatter();
  const std::string sSelect = std::string("GET ") + kPages + "/format_selection";
  const std::string sFormat = std::string("POST ") + kPages + "/do_format";
  const std::vector<std::string> vAlice =
      DigestHeaders("alice", "wonder", {sSelect, sFormat, sFormat, sFormat, sFormat, sFormat});
  const std::vector<std::string> vBob = DigestHeaders("bob", "builder", {sSelect});
  ASSERT_EQ(vAlice.size(), 6u);
  ASSERT_EQ(vBob.size(), 1u);
  const std::string sAlice = TokenOf(vAlice[0]);
  const std::string sBob = TokenOf(vBob[0]);
  ASSERT_EQ(sAlice.size(), 64u) << sAlice;
  ASSERT_EQ(sBob.size(), 64u) << sBob;
  EXPECT_NE(sAlice, sBob);
  // Without credentials there is no token at all.
  const std::string sNobody = TokenOf("Basic Zm9vOmJhcg==");
  EXPECT_TRUE(sNobody.empty() || sNobody.rfind("(none)", 0) == 0) << sNobody;
  auto as = [&](int i) { return "-H 'Authorization: " + vAlice[static_cast<size_t>(i)] + "'"; };
  std::string sBody;
  // Refused: no token, bob's token, a cross-site page with alice's token.
  EXPECT_EQ(PostForm(as(1), "device=4&fs=0", sBody), "403");
  EXPECT_EQ(PostForm(as(2), "device=4&fs=0&token=" + sBob, sBody), "403");
  EXPECT_EQ(PostForm(as(3) + " -H 'Origin: http://evil.example'", "device=4&fs=0&token=" + sAlice, sBody),
            "403");
  EXPECT_EQ(PostForm(as(4) + " -H 'Sec-Fetch-Site: cross-site'", "device=4&fs=0&token=" + sAlice, sBody),
            "403");
  EXPECT_TRUE(m_Root.m_Events.Get().empty());
  EXPECT_NE(vrxtest::RunTool({"/sbin/blkid", m_Root.Path("/dev/sda1")}), 0);  // still no file system
  // Alice's own token formats; curl reads the chunked reply whole.
  EXPECT_EQ(PostForm(as(5), "device=4&fs=0&token=" + sAlice, sBody), "200");
  EXPECT_NE(sBody.find("<b>Done!</b>"), std::string::npos) << sBody;
  EXPECT_EQ(vrxtest::RunTool({"/sbin/e2fsck", "-fn", m_Root.Path("/dev/sda1")}), 0);
  std::string sType;
  vrxtest::RunTool({"/sbin/blkid", "-o", "value", "-s", "TYPE", m_Root.Path("/dev/sda1")}, &sType);
  EXPECT_EQ(sType, "ext4\n");
}

}  // namespace
