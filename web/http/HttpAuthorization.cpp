// Basic and Digest credentials and the server's nonces (see
// HttpAuthorization.h).
#include "web/http/HttpAuthorization.h"

#include <nettle/hmac.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "core/Digests.h"
#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/Scheduler.h"
#include "core/TextConversion.h"

namespace {

// Builds and checks the text of Basic and Digest logins, for a server that asks for them and a
// client that answers. On the server side a 401 answer carries a nonce from Issue, Parse splits
// the returned header into fields, and CheckPasswordDigest compares the response once the caller
// has set m_bNonceFresh; UseOnce comes last. On the client side Parse reads the challenge, user
// and uri are filled in, and GetAuthenticationHeader writes the line. Both sides hash through
// GetPasswordDigest, so they agree on the text. The map of used nonces has a mutex; the parsed
// fields have none.
const char kHex[] = "0123456789ABCDEF";

// Writes two upper-case digits per byte, high half first, so 0x7F becomes "7F". The old text of
// sOut is dropped first, so p must not point into it.
void ToHex(const unsigned char* p, size_t n, std::string& sOut) {
  sOut.clear();
  for (size_t i = 0; i < n; ++i) {
    sOut += kHex[p[i] >> 4];
    sOut += kHex[p[i] & 15];
  }
}

// Takes the upper-case digits ToHex writes and gives -1 for anything else. Accepting "a" for "A"
// would give the time part of one nonce several spellings, while UseOnce tells nonces apart by
// their text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower case matters: GetPasswordDigest hashes these digits again as text, so upper-case ones
// would change the final response.
std::string Md5Hex(const std::string& sText) {
  std::string sHex;
  mu::GetMD5Hash(sText.data(), static_cast<unsigned int>(sText.size()), mu::eLetterCaseLower, sHex);
  return sHex;
}

}  // namespace

// A monotonic time does not jump when the wall clock is set, so nonces neither expire early nor
// live longer. Nanoseconds are cut, not rounded: 2 s and 1500999 ns give 2001500.
long long WebClockNow(ISchedulerClock* pClock) {
  if (pClock) return pClock->GetMonotonicMicroseconds();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

// ---- Nonces ---------------------------------------------------------------------------------------

CDigestNonces::CDigestNonces(ISchedulerClock* pClock) : m_pClock(pClock) {
  if (!CRandomizer::GetSecretBytes(m_abyKey, sizeof(m_abyKey))) {
    // Without the kernel's generator no nonce can be trusted: a key of the
    // start time still fails every nonce of an earlier run.
    const long long llNow = WebClockNow(nullptr);
    memcpy(m_abyKey, &llNow, sizeof(llNow));
  }
}

// Reads exactly eight bytes at pTime8 and replaces sHex with 64 digits. The HMAC context is local,
// so concurrent calls share only the key, which the constructor alone writes.
void CDigestNonces::Tag(const unsigned char* pTime8, std::string& sHex) const {
  struct hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, sizeof(m_abyKey), m_abyKey);
  hmac_sha256_update(&ctx, 8, pTime8);
  unsigned char abyDigest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof(abyDigest), abyDigest);
  ToHex(abyDigest, sizeof(abyDigest), sHex);
}

std::string CDigestNonces::Issue() {
  const uint64_t ullNow = static_cast<uint64_t>(Now());
  unsigned char abyTime[8];
  // Shifting fixes the byte order whatever the machine's own is: time 258 (0x0102) gives the bytes
  // 02 01 and six zeros, so the nonce begins "0201000000000000". IsFresh reads them back in the
  // same order.
  for (int i = 0; i < 8; ++i) abyTime[i] = static_cast<unsigned char>(ullNow >> (8 * i));
  std::string sTime, sTag;
  ToHex(abyTime, sizeof(abyTime), sTime);
  Tag(abyTime, sTag);
  return sTime + sTag;
}

