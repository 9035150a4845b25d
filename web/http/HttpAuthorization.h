// Basic and Digest credentials (MD5, quality of protection "auth"), for the
// web front's checks of an Authorization header and for the unit's own HTTP
// and RTSP client: SHttpAuthorization parses a header value (an
// Authorization of a request or a WWW-Authenticate of a 401 answer) and
// builds the client's header line. CDigestNonces issues the server's
// nonces and checks them: a nonce is its issue time and an HMAC-SHA256 tag
// under a key drawn at start, so a forged, edited, future or pre-restart
// nonce fails, and each (nonce, nc) of a qop answer passes once.
//
// The 401 answers of HTTP and RTSP are free functions of mu.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/Locks.h"
#include "core/ThreadSafety.h"

class ISchedulerClock;

enum EHttpAuthType : int { HAT_NONE = 0, HAT_BASIC = 1, HAT_DIGEST = 2 };

// Monotonic microseconds of the clock, or of the system's monotonic clock
// without one.
long long WebClockNow(ISchedulerClock* pClock);

class CDigestNonces {
 public:
  // Nonces older than this fail.
  static constexpr long long kLifetime = 300000000LL;  // 300 s
  // The most (nonce, nc) pairs remembered; beyond it the oldest nonce's go.
  static constexpr size_t kMaxRemembered = 8192;

  // pClock: the time source (kept; null: the system's monotonic clock).
  explicit CDigestNonces(ISchedulerClock* pClock);
  CDigestNonces(const CDigestNonces&) = delete;
  CDigestNonces& operator=(const CDigestNonces&) = delete;

  // A new nonce: 16 upper-case hex digits of the issue time (least
  // significant byte first), then 64 of the tag.
  std::string Issue();
  // The nonce was issued by this object less than kLifetime ago.
  [[nodiscard]] bool IsFresh(const std::string& sNonce);
  // True the first time a fresh nonce comes with this nc; false for a
  // replay. Called only after the response was found right.
  [[nodiscard]] bool UseOnce(const std::string& sNonce, const std::string& sNc);
  long long Now() { return WebClockNow(m_pClock); }

 private:
  void Tag(const unsigned char* pTime8, std::string& sHex) const;

  ISchedulerClock* const m_pClock;
  unsigned char m_abyKey[32] = {};
  CMutualExclusion m_mtx;
  // nonce -> issue time and the nc values used with it
  std::map<std::string, std::pair<long long, std::set<std::string>>> m_mapUsed GUARDED_BY(m_mtx);
};

struct SHttpAuthorization {
  EHttpAuthType m_eType = HAT_NONE;
  bool m_bNonceFresh = false;
  std::string m_sUserName;
  std::string m_sRealm;
  std::string m_sNonce;
  std::string m_sURI;
  std::string m_sQop;
  std::string m_sNC;
  std::string m_sCNonce;
  std::string m_sResponse;  // the Basic password; the client's computed response
  std::string m_sOpaque;    // a challenge's opaque value, sent back by the client
  uint32_t m_dwClientNonceCount = 0;  // the client's own nc of the current nonce

  // Type none, not fresh, user, realm, nonce, uri and response empty.
  void Reset();
  // Fills the fields from a header value; a value that is no Basic or
  // Digest text leaves the type none.
  void Parse(const std::string& sValue);
  // The Digest response for the fields, the method and the password (32
  // lower-case hex digits).
  void GetPasswordDigest(const char* szMethod, const std::string& sPassword,
                         std::string& sOut) const;
  // Server side: the nonce is fresh, the uri is the request target, and the
  // response matches (compared in constant time). The nc rule is the
  // caller's (CDigestNonces::UseOnce).
  [[nodiscard]] bool CheckPasswordDigest(const char* szMethod, const std::string& sPassword,
                                         const std::string& sTarget) const;
  // Client side: the whole "Authorization: ...\r\n" line for the method and
  // password; a Digest answer to a qop challenge carries qop "auth" and its
  // own nc and cnonce. False, sOut empty, for type none.
  bool GetAuthenticationHeader(const char* szMethod, const std::string& sPassword,
                               std::string& sOut);
};

namespace mu {

// The "Authorization: Digest ...\r\n" line answering a server's challenge
// for the method, target and login; false when it is no Digest challenge.
bool DigestAnswerLine(const std::string& sChallenge, const char* szMethod, const std::string& sTarget,
                      const std::string& sUser, const std::string& sPassword, std::string& sLine);

// A WWW-Authenticate value for the type and realm (Digest with a new nonce
// of pNonces); its length, 0 for a type other than Basic or Digest or a
// buffer too small.
int PrintAuthReqLine(char* szBuffer, int iSize, EHttpAuthType eType, const char* szRealm,
                     CDigestNonces* pNonces);
// The complete 401 answers; false when no challenge could be written.
bool RequestHttpAuthentication(const char* szRealm, EHttpAuthType eType, CDigestNonces* pNonces,
                               std::string& sOut);
bool RequestRTSPAuthentication(int iCSeq, const char* szRealm, EHttpAuthType eType,
                               CDigestNonces* pNonces, std::string& sOut);
// The challenge realm of a request: "user", and with a Host "@" and the
// host up to its first colon, host characters only.
std::string AuthenticationRealm(const char* szHost);
// Equal length and bytes, in time that does not depend on where they differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace mu
