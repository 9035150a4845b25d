// CRecordingStoragePreparation: makes sure a recording directory exists
// before anything is recorded locally. It mounts the storage the local
// recorder configuration names (a USB disk, an NFS or a CIFS share) or picks
// internal storage, creates "vrx/Recordings/" under the first base directory
// where a file system is mounted, and makes that the recordings root.
//
// Mounts go through the machine-actions seam with MS_NOSUID, MS_NODEV and
// MS_NOEXEC. The CIFS options are built from the user name and password with
// their commas doubled (the kernel's escape) and control characters refused,
// so a setting can never add an option; options are never logged.
//
// Used by the local media queue on the "Local Media Recording" thread only;
// no lock of its own.
#pragma once

#include <atomic>
#include <string>

#include "core/Sticky.h"
#include "core/TransportInterfaces.h"
#include "media/MediaWriterInterfaces.h"

class CHostAddressResolution;

namespace mu {
// The board's internal storage folders, in the order they are tried, and the
// recordings folder made under the one chosen.
extern const char* const RECORDING_INTERNAL_BASES[4];
extern const wchar_t* const RECORDINGS_FOLDER;
// A mount table field with the kernel's octal escapes ("\040") undone.
std::string UnescapeMountField(const std::string& sField);
}  // namespace mu

class CRecordingStoragePreparation {
 public:
  // The pause between two mount attempts of a share, in milliseconds.
  typedef void (*PFN_MOUNT_PAUSE)(int iMilliseconds);
  enum {
    MOUNT_ATTEMPTS = 5,
    MOUNT_PAUSE_MS = 1000,
    MAX_SMB_OPTIONS = 100,  // characters of the CIFS options text, exclusive
  };

  CRecordingStoragePreparation();
  ~CRecordingStoragePreparation();
  CRecordingStoragePreparation(const CRecordingStoragePreparation&) = delete;
  CRecordingStoragePreparation& operator=(const CRecordingStoragePreparation&) = delete;

  // Set before the first attempt: the connections provider the resolver
  // uses (null: the process-wide socket provider) and the pause between
  // mount attempts (null: a real sleep).
  void SetNetworkProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
  void SetMountPause(PFN_MOUNT_PAUSE pfnPause) { m_pfnPause = pfnPause; }

  // One attempt; true when a recording directory was set.
  bool InitRecorderDirectory(IMediaWriterHub* pHub, IMediaWriterDevice* pDevice);
  // One mount each; true on success.
  bool MountUSBStorage();
  bool InitNFS(const SRecordingRemoteFileSystem& rfs);
  bool InitSMB(const SRecordingRemoteFileSystem& rfs);
  // Creates the resolver once; true when one exists afterwards.
  bool CreateHostAddressResolutionObject();

  bool HasRecordableStorage() const { return m_bHasRecordableStorage.load(); }
  bool IsRemoteShareMounted() const { return m_bRemoteShareMounted; }

  // The CIFS options "user=..,password=.." in UTF-8 with commas doubled;
  // false when the user name or password holds a control character.
  static bool BuildSmbOptions(const std::wstring& wsUser, const std::wstring& wsPassword,
                              std::string& sOptions);
  // Whether the unit's mount table ("/proc/mounts" under the unit root)
  // lists a file system mounted on the path (already mapped onto the root).
  static bool IsMountPoint(const std::string& sPath);
  // The flags every recording storage mount gets.
  static unsigned long MountFlags();

 private:
  // Resolves the host (UTF-8) into a dotted address; false, logged, when
  // it is not known now.
  bool ResolveHost(const std::string& sHost, int iPort, std::string& sAddress);
  // Up to MOUNT_ATTEMPTS mounts of a share on "/mnt/rfs".
  bool MountShare(const std::string& sSource, const char* szType, const std::string& sOptions,
                  const char* szFailure, const char* szExhausted, const char* szSuccess);

  std::atomic<bool> m_bHasRecordableStorage{false};
  bool m_bRemoteShareMounted = false;
  CStickyPtr<CHostAddressResolution> m_pResolver;
  INetworkConnectionsProvider* m_pProvider = nullptr;
  PFN_MOUNT_PAUSE m_pfnPause = nullptr;
};
