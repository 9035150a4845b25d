// The "DIVU" pages of the running mediaunit through "/DeviceInterface/",
// spoken to by curl, with the dongle's model (scripts/divu_dongle_model.py)
// behind the wire: the address rule, the actions, the general page's time
// alive and accepted ranges, the signal page's target, the UART pieces and
// the empty input poll, each checked against the frames the model logged;
// and every acting row refusing the four cross-site markers, sending
// nothing, while the same request without them is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/admin/admin_browser_run.h"
#include "tests/e2e/dongle_unit_rig.h"

namespace {

using dongletest::Curl;
using dongletest::Has;
using dongletest::SDongleUnit;
using dongletest::Tail;

// The frames of the model's log a page may cause, in order, from a byte
// offset on: "type=N code=N addr=0xNNNN len=N data=HEX" or "uart-in ...".
std::vector<std::string> PageFrames(const std::string& sLog, size_t nFrom) {
  static const std::regex kFrame(
      "^\\S+ (?:rx (type=(?:2 code=(?!13 )|[456] |1 code=(?:41 addr=0x0007|3 addr=0x0000)).*)|(uart-in .*))$");
  std::vector<std::string> v;
  for (const std::string& sLine : vrxtest::SplitLines(sLog.substr(std::min(nFrom, sLog.size())))) {
    std::smatch match;
    if (std::regex_match(sLine, match, kFrame)) v.push_back(match[1].matched ? match[1].str() : match[2].str());
  }
  return v;
}

std::string Repeated(const std::string& s, int n) {
  std::string sOut;
  for (int i = 0; i < n; ++i) sOut += s;
  return sOut;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& sLine : v) s += sLine + "\n";
  return s;
}

// One request of a batch: a GET without a body.
struct SRequest {
  std::string sPath;
  const char* szBody;
  std::string sHeader;  // "" for none
};

// A unit with the model, and the frames each step made. The unit answers
// its device interfaces once a second, so the requests go in parallel
// batches (one curl, one connection each).
class DIVUPagesEndToEnd : public ::testing::Test {
 protected:
  SDongleUnit unit;
  size_t nMark = 0;
  int iSentinel = 0x0F00;

  bool Start(const std::vector<std::string>& vModel = {"--presence", "1"}) {
    if (!unit.Start(vModel)) return false;
    // The sensor is listed once its first report was stored.
    return vrxtest::WaitUntil([&] { return Has(Get("/main_devices"), "<td>Yard</td>"); }, 60);
  }
  // Ends the unit: under the address sanitizer nothing was misused.
  void Finish() {
    EXPECT_TRUE(unit.pRun->Terminate() >= 0);
    EXPECT_FALSE(Has(vrxtest::ReadFile(unit.sOut), "ERROR: AddressSanitizer")) << Tail(vrxtest::ReadFile(unit.sOut));
  }
  std::string Get(const std::string& sPath) { return Batch({{sPath, nullptr, ""}})[0]; }
  // The replies, in the requests' order.
  std::vector<std::string> Batch(const std::vector<SRequest>& vRequests) {
    std::vector<std::string> vArgs = {"/usr/bin/curl", "-sS", "--no-progress-meter", "--parallel", "--parallel-max", "100"};
    for (size_t i = 0; i < vRequests.size(); ++i) {
      const SRequest& r = vRequests[i];
      if (i > 0) vArgs.push_back("--next");
      vArgs.insert(vArgs.end(), {"-sS", "-i", "--max-time", "30", "--basic", "-u", "keeper:k33per", "-o",
                                 unit.dir.File("reply" + std::to_string(i))});
      if (!r.sHeader.empty()) vArgs.insert(vArgs.end(), {"-H", r.sHeader});
      if (r.szBody) vArgs.insert(vArgs.end(), {"--data-binary", r.szBody});
      vArgs.push_back("http://127.0.0.1:" + std::to_string(unit.iPort) + unit.Base() + r.sPath);
    }
    (void)vrxtest::RunTool(vArgs, nullptr);
    std::vector<std::string> vReplies;
    for (size_t i = 0; i < vRequests.size(); ++i) vReplies.push_back(vrxtest::ReadFile(unit.dir.File("reply" + std::to_string(i))));
    return vReplies;
  }
  // The page frames since the last call: a reset to an unused address
  // follows the steps on the wire, and its arrival at the model ends them.
  std::vector<std::string> Frames() {
    char szAddress[8];
    snprintf(szAddress, sizeof szAddress, "0x%04x", ++iSentinel);
    const std::string sSentinel = "type=5 code=0 addr=" + std::string(szAddress) + " len=0 data=";
    (void)Get("/reset_device?address=" + std::to_string(iSentinel));
    std::vector<std::string> v;
    const bool bArrived = vrxtest::WaitUntil([&] {
      v = PageFrames(unit.pModel->Log(), nMark);
      return !v.empty() && v.back() == sSentinel;
    }, 30);
    EXPECT_TRUE(bArrived) << Tail(unit.pModel->Log());
    nMark = unit.pModel->Log().size();
    if (bArrived) v.pop_back();
    return v;
  }
};

