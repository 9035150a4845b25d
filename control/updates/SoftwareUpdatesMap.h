// CSoftwareUpdatesMap: the software updates this unit offers the nodes that
// connect to its messaging server. It indexes the update files of one root
// folder: for each (application type, platform type) the newest file, with
// its version, name and size. ".ldr" loader images carry a marker and three
// numbers; ".tgz" upgrade packages the version, application and platform
// names on the first line of their "partitions.txt". The map reflects the
// folder as of its last Rebuild.
//
// One lock (m_mtx) over the map and its configuration: the administration
// pages rebuild and configure it while connection threads look updates up.
// Only regular files are indexed (a link would offer its target to peers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "messaging/hub/HubServices.h"

struct SSoftwareUpdatesMapKey {
  int m_iApplicationType = 0;  // EVRXApplicationType
  int m_iPlatformType = 0;     // EHWSWPlatformType
  bool operator<(const SSoftwareUpdatesMapKey& other) const {
    return m_iApplicationType != other.m_iApplicationType ? m_iApplicationType < other.m_iApplicationType
                                                          : m_iPlatformType < other.m_iPlatformType;
  }
};

struct SSoftwareUpdatesMapData {
  int32_t m_iVersion = 0;  // compared as a signed number
  std::wstring m_wsFileName;  // inside the root folder
  long long m_llFileSize = 0;
};

// The configuration ("vrx:SoftwareUpdatesConfig", message type 11).
class CSoftwareUpdatesConfiguration : public IXMLAble {
 public:
  CSoftwareUpdatesConfiguration() { Reset(); }
  // Empty root folder, not enabled.
  void Reset();
  bool ToXML(CEasyXMLNode& xnParent) override;
  bool FromXML(CEasyXMLNode& xnNode) override;
  int GetExtraBinaryData(void*** /*pppData*/) override { return 0; }
  int GetXMLMessageType() override { return 11; }
  bool SyncXML(CEasyXMLNode& xnConfig, bool bWrite);

  bool m_bEnabled = false;  // updates are offered only when set
  std::wstring m_wsRootFolder;
};

namespace upg {

// What identifies an update file.
struct SUpdateIdentity {
  int32_t m_iVersion = 0;
  int m_iApplicationType = 0;
  int m_iPlatformType = 0;
};

// Reads up to iLength bytes into pBuffer; the count, 0 at the end, -1 on error.
using FnReadBytes = std::function<int(void* pBuffer, int iLength)>;

// The marker search of a ".ldr" file over its bytes as they are read, in
// 1024-byte windows that keep the last 15 bytes of the one before. False
// without a marker or with a version of 0 or less.
[[nodiscard]] bool IdentifyLoaderImage(const FnReadBytes& fnRead, SUpdateIdentity& identity);
// The first line of a package's "partitions.txt" (at most its first 100
// bytes): version, application and platform names, each ended by a blank.
[[nodiscard]] bool IdentifyPackageLine(const char* pText, size_t uLength, SUpdateIdentity& identity);
// "a.b.c.d" (each 0..255) packed a << 24 | b << 16 | c << 8 | d; -1 otherwise.
int32_t PackVersion(const std::string& sVersion);

}  // namespace upg

class CSoftwareUpdatesMap : public ISoftwareUpdates {
 public:
  CSoftwareUpdatesMap() = default;
  ~CSoftwareUpdatesMap() override = default;
  CSoftwareUpdatesMap(const CSoftwareUpdatesMap&) = delete;
  CSoftwareUpdatesMap& operator=(const CSoftwareUpdatesMap&) = delete;

  // ISoftwareUpdates. FindUpdate: false when not enabled, when the pair has
  // no entry or when its version is not greater (signed) than dwVersion;
  // else the folder text emptied and the name and size set.
  bool FindUpdate(int iApplicationType, int iPlatform, uint32_t dwVersion, std::wstring& wsFolder,
                  std::wstring& wsName, long long& llSize) override;
  void ResetConfiguration() override;
  std::wstring GetRootFolder() override;
  // Rescans the root folder; the result of RebuildMap is dropped.
  void Rebuild() override { (void)RebuildMap(); }
  bool IsEnabled() override;
  void SetEnabled(bool bEnabled) override;
  void SetRootFolder(const std::wstring& wsFolder) override;
  bool ConfigurationToXML(CEasyXMLNode& xnParent) override;
  bool ConfigurationFromXML(CEasyXMLNode& xnConfig) override;

  // False when no root folder is set (the map is then empty). The folder
  // is mapped onto the unit's root.
  bool RebuildMap();
  // Copies of the configuration, and its replacement (the map is not rebuilt).
  CSoftwareUpdatesConfiguration GetConfiguration();
  void SetConfiguration(const CSoftwareUpdatesConfiguration& config);
  // Without rows: the number of entries; with rows: at most iCount entries
  // copied in key order, and how many were.
  int GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* pRows, int iCount) override;

 private:
  void AddFiles_Unprotected(const std::wstring& wsRoot, const char* szSuffix) REQUIRES(m_mtx);

  CMutualExclusion m_mtx;
  std::map<SSoftwareUpdatesMapKey, SSoftwareUpdatesMapData> m_mapUpdates GUARDED_BY(m_mtx);
  CSoftwareUpdatesConfiguration m_Config GUARDED_BY(m_mtx);
};
