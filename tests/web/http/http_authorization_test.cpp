// Basic and Digest header values, the server's nonces (forged, edited,
// future, stale and replayed ones fail), the challenge texts and realm, and
// the cross-site rule of request contexts.
#include <gtest/gtest.h>

#include "core/Scheduler.h"
#include "web/http/HttpAuthorization.h"
#include "web/http/WebExtensionsSet.h"

namespace {

// A clock that moves only when a test writes m_llNow, so nonce ages come out exact without
// sleeping. CDigestNonces gets it by pointer, so each test declares the clock first and it is
// destroyed last.
class CManualClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  // Microseconds, starting at 1000 s.
  long long m_llNow = 1000000000LL;
};

// Each row gets a new SHttpAuthorization, so a field that Parse leaves alone can't carry a value
// over from the row before.
TEST(HttpAuthorization, ParsesBasicCredentialsAndChallenges) {
  struct SCase {
    const char* szValue;
    EHttpAuthType eType;
    const char* szUser;
    const char* szPassword;
    const char* szRealm;
  } aCases[] = {
      {"Basic dXNlcjpzZWNyZXQ=", HAT_BASIC, "user", "secret", ""},          // user:secret
      {"Basic dXNlcjpzZTpjcmV0", HAT_BASIC, "user", "se:cret", ""},         // first colon splits
      {"Basic bm9jb2xvbg==", HAT_BASIC, "", "", ""},                        // "nocolon"
      {"Basic realm=\"user@10.0.0.1\"", HAT_BASIC, "", "", "user@10.0.0.1"},  // a challenge
      {"Bearer abc", HAT_NONE, "", "", ""},
      {"Basic", HAT_NONE, "", "", ""},  // no blank: nothing parsed
  };
  for (const SCase& c : aCases) {
    SHttpAuthorization auth;
    auth.Parse(c.szValue);
    EXPECT_EQ(auth.m_eType, c.eType) << c.szValue;
    EXPECT_EQ(auth.m_sUserName, c.szUser) << c.szValue;
    // For Basic this field holds the decoded password; for Digest the same field holds the
    // response hash, as the next test uses it.
    EXPECT_EQ(auth.m_sResponse, c.szPassword) << c.szValue;
    EXPECT_EQ(auth.m_sRealm, c.szRealm) << c.szValue;
  }
}

