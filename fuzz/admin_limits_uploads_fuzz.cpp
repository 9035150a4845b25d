// The administration's software-update upload, logging and resource-limit
// pages from arbitrary bytes: the first line is a boundary, the second a
// query, the rest a body tried as a multipart upload (whose parts' file
// names must give a single safe name or none), as the logging form and as
// the three limits' queries. Every answer is one page; a refusal changes
// no stored limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/ReportPages.h"
#include "admin/pages/ResourceLimitsPages.h"
#include "admin/pages/SoftwareUpdatePages.h"
#include "core/LogRecorder.h"
#include "core/Paths.h"
#include "core/WebHelpers.h"
#include "admin/pages/AdminPageTables.h"
#include "web/http/MultipartForm.h"
#include "admin_fuzz_context.h"

namespace {

void CheckName(const std::string& sName) {
  std::wstring wsName;
  if (!admin::UpdateFileNameFromOutside(sName, wsName)) {
    if (!wsName.empty()) __builtin_trap();
    return;
  }
  if (!mu::IsSafeOutsideName(wsName) || wsName.find_first_of(L"/\\") != std::wstring::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static CServerAdminWebExtension* pExtension = [] {
    auto* p = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr);
    p->AddRef();
    return p;
  }();
  static CLogRecorder* pRecorder = [] {
    CLogRecorder* p = new AutoDeleteThreadObjectImpl<CLogRecorder>();
    p->AddRef();
    pExtension->SetLogRecorder(p);
    return p;
  }();
  const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
  const size_t uFirst = sInput.find('\n');
  const size_t uSecond = uFirst == std::string::npos ? std::string::npos : sInput.find('\n', uFirst + 1);
  const std::string sBoundary = sInput.substr(0, uFirst);
  const std::string sQuery =
      uFirst == std::string::npos ? std::string() : sInput.substr(uFirst + 1, uSecond - uFirst - 1);
  const std::string sBody = uSecond == std::string::npos ? std::string() : sInput.substr(uSecond + 1);

  CMultipartFormParser parser;
  (void)parser.FromBuffer(sBody.data(), static_cast<int>(sBody.size()), sBoundary);
  for (const SFormPart& part : parser.GetParts()) CheckName(part.m_sFileName);
  CheckName(sQuery);

  const CServerAdminSettings before = pExtension->GetParamsStorage()->GetSettings();
  CURLParamsMap params;
  params.FromBuffer(sQuery.data(), static_cast<int>(sQuery.size()));
  using PFN_GET = bool (*)(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext*,
                           const std::string&, const CURLParamsMap&, bool);
  for (PFN_GET pfn : {static_cast<PFN_GET>(admin::SetPacketsPoolSize), static_cast<PFN_GET>(admin::SetConnectionPoolSize),
                      static_cast<PFN_GET>(admin::SetNumInputThreads), static_cast<PFN_GET>(admin::ResourceLimits),
                      static_cast<PFN_GET>(admin::DeleteSoftwareUpdateFile)}) {
    CAdminFuzzContext context;
    (void)pfn(pExtension, nullptr, &context, std::string(), params, true);
    if (context.m_iWrites > 1) __builtin_trap();
  }
  // Without a hub or a saver nothing can be applied: a stored limit may
  // change only to a value the checks passed.
  const CServerAdminSettings after = pExtension->GetParamsStorage()->GetSettings();
  if (after.m_iPacketsPoolSize != before.m_iPacketsPoolSize &&
      (after.m_iPacketsPoolSize < 1 || after.m_iPacketsPoolSize > admin::MaxPacketsPoolSize(1LL << 40)))
    __builtin_trap();
  if (after.m_iInputThreads != before.m_iInputThreads && after.m_iInputThreads < 1) __builtin_trap();

  using PFN_POST = bool (*)(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext*,
                            const std::string&, const CURLParamsMap&, const void*, int);
  for (PFN_POST pfn : {static_cast<PFN_POST>(admin::SetLoggingParams),
                       static_cast<PFN_POST>(admin::SetSoftwareUpdateFileContent)}) {
    CAdminFuzzContext context;
    context.m_sBoundary = sBoundary;
    (void)pfn(pExtension, nullptr, &context, std::string(), params, sBody.data(), static_cast<int>(sBody.size()));
    if (context.m_iWrites > 1) __builtin_trap();
  }
  if (pRecorder->m_iMaxNumberOfLogMessages < 0 || pRecorder->m_iLogSeverity < 0 || pRecorder->m_iLogSeverity > 3)
    __builtin_trap();
  return 0;
}
