// CRecorderStorageSettings: the local recorders' configuration as the media
// writer's storage preparation sees it (the remote file system to mount,
// the recordings root it found). Each call goes to the recorders
// collection, which guards its configuration with its own lock; the
// collection is borrowed and outlives the media writer.
#pragma once

#include "media/MediaWriterInterfaces.h"

class CMediaRecordersCollection;

class CRecorderStorageSettings final : public IRecordingStorageConfiguration {
 public:
  explicit CRecorderStorageSettings(CMediaRecordersCollection& recorders) : m_rRecorders(recorders) {}
  CRecorderStorageSettings(const CRecorderStorageSettings&) = delete;
  CRecorderStorageSettings& operator=(const CRecorderStorageSettings&) = delete;

  SRecordingRemoteFileSystem GetRemoteFileSystem() override;
  void SetRecordingRootDirectory(const std::wstring& wsFixedPath) override;

 private:
  CMediaRecordersCollection& m_rRecorders;
};
