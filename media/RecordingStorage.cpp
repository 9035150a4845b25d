// Recording storage preparation: mounts, the choice of the base directory
// and the recordings root.
#include "media/RecordingStorage.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/SystemActions.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "transport/HostAddressResolution.h"
#include "transport/SocketConnectionsProvider.h"

namespace mu {
// Finds or mounts a file system for local recordings and creates the recordings folder on it.
// InitRecorderDirectory drives one attempt: it reads the configuration, mounts a share or USB disk
// if one is named, and takes the first candidate base that the mount table lists and where the
// folder can be made. The share paths go through ResolveHost, which creates the resolver on first
// need, and then MountShare. A failed attempt returns false and can simply be repeated; the
// resolver and the mark of a mounted share are kept between attempts.
const char* const RECORDING_INTERNAL_BASES[4] = {"/media/mmcblk0p1", "/media/mmcblk0", "/media/sda1", "/big_part"};
// Appended directly to a base without a trailing slash, giving for example
// "/media/sda1/vrx/Recordings/".
const wchar_t* const RECORDINGS_FOLDER = L"/vrx/Recordings/";
}  // namespace mu

namespace {

const char* const REMOTE_MOUNT_POINT = "/mnt/rfs";
const char* const USB_DEVICE = "/dev/sda1";
const char* const USB_MOUNT_POINT = "/media/sda1";
// Both ports are used only when resolving the host; the mount source carries no port.
constexpr int NFS_PORT = 111;
constexpr int SMB_PORT = 445;

std::string Narrow(const std::wstring& ws) {
  std::string s;
  mu::ConvertString(ws.c_str(), static_cast<int>(ws.size()), s);
  return s;
}

std::wstring Wide(const std::string& s) {
  std::wstring ws;
  mu::ConvertString(s.c_str(), static_cast<int>(s.size()), ws);
  return ws;
}

void DefaultPause(int iMilliseconds) { mu::SleepMS(iMilliseconds); }

}  // namespace

namespace mu {
// Turns a backslash and three octal digits into one byte: "\040" is 0*64 + 4*8 + 0 = 32, a space.
// The first digit may be at most 3, so the largest value, "\377", is 255 and fits a byte. Anything
// else, such as a backslash too close to the end, is copied as it stands.
std::string UnescapeMountField(const std::string& sField) {
  std::string sOut;
  for (size_t i = 0; i < sField.size(); ++i) {
    if (sField[i] == '\\' && i + 3 < sField.size() && sField[i + 1] >= '0' && sField[i + 1] <= '3' &&
        sField[i + 2] >= '0' && sField[i + 2] <= '7' && sField[i + 3] >= '0' && sField[i + 3] <= '7') {
      sOut += static_cast<char>((sField[i + 1] - '0') * 64 + (sField[i + 2] - '0') * 8 + (sField[i + 3] - '0'));
      // Together with the loop's own step this passes all four characters, so a backslash decoded
      // from "\134" is not taken as the start of another escape.
      i += 3;
    } else {
      sOut += sField[i];
    }
  }
  return sOut;
}
}  // namespace mu

CRecordingStoragePreparation::CRecordingStoragePreparation() = default;

CRecordingStoragePreparation::~CRecordingStoragePreparation() {
  if (m_pResolver) m_pResolver->Disconnect();
}

unsigned long CRecordingStoragePreparation::MountFlags() { return MS_NOSUID | MS_NODEV | MS_NOEXEC; }

// Compares whole paths, so a folder below a mount point does not count as one. Trailing slashes
// are cut first ("/media/sda1/" matches "/media/sda1"), but "/" itself is kept. If the table
// cannot be opened, no line is read and the answer is false.
bool CRecordingStoragePreparation::IsMountPoint(const std::string& sPath) {
  std::string sWanted = sPath;
  while (sWanted.size() > 1 && sWanted.back() == '/') sWanted.pop_back();
  std::ifstream in(mu::UnitPath(std::string("/proc/mounts")));
  std::string sLine;
  while (std::getline(in, sLine)) {
    // Splitting at white space works because spaces inside a path are still escaped here; the
    // target is unescaped only after the split.
    std::istringstream fields(sLine);
    std::string sSource, sTarget;
    if (!(fields >> sSource >> sTarget)) continue;
    if (mu::UnescapeMountField(sTarget) == sWanted) return true;
  }
  return false;
}

