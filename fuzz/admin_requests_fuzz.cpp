// Requests of the "/admin" extension from arbitrary bytes: lines give the
// method ('G' or 'P'), the target, the Cookie, Origin and Sec-Fetch-Site
// headers and the multipart boundary, the rest is the body ("*" as the
// cookie stands for a valid one, so the pages behind the login are reached
// too). Every answer is one reply: the redirect pages send the browser only
// to relative targets, and no reply carries a password hash in the clear.
// The body is also tried as a "vrx:ServerParameters" text and as PEM.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/ServerAdminWebExtension.h"
#include "fuzz/admin_fuzz_context.h"
#include "admin/pages/AdminPageTables.h"
#include "core/WebHelpers.h"
#include "admin_fuzz_context.h"
#include "web/http/WebExtensionsSet.h"

namespace {

std::vector<std::string> SplitLines(const std::string& sText, size_t nLines, std::string& sRest) {
  std::vector<std::string> vLines;
  size_t uAt = 0;
  while (vLines.size() < nLines) {
    const size_t uEnd = sText.find('\n', uAt);
    if (uEnd == std::string::npos) {
      vLines.push_back(sText.substr(uAt));
      uAt = sText.size();
      continue;
    }
    vLines.push_back(sText.substr(uAt, uEnd - uAt));
    uAt = uEnd + 1;
  }
  sRest = sText.substr(uAt);
  return vLines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static CAccessPermissionTables* pTables = new CAccessPermissionTables();
  static CServerAdminWebExtension* pExtension = [] {
    auto* p = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr);
    p->AddRef();
    p->GetParamsStorage()->SetAccessPermissionTables(pTables);
    return p;
  }();
  const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
  std::string sBody;
  const std::vector<std::string> vLines = SplitLines(sInput, 6, sBody);
  CAdminFuzzContext context;
  if (vLines[2] == "*") {
    std::string sCookie;
    if (pExtension->GetCookies().CreateCookie(sCookie)) context.m_sCookies = "sid=" + sCookie;
  } else {
    context.m_sCookies = vLines[2];
  }
  context.m_sOrigin = vLines[3];
  context.m_sSecFetchSite = vLines[4];
  context.m_sBoundary = vLines[5];
  const std::string sTarget = "/admin" + vLines[1];
  if (!vLines[0].empty() && vLines[0][0] == 'P') {
    (void)pExtension->AcceptLargePostContent(&context, sTarget.c_str(), static_cast<long long>(sBody.size()));
    (void)pExtension->Post(&context, sTarget.c_str(), sBody.data(), static_cast<int>(sBody.size()));
  } else {
    (void)pExtension->Get(&context, sTarget.c_str(), true);
  }
  const size_t uRefresh = context.m_sWritten.find(";url=");
  if (uRefresh != std::string::npos) {
    const size_t uEnd = context.m_sWritten.find('\'', uRefresh);
    const std::string sUrl = context.m_sWritten.substr(uRefresh + 5, uEnd - uRefresh - 5);
    if (!mu::IsRelativeWebTarget(sUrl.c_str(), static_cast<int>(sUrl.size()))) __builtin_trap();
  }
  if (context.m_pSlot) pExtension->ReleasePrivateData(context.m_pSlot);

  (void)pExtension->SetParamsXML(sBody.data(), static_cast<int>(sBody.size()));
  std::string sMasked;
  if (pExtension->GetParamsXML(sMasked, true) && sMasked.find("PasswordHash=\"") != std::string::npos &&
      sMasked.find("PasswordHash=\"\"") == std::string::npos &&
      sMasked.find("PasswordHash=\"********\"") == std::string::npos)
    __builtin_trap();
  std::wstring wsPEM(sBody.begin(), sBody.end());
  std::string sClean;
  CServerAdminWebExtension::CleanFromPEM(wsPEM, sClean);
  if (sClean.find('-') != std::string::npos) __builtin_trap();
  return 0;
}
