// The web front on a real hub, spoken to by curl and python3: Basic and
// Digest identification with the delayed challenge, replayed and edited
// Digest answers, the address limit on wrong passwords, session cookies
// (also through curl's cookie jar), request contexts leaving with their
// connections,
// the body-size rules, chunked uploads, pipelined requests behind a delayed
// answer, and the push-messaging row.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "messaging/connection/ConnectionsSet.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"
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

// Requests sent behind one that gets the delayed challenge are answered
// after its 401, in the order they were sent, whether they came in the
// same segment or while the challenge was pending; python3's http.client
// reads the answers off the one connection.
TEST_F(WebFront, PipelinedRequestsBehindADelayedChallengeKeepTheirOrder) {
  const std::string sScript = R"PY(
import base64, http.client, io, socket, sys, time
port = int(open(sys.argv[1]).read())
# One buffered reader for all answers: what it read ahead belongs to the
# next answer (each HTTPResponse would otherwise make and close its own).
class Reader(io.BufferedReader):
    def close(self): pass
class Answers:
    def __init__(self, s): self.f = Reader(socket.SocketIO(s, "rb"))
    def makefile(self, *args, **kwargs): return self.f
basic = "Basic " + base64.b64encode(b"alice:wonder").decode()
def req(path, auth=None):
    h = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (path, port)
    if auth: h += "Authorization: %s\r\n" % auth
    return (h + "\r\n").encode()
cases = {
  "together": [[req("/queries/threadstacks"), req("/crossdomain.xml"), req("/fcs/ident")]],
  "later": [[req("/queries/threadstacks")], [req("/crossdomain.xml")], [req("/fcs/ident")]],
  "twice": [[req("/queries/threadstacks"), req("/queries/threadstacks"), req("/crossdomain.xml")]],
  "user-second": [[req("/queries/threadstacks"), req("/queries/threadstacks", basic),
                   req("/fcs/ident")]],
}
for name in ["together", "later", "twice", "user-second"]:
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    for i, chunk in enumerate(cases[name]):
        if i: time.sleep(0.2)
        s.sendall(b"".join(chunk))
    got = []
    answers = Answers(s)
    for _ in range(3):
        r = http.client.HTTPResponse(answers, method="GET")
        r.begin()
        body = r.read()
        kind = "xml" if b"cross-domain-policy" in body else "ident" if b"<fcs>" in body else \
               "stacks" if r.status == 200 else ""
        got.append("%d%s" % (r.status, ":" + kind if kind else ""))
    s.close()
    print(name, " ".join(got))
)PY";
  const std::string sOut = vrxtest::RunPython(sScript, std::to_string(m_rig.Port()));
  EXPECT_NE(sOut.find("together 401 200:xml 200:ident\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("later 401 200:xml 200:ident\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("twice 401 401 200:xml\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("user-second 401 200:stacks 200:ident\n"), std::string::npos) << sOut;
}

// The form login's row as the login page will fill it: a user the request
// identified gets a new session and its cookie line, every other request
// 403. (The login page itself is not in the tree.)
class CCookieLoginPage final : public IWebPages {
 public:
  explicit CCookieLoginPage(vrxtest::CWebFrontRig*& pRig) : m_pRig(pRig) {}
  bool SendPage(EPage ePage, CMessagingConnnectionContext* pContext, const std::string&,
                const CURLParamsMap&, bool bSendBody) override {
    if (ePage != WP_USER_LOGIN) return pContext->SendHTTPError(404, "Not Found");
    CStickyScope scope;
    IMonitorChannel* pChannel = pContext->GetMonitorChannel(scope);
    std::wstring wsUser;
    std::string sCookie;
    if (!pChannel || !pChannel->GetAnyUserName(wsUser) || wsUser.empty() ||
        !m_pRig->Services().GetCookies()->CreateCookie(sCookie, wsUser))
      return pContext->SendHTTPError(403, "Forbidden");
    std::string sAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n" +
                          CUserSessionCookiesMap::SetCookieLine(sCookie) + "\r\n\r\n";
    if (bSendBody) sAnswer += "ok";
    return pContext->SendMessage(sAnswer.data(), static_cast<int>(sAnswer.size()), nullptr);
  }
  bool HandlePost(EPostPage, CMessagingConnnectionContext* pContext, const CURLParamsMap&) override {
    return pContext->SendHTTPError(404, "Not Found");
  }
  bool HandleHTTPStreamRequest(CMessagingConnnectionContext*, const std::string&, const std::string&,
                               bool) override {
    return false;
  }
  bool DoHTTPUpload(EUploadArea, CMessagingConnnectionContext*, const std::string&,
                    const CURLParamsMap&, bool) override {
    return false;
  }
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext*, const SSocialNetwork1ConnectionParams*) override {
    return false;
  }
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext*, const void*, int,
                                    const SSocialNetwork1ConnectionParams*) override {}

 private:
  vrxtest::CWebFrontRig*& m_pRig;
};