bool CDigestNonces::IsFresh(const std::string& sNonce) {
  // The length is 16 time digits and 64 tag digits, 80 in all. Checking it first keeps the
  // indexing below and substr(16) in range.
  if (sNonce.size() != 16 + 2 * SHA256_DIGEST_SIZE) return false;
  unsigned char abyTime[8];
  for (int i = 0; i < 8; ++i) {
    const int iHigh = HexValue(sNonce[2 * i]);
    const int iLow = HexValue(sNonce[2 * i + 1]);
    if (iHigh < 0 || iLow < 0) return false;
    abyTime[i] = static_cast<unsigned char>(iHigh * 16 + iLow);
  }
  std::string sTag;
  Tag(abyTime, sTag);
  // The tag is computed again from the decoded time, so no list of issued nonces is needed. The
  // time counts for nothing until the tag has matched.
  if (!mu::ConstantTimeEquals(sTag, sNonce.substr(16))) return false;
  uint64_t ullIssued = 0;
  for (int i = 7; i >= 0; --i) ullIssued = (ullIssued << 8) | abyTime[i];
  const long long llIssued = static_cast<long long>(ullIssued);
  const long long llNow = Now();
  // The first test refuses a time ahead of the clock. The second excludes the limit itself: a
  // nonce issued at 1000000 is fresh at 300999999 and too old at 301000000.
  return llIssued <= llNow && llNow - kLifetime < llIssued;
}

// Does not check the nonce itself: an unknown one is simply added, so IsFresh has to come before.
bool CDigestNonces::UseOnce(const std::string& sNonce, const std::string& sNc) {
  const long long llNow = Now();
  CMutexProtection lock(m_mtx);
  // Drops outdated entries on each call, so no timer is needed. The stored time is that of the
  // first use, so an entry outlasts its nonce: issued at 0 s and first used at 200 s, it stays
  // until 500 s, while IsFresh refuses the nonce from 300 s on.
  for (auto it = m_mapUsed.begin(); it != m_mapUsed.end();) {
    if (it->second.first + kLifetime <= llNow)
      it = m_mapUsed.erase(it);
    else
      ++it;
  }
  auto it = m_mapUsed.find(sNonce);
  if (it == m_mapUsed.end()) {
    // The limit counts nonces, each with its own set of nc values. The search for the earliest
    // first use is linear but runs only when a new nonce meets a full map.
    if (m_mapUsed.size() >= kMaxRemembered) {
      auto itOldest = m_mapUsed.begin();
      for (auto itEntry = m_mapUsed.begin(); itEntry != m_mapUsed.end(); ++itEntry)
        if (itEntry->second.first < itOldest->second.first) itOldest = itEntry;
      m_mapUsed.erase(itOldest);
    }
    it = m_mapUsed.emplace(sNonce, std::make_pair(llNow, std::set<std::string>())).first;
  }
  // Bounds the memory one nonce can take: after 1024 different nc values even a new one is
  // refused, and the client needs another nonce.
  if (it->second.second.size() >= 1024) return false;
  return it->second.second.insert(sNc).second;
}

// ---- Header values --------------------------------------------------------------------------------

void SHttpAuthorization::Reset() {
  m_eType = HAT_NONE;
  m_bNonceFresh = false;
  m_sUserName.clear();
  m_sRealm.clear();
  m_sNonce.clear();
  m_sURI.clear();
  m_sResponse.clear();
  m_sOpaque.clear();
}

