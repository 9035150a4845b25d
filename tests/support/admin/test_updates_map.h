// A software updates map for the administration tests, as the pages see
// it (the software-upgrade layer is not in the tree): every regular file of
// its folder is an update, and a hub services factory that hands it to the
// hub.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/test_tools.h"

namespace vrxtest {

// The updates map as the pages see it: every regular file of the folder is
// an update of the application and platform given for its name (1 and 1
// unless told), with the version given for it (1.0.0.0 unless told).
class CTestUpdatesMap : public ISoftwareUpdates {
 public:
  bool FindUpdate(int, int, uint32_t, std::wstring&, std::wstring&, long long&) override { return false; }
  void ResetConfiguration() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bEnabled = false;
    m_wsFolder.clear();
  }
  void Rebuild() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iRebuilds;
    m_vRows.clear();
    if (m_wsFolder.empty()) return;
    const std::string sFolder = mu::UnitPath(mu::WideStringToNarrow(m_wsFolder));
    DIR* pDir = opendir(sFolder.c_str());
    if (!pDir) return;
    std::set<std::string> setNames;
    while (dirent* pEntry = readdir(pDir)) setNames.insert(pEntry->d_name);
    closedir(pDir);
    for (const std::string& sName : setNames) {
      struct stat st = {};
      if (lstat((sFolder + "/" + sName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      SSoftwareUpdateFileEntry row;
      const auto it = m_mapTypes.find(sName);
      row.m_iApplicationType = it == m_mapTypes.end() ? 1 : it->second.first;
      row.m_iPlatformType = it == m_mapTypes.end() ? 1 : it->second.second;
      const auto itVersion = m_mapVersions.find(sName);
      row.m_iVersion = itVersion == m_mapVersions.end() ? 0x01000000 : itVersion->second;
      row.m_wsFileName = vrxtest::Wide(sName);
      row.m_llFileSize = st.st_size;
      m_vRows.push_back(row);
    }
  }
  std::wstring GetRootFolder() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_wsFolder;
  }
  bool IsEnabled() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_bEnabled;
  }
  void SetEnabled(bool bEnabled) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bEnabled = bEnabled;
  }
  void SetRootFolder(const std::wstring& wsFolder) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_wsFolder = wsFolder;
  }
  int GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* pRows, int iCount) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!pRows) return static_cast<int>(m_vRows.size());
    int i = 0;
    for (; i < iCount && i < static_cast<int>(m_vRows.size()); ++i) pRows[i] = m_vRows[static_cast<size_t>(i)];
    return i;
  }
  bool ConfigurationToXML(CEasyXMLNode& xnParent) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    CEasyXMLNode xn = xnParent.AppendChild(L"vrx:SoftwareUpdatesConfig", mu::g_wszSystemNamespaceURI);
    std::wstring wsFolder = m_wsFolder;
    return mu::SyncXMLChild(xn, L"vrx:Folder", wsFolder, true);
  }
  void SetType(const std::string& sName, int iApplication, int iPlatform, int32_t iVersion) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapTypes[sName] = {iApplication, iPlatform};
    m_mapVersions[sName] = iVersion;
  }
  int Rebuilds() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iRebuilds;
  }

 private:
  std::mutex m_mtx;
  bool m_bEnabled = false;
  std::wstring m_wsFolder;
  std::vector<SSoftwareUpdateFileEntry> m_vRows;
  std::map<std::string, std::pair<int, int>> m_mapTypes;
  std::map<std::string, int32_t> m_mapVersions;
  int m_iRebuilds = 0;
};

class CUpdatesFactory final : public IHubServicesFactory {
 public:
  ISoftwareUpdates* CreateSoftwareUpdates(IHubBase*) override {
    m_pMap.Reset(new AutoDeleteThreadObjectImpl<CTestUpdatesMap>());
    m_pMap->AddRef();  // the hub's
    return m_pMap.Get();
  }
  CStickyPtr<CTestUpdatesMap> m_pMap;
};

}  // namespace vrxtest
