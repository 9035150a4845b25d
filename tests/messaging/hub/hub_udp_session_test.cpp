// Two hubs over a plain UDP packet session on 127.0.0.1: the hub whose
// device streams opens the session to the other hub's datagram listener
// (its first message rides in the session's start packet), both sides
// identify each other with their messages, media goes one way and a
// missing-packets report comes back the other way and is answered.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MonitorChannel.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "support/messaging/hub_loopback_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestHubServices;
using vrxtest::CTestReceivingStream;
using vrxtest::CTestWindowStream;

// The one device ID shared by the password table, the test device and its records, the stream
// source, the media packets and the missing-packets report. They have to agree, or a part of the
// test would address a device the hubs do not know.
constexpr int kUdpDevice = 23;

// The port comes from a loopback socket that is closed again at once, so that a hub can bind the
// same number itself. Nothing holds the port after the return, so ask for it just before it is
// used.
int UnboundPort(int iType) {
  int iPort = 0;
  const int iSocket = vrxtest::BindLoopback(iType, iPort);
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

// The key under which both hubs register their stream: the receiving one on the server, the window
// stream on the client. Its three fields have to match what Stream() puts into each packet.
SStreamSource UdpVideoSource() {
  SStreamSource source;
  source.m_iDeviceID = kUdpDevice;
  source.m_eChannelType = SCT_VIDEO;
  source.m_iChannelIndex = 0;
  return source;
}

// The payload depends on the serial alone, so a test can rebuild what it expects without keeping
// what was sent. Serial 3 gives 203 bytes that begin 39, 44, 49; lengths run from 200 to 899 and
// the byte values wrap at 256.
std::string UdpPayloadOf(uint32_t dwSerial) {
  std::string s(200 + dwSerial % 700, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((dwSerial * 13 + i * 5) & 0xFF);
  return s;
}

// The serving hub (its datagram listener on 127.0.0.1) and the hub whose
// device streams, which opens a plain UDP session to it.
class UdpHubPair {
 public:
  UdpHubPair() : m_server(&m_clock, &m_serverServices), m_client(&m_clock, &m_clientServices) {
    CAccessPermissionTables& tables = *m_server->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.Change([](CAccessPermissionTables::STables& lists) {
      // The same password is given to the client's device below; the two have to be changed
      // together.
      lists.m_vDevicePasswordTable.push_back({kUdpDevice, L"devpw23", L""});
    });
    m_pReceived.Reset(new AutoDeleteThreadObjectImpl<CTestReceivingStream>());
    m_serverServices.StreamingMap().SetMediaStream(UdpVideoSource(), m_pReceived.Get());
    // Only the datagram port is remembered, because Identify() needs it for the client. The stream
    // port is used by the listener alone.
    m_iUDPPort = UnboundPort(SOCK_DGRAM);
    // A constructor cannot return a test failure, so the result is kept and Identify() reports it
    // first.
    m_bServing = m_server->StartServer(&m_provider, "127.0.0.1", UnboundPort(SOCK_STREAM), m_iUDPPort);

    m_pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kUdpDevice, L"Streaming"));
    m_pDevice->m_Config.m_wsDevicePassword = L"devpw23";
    // The rules and the extension carry a device ID of their own, and a device's introduction
    // leaves out records that name another device.
    m_pDevice->m_Rules.m_iDeviceID = kUdpDevice;
    m_pDevice->m_Extension.m_iDeviceID = kUdpDevice;
    m_client->RegisterCaptureDeviceHandler(m_pDevice.Get());
    // This stream works on the client hub, so it is declared after the hub and destroyed before
    // it.
    m_pKept.Reset(new AutoDeleteThreadObjectImpl<CTestWindowStream>(m_client.Get(), 64));
    m_clientServices.StreamingMap().SetMediaStream(UdpVideoSource(), m_pKept.Get());
  }
  // The kept stream is emptied while the client hub is still whole, then both hubs disconnect, and
  // the device is unregistered last. All of it happens before the first member is destroyed.
  ~UdpHubPair() {
    m_pKept->DropAll();
    m_client->DisconnectEverything();
    m_server->DisconnectEverything();
    m_client->UnregisterCaptureDevices();
  }

  // No thread runs the hubs here: the schedulers of both are polled on the test's own thread
  // before the condition is asked, so each check sees the work of that round. False means that the
  // condition was not met, and callers treat that as a failure.
  bool Pump(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        m_provider.Listener(),
        [&] {
          (void)m_server->GetScheduler()->Poll();
          (void)m_client->GetScheduler()->Poll();
          return fnCondition();
        },
        60000);
  }

  // Two scopes with different lives: the local one holds the device channel for this call only,
  // while the context goes into the caller's scope. Use the returned pointer only while that scope
  // exists. The result is null as long as the server has no channel for the device.
  CMessagingConnnectionContext* DeviceContext(CStickyScope& scope) {
    CStickyScope deviceScope;
    CCaptureDeviceChannel* pDevice =
        m_server->GetCaptureDeviceChannels()->FindChannel(kUdpDevice, deviceScope);
    return pDevice ? pDevice->GetMostAvailableContext(scope) : nullptr;
  }

  // The client opens the session; both sides know each other afterwards:
  // the server has the device's connection, the client a monitor channel
  // for the server, listed as the stream's messaging peer.
  ::testing::AssertionResult Identify() {
    if (!m_bServing) return ::testing::AssertionFailure() << "the server does not serve";
    if (!m_client->StartConnectionToServer(&m_provider, "127.0.0.1", 0, m_iUDPPort, nullptr, false,
                                           TLP_UDP, nullptr))
      return ::testing::AssertionFailure() << "no session";
    // Each half of the condition covers one side: the server has to know the device, and the
    // client has to have its channel for the server.
    const bool bMet = Pump([&] {
      // A new scope for each check, so that no context is held from one round to the next.
      CStickyScope scope;
      return DeviceContext(scope) && m_client->GetMonitorChannels()->GetCount() == 1;
    });
    if (!bMet)
      return ::testing::AssertionFailure() << "client:\n"
                                           << m_client.Logger().Dump() << "\nserver:\n"
                                           << m_server.Logger().Dump();
    // The count tells that there is a channel but not its ID, so the IDs 1 to 8 are tried in turn.
    for (uint32_t dwID = 1; dwID <= 8; ++dwID) {
      CStickyScope scope;
      if (m_client->GetMonitorChannels()->FindMonitorChannel(dwID, scope)) {
        // Stream() needs this target, so Identify() has to succeed first.
        m_pKept->SetTargets({{STT_MESSAGING_PEER, dwID}});
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "no channel ID";
  }

  ::testing::AssertionResult Stream(uint32_t dwCount) {
    std::string sBuffer;
    for (uint32_t i = 0; i < dwCount; ++i) {
      // Serials go on across calls: after Stream(60) the next call begins with 60.
      const uint32_t dwSerial = m_dwNext++;
      sBuffer = UdpPayloadOf(dwSerial);
      SBinaryPacketFields* p = m_client->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
      if (!p) return ::testing::AssertionFailure() << "no packet for " << dwSerial;
      SMediaPacket media;
      media.iDeviceID = kUdpDevice;
      media.eChannelType = SCT_VIDEO;
      media.iChannel = 0;
      media.iPacketNumber = static_cast<int32_t>(dwSerial);
      media.ullTimestamp = static_cast<uint64_t>(m_clock.GetMonotonicMicroseconds());
      // The media only points into sBuffer, which the next round overwrites, so it must not be
      // used beyond this round.
      media.pData = reinterpret_cast<const unsigned char*>(sBuffer.data());
      media.iDataLength = static_cast<int32_t>(sBuffer.size());
      if (!p->AllocateMediaPacket(media)) {
        // A packet that could not be built is still the caller's and goes back to the hub. Once it
        // is handed to DistributeRemoteDeviceMedia it is not returned here, whatever the result.
        m_client->ReturnPacket(p);
        return ::testing::AssertionFailure() << "not built: " << dwSerial;
      }
      if (!m_client->DistributeRemoteDeviceMedia(media, p))
        return ::testing::AssertionFailure() << "not distributed: " << dwSerial;
      // The clock counts microseconds, so timestamps are 3333 apart and 60 packets span about 0.2
      // seconds.
      m_clock.Advance(3333);
    }
    return ::testing::AssertionSuccess();
  }

  // The server reports serials as missing over the device's session.
  bool ReportMissing(uint32_t dwFirst, uint32_t dwCount) {
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = DeviceContext(scope);
    if (!pContext) return false;
    // The packet is taken only after the context was found, so the return above has nothing to
    // give back.
    SBinaryPacketFields* p = m_server->AllocateBinaryPacket(SBinaryPacketFields::BPT_MISSING_PACKETS);
    if (!p) return false;
    SMissingPacketsReport report;
    report.m_dwDeviceID = kUdpDevice;
    report.m_eChannelType = SCT_VIDEO;
    report.m_dwChannelIndex = 0;
    report.m_dwFirstMissingIndex = dwFirst;
    report.m_dwMissingCount = dwCount;
    if (!p->AllocateMissingPacketsMessage(report)) {
      m_server->ReturnPacket(p);
      return false;
    }
    {
      // The packet bypasses the hub's distribution, so its sending state is set by hand: one
      // transport, matching the single send below. The lock ends with this block, before the send
      // starts.
      CMutexProtection lock(p->m_mtxPacket);
      p->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
      p->m_iOutstandingTransports = 1;
      p->m_bInTransport = true;
    }
    return pContext->SendPacketWithHandler(p, p, false);
  }

  CPlainSocketsProvider m_provider;  // outlives both hubs
  // Both hubs run on this clock, so one Advance moves the time for both.
  vrxtest::CHubTestClock m_clock;
  CTestHubServices m_serverServices;
  CTestHubServices m_clientServices;
  CTestHubInstance m_server;
  CTestHubInstance m_client;
  CStickyPtr<CTestReceivingStream> m_pReceived;
  CStickyPtr<CTestCaptureDevice> m_pDevice;
  CStickyPtr<CTestWindowStream> m_pKept;
  int m_iUDPPort = 0;
  bool m_bServing = false;
  uint32_t m_dwNext = 0;
};

TEST(HubUdpSession, TwoHubsIdentifyEachOtherAndExchangePacketsBothWays) {
  UdpHubPair pair;
  ASSERT_TRUE(pair.Identify());
  // The first message came in the start packet and was answered: no side
  // turned the other's packets away.
  EXPECT_EQ(1, pair.m_server.Logger().Count("Traditional Packet Session Beginning"));
  EXPECT_EQ(0, pair.m_server.Logger().Count("Invalid context packet rejection"))
      << pair.m_server.Logger().Dump();
  EXPECT_EQ(0, pair.m_client.Logger().Count("Invalid context packet rejection"))
      << pair.m_client.Logger().Dump();
  {
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = pair.DeviceContext(scope);
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->GetTransportProtocol(), TLP_UDP);
  }

  constexpr uint32_t kPackets = 60;
  ASSERT_TRUE(pair.Stream(kPackets));
  ASSERT_TRUE(pair.Pump([&] { return pair.m_pReceived->Count() >= kPackets; }))
      << pair.m_client.Logger().Dump();
  const auto vReceived = pair.m_pReceived->Received();
  // The wait ends at 60 or more; this check also rules out packets delivered twice.
  ASSERT_EQ(vReceived.size(), kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) {
    // Position and serial are compared, so the packets have to arrive in the order they were sent.
    EXPECT_EQ(vReceived[i].dwSerial, i);
    EXPECT_EQ(vReceived[i].sPayload, UdpPayloadOf(i)) << i;
  }
  // The other way: the server's report gets the kept packets again.
  ASSERT_TRUE(pair.ReportMissing(kPackets - 4, 3));
  ASSERT_TRUE(pair.Pump([&] { return pair.m_pReceived->Count() >= kPackets + 3; }))
      << pair.m_client.Logger().Dump();
  const auto vAgain = pair.m_pReceived->Received();
  for (uint32_t i = 0; i < 3; ++i) {
    // The repeated packets are appended to the first 60: positions 60, 61 and 62 hold the serials
    // 56, 57 and 58. Serial 59 was not reported.
    EXPECT_EQ(vAgain[kPackets + i].dwSerial, kPackets - 4 + i);
    EXPECT_EQ(vAgain[kPackets + i].sPayload, UdpPayloadOf(kPackets - 4 + i));
  }
}

}  // namespace
