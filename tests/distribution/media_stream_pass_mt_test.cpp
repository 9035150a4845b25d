// A relayed stream passes its packets on with its own lock free: a target
// that, while it is handed a packet, needs the stream from another thread
// (as the guest distribution reads a stream's companions, whose own relay
// threads read this one) is not kept waiting, and it gets the packet's
// bytes as they came, in serial order, even those a gap held back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "support/distribution/splitter_rig.h"

namespace {

using vrxtest::kUnitDevice;

// A local monitor that, for each packet, reads the stream from a thread of
// its own and notes whether that read came within 30 s, and the packet's
// serial when its bytes are the ones relayed.
class CReadingMonitor : public vrxtest::CTestMonitor {
 public:
  void HandleMediaPacket(SMediaPacket const& media) override {
    CMediaStream* pStream = m_pStream.load();
    if (pStream && !m_bBlocked.load()) {
      auto pDone = std::make_shared<std::promise<void>>();
      std::future<void> done = pDone->get_future();
      CStickyPtr<CMediaStream> pHeld(pStream);
      std::thread([pHeld, pDone] {
        uint64_t ullTimestamp = 0;
        (void)pHeld->GetLastTimestamp(ullTimestamp);
        pDone->set_value();
      }).detach();
      if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) m_bBlocked.store(true);
    }
    const std::string sExpected(40, static_cast<char>(media.iPacketNumber));
    std::lock_guard<std::mutex> lock(m_mtxSerials);
    if (media.pData && media.iDataLength == 40 &&
        std::string(reinterpret_cast<const char*>(media.pData), 40) == sExpected)
      m_vSerials.push_back(media.iPacketNumber);
    else
      m_vSerials.push_back(-1);
  }
  std::vector<int> Serials() {
    std::lock_guard<std::mutex> lock(m_mtxSerials);
    return m_vSerials;
  }

  std::atomic<CMediaStream*> m_pStream{nullptr};
  std::atomic<bool> m_bBlocked{false};

 private:
  std::mutex m_mtxSerials;
  std::vector<int> m_vSerials;
};

TEST(RelayedStreamPassing, TargetsAreHandedPacketsWithTheStreamFree) {
  vrxtest::CHubTestClock clock;
  CDistributionServices services{nullptr};
  auto pHub = std::make_unique<vrxtest::CTestHubInstance>(&clock, &services);
  CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(kUnitDevice, L"Unit"));
  pDevice->m_Status.m_vVideoChannels.resize(1);
  pDevice->m_Status.m_vVideoChannels[0].m_eCodec = MEDIA_CODEC_H264;
  pDevice->m_Status.m_vVideoChannels[0].m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 10;
  (*pHub)->RegisterCaptureDeviceHandler(pDevice.Get());
  CStickyPtr<CReadingMonitor> pMonitor(new AutoDeleteThreadObjectImpl<CReadingMonitor>());
  ASSERT_GE((*pHub)->RegisterMonitorHandler(pMonitor.Get()), 0);
  auto* pMap = static_cast<CStreamingMap*>((*pHub)->GetStreamingMap().Get());
  SStreamTarget local;
  local.m_eType = STT_UNDEFINED;
  local.m_dwID = 1;
  bool bNew = false, bFirst = false;
  CStickyScope scope;
  CStickyPtr<CMediaStream> pStream(pMap->Connect(vrxtest::VideoSource(), local, bNew, bFirst, &pHub->Logger(),
                                                 CStreamingMap::HUB_MAX_DELAY_US, scope));
  ASSERT_TRUE(pStream);
  std::atomic<bool> bContextGone{false};
  CStickyPtr<vrxtest::CWatchedContext> pContext(new AutoDeleteThreadObjectImpl<vrxtest::CWatchedContext>(&bContextGone));
  pContext->SetTransportProtocol(TLP_TCP);
  pContext->SetAcceptsDeviceMedia(true);
  pMonitor->m_pStream.store(pStream.Get());
  const int iPool = (*pHub)->GetBinaryPacketsAvailableCount();

  // Serial 2 comes last: 3 and 4 wait for it, then go on with it.
  for (int iSerial : {0, 1, 3, 4, 2}) {
    const std::string sPayload(40, static_cast<char>(iSerial));
    SMediaPacket media;
    media.iDeviceID = kUnitDevice;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = iSerial;
    media.dwFlags = 3;
    media.ullTimestamp = 5000000ull + 1000ull * static_cast<unsigned>(iSerial);
    media.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    media.iDataLength = static_cast<int>(sPayload.size());
    SBinaryPacketFields* pPacket = (*pHub)->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
    ASSERT_NE(pPacket, nullptr);
    ASSERT_TRUE(pPacket->AllocateMediaPacket(media));
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_RESERVED);
    if (!pStream->Update(media, pPacket, pContext.Get())) (*pHub)->ReturnPacket(pPacket);
  }
  EXPECT_FALSE(pMonitor->m_bBlocked.load());
  EXPECT_EQ(pMonitor->Serials(), (std::vector<int>{0, 1, 2, 3, 4}));

  pMonitor->m_pStream.store(nullptr);
  pStream.Reset();
  pMap->DisconnectEverything();
  EXPECT_EQ((*pHub)->GetBinaryPacketsAvailableCount(), iPool);
  (*pHub)->UnregisterMonitors();
  (*pHub)->UnregisterCaptureDevices();
  pHub.reset();
  pContext.Reset();
}

}  // namespace
