// Hubs streaming media to one another over real sockets of 127.0.0.1: a
// hub whose own device streams connects to 1, 8 and 32 other hubs, each of
// which it knows as a monitor channel and lists as a messaging peer of the
// stream; every receiving hub gets every packet in order with its payload,
// a receiving hub's missing-packets report is answered over its own
// connection with the packets still kept, and afterwards every hub's pool
// holds all its packets again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MonitorChannel.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "support/messaging/hub_loopback_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestHubServices;
using vrxtest::CTestReceivingStream;
using vrxtest::CTestWindowStream;

constexpr int kDevice = 21;
// About 300 packets a second on the test's clock.
constexpr long long kPacketGapMicroseconds = 3333;
// The sending stream keeps its newest packets for resending.
constexpr size_t kWindow = 64;

int FreePort() { return vrxtest::FreeTcpPort(); }

SStreamSource VideoSource() {
  SStreamSource source;
  source.m_iDeviceID = kDevice;
  source.m_eChannelType = SCT_VIDEO;
  source.m_iChannelIndex = 0;
  return source;
}

// The payload of a serial: its length and bytes both depend on it.
std::string PayloadOf(uint32_t dwSerial) {
  std::string s(100 + dwSerial % 300, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((dwSerial * 31 + i * 7) & 0xFF);
  return s;
}

// A hub serving TCP on 127.0.0.1 that takes the device's login and hands
// the device's video to its receiving stream.
struct SReceivingHub {
  SReceivingHub(vrxtest::CHubTestClock* pClock, CPlainSocketsProvider& provider)
      : hub(pClock, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable.push_back({kDevice, L"devpw21", L""});
    });
    pStream.Reset(new AutoDeleteThreadObjectImpl<CTestReceivingStream>());
    services.StreamingMap().SetMediaStream(VideoSource(), pStream.Get());
    iPort = FreePort();
    bServing = hub->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
    iPoolSize = hub->GetBinaryPacketsAvailableCount();
  }
  ~SReceivingHub() { hub->DisconnectEverything(); }

  // Its connection from the sending hub (held by the scope), or null.
  CMessagingConnnectionContext* DeviceContext(CStickyScope& scope) {
    CStickyScope deviceScope;
    CCaptureDeviceChannel* pDevice = hub->GetCaptureDeviceChannels()->FindChannel(kDevice, deviceScope);
    return pDevice ? pDevice->GetMostAvailableContext(scope) : nullptr;
  }
  // Reports the serials as missing over that connection.
  bool ReportMissing(uint32_t dwFirst, uint32_t dwCount) {
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = DeviceContext(scope);
    if (!pContext) return false;
    SBinaryPacketFields* p = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_MISSING_PACKETS);
    if (!p) return false;
    SMissingPacketsReport report;
    report.m_dwDeviceID = kDevice;
    report.m_eChannelType = SCT_VIDEO;
    report.m_dwChannelIndex = 0;
    report.m_dwFirstMissingIndex = dwFirst;
    report.m_dwMissingCount = dwCount;
    if (!p->AllocateMissingPacketsMessage(report)) {
      hub->ReturnPacket(p);
      return false;
    }
    {
      CMutexProtection lock(p->m_mtxPacket);
      p->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
      p->m_iOutstandingTransports = 1;
      p->m_bInTransport = true;
    }
    // The packet is its own transport handler, told once whatever happens.
    return pContext->SendPacketWithHandler(p, p, false);
  }

  CTestHubServices services;
  CTestHubInstance hub;
  CStickyPtr<CTestReceivingStream> pStream;
  int iPort = 0;
  int iPoolSize = 0;
  bool bServing = false;
};

