// The hub's packet supply: allocation from the pool and, when it is empty,
// from the oldest kept media packet whose sends are done; multiple
// allocation with the readers' reserve; the reserved-packets map's keys,
// bound and statuses; recovery that leaves stale holders nothing to free;
// pool rebuilds; the report; the "resend missing packets" job.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestHubServices;
using vrxtest::CTestMediaStream;
using Packet = SBinaryPacketFields;

constexpr int LOCAL_DEVICE = 11;
constexpr int OTHER_LOCAL_DEVICE = 12;
constexpr int POOL_SIZE = 6;

SStreamSource Video(int iDeviceID, int iChannel = 0) {
  SStreamSource source;
  source.m_iDeviceID = iDeviceID;
  source.m_eChannelType = SCT_VIDEO;
  source.m_iChannelIndex = iChannel;
  return source;
}

// A hub with a pool of six packets, two local devices and a video stream of
// each that keeps packets for resending.
class HubPacketsTest : public ::testing::Test {
 protected:
  HubPacketsTest() {
    m_hub = std::make_unique<CTestHubInstance>(&m_clock, &m_services);
    Hub()->SetBinaryPacketsPoolSize(POOL_SIZE);
    for (int iDevice : {LOCAL_DEVICE, OTHER_LOCAL_DEVICE}) {
      m_vDevices.emplace_back(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(iDevice, L"Cam"));
      Hub()->RegisterCaptureDeviceHandler(m_vDevices.back().Get());
    }
    m_pStream = m_services.StreamingMap().AddMediaStream(Video(LOCAL_DEVICE), Hub());
    m_pOtherStream = m_services.StreamingMap().AddMediaStream(Video(OTHER_LOCAL_DEVICE), Hub());
  }
  ~HubPacketsTest() override {
    m_hub.reset();
  }

  CMessagingProtocolManagement* Hub() { return m_hub->Get(); }
  vrxtest::CRecordingXMLLogger& Logger() { return m_hub->Logger(); }

  // A video packet of the device taken from the hub's pool.
  Packet* Media(int iDeviceID, uint32_t dwSerial, uint64_t ullTimestamp, int iChannel = 0) {
    Packet* p = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_MEDIA_PIECE);
    if (!p) return nullptr;
    SMediaPacket media;
    media.iDeviceID = iDeviceID;
    media.eChannelType = SCT_VIDEO;
    media.iChannel = iChannel;
    media.iPacketNumber = static_cast<int32_t>(dwSerial);
    media.ullTimestamp = ullTimestamp;
    static const unsigned char abyData[] = {'f', 'r', 'a', 'm', 'e'};
    media.pData = abyData;
    media.iDataLength = sizeof(abyData);
    EXPECT_TRUE(p->AllocateMediaPacket(media));
    return p;
  }
  // Packets of the device kept by its stream, serials 1.. at times 100, 200...
  std::vector<Packet*> Keep(CTestMediaStream* pStream, int iDeviceID, int iCount,
                            bool bSending = false) {
    std::vector<Packet*> v;
    for (int i = 1; i <= iCount; ++i) {
      Packet* p = Media(iDeviceID, static_cast<uint32_t>(i), 100u * static_cast<uint64_t>(i));
      EXPECT_NE(p, nullptr);
      if (!p) break;
      EXPECT_TRUE(pStream->Keep(p, bSending));
      v.push_back(p);
    }
    return v;
  }
  // Every packet goes back and the map is empty: the pool is whole again.
  void ExpectPoolWhole() {
    EXPECT_EQ(Hub()->GetReservedPacketsCount(), 0);
    EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), POOL_SIZE);
  }

  vrxtest::CHubTestClock m_clock;
  CTestHubServices m_services;
  std::unique_ptr<CTestHubInstance> m_hub;
  std::vector<CStickyPtr<CTestCaptureDevice>> m_vDevices;
  CTestMediaStream* m_pStream = nullptr;
  CTestMediaStream* m_pOtherStream = nullptr;
};

