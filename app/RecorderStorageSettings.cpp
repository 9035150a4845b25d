// The recorders' storage settings in the media writer's terms.
#include "app/RecorderStorageSettings.h"

#include "recording/MediaRecordersCollection.h"

// Works on its own copy of the recorders' settings, taken by a single call, so the type, address
// and credentials all come from the same result.
SRecordingRemoteFileSystem CRecorderStorageSettings::GetRemoteFileSystem() {
  const SRemoteFileSystem remote = m_rRecorders.GetRemoteFileSystem();
  SRecordingRemoteFileSystem rfs;
  // The two enumerations number the kinds alike.
  switch (remote.m_eType) {
    case RFST_SMB:
      rfs.m_eType = RST_SMB;
      break;
    case RFST_NFS:
      rfs.m_eType = RST_NFS;
      break;
    case RFST_USB:
      rfs.m_eType = RST_USB;
      break;
    // Any kind without a counterpart here becomes RST_NONE; the address and credentials are still
    // copied, so callers must go by the type.
    default:
      rfs.m_eType = RST_NONE;
      break;
  }
  rfs.m_wsAddress = remote.m_wsAddress;
  rfs.m_wsUserName = remote.m_wsUserName;
  rfs.m_wsPassword = remote.m_wsPassword;
  return rfs;
}

void CRecorderStorageSettings::SetRecordingRootDirectory(const std::wstring& wsFixedPath) {
  m_rRecorders.SetRootDirectory(wsFixedPath);
}
