// The recording services of this unit's hub (see LocalRecordingServices.h).
#include "recording/LocalRecordingServices.h"

#include "recording/DeviceLocationMap.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Paths.h"
#include "core/TextLogger.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "media/RecordingStorage.h"
#include "messaging/hub/HubStorage.h"
#include "core/XmlDocument.h"
#include "recording/EventsHistory.h"
#include "recording/LocationsHistory.h"
#include "recording/OldFilesRemover.h"
#include "core/PreciseTimer.h"
#include "recording/playback/PlaybackAgentsCollection.h"

namespace {

// A history (events or locations) keeps the collection, and with it the
// configuration it reads, for as long as it lives: the hub may free its
// recorders before the last device's own history.
template <class THistory>
class CLocalHistory : public THistory {
 public:
  // pRecorders must not be null: its configuration is read at once. The base keeps that
  // configuration as a plain pointer, so the counted reference taken here is what backs it.
  explicit CLocalHistory(CLocalRecordersCollection* pRecorders) : m_pRecorders(pRecorders) {
    this->SetRecorderConfiguration(pRecorders->GetConfiguration());
  }

 private:
  CStickyPtr<CLocalRecordersCollection> m_pRecorders;
};
using CLocalEventsHistory = CLocalHistory<CEventsHistory>;
using CLocalLocationsHistory = CLocalHistory<CLocationsHistory>;

// The MP4 writers' view of the streams' decoder configurations: the hub's
// streaming map keeps them per stream and destination. Held by each writer.
class CHubMP4StreamHeaderSource : public IMP4StreamHeaderSource {
 public:
  explicit CHubMP4StreamHeaderSource(IHubStorage* pHub) : m_pHub(pHub) {}
  EMediaStreamDestination GetMediaStreamDestinationForLocalRecording(int iDeviceID, ESourceChannelType eChannelType,
                                                                    int iChannelIndex) override {
    return m_pHub->GetMediaStreamDestinationForLocalRecording(MakeSource(iDeviceID, eChannelType, iChannelIndex));
  }
  // The hub answers with a number, and a result above zero counts as success; 0 and negative
  // values both become false. The header and bReported are passed through by reference for the hub
  // to fill.
  bool RequestMP4StreamHeader(int iDeviceID, ESourceChannelType eChannelType, int iChannelIndex,
                              EMediaStreamDestination eDestination, CMemBlockPtr& header,
                              bool& bReported) override {
    return m_pHub->RequestMP4StreamHeader(MakeSource(iDeviceID, eChannelType, iChannelIndex), eDestination,
                                          header, bReported) > 0;
  }

 private:
  // Packs the three values the writers know a stream by into the key the hub takes, so both
  // requests above describe the same stream in the same way.
  static SStreamSource MakeSource(int iDeviceID, ESourceChannelType eChannelType, int iChannelIndex) {
    SStreamSource source;
    source.m_iDeviceID = iDeviceID;
    source.m_eChannelType = eChannelType;
    source.m_iChannelIndex = iChannelIndex;
    return source;
  }

