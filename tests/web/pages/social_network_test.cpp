// The social-network broadcast request: its query string (order, encoding,
// byte cuts at character starts, the position), the answers it takes an
// address from, and the whole exchange in a test-made network namespace
// with a python3 service on port 80 answering plain, chunked, 404, bad XML
// and a "javascript:" address: command 80 reaches the device only for the
// good ones.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "records/CaptureDeviceCommand.h"
#include "records/ServerConnections.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"
#include "support/web/pages_rig.h"

namespace {

// The parameters appear in alphabetical order of their names and empty values are left out, so
// whole strings can be compared.
TEST(SocialNetworkRequest, QueryStringOrdersEncodesAndCutsItsValues) {
  SSocialNetwork1ConnectionParams params;
  params.m_bRecordChannel = true;
  params.m_wsChannelIdentifier = L"abc";
  EXPECT_EQ(CBuiltInWebPages::SocialNetwork1Query(params, false, 0, 0), "channelID=abc&toRecord=1");
  // With the flag set the position is written with six decimals and its comma as %2C. With the
  // flag off the two numbers are ignored and, as below, the location text takes the same
  // parameter.
  EXPECT_EQ(CBuiltInWebPages::SocialNetwork1Query(params, true, 32.1, 34.8),
            "channelID=abc&currentGPSLocation=32.100000%2C34.800000&toRecord=1");
  params.m_bRecordChannel = false;
  params.m_wsLocation = L"near the gate";
  EXPECT_EQ(CBuiltInWebPages::SocialNetwork1Query(params, false, 0, 0),
            "channelID=abc&currentGPSLocation=near%20the%20gate&toRecord=0");
  params.m_wsLocation.clear();
  // The name is cut from 150 to 100 characters, while 300 characters of description pass whole.
  // The category is 99 + 2 = 101 bytes in UTF-8; a cut at byte 100 would leave half a letter, so
  // the letter goes entirely and 99 remain.
  params.m_wsName = std::wstring(150, L'n');
  params.m_wsDescription = std::wstring(300, L'd');
  params.m_wsCategory = std::wstring(99, L'c') + L"\u00e9";  // the 2-byte letter would be cut in half
  params.m_wsGroupID = L"g&=1";
  const std::string sQuery = CBuiltInWebPages::SocialNetwork1Query(params, false, 0, 0);
  // The & and = inside the group are encoded as %26 and %3D; left bare, the & would begin another
  // parameter.
  EXPECT_EQ(sQuery, "broadcastCategory=" + std::string(99, 'c') + "&broadcastDescription=" + std::string(300, 'd') +
                        "&broadcastName=" + std::string(100, 'n') + "&channelID=abc&toRecord=0&uchgId=g%26%3D1");
}

TEST(SocialNetworkRequest, OnlyAPushableAddressInAResponseElementCounts) {
  struct {
    const char* szBody;
    const char* szAddress;  // "" none
  } aCases[] = {
      {"<response><broadcastURL>rtmp://a.example/live/k</broadcastURL></response>", "rtmp://a.example/live/k"},
      {"<response><broadcastURL>\n  rtsp://b/x \n</broadcastURL></response>", "rtsp://b/x"},
      {"<response><broadcastURL>http://c/y and more words</broadcastURL></response>", "http://c/y"},
      {"<response><broadcastURL>javascript:alert(1)</broadcastURL></response>", ""},
      {"<response><broadcastURL>rtmp://</broadcastURL></response>", ""},
      {"<response><broadcastURL>ftp://d/z</broadcastURL></response>", ""},
      {"<response><broadcastURL>rtmp://e/\x7f</broadcastURL></response>", ""},
      {"<response><other>rtmp://f/</other></response>", ""},
      {"<answer><broadcastURL>rtmp://g/</broadcastURL></answer>", ""},
      {"<response><broadcastURL>rtmp://h/", ""},
  };
  for (const auto& c : aCases) {
    std::string sAddress;
    std::wstring wsProblem;
    const bool bFound =
        CBuiltInWebPages::ParseSocialNetwork1Reply(c.szBody, static_cast<int>(strlen(c.szBody)), sAddress, wsProblem);
    // An empty expected address means the reply must be refused; the next check then makes sure
    // that no rejected text is left in sAddress.
    EXPECT_EQ(bFound, *c.szAddress != 0) << c.szBody;
    EXPECT_EQ(sAddress, c.szAddress) << c.szBody;
  }
}

// The service: its answer is chosen by the channel identifier.
const char kService[] = R"PY(
import http.server, socketserver, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        mode = self.path.split("channelID=")[1].split("&")[0]
        with open(sys.argv[1] + ".log", "a") as f: f.write(self.path + "|" + self.headers.get("Host", "") + "\n")
        good = "<response><broadcastURL>rtmp://push.example/live/%s</broadcastURL></response>" % mode
        if mode == "notfound":
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        body = {"badxml": "<response><broadcastURL>", "js": "<response><broadcastURL>javascript:alert(1)"
                "</broadcastURL></response>"}.get(mode, good).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked"); self.end_headers()
            for i in range(0, len(body), 7):
                part = body[i:i + 7]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.daemon_threads = True
server = socketserver.ThreadingTCPServer(("127.0.0.1", 80), Handler)
threading.Timer(120, server.shutdown).start()
open(sys.argv[1], "w").write("ready")
server.serve_forever()
)PY";

