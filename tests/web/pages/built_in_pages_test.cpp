// The built-in pages on a real hub and web front, spoken to by curl and
// python3 requests: the login form and its delayed answer with the session
// cookie, redirect targets, logout; the file listings (escaped names,
// encoded links, icons) and downloads with ranges, HEAD and resume against
// the file's bytes, and the path rules; the web commands against what the
// test device receives; the icon, map and pool pages; the stream page and
// the client-stream pages with the stored password kept from the form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "records/CaptureDeviceCommand.h"
#include "support/test_tools.h"
#include "support/temp_root.h"
#include "support/web/pages_rig.h"

namespace {

using vrxtest::CPagesRig;

// The zero defaults stand for no answer: a code of 0 and an empty body fail the status checks
// instead of passing by chance.
struct SReply {
  int iCode = 0;
  std::string sBody;
  double dSeconds = 0;
};

// Runs one curl command and splits its output into body and status. The -w option appends a
// newline and the status code after the body, so "OK" followed by CR LF comes back as that text,
// one more newline and "200". The arguments go through a shell, so callers must quote whatever it
// would interpret. The measured time includes starting curl itself.
SReply Curl(const std::string& sArgs) {
  const auto start = std::chrono::steady_clock::now();
  std::string sOut;
  vrxtest::RunShell("curl -sS --max-time 30 -w '\\n%{http_code}' " + sArgs, &sOut);
  SReply reply;
  reply.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The search runs from the end because the body may hold newlines of its own; the last one is
  // the one -w added.
  const size_t uLast = sOut.rfind('\n');
  if (uLast == std::string::npos) return reply;
  // With -o the body goes to the named file, so only the newline and the code arrive here and
  // sBody stays empty.
  reply.iCode = atoi(sOut.c_str() + uLast + 1);
  reply.sBody = sOut.substr(0, uLast);
  return reply;
}

bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

class BuiltInPages : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a rig that did
  // not start.
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  // The single quotes keep the shell from acting on & and ? in a query. A path given here must
  // therefore hold no single quote itself; tests that need one write %27.
  std::string Url(const std::string& sPath) { return "'" + m_rig.Url(sPath) + "'"; }
  // Ends in a blank so that further options or the URL can be appended directly. With --basic curl
  // sends the credentials in its first request instead of waiting for a challenge.
  std::string Alice() { return "--basic -u alice:wonder "; }
  // Commands the test device received of one type.
  std::vector<SCaptureDeviceCommand> Commands(SCaptureDeviceCommand::ECommandType eType) {
    // Collects copies in the order the device reports them, so index 0 in the tests is the
    // earliest command of that type.
    std::vector<SCaptureDeviceCommand> v;
    for (const auto& command : m_rig.Device().Commands())
      if (command.m_eType == eType) v.push_back(command);
    return v;
  }
  CPagesRig m_rig;
};

// python3 requests against the rig: the port in argv[1].
const char kPrelude[] = R"PY(
import sys, time, requests
port = int(open(sys.argv[1]).read())
base = "http://127.0.0.1:%d" % port
)PY";