// The hub whose own device streams, connected to every receiving hub.
struct SSendingHub {
  // With iPackets the hub's pool is rebuilt to that many packets.
  SSendingHub(vrxtest::CHubTestClock* pClock, size_t uWindow, int iPackets)
      : hub(pClock, &services) {
    if (iPackets > 0) hub->SetBinaryPacketsPoolSize(iPackets);
    pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kDevice, L"Streaming"));
    pDevice->m_Config.m_wsDevicePassword = L"devpw21";
    pDevice->m_Rules.m_iDeviceID = kDevice;
    pDevice->m_Extension.m_iDeviceID = kDevice;
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
    pStream.Reset(new AutoDeleteThreadObjectImpl<CTestWindowStream>(hub.Get(), uWindow));
    services.StreamingMap().SetMediaStream(VideoSource(), pStream.Get());
    iPoolSize = hub->GetBinaryPacketsAvailableCount();
  }
  ~SSendingHub() {
    hub->DisconnectEverything();
    hub->UnregisterCaptureDevices();
  }

  CTestHubServices services;
  CTestHubInstance hub;
  CStickyPtr<CTestCaptureDevice> pDevice;
  CStickyPtr<CTestWindowStream> pStream;
  int iPoolSize = 0;
};

// The sending hub and iReceivers receiving hubs on one socket multiplexer
// and one test clock.
class HubMediaLoopback {
 public:
  explicit HubMediaLoopback(int iReceivers, size_t uWindow = kWindow, int iSenderPool = 0)
      : m_sender(&m_clock, uWindow, iSenderPool) {
    for (int i = 0; i < iReceivers; ++i)
      m_vReceivers.emplace_back(new SReceivingHub(&m_clock, m_provider));
  }
  ~HubMediaLoopback() {
    m_sender.pStream->DropAll();
    for (auto& pReceiver : m_vReceivers) pReceiver->hub->DisconnectEverything();
    m_sender.hub->DisconnectEverything();
  }