bool CRecordingStoragePreparation::BuildSmbOptions(const std::wstring& wsUser,
                                                   const std::wstring& wsPassword,
                                                   std::string& sOptions) {
  auto escape = [](const std::wstring& ws, std::string& sOut) {
    for (wchar_t wc : ws) {
      // Refuses the control ranges 0x00-0x1F and 0x80-0x9F as well as 0x7F, before anything of the
      // value is converted.
      if (wc < 0x20 || wc == 0x7F || (wc >= 0x80 && wc < 0xA0)) return false;
    }
    for (char c : Narrow(ws)) {
      sOut += c;
      // User "a,b" with password "c" gives "user=a,,b,password=c". Working on UTF-8 bytes is
      // enough, since a comma byte never occurs inside a longer character.
      if (c == ',') sOut += ',';
    }
    return true;
  };
  std::string sText = "user=";
  if (!escape(wsUser, sText)) return false;
  sText += ",password=";
  if (!escape(wsPassword, sText)) return false;
  // The caller's string is replaced only once both values have passed; after a refusal it keeps
  // its old content.
  sOptions.swap(sText);
  return true;
}

// The new resolver is stored in m_pResolver only at the end, so a missing provider or interface
// list leaves the member empty and the next call tries again.
bool CRecordingStoragePreparation::CreateHostAddressResolutionObject() {
  FUNC_STATE_ENTRY("RMQ::CHARO");
  if (m_pResolver) return true;
  INetworkConnectionsProvider* pProvider =
      m_pProvider ? m_pProvider : GetSocketNetworkConnectionsProvider();
  if (pProvider == nullptr) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Missing socket network connections provider.");
    return false;
  }
  INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
  if (pInterfaces == nullptr) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Missing network interfaces.");
    return false;
  }
  CStickyPtr<CHostAddressResolution> pResolver(new AutoDeleteThreadObjectImpl<CHostAddressResolution>());
  pResolver->SetServiceType(CHostAddressResolution::ServiceTcp);
  pResolver->SetProvider(pProvider);
  bool bFound = false;
  for (const SInterfaceAddressRow& row : pInterfaces->GetAddressRows()) {
    // The first Ethernet or WiFi row in the provider's order supplies the interface name and local
    // address; other types are passed over.
    if (row.m_eType != NIT_Ethernet && row.m_eType != NIT_WiFi) continue;
    pResolver->SetInterfaceName(row.m_wsName.c_str());
    pResolver->SetLocalAddress(row.m_sAddress.c_str());
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status,
                    "Found local interface name=\"%ls\" address=\"%s\"", row.m_wsName.c_str(),
                    row.m_sAddress.c_str());
    bFound = true;
    break;
  }
  if (!bFound)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Missing local network interface.");
  m_pResolver = std::move(pResolver);
  return true;
}

bool CRecordingStoragePreparation::ResolveHost(const std::string& sHost, int iPort,
                                               std::string& sAddress) {
  if (CreateHostAddressResolutionObject() && m_pResolver->Resolve(sHost.c_str(), iPort, nullptr, nullptr)) {
    sAddress = m_pResolver->GetResolvedAddressText();
    return true;
  }
  return false;
}

