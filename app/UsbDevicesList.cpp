/*
 * Builds the list of attached USB devices and answers lookups from it. Update takes the first
 * usbfs devices file that opens; failing that, it walks the sysfs folder, reads each device's id
 * files and passes the entries to SetEntries, which sorts and cuts them and writes the text. The
 * two sources fill different fields: the file gives bus, device number and interface class, sysfs
 * gives names and tty nodes. Update holds m_mxList for the whole refresh, and ReadDevicesFile and
 * SetEntries rely on that, as they take no lock themselves.
 */
#include "app/UsbDevicesList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

constexpr const char* kUSBDevicesFolder = "/sys/bus/usb/devices";
// The usbfs devices file, where older kernels and debugfs keep it.
constexpr const char* kUSBDevicesFiles[] = {"/proc/bus/usb/devices", "/sys/kernel/debug/usb/devices"};
// An id file holds "xxxx\n"; anything longer is not an id.
constexpr size_t kMaxIdFileBytes = 16;

bool IsFolder(const std::string& sPath) {
  // stat follows symbolic links, which matters because the entries of the sysfs devices folder are
  // links; lstat would not report them as folders.
  struct stat st {};
  return ::stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder, without "." and ".."; false when it does not open.
bool ListFolder(const std::string& sPath, std::vector<std::string>& vNames) {
  DIR* pDir = ::opendir(sPath.c_str());
  if (!pDir) return false;
  while (const struct dirent* pEntry = ::readdir(pDir)) {
    const std::string sName = pEntry->d_name;
    if (sName != "." && sName != "..") vNames.push_back(sName);
  }
  ::closedir(pDir);
  return true;
}

// The first bytes of a small file; false when it cannot be read or holds
// more than an id would.
bool ReadSmallFile(const std::string& sPath, std::string& sText) {
  const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than an id file may hold, so that a longer file shows: "1a2b\n" reads as 5 bytes
  // and passes, a read of 17 is refused.
  char acBuffer[kMaxIdFileBytes + 1];
  const ssize_t n = ::read(fd, acBuffer, sizeof(acBuffer));
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) > kMaxIdFileBytes) return false;
  sText.assign(acBuffer, static_cast<size_t>(n));
  return true;
}

// The bare name "tty" has only three characters and is no node; FindTTYNodes counts on that to
// look inside the folder of that name.
bool IsTTYNodeName(const std::string& sName) { return sName.size() > 3 && sName.compare(0, 3, "tty") == 0; }

// The tty nodes below the device's interface folders ("<name>:<config>.<if>"):
// "ttyUSB0" directly in the interface, or "tty/ttyACM0".
std::vector<std::string> FindTTYNodes(const std::string& sDevicePath, const std::string& sDeviceName) {
  std::vector<std::string> vNodes;
  std::vector<std::string> vChildren;
  if (!ListFolder(sDevicePath, vChildren)) return vNodes;
  for (const std::string& sChild : vChildren) {
    // The colon is part of the match: for the device "1-1", "1-1:1.0" is an interface of its own,
    // but "1-1.2" is another device.
    if (sChild.compare(0, sDeviceName.size() + 1, sDeviceName + ":") != 0) continue;
    const std::string sInterface = sDevicePath + "/" + sChild;
    std::vector<std::string> vItems;
    if (!ListFolder(sInterface, vItems)) continue;
    for (const std::string& sItem : vItems) {
      if (IsTTYNodeName(sItem)) {
        vNodes.push_back(sItem);
      } else if (sItem == "tty") {
        std::vector<std::string> vClass;
        if (ListFolder(sInterface + "/tty", vClass))
          for (const std::string& sNode : vClass)
            if (IsTTYNodeName(sNode)) vNodes.push_back(sNode);
      }
    }
  }
  // Sorting also brings equal names together, which std::unique needs in order to drop the
  // repeats.
  std::sort(vNodes.begin(), vNodes.end(), &CUSBDevicesList::NaturalLess);
  vNodes.erase(std::unique(vNodes.begin(), vNodes.end()), vNodes.end());
  return vNodes;
}

// Printable for the list's text: sysfs names are plain, but a name is outside text.
std::string PrintableName(const std::string& sName) {
  std::string s = sName;
  // A newline is replaced too, so a name cannot break the text's one line per device.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return s;
}

