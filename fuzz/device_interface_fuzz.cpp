// Arbitrary device-interface targets and device answers. The first byte
// picks: even, the bytes after it are a request target (parsed without a
// hub: the numbered forms only); a target taken names a device and an
// interface that fit 32 bits and hands the device a rest beginning with
// "/". Odd, they are a remote device's answer, fed in pieces whose sizes
// the second byte picks: what passes has one status line, no cookie line
// and the sandbox line in its header, and the body unchanged; a header
// that does not end within 16 KiB passes nothing.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "admin/DeviceAnswerFilter.h"
#include "admin/DeviceInterfaceWebExtension.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

void Target(const uint8_t* pData, size_t uSize) {
  static CStickyPtr<CDeviceInterfaceWebExtension> s_pProxy(
      new AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>());
  const std::string sTarget(reinterpret_cast<const char*>(pData), uSize);
  int iDevice = 0, iIndex = -1;
  std::string sRest;
  if (!s_pProxy->ParseRequestObject(sTarget.c_str(), iDevice, iIndex, sRest)) return;
  if (sRest.empty() || sRest[0] != '/') abort();
  if (sTarget.compare(0, CDeviceInterfaceWebExtension::kPrefixLength, CDeviceInterfaceWebExtension::kPrefix) != 0)
    abort();
}

void Answer(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return;
  const size_t nPiece = 1 + pData[0] % 64;
  const std::string sAnswer(reinterpret_cast<const char*>(pData + 1), uSize - 1);
  CDeviceAnswerFilter filter;
  filter.Begin(true);
  std::string sOut, sAll;
  bool bRefused = false;
  for (size_t n = 0; n < sAnswer.size() && !bRefused; n += nPiece) {
    bRefused = filter.Take(sAnswer.data() + n, std::min(nPiece, sAnswer.size() - n), sOut) ==
               CDeviceAnswerFilter::EStep::REFUSED;
    sAll += sOut;
  }
  if (bRefused && !sAll.empty()) abort();
  const size_t nEnd = sAll.find("\r\n\r\n");  // the rewritten header ends every line CR LF
  if (nEnd == std::string::npos) {
    if (!sAll.empty()) abort();  // nothing passes before the whole header
    return;
  }
  const std::string sHeader = sAll.substr(0, nEnd + 4);
  if (sHeader.compare(0, 5, "HTTP/") != 0) abort();
  if (sHeader.find(CDeviceAnswerFilter::kSandboxLine) == std::string::npos) abort();
  // No field of the header is a cookie one.
  for (size_t n = sHeader.find("\r\n"); n != std::string::npos && n + 2 < sHeader.size();
       n = sHeader.find("\r\n", n + 2)) {
    const std::string sLine = sHeader.substr(n + 2, sHeader.find("\r\n", n + 2) - n - 2);
    if (sLine.empty() || sLine[0] == ' ' || sLine[0] == '\t') continue;
    const size_t nColon = sLine.find(':');
    if (nColon == std::string::npos) abort();
    std::string sName = Lower(sLine.substr(0, nColon));
    while (!sName.empty() && (sName.back() == ' ' || sName.back() == '\t')) sName.pop_back();
    if (sName == "set-cookie" || sName == "set-cookie2") abort();
  }
  if (sHeader.find('\r') != std::string::npos && sHeader.find("\r\n") == std::string::npos) abort();
  // The body is the answer's after its own header.
  const size_t nIn = CDeviceAnswerFilter::FindHeaderEnd(sAnswer);
  if (nIn == std::string::npos || sAll.substr(nEnd + 4) != sAnswer.substr(nIn)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1 || uSize > 40000) return 0;
  if (pData[0] % 2 == 0)
    Target(pData + 1, uSize - 1);
  else
    Answer(pData + 1, uSize - 1);
  return 0;
}
