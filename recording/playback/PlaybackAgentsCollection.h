// The running playbacks of the unit's stored recordings, by playback id:
// the playback commands of the storage thread create, address and close
// them, and an agent not addressed for 60 s is closed by its "playback
// timeout" job. At most MAX_AGENTS run at once: each holds files open.
//
// Threads: commands and time-outs run on the hub's local-storage
// scheduler; m_mtxAgents guards the map and the settings, and is released
// before an agent is closed or called.
#pragma once

#include <map>
#include <string>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/HubServices.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/playback/PlaybackAgent.h"
#include "recording/playback/PlaybackHub.h"

class CPlaybackAgentsCollection : public IPlaybackAgentsCollection {
 public:
  static constexpr int MAX_AGENTS = 32;
  static constexpr long long AGENT_TIMEOUT_MICROS = 60000000;

  // pRecorders: the recording control whose configuration gives the roots
  // and the encryption (a reference is held).
  explicit CPlaybackAgentsCollection(CMediaRecordersCollection* pRecorders);
  ~CPlaybackAgentsCollection() override;
  CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
  CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

  // The hub side the agents send through (a reference is held).
  void SetPlaybackHub(IPlaybackHub* pHub) EXCLUDES(m_mtxAgents);
  // Binding to the real hub is the recording services' part.
  void SetMessagingProtocol(IHubStorage* /*pHub*/) override {}
  void SetMaxPacketDataSize(int iBytes) override EXCLUDES(m_mtxAgents);
  void SetLogger(IXMLLogger* /*pLogger*/) override {}
  void ReleaseAllResources() override EXCLUDES(m_mtxAgents);
  bool HandlePlaybackCommand(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext) override
      EXCLUDES(m_mtxAgents);

  // The agent of the id, with a reference in the scope; null when none.
  CPlaybackAgent* GetAgent(int iID, CStickyScope& scope) EXCLUDES(m_mtxAgents);
  bool DeleteAgent(int iID) EXCLUDES(m_mtxAgents);
  void StopAllPlaybacks() EXCLUDES(m_mtxAgents);
  int GetNumAgents() const EXCLUDES(m_mtxAgents);

 private:
  CPlaybackAgent* CreateNewAgent(const SCaptureDeviceCommand& command, CStickyScope& scope) EXCLUDES(m_mtxAgents);
  CPlaybackAgent* CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command, CStickyScope& scope,
                                                 SMonitorMessage& message) EXCLUDES(m_mtxAgents);
  static void AgentTimeout(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void AgentTimeoutCancelled(IScheduler* pScheduler, void* pContext, int iParam);

  mutable CMutualExclusion m_mtxAgents;
  std::map<int, CStickyPtr<CPlaybackAgent>> m_mapAgents GUARDED_BY(m_mtxAgents);
  CStickyPtr<IPlaybackHub> m_pHub GUARDED_BY(m_mtxAgents);
  CStickyPtr<CMediaRecordersCollection> m_pRecorders;
  int m_iLastID GUARDED_BY(m_mtxAgents) = 0;
  int m_iMaxPacketDataSize GUARDED_BY(m_mtxAgents) = 1000;
};