// The value of the fixed-width field after szKey in the line, iDigits
// digits of the base (-1 when the key is missing or a digit is not one).
int FixedField(const std::string& sLine, const char* szKey, int iDigits, int iBase) {
  const size_t n = sLine.find(szKey);
  if (n == std::string::npos) return -1;
  size_t i = n + strlen(szKey);
  if (sLine.size() < i + static_cast<size_t>(iDigits)) return -1;
  int iValue = 0;
  for (int k = 0; k < iDigits; ++k, ++i) {
    const unsigned char c = static_cast<unsigned char>(sLine[i]);
    // The base test keeps letters out of decimal fields. In base 16 "1a2b" runs through 1, 26, 418
    // and 6699.
    const int iDigit = std::isdigit(c) ? c - '0' : (iBase == 16 && std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : -1);
    if (iDigit < 0) return -1;
    iValue = iValue * iBase + iDigit;
  }
  return iValue;
}

// The decimal number after szKey and any blanks (at most three digits);
// -1 when there is none.
int DecimalField(const std::string& sLine, const char* szKey) {
  const size_t n = sLine.find(szKey);
  if (n == std::string::npos) return -1;
  size_t i = n + strlen(szKey);
  while (i < sLine.size() && sLine[i] == ' ') ++i;
  int iValue = 0;
  int iDigits = 0;
  // The limit of three digits keeps the value below 1000, so it cannot overflow: "Dev#=  4" gives
  // 4, and "Dev#=1234" would give 123.
  while (i < sLine.size() && std::isdigit(static_cast<unsigned char>(sLine[i])) && iDigits < 3) {
    iValue = iValue * 10 + (sLine[i] - '0');
    ++i;
    ++iDigits;
  }
  return iDigits > 0 ? iValue : -1;
}

}  // namespace

// Gathers the lines of one device into current until an empty line closes it. An entry is kept
// only once bComplete is set, by a line with both ids or by one with a nonzero interface class; a
// bus line alone is not enough.
std::vector<SUSBDeviceEntry> CUSBDevicesList::ParseDevicesFile(const char* pText, size_t uLength) {
  std::vector<SUSBDeviceEntry> vEntries;
  if (!pText) return vEntries;
  SUSBDeviceEntry current;
  bool bComplete = false;
  size_t uAt = 0;
  // uAt is at most uLength, so the subtraction cannot wrap. A rest of four bytes or fewer is left
  // unread; when that is the last device's closing empty line, the step after the loop stores the
  // device instead.
  while (uLength - uAt > 4) {
    const void* pEnd = memchr(pText + uAt, '\n', uLength - uAt);
    // A last line without its newline is ignored, so text cut off at the size limit does not yield
    // half a line's values.
    if (!pEnd) break;
    const size_t uEnd = static_cast<size_t>(static_cast<const char*>(pEnd) - pText);
    const std::string sLine(pText + uAt, uEnd - uAt);
    uAt = uEnd + 1;
    if (sLine.empty()) {
      if (bComplete && vEntries.size() < kMaxDevices) vEntries.push_back(current);
      current = SUSBDeviceEntry();
      bComplete = false;
      continue;
    }
    if (sLine.size() <= 4) continue;
    if (sLine.compare(0, 4, "T:  ") == 0) {
      const int iBus = FixedField(sLine, "Bus=", 2, 10);
      const int iDevice = DecimalField(sLine, "Dev#=");
      // Both numbers are taken or neither, so an entry does not pair a new bus with an old device
      // number.
      if (iBus >= 0 && iDevice >= 0) {
        current.m_iBus = iBus;
        current.m_iDevice = iDevice;
      }
    } else if (sLine.compare(0, 4, "P:  ") == 0) {
      const int iVendor = FixedField(sLine, "Vendor=", 4, 16);
      const int iProduct = FixedField(sLine, "ProdID=", 4, 16);
      if (iVendor >= 0 && iProduct >= 0) {
        current.m_usVendor = static_cast<unsigned short>(iVendor);
        current.m_usProduct = static_cast<unsigned short>(iProduct);
        bComplete = true;
      }
    } else if (sLine.compare(0, 2, "I:") == 0) {
      const int iClass = FixedField(sLine, "Cls=", 2, 16);
      // Class 0 is passed over just like a missing field (-1). A later interface line overwrites
      // an earlier one, so the entry ends with the last nonzero class.
      if (iClass > 0) {
        current.m_iClass = iClass;
        bComplete = true;
      }
    }
  }
  if (bComplete && vEntries.size() < kMaxDevices) vEntries.push_back(current);
  return vEntries;
}

CUSBDevicesList::CUSBDevicesList(const CUSBDevicesList& other) {
  // Only the source needs locking: no other thread can know the object under construction yet.
  CMutexProtection lock(other.m_mxList);
  m_vEntries = other.m_vEntries;
  m_sText = other.m_sText;
}

