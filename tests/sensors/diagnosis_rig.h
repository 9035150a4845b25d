// A rig for the diagnostic streams' sender on a real hub: the hub with its
// pool, the streaming map the test fills, monitor peers whose connections may
// hold their sends back (a slow peer), and a sender with two streams.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "sensors/motion/ProcessDiagnosis.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace sensortest {

constexpr int kUnitID = 4711;

class CTwoStreamSender : public CProcessDiagnosis {
 public:
  SDiagnosticStreamStatus m_Field;
  SDiagnosticStreamStatus m_Angle;
};

// A stream that also lets the test read the packets it keeps.
class CKeepingStream : public vrxtest::CTestFanOutStream {
 public:
  using vrxtest::CTestFanOutStream::CTestFanOutStream;
  bool Update(const SMediaPacket& media, SBinaryPacketFields* pPacket, CMessagingConnnectionContext* pContext) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxSeen);
      m_vSeen.push_back(pPacket);
    }
    return vrxtest::CTestFanOutStream::Update(media, pPacket, pContext);
  }
  std::vector<SBinaryPacketFields*> Seen() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return m_vSeen;
  }

 private:
  std::mutex m_mtxSeen;
  std::vector<SBinaryPacketFields*> m_vSeen;
};

class CDiagnosisRig {
 public:
  CDiagnosisRig() { m_iFree = m_hub->GetBinaryPacketsAvailableCount(); }
  ~CDiagnosisRig() {
    for (auto& pPeer : m_vMonitors) (*pPeer)->SetMonitorChannel(nullptr);
    m_hub->GetMonitorChannels()->LoseAllMonitors();
  }
  std::unique_ptr<CTwoStreamSender> NewSender() {
    std::unique_ptr<CTwoStreamSender> p(new CTwoStreamSender());
    p->SetProtocolManagement(m_hub.Get());
    p->SetSourceDeviceID(kUnitID);
    return p;
  }
  // A monitor peer with a channel on the hub; its target.
  SStreamTarget AddMonitor() {
    // An opened binary-format peer carries binary packets.
    m_vMonitors.emplace_back(new vrxtest::SPeer(false, "10.0.1.1", nullptr, CF_VRX_BIN));
    CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(m_vMonitors.back()->Get());
    const uint32_t dwID = m_hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel);
    (*m_vMonitors.back())->SetMonitorChannel(pChannel);
    m_vChannels.emplace_back(pChannel);
    pChannel->Release();
    return {STT_MESSAGING_PEER, dwID};
  }
  // A stream of the unit's diagnostic channel iChannel with these targets.
  CKeepingStream* OpenStream(int iChannel, CStreamTargetsVector vTargets) {
    SStreamSource source;
    source.m_iDeviceID = kUnitID;
    source.m_eChannelType = SCT_DIAGNOSTIC_STREAM;
    source.m_iChannelIndex = iChannel;
    auto* pStream = new AutoDeleteThreadObjectImpl<CKeepingStream>(std::move(vTargets));
    m_vStreams.emplace_back(pStream);
    m_services.Streams().SetMediaStream(source, pStream);
    return pStream;
  }
  IScheduler* Scheduler() { return m_hub->GetSendingScheduler(); }
  bool Pending(CProcessDiagnosis::SDiagnosticStreamStatus& status) {
    return Scheduler()->CountPresentPendingTasks() > 0 && status.m_bBusy.load();
  }
  int FreePackets() { return m_hub->GetBinaryPacketsAvailableCount(); }

  vrxtest::CTestServicesFactory m_services;
  vrxtest::CTestHubInstance m_hub{nullptr, &m_services};
  std::vector<std::unique_ptr<vrxtest::SPeer>> m_vMonitors;
  std::vector<CStickyPtr<CMonitorChannel>> m_vChannels;
  std::vector<CStickyPtr<CKeepingStream>> m_vStreams;
  int m_iFree = 0;
};

}  // namespace sensortest