  CStickyPtr<IHubStorage> m_pHub;
};

// The recorders' view of this unit's hub, which keeps the storage state.
class CHubRecorderServices : public IRecorderHub {
 public:
  // pRecorders owns this object, so it outlives it.
  CHubRecorderServices(IHubStorage* pHub, CLocalRecordersCollection* pRecorders)
      : m_pHub(pHub),
        m_pHeaders(new AutoDeleteThreadObjectImpl<CHubMP4StreamHeaderSource>(pHub)),
        m_pRecorders(pRecorders) {}
  // This and the other forwarding methods use m_pHub without a null test. That holds because
  // CLocalRecordersCollection::SetMessagingProtocol makes this object only for a non-null hub.
  bool GetDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) override {
    return m_pHub->GetDeviceStatus(iDeviceID, status);
  }
  bool GetDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) override {
    return m_pHub->GetDeviceConfig(iDeviceID, config);
  }
  bool GetDeviceRules(int iDeviceID, CCaptureDeviceRules& rules) override {
    return m_pHub->GetDeviceRules(iDeviceID, rules);
  }
  bool GetDeviceLocation(int iDeviceID, SLocationPacket& location) override {
    return m_pHub->GetDeviceLocation(iDeviceID, location);
  }
  bool GetDeviceGeoFences(int iDeviceID, SGeoFences& fences) override {
    return m_pHub->GetDeviceGeoFences(iDeviceID, fences);
  }
  bool GetDeviceStatusExtension(int iDeviceID, CCaptureDeviceStatusExtension& extension) override {
    return m_pHub->GetDeviceStatusExtension(iDeviceID, extension);
  }
  bool IsLocalDevice(int iDeviceID) override { return m_pHub->IsLocalDevice(iDeviceID); }
  bool HasDevice(int iDeviceID) override { return m_pHub->HasDevice(iDeviceID); }
  IScheduler* GetLocalStorageScheduler() override { return m_pHub->GetLocalStorageScheduler(); }
  bool SendCommandToDevice(SCaptureDeviceCommand& command) override {
    return m_pHub->SendCommandToDevice(command, true);
  }
  // Hands out a plain pointer to an object this class holds; a user that may outlive this class
  // needs its own reference.
  IMP4StreamHeaderSource* GetMP4StreamHeaderSource() override { return m_pHeaders.Get(); }
  EStorageFunctionalState GetStorageFunctionalState() override { return m_pHub->GetStorageFunctionalState(); }
  void SetStorageFunctionalState(EStorageFunctionalState eState) override {
    m_pHub->SetStorageFunctionalState(eState);
  }
  // The status itself is dropped and only the manual flag goes on: the hub is told that something
  // changed, not which recorder or how.
  void DistributeRecordingStatusChange(const SMediaRecorderStatus&, bool bManualChange) override {
    m_pHub->DistributeLocalDeviceRecordingStatusToMonitors(bManualChange);
  }
  IMediaSignatureService* GetMediaSignatureService() override { return m_pRecorders->GetMediaSignatureService(); }

 private:
  CStickyPtr<IHubStorage> m_pHub;
  CStickyPtr<CHubMP4StreamHeaderSource> m_pHeaders;
  // Deliberately not a CStickyPtr: the collection already owns this object, and a counted
  // reference back would form a cycle that keeps both alive for good.
  CLocalRecordersCollection* const m_pRecorders;
};

// The playback agents' view of the hub: packets from its pool sent along
// the asking monitor's chain, a packet the hub did not take back to the pool.
class CHubPlaybackServices : public IPlaybackHub {
 public:
  explicit CHubPlaybackServices(IHubStorage* pHub) : m_pHub(pHub) {}
  // Playback files are read on the same scheduler the recorders get for local storage, while
  // packets leave through the hub's sending scheduler.
  IScheduler* GetReadingScheduler() override { return m_pHub->GetLocalStorageScheduler(); }
  IScheduler* GetSendingScheduler() override { return m_pHub->GetSendingScheduler(); }
  // Prefers the sending scheduler's own clock, so times taken here can be compared with that
  // scheduler's times. The precise timer steps in when the hub gives no clock; both paths return
  // microseconds.
  long long GetMonotonicMicroseconds() override {
    ISchedulerClock* pClock = m_pHub->GetSendingSchedulerClock();
    if (pClock) return pClock->GetMonotonicMicroseconds();
    return CPreciseTimer::GetRawTimeInMicroseconds(CPreciseTimer::GetCurrentRawTime());
  }
  // The qualified name matters: an unqualified call would find this override again and recurse
  // without end.
  int ParseMonitorsChain(const std::wstring& wsChain, std::unique_ptr<unsigned int[]>& pIDs) override {
    return IHubCommandsAndRecords::ParseMonitorsChain(wsChain, pIDs);
  }
  bool IsMonitorAvailableForPackets(const unsigned int* puIDs, unsigned int uCount) override {
    return m_pHub->IsMonitorAvailableForPackets(puIDs, uCount);
  }
  // The lambda captures the packet by reference, which is sound because Send runs it before
  // returning and does not store it.
  bool SendPlaybackMedia(const SPlaybackMediaPacket& packet, IDataTransportHandler* pDone, bool& bKept) override {
    return Send(pDone, bKept, [&](SBinaryPacketFields& fields) { return fields.AllocatePlaybackMediaPacket(packet); });
  }
  bool SendPlaybackLocation(const SLocationPlaybackPacket& location, IDataTransportHandler* pDone,
                            bool& bKept) override {
    return Send(pDone, bKept,
                [&](SBinaryPacketFields& fields) { return fields.AllocateLocationPlaybackPacket(location); });
  }
  void DistributeMonitorMessage(SMonitorMessage& message) override {
    (void)m_pHub->DistributeMonitorMessage(message, 4);
  }