CUSBDevicesList& CUSBDevicesList::operator=(const CUSBDevicesList& other) {
  if (this == &other) return *this;
  std::vector<SUSBDeviceEntry> vEntries;
  std::string sText;
  {
    // The source is copied out under its own lock and stored under this list's lock afterwards.
    // The two are not held together, so a = b and b = a on two threads cannot block each other.
    CMutexProtection lock(other.m_mxList);
    vEntries = other.m_vEntries;
    sText = other.m_sText;
  }
  CMutexProtection lock(m_mxList);
  m_vEntries = std::move(vEntries);
  m_sText = std::move(sText);
  return *this;
}

bool CUSBDevicesList::ReadDevicesFile(const std::string& sPath) {
  const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  // The old list stays as it was when the file does not open, and Update goes on to the next
  // source. A file that opens counts as read even if it holds no device.
  if (fd < 0) return false;
  std::string sText;
  char acStep[4096];
  while (sText.size() < kMaxDevicesFileBytes) {
    // The last step shrinks to the room left, so the text stops exactly at the limit.
    const size_t uRoom = std::min(sizeof(acStep), kMaxDevicesFileBytes - sText.size());
    const ssize_t n = ::read(fd, acStep, uRoom);
    if (n <= 0) break;
    sText.append(acStep, static_cast<size_t>(n));
    // The kernel hands the file out a device at a time: a short read is
    // no end, only a read of nothing is.
  }
  ::close(fd);
  m_vEntries = ParseDevicesFile(sText.data(), sText.size());
  // Here the text is the file's own content, not the lines SetEntries writes, and the entries stay
  // in the file's order.
  m_sText = std::move(sText);
  return true;
}

bool CUSBDevicesList::ParseUSBIdText(const char* pText, size_t uLength, unsigned short& usValue) {
  if (!pText) return false;
  if (uLength > 0 && pText[uLength - 1] == '\n') --uLength;
  // One to four digits must remain after the newline: "1a2b\n" gives 0x1a2b, while "\n" and
  // "12345" are refused and leave usValue alone. Four hex digits always fit an unsigned short.
  if (uLength == 0 || uLength > 4) return false;
  unsigned int uValue = 0;
  for (size_t i = 0; i < uLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(pText[i]);
    if (!std::isxdigit(c)) return false;
    uValue = uValue * 16 + static_cast<unsigned int>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  usValue = static_cast<unsigned short>(uValue);
  return true;
}

// Orders names the way people number them: "ttyUSB2" comes before "ttyUSB10", where a plain
// comparison would put '1' before '2'.
bool CUSBDevicesList::NaturalLess(const std::string& sFirst, const std::string& sSecond) {
  size_t i = 0;
  size_t j = 0;
  while (i < sFirst.size() && j < sSecond.size()) {
    const unsigned char a = static_cast<unsigned char>(sFirst[i]);
    const unsigned char b = static_cast<unsigned char>(sSecond[j]);
    if (std::isdigit(a) && std::isdigit(b)) {
      // Compare the digit runs as numbers: skip leading zeros, then the
      // longer run is larger, then digit by digit.
      size_t iEnd = i;
      size_t jEnd = j;
      while (iEnd < sFirst.size() && std::isdigit(static_cast<unsigned char>(sFirst[iEnd]))) ++iEnd;
      while (jEnd < sSecond.size() && std::isdigit(static_cast<unsigned char>(sSecond[jEnd]))) ++jEnd;
      // The skip over zeros stops at the last digit, so "000" is compared as "0" and not as an
      // empty run.
      size_t iStart = i;
      size_t jStart = j;
      while (iStart + 1 < iEnd && sFirst[iStart] == '0') ++iStart;
      while (jStart + 1 < jEnd && sSecond[jStart] == '0') ++jStart;
      // Comparing lengths and then digits avoids converting to a number, so a run of any length
      // cannot overflow.
      if (iEnd - iStart != jEnd - jStart) return iEnd - iStart < jEnd - jStart;
      const int iCompare = sFirst.compare(iStart, iEnd - iStart, sSecond, jStart, jEnd - jStart);
      if (iCompare != 0) return iCompare < 0;
      // Equal numbers: fewer leading zeros first, so the order stays strict.
      if (iEnd - i != jEnd - j) return iEnd - i < jEnd - j;
      i = iEnd;
      j = jEnd;
      continue;
    }
    if (a != b) return a < b;
    ++i;
    ++j;
  }
  // One name has ended, or both: the one with less left comes first, "1-1" before "1-1.2". Equal
  // names give false, as std::sort requires.
  return sFirst.size() - i < sSecond.size() - j;
}

bool CUSBDevicesList::Update() {
  FUNC_STATE_ENTRY("USBDL::Upd");
  CMutexProtection lock(m_mxList);
  for (const char* szFile : kUSBDevicesFiles)
    if (ReadDevicesFile(mu::UnitPath(std::string(szFile)))) return true;
  const std::string sFolder = mu::UnitPath(std::string(kUSBDevicesFolder));
  std::vector<std::string> vNames;
  if (!ListFolder(sFolder, vNames)) {
    // The list is emptied rather than left with devices from an earlier refresh.
    SetEntries({});
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Cannot read the USB devices folder %s.",
                    sFolder.c_str());
    return false;
  }
  std::vector<SUSBDeviceEntry> vEntries;
  for (const std::string& sName : vNames) {
    // Interface folders ("1-1:1.0") and anything without ids are no devices.
    if (sName.find(':') != std::string::npos) continue;
    const std::string sPath = sFolder + "/" + sName;
    if (!IsFolder(sPath)) continue;
    std::string sVendor;
    std::string sProduct;
    // A device can be unplugged between the listing and this read, so a failure here only skips
    // the folder; ids that can be read but not parsed are logged below.
    if (!ReadSmallFile(sPath + "/idVendor", sVendor) || !ReadSmallFile(sPath + "/idProduct", sProduct)) continue;
    SUSBDeviceEntry entry;
    entry.m_sName = sName;
    if (!ParseUSBIdText(sVendor.data(), sVendor.size(), entry.m_usVendor) ||
        !ParseUSBIdText(sProduct.data(), sProduct.size(), entry.m_usProduct)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "USB device %s has unreadable ids; left out.",
                      PrintableName(sName).c_str());
      continue;
    }
    entry.m_vTTYNodes = FindTTYNodes(sPath, sName);
    vEntries.push_back(std::move(entry));
  }
  SetEntries(std::move(vEntries));
  return true;
}

