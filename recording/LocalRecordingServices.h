// The recording layer's services to this unit's hub: the local recorders
// collection, which holds the unit's one local recorder configuration, and
// the events histories made on it (the common one and, with device
// folders, one per device). The application hands the factory to the hub
// before the hub makes its resources.
//
// The collection has no recorders of its own yet: it answers the hub's
// questions about the configuration (events, locations, device folders,
// downloads folder) and takes nothing to record.
//
// The configuration is written at start-up (the parameters file, the
// recording folder) before the hub's threads apply any event, and by
// ResetConfiguration; the histories read it while they write.
#pragma once

#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "messaging/hub/HubServices.h"
#include "recording/MediaRecorderConfiguration.h"

// Made through AutoDeleteThreadObjectImpl (core/Sticky.h).
class CLocalRecordersCollection : public IMediaRecordersCollection {
 public:
  CLocalRecordersCollection() = default;
  CLocalRecordersCollection(const CLocalRecordersCollection&) = delete;
  CLocalRecordersCollection& operator=(const CLocalRecordersCollection&) = delete;

  // The unit's local recorder configuration; it lives as long as the
  // collection (the histories made on it hold the collection).
  CMediaRecorderConfiguration* GetConfiguration() { return &m_Configuration; }

  IMonitorHandler* GetMonitorHandler() override { return nullptr; }
  void SetMessagingProtocol(CMessagingProtocolManagement*) override {}
  void SetXMLLogger(IXMLLogger*) override {}
  void CloseAllInternalFiles(bool) override {}
  void FlushAllFiles() override {}
  void StopAllRecordings() override {}
  // Every setting back to its default; the recording folders stay, since
  // they name the storage found at start-up, not a setting.
  void ResetConfiguration() override EXCLUDES(m_mtxConfiguration);
  int ReportState(char* szBuffer, int iSize) override;
  bool IsWritingFile(const wchar_t*, const wchar_t*) override { return false; }
  bool GetStatus(SMediaRecorderStatus&) override { return false; }
  void StartRecordersFromSavedStatus(const SMediaRecorderStatus&) override {}
  bool IsRecordingEvents() override EXCLUDES(m_mtxConfiguration);
  bool IsRecordingLocations() override EXCLUDES(m_mtxConfiguration);
  void SetRecordingBuffer() override {}
  void ReleaseAllResources() override {}
  bool AllowToRecordRemoteDevices() override { return false; }
  bool HasSeparateDownloadsDirectory() override EXCLUDES(m_mtxConfiguration);
  bool HasSeparateDeviceFolders() override EXCLUDES(m_mtxConfiguration);

  // Sets the recordings root (a path before mapping onto the unit root).
  void SetRootDirectory(const std::wstring& wsRoot) EXCLUDES(m_mtxConfiguration);

 private:
  CMutualExclusion m_mtxConfiguration;  // the collection's own reads and writes
  CMediaRecorderConfiguration m_Configuration;
};

// IHubServicesFactory for the recording parts. Lives longer than the hub's
// use of it (the application clears it from the hub before freeing it).
class CLocalRecordingServices final : public IHubServicesFactory {
 public:
  CLocalRecordingServices();
  ~CLocalRecordingServices();
  CLocalRecordingServices(const CLocalRecordingServices&) = delete;
  CLocalRecordingServices& operator=(const CLocalRecordingServices&) = delete;

  CLocalRecordersCollection* GetRecorders() { return m_pRecorders.Get(); }
  CMediaRecorderConfiguration* GetLocalRecorderConfig() { return m_pRecorders->GetConfiguration(); }

  // The one collection, with a reference for the hub.
  IMediaRecordersCollection* CreateRecordersCollection(CMessagingProtocolManagement* pHub) override;
  // A new events history on the configuration, with the hub as device
  // information, daily files, and one reference for the hub.
  IRecordingHistory* CreateEventsHistory(CMessagingProtocolManagement* pHub) override;

  // Finds internal storage for recordings: the first of the board's base
  // folders under which "/vrx/Recordings/" can be made becomes the
  // recordings root ("Setting recording directory: %ls" is logged). False,
  // with the configuration unchanged, when none could be made.
  bool PrepareInternalRecordingDirectory();

 private:
  CStickyPtr<CLocalRecordersCollection> m_pRecorders;
};
