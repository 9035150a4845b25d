// Maps the unit's fixed paths onto its root (see UnitPaths.h).
#include "core/UnitPaths.h"

#include <cstdlib>
#include <mutex>

namespace mu {
namespace {

std::mutex g_mtxRoot;

std::string NormaliseRoot(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string& RootStorage() {
  static std::string s_sRoot = [] {
    const char* psz = std::getenv("VRX_ROOT");
    return NormaliseRoot(psz ? psz : "");
  }();
  return s_sRoot;
}

}  // namespace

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
  // The root comes from the environment and is treated as UTF-8 bytes; for a
  // plain ASCII root (the usual case) this is exact.
  std::string sRoot = GetUnitRoot();
  std::wstring wsRoot;
  wsRoot.reserve(sRoot.size());
  for (unsigned char c : sRoot) wsRoot.push_back(static_cast<wchar_t>(c));
  return wsRoot + wsFixedPath;
}

}  // namespace mu