// The frames of several pages, sorted (a batch's pages run in any order).
std::string Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return Joined(v);
}

TEST_F(DIVUPagesEndToEnd, PagesAndActionsMakeTheFramesTheModelLogs) {
  ASSERT_TRUE(Start()) << Tail(vrxtest::ReadFile(unit.sOut));
  (void)Frames();
  // The model's "Yard" (18) stores flag words 0x3680 and 0x0200 and neither
  // an endpoint nor a group; "%2312" is "#12".
  const std::string sFlags = "02108036021d0002";
  std::string sText, sHex;
  for (int i = 0; i < 250; ++i) {
    sText += static_cast<char>('a' + i % 26);
    char sz[3];
    snprintf(sz, sizeof sz, "%02x", 'a' + i % 26);
    sHex += sz;
  }
  const std::string sUARTBody = "address=18&outtext=" + sText;
  const std::string sLongName = "devname=" + std::string(40, 'n') + "&address=18&has_uart=on";
  struct SCase {
    SRequest request;
    const char* szPage;  // a part of the reply
    std::string sFrame;  // "" for none
  } kCases[] = {
      {{"/main_devices?refresh=5", nullptr, ""}, "http-equiv='refresh' content='5'", ""},
      {{"/main_devices?refresh=x", nullptr, ""}, "http-equiv='refresh' content='0'", ""},
      {{"/reset_device?address=-1", nullptr, ""}, "<h1>Error: Invalid device address</h1>", ""},
      {{"/reset_device", nullptr, ""}, "<h1>Error: Invalid device address</h1>", ""},
      {{"/reset_device?address=%231F", nullptr, ""}, "content='2;url=main_devices'", "type=5 code=0 addr=0x001f len=0 data="},
      {{"/reset_device?address=65547", nullptr, ""}, "content='2;url=main_devices'", "type=5 code=0 addr=0x000b len=0 data="},
      {{"/reset_device?address=7", nullptr, ""}, "content='2;url=main_devices'", "type=5 code=0 addr=0x0007 len=0 data="},
      {{"/set_device_defaults?address=7", nullptr, ""}, "content='2;url=main_devices'", "type=4 code=0 addr=0x0007 len=0 data="},
      {{"/set_device_defaults?address=-1", nullptr, ""}, "<h1>Error: Invalid device address</h1>", ""},
      {{"/edit_general_device?address=7", nullptr, ""}, "<h1>Error: Device address not listed</h1>", ""},
      {{"/edit_ports?address=65554", nullptr, ""}, "<title>DIVU: Logical Ports</title>", ""},
      {{"/edit_signal_params?address=%2312", nullptr, ""}, "<title>DIVU: Network Signal</title>", ""},
      {{"/measure_signal?address=7", nullptr, ""}, "content='2;url=edit_signal_params?address=7'", "type=1 code=41 addr=0x0007 len=0 data="},
      {{"/measure_signal_chg_tgt?address=18&ext_addr=0102030405060708", nullptr, ""}, "Measuring...",
       "type=2 code=43 addr=0x0012 len=8 data=0807060504030201"},
      {{"/measure_signal_chg_tgt?address=18&ext_addr=01020304050607080", nullptr, ""}, "Error: Invalid extended address length", ""},
      {{"/uart_out?address=18", nullptr, ""}, "<form name='output' action='uart_out' method='post'>", ""},
      {{"/uart_out", sUARTBody.c_str(), ""}, "content='0;url=uart_out?address=18'", ""},
      // An input poll with nothing new: an empty text/plain reply.
      {{"/uart_input?address=18", nullptr, ""}, "Content-Type: text/plain\r\nContent-Length: 0\r\n", ""},
      {{"/set_general_device", "endpoint=254&address=18&has_uart=on", ""}, "content='2;url=main_devices'",
       "type=2 code=20 addr=0x0012 len=11 data=0104fe" + sFlags},
      {{"/set_general_device", "endpoint=255&address=18&has_uart=on", ""}, "url=main_devices", "type=2 code=20 addr=0x0012 len=8 data=" + sFlags},
      {{"/set_general_device", "endpoint=0&address=18&has_uart=on", ""}, "url=main_devices", "type=2 code=20 addr=0x0012 len=8 data=" + sFlags},
      {{"/set_general_device", "role=3&address=18&has_uart=on", ""}, "url=main_devices", "type=2 code=20 addr=0x0012 len=8 data=" + sFlags},
      {{"/set_general_device", "group=65535&address=18&has_uart=on", ""}, "url=main_devices", "type=2 code=20 addr=0x0012 len=8 data=" + sFlags},
      {{"/set_general_device", "group=65534&address=18&has_uart=on", ""}, "url=main_devices",
       "type=2 code=20 addr=0x0012 len=12 data=0202feff" + sFlags},
      {{"/set_general_device", sLongName.c_str(), ""}, "url=main_devices",
       "type=2 code=20 addr=0x0012 len=42 data=200f" + Repeated("6e", 32) + sFlags},
  };
  std::vector<SRequest> vRequests;
  std::vector<std::string> vExpected;
  for (const SCase& c : kCases) {
    vRequests.push_back(c.request);
    if (!c.sFrame.empty()) vExpected.push_back(c.sFrame);
  }
  const std::vector<std::string> vReplies = Batch(vRequests);
  for (size_t i = 0; i < vReplies.size(); ++i)
    EXPECT_TRUE(Has(vReplies[i], "HTTP/1.1 200") && Has(vReplies[i], kCases[i].szPage))
        << kCases[i].request.sPath << "\n" << vReplies[i];
  std::vector<std::string> vUART, vOthers;
  for (const std::string& sFrame : Frames()) (sFrame.rfind("uart-in", 0) == 0 ? vUART : vOthers).push_back(sFrame);
  EXPECT_EQ(Sorted(vOthers), Sorted(vExpected));
  // 250 bytes go as 100, 100 and 50, in order.
  EXPECT_EQ(Joined(vUART), "uart-in addr=0x0012 len=100 data=" + sHex.substr(0, 200) +
                               "\nuart-in addr=0x0012 len=100 data=" + sHex.substr(200, 200) +
                               "\nuart-in addr=0x0012 len=50 data=" + sHex.substr(400) + "\n");
  // The 32 bytes came back from the sensor and are its name now.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return Has(Get("/main_devices"), "<td>" + std::string(32, 'n') + "</td>"); }, 30));

  // Time alive as the sensor reports it.
  for (const auto& c : std::vector<std::pair<int, std::string>>{
           {60, "60 minutes"}, {61, "01:01 hours"}, {1439, "23:59 hours"}, {1440, "1 days, 0 hours"}, {3000, "2 days, 2 hours"}}) {
    char szHex[8];
    snprintf(szHex, sizeof szHex, "%02x%02x", c.first & 0xFF, c.first >> 8);
    ASSERT_TRUE(unit.pModel->Command(std::string("set 0x0012 35 ") + szHex));
    std::string sPage;
    EXPECT_TRUE(vrxtest::WaitUntil([&] {
      sPage = Get("/edit_general_device?address=18");
      return Has(sPage, "<td>" + c.second + "</td>");
    }, 30)) << c.first << "\n" << sPage;
  }
  Finish();
}