  // Serves every socket and runs every hub's due jobs until the condition
  // holds (false after a minute).
  bool Pump(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        m_provider.Listener(),
        [&] {
          (void)m_sender.hub->GetScheduler()->Poll();
          for (auto& pReceiver : m_vReceivers) (void)pReceiver->hub->GetScheduler()->Poll();
          return fnCondition();
        },
        60000);
  }

  // The sending hub connects to every receiving hub; each of them learns
  // the device, and the sender has a monitor channel for each, listed as a
  // messaging peer of the stream.
  ::testing::AssertionResult Connect() {
    for (auto& pReceiver : m_vReceivers) {
      if (!pReceiver->bServing) return ::testing::AssertionFailure() << "a receiver does not serve";
      if (!m_sender.hub->StartConnectionToServer(&m_provider, "127.0.0.1", pReceiver->iPort, 0, nullptr,
                                                 false, TLP_TCP, nullptr))
        return ::testing::AssertionFailure() << "no connection to " << pReceiver->iPort;
    }
    const size_t uCount = m_vReceivers.size();
    const bool bMet = Pump([&] {
      for (auto& pReceiver : m_vReceivers) {
        CStickyScope scope;
        if (!pReceiver->DeviceContext(scope)) return false;
      }
      return m_sender.hub->GetMonitorChannels()->GetCount() == static_cast<int>(uCount);
    });
    if (!bMet) return ::testing::AssertionFailure() << m_sender.hub.Logger().Dump();
    // The channels' IDs, each paired with the receiver it leads to.
    m_vChannelIDs.assign(uCount, 0);
    CStreamTargetsVector vTargets;
    for (uint32_t dwID = 1; vTargets.size() < uCount && dwID <= 4 * uCount; ++dwID) {
      CStickyScope scope;
      CMonitorChannel* pChannel = m_sender.hub->GetMonitorChannels()->FindMonitorChannel(dwID, scope);
      if (!pChannel) continue;
      CStickyScope contextScope;
      CMessagingConnnectionContext* pContext = pChannel->GetConnectionContext(contextScope);
      if (!pContext) continue;
      for (size_t i = 0; i < uCount; ++i)
        if (m_vReceivers[i]->iPort == pContext->GetRemoteTCPPort()) m_vChannelIDs[i] = dwID;
      vTargets.push_back({STT_MESSAGING_PEER, dwID});
    }
    for (uint32_t dwID : m_vChannelIDs)
      if (dwID == 0) return ::testing::AssertionFailure() << "a receiver without a channel";
    m_sender.pStream->SetTargets(vTargets);
    return ::testing::AssertionSuccess();
  }

  // The device's next packets, taken from the sender's own pool, timed on
  // the test clock and built as the producer does (with bBuild false the
  // hub builds them); the payload buffer is overwritten after each call,
  // so a packet that kept pointing at it would carry the wrong bytes.
  ::testing::AssertionResult Stream(int iCount, bool bBuild = true) {
    std::string sBuffer;
    for (int i = 0; i < iCount; ++i) {
      const uint32_t dwSerial = m_dwNextSerial++;
      sBuffer = PayloadOf(dwSerial);
      SBinaryPacketFields* p = m_sender.hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
      if (!p) return ::testing::AssertionFailure() << "no packet for " << dwSerial;
      SMediaPacket media;
      media.iDeviceID = kDevice;
      media.eChannelType = SCT_VIDEO;
      media.iChannel = 0;
      media.iPacketNumber = static_cast<int32_t>(dwSerial);
      media.ullTimestamp = static_cast<uint64_t>(m_clock.GetMonotonicMicroseconds());
      media.pData = reinterpret_cast<const unsigned char*>(sBuffer.data());
      media.iDataLength = static_cast<int32_t>(sBuffer.size());
      if (bBuild && !p->AllocateMediaPacket(media)) {
        m_sender.hub->ReturnPacket(p);
        return ::testing::AssertionFailure() << "not built: " << dwSerial;
      }
      if (!m_sender.hub->DistributeRemoteDeviceMedia(media, p))
        return ::testing::AssertionFailure() << "not distributed: " << dwSerial;
      std::fill(sBuffer.begin(), sBuffer.end(), '\x5A');
      m_clock.Advance(kPacketGapMicroseconds);
    }
    return ::testing::AssertionSuccess();
  }

  // Streams iTotal packets in bursts, serving the sockets between bursts
  // until every receiver has everything sent so far.
  ::testing::AssertionResult StreamAndDeliver(int iTotal, int iBurst, bool bBuild = true) {
    for (int iSent = 0; iSent < iTotal; iSent += iBurst) {
      ::testing::AssertionResult result = Stream(std::min(iBurst, iTotal - iSent), bBuild);
      if (!result) return result;
      const size_t uExpected = m_dwNextSerial;
      if (!Pump([&] {
            for (auto& pReceiver : m_vReceivers)
              if (pReceiver->pStream->Count() < uExpected) return false;
            return true;
          }))
        return ::testing::AssertionFailure()
               << "not delivered by " << uExpected << "\nsender:\n"
               << m_sender.hub.Logger().Dump() << "\nfirst receiver:\n"
               << m_vReceivers.front()->hub.Logger().Dump();
    }
    return ::testing::AssertionSuccess();
  }

  // Every packet back in every hub's pool.
  ::testing::AssertionResult PoolsFull() {
    if (m_sender.hub->GetPotentiallyAvailableBinaryPacketsCount() != m_sender.iPoolSize ||
        m_sender.hub->GetBinaryPacketsAvailableCount() != m_sender.iPoolSize)
      return ::testing::AssertionFailure()
             << "sender " << m_sender.hub->GetBinaryPacketsAvailableCount() << " of "
             << m_sender.iPoolSize;
    for (size_t i = 0; i < m_vReceivers.size(); ++i) {
      CMessagingProtocolManagement* pHub = m_vReceivers[i]->hub.Get();
      if (pHub->GetBinaryPacketsAvailableCount() != m_vReceivers[i]->iPoolSize)
        return ::testing::AssertionFailure() << "receiver " << i << ": "
                                             << pHub->GetBinaryPacketsAvailableCount() << " of "
                                             << m_vReceivers[i]->iPoolSize;
    }
    return ::testing::AssertionSuccess();
  }

  CPlainSocketsProvider m_provider;  // outlives every hub
  vrxtest::CHubTestClock m_clock;
  SSendingHub m_sender;
  std::vector<std::unique_ptr<SReceivingHub>> m_vReceivers;
  std::vector<uint32_t> m_vChannelIDs;  // the sender's channel of each receiver
  uint32_t m_dwNextSerial = 0;
};