TEST_F(HubPacketsTest, EmptyPoolTakesBackTheOldestKeptPacketWhoseSendsAreDone) {
  // Serial 1 (oldest) is still being sent; 2..6 are kept.
  std::vector<Packet*> vKept;
  Packet* pSending = Media(LOCAL_DEVICE, 1, 100);
  ASSERT_TRUE(m_pStream->Keep(pSending, true));
  for (uint32_t dwSerial = 2; dwSerial <= POOL_SIZE; ++dwSerial) {
    vKept.push_back(Media(LOCAL_DEVICE, dwSerial, 100u * dwSerial));
    ASSERT_TRUE(m_pStream->Keep(vKept.back(), false));
  }
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 0);
  EXPECT_EQ(Hub()->GetPotentiallyAvailableBinaryPacketsCount(), POOL_SIZE);

  Packet* p = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM);
  ASSERT_EQ(p, vKept[0]);  // serial 2: the sending serial 1 is passed over
  EXPECT_EQ(p->m_iPoolStatus.load(), Packet::PPS_LOCKED);
  EXPECT_EQ(p->m_bptPacketType, Packet::BPT_TAG_DATAGRAM);
  EXPECT_EQ(p->m_iPayloadLength, 0);
  EXPECT_EQ(m_pStream->Removed(), std::vector<uint32_t>({2}));
  auto used = Logger().Find("Using saved packet");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].Param("Device"), std::to_string(LOCAL_DEVICE));
  EXPECT_EQ(used[0].Param("ChType"), "1");
  EXPECT_EQ(used[0].Param("ChIndex"), "0");
  EXPECT_EQ(used[0].Param("Packet-index"), "2");
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), POOL_SIZE - 1);
  Hub()->ReturnPacket(p);

  // With only packets still being sent left, allocation fails.
  Hub()->RemoveAllDeviceMediaPacketsFromReservedMap(LOCAL_DEVICE);
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), 0);  // serial 1, still being sent, became "Send Once"
  EXPECT_EQ(pSending->m_iPoolStatus.load(), Packet::PPS_SEND_ONCE);
  std::vector<Packet*> vTaken;
  while (Packet* q = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM)) vTaken.push_back(q);
  EXPECT_EQ(vTaken.size(), static_cast<size_t>(POOL_SIZE - 1));
  EXPECT_EQ(Logger().Count("Binary packet allocation failure"), 1);
  for (Packet* q : vTaken) Hub()->ReturnPacket(q);
  Hub()->ReturnPacket(pSending);
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), POOL_SIZE);
}

TEST_F(HubPacketsTest, RecoveryLeavesStaleHoldersNothingToGiveBack) {
  Packet* pHeld = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_RECEIVE_BUFFER);
  std::vector<Packet*> vKept = Keep(m_pStream, LOCAL_DEVICE, 3);
  ASSERT_EQ(vKept.size(), 3u);
  EXPECT_EQ(Hub()->RecoverLostPackets(), 4);
  ExpectPoolWhole();
  EXPECT_EQ(m_pStream->Kept(), std::vector<uint32_t>());  // its stream let the kept ones go
  // Another holder now has every packet of the pool.
  std::vector<Packet*> vNew;
  while (Packet* q = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM)) vNew.push_back(q);
  ASSERT_EQ(vNew.size(), static_cast<size_t>(POOL_SIZE));
  EXPECT_EQ(std::count(vNew.begin(), vNew.end(), pHeld), 0);
  // The stale holder writes and gives back its packet: no count changes,
  // nobody else's packet is touched.
  pHeld->m_dwDeviceID = 99;
  ASSERT_TRUE(pHeld->AllocateMissingLocationPacket(99));
  Hub()->ReturnPacket(pHeld);
  Hub()->ReturnPacket(pHeld);
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 0);
  EXPECT_EQ(Hub()->GetBinaryPacketsUsedPoolSize(), POOL_SIZE);
  for (Packet* q : vNew) EXPECT_EQ(q->m_iPoolStatus.load(), Packet::PPS_LOCKED);
  for (Packet* q : vNew) Hub()->ReturnPacket(q);
  ExpectPoolWhole();
}

