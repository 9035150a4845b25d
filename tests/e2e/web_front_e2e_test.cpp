// The running mediaunit answers HTTP on its messaging port as a new user
// finds it: the default page at once, the cross-domain policy and the
// server identification, the embedded files (HEAD like GET, bytes that
// `file` and `node --check` accept), the WebSocket upgrade in exact case
// only, and the delayed challenge of a page that needs a user.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Runs one mediaunit for each test and asks it over HTTP with curl, and once with a python3
// WebSocket client. SetUp picks a free port, starts the unit on a root of its own in the temporary
// folder and waits for its main loop, so a test's first request finds the port answering. The
// tests then build addresses from the shared port and compare status, size, type and bytes of the
// replies. TearDown ends the unit and checks how it ended, which can fail a test whose body
// passed.
class MediaUnitWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    m_iPort = vrxtest::FreeTcpPort();
    m_pRun.reset(new vrxtest::CUnitRun(m_dir.File("root"), m_iPort, m_dir.File("out.txt"),
                                       {"-nousbroleio"}));
    ASSERT_TRUE(m_pRun->Started());
    ASSERT_TRUE(m_pRun->WaitForLoop(1)) << vrxtest::ReadFile(m_dir.File("out.txt"));
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, although the test body is then
    // skipped.
    if (m_pRun) {
      EXPECT_EQ(m_pRun->Terminate(), 2);
    }
  }
  std::string Url(const std::string& sPath) const {
    return "http://127.0.0.1:" + std::to_string(m_iPort) + sPath;
  }
  // curl's "%{http_code} %{size_download} %{content_type}" for the URL.
  std::string Probe(const std::string& sArgs, const std::string& sPath) {
    // The body goes to /dev/null, so only the -w line is returned. sArgs is unquoted and the shell
    // splits it into options; the URL stands in single quotes, so a path must not hold one.
    // Redirects are not followed.
    return vrxtest::ShellOutput("curl -sS --max-time 30 -o /dev/null -w '%{http_code} %{size_download} "
                                "%{content_type}' " +
                                sArgs + " '" + Url(sPath) + "'");
  }

  // Declared before m_pRun, so it is destroyed after it: the run object is gone before its folder.
  vrxtest::TempDir m_dir;
  int m_iPort = 0;
  std::unique_ptr<vrxtest::CUnitRun> m_pRun;
};

TEST_F(MediaUnitWeb, ANewUserFindsTheBuiltInPaths) {
  const auto start = std::chrono::steady_clock::now();
  const std::string sDefault = vrxtest::ShellOutput("curl -sS --max-time 30 '" + Url("/") + "'");
  const double dDefault =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(sDefault.find("<html"), std::string::npos) << sDefault.substr(0, 300);
  EXPECT_LT(dDefault, 0.9);  // no challenge delay on the default page

  EXPECT_EQ(Probe("", "/crossdomain.xml"), "200 351 text/xml");
  const std::string sPolicy = vrxtest::ShellOutput("curl -sS '" + Url("/crossdomain.xml") + "'");
  EXPECT_NE(sPolicy.find("<allow-access-from domain=\"*\" secure=\"false\" />"), std::string::npos);
  // The search above finds one element only; parsing shows that the whole reply is well-formed XML
  // with the right root.
  EXPECT_EQ(vrxtest::ShellOutput("curl -sS '" + Url("/crossdomain.xml") +
                                 "' | /usr/bin/python3 -c 'import sys,xml.dom.minidom as m; "
                                 "print(m.parseString(sys.stdin.buffer.read()).documentElement.tagName)'"),
            "cross-domain-policy");
  const std::string sIdent = vrxtest::ShellOutput("curl -sS '" + Url("/FCS/Ident") + "'");
  EXPECT_NE(sIdent.find("<ip>127.0.0.1:" + std::to_string(m_iPort) + "</ip>"), std::string::npos)
      << sIdent;

  // Only the status is compared. The path differs from the one that upgrades, /websocket, just in
  // case.
  EXPECT_EQ(Probe("", "/WEBSOCKET").substr(0, 3), "404");
  EXPECT_EQ(Probe("", "/no/such/page").substr(0, 3), "404");
  EXPECT_EQ(Probe("", "/Recordings").substr(0, 3), "200");
  // The status is 200, so the way to the folder with the trailing slash has to be in the page's
  // body.
  const std::string sRedirect = vrxtest::ShellOutput("curl -sS '" + Url("/Recordings") + "'");
  EXPECT_NE(sRedirect.find("/Recordings/"), std::string::npos) << sRedirect;
}