TEST_F(DIVUPagesEndToEnd, ActingRowsRefuseCrossSiteRequests) {
  ASSERT_TRUE(Start()) << Tail(vrxtest::ReadFile(unit.sOut));
  (void)Frames();
  const char* const kMarkers[] = {"Origin: http://elsewhere.example", "Origin: null", "Sec-Fetch-Site: cross-site",
                                  "Sec-Fetch-Site: same-site"};
  struct SRow {
    const char* szPath;
    const char* szBody;    // null: a GET
    const char* szServed;  // the frame the same request makes without the markers
  } kRows[] = {
      {"/disconnect_wire", nullptr, "type=6 code=0 addr=0x0000"},
      {"/reset_device?address=7", nullptr, "type=5 code=0 addr=0x0007"},
      {"/set_device_defaults?address=7", nullptr, "type=4 code=0 addr=0x0007"},
      {"/measure_signal?address=7", nullptr, "type=1 code=41 addr=0x0007"},
      {"/measure_signal_chg_tgt?address=18&ext_addr=01", nullptr, "type=2 code=43 addr=0x0012"},
      {"/uart_input?address=18", nullptr, nullptr},
      {"/set_general_device", "address=18&has_uart=on", "type=2 code=20 addr=0x0012 len=8"},
      {"/set_acc_params", "address=18", "type=2 code=20 addr=0x0012 len=0"},
      {"/set_port_params", "address=18&outport1_con=on&inport1_con=on&inport2_con=on&setout1=on",
       "type=2 code=20 addr=0x0012 len=0"},
      {"/uart_out", "address=18&outtext=hello", "uart-in addr=0x0012 len=5"},
      {"/set_uart_params", "address=18&baud_rate_index=4", "type=2 code=20 addr=0x0012 len=4 data=020c0400"},
      {"/set_signal_params", "address=18&min_rssi=5&low_signal_alarm=on", "type=2 code=20 addr=0x0012 len=3 data=012a05"},
      {"/reset", nullptr, "type=1 code=3 addr=0x0000"},
  };
  std::vector<SRequest> vRefused, vServed;
  for (const SRow& row : kRows) {
    for (const char* szMarker : kMarkers) vRefused.push_back({row.szPath, row.szBody, szMarker});
    // The map's restart goes alone, after the others.
    if (row.szServed && strcmp(row.szPath, "/reset") != 0) vServed.push_back({row.szPath, row.szBody, ""});
  }
  const std::vector<std::string> vReplies = Batch(vRefused);
  for (size_t i = 0; i < vReplies.size(); ++i)
    EXPECT_TRUE(Has(vReplies[i], "HTTP/1.1 200") && Has(vReplies[i], "<h1>Error: Cross-site request refused</h1>"))
        << vRefused[i].sPath << " " << vRefused[i].sHeader << "\n" << vReplies[i];
  EXPECT_EQ(Joined(Frames()), "");
  // The same requests without the markers are served.
  for (const std::string& sReply : Batch(vServed)) EXPECT_FALSE(Has(sReply, "Error")) << sReply;
  const std::string sFrames = Joined(Frames());
  for (const SRow& row : kRows) {
    if (!row.szServed || strcmp(row.szPath, "/reset") == 0) continue;
    EXPECT_TRUE(Has(sFrames, row.szServed)) << row.szPath << "\n" << sFrames;
  }
  EXPECT_TRUE(Has(Get("/reset"), "content='2;url=main_devices'"));
  EXPECT_TRUE(Has(Joined(Frames()), "type=1 code=3 addr=0x0000 len=0"));
  Finish();
}

