// Arbitrary bytes into the URL decoder and encoder, the request-target and
// parameter parsers, and the checks and pages that take targets from
// outside. The codec round trip and the limits of the results are checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/WebHelpers.h"

namespace {

void Check(bool b) {
  if (!b) __builtin_trap();
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A sink for replies; keeps only what the checks need.
class CSink : public IWebServerExtContext {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Write(const void* pData, int iLength) override {
    Check(pData != nullptr && iLength >= 0);
    m_sAll.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return 1;
  }
  std::string m_sAll;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 1 << 16) return 0;
  const std::string sInput(reinterpret_cast<const char*>(pData), uSize);

  std::string sDecoded = sInput;
  mu::DecodeURL(sDecoded);
  Check(sDecoded.size() <= sInput.size());

  std::string sEncoded = sInput;
  mu::EncodeURL(sEncoded);
  for (size_t i = 0; i < sEncoded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(sEncoded[i]);
    if (IsUnreserved(c)) continue;
    Check(c == '%' && i + 2 < sEncoded.size() && IsUpperHex(sEncoded[i + 1]) &&
          IsUpperHex(sEncoded[i + 2]));
    i += 2;
  }
  std::string sBack = sEncoded;
  mu::DecodeURL(sBack);
  Check(sBack == sInput);

  // The request target stops at the first zero byte, as it would on the wire.
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(sInput.c_str(), sPath, params);
  Check(sPath.size() <= sInput.size());
  for (const auto& param : params.m_mapParams) Check(!param.first.empty());

  CURLParamsMap form;
  form.FromBuffer(sInput.data(), static_cast<int>(sInput.size()));
  for (const auto& param : form.m_mapParams) Check(!param.first.empty());

  std::string sType;
  mu::FindContentTypeForFileExt(sInput.data(), static_cast<int>(sInput.size()), sType);
  Check(!sType.empty());

  // A target from outside either is refused with nothing written or ends up
  // in one complete page; the paging block takes its "from" from the input.
  bool bRelative = mu::IsRelativeWebTarget(sInput.data(), static_cast<int>(sInput.size()));
  CSink sink;
  int iResult = mu::WriteHTMLRedirectCode(&sink, 1, sInput.c_str());
  if (!bRelative && sInput.find('\0') == std::string::npos) Check(iResult == 0 && sink.m_sAll.empty());
  if (iResult) Check(sink.m_sAll.find("</html>") + 7 == sink.m_sAll.size());

  std::string sHTML;
  int iFirst = -1, iEnd = -1;
  mu::AddHTMLPagingBlock(sHTML, form, sInput.c_str(), 7, 50, iFirst, iEnd);
  Check(iFirst >= 0 && iFirst <= iEnd && iEnd <= 50 && iEnd - iFirst <= 7);
  if (!sHTML.empty()) Check(sHTML.compare(0, 8, "<p>Page ") == 0);
  return 0;
}