TEST_F(HubPacketsTest, MultipleAllocationIsAllOrNothingAndKeepsTheReserve) {
  Packet* apOut[POOL_SIZE] = {};
  // Enough free packets: from the pool alone.
  ASSERT_TRUE(Hub()->AllocateMultipleBinaryPackets(POOL_SIZE, apOut, Packet::BPT_STREAM_DATA));
  for (Packet* p : apOut) EXPECT_EQ(p->m_bptPacketType, Packet::BPT_STREAM_DATA);
  for (Packet* p : apOut) Hub()->ReturnPacket(p);

  // 4 kept, 2 free, reserve 1: three fit (3 + 1 < 6), five do not.
  std::vector<Packet*> vKept = Keep(m_pStream, LOCAL_DEVICE, 4);
  EXPECT_FALSE(Hub()->AllocateMultipleBinaryPackets(5, apOut, Packet::BPT_STREAM_DATA));
  auto refused = Logger().Find("Multiple packets not available");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Param("Num-Packets"), "5");
  EXPECT_EQ(refused[0].Param("Num-Free"), "2");
  EXPECT_EQ(refused[0].Param("Num-Reserved"), "4");
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), 4);
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 2);

  ASSERT_TRUE(Hub()->AllocateMultipleBinaryPackets(3, apOut, Packet::BPT_STREAM_DATA));
  EXPECT_EQ(apOut[2], vKept[0]);  // the oldest kept one
  EXPECT_EQ(m_pStream->Removed(), std::vector<uint32_t>({1}));
  auto removed = Logger().Find("Removed reserved media packets for multiple packet allocation");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Param("Packets-Removed"), "1");
  EXPECT_EQ(removed[0].Param("Helped"), "True");
  for (int i = 0; i < 3; ++i) Hub()->ReturnPacket(apOut[i]);

  // With three kept packets still being sent, only one kept packet can
  // help: it is gone from its stream even though the whole request fails,
  // and the caller holds none.
  vKept.push_back(Media(LOCAL_DEVICE, 5, 500));
  ASSERT_TRUE(m_pStream->Keep(vKept.back(), false));
  for (int i = 1; i <= 3; ++i) vKept[i]->m_iPoolStatus.store(Packet::PPS_SEND_RESERVE);
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 2);
  EXPECT_FALSE(Hub()->AllocateMultipleBinaryPackets(4, apOut, Packet::BPT_STREAM_DATA));
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 3);
  EXPECT_EQ(m_pStream->Kept(), std::vector<uint32_t>({2, 3, 4}));
  auto helped = Logger().Find("Removed reserved media packets for multiple packet allocation");
  ASSERT_EQ(helped.size(), 2u);
  EXPECT_EQ(helped[1].Param("Helped"), "False");
  EXPECT_EQ(Logger().Count("Multiple packets not available"), 2);
  for (int i = 1; i <= 3; ++i) vKept[i]->m_iPoolStatus.store(Packet::PPS_RESERVED);
  for (uint32_t dwSerial : {2u, 3u, 4u}) m_pStream->Drop(dwSerial);
  ExpectPoolWhole();
}

TEST_F(HubPacketsTest, APacketHandedOutAgainCarriesNoEarlierMonitorsChain) {
  auto chained = [](Packet* p) {
    p->m_vMonitors.assign({3, 4, 5});
    return p;
  };
  // Every packet of the pool goes back carrying a chain.
  {
    Packet* apAll[POOL_SIZE] = {};
    ASSERT_TRUE(Hub()->AllocateMultipleBinaryPackets(POOL_SIZE, apAll, Packet::BPT_STREAM_DATA));
    for (Packet* p : apAll) Hub()->ReturnPacket(chained(p));
  }
  // One at a time, and several at once, from the pool.
  Packet* pOne = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_CHUNK_PACKET);
  ASSERT_NE(pOne, nullptr);
  EXPECT_TRUE(pOne->m_vMonitors.empty());
  Packet* apTwo[2] = {};
  ASSERT_TRUE(Hub()->AllocateMultipleBinaryPackets(2, apTwo, Packet::BPT_STREAM_DATA));
  for (Packet* p : apTwo) EXPECT_TRUE(p->m_vMonitors.empty());
  for (Packet* p : apTwo) Hub()->ReturnPacket(p);
  Hub()->ReturnPacket(pOne);

  // Taken back from the kept packets when the pool is empty: one at a time,
  // and several at once.
  std::vector<Packet*> vKept = Keep(m_pStream, LOCAL_DEVICE, POOL_SIZE);
  ASSERT_EQ(vKept.size(), static_cast<size_t>(POOL_SIZE));
  for (Packet* p : vKept) chained(p);
  Packet* pReused = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_CHUNK_PACKET);
  ASSERT_EQ(pReused, vKept[0]);
  EXPECT_TRUE(pReused->m_vMonitors.empty());
  ASSERT_TRUE(Hub()->AllocateMultipleBinaryPackets(2, apTwo, Packet::BPT_STREAM_DATA));
  for (Packet* p : apTwo) EXPECT_TRUE(p->m_vMonitors.empty());
  for (Packet* p : apTwo) Hub()->ReturnPacket(p);
  Hub()->ReturnPacket(pReused);
  for (uint32_t dwSerial = 4; dwSerial <= POOL_SIZE; ++dwSerial) m_pStream->Drop(dwSerial);
  ExpectPoolWhole();
}

