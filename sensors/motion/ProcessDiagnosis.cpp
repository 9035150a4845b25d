// Sensor diagnostic streams (see ProcessDiagnosis.h).
#include "sensors/motion/ProcessDiagnosis.h"

#include <chrono>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "messaging/hub/HubMediaDistribution.h"

// The transport-done handler of a stream's packet: forwards the notice to
// its stream while attached. The packet in flight holds one reference, taken
// when the packet is armed and given back by whoever disarms it (the notice,
// the abort, or a refusal by the hub), so a late notice finds the relay alive.
class CDiagnosticTransportRelay : public IDataTransportHandler {
 public:
  explicit CDiagnosticTransportRelay(CProcessDiagnosis::SDiagnosticStreamStatus* pStatus) : m_pStatus(pStatus) {}

  void Arm(SBinaryPacketFields* pPacket) {
    AddRef();
    m_pArmed.store(pPacket);
  }
  // True when it was still armed for this packet: the caller then owns the
  // packet's return and gives back the packet's reference. A notice that
  // came first, or a later sample's packet, leaves it false.
  bool Disarm(SBinaryPacketFields* pPacket) { return pPacket && m_pArmed.compare_exchange_strong(pPacket, nullptr); }
  void Detach() {
    CMutexProtection lock(m_mxStatus);
    m_pStatus = nullptr;
  }
  bool HandleTransportDone(const void* pData, int iLength, int iResult) override {
    if (!m_pArmed.exchange(nullptr)) return true;
    {
      CMutexProtection lock(m_mxStatus);
      if (m_pStatus) (void)m_pStatus->HandleTransportDone(pData, iLength, iResult);
    }
    Release();
    return true;
  }

 protected:
  ~CDiagnosticTransportRelay() override = default;

 private:
  std::atomic<SBinaryPacketFields*> m_pArmed{nullptr};
  CMutualExclusion m_mxStatus;
  CProcessDiagnosis::SDiagnosticStreamStatus* m_pStatus GUARDED_BY(m_mxStatus);
};

namespace {

CDiagnosticTransportRelay* NewRelay(CProcessDiagnosis::SDiagnosticStreamStatus* pStatus) {
  return new AutoDeleteThreadObjectImpl<CDiagnosticTransportRelay>(pStatus);
}

}  // namespace

// ---- The stream's status ---------------------------------------------------------

CProcessDiagnosis::SDiagnosticStreamStatus::SDiagnosticStreamStatus() : m_pRelay(NewRelay(this)) {
  m_MediaPacket.iChannel = -1;
  (void)m_evIdle.Signal();
}

CProcessDiagnosis::SDiagnosticStreamStatus::~SDiagnosticStreamStatus() {
  if (m_pRelay) m_pRelay->Detach();
}

bool CProcessDiagnosis::SDiagnosticStreamStatus::HandleTransportDone(const void*, int, int) {
  m_pPacketInFlight.store(nullptr);
  SetIdle();
  return true;
}

void CProcessDiagnosis::SDiagnosticStreamStatus::SetIdle() {
  m_bBusy.store(false);
  (void)m_evIdle.Signal();
}

// ---- The sender --------------------------------------------------------------------

CProcessDiagnosis::CProcessDiagnosis()
    : m_pSendTask(new CScheduledTaskMethod<CProcessDiagnosis>(this, &CProcessDiagnosis::TimeToSendDiagPacket,
                                                              &CProcessDiagnosis::AbortSendingDiagPacket)) {
  (void)m_evNoJobs.Signal();
}

CProcessDiagnosis::~CProcessDiagnosis() = default;

void CProcessDiagnosis::SetProtocolManagement(IHubMediaDistribution* pHub) {
  m_pHub = pHub;
  m_pScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
}

void CProcessDiagnosis::NoteStream(SDiagnosticStreamStatus& status) {
  CMutexProtection lock(m_mxStreams);
  for (SDiagnosticStreamStatus* p : m_vStreams)
    if (p == &status) return;
  m_vStreams.push_back(&status);
}