// Sets only the fields the value names and leaves the others as they were; a value without a blank
// changes nothing at all. Use a new object for each header unless values are meant to carry over.
void SHttpAuthorization::Parse(const std::string& sValue) {
  FUNC_STATE_ENTRY("HA::P");
  const size_t uBlank = sValue.find(' ');
  if (uBlank == std::string::npos) return;
  const std::string sScheme = sValue.substr(0, uBlank);
  if (sScheme == "Basic") {
    m_eType = HAT_BASIC;
    // Tells a challenge from credentials: a quotation mark cannot occur in base64. In Basic
    // realm="user" the blank is at 5, so the realm starts at 13, just past the opening quote.
    if (sValue.size() > 13 && sValue.compare(uBlank + 1, 7, "realm=\"") == 0) {
      const size_t uStart = uBlank + 8;
      const size_t uEnd = sValue.find('"', uStart);
      if (uEnd != std::string::npos) m_sRealm = sValue.substr(uStart, uEnd - uStart);
      return;
    }
    size_t uEnd = sValue.find(',', uBlank + 1);
    if (uEnd == std::string::npos) uEnd = sValue.size();
    const std::string sCode = sValue.substr(uBlank + 1, uEnd - uBlank - 1);
    // Decoded text is shorter than its base64 form, so this size is enough. A result of zero or
    // less becomes an empty string, which has no colon and leaves user and password unset.
    std::string sDecoded(sCode.size() + 4, '\0');
    const int iBytes = mu::base64_decode(sCode.data(), static_cast<int>(sCode.size()),
                                         &sDecoded[0], static_cast<int>(sDecoded.size()));
    sDecoded.resize(iBytes > 0 ? static_cast<size_t>(iBytes) : 0);
    // Only the first colon separates, so a password may contain more: "ann:a:b" gives user "ann"
    // and password "a:b".
    const size_t uColon = sDecoded.find(':');
    if (uColon == std::string::npos) return;
    m_sUserName = sDecoded.substr(0, uColon);
    m_sResponse = sDecoded.substr(uColon + 1);
    return;
  }
  if (sScheme != "Digest") {
    m_eType = HAT_NONE;
    return;
  }
  m_eType = HAT_DIGEST;
  size_t u = uBlank + 1;
  const size_t uSize = sValue.size();
  while (u < uSize) {
    // A name runs up to its "=". When a blank or comma comes first, the word is no parameter and
    // is skipped.
    const size_t uMark = sValue.find_first_of("=, ", u);
    if (uMark == std::string::npos) break;
    if (sValue[uMark] != '=') {
      u = uMark + 1;
      continue;
    }
    const std::string sName = sValue.substr(u, uMark - u);
    u = uMark + 1;
    if (u >= uSize) break;
    std::string sParam;
    bool bEnd = false;
    if (sValue[u] == '"') {
      // Inside quotes commas and blanks belong to the value. Without a closing quote the rest of
      // the text becomes the value and parsing ends after it is stored.
      const size_t uClose = sValue.find('"', u + 1);
      if (uClose == std::string::npos) {
        sParam = sValue.substr(u + 1);
        u = uSize;
        bEnd = true;
      } else {
        sParam = sValue.substr(u + 1, uClose - u - 1);
        u = uClose + 1;
      }
    } else {
      // Unquoted values, such as qop=auth or nc=00000001, end at a comma, a blank or the end of
      // the text.
      size_t uStop = sValue.find_first_of(", ", u);
      if (uStop == std::string::npos) uStop = uSize;
      sParam = sValue.substr(u, uStop - u);
      u = uStop;
    }
    // Maps parameter names to members, so a new parameter needs only a row here. Names match in
    // exact case, unknown ones are read past and dropped, and the last of a repeated name wins.
    static const struct {
      const char* szName;
      std::string SHttpAuthorization::*pField;
    } s_aFields[] = {{"username", &SHttpAuthorization::m_sUserName},
                     {"realm", &SHttpAuthorization::m_sRealm},
                     {"nonce", &SHttpAuthorization::m_sNonce},
                     {"uri", &SHttpAuthorization::m_sURI},
                     {"qop", &SHttpAuthorization::m_sQop},
                     {"nc", &SHttpAuthorization::m_sNC},
                     {"cnonce", &SHttpAuthorization::m_sCNonce},
                     {"response", &SHttpAuthorization::m_sResponse},
                     {"opaque", &SHttpAuthorization::m_sOpaque}};
    for (const auto& field : s_aFields)
      if (sName == field.szName) this->*field.pField = sParam;
    // The client's count belongs to one nonce, so a newly parsed nonce makes the next answer start
    // at 00000001 again.
    if (sName == "nonce") m_dwClientNonceCount = 0;
    if (bEnd) break;
    while (u < uSize && strchr(" \t\r\n,", sValue[u])) ++u;
  }
}

// Works on the fields as they stand, so realm, nonce, uri and the qop values must be set before
// the call. The method is hashed too: a response made for GET does not fit another method.
void SHttpAuthorization::GetPasswordDigest(const char* szMethod, const std::string& sPassword,
                                           std::string& sOut) const {
  const std::string sHA1 = Md5Hex(m_sUserName + ":" + m_sRealm + ":" + sPassword);
  const std::string sHA2 = Md5Hex(std::string(szMethod) + ":" + m_sURI);
  std::string sText = sHA1 + ":" + m_sNonce + ":";
  // An empty qop selects the older form without nc and cnonce. Both ends must choose the same form
  // or the responses differ.
  if (!m_sQop.empty()) sText += m_sNC + ":" + m_sCNonce + ":" + m_sQop + ":";
  sOut = Md5Hex(sText + sHA2);
}