// Five requests run against a real service, two with good answers. The channel identifier selects
// the answer and also ends the address sent back, so each command can be traced to its request.
TEST(SocialNetworkRequest, TheServiceOnPort80SetsClientStreamZeroOnlyFromAGoodAnswer) {
  const std::string sWhy = vrxtest::RunInPrivateNetwork([] {
    vrxtest::TempDir dir;
    ASSERT_TRUE(vrxtest::WriteFile(dir.File("service.py"), kService));
    const std::string sReady = dir.File("ready");
    std::string sPid;
    // Starts the service in the background and reads its process id from "echo $!". Its own output
    // is discarded, so the pid is the only text that arrives.
    ASSERT_EQ(vrxtest::RunShell("/usr/bin/python3 " + dir.File("service.py") + " " + sReady +
                                    " >/dev/null 2>&1 & echo $!",
                                &sPid),
              0);
    const pid_t pid = static_cast<pid_t>(atoi(sPid.c_str()));
    // The service writes "ready" after it has bound its port, so requests sent after this wait
    // find it listening. The wait lasts at most about 500 * 20 ms = 10 seconds.
    for (int i = 0; i < 500 && vrxtest::ReadFile(sReady).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(vrxtest::ReadFile(sReady), "ready");
    {
      // The rig lives in an inner block so that it is gone before the service is stopped below.
      vrxtest::CPagesRig rig;
      ASSERT_TRUE(rig.Started());
      // Counts the commands that set an output stream, whatever their address, so one caused by a
      // bad answer would be counted too.
      auto Count80 = [&] {
        int n = 0;
        for (const auto& command : rig.Device().Commands())
          if (command.m_eType == SCaptureDeviceCommand::CMD_SET_MEDIA_OUTPUT_STREAM) ++n;
        return n;
      };
      // Keeps a handle to each started request, so that all of them can be disconnected at the
      // end.
      std::vector<CStickyPtr<IDisconnectable>> vStarted;
      // All five start at once: each connection's first attempt waits for
      // the connections set's pass.
      for (const wchar_t* wszMode : {L"notfound", L"badxml", L"js", L"plain", L"chunked"}) {
        SSocialNetwork1ConnectionParams params;
        params.m_bEnable = true;
        params.m_wsServerAddress = L"127.0.0.1";
        params.m_wsChannelIdentifier = wszMode;
        params.m_eTransportProtocol = TLP_TCP;
        vStarted.push_back(rig.Front().Hub()->StartRequestToSocialNetwork1(&rig.Front().Provider(), &params));
        ASSERT_TRUE(vStarted.back());
      }
      // The service appends one line per request before it answers, so the number of newlines is
      // the number of requests.
      auto Requests = [&] {
        const std::string sLog = vrxtest::ReadFile(sReady + ".log");
        return std::count(sLog.begin(), sLog.end(), '\n');
      };
      // Waits for both conditions, as a request is logged before its answer has been turned into a
      // command. The limit is about 3000 * 20 ms = 60 seconds.
      for (int i = 0; i < 3000 && (Requests() < 5 || Count80() < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Exactly five: each request has asked once, and the bad answers have not been followed by
      // another attempt at this point.
      EXPECT_EQ(Requests(), 5);
      ASSERT_EQ(Count80(), 2);
      // A set, because the order in which the two good answers arrive is not fixed.
      std::set<std::wstring> setAddresses;
      for (const auto& command : rig.Device().Commands()) {
        if (command.m_eType != SCaptureDeviceCommand::CMD_SET_MEDIA_OUTPUT_STREAM) continue;
        setAddresses.insert(command.m_wsAddress);
        EXPECT_EQ(command.m_wsName, L"Social Network 1");
        EXPECT_EQ(command.m_iIndex, 0);
        EXPECT_TRUE(command.m_bEnable);
        EXPECT_EQ(command.m_eTransportProtocol, TLP_TCP);
      }
      EXPECT_EQ(setAddresses, (std::set<std::wstring>{L"rtmp://push.example/live/plain",
                                                      L"rtmp://push.example/live/chunked"}));
      const std::string sLog = vrxtest::ReadFile(sReady + ".log");
      // The logged line is path and query, then "|" and the Host header, which carries no port.
      // The recording flag was not set on these parameters, hence toRecord=0.
      EXPECT_NE(sLog.find("/commonapi/StartBroadcastFromVelmarix?channelID=plain&toRecord=0|127.0.0.1"),
                std::string::npos)
          << sLog;
      // Disconnects while the rig, whose hub started these requests, still exists.
      for (auto& pStarted : vStarted) pStarted->Disconnect();
    }
    // A failed ASSERT above returns before this line; the service's own 120-second timer then
    // shuts it down.
    kill(pid, SIGTERM);
  });
  // A non-empty text is the reason why the private network could not be used; the test is then
  // reported as skipped, not as failed.
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