// Tries the same mount until it succeeds or MOUNT_ATTEMPTS is reached. The pause follows each
// failure, including the last, so five failures take at least 5 s of pauses on the calling thread.
// szFailure is used as a format string and must take an int and then a string.
bool CRecordingStoragePreparation::MountShare(const std::string& sSource, const char* szType,
                                              const std::string& sOptions, const char* szFailure,
                                              const char* szExhausted, const char* szSuccess) {
  const std::string sTarget = mu::UnitPath(std::string(REMOTE_MOUNT_POINT));
  for (int iAttempt = 0; iAttempt < MOUNT_ATTEMPTS; ++iAttempt) {
    const int iError = mu::SystemActions().Mount(sSource, sTarget, szType, MountFlags(), sOptions);
    if (iError == 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "%s", szSuccess);
      return true;
    }
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, szFailure, iError, strerror(iError));
    (m_pfnPause ? m_pfnPause : DefaultPause)(MOUNT_PAUSE_MS);
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", szExhausted);
  return false;
}

bool CRecordingStoragePreparation::MountUSBStorage() {
  const std::string sDevice = mu::UnitPath(std::string(USB_DEVICE));
  struct stat st;
  // Without a device node there is nothing to mount, and returning here keeps a missing disk from
  // logging two mount warnings.
  if (stat(sDevice.c_str(), &st) != 0) return false;
  const std::string sTarget = mu::UnitPath(std::string(USB_MOUNT_POINT));
  // The file system type is not known beforehand, so each is tried once, without a pause between
  // them.
  for (const char* szType : {"vfat", "ext4"}) {
    const int iError = mu::SystemActions().Mount(sDevice, sTarget, szType, MountFlags(), "");
    if (iError == 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status,
                      "USB Storage Mount Success! File system: %s", szType);
      return true;
    }
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "USB Storage Mount failure (%s). Error = (%d) %s", szType, iError,
                    strerror(iError));
  }
  return false;
}

bool CRecordingStoragePreparation::InitNFS(const SRecordingRemoteFileSystem& rfs) {
  FUNC_STATE_ENTRY("RMQ::InitNFS");
  const size_t nColon = rfs.m_wsAddress.find(L':');
  if (nColon == std::wstring::npos) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in %s: NFS address needs to be volume:dir (address=%ls)",
                    "bool CRecordingStoragePreparation::InitNFS(const SRecordingRemoteFileSystem&)",
                    rfs.m_wsAddress.c_str());
    return false;
  }
  const std::string sHost = Narrow(rfs.m_wsAddress.substr(0, nColon));
  std::string sAddress;
  if (!ResolveHost(sHost, NFS_PORT, sAddress)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in %s: Could not resolve host address \"%s\"",
                    "bool CRecordingStoragePreparation::InitNFS(const SRecordingRemoteFileSystem&)",
                    sHost.c_str());
    return false;
  }
  // Only the host name is replaced. The rest starts at the colon, so "nas:/video" becomes the
  // resolved address followed by ":/video".
  const std::string sSource = sAddress + Narrow(rfs.m_wsAddress.substr(nColon));
  return MountShare(sSource, "nfs", "", "NFS Mount failure: (%d) %s", "NFS mount retries exhausted.",
                    "NFS Mount Success!");
}

