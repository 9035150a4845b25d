// The software updates map (see SoftwareUpdatesMap.h).
#include "control/updates/SoftwareUpdatesMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/FunctionState.h"
#include "core/GzipFile.h"
#include "core/TarArchive.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "records/MaintenanceMessage.h"

// ---- The configuration ----------------------------------------------------------------------

void CSoftwareUpdatesConfiguration::Reset() {
  // Disabled, FindUpdate offers nothing; with the root empty as well, the next RebuildMap leaves
  // the map empty and returns false.
  m_bEnabled = false;
  m_wsRootFolder.clear();
}

// One routine serves both directions, so reading and writing cannot drift apart in their element
// names. It returns true whatever the two children gave.
bool CSoftwareUpdatesConfiguration::SyncXML(CEasyXMLNode& xnConfig, bool bWrite) {
  mu::SyncXMLChild(xnConfig, L"vrx:RootDirectory", m_wsRootFolder, bWrite);
  mu::SyncXMLChild(xnConfig, L"vrx:EnableSoftwareUpdates", m_bEnabled, bWrite);
  return true;
}

bool CSoftwareUpdatesConfiguration::ToXML(CEasyXMLNode& xnParent) {
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnConfig = xnParent.AppendChild(L"vrx:SoftwareUpdatesConfig", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnConfig, true);
}

// An invalid node is refused before any setting is touched.
bool CSoftwareUpdatesConfiguration::FromXML(CEasyXMLNode& xnNode) { return xnNode.IsValid() && SyncXML(xnNode, false); }

// ---- Identifying update files ---------------------------------------------------------------

