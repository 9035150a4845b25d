// The recording layer's services to this unit's hub: the local recording
// control (CLocalRecordersCollection, a CMediaRecordersCollection bound to
// the hub), which holds the unit's one local recorder configuration, and
// the events and locations histories made on it (the common ones and,
// with device folders, one per device). The application hands the factory to the hub
// before the hub makes its resources; the hub registers the collection as
// a local monitor, so the media its "Local Media Recording" queue
// distributes reach the recorders.
//
// The configuration is written at start-up (the parameters file, the
// recording folder) before the hub's threads apply any event, and by
// ResetConfiguration; the histories read it while they write.
#pragma once

#include <atomic>
#include <string>

#include "core/Sticky.h"
#include "messaging/hub/HubServices.h"
#include "recording/MediaRecordersCollection.h"

// The recording control bound to this unit's hub. Made through
// AutoDeleteThreadObjectImpl (core/Sticky.h).
class CLocalRecordersCollection : public CMediaRecordersCollection {
 public:
  CLocalRecordersCollection() = default;

  // Binds the collection to the hub: commands go as from this local monitor,
  // the recorders read the hub's device records (CHubRecorderServices).
  void SetMessagingProtocol(IHubStorage* pHub) override;
  // The service the recorders' writers sign with; set once at start-up,
  // before the hub makes its resources (a reference is held).
  void SetMediaSignatureService(IMediaSignatureService* pService);
  // No reference for the caller; null when none was set.
  IMediaSignatureService* GetMediaSignatureService() const { return m_pSignatureService.load(); }

 private:
  CStickyPtr<IMediaSignatureService> m_pSignatureServiceHeld;
  std::atomic<IMediaSignatureService*> m_pSignatureService{nullptr};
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
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage* pHub) override;
  // A new events history on the configuration, with the hub as device
  // information, daily files, and one reference for the hub.
  IRecordingHistory* CreateEventsHistory(IHubStorage* pHub) override;
  // A new locations history on the configuration (daily files, device 0
  // until the hub names a device), one reference for the hub.
  IRecordingHistory* CreateLocationsHistory(IHubStorage* pHub) override;
  // The playback agents on the collection's configuration, one reference
  // for the hub (which then binds them with SetMessagingProtocol).
  IPlaybackAgentsCollection* CreatePlaybackAgents(IHubStorage* pHub) override;
  // A new map of the devices' latest fixes, one reference for the hub.
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage* pHub) override;

  // Finds internal storage for recordings: the first of the board's base
  // folders under which "/vrx/Recordings/" can be made becomes the
  // recordings root ("Setting recording directory: %ls" is logged). False,
  // with the configuration unchanged, when none could be made.
  bool PrepareInternalRecordingDirectory();
  // What the recorders' writers sign files with (see the collection).
  void SetMediaSignatureService(IMediaSignatureService* pService) { m_pRecorders->SetMediaSignatureService(pService); }

 private:
  CStickyPtr<CLocalRecordersCollection> m_pRecorders;
};