 private:
  // Shared path of media and location packets: take a packet from the pool, let fill load it,
  // chain the completion handler, send. The return value says whether the hub sent it; bKept
  // separately says whether the packet stayed on this side, in which case pDone is no longer
  // attached to it. A caller has to look at both.
  template <class TFill>
  bool Send(IDataTransportHandler* pDone, bool& bKept, TFill fill) {
    // Set first so that both early exits report it: with no packet or a failed fill, the result is
    // false with bKept true, and pDone was never attached.
    bKept = true;
    // Location packets are allocated under this same tag.
    SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_PLAYBACK_MEDIA);
    if (!pPacket) return false;
    if (!fill(*pPacket)) {
      m_pHub->ReturnPacket(pPacket);
      return false;
    }
    // Attached only after a successful fill, and before the send, because a packet the hub has
    // taken may no longer be touched here.
    pPacket->m_pChainedTransportHandler = pDone;
    // Starts as true, so the packet goes back to the pool unless the hub explicitly clears the
    // flag to take it over.
    bool bReturn = true;
    const bool bSent = m_pHub->SendPlaybackPacketAlongChain(pPacket, bReturn);
    if (bReturn) {
      // Unlinked before the packet goes back, so that a pooled packet does not still point at this
      // caller's handler.
      pPacket->m_pChainedTransportHandler = nullptr;
      m_pHub->ReturnPacket(pPacket);
    }
    bKept = bReturn;
    return bSent;
  }

  CStickyPtr<IHubStorage> m_pHub;
};

// The playback agents bound to the hub through CHubPlaybackServices; the
// collection keeps the recording control whose configuration it reads.
class CLocalPlaybackAgents : public CPlaybackAgentsCollection {
 public:
  explicit CLocalPlaybackAgents(CLocalRecordersCollection* pRecorders) : CPlaybackAgentsCollection(pRecorders) {}
  // Wraps the hub in a new services object for each binding; a null hub passes null on and so
  // unbinds. The local pointer keeps the new object alive during SetPlaybackHub and lets go at the
  // end of the method.
  void SetMessagingProtocol(IHubStorage* pHub) override {
    CStickyPtr<IPlaybackHub> pServices;
    if (pHub) pServices = CStickyPtr<IPlaybackHub>(new AutoDeleteThreadObjectImpl<CHubPlaybackServices>(pHub));
    SetPlaybackHub(pServices.Get());
  }
};

}  // namespace

// ---- CLocalRecordersCollection ---------------------------------------------------------------

void CLocalRecordersCollection::SetMessagingProtocol(IHubStorage* pHub) {
  // The base class gets the messaging side of the hub, the recorders get the adapter made below.
  // With a null hub both are cleared.
  CMonitorBehaviorBase::SetMessagingProtocol(pHub ? pHub->GetMessagingHub() : nullptr);
  SetRecorderHub(pHub ? new AutoDeleteThreadObjectImpl<CHubRecorderServices>(pHub, this) : nullptr);
}

void CLocalRecordersCollection::SetMediaSignatureService(IMediaSignatureService* pService) {
  // The reference is taken before the pointer is published, so a thread that loads it from the
  // atomic finds the service already held. The getter can then read without a lock.
  m_pSignatureServiceHeld = pService;
  m_pSignatureService.store(pService);
}

