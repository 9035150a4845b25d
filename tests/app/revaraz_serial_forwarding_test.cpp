// Serial-port forwarding end to end on 127.0.0.1: a burst on the
// pseudo-terminal standing for /dev/ttyS1 is read into the device's ring
// by the socket listener, and the "forward serial port" job sends it over
// the device's hub to a peer hub that receives the device's serial stream:
// type-63 packets of at most the maximal packet data size, consecutive
// counters, one timestamp for the run, the same bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MonitorChannel.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "support/app/peripheral_rig.h"
#include "support/messaging/hub_loopback_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/transport/socket_test_support.h"

namespace {

constexpr int kDevice = 7;

SStreamSource SerialSource() {
  SStreamSource source;
  source.m_iDeviceID = kDevice;
  source.m_eChannelType = SCT_SERIAL_PORT;
  source.m_iChannelIndex = 0;
  return source;
}

int FreePort() { return vrxtest::FreeTcpPort(); }

// The peer's stream of the device's serial port: each packet's wire type,
// counter, timestamp and payload.
class CSerialReceivingStream : public IMediaStream {
 public:
  struct SReceived {
    SBinaryPacketFields::EBinaryPacketType eType;
    int iCounter;
    uint64_t ullTimestamp;
    std::string sPayload;
  };
  bool Update(const SMediaPacket& media, SBinaryPacketFields* pPacket, CMessagingConnnectionContext*) override {
    SReceived received{pPacket ? pPacket->m_bptPacketType.Load() : SBinaryPacketFields::BPT_NONE, media.iPacketNumber,
                       media.ullTimestamp, std::string()};
    if (media.pData && media.iDataLength > 0)
      received.sPayload.assign(reinterpret_cast<const char*>(media.pData), static_cast<size_t>(media.iDataLength));
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vReceived.push_back(std::move(received));
    m_uBytes += m_vReceived.back().sPayload.size();
    return false;
  }
  void UpdateLocal(const SMediaPacket&) override {}
  void GetTargets(CStreamTargetsVector& vTargets) override { vTargets.clear(); }
  void RemovePacketFromMap(uint32_t) override {}
  int SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) override { return 0; }
  size_t Bytes() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_uBytes;
  }
  std::vector<SReceived> Received() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReceived;
  }

 private:
  std::mutex m_mtx;
  std::vector<SReceived> m_vReceived;
  size_t m_uBytes = 0;
};

// The peer: a hub serving TCP on 127.0.0.1 that takes the device's login.
struct SPeerHub {
  explicit SPeerHub(vrxtest::CPlainSocketsProvider& provider) : hub(nullptr, &services) {
    hub->GetAccessPermissionTables()->SetDefaultPermissions();
    hub->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable.push_back({kDevice, L"devpw7", L""});
    });
    pStream.Reset(new AutoDeleteThreadObjectImpl<CSerialReceivingStream>());
    services.StreamingMap().SetMediaStream(SerialSource(), pStream.Get());
    iPort = FreePort();
    bServing = hub->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SPeerHub() { hub->DisconnectEverything(); }
  bool KnowsDevice() {
    CStickyScope deviceScope;
    CCaptureDeviceChannel* pDevice = hub->GetCaptureDeviceChannels()->FindChannel(kDevice, deviceScope);
    CStickyScope scope;
    return pDevice && pDevice->GetMostAvailableContext(scope);
  }

  vrxtest::CTestHubServices services;
  vrxtest::CTestHubInstance hub;
  CStickyPtr<CSerialReceivingStream> pStream;
  int iPort = 0;
  bool bServing = false;
};

