// What names and places a history's log files, shared by the events and the
// locations histories: the recorder configuration (the folders), daily files
// or one file, and the device of a device's own log. The file lock that
// guards them also guards each history's open file.
#pragma once

#include "core/Locks.h"

class CMediaRecorderConfiguration;

class CHistoryFileSettings {
 public:
  // Set right after construction, before the history is shared.
  void SetRecorderConfiguration(const CMediaRecorderConfiguration* pConfiguration) EXCLUDES(m_mtxFile) {
    CMutexProtection lock(m_mtxFile);
    m_pConfiguration = pConfiguration;
  }
  void SetDailyFiles(bool bDaily) EXCLUDES(m_mtxFile) {
    CMutexProtection lock(m_mtxFile);
    m_bDailyFiles = bDaily;
  }

 protected:
  CHistoryFileSettings() = default;
  ~CHistoryFileSettings() = default;
  void SetFileDeviceID(int iDeviceID) EXCLUDES(m_mtxFile) {
    CMutexProtection lock(m_mtxFile);
    m_iDeviceID = iDeviceID;
  }

  CMutualExclusion m_mtxFile;  // one writer at a time; the file and its state
  const CMediaRecorderConfiguration* m_pConfiguration GUARDED_BY(m_mtxFile) = nullptr;
  int m_iDeviceID GUARDED_BY(m_mtxFile) = 0;
  bool m_bDailyFiles GUARDED_BY(m_mtxFile) = false;
};