TEST_F(MediaUnitWeb, EmbeddedFilesAnswerHeadLikeGetWithBytesToolsAccept) {
  struct {
    const char* szPath;
    const char* szType;
    int iLength;
    const char* szFileSays;  // what `file` must say, or null for the script
  } aFiles[] = {{"/swfobject.js", "text/javascript", 10071, nullptr},
                {"/expressInstall.swf", "application/x-shockwave-flash", 773, "Macromedia Flash"},
                {"/playfile.swf", "application/x-shockwave-flash", 3474, "Macromedia Flash"},
                {"/playstream.swf", "application/x-shockwave-flash", 4184, "Macromedia Flash"},
                {"/images/back.gif", "image/gif", 216, "GIF image data"},
                {"/images/folder.gif", "image/gif", 225, "GIF image data"},
                {"/images/film.png", "image/png", 101, "PNG image data"},
                {"/images/text.jpg", "image/jpg", 844, "JPEG image data"},
                {"/images/hand_point.png", "image/png", 602, "PNG image data"},
                {"/images/tape.png", "image/png", 140, "PNG image data"},
                {"/images/xml.jpg", "image/jpg", 768, "JPEG image data"}};
  for (const auto& f : aFiles) {
    // For back.gif this gives "200 216 image/gif", the form Probe returns; a charset added to the
    // type would fail the comparison.
    const std::string sWanted = "200 " + std::to_string(f.iLength) + " " + f.szType;
    EXPECT_EQ(Probe("", f.szPath), sWanted) << f.szPath;
    // HEAD: the same type and length in the header, no body.
    const std::string sHead = vrxtest::ShellOutput("curl -sS -I '" + Url(f.szPath) + "' | tr -d '\\r'");
    EXPECT_NE(sHead.find("Content-Length: " + std::to_string(f.iLength)), std::string::npos) << sHead;
    EXPECT_NE(sHead.find(std::string("Content-Type: ") + f.szType), std::string::npos) << sHead;
    const std::string sFile = m_dir.File("embedded");
    // Each round overwrites the same file. A failed download ends the test here, as the checks
    // below could otherwise read the previous round's bytes.
    ASSERT_EQ(vrxtest::RunShell("curl -sS -o " + sFile + " '" + Url(f.szPath) + "'"), 0);
    if (f.szFileSays) {
      EXPECT_NE(vrxtest::ShellOutput("file -b " + sFile).find(f.szFileSays), std::string::npos) << f.szPath;
    } else {
      // The copy gives node the .js name it goes by; --check parses the script without running it.
      EXPECT_EQ(vrxtest::RunShell("cp " + sFile + " " + sFile + ".js && node --check " + sFile + ".js"), 0);
    }
  }
}

TEST_F(MediaUnitWeb, WebSocketUpgradeAndTheDelayedChallenge) {
  // The script reads the port from the file named by its first argument. A refused handshake
  // raises before the print, so "open vrx" shows both the upgrade and the agreed subprotocol.
  const std::string sScript =
      "import asyncio, sys, websockets\n"
      "async def main():\n"
      "    url = 'ws://127.0.0.1:%s/websocket' % open(sys.argv[1]).read()\n"
      "    async with websockets.connect(url, subprotocols=['vrx']) as ws:\n"
      "        print('open', ws.subprotocol)\n"
      "asyncio.run(main())\n";
  EXPECT_EQ(vrxtest::RunPython(sScript, std::to_string(m_iPort)), "open vrx\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string sCode = Probe("", "/queries/threadstacks");
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(sCode.substr(0, 3), "401");
  // The same 0.9 seconds is the upper limit for the default page, so the two tests tell a delayed
  // answer from an immediate one.
  EXPECT_GE(dSeconds, 0.9);
  const std::string sHeaders =
      vrxtest::ShellOutput("curl -sS -o /dev/null -D - '" + Url("/queries/threadstacks") + "'");
  // The match stops at the nonce's opening quote, leaving its value unchecked.
  EXPECT_NE(sHeaders.find("WWW-Authenticate: Digest realm=\"user@127.0.0.1\",qop=\"auth\",nonce=\""),
            std::string::npos)
      << sHeaders;
}

}  // namespace
