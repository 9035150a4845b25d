// Arbitrary text as the values an RTSP server's replies give the receiver
// (Public, Session, Transport, WWW-Authenticate) and as a configured
// stream address: nothing is read out of bounds, a session value never
// keeps its parameters, and the address's public form has no password
// field of the form "user:password@" in front of its host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/http/HttpAuthorization.h"
#include "web/receivers/MediaStreamReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const std::string sText(reinterpret_cast<const char*>(pData), uSize);
  SRTSPOptions options;
  options.ParseOptionsPublicResult(sText);
  const std::string sSession = msr::SessionFromHeader(sText);
  if (sSession.find_first_of(";, \t") != std::string::npos) __builtin_trap();
  (void)msr::SourceFromTransport(sText);
  SHttpAuthorization authorization;
  authorization.Parse(sText);
  if (msr::IsUsableChallenge(sText) &&
      (authorization.m_eType == HAT_BASIC || authorization.m_eType == HAT_DIGEST)) {
    authorization.m_sUserName = "viewer";
    if (authorization.m_sURI.empty()) authorization.m_sURI = "rtsp://cam/live";
    std::string sLine;
    (void)authorization.GetAuthenticationHeader("DESCRIBE", "pw", sLine);
    if (!sLine.empty() && sLine.find("\r\n") != sLine.size() - 2) __builtin_trap();
  }
  SStreamAddress address;
  if (msr::SplitStreamAddress(sText, address) && address.m_bHasPassword) {
    const std::string sCredentials = address.m_sUserName + ":" + address.m_sPassword + "@";
    const size_t uScheme = address.m_sPublicAddress.find("://");
    if (uScheme == std::string::npos ||
        address.m_sPublicAddress.compare(uScheme + 3, sCredentials.size(), sCredentials) == 0)
      __builtin_trap();
  }
  const std::string sBare = msr::WithoutUserPart(sText);
  if (sBare.size() > sText.size()) __builtin_trap();
  return 0;
}