bool CRecordingStoragePreparation::InitSMB(const SRecordingRemoteFileSystem& rfs) {
  FUNC_STATE_ENTRY("RMQ::InitSMB");
  const std::wstring& wsAddress = rfs.m_wsAddress;
  // Any number of leading slashes or backslashes is skipped. In "\\nas\rec" the host starts at
  // index 2 and the folder at index 5, which leaves "nas" as the host.
  const size_t nHost = wsAddress.find_first_not_of(L"\\/");
  if (nHost == std::wstring::npos) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Missing host in SMB address: %ls",
                    wsAddress.c_str());
    return false;
  }
  const size_t nFolder = wsAddress.find_first_of(L"\\/", nHost);
  if (nFolder == std::wstring::npos) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Missing folder path in SMB address: %ls", wsAddress.c_str());
    return false;
  }
  const std::string sHost = Narrow(wsAddress.substr(nHost, nFolder - nHost));
  std::string sAddress;
  if (!ResolveHost(sHost, SMB_PORT, sAddress)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Could not resolve host address \"%s\"",
                    sHost.c_str());
    return false;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Resolved SMB address: %s",
                  sAddress.c_str());
  // The folder part still begins with its own separator, so none is added after the address.
  const std::string sSource = "//" + sAddress + Narrow(wsAddress.substr(nFolder));
  std::string sOptions;
  if (!BuildSmbOptions(rfs.m_wsUserName, rfs.m_wsPassword, sOptions)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "SMB user name or password holds a control character");
    return false;
  }
  // The length is taken after escaping, in bytes, so doubled commas and multi-byte characters
  // count in full. The fixed text "user=" and ",password=" takes 15 bytes, which leaves at most 84
  // for both values together. The log names only the limit, not the text.
  if (sOptions.size() >= static_cast<size_t>(MAX_SMB_OPTIONS)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "SMB parameters string too long (>%d)",
                    static_cast<int>(MAX_SMB_OPTIONS));
    return false;
  }
  return MountShare(sSource, "cifs", sOptions, "CIFS Mount failure. Error = (%d) %s",
                    "CIFS mount retries exhausted.", "CIFS (SMB) Mount Success!");
}

bool CRecordingStoragePreparation::InitRecorderDirectory(IMediaWriterHub* pHub,
                                                         IMediaWriterDevice* pDevice) {
  FUNC_STATE_ENTRY("RMQ::IRD");
  IRecordingStorageConfiguration* pConfig = pHub ? pHub->GetLocalRecorderConfigPtr() : nullptr;
  // No hub or no configuration counts as a failed attempt, which the queue's job answers with a
  // retry.
  if (pConfig == nullptr) return false;
  const SRecordingRemoteFileSystem rfs = pConfig->GetRemoteFileSystem();
  std::vector<const char*> vBases;
  if (m_bRemoteShareMounted) {
    // Mounted by an earlier attempt: its directory is tried again.
    vBases.push_back(REMOTE_MOUNT_POINT);
  } else {
    switch (rfs.m_eType) {
      case RST_NFS:
      case RST_SMB:
        // A configured share that cannot be mounted ends the attempt; recordings do not fall back
        // to internal storage.
        if (!(rfs.m_eType == RST_NFS ? InitNFS(rfs) : InitSMB(rfs))) return false;
        // Set before the folder is tried, so that if creating it fails, the next attempt does not
        // mount the share a second time on the same point.
        m_bRemoteShareMounted = true;
        vBases.push_back(REMOTE_MOUNT_POINT);
        break;
      case RST_USB:
        MountUSBStorage();  // an earlier mount may still be there
        vBases.push_back(USB_MOUNT_POINT);
        break;
      default:
        for (const char* szBase : mu::RECORDING_INTERNAL_BASES) vBases.push_back(szBase);
        break;
    }
  }
  for (const char* szBase : vBases) {
    const std::string sMountPoint = mu::UnitPath(std::string(szBase));
    // A folder of the root file system is not storage, even where the
    // directory could be made.
    if (!IsMountPoint(sMountPoint)) continue;
    const std::wstring wsFixed = Wide(szBase) + mu::RECORDINGS_FOLDER;
    // Two forms of the path are kept: the configuration and the log get the plain one, while
    // creating the folder and the exception files use the one mapped onto the unit root.
    const std::wstring wsFull = mu::UnitPath(wsFixed);
    if (!mu::CreateDirectoriesPath(wsFull.c_str())) continue;
    // The root directory is stored before the device is told of the change, so a handler that
    // reads the configuration finds the new path.
    pConfig->SetRecordingRootDirectory(wsFixed);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Setting recording directory: %ls",
                    wsFixed.c_str());
    if (pDevice) pDevice->HandleLocalRecordingConfigChange();
    m_bHasRecordableStorage.store(true);
    if (pDevice) pDevice->SetRecordableStorageExistence(true);
    SetRootExceptionFilesFolder(wsFull.c_str());
    return true;
  }
  return false;
}
