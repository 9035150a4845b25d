// Two relayed streams of two devices, each fed on its own thread as a
// connection's input thread feeds it, on a pool of 48 packets that keeps
// evicting kept packets across both; a third thread brings viewers and
// takes them away; meanwhile this unit's own video goes through the
// splitter to a real monitor on 127.0.0.1, its transports completing on
// the socket multiplexer's thread. Nothing waits for ever (a watchdog ends
// the run after 30 s), the monitor gets the video byte for byte, and no
// pool packet is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/PreciseTimer.h"
#include "distribution/MediaPacketsSplitter.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "support/distribution/broadcast_writer.h"
#include "support/distribution/distribution_test_support.h"

namespace {

using vrxtest::CMediaMonitor;
using vrxtest::SDistributionUnit;

constexpr int kRelayedDevices[2] = {8, 9};
constexpr int kRelayedPackets = 400;

// Aborts the run when it is not disarmed within 30 s: a wait that never
// ends fails the test instead of hanging it.
class CWatchdog {
 public:
  CWatchdog() : m_thread([this] { Watch(); }) {}
  ~CWatchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_bDone = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(m_mtx);
    if (!m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_bDone; })) {
      std::fprintf(stderr, "watchdog: the run did not end within 30 s\n");
      std::abort();
    }
  }
  std::mutex m_mtx;
  std::condition_variable m_cv;
  bool m_bDone = false;
  std::thread m_thread;
};

SStreamSource Relayed(int iDevice) { return vrxtest::VideoSource(0, iDevice); }

// Feeds the device's relayed stream as a connection's input thread would:
// serials in order with every 23rd left out, from the hub's pool.
void FeedRelayedStream(vrxtest::CTestHubInstance& hub, CStreamingMap& map, int iDevice,
                       CMessagingConnnectionContext* pContext) {
  const std::string sPayload(700, static_cast<char>(iDevice));
  unsigned long long ullTime = 5000000;
  for (int iSerial = 0; iSerial < kRelayedPackets; ++iSerial) {
    ullTime += 4000;
    if (iSerial % 23 == 22) continue;
    CStickyScope scope;
    IMediaStream* pStream = map.GetMediaStream(Relayed(iDevice), scope);
    SBinaryPacketFields* pPacket = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
    if (!pStream || !pPacket) {
      if (pPacket) hub->ReturnPacket(pPacket);
      std::this_thread::yield();
      continue;
    }
    SMediaPacket media;
    media.iDeviceID = iDevice;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = iSerial;
    media.dwFlags = 3u | (iSerial % 25 == 0 ? static_cast<uint32_t>(SMediaPacket::MPF_KEY_FRAME) : 0u);
    media.ullTimestamp = ullTime;
    media.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    media.iDataLength = static_cast<int>(sPayload.size());
    if (!pPacket->AllocateMediaPacket(media)) {
      hub->ReturnPacket(pPacket);
      continue;
    }
    // As a received packet once the hub has handed it on.
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_RESERVED);
    if (!pStream->Update(media, pPacket, pContext)) hub->ReturnPacket(pPacket);
  }
}