void CUSBDevicesList::SetEntries(std::vector<SUSBDeviceEntry> vEntries) {
  std::sort(vEntries.begin(), vEntries.end(),
            [](const SUSBDeviceEntry& a, const SUSBDeviceEntry& b) { return NaturalLess(a.m_sName, b.m_sName); });
  // Cut after the sort, so the devices kept are the first by name and not by the folder's
  // arbitrary order.
  if (vEntries.size() > kMaxDevices) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "USB devices list cut to its first %d devices.",
                    static_cast<int>(kMaxDevices));
    vEntries.resize(kMaxDevices);
  }
  m_sText.clear();
  for (SUSBDeviceEntry& entry : vEntries) {
    // The nodes are cut before the text is written, so that the text and the entry name the same
    // ones.
    if (entry.m_vTTYNodes.size() > kMaxTTYNodes) entry.m_vTTYNodes.resize(kMaxTTYNodes);
    // The longest result, such as " 1a2b:00ff", is 10 characters and a terminator, as each id has
    // at most four hex digits.
    char szIds[16];
    std::snprintf(szIds, sizeof(szIds), " %04x:%04x", entry.m_usVendor, entry.m_usProduct);
    m_sText += PrintableName(entry.m_sName);
    m_sText += szIds;
    for (const std::string& sNode : entry.m_vTTYNodes) m_sText += " " + PrintableName(sNode);
    m_sText += "\n";
  }
  m_vEntries = std::move(vEntries);
}

bool CUSBDevicesList::Find(unsigned short usVendor, unsigned short usProduct, SUSBDeviceEntry* pEntry) const {
  FUNC_STATE_ENTRY("USBDL::Fnd");
  CMutexProtection lock(m_mxList);
  for (const SUSBDeviceEntry& entry : m_vEntries) {
    // With two devices of the same ids the first in the list is found.
    if (entry.m_usVendor != usVendor || entry.m_usProduct != usProduct) continue;
    // Copied while the lock is held, so the caller's entry stays valid through a later Update. A
    // null pEntry only asks whether the device is there.
    if (pEntry) *pEntry = entry;
    return true;
  }
  return false;
}

bool CUSBDevicesList::FindInterfaceClass(int iClass, SUSBDeviceEntry* pEntry) const {
  FUNC_STATE_ENTRY("USBDL::FndIC");
  CMutexProtection lock(m_mxList);
  for (const SUSBDeviceEntry& entry : m_vEntries) {
    // Only ParseDevicesFile sets the class; entries built from sysfs keep its default value.
    if (entry.m_iClass != iClass) continue;
    if (pEntry) *pEntry = entry;
    return true;
  }
  return false;
}

int CUSBDevicesList::GetBuffer(std::string& sText) const {
  sText = m_sText;
  return static_cast<int>(sText.size());
}