bool SHttpAuthorization::CheckPasswordDigest(const char* szMethod, const std::string& sPassword,
                                             const std::string& sTarget) const {
  // Parse does not set m_bNonceFresh; the caller must set it from the nonce check, or every
  // response is refused here.
  if (!m_bNonceFresh || m_eType != HAT_DIGEST) return false;
  // The response covers the uri the client wrote, not the one it requested. Without this
  // comparison, an answer computed for one path would pass for another.
  if (!mu::ConstantTimeEquals(m_sURI, sTarget)) return false;
  // A qop answer must bring the nc that UseOnce needs and a cnonce; any quality other than "auth",
  // such as "auth-int", is refused.
  if (!m_sQop.empty() && (m_sQop != "auth" || m_sNC.empty() || m_sCNonce.empty())) return false;
  std::string sExpected;
  GetPasswordDigest(szMethod, sPassword, sExpected);
  return mu::ConstantTimeEquals(sExpected, m_sResponse);
}

// For Digest the user name and uri must be filled in beforehand. The call overwrites the response
// and, with qop, the qop, nc and cnonce fields as well.
bool SHttpAuthorization::GetAuthenticationHeader(const char* szMethod,
                                                 const std::string& sPassword, std::string& sOut) {
  sOut.clear();
  if (m_eType == HAT_BASIC) {
    const std::string sPair = m_sUserName + ":" + sPassword;
    // Base64 turns three bytes into four characters; the extra 8 cover the rounded-up last group
    // and an end mark. A pair of 10 bytes gets 21 characters and uses 16.
    std::string sCode(sPair.size() * 4 / 3 + 8, '\0');
    const int iLength = mu::base64_encode(sPair.data(), static_cast<int>(sPair.size()), &sCode[0],
                                          static_cast<int>(sCode.size()));
    sCode.resize(static_cast<size_t>(iLength > 0 ? iLength : 0));
    sOut = "Authorization: Basic " + sCode + "\r\n";
    return true;
  }
  if (m_eType != HAT_DIGEST) return false;
  // A challenge that offers qop gets "auth" with this client's own count
  // and nonce, as servers that offer it require.
  const bool bQop = !m_sQop.empty();
  if (bQop) {
    // The challenge may list several values, such as "auth,auth-int". The single one chosen must
    // be in place before hashing, because it is part of the hashed text.
    m_sQop = "auth";
    char szNc[16];
    // Counts before printing, so the first answer carries 00000001 and the tenth 0000000a.
    snprintf(szNc, sizeof(szNc), "%08x", ++m_dwClientNonceCount);
    m_sNC = szNc;
    unsigned char abyNonce[8];
    if (!CRandomizer::GetSecretBytes(abyNonce, sizeof(abyNonce))) return false;
    ToHex(abyNonce, sizeof(abyNonce), m_sCNonce);
  }
  // Must follow the nc and cnonce above, since the response covers them.
  GetPasswordDigest(szMethod, sPassword, m_sResponse);
  sOut = "Authorization: Digest username=\"" + m_sUserName + "\", realm=\"" + m_sRealm +
         "\", nonce=\"" + m_sNonce + "\", uri=\"" + m_sURI + "\"";
  if (bQop) sOut += ", qop=auth, nc=" + m_sNC + ", cnonce=\"" + m_sCNonce + "\"";
  sOut += ", response=\"" + m_sResponse + "\"";
  if (!m_sOpaque.empty()) sOut += ", opaque=\"" + m_sOpaque + "\"";
  sOut += "\r\n";
  return true;
}

// ---- Challenges -----------------------------------------------------------------------------------

