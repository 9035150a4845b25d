// A remote device's media through a real hub to the messaging peers of its
// stream: 600 packets from the device's own connection to 1, 8 and 32
// monitor channels, one pool packet per media packet whatever the number
// of peers, every planned send completed once (sent, refused or without a
// channel), and every packet back in the pool once the stream lets go; the
// guest monitors of a stream get this unit's media as it is broadcast and
// a remote device's media only as its stream releases it in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::SPeer;

constexpr int kRemote = 9;
constexpr int kPackets = 600;

// 200 bytes that differ from one packet number to the next.
std::string MediaPayload(int iNumber) {
  std::string s(200, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((iNumber * 31 + static_cast<int>(i)) & 0xFF);
  return s;
}

class MediaFanOutTest : public ::testing::TestWithParam<int> {
 protected:
  MediaFanOutTest() {
    CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(kRemote, L"Remote");
    bool bNewContext = false;
    bool bNewDevice = false;
    pDevice->AddConnectionContext(m_device.Get());
    EXPECT_TRUE(m_hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
        pDevice, m_device.Get(), bNewContext, bNewDevice));
    pDevice->Release();
    m_source.m_iDeviceID = kRemote;
    m_source.m_eChannelType = SCT_VIDEO;
    m_source.m_iChannelIndex = 0;
    m_iFree = m_hub->GetBinaryPacketsAvailableCount();
  }
  ~MediaFanOutTest() override {
    for (auto& pPeer : m_vMonitors) (*pPeer)->SetMonitorChannel(nullptr);
    m_hub->GetMonitorChannels()->LoseAllMonitors();
    m_hub->GetCaptureDeviceChannels()->LoseAllDevices();
  }

  // iCount monitors with channels; their targets, plus iMissing targets
  // whose monitors are gone.
  CStreamTargetsVector AddMonitors(int iCount, int iMissing) {
    CStreamTargetsVector vTargets;
    for (int i = 0; i < iCount; ++i)
      vTargets.push_back({STT_MESSAGING_PEER, AddMonitor(new SPeer(true, "10.0.1.1"))});
    for (int i = 0; i < iMissing; ++i) vTargets.push_back({STT_MESSAGING_PEER, 100000u + i});
    return vTargets;
  }
  // A monitor channel on the peer's context (the test owns the peer); its ID.
  uint32_t AddMonitor(SPeer* pPeer) {
    m_vMonitors.emplace_back(pPeer);
    CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(pPeer->Get());
    const uint32_t dwID = m_hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel);
    (*pPeer)->SetMonitorChannel(pChannel);
    m_vChannels.emplace_back(pChannel);
    pChannel->Release();
    return dwID;
  }
  void SetStream(CStreamTargetsVector vTargets) {
    m_pStream.Reset(new AutoDeleteThreadObjectImpl<vrxtest::CTestFanOutStream>(std::move(vTargets)));
    m_services.Streams().SetMediaStream(m_source, m_pStream.Get());
  }
  // One media packet as the device's connection reads it.
  void SendMedia(int iNumber) {
    const std::string sFrame = MediaPayload(iNumber);
    SBinaryPacketFields* p = m_hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
    ASSERT_NE(nullptr, p);
    SMediaPacket media;
    media.iDeviceID = kRemote;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = iNumber;
    media.pData = reinterpret_cast<const unsigned char*>(sFrame.data());
    media.iDataLength = static_cast<int>(sFrame.size());
    ASSERT_TRUE(p->AllocateMediaPacket(media));
    bool bReturnPacket = false;
    {
      CMutexProtection lock(m_device->GetConversationMutex());
      EXPECT_TRUE(m_hub->DispatchContextPacket(m_device.Get(), p, bReturnPacket));
    }
    if (bReturnPacket) m_hub->ReturnPacket(p);
  }

  vrxtest::CTestServicesFactory m_services;
  vrxtest::CTestHubInstance m_hub{nullptr, &m_services};
  SPeer m_device{true, "10.0.0.3"};
  std::vector<std::unique_ptr<SPeer>> m_vMonitors;
  std::vector<CStickyPtr<CMonitorChannel>> m_vChannels;
  CStickyPtr<vrxtest::CTestFanOutStream> m_pStream;
  SStreamSource m_source;
  int m_iFree = 0;
};

