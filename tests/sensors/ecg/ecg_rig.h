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
#include "sensors/diagnosis_rig.h"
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
    const SStreamTarget monitor = m_hubRig.AddMonitor();
    OpenStream(SCT_ECG_STREAM, 0, monitor);
    OpenStream(SCT_DIAGNOSTIC_STREAM, 3, monitor);
    m_pEcg.reset(new ecg::CECGAcquisition(
        m_hubRig.m_hub.Get(), &m_gpio,
        [this](int iRate) {
          std::lock_guard<std::mutex> lock(m_mtx);
          m_vRates.push_back(iRate);
        },
        kUnitID, &m_model));
  }
  ~CEcgRig() { m_pEcg.reset(); }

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
  sensortest::CDiagnosisRig m_hubRig;  // the hub and its monitor peer
  std::unique_ptr<ecg::CECGAcquisition> m_pEcg;

 private:
  void OpenStream(ESourceChannelType eType, int iChannel, SStreamTarget target) {
    SStreamSource source;
    source.m_iDeviceID = kUnitID;
    source.m_eChannelType = eType;
    source.m_iChannelIndex = iChannel;
    auto* pStream = new AutoDeleteThreadObjectImpl<CCopyingStream>(CStreamTargetsVector{target}, m_mtx, m_vSeen);
    m_vStreams.emplace_back(pStream);
    m_hubRig.m_services.Streams().SetMediaStream(source, pStream);
  }

  std::mutex m_mtx;
  std::vector<SSeenPacket> m_vSeen;
  std::vector<int> m_vRates;
  std::vector<CStickyPtr<CCopyingStream>> m_vStreams;
};

}  // namespace ecgtest
