// A rig for the ECG front-end on a real hub: the front-end model (its clock
// advanced by the test, or the monotonic clock), the GPIO register model
// with its trace, a monitor peer and streams that copy each ECG and
// Diagnostic Stream packet they see, and the heart rates handed over.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Gpio.h"
#include "platform/EcgFrontEndModel.h"
#include "platform/GpioRegisterModel.h"
#include "sensors/ecg/ECGAcquisition.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace ecgtest {

constexpr int kUnitID = 4712;

struct SSeenPacket {
  ESourceChannelType eType;
  int iChannel;
  int iCounter;
  uint32_t dwFlags;
  unsigned long long ullTimestamp;
  std::vector<uint8_t> vData;
};

// Copies what it sees and keeps nothing (the pool gets every packet back).
class CCopyingStream : public vrxtest::CTestFanOutStream {
 public:
  CCopyingStream(CStreamTargetsVector vTargets, std::mutex& mtx, std::vector<SSeenPacket>& vSeen)
      : vrxtest::CTestFanOutStream(std::move(vTargets)), m_mtx(mtx), m_vSeen(vSeen) {}
  bool Update(const SMediaPacket& media, SBinaryPacketFields*, CMessagingConnnectionContext*) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vSeen.push_back({media.eChannelType, media.iChannel, media.iPacketNumber, media.dwFlags, media.ullTimestamp,
                       std::vector<uint8_t>(media.pData, media.pData + media.iDataLength)});
    return false;
  }

 private:
  std::mutex& m_mtx;
  std::vector<SSeenPacket>& m_vSeen;
};

class CEcgRig {
 public:
  explicit CEcgRig(const std::string& sSampleFile = "", bool bManualClock = true, bool bReadyFile = true)
      : m_model(SEcgModelOptions{sSampleFile, bReadyFile, bManualClock}),
        m_gpio(std::make_unique<CGpioRegisterModel>(m_dir.File("gpio.bin"), m_dir.File("gpio.trace"))) {
    m_gpio.SetRegisterLayout(0);
    const SStreamTarget monitor = AddMonitor();
    OpenStream(SCT_ECG_STREAM, 0, monitor);
    OpenStream(SCT_DIAGNOSTIC_STREAM, 3, monitor);
    m_pEcg.reset(new ecg::CECGAcquisition(
        m_hub.Get(), &m_gpio,
        [this](int iRate) {
          std::lock_guard<std::mutex> lock(m_mtx);
          m_vRates.push_back(iRate);
        },
        kUnitID, &m_model));
  }
  ~CEcgRig() {
    m_pEcg.reset();
    for (auto& pPeer : m_vMonitors) (*pPeer)->SetMonitorChannel(nullptr);
    m_hub->GetMonitorChannels()->LoseAllMonitors();
  }

  std::vector<SSeenPacket> Seen() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vSeen;
  }
  std::vector<int> Rates() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vRates;
  }
  // The trace lines of the ECG's line.
  std::vector<std::string> LineTrace() {
    std::vector<std::string> v;
    for (const std::string& s : vrxtest::SplitLines(vrxtest::ReadFile(m_dir.File("gpio.trace"))))
      if (s.rfind("pin 25 ", 0) == 0) v.push_back(s.substr(7));
    return v;
  }
  // Gives frames one by one and waits until the chain processed them all.
  bool Feed(int iFrames) {
    const long long llTarget = m_pEcg->GetProcessedSamples() + iFrames;
    m_model.AdvanceFrames(iFrames);
    return vrxtest::WaitUntil([&] { return m_pEcg->GetProcessedSamples() >= llTarget; }, 120);
  }
  bool AwaitConverting() {
    return vrxtest::WaitUntil([&] { return m_model.IsConverting() && m_model.IsWaiting(); }, 60);
  }

  vrxtest::TempDir m_dir;
  CEcgFrontEndModel m_model;
  CGpio m_gpio;
  vrxtest::CTestServicesFactory m_services;
  vrxtest::CTestHubInstance m_hub{nullptr, &m_services};
  std::unique_ptr<ecg::CECGAcquisition> m_pEcg;

 private:
  SStreamTarget AddMonitor() {
    m_vMonitors.emplace_back(new vrxtest::SPeer(false, "10.0.1.1", nullptr, CF_VRX_BIN));
    CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(m_vMonitors.back()->Get());
    const uint32_t dwID = m_hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel);
    (*m_vMonitors.back())->SetMonitorChannel(pChannel);
    m_vChannels.emplace_back(pChannel);
    pChannel->Release();
    return {STT_MESSAGING_PEER, dwID};
  }
  void OpenStream(ESourceChannelType eType, int iChannel, SStreamTarget target) {
    SStreamSource source;
    source.m_iDeviceID = kUnitID;
    source.m_eChannelType = eType;
    source.m_iChannelIndex = iChannel;
    auto* pStream = new AutoDeleteThreadObjectImpl<CCopyingStream>(CStreamTargetsVector{target}, m_mtx, m_vSeen);
    m_vStreams.emplace_back(pStream);
    m_services.Streams().SetMediaStream(source, pStream);
  }

  std::mutex m_mtx;
  std::vector<SSeenPacket> m_vSeen;
  std::vector<int> m_vRates;
  std::vector<std::unique_ptr<vrxtest::SPeer>> m_vMonitors;
  std::vector<CStickyPtr<CMonitorChannel>> m_vChannels;
  std::vector<CStickyPtr<CCopyingStream>> m_vStreams;
};

}  // namespace ecgtest