TEST(RelayedStreamsThreads, TwoRelayedStreamsAndTheUnitsOwnShareAPoolWhileViewersComeAndGo) {
  CWatchdog watchdog;
  SDistributionUnit unit;
  ASSERT_TRUE(unit.bServing);
  unit.hub->SetBinaryPacketsPoolSize(48);
  const int iPool = unit.hub->GetBinaryPacketsAvailableCount();
  std::vector<CStickyPtr<vrxtest::CTestCaptureDevice>> vDevices;
  for (int iDevice : kRelayedDevices) {
    vDevices.emplace_back(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(iDevice, L"Relayed"));
    vDevices.back()->m_Status.m_vVideoChannels.resize(1);
    vDevices.back()->m_Status.m_vVideoChannels[0].m_eCodec = MEDIA_CODEC_H264;
    vDevices.back()->m_Status.m_vVideoChannels[0].m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 10;
    unit.hub->RegisterCaptureDeviceHandler(vDevices.back().Get());
  }
  CStreamingMap& map = *unit.Map();
  // A recording target keeps each relayed stream in the map.
  for (int iDevice : kRelayedDevices) {
    SStreamTarget local;
    local.m_eType = STT_UNDEFINED;
    local.m_dwID = 1;
    bool bNew = false, bFirst = false;
    CStickyScope scope;
    ASSERT_NE(map.Connect(Relayed(iDevice), local, bNew, bFirst, scope), nullptr);
    ASSERT_GT(static_cast<CMediaStream*>(scope.GetAs<CMediaStream>())->GetStoreCapacity(), 0);
  }

  // This unit's own video to a real monitor.
  vrxtest::SBroadcastWriter broadcast(unit.hub.Get());
  IMediaPacketsSplitter* pSplitter = broadcast.pSplitter.Get();
  std::unique_ptr<CMediaWriter>& pWriter = broadcast.pWriter;
  ASSERT_TRUE(pWriter->Start());
  CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "admin", "adminpw",
                            {unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING, SCT_VIDEO, 0),
                             monitor.Wait("end")}));
  ASSERT_TRUE(unit.Pump([&] {
    int iRecording = 0, iPeers = 0, iGuests = 0;
    return monitor.Answered() && map.CountTargets(vrxtest::VideoSource(), iRecording, iPeers, iGuests) && iPeers == 1;
  })) << unit.hub.Logger().Dump();

  std::atomic<bool> bGone{false};
  std::vector<CStickyPtr<CMessagingConnnectionContext>> vContexts;
  for (int i = 0; i < 2; ++i) {
    vContexts.emplace_back(new AutoDeleteThreadObjectImpl<vrxtest::CWatchedContext>(&bGone, i));
    vContexts.back()->SetTransportProtocol(TLP_TCP);
    vContexts.back()->SetAcceptsDeviceMedia(true);
  }
  std::atomic<int> iFeeding{2};
  std::vector<std::thread> vThreads;
  for (int i = 0; i < 2; ++i)
    vThreads.emplace_back([&, i] {
      FeedRelayedStream(unit.hub, map, kRelayedDevices[i], vContexts[static_cast<size_t>(i)].Get());
      iFeeding.fetch_sub(1);
    });
  vThreads.emplace_back([&] {
    char szReport[2048];
    for (int iRound = 0; iFeeding.load() > 0; ++iRound) {
      for (int iDevice : kRelayedDevices) {
        for (EStreamTargetType eType : {STT_MESSAGING_PEER, STT_GUEST_MONITOR}) {
          SStreamTarget target;
          target.m_eType = eType;
          target.m_dwID = static_cast<uint32_t>(500 + iRound % 3);
          bool bA = false, bB = false;
          if (iRound % 2 == 0) {
            CStickyScope scope;
            (void)map.Connect(Relayed(iDevice), target, bA, bB, scope);
          } else {
            map.Disconnect(Relayed(iDevice), target, bA, bB);
          }
        }
      }
      unsigned int a = 0, b = 0, c = 0;
      (void)map.GetResendingStats(Relayed(kRelayedDevices[iRound % 2]), a, b, c, iRound % 7 == 0);
      (void)map.ReportState(szReport, sizeof(szReport));
      std::this_thread::yield();
    }
  });

  // The unit's own units, while the others run; the sockets are served here.
  std::vector<std::string> vPayloads;
  for (int i = 0; i < 6; ++i) vPayloads.emplace_back(static_cast<size_t>(400 + i * 900), static_cast<char>('a' + i));
  std::vector<std::string> vSent;
  for (int i = 0; i < 120; ++i) {
    // Each unit told apart by its number at its front.
    const std::string sPayload = std::to_string(1000 + i) + vPayloads[static_cast<size_t>(i % 6)];
    SMediaPacket packet;
    packet.iDeviceID = vrxtest::kUnitDevice;
    packet.eChannelType = SCT_VIDEO;
    packet.iPacketNumber = i;
    packet.dwFlags = 3u | (i % 30 == 0 ? static_cast<uint32_t>(SMediaPacket::MPF_KEY_FRAME) : 0u);
    packet.ullTimestamp = mu::GetTimestamp();
    packet.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    packet.iDataLength = static_cast<int>(sPayload.size());
    if (pWriter->PutRemote(QT_VIDEO, &packet) != 0) vSent.push_back(sPayload);
    (void)unit.Pump([] { return true; });
  }
  auto Received = [&] {
    std::vector<vrxtest::SWireMedia> vVideo = vrxtest::OfType(monitor.Parsed().vMedia, SCT_VIDEO);
    while (!vVideo.empty() && !(vVideo.back().dwFlags & 2)) vVideo.pop_back();
    std::vector<vrxtest::SRejoined> vPackets;
    if (!vrxtest::Rejoin(vVideo, vPackets)) vPackets.clear();
    return vPackets;
  };
  auto Drained = [&] {
    int iPackets = 0, iBytes = 0;
    pWriter->GetRemoteQueueLength(iPackets, iBytes);
    return iPackets == 0 && !pSplitter->IsSending();
  };
  // Served here for at most 20 s, inside the watchdog's time.
  EXPECT_TRUE(vrxtest::PumpUntil(
      unit.provider.Listener(),
      [&] {
        (void)unit.hub->GetScheduler()->Poll();
        return iFeeding.load() == 0 && Drained();
      },
      20000))
      << "fed: " << iFeeding.load() << " free " << unit.hub->GetBinaryPacketsAvailableCount() << " kept "
      << unit.hub->GetReservedPacketsCount() << "\n"
      << [&] {
           char szReport[2048];
           const int iLength = pSplitter->ResourcesReport(szReport, sizeof(szReport));
           return std::string(szReport, static_cast<size_t>(iLength > 0 ? iLength : 0));
         }();
  for (std::thread& thread : vThreads) thread.join();
  // Let what was sent arrive: the count stays put.
  size_t nSeen = 0;
  int iSteady = 0;
  (void)vrxtest::PumpUntil(
      unit.provider.Listener(),
      [&] {
        // The bytes, not their parse: it is read at every turn.
        const size_t n = monitor.Received().size();
        iSteady = n == nSeen ? iSteady + 1 : 0;
        nSeen = n;
        return iSteady >= 100;
      },
      20000);
  // The queue's limits may leave units out (and video then waits for the
  // next key frame), but what arrives is whole and in order.
  const std::vector<vrxtest::SRejoined> vGot = Received();
  EXPECT_GE(vGot.size(), 30u);
  size_t nNext = 0;
  for (const vrxtest::SRejoined& packet : vGot) {
    while (nNext < vSent.size() && vSent[nNext] != packet.sPayload) ++nNext;
    ASSERT_LT(nNext, vSent.size()) << "a unit the monitor got was not sent in that order";
    ++nNext;
  }
  monitor.Go("end");
  pWriter->Terminate();
  pWriter.reset();
  map.DisconnectEverything();
  unit.hub->UnregisterCaptureDevices();
  // Every pool packet is free, or kept where the pool takes it back.
  EXPECT_EQ(unit.hub->GetPotentiallyAvailableBinaryPacketsCount(), iPool);
}

}  // namespace
