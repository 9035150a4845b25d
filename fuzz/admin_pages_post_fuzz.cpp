// The form bodies of the sleep, backup, guest and recordings pages from
// arbitrary bytes, through the extension's Post with a logged-in session:
// the first byte picks the page, the rest is the body. Every answer is one
// whole reply; the redirect pages send the browser only to relative
// targets; a repeat's minutes stored never go negative; the recordings
// folders are made below a temporary unit root.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "fuzz/admin_fuzz_context.h"
#include "admin/pages/AdminPageTables.h"
#include "core/UnitPaths.h"
#include "core/WebHelpers.h"
#include "recording/MediaRecordersCollection.h"

namespace {

char g_szRoot[] = "/tmp/vrx-fuzz-pages.XXXXXX";

int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*) { return remove(szPath); }

// The folders the recordings form made go with the process.
void RemoveRoot() { (void)nftw(g_szRoot, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

const char* const kPosts[] = {"/admin/set_device_sleep_action", "/admin/set_device_backup_attributes",
                              "/admin/set_non_vrx_device", "/admin/set_recording_params"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static CServerAdminWebExtension* pExtension = [] {
    if (!mkdtemp(g_szRoot)) __builtin_trap();
    atexit(RemoveRoot);
    mu::SetUnitRoot(g_szRoot);
    auto* p = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr);
    p->AddRef();
    // Lives to the process's end, like the extension that holds it.
    auto* pRecorders = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
    pRecorders->AddRef();
    p->SetLocalRecorders(pRecorders);
    return p;
  }();
  if (uSize < 1 || uSize > 65536) return 0;
  CAdminFuzzContext context;
  std::string sCookie;
  if (pExtension->GetCookies().CreateCookie(sCookie)) context.m_sCookies = "sid=" + sCookie;
  const char* szTarget = kPosts[pData[0] % 4];
  const std::string sBody(reinterpret_cast<const char*>(pData + 1), uSize - 1);
  (void)pExtension->Post(&context, szTarget, sBody.data(), static_cast<int>(sBody.size()));
  if (context.m_iWrites != 1 || context.m_sWritten.compare(0, 9, "HTTP/1.1 ") != 0) __builtin_trap();
  const size_t uRefresh = context.m_sWritten.find(";url=");
  if (uRefresh != std::string::npos) {
    const size_t uEnd = context.m_sWritten.find('\'', uRefresh);
    const std::string sUrl = context.m_sWritten.substr(uRefresh + 5, uEnd - uRefresh - 5);
    if (!mu::IsRelativeWebTarget(sUrl.c_str(), static_cast<int>(sUrl.size()))) __builtin_trap();
  }
  pExtension->GetSleepManagement().ForEachEntry([](int, SSleepManagementEntry& entry) {
    const SSleepManagementFields fields = entry.GetFields();
    if (fields.m_eAction == SMA_REPEATING && fields.m_iMinutes < 1) __builtin_trap();
  });
  if (context.m_pSlot) pExtension->ReleasePrivateData(context.m_pSlot);
  return 0;
}