TEST_F(HubPacketsTest, KeysSeparateDevicesAndRefuseRepeats) {
  Packet* a = Media(LOCAL_DEVICE, 7, 500);
  Packet* b = Media(OTHER_LOCAL_DEVICE, 7, 500);  // same time, serial and channel
  Packet* c = Media(LOCAL_DEVICE, 7, 500);
  Packet* unknown = Media(77, 1, 100);
  EXPECT_TRUE(m_pStream->Keep(a, false));
  EXPECT_TRUE(m_pOtherStream->Keep(b, false));
  c->m_iPoolStatus.store(Packet::PPS_RESERVED);
  EXPECT_FALSE(Hub()->StoreDeviceMediaPacketInReservedMap(c));
  EXPECT_EQ(Logger().Count("Attempt to store a media packet with an existing key to the reserved map."), 1);
  EXPECT_FALSE(Hub()->StoreDeviceMediaPacketInReservedMap(unknown));
  auto noKey = Logger().Find("No time ID for media packet");
  ASSERT_EQ(noKey.size(), 1u);
  EXPECT_EQ(noKey[0].Param("Device ID"), "77");
  // One device's stream frees only its own packet.
  m_pOtherStream->Drop(7);
  EXPECT_EQ(b->m_iPoolStatus.load(), Packet::PPS_AVAILABLE);
  EXPECT_EQ(a->m_iPoolStatus.load(), Packet::PPS_RESERVED);
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), 1);
  // Freeing what is not kept is logged with its source.
  SMediaPacket missing;
  missing.iDeviceID = LOCAL_DEVICE;
  missing.eChannelType = SCT_AUDIO;
  missing.iChannel = 3;
  missing.iPacketNumber = 7;
  missing.ullTimestamp = 500;
  Hub()->FreeDeviceMediaPacketFromReservedMap(missing);
  auto notFound = Logger().Find("Failed to find media packet in the reserved map");
  ASSERT_EQ(notFound.size(), 1u);
  EXPECT_EQ(notFound[0].Param("Device-ID"), std::to_string(LOCAL_DEVICE));
  EXPECT_EQ(notFound[0].Param("Channel-Type"), "2");
  EXPECT_EQ(notFound[0].Param("Channel-Index"), "3");
  // A kept packet in a status the map does not expect stays in it.
  a->m_iPoolStatus.store(Packet::PPS_LOCKED);
  m_pStream->Drop(7);
  EXPECT_EQ(Logger().Count("Invalid media packet status in reserved map (free)"), 1);
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), 1);
  a->m_iPoolStatus.store(Packet::PPS_RESERVED);
  SMediaPacket media;
  ASSERT_TRUE(a->GetMediaPacket(media));
  Hub()->FreeDeviceMediaPacketFromReservedMap(media);
  for (Packet* p : {c, unknown}) Hub()->ReturnPacket(p);
  ExpectPoolWhole();
}

TEST_F(HubPacketsTest, AFullMapGivesUpItsOldestEntry) {
  // Six kept packets fill the pool and the map; the oldest is still sent.
  std::vector<Packet*> vKept;
  vKept.push_back(Media(LOCAL_DEVICE, 1, 100));
  ASSERT_TRUE(m_pStream->Keep(vKept[0], true));
  for (uint32_t dwSerial = 2; dwSerial <= POOL_SIZE; ++dwSerial) {
    vKept.push_back(Media(LOCAL_DEVICE, dwSerial, 100u * dwSerial));
    ASSERT_TRUE(m_pStream->Keep(vKept.back(), false));
  }
  // Packets from outside the pool make the map reach its bound.
  Packet outside[2];
  for (int i = 0; i < 2; ++i) {
    SMediaPacket media;
    media.iDeviceID = LOCAL_DEVICE;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = 20 + i;
    media.ullTimestamp = 2000u + static_cast<uint64_t>(i);
    ASSERT_TRUE(outside[i].AllocateMediaPacket(media));
  }
  // The oldest entry, being sent, leaves its stream and goes back to the
  // pool only when its send ends.
  ASSERT_TRUE(m_pStream->Keep(&outside[0], false));
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), POOL_SIZE);
  EXPECT_EQ(vKept[0]->m_iPoolStatus.load(), Packet::PPS_SEND_ONCE);
  EXPECT_EQ(m_pStream->Removed(), std::vector<uint32_t>({1}));
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 0);
  vKept[0]->m_iOutstandingTransports = 1;
  EXPECT_TRUE(vKept[0]->HandleTransportDone(nullptr, 0, 0));
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 1);
  // The next oldest is kept only: it goes back at once.
  ASSERT_TRUE(m_pStream->Keep(&outside[1], false));
  EXPECT_EQ(m_pStream->Removed(), std::vector<uint32_t>({1, 2}));
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), 2);
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), POOL_SIZE);

  char szReport[256];
  const int iLength = Hub()->ReportReservedPacketsMap(szReport, sizeof(szReport));
  std::string sExpected;
  for (int i = 0; i < POOL_SIZE; ++i) sExpected += "Type=1 Status=4\r\n";
  EXPECT_EQ(std::string(szReport), sExpected);
  EXPECT_EQ(iLength, static_cast<int>(sExpected.size()));
  EXPECT_EQ(Hub()->ReportReservedPacketsMap(szReport, 20), 17);  // one whole line

  // The same pool size changes nothing; another one empties the map first.
  Hub()->SetBinaryPacketsPoolSize(POOL_SIZE);
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), POOL_SIZE);
  Hub()->SetBinaryPacketsPoolSize(POOL_SIZE + 2);
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), 0);
  EXPECT_EQ(m_pStream->Kept(), std::vector<uint32_t>());
  EXPECT_EQ(Hub()->GetCurrentBinaryPacketsPoolSize(), POOL_SIZE + 2);
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), POOL_SIZE + 2);
  EXPECT_EQ(Hub()->ReportReservedPacketsMap(szReport, sizeof(szReport)), 32);
  EXPECT_STREQ(szReport, "Reserved packets map is empty!\r\n");
  EXPECT_EQ(Hub()->ReportReservedPacketsMap(szReport, 32), 0);
}