namespace mu {

int PrintAuthReqLine(char* szBuffer, int iSize, EHttpAuthType eType, const char* szRealm,
                     CDigestNonces* pNonces) {
  if (!szBuffer || iSize <= 0 || !szRealm) return 0;
  int iLength = 0;
  if (eType == HAT_BASIC) {
    iLength = snprintf(szBuffer, static_cast<size_t>(iSize), "Basic realm=\"%s\"", szRealm);
  } else if (eType == HAT_DIGEST && pNonces) {
    const std::string sNonce = pNonces->Issue();
    iLength = snprintf(szBuffer, static_cast<size_t>(iSize),
                       "Digest realm=\"%s\",qop=\"auth\",nonce=\"%s\"", szRealm, sNonce.c_str());
  }
  // snprintf returns the length the whole text needs, so iSize or more means it was cut. The
  // buffer is then emptied so that no partial challenge is sent. An unsupported type, or Digest
  // without pNonces, arrives here with 0.
  if (iLength <= 0 || iLength >= iSize) {
    szBuffer[0] = '\0';
    return 0;
  }
  return iLength;
}

bool RequestHttpAuthentication(const char* szRealm, EHttpAuthType eType, CDigestNonces* pNonces,
                               std::string& sOut) {
  char szLine[1024];
  if (PrintAuthReqLine(szLine, sizeof(szLine), eType, szRealm, pNonces) == 0) return false;
  static const char kBody[] =
      "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head><body><h1>401 "
      "Unauthorized.</h1></body></html>";
  char szAnswer[1280];
  // Content-Length leaves out the terminating zero of kBody, which is not sent.
  const int iLength = snprintf(szAnswer, sizeof(szAnswer),
                               "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Type: "
                               "text/html\r\nContent-Length: %d\r\n\r\n%s",
                               szLine, static_cast<int>(sizeof(kBody) - 1), kBody);
  if (iLength <= 0 || iLength >= static_cast<int>(sizeof(szAnswer))) return false;
  sOut.assign(szAnswer, static_cast<size_t>(iLength));
  return true;
}

// Repeats the request's CSeq, by which an RTSP client matches answers to requests. There is no
// body.
bool RequestRTSPAuthentication(int iCSeq, const char* szRealm, EHttpAuthType eType,
                               CDigestNonces* pNonces, std::string& sOut) {
  char szLine[1024];
  if (PrintAuthReqLine(szLine, sizeof(szLine), eType, szRealm, pNonces) == 0) return false;
  char szAnswer[1280];
  const int iLength =
      snprintf(szAnswer, sizeof(szAnswer),
               "RTSP/1.0 401 Unauthorized\r\nCSeq: %d\r\nWWW-Authenticate: %s\r\n\r\n", iCSeq, szLine);
  if (iLength <= 0 || iLength >= static_cast<int>(sizeof(szAnswer))) return false;
  sOut.assign(szAnswer, static_cast<size_t>(iLength));
  return true;
}

// "cam-1:8080" gives "user@cam-1". Dropping other characters keeps quotes and line breaks of a
// Host value out of the quoted realm, and the 255 limit keeps the challenge well within its
// callers' buffers.
std::string AuthenticationRealm(const char* szHost) {
  std::string sRealm = "user";
  if (!szHost || !*szHost) return sRealm;
  std::string sHost;
  for (const char* p = szHost; *p && *p != ':' && sHost.size() < 255; ++p) {
    const char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_')
      sHost += c;
  }
  if (!sHost.empty()) sRealm += "@" + sHost;
  return sRealm;
}

// Collects the differences of all bytes instead of stopping at the first. Only unequal lengths
// return early.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char byDiff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    byDiff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return byDiff == 0;
}

}  // namespace mu

namespace mu {

// User and uri are set after Parse so that they replace anything the challenge contained. The
// object is new on each call, so a qop answer always carries nc 00000001.
bool DigestAnswerLine(const std::string& sChallenge, const char* szMethod, const std::string& sTarget,
                      const std::string& sUser, const std::string& sPassword, std::string& sLine) {
  SHttpAuthorization authorization;
  authorization.Parse(sChallenge);
  if (authorization.m_eType != HAT_DIGEST) return false;
  authorization.m_sUserName = sUser;
  authorization.m_sURI = sTarget;
  return authorization.GetAuthenticationHeader(szMethod, sPassword, sLine);
}

}  // namespace mu