// One python script plays the whole exchange and prints a labelled line per step; the C++ side
// then looks for each expected line. An exception in the script ends it, so that step and those
// after it show up as absent lines.
TEST_F(BuiltInPages, LoginAnswersAfterHalfASecondWithACookieAndLogoutClearsIt) {
  // The Session object carries the cookie from login to menu to logout. The "after" step instead
  // saves a cookie value, logs it out and sends it again: the 401 shows that the server forgot the
  // session, not merely that the client dropped its cookie. The limits of 0.45 and 0.9 seconds sit
  // a little under the delays they check. Each redirect target is tried with the right and then a
  // wrong password; a refused target gives /user_menu after a good login and an empty target after
  // a bad one.
  const std::string sScript = std::string(kPrelude) + R"PY(
r = requests.get(base + "/userlogin", params={"redirect": "/a'b"})
print("form", r.status_code, "/a&#39;b" in r.text or "/a&apos;b" in r.text, "/a'b" not in r.text)
s = requests.Session()
t = time.monotonic()
r = s.post(base + "/userlogin", data={"username": "  alice ", "password": "wonder"}, allow_redirects=False)
print("login", r.status_code, time.monotonic() - t >= 0.45, "usid" in s.cookies, "url=/user_menu'" in r.text)
print("cookiepath", [c.path for c in s.cookies if c.name == "usid"])
r = s.get(base + "/user_menu")
print("menu", r.status_code, "alice" in r.text)
r = s.get(base + "/userlogout")
print("logout", r.status_code, "Goodbye alice" in r.text, "usid=; Path=/" in r.headers.get("Set-Cookie", ""))
cookie = requests.Session()
r = requests.post(base + "/userlogin", data={"username": "alice", "password": "wonder"})
usid = r.cookies.get("usid")
requests.get(base + "/userlogout", cookies={"usid": usid})
t = time.monotonic()
r = requests.get(base + "/user_menu", cookies={"usid": usid})
print("after", r.status_code, time.monotonic() - t >= 0.9)
for target in ["", "/x/y?z=1", "http://evil.example/", "//evil.example/", "javascript:alert(1)", "/a b"]:
    r = requests.post(base + "/userlogin", data={"username": "alice", "password": "wonder", "redirect": target})
    m = r.text.split("url=")[1].split("'")[0]
    r2 = requests.post(base + "/userlogin", data={"username": "alice", "password": "no", "redirect": target})
    m2 = r2.text.split("url=")[1].split("'")[0]
    print("redirect", repr(target), "->", repr(m), repr(m2))
r = requests.post(base + "/userlogin", data={"username": "alice"})
print("missing", r.status_code)
r = requests.post(base + "/userlogin", data={"username": "alice", "password": "wonder"},
                  headers={"Origin": "http://evil.example"})
print("crosssite", r.status_code, "usid" in r.cookies)
r = requests.get(base + "/userlogout")
print("nobody", r.status_code, "Goodbye </h1>" in r.text, "usid=;" in r.headers.get("Set-Cookie", ""))
r = requests.get(base + "/queries/transfer_progress")
print("progress", r.status_code, "Done" not in r.text, "content='2'" in r.text)
)PY";
  // The prelude opens its first argument as a file and reads the port from it, so the number
  // passed here reaches the script as file contents.
  const std::string sOut = vrxtest::RunPython(sScript, std::to_string(m_rig.Port()));
  for (const char* szLine :
       {"form 200 True True", "login 200 True True True", "cookiepath ['/']", "menu 200 True",
        "logout 200 True True", "after 401 True", "redirect '' -> '/user_menu' ''",
        "redirect '/x/y?z=1' -> '/x/y?z=1' '/x/y?z=1'",
        "redirect 'http://evil.example/' -> '/user_menu' ''", "redirect '//evil.example/' -> '/user_menu' ''",
        "redirect 'javascript:alert(1)' -> '/user_menu' ''", "redirect '/a b' -> '/user_menu' ''",
        "missing 400", "crosssite 403 False", "nobody 200 True True", "progress 200 True True"})
    EXPECT_TRUE(Has(sOut, szLine)) << szLine << "\n" << sOut;
}

// The eleventh attempt uses the right password, so its failure and the absent cookie come from the
// ten wrong ones before it and not from the credentials.
TEST_F(BuiltInPages, WrongLoginPasswordsCountTowardsTheAddressLimit) {
  const std::string sScript = std::string(kPrelude) + R"PY(
for i in range(10):
    requests.post(base + "/userlogin", data={"username": "alice", "password": "guess%d" % i})
r = requests.post(base + "/userlogin", data={"username": "alice", "password": "wonder"})
print("eleventh", "Failure" in r.text, "usid" in r.cookies)
)PY";
  EXPECT_TRUE(Has(vrxtest::RunPython(sScript, std::to_string(m_rig.Port())), "eleventh True False"));
}