// Each receiver's packets are the serials 0.. in order with their payloads.
void ExpectInOrder(const std::vector<CTestReceivingStream::SReceived>& vReceived, size_t uCount) {
  ASSERT_GE(vReceived.size(), uCount);
  for (size_t i = 0; i < uCount; ++i) {
    ASSERT_EQ(vReceived[i].dwSerial, i);
    ASSERT_EQ(vReceived[i].sPayload, PayloadOf(static_cast<uint32_t>(i))) << "serial " << i;
  }
}

// The first receiver reports the serials as missing and gets them again,
// with their payloads.
void ReportMissingAndExpect(HubMediaLoopback& rig, uint32_t dwFirst, uint32_t dwCount) {
  SReceivingHub& asker = *rig.m_vReceivers.front();
  const size_t uBefore = asker.pStream->Count();
  ASSERT_TRUE(asker.ReportMissing(dwFirst, dwCount));
  ASSERT_TRUE(rig.Pump([&] { return asker.pStream->Count() >= uBefore + dwCount; }));
  const auto vReceived = asker.pStream->Received();
  ASSERT_EQ(vReceived.size(), uBefore + dwCount);
  for (uint32_t i = 0; i < dwCount; ++i) {
    EXPECT_EQ(vReceived[uBefore + i].dwSerial, dwFirst + i);
    EXPECT_EQ(vReceived[uBefore + i].sPayload, PayloadOf(dwFirst + i));
  }
}

class HubMediaLoopbackTest : public ::testing::TestWithParam<int> {};

TEST_P(HubMediaLoopbackTest, EveryReceivingHubGetsEveryPacketInOrderAndEveryPoolRefills) {
  const int iReceivers = GetParam();
  const int iPackets = 300;
  auto pRig = std::make_unique<HubMediaLoopback>(iReceivers);
  ASSERT_TRUE(pRig->Connect());
  ASSERT_TRUE(pRig->StreamAndDeliver(iPackets, 10));
  for (size_t i = 0; i < pRig->m_vReceivers.size(); ++i) {
    SCOPED_TRACE(i);
    const auto vReceived = pRig->m_vReceivers[i]->pStream->Received();
    EXPECT_EQ(vReceived.size(), static_cast<size_t>(iPackets));
    ExpectInOrder(vReceived, static_cast<size_t>(iPackets));
  }
  EXPECT_EQ(0, pRig->m_sender.pStream->Refused()) << pRig->m_sender.hub.Logger().Dump();
  // Only the window is kept; the rest went back as it fell out of it.
  EXPECT_EQ(pRig->m_sender.pStream->Kept().size(), kWindow);
  EXPECT_EQ(pRig->m_sender.hub->GetBinaryPacketsAvailableCount(),
            pRig->m_sender.iPoolSize - static_cast<int>(kWindow));
  pRig->m_sender.pStream->DropAll();
  ASSERT_TRUE(pRig->Pump([&] { return pRig->PoolsFull(); })) << pRig->PoolsFull().message();
  EXPECT_EQ(0, pRig->m_sender.hub.Logger().Count("Failed to find media packet in the reserved map"));
  // Released hubs leave their packets behind too: nothing is taken after.
  pRig.reset();
}

INSTANTIATE_TEST_SUITE_P(Receivers, HubMediaLoopbackTest, ::testing::Values(1, 8, 32));

// A producer may leave the building to the hub: the packet is built before
// its stream keeps it, so that the hub can index it and it carries its own
// copy of the payload.
TEST(HubMediaLoopback, AnUnbuiltPacketIsBuiltBeforeItsStreamKeepsIt) {
  constexpr int kPackets = 40;  // fresh pool packets: none was built before
  HubMediaLoopback rig(2);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.StreamAndDeliver(kPackets, 10, false));
  EXPECT_EQ(0, rig.m_sender.pStream->Refused()) << rig.m_sender.hub.Logger().Dump();
  EXPECT_EQ(0, rig.m_sender.hub.Logger().Count("No time ID for media packet"));
  for (auto& pReceiver : rig.m_vReceivers) {
    const auto vReceived = pReceiver->pStream->Received();
    EXPECT_EQ(vReceived.size(), static_cast<size_t>(kPackets));
    ExpectInOrder(vReceived, kPackets);
  }
  ReportMissingAndExpect(rig, kPackets - 3, 3);
  rig.m_sender.pStream->DropAll();
  ASSERT_TRUE(rig.Pump([&] { return rig.PoolsFull(); })) << rig.PoolsFull().message();
}