bool CProcessDiagnosis::SendDiagPacket(const unsigned char* pData, int iLength, SDiagnosticStreamStatus& status) {
  FUNC_STATE_ENTRY("PD::SDP");
  if (iLength < 0 || iLength > kMaxSampleBytes || (!pData && iLength > 0)) return false;
  if (status.m_bBusy.load()) return false;
  if (!m_pHub || !m_pScheduler) return false;
  NoteStream(status);
  SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DIAGNOSTIC_STREAM);
  if (!pPacket) return false;

  if (iLength > 0) memcpy(status.m_abySample, pData, static_cast<size_t>(iLength));
  SMediaPacket& media = status.m_MediaPacket;
  media.iDeviceID = m_iSourceDeviceID;
  media.eChannelType = SCT_DIAGNOSTIC_STREAM;
  media.iChannel = status.m_iChannelIndex;
  media.iPacketNumber = status.m_iSequenceCounter;
  media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
  media.ullTimestamp = mu::GetTimestamp();
  media.pData = status.m_abySample;
  media.iDataLength = iLength;

  status.m_pPacketInFlight.store(pPacket);
  pPacket->m_bValid = false;
  pPacket->m_bPayloadInline = true;
  pPacket->m_bNeedsTransportCompletion = true;
  pPacket->m_pChainedTransportHandler = status.m_pRelay.Get();
  status.m_pRelay->Arm(pPacket);
  if (!pPacket->AllocateMediaPacket(media)) {
    (void)TakeBackPacket(status, pPacket);
    return false;
  }
  ++status.m_iSequenceCounter;

  status.m_bBusy.store(true);
  (void)status.m_evIdle.Reset();
  {
    CMutexProtection lock(m_mxJobs);
    if (m_iJobs++ == 0) (void)m_evNoJobs.Reset();
  }
  if (!m_pScheduler->Schedule(0, "send acc/mag diag packet", m_pSendTask.get(), nullptr, nullptr, &status, 0)) {
    (void)TakeBackPacket(status, pPacket);
    status.SetIdle();
    EndJob();
    return false;
  }
  return true;
}

bool CProcessDiagnosis::TakeBackPacket(SDiagnosticStreamStatus& status, SBinaryPacketFields* pPacket) {
  if (!status.m_pRelay->Disarm(pPacket)) return false;  // its transport already ended it
  SBinaryPacketFields* pExpected = pPacket;
  (void)status.m_pPacketInFlight.compare_exchange_strong(pExpected, nullptr);
  pPacket->m_pChainedTransportHandler = nullptr;
  m_pHub->ReturnPacket(pPacket);
  status.m_pRelay->Release();
  return true;
}

void CProcessDiagnosis::EndJob() {
  // The last touch of the sender by the job: a stop waits for this lock.
  CMutexProtection lock(m_mxJobs);
  if (--m_iJobs == 0) (void)m_evNoJobs.Signal();
}

void CProcessDiagnosis::TimeToSendDiagPacket(IScheduler*, void* pContext, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("PD::TTSDP");
  bReschedule = false;
  SDiagnosticStreamStatus& status = *static_cast<SDiagnosticStreamStatus*>(pContext);
  SBinaryPacketFields* pPacket = status.m_pPacketInFlight.load();
  // Taken: the busy flag stays until the transport-done notice. From here the
  // notice may already have come and the next sample be on its way.
  if (pPacket && m_pHub->DistributeRemoteDeviceMedia(status.m_MediaPacket, pPacket)) return EndJob();
  // No peer has the stream open, or the hub is going. A notice that already
  // came (a hub going away completes the sends it does not make) has made
  // the stream idle; the stream may then be on its next sample.
  if (TakeBackPacket(status, pPacket)) status.SetIdle();
  EndJob();
}

void CProcessDiagnosis::AbortSendingDiagPacket(IScheduler*, void* pContext, int) {
  FUNC_STATE_ENTRY("PD::ASDP");
  SDiagnosticStreamStatus& status = *static_cast<SDiagnosticStreamStatus*>(pContext);
  if (TakeBackPacket(status, status.m_pPacketInFlight.load())) status.SetIdle();
  EndJob();
}

void CProcessDiagnosis::StopSendingDiagnosticPackets() {
  FUNC_STATE_ENTRY("PD::SSDP");
  if (m_pScheduler) (void)m_pScheduler->RemoveTask(m_pSendTask.get(), nullptr);
  // A job already taken off the heap runs to its end (it does not wait).
  for (;;) {
    {
      CMutexProtection lock(m_mxJobs);
      if (m_iJobs == 0) break;
    }
    (void)m_evNoJobs.Wait(INFINITE_TIMEOUT);
  }
  std::vector<SDiagnosticStreamStatus*> vStreams;
  {
    CMutexProtection lock(m_mxStreams);
    vStreams = m_vStreams;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMilliseconds);
  for (SDiagnosticStreamStatus* pStatus : vStreams) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (pStatus->m_bBusy.load() && left.count() > 0) (void)pStatus->m_evIdle.Wait(static_cast<unsigned long>(left.count()));
    if (!pStatus->m_bBusy.load()) continue;
    // Still in transport: the packet completes into its pool on its own and
    // tells a relay that no longer names this stream.
    pStatus->m_pRelay->Detach();
    pStatus->m_pRelay.Reset(NewRelay(pStatus));
    pStatus->m_pPacketInFlight.store(nullptr);
    pStatus->SetIdle();
  }
}