// What the model got of the browser's forms, decoded by python3: each set
// message's item ids (and values), each UART piece's length.
const char kDecodeSets[] =
    "import re, sys\n"
    "for line in open(sys.argv[1]):\n"
    "    m = re.search(r' rx type=2 code=(\\d+) addr=0x0012 len=\\d+ data=([0-9a-f]*)', line)\n"
    "    if m and m.group(1) == '20':\n"
    "        d = bytes.fromhex(m.group(2))\n"
    "        items, i = [], 0\n"
    "        while i + 2 <= len(d):\n"
    "            items.append('%d=%s' % (d[i + 1], d[i + 2:i + 2 + d[i]].hex()))\n"
    "            i += 2 + d[i]\n"
    "        print('set', items)\n"
    "    elif m and m.group(1) != '13':\n"
    "        print('code', m.group(1))\n"
    "    m = re.search(r' uart-in addr=0x0012 len=(\\d+)', line)\n"
    "    if m:\n"
    "        print('uart', m.group(1))\n";

TEST_F(DIVUPagesEndToEnd, ChromiumFollowsEachPageAndExchangesUARTText) {
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  ASSERT_TRUE(Start({"--presence", "1", "--full"})) << Tail(vrxtest::ReadFile(unit.sOut));
  // Names that would be markup, quotes and multi-byte characters.
  const std::string sYard = "<script>alert(1)</script>\"'\xC3\xBC";
  const std::string sDongle = "\"><img src=x onerror=alert(2)>";
  auto hex = [](const std::string& s) {
    std::string sHex;
    for (unsigned char c : s) {
      char sz[3];
      snprintf(sz, sizeof sz, "%02x", c);
      sHex += sz;
    }
    return sHex;
  };
  ASSERT_TRUE(unit.pModel->Command("set 0x0012 15 " + hex(sYard)));
  ASSERT_TRUE(unit.pModel->Command("set 0 15 " + hex(sDongle)));
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    const std::string s = Get("/main_devices");
    return Has(s, "&lt;script&gt;") && Has(s, "onerror=alert(2)&gt;");
  }, 30));
  const size_t nMark = unit.pModel->Log().size();
  const std::string sUrl = "http://127.0.0.1:" + std::to_string(unit.iPort) + unit.Base() + "/";
  std::string sSeen;
  (void)vrxtest::RunShell("NODE_PATH='" + vrxtest::NodeModulesWithPlaywright() + "' HOME='" + unit.dir.Path() +
                              "' timeout 240 node '" + VRX_SOURCE_DIR + "/tests/e2e/divu_browser.js' " +
                              vrxtest::kAdminBrowser + " '" + sUrl + "' keeper k33per '" + unit.dir.File("model.ctl") +
                              "' 2>" + unit.dir.File("browser.err"),
                          &sSeen);
  const std::string sChecks = vrxtest::RunPython(
      "import json, sys\n"
      "seen = json.loads(open(sys.argv[1]).read())\n"
      "print(seen.get('error'))\n"
      "print(seen['dialogs'], seen['images'], seen['columns'])\n"
      "for r in seen['rows']: print(r)\n"
      "print(seen.get('name'))\n"
      "print(seen.get('target'))\n"
      "for s in seen['steps']: print(s)\n"
      "print(repr(seen.get('outAfter')), repr(seen.get('intext')))\n"
      "print(all(0 <= t < 5000 for t in seen.get('arrivals', [])), len(seen.get('arrivals', [])))\n",
      sSeen);
  EXPECT_EQ(sChecks,
            "None\n0 0 13\n"
            "0|0000|00030201004B1200||\"><img src=x onerror=alert(2)>|Coordinator\n"
            "18|0012|00070809004B1200|1.2.3.4|" + sYard + "|End Device\n" +
            sYard + "\n['\"><img src=x onerror=alert(2)>']\n"
            "General: Wireless Sensor Devices System\n"
            "Ports: DIVU: Logical Ports / Device: " + sYard + "\n"
            "Accelerometer: DIVU: Accelerometer Parameters / Device: " + sYard + "\n"
            "Signal: DIVU: Network Signal / Device: " + sYard + "\n"
            "UART: DIVU: UART Parameteres\n"
            "'' 'first <img src=x onerror=alert(1)> second'\n"
            "True 2\n")
      << sSeen << vrxtest::ReadFile(unit.dir.File("browser.err"));
  // The forms' frames: the general page's two flag words alone, the empty
  // lists of the ports and accelerometer pages, nothing of the signal and
  // UART parameters, and the text in pieces of 100 bytes.
  vrxtest::WriteFile(unit.dir.File("model.tail"), unit.pModel->Log().substr(nMark));
  EXPECT_EQ(vrxtest::RunPython(kDecodeSets, vrxtest::ReadFile(unit.dir.File("model.tail"))),
            "set ['16=8136', '29=0002']\nset []\nset []\nuart 100\nuart 100\nuart 50\n")
      << Tail(unit.pModel->Log());
  Finish();
}

}  // namespace