// A sender whose pool is small takes back its oldest kept packets once
// their sends are done: every packet still reaches every receiver, the
// stream lets go of each one taken back, a report for those gets nothing
// and one for the newest gets them.
TEST(HubMediaLoopback, ASmallPoolTakesBackTheOldestKeptPacketsAndEveryPacketStillArrives) {
  constexpr int kPool = 48;
  constexpr int kPackets = 300;
  HubMediaLoopback rig(4, 100000, kPool);
  ASSERT_EQ(rig.m_sender.iPoolSize, kPool);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.StreamAndDeliver(kPackets, 10));
  for (auto& pReceiver : rig.m_vReceivers) ExpectInOrder(pReceiver->pStream->Received(), kPackets);
  EXPECT_EQ(0, rig.m_sender.pStream->Refused());
  const std::vector<uint32_t> vKept = rig.m_sender.pStream->Kept();
  ASSERT_FALSE(vKept.empty());
  EXPECT_LE(vKept.size(), static_cast<size_t>(kPool));
  EXPECT_EQ(vKept.back(), static_cast<uint32_t>(kPackets - 1));
  EXPECT_EQ(static_cast<size_t>(rig.m_sender.hub.Logger().Count("Using saved packet")),
            kPackets - vKept.size());
  EXPECT_EQ(0, rig.m_sender.hub.Logger().Count("Binary packet allocation failure"));
  // Taken back: nothing to resend; still kept: resent with their payloads.
  ASSERT_TRUE(rig.m_vReceivers.front()->ReportMissing(0, 10));
  ReportMissingAndExpect(rig, kPackets - 4, 4);
  EXPECT_EQ(1, rig.m_sender.hub.Logger().Count("Resending missing packets"));
  rig.m_sender.pStream->DropAll();
  ASSERT_TRUE(rig.Pump([&] { return rig.PoolsFull(); })) << rig.PoolsFull().message();
}

// Packets still queued on the connections when the sender drops them all
// complete their sends: once the stream lets go, every pool is full.
TEST(HubMediaLoopback, PacketsQueuedWhenTheConnectionsDropStillComeBack) {
  HubMediaLoopback rig(3);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.StreamAndDeliver(20, 10));
  ASSERT_TRUE(rig.Stream(40));  // not served: they wait in the connections
  rig.m_sender.hub->DisconnectEverything();
  ASSERT_TRUE(rig.Pump([&] {
    for (auto& pReceiver : rig.m_vReceivers) {
      CStickyScope scope;
      if (pReceiver->DeviceContext(scope)) return false;
    }
    return rig.m_sender.hub->GetNumConnections() == 0;
  }));
  rig.m_sender.pStream->DropAll();
  ASSERT_TRUE(rig.Pump([&] { return rig.PoolsFull(); })) << rig.PoolsFull().message();
  // What did arrive came in order; most of the unserved ones did not.
  for (auto& pReceiver : rig.m_vReceivers) {
    const auto vReceived = pReceiver->pStream->Received();
    EXPECT_LT(vReceived.size(), 60u);
    ExpectInOrder(vReceived, vReceived.size());
  }
}

// Packets recovered by the sender leave its stream too: a report for them
// gets nothing, streaming goes on, and the stream's later let-go gives
// nothing back twice.
TEST(HubMediaLoopback, AfterTheSenderRecoversItsPacketsNothingRecoveredIsResent) {
  HubMediaLoopback rig(2);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.StreamAndDeliver(100, 10));
  ASSERT_EQ(rig.m_sender.pStream->Kept().size(), kWindow);
  EXPECT_EQ(static_cast<int>(kWindow), rig.m_sender.hub->RecoverLostPackets());
  EXPECT_TRUE(rig.m_sender.pStream->Kept().empty());
  EXPECT_EQ(rig.m_sender.hub->GetBinaryPacketsAvailableCount(), rig.m_sender.iPoolSize);
  ASSERT_TRUE(rig.m_vReceivers.front()->ReportMissing(95, 5));
  ASSERT_TRUE(rig.StreamAndDeliver(50, 10));
  ReportMissingAndExpect(rig, 145, 5);
  EXPECT_EQ(1, rig.m_sender.hub.Logger().Count("Resending missing packets"));
  for (auto& pReceiver : rig.m_vReceivers) ExpectInOrder(pReceiver->pStream->Received(), 150);
  rig.m_sender.pStream->DropAll();
  ASSERT_TRUE(rig.Pump([&] { return rig.PoolsFull(); })) << rig.PoolsFull().message();
  EXPECT_EQ(0, rig.m_sender.hub.Logger().Count("Failed to find media packet in the reserved map"));
}

