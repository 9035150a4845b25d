// The web front on a real hub, spoken to by curl and python3: Basic and
// Digest identification with the delayed challenge, replayed and edited
// Digest answers, the address limit on wrong passwords, session cookies,
// the body-size rules, chunked uploads, pipelined requests behind a delayed
// answer, and the push-messaging row.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_tools.h"
#include "support/temp_root.h"
#include "support/web/web_front_rig.h"

namespace {

using vrxtest::CWebFrontRig;

// curl's status code and body for the arguments (the URL last).
struct SReply {
  int iCode = 0;
  std::string sBody;
  double dSeconds = 0;
};

SReply Curl(const std::string& sArgs) {
  const auto start = std::chrono::steady_clock::now();
  std::string sOut;
  vrxtest::RunShell("curl -sS --max-time 30 -w '\\n%{http_code}' " + sArgs, &sOut);
  SReply reply;
  reply.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t uLast = sOut.rfind('\n');
  if (uLast == std::string::npos) return reply;
  reply.iCode = atoi(sOut.c_str() + uLast + 1);
  reply.sBody = sOut.substr(0, uLast);
  return reply;
}

class WebFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_rig.Started());
    m_rig.AddUser(L"alice", L"wonder");
  }
  std::string Url(const std::string& sPath) { return "'" + m_rig.Url(sPath) + "'"; }
  CWebFrontRig m_rig;
};

TEST_F(WebFront, DigestAndBasicUsersGetThePageWhileOthersAreChallengedASecondLater) {
  const SReply none = Curl(Url("/queries/threadstacks"));
  EXPECT_EQ(none.iCode, 401);
  EXPECT_GE(none.dSeconds, 0.9);  // the challenge is delayed, not immediate
  const SReply digest = Curl("--digest -u alice:wonder " + Url("/queries/threadstacks"));
  EXPECT_EQ(digest.iCode, 200);
  EXPECT_NE(digest.sBody.find("Thread"), std::string::npos) << digest.sBody.substr(0, 200);
  EXPECT_EQ(Curl("--basic -u alice:wonder " + Url("/queries/threadstacks")).iCode, 200);
  EXPECT_EQ(Curl("--digest -u alice:wrong " + Url("/queries/threadstacks")).iCode, 401);
  EXPECT_EQ(Curl("--basic -u alice:wrong " + Url("/queries/threadstacks")).iCode, 401);
  EXPECT_EQ(Curl("--digest -u bob:wonder " + Url("/queries/threadstacks")).iCode, 401);
}

TEST_F(WebFront, ChallengeIsBasicWhenAnyPasswordIsHashed) {
  m_rig.AddUser(L"carol", L"hashed pw", true);
  std::string sHeaders;
  vrxtest::RunShell("curl -sS -o /dev/null -D - " + Url("/queries/threadstacks"), &sHeaders);
  EXPECT_NE(sHeaders.find("WWW-Authenticate: Basic realm=\"user@127.0.0.1\""), std::string::npos)
      << sHeaders;
  EXPECT_EQ(Curl("--basic -u 'carol:hashed pw' " + Url("/queries/threadstacks")).iCode, 200);
  // A hashed password cannot check a Digest answer.
  EXPECT_EQ(Curl("--digest -u 'carol:hashed pw' " + Url("/queries/threadstacks")).iCode, 401);
}