// Adds a recordings tree with awkward names and with links that lead out of it. The listing,
// download and path tests all rely on these exact names and sizes.
class BuiltInFilePages : public BuiltInPages {
 protected:
  // The base SetUp runs first because the recordings root is asked from the started rig.
  void SetUp() override {
    BuiltInPages::SetUp();
    const std::string sRoot = m_rig.RecordingsRoot();
    std::string sBytes;
    // The pattern repeats only after 251 bytes, since 251 is prime and does not divide 7919: byte
    // 0 is 0, byte 1 is 138. A range served a few bytes too early or too late therefore differs
    // from the expected slice.
    for (int i = 0; i < 5000; ++i) sBytes += static_cast<char>((i * 7919) % 251);
    m_sFile = sRoot + "/a+b#1.mp4";
    ASSERT_TRUE(vrxtest::WriteFile(m_sFile, sBytes));
    // Its description makes it a recording (of no device).
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/a+b#1.mfd", "<?xml version=\"1.0\"?><Description></Description>"));
    // The name is valid on disk but is markup in a page, so a listing that copied it unescaped
    // would create an image element.
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/<img src=x onerror=alert(1)>.txt", "x"));
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/with blank.AAC", "x"));
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/pic.jpg", "x"));
    ASSERT_EQ(mkdir((sRoot + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/sub/CAPS.MP4", "x"));
    // The word "outside" is the marker the path test searches for in replies. The file lies in a
    // separate temporary directory, and the two links below lead to it: one to the directory, one
    // to the file itself.
    ASSERT_TRUE(vrxtest::WriteFile(m_dir.File("secret"), "outside"));
    ASSERT_EQ(symlink(m_dir.Path().c_str(), (sRoot + "/out").c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("secret").c_str(), (sRoot + "/secret.txt").c_str()), 0);
  }
  // Holds the target of the planted links and also the download output, so neither shows up as an
  // entry of the recordings tree.
  vrxtest::TempDir m_dir;
  std::string m_sFile;
};

// Checks the text and the link of an entry separately, because each needs its own encoding: HTML
// escaping for what is shown, percent encoding for the address.
TEST_F(BuiltInFilePages, ListingsEscapeNamesEncodeLinksAndShowNoLink) {
  const SReply root = Curl(Alice() + Url("/Recordings/"));
  ASSERT_EQ(root.iCode, 200);
  // The icons are written with a quote after src=, so this unquoted form can come only from the
  // file name.
  EXPECT_FALSE(Has(root.sBody, "<img src=x")) << root.sBody;
  EXPECT_TRUE(Has(root.sBody, "&lt;img src=x onerror=alert(1)&gt;.txt"));
  // A bare # would begin a fragment and cut the link short after "a+b", so it becomes %23, and +
  // becomes %2B. The visible text keeps the name as it is.
  EXPECT_TRUE(Has(root.sBody, "href='a%2Bb%231.mp4'>a+b#1.mp4</a>"));
  EXPECT_TRUE(Has(root.sBody, "href='with%20blank.AAC'"));
  EXPECT_TRUE(Has(root.sBody, "<img src='/images/film.png'"));
  EXPECT_TRUE(Has(root.sBody, "<img src='/images/tape.png'"));
  // A jpg serves as its own small preview instead of getting a general icon.
  EXPECT_TRUE(Has(root.sBody, "<img src='pic.jpg' width='22' height='20'"));
  EXPECT_TRUE(Has(root.sBody, "href='sub/'>sub</a>"));
  // The 5000-byte file: 5000 / 1024 is 4.88, shown with one decimal.
  EXPECT_TRUE(Has(root.sBody, "4.9 KB"));
  // The root offers no way up, while the listing of sub/ below must have one.
  EXPECT_FALSE(Has(root.sBody, "../"));
  // Links planted in the tree are neither listed nor followed.
  EXPECT_FALSE(Has(root.sBody, "secret"));
  // The angle brackets limit the match to a link's whole text, as the bare word "out" could occur
  // elsewhere in the page.
  EXPECT_FALSE(Has(root.sBody, ">out<"));
  const SReply sub = Curl(Alice() + Url("/Recordings/sub/"));
  EXPECT_TRUE(Has(sub.sBody, "<a href='../'>../</a>"));
  EXPECT_TRUE(Has(sub.sBody, "CAPS.MP4"));
  EXPECT_FALSE(Has(sub.sBody, "film.png"));  // the extension match is case-sensitive
  EXPECT_TRUE(Has(sub.sBody, "Recording directory of sub/"));
  // Without a user: the delayed challenge.
  const SReply anonymous = Curl(Url("/Recordings/"));
  EXPECT_EQ(anonymous.iCode, 401);
  EXPECT_GE(anonymous.dSeconds, 0.9);
}

// Compares the bytes received with the matching slice of the file on disk, so a right status with
// wrong data still fails.
TEST_F(BuiltInFilePages, DownloadsServeRangesHeadAndResumeAsTheFileHoldsThem) {
  const std::string sOut = m_dir.File("out");
  const std::string sUrl = Url("/Recordings/a%2Bb%231.mp4");
  // Reads the file anew and cuts out the slice a range should give; the 5000 bytes allow every
  // offset used below.
  auto Bytes = [&](size_t uFirst, size_t uCount) {
    return vrxtest::ReadFile(m_sFile).substr(uFirst, uCount);
  };
  // Each row gives the curl option, the status and the slice expected. "-r -100" asks for the last
  // 100 bytes, so it starts at 5000 - 100 = 4900. "4990-6000" runs past the end and is cut to
  // bytes 4990 to 4999, which makes 10.
  struct {
    const char* szArgs;
    int iCode;
    size_t uFirst;
    size_t uCount;
  } aCases[] = {
      {"", 200, 0, 5000}, {"-r 0-99", 206, 0, 100}, {"-r -100", 206, 4900, 100}, {"-r 100-", 206, 100, 4900},
      {"-r 4990-6000", 206, 4990, 10},
  };
  for (const auto& c : aCases) {
    ::unlink(sOut.c_str());
    // The output file is removed before each request, so a download that writes nothing cannot
    // pass on the bytes of the previous row.
    const SReply reply = Curl(Alice() + c.szArgs + " -o " + sOut + " " + sUrl);
    EXPECT_EQ(reply.iCode, c.iCode) << c.szArgs;
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
    EXPECT_TRUE(vrxtest::ReadFile(sOut) == Bytes(c.uFirst, c.uCount)) << c.szArgs;
  }
  // This range begins after the last byte, 4999, so nothing can be cut to fit and the answer is
  // 416 instead of a shorter part.
  EXPECT_EQ(Curl(Alice() + "-r 6000-7000 -o /dev/null " + sUrl).iCode, 416);
  // A broken-off download resumed with -C - ends equal to the file.
  vrxtest::WriteFile(sOut, Bytes(0, 1234));
  // With "-C -" curl takes the offset from the size of the output file, here 1234, and appends
  // what it receives. The 206 shows that the rest was sent rather than the whole file again.
  EXPECT_EQ(Curl(Alice() + "-C - -o " + sOut + " " + sUrl).iCode, 206);
  EXPECT_EQ(vrxtest::RunShell("cmp " + sOut + " '" + m_sFile + "'"), 0);
  std::string sHead;
  // The -I option sends HEAD: the length must be that of the full file although no body follows.
  vrxtest::RunShell("curl -sS -I " + Alice() + sUrl, &sHead);
  EXPECT_TRUE(Has(sHead, "200 OK")) << sHead;
  EXPECT_TRUE(Has(sHead, "Content-Length: 5000")) << sHead;
  // A range applies to HEAD as well: bytes 10 to 19 inclusive make a length of 10.
  vrxtest::RunShell("curl -sS -I -r 10-19 " + Alice() + sUrl, &sHead);
  EXPECT_TRUE(Has(sHead, "206")) << sHead;
  EXPECT_TRUE(Has(sHead, "Content-Length: 10")) << sHead;
}

// Each path must give 404, the same answer as for the plainly missing file at the end of the list,
// so a reply does not tell a refused path from an absent one.
TEST_F(BuiltInFilePages, PathsLeavingTheRootOrHoldingControlBytesAreNotFound) {
  // The first path would end at a file that exists inside the root, yet it is refused for its ".."
  // step alone. Others hide the step as %2e%2e or behind a backslash (%5c), carry a NUL or newline
  // byte, double a slash, or pass through the planted links.
  for (const char* szPath :
       {"/Recordings/../Recordings/pic.jpg", "/Recordings/%2e%2e/%2e%2e/etc/passwd", "/Recordings/pic.jpg%00.txt",
        "/Recordings//pic.jpg", "/Recordings/sub%5c..%5cpic.jpg", "/Recordings/..%5cpic.jpg", "/Recordings/out/secret",
        "/Recordings/secret.txt", "/Recordings/out/", "/Recordings/sub/%2e%2e", "/Recordings/a%0ab.mp4",
        "/Recordings/missing.mp4"}) {
    // Without --path-as-is curl would resolve the ".." steps itself and the server would never see
    // them.
    const SReply reply = Curl("--path-as-is " + Alice() + Url(szPath));
    EXPECT_EQ(reply.iCode, 404) << szPath;
    EXPECT_FALSE(Has(reply.sBody, "outside")) << szPath;
  }
}

// The rows with 200 and the counts at the end belong together: each command type has one good row
// that reaches the device, so a count of one also proves that the refused rows sent nothing. A new
// good row must raise the matching count.
TEST_F(BuiltInPages, WebCommandsSendOneDeviceCommandWhenWellFormedAndAllowed) {
  const std::string sDevice = "device_id=" + std::to_string(CPagesRig::kDeviceID);
  // The operation name matches in any letter case ("MoVe") but the direction does not ("In" is
  // refused). Angle -1, speed 0, time 0 and device 0 lie just outside what is accepted. The last
  // row asks for recording with GET and finds no page; the same path takes a POST below.
  struct {
    std::string sPathAndQuery;
    int iCode;
  } aCases[] = {
      {"/commands/ptz?" + sDevice + "&index=0&operation=MoVe&angle=90&speed=3&time=500", 200},
      {"/commands/ptz?" + sDevice + "&index=0&operation=move&angle=-1&speed=3&time=500", 400},
      {"/commands/ptz?" + sDevice + "&index=0&operation=move&angle=9&speed=0&time=500", 400},
      {"/commands/ptz?" + sDevice + "&index=0&operation=move&angle=9&speed=1&time=0", 400},
      {"/commands/ptz?" + sDevice + "&index=0&operation=zoom&direction=in&time=200", 200},
      {"/commands/ptz?" + sDevice + "&index=0&operation=zoom&direction=In&time=200", 400},
      {"/commands/ptz?" + sDevice + "&index=0&operation=zoom&direction=out&time=0", 400},
      {"/commands/ptz?" + sDevice + "&index=0&operation=tilt", 400},
      {"/commands/ptz?device_id=0&index=0&operation=move&angle=9&speed=1&time=1", 400},
      {"/command/setportvalue?" + sDevice + "&index=1&value=1", 200},
      {"/command/setportvalue?" + sDevice + "&index=1&value=2", 400},
      {"/command/setportvalue?" + sDevice + "&index=1&value=-1", 400},
      {"/command/sms?" + sDevice + "&phone_number=%2B123&message=hi%20there", 200},
      {"/command/sms?" + sDevice + "&phone_number=%2B123&message=", 400},
      {"/command/record?" + sDevice + "&video_ch=0&target=device&action=start", 404},
  };
  for (const auto& c : aCases) {
    const SReply reply = Curl(Alice() + Url(c.sPathAndQuery));
    EXPECT_EQ(reply.iCode, c.iCode) << c.sPathAndQuery;
    // For a status other than 200 or 400 the body is compared with itself, so the text of a 404
    // page is left open.
    EXPECT_EQ(reply.sBody, c.iCode == 200 ? "OK\r\n" : c.iCode == 400 ? "Bad Request\r\n" : reply.sBody);
  }
  // Sent as POST forms. One channel is enough: audio alone is accepted, but with both at -1 there
  // is nothing to record and the answer is 400.
  struct {
    const char* szForm;
    int iCode;
  } aRecord[] = {
      {"video_ch=-1&audio_ch=-1&target=device&action=start", 400},
      {"audio_ch=0&target=device&action=start", 200},
      {"video_ch=0&target=server&action=start", 200},
      {"video_ch=0&target=nowhere&action=start", 400},
      {"video_ch=0&target=device&action=pause", 400},
      {"video_ch=0&target=device&action=stop", 200},  // nothing recorded: nothing sent
  };
  // The device id is put in front of each form, so the rows vary only in channel, target and
  // action.
  for (const auto& c : aRecord)
    EXPECT_EQ(Curl(Alice() + "-d '" + sDevice + "&" + c.szForm + "' " + Url("/command/record")).iCode, c.iCode)
        << c.szForm;
  // The count is asserted, not just expected, because the lines below index element 0.
  const auto vMoves = Commands(SCaptureDeviceCommand::CMD_MOVE_CAMERA);
  ASSERT_EQ(vMoves.size(), 1u);
  EXPECT_EQ(vMoves[0].m_iAngle, 90);
  EXPECT_EQ(vMoves[0].m_iSpeed, 3);
  EXPECT_EQ(vMoves[0].m_iTimeInMilliseconds, 500);
  // The index=0 of the query arrives as text in the monitors chain, not as a number.
  EXPECT_EQ(vMoves[0].m_wsMonitorsChain, L"0");
  const auto vZooms = Commands(SCaptureDeviceCommand::CMD_ZOOM_CAMERA);
  ASSERT_EQ(vZooms.size(), 1u);
  EXPECT_EQ(vZooms[0].m_eZoomDirection, SCaptureDeviceCommand::ZOOM_IN);
  const auto vPorts = Commands(SCaptureDeviceCommand::CMD_SET_PORT_VALUE);
  ASSERT_EQ(vPorts.size(), 1u);
  EXPECT_EQ(vPorts[0].m_iIndex, 1);
  EXPECT_EQ(vPorts[0].m_iValue, 1);
  const auto vSms = Commands(SCaptureDeviceCommand::CMD_SEND_SMS);
  ASSERT_EQ(vSms.size(), 1u);
  // Both values arrive decoded: %20 as a blank and %2B as a plus sign, which unencoded would be
  // read as a blank in a query.
  EXPECT_EQ(vSms[0].m_wsText, L"hi there");
  EXPECT_EQ(vSms[0].m_wsPhoneNumber, L"+123");
  // Recording commands of the unit's own device go to its storage queue,
  // not to the device handler: only the answers are checked here.
}

// The move is the kind that succeeds for alice in the test before, so each refusal here is due to
// the caller or the headers and not to the parameters.
TEST_F(BuiltInPages, WebCommandsOfCallersWithoutRightsOrFromOtherSitesSendNothing) {
  const std::string sMove = "/commands/ptz?device_id=" + std::to_string(CPagesRig::kDeviceID) +
                            "&index=0&operation=move&angle=90&speed=3&time=500";
  const SReply anonymous = Curl(Url(sMove));
  EXPECT_EQ(anonymous.iCode, 401);
  EXPECT_GE(anonymous.dSeconds, 0.9);
  // A known user without the right to steer gets the same 401 as a caller without a login.
  EXPECT_EQ(Curl("--basic -u viewer:look " + Url(sMove)).iCode, 401);
  // A malformed request is refused before the rights are asked.
  const SReply sms = Curl(Url("/command/sms?device_id=7&phone_number=1&message="));
  EXPECT_EQ(sms.iCode, 400);
  EXPECT_LT(sms.dSeconds, 0.9);
  // A browser can attach a user's login to a request that another site started, so alice's valid
  // credentials must not help here. Each header is tried alone, on a GET and on a POST.
  for (const char* szHeader : {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}) {
    EXPECT_EQ(Curl(Alice() + "-H '" + szHeader + "' " + Url(sMove)).iCode, 403) << szHeader;
    EXPECT_EQ(Curl(Alice() + "-H '" + szHeader + "' -d 'device_id=7&index=1&value=1' " +
                   Url("/command/setportvalue"))
                  .iCode,
              403)
        << szHeader;
  }
  // Looks at commands of every type, so a refused request that still sent something else would be
  // noticed too.
  EXPECT_TRUE(m_rig.Device().Commands().empty());
}

// The icon, the map and the pool page are all asked without a login at least once; the map is also
// asked with one, to compare what it then contains.
TEST_F(BuiltInPages, IconMapAndPoolPages) {
  std::string sHead;
  vrxtest::RunShell("curl -sS -I " + Url("/favicon.ico"), &sHead);
  EXPECT_TRUE(Has(sHead, "Content-Length: 1078")) << sHead;
  EXPECT_TRUE(Has(sHead, "image/vnd.microsoft.icon")) << sHead;
  vrxtest::TempDir dir;
  ASSERT_EQ(Curl("-o " + dir.File("icon.ico") + " " + Url("/favicon.ico")).iCode, 200);
  std::string sType;
  // The file tool judges the saved bytes on its own, so the check does not rest on the
  // Content-Type the server claims.
  vrxtest::RunShell("file -b " + dir.File("icon.ico"), &sType);
  EXPECT_TRUE(Has(sType, "MS Windows icon resource - 2 icons")) << sType;
  EXPECT_TRUE(Has(sType, "32x32, 16 colors")) << sType;
  std::string sMapHead;
  // "-D -" writes the headers to standard output while -o sends the page to a file, so the two can
  // be examined apart.
  vrxtest::RunShell("curl -sS -D - -o " + dir.File("map") + " " + Alice() + Url("/map?device_id=7"), &sMapHead);
  const std::string sMap = vrxtest::ReadFile(dir.File("map"));
  EXPECT_TRUE(Has(sMap, "var selected=7, address='/queries/getdevicelocations?username=alice&password=wonder'"))
      << sMap.substr(0, 400);
  EXPECT_TRUE(Has(sMap, "<a href='/user_menu'>Devices List</a>"));
  // It carries the password: no cache keeps it.
  EXPECT_TRUE(Has(sMapHead, "no-store")) << sMapHead;
  // The same page without a login: no device is selected (-1), the address has no credentials, and
  // so the page need not be kept out of caches.
  vrxtest::RunShell("curl -sS -D - -o " + dir.File("map") + " " + Url("/map"), &sMapHead);
  EXPECT_TRUE(Has(vrxtest::ReadFile(dir.File("map")), "var selected=-1, address='/queries/getdevicelocations'"));
  EXPECT_FALSE(Has(sMapHead, "no-store")) << sMapHead;
  const SReply pool = Curl(Url("/debug/binarypacketspool"));
  EXPECT_EQ(pool.iCode, 200);
  EXPECT_TRUE(Has(pool.sBody, "<h1>Binary Packets Pool Dump</h1>"));
  EXPECT_TRUE(Has(pool.sBody, "<table"));
  // The closing tags are 4 + 7 + 7 = 18 characters; finding them at the very end shows that the
  // page was not cut off.
  EXPECT_EQ(pool.sBody.substr(pool.sBody.size() - 18), "</p></body></html>");
}

// The links carry the caller's login in their query, so the test compares three kinds of page: for
// a user with full rights, for one with fewer, and the open list.
TEST_F(BuiltInPages, DeviceMenusListTheDeviceWithEscapedNamesAndTheUsersParameters) {
  // Changes the records before any page is fetched. Channel and microphone indexes count from 0
  // here but from 1 in links and captions: audio channel 0, attached to video channel 0, appears
  // as camera_1_mic_1.
  m_rig.Device().ChangeRecords([](SCaptureDeviceRecords& records) {
    records.m_Status.m_vVideoChannels.resize(2);
    records.m_Status.m_vVideoChannels[1].m_wsName = L"Back <door>";
    records.m_Status.m_vVideoChannels[0].m_iAttachedAudioChannel = 0;
    records.m_Status.m_vAudioChannels.resize(1);
  });
  const SReply menu = Curl(Alice() + Url("/user_menu"));
  ASSERT_EQ(menu.iCode, 200);
  const std::string& s = menu.sBody;
  EXPECT_TRUE(Has(s, "Cam &lt;b&gt;&amp;1&lt;/b&gt;")) << s;
  // Inside the attribute the & between parameters must be written as &amp;. The first channel got
  // no name here, so its caption is made from its number, while the second shows its escaped name.
  const size_t uFirst = s.find("/stream/device_7_camera_1.html?username=alice&amp;password=wonder\">Camera 1</a>");
  const size_t uMic = s.find("/stream/device_7_camera_1_mic_1.html?username=alice&amp;password=wonder\">Camera 1 + Mic 1");
  const size_t uSecond = s.find("/stream/device_7_camera_2.html?username=alice&amp;password=wonder\">Back &lt;door&gt;");
  // As npos is the largest size_t, the two order checks and the last one together also prove that
  // all three links were found.
  EXPECT_NE(uFirst, std::string::npos) << s;
  EXPECT_LT(uFirst, uMic);
  EXPECT_LT(uMic, uSecond);
  EXPECT_NE(uSecond, std::string::npos);
  EXPECT_TRUE(Has(s, "client_streams?device_id=7&amp;username=alice&amp;password=wonder"));
  EXPECT_FALSE(Has(s, "'>Location</a>"));  // no location known
  // The viewer may open the menu but gets no entry for changing the client streams.
  const SReply viewer = Curl("--basic -u viewer:look " + Url("/user_menu"));
  EXPECT_FALSE(Has(viewer.sBody, "Client Streams"));
  // This page ignores the login sent with it: it greets alice as not logged in and its links end
  // right after ".html".
  const SReply open = Curl(Alice() + Url("/videostreams.html"));
  EXPECT_TRUE(Has(open.sBody, "You are not logged in."));
  EXPECT_TRUE(Has(open.sBody, "/stream/device_7_camera_1.html\">"));
  EXPECT_FALSE(Has(open.sBody, "password"));
}

// The size in the player comes from the first encoder entry of the channel, and the login is
// joined to the stream address as "up=name,password".
TEST_F(BuiltInPages, StreamPageNamesTheStreamFromItsNumbersWithTheCallersLogin) {
  m_rig.Device().ChangeRecords([](SCaptureDeviceRecords& records) {
    records.m_Status.m_vVideoChannels.resize(1);
    records.m_Status.m_vVideoChannels[0].m_aEncoderParams[0].m_iWidth = 640;
    records.m_Status.m_vVideoChannels[0].m_aEncoderParams[0].m_iHeight = 480;
    records.m_Status.m_vAudioChannels.resize(1);
  });
  const SReply page = Curl(Alice() + Url("/stream/device_7_camera_1.html"));
  EXPECT_TRUE(Has(page.sBody, "src: '/stream/device_7_camera_1.flv?up=alice,wonder', width: 640, height: 480"))
      << page.sBody;
  EXPECT_TRUE(Has(page.sBody, "'/playfile.swf'"));
  EXPECT_TRUE(Has(page.sBody, "<title>Cam &lt;b&gt;&amp;1&lt;/b&gt;</title>"));
  // The RTMP page splits the address in two for its player: the server part, with the web front's
  // own port, and the stream name, which carries the login.
  const SReply rtmp = Curl(Alice() + Url("/stream/rtmp/device_7_camera_1_mic_1"));
  EXPECT_TRUE(Has(rtmp.sBody, "serveraddress: 'rtmp://127.0.0.1:" + std::to_string(m_rig.Port()) +
                                  "/live/', streamname: 'device_7_camera_1_mic_1?up=alice,wonder'"))
      << rtmp.sBody;
  // Device 0, an absent camera and an unknown ending are each refused as a whole. The %27 is a
  // quote, which would end the script string if the path were copied into the page.
  for (const char* szPath : {"/stream/device_0_camera_1.html", "/stream/device_7.html",
                             "/stream/device_7_camera_1_x%27.html"})
    EXPECT_TRUE(Has(Curl(Alice() + Url(szPath)).sBody, "Invalid parameters")) << szPath;
  // Device 9 is not on the rig; either message will do, as the point is that no player appears.
  EXPECT_TRUE(Has(Curl(Alice() + Url("/stream/device_9_camera_1.html")).sBody, "Access Denied") ||
              Has(Curl(Alice() + Url("/stream/device_9_camera_1.html")).sBody, "Device not found"));
}

// The form shows a fixed mask in place of the password. Posting that mask means "unchanged", so
// the test has to follow a stored password from the form through to the command the device
// receives.
TEST_F(BuiltInPages, ClientStreamFormsNeverCarryTheStoredPassword) {
  // Stream 0 uses video channel 1 and, by the -1, no audio. The quote in the password would break
  // out of a single-quoted attribute if it were ever written to the form.
  m_rig.Device().ChangeRecords([](SCaptureDeviceRecords& records) {
    records.m_Status.m_vVideoChannels.resize(2);
    records.m_Status.m_vAudioChannels.resize(1);
    records.m_Rules.SetMediaOutputStream(0, true, L"Up <one>", L"rtsp://server/live", L"pusher", L"s3cret'pw", 1, -1,
                                         TLP_TCP);
  });
  const SReply list = Curl(Alice() + Url("/client_streams?device_id=7"));
  EXPECT_TRUE(Has(list.sBody, "Up &lt;one&gt;")) << list.sBody;
  // One stream exists, at index 0, so the link for adding uses the next index, 1.
  EXPECT_TRUE(Has(list.sBody, "edit_client_stream?device_id=7&amp;index=1'>Add stream"));
  const SReply form = Curl(Alice() + Url("/edit_client_stream?device_id=7&index=0"));
  // Searches only the part before the quote, so the password would be found even if the quote had
  // been escaped.
  EXPECT_FALSE(Has(form.sBody, "s3cret")) << form.sBody;
  EXPECT_TRUE(Has(form.sBody, std::string("name='stream_password' value='") + CBuiltInWebPages::kPasswordMask));
  EXPECT_TRUE(Has(form.sBody, "name='vid_ch_index' value='1'"));
  // An index equal to the number of streams opens a form for a new one, named from index + 1:
  // "Stream 2". Index 2, checked below, would leave a gap and is refused.
  const SReply added = Curl(Alice() + Url("/edit_client_stream?device_id=7&index=1"));
  EXPECT_TRUE(Has(added.sBody, "value='Stream 2'"));
  EXPECT_TRUE(Has(added.sBody, "value='rtsp://'"));
  EXPECT_TRUE(Has(Curl(Alice() + Url("/edit_client_stream?device_id=7&index=2")).sBody, "Invalid stream index"));
  EXPECT_EQ(Curl("--basic -u viewer:look " + Url("/client_streams?device_id=7")).sBody, "Not allowed");
  // The mask applied keeps the stored password; a new one replaces it.
  std::string sMask = CBuiltInWebPages::kPasswordMask;
  const std::string sApply = "device_id=7&stream_index=0&vid_ch_index=1&aud_ch_index=-1&trans_proto=1&enable=on&"
                             "stream_name=n&stream_address=rtsp%3A%2F%2Fserver%2Flive&stream_username=pusher&"
                             "stream_password=";
  std::string sEncodedMask;
  // Encodes every byte of the mask as %XX, so none is changed by the shell or by form decoding.
  // The unsigned type matters: a negative char would print as more than two hex digits. The four
  // bytes of the buffer hold %, two digits and the terminator.
  for (unsigned char c : sMask) {
    char sz[4];
    snprintf(sz, sizeof(sz), "%%%02X", c);
    sEncodedMask += sz;
  }
  EXPECT_TRUE(Has(Curl(Alice() + "-d '" + sApply + sEncodedMask + "' " + Url("/set_client_stream")).sBody,
                  "Request sent..."));
  // Leaves out all other fields on purpose; the absent "enable" must reach the device as a cleared
  // box.
  EXPECT_TRUE(Has(Curl(Alice() + "-d 'device_id=7&stream_index=0&stream_password=new' " + Url("/set_client_stream"))
                      .sBody,
                  "Request sent..."));
  EXPECT_EQ(Curl(Alice() + "-H 'Origin: http://evil.example' -d 'device_id=7&stream_index=0' " +
                 Url("/set_client_stream"))
                .iCode,
            403);
  // Deleting works by a plain GET, so the check for other sites has to cover GET requests as well
  // as the POST above.
  EXPECT_EQ(Curl(Alice() + "-H 'Sec-Fetch-Site: cross-site' " + Url("/delete_client_stream?device_id=7&index=0")).iCode,
            403);
  EXPECT_TRUE(Has(Curl(Alice() + Url("/delete_client_stream?device_id=7&index=1")).sBody, "Invalid media stream index"));
  EXPECT_TRUE(Has(Curl(Alice() + Url("/delete_client_stream?device_id=7&index=0")).sBody, "Request sent..."));
  EXPECT_TRUE(Has(Curl(Alice() + Url("/delete_all_client_streams?device_id=7")).sBody, "Request sent..."));
  // Exactly two: the masked and the new password. The request from the foreign origin must not
  // have added a third.
  const auto vSet = Commands(SCaptureDeviceCommand::CMD_SET_MEDIA_OUTPUT_STREAM);
  ASSERT_EQ(vSet.size(), 2u);
  EXPECT_EQ(vSet[0].m_wsPassword, L"s3cret'pw");
  EXPECT_TRUE(vSet[0].m_bEnable);
  EXPECT_EQ(vSet[0].m_eTransportProtocol, TLP_TCP);
  EXPECT_EQ(vSet[0].m_iVideoChannel, 1);
  EXPECT_EQ(vSet[1].m_wsPassword, L"new");
  EXPECT_FALSE(vSet[1].m_bEnable);  // no "enable": the box was cleared
  // One delete for index 0; neither the cross-site request nor the one for the absent index 1 got
  // through.
  EXPECT_EQ(Commands(SCaptureDeviceCommand::CMD_DELETE_MEDIA_OUTPUT_STREAM).size(), 1u);
  EXPECT_EQ(Commands(SCaptureDeviceCommand::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS).size(), 1u);
}

}  // namespace