namespace upg {

namespace {

constexpr unsigned char kMarker[4] = {0x01, 0x2F, 0x38, 0xA5};
constexpr int kWindow = 1024;
// With 1024 bytes in the window the scan tests positions 0 to 1008. The last 15 bytes could still
// begin a marker whose 12 data bytes are not all there, so they are carried into the next window.
constexpr int kKept = 15;  // the marker's 4 bytes and the 12 after it, less one

uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t BigEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// The name between two blanks, '_' standing for a blank, in a table.
bool LookUpName(const char* pBegin, const char* pEnd, const SXMLEnumText* pTable, int iRows, int& iValue) {
  if (pBegin >= pEnd) return false;
  std::string sName(pBegin, pEnd);
  std::replace(sName.begin(), sName.end(), '_', ' ');
  std::wstring wsName;
  (void)mu::ConvertString(sName.data(), static_cast<int>(sName.size()), wsName);
  return mu::EnumTextToValue(wsName, pTable, iRows, iValue);
}

}  // namespace

// Slides a window over the image until the first marker, which decides the result: no later marker
// is tried even if its version is not positive. After the marker come the version, high byte
// first, then the application and platform codes, low byte first. fnRead has to fill each request
// unless the image ends, since a short count is taken as the end.
bool IdentifyLoaderImage(const FnReadBytes& fnRead, SUpdateIdentity& identity) {
  unsigned char abyWindow[kWindow];
  int iHave = 0;
  for (;;) {
    const int iWanted = kWindow - iHave;
    const int iRead = fnRead(abyWindow + iHave, iWanted);
    if (iRead < 0) return false;
    iHave += iRead;
    // Positions that leave the 12 bytes after the marker inside the window.
    for (int i = 0; i + 16 <= iHave; ++i) {
      if (std::memcmp(abyWindow + i, kMarker, sizeof(kMarker)) != 0) continue;
      const unsigned char* p = abyWindow + i + 4;
      // High byte first gives the same packing as PackVersion: bytes 04 02 01 0A become
      // 0x0402010A, as does the text 4.2.1.10. Loader images and packages can therefore be
      // compared by version.
      identity.m_iVersion = static_cast<int32_t>(BigEndian32(p));
      const uint32_t uApplication = LittleEndian32(p + 4);
      const uint32_t uPlatform = LittleEndian32(p + 8);
      // An application code above 13 or a platform code above 24 becomes 0 and does not fail the
      // image.
      identity.m_iApplicationType = uApplication <= 13 ? static_cast<int>(uApplication) : 0;
      identity.m_iPlatformType = uPlatform <= 24 ? static_cast<int>(uPlatform) : 0;
      return identity.m_iVersion > 0;
    }
    if (iRead < iWanted || iHave <= kKept) return false;
    // The kept bytes move to the front and the next read asks for 1009 more, so a marker lying
    // across two reads is still found.
    std::memmove(abyWindow, abyWindow + iHave - kKept, kKept);
    iHave = kKept;
  }
}

int32_t PackVersion(const std::string& sVersion) {
  uint32_t uPacked = 0;
  size_t uPos = 0;
  for (int iPart = 0; iPart < 4; ++iPart) {
    if (iPart > 0) {
      if (uPos >= sVersion.size() || sVersion[uPos] != '.') return -1;
      ++uPos;
    }
    const size_t uStart = uPos;
    unsigned uValue = 0;
    // At most three digits are taken, which keeps the value below 1000. In 1234.0.0.0 the 4 is
    // left standing where a dot is expected, and the text is refused.
    while (uPos < sVersion.size() && sVersion[uPos] >= '0' && sVersion[uPos] <= '9' && uPos - uStart < 3)
      uValue = uValue * 10 + static_cast<unsigned>(sVersion[uPos++] - '0');
    if (uPos == uStart || uValue > 255) return -1;
    uPacked = uPacked << 8 | uValue;
  }
  return uPos == sVersion.size() ? static_cast<int32_t>(uPacked) : -1;
}

bool IdentifyPackageLine(const char* pText, size_t uLength, SUpdateIdentity& identity) {
  const char* const pEnd = pText + std::min<size_t>(uLength, 100);
  const char* pBlank1 = std::find(pText, pEnd, ' ');
  if (pBlank1 == pEnd || pBlank1 == pText) return false;
  const char* pBlank2 = std::find(pBlank1 + 1, pEnd, ' ');
  if (pBlank2 == pEnd) return false;
  const char* pBlank3 = std::find(pBlank2 + 1, pEnd, ' ');
  if (pBlank3 == pEnd) return false;
  int iApplication = 0;
  int iPlatform = 0;
  if (!LookUpName(pBlank1 + 1, pBlank2, g_VRXApplicationTypesEnumeration, 13, iApplication) ||
      !LookUpName(pBlank2 + 1, pBlank3, g_HWSWPlatformTypesEnumeration, 24, iPlatform))
    return false;
  identity.m_iVersion = PackVersion(std::string(pText, pBlank1));
  identity.m_iApplicationType = iApplication;
  identity.m_iPlatformType = iPlatform;
  return true;
}

}  // namespace upg

// ---- The map --------------------------------------------------------------------------------

namespace {

bool IdentifyLoaderFile(const std::string& sPath, upg::SUpdateIdentity& identity) {
  // O_NOFOLLOW also refuses a link that replaced the file after AddFiles_Unprotected examined it.
  const int fd = open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool bOk = upg::IdentifyLoaderImage(
      [fd](void* p, int n) {
        // Gathers short reads until the request is full, because IdentifyLoaderImage takes a
        // smaller count for the end of the image. Only the real end returns less; an error returns
        // -1.
        int iDone = 0;
        while (iDone < n) {
          const ssize_t r = read(fd, static_cast<char*>(p) + iDone, static_cast<size_t>(n - iDone));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) return -1;
          if (r == 0) break;
          iDone += static_cast<int>(r);
        }
        return iDone;
      },
      identity);
  (void)close(fd);
  return bOk;
}