// The digest covers user, realm, password, method, URI, nonce, count, cnonce and qop, so a single
// matching hash also shows that Parse read all of those fields correctly. The checks after it
// change one input at a time.
TEST(HttpAuthorization, DigestResponseMatchesTheRfcExample) {
  SHttpAuthorization auth;
  auth.Parse("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
             "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  ASSERT_EQ(auth.m_eType, HAT_DIGEST);
  EXPECT_EQ(auth.m_sUserName, "Mufasa");
  EXPECT_EQ(auth.m_sQop, "auth");
  EXPECT_EQ(auth.m_sNC, "00000001");
  std::string sDigest;
  auth.GetPasswordDigest("GET", "Circle Of Life", sDigest);
  EXPECT_EQ(sDigest, "6629fae49393a05397450978507c4ef1");
  // Checked only with a fresh nonce and the exact request target.
  auth.m_bNonceFresh = true;
  EXPECT_TRUE(auth.CheckPasswordDigest("GET", "Circle Of Life", "/dir/index.html"));
  // User, password and method are still right and the header still names /dir/index.html; only the
  // target passed in differs. An answer made for one target must not open another.
  EXPECT_FALSE(auth.CheckPasswordDigest("GET", "Circle Of Life", "/other.html"));
  EXPECT_FALSE(auth.CheckPasswordDigest("GET", "circle of life", "/dir/index.html"));
  EXPECT_FALSE(auth.CheckPasswordDigest("POST", "Circle Of Life", "/dir/index.html"));
  auth.m_sResponse = "6629FAE49393A05397450978507C4EF1";  // upper-case hex fails
  EXPECT_FALSE(auth.CheckPasswordDigest("GET", "Circle Of Life", "/dir/index.html"));
  auth.m_bNonceFresh = false;
  // The accepted lower-case value is put back, so the cleared freshness flag is the only reason
  // left for the check to fail.
  auth.m_sResponse = "6629fae49393a05397450978507c4ef1";
  EXPECT_FALSE(auth.CheckPasswordDigest("GET", "Circle Of Life", "/dir/index.html"));
}

TEST(HttpAuthorization, UnterminatedQuoteRunsToTheEnd) {
  SHttpAuthorization auth;
  auth.Parse("Digest username=\"bob, realm=\"x\"");
  EXPECT_EQ(auth.m_eType, HAT_DIGEST);
  // The quote meant to open the realm closes the user name instead, so the value is everything
  // between the first two quotes.
  EXPECT_EQ(auth.m_sUserName, "bob, realm=");
  // Without the reset, a user name left from the previous text could be mistaken for a result of
  // the next parse.
  auth.Reset();
  auth.Parse("Digest username=\"open");
  EXPECT_EQ(auth.m_sUserName, "open");
  auth.Reset();
  auth.Parse("Digest flag, nonce=");  // missing value ends the parse
  EXPECT_TRUE(auth.m_sNonce.empty());
}

TEST(DigestNonces, IssuedNoncesAreFreshForLessThanFiveMinutes) {
  CManualClock clock;
  CDigestNonces nonces(&clock);
  const std::string sNonce = nonces.Issue();
  // 16 characters of time followed by a 64-character tag. The next test relies on this layout when
  // it cuts at 16 and edits positions 0 and 40.
  ASSERT_EQ(sNonce.size(), 80u);
  EXPECT_TRUE(nonces.IsFresh(sNonce));
  // kLifetime is in microseconds. The limit is exclusive: at an age of 299 s the nonce still
  // passes, at exactly 300 s it is stale.
  clock.m_llNow += CDigestNonces::kLifetime - 1000000;  // 299 s
  EXPECT_TRUE(nonces.IsFresh(sNonce));
  clock.m_llNow += 1000000;  // 300 s
  EXPECT_FALSE(nonces.IsFresh(sNonce));
}

TEST(DigestNonces, ForgedEditedFutureAndForeignNoncesFail) {
  CManualClock clock;
  CDigestNonces nonces(&clock);
  const std::string sNonce = nonces.Issue();
  // The time part alone, as an old-style nonce.
  EXPECT_FALSE(nonces.IsFresh(sNonce.substr(0, 16)));
  // One time digit changed, the tag kept.
  std::string sEdited = sNonce;
  // Choosing between two digits guarantees a real change whatever the time is; writing a fixed
  // digit could leave the nonce as it was.
  sEdited[0] = sEdited[0] == '0' ? '1' : '0';
  EXPECT_FALSE(nonces.IsFresh(sEdited));
  // One tag digit changed.
  std::string sBadTag = sNonce;
  sBadTag[40] = sBadTag[40] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(nonces.IsFresh(sBadTag));
  // Issued "later": valid tag, but from the future.
  clock.m_llNow += 10000000;
  // Issued with the clock 10 s ahead, which is then set back, so the tag is genuine and only the
  // time can be the reason for refusal. Setting it back also leaves sNonce at age zero for the
  // last check.
  const std::string sLater = nonces.Issue();
  clock.m_llNow -= 10000000;
  EXPECT_FALSE(nonces.IsFresh(sLater));
  // Another run's key (a restart) signs nothing of ours.
  CDigestNonces other(&clock);
  // Both objects share one clock, so the time part is acceptable here and the refusal comes from
  // the key each object holds for itself.
  EXPECT_FALSE(other.IsFresh(sNonce));
  EXPECT_TRUE(nonces.IsFresh(sNonce));
}

// UseOnce changes state: the first call with a nonce and count records the pair, so repeating the
// call fails while a new count with the same nonce passes.
TEST(DigestNonces, EachNonceCountPassesOnce) {
  CManualClock clock;
  CDigestNonces nonces(&clock);
  const std::string sNonce = nonces.Issue();
  EXPECT_TRUE(nonces.UseOnce(sNonce, "00000001"));
  EXPECT_FALSE(nonces.UseOnce(sNonce, "00000001"));
  EXPECT_TRUE(nonces.UseOnce(sNonce, "00000002"));
}

// The client side: Parse takes the challenge, the caller adds user and URI, and
// GetAuthenticationHeader writes the complete header line. The object keeps the count between
// calls, so the same nonce goes out with 00000001 and then 00000002.
TEST(HttpAuthorization, ClientAnswersQopWithItsOwnCountAndNonce) {
  SHttpAuthorization auth;
  auth.Parse("Digest realm=\"cam\", qop=\"auth\", nonce=\"abc\", opaque=\"xyz\"");
  auth.m_sUserName = "admin";
  // A challenge carries no URI, so the caller sets it; the server side below compares it with its
  // request target.
  auth.m_sURI = "rtsp://10.0.0.5/live";
  std::string sLine;
  ASSERT_TRUE(auth.GetAuthenticationHeader("DESCRIBE", "pw", sLine));
  EXPECT_NE(sLine.find("qop=auth, nc=00000001, cnonce=\""), std::string::npos) << sLine;
  EXPECT_NE(sLine.find("opaque=\"xyz\""), std::string::npos);
  EXPECT_EQ(sLine.substr(sLine.size() - 2), "\r\n");
  // The server's check of what the client wrote.
  SHttpAuthorization server;
  // Cuts the 15 characters of the header name and the final CRLF, leaving the value from the
  // scheme on, which is what Parse expects.
  server.Parse(sLine.substr(strlen("Authorization: "), sLine.size() - strlen("Authorization: ") - 2));
  // The nonce "abc" was not issued by a CDigestNonces, so freshness is set by hand; without it the
  // check would fail whatever the digest.
  server.m_bNonceFresh = true;
  EXPECT_TRUE(server.CheckPasswordDigest("DESCRIBE", "pw", "rtsp://10.0.0.5/live"));
  ASSERT_TRUE(auth.GetAuthenticationHeader("DESCRIBE", "pw", sLine));
  EXPECT_NE(sLine.find("nc=00000002"), std::string::npos);
  // Basic: the Base64 of user:password.
  SHttpAuthorization basic;
  basic.m_eType = HAT_BASIC;
  basic.m_sUserName = "user";
  ASSERT_TRUE(basic.GetAuthenticationHeader("GET", "secret", sLine));
  EXPECT_EQ(sLine, "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n");
  SHttpAuthorization none;
  EXPECT_FALSE(none.GetAuthenticationHeader("GET", "x", sLine));
  // sLine still held the Basic line before this call, so a failed call must clear its output.
  EXPECT_TRUE(sLine.empty());
}

TEST(HttpAuthorization, ChallengesAndRealm) {
  CManualClock clock;
  CDigestNonces nonces(&clock);
  std::string sAnswer;
  ASSERT_TRUE(mu::RequestHttpAuthentication("user@h", HAT_BASIC, &nonces, sAnswer));
  // Position 0 means the answer begins with this text, not merely contains it.
  EXPECT_EQ(sAnswer.find("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"user@h\"\r\n"), 0u);
  ASSERT_TRUE(mu::RequestHttpAuthentication("user", HAT_DIGEST, &nonces, sAnswer));
  EXPECT_NE(sAnswer.find("Digest realm=\"user\",qop=\"auth\",nonce=\""), std::string::npos);
  const size_t uBody = sAnswer.find("\r\n\r\n");
  ASSERT_NE(uBody, std::string::npos);
  // The 4 is the length of the blank-line separator, so the header must state exactly the bytes
  // that follow it.
  EXPECT_NE(sAnswer.find("Content-Length: " + std::to_string(sAnswer.size() - uBody - 4)),
            std::string::npos);
  ASSERT_TRUE(mu::RequestRTSPAuthentication(7, "user", HAT_BASIC, &nonces, sAnswer));
  // Compared whole: the CSeq passed in is echoed, and the RTSP answer ends after its headers with
  // no body.
  EXPECT_EQ(sAnswer, "RTSP/1.0 401 Unauthorized\r\nCSeq: 7\r\nWWW-Authenticate: Basic realm=\"user\"\r\n\r\n");
  EXPECT_FALSE(mu::RequestHttpAuthentication("user", HAT_NONE, &nonces, sAnswer));
  // The realm is the user, then "@" and the host without its port. Quotes and angle brackets are
  // dropped, as a quote would end the quoted realm early: a"b<c>d:80 gives user@abcd. With no host
  // left, as in ":80", the user stands alone.
  struct {
    const char* szHost;
    const char* szRealm;
  } aRealms[] = {{nullptr, "user"},
                 {"", "user"},
                 {"192.168.1.5:12654", "user@192.168.1.5"},
                 {"unit.local", "user@unit.local"},
                 {"a\"b<c>d:80", "user@abcd"},
                 {":80", "user"}};
  for (const auto& row : aRealms)
    EXPECT_EQ(mu::AuthenticationRealm(row.szHost), row.szRealm) << (row.szHost ? row.szHost : "null");
}

TEST(CrossSiteRule, OriginAndFetchSiteAgainstHost) {
  struct {
    const char* szHost;
    const char* szOrigin;
    const char* szSite;
    bool bCross;
  } aCases[] = {
      {"127.0.0.1:12654", "", "", false},                         // curl: no Origin
      {"127.0.0.1:12654", "http://127.0.0.1:12654", "same-origin", false},
      {"127.0.0.1:12654", "http://127.0.0.1:8080", "", true},     // another port
      {"unit.local", "http://unit.local", "", false},             // default port both
      {"unit.local", "https://unit.local", "", true},             // 443 against 80
      {"unit.local:80", "http://UNIT.local", "", false},
      {"unit.local", "http://evil.example", "", true},
      {"unit.local", "null", "", true},
      {"unit.local", "", "cross-site", true},
      {"unit.local", "", "same-site", true},
      {"unit.local", "", "none", false},                          // typed by the user
      {"unit.local", "http://unit.local/path", "", true},
      {nullptr, "http://unit.local", "", true},
  };
  for (const auto& c : aCases)
    EXPECT_EQ(mu::IsCrossSiteRequest(c.szHost, c.szOrigin, c.szSite), c.bCross)
        << (c.szHost ? c.szHost : "null") << " " << c.szOrigin << " " << c.szSite;
}

}  // namespace
