// Arbitrary bytes as an Authorization or WWW-Authenticate value, as a
// Cookie header and as a Host: the parser, the digest, the nonce check,
// the client's header line, the realm and the cross-site rule must all end
// and keep their bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/StringsMap.h"
#include "web/http/HttpAuthorization.h"
#include "web/http/WebExtensionsSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const std::string sValue(reinterpret_cast<const char*>(pData), uSize);
  static CDigestNonces s_nonces(nullptr);
  SHttpAuthorization auth;
  auth.Parse(sValue);
  auth.m_bNonceFresh = s_nonces.IsFresh(auth.m_sNonce);
  if (auth.m_bNonceFresh) __builtin_trap();  // only the front's own nonces are fresh
  std::string sDigest;
  auth.GetPasswordDigest("GET", "pw", sDigest);
  if (sDigest.size() != 32) __builtin_trap();
  (void)auth.CheckPasswordDigest("GET", "pw", auth.m_sURI);
  std::string sLine;
  if (auth.GetAuthenticationHeader("DESCRIBE", "pw", sLine) &&
      (sLine.compare(0, 15, "Authorization: ") != 0 || sLine.size() < 17 ||
       sLine.compare(sLine.size() - 2, 2, "\r\n") != 0))
    __builtin_trap();
  const std::string sText(sValue.c_str());  // up to a zero byte, as a header text
  const std::string sRealm = mu::AuthenticationRealm(sText.c_str());
  if (sRealm.compare(0, 4, "user") != 0 || sRealm.find_first_of("\"\r\n\\ ") != std::string::npos)
    __builtin_trap();
  (void)mu::IsCrossSiteRequest(sText.c_str(), sText.c_str(), sText.c_str());
  CBasicStringsMap cookies;
  cookies.FromCookieHeader(sValue.data(), static_cast<int>(sValue.size()));
  return 0;
}