// ---- CLocalRecordingServices -----------------------------------------------------------------

CLocalRecordingServices::CLocalRecordingServices()
    : m_pRecorders(new AutoDeleteThreadObjectImpl<CLocalRecordersCollection>()) {
  // The collection owns its remover, which asks it for the settings and the
  // files being written.
  m_pRecorders->SetOldFilesRemover(
      std::make_unique<COldFilesRemover>(m_pRecorders.Get(), std::make_unique<CSystemDiskSpace>()));
}

// Gives up just this object's reference; the collection lives on while the hub or a history still
// holds one.
CLocalRecordingServices::~CLocalRecordingServices() = default;

// Repeated calls return the same collection, each with one more reference that the caller must
// release. The hub argument is not used: binding happens later through SetMessagingProtocol.
IMediaRecordersCollection* CLocalRecordingServices::CreateRecordersCollection(IHubStorage*) {
  m_pRecorders->AddRef();
  return m_pRecorders.Get();
}

// Unlike the recorders, the agents are a new object on each call, though all of them read the one
// shared collection.
IPlaybackAgentsCollection* CLocalRecordingServices::CreatePlaybackAgents(IHubStorage*) {
  CLocalPlaybackAgents* pAgents = new AutoDeleteThreadObjectImpl<CLocalPlaybackAgents>(m_pRecorders.Get());
  pAgents->AddRef();
  return pAgents;
}

IDeviceLocationMap* CLocalRecordingServices::CreateDeviceLocationMap(IHubStorage*) {
  CDeviceLocationMap* pMap = new AutoDeleteThreadObjectImpl<CDeviceLocationMap>();
  pMap->AddRef();
  return pMap;
}

// The history is completed before it is returned, since SetDeviceInformation writes its field
// without a lock and so must run before other threads can see the object.
IRecordingHistory* CLocalRecordingServices::CreateEventsHistory(IHubStorage* pHub) {
  CLocalEventsHistory* pHistory = new AutoDeleteThreadObjectImpl<CLocalEventsHistory>(m_pRecorders.Get());
  pHistory->AddRef();
  // Stored as a plain pointer with no reference, so the hub has to outlive the history's use of
  // it.
  pHistory->SetDeviceInformation(pHub ? pHub->GetMessagingHub() : nullptr);
  pHistory->SetDailyFiles(true);
  return pHistory;
}

// Same steps as for events, but locations get no device information. The device ID stays at its
// default of 0 until SetDeviceID is called.
IRecordingHistory* CLocalRecordingServices::CreateLocationsHistory(IHubStorage*) {
  CLocalLocationsHistory* pHistory = new AutoDeleteThreadObjectImpl<CLocalLocationsHistory>(m_pRecorders.Get());
  pHistory->AddRef();
  pHistory->SetDailyFiles(true);
  return pHistory;
}

// Tries the bases in their listed order and stops at the first success. If the first folder cannot
// be made and the second can, the second becomes the root and later ones are not tried.
bool CLocalRecordingServices::PrepareInternalRecordingDirectory() {
  for (const char* szBase : mu::RECORDING_INTERNAL_BASES) {
    std::wstring wsRoot;
    mu::ConvertString(szBase, static_cast<int>(std::strlen(szBase)), wsRoot);
    // Plain concatenation with no separator added, so the constants themselves must supply the
    // slashes.
    wsRoot += mu::RECORDINGS_FOLDER;
    // The folder is created at the path mapped by UnitPath, but the unmapped wsRoot is what gets
    // stored as the root. Users of the root apply the mapping themselves; storing the mapped path
    // would map it twice.
    if (!mu::CreateDirectoriesPath(mu::UnitPath(wsRoot).c_str())) continue;
    m_pRecorders->SetRootDirectory(wsRoot);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting recording directory: %ls",
                    wsRoot.c_str());
    return true;
  }
  // No base worked: SetRootDirectory was not called, so an earlier root stays in force.
  return false;
}