TEST(HubMediaLoopback, AMissingPacketsReportIsAnsweredWithTheKeptPacketsOverItsOwnConnection) {
  constexpr int kPackets = 200;  // serials 0..199; 136..199 kept
  const uint32_t dwOldestKept = kPackets - kWindow;
  struct SCase {
    const char* szName;
    uint32_t dwFirst;
    uint32_t dwCount;
    std::vector<uint32_t> vResent;
  };
  std::vector<uint32_t> vTail;
  for (uint32_t d = kPackets - 5; d < kPackets; ++d) vTail.push_back(d);
  std::vector<uint32_t> vEdge;
  for (uint32_t d = dwOldestKept; d < dwOldestKept + 3; ++d) vEdge.push_back(d);
  const std::vector<SCase> cases = {
      {"kept", kPackets - 5, 5, vTail},
      {"no longer kept", 10, 20, {}},
      {"across the oldest kept", dwOldestKept - 4, 7, vEdge},
      {"beyond the newest", kPackets, 10, {}},
  };
  HubMediaLoopback rig(3);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.StreamAndDeliver(kPackets, 20));
  SReceivingHub& asker = *rig.m_vReceivers[1];
  int iLogged = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    const size_t uResentBefore = rig.m_sender.pStream->Resent().size();
    std::vector<size_t> vBefore;
    for (auto& pReceiver : rig.m_vReceivers) vBefore.push_back(pReceiver->pStream->Count());
    ASSERT_TRUE(asker.ReportMissing(c.dwFirst, c.dwCount));
    // A report that gets nothing is followed by one that gets the newest
    // packet: once that one is back, the first has been answered.
    if (c.vResent.empty()) {
      ASSERT_TRUE(asker.ReportMissing(kPackets - 1, 1));
    }
    const std::vector<uint32_t> vExpected =
        c.vResent.empty() ? std::vector<uint32_t>{kPackets - 1} : c.vResent;
    ASSERT_TRUE(rig.Pump([&] { return asker.pStream->Count() >= vBefore[1] + vExpected.size(); }))
        << rig.m_sender.hub.Logger().Dump();
    const auto vReceived = asker.pStream->Received();
    ASSERT_EQ(vReceived.size(), vBefore[1] + vExpected.size());
    for (size_t i = 0; i < vExpected.size(); ++i) {
      const auto& received = vReceived[vBefore[1] + i];
      EXPECT_EQ(received.dwSerial, vExpected[i]);
      EXPECT_EQ(received.sPayload, PayloadOf(vExpected[i]));
    }
    const auto vResent = rig.m_sender.pStream->Resent();
    EXPECT_EQ(std::vector<uint32_t>(vResent.begin() + static_cast<long>(uResentBefore), vResent.end()),
              vExpected);
    // Each report that got packets is logged once; one that got none is not.
    iLogged += 1;
    EXPECT_EQ(iLogged, rig.m_sender.hub.Logger().Count("Resending missing packets"));
    // The other receivers get nothing again.
    for (size_t r = 0; r < rig.m_vReceivers.size(); ++r)
      if (r != 1) {
        EXPECT_EQ(rig.m_vReceivers[r]->pStream->Count(), vBefore[r]) << r;
      }
  }
  // The resent packets are kept still, and come back with the rest.
  EXPECT_EQ(rig.m_sender.pStream->Kept().size(), kWindow);
  rig.m_sender.pStream->DropAll();
  ASSERT_TRUE(rig.Pump([&] { return rig.PoolsFull(); })) << rig.PoolsFull().message();
}

}  // namespace
