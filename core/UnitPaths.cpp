// Maps the unit's fixed paths onto its root (see UnitPaths.h).
#include "core/UnitPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/TextConversion.h"

namespace mu {
namespace {

std::mutex g_mtxRoot;

std::string NormaliseRoot(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string& RootStorage() {
  static std::string s_sRoot = [] { return NormaliseRoot(ChooseUnitRoot()); }();
  return s_sRoot;
}

}  // namespace

std::string ChooseUnitRoot() {
  const char* pszRoot = std::getenv("VRX_ROOT");
  if (pszRoot && *pszRoot) return pszRoot;
  // Never the machine's own "/" by default: a run on a workstation keeps to
  // a folder of its own.
  char acFolder[4096];
  if (getcwd(acFolder, sizeof(acFolder)) && acFolder[0] == '/' && acFolder[1] != '\0')
    return std::string(acFolder) + "/run";
  const char* pszData = std::getenv("XDG_DATA_HOME");
  if (pszData && pszData[0] == '/') return std::string(pszData) + "/mediaunit";
  const char* pszHome = std::getenv("HOME");
  if (pszHome && pszHome[0] == '/' && pszHome[1] != '\0') return std::string(pszHome) + "/.local/share/mediaunit";
  return "/tmp/mediaunit";
}

std::string GetUnitRoot() {
  std::lock_guard<std::mutex> lock(g_mtxRoot);
  return RootStorage();
}

void SetUnitRoot(const std::string& sRoot) {
  std::lock_guard<std::mutex> lock(g_mtxRoot);
  RootStorage() = NormaliseRoot(sRoot);
}

std::string UnitPath(const std::string& sFixedPath) {
  if (sFixedPath.empty() || sFixedPath[0] != '/') return sFixedPath;
  return GetUnitRoot() + sFixedPath;
}

std::wstring UnitPath(const std::wstring& wsFixedPath) {
  if (wsFixedPath.empty() || wsFixedPath[0] != L'/') return wsFixedPath;
  // The root comes from the environment as UTF-8 bytes. A root that is not
  // valid UTF-8 would convert to a shorter path (possibly a parent folder),
  // so it keeps its bytes one per character instead.
  std::string sRoot = GetUnitRoot();
  std::wstring wsRoot;
  ConvertString(sRoot.data(), static_cast<int>(sRoot.size()), wsRoot);
  if (WideStringToNarrow(wsRoot) != sRoot) {
    wsRoot.clear();
    for (unsigned char c : sRoot) wsRoot.push_back(static_cast<wchar_t>(c));
  }
  return wsRoot + wsFixedPath;
}

}  // namespace mu