// python3 answers the challenge itself, then replays and edits its answer.
TEST_F(WebFront, ReplayedEditedAndMisdirectedDigestAnswersIdentifyNobody) {
  const std::string sScript = R"PY(
import hashlib, http.client, re, sys
port = int(open(sys.argv[1]).read())
def md5(t): return hashlib.md5(t.encode()).hexdigest()
def ask(path, auth=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request("GET", path, headers={"Authorization": auth} if auth else {})
    r = c.getresponse(); r.read(); c.close()
    return r.status, r.getheader("WWW-Authenticate") or ""
status, challenge = ask("/queries/threadstacks")
nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
realm = re.search(r'realm="([^"]+)"', challenge).group(1)
def answer(uri, nonce, nc, target_method="GET"):
    ha1 = md5("alice:%s:wonder" % realm); ha2 = md5("%s:%s" % (target_method, uri))
    resp = md5("%s:%s:%s:abcd:auth:%s" % (ha1, nonce, nc, ha2))
    return ('Digest username="alice", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="abcd", response="%s"' % (realm, nonce, uri, nc, resp))
good = answer("/queries/threadstacks", nonce, "00000001")
print("first", ask("/queries/threadstacks", good)[0])
print("replay", ask("/queries/threadstacks", good)[0])
print("next-nc", ask("/queries/threadstacks", answer("/queries/threadstacks", nonce, "00000002"))[0])
edited = nonce[:-1] + ("0" if nonce[-1] != "0" else "1")
print("edited", ask("/queries/threadstacks", answer("/queries/threadstacks", edited, "00000001"))[0])
old_style = nonce[:16]
print("timeonly", ask("/queries/threadstacks", answer("/queries/threadstacks", old_style, "00000001"))[0])
print("wronguri", ask("/queries/threadstacks", answer("/other", nonce, "00000003"))[0])
)PY";
  const std::string sOut = vrxtest::RunPython(sScript, std::to_string(m_rig.Port()));
  EXPECT_NE(sOut.find("first 200"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("replay 401"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("next-nc 200"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("edited 401"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("timeonly 401"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("wronguri 401"), std::string::npos) << sOut;
}

TEST_F(WebFront, TheEleventhWrongPasswordInAMinuteIsRefusedUnchecked) {
  // Query credentials are checked on any path; the unknown page answers
  // at once.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Curl(Url("/nothing?username=alice&password=guess" + std::to_string(i))).iCode, 404);
  // The right password now changes nothing for this address.
  EXPECT_EQ(Curl("--basic -u alice:wonder " + Url("/queries/threadstacks")).iCode, 401);
  EXPECT_EQ(Curl("--digest -u alice:wonder " + Url("/queries/threadstacks")).iCode, 401);
}

TEST_F(WebFront, SessionCookieIdentifiesItsUserUntilLogout) {
  std::string sCookie;
  ASSERT_TRUE(m_rig.Services().GetCookies()->CreateCookie(sCookie, L"alice"));
  EXPECT_EQ(Curl("-b 'usid=" + sCookie + "' " + Url("/queries/threadstacks")).iCode, 200);
  EXPECT_EQ(Curl("-b 'other=1; usid=" + sCookie + "' " + Url("/queries/threadstacks")).iCode, 200);
  EXPECT_EQ(Curl("-b 'usid=AAAAAAAAAAAAAA==' " + Url("/queries/threadstacks")).iCode, 401);
  m_rig.Services().GetCookies()->ExpireCookie(sCookie);
  EXPECT_EQ(Curl("-b 'usid=" + sCookie + "' " + Url("/queries/threadstacks")).iCode, 401);
}

TEST_F(WebFront, BodySizesChunkedUploadsAndThePushMessagingRow) {
  vrxtest::TempDir dir;
  vrxtest::WriteFile(dir.File("4096"), std::string(4096, 'a'));
  vrxtest::WriteFile(dir.File("4097"), std::string(4097, 'a'));
  EXPECT_EQ(Curl("--data-binary @" + dir.File("4096") + " " + Url("/nothing")).iCode, 404);
  EXPECT_EQ(Curl("--data-binary @" + dir.File("4097") + " " + Url("/nothing")).iCode, 413);
  // A chunked body is not read at all: 411, and the connection ends.
  const SReply chunked =
      Curl("-H 'Transfer-Encoding: chunked' --data-binary @" + dir.File("4096") + " " + Url("/fcm"));
  EXPECT_EQ(chunked.iCode, 411);
  // "/fcm" reaches the push-messaging handler: refused without a login,
  // a bad request (no such application) with one.
  EXPECT_EQ(Curl("-d 'action=connect&appname=a&token=t' " + Url("/fcm")).iCode, 403);
  EXPECT_EQ(Curl("--basic -u alice:wonder -d 'action=connect&appname=a&token=t' " + Url("/fcm")).iCode,
            400);
  // A POST target with a query is no built-in row.
  EXPECT_EQ(Curl("--basic -u alice:wonder -d 'action=connect' " + Url("/fcm?x=1")).iCode, 404);
}

TEST_F(WebFront, CrossSitePostsToBuiltInRowsAreRefused) {
  struct {
    const char* szHeaders;
    int iCode;
  } aCases[] = {
      {"", 400},
      {"-H 'Origin: http://127.0.0.1:PORT'", 400},
      {"-H 'Origin: http://evil.example'", 403},
      {"-H 'Origin: null'", 403},
      {"-H 'Sec-Fetch-Site: cross-site'", 403},
      {"-H 'Sec-Fetch-Site: same-site'", 403},
      {"-H 'Sec-Fetch-Site: same-origin'", 400},
  };
  for (const auto& c : aCases) {
    std::string sHeaders = c.szHeaders;
    const size_t uPort = sHeaders.find("PORT");
    if (uPort != std::string::npos) sHeaders.replace(uPort, 4, std::to_string(m_rig.Port()));
    EXPECT_EQ(Curl("--basic -u alice:wonder " + sHeaders + " -d 'action=connect&appname=a&token=t' " +
                   Url("/fcm"))
                  .iCode,
              c.iCode)
        << c.szHeaders;
  }
}

}  // namespace