// curl keeps the "usid" cookie of a login in its jar (a session cookie a
// page script may read: no expiry, no HttpOnly) and the jar identifies the
// user afterwards.
TEST(WebFrontCookieJar, TheLoginCookieInCurlsJarIdentifiesItsUser) {
  vrxtest::CWebFrontRig* pRig = nullptr;
  CCookieLoginPage page(pRig);
  vrxtest::CWebFrontRig rig(&page);
  pRig = &rig;
  ASSERT_TRUE(rig.Started());
  rig.AddUser(L"alice", L"wonder");
  vrxtest::TempDir dir;
  const std::string sJar = dir.File("jar.txt");
  const std::string sUrl = "'" + rig.Url("/queries/threadstacks") + "'";
  EXPECT_EQ(Curl("-c " + sJar + " '" + rig.Url("/userlogin?username=alice&password=wrong") + "'").iCode,
            403);
  std::string sHeaders;
  vrxtest::RunShell("curl -sS -D - -o /dev/null -c " + sJar + " '" +
                        rig.Url("/userlogin?username=alice&password=wonder") + "' | tr -d '\\r'",
                    &sHeaders);
  EXPECT_NE(sHeaders.find("Set-Cookie: usid="), std::string::npos) << sHeaders;
  EXPECT_NE(sHeaders.find("; Path=/; SameSite=Lax\n"), std::string::npos) << sHeaders;
  // Netscape jar line: host, subdomains, path, secure, expiry (0: the
  // session), name, value.
  std::string sLine;
  vrxtest::RunShell("grep -P '\\tusid\\t' " + sJar, &sLine);
  EXPECT_EQ(sLine.rfind("127.0.0.1\tFALSE\t/\tFALSE\t0\tusid\t", 0), 0u) << sLine;
  EXPECT_EQ(Curl("-b " + sJar + " " + sUrl).iCode, 200);
  EXPECT_EQ(Curl(sUrl).iCode, 401);
  // The session ends: the jar identifies nobody.
  const std::string sCookie = sLine.substr(sLine.rfind('\t') + 1, 16);
  rig.Services().GetCookies()->ExpireCookie(sCookie);
  EXPECT_EQ(Curl("-b " + sJar + " " + sUrl).iCode, 401);
}

// A connection's request context (which holds the connection) goes when
// the connection leaves the hub's set, for the unit's own outgoing
// connections as for accepted ones.
TEST(WebFrontContexts, AConnectionsRequestContextGoesWhenItLeavesTheHubsSet) {
  CWebServices services(nullptr, nullptr);
  vrxtest::CTestHubInstance hub(nullptr, &services);
  CConnectionsSet* pSet = hub->GetConnectionsSet();
  CWebContextsMap& contexts = services.GetExtensions()->GetContexts();
  for (const bool bTwice : {false, true}) {
    auto* pConnection = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pConnection->AddRef();
    pSet->AddConnectionContext(pConnection);
    {
      CStickyScope scope;
      ASSERT_NE(contexts.FindOrAdd(pConnection, scope), nullptr);
    }
    EXPECT_EQ(contexts.GetCount(), 1);
    if (bTwice)
      pSet->Disconnect(pConnection);
    else
      pSet->ReleaseConnectionContext(pConnection);
    EXPECT_EQ(contexts.GetCount(), 0) << bTwice;
    pConnection->Release();
  }
}

}  // namespace