TEST_P(MediaFanOutTest, EveryPacketReachesEveryPeerOnceAndEndsInThePool) {
  const int iMonitors = GetParam();
  SetStream(AddMonitors(iMonitors, 0));
  for (int i = 0; i < kPackets; ++i) SendMedia(i);
  // The stream holds each packet once, and every send of it has ended.
  EXPECT_EQ(kPackets, m_pStream->Updates());
  EXPECT_EQ(m_iFree - kPackets, m_hub->GetBinaryPacketsAvailableCount());
  int iReserved = 0;
  EXPECT_EQ(kPackets, m_pStream->ReleaseKept(m_hub.Get(), &iReserved));
  // "Reserved" only once each of the peers' sends completed it: a peer
  // skipped would leave it in transport.
  EXPECT_EQ(kPackets, iReserved);
  EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
}

INSTANTIATE_TEST_SUITE_P(Peers, MediaFanOutTest, ::testing::Values(1, 8, 32));

TEST_F(MediaFanOutTest, TargetsWithoutAChannelStillCompleteTheirSends) {
  SetStream(AddMonitors(2, 3));
  for (int i = 0; i < 10; ++i) SendMedia(i);
  EXPECT_EQ(30, m_hub.Logger().Count("Missing monitor channel"));
  int iReserved = 0;
  EXPECT_EQ(10, m_pStream->ReleaseKept(m_hub.Get(), &iReserved));
  EXPECT_EQ(10, iReserved);
  EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
}

TEST_F(MediaFanOutTest, MediaWithoutPeersIsKeptForResendingOnlyByItsStream) {
  SetStream(CStreamTargetsVector{{STT_UNDEFINED, 0}});
  for (int i = 0; i < 5; ++i) SendMedia(i);
  int iReserved = 0;
  EXPECT_EQ(5, m_pStream->ReleaseKept(m_hub.Get(), &iReserved));
  EXPECT_EQ(5, iReserved);
  EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  // The local monitors get a remote device's media only as its stream
  // releases it in order.
  EXPECT_EQ(0, m_hub.Logger().Count("No media stream for packet"));
}

// The chunks of a binary connection's bytes, each read back as a monitor
// reads it: the media packets' numbers and payloads, or "unreadable".
std::vector<std::string> ReadMediaChunks(const std::string& sSent) {
  std::vector<std::string> vRead;
  constexpr size_t kHeader = CMessagingConnnectionContext::CHUNK_HEADER_SIZE;
  size_t uAt = 0;
  while (uAt + kHeader <= sSent.size()) {
    const auto* pChunk = reinterpret_cast<const unsigned char*>(sSent.data() + uAt);
    const size_t uBody = mu::FourBytesToIntLE(pChunk + 4);
    SBinaryPacketFields packet;
    SMediaPacket media;
    if (uAt + kHeader + uBody > sSent.size() ||
        memcmp(pChunk, CMessagingConnnectionContext::s_vuchCompressedBinHeader, 4) != 0 ||
        packet.ReadItemsFromPacket(pChunk + kHeader, static_cast<int>(uBody)) != SBinaryPacketFields::BPR_OK ||
        !packet.GetMediaPacket(media) || media.iDeviceID != kRemote) {
      vRead.push_back("unreadable");
      break;
    }
    vRead.push_back(std::to_string(media.iPacketNumber) + ":" +
                    std::string(reinterpret_cast<const char*>(media.pData), static_cast<size_t>(media.iDataLength)));
    uAt += kHeader + uBody;
  }
  if (uAt != sSent.size()) vRead.push_back("trailing bytes");
  return vRead;
}

