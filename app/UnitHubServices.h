// CUnitHubServices: the bottom of the unit's chain of hub services
// factories: the recording parts come from the local recording services,
// the software updates map from the control links (which live above the
// application; main hands them in). Without links the hub has no map.
#pragma once

#include "app/ControlLinks.h"
#include "messaging/hub/HubServices.h"

class CUnitHubServices final : public IHubServicesFactory {
 public:
  // Both kept, not owned; they outlive the hub's use of this factory.
  CUnitHubServices(IHubServicesFactory* pRecording, IControlLinks* pLinks)
      : m_pRecording(pRecording), m_pLinks(pLinks) {}
  CUnitHubServices(const CUnitHubServices&) = delete;
  CUnitHubServices& operator=(const CUnitHubServices&) = delete;

  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage* pHub) override {
    return m_pRecording->CreateRecordersCollection(pHub);
  }
  IRecordingHistory* CreateEventsHistory(IHubStorage* pHub) override { return m_pRecording->CreateEventsHistory(pHub); }
  IRecordingHistory* CreateLocationsHistory(IHubStorage* pHub) override {
    return m_pRecording->CreateLocationsHistory(pHub);
  }
  IPlaybackAgentsCollection* CreatePlaybackAgents(IHubStorage* pHub) override {
    return m_pRecording->CreatePlaybackAgents(pHub);
  }
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage* pHub) override {
    return m_pRecording->CreateDeviceLocationMap(pHub);
  }
  ISoftwareUpdates* CreateSoftwareUpdates(IHubBase* /*pHub*/) override {
    return m_pLinks ? m_pLinks->CreateSoftwareUpdates() : nullptr;
  }

 private:
  IHubServicesFactory* const m_pRecording;
  IControlLinks* const m_pLinks;
};
