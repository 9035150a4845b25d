// The media writer's calls into the messaging hub.
#include "media/HubMediaWriterLink.h"

// Forwards the media writer's calls to the hub and gives a neutral answer when the link holds
// none: false for a packet to distribute, 0 microseconds of queue delay, a null scheduler, and no
// action for a flush.
CHubMediaWriterLink::CHubMediaWriterLink(IHubMediaDistribution* pHub,
                                         IRecordingStorageConfiguration* pConfig)
    : m_pHub(pHub), m_pConfig(pConfig) {}

bool CHubMediaWriterLink::DistributeLocalDeviceMedia(const SMediaPacket& packet) {
  return m_pHub && m_pHub->DistributeLocalDeviceMedia(packet);
}

unsigned long long CHubMediaWriterLink::GetMediaPacketLongestRemoteQueueDelayMicroseconds(
    const SMediaPacket& packet) {
  return m_pHub ? m_pHub->GetMediaPacketLongestRemoteQueueDelayMicroseconds(packet) : 0;
}

IScheduler* CHubMediaWriterLink::GetLocalStorageScheduler() {
  return m_pHub ? m_pHub->GetLocalStorageScheduler() : nullptr;
}

void CHubMediaWriterLink::FlushLocalRecordings() {
  if (m_pHub) m_pHub->FlushLocalRecordings();
}