TEST_F(HubPacketsTest, MissingPacketsReportIsAnsweredFromTheStream) {
  std::vector<Packet*> vKept = Keep(m_pStream, LOCAL_DEVICE, 4);
  vrxtest::SPeer peer;
  SMissingPacketsReport report;
  report.m_dwDeviceID = LOCAL_DEVICE;
  report.m_eChannelType = SCT_VIDEO;
  report.m_dwChannelIndex = 0;
  report.m_dwFirstMissingIndex = 2;
  report.m_dwMissingCount = 2;
  Packet* pReport = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM);
  ASSERT_TRUE(pReport->AllocateMissingPacketsMessage(report));
  SMissingPacketsReport read;
  ASSERT_TRUE(pReport->GetMissingPacketsReport(read));
  Hub()->ResendMissingStreamPackets(peer.Get(), read);
  EXPECT_EQ(m_pStream->Resent(), std::vector<uint32_t>({2, 3}));
  EXPECT_EQ(m_pStream->ResentOver(),
            std::vector<CMessagingConnnectionContext*>({peer.Get(), peer.Get()}));
  auto resent = Logger().Find("Resending missing packets");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].Param("Start"), "2");
  EXPECT_EQ(resent[0].Param("Items"), "2");
  EXPECT_EQ(resent[0].Param("Sent"), "2");
  // The resent packets are kept again once their sends end.
  EXPECT_EQ(vKept[1]->m_iPoolStatus.load(), Packet::PPS_RESERVED);
  // A stream that is gone: nothing.
  read.m_dwChannelIndex = 5;
  Hub()->ResendMissingStreamPackets(peer.Get(), read);
  EXPECT_EQ(Logger().Count("Resending missing packets"), 1);

  for (uint32_t dwSerial = 1; dwSerial <= 4; ++dwSerial) m_pStream->Drop(dwSerial);
  EXPECT_EQ(Hub()->GetReservedPacketsCount(), 0);

  // The job for a connection that is gone logs it and gives its packet back.
  const int iFree = Hub()->GetBinaryPacketsAvailableCount();
  ASSERT_TRUE(Hub()->ScheduleResendMissingPackets(pReport, 4321));
  m_clock.Advance(1);
  (void)Hub()->GetScheduler()->Poll();
  auto lost = Logger().Find("Context not found for packets resending");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].Param("index"), "4321");
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), iFree + 1);
  // A job still pending when the hub releases gives its packet back too.
  Packet* pPending = Hub()->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM);
  ASSERT_TRUE(Hub()->ScheduleResendMissingPackets(pPending, 1));
  Hub()->ReleaseAllResources();
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), iFree + 1);
  EXPECT_FALSE(Hub()->ScheduleResendMissingPackets(Hub()->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM), 1));
  EXPECT_EQ(Hub()->GetBinaryPacketsAvailableCount(), iFree + 1);
  ExpectPoolWhole();
}

}  // namespace
