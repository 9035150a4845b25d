// Sensor diagnostic streams: CProcessDiagnosis, the base of each sensor that
// sends diagnostic samples (raw accelerations, the corrected field, the
// compass angle), turns one sample into a type-42 media packet of the hub's
// pool, hands it to the hub on the hub's sending scheduler and keeps at most
// one packet in flight per stream; a sample offered while its stream is busy
// is dropped.
//
// Threads: SendDiagPacket runs on the sensor's own thread; the job and its
// abort on the thread that polls the sending scheduler; the transport-done
// notice on whichever thread completes the transport. A stream's busy flag
// and its packet in flight are atomics: the sensor thread sets them before
// the job is scheduled, and only the job, the abort or the notice clear them.
//
// Ownership: the sample is copied into the stream's status (at most
// kMaxSampleBytes), so it stays valid until the job has run; the packet
// belongs to the hub's pool and is only borrowed. The packet's transport-done
// handler is a small counted relay, not the status itself, so that a packet
// still in transport when the sender stops names no sender that is gone:
// StopSendingDiagnosticPackets takes the jobs off, waits at most 1 s for the
// packets in flight, then detaches them from their relays. Owners call it
// before they go.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/connection/packets/MediaPacket.h"

class IHubMediaDistribution;
class CDiagnosticTransportRelay;

class CProcessDiagnosis {
 public:
  // The largest sample of the diagnostic channels (three 32-bit floats).
  static constexpr int kMaxSampleBytes = 12;
  // How long a stop waits for a packet in transport.
  static constexpr unsigned long kStopWaitMilliseconds = 1000;

  // One stream of the sender; owned by the sensor and living as long as it.
  struct SDiagnosticStreamStatus : public IDataTransportHandler {
    SDiagnosticStreamStatus();
    // Detaches the relay: a completion that comes later changes nothing here.
    ~SDiagnosticStreamStatus() override;
    SDiagnosticStreamStatus(const SDiagnosticStreamStatus&) = delete;
    SDiagnosticStreamStatus& operator=(const SDiagnosticStreamStatus&) = delete;

    // Not counted: the sensor decides its life.
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    // The packet's transport has ended: forgets it and clears the busy flag.
    bool HandleTransportDone(const void* pData, int iLength, int iResult) override;

    int m_iChannelIndex = -1;     // the registered index; -1 until the owner stores it
    int m_iSequenceCounter = 0;   // the counter of the next packet (sensor thread only)
    bool m_bStreaming = false;    // a peer wants the stream (the owner's loop keeps it)
    std::atomic<bool> m_bBusy{false};
    std::atomic<SBinaryPacketFields*> m_pPacketInFlight{nullptr};
    SMediaPacket m_MediaPacket;   // the current sample as handed to the hub
    unsigned char m_abySample[kMaxSampleBytes] = {};

   private:
    friend class CProcessDiagnosis;
    // Clears the busy flag (last) and tells a waiting stop.
    void SetIdle();
    CStickyPtr<CDiagnosticTransportRelay> m_pRelay;
    CWinEvent m_evIdle;
  };

  CProcessDiagnosis();
  // Removes no job: owners call StopSendingDiagnosticPackets before.
  virtual ~CProcessDiagnosis();
  CProcessDiagnosis(const CProcessDiagnosis&) = delete;
  CProcessDiagnosis& operator=(const CProcessDiagnosis&) = delete;

  // Stores the hub and takes its sending scheduler; called once, before any
  // sample is sent.
  void SetProtocolManagement(IHubMediaDistribution* pHub);
  // The unit's device identifier, which every packet carries as its source.
  void SetSourceDeviceID(int iDeviceID) { m_iSourceDeviceID = iDeviceID; }
  int GetSourceDeviceID() const { return m_iSourceDeviceID; }

  // Queues one sample of iLength bytes (at most kMaxSampleBytes) for the
  // stream; true when a packet was scheduled. False, the sample dropped and
  // the counter unchanged, while the stream is busy, without a free packet,
  // without a hub, or for a longer sample.
  [[nodiscard]] bool SendDiagPacket(const unsigned char* pData, int iLength, SDiagnosticStreamStatus& status);
  // Takes every pending job of this sender off the scheduler (their aborts
  // give the packets back), waits for a job that is running, waits at most
  // kStopWaitMilliseconds for the packets in transport, then detaches them:
  // afterwards nothing of the hub calls into this sender or its streams.
  void StopSendingDiagnosticPackets();

 private:
  void TimeToSendDiagPacket(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortSendingDiagPacket(IScheduler* pScheduler, void* pContext, int iParam);
  // Gives the stream's packet back to the pool unless its transport already
  // completed it; true when it did (the stream is then the caller's to make
  // idle).
  bool TakeBackPacket(SDiagnosticStreamStatus& status, SBinaryPacketFields* pPacket);
  void NoteStream(SDiagnosticStreamStatus& status);
  void EndJob();

  std::unique_ptr<CScheduledTaskMethod<CProcessDiagnosis>> m_pSendTask;
  IHubMediaDistribution* m_pHub = nullptr;  // not owned
  IScheduler* m_pScheduler = nullptr;              // not owned
  int m_iSourceDeviceID = 0;

  CMutualExclusion m_mxStreams;
  std::vector<SDiagnosticStreamStatus*> m_vStreams GUARDED_BY(m_mxStreams);
  // Jobs scheduled and not yet ended (run or aborted).
  CMutualExclusion m_mxJobs;
  int m_iJobs GUARDED_BY(m_mxJobs) = 0;
  CWinEvent m_evNoJobs;
};