// A package is identified by the start of partitions.txt inside the compressed archive. A package
// that lacks the file, or has it empty, is not identified.
bool IdentifyPackageFile(const std::wstring& wsPath, upg::SUpdateIdentity& identity) {
  CGZFile gzip;
  if (!gzip.Open(wsPath.c_str(), CGZFile::FileMode(1))) return false;
  CTAR tar;
  unsigned long long ullSize = 0;
  if (!tar.OpenForReading(&gzip) || !tar.SeekToFile("partitions.txt", ullSize)) return false;
  char acLine[100];
  // The minimum is taken in 64 bits before the cast, so a huge size in the archive still asks for
  // no more than 100 bytes.
  const int iWanted = static_cast<int>(std::min<unsigned long long>(sizeof(acLine), ullSize));
  const int iRead = iWanted > 0 ? tar.Read(acLine, iWanted) : 0;
  return iRead > 0 && upg::IdentifyPackageLine(acLine, static_cast<size_t>(iRead), identity);
}

bool EndsWith(const std::string& s, const char* szSuffix) {
  const size_t u = std::strlen(szSuffix);
  // The size test comes first because the subtraction would wrap for a name shorter than the
  // suffix. The comparison is case-sensitive, so a name ending in .LDR does not match .ldr.
  return s.size() >= u && s.compare(s.size() - u, u, szSuffix) == 0;
}

}  // namespace

bool CSoftwareUpdatesMap::FindUpdate(int iApplicationType, int iPlatform, uint32_t dwVersion,
                                     std::wstring& wsFolder, std::wstring& wsName, long long& llSize) {
  CMutexProtection lock(m_mtx);
  if (!m_Config.m_bEnabled) return false;
  const auto it = m_mapUpdates.find(SSoftwareUpdatesMapKey{iApplicationType, iPlatform});
  // Only a strictly newer version is offered; a unit already running the stored version gets
  // false, and the output arguments stay untouched.
  if (it == m_mapUpdates.end() || it->second.m_iVersion <= static_cast<int32_t>(dwVersion)) return false;
  // The folder comes back empty and the name is the bare file name, without the root folder.
  wsFolder.clear();
  wsName = it->second.m_wsFileName;
  llSize = it->second.m_llFileSize;
  return true;
}

void CSoftwareUpdatesMap::ResetConfiguration() {
  CMutexProtection lock(m_mtx);
  m_Config.Reset();
}

CSoftwareUpdatesConfiguration CSoftwareUpdatesMap::GetConfiguration() {
  CMutexProtection lock(m_mtx);
  return m_Config;
}

// Only the settings change here; the map keeps its entries until RebuildMap scans again.
void CSoftwareUpdatesMap::SetConfiguration(const CSoftwareUpdatesConfiguration& config) {
  CMutexProtection lock(m_mtx);
  m_Config.m_bEnabled = config.m_bEnabled;
  m_Config.m_wsRootFolder = config.m_wsRootFolder;
}

int CSoftwareUpdatesMap::GetSoftwareUpdateFileEntries(SSoftwareUpdateFileEntry* pRows, int iCount) {
  CMutexProtection lock(m_mtx);
  // A null pRows asks for the number of entries. The lock is released between that call and the
  // one that fetches the rows, so the map may have changed and the second call's own result is the
  // count to use.
  if (!pRows) return static_cast<int>(m_mapUpdates.size());
  int iCopied = 0;
  for (const auto& entry : m_mapUpdates) {
    if (iCopied >= iCount) break;
    SSoftwareUpdateFileEntry& row = pRows[iCopied++];
    row.m_iApplicationType = entry.first.m_iApplicationType;
    row.m_iPlatformType = entry.first.m_iPlatformType;
    row.m_iVersion = entry.second.m_iVersion;
    row.m_wsFileName = entry.second.m_wsFileName;
    row.m_llFileSize = entry.second.m_llFileSize;
  }
  return iCopied;
}