TEST_F(MediaFanOutTest, EachPeerGetsEachPacketsBytesOnceAndEachFailedSendIsToldToTheLocalDevices) {
  CStickyPtr<vrxtest::CTestCaptureDevice> pOwn(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(1, L"Own"));
  m_hub->RegisterCaptureDeviceHandler(pOwn.Get());
  // Two peers that read binary packets around one whose queue is too short
  // to take datagrams and one that speaks XML only (its send is refused),
  // and a target whose monitor is gone.
  SPeer* pFirst = new SPeer(false, "10.0.1.1", nullptr, CF_VRX_BIN);
  SPeer* pFull = new SPeer(false, "10.0.1.2", nullptr, CF_VRX_BIN);
  SPeer* pXml = new SPeer(true, "10.0.1.3");
  SPeer* pLast = new SPeer(false, "10.0.1.4", nullptr, CF_VRX_BIN);
  pFull->pConnection->m_iAvailable = 10;
  CStreamTargetsVector vTargets;
  for (SPeer* pPeer : {pFirst, pFull, pXml}) vTargets.push_back({STT_MESSAGING_PEER, AddMonitor(pPeer)});
  vTargets.push_back({STT_MESSAGING_PEER, 100000u});
  vTargets.push_back({STT_MESSAGING_PEER, AddMonitor(pLast)});
  SetStream(vTargets);
  const size_t uXmlSent = pXml->Sent().size();

  constexpr int kCount = 5;
  std::vector<std::string> vExpected;
  for (int i = 0; i < kCount; ++i) {
    SendMedia(i);
    vExpected.push_back(std::to_string(i) + ":" + MediaPayload(i));
  }
  EXPECT_EQ(vExpected, ReadMediaChunks(pFirst->Sent()));
  EXPECT_EQ(vExpected, ReadMediaChunks(pLast->Sent()));
  EXPECT_EQ("", pFull->Sent());
  EXPECT_EQ(uXmlSent, pXml->Sent().size());
  // The full queue counts its packets as undelivered; both failures of each
  // packet reach the local device, and the gone monitor is only logged.
  EXPECT_EQ(kCount, m_vChannels[1]->GetUndeliveredDevicePackets());
  EXPECT_EQ(0, m_vChannels[0]->GetUndeliveredDevicePackets());
  const std::vector<std::string> vCalls = pOwn->Calls();
  EXPECT_EQ(2 * kCount, std::count(vCalls.begin(), vCalls.end(), "send failure"));
  EXPECT_EQ(kCount, m_hub.Logger().Count("Missing monitor channel"));
  // Every send completed each packet once: all kept, all "Reserved".
  int iReserved = 0;
  EXPECT_EQ(kCount, m_pStream->ReleaseKept(m_hub.Get(), &iReserved));
  EXPECT_EQ(kCount, iReserved);
  EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  m_hub->UnregisterCaptureDevices();
}

TEST_F(MediaFanOutTest, GuestMonitorsGetMediaOnlyFromTheBroadcastAndTheStreamsOrderedRelease) {
  static const unsigned char abyFrame[64] = {0};
  SMediaPacket media;
  media.iDeviceID = kRemote;
  media.eChannelType = SCT_VIDEO;
  media.pData = abyFrame;
  media.iDataLength = sizeof(abyFrame);
  struct SCase {
    const char* szName;
    int iPeers;
    CStreamTargetsVector vOthers;       // targets beside the peers
    std::vector<std::string> vGuests;   // what the guest channels are given
  };
  const std::vector<SCase> vCases = {
      {"guests only", 0, {{STT_GUEST_MONITOR, 7}, {STT_GUEST_MONITOR, 8}}, {"media 9:1 to 7 8"}},
      {"guests and a peer", 1, {{STT_GUEST_MONITOR, 7}}, {"media 9:1 to 7"}},
      {"a peer only", 1, {}, {}},
      {"local only", 0, {{STT_UNDEFINED, 0}}, {}},
  };
  int iCalls = 0;
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    CStreamTargetsVector vTargets = AddMonitors(c.iPeers, 0);
    vTargets.insert(vTargets.end(), c.vOthers.begin(), c.vOthers.end());
    SetStream(vTargets);
    auto guestCalls = [&] {
      std::vector<std::string> v = m_services.Guests().Calls();
      v.erase(v.begin(), v.begin() + iCalls);
      return v;
    };

    // This unit's own media on the remote-broadcast path: the stream takes
    // it, then its guests get it.
    SBinaryPacketFields* p = m_hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
    ASSERT_NE(nullptr, p);
    media.iPacketNumber = 1;
    ASSERT_TRUE(p->AllocateMediaPacket(media));
    EXPECT_TRUE(m_hub->DistributeRemoteDeviceMedia(media, p));
    EXPECT_EQ(c.vGuests, guestCalls());
    EXPECT_EQ(c.vGuests.empty() && c.iPeers == 0 ? 0 : 1, m_pStream->Updates());
    iCalls = static_cast<int>(m_services.Guests().Calls().size());

    // A remote device's media from its connection reaches no guest ...
    SendMedia(2);
    EXPECT_TRUE(guestCalls().empty());
    // ... until its stream releases it in order.
    media.iPacketNumber = 1;
    m_hub->DistributeSequentiallyRequestedDeviceMedia(m_pStream.Get(), media, vTargets);
    EXPECT_EQ(c.vGuests, guestCalls());
    iCalls = static_cast<int>(m_services.Guests().Calls().size());

    (void)m_pStream->ReleaseKept(m_hub.Get());
    EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  }
}

}  // namespace