TEST(SerialForwardingToPeer, BurstArrivesInPacketsOfOneRun) {
  vrxtest::CPlainSocketsProvider provider;  // outlives both hubs
  vrxtest::CTestHubServices services;
  vrxtest::SPeripheralsRig<> rig(13, &services);
  vrxtest::CSerialLinePty line;
  ASSERT_TRUE(line.IsOpen());
  ASSERT_TRUE(line.LinkAsBoardLine());
  rig->SetSocketListener(&provider.Listener());
  rig->ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_iMaxPacketDataSize = 1400;
    r.m_Extension.m_iDeviceID = kDevice;
  });
  SPeerHub peer(provider);
  ASSERT_TRUE(peer.bServing);
  CStickyPtr<vrxtest::CTestWindowStream> pStream(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestWindowStream>(rig.m_Hub.Get(), 64));
  services.StreamingMap().SetMediaStream(SerialSource(), pStream.Get());

  // The device's hub connects to the peer, which learns the device; the
  // stream's target is the peer's monitor channel.
  ASSERT_TRUE(rig.m_Hub->StartConnectionToServer(&provider, "127.0.0.1", peer.iPort, 0, nullptr, false, TLP_TCP,
                                                 nullptr));
  auto pumpHubs = [&] {
    (void)rig.m_Hub->GetScheduler()->Poll();
    (void)peer.hub->GetScheduler()->Poll();
  };
  ASSERT_TRUE(vrxtest::PumpUntil(
      provider.Listener(),
      [&] {
        pumpHubs();
        return peer.KnowsDevice() && rig.m_Hub->GetMonitorChannels()->GetCount() == 1;
      },
      60000))
      << rig.m_Hub.Logger().Dump();
  CStreamTargetsVector vTargets;
  for (uint32_t dwID = 1; vTargets.empty() && dwID <= 8; ++dwID) {
    CStickyScope scope;
    if (rig.m_Hub->GetMonitorChannels()->FindMonitorChannel(dwID, scope))
      vTargets.push_back({STT_MESSAGING_PEER, dwID});
  }
  ASSERT_EQ(vTargets.size(), 1u);
  pStream->SetTargets(vTargets);

  ASSERT_TRUE(rig->StartStreamingFromSerialPort(0));
  std::string sBurst(5000, '\0');
  for (size_t i = 0; i < sBurst.size(); ++i) sBurst[i] = static_cast<char>((i * 37 + i / 251) & 0xFF);
  ASSERT_TRUE(line.Write(sBurst));
  // The whole burst into the ring first (the main loop's part), then the
  // forwarding job's run drains it.
  ASSERT_TRUE(vrxtest::PumpUntil(provider.Listener(), [&] { return !line.LineReadable(); }, 60000));
  for (int i = 0; i < 5; ++i) (void)provider.Listener().Wait(10);
  ASSERT_TRUE(vrxtest::PumpUntil(
      provider.Listener(),
      [&] {
        pumpHubs();
        (void)rig.Sending()->Poll();
        return peer.pStream->Bytes() >= sBurst.size();
      },
      60000))
      << rig.m_Hub.Logger().Dump();

  const auto vReceived = peer.pStream->Received();
  ASSERT_EQ(vReceived.size(), 4u);  // 1400 + 1400 + 1400 + 800
  std::string sJoined;
  for (size_t i = 0; i < vReceived.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vReceived[i].eType, SBinaryPacketFields::BPT_SERIAL_PORT);
    EXPECT_LE(vReceived[i].sPayload.size(), 1400u);
    EXPECT_EQ(vReceived[i].iCounter, vReceived[0].iCounter + static_cast<int>(i));
    EXPECT_EQ(vReceived[i].ullTimestamp, vReceived[0].ullTimestamp);
    sJoined += vReceived[i].sPayload;
  }
  EXPECT_EQ(sJoined, sBurst);

  // A second burst is a second run: the counters go on, a new timestamp.
  ASSERT_TRUE(line.Write(sBurst.substr(0, 100)));
  ASSERT_TRUE(vrxtest::PumpUntil(
      provider.Listener(),
      [&] {
        pumpHubs();
        (void)rig.Sending()->Poll();
        return peer.pStream->Bytes() >= sBurst.size() + 100;
      },
      60000));
  const auto vAll = peer.pStream->Received();
  ASSERT_EQ(vAll.size(), 5u);
  EXPECT_EQ(vAll[4].iCounter, vReceived[3].iCounter + 1);
  EXPECT_GT(vAll[4].ullTimestamp, vReceived[3].ullTimestamp);
  EXPECT_EQ(vAll[4].sPayload, sBurst.substr(0, 100));

  EXPECT_TRUE(rig->StopStreamingFromSerialPort(0));
  rig->Peripherals().RemoveSerialPortHandler();
  pStream->DropAll();
  rig.m_Hub->DisconnectEverything();
}

}  // namespace
