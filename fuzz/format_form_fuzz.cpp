// Feeds arbitrary form bodies to the storage pages' "/do_format": whatever
// the body holds, the answer is one of the refusals (403 without the token,
// 400 for parameters that name no present device or formatter, the Busy
// page) or the head of the chunked format reply, and a format is scheduled
// only for a present device and formatter. The scheduled job is aborted
// again, so nothing is formatted; the machine's actions are all refused.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "fuzz/refused_actions.h"
#include "recording/StorageManagementWebExtension.h"

namespace {

class CHub : public IStorageManagementHub {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  IScheduler* GetLocalStorageScheduler() override { return &m_Scheduler; }
  std::wstring GetRecordingsRootDirectory() override { return L"/media/sda1/vrx/Recordings/"; }
  void CloseAllFiles() override { __builtin_trap(); }
  void HandleLocalRecordingConfigChange() override { __builtin_trap(); }
  CStaticStickyImpl<CScheduler> m_Scheduler;
};

class CFront : public IStorageWebFront {
 public:
  std::string GetAntiForgeryToken(IWebServerExtContext*) override { return "tok"; }
  void** GetPrivateDataSlot(IWebServerExtContext*, IWebServerExtension*) override { return &m_pSlot; }
  void* m_pSlot = nullptr;
};

class CReply : public IWebServerExtContext {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Write(const void* pData, int iLength) override {
    m_s.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  std::string m_s;
};

void Touch(const std::string& sPath) {
  std::string sFolder = sPath.substr(0, sPath.rfind('/'));
  for (size_t u = 1; (u = sFolder.find('/', u)) != std::string::npos; ++u) mkdir(sFolder.substr(0, u).c_str(), 0700);
  mkdir(sFolder.c_str(), 0700);
  if (FILE* p = std::fopen(sPath.c_str(), "w")) std::fclose(p);
}

std::string g_sRoot;

int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*) { return remove(szPath); }
// The fuzzer's own unit root goes when it ends.
void RemoveRoot() {
  if (!g_sRoot.empty()) nftw(g_sRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

CRefusedActions g_Actions;
CHub* g_pHub = nullptr;
CFront g_Front;
CStorageManagementWebExtension* g_pExtension = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char szRoot[] = "/tmp/vrx-format-form-XXXXXX";
  if (!mkdtemp(szRoot)) abort();
  g_sRoot = szRoot;
  atexit(RemoveRoot);
  mu::SetUnitRoot(szRoot);
  mu::SetSystemActions(&g_Actions);
  // Present: "USB Storage Partition 1" (4) and "SD Card Volume" (1); Fat32 only.
  Touch(mu::UnitPath(std::string("/dev/sda1")));
  Touch(mu::UnitPath(std::string("/dev/mmcblk0")));
  Touch(mu::UnitPath(std::string("/usr/velmarix/bin/volformat.exe")));
  Touch(mu::UnitPath(std::string("/proc/mounts")));
  g_pHub = new CHub();
  g_pExtension = new CStorageManagementWebExtension();
  g_pExtension->SetMessagingProtocol(g_pHub);
  g_pExtension->SetWebFront(&g_Front);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 8192) return 0;
  CReply reply;
  if (!g_pExtension->Post(&reply, "/do_format", nSize ? pData : nullptr, static_cast<int>(nSize))) __builtin_trap();
  const bool bScheduled = g_pExtension->IsFormatActive();
  const bool bChunked = reply.m_s.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control:", 0) == 0 &&
                        reply.m_s.find("Transfer-Encoding: chunked\r\n\r\n") != std::string::npos;
  const bool bRefused = reply.m_s.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0 ||
                        reply.m_s.rfind("HTTP/1.1 403 Forbidden\r\n", 0) == 0;
  if (bScheduled != bChunked || (!bScheduled && !bRefused)) __builtin_trap();
  if (bScheduled) {
    CURLParamsMap params;
    params.FromBuffer(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
    std::string sDevice, sFileSystem;
    if (!params.GetParam("device", sDevice) || !params.GetParam("fs", sFileSystem)) __builtin_trap();
    auto number = [](const std::string& s) {
      if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return -1;
      return std::atoi(s.c_str());
    };
    if ((number(sDevice) != 1 && number(sDevice) != 4) || number(sFileSystem) != 1) __builtin_trap();
    if (g_pHub->m_Scheduler.AbortAll() != 1 || g_pExtension->IsFormatActive() || g_pExtension->IsFormatPageHeld())
      __builtin_trap();
  }
  return 0;
}
