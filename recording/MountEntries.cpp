// The kernel's mount table as the storage pages read it (see MountEntries.h).
#include "recording/MountEntries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "media/RecordingStorage.h"

namespace {

// The device name without its device folder ("/dev/", or that folder under
// the unit root); texts no longer than the folder stay whole.
std::string WithoutDeviceFolder(const std::string& sDevice) {
  // Both folders are tried, the unit's own first, and at most one is taken off. "/dev/sda1"
  // becomes "sda1", while a bare "/dev/" stays whole because the size must be strictly greater.
  static const std::string s_sDev = "/dev/";
  const std::string sUnitDev = mu::UnitPath(s_sDev);
  for (const std::string* pFolder : {&sUnitDev, &s_sDev}) {
    if (sDevice.size() > pFolder->size() && sDevice.compare(0, pFolder->size(), *pFolder) == 0)
      return sDevice.substr(pFolder->size());
  }
  return sDevice;
}

}  // namespace

void CMountEntriesVector::FromFile() {
  FUNC_STATE_ENTRY("MEV::FF");
  // Cleared before the open, so that a failure leaves no entries of an earlier read behind.
  m_vEntries.clear();
  const std::string sPath = mu::UnitPath(std::string("/proc/mounts"));
  const int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to open /proc/mounts: %d %s", iError,
                    strerror(iError));
    return;
  }
  // A read of the kernel's table may come back short before its end: it is
  // read until a read gives nothing.
  std::string sText;
  char achBlock[1000];
  for (;;) {
    const ssize_t n = read(fd, achBlock, sizeof(achBlock));
    if (n < 0 && errno == EINTR) continue;
    // The end of the table and a read error both end the loop here; what has been read so far is
    // still parsed.
    if (n <= 0) break;
    sText.append(achBlock, static_cast<size_t>(n));
    if (sText.size() >= static_cast<size_t>(MAX_TABLE_SIZE)) {
      sText.resize(MAX_TABLE_SIZE);
      break;
    }
  }
  close(fd);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Read /proc/mounts file size=%d",
                  static_cast<int>(sText.size()));
  FromText(sText.data(), static_cast<int>(sText.size()));
}

void CMountEntriesVector::FromText(const char* pText, int iLength) {
  m_vEntries.clear();
  if (!pText || iLength <= 0) return;
  const std::string sText(pText, static_cast<size_t>(iLength));
  size_t uStart = 0;
  while (uStart < sText.size()) {
    size_t uEnd = sText.find('\n', uStart);
    if (uEnd == std::string::npos) uEnd = sText.size();
    const std::string sLine = sText.substr(uStart, uEnd - uStart);
    uStart = uEnd + 1;
    // The positions of the first four blanks. In "/dev/sda1 /media/usb vfat rw,noatime 0 0" they
    // are 9, 20, 25 and 36, so the options are the 10 characters from 26 on.
    size_t aSpaces[4];
    int iFound = 0;
    for (size_t u = 0; u < sLine.size() && iFound < 4; ++u)
      if (sLine[u] == ' ') aSpaces[iFound++] = u;
    if (iFound < 4) continue;
    SMountEntry entry;
    // Undone only after the line has been split: an escaped blank inside a name would otherwise
    // count as a field separator.
    entry.m_sDevice = mu::UnescapeMountField(sLine.substr(0, aSpaces[0]));
    entry.m_sMountPoint = mu::UnescapeMountField(sLine.substr(aSpaces[0] + 1, aSpaces[1] - aSpaces[0] - 1));
    entry.m_sFileSystemType = sLine.substr(aSpaces[1] + 1, aSpaces[2] - aSpaces[1] - 1);
    const std::string sOptions = sLine.substr(aSpaces[2] + 1, aSpaces[3] - aSpaces[2] - 1);
    entry.m_bReadOnly = sOptions.size() > 1 && sOptions[1] == 'o';
    m_vEntries.push_back(std::move(entry));
  }
}

// The result points into m_vEntries, so it holds only until the next FromFile or FromText, which
// clear the list.
const SMountEntry* CMountEntriesVector::FindByDevice(const std::string& sDevice) const {
  const std::string sName = WithoutDeviceFolder(sDevice);
  for (const SMountEntry& entry : m_vEntries)
    if (WithoutDeviceFolder(entry.m_sDevice) == sName) return &entry;
  return nullptr;
}