bool CSoftwareUpdatesMap::IsEnabled() {
  CMutexProtection lock(m_mtx);
  return m_Config.m_bEnabled;
}

void CSoftwareUpdatesMap::SetEnabled(bool bEnabled) {
  CMutexProtection lock(m_mtx);
  m_Config.m_bEnabled = bEnabled;
}

void CSoftwareUpdatesMap::SetRootFolder(const std::wstring& wsFolder) {
  CMutexProtection lock(m_mtx);
  m_Config.m_wsRootFolder = wsFolder;
}

bool CSoftwareUpdatesMap::ConfigurationToXML(CEasyXMLNode& xnParent) {
  CMutexProtection lock(m_mtx);
  return m_Config.ToXML(xnParent);
}

bool CSoftwareUpdatesMap::ConfigurationFromXML(CEasyXMLNode& xnConfig) {
  CMutexProtection lock(m_mtx);
  return m_Config.FromXML(xnConfig);
}

std::wstring CSoftwareUpdatesMap::GetRootFolder() {
  CMutexProtection lock(m_mtx);
  return m_Config.m_wsRootFolder;
}

// Scans the root folder afresh under the lock, so a FindUpdate during the scan waits and never
// sees a half-built map. True means that a root is configured, not that the folder could be opened
// or that anything was found.
bool CSoftwareUpdatesMap::RebuildMap() {
  FUNC_STATE_ENTRY("SUM::Reb");
  CMutexProtection lock(m_mtx);
  m_mapUpdates.clear();
  if (m_Config.m_wsRootFolder.empty()) return false;
  // A unit path, where the pages write and delete the update files.
  std::wstring wsRoot = mu::UnitPath(m_Config.m_wsRootFolder);
  if (wsRoot.back() != L'/') wsRoot += L'/';
  // Loader images go first, and since an equal version does not replace an entry, a .ldr wins over
  // a .tgz of the same version for the same key.
  AddFiles_Unprotected(wsRoot, ".ldr");
  AddFiles_Unprotected(wsRoot, ".tgz");
  return true;
}

void CSoftwareUpdatesMap::AddFiles_Unprotected(const std::wstring& wsRoot, const char* szSuffix) {
  m_mtx.AssertHeld();
  const std::string sRoot = mu::WideStringToNarrow(wsRoot);
  std::unique_ptr<DIR, int (*)(DIR*)> pDir(opendir(sRoot.c_str()), &closedir);
  if (!pDir) return;
  while (const dirent* pEntry = readdir(pDir.get())) {
    const std::string sName = pEntry->d_name;
    if (!EndsWith(sName, szSuffix)) continue;
    const std::string sPath = sRoot + sName;
    struct stat st = {};
    // lstat looks at the entry itself, so links are skipped along with directories, whatever their
    // names end in.
    if (lstat(sPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::wstring wsName;
    (void)mu::ConvertString(sName.data(), static_cast<int>(sName.size()), wsName);
    upg::SUpdateIdentity identity;
    const bool bKnown = std::strcmp(szSuffix, ".ldr") == 0 ? IdentifyLoaderFile(sPath, identity)
                                                           : IdentifyPackageFile(wsRoot + wsName, identity);
    if (!bKnown) continue;
    // Reached only for an identified file, because the subscript creates the entry when the key is
    // new and would otherwise leave an empty one behind.
    SSoftwareUpdatesMapData& data = m_mapUpdates[SSoftwareUpdatesMapKey{identity.m_iApplicationType,
                                                                         identity.m_iPlatformType}];
    // An empty file name marks an entry just created. Otherwise the highest version stays:
    // 0x01020001 replaces 0x01020000, while an equal or older one is passed over.
    if (!data.m_wsFileName.empty() && data.m_iVersion >= identity.m_iVersion) continue;
    data.m_iVersion = identity.m_iVersion;
    data.m_wsFileName = wsName;
    data.m_llFileSize = static_cast<long long>(st.st_size);
  }
}
